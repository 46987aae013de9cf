// Scene models as the main script of a started application sees them: a
// unit type's description script data, the materials of a unit's model and
// units linked below another unit's object that follow it while it moves.
#include "application/application.h"
#include "application/support/test_application.h"
#include "scene/object3d.h"
#include "script/script_value.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

struct SceneModelScriptCase
{
    const char* body; // of a function of the unit u
    const char* expected;
};

const std::vector<SceneModelScriptCase>& scene_model_script_cases()
{
    static const std::vector<SceneModelScriptCase> cases = {
        // The description's unknown elements, read-only, from the unit type.
        {"return UnitDatabase.get_unit_data('walker').model_script_data().num_children();", "2"},
        {"return UnitDatabase.get_unit_data('walker').model_script_data().child(0).name();", "gait"},
        {"return UnitDatabase.get_unit_data('walker').model_script_data().child(1).child(0).name();",
         "inner"},
        {"return UnitDatabase.get_unit_data('walker').model_script_data().name();", "dynamic_object"},
        // A type without a scene model, or whose description is not there
        // or cannot be read (what was wrong is reported).
        {"return UnitDatabase.get_unit_data('marker').model_script_data();", "nil"},
        {"return UnitDatabase.get_unit_data('ghost').model_script_data();", "nil"},
        {"return UnitDatabase.get_unit_data('twice').model_script_data();", "nil"},
        // A type's description not read before: read on asking, for spawning too.
        {"return UnitDatabase.get_unit_data('crate').model_script_data().child(0).name();", "lid"},
        // The materials of the model's objects, by name.
        {"return u.get_objects_by_type('material').size();", "1"},
        {"return u.get_objects_by_type('material').get(0).name();", "paint"},
        {"return u.get_objects_by_type('material').get(0) = u.material('paint');", "true"},
    };
    return cases;
}

std::string scene_model_cases_script()
{
    std::string text = "import World;\nimport UnitDatabase;\ninit() { }\n"
                       "link(a, b) { return a.link('walker', b); }\n";
    int index = 0;
    for (const SceneModelScriptCase& c : scene_model_script_cases())
        text += "case" + std::to_string(index++) + "(u) { " + c.body + " }\n";
    return text;
}

class SceneModelsInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("scene_model_script");
        write_standard_files(scene_model_cases_script());
        write("data/units/u_walker.xml",
              "<unit name='walker'><model file='data\\models\\walker.xml'/></unit>");
        write("data/units/u_crate.xml", "<unit name='crate'><model file='data\\models\\crate.xml'/></unit>");
        write("data/units/u_marker.xml", "<unit name='marker'/>");
        write("data/units/u_ghost.xml", "<unit name='ghost'><model file='data\\models\\ghost.xml'/></unit>");
        write("data/units/u_twice.xml", "<unit name='twice'><model file='data\\models\\twice.xml'/></unit>");
        write("data/objects/data/models/walker.xml",
              "<dynamic_object><tarvex file='data/models/walker.tarvex' orientation_object=''/>"
              "<object name='walker'/><gait speed='3'/><pose><inner/></pose></dynamic_object>");
        write("data/objects/data/models/crate.xml",
              "<dynamic_object><tarvex file='data/models/walker.tarvex' orientation_object=''/>"
              "<lid/></dynamic_object>");
        write("data/objects/data/models/twice.xml",
              "<dynamic_object><tarvex file='data/models/walker.tarvex' orientation_object=''/>"
              "<tarvex file='data/models/walker.tarvex' orientation_object=''/></dynamic_object>");
        write("data/models/walker.tarvex", one_quad_model_file("walker"));
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
    }

    tvx::World* world = nullptr;
};

TEST_F(SceneModelsInGame, ScriptDataAndMaterialsOfSceneModels)
{
    tvx::Unit* u = world->spawn_unit(idstring("walker"), {}, {}, {});
    ASSERT_NE(u, nullptr);
    int index = 0;
    for (const SceneModelScriptCase& c : scene_model_script_cases()) {
        const std::string function = "case" + std::to_string(index++);
        const std::string got = outcome(function.c_str(), {ScriptValue(u)});
        const std::string expected = c.expected;
        if (expected.rfind("error: ", 0) == 0)
            EXPECT_TRUE(got.rfind("error: ", 0) == 0 && got.find(expected.substr(7)) != std::string::npos)
                << c.body << " gave " << got;
        else
            EXPECT_EQ(got, expected) << c.body;
    }
    // The type read on asking spawns from the same description.
    EXPECT_NE(world->spawn_unit(idstring("crate"), {}, {}, {}), nullptr);
}

TEST_F(SceneModelsInGame, AUnitLinkedBelowAnotherFollowsItWhileItMoves)
{
    tvx::Unit* a = world->spawn_unit(idstring("walker"), {}, {}, {});
    tvx::Unit* b = world->spawn_unit(idstring("walker"), {0.0f, 5.0f, 0.0f}, {}, {});
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_EQ(outcome("link", {ScriptValue(a), ScriptValue(b)}), "true");
    tvx::Object3D* walker = b->model_instance()->find_object(idstring("walker"));
    ASSERT_NE(walker, nullptr);
    // The parent moves 10 units a frame for 50 frames; the child's object
    // keeps its place beside it in every frame.
    for (int frame = 1; frame <= 50; ++frame) {
        a->set_position(tvx::Vector3{10.0f * static_cast<float>(frame), 0.0f, 0.0f});
        world->update(1.0f / 60.0f);
        ASSERT_FLOAT_EQ(walker->world.translation().x, 10.0f * static_cast<float>(frame))
            << "frame " << frame;
        ASSERT_FLOAT_EQ(walker->world.translation().y, 5.0f) << "frame " << frame;
    }
    // Once the parent rests, the child has no work left either.
    for (int frame = 0; frame < 200; ++frame)
        world->update(1.0f / 60.0f);
    EXPECT_FALSE(a->model_instance()->active());
    EXPECT_FALSE(b->model_instance()->active());
}

} // namespace
