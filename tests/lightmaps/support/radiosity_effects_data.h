#pragma once

// The demo's shipped radiosity effects on a pixel rig's device: its data
// folder mounted as the virtual file system's root, the effects' templates
// and shader library loaded, and a generator's "accumulator" and
// "lightmap_developer" instances made from data/settings/radiosity_effects.xml.

#include "d3d9/support/gl_pixel_rig.h"
#include "lightmaps/radiosity_generator.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <memory>
#include <string>

// The effects' templates and shader library, read through the virtual file
// system over the demo's folder that is alive.
inline void load_radiosity_effect_data(d3d9_test::GlPixelRig& rig)
{
    rig.system.database().load_document("/data/settings/radiosity_effect_templates.xml", false);
    rig.device.queue_shader_library("data/shaders/radiosity_effects");
    rig.device.create_queued_resources();
}

// The demo's folder mounted and the effects' data loaded; null while
// another virtual file system is alive (the test then skips).
inline std::unique_ptr<tvx::VirtualFileSystem> mount_radiosity_effects(d3d9_test::GlPixelRig& rig)
{
    if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
        return nullptr;
    auto vfs = std::make_unique<tvx::VirtualFileSystem>();
    vfs->mount("", new tvx::DiskFileSystem(std::string(PELM_SOURCE_DIR) + "/data/demo"), true);
    load_radiosity_effect_data(rig);
    return vfs;
}

// True when both instances were made.
inline bool set_radiosity_effects(tvx::lightmaps::RadiosityGenerator& generator)
{
    using tvx::script::idstring;
    generator.load_texture_generator(idstring("/data/settings/radiosity_effects.xml"));
    return generator.set_effect(idstring("accumulator"), idstring("accumulator")) != nullptr &&
           generator.set_effect(idstring("lightmap_developer"), idstring("lightmap_developer")) != nullptr;
}
