// World files: a level of cube models whose bodies settle on a fixed
// ground, body groups and names, script data, and files that are wrong in
// one way each (the World then holds nothing of them, or says on standard
// error what it left out).
#include "physics/body_template.h"
#include "physics/physic.h"
#include "scene/rotation_controller.h"
#include "support/problem_capture.h"
#include "support/world_test_rig.h"
#include "world/scene_test_support.h"
#include "world/systems/constraints/constraint_system.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;


// Joins the scene-file fixture, which writes files below a root directory, with the rig that makes
// and releases the World. The tests write a level and a world file first and then load them by
// path.
class WorldFiles : public scene_test::SceneFilesTest, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        // A skip in the base does not leave this function by itself; without the return a World
        // would be made for a test that never runs.
        if (IsSkipped())
            return;
        make_world();
    }
    void TearDown() override
    {
        // In the reverse order of SetUp: the World goes before the files it was loaded from.
        // TearDown runs after a skipped SetUp too, so release_world also has to cope when no World
        // was made.
        release_world();
        SceneFilesTest::TearDown();
    }
    // level.tarvex: "ground" (half 100 at z = -100) and the crates
    // "crate_a" and "crate_b" (half 10) at heights 100 and 200.
    void write_level(float crate_b_height = 200.0f)
    {
        std::vector<tvx::BuiltModel> models;
        models.push_back(tvx::build_model(scene_test::cube("ground", 100.0f)));
        models.back().model->set_local_position({0, 0, -100});
        models.push_back(tvx::build_model(scene_test::cube("crate_a", 10.0f)));
        models.back().model->set_local_position({-50, 0, 100});
        models.push_back(tvx::build_model(scene_test::cube("crate_b", 10.0f)));
        models.back().model->set_local_position({50, 0, crate_b_height});
        // Holds plain pointers into models, which therefore has to stay alive until the database
        // is written.
        std::vector<tvx::PersistentObject*> list;
        for (const tvx::BuiltModel& m : models)
            for (tvx::PersistentObject* o : m.object_list())
                list.push_back(o);
        write_database("data/models/level.tarvex", list);
    }
    // elements go inside the load_scene element, where bodies belong to that scene; after goes
    // behind it, directly under world.
    void write_world(const std::string& elements, const std::string& after = "")
    {
        write_text("data/levels/w.xml", "<world><load_scene file=\"data/models/level.tarvex\">" + elements +
                                            "</load_scene>" + after + "</world>");
    }
};

// Three bodies in all: the fixed ground, and one for each object that the pattern "crate*"
// matches, both in the group "crates".
const char* const world_file_good_bodies =
    R"(<body name="ground" fixed="true"><p name="ground" collision_type="box"/></body>)"
    R"(<bodies name="crates"><p name="crate*" collision_type="box" mass="10" shell="-1"/></bodies>)";

TEST_F(WorldFiles, BodiesOfTheFileSettleOnTheGround)
{
    write_level();
    // The teapot is an element that the World does not know; it must not keep the elements around
    // it from being read.
    write_world(world_file_good_bodies + std::string("<teapot/>"),
                "<script_data><settings difficulty=\"hard\"/></script_data>");
    world->load_world("data/levels/w.xml");
    ASSERT_NE(world->kit_world(), nullptr);
    EXPECT_EQ(world->scene_file_name(), "data/models/level.tarvex");
    ASSERT_EQ(world->world_bodies().size(), 3u);
    ASSERT_EQ(world->body_groups().at(idstring("crates")).size(), 2u);
    EXPECT_EQ(world->script_data().children().size(), 1u);
    tvx::Body* ground = world->body(idstring("ground"));
    ASSERT_NE(ground, nullptr);
    EXPECT_TRUE(ground->fixed());
    // Scene bounds: the ground's and the crates' boxes; physics bounds 1000
    // units further.
    EXPECT_NEAR(world->scene_bounds_min().z, -200.0f, 1e-3f);
    EXPECT_NEAR(world->scene_bounds_max().z, 210.0f, 1e-3f);
    // Ten seconds of game time, enough for both crates to fall, settle and go to sleep.
    for (int frame = 0; frame < 600; ++frame)
        world->update(1.0f / 60.0f);
    // Each part's box is the model's box grown by the collision radius (1
    // unit): the crates rest with their centres 12 units above z = 0.
    for (tvx::Body* crate : world->body_groups().at(idstring("crates"))) {
        // 12 is the crate's half size of 10 plus one unit of collision radius for the crate and
        // one for the ground.
        EXPECT_NEAR(crate->object()->world.translation().z, 12.0f, 0.5f) << crate->name.str();
        EXPECT_FALSE(crate->active()) << crate->name.str();
    }
    // A group can be switched off and on again.
    world->enable_body_group(idstring("crates"), false);
    // Switching a group off takes its bodies out of the physics world, so only the ground is left
    // there; switching it on puts both crates back.
    EXPECT_EQ(world->kit_world()->rigid_body_count(), 1u);
    world->enable_body_group(idstring("crates"), true);
    // An unknown group is ignored: the count below is still 3.
    world->enable_body_group(idstring("no_such_group"), false);
    EXPECT_EQ(world->kit_world()->rigid_body_count(), 3u);
    // clear leaves nothing to find.
    world->clear();
    EXPECT_EQ(world->body(idstring("ground")), nullptr);
    EXPECT_EQ(world->kit_world(), nullptr);
    // The constraint system itself survives clear and can still be asked; only what it held is
    // gone.
    EXPECT_FALSE(world->system<tvx::ConstraintSystem>()->has_constraint(idstring("hinge")));
}

// A level of several scenes: every scene file is loaded before any world
// element is read, and the elements of all of them are read under the name
// the last scene with a file left; a scene without a file keeps the name
// before it. Mesh bodies cache their collision trees beside that file.
TEST_F(WorldFiles, MeshesCacheTheirTreesBesideTheLastSceneFile)
{
    const std::string ground_body =
        R"(<body name="ground" fixed="true"><p name="ground" collision_type="mesh_mopp"/></body>)";
    const std::string far_body =
        R"(<body name="far_slab" fixed="true"><p name="far_slab" collision_type="mesh_mopp"/></body>)";
    // written lists the tree files that must exist after loading, and not_written the ones that
    // would show a wrong scene name in use.
    struct Case
    {
        const char* what;
        std::string world;
        const char* scene_file;
        std::vector<std::string> written;
        std::vector<std::string> not_written;
    } cases[] = {
        {"two scenes with files",
         "<world><load_scene file=\"data/models/level.tarvex\">" + ground_body +
             "</load_scene><load_scene file=\"data/models/far.tarvex\">" + far_body + "</load_scene></world>",
         "data/models/far.tarvex",
         {"data/models/far.ground.mopp", "data/models/far.far_slab.mopp"},
         {"data/models/level.ground.mopp", "data/models/level.far_slab.mopp"}},
        {"a second scene without a file",
         "<world><load_scene file=\"data/models/level.tarvex\"/><load_scene>" + ground_body +
             "</load_scene></world>",
         "data/models/level.tarvex",
         {"data/models/level.ground.mopp"},
         {"data/models/far.ground.mopp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from an empty directory, as the first case writes far.ground.mopp, the very file
        // that the second must not write.
        std::filesystem::remove_all(root / "data");
        write_level();
        std::vector<tvx::BuiltModel> models;
        models.push_back(tvx::build_model(scene_test::cube("far_slab", 100.0f)));
        // Far to the side, from x = 900 to 1100, so that the slab and the ground, which ends at
        // 100, do not overlap.
        models.back().model->set_local_position({1000, 0, -100});
        std::vector<tvx::PersistentObject*> list;
        for (tvx::PersistentObject* o : models.back().object_list())
            list.push_back(o);
        // Written in both cases, though only the first world file names it.
        write_database("data/models/far.tarvex", list);
        write_text("data/levels/w.xml", c.world);
        world->load_world("data/levels/w.xml");
        ASSERT_NE(world->body(idstring("ground")), nullptr);
        EXPECT_EQ(world->scene_file_name(), c.scene_file);
        for (const std::string& cache : c.written)
            EXPECT_TRUE(std::filesystem::exists(root / cache)) << cache;
        for (const std::string& cache : c.not_written)
            EXPECT_FALSE(std::filesystem::exists(root / cache)) << cache;
        world->clear();
    }
}

// A body of any mass a description gives lands on fixed ground and stays
// there: one heavier than the kit's contact solver can move is built with
// the largest mass it can.
TEST_F(WorldFiles, BodiesOfAnyMassRestOnTheGround)
{
    // The limit itself and two masses far beyond it. All three must end up at the limit, the first
    // unchanged and the others cut down.
    for (const double given : {double(tvx::Body::maximum_mass), 4294967295.0, 1e20}) {
        SCOPED_TRACE(given);
        write_level();
        char mass[32];
        // Nine significant digits are enough to read a float back exactly, so the limit itself
        // does not shift on its way through the file.
        std::snprintf(mass, sizeof mass, "%.9g", given);
        write_world(
            std::string(R"(<body name="ground" fixed="true"><p name="ground" collision_type="box"/></body>)") +
            R"(<bodies name="crates"><p name="crate*" collision_type="box" mass=")" + mass +
            R"(" shell="-1"/></bodies>)");
        world->load_world("data/levels/w.xml");
        ASSERT_EQ(world->world_bodies().size(), 3u);
        // Five seconds are enough here, and the crates must come to the same height as light ones:
        // a body that sank into the ground or was thrown off it would miss 12.
        for (int frame = 0; frame < 300; ++frame)
            world->update(1.0f / 60.0f);
        for (tvx::Body* crate : world->body_groups().at(idstring("crates"))) {
            EXPECT_NEAR(crate->object()->world.translation().z, 12.0f, 0.5f) << crate->name.str();
            EXPECT_FLOAT_EQ(crate->mass(), tvx::Body::maximum_mass) << crate->name.str();
        }
        world->clear();
    }
}

// One world file that is wrong in a single way, and what loading it must lead to: either an
// exception or a normal load, with or without one reported problem.
struct BadWorldFile
{
    // Also becomes the name of the test case, so it may hold only letters, digits and underscores.
    const char* name;
    std::string elements;
    float crate_b_height;
    // Otherwise a piece of the exception's text, which must also name the world file.
    const char* error; // null: loads without error
    // The bodies left after the load, 0 wherever an error is expected.
    std::size_t bodies;
    const char* problem = nullptr; // reported on standard error; null: nothing
};

class WorldFilesBad : public WorldFiles, public ::testing::WithParamInterface<BadWorldFile>
{};

TEST_P(WorldFilesBad, LeaveTheWorldConsistent)
{
    const BadWorldFile& c = GetParam();
    write_level(c.crate_b_height);
    write_world(c.elements);
    // Has to exist before the load, because it collects what is reported while it lives.
    ProblemCapture capture;
    if (c.error) {
        try {
            world->load_world("data/levels/w.xml");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("data/levels/w.xml"), std::string::npos) << text;
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        }
        // An error part of the way through must undo what had already been read: after a failed
        // load there is neither a physics world nor an object.
        EXPECT_EQ(world->kit_world(), nullptr);
        EXPECT_TRUE(world->objects.empty());
    } else {
        world->load_world("data/levels/w.xml");
    }
    EXPECT_EQ(world->world_bodies().size(), c.bodies);
    if (c.problem) {
        ASSERT_EQ(capture.reported.size(), 1u) << capture.text();
        // A position of 0 from rfind started at 0 means that the report begins with this text, so
        // it names the file and the element first.
        EXPECT_EQ(capture.reported[0].rfind("data/levels/w.xml: element <", 0), 0u) << capture.text();
        EXPECT_NE(capture.reported[0].find(c.problem), std::string::npos) << capture.text();
    } else {
        EXPECT_TRUE(capture.reported.empty()) << capture.text();
    }
    // The World is usable afterwards.
    world->update(0.1f);
    // Writes the level again at its normal height, since the case may have left a crate at a
    // position that is not a number. Exactly three bodies afterwards show that nothing of the bad
    // file is left.
    write_level();
    write_world(world_file_good_bodies);
    world->load_world("data/levels/w.xml");
    EXPECT_EQ(world->world_bodies().size(), 3u);
}

// In the negative mass case the three good bodies stand before the bad one, so its 0 bodies prove
// that they are taken back. Parts that name no object are only reported, and the level still
// loads. Unknown elements and a replace with an unknown unit type pass without a word.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorldFilesBad,
    ::testing::Values(
        BadWorldFile{
            "negative_mass",
            world_file_good_bodies +
                std::string(
                    R"(<body name="bad"><p name="crate_a" collision_type="box" mass="-5" shell="-1"/></body>)"),
            200.0f, "Mass properties not valid to create rigid body", 0},
        BadWorldFile{"position_not_a_number", world_file_good_bodies, NAN, "not finite", 0},
        BadWorldFile{"missing_model_adds_nothing",
                     std::string(R"(<body name="x"><p name="nothing" collision_type="box"/></body>)"), 200.0f,
                     nullptr, 0, "<body name=\"x\">: a part names no object of the scene"},
        BadWorldFile{"group_matching_nothing_adds_nothing",
                     std::string(R"(<bodies name="g"><p name="barrel*" collision_type="box"/></bodies>)"),
                     200.0f, nullptr, 0, "<bodies name=\"g\">: no part names an object of the scene"},
        // A body without a part is made, but nothing collides with it.
        BadWorldFile{"body_without_part", std::string(R"(<body name="ground" fixed="true"/>)"), 200.0f,
                     nullptr, 1, "body ground has no part with a shape"},
        BadWorldFile{"unknown_elements_go_to_the_scene", std::string("<teapot/><constraints/>"), 200.0f,
                     nullptr, 0},
        BadWorldFile{
            "replace_with_an_unknown_unit_type",
            std::string(R"(<replace object="crate_a" with="tank"/><replace object="none" with="tank"/>)"),
            200.0f, nullptr, 0}),
    [](const ::testing::TestParamInfo<BadWorldFile>& info) { return std::string(info.param.name); });

// A body over an object that an animation turns takes the object's
// animation record; a fixed body over a still object is not updated, every
// other body is. The World's clock starts each level at 0, running on game
// time.
TEST_F(WorldFiles, AnimatedObjectsLendTheirBodiesTheirAnimationRecord)
{
    std::vector<tvx::BuiltModel> models;
    models.push_back(tvx::build_model(scene_test::cube("ground", 100.0f)));
    models.back().model->set_local_position({0, 0, -100});
    models.push_back(tvx::build_model(scene_test::cube("door", 10.0f)));
    models.back().model->set_local_position({-50, 0, 100});
    // Kept so that the controller can be attached to the door after the other models are built;
    // the door itself belongs to models.
    tvx::Object3D* door = models.back().model;
    models.push_back(tvx::build_model(scene_test::cube("crate", 10.0f)));
    models.back().model->set_local_position({50, 0, 100});
    // Two keys, at 0 and 4 seconds, each turning about z by as many radians as its time, which
    // makes the door an animated object.
    tvx::QuatLinearRotationController turn;
    for (float t : {0.0f, 4.0f}) {
        tvx::QuatKey key;
        key.time = t;
        key.value.set_axis_angle(tvx::Vector3{0, 0, 1}, t);
        turn.track.add_key(t, key);
    }
    door->state.set_controller(tvx::Object3D::rotation_channel, &turn);
    // The controller has to be written to the file together with the door that refers to it, so it
    // joins the list as an object of its own.
    std::vector<tvx::PersistentObject*> list{&turn};
    for (const tvx::BuiltModel& m : models)
        for (tvx::PersistentObject* o : m.object_list())
            list.push_back(o);
    write_database("data/models/level.tarvex", list);
    // The door is fixed like the ground, so the only thing that sets the two apart is the
    // animation that moves the door.
    write_world(R"(<animation_group name="swing"><a name="door"/></animation_group>)"
                R"(<body name="ground" fixed="true"><p name="ground" collision_type="box"/></body>)"
                R"(<body name="door" fixed="true"><p name="door" collision_type="box"/></body>)"
                R"(<body name="crate"><p name="crate" collision_type="box" mass="10" shell="-1"/></body>)");

    tvx::TimerManager& timers = *tvx::TimerManager::instance();
    // Moves the game timer on before the load: a clock that simply read the timer would show 5 and
    // not 0 below.
    timers.game().update(5.0f);
    world->load_world("data/levels/w.xml");
    // Whether the World calls the body each frame, found by looking for it in the World's list of
    // updated objects.
    const auto updated = [this](const tvx::Body* body) {
        return std::find(world->updated_objects.begin(), world->updated_objects.end(), body) !=
               world->updated_objects.end();
    };
    tvx::Body* ground = world->body(idstring("ground"));
    tvx::Body* door_body = world->body(idstring("door"));
    tvx::Body* crate = world->body(idstring("crate"));
    ASSERT_TRUE(ground && door_body && crate);
    EXPECT_FALSE(updated(ground));
    EXPECT_TRUE(updated(door_body));
    EXPECT_TRUE(updated(crate));
    // The time record that the group owns. The door's object and its body must both point to this
    // very record, not to one that merely runs alike, while the crate's body must not.
    const tvx::AnimationTime* swing = world->animation_groups.at(idstring("swing")).time.get();
    ASSERT_EQ(door_body->object()->state.timer, swing);
    EXPECT_EQ(door_body->state.timer, swing);
    EXPECT_NE(crate->state.timer, swing);

    EXPECT_EQ(world->clock().timer, &timers.game());
    EXPECT_FALSE(world->clock().paused);
    EXPECT_FLOAT_EQ(world->clock().current_time(), 0.0f);
    timers.game().update(0.5f);
    // Only the half second since the load counts, not the five before it.
    EXPECT_FLOAT_EQ(world->clock().current_time(), 0.5f);
}

TEST_F(WorldFiles, HiddenChildrenHideTheirModels)
{
    write_level();
    write_world(R"(<bodies name="crates"><p name="crate*" collision_type="box" mass="1" shell="-1" hidden="true"/></bodies>)"
                R"(<bodies name="ground"><p name="ground" collision_type="box" fixed="true" hidden="yes"/></bodies>)");
    world->load_world("data/levels/w.xml");
    // The name must be that of a renderable object in the level: the result of the lookup and the
    // cast is used without a check for null.
    auto visible = [this](const char* name) {
        return dynamic_cast<tvx::RenderableObject3D*>(world->get_object(idstring(name)))->is_visible();
    };
    EXPECT_FALSE(visible("crate_a"));
    EXPECT_FALSE(visible("crate_b"));
    EXPECT_TRUE(visible("ground")); // only "true" hides
    // Hiding touches the models only, and the bodies are made all the same.
    EXPECT_EQ(world->world_bodies().size(), 3u);
}

// A body naming a template that the World's body templates do not know
// keeps the default settings, and the World says so; a World handed no
// templates checks no names.
TEST_F(WorldFiles, AnUnknownBodyTemplateIsReported)
{
    write_level();
    write_world(R"(<body name="ground" fixed="true" template="no_such">)"
                R"(<p name="ground" collision_type="box"/></body>)");
    // The same file is loaded twice in one World, first without templates and then with them. One
    // body after the second load shows that loading replaces the level before it.
    for (const bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "handed templates" : "no templates");
        world->set_body_templates(handed ? templates.get() : nullptr);
        // New in each round, so that the count below covers this load alone.
        ProblemCapture capture;
        world->load_world("data/levels/w.xml");
        // An unknown template never costs the body itself; only its settings are the default ones.
        EXPECT_EQ(world->world_bodies().size(), 1u);
        if (!handed) {
            EXPECT_TRUE(capture.reported.empty()) << capture.text();
            continue;
        }
        ASSERT_EQ(capture.reported.size(), 1u) << capture.text();
        EXPECT_NE(capture.reported[0].find("template \"no_such\" is no body template"), std::string::npos)
            << capture.text();
    }
}

TEST_F(WorldFiles, AFileThatDoesNotLoadLeavesTheWorldCleared)
{
    write_level();
    write_world(world_file_good_bodies);
    // A good level comes first, so that the load that fails has something to clear away.
    world->load_world("data/levels/w.xml");
    ProblemCapture capture;
    // A missing file is reported and does not throw, unlike the broken one below, and the level
    // before it is gone in both cases.
    world->load_world("data/levels/none.xml");
    EXPECT_EQ(world->kit_world(), nullptr);
    EXPECT_TRUE(world->world_bodies().empty());
    EXPECT_EQ(capture.reported,
              std::vector<std::string>{"data/levels/none.xml: no such world file; the World stays empty"});
    // Cut off in the middle of a tag, so it cannot be parsed.
    write_text("data/levels/broken.xml", "<world><load_scene");
    EXPECT_ANY_THROW(world->load_world("data/levels/broken.xml"));
    EXPECT_EQ(world->kit_world(), nullptr);
}

TEST_F(WorldFiles, AFileWithoutSceneStillGetsAPhysicsWorldAndItsScriptData)
{
    // No load_scene element at all, so nothing gives the level a size; both children of
    // script_data must still be kept.
    write_text("data/levels/empty.xml", "<world><script_data><a/><b/></script_data></world>");
    world->load_world("data/levels/empty.xml");
    ASSERT_NE(world->kit_world(), nullptr);
    EXPECT_EQ(world->script_data().children().size(), 2u);
    // The empty box (1, 1, 1)..(-1, -1, -1) grown by 1000 units.
    EXPECT_NEAR(world->kit_world()->info().broad_phase_min.x, -9.99f, 1e-5f);
    EXPECT_NEAR(world->kit_world()->info().broad_phase_max.x, 9.99f, 1e-5f);
}

} // namespace
