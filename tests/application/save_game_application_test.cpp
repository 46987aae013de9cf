// Save games through a started application: the script global "Save"
// writes the World's synchronised units and the main script's data, a load
// asked for by script runs in the next frame step and calls the main
// script's "load" with the data, whose unit references are the new units;
// a corrupt file is reported and changes nothing.
#include "application/application.h"
#include "application/support/test_application.h"
#include "utility/virtual_file_system.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const save_game_main_script =
    "import Application, World, Save, Math;\n"
    "object leader;\n"
    "object loaded_level;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "level() {\n"
    "  leader := World.spawn_unit('crate', Math.Vector3(100, 0, 0), Math.RotationYPR(0, 0, 0));\n"
    "  World.spawn_unit('crate', Math.Vector3(0, 200, 0), Math.RotationYPR(0, 0, 0));\n"
    "  World.spawn_unit('scenery', Math.Vector3(0, 0, 50), Math.RotationYPR(0, 0, 0));\n"
    "}\n"
    "save(data) { data.save('level', 4); data.save('leader', leader); }\n"
    "load(data) { loaded_level := data.load('level', 0); leader := data.load('leader'); }\n"
    "write(file) { return Save.save(file, 'Chapter 4'); }\n"
    "read(file) { Save.load(file); }\n"
    "info(file) { return Save.load_info(file); }\n"
    "script_data(file) { return Save.load_script_data(file); }\n"
    "clear() { World.delete_unit(leader); }\n"
    "leader_x() { return leader.position().x; }\n"
    "level_number() { return loaded_level; }\n";

class ApplicationSaveGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("save_game");
        write_standard_files(save_game_main_script);
        write("data/units/u_crate.xml",
              "<units><unit name='crate' slot='2'><model file='data\\models\\box.xml'/><network "
              "sync='spawn'/></unit>"
              "<unit name='scenery' slot='3'><model file='data\\models\\box.xml'/></unit></units>");
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        write("saves/.keep", "");
        ASSERT_TRUE(init_application());
        start_main_script();
    }
    std::vector<float> xs_of(const char* type)
    {
        std::vector<float> xs;
        for (tvx::Unit* unit : app->world()->unit_manager().collect_units(tvx::UnitManager::all_slots))
            if (unit->name == idstring(type))
                xs.push_back(unit->world_position().x + unit->world_position().y);
        std::sort(xs.begin(), xs.end());
        return xs;
    }
};

TEST_F(ApplicationSaveGame, AScriptSavesAndLoadsTheWorldsUnitsInTheNextFrame)
{
    call("level");
    app->world()->update_unit_manager();
    EXPECT_TRUE(call("write", {ScriptValue(std::string("saves\\slot.sav"))}).to_boolean());
    EXPECT_TRUE(std::filesystem::exists(root / "saves" / "slot.sav"));
    EXPECT_EQ(call("info", {ScriptValue(std::string("saves\\slot.sav"))}).to_string(), "Chapter 4");

    call("clear");
    app->world()->update_unit_manager();
    EXPECT_EQ(xs_of("crate"), std::vector<float>{200.0f});

    call("read", {ScriptValue(std::string("saves\\slot.sav"))});
    EXPECT_EQ(xs_of("crate"), std::vector<float>{200.0f});
    app->run_frame();
    EXPECT_EQ(xs_of("crate"), (std::vector<float>{100.0f, 200.0f}));
    EXPECT_EQ(xs_of("scenery"), std::vector<float>{0.0f});
    EXPECT_EQ(call("level_number").to_number(), 4.0f);
    EXPECT_EQ(call("leader_x").to_number(), 100.0f);
}

TEST_F(ApplicationSaveGame, ACorruptSaveIsReportedAndChangesNothing)
{
    call("level");
    app->world()->update_unit_manager();
    ASSERT_TRUE(call("write", {ScriptValue(std::string("saves\\slot.sav"))}).to_boolean());
    std::string bytes;
    {
        std::ifstream in(root / "saves" / "slot.sav", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
        // Through the running file system, which keeps a tree of the data
        // folder.
        tvx::Archive cut = tvx::VirtualFileSystem::open_file("saves\\cut.sav", "w");
        cut.checked_write(bytes.data(), 30);
    }
    call("clear");
    app->world()->update_unit_manager();
    call("read", {ScriptValue(std::string("saves\\cut.sav"))});
    testing::internal::CaptureStderr();
    app->run_frame();
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("saves\\cut.sav"), std::string::npos) << reported;
    EXPECT_EQ(xs_of("crate"), std::vector<float>{200.0f});
    EXPECT_EQ(call("level_number").to_number(), 0.0f);
}

} // namespace

namespace {

// Save.load_info reads the last 8 bytes of the file: a file shorter than
// that, or one that cannot be opened, raises the archive's seek error to
// the script; a saved file still answers its information.
TEST_F(ApplicationSaveGame, LoadInfoOfAShortOrMissingFileRaisesTheSeekError)
{
    call("level");
    app->world()->update_unit_manager();
    ASSERT_TRUE(call("write", {ScriptValue(std::string("saves\\slot.sav"))}).to_boolean());
    {
        tvx::Archive cut = tvx::VirtualFileSystem::open_file("saves\\four.sav", "w");
        cut.checked_write("abcd", 4);
    }
    EXPECT_EQ(outcome("info", {ScriptValue(std::string("saves\\slot.sav"))}), "Chapter 4");
    // The archive's error reaches the script as it is.
    for (const char* file : {"saves\\four.sav", "saves\\nowhere.sav"})
        EXPECT_EQ(outcome("info", {ScriptValue(std::string(file))}),
                  std::string("error: Archive::set_position() Attempt to seek past end of "
                              "archive '") +
                      file + "'");
    // A trailer whose information block is cut short.
    std::string bytes;
    {
        std::ifstream in(root / "saves" / "slot.sav", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::uint32_t info_at = static_cast<std::uint8_t>(bytes[bytes.size() - 8]) |
                                  static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[bytes.size() - 7])) << 8;
    {
        tvx::Archive cut = tvx::VirtualFileSystem::open_file("saves\\cut_info.sav", "w");
        cut.checked_write(bytes.data(), info_at + 9);
        cut.checked_write(bytes.data() + bytes.size() - 8, 8);
    }
    EXPECT_EQ(outcome("info", {ScriptValue(std::string("saves\\cut_info.sav"))}),
              "error: Archive::checked_read() Attempt to read past end of archive "
              "'saves\\cut_info.sav'");
}

// A save whose unit record's bit block is cut short: a load is reported
// with the file and the bit reader's text, and changes nothing; its script
// data reads as nil.
TEST_F(ApplicationSaveGame, ASaveCutInsideAUnitRecordIsReportedWithItsFile)
{
    call("level");
    app->world()->update_unit_manager();
    // The string table at byte 8 doubles as the unit count; its text "AAAA"
    // is the record's id and type. The bit block announces 127 constraint
    // flags and ends 11 bits later.
    std::string bytes("\x01\0\0\0\x08\0\0\0\x01\0\0\0AAAA\0\0", 18);
    bytes.append(28, '\0');
    bytes.append(std::string("\0\0\0\xC0\x1F\0", 6));
    {
        tvx::Archive cut = tvx::VirtualFileSystem::open_file("saves\\block.sav", "w");
        cut.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    EXPECT_EQ(outcome("script_data", {ScriptValue(std::string("saves\\block.sav"))}), "nil");
    call("read", {ScriptValue(std::string("saves\\block.sav"))});
    testing::internal::CaptureStderr();
    app->run_frame();
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("Save game not loaded: Save game saves\\block.sav: Unexpected end of packed data\n"),
              std::string::npos)
        << reported;
    EXPECT_EQ(xs_of("crate"), (std::vector<float>{100.0f, 200.0f}));
}

} // namespace
