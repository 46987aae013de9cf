#pragma once
// The device's path from a render atom to the graphics layer: the render
// method chosen by technique and viewing distance (its fade value written
// into the atom's parameter source), the fixed-function vertex shader of the
// method's providers and the built-in pixel shader of its number, the vertex
// declaration of the atom's producers, the states through the state cache,
// and the draw.
//
// Vertices reach the layer through a VertexSource. The default one keeps
// each producer's output in memory (static producers produced once,
// versioned ones again when their version moved, dynamic ones for every
// draw) and the draws hand the layer pointers into it; a source of device
// buffers can take its place without changing the drawing. The streams of
// an atom (one producer each) are laid side by side into one vertex, so that
// vertex i of every stream is read at the same index, and every producer is
// drawn from its own layout through a declaration, whatever its usage.

#include "d3d9/builtin_pixel_shaders.h"
#include "d3d9/custom_shaders.h"
#include "d3d9/fixed_function_shader.h"
#include "d3d9/light_cache.h"
#include "d3d9/shader_context.h"
#include "d3d9/shader_library_registry.h"
#include "d3d9/vertex_declarations.h"
#include "scene/render_atom.h"
#include "scene/vertex_layout.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {
class GeometryProducer;
class IndexProducer;
class RenderMethod;
struct RenderMethodEntry;
} // namespace tvx

namespace tvx::wd3d {

class VertexSource
{
  public:
    struct Vertices
    {
        const ChannelList* layout = nullptr;
        const std::uint8_t* bytes = nullptr;
        std::uint32_t stride = 0;
        std::uint32_t count = 0;
    };
    virtual ~VertexSource() = default;
    // The producer's vertices for this draw; false when it has none.
    virtual bool vertices(GeometryProducer& producer, Vertices* out) = 0;
    // The producer's indices; false when it has none.
    virtual bool indices(IndexProducer& producer, const std::uint16_t** indices, std::uint32_t* count) = 0;
    // The producer is going away.
    virtual void forget(const void* producer) = 0;
};

// Producer output kept in memory.
class ProducedVertexMemory : public VertexSource
{
  public:
    // Largest output kept for one producer, in bytes.
    static constexpr std::uint64_t max_bytes = 256ull << 20;

    bool vertices(GeometryProducer& producer, Vertices* out) override;
    bool indices(IndexProducer& producer, const std::uint16_t** indices, std::uint32_t* count) override;
    void forget(const void* producer) override;
    // Times a producer was asked to produce.
    std::uint64_t produce_count = 0;

  private:
    struct Entry
    {
        std::uint32_t instance = 0;
        std::uint32_t version = 0;
        bool made = false;
        ChannelList layout;
        std::uint32_t count = 0;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint16_t> indices;
    };
    std::map<const void*, Entry> entries_;
};

class AtomDrawer
{
  public:
    // Without a source the drawer keeps producer output in memory itself.
    explicit AtomDrawer(ShaderContext* context, VertexSource* source = nullptr);
    ~AtomDrawer();
    AtomDrawer(const AtomDrawer&) = delete;
    AtomDrawer& operator=(const AtomDrawer&) = delete;

    // Draws the atom now (an indexed one when `indexed` is the same atom);
    // false when it draws nothing: no template, no primitives, no method
    // for the technique and distance, a method without shaders, or vertices
    // the producers do not have. A custom method draws its shader's passes
    // of render pass `pass` (an index into pass_ids), or with -1 those of
    // every render pass in order; a default method ignores `pass`.
    bool draw(const RenderAtomBase& atom, const RenderAtom* indexed, std::int32_t pass = -1);

    // True when the atom's method for the current technique and its
    // distance is a custom one; `passes` then gets the render passes
    // (indexes into pass_ids) in which its shader has passes, in order.
    bool custom_passes(const RenderAtomBase& atom, std::vector<std::uint32_t>* passes) const;

    // The fixed-function shader of a provider list and the built-in pixel
    // shader of a number (null for none), made on first request.
    D3DFixedFunctionShader& fixed_function_shader(const std::vector<std::uint32_t>& providers);
    D3DPixelShader* builtin_pixel_shader(std::uint32_t number);

    // Forgets every layer object and cached binding (device reset).
    void release_all();
    // Forgets which shaders and shader pass were applied last, so that the
    // next draw applies them again (the shader libraries changed).
    void forget_applied_shaders();

    VertexDeclarationCache& declarations() { return declarations_; }
    // The device light slots the fixed-function shaders switch lights on
    // by; the drawer's context reaches them while the drawer lives.
    LightCache& lights() { return lights_; }

    // Custom render methods draw the shader of their number in these
    // libraries: for each render pass id in order, every pass of the
    // shader's technique of that name.
    void set_shader_libraries(const ShaderLibraryRegistry* registry) { libraries_ = registry; }
    std::vector<script::idstring> pass_ids;
    std::uint64_t draws = 0;
    std::uint64_t skipped = 0;

  private:
    // The atom's vertices (streams side by side) and indices for a draw.
    struct Prepared
    {
        const std::uint8_t* vertices = nullptr;
        std::uint32_t stride = 0;
        std::uint32_t needed = 0;
        const std::uint16_t* indices = nullptr;
        std::uint32_t declaration = 0;
    };
    bool prepare(const RenderAtomBase& atom, const RenderAtom* indexed, Prepared* out);
    bool send_draw(const RenderAtomBase& atom, const RenderAtom* indexed, const Prepared& prepared);
    void bind_declaration(std::uint32_t declaration);
    bool draw_default(const RenderAtomBase& atom, const RenderAtom* indexed, std::uint32_t shader_number,
                      const std::vector<std::uint32_t>& providers);
    bool draw_custom(const RenderAtomBase& atom, const RenderAtom* indexed, std::uint32_t shader_number,
                     std::int32_t pass);
    const RenderMethodEntry* select_method(const RenderAtomBase& atom) const;

    ShaderContext* context_;
    LightCache lights_;
    std::unique_ptr<ProducedVertexMemory> own_source_;
    VertexSource* source_;
    VertexDeclarationCache declarations_;
    std::map<std::vector<std::uint32_t>, std::unique_ptr<D3DFixedFunctionShader>> fixed_function_;
    std::array<std::unique_ptr<D3DPixelShader>, builtin_pixel_shader_count> builtin_;
    // What the layer has bound, so that repeated bindings are not sent.
    std::uint32_t bound_declaration_ = 0xFFFFFFFF;
    std::uint32_t bound_vertex_shader_ = 0xFFFFFFFF;
    std::uint32_t bound_pixel_shader_ = 0xFFFFFFFF;
    D3DPixelShader* applied_pixel_shader_ = nullptr;
    const D3DShaderPass* applied_pass_ = nullptr;
    const ShaderLibraryRegistry* libraries_ = nullptr;
    std::vector<std::uint8_t> combined_;
    std::vector<VertexSource::Vertices> streams_;
};

} // namespace tvx::wd3d
