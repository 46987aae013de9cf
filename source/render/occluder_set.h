#pragma once
// The occluder set: large solid objects that hide what lies behind them.
//
// Scene-model instances register their occluder objects (and get a handle
// back); once per frame, before the World draws, `update` picks for the
// current camera the registered objects that cover most of the screen (at
// most `maximum_occluders`, none farther than `far_distance`), joins
// neighbouring outlines and turns each into an occlusion volume: a front
// plane through the outline facing the camera and one plane through the
// camera and each outline edge. A bounding sphere on the inner side of
// every plane of one volume (n . c - d <= -r for each) is hidden.
//
// Handles stay valid through removals: entries are kept dense (a removal
// moves the last entry into the gap) and handles name slots that point at
// the entries. A handle that is out of range or not in use is ignored.

#include "render/occluder_outline.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <vector>

namespace tvx {
class Camera;
class Object3D;
} // namespace tvx

struct OccluderPlane
{
    tvx::Vector3 normal;
    float d = 0.0f;
};

// The registered occluder objects: dense entries, and one slot per handle.
class HandlePool
{
  public:
    struct Entry
    {
        tvx::Object3D* object = nullptr;
        std::uint32_t handle = 0;
        std::uint32_t owner_value = 0;
    };
    struct Slot
    {
        std::int32_t dense_index = 0;
        std::int32_t next_free = -1;
    };

    static constexpr std::int32_t no_free_slot = -2;

    // Registers an occluder object; the owner value is the caller's own.
    std::uint32_t add(tvx::Object3D* object, std::uint32_t owner_value);
    // Unregisters the occluder of the handle; an unknown handle is ignored.
    void remove(std::uint32_t handle);
    // The entry of a handle in use, or null.
    const Entry* find(std::uint32_t handle) const;

    std::vector<Entry> entries;
    std::vector<Slot> slots;
    std::int32_t free_head = no_free_slot;
    std::uint32_t used_slots = 0;
};

class OccluderSet
{
  public:
    std::uint32_t add(tvx::Object3D* object, std::uint32_t owner_value)
    {
        return pool.add(object, owner_value);
    }
    void remove(std::uint32_t handle) { pool.remove(handle); }

    // Rebuilds the volumes for the camera (drawing debug lines when asked).
    void update(tvx::Camera& camera);

    // 0 when the first `count` volumes hold an entire sphere in one of them,
    // 1 when the sphere is partly inside one of them, 2 when it is visible.
    int classify(const tvx::Vector3& centre, float radius, std::size_t count) const;
    int classify(const tvx::Vector3& centre, float radius) const
    {
        return classify(centre, radius, volumes.size());
    }
    // True when one volume holds the whole sphere.
    bool hides(const tvx::Vector3& centre, float radius) const { return classify(centre, radius) == 0; }

    float far_distance = 18000.0f;
    float merge_depth_range = 15000.0f;
    std::uint32_t maximum_occluders = 10;
    HandlePool pool;
    std::vector<std::vector<OccluderPlane>> volumes;
    bool debug_drawing = false;
    tvx::Camera* camera = nullptr;

    // The merged outlines of the last update, largest first.
    const std::vector<OccluderOutline>& outlines() const { return outlines_; }

  private:
    std::vector<OccluderOutline> outlines_;
};
