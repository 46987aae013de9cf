#pragma once
// The OpenGL layer's shader pipeline: declarations, translated and
// fixed-function programs, their registers and uniforms, and draws from the
// caller's vertices. One per OpenGL device, used with the device's context
// current; the device hands it every state it is given and calls draw with
// its frame buffer bound and its own GL states applied.

#include "platform/d3d9/layer.h"

#include <memory>
#include <string>

namespace plat::d3d9 {

class GlShaderPipeline
{
  public:
    GlShaderPipeline();
    ~GlShaderPipeline();
    GlShaderPipeline(const GlShaderPipeline&) = delete;
    GlShaderPipeline& operator=(const GlShaderPipeline&) = delete;

    void set_render_state(std::uint32_t state, std::uint32_t value);
    void set_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value);
    // Direct3D sampler states: addressing (wrap, mirror, clamp, border and
    // its colour) and the magnification, minification and mip filters of
    // what a stage's texture is sampled with.
    void set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value);
    void set_clip_plane(std::uint32_t index, const float plane[4]);
    void light_enable(std::uint32_t index, bool on);
    // The GL texture (name and target; 0 for none) a stage samples: the seam
    // through which the device's textures reach the programs.
    void bind_stage_texture(std::uint32_t stage, unsigned name, unsigned target);

    Result create_vertex_declaration(const VertexElement* elements, std::uint32_t* handle);
    Result create_shader(ShaderKind kind, const std::uint8_t* code, std::size_t size, std::uint32_t* handle);
    void release_object(std::uint32_t handle);
    Result set_vertex_declaration(std::uint32_t handle);
    Result set_fvf(std::uint32_t code);
    Result set_shader(ShaderKind kind, std::uint32_t handle);
    Result set_constant_f(ShaderKind kind, std::uint32_t start, const float* values, std::uint32_t count);
    Result set_constant_i(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                          std::uint32_t count);
    Result set_constant_b(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                          std::uint32_t count);
    Result set_transform(std::uint32_t kind, const Matrix& matrix);
    Result set_material(const Material& material);
    Result set_light(std::uint32_t index, const Light& light);

    // Draws `vertex_count` vertices (with indices when given) of stream 0.
    Result draw(PrimitiveType type, std::uint32_t primitive_count, const void* vertices, std::uint32_t stride,
                std::uint32_t vertex_count, const std::uint16_t* indices, const Viewport& viewport);

    // Draws from device buffers bound as streams (`stream_names` their GL
    // buffers, stream_count of each): without an index buffer the vertices
    // from `first_vertex` on; with one, `start_index` on, index values
    // counting from vertex `index_base`. Checked as check_stream_draw over
    // [first_vertex, first_vertex + vertex_count).
    Result draw_streams(PrimitiveType type, std::uint32_t primitive_count, const StreamBinding* streams,
                        const unsigned* stream_names, std::uint64_t first_vertex, std::uint64_t vertex_count,
                        unsigned index_name, std::uint32_t start_index, std::uint64_t index_base,
                        const Viewport& viewport);

    // Programs linked so far (each distinct state combination links once).
    std::size_t program_count() const;
    // What the GL compiler or linker said about the last program it refused
    // (with the program's text), for diagnostics.
    static std::string last_refusal();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Vertices a draw of `primitive_count` primitives reads; 0 for an unknown type.
std::uint32_t primitive_vertex_count(PrimitiveType type, std::uint32_t primitive_count);
// An ARGB colour as four floats in 0..1, red first.
void colour_floats(std::uint32_t colour, float out[4]);
// GL's drawing mode of a primitive type.
std::uint32_t gl_primitive_mode(PrimitiveType type);
// Compiles and links a program of a vertex and a pixel stage, with the
// context current; 0 when a stage or the link fails (GL's message is kept for
// the pipeline's compile log).
std::uint32_t link_program(const std::string& vertex_text, const std::string& pixel_text);

} // namespace plat::d3d9
