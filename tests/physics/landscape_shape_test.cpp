/*
 * Builds collision shapes over small in-memory height maps and compares heights, ranges, sphere
 * contacts, ray hits and bounds with values worked out by hand. The fake landscape hands out its
 * bytes through register_sampler, create_landscape_shape makes a shape that samples them, and
 * destroying the shape unregisters it again, so a landscape has to be declared before its shape
 * and outlive it. Landscape input is in engine units while shape results are in physics units, 100
 * times larger. The later height field cases go around the landscape and feed height callbacks to
 * make_height_field, and the last one steps a whole DynamicsWorld on such a field.
 */
#include "physics/landscape_shape.h"
#include "platform/physics/dynamics_world.h"
#include "support/landscape_interface_fake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using plat::physics::HeightFieldHit;
using tvx::LandscapeShape;
using tvx::LandscapeSphere;
using tvx::LandscapeSphereResult;

// A landscape of res x res samples, one byte each, over size x size engine
// units (cells of 100 units: 1 physics unit).
class HeightTestLandscape : public tvx_test::LandscapeInterfaceFake
{
  public:
    HeightTestLandscape(int res, std::vector<std::uint8_t> bytes, float scale = 1000.0f,
                        float offset = -200.0f)
        : res_(res), bytes_(std::move(bytes)), scale_(scale), offset_(offset)
    {}
    // Samples sit on cell corners, so res samples span res - 1 cells: 3 samples cover 200 engine
    // units, which is 2 physics units.
    tvx::Vector2 size() const override { return {(res_ - 1) * 100.0f, (res_ - 1) * 100.0f}; }
    tvx::Vector2 heightmap_resolution() const override
    {
        return {static_cast<float>(res_), static_cast<float>(res_)};
    }
    float min_height() const override { return offset_; }
    float max_height() const override { return offset_ + scale_; }
    void register_sampler(tvx::LandscapeSampler& s, std::uint32_t) override
    {
        // The count goes up here and down in unregister_sampler, so a test can tell whether a
        // shape, or a failed attempt at one, gave its registration back.
        ++registered;
        s.heights = bytes_.data();
        // short_by understates the size given to the shape without shrinking the real buffer. A 3
        // x 3 map with short_by 1 claims 8 bytes for 9 samples.
        s.height_bytes = bytes_.size() - short_by;
        s.element_size = 1;
        s.samples_per_row = res_;
        s.rows = res_;
        s.height_byte = 0;
        // A byte b stands for height_offset + b / 255 * height_scale. With the defaults, byte 0 is
        // -200 engine units and byte 255 is 800, or -2.0 and 8.0 in physics units.
        s.height_offset = offset_;
        s.height_scale = scale_;
    }
    void unregister_sampler(const tvx::LandscapeSampler&) override { --registered; }
    std::size_t short_by = 0;
    int registered = 0;

  private:
    int res_;
    std::vector<std::uint8_t> bytes_;
    float scale_, offset_;
};

// The unique_ptr takes ownership of the created shape and passes a null result through, so callers
// must check for nullptr before using it.
std::unique_ptr<LandscapeShape> make_test_landscape_shape(HeightTestLandscape& landscape)
{
    return std::unique_ptr<LandscapeShape>(tvx::create_landscape_shape(&landscape));
}

TEST(LandscapeShape, HeightsComeFromTheMapBytes)
{
    // The bytes run along x first, so the 255 belongs to grid point (0, 0) and its neighbour (1,
    // 0) reads a 0.
    HeightTestLandscape landscape(2, {255, 0, 0, 0});
    auto shape = make_test_landscape_shape(landscape);
    ASSERT_NE(shape, nullptr);
    EXPECT_FLOAT_EQ(shape->height_at(0, 0), 8.0f);
    EXPECT_FLOAT_EQ(shape->height_at(1, 0), -2.0f);
    EXPECT_FLOAT_EQ(shape->info().scale.x, 1.0f);
    EXPECT_FLOAT_EQ(shape->info().min_height, -2.0f);
    EXPECT_FLOAT_EQ(shape->info().max_height, 8.0f);
}

// A landscape's max_height is the height a full byte adds to min_height:
// the field's range runs from min_height to their sum, whatever the two.
TEST(LandscapeShape, TheHeightRangeCoversEveryByte)
{
    // Here max_height() returns 100, which is below the min_height() of 300, so it can't be the
    // top of the range. Offset 300 plus scale 100 puts byte 255 at 400 engine units, the 4.0
    // expected below.
    class PerByteScale : public HeightTestLandscape
    {
      public:
        PerByteScale() : HeightTestLandscape(2, {255, 0, 0, 0}, 100.0f, 300.0f) {}
        float max_height() const override { return 100.0f; }
    } landscape;
    auto shape = make_test_landscape_shape(landscape);
    ASSERT_NE(shape, nullptr);
    EXPECT_FLOAT_EQ(shape->info().min_height, 3.0f);
    EXPECT_FLOAT_EQ(shape->info().max_height, 4.0f);
    EXPECT_FLOAT_EQ(shape->height_at(0, 0), 4.0f);
    EXPECT_FLOAT_EQ(shape->height_at(1, 0), 3.0f);
}

TEST(LandscapeShape, FollowsTheHeightMapWhileItLives)
{
    HeightTestLandscape landscape(2, {255, 0, 0, 0});
    auto shape = make_test_landscape_shape(landscape);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(landscape.registered, 1);
    // Destroying the shape must unregister the sampler, since the sampler points into bytes that
    // the landscape owns.
    shape.reset();
    EXPECT_EQ(landscape.registered, 0);
    HeightTestLandscape short_map(3, std::vector<std::uint8_t>(9, 0));
    short_map.short_by = 1;
    EXPECT_EQ(make_test_landscape_shape(short_map), nullptr);
    // The byte count becomes known through register_sampler, so the refusal comes after
    // registering. A count of 0 shows that the failed creation undid its registration.
    EXPECT_EQ(short_map.registered, 0);
}

TEST(LandscapeShape, LandscapesThatCannotBeSampledGetNoShape)
{
    // A single sample spans no cell and gives the landscape a size of 0, so there is no surface to
    // build.
    HeightTestLandscape one_sample(1, {0});
    EXPECT_EQ(make_test_landscape_shape(one_sample), nullptr);
    HeightTestLandscape short_map(3, std::vector<std::uint8_t>(9, 0));
    short_map.short_by = 1;
    EXPECT_EQ(make_test_landscape_shape(short_map), nullptr);
    EXPECT_EQ(tvx::create_landscape_shape(nullptr), nullptr);
}

// A height map of any side makes a shape as long as its bytes hold every
// sample; a side past an int's range or below two samples makes none.
TEST(LandscapeShape, HeightMapsOfAnySideTheirBytesHold)
{
    // Reports the field's resolution separately from the sampler's row length, so a case can make
    // the two disagree. The base class is built with a side of 2, and the overrides replace its
    // size, resolution and row layout.
    class Strip : public HeightTestLandscape
    {
      public:
        Strip(float width, float length, int samples)
            : HeightTestLandscape(2, bytes(samples)), width_(width), length_(length), samples_(samples)
        {}
        // Two rows, all 0 but the last sample.
        static std::vector<std::uint8_t> bytes(int samples)
        {
            std::vector<std::uint8_t> b(std::size_t(samples) * 2, 0);
            // The one raised sample is the last column of row 1. An index that wrapped or used the
            // wrong row length would land on a 0 and read -2.0 instead of 8.0.
            b.back() = 255;
            return b;
        }
        tvx::Vector2 size() const override { return {100000.0f, 100.0f}; }
        tvx::Vector2 heightmap_resolution() const override { return {width_, length_}; }
        void register_sampler(tvx::LandscapeSampler& s, std::uint32_t flags) override
        {
            // The base call fills in the whole sampler with a row length of 2, so the real row
            // layout has to be written after it.
            HeightTestLandscape::register_sampler(s, flags);
            s.samples_per_row = samples_;
            s.rows = 2;
        }

      private:
        float width_, length_;
        int samples_;
    };
    struct Case
    {
        float width;
        float length;
        int samples;
        bool made;
    };
    // The sides around 65536 cross the 16-bit limit: with 65537 samples the last column is 65536,
    // which would wrap to 0. 4294967296 doesn't fit an int, NaN has no integer value, and a length
    // of 1 leaves no cell between rows.
    const Case cases[] = {
        {65536.0f, 2.0f, 65536, true},
        {65537.0f, 2.0f, 65537, true},
        {100000.0f, 2.0f, 100000, true},
        {100000.0f, 2.0f, 99999, false}, // the map's rows are shorter than the field
        {4294967296.0f, 2.0f, 4, false},
        {std::nanf(""), 2.0f, 4, false},
        {2.0f, 1.0f, 2, false},
    };
    for (const Case& c : cases) {
        Strip landscape(c.width, c.length, c.samples);
        auto shape = make_test_landscape_shape(landscape);
        ASSERT_EQ(shape != nullptr, c.made) << c.width;
        // Refused cases end here, as there is no shape to query.
        if (!shape)
            continue;
        EXPECT_EQ(shape->info().x_resolution, c.samples);
        EXPECT_FLOAT_EQ(shape->height_at(c.samples - 1, 1), 8.0f) << c.width;
        EXPECT_FLOAT_EQ(shape->height_at(c.samples - 1, 0), -2.0f) << c.width;
    }
}

TEST(LandscapeShape, SphereQueries)
{
    // Flat at byte 51 (8 physics units above -2: 0.0), except one raised
    // corner so that the two triangles of cell (0, 0) differ.
    std::vector<std::uint8_t> bytes(9, 51);
    // Byte 102 is 0.4 of the range, so the raised point is at 2.0 while the surrounding points, at
    // byte 51, are at 0.0.
    bytes[4] = 102; // grid point (1, 1)
    HeightTestLandscape landscape(3, bytes);
    auto shape = make_test_landscape_shape(landscape);
    ASSERT_NE(shape, nullptr);
    const float flat = shape->height_at(2, 2);

    struct Case
    {
        const char* name;
        LandscapeSphere sphere;
        bool contact;
        float distance;
    };
    // Each sphere is given as x, y, z and radius, and the grid covers 0 to 2 on both axes. The far
    // edge counts as outside, as the last case with z at exactly 2.0 shows, which is why the
    // resting sphere stands 1e-3 short of the corner. The penetrating one has its centre 0.25
    // above the ground with a radius of 0.5, giving -0.25.
    const Case cases[] = {
        {"resting on a grid point", {2.0f - 1e-3f, flat + 0.5f, 2.0f - 1e-3f, 0.5f}, true, 0.0f},
        {"penetrating", {0.25f, flat + 0.25f, 0.25f, 0.5f}, true, -0.25f},
        {"negative x", {-0.5f, 0, 0.5f, 0.1f}, false, 0},
        {"past the last column", {2.5f, 0, 0.5f, 0.1f}, false, 0},
        {"past the last row", {0.5f, 0, 2.0f, 0.1f}, false, 0},
    };
    for (const Case& c : cases) {
        LandscapeSphereResult r;
        shape->collide_spheres(&c.sphere, 1, &r);
        if (!c.contact) {
            // A sphere off the grid still gets a result: the largest float as its distance and a
            // normal pointing straight up. Callers can compare distances without a separate
            // contact flag.
            EXPECT_EQ(r.distance, 3.40282347e38f) << c.name;
            EXPECT_EQ(r.normal.y, 1.0f) << c.name;
            continue;
        }
        EXPECT_NEAR(r.distance, c.distance, 1e-4f) << c.name;
    }

    // On the diagonal both triangles give the same height; each side uses
    // its own triangle (the raised corner (1, 1) belongs to the second).
    const LandscapeSphere on{0.5f, 10.0f, 0.5f, 0.0f};
    // The diagonal runs from (1, 0) to (0, 1), where x + z = 1. At 0.49 the sum is 0.98, on the
    // flat triangle. At 0.51 it is 1.02, where the second triangle has risen to 2 * 0.02 = 0.04,
    // so the vertical gap shrinks from 10 to 9.96.
    const LandscapeSphere first_side{0.49f, 10.0f, 0.49f, 0.0f};
    const LandscapeSphere second_side{0.51f, 10.0f, 0.51f, 0.0f};
    LandscapeSphereResult r_on, r_first, r_second;
    shape->collide_spheres(&on, 1, &r_on);
    shape->collide_spheres(&first_side, 1, &r_first);
    shape->collide_spheres(&second_side, 1, &r_second);
    EXPECT_NEAR(r_on.distance, 10.0f - flat, 1e-4f);
    EXPECT_NEAR(r_first.distance, 10.0f - flat, 1e-4f) << "the first triangle is flat";
    EXPECT_LT(r_second.distance, 10.0f - flat - 0.01f) << "the second triangle rises to (1, 1)";
    EXPECT_LT(r_second.normal.y, 1.0f);
}

TEST(LandscapeShape, RaysHitTheSurfaceFromAboveOnly)
{
    std::vector<std::uint8_t> bytes(16, 51);
    // Byte 153 is 0.6 of the range, which puts this point at 4.0. The rays that expect flat ground
    // stay in cells that don't touch it.
    bytes[5] = 153; // grid point (1, 1) raised
    HeightTestLandscape landscape(4, bytes);
    auto shape = make_test_landscape_shape(landscape);
    ASSERT_NE(shape, nullptr);
    const float flat = shape->height_at(3, 3);

    struct Case
    {
        const char* name;
        plat::physics::Vec3 from, to;
        bool hit;
    };
    // The two rays that end near the surface fix the limit: reaching it exactly at the end is a
    // miss, while ending 0.01 lower is a hit at fraction 5 / 5.01, about 0.998.
    const Case cases[] = {
        {"down onto flat ground", {2.5f, 5, 2.5f}, {2.5f, -5, 2.5f}, true},
        {"up from below", {2.5f, -5, 2.5f}, {2.5f, 5, 2.5f}, false},
        {"ending exactly on the surface", {2.5f, 5, 2.5f}, {2.5f, flat, 2.5f}, false},
        {"ending a little below", {2.5f, 5, 2.5f}, {2.5f, flat - 0.01f, 2.5f}, true},
        {"outside the grid in x", {7.0f, 5, 1.0f}, {7.0f, -5, 1.0f}, false},
        {"outside the grid in z", {1.0f, 5, -3.0f}, {1.0f, -5, -3.0f}, false},
    };
    for (const Case& c : cases) {
        HeightFieldHit hit;
        EXPECT_EQ(shape->cast_ray(c.from, c.to, hit), c.hit) << c.name;
        if (c.hit && hit.fraction < 1.0f) {
            // The hit point is rebuilt from the fraction. For the first ray, 5 - 10 * 0.5 gives 0,
            // the flat height.
            const float y = c.from.y + (c.to.y - c.from.y) * hit.fraction;
            EXPECT_NEAR(y, flat, 1e-3f) << c.name;
            EXPECT_GT(hit.normal.y, 0.99f) << c.name;
        }
    }

    // A vertical ray over cell (1, 2): the key names the cell; over cell
    // (0, 0) near the raised corner the normal leans away from it.
    HeightFieldHit hit;
    ASSERT_TRUE(shape->cast_ray({1.3f, 9, 2.3f}, {1.3f, -9, 2.3f}, hit));
    // The key packs the cell's z into the upper 16 bits and its x into the lower ones: z 2 and x 1
    // give 131073.
    EXPECT_EQ(hit.key, (2u << 16) | 1u);
    HeightFieldHit other_cell;
    ASSERT_TRUE(shape->cast_ray({2.8f, 9, 0.9f}, {2.8f, -9, 0.9f}, other_cell));
    EXPECT_EQ(other_cell.key, 2u);
    // The first hit's fraction is the early-out: the same hit again is not
    // nearer.
    EXPECT_FALSE(shape->cast_ray({2.8f, 9, 0.9f}, {2.8f, -9, 0.9f}, other_cell));
    HeightFieldHit slope;
    // At (0.8, 0.8) the ray meets the triangle that climbs to 4.0 at (1, 1). The ground rises
    // along +x and +z, so the upward normal tilts towards -x and -z.
    ASSERT_TRUE(shape->cast_ray({0.8f, 9, 0.8f}, {0.8f, -9, 0.8f}, slope));
    EXPECT_LT(slope.normal.x, 0.0f);
    EXPECT_LT(slope.normal.z, 0.0f);

    // A sphere cast is the ray of its lowest point.
    HeightFieldHit sphere_hit, ray_hit;
    // With radius 1 the lowest point travels from 4 to -6 and meets the ground at 0, so both casts
    // give a fraction of 0.4.
    ASSERT_TRUE(shape->cast_sphere({2.5f, 5, 2.5f}, {2.5f, -5, 2.5f}, 1.0f, sphere_hit));
    ASSERT_TRUE(shape->cast_ray({2.5f, 4, 2.5f}, {2.5f, -6, 2.5f}, ray_hit));
    EXPECT_FLOAT_EQ(sphere_hit.fraction, ray_hit.fraction);
}

TEST(LandscapeShape, BoundingBoxOfAFlatLandscapeIsFlat)
{
    class Flat : public HeightTestLandscape
    {
      public:
        // A scale of 0 makes the minimum and maximum equal, both 300 engine units. The box must
        // keep that zero thickness at 3.0, and start at the grid's first corner instead of being
        // centred on the origin.
        Flat() : HeightTestLandscape(5, std::vector<std::uint8_t>(25, 0), 0.0f, 300.0f) {}
    } landscape;
    auto shape = make_test_landscape_shape(landscape);
    ASSERT_NE(shape, nullptr);
    plat::physics::Vec3 lo, hi;
    shape->bounding_box(plat::physics::Transform::identity(), 0.0f, lo, hi);
    EXPECT_FLOAT_EQ(lo.y, 3.0f);
    EXPECT_FLOAT_EQ(hi.y, 3.0f);
    EXPECT_FLOAT_EQ(lo.x, 0.0f);
    EXPECT_FLOAT_EQ(hi.x, 4.0f);
    EXPECT_FLOAT_EQ(hi.z, 4.0f);
}

} // namespace

namespace {

// The heights form one plane, so both triangles of a cell lie on it and the height between samples
// is exactly x + 2z - 3.
float height_field_test_ramp(const void*, int x, int z)
{
    return static_cast<float>(x + 2 * z) - 3.0f;
}

TEST(HeightField, UnknownRangeIsScannedAndTheGridStaysInPlace)
{
    plat::physics::HeightFieldInfo info;
    info.x_resolution = 4;
    info.z_resolution = 3;
    // A minimum above the maximum makes the field find its range by calling the height function.
    // The ramp really runs from -3.0 at (0, 0) to 4.0 at (3, 2).
    info.min_height = 1.0f; // above the maximum: unknown
    info.max_height = 0.0f;
    info.height = height_field_test_ramp;
    plat::physics::ShapeRef field(plat::physics::make_height_field(info));
    // Sample (3, 2) is the highest, 4.0; a ray down over it hits there.
    plat::physics::HeightFieldHit hit;
    ASSERT_TRUE(plat::physics::ray_cast_height_field(*field.get(), {2.9f, 10, 1.9f}, {2.9f, -10, 1.9f}, hit));
    const float y = 10.0f - 20.0f * hit.fraction;
    // The plane is at 3.7 under the ray, so the expected fraction is (10 - 3.7) / 20 = 0.315. A
    // grid shifted towards its centre would give a different height here.
    EXPECT_NEAR(y, 2.9f + 2 * 1.9f - 3.0f, 1e-3f);

    info.x_resolution = 1;
    // A side below two samples throws here, whereas create_landscape_shape answers an unusable
    // landscape with nullptr.
    EXPECT_THROW(plat::physics::make_height_field(info), std::invalid_argument);
}

float height_field_test_flat(const void*, int, int)
{
    return 0.5f;
}

// Bodies of every shape kind dropped on a flat field, placed as the
// landscape body places it (turned Z up), at the World's 30 steps a
// second. Small bodies meet the surface fast enough to pass half their
// size into it within a step. The field joins the world before the bodies
// and after them, so that both orders of a pair meet it.
TEST(HeightField, BodiesOfEveryShapeKindComeToRestOnTheSurface)
{
    namespace pp = plat::physics;
    pp::HeightFieldInfo info;
    info.x_resolution = info.z_resolution = 33;
    info.scale = {1.875f, 1.0f, 1.875f};
    // The range is much wider than the constant 0.5 the callback returns, so the surface is far
    // from the middle of the range. An error in the centre offset would therefore show up in the
    // resting heights.
    info.min_height = -1.3f;
    info.max_height = 13.7f;
    info.height = height_field_test_flat;
    struct Case
    {
        const char* name;
        pp::Shape* shape;
        float rest;    // the centre's height above the ground at rest
        pp::Vec3 half; // of the box the body's inertia is taken from
    };
    const std::vector<pp::Vec3> corners = {{-0.1f, -0.1f, -0.05f},
                                           {0.1f, -0.1f, -0.05f},
                                           {0.1f, 0.1f, -0.05f},
                                           {-0.1f, 0.1f, -0.05f},
                                           {0.0f, 0.0f, 0.15f}};
    pp::Shape* box = pp::make_box({0.115f, 0.115f, 0.115f}, 0.005f);
    pp::Shape* wide = pp::make_box({2.5f, 1.5f, 0.1f}, 0.01f);
    pp::Shape* sphere = pp::make_sphere(0.1f);
    // The resting height is the distance from the centre to the lowest point, including the convex
    // radius: 0.115 + 0.005 = 0.12 for the box, 0.05 + 0.01 = 0.06 for the hull. In the list the
    // box reaches lower than the sphere, so it decides.
    const Case cases[] = {
        {"box", pp::make_box({0.115f, 0.115f, 0.115f}, 0.005f), 0.12f, {0.12f, 0.12f, 0.12f}},
        {"wider than a cell", pp::make_box({2.5f, 1.5f, 0.1f}, 0.01f), 0.11f, {2.51f, 1.51f, 0.11f}},
        {"sphere", pp::make_sphere(0.1f), 0.1f, {0.1f, 0.1f, 0.1f}},
        {"capsule",
         pp::make_capsule({-0.3f, 0.0f, 0.0f}, {0.3f, 0.0f, 0.0f}, 0.05f),
         0.05f,
         {0.35f, 0.05f, 0.05f}},
        {"hull", pp::make_convex_vertices(corners, {}, 0.01f), 0.06f, {0.11f, 0.11f, 0.11f}},
        {"list", pp::make_list({box, sphere}), 0.12f, {0.12f, 0.12f, 0.12f}},
    };
    for (bool field_first : {true, false}) {
        SCOPED_TRACE(field_first ? "field first" : "field last");
        pp::WorldInfo world_info;
        world_info.gravity = {0.0f, 0.0f, -9.81f};
        pp::DynamicsWorld world(world_info);
        pp::ShapeRef field(pp::make_height_field(info));
        const pp::Vec3 centre = pp::height_field_centre_offset(info);
        pp::RigidBodyInfo field_info;
        field_info.mass = 0.0f;
        // The quarter turn about x sends the field's y to world Z and its z to world -Y, so the
        // centre offset must be swapped the same way. The grid then covers 32 * 1.875 = 60 units,
        // from -30 to 30 on X and Y.
        field_info.position = {-30.0f + centre.x, 30.0f - centre.z, centre.y};
        field_info.rotation = {0.70710678f, 0.0f, 0.0f, 0.70710678f};
        pp::RigidBody ground(field.get(), field_info);
        ground.set_motion_type(pp::MOTION_FIXED);
        if (field_first)
            world.add(ground);
        std::vector<std::unique_ptr<pp::RigidBody>> bodies;
        float x = -25.0f;
        for (const Case& c : cases) {
            pp::RigidBodyInfo body_info;
            body_info.mass = 20.0f;
            const pp::Vec3& h = c.half;
            // A solid box with half sizes h has inertia m * (hy * hy + hz * hz) / 3 about x. For
            // the small box that is 20 * 0.0288 / 3 = 0.192.
            body_info.inertia[0] = 20.0f * (h.y * h.y + h.z * h.z) / 3.0f;
            body_info.inertia[4] = 20.0f * (h.x * h.x + h.z * h.z) / 3.0f;
            body_info.inertia[8] = 20.0f * (h.x * h.x + h.y * h.y) / 3.0f;
            body_info.position = {x, 3.0f, 3.0f};
            // The widest body reaches 2.51 from its centre, so a spacing of 7 keeps neighbours
            // from touching and each lands on its own.
            x += 7.0f;
            bodies.push_back(std::make_unique<pp::RigidBody>(c.shape, body_info));
            world.add(*bodies.back());
        }
        if (!field_first)
            world.add(ground);
        // 300 steps are ten seconds, time to fall about 2.4 units and settle. The small bodies
        // land at nearly 7 units a second, more than 0.2 units in one step.
        for (int step = 0; step < 300; ++step)
            world.step(1.0f / 30.0f);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_NEAR(bodies[i]->position().z, 0.5f + cases[i].rest, 0.005f);
            EXPECT_NEAR(bodies[i]->position().y, 3.0f, 0.2f);
            const pp::Vec3 v = bodies[i]->linear_velocity();
            EXPECT_LT(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 0.01f);
        }
    }
    // The shapes serve both passes, so the creator's references are given up after the bodies of
    // the second pass are gone.
    for (const Case& c : cases)
        c.shape->release();
    box->release();
    wide->release();
    sphere->release();
}

} // namespace
