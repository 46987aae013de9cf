#pragma once
// A geometry that lays the vertices of a model onto whatever lies under
// them in the physics world. Every vertex of the source geometry whose
// weight (the lowest byte of its colour word, 255 = 1.0) is below 1 casts
// one ray along `down` through its world position, from B behind it to
// B + F beyond it; where the ray hits, the vertex is pulled towards the hit
// point lifted by the floating height h, in proportion 1 - weight.
//
// - The merged positions go into the output store (one three-float position
//   channel). The raycaster's own geometry is kept as a copy of the source
//   with those positions in place of the source's, so a producer reading it
//   sees every channel of the source and the merged shape.
// - A source without a three-float position channel or a colour channel, or
//   without vertex data, is copied through unchanged and casts no ray.
// - The model's world matrix is inverted as a rigid transform: its scale is
//   not undone.

#include "scene/geometry.h"
#include "script/strings/id_string.h"
#include "utility/math/vector3.h"

#include <cstdint>

namespace tvx {

class Object3D;
class SphereCaster;

// The settings of one "merge_patch" element (engine units).
struct MergePatchParameters
{
    script::idstring object;
    float traceback_distance = 1000.0f;
    float traceforward_distance = 1000.0f;
    float floating_height = 20.0f;
};

class GeometryRaycaster : public Geometry
{
  public:
    // Nothing is owned: the model, the source and the parameters outlive the
    // raycaster.
    GeometryRaycaster(Object3D* model, Geometry* source, const MergePatchParameters* parameters,
                      const Vector3& down);
    GeometryRaycaster(const GeometryRaycaster&) = default;

    // Recomputes every output position (all vertices, every call).
    void update();

    // The source geometry goes with the raycaster; a clone keeps the model,
    // the parameters, the down direction, the channel indices and the
    // output layout, and refers to the clone of the source.
    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new GeometryRaycaster(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;

    // The ray-cast service the rays go through; null hits nothing.
    SphereCaster* caster = nullptr;

    Geometry* source() const { return source_; }
    Object3D* model() const { return model_; }
    const Vector3& down() const { return down_; }
    int position_channel() const { return position_channel_; }
    int colour_channel() const { return colour_channel_; }
    const Geometry& output() const { return output_; }
    // Rays cast by the last update.
    std::uint32_t rays_cast() const { return rays_cast_; }

  private:
    // Copies the source's layout and data into this geometry's own.
    void mirror_source();
    bool source_usable() const;

    const MergePatchParameters* parameters_ = nullptr;
    Geometry* source_ = nullptr;
    Object3D* model_ = nullptr;
    Vector3 down_;
    int position_channel_ = -1;
    int colour_channel_ = -1;
    Geometry output_;
    std::uint32_t rays_cast_ = 0;
};

} // namespace tvx
