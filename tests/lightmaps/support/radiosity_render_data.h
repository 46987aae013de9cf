#pragma once
// The radiosity bake's render data as the demo ships it: the templates of
// data/settings/radiosity_templates.xml loaded into the render system, and
// the shader library data/shaders/radiosity.tarvex loaded by the device
// through a virtual file system over the demo's folder.

#include "d3d9/d3d_render_device.h"
#include "d3d9/shader_library_registry.h"
#include "render/render_system.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

class RadiosityRenderData
{
  public:
    // False (nothing loaded) while another virtual file system is alive or
    // when the files are missing.
    bool load(tvx::RenderSystem& system, tvx::wd3d::D3DRenderDevice& device)
    {
        if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
            return false;
        const std::string demo = std::string(PELM_SOURCE_DIR) + "/data/demo";
        std::ifstream file(demo + "/data/settings/radiosity_templates.xml", std::ios::binary);
        if (!file)
            return false;
        vfs_ = std::make_unique<tvx::VirtualFileSystem>();
        vfs_->mount("", new tvx::DiskFileSystem(demo), true);
        system.database().load_text(std::string(std::istreambuf_iterator<char>(file), {}),
                                    "radiosity_templates.xml", false);
        device.queue_shader_library("data/shaders/radiosity");
        device.create_queued_resources();
        return device.shader_library_registry() != nullptr &&
               device.shader_library_registry()->library_count() == 1;
    }

  private:
    std::unique_ptr<tvx::VirtualFileSystem> vfs_;
};
