// Writes the demo's model file: a tube of 240 triangles standing on the
// origin, its lower half in the material "cloth" on the bone "hip", its upper
// half in "skin" on the bone "spine", the middle ring blended between both.
// The model carries a rotation track (channel 1): one turn about its upright
// axis in four seconds, a quarter turn a second, for a scene animation group
// to play. It stands 300 units in front of a camera at the origin (which
// looks along -z), its middle at the camera's height. The cloth carries no
// texture here: the scene's materials file gives it the texture "figure" of
// the demo's texture set (tools/make_demo_texture.py writes the image). The
// file is written with the engine's own object-database writer.
//
// With a second file name it also writes the stage's light there: one
// directional light in front of the figure, above and to its left, in the
// light set the scene manager lights its models with.
//
//   make_demo_model <output file> [<light file>]

#include "render/model.h"
#include "render/model_builder.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "scene/rotation_controller.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <stdexcept>
#include <string>

#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <vector>

namespace {

constexpr int segments = 12;
constexpr int rings = 10;
constexpr float radius = 20.0f;
constexpr float ring_height = 15.0f;

tvx::ModelDescription figure()
{
    tvx::ModelDescription d;
    d.name = "figure";
    d.materials = {"cloth", "skin"};
    d.bones = {{"hip", -1, {0, 0, 0}}, {"spine", 0, {0, ring_height * rings / 2, 0}}};
    for (int r = 0; r <= rings; ++r) {
        for (int s = 0; s <= segments; ++s) {
            const float angle = 6.2831853f * float(s) / segments;
            d.positions.push_back(
                {radius * std::cos(angle), ring_height * float(r), radius * std::sin(angle)});
            d.texcoords.push_back(float(s) / segments);
            d.texcoords.push_back(float(r) / rings);
            // Lower rings follow the hip, upper ones the spine; the middle
            // ring half and half.
            const float spine = r < rings / 2 ? 0.0f : (r == rings / 2 ? 0.5f : 1.0f);
            d.bone_indices.push_back({0, 1, 0, 0});
            d.bone_weights.push_back({1.0f - spine, spine, 0.0f, 0.0f});
        }
    }
    const int row = segments + 1;
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const std::uint16_t a = std::uint16_t(r * row + s);
            const std::uint16_t b = std::uint16_t(a + 1);
            const std::uint16_t c = std::uint16_t(a + row);
            const std::uint16_t e = std::uint16_t(c + 1);
            for (std::uint16_t i : {a, c, b, b, c, e})
                d.indices.push_back(i);
        }
    const std::uint32_t half = segments * rings / 2 * 2;
    const std::uint32_t vertices = std::uint32_t(d.positions.size());
    d.parts = {{0, half, 0, vertices, 0}, {3 * half, half, 0, vertices, 1}};
    return d;
}

void write_database(const char* path, const std::vector<tvx::PersistentObject*>& objects)
{
    tvx::Archive out("figure", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(store->data()), std::streamsize(out.size()));
    if (!file)
        throw std::runtime_error(std::string("cannot write ") + path);
}

void write_light(const char* path)
{
    tvx::Light sun;
    sun.name = tvx::script::idstring("sun");
    sun.type = tvx::Light::directional;
    sun.color = {0.85f, 0.78f, 0.68f, 1.0f};
    // It shines along minus its z axis: from its place toward the figure.
    sun.set_local_position(tvx::Vector3{-250.0f, 220.0f, 0.0f});
    sun.look_at(tvx::Vector3{0.0f, 0.0f, -300.0f}, tvx::Vector3{0.0f, 1.0f, 0.0f});
    tvx::LightSet set;
    set.name = tvx::script::idstring("LightSet:All Lights");
    set.lights = {&sun};
    write_database(path, {&set, &sun});
    std::printf("%s: the directional light \"sun\"\n", path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: make_demo_model <output file> [<light file>]\n");
        return 2;
    }
    try {
        const tvx::BuiltModel built = tvx::build_model(figure());
        tvx::QuatLinearRotationController turn;
        turn.name = tvx::script::idstring("figure_turn");
        for (int quarter = 0; quarter <= 4; ++quarter) {
            tvx::QuatKey key;
            key.time = float(quarter);
            key.value.set_axis_angle(tvx::Vector3{0.0f, 1.0f, 0.0f}, 1.5707964f * float(quarter));
            turn.track.add_key(key.time, key);
        }
        built.model->set_local_position(tvx::Vector3{0.0f, -ring_height * rings / 2, -300.0f});
        built.model->state.set_controller(tvx::Object3D::rotation_channel, &turn);
        std::vector<tvx::PersistentObject*> objects = built.object_list();
        objects.insert(objects.begin(), &turn);
        write_database(argv[1], objects);
        std::printf("%s: %u vertices, %zu triangles\n", argv[1], unsigned(figure().positions.size()),
                    figure().indices.size() / 3);
        if (argc == 3)
            write_light(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_demo_model: %s\n", e.what());
        return 1;
    }
    return 0;
}
