// The positioning controllers of target-camera chains, each against a
// hand-made tracked frame, and the collision controllers against a fake
// world that places a wall.
#include "cameras/camera_sphere_cast.h"
#include "cameras/target_camera_controllers.h"

#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace tvx;
namespace tcam = tvx::target_camera;

namespace {

// Compares one component at a time, so a failure names the axis that is off. The tolerance is
// absolute: at coordinates near 500 neighbouring floats lie about 0.00003 apart, so 1e-3 leaves
// room for rounding.
void expect_tc_near(const Vector3& a, const Vector3& b, float tolerance = 1e-3f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// Gives null where the factory does, for an unknown or missing type, and lets its ErrorWithCStack
// through. The document dies on return while the controller lives on, so a controller must not
// hold on to the XML it was read from.
std::unique_ptr<tcam::Controller> tc_controller_of(const std::string& xml)
{
    XMLDocument document;
    EXPECT_TRUE(document.parse_memory(xml));
    return tcam::create_controller(document.root());
}

// A controller with one frame standing in for its tracked, own and other frames. The XML must name
// a known type, because update() uses the controller without a null check.
struct TcFramed
{
    // Moves the frame's origin away from zero, so a controller that forgets to work relative to
    // its frame gives a visibly wrong point. Tests that need the origin assign the identity
    // afterwards.
    explicit TcFramed(const std::string& xml) : controller(tc_controller_of(xml))
    {
        frame.set_translation({10.0f, 20.0f, 30.0f});
    }
    Vector3 update(const Vector3& p, float dt = 1.0f / 30.0f)
    {
        // Points at the member itself, so a test may assign a new matrix to frame between updates
        // and the next one sees it.
        controller->tracked_frame = controller->own_frame = controller->other_frame = &frame;
        return controller->update(p, dt);
    }
    std::unique_ptr<tcam::Controller> controller;
    Matrix4 frame;
};

// The name falls back to the type when no name attribute is given, and a clone must carry it
// along.
TEST(TargetCameraControllers, FactoryNamesAndSmoothingKind)
{
    struct Case
    {
        const char* type;
        bool linear;
    };
    const Case cases[] = {
        {"distance", true},         {"height", true},      {"behind", false},  {"shoulder", false},
        {"stick_rotation", false},  {"stick_tilt", false}, {"cylinder", true}, {"plane", true},
        {"object_rotation", false}, {"up_vector", false},  {"pop", true},      {"smooth_pop", true},
        {"non_penetration", true}};
    for (const Case& c : cases) {
        auto controller = tc_controller_of(std::string("<controller type='") + c.type + "'/>");
        ASSERT_NE(controller, nullptr) << c.type;
        EXPECT_EQ(controller->name().str(), c.type);
        EXPECT_EQ(controller->smooth_linearly(), c.linear) << c.type;
        EXPECT_EQ(controller->clone()->name().str(), c.type);
    }
    // An unknown type and a missing one both yield null rather than an exception; throwing is kept
    // for numbers out of range, as BadNumbersAreRefused checks.
    EXPECT_EQ(tc_controller_of("<controller type='spiral'/>"), nullptr);
    EXPECT_EQ(tc_controller_of("<controller/>"), nullptr);
    EXPECT_EQ(tc_controller_of("<controller type='height' name='h1'/>")->name().str(), "h1");
}

// Covers both the plain move and the degenerate input of a kind, such as a point on the frame's
// origin or on the cylinder's axis, where no direction can be derived from the point.
TEST(TargetCameraControllers, PointMovesOfTheFrameControllers)
{
    const Vector3 o{10.0f, 20.0f, 30.0f};
    struct Case
    {
        const char* xml;
        Vector3 in;
        Vector3 out;
    };
    // Distance: the offset (30, 40, 0) is 50 long, so 10 / 50 scales it to (6, 8, 0), while an
    // offset of length 0.087 counts as no direction and lands on the origin. Height: 30 + 50 = 80,
    // with x and y kept. Cylinder: a point on the axis goes out along +x. Plane: the normal is
    // used unnormalised, so (0, 0, 2) gives 3 - (3 * 2) * 2 = -9. An unknown forward name leaves
    // the point at the frame's origin.
    const Case cases[] = {
        {"<controller type='distance' distance='10'/>", o + Vector3{30, 40, 0}, o + Vector3{6, 8, 0}},
        {"<controller type='distance' distance='300'/>", o + Vector3{0.05f, 0.05f, 0.05f}, o},
        {"<controller type='distance' distance='0'/>", o + Vector3{100, 0, 0}, o},
        {"<controller type='height' height='50'/>", {1, 2, 3}, {1, 2, 80}},
        // Behind: the frame's y axis is +y, so behind is -y.
        {"<controller type='behind'/>", o + Vector3{100, 0, 0}, o + Vector3{0, -100, 0}},
        {"<controller type='behind' angle='90'/>", o + Vector3{100, 0, 0}, o + Vector3{100, 0, 0}},
        {"<controller type='cylinder' radius='5'/>", o + Vector3{0, 0, 7}, o + Vector3{5, 0, 7}},
        {"<controller type='cylinder' radius='5'/>", o + Vector3{0, 30, 7}, o + Vector3{0, 5, 7}},
        {"<controller type='plane' normal='0 0 1'/>", o + Vector3{1, 2, 3}, o + Vector3{1, 2, 0}},
        {"<controller type='plane' normal='0 0 2'/>", o + Vector3{1, 2, 3}, o + Vector3{1, 2, -9}},
        {"<controller type='object_rotation' forward='-x' distance='500'/>", {}, o + Vector3{-500, 0, 0}},
        {"<controller type='object_rotation' forward='sideways'/>", {}, o},
        {"<controller type='up_vector'/>", {4, 5, 6}, {4, 5, 6}},
    };
    // A new controller and frame for each row, so that no state passes from one case to the next.
    for (const Case& c : cases) {
        TcFramed framed(c.xml);
        expect_tc_near(framed.update(c.in), c.out);
    }
}

// The controller keeps its last input: one call to input() drives the later updates until another
// replaces it.
TEST(TargetCameraControllers, StickRotationTurnsAndClamps)
{
    TcFramed framed("<controller type='stick_rotation'/>");
    // Row 3 of the matrix holds its translation, the centre the point turns about.
    const Vector3 o = framed.frame.row(3);
    // No input: no turn.
    expect_tc_near(framed.update(o + Vector3{100, 0, 0}, 0.5f), o + Vector3{100, 0, 0});
    framed.controller->input(1.0f, 0.0f, false);
    // Speed 180, input 1, dt 0.5: the azimuth falls by pi/2.
    expect_tc_near(framed.update(o + Vector3{100, 0, 0}, 0.5f), o + Vector3{0, -100, 0});

    // The limits count from the frame's +y axis, which is why the loop takes pi/2 off the azimuth.
    // The start at -y is 180 degrees away from it, and the very first step must already bring the
    // point into range. The permitted azimuths, 45 to 135 degrees, stay clear of the jump of atan2
    // at 180, so rel needs no wrapping.
    TcFramed limited("<controller type='stick_rotation' min_angle='-45' max_angle='45'/>");
    limited.controller->input(-1.0f, 0.0f, false);
    Vector3 p = o + Vector3{0, -100, 0}; // starts outside the range
    for (int i = 0; i < 20; ++i) {
        p = limited.update(p, 0.25f);
        const float rel = std::atan2(p.y - o.y, p.x - o.x) - 3.1415927f / 2.0f;
        EXPECT_GE(rel, -0.7854f - 1e-4f);
        EXPECT_LE(rel, 0.7854f + 1e-4f);
    }
    // A huge speed from a script neither hangs nor leaves the range.
    limited.controller->set_parameter("speed", script::ScriptValue(1e30f));
    // Near 1e30 neighbouring floats are far more than a full turn apart, so an angle wrapped by
    // taking off 2 pi again and again would never get smaller.
    p = limited.update(p, 0.5f);
    EXPECT_TRUE(std::isfinite(p.x));
}

// A y input of -1 raises the point. At 180 degrees a second a step of 0.25 is 45 degrees: 0, 45,
// then 70 where 90 would be past the limit, and there it stays for the remaining steps.
TEST(TargetCameraControllers, StickTiltStaysWithinItsLimits)
{
    TcFramed framed("<controller type='stick_tilt' min_tilt='-70' max_tilt='70'/>");
    const Vector3 o = framed.frame.row(3);
    framed.controller->input(0.0f, -1.0f, false);
    Vector3 p = o + Vector3{100, 0, 0};
    for (int i = 0; i < 10; ++i)
        p = framed.update(p, 0.25f);
    // Dividing by 100 also checks the distance: a tilt that changed the radius would give another
    // angle.
    EXPECT_NEAR(std::asin((p.z - o.z) / 100.0f), 70.0f * 0.017453292f, 1e-4f);
}

// For the tilt bounds the sign decides: min_tilt='1e39' is refused, but min_tilt='-1e39' merely
// opens the range and loads, as InfiniteBoundsLeaveTheStickFree shows.
TEST(TargetCameraControllers, BadNumbersAreRefused)
{
    // Numbers past the floats (read as infinities) that would put the point
    // past infinity; NonFiniteNumbersWouldPutThePointPastInfinity shows
    // where each one leads.
    const char* bad[] = {"<controller type='distance' distance='1e39'/>",
                         "<controller type='plane' normal='0 -1e39 1'/>",
                         "<controller type='height' height='-1e39'/>",
                         "<controller type='behind' angle='1e39'/>",
                         "<controller type='cylinder' radius='1e39'/>",
                         "<controller type='pop' min_r='1e39'/>",
                         "<controller type='stick_tilt' min_tilt='1e39'/>",
                         "<controller type='stick_tilt' max_tilt='-1e39'/>"};
    for (const char* xml : bad) {
        XMLDocument document;
        // The XML itself must parse, so that the exception expected next can come from nothing but
        // the controller's own reading of its attributes.
        ASSERT_TRUE(document.parse_memory(xml));
        EXPECT_THROW(tcam::create_controller(document.root()), ErrorWithCStack) << xml;
    }
}

// What the refusals above guard against: each number taken as it is would
// put the point at an infinite or not-a-number place, and the camera with it.
TEST(TargetCameraControllers, NonFiniteNumbersWouldPutThePointPastInfinity)
{
    const float inf = INFINITY;
    struct Case
    {
        const char* xml;
        // Writes the field directly and so goes round the check made while parsing. The cast
        // inside each lambda is valid only while the row's XML names the matching type; change the
        // two together.
        void (*set)(tcam::Controller&, float);
        Vector3 in;
    };
    const Vector3 o{10.0f, 20.0f, 30.0f};
    const Case cases[] = {
        {"<controller type='distance'/>",
         [](tcam::Controller& c, float v) { static_cast<tcam::DistanceController&>(c).distance = v; },
         o + Vector3{30, 40, 0}},
        {"<controller type='height'/>",
         [](tcam::Controller& c, float v) { static_cast<tcam::HeightController&>(c).height = -v; },
         {1, 2, 3}},
        {"<controller type='behind'/>",
         [](tcam::Controller& c, float v) { static_cast<tcam::BehindController&>(c).angle = v; },
         o + Vector3{100, 0, 0}},
        {"<controller type='cylinder'/>",
         [](tcam::Controller& c, float v) { static_cast<tcam::CylinderController&>(c).radius = v; },
         o + Vector3{0, 30, 7}},
        {"<controller type='plane'/>",
         [](tcam::Controller& c, float v) {
             // The same vector as normal='0 -1e39 1' in the refused list, with the sign kept.
             static_cast<tcam::PlaneController&>(c).normal = {0, -v, 1};
         },
         o + Vector3{1, 2, 3}},
        {"<controller type='stick_tilt'/>",
         [](tcam::Controller& c, float v) { static_cast<tcam::StickTiltController&>(c).min_tilt = v; },
         o + Vector3{100, 0, 0}},
        {"<controller type='stick_tilt'/>",
         [](tcam::Controller& c, float v) { static_cast<tcam::StickTiltController&>(c).max_tilt = -v; },
         o + Vector3{100, 0, 0}},
    };
    for (const Case& c : cases) {
        TcFramed framed(c.xml);
        // The control: with its default numbers the controller gives a finite point for this
        // input, so what follows is due to the infinity alone.
        const Vector3 finite = framed.update(c.in);
        EXPECT_TRUE(std::isfinite(finite.x) && std::isfinite(finite.y) && std::isfinite(finite.z)) << c.xml;
        c.set(*framed.controller, inf);
        const Vector3 p = framed.update(c.in);
        // One coordinate that is infinite or not a number is enough.
        EXPECT_FALSE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << c.xml;
    }
}

// A bound beyond every number is no bound: such a range loads and the point
// turns or tilts as far as the stick takes it.
TEST(TargetCameraControllers, InfiniteBoundsLeaveTheStickFree)
{
    TcFramed free_turn("<controller type='stick_rotation' min_angle='-1e39' max_angle='1e39'/>");
    TcFramed limited("<controller type='stick_rotation' min_angle='-45' max_angle='45'/>");
    const Vector3 o = free_turn.frame.row(3);
    // Starts on +y, the middle of the limited range, so both controllers begin from a permitted
    // angle.
    Vector3 p = o + Vector3{0, 100, 0};
    Vector3 q = p;
    free_turn.controller->input(1.0f, 0.0f, false);
    limited.controller->input(1.0f, 0.0f, false);
    // Speed 180, input 1, dt 0.5: a quarter turn clockwise a step.
    p = free_turn.update(p, 0.5f);
    // The quarter turn would end 90 degrees from +y; the limit stops it at 45, which is 100 * cos
    // 45 = 70.7107 on both axes.
    q = limited.update(q, 0.5f);
    expect_tc_near(p, o + Vector3{100, 0, 0});
    expect_tc_near(q, o + Vector3{70.7107f, 70.7107f, 0});
    // The second turn passes through angles a 45 degree limit would forbid, down to -y.
    p = free_turn.update(p, 0.5f);
    expect_tc_near(p, o + Vector3{0, -100, 0});

    struct Case
    {
        const char* xml;
        float degrees; // the elevation after nine steps of 9 degrees up
    };
    // Nine steps of 180 * 0.05 = 9 degrees make 81. The last row gives no bounds and stops at the
    // default maximum of 70. The sum stays below 90, beyond which asin could no longer tell the
    // elevation.
    const Case tilts[] = {
        {"<controller type='stick_tilt' min_tilt='-1e39' max_tilt='1e39'/>", 81.0f},
        {"<controller type='stick_tilt' max_tilt='1e39'/>", 81.0f},
        {"<controller type='stick_tilt'/>", 70.0f},
    };
    for (const Case& c : tilts) {
        TcFramed tilt(c.xml);
        tilt.controller->input(0.0f, -1.0f, false);
        Vector3 t = o + Vector3{100, 0, 0};
        for (int i = 0; i < 9; ++i)
            t = tilt.update(t, 0.05f);
        EXPECT_NEAR(std::asin((t.z - o.z) / 100.0f), c.degrees * 0.017453292f, 1e-3f) << c.xml;
    }
}

// A wall: the plane x = wall_x facing -x, hit by any cast that crosses it.
struct FakeWall : CameraSphereCaster
{
    // Works with signed distances from the wall along x; y and z play no part. The query's radius
    // is noted but not applied, so a hit is where the centre line meets the plane, and expected
    // points do not depend on the radius.
    CameraCastHit cast(const CameraSphereCast& query) override
    {
        // Counted before the early return, so misses count too.
        ++casts;
        last_radius = query.radius;
        last_slots = query.slot_mask;
        const float from = query.from.x - wall_x;
        const float to = query.to.x - wall_x;
        // A start on the wall or behind it misses, while an end exactly on it hits. This also
        // keeps the division below from being by zero, since to - from is then positive.
        if (!(from < 0.0f && to >= 0.0f))
            return {};
        CameraCastHit hit;
        hit.hit = true;
        // A cast from x = 0 to 104 with the wall at 40 has from = -40 and to = 64, so the fraction
        // is 40 / 104, which is x = 40 again.
        hit.fraction = -from / (to - from);
        hit.normal = {-1.0f, 0.0f, 0.0f};
        return hit;
    }
    // Any name other than "camera" answers 8, so "water" is told apart from it by its bit and
    // needs no entry of its own.
    std::uint32_t ray_type_mask(const std::string& name) override { return name == "camera" ? 4u : 8u; }

    float wall_x = 40.0f;
    int casts = 0;
    float last_radius = 0.0f;
    std::uint64_t last_slots = 0;
};

// The caster is set globally by raw pointer. The destructor body clears it before the wall member
// is destroyed, so no later test can cast against a dead object. Controllers under test should be
// used only within the fixture's life.
struct CollisionFixture : ::testing::Test
{
    CollisionFixture() { set_camera_sphere_caster(&wall); }
    ~CollisionFixture() override { set_camera_sphere_caster(nullptr); }
    FakeWall wall;
};

TEST_F(CollisionFixture, PopPullsThePointInFrontOfTheWall)
{
    struct Case
    {
        const char* xml;
        Vector3 in;
        Vector3 out;
    };
    // With min_r='100' the pulled point at 39 would come nearer than the minimum, so it stays at
    // 100. The point at 30 casts to 34 and misses the wall. A point on the origin has no direction
    // to cast in and stays put, and one at -100 casts away from the wall.
    const Case cases[] = {
        // The point 100 out, the wall at 40: pulled to 40 - indent 1.
        {"<controller type='pop' min_r='10'/>", {100, 0, 0}, {39, 0, 0}},
        {"<controller type='pop' min_r='100'/>", {100, 0, 0}, {100, 0, 0}},
        {"<controller type='pop' min_r='10' indent='5'/>", {100, 0, 0}, {35, 0, 0}},
        // In front of the wall already: the cast of L + 4 reaches the wall
        // only for points within reach of it.
        {"<controller type='pop' min_r='10'/>", {30, 0, 0}, {30, 0, 0}},
        {"<controller type='pop'/>", {0, 0, 0}, {0, 0, 0}},
        {"<controller type='non_penetration' planar_cast='false'/>", {100, 0, 0}, {39, 0, 0}},
        {"<controller type='smooth_pop' min_r='10'/>", {100, 0, 0}, {39, 0, 0}},
        {"<controller type='smooth_pop' min_r='10'/>", {-100, 0, 0}, {-100, 0, 0}},
    };
    for (const Case& c : cases) {
        TcFramed framed(c.xml);
        // Puts the frame on the origin, so that wall_x is also the wall's distance from it.
        framed.frame = Matrix4::identity();
        expect_tc_near(framed.update(c.in), c.out, 0.05f);
    }
}

// The planar cast runs level from (0, 0, 50), so only x is corrected. A cast from the frame's
// origin would slope and pull the height down as well.
TEST_F(CollisionFixture, NonPenetrationReportsItsCorrection)
{
    TcFramed framed("<controller type='non_penetration' sphere_cast_radius='7'/>");
    framed.frame = Matrix4::identity();
    // Planar: the cast starts at the point's height.
    expect_tc_near(framed.update({100, 0, 50}), {39, 0, 50});
    EXPECT_EQ(wall.last_radius, 7.0f);
    auto& controller = static_cast<tcam::NonPenetrationController&>(*framed.controller);
    // 39 - 100 = -61. The cast meets the wall squarely, so the correction lies wholly along the
    // normal and both offsets are equal.
    expect_tc_near(controller.penetration_offset, {-61, 0, 0});
    expect_tc_near(controller.normal_offset, {-61, 0, 0});
    EXPECT_FALSE(controller.get_parameter("penetration_offset").is_void());
    // Without a hit both offsets are zero again.
    wall.wall_x = 1000.0f;
    // The same controller is updated again, so offsets left from the earlier hit would show here.
    expect_tc_near(framed.update({100, 0, 50}), {100, 0, 50});
    expect_tc_near(controller.penetration_offset, {0, 0, 0});
    expect_tc_near(controller.normal_offset, {0, 0, 0});
    // Pop reports nothing.
    EXPECT_TRUE(tc_controller_of("<controller type='pop'/>")->get_parameter("penetration_offset").is_void());
}

// The slots and ray types of a non-penetration controller read as every
// other slot list and ray-type list of the game: a slot list of no numbers
// keeps the slots (all), a piece reads its leading digits (none: slot 0),
// and numbers beyond 63 name no slot; a ray-type list sets both masks anew,
// "all" alone including every type.
TEST_F(CollisionFixture, SlotAndRayTypeListsReadAsTheGamesLists)
{
    struct Case
    {
        const char* attributes;
        std::uint64_t slots;
        std::uint32_t include;
        std::uint32_t exclude;
    };
    const std::uint64_t all_slots = ~std::uint64_t{0};
    // Slots 1 and 3 give 2 + 8 = 0xA, and '2abc 5' gives 4 + 32 = 0x24. A missing ray_type_mask
    // keeps the default of 4, but an empty one clears both masks. In 'camera all' the word "all"
    // is passed over: looked up as a name it would add 8 and make 12. In '+-water' the minus
    // decides, so the type is excluded.
    const Case cases[] = {
        {"", all_slots, 4u, 0u},
        {"slots=''", all_slots, 4u, 0u},
        {"slots='   '", all_slots, 4u, 0u},
        {"slots='1 3'", 0xAu, 4u, 0u},
        {"slots='x'", 0x1u, 4u, 0u},
        {"slots='2abc 5'", 0x24u, 4u, 0u},
        {"slots='3 64'", 0x8u, 4u, 0u},
        {"slots='63'", std::uint64_t{1} << 63, 4u, 0u},
        {"ray_type_mask='all'", all_slots, 0xFFFFFFFFu, 0u},
        {"ray_type_mask=''", all_slots, 0u, 0u},
        {"ray_type_mask='+camera -water'", all_slots, 4u, 8u},
        {"ray_type_mask='camera all'", all_slots, 4u, 0u},
        {"ray_type_mask='+-water'", all_slots, 0u, 8u},
    };
    for (const Case& c : cases) {
        auto controller =
            tc_controller_of(std::string("<controller type='non_penetration' ") + c.attributes + "/>");
        ASSERT_NE(controller, nullptr) << c.attributes;
        auto& np = static_cast<tcam::NonPenetrationController&>(*controller);
        EXPECT_EQ(np.slot_mask, c.slots) << c.attributes;
        EXPECT_EQ(np.include_mask, c.include) << c.attributes;
        EXPECT_EQ(np.exclude_mask, c.exclude) << c.attributes;
    }
    // The cast asks for the slots read.
    TcFramed framed("<controller type='non_penetration' planar_cast='false' slots=''/>");
    framed.frame = Matrix4::identity();
    expect_tc_near(framed.update({100, 0, 0}), {39, 0, 0});
    // last_slots starts at zero, so a full mask here must have come through the query.
    EXPECT_EQ(wall.last_slots, all_slots);
}

TEST_F(CollisionFixture, RayTypeListsAndCastCounts)
{
    auto controller =
        tc_controller_of("<controller type='non_penetration' ray_type_mask='camera -water' slots='1 3'/>");
    auto& np = static_cast<tcam::NonPenetrationController&>(*controller);
    EXPECT_EQ(np.include_mask, 4u);
    EXPECT_EQ(np.exclude_mask, 8u);
    EXPECT_EQ(np.slot_mask, 0xAu);
    TcFramed smooth("<controller type='smooth_pop'/>");
    // Counting starts after the controller is made, so the 12 belongs to a single update.
    wall.casts = 0;
    // The frame keeps its translation here, so the point is given relative to it: x runs from 10
    // to 110, across the wall at 40.
    smooth.update(smooth.frame.row(3) + Vector3{100, 0, 0});
    EXPECT_EQ(wall.casts, 12);
}

} // namespace
