#pragma once
// The shader side of the graphics layer: vertex declarations and
// flexible-vertex-format codes, vertex and pixel shaders made from Direct3D 9
// byte code (vs/ps 1.1 to 3.0), shader constants, the fixed-function
// transforms, material and lights, and draws from vertices in the caller's
// memory. Numbers (declaration types and usages, transform kinds, light
// kinds, render and texture-stage states) are Direct3D 9's.
//
// Objects are named by handles (non-zero u32) that the device made; handle 0
// means none: a null vertex shader or pixel shader selects the fixed-function
// pipeline, which the OpenGL layer emulates with programs it generates from
// the current states.

#include <cstdint>
#include <vector>

namespace plat::d3d9 {

// One element of a vertex declaration (D3DVERTEXELEMENT9).
struct VertexElement
{
    std::uint16_t stream = 0;
    std::uint16_t offset = 0;
    std::uint8_t type = 0;
    std::uint8_t method = 0;
    std::uint8_t usage = 0;
    std::uint8_t usage_index = 0;

    friend bool operator==(const VertexElement&, const VertexElement&) = default;
};
// The element that ends a declaration (stream 0xFF, type unused).
constexpr VertexElement declaration_end{0xFF, 0, 17, 0, 0, 0};

namespace decl_type {
constexpr std::uint8_t float1 = 0, float2 = 1, float3 = 2, float4 = 3, d3dcolor = 4, ubyte4 = 5, short2 = 6,
                       short4 = 7, ubyte4n = 8, short2n = 9, short4n = 10, ushort2n = 11, ushort4n = 12,
                       udec3 = 13, dec3n = 14, float16_2 = 15, float16_4 = 16, unused = 17;
} // namespace decl_type
// The elements of a declaration up to and including its end element; empty
// when no end element comes within 65 entries.
std::vector<VertexElement> read_declaration(const VertexElement* elements);
// Bytes of one element of a declaration type; 0 for unused or unknown ones.
std::uint32_t declaration_type_size(std::uint8_t type);

namespace decl_usage {
constexpr std::uint8_t position = 0, blend_weight = 1, blend_indices = 2, normal = 3, point_size = 4,
                       texcoord = 5, tangent = 6, binormal = 7, tess_factor = 8, position_t = 9, color = 10,
                       fog = 11, depth = 12, sample = 13;
} // namespace decl_usage

// Flexible-vertex-format bits.
namespace fvf {
constexpr std::uint32_t xyz = 0x002, xyzrhw = 0x004, normal = 0x010, psize = 0x020, diffuse = 0x040,
                        specular = 0x080, tex_count_mask = 0xF00, tex_count_shift = 8;
} // namespace fvf
// The declaration a flexible-vertex-format code stands for (stream 0, with
// the end element); empty for codes the layer cannot draw (no position,
// more than eight texture sets).
std::vector<VertexElement> declaration_from_fvf(std::uint32_t code);

// Matrices as Direct3D stores them: row-vector convention, translation in
// the fourth row.
struct Matrix
{
    float m[4][4];
    static Matrix identity() { return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}; }
};

namespace transform_kind {
constexpr std::uint32_t view = 2, projection = 3, texture0 = 16, world = 256;
} // namespace transform_kind

struct ColourValue
{
    float r = 0, g = 0, b = 0, a = 0;
};

struct Material
{
    ColourValue diffuse, ambient, specular, emissive;
    float power = 0;
};

namespace light_kind {
constexpr std::uint32_t point = 1, spot = 2, directional = 3;
} // namespace light_kind

struct Light
{
    std::uint32_t type = light_kind::point;
    ColourValue diffuse, specular, ambient;
    float position[3] = {};
    float direction[3] = {};
    float range = 0, falloff = 0, attenuation0 = 0, attenuation1 = 0, attenuation2 = 0, theta = 0, phi = 0;
};

// Render states of the fixed-function pipeline, fog and alpha test.
namespace render_state {
constexpr std::uint32_t alpha_test_enable = 15, alpha_ref = 24, alpha_func = 25, fog_enable = 28,
                        specular_enable = 29, fog_color = 34, fog_table_mode = 35, fog_start = 36,
                        fog_end = 37, fog_density = 38, texture_factor = 60, lighting = 137, ambient = 139,
                        fog_vertex_mode = 140, color_vertex = 141, normalize_normals = 143,
                        diffuse_material_source = 145, specular_material_source = 146,
                        ambient_material_source = 147, emissive_material_source = 148;
} // namespace render_state

// Texture-stage states and their values.
namespace stage_state {
constexpr std::uint32_t color_op = 1, color_arg1 = 2, color_arg2 = 3, alpha_op = 4, alpha_arg1 = 5,
                        alpha_arg2 = 6, bump_env_mat00 = 7, bump_env_mat01 = 8, bump_env_mat10 = 9,
                        bump_env_mat11 = 10, texcoord_index = 11, texture_transform_flags = 24,
                        color_arg0 = 26, alpha_arg0 = 27;
} // namespace stage_state
namespace texture_op {
constexpr std::uint32_t disable = 1, select_arg1 = 2, select_arg2 = 3, modulate = 4, modulate2x = 5,
                        modulate4x = 6, add = 7, add_signed = 8, add_signed2x = 9, subtract = 10,
                        add_smooth = 11, blend_diffuse_alpha = 12, blend_texture_alpha = 13,
                        blend_factor_alpha = 14, blend_current_alpha = 16, modulate_alpha_add_color = 18,
                        bump_env_map = 22, dot_product3 = 24, multiply_add = 25, lerp = 26;
} // namespace texture_op
namespace texture_arg {
constexpr std::uint32_t diffuse = 0, current = 1, texture = 2, tfactor = 3, specular = 4, temp = 5,
                        complement = 0x10, alpha_replicate = 0x20;
} // namespace texture_arg
// Texture-coordinate index bits that generate coordinates.
constexpr std::uint32_t texcoord_camera_space_reflection = 0x30000;

enum class ShaderKind : std::uint8_t
{
    vertex,
    pixel,
};

} // namespace plat::d3d9
