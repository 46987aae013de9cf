// The World's effect and decal entry points: the options the effect
// members read from their values, the physics-effect members' choice of
// id or name, and the decal orientation the World computes before the
// decal database places the decal.
#include "physics/body_template.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "platform/physics/dynamics_world.h"
#include "render_setup/decal_database.h"
#include "render_setup/decal_surface.h"
#include "script/class_string.h"
#include "script/script_errors.h"
#include "world/systems/decals/decal_system.h"
#include "world/systems/standard_world_systems.h"
#include "scene/object3d.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// One request as it reached the effect player. The mode tells the entry points apart: 0 is
// play_effect, 1 play_effect_viewport, 2 play_effect_exclude_viewport, and -1 marks a request that
// was played by id.
struct PlayedEffect
{
    idstring name;
    tvx::EffectRequest spawn;
    int mode;
};

// The World's effect system as the World's members see it: every request.
struct RecordingEffectPlayer : tvx::WorldEffectPlayer
{
    RecordingEffectPlayer(const tvx::WorldSystemServices& services, std::vector<PlayedEffect>& played)
        : tvx::WorldEffectPlayer(services), played(played)
    {}
    // Returns 7 where playing by id returns 8 and the World's own refusals are 0 or -1, so a 7
    // seen by a test proves that the request came through here.
    std::int32_t play_effect(idstring name, const tvx::EffectRequest& spawn, const ScriptValue&,
                             int mode) override
    {
        played.push_back({name, spawn, mode});
        return 7;
    }
    bool stop_effect(std::int32_t) override { return false; }
    // Three definitions by id; played by id, they are written down by name
    // with mode -1.
    std::int32_t effect_id(idstring name) const override
    {
        // An id is the index in the list plus 3: "thud" is 3, "splash" 4 and "drip" 5. A name
        // outside the list gives -1, which callers take as unresolved.
        for (std::size_t i = 0; i < std::size(known); ++i)
            if (name == idstring(known[i]))
                return static_cast<std::int32_t>(i) + 3;
        return -1;
    }
    std::int32_t play_effect_id(std::int32_t id, const tvx::EffectRequest& spawn) override
    {
        // Turns the id back into its name, 4 into known[1], "splash". The id must be 3, 4 or 5,
        // since nothing checks the index.
        played.push_back({idstring(known[id - 3]), spawn, -1});
        return 8;
    }
    static constexpr const char* known[] = {"thud", "splash", "drip"};
    // Refers to the list in the fixture's RecordingEffects. The World owns this player, so the
    // World has to go before that list does.
    std::vector<PlayedEffect>& played;
};

// The services behind the physics-effect members. Each call becomes one line of text, so a test
// can compare the whole sequence at once, order included.
struct RecordingEffects : tvx::WorldServices
{
    void stop_physic_effect(std::int32_t id) override { calls.push_back("stop " + std::to_string(id)); }
    void stop_physic_effects_named(idstring name) override { calls.push_back("stop " + name.str()); }
    bool is_playing_physic_effect(std::int32_t id) override
    {
        calls.push_back("playing " + std::to_string(id));
        // Answers true for whatever is asked. A false from the World therefore means that the
        // question was settled before it got here.
        return true;
    }
    bool is_playing_physic_effect_named(idstring name) override
    {
        calls.push_back("playing " + name.str());
        return true;
    }
    void set_physic_effect_parameter(std::int32_t id, std::int32_t index, const ScriptValue& value) override
    {
        calls.push_back("set " + std::to_string(id) + " " + std::to_string(index) + " " + value.to_string());
    }
    void set_physic_effect_parameter_named(idstring name, std::int32_t index,
                                           const ScriptValue& value) override
    {
        calls.push_back("set " + name.str() + " " + std::to_string(index) + " " + value.to_string());
    }
    // Filled by RecordingEffectPlayer, not by the members above. It is kept here so that it
    // outlasts the World that owns the player.
    std::vector<PlayedEffect> played;
    std::vector<std::string> calls;
};

// The world decal surface as the decal database sees it: every request.
struct RecordingDecalSurface : tvx::DecalSurfaceBase
{
    struct Request
    {
        idstring name;
        Vector3 position, direction, side, normal;
    };
    // Leaves the best hit as it was passed in, so the database finds no decal on the world surface
    // and the projecting call returns an empty name.
    void project(tvx::DecalDatabase&, idstring name, const Vector3& position, const Vector3& direction,
                 const Vector3& side, const Vector3& normal, tvx::DecalBestHit&) override
    {
        requests->push_back({name, position, direction, side, normal});
    }
    void ray_test(idstring, const Vector3&, const Vector3&, tvx::DecalBestHit&) override { ++*ray_tests; }
    // Both pointers lead to members of the fixture. They have no default and are used unchecked,
    // so they must be set before the surface is handed to the database.
    std::vector<Request>* requests;
    int* ray_tests;
};

// The units the decal database asks the world for, with the slots asked.
struct RecordingDecalWorld : tvx::DecalWorld
{
    // Finds no unit, whatever the sphere, so the slots asked for are the only trace a query
    // leaves.
    std::vector<tvx::DecalUnit*> units_in_sphere(const Vector3&, float, std::uint64_t slots) override
    {
        asked_slots.push_back(slots);
        return {};
    }
    tvx::DecalUnit* first_unit_on_ray(const Vector3&, const Vector3&, std::uint64_t slots) override
    {
        asked_slots.push_back(slots);
        return nullptr;
    }
    void spawn_unit(idstring, const Vector3&, const tvx::GQuat&) override {}
    std::vector<std::uint64_t> asked_slots;
};

// A World whose effect player, services, decal surface and decal units are all recorders. The
// recorders live in the fixture while the World and the decal database hold pointers to them, so
// SetUp and TearDown must keep their order.
class WorldEffects : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tvx::install_standard_world_systems(systems, database());
        // Makes the World's "effects" system the recorder. The factory captures the fixture and
        // passes on its list by reference; it has to be installed before the World is built from
        // this registry.
        systems.install("effects", [this](const tvx::WorldSystemServices& services) {
            return std::make_unique<RecordingEffectPlayer>(services, effects.played);
        });
        world = std::make_unique<tvx::World>("data\\textures\\", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        // The World gets a plain pointer, so effects must stay alive until TearDown has reset the
        // World.
        world->set_services(&effects);
        // Borrowed from the World: the pointer dangles as soon as the World is reset, and a test
        // that replaces its World must not use it afterwards.
        decals = world->system<tvx::DecalSystem>();
        ASSERT_NE(decals, nullptr);
        // Replaces the random source, so that the angle of a decal without a usable up vector is
        // known. The draws are used up from the front, and an empty queue gives 0, which is angle
        // 0.
        decals->random = [this] {
            const int r = draws.empty() ? 0 : draws.front();
            if (!draws.empty())
                draws.pop_front();
            return r;
        };
        auto surface = std::make_unique<RecordingDecalSurface>();
        surface->requests = &requests;
        surface->ray_tests = &ray_tests;
        // The database is shared by the whole process and takes ownership of the surface, which is
        // why the surface's pointers are set before the move.
        database().set_world_surface(std::move(surface));
        // Comes after the World is built, because a World's decal system puts its own link into
        // the database; set earlier, the recorder would be replaced.
        database().world = &decal_world;
    }
    // The World goes first, while the recorders it points to still exist. The shared database
    // outlives the fixture, so it must then drop both the surface and the pointer to decal_world,
    // or the next test would find them dangling.
    void TearDown() override
    {
        world.reset();
        database().reset();
        database().world = nullptr;
    }
    static tvx::DecalDatabase& database() { return tvx::DecalDatabase::instance(); }

    tvx::WorldSystemRegistry systems;
    RecordingEffects effects;
    RecordingDecalWorld decal_world;
    std::vector<RecordingDecalSurface::Request> requests;
    int ray_tests = 0;
    std::deque<int> draws;
    std::unique_ptr<tvx::World> world;
    // Set in SetUp and owned by the World.
    tvx::DecalSystem* decals = nullptr;
};

// Compares with a tolerance, since the expected vectors have been through normalising and sine and
// cosine.
void expect_near_vector(const Vector3& got, const Vector3& expected)
{
    EXPECT_NEAR(got.x, expected.x, 1e-4f);
    EXPECT_NEAR(got.y, expected.y, 1e-4f);
    EXPECT_NEAR(got.z, expected.z, 1e-4f);
}

TEST_F(WorldEffects, DecalsAreOrientedBeforeTheDatabasePlacesThem)
{
    // side is the vector expected at the surface. It comes from up where up has a part across the
    // normal, and otherwise from draw as a random angle about the normal.
    struct Case
    {
        const char* what;
        Vector3 normal, up;
        int draw;
        Vector3 side;
    };
    const Vector3 down{0, 0, -1};
    // The slanting case: up (0, 3, 4) loses its part along the normal, leaving (0, 3, 0), which
    // normalises to (0, 1, 0). An up vector along the normal leaves nothing, so the draw decides.
    // A draw counts 0.00019175345 radians a step: 8192 steps are about 1.5708, a quarter turn, and
    // about the downward normal that takes (1, 0, 0) to (0, -1, 0). With a zero normal only the
    // cosine is left, here about -0.5.
    const Case cases[] = {
        {"an up vector across the normal", down, {0, 1, 0}, 0, {0, 1, 0}},
        {"a slanting up vector is made perpendicular", down, {0, 3, 4}, 0, {0, 1, 0}},
        {"an up vector along the normal: random, angle 0", down, {0, 0, 2}, 0, {1, 0, 0}},
        {"no up vector: a quarter turn", down, {0, 0, 0}, 8192, {0, -1, 0}},
        {"a normal along x builds its helper from y", {1, 0, 0}, {0, 0, 0}, 0, {0, 1, 0}},
        // A zero normal: the helper (1, 0, 0) scaled by the cosine.
        {"a zero normal", {0, 0, 0}, {0, 0, 0}, 10923, {std::cos(10923 * 0.00019175345f), 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        requests.clear();
        // Assigned, not appended: a case whose up vector is usable need not take its draw, and a
        // leftover would turn the next decal.
        draws = {c.draw};
        decals->add_decal(idstring("mark"), {1, 2, 3}, c.normal, c.up, {0, 0, 1}, tvx::SlotMask::all());
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].name, idstring("mark"));
        expect_near_vector(requests[0].position, {1, 2, 3});
        // The direction is the normal exactly as given, even when it is zero; only the side vector
        // is computed.
        expect_near_vector(requests[0].direction, c.normal);
        expect_near_vector(requests[0].side, c.side);
        expect_near_vector(requests[0].normal, {0, 0, 1});
    }
}

TEST_F(WorldEffects, ProjectDecalReadsItsValues)
{
    struct Case
    {
        const char* what;
        ScriptValueVector values;
        Vector3 side, further;
        std::uint64_t slots;
    };
    // Optional values are told apart by type: the first vector after the normal is up, the next
    // the further vector, and numbers are slots. Each slot number sets its bit, so 3 and 33 give
    // bits 3 and 33, which needs a 64-bit mask; no number at all means every slot. Without an up
    // vector the empty draw queue gives angle 0 and so the side (1, 0, 0).
    const Case cases[] = {
        {"name, position, normal: every slot",
         {"mark", Vector3{0, 0, 5}, Vector3{0, 0, -1}},
         {1, 0, 0},
         {},
         ~0ull},
        {"an up vector",
         {"mark", Vector3{0, 0, 5}, Vector3{0, 0, -1}, Vector3{0, 1, 0}},
         {0, 1, 0},
         {},
         ~0ull},
        {"up, further vector and slots",
         {"mark", Vector3{0, 0, 5}, Vector3{0, 0, -1}, Vector3{0, 1, 0}, Vector3{0, 0, 1}, 3, 33},
         {0, 1, 0},
         {0, 0, 1},
         (1ull << 3) | (1ull << 33)},
        {"slots right after the normal",
         {"mark", Vector3{0, 0, 5}, Vector3{0, 0, -1}, 2},
         {1, 0, 0},
         {},
         1ull << 2},
    };
    // Slots reach the database's unit query only for a decal type with an
    // extent; the recorded surface sees every request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        requests.clear();
        // Cleared for each case, because exactly one unit query per decal is expected below.
        decal_world.asked_slots.clear();
        EXPECT_EQ(decals->project_decal(c.values), idstring());
        ASSERT_EQ(requests.size(), 1u);
        expect_near_vector(requests[0].side, c.side);
        expect_near_vector(requests[0].normal, c.further);
        ASSERT_EQ(decal_world.asked_slots.size(), 1u);
        EXPECT_EQ(decal_world.asked_slots[0], c.slots);
    }
    // Name and position without a normal are too few values, and that raises a script error.
    EXPECT_THROW(decals->project_decal({"mark", Vector3{}}), tvx::script::TSError);
}

TEST_F(WorldEffects, PickDecalEffectChecksItsValues)
{
    // Too few values are no error here, unlike in project_decal: the result is an empty name and
    // no ray is cast.
    EXPECT_EQ(decals->pick_decal_effect({"shot", Vector3{}}), idstring());
    EXPECT_EQ(ray_tests, 0);
    // No unit along the ray: nothing picked, the slots given passed on.
    EXPECT_EQ(decals->pick_decal_effect({"shot", Vector3{0, 0, 1}, Vector3{0, 0, -1}, 4}), idstring());
    ASSERT_EQ(decal_world.asked_slots.size(), 1u);
    EXPECT_EQ(decal_world.asked_slots[0], 1ull << 4);
    // Caught by hand and not with EXPECT_THROW, because the message that scripts see is compared
    // as well.
    try {
        decals->pick_decal_effect({5, Vector3{0, 0, 1}, Vector3{0, 0, -1}});
        ADD_FAILURE() << "a number as the name";
    } catch (const tvx::script::TSError& error) {
        EXPECT_STREQ(error.what(), "Unexpected type in variant call.");
    }
    EXPECT_THROW(decals->pick_decal_effect({"shot", "here", Vector3{0, 0, -1}}), tvx::script::TSError);
}

TEST_F(WorldEffects, PlayEffectReadsOptionsInOrder)
{
    // Of unit length: 0.36 + 0.64 = 1.
    const tvx::GQuat turn{0.0f, 0.0f, 0.6f, 0.8f};
    struct Case
    {
        const char* what;
        ScriptValueVector values;
        Vector3 direction, second;
        bool rotated;
        std::vector<float> parameters;
    };
    // The options follow name and position and are read from left to right. Only a vector in the
    // first place is the direction, normalised, so (0, 3, 4) becomes (0, 0.6, 0.8); without one it
    // is (0, 0, 1). The next vector is kept as it is, and further ones are dropped. Numbers count
    // as spawn parameters only after a nil: in "text", 4, nil, 1 the 4 is skipped and the 1 is
    // kept.
    const Case cases[] = {
        {"name and position only", {"spark", Vector3{1, 2, 3}}, {0, 0, 1}, {}, false, {}},
        {"nil then spawn parameters",
         {"spark", Vector3{1, 2, 3}, ScriptValue(), 5, 7},
         {0, 0, 1},
         {},
         false,
         {5, 7}},
        {"a direction is normalised",
         {"spark", Vector3{1, 2, 3}, Vector3{0, 3, 4}},
         {0, 0.6f, 0.8f},
         {},
         false,
         {}},
        {"a zero direction stays zero",
         {"spark", Vector3{1, 2, 3}, Vector3{0, 0, 0}},
         {0, 0, 0},
         {},
         false,
         {}},
        {"second vector, third ignored, rotation",
         {"spark", Vector3{1, 2, 3}, Vector3{2, 0, 0}, Vector3{9, 9, 9}, Vector3{5, 5, 5}, ScriptValue(turn)},
         {1, 0, 0},
         {9, 9, 9},
         true,
         {}},
        {"a vector after another option is the second vector, not the direction",
         {"spark", Vector3{1, 2, 3}, ScriptValue(turn), Vector3{0, 3, 4}, Vector3{7, 7, 7}},
         {0, 0, 1},
         {0, 3, 4},
         true,
         {}},
        {"other values are skipped",
         {"spark", Vector3{1, 2, 3}, "text", 4, ScriptValue(), 1},
         {0, 0, 1},
         {},
         false,
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        effects.played.clear();
        EXPECT_EQ(world->play_effect(c.values), 7);
        ASSERT_EQ(effects.played.size(), 1u);
        const tvx::EffectRequest& spawn = effects.played[0].spawn;
        EXPECT_EQ(effects.played[0].name, idstring("spark"));
        EXPECT_EQ(effects.played[0].mode, 0);
        expect_near_vector(spawn.position, {1, 2, 3});
        expect_near_vector(spawn.direction, c.direction);
        expect_near_vector(spawn.second, c.second);
        EXPECT_EQ(spawn.has_rotation, c.rotated);
        // Stops the test on a wrong count, since the loop below indexes both lists.
        ASSERT_EQ(spawn.parameters.size(), c.parameters.size());
        for (std::size_t i = 0; i < c.parameters.size(); ++i)
            EXPECT_EQ(spawn.parameters[i].to_number(), c.parameters[i]);
    }
    // Too few values: -1 without a view port, 0 with one.
    effects.played.clear();
    EXPECT_EQ(world->play_effect({"spark"}), -1);
    // The first value is the view port, here nil, so name and position come one place later and
    // these two values are one short.
    EXPECT_EQ(world->play_effect_viewport({ScriptValue(), "spark"}), 0);
    EXPECT_EQ(world->play_effect_exclude_viewport({ScriptValue(), "spark"}), 0);
    EXPECT_TRUE(effects.played.empty());
    EXPECT_EQ(world->play_effect_viewport({ScriptValue(), "spark", Vector3{}}), 7);
    EXPECT_EQ(world->play_effect_exclude_viewport({ScriptValue(), "spark", Vector3{}}), 7);
    ASSERT_EQ(effects.played.size(), 2u);
    EXPECT_EQ(effects.played[0].mode, 1);
    EXPECT_EQ(effects.played[1].mode, 2);
    // Without an effect system no effect has a name.
    world.reset();
    // Built without the registry and so without the recording player. From here on the fixture's
    // decals pointer belongs to the World that is gone.
    world = std::make_unique<tvx::World>("data\\textures\\",
                                         tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
    EXPECT_EQ(world->play_effect_simple(idstring("spark"), {}), -1);
}

TEST_F(WorldEffects, PhysicsEffectsByIdOrByName)
{
    // Numbers are cut towards zero to make an id: 3.7 gives 3, and -2.5 below gives -2, where
    // rounding down would give -3.
    world->stop_physic_effect(ScriptValue(3.7f));
    world->stop_physic_effect(ScriptValue("rumble"));
    // Neither a number nor a name, so it is dropped without a call to the services.
    world->stop_physic_effect(ScriptValue(Vector3{}));
    EXPECT_TRUE(world->is_playing_physic_effect(ScriptValue(-2.5f)));
    EXPECT_TRUE(world->is_playing_physic_effect(ScriptValue("rumble")));
    EXPECT_FALSE(world->is_playing_physic_effect(ScriptValue()));
    // Scripts count parameters from 1 and the services from 0: index 1 arrives as 0, and 3 as 2.
    world->set_physic_effect_parameter({2, 1, 0.5f});
    world->set_physic_effect_parameter({"rumble", 3, 4});
    // Only exactly three values are taken. Two here and four below are ignored without an error
    // and leave no line in the list.
    world->set_physic_effect_parameter({"rumble", 3});
    world->set_physic_effect_parameter({"rumble", 3, 4, 5});
    const std::vector<std::string> expected = {"stop 3",         "stop rumble", "playing -2",
                                               "playing rumble", "set 2 0 0.5", "set rumble 2 4"};
    EXPECT_EQ(effects.calls, expected);
}

} // namespace

// A World's decal system lends the database the World's body queries, ray
// casts and spawning while it lives; a database left by its World reaches
// no level.
// A body's own effects go through the World's effect player: looked up by
// name once, then played by id at the contact, facing along the contact's
// normal (water: straight up); an unknown name plays nothing and stays
// unresolved.
TEST_F(WorldEffects, BodiesPlayTheirCollisionAndWaterEffectsThroughTheWorld)
{
    tvx::BodyTemplateDatabase templates;
    // Every body gets a fresh template with just the three effect names set, so ids looked up for
    // one case cannot carry over into the next.
    auto make_body = [](tvx::Object3D& object, const char* collision, const char* enter, const char* exit) {
        tvx::BodyTemplate t;
        t.name = idstring("crate");
        t.collision_effect = idstring(collision);
        t.enter_water_effect = idstring(enter);
        t.exit_water_effect = idstring(exit);
        plat::physics::ShapeRef shape(plat::physics::make_box({0.1f, 0.1f, 0.1f}, 0.0f));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({0.1f, 0.1f, 0.1f}, 1.0f, m);
        return std::make_unique<tvx::Body>(shape.get(), 1.0f, m.centre_of_mass, m.inertia, t, &object);
    };
    tvx::Object3D object(idstring("crate"));
    object.update_world_transform();
    const Vector3 at{10, 20, 30};
    const Vector3 side{1, 0, 0};
    const Vector3 water_at{5, 5, 0};
    // Deliberately not straight up: the water effects are expected to face (0, 0, 1) whatever
    // normal the water hands over.
    const Vector3 water_normal{0, 1, 0};
    struct Case
    {
        const char* what;
        const char *collision, *enter, *exit;
        std::vector<const char*> played;
    };
    const Case cases[] = {
        {"every effect known", "thud", "splash", "drip", {"thud", "splash", "drip"}},
        {"unknown names play nothing", "boom", "", "plop", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        effects.played.clear();
        std::unique_ptr<tvx::Body> body = make_body(object, c.collision, c.enter, c.exit);
        // One contact and then a full passage through water. Going from 0 to 0.7 plays the enter
        // effect, from 0.7 to 0.9 nothing, and back to 0 the exit effect.
        body->collide_with_mover(nullptr, at, side);
        body->set_in_water(0.7f, &water_at, &water_normal, idstring("pond"));
        body->set_in_water(0.9f, nullptr, nullptr, idstring()); // still in: nothing
        // Leaving hands over no position, yet the exit effect is expected at water_at, so the body
        // has to remember where it went in.
        body->set_in_water(0.0f, nullptr, nullptr, idstring());
        ASSERT_EQ(effects.played.size(), c.played.size());
        for (std::size_t i = 0; i < c.played.size(); ++i) {
            const PlayedEffect& p = effects.played[i];
            EXPECT_EQ(p.name, idstring(c.played[i]));
            // -1 shows that the effect was played by id; playing by name would have left a mode of
            // 0 or more.
            EXPECT_EQ(p.mode, -1);
            expect_near_vector(p.spawn.position, i == 0 ? at : water_at);
            expect_near_vector(p.spawn.direction, i == 0 ? side : Vector3{0, 0, 1});
        }
        const bool known = !c.played.empty();
        // The ids found stay in the body's template, 3, 4 and 5 in the player's numbering.
        EXPECT_EQ(body->body_template().collision_effect_id, known ? 3 : -1);
        EXPECT_EQ(body->body_template().enter_water_effect_id, known ? 4 : -1);
        EXPECT_EQ(body->body_template().exit_water_effect_id, known ? 5 : -1);
        EXPECT_EQ(body->in_water(), 0.0f);
    }
}

// Uses a database of its own, not the shared one. It is declared before the World because the
// World's decal system clears its link there when it goes.
TEST(DecalSystemWorld, TheDatabaseReachesTheWorldWhileItLives)
{
    tvx::DecalDatabase decals;
    const tvx::WorldSetup setup{{.timers = tvx::TimerManager::instance()}, nullptr, nullptr, {}, &decals};
    auto world = std::make_unique<tvx::World>("data\\textures\\", setup);
    EXPECT_NE(decals.world, nullptr);
    world.reset();
    EXPECT_EQ(decals.world, nullptr);
}
