// The world-system seam: a system installed in the registry is made by the
// World with its services, called at the World's steps in order, reads the
// world-file elements it claims once the physics world exists, and may add
// script members to the World's table.
#include "physics/body_template.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "render/render_settings.h"
#include "render/view_port.h"
#include "render_setup/decal_database.h"
#include "scene/debug_options.h"
#include "script/libraries/timer_manager.h"
#include "script/static_member_set.h"
#include "world/scene_test_support.h"
#include "world/systems/constraints/constraint_system.h"
#include "world/systems/culling/culling_system.h"
#include "world/systems/decals/decal_system.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// Writes every hook call to a shared log, with what it saw of the World.
class RecordingSystem : public tvx::WorldSystem
{
  public:
    RecordingSystem(const tvx::WorldSystemServices& services, std::vector<std::string>& log)
        : WorldSystem(services), log_(log), services_(services)
    {
        log_.push_back("made");
    }
    ~RecordingSystem() override { log_.push_back("destroyed"); }

    void before_physics(float) override { log_.push_back("before_physics"); }
    void physics_step_taken(float) override { log_.push_back("physics_step_taken"); }
    void after_physics(float) override { log_.push_back("after_physics"); }
    void render(tvx::RenderDevice&) override { log_.push_back("render"); }
    void physics_world_created() override
    {
        log_.push_back(std::string("physics_world_created") + (world().kit_world() ? " with kit world" : ""));
    }
    void physics_world_destroying() override
    {
        log_.push_back(std::string("physics_world_destroying") +
                       (world().kit_world() ? " with kit world" : ""));
    }
    void release_level_objects() override
    {
        log_.push_back("release_level_objects, bodies " + std::to_string(world().world_bodies().size()));
    }
    void island_activated(tvx::Body& body) override { log_.push_back("island_activated " + body.name.str()); }
    void deleting_all_units() override { log_.push_back("deleting_all_units"); }
    void unload() override { log_.push_back("unload"); }
    void reset_objects() override { log_.push_back("reset_objects"); }
    void clear() override { log_.push_back("clear"); }
    bool claims_element(const std::string& name) const override { return name == "weather"; }
    void load_element(const tvx::XMLNode& element, const std::string& file) override
    {
        if (element.parameter_or_default("kind", "") == "bad")
            throw std::runtime_error(file + ": element <weather>: unknown kind 'bad'");
        log_.push_back("load_element " + element.parameter_or_default("kind", "") + " from " + file +
                       (world().body(idstring("ground")) ? ", ground there" : ", no ground"));
    }

    const tvx::WorldSystemServices& services() const { return services_; }

  private:
    std::vector<std::string>& log_;
    tvx::WorldSystemServices services_;
};

class WorldSystems : public scene_test::SceneFilesTest
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        if (IsSkipped())
            return;
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        std::vector<tvx::BuiltModel> models;
        models.push_back(tvx::build_model(scene_test::cube("ground", 100.0f)));
        std::vector<tvx::PersistentObject*> list;
        for (const tvx::BuiltModel& m : models)
            for (tvx::PersistentObject* o : m.object_list())
                list.push_back(o);
        write_database("data/models/level.tarvex", list);
        registry.install("recording", [this](const tvx::WorldSystemServices& services) {
            return std::make_unique<RecordingSystem>(services, log);
        });
    }
    void TearDown() override
    {
        world.reset();
        templates.reset();
        SceneFilesTest::TearDown();
    }
    void make_world(tvx::EngineServices services = {})
    {
        services.timers = &timers;
        world =
            std::make_unique<tvx::World>("data\\textures\\", registry, tvx::WorldSetup{services, &device});
        world->set_wall_clock([] { return 0.0; });
        world->set_physics_rate(60);
    }
    void write_world(const std::string& elements)
    {
        write_text("data/levels/w.xml",
                   "<world><load_scene file=\"data/models/level.tarvex\">"
                   R"(<body name="ground" fixed="true"><p name="ground" collision_type="box"/></body>)" +
                       elements + "</load_scene></world>");
    }
    // The log from the entry on, and the log emptied.
    std::vector<std::string> take_log()
    {
        std::vector<std::string> taken;
        taken.swap(log);
        return taken;
    }

    std::vector<std::string> log;
    tvx::WorldSystemRegistry registry;
    tvx::TimerManager timers;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::World> world;
};

TEST_F(WorldSystems, ASystemIsMadeWithItsServicesAndFoundByClass)
{
    make_world();
    auto* recording = world->system<RecordingSystem>();
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(&recording->services().world, world.get());
    EXPECT_EQ(&recording->services().physics, static_cast<tvx::PhysicsHost*>(world.get()));
    EXPECT_EQ(recording->services().render_device, &device);
    EXPECT_EQ(recording->services().timers, &timers);
    // Only the kinds of the registry: no standard system here.
    EXPECT_EQ(world->systems().size(), 1u);
    EXPECT_EQ(world->system<tvx::DecalSystem>(), nullptr);
    EXPECT_EQ(take_log(), std::vector<std::string>{"made"});
    world.reset();
    // The World's own teardown reaches the system before it goes.
    const std::vector<std::string> teardown = take_log();
    ASSERT_FALSE(teardown.empty());
    EXPECT_EQ(teardown[0], "deleting_all_units");
    EXPECT_EQ(teardown[1], "unload");
    EXPECT_EQ(teardown.back(), "destroyed");
}

TEST_F(WorldSystems, TheRunsFileSystemAndDebugOptionsReachTheSystems)
{
    tvx::DebugOptions options("XCMD");
    make_world({.file_system = vfs.get(), .debug_options = &options});
    auto* recording = world->system<RecordingSystem>();
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->services().file_system, vfs.get());
    EXPECT_EQ(recording->services().debug_options, &options);
    EXPECT_EQ(recording->services().timers, &timers);
    world.reset();
}

TEST_F(WorldSystems, AWorldWithoutTimersIsRefused)
{
    EXPECT_THROW(tvx::World("data\\textures\\", registry, tvx::WorldSetup{{}, &device}), std::logic_error);
    EXPECT_TRUE(take_log().empty());
    // The refused World left no trace: the next one can be made.
    make_world();
    EXPECT_NE(world->system<RecordingSystem>(), nullptr);
}

TEST_F(WorldSystems, HooksRunAtTheWorldsSteps)
{
    make_world();
    write_world(R"(<weather kind="rain"/>)");
    take_log();
    world->load_world("data/levels/w.xml");
    // The claimed element is read after the physics world and the file's
    // bodies exist.
    const std::vector<std::string> loaded = take_log();
    const std::vector<std::string> load_tail = {"physics_world_created with kit world",
                                                "load_element rain from data/levels/w.xml, ground there"};
    ASSERT_GE(loaded.size(), load_tail.size());
    EXPECT_EQ(std::vector<std::string>(loaded.end() - 2, loaded.end()), load_tail);

    world->update(0.0f); // no physics step
    EXPECT_EQ(take_log(), (std::vector<std::string>{"before_physics", "after_physics"}));
    world->update(1.0f / 30.0f); // one step of 1/60 s, the rest carried
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"before_physics", "physics_step_taken", "after_physics"}));

    world->render(device);
    EXPECT_EQ(take_log(), std::vector<std::string>{"render"});
    world->reset();
    EXPECT_EQ(take_log(), std::vector<std::string>{"reset_objects"});

    world->clear();
    // What joins the bodies goes while they are there; the physics world
    // goes last.
    const std::vector<std::string> cleared = take_log();
    ASSERT_GE(cleared.size(), 4u);
    EXPECT_EQ(cleared[0], "deleting_all_units");
    EXPECT_EQ(cleared[1], "unload");
    EXPECT_EQ(cleared[2], "release_level_objects, bodies 1");
    EXPECT_EQ(cleared[3], "clear");
    EXPECT_EQ(cleared.back(), "physics_world_destroying with kit world");
}

TEST_F(WorldSystems, WakingBodiesAndDeletingAllUnitsReachTheSystems)
{
    make_world();
    world->create_physics_world();
    tvx::BodyTemplate t;
    t.name = idstring("ball");
    plat::physics::ShapeRef shape(plat::physics::make_sphere(0.1f));
    tvx::MassProperties m;
    tvx::compute_sphere_mass_properties(0.1f, 1.0f, m);
    auto ball = std::make_unique<tvx::Body>(shape.get(), 1.0f, m.centre_of_mass, m.inertia, t, nullptr);
    // Out of a world there is nothing to put to sleep.
    ball->put_to_sleep();
    take_log();

    // A dynamic body joins the world awake.
    world->add_body(ball.get());
    EXPECT_EQ(take_log(), std::vector<std::string>{"island_activated ball"});
    // Asleep, it stays so through a step; woken, the step reports it.
    ball->put_to_sleep();
    EXPECT_FALSE(ball->rigid_body()->is_active());
    world->update(1.0f / 30.0f);
    EXPECT_FALSE(ball->rigid_body()->is_active());
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"before_physics", "physics_step_taken", "after_physics"}));
    ball->rigid_body()->activate();
    world->update(1.0f / 30.0f);
    const std::vector<std::string> woken = take_log();
    ASSERT_GE(woken.size(), 3u);
    EXPECT_EQ(woken[1], "physics_step_taken");
    EXPECT_EQ(woken[2], "island_activated ball");
    EXPECT_EQ(std::count(woken.begin(), woken.end(), "island_activated ball"), 1);

    world->delete_all_units();
    EXPECT_EQ(take_log(), std::vector<std::string>{"deleting_all_units"});
    world->remove_body(ball.get());
}

// What the level's update has done when each of its parts runs: the units
// left after the unit manager's slot policies, the light boxes of the
// culling groups.
std::string world_frame_state(tvx::World& world)
{
    return "units " + std::to_string(world.unit_manager().all_units().size()) + ", light boxes " +
           std::to_string(world.culling_manager->frame_light_boxes().size());
}

// A system that logs what it sees at its place of the level's update.
class PlacedSystem : public tvx::WorldSystem
{
  public:
    PlacedSystem(const tvx::WorldSystemServices& services, std::vector<std::string>& log, std::string name,
                 FramePlace place, DrawPlace draw = DrawPlace::overlays)
        : WorldSystem(services), log_(log), name_(std::move(name)), place_(place), draw_(draw)
    {}
    void after_physics(float) override { log_.push_back(name_ + ": " + world_frame_state(world())); }
    FramePlace frame_place() const override { return place_; }
    void render(tvx::RenderDevice&) override { log_.push_back(name_ + " drawn"); }
    DrawPlace draw_place() const override { return draw_; }

  private:
    std::vector<std::string>& log_;
    std::string name_;
    FramePlace place_;
    DrawPlace draw_;
};

// A scene object on the update list, and a gui, that log the same.
class LoggedObject : public tvx::Object3D
{
  public:
    LoggedObject(tvx::World& world, std::vector<std::string>& log)
        : Object3D(idstring("logged")), world_(world), log_(log)
    {}
    void update() override
    {
        log_.push_back("scene objects: " + world_frame_state(world_));
        Object3D::update();
    }

  private:
    tvx::World& world_;
    std::vector<std::string>& log_;
};

class LoggedGui : public tvx::SceneGui, public tvx::script::StaticMemberSet<LoggedGui>
{
  public:
    LoggedGui(tvx::World& world, std::vector<std::string>& log) : world_(world), log_(log) {}
    std::string type_name() override { return "<Gui>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    static void register_members(tvx::script::MemberTable&) {}
    void update() override { log_.push_back("gui: " + world_frame_state(world_)); }
    void render(tvx::RenderDevice&) override { log_.push_back("gui drawn"); }
    void clear() override {}

  private:
    tvx::World& world_;
    std::vector<std::string>& log_;
};

// After the physics the level updates its scene objects (and effect
// surfaces), then its units, then mass units, the scene's gui, decals and
// effects, and the culling groups last, whatever order the systems were
// installed in.
TEST_F(WorldSystems, TheLevelUpdatesObjectsUnitsGuiDecalsEffectsAndCullingInThatOrder)
{
    using Place = tvx::WorldSystem::FramePlace;
    const std::pair<const char*, Place> places[] = {{"effects", Place::before_culling},
                                                    {"decals", Place::after_gui},
                                                    {"mass units", Place::after_units},
                                                    {"effect surfaces", Place::with_scene_objects}};
    for (const auto& entry : places)
        registry.install(entry.first, [this, name = entry.first, place = entry.second](
                                          const tvx::WorldSystemServices& services) {
            return std::make_unique<PlacedSystem>(services, log, name, place);
        });
    write_text("data/models/box.xml", "<model/>");
    write_text("data/units/u_box.xml", "<unit name='box' slot='2'><model file='data\\models\\box.xml'/></unit>");
    tvx::UnitDatabase units;
    units.create("data/units");
    make_world();
    world->set_unit_database(&units);
    world->spawn_unit(idstring("box"), {}, {}, {});
    world->spawn_unit(idstring("box"), {}, {}, {});
    // The unit manager's update leaves one of the two.
    world->unit_manager().set_slot_limited(2, 1);
    LoggedObject object(*world, log);
    world->updated_objects.push_back(&object);
    world->gui = std::make_unique<LoggedGui>(*world, log);
    tvx::Light light;
    light.final_color = {1.0f, 1.0f, 1.0f, 1.0f};
    world->lights.lights.push_back(&light);
    take_log();

    world->update(0.0f);
    const std::vector<std::string> expected = {"before_physics",
                                               "scene objects: units 2, light boxes 0",
                                               "effect surfaces: units 2, light boxes 0",
                                               "mass units: units 1, light boxes 0",
                                               "gui: units 1, light boxes 0",
                                               "decals: units 1, light boxes 0",
                                               "after_physics",
                                               "effects: units 1, light boxes 0"};
    EXPECT_EQ(take_log(), expected);
    EXPECT_EQ(world->culling_manager->frame_light_boxes().size(), 1u);

    world->lights.lights.clear();
    world->updated_objects.clear();
    world->delete_all_units();
    // The World goes before the unit database it was given.
    world.reset();
}

// A view port that answers as a stelvane view port.
class StelvanePort : public tvx::WithTypeId<tvx::World::stelvane_view_port_id, tvx::ViewPort>
{
  public:
    tvx::Camera* camera() const override { return nullptr; }
};

// The level draws its gui, then effects, then decals (these only through a
// view port that draws overlays), and mass units after them through any
// view port.
TEST_F(WorldSystems, TheLevelDrawsGuiEffectsDecalsAndThenMassUnits)
{
    using Place = tvx::WorldSystem::FramePlace;
    using Draw = tvx::WorldSystem::DrawPlace;
    const std::pair<const char*, Draw> places[] = {
        {"mass units", Draw::after_overlays}, {"decals", Draw::overlays}, {"effects", Draw::before_decals}};
    for (const auto& entry : places)
        registry.install(entry.first, [this, name = entry.first, draw = entry.second](
                                          const tvx::WorldSystemServices& services) {
            return std::make_unique<PlacedSystem>(services, log, name, Place::before_culling, draw);
        });
    make_world();
    world->gui = std::make_unique<LoggedGui>(*world, log);
    take_log();

    world->render(device);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"gui drawn", "effects drawn", "render", "decals drawn",
                                                    "mass units drawn"}));

    tvx::RenderSettings* const kept = device.render_settings();
    tvx::RenderSettings settings;
    StelvanePort port;
    settings.view_port = &port;
    device.set_render_settings(&settings);
    world->render(device);
    device.set_render_settings(kept);
    EXPECT_EQ(take_log(), std::vector<std::string>{"mass units drawn"});
}

// The World answers to its own type and to the scene's, as a script object
// and as a renderable, and to no other.
TEST_F(WorldSystems, TheWorldAnswersToItsOwnTypeAndTheScenes)
{
    make_world();
    tvx::World& w = *world;
    const std::uint32_t scene_id = tvx::SceneManager::script_class_id;
    EXPECT_TRUE(w.is_a(tvx::World::world_type_id));
    EXPECT_TRUE(w.is_a(scene_id));
    EXPECT_FALSE(w.is_a(0x12345678u));
    EXPECT_EQ(w.cast(tvx::World::world_type_id), static_cast<tvx::script::LibraryHelper*>(&w));
    EXPECT_EQ(w.cast(scene_id), static_cast<tvx::script::LibraryHelper*>(&w));
    const tvx::Renderable& drawn = w;
    EXPECT_EQ(drawn.type_id(), tvx::World::world_type_id);
    EXPECT_TRUE(drawn.is_a(tvx::World::world_type_id));
    EXPECT_TRUE(drawn.is_a(scene_id));
    EXPECT_EQ(w.type_name(), "<World>");
}

TEST_F(WorldSystems, AClaimedElementsErrorLeavesTheWorldCleared)
{
    make_world();
    write_world(R"(<weather kind="bad"/>)");
    try {
        world->load_world("data/levels/w.xml");
        ADD_FAILURE() << "no error for a bad element";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "data/levels/w.xml: element <weather>: unknown kind 'bad'");
    }
    EXPECT_EQ(world->kit_world(), nullptr);
    EXPECT_TRUE(world->world_bodies().empty());
}

TEST_F(WorldSystems, AWorldWithoutRegistryHasTheStandardSystems)
{
    // The decal system places decals with the set-up's database, or with
    // one of the World's own when the set-up names none.
    tvx::DecalDatabase given;
    for (tvx::DecalDatabase* decals : {&given, static_cast<tvx::DecalDatabase*>(nullptr)}) {
        world = std::make_unique<tvx::World>(
            "data\\textures\\", tvx::WorldSetup{{.timers = &timers}, nullptr, nullptr, {}, decals});
        ASSERT_NE(world->system<tvx::DecalSystem>(), nullptr);
        tvx::DecalDatabase& used = world->system<tvx::DecalSystem>()->database();
        if (decals != nullptr)
            EXPECT_EQ(&used, decals);
        else
            EXPECT_TRUE(&used != &given && &used != &tvx::DecalDatabase::instance());
        EXPECT_NE(world->system<tvx::ConstraintSystem>(), nullptr);
        EXPECT_NE(world->system<tvx::CullingSystem>(), nullptr);
        EXPECT_EQ(world->system<RecordingSystem>(), nullptr);
        world.reset();
    }
}

TEST(WorldSystemRegistry, RefusesKindsItCannotMake)
{
    tvx::WorldSystemRegistry registry;
    const auto make = [](const tvx::WorldSystemServices&) -> std::unique_ptr<tvx::WorldSystem> {
        return nullptr;
    };
    registry.install("weather", make);
    EXPECT_TRUE(registry.has("weather"));
    EXPECT_THROW(registry.install("weather", make), std::logic_error);
    EXPECT_THROW(registry.install("", make), std::logic_error);
    EXPECT_THROW(registry.install("wind", nullptr), std::logic_error);
    EXPECT_EQ(registry.kinds().size(), 1u);
}

void weather_members(tvx::script::MemberTable& table)
{
    tvx::script::add_member(table, "weather_probe", &tvx::World::physics_rate);
}

void clashing_members(tvx::script::MemberTable& table)
{
    tvx::script::add_member(table, "gravity_probe", &tvx::World::physics_rate);
    tvx::script::add_member(table, "body", &tvx::World::physics_rate);
}

TEST(WorldSystemMembers, AKindsMembersJoinATableOnceAndNeverReplaceOnes)
{
    // Member tables live as long as the process and the kinds remember the
    // tables they joined: each run of the test takes a table of its own that
    // no earlier run's could share an address with.
    static std::vector<std::unique_ptr<tvx::script::MemberTable>> tables;
    tables.push_back(std::make_unique<tvx::script::MemberTable>(0));
    tvx::script::MemberTable& table = *tables.back();
    tvx::World::register_members(table);
    const std::size_t own = table.entries.size();
    tvx::add_world_system_members(table, "weather", &weather_members);
    ASSERT_EQ(table.entries.size(), own + 1);
    EXPECT_EQ(table.entries.back().key, idstring("weather_probe").index());
    // Installed again (a second application of the process): nothing new.
    tvx::add_world_system_members(table, "weather", &weather_members);
    EXPECT_EQ(table.entries.size(), own + 1);
    // A name the World has already is refused, and nothing of the kind is
    // added.
    try {
        tvx::add_world_system_members(table, "clash", &clashing_members);
        ADD_FAILURE() << "no error for a member the World has";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "world system 'clash' adds the member 'body', which the World has already");
    }
    EXPECT_EQ(table.entries.size(), own + 1);
}

} // namespace
