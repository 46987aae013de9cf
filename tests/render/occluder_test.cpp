/*
 * Checks how boxes become six-point screen outlines, how outlines are measured and joined, and how
 * a set turns them into volumes that hide what lies behind. The outline tests call the free
 * functions directly, with a real camera or with hand-made rectangles. The set tests go through
 * add, update and classify, where update must run again after a box or camera moves. Handles from
 * the pool are tested apart, as they have to outlast changes in the packed entries.
 */
#include "render/occluder_outline.h"
#include "render/occluder_set.h"
#include "scene/camera.h"
#include "scene/object3d.h"

#include <gtest/gtest.h>

#include <cmath>

using tvx::Vector3;

namespace {

// A node with a box.
class OccluderBox : public tvx::Object3D
{
  public:
    // Makes a cube reaching half to each side of the node. The tree is updated here so that the
    // box is in place before an outline is built from it.
    OccluderBox(const Vector3& position, float half)
    {
        volume.min = {-half, -half, -half};
        volume.max = {half, half, half};
        volume.flags = tvx::BoundingVolume::box_valid;
        set_local_position(position);
        update_tree();
    }
    const tvx::BoundingVolume& bounding_volume() const override { return volume; }
    // Public so that a test can stretch the box after construction, as the tall one below does.
    tvx::BoundingVolume volume;
};

// A camera at `eye` looking along +Y with Z up on the screen.
void look_along_y(tvx::Camera& camera, const Vector3& eye)
{
    camera.local = tvx::Matrix4::identity();
    camera.local.set_row(0, {1, 0, 0});
    camera.local.set_row(1, {0, 0, 1});
    // The third row points backwards, so (0, -1, 0) makes the camera look along +Y. It is also the
    // cross product of the first two rows, which keeps the axes right-handed.
    camera.local.set_row(2, {0, -1, 0});
    camera.local.set_translation(eye);
    // The matrix is written directly, so the node is marked dirty by hand before the update.
    camera.dirty = true;
    camera.update_tree();
}

// An axis-aligned rectangle as an outline (P0 and P3 at the middle of the
// top and bottom edges).
OccluderOutline rectangle(float left, float right, float top, float bottom, float depth = 10.0f)
{
    OccluderOutline o;
    const float mid = 0.5f * (left + right);
    // Points run from the top middle through the right side to the bottom and back up the left.
    // Screen y grows downwards, so top is the smaller number.
    o.points[0] = {mid, top, depth};
    o.points[1] = {right, top, depth};
    o.points[2] = {right, bottom, depth};
    o.points[3] = {mid, bottom, depth};
    o.points[4] = {left, bottom, depth};
    o.points[5] = {left, top, depth};
    o.valid = true;
    return o;
}

} // namespace

TEST(OccluderOutline, BuildRefusesTiltedScaledAndSurroundingBoxes)
{
    tvx::Camera camera;
    look_along_y(camera, {0, 0, 0});
    struct Case
    {
        const char* what;
        Vector3 z_axis;
        float scale;
        Vector3 position;
        bool valid;
    };
    // Keeps the tilted axis at unit length (0.724 squared plus 0.69 squared is 1), so the case
    // fails for its tilt and not for its scale.
    const float tilt_y = std::sqrt(1.0f - 0.69f * 0.69f);
    const Case cases[] = {
        {"upright", {0, 0, 1}, 1.0f, {0, 50, 0}, true},
        {"tilted to 0.69", {0, tilt_y, 0.69f}, 1.0f, {0, 50, 0}, false},
        {"scaled by 1.02", {0, 0, 1}, 1.02f, {0, 50, 0}, false},
        {"scaled by 1.005", {0, 0, 1}, 1.005f, {0, 50, 0}, true},
        // The camera stands inside, less than one unit from the far side:
        // pushing the near side one unit ahead leaves no box.
        {"camera inside", {0, 0, 1}, 1.0f, {0, -4.5f, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OccluderBox box(c.position, 5.0f);
        const Vector3 z = c.z_axis;
        const Vector3 x{1, 0, 0};
        // Built from the other two so that the three axes stay perpendicular when z is tilted; for
        // the upright case this gives (0, 1, 0).
        const Vector3 y = z.cross(x);
        box.local.set_row(0, x * c.scale);
        box.local.set_row(1, y * c.scale);
        box.local.set_row(2, z * c.scale);
        box.dirty = true;
        box.update_tree();
        // The camera-inside box spans y from -9.5 to 0.5, so its far side is just half a unit
        // ahead of the camera.
        EXPECT_EQ(tvx::build_occluder_outline(camera, box).valid, c.valid);
    }
}

TEST(OccluderOutline, BoxSeenFromTheFront)
{
    tvx::Camera camera;
    look_along_y(camera, {0, 0, 0});
    OccluderBox box({0, 50, 0}, 5.0f);
    const OccluderOutline o = tvx::build_occluder_outline(camera, box);
    ASSERT_TRUE(o.valid);
    // The near face's corners (depth 45), every depth the farthest (55).
    const Vector3 corner = camera.world_to_screen({5, 45, 5});
    // The corner is above the centre and its screen y is negative, so b is negated to give a
    // positive half-height. The face is then 2a wide and 2b high, hence the area of 4ab.
    const float a = corner.x, b = -corner.y;
    const Vector3 expected[6] = {{0, -b, 55}, {a, -b, 55}, {a, b, 55}, {0, b, 55}, {-a, b, 55}, {-a, -b, 55}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(o.points[i].x, expected[i].x, 1e-5f);
        EXPECT_NEAR(o.points[i].y, expected[i].y, 1e-5f);
        EXPECT_NEAR(o.points[i].z, expected[i].z, 1e-4f);
    }
    EXPECT_NEAR(tvx::outline_screen_area(o), 4 * a * b, 1e-4f);
}

TEST(OccluderOutline, ScreenAreas)
{
    struct Case
    {
        const char* what;
        OccluderOutline outline;
        float area;
    };
    // Has the same points as the first case, so the expected 0 can come from the valid flag alone.
    OccluderOutline invalid = rectangle(-0.5f, 0.5f, -0.5f, 0.5f);
    invalid.valid = false;
    const Case cases[] = {
        {"inside", rectangle(-0.5f, 0.5f, -0.5f, 0.5f), 1.0f},
        // Between x = 1 and 1.33 it is still measured whole.
        {"inside the wide bounds", rectangle(0.5f, 1.2f, -0.5f, 0.5f), 0.7f},
        {"across x = 1.33, clipped at x = 1", rectangle(0.5f, 1.5f, -0.5f, 0.5f), 0.5f},
        {"across the top, clipped at y = -1", rectangle(-0.5f, 0.5f, -1.5f, 0.5f), 1.5f},
        {"off screen to the right", rectangle(1.4f, 2.0f, -0.5f, 0.5f), 0.0f},
        {"off screen below", rectangle(-0.5f, 0.5f, 1.1f, 2.0f), 0.0f},
        {"invalid", invalid, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(tvx::outline_screen_area(c.outline), c.area, 1e-4f);
    }
}

TEST(OccluderOutline, SegmentsAndJoins)
{
    Vector3 hit;
    EXPECT_TRUE(tvx::occluder_segment_intersection({0, 0, 1}, {2, 0, 1}, {1, -1, 3}, {1, 1, 2}, hit));
    EXPECT_FLOAT_EQ(hit.x, 1.0f);
    EXPECT_FLOAT_EQ(hit.y, 0.0f);
    // The hit takes the greatest depth of the four end points, here 3, and not the 2.5 found
    // halfway along the second segment. A joined outline therefore never claims to be nearer than
    // its parts.
    EXPECT_FLOAT_EQ(hit.z, 3.0f);
    // Three ways to miss: parallel segments, overlapping segments on one line, and a crossing at x
    // = 2 that lies beyond the first segment's end at 1.
    EXPECT_FALSE(tvx::occluder_segment_intersection({0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 1, 0}, hit));
    EXPECT_FALSE(tvx::occluder_segment_intersection({0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {3, 0, 0}, hit));
    EXPECT_FALSE(tvx::occluder_segment_intersection({0, 0, 0}, {1, 0, 0}, {2, -1, 0}, {2, 1, 0}, hit));

    // Side by side, overlapping in a band: one outline around both.
    const OccluderOutline a = rectangle(-1.0f, 0.2f, -0.5f, 0.5f, 10.0f);
    const OccluderOutline b = rectangle(-0.2f, 1.0f, -0.4f, 0.6f, 12.0f);
    // Both argument orders are tried, since the join has to work out for itself which outline is
    // on the left.
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped);
        const OccluderOutline m = swapped ? tvx::join_outlines(b, a) : tvx::join_outlines(a, b);
        ASSERT_TRUE(m.valid);
        float low = 10, high = -10;
        for (const Vector3& p : m.points) {
            low = std::min(low, p.x);
            high = std::max(high, p.x);
            EXPECT_EQ(p.z, 12.0f);
        }
        EXPECT_FLOAT_EQ(low, -1.0f);
        EXPECT_FLOAT_EQ(high, 1.0f);
        EXPECT_LT(m.points[0].y, m.points[3].y);
    }
    const OccluderOutline joined = tvx::join_outlines(a, b);
    // The middle points sit where the outlines cross. The right side of a (x = 0.2) meets the top
    // of b at y = -0.4, and the left side of b (x = -0.2) meets the bottom of a at y = 0.5, so the
    // join does not rise into the uncovered corners.
    EXPECT_NEAR(joined.points[0].y, -0.4f, 1e-5f);
    EXPECT_NEAR(joined.points[3].y, 0.5f, 1e-5f);
    // One outline horizontally inside the other cannot be joined.
    EXPECT_FALSE(
        tvx::join_outlines(rectangle(-1, 1, -0.5f, 0.5f), rectangle(-0.5f, 0.5f, -0.2f, 0.8f)).valid);
    // Apart: no crossing points.
    EXPECT_FALSE(
        tvx::join_outlines(rectangle(-1, -0.5f, -0.5f, 0.5f), rectangle(0.5f, 1, -0.5f, 0.5f)).valid);
}

TEST(OccluderHandlePool, HandlesSurviveRemovals)
{
    HandlePool set;
    tvx::Object3D a, b, c;
    const std::uint32_t ha = set.add(&a, 1);
    EXPECT_EQ(set.free_head, HandlePool::no_free_slot);
    set.remove(ha);
    EXPECT_TRUE(set.entries.empty());
    // A removed handle becomes the head of the free list, and the next add hands it out again.
    EXPECT_EQ(set.free_head, std::int32_t(ha));
    EXPECT_EQ(set.add(&a, 1), ha);

    const std::uint32_t hb = set.add(&b, 2);
    const std::uint32_t hc = set.add(&c, 3);
    set.remove(ha);
    ASSERT_EQ(set.entries.size(), 2u);
    // Two entries remain after the first was removed, yet hb and hc still find their own objects:
    // a handle is looked up and is not a position in entries.
    ASSERT_NE(set.find(hc), nullptr);
    EXPECT_EQ(set.find(hc)->object, &c);
    EXPECT_EQ(set.find(hb)->object, &b);
    EXPECT_EQ(set.used_slots, 2u);

    // A second removal, or a handle never given out, changes nothing.
    set.remove(ha);
    set.remove(99);
    EXPECT_EQ(set.entries.size(), 2u);
    EXPECT_EQ(set.used_slots, 2u);
    EXPECT_EQ(set.add(&a, 4), ha);
    // The same object may be added again while it is present, and gets a handle of its own.
    EXPECT_NE(set.add(&a, 5), ha);
}

TEST(OccluderSet, VolumesHideWhatLiesBehind)
{
    tvx::Camera camera;
    look_along_y(camera, {0, 0, 0});
    OccluderSet set;
    OccluderBox box({0, 50, 0}, 5.0f);
    set.add(&box, 0);
    set.update(camera);
    ASSERT_EQ(set.volumes.size(), 1u);
    // One for each of the six outline edges plus one more; the case in front of the occluder shows
    // that the volume is bounded in depth too.
    EXPECT_EQ(set.volumes[0].size(), 7u);
    // The shadow widens with depth: at y = 200 its half-width is
    // 5 x 55/45 x 200/55.
    const float half = 5.0f * 200.0f / 45.0f;
    struct Case
    {
        const char* what;
        Vector3 centre;
        float radius;
        int expected;
    };
    // Expected results are 0 for wholly hidden, 1 for partly inside the volume and 2 for outside
    // it.
    const Case cases[] = {
        {"behind, in the middle", {0, 200, 0}, 1.0f, 0},
        {"behind, touching a side plane", {half, 200, 0}, 1.0f, 1},
        {"behind, beside the shadow", {half + 20, 200, 0}, 1.0f, 2},
        {"in front of the occluder", {0, 20, 0}, 1.0f, 2},
        {"too big to hide", {0, 200, 0}, 40.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(set.classify(c.centre, c.radius), c.expected);
    }
    // With this third argument the sphere that was hidden above counts as outside, as the set's
    // one occluder is left out.
    EXPECT_EQ(set.classify({0, 200, 0}, 1.0f, 0), 2);
}

TEST(OccluderSet, SelectionIsBoundedAndNear)
{
    tvx::Camera camera;
    look_along_y(camera, {0, 0, 0});
    // Eleven small boxes far apart on the screen: ten volumes.
    std::vector<std::unique_ptr<OccluderBox>> boxes;
    OccluderSet set;
    for (int i = 0; i < 11; ++i) {
        boxes.push_back(std::make_unique<OccluderBox>(Vector3{-40.0f + 8.0f * float(i), 100, 0}, 1.0f));
        set.add(boxes.back().get(), 0);
    }
    set.update(camera);
    EXPECT_EQ(set.volumes.size(), 10u);
    // Outlines are kept from largest to smallest screen area, so equal neighbours are allowed.
    for (std::size_t i = 1; i < set.outlines().size(); ++i)
        EXPECT_GE(tvx::outline_screen_area(set.outlines()[i - 1]),
                  tvx::outline_screen_area(set.outlines()[i]));

    // Beyond the far distance an occluder never occludes.
    OccluderSet far_set;
    // The box is huge so that its screen size hardly differs between 18001 and 17000, leaving
    // distance to decide.
    OccluderBox far_box({0, 18001, 0}, 2000.0f);
    far_set.add(&far_box, 0);
    far_set.update(camera);
    EXPECT_TRUE(far_set.volumes.empty());
    far_box.set_local_position({0, 17000, 0});
    far_box.update_tree();
    far_set.update(camera);
    EXPECT_EQ(far_set.volumes.size(), 1u);

    // A small box across the side of a tall one: joined, the two would
    // cover less than the tall one alone, so both stay.
    OccluderSet tall_and_small;
    OccluderBox tall({0, 50, 0}, 5.0f), small({6, 50, 0}, 2.0f);
    tall.volume.min.z = -20.0f;
    tall.volume.max.z = 20.0f;
    tall_and_small.add(&tall, 0);
    tall_and_small.add(&small, 0);
    tall_and_small.update(camera);
    // On the tall box's near face it covers 10 x 40 = 400. The join slopes down to the small box's
    // height where the outlines cross and covers only about 230.
    EXPECT_EQ(tall_and_small.volumes.size(), 2u);
    ASSERT_EQ(tall_and_small.outlines().size(), 2u);
    // Shows that the join itself succeeds, so the two volumes above are due to the area comparison
    // and not to a refused join.
    EXPECT_TRUE(tvx::join_outlines(tall_and_small.outlines()[0], tall_and_small.outlines()[1]).valid);

    // Two overlapping boxes side by side at one depth merge into one.
    OccluderSet pair;
    // The boxes span x from -9 to 1 and from -1 to 9, so they overlap in a band two units wide.
    OccluderBox left({-4, 50, 0}, 5.0f), right({4, 50, 0}, 5.0f);
    pair.add(&left, 0);
    pair.add(&right, 0);
    pair.update(camera);
    EXPECT_EQ(pair.volumes.size(), 1u);
}
