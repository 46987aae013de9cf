// Writes the shader library of the radiosity bake's texture-generator
// effects (data/shaders/radiosity_effects.tarvex, whose shaders the
// templates of data/settings/radiosity_effect_templates.xml name, for the
// effects of data/settings/radiosity_effects.xml):
// - "radiosity_accumulate": the source sampled bilinearly where four texels
//   meet, so each target texel is the mean of the 2 x 2 source texels under
//   it, in all four channels and unclamped;
// - "radiosity_develop": energy times the exposure (1), clamped to 0 to 1,
//   opaque; an 8-bit target keeps it in steps of 1/255;
// - "radiosity_weight": the renderers' texel weights (times the texel
//   count) multiplied into a drawn view before it is reduced, sampled
//   nearest, blending (zero, source colour).
// All draw the texture generator's square (clip-space positions, the
// source's texture coordinates in set 0 offset by the filter's one sample)
// and write their colour as it is (the weighting multiplies it into the
// target): no depth test, stencil or culling. Their one technique is "ambient", a pass every device of the
// game has; the generator draws at once, in every pass a shader has.
//
// With a second file name it also writes the demo's bake scene there
// (data/models/bake_scene.tarvex, loaded by data/scenes/bake.xml): the floor
// "bake_floor", a square of 200 units lying in the stage's ground plane
// (y = 0, seen from above), and the lamp "bake_lamp", a square of 60 units
// 50 units above the floor's middle facing down. Their lightmap coordinates
// are the texture-coordinate set 3 (vertex channel 10), v stored negated:
// u from 1/16 to 1 and v from 0 to -15/16, which patch placement covers
// with the texels 1 to 15 of rows 0 to 14 of a 16 x 16 lightmap (a v near
// -1 wraps over to 0 once shifted by the half texel); every vertex also
// stores the face's normal.
//
//   make_radiosity_effects <library file> [<bake scene file>]

#include "d3d9/shader_library.h"
#include "shader_tool.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/geometry.h"
#include "scene/vertex_layout.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <mojoshader/mojoshader.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Render states and sampler states (Direct3D 9 numbers).
constexpr std::uint32_t zenable = 7, zwriteenable = 14, srcblend = 19, destblend = 20, cullmode = 22,
                        alphablendenable = 27, stencilenable = 52, colorwriteenable = 168, cull_none = 1,
                        blend_zero = 1, blend_srccolor = 3;
constexpr std::uint32_t addressu = 1, addressv = 2, magfilter = 5, minfilter = 6, mipfilter = 7, address_clamp = 3,
                        filter_none = 0, filter_point = 1, filter_linear = 2;

using tools::StateList;

const char* const vertex_shader = "vs_2_0\n"
                                  "def c0, 0, 0, 0, 1\n"
                                  "dcl_position v0\n"
                                  "dcl_texcoord0 v1\n"
                                  "mov oPos.xyz, v0\n"
                                  "mov oPos.w, c0.w\n"
                                  "mov oT0.xy, v1\n";
const char* const accumulate_pixel_shader = "ps_2_0\n"
                                            "dcl t0.xy\n"
                                            "dcl_2d s0\n"
                                            "texld r0, t0, s0\n"
                                            "mov oC0, r0\n";
const char* const develop_pixel_shader = "ps_2_0\n"
                                         "def c0, 1, 1, 1, 1\n"
                                         "dcl t0.xy\n"
                                         "dcl_2d s0\n"
                                         "texld r0, t0, s0\n"
                                         "mul_sat r0, r0, c0\n"
                                         "mov r0.w, c0.w\n"
                                         "mov oC0, r0\n";

MOJOSHADER_symbol unused_constant()
{
    MOJOSHADER_symbol s{};
    s.name = "ambient_color";
    s.register_set = MOJOSHADER_SYMREGSET_FLOAT4;
    s.register_index = 1;
    s.register_count = 1;
    s.info.parameter_class = MOJOSHADER_SYMCLASS_VECTOR;
    s.info.parameter_type = MOJOSHADER_SYMTYPE_FLOAT;
    s.info.rows = 1;
    s.info.columns = 4;
    s.info.elements = 1;
    return s;
}

// Sampler 0 is the material's first texture: the texture generator's source.
MOJOSHADER_symbol source_sampler()
{
    MOJOSHADER_symbol s{};
    s.name = "diffuse_texture";
    s.register_set = MOJOSHADER_SYMREGSET_SAMPLER;
    s.register_index = 0;
    s.register_count = 1;
    s.info.parameter_class = MOJOSHADER_SYMCLASS_OBJECT;
    s.info.parameter_type = MOJOSHADER_SYMTYPE_SAMPLER2D;
    s.info.rows = 1;
    s.info.columns = 1;
    s.info.elements = 1;
    return s;
}

// Byte code of the source with a constant table of the one symbol.
std::vector<std::uint8_t> assemble(const std::string& what, const char* source, MOJOSHADER_symbol symbol)
{
    return tools::assemble_shader(what, source, {symbol});
}

void write_bytes(const char* path, tvx::Archive& out);

void write_library(const char* path)
{
    const StateList states = {{zenable, 0}, {zwriteenable, 0}, {cullmode, cull_none}, {stencilenable, 0},
                              {colorwriteenable, 15}};
    const StateList copy = {{alphablendenable, 0}};
    const StateList multiply = {{alphablendenable, 1}, {srcblend, blend_zero}, {destblend, blend_srccolor}};
    const std::vector<std::uint8_t> vertex = assemble("radiosity effect vertex shader", vertex_shader,
                                                      unused_constant());
    std::vector<std::unique_ptr<tvx::PersistentObject>> owned;
    tvx::wd3d::D3DShaderLibrary library;
    const auto add = [&](const char* name, const char* pixel_source, std::uint32_t filter,
                         const StateList& blending) {
        auto pass = std::make_unique<tvx::wd3d::D3DShaderPass>();
        StateList pass_states = states;
        pass_states.insert(pass_states.end(), blending.begin(), blending.end());
        pass->render_states = tools::state_entries(pass_states);
        tvx::wd3d::SamplerStateGroup group;
        group.sampler = 0;
        group.states = tools::state_entries({{magfilter, filter},
                                {minfilter, filter},
                                {mipfilter, filter_none},
                                {addressu, address_clamp},
                                {addressv, address_clamp}});
        pass->samplers.push_back(group);
        pass->vertex_code = vertex;
        pass->pixel_code = assemble(std::string(name) + " pixel shader", pixel_source, source_sampler());
        auto shader = std::make_unique<tvx::wd3d::D3DShader>();
        tvx::wd3d::ShaderTechnique technique;
        technique.name = tvx::script::idstring("ambient");
        technique.passes.push_back(pass.get());
        shader->techniques.push_back(technique);
        library.shaders[tvx::script::idstring(name)] = shader.get();
        owned.push_back(std::move(pass));
        owned.push_back(std::move(shader));
    };
    add("radiosity_accumulate", accumulate_pixel_shader, filter_linear, copy);
    add("radiosity_develop", develop_pixel_shader, filter_point, copy);
    add("radiosity_weight", accumulate_pixel_shader, filter_point, multiply);

    std::vector<tvx::PersistentObject*> objects{&library};
    for (const auto& object : owned)
        objects.push_back(object.get());
    tvx::Archive out("radiosity_effects", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    write_bytes(path, out);
    std::printf("%s: %zu shaders\n", path, library.shaders.size());
}

void write_bytes(const char* path, tvx::Archive& out)
{
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(store->data()), std::streamsize(out.size()));
    if (!file)
        throw std::runtime_error(std::string("cannot write ") + path);
}

// A square of side `side` in the plane y = `y` around the y axis, facing up
// or down.
tvx::ModelDescription bake_square(const char* name, float side, float y, bool facing_up)
{
    const float h = side / 2;
    tvx::ModelDescription d;
    d.name = name;
    d.materials = {name};
    d.positions = {{-h, y, -h}, {-h, y, h}, {h, y, -h}, {h, y, h}};
    d.texcoords = {0, 0, 0, 1, 1, 0, 1, 1};
    d.indices = facing_up ? std::vector<std::uint16_t>{0, 1, 2, 2, 1, 3} : std::vector<std::uint16_t>{0, 2, 1, 2, 3, 1};
    d.colours.assign(4, 0xFFFFFFFFu);
    d.parts = {{0, 2, 0, 4, 0}};
    return d;
}

// The model of a square with its lightmap coordinates (set 3) and its face
// normal stored with every vertex: the bake places patches from the
// geometry as it is stored.
tvx::BuiltModel bake_model(const tvx::ModelDescription& description, const tvx::Vector3& normal)
{
    tvx::BuiltModel built = tvx::build_model(description);
    tvx::ChannelList channels = built.geometry->channels;
    channels.push_back({2, tvx::vertex_channel::texcoord0 + 3});
    channels.push_back({3, tvx::vertex_channel::normal});
    const auto vertices = std::uint32_t(description.positions.size());
    built.geometry->reformat(vertices, channels);
    const float lightmap[8] = {0.0625f, 0.0f, 0.0625f, -0.9375f, 1.0f, 0.0f, 1.0f, -0.9375f};
    std::memcpy(built.geometry->block(channels.size() - 2), lightmap, sizeof lightmap);
    for (std::uint32_t v = 0; v < vertices; ++v)
        std::memcpy(built.geometry->block(channels.size() - 1) + 12 * v, &normal, 12);
    return built;
}

void write_bake_scene(const char* path)
{
    const tvx::BuiltModel floor = bake_model(bake_square("bake_floor", 200.0f, 0.0f, true), {0, 1, 0});
    const tvx::BuiltModel lamp = bake_model(bake_square("bake_lamp", 60.0f, 50.0f, false), {0, -1, 0});
    std::vector<tvx::PersistentObject*> objects = floor.object_list();
    for (tvx::PersistentObject* object : lamp.object_list())
        objects.push_back(object);
    tvx::Archive out("bake_scene", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    write_bytes(path, out);
    std::printf("%s: the bake floor and lamp\n", path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: make_radiosity_effects <library file> [<bake scene file>]\n");
        return 2;
    }
    try {
        write_library(argv[1]);
        if (argc == 3)
            write_bake_scene(argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_radiosity_effects: %s\n", error.what());
        return 1;
    }
    return 0;
}
