// The mass units of a started application: the script global
// "MassUnitManager" spawns a field of pooled grass, the camera of a drawn
// world view port becomes the viewer of the next World update, the grass
// near it becomes real units, and the field's positions are saved and
// loaded again by script.
#include "application/application.h"
#include "application/support/test_application.h"
#include "mass_units/mass_unit_system.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const mass_unit_main_script =
    "import Application, MassUnitManager, Math, Save;\n"
    "object port;\n"
    "init() { port := Application.create_world_viewport(0, 0, 1, 1); }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "field() {\n"
    "  object i := 0;\n"
    "  while (i < 10) { MassUnitManager.spawn_unit('grass', Math.Vector3(i * 100, 0, 0)); i := i + 1; }\n"
    "  return MassUnitManager.can_spawn_unit('grass');\n"
    "}\n"
    "draw() { Application.render('World', port); }\n"
    "jump(x) { MassUnitManager.jump(Math.Vector3(x, 0, 0)); }\n"
    "count() { return MassUnitManager.unit_positions('grass').size(); }\n"
    "first_x() { return MassUnitManager.unit_positions('grass').get(0).x; }\n"
    "loaded() { return MassUnitManager.pool_spawned_types_loaded().size(); }\n"
    "save_field(file) { MassUnitManager.save(file); }\n"
    "forget() { MassUnitManager.delete_all_units(); }\n"
    "load_field(file) { MassUnitManager.load(file, Math.Vector3(5000, 0, 0)); }\n"
    "reeds() { return MassUnitManager.unit_positions('reed').size(); }\n"
    "reed_x(i) { return MassUnitManager.unit_positions('reed').get(i).x; }\n"
    "reed_y(i) { return MassUnitManager.unit_positions('reed').get(i).y; }\n"
    "ferns() { return MassUnitManager.unit_positions('fern').size(); }\n"
    "save_game(file) { return Save.save(file, 0); }\n"
    "load_game(file) { Save.load(file); }\n";

// The script class of the reeds: each unit notes the distance callbacks it
// gets, 'n' for near and 'f' for far.
const char* const mass_unit_reed_factory =
    "class ReedLog { object log; start() { log := ''; return this; }\n"
    "  near(u, a) { log := log + 'n'; return 0; }\n"
    "  far(u, a) { log := log + 'f'; return 0; } }\n"
    "class Reeds { init(xml, d) { return 0; } create_extension(e, u) { return ReedLog().start(); } }\n"
    "init() { }\n"
    "create_descriptor(name) { if (name = 'Reeds') { return Reeds(); } return 0; }\n";

class ApplicationMassUnits : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("mass_units");
        write_standard_files(mass_unit_main_script);
        write("data/units/u_grass.xml", "<unit name='grass'><model file='data\\models\\tuft.xml'/>"
                                        "<mass><spawn in='150' out='300' method='pool'/></mass></unit>");
        write("data/objects/data/models/tuft.xml",
              "<dynamic_object><tarvex file='data/models/tuft.tarvex' orientation_object=''/>"
              "<object name='tuft'/></dynamic_object>");
        write("data/models/tuft.tarvex", one_quad_model_file("tuft"));
        // Reeds of the pool method with a zone of 600 around each viewer.
        write("data/units/u_reed.xml",
              "<unit name='reed'><model file='data\\models\\tuft.xml'/>"
              "<script_class name='reeds' class='Reeds'/>"
              "<mass class_name='reeds'><spawn in='800' out='1100' method='pool'/>"
              "<callback distance='600' enter='near' leave='far'/></mass></unit>");
        write("data/unit_ext/factory.tsf", mass_unit_reed_factory);
        // Ferns of the pool method that save games keep.
        write("data/units/u_fern.xml", "<unit name='fern'><model file='data\\models\\tuft.xml'/>"
                                       "<mass><spawn in='150' out='300' method='pool'/></mass>"
                                       "<network sync='spawn'/></unit>");
        ASSERT_TRUE(init_application());
        start_main_script();
    }
    std::size_t grass_units()
    {
        std::size_t n = 0;
        for (tvx::Unit* unit : app->world()->unit_manager().all_units())
            n += unit->name == idstring("grass") && unit->enabled();
        return n;
    }
    std::vector<tvx::Unit*> reed_units()
    {
        std::vector<tvx::Unit*> out;
        for (tvx::Unit* unit : app->world()->unit_manager().all_units())
            if (unit->name == idstring("reed"))
                out.push_back(unit);
        return out;
    }
    // Frames with the only viewer at (x, 0, 0).
    void frames_at(float x, int frames = 3)
    {
        for (int i = 0; i < frames; ++i) {
            call("jump", {ScriptValue(x)});
            frame();
        }
    }
    // One frame: the world drawn through the port, then the World's update.
    void frame()
    {
        call("draw");
        app->world()->update(0.1f);
    }
};

TEST_F(ApplicationMassUnits, TheScriptGlobalSpawnsGrassThatBecomesUnitsNearTheCamera)
{
    ASSERT_NE(tvx::mass_unit_manager_of(*app->world()), nullptr);
    EXPECT_TRUE(call("field").to_boolean());
    EXPECT_EQ(call("count").to_number(), 10.0f);
    EXPECT_EQ(grass_units(), 0u);
    // The jump takes the first drawn camera's place: units come near it.
    call("jump", {ScriptValue(400.0f)});
    frame();
    EXPECT_EQ(grass_units(), 3u);
    // A jump serves one update: each frame jumps far away again.
    for (int i = 0; i < 3; ++i) {
        call("jump", {ScriptValue(100000.0f)});
        frame();
    }
    EXPECT_EQ(grass_units(), 0u);
    EXPECT_EQ(call("loaded").to_number(), 1.0f);

    call("save_field", {ScriptValue(std::string("field.pos"))});
    call("forget");
    EXPECT_EQ(call("count").to_number(), 0.0f);
    EXPECT_EQ(call("loaded").to_number(), 0.0f);
    call("load_field", {ScriptValue(std::string("field.pos"))});
    EXPECT_EQ(call("count").to_number(), 10.0f);
    EXPECT_GE(call("first_x").to_number(), 5000.0f);
}

} // namespace

namespace {

// A pooled unit handed to another reed stands at that reed at once: the
// update that hands it out measures it there, its distance callbacks see it
// there, and its record goes back to that reed's place when it leaves. The
// unit keeps the distance zone it was in when it went back to the pool.
TEST_F(ApplicationMassUnits, APooledUnitReusedForAnotherReedStandsThere)
{
    tvx::MassUnitManager& manager = *tvx::mass_unit_manager_of(*app->world());
    for (float x : {0.0f, 5000.0f, 10000.0f, 15000.0f})
        ASSERT_EQ(manager.spawn_unit(idstring("reed"), {x, 0, 0}, {}, {}), nullptr);
    frames_at(0.0f);
    ASSERT_EQ(reed_units().size(), 1u);
    tvx::Unit* first = reed_units()[0];
    const auto log_of = [](tvx::Unit* unit) {
        return unit->find_extension(idstring("reeds"), {}).member(idstring("log")).to_string();
    };
    EXPECT_EQ(log_of(first), "");
    frames_at(900.0f); // out of the zone, still live
    EXPECT_EQ(log_of(first), "f");
    frames_at(10000.0f); // a second unit for the third reed; the first goes to the pool
    ASSERT_EQ(reed_units().size(), 2u);
    EXPECT_FALSE(first->enabled());
    frames_at(5000.0f); // the first unit serves the second reed
    EXPECT_TRUE(first->enabled());
    EXPECT_NEAR(first->world_position().x, 5000.0f, 0.01f);
    EXPECT_EQ(log_of(first), "fn");
    frames_at(15000.0f);
    frames_at(100000.0f, 6);
    EXPECT_EQ(reed_units().size(), 2u);
    const std::size_t n = static_cast<std::size_t>(call("reeds").to_number());
    ASSERT_EQ(n, 4u);
    std::vector<float> xs;
    for (std::size_t i = 0; i < n; ++i) {
        xs.push_back(call("reed_x", {ScriptValue(float(i))}).to_number());
        EXPECT_EQ(call("reed_y", {ScriptValue(float(i))}).to_number(), 0.0f);
    }
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<float>{0.0f, 5000.0f, 10000.0f, 15000.0f}));
}

} // namespace

namespace {

// A fern that stands near the camera as a unit is saved with the game; the
// load gives it back to the mass-unit manager as a record of its pooled
// type, which turns it into a unit again when a viewer comes near.
TEST_F(ApplicationMassUnits, ALoadedGameGivesMassSpawnedUnitsBackToTheManager)
{
    tvx::MassUnitManager& manager = *tvx::mass_unit_manager_of(*app->world());
    ASSERT_EQ(manager.spawn_unit(idstring("fern"), {0, 0, 0}, {}, {}), nullptr);
    frames_at(0.0f);
    const auto ferns = [this] {
        std::vector<tvx::Unit*> out;
        for (tvx::Unit* unit : app->world()->unit_manager().all_units())
            if (unit->name == idstring("fern"))
                out.push_back(unit);
        return out;
    };
    ASSERT_EQ(ferns().size(), 1u);
    ASSERT_TRUE(ferns()[0]->enabled());
    ASSERT_TRUE(call("save_game", {ScriptValue(std::string("ferns.sav"))}).to_boolean());

    call("load_game", {ScriptValue(std::string("ferns.sav"))});
    app->run_frame();
    app->world()->update_unit_manager();
    EXPECT_EQ(call("ferns").to_number(), 1.0f);
    for (tvx::Unit* unit : ferns())
        EXPECT_TRUE(unit->mass_unit) << "a loaded fern outside the mass-unit manager";
    frames_at(0.0f);
    ASSERT_EQ(ferns().size(), 1u);
    EXPECT_TRUE(ferns()[0]->enabled());
    EXPECT_TRUE(ferns()[0]->mass_unit);
}

} // namespace

namespace {

// A positions file cut inside its last entry: the script's load raises the
// archive's read-past-end error, and the whole entries before the cut are
// spawned.
TEST_F(ApplicationMassUnits, ACutPositionsFileSpawnsItsWholeEntriesAndRaisesTheReadError)
{
    tvx::MassUnitManager& manager = *tvx::mass_unit_manager_of(*app->world());
    for (float x : {0.0f, 100.0f, 200.0f})
        ASSERT_EQ(manager.spawn_unit(idstring("reed"), {x, 0, 0}, {}, {}), nullptr);
    call("save_field", {ScriptValue(std::string("reeds.pos"))});
    std::filesystem::path saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().filename() == "reeds.pos")
            saved = entry.path();
    ASSERT_FALSE(saved.empty());
    // Header, "reed\0", the count and three entries; the last loses 10 bytes.
    ASSERT_EQ(std::filesystem::file_size(saved), 8u + 5 + 4 + 3 * 28);
    std::filesystem::resize_file(saved, 8 + 5 + 4 + 3 * 28 - 10);
    call("forget");
    EXPECT_EQ(outcome("load_field", {ScriptValue(std::string("reeds.pos"))}),
              "error: data\\main.tsf(18): Archive::checked_read() Attempt to read past end of archive "
              "'reeds.pos'");
    ASSERT_EQ(call("reeds").to_number(), 2.0f);
    std::vector<float> xs = {call("reed_x", {ScriptValue(0.0f)}).to_number(),
                             call("reed_x", {ScriptValue(1.0f)}).to_number()};
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<float>{5000.0f, 5100.0f}));
}

} // namespace
