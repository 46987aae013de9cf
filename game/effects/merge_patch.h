#pragma once
// Merge patches: a patch model of a scene model that follows the ground
// under it. The model's atoms all draw through one hook producer, a copy of
// the first atom's normal-managing or texture-space producer whose source
// geometry is a GeometryRaycaster; before each production the raycaster
// re-traces the vertices, so normals and tangent frames follow the merged
// shape.
//
// - A model without atoms, or whose first atom has no producer, is left
//   untouched and gets no merge patch.
// - Destroying a merge patch gives every atom its producers back, so the
//   model never draws through a dead hook. The model must outlive it.
// - The hook carries the instance id of the producer it copies (and still
//   takes one number from the producers' counter), but no device record:
//   its vertices differ from the producer's, so it is uploaded for itself.

#include "effects/geometry_raycaster.h"
#include "scene/derived_producers.h"
#include "scene/persistent_object.h"

#include <memory>
#include <vector>

namespace tvx {

class Model;
class XMLNode;
struct RenderAtom;

namespace merge_patch_detail {
// Takes one number from the producers' instance-id counter.
struct CounterTick : InstanceIdObject<GeometryProducer>
{
};
} // namespace merge_patch_detail

// A copy of a producer of kind T (NormalManagingGP or TextureSpaceGP) that
// lets its source geometry, a GeometryRaycaster, re-trace before producing.
template <class T> class GeometryProducerWrapper : public T
{
  public:
    explicit GeometryProducerWrapper(const T& producer) : T(producer)
    {
        merge_patch_detail::CounterTick tick;
        (void)tick;
        this->device_object = nullptr;
    }
    GeometryProducerWrapper(const GeometryProducerWrapper&) = default;

    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        if (auto* raycaster = dynamic_cast<GeometryRaycaster*>(this->geometry))
            raycaster->update();
        T::produce(destination, first, count);
    }
    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new GeometryProducerWrapper(static_cast<const T&>(*this), 0); }
    void patch_clone_references(const CloneMapping& mapping) override;

  private:
    // A clone: T's copy, device record included, no counter tick.
    GeometryProducerWrapper(const T& producer, int) : T(producer) {}
};

class MergePatch : public PersistentObject
{
  public:
    // Reads a "merge_patch" element: "object", "traceback_distance",
    // "traceforward_distance", "floating_height"; absent values keep their
    // defaults. False (record untouched) for an element without "object".
    static bool load_parameters(MergePatchParameters& record, const XMLNode& element);

    // Hooks the model. Null for a model without atoms or producers; throws
    // ErrorWithCStack "[MergePatch] Trying to hook unsupported geometry
    // producer." when the first producer is of another kind (the model is
    // then unchanged).
    static std::unique_ptr<MergePatch> create(Model& model, const Vector3& down,
                                              const MergePatchParameters& parameters);
    ~MergePatch() override;
    MergePatch(const MergePatch&) = delete;
    MergePatch& operator=(const MergePatch&) = delete;

    Model* model() const { return model_; }
    const MergePatchParameters& parameters() const { return *parameters_; }
    GeometryRaycaster* raycaster() const { return raycaster_.get(); }
    GeometryProducer* hook() const { return hook_.get(); }

  private:
    MergePatch() = default;

    Model* model_ = nullptr;
    const MergePatchParameters* parameters_ = nullptr;
    std::unique_ptr<GeometryRaycaster> raycaster_;
    std::unique_ptr<GeometryProducer> hook_;
    // The producer lists the atoms had (atoms, then full atoms).
    std::vector<std::vector<GeometryProducer*>> saved_;
};

} // namespace tvx
