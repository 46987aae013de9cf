#pragma once
// GLSL programs that stand for Direct3D 9's fixed-function pipeline: the
// vertex side transforms, lights (up to eight: point, spot, directional,
// with Direct3D's attenuation and range), picks the material sources,
// generates camera-space reflection coordinates and computes vertex fog; the
// pixel side runs the texture-stage combiners, adds specular, fog and the
// alpha test. A key of the states that change the program's text selects
// the program; every value that can change without a new text (matrices,
// colours, light parameters, fog distances, the alpha reference) is a
// uniform, named in the generated text as listed below.
//
// Generated names: attributes a_position, a_normal, a_color0, a_color1,
// a_texcoord0..7 (Direct3D's texture sets); uniforms u_world, u_view,
// u_projection, u_texture_matrix[8], u_material_diffuse/ambient/specular/
// emissive, u_material_power, u_ambient, u_light_diffuse[8] (and _specular,
// _ambient, _position, _direction, _attenuation (a0, a1, a2, range),
// _spot (cos theta/2, cos phi/2, falloff)), u_fog (start, end, density),
// u_fog_color, u_texture_factor, u_alpha_ref, u_bump_matrix[8], u_stage0..7
// (samplers).

#include <cstdint>
#include <string>

namespace plat::d3d9 {

struct FixedFunctionKey
{
    // Vertex inputs.
    std::uint8_t has_normal = 0;
    std::uint8_t has_color0 = 0;
    std::uint8_t has_color1 = 0;
    std::uint8_t pretransformed = 0;    // positions are screen positions (XYZRHW)
    std::uint8_t texcoord_size[8] = {}; // 0: the set is absent
    // Lighting.
    std::uint8_t lighting = 0;
    std::uint8_t light_type[8] = {}; // 0: off
    std::uint8_t specular_enable = 0;
    std::uint8_t diffuse_source = 0, ambient_source = 0, specular_source = 0, emissive_source = 0;
    // Fog: enable, table mode, vertex mode.
    std::uint8_t fog = 0, fog_table_mode = 0, fog_vertex_mode = 0;
    std::uint8_t alpha_func = 0; // 0: no alpha test
    struct Stage
    {
        std::uint8_t color_op = 0, color_arg0 = 0, color_arg1 = 0, color_arg2 = 0;
        std::uint8_t alpha_op = 0, alpha_arg0 = 0, alpha_arg1 = 0, alpha_arg2 = 0;
        std::uint8_t texcoord_set = 0, generate_reflection = 0, transform_count = 0;
        std::uint8_t texture = 0; // 0 none, 1 2D, 2 cube, 3 volume
    } stages[8];

    std::string bytes() const;
};

// The program's two sources, for OpenGL 3.3 core. Positions leave the
// vertex program as d3d_position (Direct3D clip space); the layer's common
// last step turns them into gl_Position.
std::string fixed_function_vertex_source(const FixedFunctionKey& key);
std::string fixed_function_pixel_source(const FixedFunctionKey& key);

} // namespace plat::d3d9
