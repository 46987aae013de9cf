// The decal pipeline below the database: projection and appearance
// settings, the projector with its cutters, the producer's caps, fading and
// vertices, the effect decals' model builder and the surface shapes' tree.
#include "render/model.h"
#include "render/recording_render_device.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "render_setup/decal_producer.h"
#include "scene/object3d.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using tvx::DecalAppearance;
using tvx::DecalProducer;
using tvx::DecalProjector;
using tvx::ModelBuilder;
using tvx::TexturedTriangle;
using tvx::Vector3;
using tvx::decal_producer::Triangle;

struct TriangleSink : tvx::Collector<TexturedTriangle>
{
    void take(const TexturedTriangle& t) override { kept.push_back(t); }
    float area() const
    {
        float total = 0;
        for (const TexturedTriangle& t : kept)
            total += 0.5f * (t.points[1] - t.points[0]).cross(t.points[2] - t.points[0]).length();
        return total;
    }
    std::vector<TexturedTriangle> kept;
};

struct CandidateSink : tvx::Collector<Triangle>
{
    void take(const Triangle& t) override { kept.push_back(t); }
    std::vector<Triangle> kept;
};

std::unique_ptr<tvx::XMLDocument> decal_xml(const std::string& text)
{
    auto document = std::make_unique<tvx::XMLDocument>();
    EXPECT_TRUE(document->parse_memory(text)) << text;
    return document;
}

// A projector looking straight down at the hit point: u along +x, v along
// -y, no lift unless asked for.
DecalProjector downward_projector(Vector3 size, int projection = tvx::decal_projection::linear)
{
    DecalProjector projector;
    projector.projection = projection;
    projector.size_min = projector.size_max = size;
    projector.zbias = 0.0f;
    return projector;
}

void aim_down(DecalProjector& projector, const Vector3& hit, const tvx::Object3D* object = nullptr)
{
    projector.setup(object, hit, {0, 0, -1}, {0, 1, 0}, 0);
}

// An n x n floor of unit squares, two triangles each, facing +z, centred on
// the origin.
std::vector<Triangle> decal_floor(int n)
{
    std::vector<Triangle> triangles;
    const float h = n * 0.5f;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const Vector3 a{x - h, y - h, 0}, b{x + 1 - h, y - h, 0}, c{x + 1 - h, y + 1 - h, 0},
                d{x - h, y + 1 - h, 0};
            triangles.push_back({{a, b, c}});
            triangles.push_back({{a, c, d}});
        }
    return triangles;
}

// The twelve outward-facing triangles of a cube of side 2 about the origin.
std::vector<Triangle> decal_box()
{
    std::vector<Triangle> triangles;
    for (int axis = 0; axis < 3; ++axis)
        for (float sign : {-1.0f, 1.0f}) {
            auto point = [&](float s, float t) {
                float p[3];
                p[axis] = sign;
                p[(axis + 1) % 3] = s;
                p[(axis + 2) % 3] = t;
                return Vector3{p[0], p[1], p[2]};
            };
            Vector3 a = point(-1, -1), b = point(1, -1), c = point(1, 1), d = point(-1, 1);
            if (sign < 0)
                std::swap(b, d);
            triangles.push_back({{a, b, c}});
            triangles.push_back({{a, c, d}});
        }
    return triangles;
}

void expect_inside_square(const std::vector<TexturedTriangle>& triangles, const char* what)
{
    for (const TexturedTriangle& t : triangles)
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(t.u[k], 0.0f) << what;
            EXPECT_LE(t.u[k], 1.0f) << what;
            EXPECT_GE(t.v[k], 0.0f) << what;
            EXPECT_LE(t.v[k], 1.0f) << what;
        }
}

TEST(DecalSettings, AttributesReadOverTheCurrentValues)
{
    struct Case
    {
        const char* element;
        void (*check)(const DecalProjector&, const DecalAppearance&);
    };
    const Case cases[] = {
        {R"(<d only_on="floor" normal_min_z="0.8"/>)",
         [](const DecalProjector& p, const DecalAppearance&) {
             EXPECT_FLOAT_EQ(p.normal_min_z, 0.8f);
             EXPECT_FLOAT_EQ(p.normal_max_z, 10.0f);
         }},
        {R"(<d only_on="walls"/>)",
         [](const DecalProjector& p, const DecalAppearance&) {
             EXPECT_FLOAT_EQ(p.normal_min_z, -0.5f);
             EXPECT_FLOAT_EQ(p.normal_max_z, 0.5f);
         }},
        {R"(<d only_on="roof" projection="curved"/>)",
         [](const DecalProjector& p, const DecalAppearance&) {
             EXPECT_FLOAT_EQ(p.normal_min_z, -10.0f);
             EXPECT_EQ(p.projection, tvx::decal_projection::scaled);
         }},
        {R"(<d size="2 2 1" size_max="4 4 1" projection="planar"/>)",
         [](const DecalProjector& p, const DecalAppearance& a) {
             EXPECT_EQ(p.size_min, (Vector3{2, 2, 1}));
             EXPECT_EQ(p.size_max, (Vector3{4, 4, 1}));
             EXPECT_EQ(p.size, (Vector3{3, 3, 1}));
             EXPECT_FLOAT_EQ(a.area, 9.0f);
             EXPECT_EQ(p.projection, tvx::decal_projection::planar);
         }},
        {R"(<d zbias="-3" must_fit="true" backface_culling="yes"/>)",
         [](const DecalProjector& p, const DecalAppearance&) {
             EXPECT_FLOAT_EQ(p.zbias, 0.0f);
             EXPECT_TRUE(p.must_fit);
             EXPECT_FALSE(p.backface_culling); // only "true" is true
         }},
        {R"(<d min_angle="30" max_angle="90"/>)",
         [](const DecalProjector& p, const DecalAppearance&) {
             EXPECT_NEAR(p.min_angle_sine, 0.5f, 1e-6f);
             EXPECT_NEAR(p.max_angle_sine, 1.0f, 1e-6f);
         }},
        {R"(<d alpha="0.5" color="255 0 0" sustain="2" release="3"/>)",
         [](const DecalProjector&, const DecalAppearance& a) {
             EXPECT_EQ(a.colour >> 24, 127u); // 127.5 truncated
             EXPECT_FLOAT_EQ(a.sustain, 2.0f);
             EXPECT_FLOAT_EQ(a.release, 3.0f);
         }},
        {R"(<d color="red"/>)",
         [](const DecalProjector&, const DecalAppearance& a) { EXPECT_EQ(a.colour, 0xffff0000u); }},
        // Alphas beyond [0, 1] are clamped rather than wrapped.
        {R"(<d alpha="1.5"/>)",
         [](const DecalProjector&, const DecalAppearance& a) { EXPECT_EQ(a.colour >> 24, 255u); }},
        {R"(<d alpha="-0.5"/>)",
         [](const DecalProjector&, const DecalAppearance& a) { EXPECT_EQ(a.colour >> 24, 0u); }},
        {R"(<d uv_rect="0.5 0 0.5 1"/>)",
         [](const DecalProjector&, const DecalAppearance& a) {
             EXPECT_EQ(a.uv_offset, (Vector3{0.5f, 0, 0}));
             EXPECT_EQ(a.uv_scale, (Vector3{0.5f, 1, 1}));
         }},
        {R"(<d uv_rect="0.5 0"/>)",
         [](const DecalProjector&, const DecalAppearance& a) {
             EXPECT_EQ(a.uv_offset, (Vector3{0, 0, 0}));
             EXPECT_EQ(a.uv_scale, (Vector3{1, 1, 1}));
         }},
        {R"(<d effect="sparks" spawn_rate="12" far_distance_clip="900" active="false"/>)",
         [](const DecalProjector&, const DecalAppearance& a) {
             EXPECT_TRUE(a.effect);
             EXPECT_EQ(a.effect_name, tvx::script::idstring("sparks"));
             // The effect surface's parameters come from the same element.
             EXPECT_EQ(a.effect_parameters.effect, tvx::script::idstring("sparks"));
             EXPECT_EQ(a.effect_parameters.spawn_rate, 12.0f);
             EXPECT_EQ(a.effect_parameters.far_distance_clip, 900.0f);
             EXPECT_FALSE(a.effect_parameters.active);
         }},
        {R"(<d spawn_rate="12"/>)",
         [](const DecalProjector&, const DecalAppearance& a) {
             EXPECT_FALSE(a.effect);
             EXPECT_EQ(a.effect_parameters.spawn_rate, 60.0f) << "read only for an effect decal";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        auto document = decal_xml(c.element);
        DecalProjector projector;
        DecalAppearance appearance;
        appearance.uv_offset = {0.25f, 0.25f, 0};
        projector.load_settings(*document);
        DecalAppearance::load(appearance, projector, *document);
        c.check(projector, appearance);
    }
}

TEST(DecalSettings, LastAnimationChildWins)
{
    auto document = decal_xml(R"(<d color="255 0 0"><uv_animation><f offset="0 0"/></uv_animation>
        <uv_animation repeat="true"><f size="0.5 0.5"/><f offset="0.75 0.25"/></uv_animation></d>)");
    DecalProjector projector;
    DecalAppearance appearance;
    DecalAppearance::load(appearance, projector, *document);
    ASSERT_NE(appearance.uv_animation, nullptr);
    ASSERT_EQ(appearance.uv_animation->frames.size(), 2u);
    EXPECT_TRUE(appearance.uv_animation->repeat);
    // The second frame keeps the size of the first and moves its centre.
    const tvx::Matrix4& second = appearance.uv_animation->frames[1].matrix;
    EXPECT_FLOAT_EQ(second(0, 0), 0.5f);
    EXPECT_FLOAT_EQ(second(3, 0), 0.75f - 0.25f);
    EXPECT_FLOAT_EQ(second(3, 1), 0.25f - 0.25f);
    // The frames start from the decal's colour and alpha.
    EXPECT_EQ(appearance.uv_animation->frames[0].color, 0xffff0000u);

    // An animation without frame elements is one frame that changes nothing.
    auto single = decal_xml(R"(<d><uv_animation/></d>)");
    DecalAppearance::load(appearance, projector, *single);
    ASSERT_EQ(appearance.uv_animation->frames.size(), 1u);
    EXPECT_EQ(appearance.uv_animation->frames[0].matrix, tvx::Matrix4::identity());
    EXPECT_FALSE(appearance.uv_animation->repeat);
}

TEST(DecalProjectorClipping, SingleTriangles)
{
    // A square decal of side 2 centred on the origin of a floor at z = 0.
    struct Case
    {
        const char* what;
        Triangle triangle;
        std::size_t pieces;
        float area;
    };
    const Case cases[] = {
        {"wholly inside passes unchanged", {{{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0, 0.5f, 0}}}, 1, 0.5f},
        {"over one corner: the quadrant it covers", {{{0, 0, 0}, {0, -3, 0}, {3, 0, 0}}}, 0, 1.0f},
        {"over the whole square", {{{-10, -10, 0}, {10, -10, 0}, {0, 10, 0}}}, 0, 4.0f},
        {"beside the square", {{{2, 2, 0}, {3, 2, 0}, {3, 3, 0}}}, 0, 0.0f},
        {"on a side of the square only", {{{1, -1, 0}, {1, 1, 0}, {1, 0, 0}}}, 0, 0.0f},
        {"facing away is culled", {{{-0.5f, -0.5f, 0}, {0, 0.5f, 0}, {0.5f, -0.5f, 0}}}, 0, 0.0f},
        {"standing upright is too steep", {{{0, -0.5f, 0}, {0, 0.5f, 0}, {0, 0, 1}}}, 0, 0.0f},
        {"all corners equal", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 0, 0.0f},
        {"not a number", {{{NAN, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecalProjector projector = downward_projector({2, 2, 1});
        TriangleSink sink;
        projector.output = &sink;
        aim_down(projector, {0, 0, 0});
        projector.take(c.triangle);
        if (c.pieces != 0) {
            EXPECT_EQ(sink.kept.size(), c.pieces);
        }
        EXPECT_NEAR(sink.area(), c.area, 1e-5f);
        expect_inside_square(sink.kept, c.what);
        // Every new vertex lies exactly on a cut line or inside.
        for (const TexturedTriangle& t : sink.kept)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(t.u[k], t.points[k].x * 0.5f + 0.5f, 1e-6f);
    }
}

TEST(DecalProjectorClipping, TrianglesTheProjectionCannotMapGiveNoPieces)
{
    // Texture coordinates divide by the decal's size, and planar ones by
    // how much the triangle faces the projection: where either is 0 the
    // triangle gets no coordinates and no piece of it is kept, not one
    // smeared over with a single coordinate or with ones that are no number.
    struct Case
    {
        const char* what;
        Vector3 size;
        int projection;
        Triangle triangle;
    };
    const Triangle floor{{{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0, 0.5f, 0}}};
    const Triangle wall_along_the_projection{{{0, -0.5f, -0.5f}, {0, 0.5f, -0.5f}, {0, 0, 0.5f}}};
    const Case cases[] = {
        {"no width", {0, 2, 1}, tvx::decal_projection::linear, floor},
        {"no height", {2, 0, 1}, tvx::decal_projection::scaled, floor},
        {"a width that is no number", {NAN, 2, 1}, tvx::decal_projection::linear, floor},
        {"a planar mapping along the triangle", {2, 2, 1}, tvx::decal_projection::planar,
         wall_along_the_projection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecalProjector projector = downward_projector(c.size, c.projection);
        // Every facing is taken, and the square's middle lies on the hit
        // point: a single coordinate would fall inside the square.
        projector.min_angle_sine = 0.0f;
        projector.backface_culling = false;
        projector.pivot = {0.5f, 0.5f, 0};
        TriangleSink sink;
        projector.output = &sink;
        aim_down(projector, {0, 0, 0});
        projector.take(c.triangle);
        EXPECT_TRUE(sink.kept.empty());
    }
}

TEST(DecalProjectorClipping, OrientationLimitsAndOffsets)
{
    DecalProjector projector = downward_projector({2, 2, 1});
    TriangleSink sink;
    projector.output = &sink;
    // A floor tilted so that its normal's z is exactly 0.6: the bound is
    // inclusive.
    const Triangle tilted{{{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {-0.5f, 0.5f, 0.5f / 0.75f * 1.0f}}};
    aim_down(projector, {0, 0, 0});
    projector.normal_min_z = (tilted.points[1] - tilted.points[0])
                                 .cross(tilted.points[2] - tilted.points[0])
                                 .normalized()
                                 .z;
    projector.take(tilted);
    EXPECT_FALSE(sink.kept.empty());
    projector.normal_min_z = std::nextafter(projector.normal_min_z, 2.0f);
    sink.kept.clear();
    projector.take(tilted);
    EXPECT_TRUE(sink.kept.empty());

    // The lift moves positions by exactly zbias times the bias direction.
    projector = downward_projector({2, 2, 1});
    projector.output = &sink;
    projector.zbias = 3.0f;
    aim_down(projector, {0, 0, 0.25f});
    sink.kept.clear();
    const Triangle inner{{{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0, 0.5f, 0}}};
    projector.take(inner);
    ASSERT_EQ(sink.kept.size(), 1u);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(sink.kept[0].points[k], inner.points[k] + (Vector3{0, 0, 3}));
    // The hit point hovers over the triangle: the plane distance.
    EXPECT_FLOAT_EQ(projector.closest_distance, 0.25f);
    // A triangle further away does not raise it.
    projector.take({{{5, 5, -1}, {6, 5, -1}, {6, 6, -1}}});
    EXPECT_FLOAT_EQ(projector.closest_distance, 0.25f);
}

TEST(DecalProjectorClipping, AttachedObjectKeepsLocalPositions)
{
    // The object is turned upside down and raised: its local floor faces
    // down in its own frame but up in the world.
    tvx::Object3D object(tvx::script::idstring("decal_turned"));
    object.world = tvx::Matrix4::identity();
    object.world(1, 1) = -1;
    object.world(2, 2) = -1;
    object.world.set_translation({0, 0, 5});
    DecalProjector projector = downward_projector({2, 2, 1});
    projector.zbias = 1.0f;
    TriangleSink sink;
    projector.output = &sink;
    aim_down(projector, {0, 0, 5}, &object);
    const Triangle local{{{-0.5f, 0.5f, 0}, {0.5f, 0.5f, 0}, {0, -0.5f, 0}}};
    projector.take(local);
    ASSERT_EQ(sink.kept.size(), 1u);
    // Lifted along the world's up, which is the object's -z.
    for (int k = 0; k < 3; ++k)
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR((&sink.kept[0].points[k].x)[axis], (&local.points[k].x)[axis] + (axis == 2 ? -1 : 0), 1e-6f);
    EXPECT_FLOAT_EQ(projector.closest_distance, 0.0f);
}

TEST(DecalProjectorClipping, ProjectionModesOnASlope)
{
    // A slope rising 1 in x per unit; the decal is laid from straight above.
    const Triangle slope{{{-4, -4, -4}, {4, -4, 4}, {4, 4, 4}}};
    struct Case
    {
        int mode;
        float u_at_x1; // u of the slope's point above x = 1
    };
    // Linear ignores the slope; scaled stretches to the 3D distance
    // (sqrt 2); planar measures along the slope too.
    const Case cases[] = {{tvx::decal_projection::linear, 0.5f + 1.0f / 4.0f},
                          {tvx::decal_projection::scaled, 0.5f + std::sqrt(2.0f) / 4.0f},
                          {tvx::decal_projection::planar, 0.5f + std::sqrt(2.0f) / 4.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        DecalProjector projector = downward_projector({4, 4, 1}, c.mode);
        aim_down(projector, {0, 0, 0});
        const Vector3 n = (slope.points[1] - slope.points[0]).cross(slope.points[2] - slope.points[0]).normalized();
        const Vector3 t = projector.texture_coordinate({1, 0, 1}, n);
        EXPECT_NEAR(std::fabs(t.x - 0.5f), std::fabs(c.u_at_x1 - 0.5f), 1e-5f);
        EXPECT_FLOAT_EQ(t.z, 0.5f);
        // The hit point's own coordinate is the pivot, also in scaled mode
        // where its stretch is 0 / 0.
        const Vector3 centre = projector.texture_coordinate({0, 0, 0}, n);
        EXPECT_FLOAT_EQ(centre.x, 0.5f);
        EXPECT_FLOAT_EQ(centre.y, 0.5f);
    }
}

TEST(DecalProjectorSurfaces, BoxAndFloor)
{
    struct Case
    {
        const char* what;
        std::vector<Triangle> surface;
        Vector3 hit;
        Vector3 size;
        std::size_t pieces;
        float area;
    };
    const Case cases[] = {
        // Only the top of the box faces the projection; sides are too
        // steep, the bottom faces away.
        {"box top", decal_box(), {0.1f, 0.2f, 1}, {1, 1, 1}, 8, 1.0f},
        {"box corner", decal_box(), {1, 1, 1}, {1, 1, 1}, 4, 0.25f},
        {"floor", decal_floor(10), {0.3f, 0.4f, 0}, {2.5f, 2.5f, 1}, 31, 6.25f},
        {"floor edge", decal_floor(10), {5, 0, 0}, {2, 2, 1}, 9, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecalProjector projector = downward_projector(c.size);
        projector.must_fit = true;
        TriangleSink sink;
        projector.output = &sink;
        aim_down(projector, c.hit);
        for (const Triangle& t : c.surface)
            projector.take(t);
        EXPECT_EQ(sink.kept.size(), c.pieces);
        EXPECT_NEAR(sink.area(), c.area, 1e-4f);
        expect_inside_square(sink.kept, c.what);
        const bool whole = std::fabs(c.area - c.size.x * c.size.y) < 1e-4f;
        EXPECT_EQ(projector.covered_corners == DecalProjector::all_corners, whole);
    }
}

TEST(DecalProjectorSurfaces, QueryBoundsHoldAFullSizeEachWay)
{
    DecalProjector projector = downward_projector({2, 4, 6});
    aim_down(projector, {1, 1, 1});
    Vector3 maximum, minimum;
    projector.query_bounds(maximum, minimum);
    EXPECT_EQ(minimum, (Vector3{-1, -3, -5}));
    EXPECT_EQ(maximum, (Vector3{3, 5, 7}));
    // A zero size: no triangle, no crash.
    projector.size = {0, 0, 0};
    TriangleSink sink;
    projector.output = &sink;
    projector.take({{{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}}});
    EXPECT_TRUE(sink.kept.empty());
}

class DecalProducerTest : public ::testing::Test
{
  protected:
    DecalProducer& make(std::int32_t soft, std::int32_t limit, std::int32_t memory, float distance = 0.0f)
    {
        producer = std::make_unique<DecalProducer>(soft, limit, memory, distance);
        producer->timer.base = &clock;
        return *producer;
    }
    // Lays a decal of `triangles` triangles at x.
    std::uint32_t lay(float x, int triangles, const DecalAppearance& appearance, const tvx::Object3D* on = nullptr)
    {
        producer->begin_decal(on, appearance, {x, 0, 0});
        for (int i = 0; i < triangles; ++i) {
            TexturedTriangle t;
            t.points[0] = {x, 0, 0};
            t.points[1] = {x + 1, 0, 0};
            t.points[2] = {x, 1, 0};
            t.u[1] = 1;
            t.v[2] = 1;
            producer->take(t);
        }
        return producer->end_decal();
    }
    std::vector<float> positions() const
    {
        std::vector<float> xs;
        for (const auto& decal : producer->decals())
            xs.push_back(decal.position.x);
        return xs;
    }
    static DecalAppearance lasting(float sustain = 100.0f, float release = 10.0f)
    {
        DecalAppearance appearance;
        appearance.sustain = sustain;
        appearance.release = release;
        appearance.colour = 0xff102030;
        return appearance;
    }

    tvx::Timer clock;
    std::unique_ptr<DecalProducer> producer;
};

TEST_F(DecalProducerTest, CapsDropTheOldest)
{
    make(50, 50, 100000);
    for (int i = 0; i < 51; ++i)
        EXPECT_EQ(lay(float(i), 1, lasting()), 1u);
    producer->update();
    ASSERT_EQ(producer->decals().size(), 50u);
    EXPECT_EQ(positions().front(), 1.0f);

    // Memory: 540 per triangle; the cap of five triangles keeps one decal
    // of three, and a single decal of six goes as well.
    make(50, 50, 540 * 5);
    lay(0, 3, lasting());
    lay(1, 3, lasting());
    producer->update();
    EXPECT_EQ(positions(), std::vector<float>{1});
    lay(2, 6, lasting());
    producer->update();
    EXPECT_TRUE(producer->decals().empty());
    EXPECT_EQ(producer->triangle_count(), 0u);

    // A decal that got no triangle is not kept.
    EXPECT_EQ(lay(3, 0, lasting()), 0u);
    EXPECT_TRUE(producer->decals().empty());
}

// Triangles, ends and discards with no decal begun change no decal laid
// before: the newest one is kept as it was ended.
TEST_F(DecalProducerTest, OnlyABegunDecalTakesTrianglesOrIsEndedOrDiscarded)
{
    make(50, 50, 100000);
    ASSERT_EQ(lay(0, 2, lasting()), 2u);
    TexturedTriangle stray;
    stray.points[1] = {1, 0, 0};
    stray.points[2] = {0, 1, 0};
    producer->take(stray);
    EXPECT_EQ(producer->end_decal(), 0u);
    producer->discard_decal();
    ASSERT_EQ(producer->decals().size(), 1u);
    EXPECT_EQ(producer->decals().front().triangles.size(), 2u);
    EXPECT_EQ(producer->triangle_count(), 2u);
    // A discarded decal is not discarded twice.
    producer->begin_decal(nullptr, lasting(), {5, 0, 0});
    producer->take(stray);
    producer->discard_decal();
    producer->discard_decal();
    EXPECT_EQ(positions(), std::vector<float>{0});
    EXPECT_EQ(producer->triangle_count(), 2u);
}

// A negative cap counts as below every count (as 0 does): it bounds the
// producer, it does not lift the bound.
TEST_F(DecalProducerTest, NegativeCapsBoundAsZeroDoes)
{
    struct Case
    {
        const char* what;
        std::int32_t soft, limit, memory;
        std::size_t kept;
        bool releasing; // the kept decals start their release now
    };
    const Case cases[] = {
        {"negative limit", 50, -1, 100000, 0, false},
        {"most negative limit", 50, INT32_MIN, 100000, 0, false},
        {"negative memory limit", 50, 50, -540, 0, false},
        {"negative soft limit", -3, 50, 100000, 3, true},
        {"no negative cap", 50, 50, 100000, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(c.soft, c.limit, c.memory);
        const float laid = producer->timer.time();
        for (int i = 0; i < 3; ++i)
            lay(float(i), 1, lasting(10.0f, 4.0f));
        clock.update(1.0f);
        producer->update();
        ASSERT_EQ(producer->decals().size(), c.kept);
        for (const auto& decal : producer->decals()) {
            EXPECT_FLOAT_EQ(decal.release_start, laid + (c.releasing ? 1.0f : 10.0f));
            EXPECT_FLOAT_EQ(decal.release_end, laid + (c.releasing ? 5.0f : 14.0f));
        }
    }
}

TEST_F(DecalProducerTest, SoftLimitStartsTheReleaseOfTheOldest)
{
    make(2, 10, 100000);
    lay(0, 1, lasting(0.0f, 10.0f)); // already fading at t = 1
    lay(1, 1, lasting(10.0f, 4.0f));
    lay(2, 1, lasting(10.0f, 4.0f));
    lay(3, 1, lasting(10.0f, 4.0f));
    clock.update(1.0f);
    producer->update();
    const auto& decals = producer->decals();
    ASSERT_EQ(decals.size(), 4u);
    EXPECT_FLOAT_EQ(decals[0].release_start, 0.0f);
    EXPECT_FLOAT_EQ(decals[0].release_end, 10.0f);
    EXPECT_FLOAT_EQ(decals[1].release_start, 1.0f);
    EXPECT_FLOAT_EQ(decals[1].release_end, 5.0f);
    EXPECT_FLOAT_EQ(decals[2].release_start, 10.0f);
}

TEST_F(DecalProducerTest, FadingOverInjectedTime)
{
    make(50, 50, 100000);
    lay(0, 1, lasting(0.0f, 0.0f));
    lay(1, 1, lasting(2.0f, 4.0f));
    // Time 0: the decal without sustain or release goes at once.
    producer->update();
    ASSERT_EQ(positions(), std::vector<float>{1});
    struct Step
    {
        float advance;
        std::uint32_t fade;
        std::uint32_t alpha;
    };
    const Step steps[] = {{1.0f, 0x1000000, 255}, {2.0f, 192u << 16, 191}, {1.0f, 128u << 16, 127},
                          {1.0f, 64u << 16, 63}};
    for (const Step& s : steps) {
        clock.update(s.advance);
        producer->update();
        ASSERT_EQ(producer->decals().size(), 1u);
        EXPECT_EQ(producer->decals()[0].fade, s.fade);
        std::vector<std::uint8_t> vertices(3 * 24);
        tvx::ChannelList channels;
        std::uint32_t count = 0;
        DecalProducer::Vertices geometry(*producer);
        geometry.description(channels, count);
        ASSERT_EQ(count, 3u);
        geometry.produce(vertices.data(), 0, count);
        std::uint32_t colour = 0;
        std::memcpy(&colour, vertices.data() + 12, 4);
        EXPECT_EQ(colour, (s.alpha << 24) | 0x102030u);
    }
    clock.update(1.0f);
    producer->update();
    EXPECT_TRUE(producer->decals().empty());
    EXPECT_TRUE(producer->holds_decals_flag()); // the update that removed it saw it
    producer->update();
    EXPECT_FALSE(producer->holds_decals_flag());
}

TEST_F(DecalProducerTest, DistanceObjectsAndTextureRectangles)
{
    make(50, 50, 100000, 2.0f);
    lay(0, 1, lasting());
    EXPECT_FALSE(producer->far_enough({1.999f, 0, 0}));
    EXPECT_TRUE(producer->far_enough({2, 0, 0}));

    tvx::Object3D moved(tvx::script::idstring("decal_moved"));
    moved.world = tvx::Matrix4::identity();
    moved.world.set_translation({0, 10, 0});
    DecalAppearance rect = lasting();
    rect.uv_offset = {0.5f, 0, 0};
    rect.uv_scale = {0.5f, 1, 1};
    lay(5, 1, rect, &moved);
    lay(9, 1, lasting());
    std::vector<std::uint8_t> vertices(9 * 24);
    DecalProducer::Vertices geometry(*producer);
    geometry.produce(vertices.data(), 0, 9);
    float second[5];
    std::memcpy(second, vertices.data() + 4 * 24, 12);
    std::memcpy(second + 3, vertices.data() + 4 * 24 + 16, 8);
    EXPECT_EQ((Vector3{second[0], second[1], second[2]}), (Vector3{6, 10, 0})); // placed by the object
    EXPECT_FLOAT_EQ(second[3], 1.0f);                                          // u 1 in the right half
    // The fill never writes more than asked, and whole triangles only.
    std::vector<std::uint8_t> short_buffer(5 * 24, 0xcd);
    geometry.produce(short_buffer.data(), 0, 5);
    EXPECT_EQ(short_buffer[3 * 24], 0xcd);

    producer->remove_decals_of(&moved);
    EXPECT_EQ(positions(), (std::vector<float>{0, 9}));
}

TEST_F(DecalProducerTest, AnimationStepsPerUpdateAndOverridesTheRectangle)
{
    make(50, 50, 100000);
    DecalAppearance animated = lasting();
    animated.uv_offset = {0.5f, 0, 0};
    animated.uv_scale = {0.5f, 1, 1};
    auto frames = decal_xml(R"(<uv_animation repeat="true"><f offset="0 0" size="0.5 0.5" alpha="0.5"/>
        <f offset="0.5 0.5" color="0 0 1" alpha="1"/></uv_animation>)");
    auto definition = std::make_shared<tvx::FrameSequenceDefinition>();
    definition->load(*frames, {1, 1, 1}, 1);
    animated.uv_animation = definition;
    lay(0, 1, animated);
    DecalProducer::Vertices geometry(*producer);
    std::vector<std::uint8_t> vertices(3 * 24);
    struct Step
    {
        float u1; // u of the second vertex (u 1 before the animation)
        float v2; // v of the third vertex (v 1 before)
        std::uint32_t colour; // the frame's colour and alpha, not the type's
    };
    // A frame maps (u, v) to ((u, v) - 0.5) * size + offset. The first
    // update shows the first frame; the last shows twice before the
    // animation starts over.
    const Step steps[] = {{0.25f, 0.25f, 0x7fffffffu},
                          {0.75f, 0.75f, 0xff0000ffu},
                          {0.75f, 0.75f, 0xff0000ffu},
                          {0.25f, 0.25f, 0x7fffffffu}};
    for (const Step& s : steps) {
        producer->update();
        geometry.produce(vertices.data(), 0, 3);
        float uv1[2], uv2[2];
        std::memcpy(uv1, vertices.data() + 24 + 16, 8);
        std::memcpy(uv2, vertices.data() + 48 + 16, 8);
        EXPECT_FLOAT_EQ(uv1[0], s.u1);
        EXPECT_FLOAT_EQ(uv2[1], s.v2);
        for (int k = 0; k < 3; ++k) {
            std::uint32_t colour = 0;
            std::memcpy(&colour, vertices.data() + 24 * k + 12, 4);
            EXPECT_EQ(colour, s.colour) << "vertex " << k;
        }
    }
}

TEST_F(DecalProducerTest, EffectDecalsBuildModels)
{
    make(1, 50, 100000);
    DecalAppearance effect = lasting(1.0f, 1.0f);
    effect.effect = true;
    EXPECT_EQ(lay(0, 2, effect), 0u);
    ASSERT_EQ(producer->effect_decals().size(), 1u);
    const ModelBuilder& builder = *producer->effect_decals()[0].builder;
    ASSERT_NE(builder.model(), nullptr);
    EXPECT_EQ(builder.model()->atoms.at(0).primitive_count, 2u);
    EXPECT_EQ(producer->triangle_count(), 0u); // not in the shared buffer
    // An empty effect decal is dropped; beyond the soft limit the oldest go.
    lay(1, 0, effect);
    EXPECT_EQ(producer->effect_decals().size(), 1u);
    lay(2, 1, effect);
    producer->update();
    ASSERT_EQ(producer->effect_decals().size(), 1u);
    EXPECT_EQ(producer->effect_decals()[0].builder->triangle_count(), 1u);
    clock.update(2.5f);
    producer->update();
    EXPECT_TRUE(producer->effect_decals().empty());
}

// An effect decal's surface as the effects library would make it: it
// records what the producer does with it. Its spawn-rate setter caps at
// 100, as a real surface's does.
struct RecordedEffectSurface : tvx::DecalEffectSurface
{
    struct Parameters : tvx::EffectSurfaceParameters
    {
        void set_spawn_rate(float rate) override { spawn_rate = std::min(rate, 100.0f); }
    };
    struct Log
    {
        int made = 0, updates = 0, renders = 0, gone = 0;
        float delay = -1.0f, time = -1.0f;
        tvx::script::idstring effect;
        float rate = 0.0f;
    };
    explicit RecordedEffectSurface(Log& log) : log(log) { ++log.made; }
    ~RecordedEffectSurface() override { ++log.gone; }
    void set_parameters(const tvx::EffectSurfaceParameters& values) override
    {
        static_cast<tvx::EffectSurfaceParameters&>(parameters_) = values;
        log.effect = values.effect;
    }
    tvx::EffectSurfaceParameters& parameters() override { return parameters_; }
    void fade_out(float delay, float time) override
    {
        log.delay = delay;
        log.time = time;
    }
    void update() override
    {
        ++log.updates;
        log.rate = parameters_.spawn_rate;
    }
    void render(tvx::RenderDevice&) override { ++log.renders; }

    Log& log;
    Parameters parameters_;
};

// An effect decal gets an effect surface over its model with the look's
// parameters, its rate scaled by the decal's area over the look's nominal
// area, fading out over the release after the sustain; the producer steps
// and plays it, and frees it with the decal.
TEST_F(DecalProducerTest, EffectDecalsSpawnTheirEffectOverTheirArea)
{
    RecordedEffectSurface::Log log;
    DecalProducer::effect_surface_maker() =
        [&log](tvx::Model& model) -> std::unique_ptr<tvx::DecalEffectSurface> {
        EXPECT_FALSE(model.atoms.empty());
        return std::make_unique<RecordedEffectSurface>(log);
    };
    // Every decal laid here covers two triangles of area 0.5.
    const struct
    {
        const char* what;
        float nominal_area, sustain, release;
        float rate;
        float delay, time;
    } cases[] = {
        {"twice the nominal area", 0.5f, 1.0f, 2.0f, 24.0f, 1.0f, 2.0f},
        {"half the nominal area", 2.0f, 0.0f, 0.0f, 6.0f, 0.0f, 0.0f},
        {"no nominal area keeps the rate", 0.0f, 1.0f, 2.0f, 12.0f, 1.0f, 2.0f},
        {"through the surface's own setter", 0.01f, 1.0f, 2.0f, 100.0f, 1.0f, 2.0f},
        {"a negative release: no fade", 1.0f, 1.0f, -1.0f, 12.0f, -1.0f, -1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log = {};
        make(5, 50, 100000);
        DecalAppearance effect = lasting(c.sustain, c.release);
        effect.effect = true;
        effect.area = c.nominal_area;
        effect.effect_parameters.effect = tvx::script::idstring("sparks");
        effect.effect_parameters.spawn_rate = 12.0f;
        EXPECT_EQ(lay(0, 2, effect), 0u);
        ASSERT_EQ(log.made, 1);
        ASSERT_NE(producer->effect_decals().at(0).effect_surface, nullptr);
        EXPECT_EQ(log.effect, tvx::script::idstring("sparks"));
        EXPECT_FLOAT_EQ(log.delay, c.delay);
        EXPECT_FLOAT_EQ(log.time, c.time);
        producer->update();
        EXPECT_EQ(log.updates, 1);
        EXPECT_FLOAT_EQ(log.rate, c.rate);
        tvx::RecordingRenderDevice device;
        device.begin_scene();
        producer->render(device);
        device.end_scene();
        EXPECT_EQ(log.renders, 1);
        producer->clear();
        EXPECT_EQ(log.gone, 1);
    }

    // A decal that got no triangle makes no surface; a plain decal none
    // either. The surface goes with its decal when the decal expires.
    log = {};
    make(5, 50, 100000);
    DecalAppearance effect = lasting(1.0f, 1.0f);
    effect.effect = true;
    lay(0, 0, effect);
    lay(0, 1, lasting());
    EXPECT_EQ(log.made, 0);
    lay(0, 1, effect);
    EXPECT_EQ(log.made, 1);
    clock.update(2.5f);
    producer->update();
    EXPECT_EQ(log.gone, 1);
    EXPECT_TRUE(producer->effect_decals().empty());

    // Without a maker (no World plays effects) the decal is kept all the same.
    DecalProducer::effect_surface_maker() = nullptr;
    lay(0, 1, effect);
    ASSERT_EQ(producer->effect_decals().size(), 1u);
    EXPECT_EQ(producer->effect_decals()[0].effect_surface, nullptr);
}

// Drawn with a custom render method, the decals' vertices also carry the
// face normal, then the directions of v and of u across the face.
TEST_F(DecalProducerTest, CustomMethodsGetTextureSpaceVertices)
{
    tvx::DefaultRenderMethod plain_method;
    tvx::CustomRenderMethod custom_method;
    tvx::RenderTemplate plain, custom;
    plain.techniques = {{{&plain_method, false, 0.0f, 0.0f}}};
    custom.techniques = {{{&custom_method, false, 0.0f, 0.0f}}};
    struct Expected
    {
        Vector3 normal, v_direction, u_direction;
    };
    const struct
    {
        const char* what;
        const tvx::RenderTemplate* drawn_with;
        float u1, v1, u2, v2;
        std::size_t vertex_bytes;
        Expected frame;
    } cases[] = {
        {"default method", &plain, 1, 0, 0, 1, 24, {}},
        {"custom method", &custom, 1, 0, 0, 1, 60, {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}},
        {"u and v swapped", &custom, 0, 1, 1, 0, 60, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}},
        {"texture coordinates on a line", &custom, 0, 0, 0, 1, 60, {{0, 0, 1}, {0, 1, 0}, {0, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(5, 50, 100000);
        producer->template_for_drawing = c.drawn_with;
        producer->begin_decal(nullptr, lasting(), {0, 0, 0});
        TexturedTriangle t;
        t.points[0] = {0, 0, 0};
        t.points[1] = {2, 0, 0};
        t.points[2] = {0, 2, 0};
        t.u[1] = c.u1;
        t.v[1] = c.v1;
        t.u[2] = c.u2;
        t.v[2] = c.v2;
        producer->take(t);
        producer->end_decal();
        tvx::RecordingRenderDevice device;
        tvx::RenderSettings settings;
        device.set_render_settings(&settings);
        device.begin_scene();
        producer->render(device);
        device.end_scene();
        const auto& draws = device.last_frame_draws(tvx::render_layer::transparent);
        ASSERT_EQ(draws.size(), 1u);
        ASSERT_EQ(draws[0].dynamic_vertices.at(0).size(), 3 * c.vertex_bytes);
        if (c.vertex_bytes == 24)
            continue;
        for (int k = 0; k < 3; ++k) {
            float values[9];
            std::memcpy(values, draws[0].dynamic_vertices[0].data() + 60 * k + 24, 36);
            EXPECT_EQ((Vector3{values[0], values[1], values[2]}), c.frame.normal) << k;
            EXPECT_EQ((Vector3{values[3], values[4], values[5]}), c.frame.v_direction) << k;
            EXPECT_EQ((Vector3{values[6], values[7], values[8]}), c.frame.u_direction) << k;
        }
    }
}

// Decals, plain and effect ones, are fogged like the scene: their facets
// answer the global render settings' fog while it is switched on there.
TEST_F(DecalProducerTest, DecalFacetsAnswerTheFogWhileItIsOn)
{
    make(5, 50, 100000);
    tvx::DefaultRenderMethod method;
    tvx::RenderTemplate drawn;
    drawn.techniques = {{{&method, false, 0.0f, 0.0f}}};
    producer->template_for_drawing = &drawn;
    lay(0, 1, lasting());
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    device.begin_scene();
    producer->render(device);
    device.end_scene();
    const auto& draws = device.last_frame_draws(tvx::render_layer::transparent);
    ASSERT_EQ(draws.size(), 1u);
    ModelBuilder builder(nullptr, 0xff000000u);
    TexturedTriangle t;
    t.points[1] = {1, 0, 0};
    t.points[2] = {0, 1, 0};
    builder.take(t);
    tvx::ShaderParameterSource* sources[] = {draws[0].parameters,
                                             builder.build_model().atoms.at(0).parameters};
    for (tvx::ShaderParameterSource* source : sources) {
        ASSERT_NE(source, nullptr);
        settings.fog_enabled = false;
        EXPECT_EQ(source->linear_fog(), nullptr);
        EXPECT_EQ(source->exponential_fog(), nullptr);
        settings.fog_enabled = true;
        settings.fog_colour = 0xff405060;
        settings.fog_start = 10.0f;
        ASSERT_NE(source->linear_fog(), nullptr);
        ASSERT_NE(source->exponential_fog(), nullptr);
        EXPECT_EQ(source->linear_fog()->fog_colour(), 0xff405060u);
        EXPECT_EQ(source->linear_fog()->fog_start(), 10.0f);
        EXPECT_EQ(source->exponential_fog()->fog_colour(), 0xff405060u);
    }
}

TEST(DecalModelBuilder, BoundsAreaAndOutput)
{
    struct Case
    {
        const char* what;
        std::vector<std::array<Vector3, 3>> triangles;
        Vector3 minimum, maximum;
        float area;
    };
    const Case cases[] = {
        {"one triangle", {{Vector3{1, 2, 3}, Vector3{4, 2, 3}, Vector3{1, 6, 3}}}, {1, 2, 3}, {4, 6, 3}, 6.0f},
        {"a point first", {{Vector3{1, 1, 1}, Vector3{1, 1, 1}, Vector3{1, 1, 1}}}, {1, 1, 1}, {1, 1, 1}, 0.0f},
        {"two",
         {{Vector3{0, 0, 0}, Vector3{2, 0, 0}, Vector3{0, 2, 0}}, {Vector3{-1, 0, 5}, Vector3{0, 0, 5}, Vector3{0, 1, 5}}},
         {-1, 0, 0},
         {2, 2, 5},
         2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelBuilder builder(nullptr, 0x80ff0000u);
        for (const auto& p : c.triangles) {
            TexturedTriangle t;
            for (int k = 0; k < 3; ++k) {
                t.points[k] = p[k];
                t.u[k] = float(k);
                t.w[k] = 0.5f;
            }
            builder.take(t);
        }
        EXPECT_EQ(builder.bounds_minimum(), c.minimum);
        EXPECT_EQ(builder.bounds_maximum(), c.maximum);
        EXPECT_NEAR(builder.area(), c.area, c.area * 1e-3f);
        tvx::Model& model = builder.build_model();
        // Measured from the model's origin, not from the box's centre.
        EXPECT_FLOAT_EQ(model.volume.radius, std::max(c.minimum.length(), c.maximum.length()));
        const tvx::RenderAtom& atom = model.atoms.at(0);
        EXPECT_EQ(atom.primitive_count, c.triangles.size());
        tvx::ChannelList channels;
        std::uint32_t vertex_count = 0;
        atom.geometry.at(0)->description(channels, vertex_count);
        ASSERT_EQ(vertex_count, 3 * c.triangles.size());
        EXPECT_EQ(tvx::vertex_size(channels), ModelBuilder::vertex_bytes);
        std::vector<std::uint8_t> vertices(vertex_count * ModelBuilder::vertex_bytes);
        atom.geometry[0]->produce(vertices.data(), 0, vertex_count);
        std::uint32_t colour = 0;
        float uvw_normal[6];
        std::memcpy(&colour, vertices.data() + ModelBuilder::vertex_bytes + 12, 4);
        std::memcpy(uvw_normal, vertices.data() + ModelBuilder::vertex_bytes + 16, 24);
        EXPECT_EQ(colour, 0x80ff0000u);
        EXPECT_FLOAT_EQ(uvw_normal[0], 1.0f);
        EXPECT_FLOAT_EQ(uvw_normal[2], 0.5f);
        EXPECT_FLOAT_EQ(std::fabs(uvw_normal[5]), c.area > 0 ? 1.0f : 0.0f);
        std::uint32_t kind = 0, index_count = 0;
        atom.index_producer->description(kind, index_count);
        std::vector<std::uint16_t> indices(index_count);
        atom.index_producer->produce(indices.data(), 0, index_count);
        for (std::uint32_t i = 0; i < index_count; ++i)
            EXPECT_EQ(indices[i], i);
    }
}

TEST(DecalModelBuilder, SixteenBitIndicesCapTheTriangles)
{
    ModelBuilder builder(nullptr, 0);
    TexturedTriangle t;
    t.points[1] = {1, 0, 0};
    t.points[2] = {0, 1, 0};
    for (std::uint32_t i = 0; i < ModelBuilder::max_triangles + 5; ++i)
        builder.take(t);
    EXPECT_EQ(builder.triangle_count(), ModelBuilder::max_triangles);
}

std::vector<float> decal_triangle_key(const Triangle& t)
{
    std::vector<float> key;
    for (const Vector3& p : t.points)
        key.insert(key.end(), {p.x, p.y, p.z});
    return key;
}

TEST(DecalSurfaceShapes, TreeQueryMatchesEveryTriangleTest)
{
    std::vector<Triangle> triangles = decal_floor(40);
    // Some scattered triangles off the floor too.
    for (int i = 0; i < 50; ++i) {
        const float x = float((i * 37) % 41) - 20, y = float((i * 53) % 43) - 21, z = float(i % 7);
        triangles.push_back({{{x, y, z}, {x + 0.5f, y, z + 1}, {x, y + 2, z}}});
    }
    tvx::DecalSurfaceShape shape(triangles);
    tvx::Matrix4 world = tvx::Matrix4::identity();
    world.set_translation({100, -50, 3});
    const Vector3 boxes[][2] = {{{-1, -1, -1}, {1, 1, 1}}, {{5.5f, 2, 0}, {9, 3.5f, 6}}, {{-30, -30, -1}, {30, 30, 10}},
                                {{50, 50, 50}, {60, 60, 60}}, {{0, 0, 0}, {0, 0, 0}}};
    for (const auto& box : boxes) {
        std::set<std::vector<float>> expected, found;
        for (const Triangle& t : triangles) {
            Vector3 lo = t.points[0], hi = t.points[0];
            for (const Vector3& p : t.points) {
                lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
                hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
            }
            if (!(hi.x < box[0].x || hi.y < box[0].y || hi.z < box[0].z || lo.x > box[1].x || lo.y > box[1].y ||
                  lo.z > box[1].z))
                expected.insert(decal_triangle_key(t));
        }
        CandidateSink sink;
        // The box is given in the world; the triangles come back in the
        // object's own frame.
        shape.query(box[0] + Vector3{100, -50, 3}, box[1] + Vector3{100, -50, 3}, world, sink);
        for (const Triangle& t : sink.kept)
            found.insert(decal_triangle_key(t));
        EXPECT_EQ(found, expected);
        EXPECT_EQ(sink.kept.size(), expected.size());
    }
    // Triangles with NaN corners among many: found by no box, no crash.
    std::vector<Triangle> broken = decal_floor(20);
    for (std::size_t i = 0; i < broken.size(); i += 7)
        broken[i].points[i % 3].x = NAN;
    tvx::DecalSurfaceShape broken_shape(broken);
    CandidateSink everything;
    broken_shape.query_local({-100, -100, -100}, {100, 100, 100}, everything);
    EXPECT_EQ(everything.kept.size(), broken.size() - (broken.size() + 6) / 7);

    // A ray straight down onto the floor, and one that misses.
    EXPECT_NEAR(shape.ray_test({100.25f, -49.75f, 23}, {100.25f, -49.75f, -17}, world), 0.5f, 1e-5f);
    EXPECT_GT(shape.ray_test({0, 0, 10}, {0, 0, -10}, world), 1.0f);
}

} // namespace
