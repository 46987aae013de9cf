#pragma once
// Small object-database files that fuzz targets place beside the documents
// they read, so that names in those documents find models, lights and
// cameras: written by the engine's own model builder and writer.

#include "render/model.h"
#include "render/model_builder.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

// A closed cube of the half extent h in one material.
inline tvx::ModelDescription cube_description(const std::string& name, float h, const std::string& material)
{
    tvx::ModelDescription d;
    d.name = name;
    for (int i = 0; i < 8; ++i)
        d.positions.push_back({(i & 1) ? h : -h, (i & 2) ? h : -h, (i & 4) ? h : -h});
    d.texcoords.assign(16, 0.5f);
    d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    d.parts = {{0, 12, 0, 8, 0}};
    d.materials = {material};
    return d;
}

// The bytes of an object-database file holding cubes of the given names
// (materials "paint", then "glass", ...), a directional light "sun", an
// omni light "lamp" and a camera "eye".
inline std::string cube_database(const std::vector<std::string>& names)
{
    static const char* const materials[] = {"paint", "glass", "stone"};
    std::vector<tvx::BuiltModel> models;
    std::vector<tvx::PersistentObject*> objects;
    for (std::size_t i = 0; i < names.size(); ++i) {
        models.push_back(tvx::build_model(cube_description(names[i], 10.0f + float(i), materials[i % 3])));
        models.back().model->set_local_position({float(i) * 30.0f, 0.0f, 0.0f});
        for (tvx::PersistentObject* object : models.back().object_list())
            objects.push_back(object);
    }
    tvx::Light sun;
    sun.name = tvx::script::idstring("sun");
    sun.type = tvx::Light::directional;
    tvx::Light lamp;
    lamp.name = tvx::script::idstring("lamp");
    lamp.far_range = 200.0f;
    tvx::Camera eye;
    eye.name = tvx::script::idstring("eye");
    objects.push_back(&sun);
    objects.push_back(&lamp);
    objects.push_back(&eye);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    const auto* store = static_cast<const tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), std::size_t(out.size()));
}

// The bytes of an uncompressed 32-bit targa image of w x h pixels (a
// gradient), small enough to be read for every input.
inline std::string small_targa(std::uint16_t w, std::uint16_t h)
{
    std::string bytes(18, '\0');
    bytes[2] = 2; // uncompressed true colour
    bytes[12] = char(w & 0xff);
    bytes[13] = char(w >> 8);
    bytes[14] = char(h & 0xff);
    bytes[15] = char(h >> 8);
    bytes[16] = 32;
    bytes[17] = 0x28; // eight alpha bits, rows from the top
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            bytes += {char(x * 40), char(y * 40), char(x * y), char(0xff)};
    return bytes;
}

} // namespace fuzz
