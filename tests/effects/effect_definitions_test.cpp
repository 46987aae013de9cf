// Reading the effect definition files: which files are read, which
// definition of a name wins, the effect body, and what bad definitions
// report.
#include "effects/effect_arrangers.h"
#include "effects/effect_manager.h"
#include "effects/leaf_effects.h"
#include "effects/simple_halo_group.h"
#include "effects/support/effect_test_kit.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <exception>
#include <initializer_list>
#include <iterator>
#include <string>

namespace {

using effect_test::ManagerKit;
using tvx::script::idstring;

// The halo needs a time above zero, because a group in which no halo lasts any time is refused as
// a definition.
const char* const definition_halo =
    R"(<simple_halo_group image="glow"><simple_halo time="1"/></simple_halo_group>)";

std::string effect_file(const std::string& name)
{
    return std::string("<effects><effect name=\"") + name + "\">" + definition_halo + "</effect></effects>";
}

// Gives each test a folder tree on disk, read through the virtual file system, along with a fresh
// manager.
class EffectDefinitionFiles : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be checked
        // here before the tree is used.
        if (IsSkipped())
            return;
        // Each file covers one case: the folder itself, one level down, two levels down, a name
        // without the e_ prefix, and XML that breaks off in the middle of an attribute.
        tree.write("effects/e_top.xml", effect_file("top"));
        tree.write("effects/sub/e_sub.xml", effect_file("sub"));
        tree.write("effects/sub/deeper/e_deep.xml", effect_file("deep"));
        tree.write("effects/other.xml", effect_file("other"));
        tree.write("effects/e_broken.xml", "<effects><effect name=");
    }
    ManagerKit kit;
};

} // namespace

// Reading goes one level below the given folder and takes only files with the e_ prefix. A file
// that cannot be parsed is reported by name and does not keep the others from loading.
TEST_F(EffectDefinitionFiles, ReadsTheFolderAndItsSubfoldersOnly)
{
    kit.manager.load_definitions(vfs.get(), "effects");
    EXPECT_GE(kit.manager.effect_id(idstring("top")), 0);
    EXPECT_GE(kit.manager.effect_id(idstring("sub")), 0);
    EXPECT_EQ(kit.manager.effect_id(idstring("deep")), -1);
    EXPECT_EQ(kit.manager.effect_id(idstring("other")), -1);
    // Only "top" and "sub" count; the broken file must not leave a half-read definition behind.
    EXPECT_EQ(kit.manager.definition_count(), 2u);
    EXPECT_EQ(kit.problems.count("e_broken.xml"), 1u) << kit.problems.text();
}

// Duplicates are treated differently by place. Within one file the second is reported and ignored,
// while a later file takes over the name and the earlier definition stays under its old id.
TEST(EffectDefinitions, FirstOfANameInAFileWinsAndALaterFileReplacesIt)
{
    ManagerKit kit;
    kit.load(R"(<effects>
        <effect name="x"><simple_halo_group image="a"><simple_halo time="1"/></simple_halo_group></effect>
        <effect name="x"><simple_halo_group image="b"><simple_halo time="2"/></simple_halo_group></effect>
        </effects>)",
             "e_one.xml");
    ASSERT_EQ(kit.manager.definition_count(), 1u);
    EXPECT_EQ(kit.problems.count("e_one.xml (line 3)"), 1u) << kit.problems.text();
    const std::int32_t first = kit.manager.effect_id(idstring("x"));
    kit.load(effect_file("x"), "e_two.xml");
    const std::int32_t second = kit.manager.effect_id(idstring("x"));
    EXPECT_NE(first, second);
    // The list of names is indexed by definition id, and the replaced definition keeps its entry
    // there.
    EXPECT_EQ(kit.manager.producer_names()[static_cast<std::size_t>(first)], idstring("x"));
    EXPECT_GT(kit.manager.play_effect_id(first, nullptr, nullptr, 0.0f, 0, nullptr, nullptr), 0)
        << "the earlier definition still plays by its id";
}

// Definition ids follow the order of reading (files in turn, each in
// document order), whatever names the process interned before: a peer that
// met a name earlier in other data gives every definition the same id as one
// that did not, so ids can name effects between peers.
TEST(EffectDefinitions, IdsFollowTheOrderOfReadingNotOfInterning)
{
    // Names no other test uses; the file's last one is interned first.
    const std::string stem = "read_in_order_";
    // If ids came from interning order, "c" would get 0 here; read in document order it gets 2.
    const idstring met_earlier(stem + "c");
    const auto effects = [&stem](std::initializer_list<const char*> names) {
        std::string text = "<effects>";
        for (const char* name : names)
            text += "<effect name=\"" + stem + name + "\">" + definition_halo + "</effect>";
        return text + "</effects>";
    };
    ManagerKit kit;
    kit.load(effects({"b", "a", "c"}), "e_first.xml");
    kit.load(effects({"d", "b"}), "e_second.xml");
    // The first file gives ids 0 to 2 and the second goes on with 3 and 4. "b" appears twice
    // because replacing a name adds a definition and leaves the old one at id 1.
    const char* const by_id[] = {"b", "a", "c", "d", "b"};
    ASSERT_EQ(kit.manager.definition_count(), std::size(by_id)) << kit.problems.text();
    for (std::size_t id = 0; id < std::size(by_id); ++id)
        EXPECT_EQ(kit.manager.producer_names()[id], idstring(stem + by_id[id])) << id;
    EXPECT_EQ(kit.manager.effect_id(met_earlier), 2);
    // Looking up by name gives the newest definition, so "b" is 4 and no longer 1.
    EXPECT_EQ(kit.manager.effect_id(idstring(stem + "b")), 4);
}

// Each body is read as effect "e", followed in the same file by a sound effect "after", which
// shows whether reading went on past the problem.
TEST(EffectDefinitions, EffectBodies)
{
    struct Case
    {
        const char* what;
        const char* body;
        // Whether "e" can be found by name afterwards; a body can be reported and still be
        // defined.
        bool defined;
        // Part of the one report expected, or null when the case expects none to be checked.
        const char* problem;
        // A reader that throws stops the reading: the error names the file,
        // the line and the element, and the rest of the file is not read.
        const char* thrown = nullptr;
    };
    // Order matters for unknown kinds: one before a good element is passed over and the effect
    // survives, while one after it costs the whole body. Two empty effects still make a valid
    // definition, although there is nothing in it to play.
    const Case cases[] = {
        {"unknown kind before a sound", R"(<sparkle/><sound3d cue="bang"/>)", true,
         "<sparkle>: unknown effect kind"},
        {"unknown kind after a sound", R"(<sound3d cue="bang"/><sparkle/>)", false, "the body is dropped"},
        {"no children", "", false, "makes no effect"},
        {"sound without cue", R"(<sound3d/>)", false, nullptr,
         "e_test.xml (line 1): <sound3d>: sound3d must have cue parameter"},
        {"halo without image", R"(<simple_halo_group/>)", false, nullptr,
         "e_test.xml (line 1): <simple_halo_group>: You must have an image for your simple halo"},
        {"halo without image in a group",
         R"(<effect_group><empty_effect/><simple_halo_group/></effect_group>)", false, nullptr,
         "e_test.xml (line 1): <simple_halo_group>: You must have an image for your simple halo"},
        {"halo that lasts no time", R"(<simple_halo_group image="a"/>)", false, "no halo lasts any time"},
        {"two empty effects combined", R"(<empty_effect/><empty_effect/>)", true, nullptr},
        {"empty randomizer child", R"(<effect_randomizer><nothing/></effect_randomizer>)", false,
         "the randomizer is dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManagerKit kit;
        std::string thrown;
        // The error is caught here so that the manager can be examined after a failed load and the
        // remaining cases still run.
        try {
            kit.load(std::string("<effects><effect name=\"e\">") + c.body +
                     "</effect><effect name=\"after\"><empty_effect/></effect></effects>");
        } catch (const std::exception& error) {
            thrown = error.what();
        }
        EXPECT_EQ(kit.manager.effect_id(idstring("e")) >= 0, c.defined);
        if (c.thrown != nullptr) {
            EXPECT_EQ(thrown, c.thrown);
            EXPECT_EQ(kit.manager.effect_id(idstring("after")), -1) << "the reading stopped";
            // The name of the current file must be cleared even when an exception leaves the
            // reading early, or later problems would be blamed on this file.
            EXPECT_EQ(kit.manager.reading_file(), "") << "no file is being read any more";
            continue;
        }
        EXPECT_EQ(thrown, "");
        EXPECT_GE(kit.manager.effect_id(idstring("after")), 0) << "the rest of the file still loads";
        if (c.problem != nullptr) {
            // Exactly one report is expected; the same problem told twice would fail too.
            EXPECT_EQ(kit.problems.count(c.problem), 1u) << kit.problems.text();
        }
    }
}

TEST(EffectDefinitions, BadNumbersAndNamesAreReportedWithTheirPlace)
{
    ManagerKit kit;
    kit.load(R"(<effects>
<effect><empty_effect/></effect>
<effect name="a" delay="1e99"><empty_effect/><empty_effect/></effect>
<effect name="b" delay="-2"><empty_effect/><empty_effect/></effect>
<effect name="c"><simple_halo_group image="a" time_scale="-1"><simple_halo time="1e99"/><simple_halo time="-1"/><simple_halo time="1" start="-1e99"/><simple_halo time="2"/></simple_halo_group></effect>
</effects>)");
    EXPECT_EQ(kit.problems.count("e_test.xml (line 2): <effect>: an effect without a name is skipped"), 1u)
        << kit.problems.text();
    EXPECT_EQ(kit.problems.count("(line 3): <effect name=\"a\">: delay must be a number"), 1u)
        << kit.problems.text();
    // 1e99 does not fit in a float and -2 is negative, yet both delays get the same message. The
    // effect itself is kept.
    EXPECT_EQ(kit.problems.count("(line 4): <effect name=\"b\">: delay must be a number"), 1u)
        << kit.problems.text();
    // A negative scale and a negative life are taken as written; only the
    // halos whose times overflow are left out.
    EXPECT_EQ(kit.problems.count("time_scale"), 2u) << kit.problems.text();
    EXPECT_EQ(kit.problems.count("<simple_halo>: start and time (times time_scale) must be finite"), 2u)
        << kit.problems.text();
    auto* halo = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(
        kit.manager.definition(kit.manager.effect_id(idstring("c"))));
    ASSERT_NE(halo, nullptr);
    // With the scale of -1, the times -1 and 2 become 1 and -2 and both halos stay. The time of
    // 1e99 and the start of -1e99 overflow, so those two are left out. The group's length is the
    // larger of the remaining ends, 1.
    EXPECT_EQ(halo->halos.size(), 2u);
    EXPECT_FLOAT_EQ(halo->length, 1.0f);
    auto* combined = dynamic_cast<tvx::EffectClasses::EffectCombiner*>(
        kit.manager.definition(kit.manager.effect_id(idstring("b"))));
    ASSERT_NE(combined, nullptr);
    // A rejected delay falls back to 0, so the children of "b" start without waiting.
    EXPECT_EQ(combined->delay, 0.0f);
}

// No combiner is made for a single child. The delay, which a combiner would carry, therefore has
// no effect, but the instance limit written on the <effect> element is passed on to the child.
TEST(EffectDefinitions, OneChildIgnoresTheDelayAndTakesTheLimit)
{
    ManagerKit kit;
    kit.load(R"(<effects>
        <effect name="one" delay="2" max_nr_instances="3"><simple_halo_group image="a"><simple_halo time="1"/></simple_halo_group></effect>
        <effect name="fluid"><fluid time="2"/></effect>
        </effects>)");
    auto* halo = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(
        kit.manager.definition(kit.manager.effect_id(idstring("one"))));
    ASSERT_NE(halo, nullptr) << "a single child is the definition itself";
    EXPECT_EQ(halo->max_nr_instances, 3);
    // The fluid is defined without trouble; it is the play that yields no instance and so returns
    // -1.
    EXPECT_EQ(kit.play("fluid"), -1) << "without PhysX hardware a fluid plays nothing";
}
