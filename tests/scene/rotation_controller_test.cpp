/*
 * Checks the packed 32-bit quaternion code and the rotation controllers through their two outputs,
 * a quaternion from value() and a matrix from matrix(). Where a controller may have nothing to
 * give, the output is first filled with odd numbers, so that an untouched result shows. The packed
 * controller gets its keys by saving a plain controller and loading that record through an
 * overridden factory. Look-at tests call update() after moving a node, before asking for a matrix.
 */
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene/rotation_controller.h"
#include "scene/scene_object_types.h"
#include "scene/support/test_objects.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace scene_test;

namespace {

// Compares component by component, so q and -q count as different although they are the same
// rotation; a caller must bring both to one sign first.
void expect_near(const tvx::GQuat& a, const tvx::GQuat& b, float tolerance)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
    EXPECT_NEAR(a.w, b.w, tolerance);
}

tvx::GQuat about_z(float angle)
{
    tvx::GQuat q;
    q.set_axis_angle({0.0f, 0.0f, 1.0f}, angle);
    return q;
}

} // namespace

TEST(PackedQuat, EncodeAndDecode)
{
    // Three ten-bit fields sit above a two-bit index naming the component left out. A field of 512
    // means zero, and index 3 drops w, which decoding rebuilds as a positive root; so w = -1 packs
    // to the same word as w = 1.
    const std::uint32_t identity = (512u << 22) | (512u << 12) | (512u << 2) | 3u;
    EXPECT_EQ(tvx::encode_packed_quat({0, 0, 0, 1}), identity);
    EXPECT_EQ(tvx::encode_packed_quat({0, 0, 0, -1}), identity);
    EXPECT_EQ(tvx::decode_packed_quat(identity), (tvx::GQuat{0, 0, 0, 1}));

    const std::uint32_t half = tvx::encode_packed_quat({0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_EQ(half & 3u, 0u);
    // A field is 512 plus the component in steps of 3/2048: 0.5 is 341.33 steps, stored as 512 +
    // 341 = 853. Decoding gives 341 * 3 / 2048 = 0.49951171875, and the omitted x becomes sqrt(1 -
    // 3 * 0.4995^2), about 0.50146.
    EXPECT_EQ((half >> 2) & 1023u, 853u);
    EXPECT_EQ((half >> 12) & 1023u, 853u);
    EXPECT_EQ(half >> 22, 853u);
    const tvx::GQuat decoded = tvx::decode_packed_quat(half);
    EXPECT_EQ(decoded.y, 0.49951171875f);
    EXPECT_NEAR(decoded.x, 0.50146f, 1e-4f);

    // Round trips of unit rotations stay within the packing's precision, and
    // a quaternion far from unit length never spills into a neighbouring
    // field.
    for (float angle = -3.0f; angle <= 3.0f; angle += 0.37f) {
        tvx::GQuat q;
        q.set_axis_angle(tvx::Vector3{0.3f, -0.5f, 0.81f} / std::sqrt(0.09f + 0.25f + 0.6561f), angle);
        tvx::GQuat back = tvx::decode_packed_quat(tvx::encode_packed_quat(q));
        if (back.dot(q) < 0.0f)
            back = {-back.x, -back.y, -back.z, -back.w};
        expect_near(back, q, 0.003f);
    }
    const tvx::GQuat big{3.0f, 0.0f, 2.0f, 0.0f};
    const tvx::GQuat unit = tvx::decode_packed_quat(tvx::encode_packed_quat(big));
    EXPECT_NEAR(unit.x, 3.0f / std::sqrt(13.0f), 0.003f);
    EXPECT_NEAR(unit.z, 2.0f / std::sqrt(13.0f), 0.003f);
}

TEST(RotationControllers, KeyedTracks)
{
    tvx::QuatLinearRotationController linear;
    tvx::GQuat q{9, 9, 9, 9};
    float t = 0.5f;
    // Without keys, both value() and matrix() leave their output alone.
    linear.value(t, q);
    tvx::Matrix4 m;
    m(0, 0) = 7.0f;
    linear.matrix(t, m);
    EXPECT_EQ(q, (tvx::GQuat{9, 9, 9, 9}));
    EXPECT_EQ(m(0, 0), 7.0f);

    linear.track.add_key(0.0f, {0.0f, about_z(0.0f)});
    linear.track.add_key(1.0f, {1.0f, about_z(1.0f)});
    linear.value(t, q);
    expect_near(q, about_z(0.5f), 1e-5f);

    tvx::QuatBezRotationController bezier;
    // The last two rotations of a key are its incoming and outgoing control points. Set at thirds
    // of the way from 0 to 1 radian, they make the turn even, so t = 0.5 gives 0.5 radian.
    bezier.track.add_key(0.0f, {0.0f, about_z(0.0f), about_z(0.0f), about_z(1.0f / 3.0f)});
    bezier.track.add_key(1.0f, {1.0f, about_z(1.0f), about_z(2.0f / 3.0f), about_z(1.0f)});
    bezier.value(t, q);
    expect_near(q, about_z(0.5f), 1e-5f);
    t = 4.0f;
    bezier.value(t, q);
    expect_near(q, about_z(1.0f), 1e-6f);
}

TEST(RotationControllers, PackedLoadKeepsOnlyNeededKeys)
{
    tvx::ObjectFactoryRegistry registry;
    tvx::register_scene_object_types(registry);

    struct Case
    {
        std::vector<tvx::GQuat> values;
        std::size_t kept;
    };
    // Loading drops a key that its neighbours reproduce by interpolation but keeps the two ends,
    // so five equal keys leave 2. In the third case the middle key is 0.9 where interpolation
    // gives 0.5, so it stays.
    const Case cases[] = {
        {{about_z(0.3f), about_z(0.3f), about_z(0.3f), about_z(0.3f), about_z(0.3f)}, 2},
        {{about_z(0.0f), about_z(0.5f), about_z(1.0f)}, 2},
        {{about_z(0.0f), about_z(0.9f), about_z(1.0f)}, 3},
        {{about_z(0.0f)}, 1},
        {{}, 0},
    };
    for (const Case& c : cases) {
        tvx::QuatLinearRotationController source;
        for (std::size_t i = 0; i < c.values.size(); ++i)
            source.track.add_key(float(i), {float(i), c.values[i]});
        tvx::Archive out = write_archive();
        tvx::ObjectDatabaseWriter::save_content(out, std::vector<tvx::PersistentObject*>{&source});

        // While this object lives, the plain controller's type id creates the packed class, so it
        // must exist before load_content() runs.
        tvx::ScopedFactoryOverride packed(registry, tvx::type_ids::quat_linear_rotation_controller,
                                          tvx::persistent_factory<tvx::QuatLinearRotationControllerPacked>);
        tvx::Archive in = read_archive(bytes_of(out));
        tvx::ObjectDatabase db;
        db.load_content(in);
        auto* loaded = dynamic_cast<tvx::QuatLinearRotationControllerPacked*>(db.objects.at(0));
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->track.keys.size(), c.kept);
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            float t = float(i);
            tvx::GQuat q;
            loaded->value(t, q);
            expect_near(q, c.values[i], 0.003f);
        }
    }
}

TEST(RotationControllers, EulerNeedsAllThreeChildren)
{
    tvx::ConstFloatController zero(0.0f), late(0.0f);
    tvx::EulerRotationController euler;
    euler.x = &zero;
    euler.y = &zero;
    tvx::GQuat q{1, 2, 3, 4};
    float t = 0.0f;
    euler.value(t, q);
    EXPECT_EQ(q, (tvx::GQuat{1, 2, 3, 4}));
    euler.z = &zero;
    euler.value(t, q);
    // This is the identity rotation with its sign flipped, as the matrix below confirms.
    EXPECT_EQ(q, (tvx::GQuat{0, 0, 0, -1}));
    tvx::Matrix4 m;
    m(0, 0) = 5.0f;
    euler.matrix(t, m);
    EXPECT_EQ(m, tvx::Matrix4::identity());
    EXPECT_EQ(euler.end_time(), 1.17549435e-38f);
}

TEST(RotationControllers, LookAt)
{
    tvx::Object3D owner, target;
    target.set_local_position({0.0f, -10.0f, 0.0f});
    target.update();
    tvx::LookAtRotationController look;
    tvx::Matrix4 m;
    m(0, 0) = 5.0f;
    float t = 0.0f;
    look.matrix(t, m);
    EXPECT_EQ(m(0, 0), 5.0f); // no target or owner yet
    look.owner = &owner;
    look.target = &target;
    look.matrix(t, m);
    // Row 2 points from the target back to the owner, row 1 is world Z, and row 0 is their cross
    // product: (0,0,1) x (0,1,0) = (-1,0,0).
    EXPECT_EQ(m.row(0), (tvx::Vector3{-1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(m.row(1), (tvx::Vector3{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(m.row(2), (tvx::Vector3{0.0f, 1.0f, 0.0f}));

    // Coincident positions give the identity.
    target.set_local_position({});
    target.update();
    look.matrix(t, m);
    EXPECT_EQ(m, tvx::Matrix4::identity());

    // The constrained controller: no look axis gives the identity; look
    // along Z with Y aligned to world Z is a right-handed frame.
    target.set_local_position({0.0f, -10.0f, 0.0f});
    target.update();
    tvx::LookAtConstrRotationController constr;
    constr.owner = &owner;
    constr.target = &target;
    constr.flags = 12;
    constr.matrix(t, m);
    EXPECT_EQ(m, tvx::Matrix4::identity());
    constr.flags = 2 | 8 | 0x20;
    constr.matrix(t, m);
    // Here row 2 points towards the target, opposite to the plain look-at controller.
    EXPECT_EQ(m.row(2), (tvx::Vector3{0.0f, -1.0f, 0.0f}));
    EXPECT_EQ(m.row(0).cross(m.row(1)), m.row(2));

    // Clones follow the cloned objects.
    std::vector<tvx::Object3D*> refs;
    constr.collect_references(refs);
    EXPECT_EQ(refs, (std::vector<tvx::Object3D*>{&target}));
}
