// Shared set-up of the scene tests: a temporary folder mounted in a fresh
// virtual file system, a render system with the recording device, and files
// written by the test (object databases through the engine's writer).
#pragma once

#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace scene_test {

// A small model of one quad in one material, named `name`.
inline tvx::ModelDescription quad(const std::string& name, const std::string& material = "paint")
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {material};
    return d;
}

// A closed cube model of the half extent h (engine units) in one material.
inline tvx::ModelDescription cube(const std::string& name, float h, const std::string& material = "paint")
{
    tvx::ModelDescription d;
    d.name = name;
    for (int i = 0; i < 8; ++i)
        d.positions.push_back({(i & 1) ? h : -h, (i & 2) ? h : -h, (i & 4) ? h : -h});
    d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    d.parts = {{0, 12, 0, 8, 0}};
    d.materials = {material};
    return d;
}

class SceneFilesTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        system = std::make_unique<tvx::RenderSystem>();
        system->device_holder().set_device(&device);
    }
    // The device stays registered until the test's scenes are gone (they are
    // members of the derived fixtures), so that the resources they delete
    // are released from it.
    ~SceneFilesTest() override
    {
        if (system)
            system->device_holder().set_device(nullptr);
    }

    void write_text(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << text;
    }
    void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Writes the objects as one object-database file.
    void write_database(const std::string& path, const std::vector<tvx::PersistentObject*>& objects)
    {
        tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::ObjectDatabaseWriter::save_content(out, objects);
        auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        write_bytes(path, std::vector<std::uint8_t>(store->data(), store->data() + out.size()));
    }
    std::vector<std::uint8_t> read_bytes(const std::string& path)
    {
        std::ifstream in(root / path, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    tvx::RecordingRenderDevice device;
    std::unique_ptr<tvx::RenderSystem> system;
};

} // namespace scene_test
