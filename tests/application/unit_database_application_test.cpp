// The unit database of a started application: read from the context's units
// folder with its extension factory program once the script globals exist,
// reachable from the main script as "UnitDatabase", and the source of the
// World's units and their script-class extensions.
#include "application/application.h"
#include "application/support/test_application.h"
#include "gui/gui.h"
#include "gui/workspace.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_script_extension.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::idstring;

const char* const unit_database_main_script =
    "import UnitDatabase;\n"
    "init() { }\n"
    "describe() {\n"
    "  object all := UnitDatabase.get_all_unit_data();\n"
    "  object door := UnitDatabase.get_unit_data('door');\n"
    "  return all.size().string + ' ' + door.name().string + ' ' + door.type().string + ' ' +\n"
    "    UnitDatabase.get_unit_types().get(0) + ' ' + door.model(); }\n"
    "missing() { return UnitDatabase.get_unit_data('nothing'); }\n"
    "model_data(name) { return UnitDatabase.get_unit_data(name).model_script_data(); }\n";

class ApplicationUnitDatabase : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_database");
        write_standard_files(unit_database_main_script);
        write("data/units/doors/u_door.xml",
              "<unit name='door' type='furniture'><model file='data\\models\\box.xml'/>"
              "<script_class name='hinge' class='Hinge'/></unit>");
        write("data/units/u_crate.xml", "<unit name='crate' type='furniture'/>");
        write("data/units/u_lost.xml",
              "<unit name='lost' type='furniture'><model file='data\\models\\gone.xml'/></unit>");
        // The door's scene model: a description in the objects folder over
        // a model file of one quad.
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/><hinge_data swing='90'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        write("data/unit_ext/factory.tsf",
              "import UnitDatabase;\n"
              "object seen;\n"
              "class HingeExt { object turns; update(u, e, t, dt) { turns := turns + 1; return 0; }\n"
              "  count() { return turns; } start() { turns := 0; return this; } }\n"
              "class Hinge { object n; init(xml, d) { return 0; }\n"
              "  create_extension(e, u) { return HingeExt().start(); } }\n"
              "init() { seen := UnitDatabase.get_all_unit_data().size(); }\n"
              "create_descriptor(name) { if (name = 'Hinge') { return Hinge(); } return 0; }\n");
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(ApplicationUnitDatabase, ReadAtStartAndReachableFromTheMainScript)
{
    tvx::UnitDatabase* database = app->unit_database();
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->get_all_unit_data().size(), 3u);
    EXPECT_TRUE(database->extension_factory().has_script());
    const auto* door = database->get_unit_data(idstring("door"));
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->extension_descriptions.size(), 1u);
    // The database is the script global.
    EXPECT_EQ(call("describe").to_string(), "3 door furniture furniture data\\models\\box.xml");
    EXPECT_TRUE(call("missing").is_void());
}

// A type's model_script_data is the script data of its scene-model
// description (the elements the scene model does not read itself), read on
// first use; a type whose model file cannot be read answers nil.
TEST_F(ApplicationUnitDatabase, ModelScriptDataIsTheDescriptionsScriptData)
{
    const tvx::script::ScriptValue door = call("model_data", {tvx::script::ScriptValue(std::string("door"))});
    ASSERT_EQ(door.type_name(), "<XMLNode>");
    EXPECT_EQ(door.member(idstring("name")).invoke({}).to_string(), "dynamic_object");
    EXPECT_EQ(door.member(idstring("num_children")).invoke({}).to_number(), 1.0f);
    const tvx::script::ScriptValue hinge =
        door.member(idstring("child")).invoke({tvx::script::ScriptValue(0.0f)});
    EXPECT_EQ(hinge.member(idstring("name")).invoke({}).to_string(), "hinge_data");
    EXPECT_EQ(hinge.member(idstring("parameter"))
                  .invoke({tvx::script::ScriptValue(std::string("swing"))})
                  .to_string(),
              "90");
    // No model, or a model file that is not there.
    EXPECT_TRUE(call("model_data", {tvx::script::ScriptValue(std::string("crate"))}).is_void());
    EXPECT_TRUE(call("model_data", {tvx::script::ScriptValue(std::string("lost"))}).is_void());
}

TEST_F(ApplicationUnitDatabase, WorldUnitsGetTheirScriptExtensions)
{
    tvx::Unit* unit = app->world()->spawn_unit(idstring("door"), {}, {}, {});
    ASSERT_NE(unit, nullptr) << (app->world()->unit_manager().factory().problems().empty()
                                     ? std::string()
                                     : app->world()->unit_manager().factory().problems().back());
    const tvx::script::ScriptValue hinge = unit->find_extension(idstring("hinge"), {});
    ASSERT_EQ(hinge.type_name(), "<HingeExt>");
    // The World's unit passes update it.
    EXPECT_TRUE(unit->in_update_list());
    app->world()->update(0.1f);
    app->world()->update(0.1f);
    EXPECT_EQ(hinge.member(idstring("count")).invoke({}).to_number(), 2.0f);
    // The application shuts down with the unit alive: no destroy runs, and
    // nothing is left behind.
    app.reset();
    EXPECT_FALSE(hinge.to_boolean());
}

// An application given timers of its own before it starts hands them down:
// the units its World spawns and the workspaces of its scenes' GUI roots
// run on them, not on the process's timers.
class ApplicationOwnTimers : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("own_timers");
        write_standard_files("init() { }\n");
        write("data/units/u_door.xml",
              "<unit name='door' type='furniture'><model file='data\\models\\box.xml'/></unit>");
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        ASSERT_TRUE(init_application(timers));
        start_main_script();
    }
    // The application goes before the timers it was given.
    void TearDown() override { app.reset(); }

    tvx::TimerManager timers;
};

TEST_F(ApplicationOwnTimers, SpawnedUnitsRunOnThem)
{
    tvx::Unit* unit = app->world()->spawn_unit(idstring("door"), {}, {}, {});
    ASSERT_NE(unit, nullptr) << (app->world()->unit_manager().factory().problems().empty()
                                     ? std::string()
                                     : app->world()->unit_manager().factory().problems().back());
    EXPECT_EQ(&unit->timer(), &timers.game());
    EXPECT_EQ(&unit->animation_timer(), &timers.game_animation());
    EXPECT_EQ(unit->world(), app->world());
}

TEST_F(ApplicationOwnTimers, GuiWorkspacesRunOnThem)
{
    auto* root = dynamic_cast<gui::Gui*>(app->world()->gui.get());
    ASSERT_NE(root, nullptr);
    gui::Workspace* screen = root->create_screen_workspace(0, 0, 1, 1);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->timer(), &timers.game());
}

} // namespace
