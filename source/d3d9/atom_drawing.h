#pragma once
// The device's path from a render atom to the graphics layer: the render
// method chosen by technique and viewing distance (its fade value written
// into the atom's parameter source), the fixed-function vertex shader of the
// method's providers and the built-in pixel shader of its number, the vertex
// declaration of the atom's producers, the states through the state cache,
// and the draw.
//
// Vertices reach the layer through a VertexSource. The render device's is a
// DeviceBufferSource: each static or versioned producer in a vertex (or
// index) buffer of its own, dynamic ones appended to the frame's buffers;
// each producer of an atom is bound as its own stream, the declaration
// naming the stream and the types the buffer holds (packed ones for custom
// methods, plain floats for the fixed-function ones). Without a source the
// drawer keeps producer output in memory and hands the layer pointers into
// it, the streams laid side by side into one vertex. Either way every
// producer is drawn from its own layout through a declaration, whatever its
// usage, and indices must name vertices the producers have.

#include "d3d9/builtin_pixel_shaders.h"
#include "d3d9/custom_shaders.h"
#include "d3d9/fixed_function_shader.h"
#include "d3d9/resource_manager.h"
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
#include <string>
#include <utility>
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
    // A producer's vertices: in memory (`bytes`) or in a device buffer
    // (`buffer`, vertex 0 at byte `offset`).
    struct Vertices
    {
        const ChannelList* layout = nullptr;
        const std::uint8_t* bytes = nullptr;
        const plat::d3d9::Buffer* buffer = nullptr;
        std::uint32_t offset = 0;
        std::uint32_t stride = 0;
        std::uint32_t count = 0;
        // Set when the channels are packed as this compressor set says.
        const CompressorSet* compression = nullptr;
        // The fill `layout` belongs to (next_vertex_stamp), and where a
        // draw whose first stream these are keeps its declaration; 0 and
        // null for vertices that are described anew for every draw.
        std::uint64_t layout_stamp = 0;
        CachedDeclaration* declaration = nullptr;
    };
    // A producer's indices: in memory (`values`) or in a device buffer
    // (`buffer`, the producer's index 0 at index `start`), with the
    // largest value among them.
    struct Indices
    {
        const std::uint16_t* values = nullptr;
        const plat::d3d9::Buffer* buffer = nullptr;
        std::uint32_t start = 0;
        std::uint32_t count = 0;
        std::uint32_t max_value = 0;
    };
    virtual ~VertexSource() = default;
    // The producer's vertices for a draw that reads `needed` of them from
    // vertex 0; with `uncompressed` the channels keep their own types.
    // False when it has none.
    virtual bool vertices(GeometryProducer& producer, std::uint32_t needed, bool uncompressed, Vertices* out) = 0;
    // The producer's indices; false when it has none.
    virtual bool indices(IndexProducer& producer, Indices* out) = 0;
    // The producer is going away.
    virtual void forget(const void* producer) = 0;
    // Called before the streams of each draw are gathered.
    virtual void begin_draw() {}
    // After a gathering that failed: true when the streams should be
    // gathered once more (a later stream moved the earlier ones).
    virtual bool gather_again() { return false; }
};

// Producer output kept in memory.
class ProducedVertexMemory : public VertexSource
{
  public:
    // Largest output kept for one producer, in bytes.
    static constexpr std::uint64_t max_bytes = 256ull << 20;

    bool vertices(GeometryProducer& producer, std::uint32_t needed, bool uncompressed, Vertices* out) override;
    bool indices(IndexProducer& producer, Indices* out) override;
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
        std::uint64_t layout_stamp = 0;
        CachedDeclaration declaration;
        std::uint32_t count = 0;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint16_t> indices;
        std::uint16_t max_index = 0;
    };
    std::map<const void*, Entry> entries_;
};

// Producer output in the resource manager's device buffers: static and
// versioned producers in their own buffers (made once, refilled when the
// version moves; compressed unless a draw needs plain channels), dynamic
// ones appended to the per-frame buffers for every draw. A fill that fails
// (a buffer the layer cannot make or lock, a dynamic draw of more than
// 0xffff vertices) throws to whoever draws, as the buffers do.
class DeviceBufferSource : public VertexSource
{
  public:
    // `frame` is the device's presented-frame counter.
    DeviceBufferSource(D3DResourceManager& manager, const std::uint32_t* frame)
        : manager_(manager), frame_(frame)
    {}
    bool vertices(GeometryProducer& producer, std::uint32_t needed, bool uncompressed, Vertices* out) override;
    bool indices(IndexProducer& producer, Indices* out) override;
    void forget(const void*) override {}
    // Starts the streams of one draw. Its dynamic producers are appended
    // one behind the other; when a later one replaces the buffer, the
    // earlier ones went with the old buffer and the draw gathers its
    // streams again from the start of the new one.
    void begin_draw() override
    {
        dynamic_streams_ = 0;
        moved_ = false;
    }
    bool gather_again() override { return std::exchange(moved_, false); }

  private:
    D3DResourceManager& manager_;
    const std::uint32_t* frame_;
    // The channels of the dynamic appends of the current draw, in order.
    std::array<ChannelList, plat::d3d9::stream_count> dynamic_layouts_;
    std::uint32_t dynamic_streams_ = 0;
    // The dynamic buffer the draw's first dynamic stream went into.
    std::uint64_t dynamic_buffer_ = 0;
    bool moved_ = false;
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
    // Of those, the draws whose vertices came from device buffers.
    std::uint64_t buffer_draws = 0;
    std::uint64_t skipped = 0;

  private:
    // The atom's vertices and indices for a draw: either in memory (the
    // streams side by side in one vertex) or as device buffers, one stream
    // per producer.
    struct Prepared
    {
        const std::uint8_t* vertices = nullptr;
        std::uint32_t stride = 0;
        std::uint32_t needed = 0;
        const std::uint16_t* indices = nullptr;
        std::uint32_t declaration = 0;
        bool buffers = false;
        std::uint32_t stream_total = 0;
        plat::d3d9::StreamBinding streams[plat::d3d9::stream_count];
        const plat::d3d9::Buffer* index_buffer = nullptr;
        std::uint32_t start_index = 0;
    };
    // `uncompressed`: the draw needs the channels' own types.
    bool prepare(const RenderAtomBase& atom, const RenderAtom* indexed, bool uncompressed, Prepared* out);
    bool send_draw(const RenderAtomBase& atom, const RenderAtom* indexed, const Prepared& prepared);
    // The declaration kept with the first stream when it fits the streams
    // of this draw, else 0.
    std::uint32_t kept_declaration() const;
    // The declaration of the element list, found or made in the cache and
    // kept with the first stream.
    std::uint32_t find_declaration(const std::vector<plat::d3d9::VertexElement>& elements);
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
