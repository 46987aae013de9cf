/*
 * Writes small unit XML files into a temporary folder, lets a UnitDatabase read them, and checks
 * the UnitData records and problem notes that come out. A database test puts its files in place
 * first, then calls create("units"), and then reads the records or looks for a note. The extension
 * kind <gadget> has to be registered before that, and statistics block templates have to be handed
 * over before it, since both are needed while the files are read. The tests at the end use no
 * folder and call the extension factory and the parameter name check directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "script/static_member_set.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/xml_node.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_extension.h"

namespace {

using tvx::UE_Description;
using tvx::UnitDatabase;
using tvx::UnitExtension;
using tvx::UnitExtensionFactory;
using tvx::XMLNode;
using tvx::script::idstring;
using tvx::unit_database::SyncMode;
using tvx::unit_database::UnitData;
using tvx::unit_database::UnitMember;

// An extension kind for the tests: valid unless the element says
// valid="false"; its name and property flag come from the element.
class TestDescription : public UE_Description
{
  public:
    explicit TestDescription(const XMLNode& element)
    {
        // One buffer serves both string reads, so a comparison counts only when its own read
        // returned true. An absent attribute then gives the default whatever the buffer still
        // holds: property off, valid on.
        std::string text;
        element.read_idstring_parameter(name_, tvx::XMLKey("name"));
        property_ = element.read_string_parameter(text, tvx::XMLKey("property")) && text == "true";
        const bool valid = !(element.read_string_parameter(text, tvx::XMLKey("valid")) && text == "false");
        if (!valid)
            error_in_xml(element, "asked to be invalid");
        set_valid(valid && tvx::is_valid_parameter_name(name_));
    }
    std::unique_ptr<UnitExtension> create_extension(tvx::Unit*) const override { return nullptr; }
    // This stays true for a property too. A gadget with property='true' therefore answers yes to
    // both questions, and the method table lists it once, as an extension_property.
    bool exposes_method() const override { return true; }
    bool exposes_property() const override { return property_; }
    idstring name() const override { return name_; }

  private:
    idstring name_;
    bool property_ = false;
};

class UnitDatabaseTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip raised in the base SetUp returns from that function only, so this one has to stop
        // by itself.
        if (IsSkipped())
            return;
        database = std::make_unique<UnitDatabase>();
        database->extension_factory().register_creator(
            idstring("gadget"),
            [](const XMLNode& element, UnitExtensionFactory&) -> std::unique_ptr<UE_Description> {
                return std::make_unique<TestDescription>(element);
            });
    }

    void TearDown() override
    {
        // The database was handed a bare pointer to the templates, so it goes first. Both go
        // before the base takes down the folder and the vfs the templates were made with.
        database.reset();
        templates.reset();
        TempFolderVfsTest::TearDown();
    }

    void write_text(const std::string& path, const std::string& text)
    {
        // The stream is a temporary and closes at the end of its statement, so the text is written
        // out before the database looks. Binary mode keeps the newlines as given.
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << text;
    }

    bool has_problem(const std::string& part) const
    {
        for (const std::string& p : database->problems())
            if (p.find(part) != std::string::npos)
                return true;
        return false;
    }

    // Throws for an unknown type, which fails the test with the type's name. The record belongs to
    // the database, so the reference ends when a test replaces the database.
    const UnitData& type(const char* name) const
    {
        const UnitData* data = database->get_unit_data(idstring(name));
        if (data == nullptr)
            throw std::runtime_error(std::string("no unit type ") + name);
        return *data;
    }

    std::unique_ptr<tvx::StatsBlockTemplateManager> templates;
    std::unique_ptr<UnitDatabase> database;
};

TEST_F(UnitDatabaseTest, AttributesAndFallbacks)
{
    struct Case
    {
        const char* attributes;
        float radius;
        std::uint32_t slot;
        float slide;
        float scale;
    };
    // Numbers are read from the front of the text: ' 3xyz' gives radius 3 and ' 12 ' gives slot
    // 12. Text without a number is not treated alike everywhere: skeleton_scale='big' gives 0, not
    // the 1 of an absent attribute, while an empty detect_slide_velocity keeps its 400.
    const Case cases[] = {
        {"", 0.0f, 0, 400.0f, 1.0f},
        {"radius='12.5' slot='7' detect_slide_velocity='90' skeleton_scale='2'", 12.5f, 7, 90.0f, 2.0f},
        {"radius='abc' slot='x' detect_slide_velocity=''", 0.0f, 0, 400.0f, 1.0f},
        {"radius=' 3xyz' slot=' 12 ' skeleton_scale='big'", 3.0f, 12, 400.0f, 0.0f},
        // Slot numbers past 63 would file units nowhere: slot 0 instead.
        {"slot='64'", 0.0f, 0, 400.0f, 1.0f},
        {"slot='-1'", 0.0f, 0, 400.0f, 1.0f},
    };
    std::string text = "<units>\n";
    // Row i becomes type 't' plus i, so slot='64' in the fifth row is the 't4' of the note checked
    // at the end.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += " <unit name='t" + std::to_string(i) + "' " + cases[i].attributes + "/>\n";
    text += "</units>\n";
    write_text("units/u_all.xml", text);
    database->create("units");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].attributes);
        const UnitData& data = type(("t" + std::to_string(i)).c_str());
        EXPECT_FLOAT_EQ(data.radius, cases[i].radius);
        EXPECT_EQ(data.slot, cases[i].slot);
        EXPECT_FLOAT_EQ(data.detect_slide_velocity, cases[i].slide);
        EXPECT_FLOAT_EQ(data.skeleton_scale, cases[i].scale);
    }
    EXPECT_TRUE(has_problem("units\\u_all.xml: unit type 't4': slot 64 is outside 0 to 63"));
}

TEST_F(UnitDatabaseTest, BadFilesAreSkippedWithANoteNamingTheFile)
{
    struct Case
    {
        const char* file;
        const char* text;
        const char* problem;
    };
    // The rows fail at different stages: text that does not parse, a wrong root, a unit without a
    // name, and a unit that is kept but loses its extensions.
    const Case cases[] = {
        {"units/u_broken.xml", "<units><unit name='a'></units>",
         "units\\u_broken.xml: cannot be read as XML"},
        {"units/u_other.xml", "<things><unit name='b'/></things>",
         "units\\u_other.xml: root element <things>"},
        {"units/u_noname.xml", "<unit type='tank'/>", "units\\u_noname.xml: <unit> without a name"},
        {"units/u_ext.xml", "<unit name='c'><wheel/><gadget name='g' valid='false'/></unit>",
         "units\\u_ext.xml: unit type 'c': <wheel> is no extension kind"},
    };
    for (const Case& c : cases)
        write_text(c.file, c.text);
    // Well-formed XML, but the file name lacks the u_ prefix of the others, so 'd' must not become
    // a type.
    write_text("units/not_a_unit.xml", "<unit name='d'/>");
    database->create("units");
    for (const Case& c : cases)
        EXPECT_TRUE(has_problem(c.problem)) << c.problem;
    EXPECT_TRUE(has_problem("units\\u_ext.xml: unit type 'c': <gadget> is not a valid extension"));
    EXPECT_TRUE(has_problem("asked to be invalid"));
    EXPECT_EQ(database->get_unit_data(idstring("a")), nullptr);
    EXPECT_EQ(database->get_unit_data(idstring("b")), nullptr);
    EXPECT_EQ(database->get_unit_data(idstring("d")), nullptr);
    ASSERT_NE(database->get_unit_data(idstring("c")), nullptr);
    EXPECT_TRUE(type("c").extension_descriptions.empty());
}

TEST_F(UnitDatabaseTest, FirstDefinitionWinsSubfoldersFirst)
{
    // The subfolder is read before the folder's own files, so 'tank' comes from u_sub.xml and the
    // one in u_main.xml is the repeat that gets the note. Within one file the earlier element
    // wins, as 'jeep' shows.
    write_text("units/u_main.xml",
               "<units><unit name='tank' type='from_folder'/>"
               "<unit name='jeep' type='first'/><unit name='jeep' type='second'/></units>");
    write_text("units/deep/u_sub.xml", "<unit name='tank' type='from_subfolder'/>");
    database->create("units");
    EXPECT_EQ(type("tank").type, idstring("from_subfolder"));
    EXPECT_EQ(type("jeep").type, idstring("first"));
    EXPECT_TRUE(has_problem("units\\u_main.xml: unit type 'tank' is defined already"));
}

// Folders are read 32 levels below the units folder; one level further is
// noted and not read.
TEST_F(UnitDatabaseTest, FoldersAreReadThirtyTwoLevelsDeep)
{
    std::string folder = "units";
    // Runs one past the limit: with a limit of 32 it makes d1 to d33, each inside the one before
    // and with a type of its own.
    for (int depth = 1; depth <= UnitDatabase::max_folder_depth + 1; ++depth) {
        folder += "/d" + std::to_string(depth);
        write_text(folder + "/u_level.xml", "<unit name='level" + std::to_string(depth) + "'/>");
    }
    database->create("units");
    const auto last = std::to_string(UnitDatabase::max_folder_depth);
    const auto past = std::to_string(UnitDatabase::max_folder_depth + 1);
    EXPECT_NE(database->get_unit_data(idstring("level" + last)), nullptr);
    EXPECT_EQ(database->get_unit_data(idstring("level" + past)), nullptr);
    EXPECT_TRUE(has_problem("folder nested too deep; not read"));
}

TEST_F(UnitDatabaseTest, ChildElements)
{
    // The repeated and incomplete children matter here. A second <model> or a second source for
    // one cue replaces the first, while a nameless <soundbank>, <sync_statsblock> or <depends_on>
    // still adds an entry, with an empty name.
    write_text("units/u_full.xml", R"(<unit name='full' type='tank'>
  <model file='models\tank.xml'/>
  <model file='models\tank2.xml'/>
  <ai_statemachine file='ai\tank.xml' aggression='high' range='40'/>
  <anim_state_machine name='tank_anim'/>
  <sounds>
    <soundbank name='engine'/><soundbank/>
    <default_soundsource source='body'/>
    <soundsource cue='fire' source='gun'/><soundsource cue='fire' source='barrel'/>
    <noise/>
  </sounds>
  <script_data>loose text<health max='10'><part/></health><armour/></script_data>
  <network sync='Spawn' remote_unit='tank_husk' sync_rotation='yes'>
    <sync_statsblock name='state'/><sync_statsblock/>
  </network>
  <network sync='bodies'/>
  <depends_on unit='shell'/><depends_on/>
  <mover type='capsule'/>
</unit>)");
    database->create("units");
    const UnitData& data = type("full");
    EXPECT_EQ(data.source, "units\\u_full.xml");
    EXPECT_EQ(data.model, "models\\tank2.xml");
    EXPECT_EQ(data.ai, "ai\\tank.xml");
    ASSERT_EQ(data.ai_parameters.size(), 2u);
    EXPECT_EQ(data.ai_parameters.at(idstring("aggression")), "high");
    EXPECT_EQ(data.anim, idstring("tank_anim"));
    EXPECT_EQ(data.sound_banks, (std::vector<idstring>{idstring("engine"), idstring()}));
    EXPECT_EQ(data.default_sound_source, idstring("body"));
    EXPECT_EQ(data.sound_sources.at(idstring("fire")), idstring("barrel"));
    // Capital S: the comparison is exact; the later element sets "bodies".
    EXPECT_EQ(data.sync, SyncMode::bodies);
    // The second <network> has no remote_unit, and the value of the first one stays. An absent
    // attribute does not clear what an earlier element set.
    EXPECT_EQ(data.remote_unit, idstring("tank_husk"));
    EXPECT_FALSE(data.sync_rotation);
    EXPECT_EQ(data.sync_statsblocks, (std::vector<idstring>{idstring("state"), idstring()}));
    EXPECT_EQ(data.depends_on, (std::vector<idstring>{idstring("shell"), idstring()}));
    EXPECT_EQ(data.mover_elements.size(), 1u);
    // The two children are health and armour; the loose text is not counted. The element is kept
    // under the name 'root', not script_data.
    ASSERT_EQ(data.script_data->num_children(), 2);
    EXPECT_EQ(data.script_data->name_text(), "root");
    EXPECT_EQ(data.script_data->child(0)->name_text(), "health");
    EXPECT_EQ(data.script_data->child(0)->num_children(), 1);
    EXPECT_TRUE(data.script_data->child(0)->child(0)->is_read_only());
    EXPECT_TRUE(data.script_data->is_read_only());
}

TEST_F(UnitDatabaseTest, SyncWords)
{
    // The two lists pair up by index and must stay the same length. The last three words match no
    // mode exactly and fall back to none.
    const char* const words[] = {"none", "spawn", "bodies", "client", "husk", "Spawn", "HUSK", ""};
    const SyncMode modes[] = {SyncMode::none, SyncMode::spawn, SyncMode::bodies, SyncMode::client,
                              SyncMode::husk, SyncMode::none,  SyncMode::none,   SyncMode::none};
    std::string text = "<units>";
    for (std::size_t i = 0; i < std::size(words); ++i)
        text += "<unit name='s" + std::to_string(i) + "'><network sync='" + words[i] + "'/></unit>";
    write_text("units/u_sync.xml", text + "</units>");
    database->create("units");
    for (std::size_t i = 0; i < std::size(words); ++i)
        EXPECT_EQ(type(("s" + std::to_string(i)).c_str()).sync, modes[i]) << words[i];
}

// The types' statistics blocks are read against the templates the database
// was handed; a database handed none knows no template, whatever template
// manager exists.
TEST_F(UnitDatabaseTest, StatsBlocksAreReadAgainstTheTemplatesHanded)
{
    write_text("sb/sb_t.xml", "<t><block name='base'><var name='hp' type='number'/></block></t>");
    templates = std::make_unique<tvx::StatsBlockTemplateManager>(vfs.get(), "sb");
    write_text("units/u_stats.xml", "<units><unit name='s'><stats name='a' block='base'/></unit></units>");
    // The template manager stays alive in both rounds, so the second one shows that the database
    // does not find it by itself.
    for (const bool handed : {true, false}) {
        // A fresh database is needed because the first definition of a type wins: read twice into
        // one database, 's' would keep the blocks of the first round.
        database = std::make_unique<UnitDatabase>();
        database->set_statsblock_templates(handed ? templates.get() : nullptr);
        database->create("units");
        EXPECT_EQ(type("s").statsblocks.names().size(), handed ? 1u : 0u) << handed;
        EXPECT_EQ(has_problem("units\\u_stats.xml: stats 'a': unknown template 'base'"), !handed) << handed;
    }
}

TEST_F(UnitDatabaseTest, MethodTablesAreSharedByEqualKeys)
{
    write_text("sb/sb_t.xml", "<t><block name='base'><var name='hp' type='number'/></block></t>");
    templates = std::make_unique<tvx::StatsBlockTemplateManager>(vfs.get(), "sb");
    database->set_statsblock_templates(templates.get());
    write_text("units/u_tables.xml", R"(<units>
  <unit name='ab1'><stats name='a' block='base'/><stats name='b' block='base'/></unit>
  <unit name='ab2'><stats name='a' block='base'/><stats name='b' block='base'/></unit>
  <unit name='ba'><stats name='b' block='base'/><stats name='a' block='base'/></unit>
  <unit name='bad_stats'><stats name='a' block='missing'/><stats name='b' block='base'/></unit>
  <unit name='ext'><gadget name='pad'/><wheel/><gadget name='prop' property='true'/></unit>
  <unit name='ext_again'><gadget name='pad'/><gadget name='prop' property='true'/></unit>
  <unit name='ext_method'><gadget name='pad'/><gadget name='prop'/></unit>
  <unit name='bad_name'><gadget name='9lives'/></unit>
</units>)");
    database->create("units");
    // A table is shared when the members agree in name, kind and order. 'ab1' and 'ab2' agree;
    // 'ba' has the same blocks in the other order, which gives them other ids, so it needs its
    // own.
    EXPECT_EQ(type("ab1").method_table, type("ab2").method_table);
    EXPECT_NE(type("ab1").method_table, type("ba").method_table);
    // The unknown <wheel> is left out before members are numbered, so it makes no difference
    // between 'ext' and 'ext_again'.
    EXPECT_EQ(type("ext").method_table, type("ext_again").method_table);
    EXPECT_NE(type("ext").method_table, type("ext_method").method_table);
    // A statistics block of an unknown template is skipped with a note; the
    // type keeps its other block.
    EXPECT_EQ(type("bad_stats").statsblocks.names(), std::vector<idstring>{idstring("b")});
    EXPECT_TRUE(has_problem("units\\u_tables.xml: stats 'a': unknown template 'missing'"));
    EXPECT_TRUE(type("bad_name").extension_descriptions.empty());

    const auto& members = type("ba").method_table->members;
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, idstring("b"));
    EXPECT_EQ(members[1].id, 1);
    const auto& ext = type("ext").method_table->members;
    ASSERT_EQ(ext.size(), 2u);
    EXPECT_EQ(ext[0].kind, UnitMember::Kind::extension_method);
    EXPECT_EQ(ext[1].kind, UnitMember::Kind::extension_property);
    EXPECT_EQ(ext[1].id, 1);
    // The eight types come down to six tables: ab1 with ab2, ba, bad_stats with 'b' alone, ext
    // with ext_again, ext_method, and the table of bad_name, which has no added member.
    EXPECT_EQ(database->method_table_count(), 6u);
}

// A statistics block or extension named like a member the units' table
// holds already adds nothing: the built-in members come first and win, and
// of two added members of one name the first stays.
TEST_F(UnitDatabaseTest, AMemberNameTakenAlreadyKeepsItsFirstMember)
{
    write_text("sb/sb_t.xml", "<t><block name='base'><var name='hp' type='number'/></block></t>");
    templates = std::make_unique<tvx::StatsBlockTemplateManager>(vfs.get(), "sb");
    database->set_statsblock_templates(templates.get());
    write_text("units/u_names.xml", "<unit name='clash'><stats name='name' block='base'/>"
                                    "<stats name='x' block='base'/><gadget name='x'/></unit>");
    database->create("units");
    const auto* table = type("clash").method_table;
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->script_members, nullptr);
    const auto count = [&](const char* name) {
        int n = 0;
        for (const auto& entry : table->script_members->entries)
            n += entry.key == idstring(name).index() ? 1 : 0;
        return n;
    };
    EXPECT_EQ(count("name"), 1);
    EXPECT_EQ(count("x"), 1);
    tvx::script::MemberTable* builtin = tvx::script::StaticMemberSet<tvx::Unit>::member_table();
    // Three members were asked for: 'name', 'x' as a block and 'x' as a gadget. 'name' is built in
    // and the second 'x' comes too late, so the table grows by one.
    EXPECT_EQ(table->script_members->entries.size(), builtin->entries.size() + 1);
    // find gives a position, and value_at takes it. Equal values show that 'name' still leads to
    // the built-in member and not to the statistics block.
    const std::int32_t at = table->script_members->find(idstring("name"));
    ASSERT_GE(at, 0);
    EXPECT_EQ(table->script_members->value_at(at), builtin->value_at(builtin->find(idstring("name"))));
}

TEST_F(UnitDatabaseTest, QueriesByCategoryAndTextureSet)
{
    write_text("units/u_q.xml",
               "<units><unit name='b' type='tank'/><unit name='a' type='tank'/><unit name='c'/></units>");
    database->create("units");
    // Two categories for three units: 'c' has no type and is filed under the empty name, which
    // comes first.
    const std::vector<idstring> kinds = database->get_unit_types();
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], idstring());
    EXPECT_EQ(kinds[1], idstring("tank"));
    const auto tanks = database->get_unit_data_by_type(idstring("tank"));
    ASSERT_EQ(tanks.size(), 2u);
    // The result is ordered by the index of the name, not by its text, so the test leaves open
    // whether 'a' or 'b' is first.
    EXPECT_LT(tanks[0]->name.index(), tanks[1]->name.index());
    EXPECT_EQ(database->get_all_unit_data().size(), 3u);

    // The path is brought to one form: lower case, backslashes, doubled separators merged and the
    // leading one dropped. The trailing separator stays.
    database->set_texture_set("/Textures//Winter/");
    EXPECT_EQ(database->texture_set(), "textures\\winter\\");
    database->get_unit_data(idstring("a"))->preloaded = true;
    database->clear_preloaded_flags();
    EXPECT_FALSE(type("a").preloaded);
}

TEST(UnitExtensionFactoryTest, FirstCreatorStaysAndUnknownNamesGiveNothing)
{
    UnitExtensionFactory factory;
    int first = 0, second = 0;
    factory.register_creator(idstring("kind"), [&](const XMLNode& e, UnitExtensionFactory&) {
        ++first;
        return std::unique_ptr<UE_Description>(std::make_unique<TestDescription>(e));
    });
    factory.register_creator(idstring("kind"), [&](const XMLNode& e, UnitExtensionFactory&) {
        ++second;
        return std::unique_ptr<UE_Description>(std::make_unique<TestDescription>(e));
    });
    XMLNode element;
    EXPECT_NE(factory.create_description(idstring("kind"), element), nullptr);
    EXPECT_EQ(factory.create_description(idstring("other"), element), nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST(UnitExtensionFactoryTest, ParameterNames)
{
    // A name starts with a letter or an underscore and goes on with letters, digits and
    // underscores. Empty text, a leading digit, a hyphen, a blank and bytes past ASCII are
    // refused.
    const std::pair<const char*, bool> cases[] = {
        {"a", true},   {"_a1", true},  {"Pad_2", true}, {"", false},
        {"1a", false}, {"a-b", false}, {"a b", false},  {"caf\xc3\xa9", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(tvx::is_valid_parameter_name(std::string(text)), expected) << text;
}

} // namespace
