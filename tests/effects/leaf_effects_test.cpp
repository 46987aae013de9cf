// Sound, decal, landscape and empty effects.
#include "effects/effect_system.h"
#include "effects/leaf_effects.h"
#include "effects/support/effect_test_kit.h"
#include "render_setup/decal_database.h"
#include "render_setup/decal_surface.h"
#include "support/landscape_interface_fake.h"
#include "world/systems/standard_world_systems.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using effect_test::ManagerKit;
using effect_test::RecordingEffectSoundDevice;
using tvx::Vector3;
using tvx::script::idstring;

// Compares the three spatial components of one matrix row; the fourth column is not compared. The
// row number in the message tells apart the four calls made for one matrix.
void expect_row(const tvx::Matrix4& m, int row, const Vector3& expected)
{
    EXPECT_NEAR(m(row, 0), expected.x, 1e-6f) << "row " << row;
    EXPECT_NEAR(m(row, 1), expected.y, 1e-6f) << "row " << row;
    EXPECT_NEAR(m(row, 2), expected.z, 1e-6f) << "row " << row;
}

} // namespace

TEST(SoundEffectTest, PlaysAtTheSpawnThroughTheSoundDevice)
{
    // Declared before the kit, so it is destroyed after it. The manager's sound_device callback
    // captures this device by reference and must not outlive it.
    RecordingEffectSoundDevice device;
    ManagerKit kit;
    kit.manager.sound_device = [&device]() -> tvx::SoundDevice* { return &device; };
    kit.load(R"(<effects>
        <effect name="bang"><sound3d cue="bang"/></effect>
        <effect name="banked"><sound3d cue="boom" soundbank="bank"/></effect>
        <effect name="fallback"><sound3d cue="boom" soundbank="elsewhere"/></effect>
        </effects>)");
    struct Case
    {
        const char* name;
        Vector3 velocity;
        std::vector<std::string> log;
    };
    // The log fixes the order of calls: the sound is made, placed, given a velocity, then started.
    // A zero velocity produces no set_velocity entry. A cue missing from its named bank is asked
    // for again without a bank, hence the two make lines of the last case.
    const Case cases[] = {
        {"bang", {0, 0, 0}, {"make bang", "set_transform", "start"}},
        {"bang",
         {1, 0, 0},
         {"make bang", "set_transform", "set_velocity 1.000000 0.000000 0.000000", "start"}},
        {"banked", {0, 0, 0}, {"make_bank bank boom", "set_transform", "start"}},
        {"fallback", {0, 0, 0}, {"make_bank elsewhere boom", "make boom", "set_transform", "start"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One device serves all cases, so its log is emptied before each play to hold that play's
        // calls alone. The instances themselves stay live until the step after the loop.
        device.log.clear();
        tvx::EffectSpawn spawn;
        spawn.position = {1, 2, 3};
        spawn.velocity = c.velocity;
        EXPECT_GT(kit.play(c.name, &spawn), 0);
        EXPECT_EQ(device.log, c.log);
        // The spawn sets no normal, and row 1 shows (0, 0, 1) in use. Row 2 is a side vector h,
        // here (1, 0, 0), and row 0 is normal x h = (0, 1, 0). Row 3 is the spawn position.
        const tvx::Matrix4& m = device.last->transform;
        expect_row(m, 0, {0, 1, 0});
        expect_row(m, 1, {0, 0, 1});
        expect_row(m, 2, {1, 0, 0});
        expect_row(m, 3, {1, 2, 3});
    }
    // The sound ends: the instance is released with its sound.
    device.log.clear();
    // The four instances started in the loop end only when a step finds their sound no longer
    // playing. Each then deletes its sound, which gives four "deleted" entries.
    device.playing = false;
    kit.step(0.1f);
    EXPECT_EQ(kit.manager.live_count(), 0u);
    EXPECT_EQ(std::count(device.log.begin(), device.log.end(), "deleted"), 4);
    // A sound the device cannot make plays nothing.
    device.makes_sounds = false;
    // Set back to true so that the -1 below can come only from the failed making, not from a sound
    // that has already ended.
    device.playing = true;
    EXPECT_EQ(kit.play("bang"), -1);
}

TEST(SoundEffectTest, TransformOfOtherNormals)
{
    struct Case
    {
        Vector3 normal;
        Vector3 h;
    };
    // A zero h marks a case whose rows 0 and 2 are not compared exactly. For the third normal, (0,
    // 0.8, 0) dot n is 0.64; taking off 0.64 n leaves (-0.384, 0.288, 0), whose dot with n is
    // -0.2304 + 0.2304 = 0.
    const Case cases[] = {
        {{0, 0, 1}, {1, 0, 0}},
        {{1, 0, 0}, {0, 1, 0}},
        {{0.6f, 0.8f, 0}, {0, 0, 0}}, // h = (0, 0.8, 0) less its part along n
    };
    for (const Case& c : cases) {
        const tvx::Matrix4 m = tvx::EffectClasses::sound_effect_transform(c.normal, {});
        expect_row(m, 1, c.normal);
        if (c.h.length() > 0) {
            expect_row(m, 2, c.h);
            expect_row(m, 0, c.normal.cross(c.h));
        }
        // Runs for every case, and is the one check on row 2 when h is given as zero.
        EXPECT_NEAR(m.row(2).dot(c.normal), 0.0f, 1e-6f);
    }
}

TEST(LeafEffectTest, EmptyAndLandscapeEffectsPlayNothing)
{
    ManagerKit kit;
    kit.load(R"(<effects>
        <effect name="nothing"><empty_effect/></effect>
        <effect name="ground"><landscape_effect effect="dust"/></effect>
        </effects>)");
    EXPECT_EQ(kit.play("nothing"), -1);
    tvx::EffectParameters none;
    // An empty parameter list, unlike the null one of the line above, still gives the landscape
    // effect no object to play on.
    EXPECT_EQ(kit.play("ground", nullptr, &none), -1);
    // Neither play used up an id, so the counter stands where it started.
    EXPECT_EQ(kit.manager.last_id(), 0);
}

namespace {

// A terrain that records the landscape effects played on it.
struct LeafEffectTerrain : tvx::Object3D, tvx_test::LandscapeInterfaceFake
{
    // Reached through the object of the first parameter, since the terrain is both an Object3D and
    // a landscape interface. Position and depth are stored by value, so they can be checked after
    // the play has returned.
    bool play_landscape_effect(idstring effect, const Vector3& position, float depth) override
    {
        played.push_back({effect, position, depth});
        return true;
    }
    struct Play
    {
        idstring effect;
        Vector3 position;
        float depth;
    };
    std::vector<Play> played;
};

} // namespace

TEST(LeafEffectTest, LandscapeEffectsPlayOnTheTerrainOfTheFirstParameter)
{
    ManagerKit kit;
    kit.load(R"(<effects><effect name="ground"><landscape_effect effect="dust"/></effect></effects>)");
    LeafEffectTerrain terrain;
    tvx::Object3D marker;
    marker.world = tvx::Matrix4::identity();
    // The x of this translation, 7, is the depth expected when the second parameter carries the
    // marker.
    marker.world.set_translation({7, 8, 9});
    tvx::EffectSpawn spawn;
    spawn.position = {1, 2, 3};
    struct Case
    {
        tvx::EffectParameters parameters;
        float depth;
    };
    // Depth is the x of the second parameter: 12 from its value, or 7 from the world position of
    // its object, whose value is left at zero so that 7 can have no other source. Without a second
    // parameter the depth is 0.
    const Case cases[] = {
        {{{{}, &terrain, nullptr}, {{12, 0, 0}, nullptr, nullptr}}, 12},
        {{{{}, &terrain, nullptr}, {{}, &marker, nullptr}}, 7},
        {{{{}, &terrain, nullptr}}, 0},
    };
    for (const Case& c : cases) {
        terrain.played.clear();
        // The result is -1 even though the terrain is called: a landscape effect leaves no
        // instance in the manager to hand an id out for.
        EXPECT_EQ(kit.play("ground", &spawn, &c.parameters), -1);
        ASSERT_EQ(terrain.played.size(), 1u);
        EXPECT_EQ(terrain.played[0].effect, idstring("dust"));
        EXPECT_EQ(terrain.played[0].position.z, 3.0f);
        EXPECT_EQ(terrain.played[0].depth, c.depth);
    }
    // An object that is no terrain plays nothing.
    terrain.played.clear();
    // The depth parameter is valid here, so the empty record is due to the first object alone, a
    // plain Object3D without the landscape interface.
    const tvx::EffectParameters other{{{}, &marker, nullptr}, {{12, 0, 0}, nullptr, nullptr}};
    EXPECT_EQ(kit.play("ground", &spawn, &other), -1);
    EXPECT_TRUE(terrain.played.empty());
}

TEST(LeafEffectTest, ParamVectors)
{
    struct Case
    {
        const char* text;
        std::size_t parameters;
        Vector3 expected;
    };
    // "paramN" counts from 1 and copies the value of the Nth parameter; plain numbers are taken as
    // they stand. A missing, zero, negative or too large index, or one past the end of the list,
    // such as param2 with one parameter, resolves to the zero vector.
    const Case cases[] = {
        {"param2", 2, {2, 2, 2}}, {"param2", 1, {0, 0, 0}},           {"param1", 1, {1, 1, 1}},
        {"param", 2, {0, 0, 0}},  {"param0", 2, {0, 0, 0}},           {"param-5", 2, {0, 0, 0}},
        {"1 2 3", 2, {1, 2, 3}},  {"param99999999999", 2, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(std::string("<decal_effect up=\"") + c.text + "\"/>"));
        tvx::EffectClasses::ParamVector vector;
        vector.read(document.root(), "up");
        tvx::EffectParameters parameters;
        for (std::size_t i = 0; i < c.parameters; ++i) {
            tvx::EffectParameter p;
            // Parameter N holds (N, N, N), so the resolved vector shows directly which parameter
            // was picked.
            const float n = static_cast<float>(i + 1);
            p.value = {n, n, n};
            parameters.push_back(p);
        }
        EXPECT_EQ(vector.resolve(parameters), c.expected);
    }
}

namespace {

// The world decal surface: every projection, answering no hit.
struct EffectDecalSurface : tvx::DecalSurfaceBase
{
    void project(tvx::DecalDatabase&, idstring name, const Vector3& position, const Vector3&, const Vector3&,
                 const Vector3&, tvx::DecalBestHit& best) override
    {
        // std::to_string writes six decimals, which is why the expected text reads "5.000000".
        projected->push_back(name.str() + " at " + std::to_string(position.z));
        best.distance = 0.0f;
        // The decals file below keys its redirect on this material, so the answer written here
        // selects the follow-up effect.
        best.material = idstring("stone");
    }
    void ray_test(idstring, const Vector3&, const Vector3&, tvx::DecalBestHit&) override {}
    // Not owned. It must be set before the first project(), which writes through it unchecked, and
    // the vector must outlive the calls.
    std::vector<std::string>* projected;
};

} // namespace

TEST(DecalEffectTest, PlacesTheDecalThroughTheWorldAndPlaysItsFollowUp)
{
    tvx::DecalDatabase& decals = tvx::DecalDatabase::instance();
    // The database is a single shared instance. It is reset here and again at the end, so that the
    // surface and decal types of this test do not mix with those of others.
    decals.reset();
    std::vector<std::string> projected;
    auto surface = std::make_unique<EffectDecalSurface>();
    surface->projected = &projected;
    decals.set_world_surface(std::move(surface));
    tvx::XMLDocument decal_file;
    ASSERT_TRUE(decal_file.parse_memory(R"(<decals>
        <material name="stone"><effect name="burn" redirect="flash"/></material>
        </decals>)"));
    decals.load_root(decal_file.root(), "decals.xml");

    tvx::WorldSystemRegistry systems;
    tvx::install_standard_world_systems(systems, decals);
    // Both installs come before the World, which is built from this registry and then asked for
    // its effect system by type. The world has a block of its own, so it is gone before the final
    // reset of the decals it was set up with.
    tvx::install_effect_system(systems, {});
    {
        tvx::World world("data\\textures\\", systems,
                         tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        auto* effects = world.system<tvx::EffectSystem>();
        ASSERT_NE(effects, nullptr);
        tvx::EffectManager& manager = effects->manager();
        tvx::Timer timer;
        manager.game_timer = [&timer]() -> tvx::Timer* { return &timer; };
        // No image is loaded for the halo; the follow-up effect plays with a null texture.
        manager.texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(R"(<effects>
            <effect name="mark"><decal_effect decal="burn" up="param1" surface_normal="0 0 1"/></effect>
            <effect name="flash"><simple_halo_group image="flash"><simple_halo time="1"/></simple_halo_group></effect>
            <effect name="plain"><decal_effect decal="nothing"/></effect>
            </effects>)"));
        manager.load_root(document.root(), "e_decals.xml");
        tvx::EffectSpawn spawn;
        spawn.position = {0, 0, 5};
        // The path runs from "mark" to its decal "burn", then to the surface, which answers
        // "stone", then to that material's redirect "flash". The returned id belongs to the flash
        // instance, as the decal itself has none.
        const std::int32_t id =
            manager.play_effect(idstring("mark"), &spawn, nullptr, 0.0f, 0, nullptr, nullptr);
        EXPECT_EQ(id, 1) << "the decal type's follow-up effect plays";
        EXPECT_EQ(manager.instance(id) != nullptr, true);
        // Decal "nothing" has no entry under the material, so it is still projected, as the list
        // below shows, but no effect follows and the result is -1.
        EXPECT_EQ(manager.play_effect(idstring("plain"), &spawn, nullptr, 0.0f, 0, nullptr, nullptr), -1);
        EXPECT_EQ(projected, (std::vector<std::string>{"burn at 5.000000", "nothing at 5.000000"}));
    }
    decals.reset();
}
