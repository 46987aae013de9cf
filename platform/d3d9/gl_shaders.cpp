// The OpenGL layer's shader pipeline. Programs are made on first use of a
// combination of vertex program (translated shader or fixed-function key),
// pixel program and the pixel epilogue (fog, alpha test), and kept until the
// device goes. Every program shares one frame: the vertex side ends in
// Direct3D clip space (d3d_position), writes the user clip distances and
// moves half a pixel right and down before the orientation flip that the
// whole layer uses; the pixel side applies fog and the alpha test to
// d3d_target[0].

#define GL_GLEXT_PROTOTYPES 1
#include "platform/d3d9/gl_shaders.h"

#include "platform/d3d9/fixed_function_glsl.h"
#include "platform/d3d9/shader_translation.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat::d3d9 {

// Ten triangles take 30 vertices as a list but 12 as a strip or fan, where each vertex after the
// first two completes a triangle. An unknown type gives 0, which draw and draw_streams refuse. The
// result is 32 bits wide and could wrap for a huge n, so both callers also cap the primitive count
// at 0x100000 before they use it; three times that still fits.
std::uint32_t primitive_vertex_count(PrimitiveType type, std::uint32_t n)
{
    switch (type) {
    case PrimitiveType::point_list:
        return n;
    case PrimitiveType::line_list:
        return n * 2;
    case PrimitiveType::line_strip:
        return n + 1;
    case PrimitiveType::triangle_list:
        return n * 3;
    case PrimitiveType::triangle_strip:
    case PrimitiveType::triangle_fan:
        return n + 2;
    default:
        return 0;
    }
}

namespace {

// Float and integer registers have four components, bool registers one. Impl sizes its register
// files from these counts, and the set_constant functions check their ranges against the resulting
// vector sizes.
constexpr std::uint32_t vertex_float_registers = 256, pixel_float_registers = 224, int_registers = 16,
                        bool_registers = 16;

// Direct3D passes float states as raw 32-bit words, so the bits are reinterpreted, not converted:
// 0x3F800000 gives 1.0f. Going through memcpy keeps this within C++'s aliasing rules.
float as_float(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// The default covers triangle_list. An unknown type would land there too, but both draw functions
// have already refused it, because primitive_vertex_count gives 0 for it.
GLenum primitive_mode(PrimitiveType type)
{
    switch (type) {
    case PrimitiveType::point_list:
        return GL_POINTS;
    case PrimitiveType::line_list:
        return GL_LINES;
    case PrimitiveType::line_strip:
        return GL_LINE_STRIP;
    case PrimitiveType::triangle_strip:
        return GL_TRIANGLE_STRIP;
    case PrimitiveType::triangle_fan:
        return GL_TRIANGLE_FAN;
    default:
        return GL_TRIANGLES;
    }
}

// GL's reading of a declaration type: components, type, normalised.
struct AttributeFormat
{
    GLint size;
    GLenum type;
    GLboolean normalised;
};
// Returns false and leaves *f untouched for a type without a GL reading; feed_attributes then
// treats the attribute as not supplied and gives it its default value.
bool attribute_format(std::uint8_t type, AttributeFormat* f)
{
    switch (type) {
    case decl_type::float1:
        *f = {1, GL_FLOAT, GL_FALSE};
        return true;
    case decl_type::float2:
        *f = {2, GL_FLOAT, GL_FALSE};
        return true;
    case decl_type::float3:
        *f = {3, GL_FLOAT, GL_FALSE};
        return true;
    case decl_type::float4:
        *f = {4, GL_FLOAT, GL_FALSE};
        return true;
    // The word 0xAARRGGBB lies in little-endian memory as B, G, R, A. GL_BGRA in place of a
    // component count makes GL swap red and blue while fetching; GL accepts it here only with a
    // normalised type.
    case decl_type::d3dcolor:
        *f = {GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE};
        return true;
    // The integer types without normalisation reach the shader as floats of the same value (a byte
    // 200 reads 200.0). The normalised ones below are scaled, so that an unsigned 255 or 65535, or
    // a signed 32767, reads 1.0.
    case decl_type::ubyte4:
        *f = {4, GL_UNSIGNED_BYTE, GL_FALSE};
        return true;
    case decl_type::short2:
        *f = {2, GL_SHORT, GL_FALSE};
        return true;
    case decl_type::short4:
        *f = {4, GL_SHORT, GL_FALSE};
        return true;
    case decl_type::ubyte4n:
        *f = {4, GL_UNSIGNED_BYTE, GL_TRUE};
        return true;
    case decl_type::short2n:
        *f = {2, GL_SHORT, GL_TRUE};
        return true;
    case decl_type::short4n:
        *f = {4, GL_SHORT, GL_TRUE};
        return true;
    case decl_type::ushort2n:
        *f = {2, GL_UNSIGNED_SHORT, GL_TRUE};
        return true;
    case decl_type::ushort4n:
        *f = {4, GL_UNSIGNED_SHORT, GL_TRUE};
        return true;
    case decl_type::float16_2:
        *f = {2, GL_HALF_FLOAT, GL_FALSE};
        return true;
    case decl_type::float16_4:
        *f = {4, GL_HALF_FLOAT, GL_FALSE};
        return true;
    default:
        return false;
    }
}

// Comes first in the vertex text, as GLSL wants #version before any other code. d3d_position is a
// plain global, not gl_Position, so that vertex_main can still clip, shift and flip what the
// shader wrote. The outputs must match the inputs of pixel_frame_head in name and type, or the
// program does not link.
const char* const vertex_frame_head = R"(#version 330 core
vec4 d3d_position;
out vec4 d3d_color0;
out vec4 d3d_color1;
out vec4 d3d_texcoord[8];
out float d3d_fog;
out float gl_ClipDistance[6];
uniform vec2 d3d_pixel_size;
uniform vec4 d3d_clip_plane[6];
)";

// d3d_target is an ordinary array that a shader can write and the epilogue can read back before it
// goes to the four real outputs. d3d_fog_params holds fog start, end and density in x, y and z, as
// upload_frame fills it.
const char* const pixel_frame_head = R"(#version 330 core
in vec4 d3d_color0;
in vec4 d3d_color1;
in vec4 d3d_texcoord[8];
in float d3d_fog;
vec4 d3d_target[4];
layout(location = 0) out vec4 d3d_out0;
layout(location = 1) out vec4 d3d_out1;
layout(location = 2) out vec4 d3d_out2;
layout(location = 3) out vec4 d3d_out3;
uniform vec4 d3d_fog_color;
uniform vec3 d3d_fog_params;
uniform float d3d_alpha_ref;
)";

// The pixel epilogue: fog source (0 none, 1 factor in d3d_fog, 2 distance in
// d3d_fog, 3 depth of the fragment), fog formula (1 exp, 2 exp2, 3 linear)
// and alpha function (0 none).
struct PixelEpilogue
{
    std::uint8_t fog_source = 0, fog_formula = 0, alpha_func = 0;
};

// Builds main() around the pixel program's d3d_main(). The setup text runs first, then the
// program, then fog, then the alpha test on the fogged colour. Fog and alpha choices are written
// into the text rather than tested at run time, so each distinct epilogue needs its own program.
std::string pixel_main(const std::string& setup, const PixelEpilogue& e)
{
    // Targets start at zero, so one that the program does not write has a defined value when it is
    // copied out at the end.
    std::string s = "void main()\n{\n    for (int i = 0; i < 4; ++i)\n        d3d_target[i] = vec4(0.0);\n" +
                    setup +
                    "    d3d_main();\n"
                    "    vec4 c = d3d_target[0];\n";
    if (e.fog_source) {
        if (e.fog_source == 1) {
            // The vertex side has already worked out the factor, so no formula is applied here. 1
            // leaves the pixel's colour as it is and 0 gives pure fog colour.
            s += "    float f = d3d_fog;\n";
        } else {
            s += std::string("    float z = ") + (e.fog_source == 2 ? "d3d_fog" : "gl_FragCoord.z") + ";\n";
            // The linear case with start 10, end 50 and distance 20 gives (50 - 20) / (50 - 10) =
            // 0.75, so three quarters of the pixel's own colour remain. The exponential case with
            // density 0.5 and distance 2 gives exp(-1), about 0.37.
            if (e.fog_formula == 1)
                s += "    float f = exp(-d3d_fog_params.z * z);\n";
            else if (e.fog_formula == 2)
                s += "    float f = exp(-(d3d_fog_params.z * z) * (d3d_fog_params.z * z));\n";
            else
                s += "    float f = (d3d_fog_params.y - z) / (d3d_fog_params.y - d3d_fog_params.x);\n";
        }
        // Blends only rgb, so the alpha test below sees the alpha that the program produced. The
        // clamp matters for linear fog, which leaves 0 to 1 outside the start and end distances.
        s += "    c.rgb = mix(d3d_fog_color.rgb, c.rgb, clamp(f, 0.0, 1.0));\n";
    }
    if (e.alpha_func) {
        // Indexed by the Direct3D alpha function, 1 (never) to 8 (always). Entry 0 only fills the
        // slot, since the enclosing test rules it out.
        static const char* const tests[] = {"false", "false",  "a < r",  "a == r", "a <= r",
                                            "a > r", "a != r", "a >= r", "true"};
        const char* test = e.alpha_func < 9 ? tests[e.alpha_func] : "true";
        // Alpha is rounded to a whole number from 0 to 255 before the comparison, because
        // d3d_alpha_ref is uploaded on that scale. An alpha of 0.5 becomes floor(127.5 + 0.5) =
        // 128, which makes the equal and not-equal tests exact.
        s += std::string(
                 "    float a = floor(clamp(c.a, 0.0, 1.0) * 255.0 + 0.5);\n    float r = d3d_alpha_ref;\n") +
             "    if (!(" + test + "))\n        discard;\n";
    }
    // Targets 1 to 3 (oC1 to oC3) as the shader wrote them: fog and the
    // alpha test apply to target 0 only, as in Direct3D.
    s += "    d3d_out0 = c;\n    d3d_out1 = d3d_target[1];\n    d3d_out2 = d3d_target[2];\n"
         "    d3d_out3 = d3d_target[3];\n}\n";
    return s;
}

// Builds main() around the vertex program's d3d_main(). extras lists varyings beyond the shared
// frame as "type name" text, and each must already be declared in the vertex text, which link sees
// to.
std::string vertex_main(const std::string& setup, const std::vector<std::string>& extras)
{
    // Outputs get defaults before the program runs, so one it leaves alone is still defined for
    // the pixel side. The fog default of 1.0 means no fog when the epilogue reads it as a factor.
    std::string s = "void main()\n{\n    d3d_position = vec4(0.0, 0.0, 0.0, 1.0);\n"
                    "    d3d_color0 = vec4(1.0);\n    d3d_color1 = vec4(0.0);\n"
                    "    for (int i = 0; i < 8; ++i)\n        d3d_texcoord[i] = vec4(0.0, 0.0, 0.0, 1.0);\n"
                    "    d3d_fog = 1.0;\n";
    for (const std::string& extra : extras) {
        // Splits at the first space: "vec4 extra" becomes type "vec4" and name "extra", which
        // yields the line "extra = vec4(0.0);".
        const std::string type = extra.substr(0, extra.find(' ')), name = extra.substr(extra.find(' ') + 1);
        s += "    " + name + " = " + type + "(0.0);\n";
    }
    // Clip distances are taken from the unshifted position. A clip-space span of 2 covers the
    // viewport, so adding w / width moves half a pixel: at width 640, 1/640 of 320 pixels is 0.5.
    // The factor w survives the perspective division. Depth goes from Direct3D's 0 to w to GL's -w
    // to w through 2z - w, so z = 0 becomes -w and z = w stays w.
    s += setup + "    d3d_main();\n    vec4 p = d3d_position;\n"
                 "    for (int i = 0; i < 6; ++i)\n        gl_ClipDistance[i] = dot(d3d_clip_plane[i], p);\n"
                 "    p.x += p.w * d3d_pixel_size.x;\n    p.y -= p.w * d3d_pixel_size.y;\n"
                 "    gl_Position = vec4(p.x, -p.y, 2.0 * p.z - p.w, p.w);\n}\n";
    return s;
}

// The compiler's message about the last program text it refused.
std::string& compile_log()
{
    // One string for the whole process, shared by any pipelines there are. A later success does
    // not clear it, and a second failure replaces the first.
    static std::string text;
    return text;
}

// Returns 0 on failure, after logging the message with the full source and deleting the shader
// object. On success the caller owns the returned name.
GLuint compile(GLenum kind, const std::string& source)
{
    GLuint shader = glCreateShader(kind);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        char log[2048] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        // The source goes along with the message because it was assembled from several pieces, and
        // the line numbers in the compiler's message refer to the assembled text.
        compile_log() = log + std::string("\n") + source;
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Owned by Impl::shaders. Programs keep raw pointers to the translation inside, so a Shader must
// outlive the programs made from it; release_object deletes those programs first.
struct Shader
{
    ShaderTranslation translation;
};

// A linked program with what was looked up once at link time, so that draws need not ask GL for
// locations. A name of 0 marks a combination that GL refused.
struct Program
{
    GLuint name = 0;
    // Attribute locations by (usage, usage index).
    struct Attribute
    {
        std::uint8_t usage, index;
        GLint location;
    };
    // Two entries may share a location: the fixed-function a_position is listed for both position
    // and position_t, and whichever the vertex declaration holds supplies it.
    std::vector<Attribute> attributes;
    // Active uniforms by name, arrays without their "[0]".
    std::unordered_map<std::string, GLint> uniforms;
    // Null on a linked program means that this side is fixed-function, which begin_draw uses to
    // choose what to upload.
    const ShaderTranslation* vertex = nullptr;
    const ShaderTranslation* pixel = nullptr;

    // Gives -1 for a uniform that the linked program does not use. GL ignores uploads to location
    // -1, so callers may pass the result straight on.
    GLint uniform(const char* n) const
    {
        auto found = uniforms.find(n);
        return found == uniforms.end() ? -1 : found->second;
    }
};

} // namespace

// Unpacks 0xAARRGGBB into red, green, blue, alpha. 0x80FF0000 gives (1, 0, 0, 0.502).
void colour_floats(std::uint32_t colour, float out[4])
{
    out[0] = float((colour >> 16) & 0xFF) / 255.0f;
    out[1] = float((colour >> 8) & 0xFF) / 255.0f;
    out[2] = float(colour & 0xFF) / 255.0f;
    out[3] = float(colour >> 24) / 255.0f;
}

// Returns a program that the caller owns, or 0 with the reason left in compile_log. It needs no
// pipeline, only a current GL context.
std::uint32_t link_program(const std::string& vertex_text, const std::string& pixel_text)
{
    GLuint vertex = compile(GL_VERTEX_SHADER, vertex_text);
    GLuint pixel = compile(GL_FRAGMENT_SHADER, pixel_text);
    // Both stages are compiled before either is checked. Deleting the name 0 of the stage that
    // failed is harmless, as GL ignores it.
    if (!vertex || !pixel) {
        glDeleteShader(vertex);
        glDeleteShader(pixel);
        return 0;
    }
    GLuint name = glCreateProgram();
    glAttachShader(name, vertex);
    glAttachShader(name, pixel);
    glLinkProgram(name);
    // Attached shaders are only marked for deletion here and go together with the program, so no
    // shader names have to be kept.
    glDeleteShader(vertex);
    glDeleteShader(pixel);
    GLint linked = 0;
    glGetProgramiv(name, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[2048] = {};
        glGetProgramInfoLog(name, sizeof log, nullptr, log);
        compile_log() = log;
        glDeleteProgram(name);
        return 0;
    }
    return name;
}

std::uint32_t gl_primitive_mode(PrimitiveType type)
{
    return primitive_mode(type);
}

struct GlShaderPipeline::Impl
{
    // Raw 32-bit values indexed by state number; float states such as the fog distances are kept
    // as their bits and read through as_float.
    std::vector<std::uint32_t> render_states = std::vector<std::uint32_t>(render_state::count, 0);
    std::uint32_t stage_states[8][stage_state_count] = {};
    float clip_planes[6][4] = {};
    bool lights_on[8] = {};
    Light lights[8];
    Material material;
    Matrix world = Matrix::identity(), view = Matrix::identity(), projection = Matrix::identity();
    Matrix texture_matrices[8];
    struct StageTexture
    {
        GLuint name = 0;
        GLenum target = 0;
    } stage_textures[16];
    // What each unit has bound, so that a stage unbound since is emptied.
    GLenum unit_targets[16] = {};
    // Each stage's sampler states, by Direct3D's numbers, and the GL sampler
    // object that carries them to the stage's unit (made at its first draw,
    // changed when a state changed since).
    std::uint32_t sampler_states[16][sampler_state_count] = {};
    // A name of 0 means not made yet. The changed flag alongside lets stage_sampler skip the GL
    // calls while nothing has changed.
    GLuint samplers[16] = {};
    bool sampler_changed[16] = {};

    // Lists end with an element of stream 0xFF, where the loops over elements stop.
    std::map<std::uint32_t, std::vector<VertexElement>> declarations;
    std::map<std::uint32_t, std::unique_ptr<Shader>> shaders;
    // Shared by declarations and shaders and only counted up, so a handle names one object at most
    // and release_object can take either kind. It starts at 1 because 0 stands for none.
    std::uint32_t next_handle = 1;
    // 0 means that the elements from the last set_fvf are in force instead.
    std::uint32_t declaration = 0;
    std::uint32_t fvf_code = 0;
    std::vector<VertexElement> fvf_elements;
    // 0 selects the fixed-function side.
    std::uint32_t vertex_shader = 0, pixel_shader = 0;

    std::vector<float> vertex_float = std::vector<float>(vertex_float_registers * 4, 0.0f);
    std::vector<float> pixel_float = std::vector<float>(pixel_float_registers * 4, 0.0f);
    std::vector<std::int32_t> vertex_int = std::vector<std::int32_t>(int_registers * 4, 0);
    std::vector<std::int32_t> pixel_int = std::vector<std::int32_t>(int_registers * 4, 0);
    std::vector<std::int32_t> vertex_bool = std::vector<std::int32_t>(bool_registers, 0);
    std::vector<std::int32_t> pixel_bool = std::vector<std::int32_t>(bool_registers, 0);

    // Keyed by the byte string that program() builds. References into an unordered_map stay valid
    // when it grows, so a draw can hold a Program pointer. Refused combinations stay in here too.
    std::unordered_map<std::string, Program> programs;
    GLuint vertex_array = 0, vertex_buffer = 0, index_buffer = 0;
    // 0 until the first successful begin_draw has asked GL, which must happen before
    // feed_attributes runs.
    GLint max_attributes = 0;
    // Buffers for packing registers, kept between draws so that their memory is reused.
    std::vector<float> scratch;
    std::vector<std::int32_t> scratch_int;

    // Creates GL objects, so a context must be current here, and again in the destructor.
    Impl()
    {
        for (Matrix& m : texture_matrices)
            m = Matrix::identity();
        // Direct3D's defaults for the states the programs read.
        render_states[render_state::lighting] = 1;
        render_states[render_state::color_vertex] = 1;
        render_states[render_state::diffuse_material_source] = 1;
        render_states[render_state::specular_material_source] = 2;
        // 8 is the "always" entry of the alpha tests, so enabling the alpha test alone discards
        // nothing.
        render_states[render_state::alpha_func] = 8;
        // Both fog defaults are the bits of 1.0f.
        render_states[render_state::fog_end] = 0x3F800000;
        render_states[render_state::fog_density] = 0x3F800000;
        render_states[render_state::texture_factor] = 0xFFFFFFFF;
        // Direct3D's sampler defaults: wrapped, point-sampled, no mip maps.
        for (std::uint32_t stage = 0; stage < 16; ++stage) {
            std::uint32_t* s = sampler_states[stage];
            s[sampler_state::address_u] = s[sampler_state::address_v] = s[sampler_state::address_w] =
                texture_address::wrap;
            s[sampler_state::mag_filter] = s[sampler_state::min_filter] = texture_filter::point;
            s[sampler_state::mip_filter] = texture_filter::none;
            sampler_changed[stage] = true;
        }
        for (std::uint32_t stage = 0; stage < 8; ++stage) {
            std::uint32_t* s = stage_states[stage];
            // Stage 0 modulates and the later stages are off. fixed_function_key stops at the
            // first stage that is off, so by default one stage is in the key.
            s[stage_state::color_op] = stage == 0 ? texture_op::modulate : texture_op::disable;
            s[stage_state::alpha_op] = stage == 0 ? texture_op::select_arg1 : texture_op::disable;
            s[stage_state::color_arg1] = s[stage_state::alpha_arg1] = texture_arg::texture;
            s[stage_state::color_arg2] = s[stage_state::alpha_arg2] = texture_arg::current;
            s[stage_state::color_arg0] = s[stage_state::alpha_arg0] = texture_arg::current;
            s[stage_state::texcoord_index] = stage;
        }
        glGenVertexArrays(1, &vertex_array);
        glGenBuffers(1, &vertex_buffer);
        glGenBuffers(1, &index_buffer);
    }

    ~Impl()
    {
        for (GLuint& sampler : samplers)
            if (sampler)
                glDeleteSamplers(1, &sampler);
        for (auto& [key, program] : programs)
            glDeleteProgram(program.name);
        glDeleteBuffers(1, &vertex_buffer);
        glDeleteBuffers(1, &index_buffer);
        glDeleteVertexArrays(1, &vertex_array);
    }

    // The GL sampler object of a stage, its parameters brought up to the
    // stage's sampler states.
    GLuint stage_sampler(std::uint32_t stage);
    // Links or finds the program of the current states for the elements,
    // uploads its registers and uniforms and binds the stage textures and
    // the vertex array; null when it cannot be linked.
    Program* begin_draw(const std::vector<VertexElement>& elements, const Viewport& viewport);
    // Points the program's attributes at the streams' buffers; attributes
    // without an element read (0, 0, 0, 1).
    void feed_attributes(const Program& p, const std::vector<VertexElement>& elements, const unsigned* stream_names,
                         const std::uint64_t* stream_offsets, const std::uint32_t* strides);

    // A declaration takes precedence over the FVF elements. Null means that there is no vertex
    // layout, and both draw functions then fail.
    const std::vector<VertexElement>* current_elements() const
    {
        if (declaration) {
            auto found = declarations.find(declaration);
            return found == declarations.end() ? nullptr : &found->second;
        }
        return fvf_elements.empty() ? nullptr : &fvf_elements;
    }

    // Null for handle 0, an unknown handle or a shader of the other kind. program() takes null as
    // fixed-function, while set_shader refuses such a handle unless it is 0.
    const ShaderTranslation* shader(std::uint32_t handle, ShaderKind kind) const
    {
        if (!handle)
            return nullptr;
        auto found = shaders.find(handle);
        if (found == shaders.end() || found->second->translation.kind != kind)
            return nullptr;
        return &found->second->translation;
    }

    // Collects the states that shape the generated source. States that cannot matter keep their
    // defaults in the key, such as light types without lighting or fog modes without fog;
    // otherwise changing them would link programs that behave alike. Plain values such as colours
    // and matrices stay out, as they are uploaded as uniforms.
    FixedFunctionKey fixed_function_key(const std::vector<VertexElement>& elements) const
    {
        FixedFunctionKey key;
        for (const VertexElement& e : elements) {
            if (e.stream == 0xFF)
                break;
            if (e.usage == decl_usage::position_t)
                key.pretransformed = 1;
            else if (e.usage == decl_usage::normal && e.usage_index == 0)
                key.has_normal = 1;
            else if (e.usage == decl_usage::color && e.usage_index == 0)
                key.has_color0 = 1;
            else if (e.usage == decl_usage::color && e.usage_index == 1)
                key.has_color1 = 1;
            else if (e.usage == decl_usage::texcoord && e.usage_index < 8)
                key.texcoord_size[e.usage_index] = 4;
        }
        const auto state = [this](std::uint32_t n) { return render_states[n]; };
        // Light types enter the key only for lights that are switched on; a light that is off
        // keeps the key's default type.
        key.lighting = state(render_state::lighting) != 0;
        if (key.lighting)
            for (int i = 0; i < 8; ++i)
                if (lights_on[i])
                    key.light_type[i] = std::uint8_t(std::min<std::uint32_t>(lights[i].type, 3));
        key.specular_enable = state(render_state::specular_enable) != 0;
        // With color_vertex off, the four material sources are 0 whatever their own states say.
        const bool colour_vertex = state(render_state::color_vertex) != 0;
        key.diffuse_source = colour_vertex ? std::uint8_t(state(render_state::diffuse_material_source)) : 0;
        key.ambient_source = colour_vertex ? std::uint8_t(state(render_state::ambient_material_source)) : 0;
        key.specular_source = colour_vertex ? std::uint8_t(state(render_state::specular_material_source)) : 0;
        key.emissive_source = colour_vertex ? std::uint8_t(state(render_state::emissive_material_source)) : 0;
        key.fog = state(render_state::fog_enable) != 0;
        if (key.fog) {
            key.fog_table_mode =
                std::uint8_t(std::min<std::uint32_t>(state(render_state::fog_table_mode), 3));
            key.fog_vertex_mode =
                std::uint8_t(std::min<std::uint32_t>(state(render_state::fog_vertex_mode), 3));
        }
        key.alpha_func = state(render_state::alpha_test_enable)
                             ? std::uint8_t(std::min<std::uint32_t>(state(render_state::alpha_func), 9))
                             : 0;
        for (int stage = 0; stage < 8; ++stage) {
            const std::uint32_t* s = stage_states[stage];
            FixedFunctionKey::Stage& k = key.stages[stage];
            // A stage whose operation is disable or 0 ends the chain, as in Direct3D. Its
            // remaining fields and the later stages keep the key's defaults, so leftover states
            // there do not lead to a new program.
            k.color_op = std::uint8_t(s[stage_state::color_op]);
            if (k.color_op == texture_op::disable || k.color_op == 0)
                break;
            k.color_arg0 = std::uint8_t(s[stage_state::color_arg0]);
            k.color_arg1 = std::uint8_t(s[stage_state::color_arg1]);
            k.color_arg2 = std::uint8_t(s[stage_state::color_arg2]);
            k.alpha_op = std::uint8_t(s[stage_state::alpha_op]);
            k.alpha_arg0 = std::uint8_t(s[stage_state::alpha_arg0]);
            k.alpha_arg1 = std::uint8_t(s[stage_state::alpha_arg1]);
            k.alpha_arg2 = std::uint8_t(s[stage_state::alpha_arg2]);
            // The low 16 bits hold the coordinate set and the high 16 bits the way coordinates are
            // generated. Sets above 8 are clamped to 8, which keeps the value within the key's
            // byte.
            const std::uint32_t index = s[stage_state::texcoord_index];
            k.texcoord_set = std::uint8_t(std::min<std::uint32_t>(index & 0xFFFF, 8));
            k.generate_reflection = (index & 0xFFFF0000u) == texcoord_camera_space_reflection;
            k.transform_count =
                std::uint8_t(std::min<std::uint32_t>(s[stage_state::texture_transform_flags] & 0xFF, 4));
            // The kind of texture is part of the key, so binding a cube map where a 2D texture was
            // selects another program, while swapping one 2D texture for another does not.
            const GLenum target = stage_textures[stage].name ? stage_textures[stage].target : 0;
            k.texture = target == GL_TEXTURE_2D         ? 1
                        : target == GL_TEXTURE_CUBE_MAP ? 2
                        : target == GL_TEXTURE_3D       ? 3
                                                        : 0;
        }
        return key;
    }

    // Chooses the pixel epilogue from the render states. key is null exactly when a pixel shader
    // is in use, and serves here only to tell the two cases apart.
    PixelEpilogue epilogue(const ShaderTranslation* pixel, const FixedFunctionKey* key) const
    {
        PixelEpilogue e;
        const auto state = [this](std::uint32_t n) { return render_states[n]; };
        if (state(render_state::alpha_test_enable))
            e.alpha_func = std::uint8_t(std::min<std::uint32_t>(state(render_state::alpha_func), 9));
        // Pixel shaders of model 3 compute their own fog.
        if (state(render_state::fog_enable) && !(pixel && pixel->major >= 3)) {
            const std::uint32_t table = std::min<std::uint32_t>(state(render_state::fog_table_mode), 3);
            const std::uint32_t vertex_mode =
                std::min<std::uint32_t>(state(render_state::fog_vertex_mode), 3);
            // Table fog wins over vertex fog when both are set. It works on the distance in
            // d3d_fog for the fixed-function pixel side and on the fragment's depth under a pixel
            // shader.
            if (table) {
                e.fog_source = key ? 2 : 3;
                e.fog_formula = std::uint8_t(table);
            } else {
                e.fog_source = 1;
                e.fog_formula = std::uint8_t(vertex_mode);
            }
        }
        return e;
    }

    // Finds or links the program for the current states; null when GL
    // refuses it (the draw is then skipped).
    Program* program(const std::vector<VertexElement>& elements)
    {
        const ShaderTranslation* vs = shader(vertex_shader, ShaderKind::vertex);
        const ShaderTranslation* ps = shader(pixel_shader, ShaderKind::pixel);
        FixedFunctionKey key;
        // The key is needed as soon as one side is fixed-function. With two translated shaders it
        // is left out, so changes to lights or texture stages do not lead to new programs.
        const bool need_key = !vs || !ps;
        if (need_key)
            key = fixed_function_key(elements);
        const PixelEpilogue e = epilogue(ps, ps ? nullptr : &key);
        std::string id;
        id.reserve(64);
        // Handles are not used twice, so a number identifies its shader for good. Vertex shader 3
        // with pixel shader 7 starts the id "V3P7"; fixed-function on both sides starts it "FF",
        // followed by the key.
        id += vs ? "V" + std::to_string(vertex_shader) : "F";
        id += ps ? "P" + std::to_string(pixel_shader) : "F";
        if (need_key)
            id += key.bytes();
        // PixelEpilogue is three single bytes without padding, so equal epilogues give equal
        // bytes. A wider field could add padding with undefined content and make the lookup miss.
        id.append(reinterpret_cast<const char*>(&e), sizeof e);
        auto found = programs.find(id);
        if (found != programs.end())
            return found->second.name ? &found->second : nullptr;
        // The entry exists before linking, so a refused combination stays behind with name 0.
        // Later draws find it above and return null at once, without compiling again.
        Program& made = programs[id];
        link(made, vs, ps, key, e);
        return made.name ? &made : nullptr;
    }

    // Assembles both texts, links them and records the locations. On failure program keeps name 0
    // and null pointers. A new program is left current, with its sampler units set.
    void link(Program& program, const ShaderTranslation* vs, const ShaderTranslation* ps,
              const FixedFunctionKey& key, const PixelEpilogue& e)
    {
        // Extra varyings are the union of both shaders' lists, without duplicates.
        std::vector<std::string> extras;
        if (vs)
            extras = vs->extra_varyings;
        if (ps)
            for (const std::string& v : ps->extra_varyings)
                if (std::find(extras.begin(), extras.end(), v) == extras.end())
                    extras.push_back(v);
        // The vertex shader's own text declares its extra varyings, so only those that the pixel
        // shader alone reads are declared here. Without them the pixel input would have no
        // matching output and linking would fail; vertex_main sets them to zero.
        std::string vertex_text = vertex_frame_head;
        for (const std::string& v : extras)
            if (!vs || std::find(vs->extra_varyings.begin(), vs->extra_varyings.end(), v) ==
                           vs->extra_varyings.end())
                vertex_text += "out " + v + ";\n";
        vertex_text += vs ? vs->glsl : fixed_function_vertex_source(key);
        vertex_text += vertex_main(vs ? vs->setup : std::string(), extras);
        std::string pixel_text = pixel_frame_head;
        pixel_text += ps ? ps->glsl : fixed_function_pixel_source(key);
        pixel_text += pixel_main(ps ? ps->setup : std::string(), e);
        const GLuint name = link_program(vertex_text, pixel_text);
        if (!name)
            return;
        program.name = name;
        program.vertex = vs;
        program.pixel = ps;
        // A location of -1 means that the linker dropped an unused input, which then needs no
        // vertex data and is not recorded.
        const auto attribute = [&](std::uint8_t usage, std::uint8_t index, const std::string& n) {
            const GLint location = glGetAttribLocation(name, n.c_str());
            if (location >= 0)
                program.attributes.push_back({usage, index, location});
        };
        if (vs) {
            for (const ShaderTranslation::Input& input : vs->inputs)
                attribute(input.usage, input.index, input.name);
        } else {
            attribute(decl_usage::position, 0, "a_position");
            attribute(decl_usage::position_t, 0, "a_position");
            attribute(decl_usage::normal, 0, "a_normal");
            attribute(decl_usage::color, 0, "a_color0");
            attribute(decl_usage::color, 1, "a_color1");
            for (std::uint8_t set = 0; set < 8; ++set)
                attribute(decl_usage::texcoord, set, "a_texcoord" + std::to_string(set));
        }
        GLint count = 0;
        glGetProgramiv(name, GL_ACTIVE_UNIFORMS, &count);
        // glUniform1i below acts on the current program, so this must come before the sampler
        // units are set.
        glUseProgram(name);
        for (GLint i = 0; i < count; ++i) {
            char text[128];
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(name, GLuint(i), sizeof text, &length, &size, &type, text);
            // GL reports an array uniform as "name[0]". Dropping the suffix lets the upload
            // functions look it up by its plain name.
            std::string n(text, std::size_t(length));
            if (n.size() > 3 && n.compare(n.size() - 3, 3, "[0]") == 0)
                n.resize(n.size() - 3);
            program.uniforms[n] = glGetUniformLocation(name, n.c_str());
        }
        // Samplers read their stage's unit.
        for (const ShaderTranslation* t : {vs, ps})
            if (t)
                for (const ShaderTranslation::Sampler& s : t->samplers) {
                    const GLint location = program.uniform(s.name.c_str());
                    if (location >= 0)
                        glUniform1i(location, GLint(t->kind == ShaderKind::vertex ? 16 + s.stage : s.stage));
                }
        // The fixed-function samplers u_stage0 to u_stage7 read the unit of the same number. A
        // translated pixel shader has its units set from its sampler list above.
        for (int stage = 0; stage < 8; ++stage) {
            const GLint location = program.uniform(("u_stage" + std::to_string(stage)).c_str());
            if (location >= 0)
                glUniform1i(location, stage);
        }
    }

    // Packs the register runs a translated shader reads into its arrays.
    void upload_registers(const Program& program, const ShaderTranslation& t)
    {
        const bool vertex = t.kind == ShaderKind::vertex;
        const std::vector<float>& floats = vertex ? vertex_float : pixel_float;
        const std::vector<std::int32_t>& ints = vertex ? vertex_int : pixel_int;
        const std::vector<std::int32_t>& bools = vertex ? vertex_bool : pixel_bool;
        const std::string prefix = vertex ? "vs_" : "ps_";
        // Zero-filling first means that a register outside the file reads 0 instead of a value
        // left over from the previous upload. The packed counts must cover the runs in
        // t.registers, since they size these buffers.
        scratch.assign(std::size_t(t.packed_float) * 4, 0.0f);
        scratch_int.assign(std::size_t(t.packed_int) * 4 + t.packed_bool, 0);
        // Each set has its own running slot. Float runs of registers 4 to 6 and then 20 fill slots
        // 0 to 3, and the shader's array is indexed by slot, not by register number, so the order
        // of the runs must be kept.
        std::uint32_t at_float = 0, at_int = 0, at_bool = 0;
        for (const ShaderTranslation::Registers& run : t.registers) {
            for (std::uint32_t r = 0; r < run.count; ++r) {
                const std::uint32_t reg = run.index + r;
                // A value defined inside the shader wins over what the application set, but only
                // for runs marked constant. If a register is defined twice, the last definition
                // counts.
                const ShaderTranslation::Defined* defined = nullptr;
                if (run.constant)
                    for (const ShaderTranslation::Defined& d : t.defined)
                        if (d.set == run.set && d.index == reg)
                            defined = &d;
                if (run.set == 0) {
                    float* out = &scratch[std::size_t(at_float++) * 4];
                    if (defined)
                        std::memcpy(out, defined->f, sizeof defined->f);
                    else if (std::size_t(reg) * 4 + 4 <= floats.size())
                        std::memcpy(out, &floats[std::size_t(reg) * 4], 4 * sizeof(float));
                } else if (run.set == 1) {
                    std::int32_t* out = &scratch_int[std::size_t(at_int++) * 4];
                    if (defined)
                        std::memcpy(out, defined->i, sizeof defined->i);
                    else if (std::size_t(reg) * 4 + 4 <= ints.size())
                        std::memcpy(out, &ints[std::size_t(reg) * 4], 4 * sizeof(std::int32_t));
                } else {
                    // Bools lie behind the integers in the same buffer, starting at packed_int *
                    // 4. With two integer registers the first bool is at index 8.
                    std::int32_t& out = scratch_int[std::size_t(t.packed_int) * 4 + at_bool++];
                    out = defined ? defined->i[0] : reg < bools.size() ? bools[reg] : 0;
                }
            }
        }
        if (t.packed_float)
            glUniform4fv(program.uniform((prefix + "uniforms_vec4").c_str()), GLsizei(t.packed_float),
                         scratch.data());
        if (t.packed_int)
            glUniform4iv(program.uniform((prefix + "uniforms_ivec4").c_str()), GLsizei(t.packed_int),
                         scratch_int.data());
        if (t.packed_bool)
            glUniform1iv(program.uniform((prefix + "uniforms_bool").c_str()), GLsizei(t.packed_bool),
                         scratch_int.data() + std::size_t(t.packed_int) * 4);
    }

    // Uploads what either fixed-function side may read. Uniforms that the program lacks are
    // skipped, so one function serves a program with one or both sides fixed.
    void upload_fixed_function(const Program& p, const Viewport& viewport)
    {
        const auto matrix = [&](const char* n, const Matrix& m) {
            const GLint at = p.uniform(n);
            // Without transposing, each row of m becomes a GLSL column, so matrix * vector in GLSL
            // equals Direct3D's row vector times matrix.
            if (at >= 0)
                glUniformMatrix4fv(at, 1, GL_FALSE, &m.m[0][0]);
        };
        const auto colour = [&](const char* n, const ColourValue& c) {
            const GLint at = p.uniform(n);
            if (at >= 0)
                glUniform4f(at, c.r, c.g, c.b, c.a);
        };
        matrix("u_world", world);
        matrix("u_view", view);
        matrix("u_projection", projection);
        // All eight go in one call from the first element on, which relies on Matrix being sixteen
        // floats with nothing between array entries.
        if (const GLint at = p.uniform("u_texture_matrix"); at >= 0)
            glUniformMatrix4fv(at, 8, GL_FALSE, &texture_matrices[0].m[0][0]);
        colour("u_material_diffuse", material.diffuse);
        colour("u_material_ambient", material.ambient);
        colour("u_material_specular", material.specular);
        colour("u_material_emissive", material.emissive);
        if (const GLint at = p.uniform("u_material_power"); at >= 0)
            glUniform1f(at, material.power);
        float c[4];
        colour_floats(render_states[render_state::ambient], c);
        if (const GLint at = p.uniform("u_ambient"); at >= 0)
            glUniform4fv(at, 1, c);
        colour_floats(render_states[render_state::texture_factor], c);
        if (const GLint at = p.uniform("u_texture_factor"); at >= 0)
            glUniform4fv(at, 1, c);
        // A width or height of 0 is raised to 1, so that the shader can divide by it.
        if (const GLint at = p.uniform("u_viewport"); at >= 0)
            glUniform4f(at, float(viewport.x), float(viewport.y),
                        float(std::max<std::uint32_t>(viewport.width, 1)),
                        float(std::max<std::uint32_t>(viewport.height, 1)));
        if (const GLint at = p.uniform("u_fog"); at >= 0)
            glUniform3f(at, as_float(render_states[render_state::fog_start]),
                        as_float(render_states[render_state::fog_end]),
                        as_float(render_states[render_state::fog_density]));
        // A program without an active u_light_diffuse gets none of the light arrays. Otherwise all
        // eight lights are sent, enabled or not, because the types in the key decide which ones
        // the program uses.
        if (p.uniform("u_light_diffuse") >= 0) {
            float diffuse[32], specular[32], ambient[32], position[24], direction[24], attenuation[32],
                spot[24];
            for (int i = 0; i < 8; ++i) {
                const Light& l = lights[i];
                const ColourValue* colours[] = {&l.diffuse, &l.specular, &l.ambient};
                float* outs[] = {diffuse, specular, ambient};
                for (int k = 0; k < 3; ++k) {
                    outs[k][i * 4] = colours[k]->r;
                    outs[k][i * 4 + 1] = colours[k]->g;
                    outs[k][i * 4 + 2] = colours[k]->b;
                    outs[k][i * 4 + 3] = colours[k]->a;
                }
                // 12 bytes are three floats. The vec3 arrays are packed tightly, so light 2 starts
                // at index 6, while the vec4 arrays step by four.
                std::memcpy(position + i * 3, l.position, 12);
                std::memcpy(direction + i * 3, l.direction, 12);
                attenuation[i * 4] = l.attenuation0;
                attenuation[i * 4 + 1] = l.attenuation1;
                attenuation[i * 4 + 2] = l.attenuation2;
                attenuation[i * 4 + 3] = l.range;
                // theta and phi are full cone angles, so half of each is the angle from the axis.
                // A theta of 60 degrees stores cos(30), about 0.866, which a shader can compare
                // with a dot product without inverse cosines.
                spot[i * 3] = std::cos(l.theta * 0.5f);
                spot[i * 3 + 1] = std::cos(l.phi * 0.5f);
                spot[i * 3 + 2] = l.falloff;
            }
            const auto vec4s = [&](const char* n, const float* v) {
                if (const GLint at = p.uniform(n); at >= 0)
                    glUniform4fv(at, 8, v);
            };
            const auto vec3s = [&](const char* n, const float* v) {
                if (const GLint at = p.uniform(n); at >= 0)
                    glUniform3fv(at, 8, v);
            };
            vec4s("u_light_diffuse", diffuse);
            vec4s("u_light_specular", specular);
            vec4s("u_light_ambient", ambient);
            vec3s("u_light_position", position);
            vec3s("u_light_direction", direction);
            vec4s("u_light_attenuation", attenuation);
            vec3s("u_light_spot", spot);
        }
        if (const GLint at = p.uniform("u_bump_matrix"); at >= 0) {
            float m[32];
            for (int s = 0; s < 8; ++s) {
                // Columns: (M00, M01) and (M10, M11): du' = M00 du + M10 dv.
                m[s * 4] = as_float(stage_states[s][stage_state::bump_env_mat00]);
                m[s * 4 + 1] = as_float(stage_states[s][stage_state::bump_env_mat01]);
                m[s * 4 + 2] = as_float(stage_states[s][stage_state::bump_env_mat10]);
                m[s * 4 + 3] = as_float(stage_states[s][stage_state::bump_env_mat11]);
            }
            glUniformMatrix2fv(at, 8, GL_FALSE, m);
        }
    }

    // Sends the uniforms of the shared frame, which both translated and fixed-function programs
    // have. The program must be current. It also switches the GL clip distances, which the draw
    // functions switch off again afterwards.
    void upload_frame(const Program& p, const Viewport& viewport, bool user_clip_planes)
    {
        if (const GLint at = p.uniform("d3d_pixel_size"); at >= 0)
            glUniform2f(at, 1.0f / float(std::max<std::uint32_t>(viewport.width, 1)),
                        1.0f / float(std::max<std::uint32_t>(viewport.height, 1)));
        // Planes that are off read (0, 0, 0, 1): every vertex in front of
        // w > 0 is inside, whatever the driver does with the enables.
        const std::uint32_t enabled = user_clip_planes ? render_states[render_state::clip_plane_enable] : 0;
        float planes[6][4];
        for (int i = 0; i < 6; ++i) {
            static const float open[4] = {0, 0, 0, 1};
            std::memcpy(planes[i], enabled & (1u << i) ? clip_planes[i] : open, sizeof planes[i]);
        }
        if (const GLint at = p.uniform("d3d_clip_plane"); at >= 0)
            glUniform4fv(at, 6, &planes[0][0]);
        for (int i = 0; i < 6; ++i) {
            if (enabled & (1u << i))
                glEnable(GL_CLIP_DISTANCE0 + i);
            else
                glDisable(GL_CLIP_DISTANCE0 + i);
        }
        float c[4];
        colour_floats(render_states[render_state::fog_color], c);
        if (const GLint at = p.uniform("d3d_fog_color"); at >= 0)
            glUniform4fv(at, 1, c);
        if (const GLint at = p.uniform("d3d_fog_params"); at >= 0)
            glUniform3f(at, as_float(render_states[render_state::fog_start]),
                        as_float(render_states[render_state::fog_end]),
                        as_float(render_states[render_state::fog_density]));
        // Stays on the 0 to 255 scale that pixel_main rounds alpha to.
        if (const GLint at = p.uniform("d3d_alpha_ref"); at >= 0)
            glUniform1f(at, float(render_states[render_state::alpha_ref] & 0xFF));
    }
};

GlShaderPipeline::GlShaderPipeline() : impl_(std::make_unique<Impl>()) {}
GlShaderPipeline::~GlShaderPipeline() = default;

// Combinations that GL refused are counted as well, since they stay in the map.
std::size_t GlShaderPipeline::program_count() const
{
    return impl_->programs.size();
}

std::string GlShaderPipeline::last_refusal()
{
    return compile_log();
}

// A number out of range is dropped silently. Nothing is sent to GL here; the value takes effect at
// the next draw, through the program's key or a uniform.
void GlShaderPipeline::set_render_state(std::uint32_t state, std::uint32_t value)
{
    if (state < render_state::count)
        impl_->render_states[state] = value;
}

void GlShaderPipeline::set_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value)
{
    if (stage < 8 && type < stage_state_count)
        impl_->stage_states[stage][type] = value;
}

// Flags the sampler only when the value really differs, so setting the same state repeatedly costs
// no GL calls at the next draw.
void GlShaderPipeline::set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value)
{
    if (sampler < 16 && type < sampler_state_count && impl_->sampler_states[sampler][type] != value) {
        impl_->sampler_states[sampler][type] = value;
        impl_->sampler_changed[sampler] = true;
    }
}

void GlShaderPipeline::set_clip_plane(std::uint32_t index, const float plane[4])
{
    if (index < 6 && plane)
        std::memcpy(impl_->clip_planes[index], plane, 4 * sizeof(float));
}

void GlShaderPipeline::light_enable(std::uint32_t index, bool on)
{
    if (index < 8)
        impl_->lights_on[index] = on;
}

// Only remembers the choice; begin_draw binds it. Unbinding stores target 0, which differs from
// whatever the unit held and makes begin_draw empty it.
void GlShaderPipeline::bind_stage_texture(std::uint32_t stage, unsigned name, unsigned target)
{
    if (stage < 16)
        impl_->stage_textures[stage] = {name, name ? target : 0};
}

// On success *handle names a copy of the list, so the caller's array may go. On failure *handle is
// not written.
Result GlShaderPipeline::create_vertex_declaration(const VertexElement* elements, std::uint32_t* handle)
{
    if (!elements || !handle)
        return error_invalid_call;
    std::vector<VertexElement> list = read_declaration(elements);
    if (list.empty())
        return error_invalid_call;
    // The last entry is the end marker, which has neither a real type nor a real stream, so the
    // check stops before it.
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        if (!declaration_type_size(list[i].type) || list[i].stream >= 16)
            return error_invalid_call;
    *handle = impl_->next_handle++;
    impl_->declarations[*handle] = std::move(list);
    return ok;
}

// The code is translated here but compiled only when a draw first needs a program with it, so ok
// does not mean that GL will accept the text.
Result GlShaderPipeline::create_shader(ShaderKind kind, const std::uint8_t* code, std::size_t size,
                                       std::uint32_t* handle)
{
    if (!handle)
        return error_invalid_call;
    auto made = std::make_unique<Shader>();
    std::string error;
    // A shader translated without error is still refused when its code is for the other stage than
    // kind says.
    if (!translate_shader(code, size, &made->translation, &error) || made->translation.kind != kind)
        return error_invalid_call;
    *handle = impl_->next_handle++;
    impl_->shaders[*handle] = std::move(made);
    return ok;
}

// Takes a handle of either kind; one that is unknown or already released does nothing. The context
// must be current, as programs are deleted.
void GlShaderPipeline::release_object(std::uint32_t handle)
{
    if (impl_->shaders.count(handle)) {
        // Programs made with the shader go with it.
        for (auto it = impl_->programs.begin(); it != impl_->programs.end();) {
            const ShaderTranslation* t = &impl_->shaders[handle]->translation;
            if (it->second.vertex == t || it->second.pixel == t) {
                glDeleteProgram(it->second.name);
                it = impl_->programs.erase(it);
            } else {
                ++it;
            }
        }
        impl_->shaders.erase(handle);
        // A released shader that was in use gives way to the fixed-function side for the next
        // draw.
        if (impl_->vertex_shader == handle)
            impl_->vertex_shader = 0;
        if (impl_->pixel_shader == handle)
            impl_->pixel_shader = 0;
    }
    if (impl_->declarations.erase(handle) && impl_->declaration == handle)
        impl_->declaration = 0;
}

// Handle 0 is valid and returns to the elements of the last set_fvf.
Result GlShaderPipeline::set_vertex_declaration(std::uint32_t handle)
{
    if (handle && !impl_->declarations.count(handle))
        return error_invalid_call;
    impl_->declaration = handle;
    return ok;
}

// Also drops the current declaration, so whichever of set_fvf and a non-zero
// set_vertex_declaration came last decides the layout. Code 0 clears the layout, while any other
// code that yields no elements is refused with the state unchanged.
Result GlShaderPipeline::set_fvf(std::uint32_t code)
{
    std::vector<VertexElement> elements = declaration_from_fvf(code);
    if (elements.empty() && code)
        return error_invalid_call;
    impl_->fvf_code = code;
    impl_->fvf_elements = std::move(elements);
    impl_->declaration = 0;
    return ok;
}

// Handle 0 selects the fixed-function side. A handle of the other kind is an error, and the
// current shader stays.
Result GlShaderPipeline::set_shader(ShaderKind kind, std::uint32_t handle)
{
    if (handle && !impl_->shader(handle, kind))
        return error_invalid_call;
    (kind == ShaderKind::vertex ? impl_->vertex_shader : impl_->pixel_shader) = handle;
    return ok;
}

// start and count are in registers of four floats. The range must fit entirely: for pixel shaders,
// start 220 with count 4 is accepted and count 5 is refused without writing anything.
Result GlShaderPipeline::set_constant_f(ShaderKind kind, std::uint32_t start, const float* values,
                                        std::uint32_t count)
{
    std::vector<float>& file = kind == ShaderKind::vertex ? impl_->vertex_float : impl_->pixel_float;
    // The sum is taken in 64 bits, since start 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and
    // pass.
    if ((!values && count) || std::uint64_t(start) + count > file.size() / 4)
        return error_invalid_call;
    // A count of 0 is accepted even with start at the very end of the file, where indexing would
    // already be out of range.
    if (count)
        std::memcpy(&file[std::size_t(start) * 4], values, std::size_t(count) * 4 * sizeof(float));
    return ok;
}

// Works as set_constant_f does, on the sixteen integer registers of the chosen stage.
Result GlShaderPipeline::set_constant_i(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                                        std::uint32_t count)
{
    std::vector<std::int32_t>& file = kind == ShaderKind::vertex ? impl_->vertex_int : impl_->pixel_int;
    if ((!values && count) || std::uint64_t(start) + count > file.size() / 4)
        return error_invalid_call;
    if (count)
        std::memcpy(&file[std::size_t(start) * 4], values, std::size_t(count) * 4 * sizeof(std::int32_t));
    return ok;
}

// Here a register is a single value, so the file size is itself the register count.
Result GlShaderPipeline::set_constant_b(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                                        std::uint32_t count)
{
    std::vector<std::int32_t>& file = kind == ShaderKind::vertex ? impl_->vertex_bool : impl_->pixel_bool;
    if ((!values && count) || std::uint64_t(start) + count > file.size())
        return error_invalid_call;
    // Any non-zero value is stored as 1, so the shader sees just 0 or 1.
    for (std::uint32_t i = 0; i < count; ++i)
        file[start + i] = values[i] != 0;
    return ok;
}

// Texture matrices take eight consecutive kinds from texture0 on. The matrices reach GL through
// upload_fixed_function, so they have no effect on a draw with two translated shaders.
Result GlShaderPipeline::set_transform(std::uint32_t kind, const Matrix& matrix)
{
    if (kind == transform_kind::world)
        impl_->world = matrix;
    else if (kind == transform_kind::view)
        impl_->view = matrix;
    else if (kind == transform_kind::projection)
        impl_->projection = matrix;
    else if (kind >= transform_kind::texture0 && kind < transform_kind::texture0 + 8)
        impl_->texture_matrices[kind - transform_kind::texture0] = matrix;
    else
        return error_invalid_call;
    return ok;
}

Result GlShaderPipeline::set_material(const Material& material)
{
    impl_->material = material;
    return ok;
}

// The type is checked even for an index that is not kept, so a bad light fails at any index.
// Setting a light does not switch it on; light_enable does.
Result GlShaderPipeline::set_light(std::uint32_t index, const Light& light)
{
    if (light.type < light_kind::point || light.type > light_kind::directional)
        return error_invalid_call;
    // Lights beyond the eight the programs hold are kept by nobody.
    if (index < 8)
        impl_->lights[index] = light;
    return ok;
}

namespace {

GLint gl_texture_address(std::uint32_t address)
{
    switch (address) {
    // mirror_once becomes repeated mirroring, which gives the same texels for coordinates from -1
    // to 1.
    case texture_address::mirror:
    case texture_address::mirror_once:
        return GL_MIRRORED_REPEAT;
    case texture_address::clamp:
        return GL_CLAMP_TO_EDGE;
    case texture_address::border:
        return GL_CLAMP_TO_BORDER;
    default:
        return GL_REPEAT;
    }
}

// Point (and none) samples the nearest texel; every other filter (linear,
// anisotropic and the rest) blends.
bool blends(std::uint32_t filter)
{
    return filter != texture_filter::none && filter != texture_filter::point;
}

} // namespace

// Call it with a stage below 16. All parameters are written again when any state of the stage has
// changed.
GLuint GlShaderPipeline::Impl::stage_sampler(std::uint32_t stage)
{
    GLuint& sampler = samplers[stage];
    if (!sampler) {
        glGenSamplers(1, &sampler);
        // A new sampler object has GL's own defaults, so the stage's states must be written even
        // if none was changed.
        sampler_changed[stage] = true;
    }
    if (!sampler_changed[stage])
        return sampler;
    const std::uint32_t* s = sampler_states[stage];
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, gl_texture_address(s[sampler_state::address_u]));
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, gl_texture_address(s[sampler_state::address_v]));
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, gl_texture_address(s[sampler_state::address_w]));
    float border[4];
    colour_floats(s[sampler_state::border_color], border);
    glSamplerParameterfv(sampler, GL_TEXTURE_BORDER_COLOR, border);
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER,
                        blends(s[sampler_state::mag_filter]) ? GL_LINEAR : GL_NEAREST);
    const bool linear = blends(s[sampler_state::min_filter]);
    const std::uint32_t mip = s[sampler_state::mip_filter];
    // GL folds the filter within a level and the filter between levels into one value. Linear
    // minification with point mip filtering becomes GL_LINEAR_MIPMAP_NEAREST; with no mip filter
    // only the base level is sampled.
    GLint min = linear ? GL_LINEAR : GL_NEAREST;
    if (mip == texture_filter::point)
        min = linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
    else if (mip != texture_filter::none)
        min = linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, min);
    sampler_changed[stage] = false;
    return sampler;
}

// The first GL step of both draw functions. When it returns null, no clip distance has been
// enabled, so the caller can return at once without cleaning up.
Program* GlShaderPipeline::Impl::begin_draw(const std::vector<VertexElement>& elements, const Viewport& viewport)
{
    Program* p = program(elements);
    if (!p)
        return nullptr;
    // The uploads below write to the current program, so this comes first. A program found in the
    // map is not necessarily the one used last.
    glUseProgram(p->name);
    const bool translated_vertex = p->vertex != nullptr;
    upload_frame(*p, viewport, translated_vertex);
    if (p->vertex)
        upload_registers(*p, *p->vertex);
    if (p->pixel)
        upload_registers(*p, *p->pixel);
    // Not an alternative to the register uploads: a translated vertex shader with a fixed-function
    // pixel side needs both.
    if (!p->vertex || !p->pixel)
        upload_fixed_function(*p, viewport);
    for (std::uint32_t stage = 0; stage < 16; ++stage) {
        const StageTexture& t = stage_textures[stage];
        GLenum& unit = unit_targets[stage];
        // GL keeps a separate binding per target on each unit. When a stage goes from a 2D texture
        // to a cube map, the 2D binding is cleared first, so that the unit holds one texture.
        // Going from 2D to 2D skips this, as the bind below replaces it.
        if (unit && unit != t.target) {
            glActiveTexture(GL_TEXTURE0 + stage);
            glBindTexture(unit, 0);
            unit = 0;
        }
        if (t.name) {
            glActiveTexture(GL_TEXTURE0 + stage);
            glBindTexture(t.target, t.name);
            unit = t.target;
            // A sampler object overrides the texture's own parameters, so one texture can be
            // sampled differently on two stages.
            glBindSampler(stage, stage_sampler(stage));
        }
    }
    glActiveTexture(GL_TEXTURE0);
    // Must be bound before feed_attributes and before an index buffer is bound, because attribute
    // pointers and the element buffer binding are stored in the vertex array.
    glBindVertexArray(vertex_array);
    // Asked once and kept. The upper limit of 32 matches the flag array in feed_attributes.
    if (max_attributes == 0) {
        GLint count = 16;
        glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &count);
        max_attributes = std::clamp<GLint>(count, 1, 32);
    }
    return p;
}

void GlShaderPipeline::Impl::feed_attributes(const Program& p, const std::vector<VertexElement>& elements,
                                             const unsigned* stream_names, const std::uint64_t* stream_offsets,
                                             const std::uint32_t* strides)
{
    // Records which locations get an array in this draw. The vertex array keeps its enabled
    // attributes from draw to draw, so those not marked here must be switched off again below.
    bool fed_flags[32] = {};
    std::span<bool> fed(fed_flags, std::size_t(max_attributes));
    // Not a name that a stream is expected to carry, so the first attribute binds its buffer.
    // After that, attributes from the same stream skip the call.
    GLuint bound = 0xFFFFFFFFu;
    for (const Program::Attribute& a : p.attributes) {
        // The search goes on after a match, so if two elements share usage and index, the last one
        // supplies the attribute.
        const VertexElement* match = nullptr;
        for (const VertexElement& e : elements) {
            if (e.stream == 0xFF)
                break;
            if (e.stream < stream_count && e.usage == a.usage && e.usage_index == a.index)
                match = &e;
        }
        AttributeFormat format;
        if (!match || !attribute_format(match->type, &format) || std::size_t(a.location) >= fed.size())
            continue;
        if (bound != stream_names[match->stream]) {
            bound = stream_names[match->stream];
            glBindBuffer(GL_ARRAY_BUFFER, bound);
        }
        glEnableVertexAttribArray(GLuint(a.location));
        // GL records the buffer bound at this moment with the pointer, so the bind above must come
        // first. The address is a byte offset into that buffer: a stream offset of 256 and an
        // element offset of 12 give 268.
        glVertexAttribPointer(GLuint(a.location), format.size, format.type, format.normalised,
                              GLsizei(strides[match->stream]),
                              reinterpret_cast<const void*>(std::uintptr_t(stream_offsets[match->stream] + match->offset)));
        fed[std::size_t(a.location)] = true;
    }
    // A disabled attribute reads the current value set here. That value belongs to the context,
    // not the vertex array, so it is set again for each draw.
    for (std::size_t location = 0; location < fed.size(); ++location)
        if (!fed[location]) {
            glDisableVertexAttribArray(GLuint(location));
            glVertexAttrib4f(GLuint(location), 0.0f, 0.0f, 0.0f, 1.0f);
        }
    // A shader input that the stream does not supply reads its default: a
    // missing diffuse colour is opaque white, as Direct3D gives it; every
    // other input reads (0, 0, 0, 1).
    for (const Program::Attribute& a : p.attributes)
        if (a.usage == decl_usage::color && a.index == 0 && a.location >= 0 &&
            std::size_t(a.location) < fed.size() && !fed[std::size_t(a.location)])
            glVertexAttrib4f(GLuint(a.location), 1.0f, 1.0f, 1.0f, 1.0f);
}

// Draws from the caller's memory, which is copied into the pipeline's buffers and need not outlive
// the call. Arguments are checked before GL is touched. A program that GL refuses also ends in
// error_invalid_call, with nothing drawn.
Result GlShaderPipeline::draw(PrimitiveType type, std::uint32_t primitive_count, const void* vertices,
                              std::uint32_t stride, std::uint32_t vertex_count, const std::uint16_t* indices,
                              const Viewport& viewport)
{
    const std::uint32_t elements_drawn = primitive_vertex_count(type, primitive_count);
    if (!vertices || stride == 0 || stride > 2048 || elements_drawn == 0 || vertex_count == 0 ||
        primitive_count > 0x100000)
        return error_invalid_call;
    const std::vector<VertexElement>* elements = impl_->current_elements();
    if (!elements)
        return error_invalid_call;
    for (const VertexElement& e : *elements) {
        if (e.stream == 0xFF)
            break;
        // Memory from the caller is stream 0 only.
        if (e.stream != 0 || std::uint32_t(e.offset) + declaration_type_size(e.type) > stride)
            return error_invalid_call;
    }
    // An index past the end would make GL read beyond the uploaded vertices, so each index used is
    // checked. With 4 vertices the highest valid index is 3.
    if (indices)
        for (std::uint32_t i = 0; i < elements_drawn; ++i)
            if (indices[i] >= vertex_count)
                return error_invalid_call;
    Program* program = impl_->begin_draw(*elements, viewport);
    if (!program)
        return error_invalid_call;
    glBindBuffer(GL_ARRAY_BUFFER, impl_->vertex_buffer);
    // Replacing the whole store at each draw lets the driver give out new memory instead of
    // waiting for an earlier draw that still reads the old one.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(std::size_t(stride) * vertex_count), vertices, GL_STREAM_DRAW);
    // Only stream 0 is filled in; the rest are zero. The element check above makes sure that no
    // other stream is used.
    unsigned names[stream_count] = {impl_->vertex_buffer};
    std::uint64_t offsets[stream_count] = {};
    std::uint32_t strides[stream_count] = {stride};
    impl_->feed_attributes(*program, *elements, names, offsets, strides);
    if (indices) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, impl_->index_buffer);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(elements_drawn * sizeof(std::uint16_t)), indices,
                     GL_STREAM_DRAW);
        glDrawElements(primitive_mode(type), GLsizei(elements_drawn), GL_UNSIGNED_SHORT, nullptr);
    } else {
        // Limited to the vertices uploaded: a list of 10 triangles with 20 vertices given draws
        // 20, not 30.
        glDrawArrays(primitive_mode(type), 0, GLsizei(std::min(elements_drawn, vertex_count)));
    }
    // Clip distances are context state and would otherwise stay on for whatever is drawn next.
    for (int i = 0; i < 6; ++i)
        glDisable(GL_CLIP_DISTANCE0 + i);
    return ok;
}

// Draws from GL buffers that already exist. streams must hold stream_count entries, as all are
// read below. index_name 0 means a draw without indices, which starts at first_vertex; with
// indices, first_vertex and vertex_count serve only the range check.
Result GlShaderPipeline::draw_streams(PrimitiveType type, std::uint32_t primitive_count, const StreamBinding* streams,
                                      const unsigned* stream_names, std::uint64_t first_vertex,
                                      std::uint64_t vertex_count, unsigned index_name, std::uint32_t start_index,
                                      std::uint64_t index_base, const Viewport& viewport)
{
    const std::uint32_t elements_drawn = primitive_vertex_count(type, primitive_count);
    if (elements_drawn == 0 || primitive_count > 0x100000)
        return error_invalid_call;
    const std::vector<VertexElement>* elements = impl_->current_elements();
    if (!elements || failed(check_stream_draw(*elements, streams, first_vertex, vertex_count)))
        return error_invalid_call;
    // A stream that the layout uses must have a buffer. With name 0 the pointer offset would not
    // refer to any buffer object.
    for (const VertexElement& e : *elements) {
        if (e.stream == 0xFF)
            break;
        if (!stream_names[e.stream])
            return error_invalid_call;
    }
    Program* program = impl_->begin_draw(*elements, viewport);
    if (!program)
        return error_invalid_call;
    std::uint64_t offsets[stream_count] = {};
    std::uint32_t strides[stream_count] = {};
    for (std::uint32_t i = 0; i < stream_count; ++i) {
        offsets[i] = streams[i].offset;
        strides[i] = streams[i].stride;
    }
    // The base is folded into the byte offsets: base 100 with a stride of 32 moves the stream on
    // by 3200 bytes, so index 0 reads vertex 100. Each stream moves by its own stride.
    if (index_name) {
        // Index values count from the base vertex.
        for (std::uint32_t i = 0; i < stream_count; ++i)
            offsets[i] += index_base * strides[i];
    }
    impl_->feed_attributes(*program, *elements, stream_names, offsets, strides);
    if (index_name) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_name);
        // The offset into the index buffer is in bytes, and an index takes two: start_index 6
        // becomes 12.
        glDrawElements(primitive_mode(type), GLsizei(elements_drawn), GL_UNSIGNED_SHORT,
                       reinterpret_cast<const void*>(std::uintptr_t(start_index) * 2));
    } else {
        glDrawArrays(primitive_mode(type), GLint(first_vertex), GLsizei(elements_drawn));
    }
    for (int i = 0; i < 6; ++i)
        glDisable(GL_CLIP_DISTANCE0 + i);
    return ok;
}

} // namespace plat::d3d9
