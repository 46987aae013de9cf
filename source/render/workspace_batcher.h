#pragma once
// The GUI's atom batcher: a render device that stands in for the real one
// while the workspaces render, collects their atoms, and then draws runs of
// compatible atoms as single batches whose vertices are moved into world
// space on the CPU.
//
// Collected atoms are sorted stably by distance (further first) and, at
// equal distance, by their slot-0 texture (later-made textures first). A
// run joins one batch while the atoms share the render template, the slot-0
// texture, the view and projection matrices and the vertex layout; a batch
// is drawn with its first atom's rasterizer settings and textures, with an
// identity world matrix. Only unindexed triangle lists whose first producer
// writes at least 3 vertices a primitive are batched; every other atom goes
// to the real device as it is. A batch holds at most 0xffff vertices.
//
// Transformed vertices are cached per geometry producer with the producer's
// instance id and version, the world matrix and the batch that used them,
// so unchanged objects cost one copy per frame; a batch whose atoms and
// cache entries are all unchanged keeps its vertices and is drawn again
// without a refill. Cache entries of producers not drawn for a while are
// dropped; `clear` drops them all (the GUI calls it before it destroys a
// workspace).

#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "utility/math/matrix4.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {

class AtomBatcher : public EmptyRenderDevice
{
  public:
    static constexpr std::uint32_t max_batch_vertices = 0xffff;

    // Vertex stride and the byte offset of the position (-1: none).
    struct VertexLayout
    {
        std::uint32_t stride = 0;
        std::int32_t position_offset = -1;
        friend bool operator==(const VertexLayout&, const VertexLayout&) = default;
    };

    struct Entry
    {
        const RenderAtomBase* atom = nullptr;
        bool batchable = false;
        VertexLayout layout;
        // Creation serial of the slot-0 texture (0 without one).
        std::uint64_t texture_serial = 0;
        Texture* texture = nullptr;
    };

    struct Batch;

    // Identity world matrix; the prototype's view, projection, rasterizer
    // and textures.
    class BatchParameters : public ShaderParameterSource, public TransformSP
    {
      public:
        explicit BatchParameters(Batch* batch) : batch(batch) {}
        RasterizerSP* rasterizer() override;
        TransformSP* transform() override { return this; }
        Texture* texture(std::uint32_t slot) override;
        const Matrix4& world_matrix() const override { return Matrix4::identity(); }
        const Matrix4& view_matrix() const override;
        const Matrix4& projection_matrix() const override;
        Batch* batch;
    };

    class BatchProducer : public GeometryProducer
    {
      public:
        explicit BatchProducer(Batch* batch) : batch(batch) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        Batch* batch;
    };

    struct Batch
    {
        Batch(AtomBatcher* owner, const RenderAtomBase* first);
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        BatchProducer producer{this};
        RenderAtom atom;
        const RenderAtomBase* prototype = nullptr;
        std::vector<const RenderAtomBase*> atoms;
        VertexLayout layout;
        std::uint32_t vertex_count = 0;
        BatchParameters parameters{this};
        AtomBatcher* batcher;
    };

    struct VertexCacheEntry
    {
        bool valid = false;
        std::uint32_t version = 0;
        std::vector<std::uint8_t> buffer;
        Matrix4 matrix;
        const Batch* batch = nullptr;
        std::uint32_t instance_id = 0;
        std::uint64_t last_render = 0;
    };

    AtomBatcher() = default;
    ~AtomBatcher() override;
    AtomBatcher(const AtomBatcher&) = delete;
    AtomBatcher& operator=(const AtomBatcher&) = delete;

    // Collecting: an unindexed atom is kept for batching (or, when it cannot
    // be batched, passed to the target at once); an indexed atom goes to the
    // target at once.
    void submit_atom(const RenderAtomBase& atom) override;
    void submit_atom_indexed(const RenderAtom& atom) override;

    // Sorts, groups and draws the collected atoms on the device, then
    // forgets them. Nothing is drawn when nothing was collected.
    void render(RenderDevice& device);
    // Drops every vertex cache entry.
    void clear();
    // The device's clear of render targets, which does nothing here.
    using EmptyRenderDevice::clear;

    static VertexLayout vertex_layout(const RenderAtomBase& atom);

    std::vector<Entry> entries;
    std::vector<std::unique_ptr<Batch>> batch_pool;
    std::uint32_t used_batches = 0;
    RenderDevice* target = nullptr;
    std::map<const GeometryProducer*, VertexCacheEntry> vertex_cache;
    std::uint32_t refills = 0;
    std::uint32_t uncached_copies = 0;

  private:
    friend class BatchProducer;
    bool can_join(const Entry& e, const Batch& batch) const;
    bool cache_current(const GeometryProducer* producer, const Matrix4& world, const Batch& batch);
    bool batch_unchanged(Batch& batch, std::size_t at);
    void copy_transformed(GeometryProducer* producer, std::uint8_t* destination, std::uint32_t n,
                          const VertexLayout& layout, const Matrix4& world, const Batch& batch);
    void start_batch(Batch& batch, const Entry& first);

    ChannelList scratch_channels_;
    std::uint64_t render_count_ = 0;
};

} // namespace tvx
