#pragma once
// Model instance groups: one model drawn many times in a single draw, each
// copy placed by its own world matrix. The group copies the model's
// vertices and 16-bit indices once; at every render the device produces a
// vertex buffer in which the copy is repeated once per instance, transformed
// on the CPU by that instance's matrix (positions, and normals and tangent
// frames where the template needs them), and an index list that repeats the
// copied indices offset to each instance's vertices.
//
// The matrices belong to the users: they attach instance sets (lists of
// matrices they keep up to date) and detach them before the sets go away.
// Instances beyond what 16-bit indices can address are not drawn. The whole
// model is drawn with the material and template of its first atom.

#include "render/renderable.h"
#include "scene/geometry.h"
#include "scene/object3d.h"
#include "scene/render_atom.h"

#include <cstdint>
#include <vector>

namespace tvx {

class Model;

class ModelInstanceGroup : public RenderableObject3D, public Renderable
{
  public:
    using InstanceSet = std::vector<Matrix4>;

    // The repeated, transformed vertices; produced again at every render.
    class Geometry : public GeometryProducer
    {
      public:
        explicit Geometry(ModelInstanceGroup* group) : group(group) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

        ModelInstanceGroup* group;
    };

    // The repeated indices; produced for every draw.
    class GIndices : public IndexProducer
    {
      public:
        explicit GIndices(ModelInstanceGroup* group) : group(group) {}
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        void description(std::uint32_t& kind, std::uint32_t& count) const override;
        void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;

        ModelInstanceGroup* group;
    };

    // Takes the model out of its scene graph (its world matrix becomes the
    // identity) and copies its first atom, vertices and indices. A model
    // without atoms or vertex data, or a call without a render device,
    // throws ErrorWithCStack naming the model.
    explicit ModelInstanceGroup(Model& model);
    ModelInstanceGroup(const ModelInstanceGroup&) = delete;
    ModelInstanceGroup& operator=(const ModelInstanceGroup&) = delete;
    ~ModelInstanceGroup() override;

    // Appends a set (not owned; it must stay alive while attached).
    void add_instances(const InstanceSet* set);
    // Removes the first occurrence of the set; a set that is not attached
    // changes nothing.
    void remove_instances(const InstanceSet* set);
    void render(RenderDevice& device) override;
    Clonable* clone() const override { return nullptr; }

    // The instances drawn: all matrices of the attached sets, capped so
    // that every index fits 16 bits.
    std::uint32_t instance_count() const;
    // The matrix of instance k (k below instance_count).
    const Matrix4& instance(std::uint32_t k) const;

    tvx::Geometry vertex_copy;
    std::vector<const InstanceSet*> instance_sets;
    Geometry geometry_producer{this};
    GIndices index_producer{this};
    std::uint32_t cached_revision = 0;
    RenderAtom atom;
    Model* source_model = nullptr;
    std::vector<std::uint16_t> index_copy;

  private:
    bool templates_resolved_ = false;
};

} // namespace tvx
