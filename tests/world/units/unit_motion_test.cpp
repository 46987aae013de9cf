// Units in motion at the fixed step: a capsule mover walking over floors
// and into walls, the frame update's placement rules, the physics
// callbacks reaching scripts through the World's queue after the step,
// links that carry units along and come apart cleanly, and the sphere query
// over a unit's bodies.
#include "animation/animation_definitions.h"
#include "animation/animation_file.h"
#include "animation/animation_mixer.h"
#include "animation/animator.h"
#include "animation/foot_modifiers.h"
#include "animation/modifier.h"
#include "animation/state_machine_instance.h"
#include "physics/body_template.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/dynamics_world.h"
#include "platform/physics/triangle_tree.h"
#include "render/device/render_device.h"
#include "scene/object3d.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/library.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "utility/math/matrix4.h"
#include "utility/xml_document.h"
#include "water/water_unit_state.h"
#include "world/units/unit.h"
#include "world/units/unit_extension.h"
#include "world/units/unit_mover.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using tvx::Body;
using tvx::GQuat;
using tvx::Unit;
using tvx::Vector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

constexpr float motion_test_step = 1.0f / 60.0f;

// The scene-model instance as a unit sees it: a root object, named
// objects below it and a body list.
class MotionTestModel : public tvx::UnitModel
{
  public:
    MotionTestModel() : root(idstring("root")) {}
    tvx::Object3D* root_object() const override { return const_cast<tvx::Object3D*>(&root); }
    std::size_t body_count() const override { return test_bodies.size(); }
    Body* body_at(std::size_t i) const override { return i < test_bodies.size() ? test_bodies[i] : nullptr; }
    tvx::Object3D* find_object(idstring name) override
    {
        if (name == root.name)
            return &root;
        for (auto& object : named)
            if (object->name == name)
                return object.get();
        return nullptr;
    }
    // The instance's update brings its objects up to date.
    void update() override
    {
        ++updates;
        root.update_tree();
    }
    // Where the instance was built: at its root, or at the origin for an
    // instance whose root was placed after building.
    Vector3 position() const override { return placed_after_build ? Vector3{} : root.local.translation(); }
    tvx::Object3D* add_object(const std::string& name, const Vector3& offset)
    {
        named.push_back(std::make_unique<tvx::Object3D>(idstring(name)));
        named.back()->local.set_translation(offset);
        named.back()->link(&root);
        return named.back().get();
    }

    tvx::animation::Animator* animator() const override
    {
        return test_animator ? test_animator.get() : borrowed_animator;
    }

    tvx::Object3D root;
    std::vector<std::unique_ptr<tvx::Object3D>> named;
    std::vector<Body*> test_bodies;
    // The instance's own animator, or one a test holds.
    std::unique_ptr<tvx::animation::Animator> test_animator;
    tvx::animation::Animator* borrowed_animator = nullptr;
    int updates = 0;
    bool placed_after_build = false;
};

// A script function that writes down its calls: the first argument (a tag
// or a unit) and the number of arguments.
class MotionTestRecorder : public tvx::script::LibraryHelper,
                           public tvx::script::StaticMemberSet<MotionTestRecorder>
{
  public:
    static void register_members(tvx::script::MemberTable&) {}
    std::string type_name() override { return "<MotionTestRecorder>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    ScriptValue call(const ScriptValueVector& args) override
    {
        std::string entry = name;
        if (!args.empty())
            entry += " " + args[0].to_string();
        if (flag_index >= 0 && static_cast<std::size_t>(flag_index) < args.size())
            entry += args[flag_index].to_boolean() ? " yes" : " no";
        log->push_back(entry + " /" + std::to_string(args.size()));
        return ScriptValue();
    }
    std::string name;
    int flag_index = -1; // the boolean argument written down, if any
    std::vector<std::string>* log = nullptr;
};

// A mover that goes wherever it is asked to, through nothing at all.
class MotionTestFollowMover : public tvx::Mover
{
  public:
    MotionTestFollowMover(Unit* unit, const Vector3& at) : Mover(tvx::CapsuleMoverData(), unit, at) {}
    bool find_free_position(float, Vector3* out) override
    {
        if (out != nullptr)
            *out = position;
        return true;
    }
    bool is_on_floor() const override { return true; }
    void update(float, const Vector3& displacement, const GQuat& q) override
    {
        position += displacement;
        rotation = q;
    }
};

class UnitMotion : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        world = std::make_unique<tvx::World>("", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_wall_clock([] { return 0.0; });
        world->set_physics_rate(60);
        world->objects[idstring("marker")] = &marker;
        world->create_physics_world();
        tvx::TimerManager::instance()->game().reset();
    }
    void TearDown() override
    {
        units.clear();
        bodies.clear();
        world.reset();
        objects.clear();
        templates.reset();
        tvx::TimerManager::instance()->game().reset();
    }

    // A box of half extents (engine units) placed and turned by q.
    // A box body of the template's initial flags and `flags`; with
    // `in_place_of`, that body is deleted and the new one made in its
    // storage, at its address, with `flags` only.
    Body* add_box(const std::string& name, const Vector3& position, const Vector3& half, float mass,
                  std::uint32_t flags, const GQuat& q = GQuat(), Body* in_place_of = nullptr)
    {
        auto object = std::make_unique<tvx::Object3D>(idstring(name));
        object->local.set_rotation_translation(q, position);
        object->update_world_transform();
        tvx::BodyTemplate t;
        t.name = idstring(name);
        t.flags |= flags;
        if (in_place_of != nullptr)
            t.flags = flags;
        t.collision_script_tag = script_tag;
        t.activate_tag = activate_tag;
        t.deactivate_tag = activate_tag;
        const Vector3 h = half * 0.01f;
        const float radius = 0.005f;
        plat::physics::ShapeRef shape(
            plat::physics::make_box({h.x - radius, h.y - radius, h.z - radius}, radius));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({h.x, h.y, h.z}, mass > 0.0f ? mass : 1.0f, m);
        Body* b = nullptr;
        if (in_place_of != nullptr) {
            in_place_of->~Body();
            b = new (in_place_of) Body(shape.get(), mass, m.centre_of_mass, m.inertia, t, object.get());
            if (std::find(world->updated_objects.begin(), world->updated_objects.end(), b) ==
                world->updated_objects.end())
                world->updated_objects.push_back(b);
        } else {
            auto body = std::make_unique<Body>(shape.get(), mass, m.centre_of_mass, m.inertia, t, object.get());
            b = body.get();
            world->updated_objects.push_back(b);
            bodies.push_back(std::move(body));
        }
        objects.push_back(std::move(object));
        b->set_enabled(true, true);
        return b;
    }
    Body* add_ground(const Vector3& centre, const Vector3& half, const GQuat& q = GQuat())
    {
        return add_box("ground", centre, half, 0.0f,
                       tvx::body_flags::fixed | tvx::body_flags::collides_with_mover, q);
    }

    Unit* add_unit(const Vector3& position, bool placed_after_build = false)
    {
        // A unit of the test's World, as its factory makes them.
        auto unit = std::make_unique<Unit>(static_cast<std::int32_t>(units.size()),
                                           world->unit_manager().factory().services());
        auto model = std::make_unique<MotionTestModel>();
        model->placed_after_build = placed_after_build;
        model->root.local.set_translation(position);
        model->root.update_world_transform();
        unit->set_model_instance(std::move(model));
        unit->set_timer(&unit_timer);
        units.push_back(std::move(unit));
        return units.back().get();
    }
    static MotionTestModel& model_of(Unit* unit)
    {
        return static_cast<MotionTestModel&>(*unit->model_instance());
    }

    // A fixed triangle-mesh floor: a grid of n x n quads, `side` units on a
    // side, centred on the origin, its heights given by `height`.
    template <class Height> Body* add_mesh_floor(int n, float side, Height height)
    {
        const float cell = side / static_cast<float>(n);
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const float px = -side / 2 + cell * static_cast<float>(x);
                const float py = -side / 2 + cell * static_cast<float>(y);
                mesh_positions.insert(mesh_positions.end(), {px, py, height(px, py)});
            }
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const auto v = static_cast<std::uint16_t>(y * (n + 1) + x);
                const auto up = static_cast<std::uint16_t>(v + n + 1);
                mesh_indices.insert(mesh_indices.end(), {v, static_cast<std::uint16_t>(v + 1), up});
                mesh_indices.insert(mesh_indices.end(), {static_cast<std::uint16_t>(v + 1),
                                                         static_cast<std::uint16_t>(up + 1), up});
            }
        plat::physics::TriangleMeshView view;
        view.positions = reinterpret_cast<const std::uint8_t*>(mesh_positions.data());
        view.vertex_count = static_cast<int>(mesh_positions.size() / 3);
        view.indices = mesh_indices.data();
        view.triangle_count = static_cast<int>(mesh_indices.size() / 3);
        plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(view, 0.01f);
        plat::physics::ShapeRef shape(plat::physics::make_mesh(view, nullptr, 0.01f, 0.0f, tree));
        tree->release();
        tvx::BodyTemplate t;
        t.name = idstring("mesh_floor");
        t.flags = tvx::body_flags::fixed | tvx::body_flags::collides_with_mover;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        auto object = std::make_unique<tvx::Object3D>(idstring("mesh_floor"));
        object->update_world_transform();
        auto body =
            std::make_unique<Body>(shape.get(), 0.0f, plat::physics::Vec3{}, inertia, t, object.get());
        Body* b = body.get();
        world->updated_objects.push_back(b);
        bodies.push_back(std::move(body));
        objects.push_back(std::move(object));
        b->set_enabled(true, true);
        return b;
    }

    // A capsule 60 wide and 180 tall: its centre 90 above the unit.
    tvx::CapsuleMover* give_mover(Unit* unit, const std::string& name = "walk")
    {
        tvx::CapsuleMoverData data;
        data.name = idstring(name);
        data.size = {60.0f, 60.0f, 180.0f};
        auto mover =
            data.create_mover(unit, unit->world_position() + Vector3{0.0f, 0.0f, data.radius()}, world.get());
        auto* capsule = static_cast<tvx::CapsuleMover*>(mover.get());
        unit->add_mover(std::move(mover), data.radius());
        return capsule;
    }

    // One frame: the timers step, the unit updates, the physics steps.
    void frame(const std::vector<Unit*>& updated)
    {
        unit_timer.update(motion_test_step);
        tvx::TimerManager::instance()->game().update(motion_test_step);
        for (Unit* unit : updated)
            unit->update();
        world->update(motion_test_step);
    }

    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    tvx::AnimationDefinitionDatabase animations;
    tvx::Object3D marker;
    tvx::Timer unit_timer;
    idstring script_tag;
    idstring activate_tag;
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::unique_ptr<tvx::World> world;
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<std::unique_ptr<Unit>> units;
    std::vector<float> mesh_positions;
    std::vector<std::uint16_t> mesh_indices;
};

// --- Movers --------------------------------------------------------------------------

// A GUI view draws a unit through the unit: its instance, then every
// extension that accepts the device, in list order; nothing while it is
// hidden.
TEST_F(UnitMotion, DrawingInAViewGoesThroughTheInstanceAndTheExtensionsThatRender)
{
    struct DrawLog
    {
        std::string text;
    };
    struct DrawnModel : MotionTestModel
    {
        DrawLog* log = nullptr;
        void render(tvx::RenderDevice&) override { log->text += "model;"; }
    };
    struct DrawingExtension : tvx::UnitExtension
    {
        DrawingExtension(Unit* unit, DrawLog& log, std::string name, bool draws)
            : tvx::UnitExtension(unit, nullptr), log(log), name(std::move(name)), draws(draws)
        {}
        bool accepts_value(tvx::RenderDevice&) override { return draws; }
        void receive_value(tvx::RenderDevice&) override { log.text += name + ";"; }
        std::uint32_t class_id() const override { return 0x7e57e001; }
        DrawLog& log;
        std::string name;
        bool draws;
    };
    DrawLog log;
    Unit* unit = add_unit({0.0f, 0.0f, 0.0f});
    auto model = std::make_unique<DrawnModel>();
    model->log = &log;
    unit->set_model_instance(std::move(model));
    unit->set_extension(std::make_unique<DrawingExtension>(unit, log, "first", true), 0);
    unit->set_extension(std::make_unique<DrawingExtension>(unit, log, "silent", false), 1);
    unit->set_extension(std::make_unique<DrawingExtension>(unit, log, "second", true), 2);
    tvx::NilRenderDevice device;
    unit->render(device);
    EXPECT_EQ(log.text, "model;first;second;");
    log.text.clear();
    unit->set_visible(false);
    unit->render(device);
    EXPECT_EQ(log.text, "");
}

TEST_F(UnitMotion, MoverStandingOnFlatGroundStaysStandingWhereItIs)
{
    add_ground({0, 0, -50}, {1000, 1000, 50});
    Unit* unit = add_unit({0, 0, 0});
    tvx::CapsuleMover* mover = give_mover(unit);
    EXPECT_EQ(mover->standing_normal(), (Vector3{0, 0, 1}));
    for (int i = 0; i < 120; ++i)
        frame({unit});
    EXPECT_TRUE(mover->standing());
    EXPECT_TRUE(mover->is_on_floor());
    EXPECT_NEAR(unit->position().z, 0.0f, 1.0f);
    EXPECT_NEAR(unit->position().x, 0.0f, 0.01f);
    EXPECT_EQ(unit->airborne_frames(), 0);
    // The vertical velocity relaxes towards -100 on the floor.
    EXPECT_LT(mover->velocity.z, 0.0f);
    EXPECT_GT(mover->velocity.z, -100.5f);
    // The root object carries the placement.
    EXPECT_NEAR(model_of(unit).root.local.translation().z, unit->position().z, 1e-4f);
}

// A capsule stands on a triangle-mesh floor as on a box: flat and rolling
// floors, walked over for two seconds, wherever on the mesh it starts.
TEST_F(UnitMotion, MoverStandsAndWalksOnATriangleMeshFloor)
{
    struct Case
    {
        const char* floor;
        float amplitude;
        Vector3 start;
    };
    const Case cases[] = {
        {"flat", 0.0f, {0, 0, 0}},
        {"flat", 0.0f, {-4000, -4000, 0}},
        {"rolling", 30.0f, {-4000, -4000, 20}},
        {"rolling", 30.0f, {1234, -567, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.floor) + " floor, start " + std::to_string(c.start.x) + " " +
                     std::to_string(c.start.y));
        TearDown();
        SetUp();
        mesh_positions.clear();
        mesh_indices.clear();
        const float amplitude = c.amplitude;
        const auto height = [amplitude](float x, float y) {
            return amplitude * std::sin(x * 0.002f) * std::cos(y * 0.002f);
        };
        add_mesh_floor(64, 10000.0f, height);
        Unit* unit = add_unit(c.start);
        unit->orientation_source = Unit::orientation_script;
        unit->set_position(c.start);
        tvx::CapsuleMover* mover = give_mover(unit);
        for (int i = 0; i < 120; ++i) {
            unit->move({100.0f * motion_test_step, 0, 0});
            frame({unit});
        }
        const Vector3 at = unit->position();
        EXPECT_NEAR(at.x, c.start.x + 200.0f, 2.0f);
        EXPECT_NEAR(at.y, c.start.y, 1.0f);
        // The capsule's lower sphere touches the floor; on the rolling
        // floor it stands a little above the surface under its axis.
        EXPECT_NEAR(at.z, height(at.x, at.y), amplitude > 0.0f ? 3.0f : 0.5f);
        EXPECT_TRUE(mover->standing());
    }
}

// A unit given its mover where its model stands stays there on its first
// update, also when its instance was built at the origin and placed after:
// the mover does not sweep to the placement the unit took from the instance.
// Whether the script or the orientation object drives it, and on a box or a
// mesh floor.
TEST_F(UnitMotion, FirstUpdateKeepsTheMoverWhereItWasMade)
{
    struct Case
    {
        bool mesh;
        std::int32_t orientation_source;
        bool placed_after_build;
    };
    constexpr std::int32_t script = Unit::orientation_script;
    constexpr std::int32_t object = Unit::orientation_object;
    const Case cases[] = {{false, script, false},
                          {false, script, true},
                          {false, object, true},
                          {true, script, true},
                          {true, object, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mesh ? "mesh" : "box") + " floor, driven by the " +
                     (c.orientation_source == script ? "script" : "orientation object") +
                     (c.placed_after_build ? ", instance placed after building" : ""));
        TearDown();
        SetUp();
        mesh_positions.clear();
        mesh_indices.clear();
        if (c.mesh)
            add_mesh_floor(8, 2000.0f, [](float, float) { return 0.0f; });
        else
            add_ground({0, 0, -50}, {1000, 1000, 50});
        const Vector3 start{-420, 310, 0};
        Unit* unit = add_unit(start, c.placed_after_build);
        unit->orientation_source = c.orientation_source;
        tvx::CapsuleMover* mover = give_mover(unit);
        frame({unit});
        EXPECT_NEAR(mover->position.x, start.x, 0.01f);
        EXPECT_NEAR(mover->position.y, start.y, 0.01f);
        EXPECT_NEAR(unit->position().x, start.x, 0.01f);
        EXPECT_NEAR(unit->position().y, start.y, 0.01f);
        EXPECT_NEAR(unit->position().z, start.z, 0.5f);
        EXPECT_NEAR(model_of(unit).root.local.translation().x, start.x, 0.01f);
    }
}

TEST_F(UnitMotion, ScriptsReachTheActiveCapsuleMoverAndItsStandingNormal)
{
    add_ground({0, 0, -50}, {1000, 1000, 50});
    Unit* unit = add_unit({0, 0, 0});
    const ScriptValue unit_value = unit->script_value();
    const auto active_mover = [&] { return unit_value.member(idstring("mover")).invoke({}); };
    EXPECT_TRUE(active_mover().is_void());
    give_mover(unit);
    const ScriptValue mover = active_mover();
    EXPECT_EQ(mover.type_name(), "<DefaultHavokMover>");
    EXPECT_EQ(
        tvx::script::value_cast<tvx::Vector3>(mover.member(idstring("standing_normal"), true).invoke({})),
        (Vector3{0, 0, 1}));
    EXPECT_TRUE(unit_value.member(idstring("mover_by_name")).invoke({ScriptValue("walk")}).equals(mover));
    unit->kill_mover();
    EXPECT_TRUE(active_mover().is_void());
}

TEST_F(UnitMotion, MoverWalksUpASlopeAndStopsAtAWall)
{
    // Flat ground up to x = 0, a ramp of 20 degrees rising along +x from
    // there to (751.8, 273.6), a plateau at that height, and a wall whose
    // face stands at x = 950.
    const float c20 = std::cos(20.0f * 0.017453292f);
    const float s20 = std::sin(20.0f * 0.017453292f);
    add_ground({-500, 0, -50}, {500, 1000, 50});
    GQuat tilt;
    tilt.set_axis_angle({0, 1, 0}, -20.0f * 0.017453292f);
    Body* ramp =
        add_ground(Vector3{400 * c20, 0, 400 * s20} - Vector3{-s20, 0, c20} * 50.0f, {400, 1000, 50}, tilt);
    const float top = 800.0f * s20;
    add_ground({900, 0, top - 50}, {150, 1000, 50});
    add_box("wall", {1000, 0, 700}, {50, 1000, 400}, 0.0f,
            tvx::body_flags::fixed | tvx::body_flags::collides_with_mover);
    // The ramp's top faces up and towards -x: it rises along +x.
    ASSERT_NEAR(ramp->object()->world.row(2).x, -s20, 1e-4f);

    Unit* unit = add_unit({-200, 0, 0});
    unit->orientation_source = Unit::orientation_script;
    tvx::CapsuleMover* mover = give_mover(unit);
    std::vector<float> heights;
    std::vector<float> xs;
    float ramp_floor_timer = 0.0f;
    for (int i = 0; i < 600; ++i) {
        unit->move({200.0f * motion_test_step, 0, 0}); // 200 units a second along +x
        frame({unit});
        heights.push_back(unit->position().z);
        xs.push_back(unit->position().x);
        if (xs.back() > 100.0f && xs.back() < 700.0f) {
            // On the ramp: standing on it, at its height, every frame.
            EXPECT_TRUE(mover->standing()) << "x " << xs.back();
            // The capsule's lower sphere touches the slope off its axis.
            EXPECT_NEAR(heights.back(), xs.back() * s20 / c20 + 30.0f * (1.0f / c20 - 1.0f), 0.5f)
                << "x " << xs.back();
            ramp_floor_timer = std::max(ramp_floor_timer, mover->floor_timer());
        }
    }
    // The 20-degree ramp is a floor all the way: the floor timer stays 0.
    EXPECT_FLOAT_EQ(ramp_floor_timer, 0.0f);
    // Up on the plateau, stopped by the wall with the capsule's radius
    // between, and no longer moving.
    EXPECT_NEAR(heights.back(), top, 2.0f);
    EXPECT_NEAR(xs.back(), 950.0f - 30.0f, 1.0f);
    EXPECT_NEAR(xs.back(), xs[xs.size() - 60], 0.05f);
    EXPECT_NEAR(heights.back(), heights[heights.size() - 60], 0.5f);
    EXPECT_TRUE(mover->is_on_floor());
}

// The capsule walks through the bodies of its own unit, even those that
// collide with movers, and stops at another unit's.
TEST_F(UnitMotion, MoverPassesItsOwnUnitsBodiesAndStopsAtAnotherUnits)
{
    add_ground({0, 0, -50}, {2000, 2000, 50});
    Unit* unit = add_unit({0, 0, 0});
    unit->orientation_source = Unit::orientation_script;
    give_mover(unit);
    Unit* other = add_unit({1500, 1500, 0});
    const std::uint32_t wall = tvx::body_flags::fixed | tvx::body_flags::collides_with_mover;
    add_box("own_wall", {200, 0, 100}, {10, 500, 100}, 0.0f, wall)->set_unit(unit);
    add_box("other_wall", {400, 0, 100}, {10, 500, 100}, 0.0f, wall)->set_unit(other);
    for (int i = 0; i < 150; ++i) {
        unit->move({200.0f * motion_test_step, 0, 0});
        frame({unit});
    }
    EXPECT_NEAR(unit->position().x, 400.0f - 10.0f - 30.0f, 1.0f);
}

// Bodies pushed by movers are pushed by every mover, whoever holds them:
// the walker's own unit's, another unit's and the level's alike, and each
// pushed body hears of the mover (its unit's collision callback, when it
// has a unit). Each lane has its own walker and its own box.
TEST_F(UnitMotion, WalkingMoverPushesBodiesInItsWayWhenTheTouchBegins)
{
    add_ground({0, 0, -50}, {2000, 2000, 50});
    script_tag = idstring("touched");
    enum class Holder { level, own_unit, other_unit };
    struct Lane
    {
        const char* what;
        Holder holder;
        Body* box = nullptr;
        Unit* walker = nullptr;
        float pushed_at = -1.0f;
    } lanes[] = {
        {"a level body", Holder::level},
        {"a body of the walker's own unit", Holder::own_unit},
        {"a body of another unit", Holder::other_unit},
    };
    Unit* bystander = add_unit({1500, -1500, 0});
    std::vector<Unit*> walkers;
    // What each unit's collision callback hears: the tag and the other unit.
    std::vector<std::string> heard;
    auto listen = [&heard](Unit* unit, std::vector<std::unique_ptr<MotionTestRecorder>>& recorders,
                           const std::string& name) {
        recorders.push_back(std::make_unique<MotionTestRecorder>());
        recorders.back()->name = name;
        recorders.back()->log = &heard;
        unit->set_body_collision_callback(ScriptValue(recorders.back().get()));
    };
    std::vector<std::unique_ptr<MotionTestRecorder>> recorders;
    listen(bystander, recorders, "bystander");
    for (std::size_t i = 0; i < std::size(lanes); ++i) {
        Lane& lane = lanes[i];
        const float y = 300.0f * static_cast<float>(i);
        // Pushed by movers but not in their way: the capsule walks through it.
        lane.box = add_box(std::string("box") + std::to_string(i), {200, y, 10}, {10, 10, 10}, 5.0f,
                           tvx::body_flags::pushed_by_mover);
        lane.walker = add_unit({0, y, 0});
        lane.walker->orientation_source = Unit::orientation_script;
        give_mover(lane.walker);
        lane.walker->set_slot(2); // in every collision slot mask
        listen(lane.walker, recorders, std::string("walker ") + std::to_string(i));
        if (lane.holder == Holder::own_unit)
            lane.box->set_unit(lane.walker);
        else if (lane.holder == Holder::other_unit)
            lane.box->set_unit(bystander);
        walkers.push_back(lane.walker);
    }
    for (int i = 0; i < 30; ++i)
        frame(walkers);
    for (const Lane& lane : lanes)
        ASSERT_NEAR(lane.box->position().x, 200.0f, 0.5f) << lane.what;
    for (int i = 0; i < 90; ++i) {
        for (Lane& lane : lanes)
            lane.walker->move({200.0f * motion_test_step, 0, 0});
        frame(walkers);
        for (Lane& lane : lanes)
            if (lane.pushed_at < 0.0f && lane.box->velocity().x > 1.0f)
                lane.pushed_at = lane.walker->position().x;
    }
    for (const Lane& lane : lanes) {
        SCOPED_TRACE(lane.what);
        // Pushed along the walk when the capsule (radius 30) reached it.
        ASSERT_GT(lane.pushed_at, 0.0f);
        EXPECT_GT(lane.pushed_at, 200.0f - 10.0f - 30.0f - 10.0f);
        EXPECT_LT(lane.pushed_at, 200.0f);
        EXPECT_GT(lane.box->velocity().x, std::fabs(lane.box->velocity().y));
        // The walker went on through the box: pushed bodies never block it.
        EXPECT_GT(lane.walker->position().x, 200.0f);
    }
    // The level's box has no unit to tell; the others tell theirs, once
    // for the touch that pushed them.
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"bystander touched /8", "walker 1 touched /8"}));
}

// The push pass remembers the bodies it touched by creation serial: a new
// body made at the address of one the last pass touched (deleted since) is
// another body, pushed when the walker first meets it in the next pass; a
// body still in touch in the next pass is not pushed again. The mover is
// stepped by itself, one push pass a step; the boxes are pushed by movers
// and nothing else (the capsule walks through them).
TEST_F(UnitMotion, MoverPushesANewBodyAtADeletedTouchedBodysAddress)
{
    add_ground({0, 0, -50}, {2000, 2000, 50});
    const Vector3 half{10, 10, 10};
    Unit* walker = add_unit({0, 0, 0});
    walker->orientation_source = Unit::orientation_script;
    tvx::CapsuleMover* mover = give_mover(walker);
    for (int i = 0; i < 30; ++i)
        frame({walker});
    // A box level with the capsule's middle, 1 unit ahead of it (radius 30):
    // the next step's pass meets it.
    const auto ahead = [&] {
        return Vector3{mover->position.x + 30.0f + 1.0f + half.x, 0, mover->position.z};
    };
    const std::uint32_t pushed = tvx::body_flags::pushed_by_mover;
    // Made in a placeholder's storage, the first box too has that flag only.
    Body* placeholder = add_box("placeholder", {0, 500, 10}, half, 5.0f, pushed);
    Body* box = add_box("first", ahead(), half, 5.0f, pushed, GQuat(), placeholder);
    mover->update(motion_test_step, {5, 0, 0}, GQuat());
    ASSERT_GT(box->velocity().x, 1.0f);
    // The box goes and a new one is made at its address, ahead again.
    Body* renewed = add_box("renewed", ahead(), half, 5.0f, pushed, GQuat(), box);
    ASSERT_EQ(renewed, box);
    ASSERT_EQ(renewed->velocity().x, 0.0f);
    mover->update(motion_test_step, {5, 0, 0}, GQuat());
    EXPECT_GT(renewed->velocity().x, 1.0f);
    // Still in touch in the next pass: not pushed again.
    const float speed = renewed->velocity().x;
    mover->update(motion_test_step, {2, 0, 0}, GQuat());
    EXPECT_FLOAT_EQ(renewed->velocity().x, speed);
}

TEST_F(UnitMotion, MoverGivenAWildDisplacementNeitherHangsNorLeavesTheWorld)
{
    add_ground({0, 0, -50}, {1000, 1000, 50});
    Unit* unit = add_unit({0, 0, 0});
    tvx::CapsuleMover* mover = give_mover(unit);
    frame({unit});
    const Vector3 before = mover->position;
    const float inf = std::numeric_limits<float>::infinity();
    mover->update(motion_test_step, {inf, 0, 0}, GQuat());
    EXPECT_TRUE(std::isfinite(mover->position.x));
    EXPECT_NEAR(mover->position.x, before.x, 1e-3f);
    // A huge finite move is cut at 4096 pieces of 0.05 physics units.
    mover->update(motion_test_step, {1e9f, 0, 0}, GQuat());
    EXPECT_LE(mover->position.x - before.x, 4096 * 5.0f + 1.0f);
    EXPECT_TRUE(std::isfinite(mover->position.z));
}

TEST_F(UnitMotion, ZeroStepOnlyKeepsTheHeadingOfTheRotation)
{
    add_ground({0, 0, -50}, {1000, 1000, 50});
    Unit* unit = add_unit({0, 0, 0});
    tvx::CapsuleMover* mover = give_mover(unit);
    const Vector3 before = mover->position;
    GQuat tilted;
    tilted.set_axis_angle({1, 0, 1}, 0.7f);
    mover->update(0.0f, {100, 0, 0}, tilted);
    EXPECT_EQ(mover->position, before);
    EXPECT_EQ(mover->step_count(), 0u);
    const tvx::Matrix4 m = mover->rotation.to_matrix();
    EXPECT_NEAR(m.row(2).z, 1.0f, 1e-5f); // upright
    EXPECT_NEAR(m.row(0).z, 0.0f, 1e-5f);
}

TEST_F(UnitMotion, WarpSkipsOneMoverStepAndPlacesTheMoverThere)
{
    add_ground({0, 0, -50}, {2000, 2000, 50});
    Unit* unit = add_unit({0, 0, 0});
    tvx::CapsuleMover* mover = give_mover(unit);
    frame({unit});
    unit->warp_to(GQuat(), {500, 300, 0});
    const std::uint32_t steps = mover->step_count();
    frame({unit});
    EXPECT_EQ(mover->step_count(), steps);
    EXPECT_EQ(unit->applied_position(), (Vector3{500, 300, 0}));
    EXPECT_EQ(mover->position, (Vector3{500, 300, 90}));
    EXPECT_FALSE(unit->warp_pending());
    frame({unit});
    EXPECT_EQ(mover->step_count(), steps + 1);
}

TEST_F(UnitMotion, MoversAreActivatedByNameAndFollowTheDrivingFlag)
{
    add_ground({0, 0, -50}, {1000, 1000, 50});
    Unit* unit = add_unit({0, 0, 0});
    tvx::CapsuleMover* walk = give_mover(unit, "walk");
    tvx::CapsuleMover* crouch = give_mover(unit, "crouch");
    EXPECT_EQ(unit->mover(), walk);
    EXPECT_TRUE(unit->in_update_list());
    walk->velocity = {5, 0, 0};
    // Another mover takes over the state (the given velocity is ignored).
    unit->activate_mover(idstring("crouch"), {100, 0, 0});
    EXPECT_EQ(unit->mover(), crouch);
    EXPECT_EQ(crouch->velocity, (Vector3{5, 0, 0}));
    unit->kill_mover();
    EXPECT_EQ(unit->mover(), nullptr);
    EXPECT_EQ(unit->mover_entry(idstring("crouch"))->mover.get(), crouch);
    EXPECT_EQ(unit->gravity(), Vector3::zero());
    // Without driving the mover is only selected; driving again activates it
    // at zero velocity.
    unit->set_driving_flag(false);
    unit->activate_mover(idstring("walk"), {7, 0, 0});
    EXPECT_EQ(unit->mover(), nullptr);
    EXPECT_EQ(unit->selected_mover(), walk);
    unit->set_driving_flag(true);
    EXPECT_EQ(unit->mover(), walk);
    EXPECT_EQ(walk->velocity, Vector3{});
    Vector3 free_place;
    EXPECT_TRUE(unit->can_activate_mover(idstring("crouch"), 10.0f, free_place));
    EXPECT_FALSE(unit->can_activate_mover(idstring("swim"), 10.0f, free_place));
}

TEST_F(UnitMotion, MassVolumeAreaAndWaterDepthOfAUnitWithAMover)
{
    Unit* unit = add_unit({0, 0, 0});
    tvx::set_water_contact(*unit, 1000.0f, {1, 2, 3}, tvx::script::ScriptValue());
    EXPECT_FLOAT_EQ(tvx::water_depth(*unit), 0.5f); // no mover: always a half
    tvx::CapsuleMover* mover = give_mover(unit);
    EXPECT_FLOAT_EQ(unit->mass(), 80.0f);
    EXPECT_NEAR(unit->volume(), (1.3333334f * 30.0f + 120.0f) * 900.0f * 3.1415927f, 1.0f);
    EXPECT_NEAR(unit->area(), (240.0f + 120.0f) * 30.0f * 3.1415927f, 1.0f);
    // The capsule's straight part spans z 30 to 150 above the unit.
    tvx::set_water_contact(*unit, 90.0f, {}, tvx::script::ScriptValue());
    EXPECT_FLOAT_EQ(tvx::water_depth(*unit), 0.5f);
    tvx::set_water_contact(*unit, 500.0f, {}, tvx::script::ScriptValue());
    EXPECT_FLOAT_EQ(tvx::water_depth(*unit), 1.0f);
    tvx::set_water_contact(*unit, -500.0f, {}, tvx::script::ScriptValue());
    EXPECT_FLOAT_EQ(tvx::water_depth(*unit), 0.0f);
    // A mover without a straight part is in the water or not, never NaN.
    mover->height = 0.0f;
    tvx::set_water_contact(*unit, 91.0f, {}, tvx::script::ScriptValue());
    EXPECT_FLOAT_EQ(tvx::water_depth(*unit), 1.0f);
    // A push of an equal mass doubles into the mover's velocity share.
    mover->velocity = {};
    unit->push(80.0f, {10, 0, 0});
    EXPECT_EQ(mover->velocity, (Vector3{10, 0, 0}));
    mover->mass = 0.0f;
    unit->push(0.0f, {10, 0, 0}); // no mass on either side: nothing
    EXPECT_EQ(mover->velocity, (Vector3{10, 0, 0}));
}

// Physics effects' accelerations and forces reach the active mover, every
// body of the unit and those of the units linked below it; a disabled unit
// takes none, nor do the units below it.
TEST_F(UnitMotion, AccelerationsAndForcesReachTheMoverAndTheBodiesOfTheUnitsBelow)
{
    Unit* parent = add_unit({0, 0, 0});
    Unit* child = add_unit({0, 0, 0});
    ASSERT_TRUE(parent->link(child));
    Body* own = add_box("own", {0, 0, 5000}, {10, 10, 10}, 10.0f, 0);
    Body* below = add_box("below", {300, 0, 5000}, {10, 10, 10}, 10.0f, 0);
    Body* still = add_box("still", {600, 0, 5000}, {10, 10, 10}, 10.0f, 0);
    model_of(parent).test_bodies = {own};
    model_of(child).test_bodies = {below};
    // Forces count only while the game runs; one physics step each.
    tvx::TimerManager::instance()->game().update(motion_test_step);
    const auto step_gain = [&](Body* body) { return body->velocity().z - still->velocity().z; };
    const auto at_rest = [&] {
        for (Body* body : {own, below, still}) {
            body->set_velocity({});
            body->set_angular_velocity({});
        }
    };
    at_rest();
    parent->accelerate({0, 0, 600});
    world->kit_world()->step(motion_test_step);
    EXPECT_NEAR(step_gain(own), 600.0f * motion_test_step, 0.2f);
    EXPECT_NEAR(step_gain(below), 600.0f * motion_test_step, 0.2f);
    at_rest();
    parent->accelerate_at({0, 0, 600}, own->position());
    world->kit_world()->step(motion_test_step);
    EXPECT_NEAR(step_gain(own), 600.0f * motion_test_step, 0.2f);
    // A force in physics units: 60 N on 10 kg is 6 m/s^2, 600 units/s^2.
    at_rest();
    parent->add_force({0, 0, 60});
    world->kit_world()->step(motion_test_step);
    EXPECT_NEAR(step_gain(own), 600.0f * motion_test_step, 0.2f);
    EXPECT_NEAR(step_gain(below), 600.0f * motion_test_step, 0.2f);
    at_rest();
    parent->add_force_at({0, 0, 60}, below->position());
    world->kit_world()->step(motion_test_step);
    EXPECT_NEAR(step_gain(below), 600.0f * motion_test_step, 0.2f);
    // An angular acceleration turns the bodies; the unit answers its first
    // body's spin.
    at_rest();
    parent->accelerate_angular({0, 0, 6});
    world->kit_world()->step(motion_test_step);
    EXPECT_NEAR(own->angular_velocity().z, 6.0f * motion_test_step, 0.01f);
    EXPECT_NEAR(parent->angular_velocity().z, own->angular_velocity().z, 1e-6f);
    EXPECT_EQ(child->angular_velocity(), below->angular_velocity());

    // The mover takes them into its accumulated acceleration.
    tvx::CapsuleMover* mover = give_mover(parent);
    mover->pending_acceleration = {};
    parent->accelerate({0, 0, 10});
    parent->add_force({0, 0, 80});
    parent->add_force_at({0, 0, 80}, {});
    parent->accelerate_angular({0, 0, 1});
    EXPECT_EQ(mover->pending_acceleration, (Vector3{0, 0, 10 + 100 + 1 + 1}));
    EXPECT_EQ(parent->angular_velocity(), Vector3{});
    // A mover without mass takes no force (dividing by its mass would make
    // its acceleration infinite); accelerations still reach it.
    const float mover_mass = mover->mass;
    mover->mass = 0.0f;
    mover->pending_acceleration = {};
    parent->add_force({0, 0, 80});
    parent->add_force_at({0, 0, 80}, {});
    parent->accelerate({0, 0, 10});
    EXPECT_EQ(mover->pending_acceleration, (Vector3{0, 0, 10}));
    mover->mass = mover_mass;
    mover->pending_acceleration = {};
    world->kit_world()->step(motion_test_step);

    // Disabled: nothing reaches the unit or the units below it.
    at_rest();
    mover->pending_acceleration = {};
    parent->set_enabled(false);
    parent->accelerate({0, 0, 600});
    parent->add_force({0, 0, 60});
    world->kit_world()->step(motion_test_step);
    EXPECT_NEAR(step_gain(own), 0.0f, 1e-3f);
    EXPECT_NEAR(step_gain(below), 0.0f, 1e-3f);
    EXPECT_EQ(mover->pending_acceleration, Vector3{});
}

// --- Frame update ----------------------------------------------------------------

TEST_F(UnitMotion, OrientationObjectIsFollowedUnlessTheScriptMovedTheUnit)
{
    Unit* still = add_unit({1, 2, 3});
    // Without animator and mover only the instance updates.
    model_of(still).root.local.set_translation({7, 7, 7});
    still->update();
    EXPECT_EQ(still->position(), (Vector3{1, 2, 3}));
    EXPECT_EQ(model_of(still).updates, 1);
    // Its root object carries the placement: set_position moves it at once.
    still->set_position({7, 8, 9});
    EXPECT_EQ(model_of(still).root.local.translation(), (Vector3{7, 8, 9}));
    EXPECT_EQ(still->position(), (Vector3{7, 8, 9}));

    Unit* unit = add_unit({10, 20, 30});
    unit->add_mover(std::make_unique<MotionTestFollowMover>(unit, Vector3{10, 20, 30}), 0.0f);
    unit->update();
    EXPECT_EQ(unit->applied_position(), (Vector3{10, 20, 30}));
    // The root object moved by something else: the unit follows it.
    model_of(unit).root.local.set_translation({40, 20, 30});
    unit->update();
    EXPECT_EQ(unit->position(), (Vector3{40, 20, 30}));
    // A change made since the last update wins over the root object.
    model_of(unit).root.local.set_translation({99, 99, 99});
    unit->set_position({5, 5, 5});
    unit->update();
    EXPECT_EQ(unit->position(), (Vector3{5, 5, 5}));
    EXPECT_EQ(model_of(unit).root.local.translation(), (Vector3{5, 5, 5}));
    // Set by the script: the root object no longer leads.
    unit->set_driving("script");
    EXPECT_EQ(unit->orientation_source, Unit::orientation_script);
    model_of(unit).root.local.set_translation({0, 0, 0});
    unit->update();
    EXPECT_EQ(unit->position(), (Vector3{5, 5, 5}));
    unit->set_driving("sideways");
    EXPECT_EQ(unit->orientation_source, Unit::orientation_script);
}

TEST_F(UnitMotion, AnimationLevelOfDetailIntervalBelowOneCountsAsOne)
{
    Unit* unit = add_unit({});
    unit->set_animation_lod(0, 1, 2, 3);
    EXPECT_EQ(unit->lod_interval(), 1);
    unit->set_animation_lod(-5, 1, 2, 3);
    EXPECT_EQ(unit->lod_interval(), 1);
    unit->set_animation_lod(4, 1, 2, 3);
    EXPECT_EQ(unit->lod_interval(), 4);
}

// A new unit counts as in view within 10000 units of the camera (within
// 500 of it whatever the view planes say): in view, every frame is a full
// animation update; out of view, one frame in three.
TEST_F(UnitMotion, AnimatedUnitInViewGetsAFullAnimationUpdateEveryFrame)
{
    tvx::XMLDocument defs;
    ASSERT_TRUE(
        defs.parse_memory("<anim_def><animatable_set name='unit_motion_lod_rig'>"
                          "<bone name='root' root='true'/></animatable_set>"
                          "<animation_set name='unit_motion_lod_moves' animatable_set='unit_motion_lod_rig'/>"
                          "</anim_def>"));
    animations.read_anim_def(defs.root(), "lod.xml");
    tvx::animation::AnimationSet* set = animations.find_animation_set(idstring("unit_motion_lod_moves"));
    ASSERT_NE(set, nullptr);
    Unit* unit = add_unit({100, 0, 0});
    model_of(unit).test_animator = std::make_unique<tvx::animation::Animator>(*set);
    // The World's view before anything is drawn: the camera at the origin.
    for (int i = 0; i < 3; ++i) {
        frame({unit});
        EXPECT_EQ(unit->lod_counter(), 0) << "frame " << i;
    }
    // Beyond the far distance: out of view.
    unit->set_animation_lod(3, 50, 500, 50);
    frame({unit});
    EXPECT_EQ(unit->lod_counter(), 1);
    frame({unit});
    EXPECT_EQ(unit->lod_counter(), 2);
    frame({unit});
    EXPECT_EQ(unit->lod_counter(), 0);
}

// An animator that notes the unit's global "g" whenever its modifier pass
// runs.
class GlobalNotingAnimator : public tvx::animation::Animator
{
  public:
    using Animator::Animator;
    void update_modifiers(float dt) override
    {
        seen.push_back(machine != nullptr ? machine->get_global("g") : -1.0f);
        Animator::update_modifiers(dt);
    }
    void add_modifier_time(float dt) override
    {
        seen.push_back(machine != nullptr ? machine->get_global("g") : -1.0f);
        Animator::add_modifier_time(dt);
    }
    tvx::animation::StateMachineInstance* machine = nullptr;
    std::vector<float> seen;
};

// The keys fired during a frame act after the modifier pass, on full and on
// skipped animation frames alike: the pass still sees the value the key is
// about to change.
TEST_F(UnitMotion, QueuedTriggerKeysFireAfterTheModifierPass)
{
    tvx::XMLDocument defs;
    ASSERT_TRUE(
        defs.parse_memory("<anim_def><animatable_set name='unit_motion_key_rig'>"
                          "<bone name='root' root='true'/></animatable_set>"
                          "<animation_set name='unit_motion_key_moves' animatable_set='unit_motion_key_rig'/>"
                          "</anim_def>"));
    animations.read_anim_def(defs.root(), "keys.xml");
    tvx::XMLDocument machines;
    ASSERT_TRUE(machines.parse_memory(
        "<state_machines><state_machine name='unit_motion_keyed'><global name='g' value='0'/>"
        "<state name='idle' type='emptyloop'/><default state='idle'/></state_machine></state_machines>"));
    animations.read_state_machines(machines.root(), "keyed.xml");
    tvx::animation::AnimationSet* set = animations.find_animation_set(idstring("unit_motion_key_moves"));
    ASSERT_NE(set, nullptr);
    Unit* unit = add_unit({100, 0, 0});
    auto animator = std::make_unique<GlobalNotingAnimator>(*set);
    GlobalNotingAnimator& noted = *animator;
    model_of(unit).test_animator = std::move(animator);
    unit->create_state_machine(idstring("unit_motion_keyed"), animations);
    ASSERT_NE(unit->state_machine(), nullptr);
    noted.machine = unit->state_machine();

    struct Case
    {
        const char* frame;
        float far; // beyond it the unit is out of view: a skipped frame
        float value;
    };
    const Case cases[] = {{"full", 10000.0f, 5.0f}, {"skipped", 50.0f, 7.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        unit->set_animation_lod(3, 50, 500, c.far);
        const float before = noted.machine->get_global("g");
        tvx::animation::TriggerRecord key;
        key.set_global = idstring("g");
        key.value = c.value;
        noted.machine->trigger_queue.records.push_back(key);
        noted.seen.clear();
        frame({unit});
        ASSERT_EQ(noted.seen.size(), 1u);
        EXPECT_FLOAT_EQ(noted.seen[0], before);
        EXPECT_FLOAT_EQ(noted.machine->get_global("g"), c.value);
        EXPECT_TRUE(noted.machine->trigger_queue.records.empty());
    }
}

TEST_F(UnitMotion, StateMachinesComeFromTheAnimationDefinitionsByName)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<state_machines><state_machine name='unit_motion_walker'>"
                                      "<state name='idle' type='empty'/><state name='walk' type='empty'/>"
                                      "</state_machine></state_machines>"));
    animations.read_state_machines(document.root(), "walker.xml");
    Unit* unit = add_unit({});
    unit->create_state_machine(idstring("unit_motion_walker"), animations);
    ASSERT_NE(unit->state_machine(), nullptr);
    // A name the definitions do not hold gives no state machine.
    unit->create_state_machine(idstring("unit_motion_runner"), animations);
    EXPECT_EQ(unit->state_machine(), nullptr);
    // The animation clock falls back to the game_animation timer.
    unit->set_animation_timer(nullptr);
    EXPECT_EQ(&unit->animation_timer(), &tvx::TimerManager::instance()->game_animation());
}

// --- Physics callbacks ----------------------------------------------------------

TEST_F(UnitMotion, CollisionAndActivationCallbacksReachTheScriptAfterTheStepInOrder)
{
    Body* floor = add_box("floor", {0, 0, -300}, {300, 300, 300}, 0.0f, tvx::body_flags::fixed);
    // Body collisions are raised between units' bodies.
    Unit* ground_unit = add_unit({0, 0, -300});
    floor->set_unit(ground_unit);
    script_tag = idstring("hit");
    activate_tag = idstring("sleep");
    Unit* unit = add_unit({0, 0, 60});
    ground_unit->set_slot(1);
    unit->set_slot(2);
    Body* box = add_box("crate", {0, 0, 60}, {10, 10, 10}, 1.0f, 0);
    box->set_unit(unit);
    model_of(unit).test_bodies.push_back(box);
    box->set_velocity({0, 0, -500});

    std::vector<std::string> log;
    MotionTestRecorder collision, activation, second_activation;
    collision.name = "collision";
    activation.name = "activation";
    second_activation.name = "activation2";
    for (MotionTestRecorder* r : {&collision, &activation, &second_activation})
        r->log = &log;
    activation.flag_index = 3;
    second_activation.flag_index = 3;
    unit->set_body_collision_callback(ScriptValue(&collision));
    unit->set_body_activation_callback(ScriptValue(&activation));
    unit->add_body_activation_callback(ScriptValue(&second_activation));
    unit->add_body_activation_callback(ScriptValue(&second_activation));
    unit->remove_body_activation_callback(ScriptValue(&second_activation)); // one copy goes

    for (int i = 0; i < 12; ++i)
        frame({});
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "collision hit /8");
    // A nil callback is no callback: the resting contacts call nothing.
    unit->set_body_collision_callback(ScriptValue());
    log.clear();
    for (int i = 0; i < 600; ++i)
        frame({});
    // Put to sleep: every activation callback once, in list order.
    EXPECT_EQ(log, (std::vector<std::string>{"activation sleep no /4", "activation2 sleep no /4"}));

    // Water callbacks wait for the queue too, and a disabled unit drops its
    // events instead of deferring them.
    log.clear();
    MotionTestRecorder water;
    water.name = "water";
    water.log = &log;
    water.flag_index = 4;
    tvx::set_water_collision_callback(*unit, ScriptValue(&water));
    tvx::call_water_collision_callback(*unit, idstring("splash"), box, idstring("lake"), true, {}, {0, 0, 1},
                                       {});
    EXPECT_TRUE(log.empty());
    world->callback_queue().flush();
    EXPECT_EQ(log, (std::vector<std::string>{"water splash yes /8"}));
    log.clear();
    unit->set_enabled(false);
    tvx::call_water_collision_callback(*unit, idstring("splash"), box, idstring("lake"), false, {}, {0, 0, 1},
                                       {});
    unit->call_body_activation_callback(idstring("sleep"), box, true);
    unit->set_enabled(true);
    world->callback_queue().flush();
    EXPECT_TRUE(log.empty());

    // A unit outside any World (its bodies in a physics host that is not a
    // World, or in none) has no queue to wait in: its body events call
    // nothing, neither now nor later.
    Unit lone(99);
    lone.set_body_collision_callback(ScriptValue(&collision));
    lone.set_body_activation_callback(ScriptValue(&activation));
    lone.call_body_collision_callback(idstring("hit"), box, unit, nullptr, {}, {0, 0, 1}, 5.0f);
    lone.call_body_activation_callback(idstring("sleep"), box, false);
    world->callback_queue().flush();
    EXPECT_TRUE(log.empty());
}

// --- Linking ----------------------------------------------------------------------

TEST_F(UnitMotion, ObjectLinkedUnitMovesWithItsParentAndUnlinksInPlace)
{
    Unit* parent = add_unit({100, 0, 0});
    tvx::Object3D* hand = model_of(parent).add_object("hand", {0, 50, 0});
    Unit* child = add_unit({100, 50, 10});
    tvx::Timer own;
    parent->set_timer(&own);

    ASSERT_TRUE(parent->link_to_object(idstring("hand"), child));
    EXPECT_EQ(child->parent(), parent);
    EXPECT_EQ(child->link_object(), hand);
    EXPECT_TRUE(child->object_linked());
    EXPECT_EQ(&child->timer(), &own);
    // Linking again to the same object changes nothing.
    EXPECT_TRUE(parent->link_to_object(idstring("hand"), child));
    EXPECT_EQ(parent->children().size(), 1u);
    // Its world placement is unchanged by the link.
    parent->update();
    child->update();
    EXPECT_NEAR(model_of(child).root.world.translation().x, 100.0f, 1e-3f);
    EXPECT_NEAR(model_of(child).root.world.translation().y, 50.0f, 1e-3f);
    EXPECT_NEAR(model_of(child).root.world.translation().z, 10.0f, 1e-3f);

    // The parent moves: the child goes with it.
    for (int i = 0; i < 3; ++i) {
        parent->move({0, 0, 100});
        parent->update();
        child->update();
    }
    EXPECT_NEAR(model_of(child).root.world.translation().z, 310.0f, 1e-3f);
    EXPECT_NEAR(child->world_position().z, 310.0f, 1e-3f);

    // Unlinked, it stays where it was and runs on the game timer.
    child->unlink();
    EXPECT_EQ(child->parent(), nullptr);
    EXPECT_TRUE(parent->children().empty());
    EXPECT_EQ(&child->timer(), &tvx::TimerManager::instance()->game());
    EXPECT_EQ(model_of(child).root.parent, nullptr);
    EXPECT_NEAR(child->position().z, 310.0f, 1e-3f);
    child->update();
    EXPECT_NEAR(model_of(child).root.world.translation().z, 310.0f, 1e-3f);
    EXPECT_NEAR(model_of(child).root.world.translation().x, 100.0f, 1e-3f);
}

TEST_F(UnitMotion, UnlinkingMovesTheAnimatorRootToWhereTheRootIsLeft)
{
    // An animator over a set without bones: its root is where it was moved.
    tvx::animation::AnimatableSet bones;
    tvx::AnimationFileCache files;
    tvx::animation::AnimationSet set(files);
    set.animatable_set = &bones;
    tvx::animation::Animator animator(set);

    Unit* parent = add_unit({100, 0, 0});
    model_of(parent).add_object("hand", {0, 50, 0});
    model_of(parent).root.update_tree();
    Unit* child = add_unit({100, 50, 10});
    model_of(child).borrowed_animator = &animator;
    child->set_position({100, 50, 10});
    ASSERT_TRUE(parent->link_to_object(idstring("hand"), child));
    // The parent turns a quarter about z: the child's root goes with the hand.
    const GQuat quarter{0.0f, 0.0f, 0.70710678f, 0.70710678f};
    model_of(parent).root.local.set_rotation_translation(quarter, {100, 0, 0});
    model_of(parent).root.dirty = true;
    model_of(parent).root.update_tree();
    model_of(child).root.update_tree();
    const Vector3 left = model_of(child).root.world.translation();
    EXPECT_NEAR(std::fabs(left.x - 100.0f), 50.0f, 1e-3f);
    EXPECT_NEAR(left.y, 0.0f, 1e-3f);
    EXPECT_NEAR(left.z, 10.0f, 1e-3f);

    child->unlink();
    EXPECT_NEAR(child->position().x, left.x, 1e-3f);
    EXPECT_NEAR(child->position().y, left.y, 1e-3f);
    EXPECT_NEAR(child->position().z, left.z, 1e-3f);
    const Vector3 animated = animator.root_position();
    EXPECT_NEAR(animated.x, left.x, 1e-3f);
    EXPECT_NEAR(animated.y, left.y, 1e-3f);
    EXPECT_NEAR(animated.z, left.z, 1e-3f);
    // The animator's root turned with the unit.
    const GQuat turned = animator.root_rotation();
    EXPECT_FALSE(GQuat::differs(turned, child->rotation, 1e-3f));
    EXPECT_TRUE(GQuat::differs(turned, GQuat{}, 1e-3f));
}

TEST_F(UnitMotion, LinksRefuseCyclesAndComeApartWhenAUnitIsDeleted)
{
    Unit* a = add_unit({});
    Unit* b = add_unit({});
    Unit* c = add_unit({});
    EXPECT_FALSE(a->link(nullptr));
    ASSERT_TRUE(a->link(b));
    ASSERT_TRUE(b->link(c));
    // c follows b follows a: a cannot follow c, nor b follow c.
    EXPECT_FALSE(c->link(a));
    EXPECT_FALSE(c->link(b));
    EXPECT_EQ(a->parent(), nullptr);
    // A unit linked to itself is unlinked.
    EXPECT_TRUE(c->link(c));
    EXPECT_EQ(c->parent(), nullptr);
    EXPECT_TRUE(b->children().empty());
    ASSERT_TRUE(b->link(c));
    // An object link needs an object of that name.
    EXPECT_FALSE(a->link_to_object(idstring("no_such_object"), c));
    EXPECT_EQ(c->parent(), b);
    // A unit with a mover is only plain-linked.
    Unit* rider = add_unit({});
    give_mover(rider);
    EXPECT_FALSE(a->link_to_object(idstring("root"), rider));
    EXPECT_TRUE(a->link(rider));

    // The middle unit goes: its parent forgets it, its children are free.
    for (auto& held : units)
        if (held.get() == b)
            held.reset();
    EXPECT_EQ(a->children(), (std::vector<Unit*>{rider}));
    EXPECT_EQ(c->parent(), nullptr);
    EXPECT_EQ(&c->timer(), &tvx::TimerManager::instance()->game());
}

// --- Spatial queries ------------------------------------------------------------

TEST_F(UnitMotion, BodiesInASphereComeFromTheUnitAndItsLinkedUnitsNearestFirst)
{
    Unit* parent = add_unit({});
    Unit* child = add_unit({});
    Unit* grandchild = add_unit({});
    ASSERT_TRUE(parent->link(child));
    ASSERT_TRUE(child->link(grandchild));
    EXPECT_TRUE(parent->find_bodies_in_sphere({}, 100.0f).empty());
    Body* far = add_box("far", {90, 0, 500}, {5, 5, 5}, 1.0f, 0);
    Body* near = add_box("near", {10, 0, 500}, {5, 5, 5}, 1.0f, 0);
    Body* edge = add_box("edge", {0, 50, 500}, {5, 5, 5}, 1.0f, 0);
    Body* outside = add_box("outside", {0, 0, 700}, {5, 5, 5}, 1.0f, 0);
    model_of(parent).test_bodies = {far, outside};
    model_of(child).test_bodies = {edge};
    model_of(grandchild).test_bodies = {near};
    const Vector3 centre{0, 0, 500};
    EXPECT_EQ(parent->find_bodies_in_sphere(centre, 100.0f), (std::vector<Body*>{near, edge, far}));
    // On the surface counts; a negative radius acts as its size.
    EXPECT_EQ(child->find_bodies_in_sphere(centre, -50.0f), (std::vector<Body*>{near, edge}));
    // The parent's bodies are not the child's.
    EXPECT_EQ(grandchild->find_bodies_in_sphere(centre, 1000.0f), (std::vector<Body*>{near}));

    // A unit without a scene-model instance has no bodies of its own; the
    // units linked below it still count.
    Unit bare(98);
    EXPECT_TRUE(bare.find_bodies_in_sphere(centre, 1000.0f).empty());
    Unit* below = add_unit({});
    ASSERT_TRUE(bare.link(below));
    model_of(below).test_bodies = {outside};
    EXPECT_EQ(bare.find_bodies_in_sphere(centre, 1000.0f), (std::vector<Body*>{outside}));
    below->unlink();
}

TEST_F(UnitMotion, RaysOfAUnitPassThroughItsOwnBodies)
{
    Unit* shooter = add_unit({});
    Unit* other = add_unit({});
    shooter->set_slot(1);
    other->set_slot(2);
    Body* own = add_box("own", {100, 0, 500}, {10, 10, 10}, 0.0f, tvx::body_flags::fixed);
    Body* target = add_box("target", {200, 0, 500}, {10, 10, 10}, 0.0f, tvx::body_flags::fixed);
    own->set_unit(shooter);
    target->set_unit(other);
    tvx::RayCast ray;
    ray.from = {0, 0, 500};
    ray.to = {400, 0, 500};
    // Told to ignore the other unit, it still ignores only itself.
    ray.ignore_unit = other;
    const tvx::RayCastHit hit = shooter->raycast(ray);
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.body, target);
    EXPECT_NEAR(hit.position.x, 190.0f, 1.5f); // the box face, within its shell
    // The same ray from the other unit stops at the first unit's body.
    EXPECT_EQ(other->raycast(ray).body, own);
}

// --- Foot modifiers ---------------------------------------------------------------

TEST_F(UnitMotion, StandModifierOfAUnitOnASlopePutsTheFootOnTheGround)
{
    // A ramp of 20 degrees whose top passes through the origin and rises
    // along +x, as in the slope walk above.
    const float c20 = std::cos(20.0f * 0.017453292f);
    const float s20 = std::sin(20.0f * 0.017453292f);
    GQuat tilt;
    tilt.set_axis_angle({0, 1, 0}, -20.0f * 0.017453292f);
    add_ground(Vector3{400 * c20, 0, 400 * s20} - Vector3{-s20, 0, c20} * 50.0f, {400, 1000, 50}, tilt);
    const float tan20 = s20 / c20;

    tvx::XMLDocument defs;
    ASSERT_TRUE(
        defs.parse_memory("<anim_def><animatable_set name='unit_motion_legs'>"
                          "<bone name='thigh'/><bone name='calf'/><bone name='foot'/></animatable_set>"
                          "<modifier type='stand' name='unit_motion_stand' animatable_set='unit_motion_legs'>"
                          "<foot name='foot'/><calf name='calf'/><thigh name='thigh'/>"
                          "<parameters max_move='100' max_displacement='100'/></modifier></anim_def>"));
    tvx::AnimationDefinitionDatabase& database = animations;
    database.read_anim_def(defs.root(), "legs.xml");
    tvx::XMLDocument machines;
    ASSERT_TRUE(machines.parse_memory("<state_machines><state_machine name='unit_motion_stander'>"
                                      "<state name='idle' type='empty'/></state_machine></state_machines>"));
    database.read_state_machines(machines.root(), "stander.xml");

    // A leg 20 to the uphill side of the unit: hip 100 up, knee 5 to the
    // front, the foot at the unit's base, below the sloping ground.
    Unit* unit = add_unit({300, 0, 300 * tan20 + 5});
    MotionTestModel& model = model_of(unit);
    tvx::Object3D* thigh = model.add_object("thigh", {20, 0, 100});
    tvx::Object3D* calf = model.add_object("calf", {0, 5, -50});
    tvx::Object3D* foot = model.add_object("foot", {0, -5, -50});
    calf->link(thigh);
    foot->link(calf);
    model.root.update_tree();
    unit->create_state_machine(idstring("unit_motion_stander"), animations);
    ASSERT_NE(unit->state_machine(), nullptr);
    tvx::animation::AnimatedUnit& animated = *unit->state_machine()->unit;
    // Without a mover the unit counts as in the air.
    EXPECT_EQ(animated.airborn(), 1);
    ASSERT_NE(animated.ground_probe(), nullptr);

    give_mover(unit);
    for (int i = 0; i < 60; ++i)
        frame({unit});
    ASSERT_EQ(animated.airborn(), 0);

    const tvx::animation::AnimatableSet* legs = database.find_animatable_set(idstring("unit_motion_legs"));
    ASSERT_NE(legs, nullptr);
    tvx::animation::Modifier* definition = database.find_modifier(legs, idstring("unit_motion_stand"));
    ASSERT_NE(definition, nullptr);
    std::unique_ptr<tvx::animation::ModifierInstance> made =
        definition->create_instance(*unit->state_machine());
    auto* stand = dynamic_cast<tvx::animation::StandModifierInstance*>(made.get());
    ASSERT_NE(stand, nullptr);
    ASSERT_TRUE(stand->usable());
    stand->blend_in();

    // A pose that holds the objects' own transforms.
    std::vector<tvx::animation::BonePose> pose(std::size_t(legs->entry_count()));
    for (std::size_t i = 0; i < pose.size(); ++i) {
        const tvx::Object3D* object = model.find_object(legs->entries[i].name);
        ASSERT_NE(object, nullptr);
        pose[i].position = object->local.translation();
        pose[i].rotation.set_from_matrix(object->local);
        pose[i].valid = 1;
    }
    const Vector3 base = unit->world_matrix().translation();
    const float ground = (base.x + 20) * tan20;
    ASSERT_LT(base.z, ground - 1.0f); // the foot starts inside the slope
    stand->apply(pose);

    const Vector3 placed = stand->chain->world(std::size_t(stand->foot_link)).translation();
    EXPECT_NEAR(placed.x, base.x + 20, 0.05f);
    EXPECT_NEAR(placed.z, ground, 1.0f); // the ground's face, within its shell
    EXPECT_NEAR(stand->displacement, placed.z - base.z, 1e-3f);
    // The foot lies on the slope: its heel axis points into the ramp.
    const Vector3 heel = stand->chain->world(std::size_t(stand->foot_link)).row(0).normalized();
    EXPECT_NEAR(heel.x, s20, 0.02f);
    EXPECT_NEAR(heel.z, -c20, 0.02f);
}

} // namespace
