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
// With a fourth file name it also writes a halo there: the glow sprite "halo"
// to the right of the figure's shoulder, its texture naming the image "halo",
// and that image (a soft pale blue disc on black, 32 x 32) as halo.tga in the
// folder "textures" beside the halo's file, where the scene manager looks
// for the images of a database it loads.
//
// The figure file also carries the figure's shadow caster
// ("figure.ShadowCaster"): its edge list (the edges two triangles share,
// welded by position across the tube's seam), its triangle normals and the
// producers whose triangles cast the shadow. With a third file name the
// generator writes the floor the figure stands on there, and the
// "shadow_light" quad: a square of the render layer "shadow_light" that the
// render template of that name stretches over the whole frame to darken the
// pixels whose stencil the shadow volumes marked.
//
// `--shaders <folder> <library file>` writes the shader library of the
// shadow passes instead: the vertex shaders of <folder>/<name>.vsh for the
// shadow-volume shaders, assembled with MojoShader, with the stencil states
// that <folder>/stencil_states.txt describes, and the darkening shader. The
// library also holds "hud_text", the heads-up text's shader: the glyph image
// sampled nearest, times the vertex colour, blended over the frame.
//
// `--drop <file>` writes the World's drop level instead: its sun (a
// directional light "drop_sun" in the World's light set), a ground slab
// "drop_ground" (800 x 800 units, 40 thick, its top at z = 0) and three
// cubes "crate_1" to "crate_3" (20 units a side) hanging 100, 200 and 300
// units above it, and a step "drop_step" on the slab (80 x 80 units, its
// top at z = 10, centred 300 units short of the crates along x and 200
// units along y). The slab and the step are of the material "ground", the
// crates of "crate". Engine space is z-up for physics; the level lies 20000
// units along x, well away from the World camera's view. The level also
// holds the World's "shadow_light" quad (on the slab's middle), which
// darkens what the units' shadow volumes marked.
//
//   make_demo_model <output file> [<light file> [<floor file> [<halo file>]]]
//   make_demo_model --shaders <folder> <library file>
// `--walker <file> <idle file> <walk file>` writes the World's walker
// instead: a tube half the figure's size standing upright along z (the
// World's up) on its origin, its lower half on the bone "hip", its upper
// half on "spine", for the unit type "walker" (data/units/u_walker.xml);
// and its two animation files: "idle" (2 s) sways the spine 5 degrees to
// either side about x, "walk" (0.5 s) rocks it 15 degrees to either side
// about y, both looping back to their first key. The walker also has two
// legs: bones "thigh_l", "calf_l", "foot_l" and "thigh_r", "calf_r",
// "foot_r" (no skin on them), their feet 25 units either side of the base
// along x, for its stand modifiers to place on the ground.
//
// `--wall <file>` writes the World's wall instead: a box "wall" 300 units
// wide (x), 20 thick (y) and 460 high, reaching from 60 units below its
// origin to 400 above, for the unit type "wall" (data/units/u_wall.xml),
// whose scene model makes it an occluder and a fixed body that cameras
// collide with.
//
// `--landscape <library file> <height map> <crater height> <crater colour>`
// writes the drop level's landscape instead: the shader library of its
// shader "landscape" (heights from the height-map pixel, a normal from the
// neighbour heights, grass to bare ground by height, lit by the sun), its
// 257 x 257 height map (flat around the slab, a ring of hills beyond) and
// the two 5 x 5 stamps of its crater.
//
//   make_demo_model --drop <file>
//   make_demo_model --walker <file> <idle file> <walk file>
//   make_demo_model --wall <file>
//
// `--debris <file>` writes a chip of a crate: a box "debris" 6 units a side
// on its origin, of the material "crate", for the unit type "debris"
// (data/units/u_debris.xml) that the crate burst throws about.
//
//   make_demo_model --debris <file>
//   make_demo_model --landscape <library file> <height map> <crater height> <crater colour>
//
// `--pond <file>` writes the drop level's pond: a flat square "pond" of
// water (200 x 200 units, texture coordinates 0..1 across it, of the
// material "water") at z = 0, centred 800 units behind the slab's middle
// along -y (behind the World camera), and two crates "float_1" and
// "float_2" (20 units a side, of the material "crate") hanging 60 and 120
// units above it.
//
//   make_demo_model --pond <file>
//
// `--radiosity <library file>` writes the shader library of the radiosity
// bake (data/shaders/radiosity.tarvex): patch placement in lightmap space,
// emitters and receivers, and the shader "lightmapped" that draws a model
// with its baked lightmap (see write_radiosity_library).
//
//   make_demo_model --radiosity <library file>
//
// `--cart <file>` writes the World's cart: a box "cart" 60 units wide (x),
// 100 long (y) and 20 high, centred on its origin, and four wheels
// "cart_wheel_0" to "cart_wheel_3" (boxes 8 wide and 24 across) under its
// corners, for the unit type "cart" (data/units/u_cart.xml), whose scene
// model makes the box the chassis of a vehicle and the wheels its wheel
// objects. The box carries its shadow caster ("cart.ShadowCaster"), as the
// figure does.
//
//   make_demo_model --cart <file>
//
// `--tray <file>` writes the World's tray: a flat box "tray" 160 units
// square and 8 high standing on its origin, of the material "wall", for the
// unit type "tray" (data/units/u_tray.xml) that the demo's fluid pools on.
//
//   make_demo_model --tray <file>
//
// `--flag <file>` writes the World's flag instead: a pole "flag_pole" (a
// box 8 x 8 units wide and 140 high, standing on the origin) and the flag
// "flag" at its top, 100 units wide along -x and 60 high, a grid of 7 x 5
// vertices facing -y, for the unit type "flag" (data/units/u_flag.xml),
// whose scene model makes the flag cloth. The mass of a cloth vertex is the
// low byte of its colour: the column at the pole has 0 and stays, the
// others 255.
//
//   make_demo_model --flag <file>

#include "animation/animation_file.h"
#include "d3d9/shader_library.h"
#include "shader_tool.h"
#include "render/edges.h"
#include "render/general_image_parser.h"
#include "render/halo.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/shadow_caster.h"
#include "render/triangle_normals.h"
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
#include <map>
#include <memory>
#include <mojoshader/mojoshader.h>
#include <sstream>
#include <tuple>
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

// The floor: a square of 800 units lying at the figure's feet, reaching
// from behind the figure to near the camera.
tvx::ModelDescription floor_model()
{
    tvx::ModelDescription d;
    d.name = "floor";
    d.materials = {"floor"};
    // Corners as seen from above: the figure's tube winds its outward faces
    // the same way.
    d.positions = {{-400, 0, -500}, {-400, 0, 200}, {400, 0, -500}, {400, 0, 200}};
    d.texcoords = {0, 0, 0, 1, 1, 0, 1, 1};
    d.indices = {0, 1, 2, 2, 1, 3};
    d.weld_markers = {0, 1, 0, 1};
    d.parts = {{0, 2, 0, 4, 0}};
    return d;
}

// The darkening quad: corners at -1 and 1, which its vertex shader passes on
// as clip-space positions, in the render layer "shadow_light".
tvx::ModelDescription shadow_light_model()
{
    tvx::ModelDescription d;
    d.name = "shadow_light";
    d.materials = {"shadow_light"};
    d.positions = {{-1, -1, 0}, {-1, 1, 0}, {1, -1, 0}, {1, 1, 0}};
    d.indices = {0, 1, 2, 2, 1, 3};
    d.weld_markers = {0, 1, 0, 1};
    tvx::ModelDescription::Part part{0, 2, 0, 4, 0};
    part.layer = 6;
    d.parts = {part};
    return d;
}

// The edges two triangles share. Vertices at the same place count as one
// (the tube's seam repeats its first column), and each edge names its
// vertices as its first triangle refers to them.
std::vector<tvx::Edges::Edge> shared_edges(const tvx::ModelDescription& d)
{
    // Positions are compared to a thousandth of a unit: the seam's last
    // column, at an angle of one whole turn, misses the first by rounding.
    std::map<std::tuple<long, long, long>, std::uint16_t> first_at;
    std::vector<std::uint16_t> welded(d.positions.size());
    for (std::size_t v = 0; v < d.positions.size(); ++v) {
        const tvx::Vector3& p = d.positions[v];
        const auto key = std::make_tuple(std::lround(p.x * 1000.0f), std::lround(p.y * 1000.0f),
                                         std::lround(p.z * 1000.0f));
        welded[v] = first_at.emplace(key, std::uint16_t(v)).first->second;
    }
    struct Open
    {
        std::uint32_t face;
        std::uint16_t vertex0, vertex1;
    };
    std::map<std::pair<std::uint16_t, std::uint16_t>, Open> open;
    std::vector<tvx::Edges::Edge> edges;
    for (std::uint32_t t = 0; t < d.indices.size() / 3; ++t)
        for (int k = 0; k < 3; ++k) {
            const std::uint16_t a = d.indices[3 * t + k];
            const std::uint16_t b = d.indices[3 * t + (k + 1) % 3];
            const auto key = std::minmax(welded[a], welded[b]);
            auto found = open.find(key);
            if (found == open.end()) {
                open.emplace(key, Open{t, a, b});
                continue;
            }
            tvx::Edges::Edge edge;
            edge.face0 = found->second.face;
            edge.face1 = t;
            edge.vertex0 = found->second.vertex0;
            edge.vertex1 = found->second.vertex1;
            edges.push_back(edge);
            open.erase(found);
        }
    return edges;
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

// Direct3D 9 render-state numbers and values of the shadow passes.
namespace rs {
constexpr std::uint32_t zenable = 7, zwriteenable = 14, srcblend = 19, destblend = 20, cullmode = 22,
                        zfunc = 23, alphablendenable = 27, stencilenable = 52, stencilfail = 53,
                        stencilzfail = 54, stencilpass = 55, stencilfunc = 56, stencilref = 57,
                        stencilmask = 58, stencilwritemask = 59, colorwriteenable = 168,
                        twosidedstencilmode = 185;
constexpr std::uint32_t cull_none = 1, cull_cw = 2, cull_ccw = 3, cmp_less = 2, cmp_lessequal = 4,
                        cmp_greater = 5, cmp_notequal = 6, cmp_always = 8, op_keep = 1, op_zero = 2,
                        op_incr = 7, op_decr = 8, blend_zero = 1, blend_srccolor = 3, blend_srcalpha = 5,
                        blend_invsrcalpha = 6;
} // namespace rs

// Sampler states (Direct3D 9 numbers).
namespace ss {
constexpr std::uint32_t addressu = 1, addressv = 2, magfilter = 5, minfilter = 6, mipfilter = 7;
constexpr std::uint32_t address_clamp = 3, filter_none = 0, filter_point = 1, filter_linear = 2;
} // namespace ss

std::string read_text_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

MOJOSHADER_symbol constant_symbol(const char* name, unsigned index, unsigned count, bool matrix)
{
    MOJOSHADER_symbol s{};
    s.name = name;
    s.register_set = MOJOSHADER_SYMREGSET_FLOAT4;
    s.register_index = index;
    s.register_count = count;
    s.info.parameter_class = matrix ? MOJOSHADER_SYMCLASS_MATRIX_COLUMNS : MOJOSHADER_SYMCLASS_VECTOR;
    s.info.parameter_type = MOJOSHADER_SYMTYPE_FLOAT;
    s.info.rows = matrix ? 4 : 1;
    s.info.columns = 4;
    s.info.elements = matrix ? count / 4 : 1;
    return s;
}

using tools::StateList;
using tools::assemble_shader;
using tools::sampler_group;
using tools::state_entries;

// Counting shadow volumes in the stencil, depth-pass style, in two passes:
// first the faces turned toward the camera, then the others. The counts
// wrap, so which of the two adds and which takes away does not matter: a
// pixel behind as many front faces as back faces keeps 0.
StateList volume_states(std::uint32_t cull, std::uint32_t operation)
{
    using namespace rs;
    return {{zenable, 1},           {zwriteenable, 0},          {zfunc, cmp_less},
            {colorwriteenable, 0},  {alphablendenable, 0},      {cullmode, cull},
            {stencilenable, 1},     {twosidedstencilmode, 0},   {stencilfunc, cmp_always},
            {stencilfail, op_keep}, {stencilzfail, op_keep},    {stencilpass, operation},
            {stencilref, 0},        {stencilmask, 0xFFFFFFFFu}, {stencilwritemask, 0xFFFFFFFFu}};
}

// The darkening pass: where the stencil is not 0 the frame is multiplied by
// the pixel shader's colour (and the stencil goes back to 0).
StateList darkening_states()
{
    using namespace rs;
    // The quad lies on the far plane and passes only where the scene drew
    // something nearer: the pixels the depth clear left (another scene's,
    // behind this one) stay as they are, however the volumes marked them.
    return {{zenable, 1},
            {zfunc, cmp_greater},
            {zwriteenable, 0},
            {cullmode, cull_none},
            {colorwriteenable, 15},
            {alphablendenable, 1},
            {srcblend, blend_zero},
            {destblend, blend_srccolor},
            {stencilenable, 1},
            {twosidedstencilmode, 0},
            {stencilfunc, cmp_notequal},
            {stencilref, 0},
            {stencilmask, 0xFFFFFFFFu},
            {stencilwritemask, 0xFFFFFFFFu},
            {stencilfail, op_keep},
            {stencilzfail, op_keep},
            {stencilpass, op_zero}};
}

const char* const shadow_pixel_shader = "ps_2_0\ndef c0, 0, 0, 0, 0\nmov oC0, c0\n";
const char* const darkening_vertex_shader = "vs_2_0\n"
                                            "def c0, 0, 0, 1, 1\n"
                                            "dcl_position v0\n"
                                            "mov oPos.xy, v0\n"
                                            "mov oPos.zw, c0\n";
// What is left of the light in the shadow.
const char* const darkening_pixel_shader = "ps_2_0\ndef c0, 0.45, 0.45, 0.45, 1\nmov oC0, c0\n";

// The heads-up text: the workspace's quads placed by the engine's
// "view_proj_matrix" (world, view and projection in one), the glyph image's
// texel times the vertex colour.
const char* const text_vertex_shader = "vs_2_0\n"
                                       "def c4, 1, 0, 0, 0\n"
                                       "dcl_position v0\n"
                                       "dcl_color v1\n"
                                       "dcl_texcoord v2\n"
                                       "mov r0.xyz, v0\n"
                                       "mov r0.w, c4.x\n"
                                       "dp4 oPos.x, r0, c0\n"
                                       "dp4 oPos.y, r0, c1\n"
                                       "dp4 oPos.z, r0, c2\n"
                                       "dp4 oPos.w, r0, c3\n"
                                       "mov oD0, v1\n"
                                       "mov oT0.xy, v2\n";
const char* const text_pixel_shader = "ps_2_0\n"
                                      "dcl v0\n"
                                      "dcl t0.xy\n"
                                      "dcl_2d s0\n"
                                      "texld r0, t0, s0\n"
                                      "mul r0, r0, v0\n"
                                      "mov oC0, r0\n";

// Blended over the frame, without depth or stencil (which the shadow passes
// before it leave on), both faces.
StateList text_states()
{
    using namespace rs;
    return {{zenable, 0},
            {zwriteenable, 0},
            {cullmode, cull_none},
            {stencilenable, 0},
            {colorwriteenable, 15},
            {alphablendenable, 1},
            {srcblend, blend_srcalpha},
            {destblend, blend_invsrcalpha}};
}

// The glyph image sampled nearest: drawn at a whole multiple of its size, the
// bitmap font keeps sharp pixel edges, and no texel of the next glyph cell
// bleeds in at a quad's edge.
StateList text_sampler_states()
{
    using namespace ss;
    return {{magfilter, filter_point},
            {minfilter, filter_point},
            {mipfilter, filter_none},
            {addressu, address_clamp},
            {addressv, address_clamp}};
}

MOJOSHADER_symbol sampler_symbol(const char* name, unsigned index)
{
    MOJOSHADER_symbol s{};
    s.name = name;
    s.register_set = MOJOSHADER_SYMREGSET_SAMPLER;
    s.register_index = index;
    s.register_count = 1;
    s.info.parameter_class = MOJOSHADER_SYMCLASS_OBJECT;
    s.info.parameter_type = MOJOSHADER_SYMTYPE_SAMPLER2D;
    s.info.rows = 1;
    s.info.columns = 1;
    s.info.elements = 1;
    return s;
}

void write_shader_library(const std::string& folder, const char* path)
{
    std::vector<std::unique_ptr<tvx::PersistentObject>> owned;
    tvx::wd3d::D3DShaderLibrary library;
    const auto add_shader = [&](const std::string& name, const std::string& technique,
                                const std::vector<StateList>& passes, const std::vector<std::uint8_t>& vertex,
                                const std::vector<std::uint8_t>& pixel, const StateList& sampler_0 = {}) {
        auto shader = std::make_unique<tvx::wd3d::D3DShader>();
        tvx::wd3d::ShaderTechnique made;
        made.name = tvx::script::idstring(technique);
        for (const StateList& states : passes) {
            auto pass = std::make_unique<tvx::wd3d::D3DShaderPass>();
            pass->render_states = state_entries(states);
            if (!sampler_0.empty())
                pass->samplers.push_back(sampler_group(0, sampler_0));
            pass->vertex_code = vertex;
            pass->pixel_code = pixel;
            made.passes.push_back(pass.get());
            owned.push_back(std::move(pass));
        }
        shader->techniques.push_back(made);
        library.shaders[tvx::script::idstring(name)] = shader.get();
        owned.push_back(std::move(shader));
    };
    // Every shader must carry a constant table; those that read no engine
    // value list one that they do not read.
    const std::vector<MOJOSHADER_symbol> pixel_table = {constant_symbol("ambient_color", 1, 1, false)};
    const std::vector<std::uint8_t> no_colour =
        assemble_shader("shadow pixel shader", shadow_pixel_shader, pixel_table);
    const std::vector<StateList> volume_passes = {volume_states(rs::cull_ccw, rs::op_incr),
                                                  volume_states(rs::cull_cw, rs::op_decr)};
    // The light is the scene's shadow light, in world space.
    const std::vector<MOJOSHADER_symbol> rigid = {constant_symbol("inv_world_matrix", 0, 4, true),
                                                  constant_symbol("view_proj_matrix", 4, 4, true),
                                                  constant_symbol("global_light_pos", 8, 1, false)};
    for (const char* name : {"silhouette_shadow_volume", "cap_shadow_volume", "shadow_volume"}) {
        const std::string file = folder + "/" + name + ".vsh";
        add_shader(name, "shadow_volume", volume_passes, assemble_shader(file, read_text_file(file), rigid),
                   no_colour);
    }
    std::vector<MOJOSHADER_symbol> skinned = rigid;
    skinned.push_back(constant_symbol("bones", 12, 87, false));
    skinned.back().info.elements = 87;
    const std::string skinned_file = folder + "/skinned_shadow_volume.vsh";
    add_shader("skinned_shadow_volume", "shadow_volume", volume_passes,
               assemble_shader(skinned_file, read_text_file(skinned_file), skinned), no_colour);
    add_shader("shadow_light", "shadow_light", {darkening_states()},
               assemble_shader("darkening vertex shader", darkening_vertex_shader, pixel_table),
               assemble_shader("darkening pixel shader", darkening_pixel_shader, pixel_table));
    // The GUI draws its workspace objects in the layer "transparent".
    add_shader(
        "hud_text", "transparent", {text_states()},
        assemble_shader("text vertex shader", text_vertex_shader,
                        {constant_symbol("view_proj_matrix", 0, 4, true)}),
        assemble_shader("text pixel shader", text_pixel_shader, {sampler_symbol("diffuse_texture", 0)}),
        text_sampler_states());

    std::vector<tvx::PersistentObject*> objects{&library};
    for (const auto& object : owned)
        objects.push_back(object.get());
    write_database(path, objects);
    std::printf("%s: %zu shaders\n", path, library.shaders.size());
}

// The figure's shadow caster and the objects it refers to; they join
// `built`'s objects.
// The landscape's shader: the patch grid's x and y (channel 1), the height
// byte of the height-map pixel (channel 25, the texture-coordinate set 11;
// as a packed colour its byte 0 reads as z) scaled by "height" (min, max),
// and a normal from the four neighbour heights (channel 2: byte 0 above,
// 1 below, 2 left, 3 right; as a packed colour z, y, x and w) and the grid
// spacing "grid_size". Low ground is grass green, high ground bare grey,
// times the colour map (channel 5), lit by a light from the drop level's
// sun (up, behind the World camera's start and to its left) over a dim
// ambient.
const char* const landscape_vertex_shader = "vs_2_0\n"
                                            "def c7, 1, 0, 2, 0.5\n"
                                            "def c8, -0.31, -0.7, 0.64, 0\n"
                                            "def c9, 0.28, 0.45, 0.17, 1\n"
                                            "def c10, 0.55, 0.5, 0.45, 1\n"
                                            "def c11, 0.32, 0.32, 0.35, 0\n"
                                            "def c12, 0.8, 0.78, 0.72, 0\n"
                                            "dcl_position v0\n"
                                            "dcl_normal v1\n"
                                            "dcl_color v2\n"
                                            "dcl_texcoord11 v3\n"
                                            "mov r0.xy, v0\n"
                                            "mad r0.z, v3.z, c4.y, c4.x\n"
                                            "mov r0.w, c7.x\n"
                                            "dp4 oPos.x, r0, c0\n"
                                            "dp4 oPos.y, r0, c1\n"
                                            "dp4 oPos.z, r0, c2\n"
                                            "dp4 oPos.w, r0, c3\n"
                                            "sub r1.x, v1.x, v1.w\n"
                                            "mul r1.x, r1.x, c4.y\n"
                                            "mul r1.x, r1.x, c5.y\n"
                                            "sub r1.y, v1.y, v1.z\n"
                                            "mul r1.y, r1.y, c4.y\n"
                                            "mul r1.y, r1.y, c5.x\n"
                                            "mul r1.z, c5.x, c5.y\n"
                                            "mul r1.z, r1.z, c7.z\n"
                                            "dp3 r2.x, r1.xyz, r1.xyz\n"
                                            "rsq r2.x, r2.x\n"
                                            "mul r1.xyz, r1.xyz, r2.x\n"
                                            "dp3 r2.y, r1.xyz, c8.xyz\n"
                                            "max r2.y, r2.y, c7.y\n"
                                            "mov r3, c11\n"
                                            "mad r3.xyz, c12.xyz, r2.y, r3.xyz\n"
                                            "mul r2.z, v3.z, c7.z\n"
                                            "min r2.z, r2.z, c7.x\n"
                                            "sub r4, c10, c9\n"
                                            "mad r4, r4, r2.z, c9\n"
                                            "mul r4.xyz, r4.xyz, r3.xyz\n"
                                            "mul r4.xyz, r4.xyz, v2.xyz\n"
                                            "mov r4.w, c7.x\n"
                                            "mov oD0, r4\n";
const char* const landscape_pixel_shader = "ps_2_0\n"
                                           "dcl v0\n"
                                           "mov oC0, v0\n";

// Solid, depth tested and written, both faces (the strips of a patch turn
// both ways).
StateList landscape_states()
{
    using namespace rs;
    return {{zenable, 1},          {zwriteenable, 1},  {zfunc, cmp_lessequal}, {cullmode, cull_none},
            {alphablendenable, 0}, {stencilenable, 0}, {colorwriteenable, 15}};
}

// The library of the landscape's shader "landscape", for the render layer
// "ambient" (the solids).
void write_landscape_library(const char* path)
{
    auto shader = std::make_unique<tvx::wd3d::D3DShader>();
    auto pass = std::make_unique<tvx::wd3d::D3DShaderPass>();
    pass->render_states = state_entries(landscape_states());
    pass->vertex_code = assemble_shader("landscape vertex shader", landscape_vertex_shader,
                                        {constant_symbol("view_proj_matrix", 0, 4, true),
                                         constant_symbol("ref_height", 4, 1, false),
                                         constant_symbol("ref_grid_size", 5, 1, false)});
    pass->pixel_code = assemble_shader("landscape pixel shader", landscape_pixel_shader,
                                       {constant_symbol("ambient_color", 1, 1, false)});
    tvx::wd3d::ShaderTechnique technique;
    technique.name = tvx::script::idstring("ambient");
    technique.passes.push_back(pass.get());
    shader->techniques.push_back(technique);
    tvx::wd3d::D3DShaderLibrary library;
    library.shaders[tvx::script::idstring("landscape")] = shader.get();
    write_database(path, {&library, shader.get(), pass.get()});
    std::printf("%s: the landscape shader\n", path);
}

// The radiosity bake's shaders (library data/shaders/radiosity.tarvex, named
// by the templates of data/settings/radiosity_templates.xml), each one pass
// in the render layer "ambient":
// - "find_patch_locations" draws a triangle whose vertices carry their
//   clip-space position (used as it is), world position (texture
//   coordinates 0) and world normal: the interpolated world position goes
//   to colour target 0, the normal to colour target 1 (w = 1 in both).
//   Neither depth nor culling: a triangle drawn later wins the texel.
// - "radiosity_emitter" draws a model in the colour of its "emission" (the
//   baked model's shader variable) in red, green and blue, alpha 1.
// - "radiosity_reciever" draws a model with its re-emitted energy: the
//   baked model's "excident_texture" at the lightmap coordinates of the
//   texture-coordinate set 3 (vertex channel 10, where models keep them),
//   sampled nearest with wrap addressing (lightmap v is stored negated).
// - "radiosity_reciever_alpha_masked" does the same, leaving out the pixels
//   where the material's diffuse texture (coordinates 0) has alpha below 0.5.
// - "lightmapped" draws a model in its lightmap's colour, opaque: the
//   lightmap manager's "lightmap_texture" at the lightmap coordinates of the
//   texture-coordinate set 3 mapped by "lightmap_scale" and
//   "lightmap_offset", sampled linearly with wrap addressing. Depth tested
//   and written, both faces drawn.
// The emitter and receivers apply the hemicube face's clip transform
// ("clip_scale", "clip_offset": x' = x * scale + offset in device
// coordinates); a scale of 0 on an axis (a renderer that sets none) leaves
// that axis as it is. They are depth tested and written, both faces drawn:
// a model seen from behind still blocks the light behind it.
const char* const radiosity_placement_vertex_shader = "vs_2_0\n"
                                                      "def c1, 1, 0, 0, 0\n"
                                                      "dcl_position v0\n"
                                                      "dcl_texcoord v1\n"
                                                      "dcl_normal v2\n"
                                                      "mov r0, v0\n"
                                                      "mov r0.w, c1.x\n"
                                                      "mov oPos, r0\n"
                                                      "mov oT0.xyz, v1\n"
                                                      "mov oT1.xyz, v2\n";
const char* const radiosity_placement_pixel_shader = "ps_2_0\n"
                                                     "def c1, 0, 0, 0, 1\n"
                                                     "dcl t0.xyz\n"
                                                     "dcl t1.xyz\n"
                                                     "mov r0, c1\n"
                                                     "mov r0.xyz, t0\n"
                                                     "mov oC0, r0\n"
                                                     "mov r1, c1\n"
                                                     "mov r1.xyz, t1\n"
                                                     "mov oC1, r1\n";

// The model's whole transform ("view_proj_matrix" is world, view and
// projection in one), then the face's clip transform; `extra` adds the
// statements that pass texture coordinates on.
std::string radiosity_vertex_shader(const std::string& declarations, const std::string& extra)
{
    return "vs_2_0\n"
           "def c10, 1, 0, 0, 0\n"
           "dcl_position v0\n" +
           declarations +
           "mov r0, v0\n"
           "mov r0.w, c10.x\n"
           "dp4 r2.x, r0, c0\n"
           "dp4 r2.y, r0, c1\n"
           "dp4 r2.z, r0, c2\n"
           "dp4 r2.w, r0, c3\n"
           "abs r4.xy, c4.xy\n"
           "slt r4.xy, c10.yy, r4.xy\n"
           "sub r5.xy, c10.xx, r4.xy\n"
           "mul r3.xy, r2.xy, c4.xy\n"
           "mad r3.xy, r2.xy, r5.xy, r3.xy\n"
           "mad r3.xy, c5.xy, r2.ww, r3.xy\n"
           "mov r3.zw, r2.zw\n"
           "mov oPos, r3\n" +
           extra;
}

// The model's whole transform; the lightmap coordinates (set 3) mapped by
// the lightmap's scale and offset.
const char* const lightmapped_vertex_shader = "vs_2_0\n"
                                              "def c10, 1, 0, 0, 0\n"
                                              "dcl_position v0\n"
                                              "dcl_texcoord3 v1\n"
                                              "mov r0, v0\n"
                                              "mov r0.w, c10.x\n"
                                              "dp4 oPos.x, r0, c0\n"
                                              "dp4 oPos.y, r0, c1\n"
                                              "dp4 oPos.z, r0, c2\n"
                                              "dp4 oPos.w, r0, c3\n"
                                              "mad oT0.xy, v1, c4, c5\n";

const char* const radiosity_emitter_pixel_shader = "ps_2_0\n"
                                                   "def c1, 0, 0, 0, 1\n"
                                                   "mov r0, c0.x\n"
                                                   "mov r0.w, c1.w\n"
                                                   "mov oC0, r0\n";
const char* const radiosity_reciever_pixel_shader = "ps_2_0\n"
                                                    "def c1, 0, 0, 0, 1\n"
                                                    "dcl t0.xy\n"
                                                    "dcl_2d s0\n"
                                                    "texld r0, t0, s0\n"
                                                    "mov r0.w, c1.w\n"
                                                    "mov oC0, r0\n";
const char* const radiosity_masked_pixel_shader = "ps_2_0\n"
                                                  "def c1, 0.5, 0, 0, 1\n"
                                                  "dcl t0.xy\n"
                                                  "dcl t1.xy\n"
                                                  "dcl_2d s0\n"
                                                  "dcl_2d s1\n"
                                                  "texld r1, t1, s1\n"
                                                  "sub r2, r1.w, c1.x\n"
                                                  "texkill r2\n"
                                                  "texld r0, t0, s0\n"
                                                  "mov r0.w, c1.w\n"
                                                  "mov oC0, r0\n";

MOJOSHADER_symbol scalar_symbol(const char* name, unsigned index)
{
    MOJOSHADER_symbol s = constant_symbol(name, index, 1, false);
    s.info.parameter_class = MOJOSHADER_SYMCLASS_SCALAR;
    s.info.columns = 1;
    return s;
}

void write_radiosity_library(const char* path)
{
    using namespace rs;
    const StateList placement_states = {{zenable, 0},          {zwriteenable, 0},  {cullmode, cull_none},
                                        {alphablendenable, 0}, {stencilenable, 0}, {colorwriteenable, 15}};
    const StateList scene_states = {{zenable, 1},          {zwriteenable, 1},     {zfunc, cmp_lessequal},
                                    {cullmode, cull_none}, {alphablendenable, 0}, {stencilenable, 0},
                                    {colorwriteenable, 15}};
    // Energy is read texel by texel; the wrap reaches the negated v.
    const StateList energy_sampler = {{ss::magfilter, ss::filter_point},
                                      {ss::minfilter, ss::filter_point},
                                      {ss::mipfilter, ss::filter_none},
                                      {ss::addressu, 1},
                                      {ss::addressv, 1}};
    std::vector<std::unique_ptr<tvx::PersistentObject>> owned;
    tvx::wd3d::D3DShaderLibrary library;
    const auto add_shader = [&](const char* name, const StateList& states,
                                const std::vector<std::uint8_t>& vertex,
                                const std::vector<std::uint8_t>& pixel, const StateList& sampler_0) {
        auto shader = std::make_unique<tvx::wd3d::D3DShader>();
        auto pass = std::make_unique<tvx::wd3d::D3DShaderPass>();
        pass->render_states = state_entries(states);
        if (!sampler_0.empty())
            pass->samplers.push_back(sampler_group(0, sampler_0));
        pass->vertex_code = vertex;
        pass->pixel_code = pixel;
        tvx::wd3d::ShaderTechnique technique;
        technique.name = tvx::script::idstring("ambient");
        technique.passes.push_back(pass.get());
        shader->techniques.push_back(technique);
        library.shaders[tvx::script::idstring(name)] = shader.get();
        owned.push_back(std::move(pass));
        owned.push_back(std::move(shader));
    };
    // Shaders that read no engine value list one they do not read.
    const std::vector<MOJOSHADER_symbol> unread = {constant_symbol("ambient_color", 0, 1, false)};
    add_shader("find_patch_locations", placement_states,
               assemble_shader("patch placement vertex shader", radiosity_placement_vertex_shader, unread),
               assemble_shader("patch placement pixel shader", radiosity_placement_pixel_shader, unread), {});
    const std::vector<MOJOSHADER_symbol> transform = {constant_symbol("view_proj_matrix", 0, 4, true),
                                                      constant_symbol("ref_clip_scale", 4, 1, false),
                                                      constant_symbol("ref_clip_offset", 5, 1, false)};
    add_shader("radiosity_emitter", scene_states,
               assemble_shader("emitter vertex shader", radiosity_vertex_shader("", ""), transform),
               assemble_shader("emitter pixel shader", radiosity_emitter_pixel_shader,
                               {scalar_symbol("ref_emission", 0)}),
               {});
    add_shader("radiosity_reciever", scene_states,
               assemble_shader("receiver vertex shader",
                               radiosity_vertex_shader("dcl_texcoord3 v1\n", "mov oT0.xy, v1\n"), transform),
               assemble_shader("receiver pixel shader", radiosity_reciever_pixel_shader,
                               {sampler_symbol("ref_excident_texture", 0)}),
               energy_sampler);
    add_shader(
        "radiosity_reciever_alpha_masked", scene_states,
        assemble_shader("alpha-masked receiver vertex shader",
                        radiosity_vertex_shader("dcl_texcoord3 v1\ndcl_texcoord v2\n",
                                                "mov oT0.xy, v1\nmov oT1.xy, v2\n"),
                        transform),
        assemble_shader("alpha-masked receiver pixel shader", radiosity_masked_pixel_shader,
                        {sampler_symbol("ref_excident_texture", 0), sampler_symbol("diffuse_texture", 1)}),
        energy_sampler);
    const StateList lightmap_sampler = {{ss::magfilter, ss::filter_linear},
                                        {ss::minfilter, ss::filter_linear},
                                        {ss::mipfilter, ss::filter_none},
                                        {ss::addressu, 1},
                                        {ss::addressv, 1}};
    add_shader("lightmapped", scene_states,
               assemble_shader("lightmapped vertex shader", lightmapped_vertex_shader,
                               {constant_symbol("view_proj_matrix", 0, 4, true),
                                constant_symbol("ref_lightmap_scale", 4, 1, false),
                                constant_symbol("ref_lightmap_offset", 5, 1, false)}),
               assemble_shader("lightmapped pixel shader", radiosity_reciever_pixel_shader,
                               {sampler_symbol("ref_lightmap_texture", 0)}),
               lightmap_sampler);
    std::vector<tvx::PersistentObject*> objects{&library};
    for (const auto& object : owned)
        objects.push_back(object.get());
    write_database(path, objects);
    std::printf("%s: %zu shaders\n", path, library.shaders.size());
}

// The drop level's landscape: 257 x 257 height bytes over 48000 x 48000
// units centred on the World's origin (187.5 units a pixel). Around the slab
// (20000, 0) the ground lies flat (height byte 17, so that craters can dig
// into it) for 800 units; from there hills rise over 1000 units to an
// uneven ring of ridges.
constexpr int landscape_side = 257;
constexpr float landscape_size = 48000.0f;
// The flat ground's height byte: craters dig below it.
constexpr float landscape_ground = 17.0f;

void write_landscape_heights(const char* path)
{
    std::vector<std::uint32_t> pixels(landscape_side * landscape_side);
    const float spacing = landscape_size / float(landscape_side - 1);
    for (int row = 0; row < landscape_side; ++row)
        for (int column = 0; column < landscape_side; ++column) {
            // Image rows run from the top (highest y) down.
            const float x = float(column) * spacing - landscape_size * 0.5f;
            const float y = float(landscape_side - 1 - row) * spacing - landscape_size * 0.5f;
            const float d = std::sqrt((x - 20000.0f) * (x - 20000.0f) + y * y);
            const float t = std::clamp((d - 800.0f) / 1000.0f, 0.0f, 1.0f);
            const float rise = t * t * (3.0f - 2.0f * t);
            const float relief = 0.6f + 0.25f * std::sin(x / 700.0f) * std::cos(y / 900.0f) +
                                 0.15f * std::sin((x + y) / 400.0f);
            const auto h = std::uint32_t(
                std::clamp(landscape_ground + rise * relief * (255.0f - landscape_ground), 0.0f, 255.0f) + 0.5f);
            pixels[std::size_t(row) * landscape_side + std::size_t(column)] = 0xFF000000u | h << 8 | h;
        }
    tvx::Archive out("hills", new tvx::MemoryDataStore(), 0, 0, true);
    if (!tvx::write_targa_image(out, {tvx::pixel_formats::a8r8g8b8, landscape_side, landscape_side},
                                pixels.data()))
        throw std::runtime_error("cannot encode the landscape's height map");
    write_archive(path, out);
    std::printf("%s: the landscape's height map\n", path);
}

// The crater stamps, 5 x 5: the height stamp is a bowl (byte 0 from 0 in
// the middle to 127, which changes nothing, at the rim; byte 2, the floor,
// 0); the colour stamp darkens to soot brown, strongest in the middle.
void write_crater_stamps(const char* height_path, const char* colour_path)
{
    constexpr std::uint32_t side = 5;
    std::vector<std::uint32_t> heights(side * side), colours(side * side);
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
            const float dx = (float(x) - 2.0f) / 2.5f, dy = (float(y) - 2.0f) / 2.5f;
            const float depth = std::max(0.0f, 1.0f - (dx * dx + dy * dy));
            const auto s0 = std::uint32_t(127.0f * (1.0f - depth) + 0.5f);
            heights[y * side + x] = 0xFF000000u | s0;
            const auto a = std::uint32_t(220.0f * depth + 0.5f);
            colours[y * side + x] = a << 24 | 0x40u << 16 | 0x30u << 8 | 0x24u;
        }
    const auto write = [](const char* path, const char* name, const std::vector<std::uint32_t>& pixels) {
        tvx::Archive out(name, new tvx::MemoryDataStore(), 0, 0, true);
        if (!tvx::write_targa_image(out, {tvx::pixel_formats::a8r8g8b8, side, side}, pixels.data()))
            throw std::runtime_error(std::string("cannot encode ") + path);
        write_archive(path, out);
        std::printf("%s: a crater stamp\n", path);
    };
    write(height_path, "crater_height", heights);
    write(colour_path, "crater_colour", colours);
}

void add_shadow_caster(tvx::BuiltModel& built, const tvx::ModelDescription& description)
{
    const tvx::RenderAtom& atom = built.model->atoms.at(0);
    auto edges = std::make_unique<tvx::Edges>();
    edges->name = tvx::script::idstring(description.name + ".Edges");
    edges->edges = shared_edges(description);
    auto normals = std::make_unique<tvx::TriangleNormals>();
    normals->name = tvx::script::idstring(description.name + ".TriangleNormals");
    normals->geometry_producer = atom.geometry.at(0);
    normals->index_producer = atom.index_producer;
    auto caster = std::make_unique<tvx::ShadowCaster>();
    caster->name = tvx::script::idstring(description.name + ".ShadowCaster");
    caster->model = built.model;
    caster->edges = edges.get();
    caster->triangle_normals = normals.get();
    caster->geometry = atom.geometry.at(0);
    caster->indices = atom.index_producer;
    built.objects.push_back(std::move(edges));
    built.objects.push_back(std::move(normals));
    built.objects.push_back(std::move(caster));
}

void write_floor(const char* path)
{
    const tvx::BuiltModel floor = tvx::build_model(floor_model());
    floor.model->set_local_position(tvx::Vector3{0.0f, -ring_height * rings / 2, -300.0f});
    const tvx::BuiltModel quad = tvx::build_model(shadow_light_model());
    // In front of the camera, so that the quad is never culled.
    quad.model->set_local_position(tvx::Vector3{0.0f, 0.0f, -300.0f});
    std::vector<tvx::PersistentObject*> objects = floor.object_list();
    for (tvx::PersistentObject* object : quad.object_list())
        objects.push_back(object);
    write_database(path, objects);
    std::printf("%s: the floor and the shadow-light quad\n", path);
}

// A closed box of the half extents, centred on its origin, in one material.
tvx::ModelDescription drop_box(const std::string& name, const tvx::Vector3& half, const std::string& material)
{
    tvx::ModelDescription d;
    d.name = name;
    for (int i = 0; i < 8; ++i)
        d.positions.push_back({(i & 1) ? half.x : -half.x, (i & 2) ? half.y : -half.y, (i & 4) ? half.z : -half.z});
    d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    d.parts = {{0, 12, 0, 8, 0}};
    d.materials = {material};
    return d;
}

void write_drop_level(const char* path)
{
    constexpr float x = 20000.0f;
    std::vector<tvx::BuiltModel> models;
    models.push_back(tvx::build_model(drop_box("drop_ground", {400.0f, 400.0f, 20.0f}, "ground")));
    models.back().model->set_local_position({x, 0.0f, -20.0f});
    // A low step on the slab, away from the crates and the walker's path:
    // 80 x 80 units, its top 10 units above the slab's.
    models.push_back(tvx::build_model(drop_box("drop_step", {40.0f, 40.0f, 5.0f}, "ground")));
    models.back().model->set_local_position({x - 300.0f, 200.0f, 5.0f});
    for (int i = 1; i <= 3; ++i) {
        models.push_back(
            tvx::build_model(drop_box("crate_" + std::to_string(i), {10.0f, 10.0f, 10.0f}, "crate")));
        models.back().model->set_local_position({x - 100.0f + 60.0f * float(i), 0.0f, 100.0f * float(i)});
    }
    // The level's light: the sun, high behind the World camera's start and
    // to its left, in the light set the World lights its models with.
    tvx::Light sun;
    sun.name = tvx::script::idstring("drop_sun");
    sun.type = tvx::Light::directional;
    sun.color = {0.9f, 0.88f, 0.82f, 1.0f};
    sun.set_local_position(tvx::Vector3{x - 400.0f, -900.0f, 800.0f});
    sun.look_at(tvx::Vector3{x, 0.0f, 0.0f}, tvx::Vector3{0.0f, 0.0f, 1.0f});
    tvx::LightSet set;
    set.name = tvx::script::idstring("LightSet:All Lights");
    set.lights = {&sun};
    // The World's shadow-light quad: it darkens the pixels whose stencil the
    // units' shadow volumes marked. It stands on the slab's middle, which the
    // World camera sees, so that it is not culled.
    models.push_back(tvx::build_model(shadow_light_model()));
    models.back().model->set_local_position({x, 0.0f, 0.0f});
    std::vector<tvx::PersistentObject*> objects{&set, &sun};
    for (const tvx::BuiltModel& m : models)
        for (tvx::PersistentObject* object : m.object_list())
            objects.push_back(object);
    write_database(path, objects);
    std::printf("%s: the drop level's sun, ground, its step, three crates and the shadow-light quad\n", path);
}

void write_pond(const char* path)
{
    constexpr float x = 20000.0f;
    constexpr float y = -800.0f;
    tvx::ModelDescription water;
    water.name = "pond";
    water.positions = {{-100, -100, 0}, {100, -100, 0}, {100, 100, 0}, {-100, 100, 0}};
    water.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
    water.indices = {0, 1, 2, 0, 2, 3};
    water.parts = {{0, 2, 0, 4, 0}};
    water.materials = {"water"};
    std::vector<tvx::BuiltModel> models;
    models.push_back(tvx::build_model(water));
    models.back().model->set_local_position({x, y, 0.0f});
    for (int i = 1; i <= 2; ++i) {
        models.push_back(
            tvx::build_model(drop_box("float_" + std::to_string(i), {10.0f, 10.0f, 10.0f}, "crate")));
        models.back().model->set_local_position({x - 90.0f + 60.0f * float(i), y, 60.0f * float(i)});
    }
    std::vector<tvx::PersistentObject*> objects;
    for (const tvx::BuiltModel& m : models)
        for (tvx::PersistentObject* object : m.object_list())
            objects.push_back(object);
    write_database(path, objects);
    std::printf("%s: the drop level's pond and two crates above it\n", path);
}

void write_wall(const char* path)
{
    tvx::ModelDescription d = drop_box("wall", {150.0f, 10.0f, 230.0f}, "wall");
    for (tvx::Vector3& p : d.positions)
        p.z += 170.0f;
    tvx::BuiltModel model = tvx::build_model(d);
    write_database(path, model.object_list());
    std::printf("%s: the World's wall\n", path);
}

void write_debris(const char* path)
{
    tvx::BuiltModel model = tvx::build_model(drop_box("debris", {3.0f, 3.0f, 3.0f}, "crate"));
    write_database(path, model.object_list());
    std::printf("%s: a chip of a crate\n", path);
}

void write_tray(const char* path)
{
    tvx::ModelDescription d = drop_box("tray", {80.0f, 80.0f, 4.0f}, "wall");
    for (tvx::Vector3& p : d.positions)
        p.z += 4.0f;
    tvx::BuiltModel model = tvx::build_model(d);
    write_database(path, model.object_list());
    std::printf("%s: the World's tray\n", path);
}

void write_cart(const char* path)
{
    std::vector<tvx::BuiltModel> models;
    const tvx::ModelDescription box = drop_box("cart", {30.0f, 50.0f, 10.0f}, "wall");
    models.push_back(tvx::build_model(box));
    // The box's shadow caster, which its scene model marks shadow_caster.
    add_shadow_caster(models.back(), box);
    const float corners[4][2] = {{25.0f, 40.0f}, {-25.0f, 40.0f}, {25.0f, -40.0f}, {-25.0f, -40.0f}};
    for (int i = 0; i < 4; ++i) {
        models.push_back(
            tvx::build_model(drop_box("cart_wheel_" + std::to_string(i), {4.0f, 12.0f, 12.0f}, "wall")));
        models.back().model->set_local_position({corners[i][0], corners[i][1], -15.0f});
    }
    std::vector<tvx::PersistentObject*> objects;
    for (const tvx::BuiltModel& m : models)
        for (tvx::PersistentObject* object : m.object_list())
            objects.push_back(object);
    write_database(path, objects);
    std::printf("%s: the World's cart, its shadow caster and its four wheels\n", path);
}

void write_flag(const char* path)
{
    std::vector<tvx::BuiltModel> models;
    tvx::ModelDescription pole = drop_box("flag_pole", {4.0f, 4.0f, 70.0f}, "pole");
    for (tvx::Vector3& p : pole.positions)
        p.z += 70.0f;
    models.push_back(tvx::build_model(pole));

    constexpr int columns = 7, rows = 5;
    tvx::ModelDescription flag;
    flag.name = "flag";
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            flag.positions.push_back({-4.0f - 100.0f * float(column) / float(columns - 1), -5.0f,
                                      70.0f + 60.0f * float(row) / float(rows - 1)});
            flag.texcoords.push_back(float(column) / float(columns - 1));
            flag.texcoords.push_back(1.0f - float(row) / float(rows - 1));
            flag.colours.push_back(column == 0 ? 0xFFFFFF00u : 0xFFFFFFFFu);
        }
    // Each cell's first triangle joins its corner at the pole to its
    // neighbours away from the pole and above, the second the opposite
    // corner to the cell's far side and its diagonal; in the top row the
    // second joins the top edge instead, so that every edge of the rim keeps
    // its length. Both face -y.
    for (int row = 0; row + 1 < rows; ++row)
        for (int column = 0; column + 1 < columns; ++column) {
            const auto a = std::uint16_t(row * columns + column);
            const auto right = std::uint16_t(a + 1), up = std::uint16_t(a + columns),
                       corner = std::uint16_t(a + columns + 1);
            flag.indices.insert(flag.indices.end(), {a, up, right});
            if (row + 2 < rows)
                flag.indices.insert(flag.indices.end(), {right, up, corner});
            else
                flag.indices.insert(flag.indices.end(), {corner, right, up});
        }
    flag.parts = {{0, std::uint32_t(flag.indices.size() / 3), 0, std::uint32_t(flag.positions.size()), 0}};
    flag.materials = {"flag"};
    models.push_back(tvx::build_model(flag));

    std::vector<tvx::PersistentObject*> objects;
    for (const tvx::BuiltModel& m : models)
        for (tvx::PersistentObject* object : m.object_list())
            objects.push_back(object);
    write_database(path, objects);
    std::printf("%s: the World's flag and its pole\n", path);
}

// The walker: the figure's tube at half size turned upright along z, its
// bones on the same rings.
tvx::ModelDescription walker_model()
{
    tvx::ModelDescription d = figure();
    d.name = "walker";
    d.materials = {"walker_cloth", "walker_skin"};
    const auto upright = [](const tvx::Vector3& p) { return tvx::Vector3{p.x * 0.5f, p.z * 0.5f, p.y * 0.5f}; };
    for (tvx::Vector3& p : d.positions)
        p = upright(p);
    for (auto& bone : d.bones)
        bone.position = upright(bone.position);
    // Swapping y and z mirrors the tube: turn every triangle round so that
    // its outward faces stay in front.
    for (std::size_t i = 0; i + 2 < d.indices.size(); i += 3)
        std::swap(d.indices[i + 1], d.indices[i + 2]);
    // Two legs without skin of their own, hip-knee-foot chains for the
    // stand modifiers: each thigh 40 units above the base and 25 to the
    // side, the knee 20 lower and 5 forward (off the leg line, so that the
    // knee knows which way to bend), the foot on the base.
    const auto add_leg = [&d](const std::string& side, float x) {
        d.bones.push_back({"thigh_" + side, 0, {x, 0.0f, 40.0f}});
        d.bones.push_back({"calf_" + side, std::int32_t(d.bones.size() - 1), {0.0f, 5.0f, -20.0f}});
        d.bones.push_back({"foot_" + side, std::int32_t(d.bones.size() - 1), {0.0f, -5.0f, -20.0f}});
    };
    add_leg("l", -25.0f);
    add_leg("r", 25.0f);
    return d;
}

// One of the walker's animations: the hip still, the spine turning about
// `axis` to +angle, back, to -angle and back over `length` seconds.
void write_walker_animation(const char* path, float length, const tvx::Vector3& axis, float degrees)
{
    tvx::AnimationFileWriter writer(length);
    writer.add_bone("hip");
    tvx::AnimationFileWriter::Bone& spine = writer.add_bone("spine");
    spine.local.set_translation(tvx::Vector3{0.0f, 0.0f, ring_height * rings / 4});
    const float swing[] = {0.0f, 1.0f, 0.0f, -1.0f, 0.0f};
    for (int i = 0; i < 5; ++i) {
        tvx::QuatKey key;
        key.time = length * float(i) / 4.0f;
        key.value.set_axis_angle(axis, swing[i] * degrees * 0.017453292f);
        spine.rotations.push_back(key);
    }
    // The legs keep their places under the hip (an animation gives every
    // bone it names its whole local transform). Added last: adding a bone
    // may move the ones added before.
    for (const tvx::ModelDescription::Bone& bone : walker_model().bones)
        if (bone.name != "hip" && bone.name != "spine")
            writer.add_bone(bone.name).local.set_translation(bone.position);
    const std::vector<std::uint8_t> bytes = writer.bytes();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error(std::string("cannot write ") + path);
    std::printf("%s: %.2f s, %zu bytes\n", path, double(length), bytes.size());
}

void write_walker(const char* path, const char* idle_path, const char* walk_path)
{
    const tvx::BuiltModel walker = tvx::build_model(walker_model());
    // The skeleton hangs below the model object, which the unit places (the
    // alignment bone of data/anims/walker_defs.xml): the bones go wherever
    // the walker goes, so their world positions (a foot's dust, the ground
    // under a foot) are where the walker is. The skin follows its root
    // relative to it, so this changes nothing of the drawing.
    walker.root->link(walker.model);
    write_database(path, walker.object_list());
    std::printf("%s: the walker, %zu triangles\n", path, walker_model().indices.size() / 3);
    write_walker_animation(idle_path, 2.0f, tvx::Vector3{1.0f, 0.0f, 0.0f}, 5.0f);
    write_walker_animation(walk_path, 0.5f, tvx::Vector3{0.0f, 1.0f, 0.0f}, 15.0f);
}

} // namespace

int main(int argc, char** argv)
{
    const bool shaders = argc == 4 && std::string(argv[1]) == "--shaders";
    const bool drop = argc == 3 && std::string(argv[1]) == "--drop";
    const bool walker = argc == 5 && std::string(argv[1]) == "--walker";
    const bool wall = argc == 3 && std::string(argv[1]) == "--wall";
    const bool debris = argc == 3 && std::string(argv[1]) == "--debris";
    const bool landscape = argc == 6 && std::string(argv[1]) == "--landscape";
    const bool cart = argc == 3 && std::string(argv[1]) == "--cart";
    const bool tray = argc == 3 && std::string(argv[1]) == "--tray";
    const bool flag = argc == 3 && std::string(argv[1]) == "--flag";
    const bool pond = argc == 3 && std::string(argv[1]) == "--pond";
    const bool radiosity = argc == 3 && std::string(argv[1]) == "--radiosity";
    if (argc < 2 || (argc > 5 && !landscape) ||
        (argc == 4 && std::string(argv[1]).rfind("--", 0) == 0 && !shaders) ||
        (argc == 3 && std::string(argv[1]).rfind("--", 0) == 0 && !drop && !wall && !debris && !cart &&
         !tray && !flag && !pond && !radiosity) ||
        (argc == 5 && std::string(argv[1]).rfind("--", 0) == 0 && !walker)) {
        std::fprintf(stderr,
                     "usage: make_demo_model <output file> [<light file> [<floor file> [<halo file>]]]\n"
                     "       make_demo_model --shaders <folder> <library file>\n"
                     "       make_demo_model --drop <file>\n"
                     "       make_demo_model --walker <file> <idle file> <walk file>\n"
                     "       make_demo_model --wall <file>\n"
                     "       make_demo_model --debris <file>\n"
                     "       make_demo_model --landscape <library file> <height map> <crater height> "
                     "<crater colour>\n"
                     "       make_demo_model --cart <file>\n"
                     "       make_demo_model --tray <file>\n"
                     "       make_demo_model --flag <file>\n"
                     "       make_demo_model --pond <file>\n"
                     "       make_demo_model --radiosity <library file>\n");
        return 2;
    }
    try {
        if (shaders) {
            write_shader_library(argv[2], argv[3]);
            return 0;
        }
        if (drop) {
            write_drop_level(argv[2]);
            return 0;
        }
        if (walker) {
            write_walker(argv[2], argv[3], argv[4]);
            return 0;
        }
        if (wall) {
            write_wall(argv[2]);
            return 0;
        }
        if (debris) {
            write_debris(argv[2]);
            return 0;
        }
        if (radiosity) {
            write_radiosity_library(argv[2]);
            return 0;
        }
        if (landscape) {
            write_landscape_library(argv[2]);
            write_landscape_heights(argv[3]);
            write_crater_stamps(argv[4], argv[5]);
            return 0;
        }
        if (cart) {
            write_cart(argv[2]);
            return 0;
        }
        if (tray) {
            write_tray(argv[2]);
            return 0;
        }
        if (flag) {
            write_flag(argv[2]);
            return 0;
        }
        if (pond) {
            write_pond(argv[2]);
            return 0;
        }
        tvx::BuiltModel built = tvx::build_model(figure());
        add_shadow_caster(built, figure());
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
        if (argc >= 4)
            write_floor(argv[3]);
        if (argc == 5)
            write_halo(argv[4]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_demo_model: %s\n", e.what());
        return 1;
    }
    return 0;
}
