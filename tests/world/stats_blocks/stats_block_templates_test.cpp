/*
 * Writes small XML template files into a temporary folder, reads them through a template manager
 * and checks which blocks, values and problem texts come out. The fixture holds one manager at a
 * time, and files must be on disk before load() builds it. A derived fixture loads one template
 * first, then reads the stats elements of a unit text against it into a description list, from
 * which blocks are created. Number scanning is checked alone, without files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_folder_vfs_test.h"
#include "utility/xml_document.h"
#include "world/stats_blocks/stats_block_templates.h"

namespace {

using tvx::StatsBlock;
using tvx::StatsBlockDescriptionList;
using tvx::StatsBlockTemplateManager;
using tvx::script::idstring;

class StatsTemplatesTest : public test_support::TempFolderVfsTest
{
  protected:
    // The path is relative to the temporary root. Parent folders are made first because an
    // ofstream does not create them, and binary mode keeps the line ends as given.
    void write_text(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((root / path).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a load() that follows sees the whole text.
        std::ofstream(root / path, std::ios::binary) << text;
    }

    // Reads the template folder "sb".
    void load()
    {
        // The assignment alone would build the new manager while the old one still exists; the
        // reset keeps it to one at a time.
        manager.reset();
        manager = std::make_unique<StatsBlockTemplateManager>(vfs.get(), "sb");
    }

    // Looks for a part of the text in each problem, so tests depend neither on the order nor on
    // the number of problems.
    bool has_problem(const std::vector<std::string>& problems, const std::string& part)
    {
        for (const std::string& p : problems)
            if (p.find(part) != std::string::npos)
                return true;
        return false;
    }

    void TearDown() override
    {
        // The manager was given a raw pointer to the vfs, so it goes before the teardown of the
        // base fixture, which provides that vfs.
        manager.reset();
        TempFolderVfsTest::TearDown();
    }

    std::unique_ptr<StatsBlockTemplateManager> manager;
};

TEST_F(StatsTemplatesTest, TypeWordsAndDefaultsIgnoreCase)
{
    // The block has seven child elements but gives six values, because 'note' is not a var.
    // 'BOOLEAN' still means kind 2, and the default 'TRUE' comes out as "true".
    write_text("sb/sb_units.xml", "<templates>\n"
                                  " <block name='t'>\n"
                                  "  <var name='health' type='Number' default='30'/>\n"
                                  "  <var name='alive' type='BOOLEAN' default='TRUE'/>\n"
                                  "  <var name='title' type='string' default='Knight'/>\n"
                                  "  <var name='bag' type='list' default='ignored'/>\n"
                                  "  <var name='plain' type='number'/>\n"
                                  "  <var name='odd' type='number' default='abc'/>\n"
                                  "  <note name='x' type='number'/>\n"
                                  " </block>\n"
                                  "</templates>\n");
    load();
    // An assertion that ends the test, since find_template answers an unknown name with an empty
    // block and the checks below would then fail for the wrong reason.
    ASSERT_TRUE(manager->has_template(idstring("t")));
    const StatsBlock& t = manager->find_template(idstring("t"));
    ASSERT_EQ(t.value_count(), 6);
    EXPECT_TRUE(t.layout()->finalised);
    // The template's name is only the key under which the manager finds it; the block itself stays
    // unnamed.
    EXPECT_EQ(t.name, idstring());
    struct Expect
    {
        const char* name;
        int kind;
        std::string text;
    };
    const Expect expected[] = {{"health", 0, "30"}, {"alive", 2, "true"}, {"title", 1, "Knight"},
                               {"bag", 4, ""},      {"plain", 0, "0"},    {"odd", 0, "0"}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(t.value_name(i).str(), expected[i].name);
        EXPECT_EQ(t.value_type(i), expected[i].kind) << expected[i].name;
        // Kind 4 is a list. Its default is not used and it has no text to compare, so the empty
        // text in its row is never read.
        if (expected[i].kind != 4) {
            EXPECT_EQ(t.get_string(i), expected[i].text) << expected[i].name;
        }
    }
    // The unusable default costs only the default: 'odd' stays in the block with 0. The problem
    // names the file with a backslash, though it was written with a slash.
    EXPECT_TRUE(has_problem(manager->problems(), "sb\\sb_units.xml: block 't', var 'odd': default 'abc'"))
        << "names the file, block and value";
}

// Template folders are read 32 levels below the template folder; one level
// further is not read.
TEST_F(StatsTemplatesTest, FoldersAreReadThirtyTwoLevelsDeep)
{
    std::string folder = "sb";
    // Each pass goes one folder deeper (sb/d1, sb/d1/d2 and so on). The last pass is one past the
    // limit, so a file really exists there and only the depth can keep it from being read.
    for (int depth = 1; depth <= StatsBlockTemplateManager::max_folder_depth + 1; ++depth) {
        folder += "/d" + std::to_string(depth);
        write_text(folder + "/sb_level.xml", "<t><block name='level" + std::to_string(depth) + "'/></t>");
    }
    load();
    EXPECT_TRUE(manager->has_template(idstring("level" + std::to_string(StatsBlockTemplateManager::max_folder_depth))));
    EXPECT_FALSE(
        manager->has_template(idstring("level" + std::to_string(StatsBlockTemplateManager::max_folder_depth + 1))));
}

TEST_F(StatsTemplatesTest, FaultyContentIsSkippedAndNamed)
{
    // One unknown type word drops the whole block, even when another var in it is sound, as in
    // 'bad'. A var without a type, like 'k' in 'fine', is skipped alone, so 'b' moves up to index
    // 0.
    write_text("sb/sb_a.xml",
               "<t>\n"
               " <block name='bad'><var name='a' type='number'/><var name='n' type='integer'/></block>\n"
               " <block><var name='a' type='number'/></block>\n"
               " <block name='good'><var type='number'/><var name='b' type='bool'/></block>\n"
               " <block name='fine'><var name='k' /><var name='b' type='boolean'/></block>\n"
               "</t>\n");
    // This text is well formed, so only the file name, which lacks the sb_ start, keeps it out.
    write_text("sb/broken.xml", "<t><block name='notread'/></t>");
    // The text breaks off inside a tag. The file is noted as a problem and does not stop sb_a.xml
    // from being read.
    write_text("sb/sb_broken.xml", "<t><block name='x'");
    load();
    EXPECT_FALSE(manager->has_template(idstring("bad"))) << "an unknown type word drops its block";
    EXPECT_FALSE(manager->has_template(idstring("good"))) << "'bool' is no type word";
    ASSERT_TRUE(manager->has_template(idstring("fine")));
    EXPECT_EQ(manager->find_template(idstring("fine")).value_count(), 1);
    EXPECT_EQ(manager->find_template(idstring("fine")).value_name(0).str(), "b");
    EXPECT_FALSE(manager->has_template(idstring("notread")));
    const auto& problems = manager->problems();
    EXPECT_TRUE(has_problem(problems, "sb_a.xml: block 'bad', var 'n': unknown type 'integer'"));
    EXPECT_TRUE(has_problem(problems, "sb_a.xml: a block without a name"));
    EXPECT_TRUE(has_problem(problems, "sb_broken.xml: cannot be read"));
}

TEST_F(StatsTemplatesTest, FolderFilesComeBeforeSubFoldersAndTheFirstNameWins)
{
    // The three files are written in the reverse of the expected reading order (sb_b, sb_z, then
    // sub), so the order of creation cannot bring about the result.
    write_text("sb/sub/sb_a.xml", "<t><block name='dup'><var name='from_sub' type='number'/></block>"
                                  "<block name='only_sub'/></t>");
    write_text("sb/sb_z.xml", "<t><block name='dup'><var name='from_z' type='number'/></block></t>");
    write_text("sb/sb_b.xml", "<t><block name='dup'><var name='from_b' type='number'/></block></t>");
    load();
    EXPECT_EQ(manager->find_template(idstring("dup")).value_name(0).str(), "from_b");
    // Losing 'dup' to an earlier file does not cost the sub-folder's file its other block.
    EXPECT_TRUE(manager->has_template(idstring("only_sub")));
    EXPECT_TRUE(
        has_problem(manager->problems(), "sb_z.xml: block 'dup': a template of this name was read before"));
    // Unknown names answer an empty block.
    const StatsBlock copy(manager->find_template(idstring("missing")));
    EXPECT_EQ(copy.value_count(), 0);
    EXPECT_EQ(copy.find_value(idstring("from_b")), -1);
}

// The folder comes as the context file names it: with or without a final
// separator, either separator, doubled ones. Every form reads the folder and
// its sub-folders once each (a folder listed as its own sub-folder would read
// its files again and note the names as read before).
TEST_F(StatsTemplatesTest, EveryFormOfTheFolderNameReadsTheSameTemplatesOnce)
{
    write_text("sb/sb_top.xml", "<t><block name='top'><var name='speed' type='number' default='2.5'/></block></t>");
    write_text("sb/sub/sb_inner.xml", "<t><block name='inner'/></t>");
    write_text("sb/sub/deeper/sb_deep.xml", "<t><block name='deep'/></t>");
    const char* const forms[] = {"sb", "sb/", "sb\\", "sb\\\\", "/sb/", "\\sb\\", "SB/", "sb//"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        // Each form starts with a new manager, so templates and problems of the form before cannot
        // carry over.
        manager.reset();
        manager = std::make_unique<StatsBlockTemplateManager>(vfs.get(), form);
        for (const char* name : {"top", "inner", "deep"})
            EXPECT_TRUE(manager->has_template(idstring(name))) << name;
        const StatsBlock& top = manager->find_template(idstring("top"));
        ASSERT_EQ(top.value_count(), 1);
        EXPECT_EQ(top.get_value(0).to_number(), 2.5f);
        // A file read twice would note its names as read before, so an empty list shows that each
        // was read once. The message is built only on failure, so front() is not called on an
        // empty list.
        EXPECT_TRUE(manager->problems().empty()) << manager->problems().front();
    }
}

// A number at the start is enough and the rest is ignored: "+4e1x" reads 4e1, which is 40. Leading
// blanks and one sign are accepted, while "+-1" and a lone "-" are not numbers.
TEST(StatsNumberReading, ReadsAsPercentF)
{
    struct Case
    {
        const char* text;
        bool ok;
        float value;
    };
    const Case cases[] = {{"30", true, 30.0f},    {"  -2.5", true, -2.5f}, {"12abc", true, 12.0f},
                          {"+4e1x", true, 40.0f}, {"abc", false, 0.0f},    {"", false, 0.0f},
                          {"-", false, 0.0f},     {"+-1", false, 0.0f},    {".5", true, 0.5f}};
    for (const Case& c : cases) {
        float got = 0.0f;
        EXPECT_EQ(tvx::scan_stats_number(c.text, got), c.ok) << c.text;
        // The value is compared only after success; what a failed scan leaves in the output is not
        // fixed here.
        if (c.ok) {
            EXPECT_EQ(got, c.value) << c.text;
        }
    }
    // 1e99 is beyond the float range, and this counts as a number read: the answer is true and the
    // value infinite.
    float huge = 0.0f;
    EXPECT_TRUE(tvx::scan_stats_number("1e99", huge));
    EXPECT_TRUE(std::isinf(huge));
}

// Template 't' gives the indexes used below: 0 health, 1 title, 2 alive, 3 bag.
class StatsDescriptionsTest : public StatsTemplatesTest
{
  protected:
    void SetUp() override
    {
        StatsTemplatesTest::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself before it writes files.
        if (IsSkipped())
            return;
        write_text("sb/sb_unit.xml", "<t><block name='t'>"
                                     "<var name='health' type='number' default='100'/>"
                                     "<var name='title' type='string' default='x'/>"
                                     "<var name='alive' type='boolean'/>"
                                     "<var name='bag' type='list'/>"
                                     "</block></t>");
        load();
    }

    // Reads the "stats" elements of a unit type text.
    void read(const std::string& text)
    {
        // The list is not emptied here, so further calls within one test would add to the same
        // descriptions.
        write_text("u_test.xml", text);
        tvx::XMLDocument document;
        ASSERT_TRUE(document.load("u_test.xml"));
        for (tvx::XMLNode* child : document.root().children_of(tvx::XMLNode::elements))
            list.load_description(*child, manager.get(), "u_test.xml");
    }

    StatsBlockDescriptionList list;
};

TEST_F(StatsDescriptionsTest, SettingsAreReadByTheTemplateKind)
{
    // The first element has no name and takes that of its block, 't'. The later unnamed one
    // therefore clashes with it and is refused.
    read("<unit>"
         "<stats block='t'>"
         " <var name='health' value='12abc'/>"
         " <var name='title' value='Sir'/>"
         " <var name='alive' value='true'/>"
         "</stats>"
         "<stats block='t' name='second'>"
         " <var name='health' value='abc'/>"
         " <var name='alive' value='True'/>"
         " <var name='bag' value='1'/>"
         " <var name='missing' value='1'/>"
         " <var name='title'/>"
         " <var name='health' value='5'/>"
         " <var name='health' value='6'/>"
         "</stats>"
         "<stats block='t'/>"
         "<stats block='nothing' name='third'/>"
         "<stats name='fourth'/>"
         "</unit>");
    // Names keep the order of declaration, and refused elements leave no entry.
    EXPECT_EQ(list.names(), (std::vector<idstring>{idstring("t"), idstring("second")}));
    auto first = list.create(idstring("t"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, idstring("t"));
    EXPECT_EQ(first->get_number(0), 12.0f);
    EXPECT_EQ(first->get_string(1), "Sir");
    EXPECT_TRUE(first->get_bool(2));
    auto second = list.create(idstring("second"));
    ASSERT_NE(second, nullptr);
    // 'abc' is refused, then 5 and 6 are applied in turn, so 6 remains.
    EXPECT_EQ(second->get_number(0), 6.0f) << "the last setting wins";
    // Unlike a template default, a setting must be spelled exactly 'true' or 'false'. 'True' is
    // refused and the template's false stays.
    EXPECT_FALSE(second->get_bool(2));
    // The two settings are health 5 and health 6: repeats are kept side by side rather than
    // merged, and refused ones are not stored.
    EXPECT_EQ(list.descriptions()[1].settings.size(), 2u);
    EXPECT_EQ(list.create(idstring("third")), nullptr);

    const auto& problems = list.problems();
    const char* expected[] = {
        "u_test.xml: stats 'second', var 'health': 'abc' is not a number",
        "u_test.xml: stats 'second', var 'alive': 'True' is neither true nor false",
        "u_test.xml: stats 'second', var 'bag': only numbers, strings and booleans",
        "u_test.xml: stats 'second', var 'missing': the template has no such value",
        "u_test.xml: stats 't': a block of this name was declared before",
        "u_test.xml: stats 'third': unknown template 'nothing'",
        "u_test.xml: stats without a block",
    };
    for (const char* e : expected)
        EXPECT_TRUE(has_problem(problems, e)) << e;
}

TEST_F(StatsDescriptionsTest, CreateAllMakesIndependentBlocks)
{
    read("<unit><stats block='t' name='a'/><stats block='t' name='b'/><stats block='t' name='c'/></unit>");
    auto blocks = list.create_all();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2]->name, idstring("c"));
    // Changing a created block must not reach the template or its siblings, so both a second
    // create_all and blocks[1] still show the default of 100.
    blocks[0]->set_number(0, 1.0f);
    auto again = list.create_all();
    EXPECT_EQ(again[0]->get_number(0), 100.0f);
    EXPECT_EQ(blocks[1]->get_number(0), 100.0f);
    // Only the layout is shared between blocks of one template; the values are separate.
    EXPECT_EQ(blocks[0]->layout(), blocks[1]->layout());
}

} // namespace
