// The water action: the part of a box below a water plane against a
// numerical integration, and bodies of a real World at its fixed physics
// step (60 steps a second) floating at the depth their density gives,
// dragged along by a current, left alone out of the water and never given
// a non-finite force.
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "physics/physic_debug.h"
#include "physics_effects/physic_effect_body_measures.h"
#include "physics_effects/physic_effect_definitions.h"
#include "physics_effects/physic_effect_manager.h"
#include "physics_effects/physic_effect_system.h"
#include "physics_effects/physic_effect_water.h"
#include "platform/physics/dynamics_world.h"
#include "scene/object3d.h"
#include "support/debug_switch_recorder.h"
#include "support/problem_capture.h"
#include "support/world_test_rig.h"
#include "utility/xml_document.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_mover.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Body;
using tvx::Vector3;
using tvx::physics_effects::OrientedBox;
using tvx::physics_effects::VolumeMoment;
using tvx::script::idstring;

// --- The submerged part of a box --------------------------------------------------------

// An axis-aligned box of half extents (10, 20, 30) around (5, -7, 40).
OrientedBox water_test_box()
{
    OrientedBox box;
    box.centre = {5.0f, -7.0f, 40.0f};
    box.axes[0] = {1, 0, 0};
    box.axes[1] = {0, 1, 0};
    box.axes[2] = {0, 0, 1};
    // Half extents, so the box spans x -5 to 15, y -27 to 13 and z 10 to 70, a volume of 20 x 40 x
    // 60 = 48000. The planes in the tests below are placed against these bounds.
    box.extents[0] = 10.0f;
    box.extents[1] = 20.0f;
    box.extents[2] = 30.0f;
    return box;
}

// The part of an axis-aligned box below a plane by columns: each column of
// the box holds the water between the box's floor and the plane's height
// there (the plane is never vertical in these cases).
VolumeMoment water_test_integrated(const OrientedBox& box, const Vector3& q, const Vector3& n)
{
    // 400 x 400 columns, each 0.05 by 0.1 units wide for the test box. Depth is taken at the
    // middle of a column, which is exact for a sloping plane except in columns that the clamp
    // cuts.
    const int cells = 400;
    const float x0 = box.centre.x - box.extents[0];
    const float y0 = box.centre.y - box.extents[1];
    const float z0 = box.centre.z - box.extents[2];
    const float dx = 2.0f * box.extents[0] / cells;
    const float dy = 2.0f * box.extents[1] / cells;
    const float top = 2.0f * box.extents[2];
    double volume = 0.0;
    double mx = 0.0, my = 0.0, mz = 0.0;
    for (int i = 0; i < cells; ++i)
        for (int j = 0; j < cells; ++j) {
            const double x = x0 + (i + 0.5) * dx;
            const double y = y0 + (j + 0.5) * dy;
            // n . (p - q) = 0 solved for z.
            const double h = q.z - (n.x * (x - q.x) + n.y * (y - q.y)) / n.z;
            // A plane below the floor gives a column of 0 and one above the top gives the full
            // height. For a level plane at z = 40 each column is 30 deep, so the volume is 20 x 40
            // x 30 = 24000.
            const double depth = std::clamp(h - z0, 0.0, double(top));
            const double v = depth * dx * dy;
            volume += v;
            mx += v * x;
            my += v * y;
            // A column's own centre lies half its depth above the floor: 10 + 15 = 25 for the
            // level plane at z = 40.
            mz += v * (z0 + depth * 0.5);
        }
    VolumeMoment m;
    m.volume = float(volume);
    // With nothing under the plane the centroid keeps its initial value, as dividing by a zero
    // volume would give NaN.
    if (volume > 0.0)
        m.centroid = {float(mx / volume), float(my / volume), float(mz / volume)};
    return m;
}

// Scales a vector to length one. A zero vector would divide by zero; the normals passed here have
// a z of 1 before scaling.
Vector3 water_test_unit(const Vector3& v)
{
    return v * (1.0f / v.length());
}

// Compares submerged_box_part with the column sum for planes that leave different numbers of
// corners under water. Every plane is measured with and without the shortcuts, so both ways
// through the function must give the same volume and centroid within the tolerances.
TEST(WaterBoxPart, MatchesTheVolumeBelowThePlaneWithAndWithoutShortcuts)
{
    const OrientedBox box = water_test_box();
    struct Case
    {
        const char* name;
        Vector3 point;
        Vector3 normal;
    };
    // The points are chosen from the box's bounds. For one corner under, the plane passes 0.5
    // above the corner (-5, -27, 10) and falls by 0.3 per unit of x, so at x = 15 it is at 4.5,
    // already below the floor. For seven corners it passes 0.5 below the opposite corner (15, 13,
    // 70).
    const Case cases[] = {
        {"level through the middle", {5, -7, 40}, {0, 0, 1}},
        {"level near the floor", {0, 0, 12}, {0, 0, 1}},
        {"box wholly under", {0, 0, 100}, {0, 0, 1}},
        {"tilted, one corner under", {-5, -27, 10.5f}, water_test_unit({0.3f, 0.2f, 1.0f})},
        {"tilted, seven corners under", {15, 13, 69.5f}, water_test_unit({0.3f, 0.2f, 1.0f})},
        {"tilted, two corners under", {0, 0, 25}, water_test_unit({1.5f, 0.0f, 1.0f})},
        {"tilted across the middle", {5, -7, 40}, water_test_unit({0.4f, -0.7f, 1.0f})},
        {"tilted, four corners under", {5, -7, 35}, water_test_unit({0.2f, 0.1f, 1.0f})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VolumeMoment expected = water_test_integrated(box, c.point, c.normal);
        for (const bool shortcuts : {true, false}) {
            SCOPED_TRACE(shortcuts ? "with shortcuts" : "five tetrahedra");
            const VolumeMoment got =
                tvx::physics_effects::submerged_box_part(box, c.point, c.normal, shortcuts);
            // The relative part allows 0.2 percent, 96 units for the whole box. The added 1 keeps
            // the bound usable when only a sliver of a corner is under and the relative part
            // almost vanishes.
            EXPECT_NEAR(got.volume, expected.volume, expected.volume * 0.002f + 1.0f);
            EXPECT_NEAR(got.centroid.x, expected.centroid.x, 0.05f);
            EXPECT_NEAR(got.centroid.y, expected.centroid.y, 0.05f);
            EXPECT_NEAR(got.centroid.z, expected.centroid.z, 0.05f);
        }
    }
}

TEST(WaterBoxPart, ABoxAboveTheWaterHasNoPartAndRoundingNeverGivesANegativeOne)
{
    const OrientedBox box = water_test_box();
    const VolumeMoment above = tvx::physics_effects::submerged_box_part(box, {0, 0, 0}, {0, 0, 1});
    EXPECT_EQ(above.volume, 0.0f);
    const VolumeMoment a{1.0f, {1, 2, 3}};
    // Adding 1e-7 to 1.0f rounds to the next float above 1, so b is larger than a by one rounding
    // step. A plain a - b would be slightly negative; the result has to be exactly zero instead.
    const VolumeMoment b{1.0f + 1e-7f, {1, 2, 3}};
    EXPECT_EQ(tvx::physics_effects::subtract_moments(a, b).volume, 0.0f);
    EXPECT_EQ(tvx::physics_effects::subtract_moments(a, a).volume, 0.0f);
}

TEST(WaterBoxPart, DrawsItsTetrahedraByWhatLiesAboveAndBelowTheWater)
{
    const OrientedBox box = water_test_box();
    constexpr std::uint32_t grey = 0x80808080u;
    constexpr std::uint32_t yellow = 0xFFFFFF00u;
    struct Case
    {
        const char* name;
        Vector3 point;
        Vector3 normal;
        std::size_t grey_lines;
        std::size_t yellow_lines;
    };
    // Six edges a tetrahedron. Through the middle: two tetrahedra have one
    // corner under (whole grey, corner yellow), two have three (whole
    // yellow, corner grey) and the central one two (whole grey, three parts
    // yellow).
    const Case cases[] = {
        {"box wholly above", {0, 0, -100}, {0, 0, 1}, 0, 0},
        {"box wholly under", {0, 0, 100}, {0, 0, 1}, 0, 30},
        {"level through the middle", {5, -7, 40}, {0, 0, 1}, 30, 42},
        {"tilted, one corner under", {-5, -27, 10.5f}, water_test_unit({0.3f, 0.2f, 1.0f}), 30, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case. The call with shortcuts must leave it empty, so the counts
        // further down belong to the second call alone.
        debug_switch_test::RecordingDebugLines lines;
        const VolumeMoment quick =
            tvx::physics_effects::submerged_box_part(box, c.point, c.normal, true, &lines);
        EXPECT_TRUE(lines.shapes.empty()) << "the shortcuts draw nothing";
        const VolumeMoment drawn =
            tvx::physics_effects::submerged_box_part(box, c.point, c.normal, false, &lines);
        EXPECT_NEAR(drawn.volume, quick.volume, quick.volume * 1e-4f + 1e-3f);
        // With one corner under, 24 yellow lines are four tetrahedra of six edges, those that
        // share the corner. All five are still outlined in grey, which gives 5 x 6 = 30.
        EXPECT_EQ(lines.count("line", grey), c.grey_lines);
        EXPECT_EQ(lines.count("line", yellow), c.yellow_lines);
        // The total equals the two counts together, so no line of another colour and no other kind
        // of shape was drawn.
        EXPECT_EQ(lines.shapes.size(), c.grey_lines + c.yellow_lines);
    }
}

// --- Bodies in the water -----------------------------------------------------------------

constexpr float water_test_step = 1.0f / 60.0f;

// Supplies the world's physics with game time. The clock does not run by itself: run_steps moves
// it forward, and the step it reports stays at 1/60 s.
class WaterTestClock : public tvx::PhysicsEvents
{
  public:
    float game_time() const override { return now; }
    float game_time_step() const override { return water_test_step; }
    float now = 0.0f;
};

// Runs the water action on real bodies. A test loads a pond with load_water, adds boxes with
// add_cube and advances clock and world together with run_steps. Positions are in centimetres
// while box sizes are passed in metres, hence the factors of 100 in floating_centre.
class WaterActionWorld : public ::testing::Test, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        make_body_templates();
        tvx::WorldSystemRegistry systems;
        // The effect system has to be in the registry before the world is built from it; the
        // manager is fetched once the physics world exists.
        tvx::install_physic_effect_system(systems, {});
        world = std::make_unique<tvx::World>("", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_wall_clock([] { return 0.0; });
        world->set_physics_rate(60);
        world->set_physics_events(&clock);
        // 9.82 m/s² in centimetres, pointing down the z axis.
        world->set_gravity({0, 0, -982.0f});
        world->create_physics_world();
        manager = tvx::physic_effect_manager_of(*world);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override
    {
        // Effects stop first. The bodies hold raw pointers to their units and objects, so they are
        // destroyed before either of those.
        manager->stop_all();
        bodies.clear();
        units.clear();
        release_world();
        objects.clear();
    }
    // A water action over a sphere of 5000 around the origin; `water` holds
    // the action's attributes.
    void load_water(const std::string& water)
    {
        const std::string text =
            "<effects><water name='w' " + water +
            "/><sphere name='everywhere' radius='5000'/>"
            "<effect name='pond'><world action='w' shape='everywhere'/></effect></effects>";
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text)) << text;
        manager->load_root(document.root(), "p_water.xml");
        // Reading problems end the helper before anything plays. A fatal assertion returns only
        // from this function, so the calling test still continues.
        ASSERT_EQ(problems.text(), "");
        tvx::physics_effects::EffectSource source;
        source.has_position = true;
        ASSERT_GE(manager->play(idstring("pond"), source), 1);
    }
    // A box of a unit, with no damping of its own: by default a 0.2 m cube
    // (half extent 10 units).
    Body* add_cube(const Vector3& position, float mass, const Vector3& half = {0.1f, 0.1f, 0.1f})
    {
        auto object = std::make_unique<tvx::Object3D>(idstring("cube"));
        // The start position is given only through the object, so its world transform is brought
        // up to date before the body is built on it.
        object->local.set_translation(position);
        object->update_world_transform();
        tvx::BodyTemplate t;
        t.name = idstring("cube");
        t.linear_damping = 0.0f;
        t.angular_damping = 0.0f;
        // The edge radius is taken off the half extents, 0.1 - 0.005 = 0.095 for the default cube,
        // and passed separately, so the rounded box keeps its outer size. Its volume is a little
        // below that of a sharp box, which floating_centre accounts for.
        const float radius = 0.005f;
        plat::physics::ShapeRef shape(
            plat::physics::make_box({half.x - radius, half.y - radius, half.z - radius}, radius));
        tvx::MassProperties m;
        // Mass and inertia come from the full box, without the rounding of the edges.
        tvx::compute_box_mass_properties({half.x, half.y, half.z}, mass, m);
        auto body = std::make_unique<Body>(shape.get(), mass, m.centre_of_mass, m.inertia, t, object.get());
        Body* b = body.get();
        world->updated_objects.push_back(b);
        bodies.push_back(std::move(body));
        objects.push_back(std::move(object));
        // Every body gets a unit of its own, numbered by its place in the list. The body is
        // enabled last, after its unit is set.
        units.push_back(std::make_unique<tvx::Unit>(static_cast<std::int32_t>(units.size())));
        units.back()->set_slot(1);
        b->set_unit(units.back().get());
        b->set_enabled(true, true);
        return b;
    }
    void run_steps(int steps)
    {
        for (int i = 0; i < steps; ++i) {
            // The clock moves before the update, so the step sees the time at which it ends.
            clock.now += water_test_step;
            // Slightly more than one step, so that rounding cannot leave an update just short of
            // its fixed step. Over 600 updates the surplus adds up to 0.06 of a step, too little
            // to cause an extra one.
            world->update(water_test_step * 1.0001f);
        }
    }
    // Where the centre of a box of that mass and half extents (metres)
    // floating flat settles against a level of 0 in water of density 1000:
    // buoyancy counts the shape's own volume, spread over the box.
    static float floating_centre(const Body& body, float mass, const Vector3& half = {0.1f, 0.1f, 0.1f})
    {
        // The shape's volume is in cubic centimetres; 1e-6 turns it into cubic metres.
        const float shape_m3 = tvx::physics_effects::shape_volume(*body.rigid_body()->shape()) * 1e-6f;
        const float box_m3 = 8.0f * half.x * half.y * half.z;
        // A 4 kg cube must displace 0.004 m³. Were the shape as large as its 0.008 m³ box, the
        // depth would be 0.004 / 0.04 m² = 10 cm and the centre would sit at 10 - 10 = 0. The
        // rounded shape is smaller, so the ratio makes it sit slightly deeper.
        const float under_m3 = mass / 1000.0f * box_m3 / shape_m3;
        const float depth = under_m3 / (4.0f * half.x * half.y) * 100.0f;
        return half.z * 100.0f - depth;
    }

    ProblemCapture problems;
    WaterTestClock clock;
    tvx::physics_effects::PhysicEffectManager* manager = nullptr;
    // These own what the bodies point at. Holding them by unique_ptr keeps the addresses valid
    // while the vectors grow.
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<tvx::Unit>> units;
    std::vector<std::unique_ptr<Body>> bodies;
};

TEST_F(WaterActionWorld, ABoxFloatsAtTheDepthItsDensityGives)
{
    load_water("level='0'");
    struct Case
    {
        float mass;
        Vector3 start;
    };
    // Slabs of 0.4 x 0.4 x 0.1 m (which float flat whatever their density)
    // of 500 and 250 kg per cubic metre, dropped from above and held under.
    const Vector3 half{0.2f, 0.2f, 0.05f};
    // Each slab has a box volume of 0.016 m³, so 8 kg settles about half under with its centre
    // near 0, and 4 kg a quarter under with its centre near 2.5. They start 200 apart, far more
    // than their width of 40, so they do not touch.
    const Case cases[] = {{8.0f, {0, 0, 30}}, {4.0f, {200, 0, -15}}};
    std::vector<Body*> slabs;
    for (const Case& c : cases)
        slabs.push_back(add_cube(c.start, c.mass, half));
    // Ten seconds, which gives the bobbing time to die down before position and speed are checked.
    run_steps(600);
    for (std::size_t i = 0; i < slabs.size(); ++i) {
        SCOPED_TRACE(i);
        const float expected = floating_centre(*slabs[i], cases[i].mass, half);
        EXPECT_NEAR(slabs[i]->position().z, expected, 0.3f);
        EXPECT_NEAR(slabs[i]->velocity().z, 0.0f, 1.0f);
        // The fraction the body reported when it entered the water.
        EXPECT_GT(slabs[i]->in_water(), 0.0f);
        EXPECT_LE(slabs[i]->in_water(), 1.0f);
    }
}

TEST_F(WaterActionWorld, ACurrentDragsAFloatingBoxAlong)
{
    load_water("level='0' velocity='vector(100,0,0)'");
    Body* cube = add_cube({0, 0, 0}, 4.0f);
    run_steps(600);
    EXPECT_NEAR(cube->velocity().x, 100.0f, 5.0f);
    EXPECT_NEAR(cube->velocity().y, 0.0f, 1.0f);
    // At the full 100 units a second the cube would cover 1000 in ten seconds. The lower bound of
    // 300 leaves room for the time it needs to pick up speed.
    EXPECT_GT(cube->position().x, 300.0f);
}

TEST_F(WaterActionWorld, ABodyOutOfTheWaterIsLeftAlone)
{
    // No gravity: whatever moves the cube is the water.
    world->set_gravity({0, 0, 0});
    load_water("level='-100' velocity='vector(100,0,0)'");
    Body* cube = add_cube({0, 0, 0}, 4.0f);
    run_steps(60);
    // Exact zeros are expected: the cube's underside is at -10, 90 above the water, so no force at
    // all may have been applied, not merely a small one.
    EXPECT_EQ(cube->in_water(), 0.0f);
    EXPECT_EQ(cube->velocity().length(), 0.0f);
    EXPECT_EQ(cube->position().z, 0.0f);
}

TEST_F(WaterActionWorld, ANamedSurfaceThatIsMissingFallsBackToTheActionsPlane)
{
    // load_water also requires an empty problem list, so the unknown surface name is not reported
    // when the definition is read. The cube must then settle as in a pond with only level 0.
    load_water("level='0' surface='no_such_pond'");
    Body* cube = add_cube({0, 0, 30}, 4.0f);
    run_steps(600);
    EXPECT_NEAR(cube->position().z, floating_centre(*cube, 4.0f), 0.5f);
}

TEST_F(WaterActionWorld, NonFiniteWaterNeverReachesTheBody)
{
    world->set_gravity({0, 0, 0});
    // Dividing by zero in these expressions gives infinity for 1/0 and NaN for 0/0. Each case puts
    // one such value into a different attribute of the action.
    const char* cases[] = {"density='1/0'",
                           "density='0/0'",
                           "gravity='vector(0,0,1/0)'",
                           "velocity='vector(0/0,0,0)'",
                           "velocity_damp='1/0'",
                           "rotation_damp='0/0'"};
    for (const char* attributes : cases) {
        SCOPED_TRACE(attributes);
        // Each case loads the same names again, so the previous pond is stopped and its
        // definitions are dropped first.
        manager->stop_all();
        manager->unload_definitions();
        load_water(std::string("level='0' ") + attributes);
        Body* cube = add_cube({0, 0, 0}, 4.0f);
        run_steps(30);
        const Vector3 v = cube->velocity();
        const Vector3 p = cube->position();
        EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        // The spin is checked as well, since a bad rotation damping would show up there and not in
        // the linear velocity.
        const Vector3 w = cube->angular_velocity();
        EXPECT_TRUE(std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.z));
        // The next cube starts at the same place, so this one is taken out of the simulation to
        // keep them from colliding.
        cube->set_enabled(false, false);
    }
}

TEST_F(WaterActionWorld, TheShowWaterSwitchDrawsTheBoxPartsAndTheForce)
{
    // Only the world's gravity is switched off. Buoyancy still acts, as the upward force checked
    // below shows.
    world->set_gravity({0, 0, 0});
    load_water("level='100'");
    debug_switch_test::RecordingDebugLines lines;
    tvx::set_physics_debug_lines(&lines);
    struct Case
    {
        const char* name;
        std::map<std::string, bool> switches;
        bool drawn;
    } cases[] = {
        {"no such boolean", {}, false},
        {"off", {{"show_water", false}}, false},
        {"on", {{"show_water", true}}, true},
    };
    // Negative means not measured yet, as the fraction under water is never below zero. The first
    // case fills it in and the later ones are compared with it.
    float fraction = -1.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        debug_switch_test::ScopedSettingsSwitches switches(c.switches);
        // A fresh cube wholly under the water, at rest.
        Body* cube = add_cube({300.0f * float(bodies.size()), 0, 0}, 4.0f);
        lines.clear();
        // A single step, so that everything is drawn once and the line counts can be exact.
        run_steps(1);
        // The same volume whichever way the box was cut.
        if (fraction < 0.0f)
            fraction = cube->in_water();
        EXPECT_NEAR(cube->in_water(), fraction, 1e-4f);
        if (!c.drawn) {
            EXPECT_TRUE(lines.shapes.empty());
        } else {
            // The five tetrahedra under the water, each by six edges, then
            // the force from the middle of the part under and from where it
            // acts (the same point for a box without turning moment).
            EXPECT_EQ(lines.count("line", 0xFFFFFF00u), 30u);
            EXPECT_EQ(lines.count("line", 0x80808080u), 0u);
            const auto centre_force = lines.count("line", 0xFF00FFFFu);
            const auto point_force = lines.count("line", 0xFFFF0000u);
            ASSERT_EQ(centre_force, 1u);
            ASSERT_EQ(point_force, 1u);
            // The 30 tetrahedron edges are recorded first, so the two force lines follow at 30 and
            // 31.
            const debug_switch_test::DrawnShape& f = lines.shapes[30];
            const debug_switch_test::DrawnShape& p = lines.shapes[31];
            EXPECT_EQ(f.colour, 0xFF00FFFFu);
            EXPECT_EQ(p.colour, 0xFFFF0000u);
            const Vector3 centre = cube->position();
            // The lines were drawn during the step and the position is read after it; the
            // tolerance covers the small movement in between.
            EXPECT_NEAR((f.a - centre).length(), 0.0f, 0.5f);
            EXPECT_NEAR((p.a - f.a).length(), 0.0f, 0.5f);
            // Buoyancy alone (no gravity, at rest): 10 F / m points up.
            const Vector3 shown = f.b - f.a;
            EXPECT_GT(shown.z, 1.0f);
            EXPECT_NEAR(shown.x, 0.0f, 1e-3f);
            EXPECT_NEAR(shown.y, 0.0f, 1e-3f);
            EXPECT_NEAR((p.b - p.a - shown).length(), 0.0f, 1e-3f);
        }
        // A cube left enabled would draw its own lines in the next case and spoil the counts.
        cube->set_enabled(false, false);
    }
    // The recorder is a local variable, so the global pointer to it is cleared before it goes out
    // of scope.
    tvx::set_physics_debug_lines(nullptr);
}

// A unit standing on a mover, of bounding-sphere radius 50.
class WaterTestMover : public tvx::Mover
{
  public:
    WaterTestMover(tvx::Unit* unit, const Vector3& at) : Mover(tvx::CapsuleMoverData(), unit, at) {}
    // Reports the mover's own position as free, with no search; out may be null.
    bool find_free_position(float, Vector3* out) override
    {
        if (out != nullptr)
            *out = position;
        return true;
    }
    bool is_on_floor() const override { return true; }
    // Does nothing, so the mover stays where the test put it.
    void update(float, const Vector3&, const tvx::GQuat&) override {}
};

// The least a unit needs here: one root object that carries the position, and a bounding-sphere
// radius of 50, which the expected sphere is built from.
class WaterTestMoverModel : public tvx::UnitModel
{
  public:
    WaterTestMoverModel() : root(idstring("root")) {}
    tvx::Object3D* root_object() const override { return const_cast<tvx::Object3D*>(&root); }
    tvx::UnitModelRecords records() const override
    {
        tvx::UnitModelRecords r;
        r.bounding_sphere_radius = 50.0f;
        return r;
    }
    tvx::Object3D root;
};

// Drives the action by hand instead of through a playing effect: it loads the element, makes an
// instance and applies it to one unit, so no physics step is involved. The instance is declared
// after its action and is therefore destroyed before it.
TEST_F(WaterActionWorld, TheShowWaterSwitchDrawsAMoverUnitUnderTheLevelAsASphere)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<water name='w' level='100'/>"));
    std::unique_ptr<tvx::physics_effects::Action> action = tvx::physics_effects::make_physic_water_action();
    ASSERT_TRUE(action->load(document.root(), *manager));
    std::unique_ptr<tvx::physics_effects::ActionInstance> instance = action->create_instance();
    debug_switch_test::RecordingDebugLines lines;
    tvx::set_physics_debug_lines(&lines);
    struct Case
    {
        const char* name;
        bool on;
        Vector3 base;
        std::size_t spheres;
    } cases[] = {
        {"off, under", false, {10, 20, 30}, 0},
        {"on, above", true, {10, 20, 130}, 0},
        {"on, under", true, {10, 20, 30}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        debug_switch_test::ScopedSettingsSwitches switches({{"show_water", c.on}});
        tvx::Unit unit(99);
        auto model = std::make_unique<WaterTestMoverModel>();
        // Root object, mover and unit all get the same base point, so they agree on where the unit
        // stands.
        model->root.local.set_translation(c.base);
        unit.set_model_instance(std::move(model));
        unit.add_mover(std::make_unique<WaterTestMover>(&unit, c.base), 0.0f);
        unit.set_position(c.base);
        ASSERT_NE(unit.mover(), nullptr);
        // Drops whatever was recorded while the unit was set up, so the count covers only the call
        // below.
        lines.clear();
        instance->apply_to_unit(*manager, unit, tvx::physics_effects::EffectSource());
        ASSERT_EQ(lines.shapes.size(), c.spheres);
        if (c.spheres == 1) {
            const debug_switch_test::DrawnShape& s = lines.shapes[0];
            EXPECT_EQ(s.kind, "sphere");
            // The sphere rests on the base point: its centre is one radius higher, at z = 30 + 50
            // = 80, still below the level of 100. In the case above the water the base itself is
            // already at 130.
            EXPECT_EQ(s.a, (c.base + Vector3{0, 0, 50}));
            EXPECT_EQ(s.radius, 50.0f);
            EXPECT_EQ(s.colour, 0xFF9999FFu);
            EXPECT_EQ(s.counts, (std::vector<std::int32_t>{20, 2}));
        }
    }
    tvx::set_physics_debug_lines(nullptr);
}

} // namespace
