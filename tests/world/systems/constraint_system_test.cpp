// Constraints of world files: a crate held in the air by a joint falls when
// the joint is switched off by name; powered joints hold it while they turn
// it; a file whose constraints are wrong
// names itself and leaves the World cleared.
#include "physics/body_template.h"
#include "physics/constraints.h"
#include "physics/physic.h"
#include "support/world_test_rig.h"
#include "world/scene_test_support.h"
#include "world/systems/constraints/constraint_system.h"
#include "world/world.h"
#include "utility/problem_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

class WorldConstraints : public scene_test::SceneFilesTest, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        if (IsSkipped())
            return;
        make_world();
        constraints = world->system<tvx::ConstraintSystem>();
        ASSERT_NE(constraints, nullptr);
        // "ground" (half 100 at z = -100), "crate" (half 10) at z = 100.
        std::vector<tvx::BuiltModel> models;
        models.push_back(tvx::build_model(scene_test::cube("ground", 100.0f)));
        models.back().model->set_local_position({0, 0, -100});
        models.push_back(tvx::build_model(scene_test::cube("crate", 10.0f)));
        models.back().model->set_local_position({0, 0, 100});
        std::vector<tvx::PersistentObject*> list;
        for (const tvx::BuiltModel& m : models)
            for (tvx::PersistentObject* o : m.object_list())
                list.push_back(o);
        write_database("data/models/level.tarvex", list);
    }
    void TearDown() override
    {
        release_world();
        SceneFilesTest::TearDown();
    }
    void write_world(const std::string& constraints)
    {
        write_text("data/levels/w.xml",
                   "<world><load_scene file=\"data/models/level.tarvex\">"
                   R"(<body name="ground" fixed="true"><p name="ground" collision_type="box"/></body>)"
                   R"(<body name="crate"><p name="crate" collision_type="box" mass="10" shell="-1"/></body>)" +
                       constraints + "</load_scene></world>");
    }
    float crate_height() const { return world->body(idstring("crate"))->position().z; }
    void run(int frames)
    {
        for (int i = 0; i < frames; ++i)
            world->update(1.0f / 60.0f);
    }

    tvx::ConstraintSystem* constraints = nullptr;
};

TEST_F(WorldConstraints, AJointOfTheFileHoldsTheCrateUntilSwitchedOff)
{
    // A zero-length slide welds the crate to the static world.
    write_world(R"(<constraints><fixed name="weld" body_a="crate" pivot="position:crate"/></constraints>)");
    world->load_world("data/levels/w.xml");
    ASSERT_TRUE(constraints->has_constraint(idstring("weld")));
    const std::int32_t slot = constraints->constraint_slot(idstring("weld"));
    ASSERT_NE(constraints->manager(), nullptr);
    EXPECT_TRUE(constraints->manager()->is_in_world(slot));
    run(60);
    EXPECT_NEAR(crate_height(), 100.0f, 1.0f);
    // Script members by name; unknown names do nothing.
    EXPECT_TRUE(constraints->is_enabled(idstring("weld")));
    constraints->disable(idstring("nothing"));
    constraints->disable(idstring("weld"));
    EXPECT_FALSE(constraints->is_enabled(idstring("weld")));
    run(120);
    EXPECT_LT(crate_height(), 30.0f); // fell onto the ground
    constraints->enable(idstring("weld"));
    EXPECT_TRUE(constraints->manager()->is_in_world(slot));
    constraints->release(idstring("weld"));
    EXPECT_FALSE(constraints->has_constraint(idstring("weld")));
    // Unloading the level releases its constraints before its bodies.
    world->clear();
    EXPECT_EQ(constraints->manager(), nullptr);
}

// Powered joints of the file hold the crate in the air as the plain hinge
// does, with the pivot at the crate or far from it and with a stiff motor,
// while their motors turn (or slide) it. A powered hinge turns within its
// limits: open limits let the motor turn the crate, equal limits hold it at
// their angle whatever the target, as the limited hinge does, and so do the
// limits 0 and 0 it has unless the file gives others.
TEST_F(WorldConstraints, PoweredJointsOfTheFileHoldTheCrate)
{
    const struct
    {
        const char* joint;
        bool turns;  // the motor turns the crate about z
        float held;  // the turn about z it holds at the end, degrees (either sense); below 0: not checked
    } cases[] = {
        {R"(<powered_hinge name="j" body_a="crate" body_b="@world" pivot="position:crate" axis="vector:0 0 1"
             min_angle="-120" max_angle="120" target_angle="90" spring_constant="1" max_force="100000"
             damping="0"/>)",
         true, -1.0f},
        {R"(<powered_hinge name="j" body_a="crate" body_b="@world" pivot="position:crate" axis="vector:0 0 1"
             min_angle="-120" max_angle="120" target_angle="90" spring_constant="200" max_force="100000"
             damping="0"/>)",
         true, 90.0f},
        {R"(<powered_hinge name="j" body_a="crate" body_b="@world" pivot="position:crate" axis="vector:0 0 1"
             min_angle="20" max_angle="20" target_angle="90" spring_constant="200" max_force="100000"
             damping="0"/>)",
         true, 20.0f},
        {R"(<limited_hinge name="j" body_a="crate" body_b="@world" pivot="position:crate" axis="vector:0 0 1"
             min_angle="20" max_angle="20"/>)",
         true, 20.0f},
        {R"(<powered_hinge name="j" body_a="crate" body_b="@world" pivot="position:crate" axis="vector:0 0 1"
             target_angle="90" spring_constant="200" max_force="100000" damping="0"/>)",
         false, 0.0f},
        {R"(<powered_hinge name="j" body_a="crate" body_b="ground" pivot="vector:-19960 0 100" axis="vector:0 0 1"
             target_angle="90" spring_constant="200" max_force="100000" damping="0"/>)",
         false, -1.0f},
        {R"(<powered_prismatic name="j" body_a="crate" pivot="vector:-19960 0 100" axis="vector:1 0 0"
             min_limit="-100" max_limit="100" target_position="50" spring_constant="1" max_force="100000"/>)",
         false, -1.0f},
        {R"(<hinge name="j" body_a="crate" pivot="vector:-19960 0 100" axis="vector:0 0 1"/>)", false, -1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joint);
        write_world(std::string("<constraints>") + c.joint + "</constraints>");
        world->load_world("data/levels/w.xml");
        ASSERT_TRUE(constraints->has_constraint(idstring("j")));
        EXPECT_TRUE(constraints->is_enabled(idstring("j")));
        float lowest = 100.0f, highest = 100.0f, tilt = 0.0f;
        for (int frame = 1; frame <= 30; ++frame) {
            run(1);
            lowest = std::fmin(lowest, crate_height());
            highest = std::fmax(highest, crate_height());
            const tvx::GQuat q = world->body(idstring("crate"))->rotation();
            tilt = std::fmax(tilt, std::fmax(std::fabs(q.x), std::fabs(q.y)));
        }
        EXPECT_GT(lowest, 99.0f);
        EXPECT_LT(highest, 101.0f);
        EXPECT_LT(tilt, 0.01f);
        const tvx::GQuat q = world->body(idstring("crate"))->rotation();
        EXPECT_EQ(std::fabs(q.z) > 0.05f, c.turns);
        if (c.held >= 0.0f) {
            run(60);
            const tvx::GQuat end = world->body(idstring("crate"))->rotation();
            EXPECT_NEAR(std::fabs(2.0f * std::atan2(end.z, end.w)) / 0.017453292f, c.held, 3.0f);
        }
    }
}

TEST_F(WorldConstraints, WrongConstraintsNameTheFileAndLeaveTheWorldCleared)
{
    // Numbers that are not finite are refused: the level does not load.
    write_world(R"(<constraints><hinge name="h" body_a="crate" pivot="vector: 1 1e39 2"/></constraints>)");
    try {
        world->load_world("data/levels/w.xml");
        ADD_FAILURE() << "no error for a pivot that is not finite";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("data/levels/w.xml"), std::string::npos) << text;
        EXPECT_NE(text.find("pivot is not a vector"), std::string::npos) << text;
    }
    EXPECT_EQ(world->kit_world(), nullptr);
    EXPECT_TRUE(world->world_bodies().empty());
}

// What the system cannot join as written still loads: an unknown type builds
// nothing, a name that names no body stands for the static world, limits the
// wrong way round are kept. Standard error names the first two.
TEST_F(WorldConstraints, ConstraintsThatCannotBeJoinedAsWrittenLeaveTheLevelLoaded)
{
    const struct
    {
        const char* constraints;
        const char* name;
        bool made;
        const char* says; // "" when nothing is wrong
    } cases[] = {
        {R"(<constraints><door name="d" body_a="crate"/></constraints>)", "d", false, "constraint 'd' (door): unknown"},
        {R"(<constraints><hinge name="h" body_a="crate" body_b="gate"/></constraints>)", "h", true,
         "no body named 'gate'"},
        {R"(<constraints><prismatic name="p" body_a="crate" min_limit="5"/></constraints>)", "p", true, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> problems;
        const tvx::ProblemReporter previous =
            tvx::set_problem_reporter([&problems](const std::string& p) { problems.push_back(p); });
        write_world(c.constraints);
        world->load_world("data/levels/w.xml");
        tvx::set_problem_reporter(previous);
        EXPECT_NE(world->kit_world(), nullptr) << c.constraints;
        EXPECT_EQ(constraints->has_constraint(idstring(c.name)), c.made) << c.constraints;
        std::string said;
        for (const std::string& p : problems)
            said += p + "\n";
        if (*c.says != '\0') {
            EXPECT_NE(said.find("data/levels/w.xml"), std::string::npos) << said;
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("constraint"), std::string::npos) << said;
        }
    }
}

} // namespace
