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
// With a third file name it also writes a halo there: the glow sprite "halo"
// to the right of the figure's shoulder, its texture naming the image "halo",
// and that image (a soft pale blue disc on black, 32 x 32) as halo.tga in the
// folder "textures" beside the halo's file, where the scene manager looks
// for the images of a database it loads.
//
//   make_demo_model <output file> [<light file> [<halo file>]]

#include "render/general_image_parser.h"
#include "render/halo.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "scene/rotation_controller.h"
#include "scene/targa_image.h"
#include "scene/texture.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <stdexcept>
#include <string>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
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

void write_archive(const char* path, tvx::Archive& out)
{
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(store->data()), std::streamsize(out.size()));
    if (!file)
        throw std::runtime_error(std::string("cannot write ") + path);
}

void write_database(const char* path, const std::vector<tvx::PersistentObject*>& objects)
{
    tvx::Archive out("figure", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    write_archive(path, out);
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

// The halo's image: pale blue, brightest in the middle and fading to black at
// the rim (a halo adds its colour to what lies behind it, so black adds
// nothing), alpha following the brightness.
void write_halo_image(const std::string& path)
{
    constexpr std::uint32_t side = 32;
    std::vector<std::uint32_t> pixels(side * side);
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
            const float dx = (float(x) + 0.5f) / (side / 2) - 1.0f;
            const float dy = (float(y) + 0.5f) / (side / 2) - 1.0f;
            const float edge = std::max(0.0f, 1.0f - std::sqrt(dx * dx + dy * dy));
            // Full strength over the inner half, then a soft rim.
            const float strength = std::min(1.0f, 2.0f * edge);
            const auto channel = [strength](float full) { return std::uint32_t(full * strength + 0.5f); };
            pixels[y * side + x] =
                channel(255.0f) << 24 | channel(110.0f) << 16 | channel(190.0f) << 8 | channel(255.0f);
        }
    tvx::Archive out("halo", new tvx::MemoryDataStore(), 0, 0, true);
    if (!tvx::write_targa_image(out, {tvx::pixel_formats::a8r8g8b8, side, side}, pixels.data()))
        throw std::runtime_error("cannot encode the halo image");
    write_archive(path.c_str(), out);
}

void write_halo(const char* path)
{
    tvx::GeneralImageParser image("halo");
    tvx::SimpleTexture texture(&image);
    tvx::Halo halo;
    halo.name = tvx::script::idstring("halo");
    // Beside the figure's right shoulder (the figure stands 300 units in
    // front of the camera, 150 tall, centred on the camera's height).
    halo.set_local_position(tvx::Vector3{50.0f, 45.0f, -300.0f});
    halo.size = 18.0f;
    halo.texture = &texture;
    write_database(path, {&halo, &texture, &image});
    const std::filesystem::path folder = std::filesystem::path(path).parent_path() / "textures";
    std::filesystem::create_directories(folder);
    write_halo_image((folder / "halo.tga").string());
    std::printf("%s: the halo \"halo\" with the image %s\n", path, (folder / "halo.tga").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: make_demo_model <output file> [<light file> [<halo file>]]\n");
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
        if (argc >= 3)
            write_light(argv[2]);
        if (argc == 4)
            write_halo(argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_demo_model: %s\n", e.what());
        return 1;
    }
    return 0;
}
