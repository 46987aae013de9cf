#pragma once
// Shadow casters: the drawable node that draws one model's stencil shadow
// volume for one light. A caster refers to its model, the model's edge
// list, its triangle normals and the geometry and index producers whose
// triangles cast the shadow (none owned). The volume itself is made by a
// shadow method chosen at run time by kind: 0 finds the silhouette on the
// CPU (SilhouetteFindingShadowMethod), 1 lets the vertex shader extrude
// edge geometry built once (ShaderShadowMethod).
//
// A caster owns the method it installed. A caster without method draws
// nothing. A copy made by cloning never draws with its source's volume: a
// method that cannot be copied is replaced by a fresh one of its own.

#include "render/renderable.h"
#include "scene/object3d.h"

#include <cstdint>

namespace tvx {

class Edges;
class GeometryProducer;
class IndexProducer;
class Light;
class Model;
class ObjectFactoryRegistry;
class RenderDevice;
class RenderSettings;
class ShadowCaster;
class TriangleNormals;

namespace type_ids {
inline constexpr std::uint32_t shadow_caster = 0x21421908;
} // namespace type_ids

class ShadowMethod : public Clonable
{
  public:
    explicit ShadowMethod(ShadowCaster* caster) : caster(caster) {}
    ~ShadowMethod() override = default;

    void collect_clone_dependencies(DependentSet& set) override;
    void patch_clone_references(const CloneMapping& mapping) override;

    // Prepares the method for its caster; answers whether it can be drawn.
    virtual bool setup() = 0;
    // Draws the volume for the current frame.
    virtual void render(RenderDevice& device) = 0;
    // 0 for the silhouette method, 1 for the shader method.
    virtual std::int32_t kind() const = 0;

    ShadowCaster* caster = nullptr;
};

class ShadowCaster : public RenderableObject3D, public Renderable
{
  public:
    static constexpr std::int32_t silhouette_kind = 0;
    static constexpr std::int32_t shader_kind = 1;

    ShadowCaster() = default;
    // The node part and the five references; the method pointer is copied
    // (the clone protocol maps it); neither ready nor owning.
    ShadowCaster(const ShadowCaster& other);
    ShadowCaster& operator=(const ShadowCaster&) = delete;
    ~ShadowCaster() override;

    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::shadow_caster || RenderableObject3D::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::shadow_caster; }

    // Installs a new method of the kind (deleting an owned one it replaces)
    // and answers its setup. Any other kind keeps the current method, sets
    // it up again and answers that (false without a method).
    bool set_shadow_method(const std::int32_t& kind);
    // Hands the device to the method while the caster is visible.
    void render(RenderDevice& device) override;

    // Payload: that of a node, then the reference ids of geometry, indices,
    // model, edges and triangle normals.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.geometry);
        visit(self.indices);
        visit(self.model);
        visit(self.edges);
        visit(self.triangle_normals);
    }
    // Unlike a plain node, a caster loaded below a parent takes only its
    // parent slot: the parent does not list it among its children, and its
    // world transform is left for its update.
    void after_load() override;
    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new ShadowCaster(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;
    void finish_clone() override;
    void collect_references(std::vector<Object3D*>& out) override;

    // Whether the volume `model` casts from `light` can reach the view of
    // the record's camera (true when there is no record or no camera).
    static bool shadow_volume_visible(const Model& model, const Light& light, const RenderSettings* settings);
    // The record's global light, else the first light of the caster's light
    // selection, else null.
    static Light* shadow_light(const ShadowCaster& caster, const RenderSettings* settings);

    Model* model = nullptr;
    Edges* edges = nullptr;
    TriangleNormals* triangle_normals = nullptr;
    GeometryProducer* geometry = nullptr;
    IndexProducer* indices = nullptr;
    bool ready = false;
    bool owns_method = false;
    ShadowMethod* method = nullptr;
};

// Registers the caster's factory and that of edge lists.
void register_shadow_types(ObjectFactoryRegistry& registry);

} // namespace tvx
