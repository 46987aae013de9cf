/*
 * Keeps the registered occluders in a handle pool and rebuilds, for one camera, the volumes that
 * spheres are tested against. update runs in stages: it selects the largest outlines, merges those
 * that join well, sorts them by area and turns each into planes through the camera. classify reads
 * only the resulting volumes, so adding, removing or moving an object has no effect on it until
 * the next update. Volumes and outlines share their order, largest area first, which gives the
 * count argument of classify its meaning.
 */
#include "render/occluder_set.h"

#include "render/line_object.h"
#include "scene/camera.h"
#include "scene/object3d.h"

#include <algorithm>
#include <cmath>

using tvx::Camera;
using tvx::Object3D;
using tvx::Vector3;

namespace {

struct ScoredOccluderOutline
{
    OccluderOutline outline;
    float area = 0.0f;
};

float occluder_extent_x(const OccluderOutline& o)
{
    float low = o.points[0].x, high = o.points[0].x;
    for (const Vector3& p : o.points) {
        low = std::min(low, p.x);
        high = std::max(high, p.x);
    }
    return high - low;
}

// Relies on P0 being the topmost point and P3 the bottommost.
float occluder_extent_y(const OccluderOutline& o)
{
    return o.points[3].y - o.points[0].y;
}

void draw_occluder_outline(const Camera& camera, const OccluderOutline& outline, std::uint32_t colour)
{
    tvx::LineObject3D* lines = tvx::global_line_object(0);
    if (lines == nullptr)
        return;
    for (int i = 0; i < 6; ++i)
        lines->add_line(camera.screen_to_world(outline.points[i]),
                        camera.screen_to_world(outline.points[(i + 1) % 6]), colour);
}

void draw_occluder_box(const Object3D& object)
{
    tvx::LineObject3D* lines = tvx::global_line_object(0);
    if (lines == nullptr)
        return;
    const tvx::BoundingVolume& v = object.bounding_volume();
    Vector3 c[8];
    for (int i = 0; i < 8; ++i)
        c[i] = object.world.transform_point(
            {(i & 1) ? v.max.x : v.min.x, (i & 2) ? v.max.y : v.min.y, (i & 4) ? v.max.z : v.min.z});
    // Corner numbers carry one bit per axis, so each edge joins two numbers that differ in a
    // single bit: 1 and 3 differ in the y bit.
    static constexpr int edges[12][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {4, 5}, {5, 7},
                                         {7, 6}, {6, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (const auto& e : edges)
        lines->add_line(c[e[0]], c[e[1]], 0xFF660000u);
}

} // namespace

// Reuses the most recently freed slot before growing. A removed handle's number can therefore come
// back for another object, so callers must drop it after removal.
std::uint32_t HandlePool::add(Object3D* object, std::uint32_t owner_value)
{
    std::uint32_t handle;
    if (free_head >= 0) {
        handle = static_cast<std::uint32_t>(free_head);
        free_head = slots[handle].next_free;
    } else {
        handle = static_cast<std::uint32_t>(slots.size());
        slots.push_back({});
    }
    slots[handle].dense_index = static_cast<std::int32_t>(entries.size());
    // -1 marks a slot in use. The free list ends in no_free_slot, -2, so that its last slot is not
    // mistaken for a used one.
    slots[handle].next_free = -1;
    ++used_slots;
    entries.push_back({object, handle, owner_value});
    return handle;
}

void HandlePool::remove(std::uint32_t handle)
{
    // A handle never given out, or already removed, would put one slot on
    // the free list twice or break the dense entries.
    if (handle >= slots.size() || slots[handle].next_free != -1)
        return;
    // With handles 0, 1 and 2 in order, removing 0 moves the entry of 2 to index 0, and slot 2 is
    // then pointed there; handle 2 stays good.
    const std::int32_t d = slots[handle].dense_index;
    entries[std::size_t(d)] = entries.back();
    entries.pop_back();
    --used_slots;
    slots[handle].next_free = free_head;
    free_head = static_cast<std::int32_t>(handle);
    // When the removed entry was the last one, nothing moved and no slot needs correcting.
    if (std::size_t(d) < entries.size())
        slots[entries[std::size_t(d)].handle].dense_index = d;
}

// The pointer goes into the entries vector, so an add or remove may invalidate it or leave another
// entry there.
const HandlePool::Entry* HandlePool::find(std::uint32_t handle) const
{
    if (handle >= slots.size() || slots[handle].next_free != -1)
        return nullptr;
    return &entries[std::size_t(slots[handle].dense_index)];
}

void OccluderSet::update(Camera& new_camera)
{
    camera = &new_camera;
    const Vector3 eye = new_camera.world.translation();

    // Selection: the largest outlines first, at most maximum_occluders.
    std::vector<ScoredOccluderOutline> selected;
    const float far_squared = far_distance * far_distance;
    for (const HandlePool::Entry& entry : pool.entries) {
        if (entry.object == nullptr)
            continue;
        // Distance is taken to the object's origin, not to its box.
        if ((entry.object->world.translation() - eye).length_squared() > far_squared)
            continue;
        if (debug_drawing)
            draw_occluder_box(*entry.object);
        const OccluderOutline outline = tvx::build_occluder_outline(new_camera, *entry.object);
        if (!outline.valid)
            continue;
        const float area = tvx::outline_screen_area(outline);
        if (!(area > 0.0f))
            continue;
        // The empty check covers a maximum of 0, where back() would have no element.
        if (selected.size() >= maximum_occluders && (selected.empty() || area < selected.back().area))
            continue;
        // Inserting before the first smaller area keeps the list in descending order, ties in
        // arrival order: 3 into 5, 3, 1 gives 5, 3, 3, 1.
        auto at = std::find_if(selected.begin(), selected.end(),
                               [area](const ScoredOccluderOutline& kept) { return kept.area < area; });
        selected.insert(at, {outline, area});
        if (selected.size() > maximum_occluders)
            selected.pop_back();
    }

    // Merging neighbours.
    std::vector<ScoredOccluderOutline> queue = std::move(selected);
    std::vector<ScoredOccluderOutline> merged;
    std::size_t front = 0;
    std::vector<bool> taken(queue.size(), false);
    while (front < queue.size()) {
        if (taken[front]) {
            ++front;
            continue;
        }
        ScoredOccluderOutline a = queue[front];
        taken[front] = true;
        // Fixed before any join, because a joined outline takes the farther depth. Starting at
        // 1000 with a range of 15000, the limit stays 16000 however many neighbours are added.
        const float first_depth = a.outline.points[0].z;
        bool joined_one = true;
        // After a join the scan starts over, since the grown outline may now fit one that was
        // turned down before. Each join takes an entry, so the loop ends.
        while (joined_one) {
            joined_one = false;
            for (std::size_t i = front + 1; i < queue.size(); ++i) {
                if (taken[i])
                    continue;
                const ScoredOccluderOutline& b = queue[i];
                if (!(b.outline.points[0].z <= first_depth + merge_depth_range))
                    continue;
                const OccluderOutline m = tvx::join_outlines(a.outline, b.outline);
                if (!m.valid)
                    continue;
                const float mx = occluder_extent_x(m), my = occluder_extent_y(m);
                // join_outlines trims to the crossings, so a join can be smaller than its parts;
                // it must keep 80 percent of both extents.
                if (!(mx >= 0.8f * occluder_extent_x(a.outline) &&
                      mx >= 0.8f * occluder_extent_x(b.outline) &&
                      my >= 0.8f * occluder_extent_y(a.outline) && my >= 0.8f * occluder_extent_y(b.outline)))
                    continue;
                const float area = tvx::outline_screen_area(m);
                // A join may cost a little area: from 0.40 it must stay above 0.38.
                if (!(area > 0.95f * a.area))
                    continue;
                a.outline = m;
                a.area = area;
                taken[i] = true;
                joined_one = true;
                break;
            }
        }
        merged.push_back(a);
        ++front;
    }
    // Joins change areas, so the order from the selection no longer holds.
    std::stable_sort(
        merged.begin(), merged.end(),
        [](const ScoredOccluderOutline& x, const ScoredOccluderOutline& y) { return x.area > y.area; });
    outlines_.clear();
    for (std::size_t i = 0; i < merged.size(); ++i) {
        outlines_.push_back(merged[i].outline);
        if (debug_drawing)
            draw_occluder_outline(new_camera, merged[i].outline, i < 2 ? 0xFFFFFF00u : 0xFFFF0000u);
    }

    // Volumes.
    volumes.clear();
    const Vector3 towards_viewer = new_camera.world.row(2);
    for (const OccluderOutline& outline : outlines_) {
        std::vector<OccluderPlane> planes;
        Vector3 world[6];
        Vector3 centre;
        for (int i = 0; i < 6; ++i) {
            world[i] = new_camera.screen_to_world(outline.points[i]);
            centre += world[i];
        }
        centre = centre / 6.0f;
        // The front plane faces the viewer, so points behind the outline have a negative distance.
        planes.push_back({towards_viewer, towards_viewer.dot(centre)});
        for (int i = 0; i < 6; ++i) {
            const Vector3& p = world[i];
            const Vector3& q = world[(i + 1) % 6];
            // The plane through the camera and one edge. The walking order P0 to P5 sets the side
            // the normal points to, and classify counts the negative side as inside.
            Vector3 n = (eye - p).cross(q - p);
            // Coinciding points give a product near zero, which has no direction to normalize;
            // that edge adds no plane.
            if (std::fabs(n.x) <= 0.1f && std::fabs(n.y) <= 0.1f && std::fabs(n.z) <= 0.1f)
                continue;
            n = n.normalized(0.0001f);
            planes.push_back({n, n.dot(p)});
        }
        volumes.push_back(std::move(planes));
    }
}

int OccluderSet::classify(const Vector3& centre, float radius, std::size_t count) const
{
    count = std::min(count, volumes.size());
    bool partly = false;
    for (std::size_t v = 0; v < count; ++v) {
        bool holds = true;
        bool clear_of = false;
        for (const OccluderPlane& plane : volumes[v]) {
            // Signed distance to the plane. For radius 10, -12 is fully inside, -5 straddles the
            // plane and 12 is clear of the volume.
            const float s = plane.normal.dot(centre) - plane.d;
            if (!(s <= -radius))
                holds = false;
            if (s > radius)
                clear_of = true;
        }
        if (holds)
            return 0;
        // Being clear of no single plane does not prove an overlap; a sphere near a corner of the
        // volume can also give 1.
        if (!clear_of)
            partly = true;
    }
    return partly ? 1 : 2;
}
