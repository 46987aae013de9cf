#pragma once
// The atom batcher: many copies of one small model drawn in few draws.
//
// A batched model instance (atombatcher::ModelInstance) hands each of its
// render atoms to an atom batcher instead of the device: one batcher per
// model geometry (or named instance group) and material, shared by every
// instance. During a render pass the batcher collects the atoms into
// batches of at most `capacity` instances; when the pass is flushed
// (AtomBatcherRegistry::render_batches) each batch is drawn as one atom
// whose geometry repeats the atom's vertices once per instance (the
// instance number in the fourth position component) and whose shader reads
// the per-instance values from the arrays of the batch's instance
// structure (InstanceParameters).
//
// The registry owns the instance structures and the batchers; one exists
// at a time. Instances reach it through the device they are drawn with
// (RenderDevice::atom_batchers), which the registry's owner hands it.
// Passes do not interleave: a renderer of another pass saves the current
// pass, sets its own, renders, flushes and restores it. Pass -1
// draws no batched instance. Batchers are keyed by the geometry accessor's
// address (never truncated) and the material name, so two meshes never
// share a batch; a geometry without vertices is never batched.

#include "render/instance_parameters.h"
#include "render/model.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tvx {

class GeometryAccessor;
class RenderDevice;
class XMLNode;
class AtomBatcherRegistry;
class DebugOptions;

namespace atombatcher {

class ModelInstance;

class AtomBatcher
{
  public:
    class Geometry : public GeometryProducer
    {
      public:
        explicit Geometry(AtomBatcher* owner) : owner(owner) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        AtomBatcher* owner;
    };
    class Indices : public IndexProducer
    {
      public:
        explicit Indices(AtomBatcher* owner) : owner(owner) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(std::uint32_t& kind, std::uint32_t& count) const override;
        void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;
        AtomBatcher* owner;
    };

    struct Batch;
    // One batch in one pass.
    struct RenderScope
    {
        // The parameter source of the batch's draw.
        class ShaderParameters : public ShaderParameterSource, public TransformSP
        {
          public:
            explicit ShaderParameters(RenderScope* scope) : scope(scope) {}
            RasterizerSP* rasterizer() override;
            TransformSP* transform() override { return this; }
            Texture* texture(std::uint32_t slot) override;
            CustomSP* custom() override { return &scope->parameters; }
            const Matrix4& world_matrix() const override { return Matrix4::identity(); }
            const Matrix4& view_matrix() const override;
            const Matrix4& projection_matrix() const override;
            RenderScope* scope;
        };

        explicit RenderScope(const InstanceParameters& structure) : parameters(structure) {}
        RenderScope(const RenderScope&) = delete;
        RenderScope& operator=(const RenderScope&) = delete;

        std::vector<RenderAtom*> instances;
        InstanceParameters parameters;
        RenderAtom* first_instance = nullptr;
        RenderAtom atom;
        ShaderParameters shader_parameters{this};
    };

    struct Batch
    {
        // Indexed by pass.
        std::vector<std::unique_ptr<RenderScope>> scopes;
    };

    // Takes a reference on the accessor. The atom's index range gives the
    // local vertices and indices.
    AtomBatcher(AtomBatcherRegistry& registry, const RenderAtom& atom, GeometryAccessor* accessor,
                const InstanceParameters& structure, std::int32_t capacity, script::idstring name);
    ~AtomBatcher();
    AtomBatcher(const AtomBatcher&) = delete;
    AtomBatcher& operator=(const AtomBatcher&) = delete;

    // Queues one atom for the pass; a full batch (or one whose textures
    // differ) sends it to the next, and a new batch is made when none
    // takes it.
    void add_instance(RenderAtom* atom, std::int32_t pass);
    // Draws the active batches of the pass and forgets them.
    void render(RenderDevice& device, std::int32_t pass);
    // Deletes every batch (the allocated instance count stays).
    void clear_batches();

    script::idstring template_name;
    const RenderTemplate* template_override = nullptr;
    const RenderTemplate* cached_template = nullptr;
    std::uint32_t cached_revision = 0;
    std::int32_t capacity = 1;
    GeometryAccessor* accessor = nullptr;
    InstanceParameters structure;
    std::uint32_t local_vertex_count = 0;
    std::uint32_t local_index_count = 0;
    std::vector<std::uint16_t> local_indices;
    std::vector<std::uint16_t> vertex_map;
    Geometry geometry{this};
    Indices indices{this};
    std::uint32_t allocated_instances = 0;
    AtomBatcherRegistry* registry = nullptr;
    std::vector<std::unique_ptr<Batch>> batches;
    std::vector<Batch*> active_batches;
    script::idstring name;

  private:
    bool add_to(Batch& batch, RenderAtom* atom, std::int32_t pass);
    void draw(RenderScope& scope, RenderDevice& device);
    bool compatible(RenderAtom* a, RenderAtom* b) const;
    bool template_looked_up_ = false;
    // Per pass, the first batch whose scope is not yet full: the batches
    // before it refuse every atom until the pass is flushed.
    std::vector<std::size_t> first_open_;
};

// A model whose atoms are drawn through atom batchers (one per atom); with
// no batchers it draws as a plain model.
class ModelInstance : public Model
{
  public:
    static constexpr std::uint32_t type_id_value = 0x62811e00;

    // A copy of the model (its atoms wired to their materials), with no
    // batchers yet.
    explicit ModelInstance(const Model& model);
    ModelInstance(const ModelInstance& other);
    ~ModelInstance() override = default;

    using Model::is_a;
    bool is_a(std::uint32_t id) const override { return id == type_id_value || Model::is_a(id); }
    std::uint32_t type_id() const override { return type_id_value; }
    Clonable* clone() const override { return new ModelInstance(*this); }
    void render(RenderDevice& device) override;
    // Queues every atom (without the clip-plane test) and has its batcher
    // draw the next flush with the template; with no batchers, as a model.
    void render_with(RenderDevice& device, const RenderTemplate* render_template);

    std::vector<AtomBatcher*> batchers;
    // What the batchers were asked for with, and the registry state they
    // belong to: batchers of a registry that was reset or replaced since
    // are gone, and the instance asks the current registry again.
    script::idstring structure_name;
    script::idstring group_name;
    std::uint64_t registry_generation = 0;

  private:
    // Steps shared by both renders: false when nothing is to be queued.
    bool prepare(const RenderDevice& device, float& depth);
    void refresh_batchers(RenderDevice& device);
};

} // namespace atombatcher

class AtomBatcherRegistry
{
  public:
    // Key: geometry accessor (null with a group), group name, material name.
    using Key = std::tuple<const GeometryAccessor*, script::idstring, script::idstring>;
    struct KeyLess
    {
        bool operator()(const Key& a, const Key& b) const;
    };

    // With no structures; a second registry while one exists throws
    // ErrorWithCStack.
    AtomBatcherRegistry();
    // Reads the instance-structure file through the virtual file system; a
    // missing or unreadable file gives no structures. The registry's console
    // command is registered with the debug options, when given.
    AtomBatcherRegistry(const std::string& file_path, DebugOptions* debug_options);
    ~AtomBatcherRegistry();
    AtomBatcherRegistry(const AtomBatcherRegistry&) = delete;
    AtomBatcherRegistry& operator=(const AtomBatcherRegistry&) = delete;

    // The registry, or null.
    static AtomBatcherRegistry* instance();

    // Reads the `instance_struct` children of a root element; a name that
    // is already known, and a structure refused by its reader, are dropped.
    void read_structures(const XMLNode& root);
    const atombatcher::InstanceParameters* structure(script::idstring name) const;

    // Gives the instance one batcher per atom; an unknown structure, an
    // instance without atoms or a geometry without vertices leaves it none.
    // The device gives the geometry accessor; null means the current one.
    void get_batcher(atombatcher::ModelInstance& instance, script::idstring structure_name,
                     script::idstring group, RenderDevice* device = nullptr);
    // Flushes the pending batchers for the current pass.
    void render_batches(RenderDevice& device);
    // Deletes every batcher (the instances must be given new ones).
    void reset();
    // Deletes every batcher's batches; the batchers stay.
    void clear_batches();
    // A pass number of a renderer's own.
    std::int32_t new_pass() { return ++pass_count; }
    // Changes whenever the batchers handed out so far are deleted (a reset)
    // and differs between registries, so that an instance can tell that its
    // batchers are gone.
    std::uint64_t generation() const { return generation_; }

    std::map<Key, std::unique_ptr<atombatcher::AtomBatcher>, KeyLess> batchers;
    std::vector<atombatcher::AtomBatcher*> pending;
    std::map<script::idstring, std::unique_ptr<atombatcher::InstanceParameters>> structures;
    std::int32_t pass_count = 0;
    std::int32_t current_pass = 0;

  private:
    std::uint64_t generation_ = 0;
};

} // namespace tvx
