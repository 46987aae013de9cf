// Text of the fixed-function programs and of the frame every program of the
// layer shares (first and last steps of the vertex and pixel programs).

#include "platform/d3d9/fixed_function_glsl.h"

#include "platform/d3d9/layer_shaders.h"

#include <cstring>
#include <string>

namespace plat::d3d9 {

// Copies the key's raw memory into a string of exactly sizeof(FixedFunctionKey) bytes. The text
// may hold zero bytes, so its length counts and it can't be handled as a C string. Padding, if the
// struct has any, is copied too, so keys meant to match must agree there as well.
std::string FixedFunctionKey::bytes() const
{
    // memcpy from an object is only defined for trivially copyable types; a std::string or vector
    // member added to the key stops the build here.
    static_assert(std::is_trivially_copyable_v<FixedFunctionKey>);
    std::string text(sizeof(FixedFunctionKey), '\0');
    std::memcpy(text.data(), this, sizeof(FixedFunctionKey));
    return text;
}

namespace {

std::string n(int value)
{
    return std::to_string(value);
}

// One combiner argument as a vec4 expression.
std::string argument(std::uint32_t arg, int stage)
{
    std::string base;
    // The low four bits pick the register; the modifier flags are tested separately below, so they
    // can't disturb this choice.
    switch (arg & 0x0F) {
    case texture_arg::diffuse:
        base = "diffuse";
        break;
    case texture_arg::current:
        // Stage 0 has no earlier result, so it reads the diffuse colour, the same value the pixel
        // program puts in current at its start.
        base = stage == 0 ? "diffuse" : "current";
        break;
    case texture_arg::texture:
        base = "tex" + n(stage);
        break;
    case texture_arg::tfactor:
        base = "u_texture_factor";
        break;
    case texture_arg::specular:
        base = "specular";
        break;
    case texture_arg::temp:
        base = "temp";
        break;
    default:
        base = "current";
        break;
    }
    // Modifiers wrap the text from the inside out: a stage 1 texture with both flags becomes
    // (vec4(1.0) - vec4(tex1.a)).
    if (arg & texture_arg::alpha_replicate)
        base = "vec4(" + base + ".a)";
    if (arg & texture_arg::complement)
        base = "(vec4(1.0) - " + base + ")";
    return base;
}

// The result of one combiner operation on vec4 arguments a0, a1, a2.
std::string operation(std::uint32_t op, int stage)
{
    const std::string tex = "tex" + n(stage);
    // The text names a0, a1 and a2, which the caller must have declared in the enclosing block.
    // The caller also adds the parentheses, takes .rgb or .a, and clamps the result.
    switch (op) {
    case texture_op::select_arg1:
        return "a1";
    case texture_op::select_arg2:
        return "a2";
    case texture_op::modulate:
        return "a1 * a2";
    case texture_op::modulate2x:
        return "a1 * a2 * 2.0";
    case texture_op::modulate4x:
        return "a1 * a2 * 4.0";
    case texture_op::add:
        return "a1 + a2";
    case texture_op::add_signed:
        // Half grey is neutral here: 0.75 + 0.5 - 0.5 leaves 0.75, while a darker second argument
        // lowers the first.
        return "a1 + a2 - vec4(0.5)";
    case texture_op::add_signed2x:
        return "(a1 + a2 - vec4(0.5)) * 2.0";
    case texture_op::subtract:
        return "a1 - a2";
    case texture_op::add_smooth:
        return "a1 + a2 - a1 * a2";
    case texture_op::blend_diffuse_alpha:
        // GLSL's mix(x, y, t) returns y at t = 1, so a2 comes first and full alpha selects a1. The
        // other blends keep this order.
        return "mix(a2, a1, diffuse.a)";
    case texture_op::blend_texture_alpha:
        return "mix(a2, a1, " + tex + ".a)";
    case texture_op::blend_factor_alpha:
        return "mix(a2, a1, u_texture_factor.a)";
    case texture_op::blend_current_alpha:
        return "mix(a2, a1, current.a)";
    case texture_op::modulate_alpha_add_color:
        return "vec4(a1.rgb + a1.a * a2.rgb, a1.a)";
    case texture_op::dot_product3:
        // Each component is moved from 0..1 to -0.5..0.5, and the factor 4 makes up for both
        // halvings. Two arguments of (0.5, 0.5, 1.0) give 4 * 0.25 = 1.
        return "vec4(clamp(4.0 * dot(a1.rgb - vec3(0.5), a2.rgb - vec3(0.5)), 0.0, 1.0))";
    case texture_op::multiply_add:
        return "a0 + a1 * a2";
    case texture_op::lerp:
        return "mix(a2, a1, a0)";
    case texture_op::bump_env_map:
        // The colour passes through unchanged; the stage's real effect is the coordinate offset
        // that the pixel program stores after this operation.
        return "current";
    default:
        return "a1";
    }
}

} // namespace

// Builds the text of d3d_main for the vertex side. Choices held in the key become different text,
// while matrices, lights and fog values stay uniforms, so changing those needs no new program. The
// d3d_ outputs are assigned but not declared here, so the text must be joined to their
// declarations.
std::string fixed_function_vertex_source(const FixedFunctionKey& key)
{
    std::string s;
    s += "in vec4 a_position;\n";
    if (key.has_normal)
        s += "in vec3 a_normal;\n";
    if (key.has_color0)
        s += "in vec4 a_color0;\n";
    if (key.has_color1)
        s += "in vec4 a_color1;\n";
    // Only sets with a size get an attribute. The coordinate choice further down tests the same
    // sizes, so it never names an undeclared input.
    for (int set = 0; set < 8; ++set)
        if (key.texcoord_size[set])
            s += "in vec4 a_texcoord" + n(set) + ";\n";
    s += "uniform mat4 u_world;\nuniform mat4 u_view;\nuniform mat4 u_projection;\n"
         "uniform mat4 u_texture_matrix[8];\nuniform vec4 u_viewport;\n"
         "uniform vec4 u_material_diffuse;\nuniform vec4 u_material_ambient;\nuniform vec4 "
         "u_material_specular;\n"
         "uniform vec4 u_material_emissive;\nuniform float u_material_power;\nuniform vec4 u_ambient;\n"
         "uniform vec4 u_light_diffuse[8];\nuniform vec4 u_light_specular[8];\nuniform vec4 "
         "u_light_ambient[8];\n"
         "uniform vec3 u_light_position[8];\nuniform vec3 u_light_direction[8];\n"
         "uniform vec4 u_light_attenuation[8];\nuniform vec3 u_light_spot[8];\nuniform vec3 u_fog;\n";
    s += "void d3d_main()\n{\n";
    // With a viewport at 0, 0 of 800 by 600, the point 400, 150 becomes ndc 0, 0.5; y is flipped
    // because pixel rows count downwards. Multiplying by w cancels the later divide by w yet keeps
    // interpolation perspective-correct.
    if (key.pretransformed) {
        // Screen positions: x, y in pixels, z depth, w = 1 / w.
        s += "    float w = a_position.w != 0.0 ? 1.0 / a_position.w : 1.0;\n"
             "    vec2 ndc = vec2((a_position.x - u_viewport.x) / u_viewport.z * 2.0 - 1.0,\n"
             "                    1.0 - (a_position.y - u_viewport.y) / u_viewport.w * 2.0);\n"
             "    d3d_position = vec4(ndc * w, a_position.z * w, w);\n"
             "    vec4 view_position = vec4(0.0, 0.0, a_position.z, 1.0);\n";
    } else {
        // The view-space position is kept in its own variable because lighting, fog and reflection
        // all work from it.
        s += "    vec4 view_position = u_view * (u_world * vec4(a_position.xyz, 1.0));\n"
             "    d3d_position = u_projection * view_position;\n";
    }
    // A missing normal stays zero and is not normalized, since normalizing a zero vector is
    // undefined. Every lambert term is then 0, leaving only ambient and emissive light.
    s += key.has_normal ? "    vec3 normal = normalize(mat3(u_view) * (mat3(u_world) * a_normal));\n"
                        : "    vec3 normal = vec3(0.0, 0.0, 0.0);\n";
    s += std::string("    vec4 color0 = ") + (key.has_color0 ? "a_color0" : "vec4(1.0)") + ";\n";
    s += std::string("    vec4 color1 = ") + (key.has_color1 ? "a_color1" : "vec4(0.0)") + ";\n";
    // Pretransformed vertices carry no usable view-space position, so they keep their vertex
    // colours even when the key asks for lighting.
    const bool lighting = key.lighting && !key.pretransformed;
    if (lighting) {
        // Choice 1 takes the first vertex colour and 2 the second, but only if the vertex has it;
        // otherwise the material uniform is used, so an absent attribute is never referenced.
        const auto source = [&](std::uint8_t choice, const char* material) {
            if (choice == 1 && key.has_color0)
                return std::string("a_color0");
            if (choice == 2 && key.has_color1)
                return std::string("a_color1");
            return std::string(material);
        };
        s += "    vec4 m_diffuse = " + source(key.diffuse_source, "u_material_diffuse") + ";\n";
        s += "    vec4 m_ambient = " + source(key.ambient_source, "u_material_ambient") + ";\n";
        s += "    vec4 m_specular = " + source(key.specular_source, "u_material_specular") + ";\n";
        s += "    vec4 m_emissive = " + source(key.emissive_source, "u_material_emissive") + ";\n";
        // The eye is the origin of view space, so the direction to it is the negated, normalized
        // position.
        s += "    vec3 ambient_sum = u_ambient.rgb;\n    vec3 diffuse_sum = vec3(0.0);\n"
             "    vec3 specular_sum = vec3(0.0);\n"
             "    vec3 to_eye = -normalize(view_position.xyz);\n";
        // The loop is unrolled into the text: empty slots emit nothing, and a used slot keeps its
        // own index into the uniform arrays. Each light sits in its own braces so that names such
        // as to_light can repeat.
        for (int i = 0; i < 8; ++i) {
            const int type = key.light_type[i];
            if (!type)
                continue;
            const std::string l = "[" + n(i) + "]";
            s += "    {\n        vec3 to_light;\n        float factor = 1.0;\n";
            if (type == light_kind::directional) {
                // The uniform holds the direction the light travels, hence the minus sign to point
                // back towards it.
                s += "        to_light = -normalize(mat3(u_view) * u_light_direction" + l + ");\n";
            } else {
                // att holds the constant, linear and quadratic terms, then the range. With att =
                // (1, 0, 0.25, 10), a distance of 2 gives 1 / 2 = 0.5, and a distance of 11 gives
                // 0. The zero-distance and zero-denominator cases avoid a division by zero.
                s += "        vec3 d = (u_view * vec4(u_light_position" + l +
                     ", 1.0)).xyz - view_position.xyz;\n"
                     "        float dist = length(d);\n"
                     "        to_light = dist > 0.0 ? d / dist : vec3(0.0, 0.0, 1.0);\n"
                     "        vec4 att = u_light_attenuation" +
                     l +
                     ";\n"
                     "        float denominator = att.x + att.y * dist + att.z * dist * dist;\n"
                     "        factor = dist > att.w ? 0.0 : (denominator > 0.0 ? 1.0 / denominator : 1.0);\n";
                // rho is the cosine of the angle off the spot's axis, so larger means nearer the
                // centre. With spot = (0.9, 0.7, 1), rho 0.8 gives a factor of 0.5; above 0.9 it
                // is 1, and at 0.7 or below it is 0.
                if (type == light_kind::spot)
                    s += "        float rho = dot(-to_light, normalize(mat3(u_view) * u_light_direction" + l +
                         "));\n"
                         "        vec3 spot = u_light_spot" +
                         l +
                         ";\n"
                         "        factor *= rho > spot.x ? 1.0 : (rho <= spot.y ? 0.0 :\n"
                         "            pow(clamp((rho - spot.y) / max(spot.x - spot.y, 1e-6), 0.0, 1.0), "
                         "spot.z));\n";
            }
            // Ambient light fades with distance and cone but ignores the surface's direction;
            // diffuse light also needs the lambert term.
            s += "        float lambert = max(dot(normal, to_light), 0.0);\n"
                 "        ambient_sum += factor * u_light_ambient" +
                 l +
                 ".rgb;\n"
                 "        diffuse_sum += factor * lambert * u_light_diffuse" +
                 l + ".rgb;\n";
            // The highlight uses the half vector between light and eye. The lambert test keeps it
            // off surfaces turned away from the light.
            if (key.specular_enable)
                s += "        if (lambert > 0.0)\n"
                     "            specular_sum += factor * pow(max(dot(normal, normalize(to_light + "
                     "to_eye)), 0.0),\n"
                     "                u_material_power) * u_light_specular" +
                     l + ".rgb;\n";
            s += "    }\n";
        }
        // Lights change only rgb; both alphas come straight from the chosen diffuse and specular
        // sources.
        s += "    d3d_color0 = clamp(vec4(m_emissive.rgb + ambient_sum * m_ambient.rgb + diffuse_sum * "
             "m_diffuse.rgb,\n"
             "                       m_diffuse.a), 0.0, 1.0);\n"
             "    d3d_color1 = clamp(vec4(specular_sum * m_specular.rgb, m_specular.a), 0.0, 1.0);\n";
    } else {
        s += "    d3d_color0 = color0;\n    d3d_color1 = color1;\n";
    }
    // Fog factor: computed here for vertex fog, the view depth for table
    // fog (the pixel program computes it), else the specular alpha.
    s += "    float z = abs(view_position.z);\n";
    // Table fog wins when both modes are set. Mode 3 is linear between u_fog.x and u_fog.y: with
    // 10 and 50, a depth of 20 gives 30 / 40 = 0.75. The exponential modes use u_fog.z as density.
    // No clamp is applied here.
    if (key.fog && key.fog_table_mode == 0 && key.fog_vertex_mode != 0) {
        if (key.fog_vertex_mode == 3)
            s += "    d3d_fog = (u_fog.y - z) / (u_fog.y - u_fog.x);\n";
        else if (key.fog_vertex_mode == 1)
            s += "    d3d_fog = exp(-u_fog.z * z);\n";
        else
            s += "    d3d_fog = exp(-(u_fog.z * z) * (u_fog.z * z));\n";
    } else if (key.fog && key.fog_table_mode != 0) {
        s += "    d3d_fog = z;\n";
    } else {
        s += "    d3d_fog = d3d_color1.a;\n";
    }
    // Stops at the first disabled stage, by the same test as the pixel program's loop; the two
    // must stay alike so that each coordinate read there has been written here.
    for (int stage = 0; stage < 8; ++stage) {
        const FixedFunctionKey::Stage& st = key.stages[stage];
        if (st.color_op == 0 || st.color_op == texture_op::disable)
            break;
        // Generated reflection takes priority over a vertex set. The range check on texcoord_set
        // must come before the array lookup it protects.
        std::string coordinates;
        if (st.generate_reflection)
            coordinates = "vec4(reflect(normalize(view_position.xyz), normal), 1.0)";
        else if (st.texcoord_set < 8 && key.texcoord_size[st.texcoord_set])
            coordinates = "a_texcoord" + n(st.texcoord_set);
        else
            coordinates = "vec4(0.0, 0.0, 0.0, 1.0)";
        // The matrix is picked by stage, not by coordinate set, so two stages can share a set and
        // still transform it differently. The count serves only as an on switch.
        if (st.transform_count)
            coordinates = "(u_texture_matrix[" + n(stage) + "] * " + coordinates + ")";
        s += "    d3d_texcoord[" + n(stage) + "] = " + coordinates + ";\n";
    }
    s += "}\n";
    return s;
}

// Builds the pixel side's d3d_main, which chains the stages through current: each stage samples,
// combines colour and alpha, and leaves its result for the next.
std::string fixed_function_pixel_source(const FixedFunctionKey& key)
{
    std::string s;
    s += "uniform vec4 u_texture_factor;\nuniform mat2 u_bump_matrix[8];\n";
    for (int stage = 0; stage < 8; ++stage) {
        const std::uint8_t texture = key.stages[stage].texture;
        if (texture)
            s += std::string("uniform ") +
                 (texture == 2   ? "samplerCube"
                  : texture == 3 ? "sampler3D"
                                 : "sampler2D") +
                 " u_stage" + n(stage) + ";\n";
    }
    s += "void d3d_main()\n{\n"
         "    vec4 diffuse = d3d_color0;\n    vec4 specular = d3d_color1;\n"
         "    vec4 current = diffuse;\n    vec4 temp = vec4(0.0);\n    vec2 bump = vec2(0.0);\n";
    for (int stage = 0; stage < 8; ++stage) {
        const FixedFunctionKey::Stage& st = key.stages[stage];
        if (st.color_op == 0 || st.color_op == texture_op::disable)
            break;
        const std::string tex = "tex" + n(stage);
        const std::string tc = "d3d_texcoord[" + n(stage) + "]";
        // Only 2D textures take the bump offset; cube and volume lookups need three coordinates
        // and ignore it.
        switch (st.texture) {
        case 1:
            s += "    vec4 " + tex + " = texture(u_stage" + n(stage) + ", " + tc + ".xy + bump);\n";
            break;
        case 2:
        case 3:
            s += "    vec4 " + tex + " = texture(u_stage" + n(stage) + ", " + tc + ".xyz);\n";
            break;
        // A stage without a texture reads opaque white, so that the default
        // stage 0 (texture times diffuse) shows the diffuse colour.
        default:
            s += "    vec4 " + tex + " = vec4(1.0);\n";
            break;
        }
        // The offset is cleared after this stage's sample and before it may be set again below, so
        // it reaches only the next stage. The braces let every stage declare its own a0, a1, a2,
        // colour and alpha.
        s += "    bump = vec2(0.0);\n    {\n";
        s += "        vec4 a0 = " + argument(st.color_arg0, stage) + ";\n";
        s += "        vec4 a1 = " + argument(st.color_arg1, stage) + ";\n";
        s += "        vec4 a2 = " + argument(st.color_arg2, stage) + ";\n";
        s += "        vec3 colour = (" + operation(st.color_op, stage) + ").rgb;\n";
        // current still holds the previous stage's result at this point, so a disabled alpha
        // operation carries the old alpha forward. Otherwise a0 to a2 are reused, which is safe
        // because colour is already computed.
        if (st.alpha_op == 0 || st.alpha_op == texture_op::disable) {
            s += "        float alpha = current.a;\n";
        } else {
            s += "        a0 = " + argument(st.alpha_arg0, stage) + ";\n";
            s += "        a1 = " + argument(st.alpha_arg1, stage) + ";\n";
            s += "        a2 = " + argument(st.alpha_arg2, stage) + ";\n";
            s += "        float alpha = (" + operation(st.alpha_op, stage) + ").a;\n";
        }
        // The stage's red and green, turned and scaled by its 2x2 matrix, become the offset for
        // the next stage's lookup.
        if (st.color_op == texture_op::bump_env_map)
            s += "        bump = u_bump_matrix[" + n(stage) + "] * " + tex + ".rg;\n";
        // Clamping at every stage affects later ones: modulate2x of 0.8 and 0.8 gives 1.28, and
        // the next stage sees 1.0.
        s += "        current = clamp(vec4(colour, alpha), 0.0, 1.0);\n    }\n";
    }
    // Specular is added after the last stage, so no texture darkens it; alpha is left alone.
    if (key.specular_enable)
        s += "    current.rgb = clamp(current.rgb + specular.rgb, 0.0, 1.0);\n";
    s += "    d3d_target[0] = current;\n}\n";
    return s;
}

} // namespace plat::d3d9
