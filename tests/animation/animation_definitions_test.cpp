/*
 * Tests how XML definitions become sets, blend weights, animations and state machines in a
 * database, and how problems are collected on the way. The first suite mostly feeds text from
 * memory to the fixture's database; the second writes real files to a temporary folder and makes
 * its own databases. Its last test follows animation files from the queued request to the parsed
 * state. The test itself calls for the reader's jobs, so the order of the calls decides what is
 * parsed at each check.
 */
#include "animation/animation_definitions.h"
#include "animation/support/animation_fixture.h"

#include "support/problem_capture.h"
#include "support/temp_folder_vfs_test.h"

#include "utility/async_file_reader.h"
#include "utility/error_with_c_stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

using namespace animation_test;
using tvx::animation::AnimatableSet;

namespace {

// Shared input with planted oddities: a set used before its definition, a double blank in an alias
// list, two alignment bones, an unknown priority word, a blend for an absent bone and a name
// defined twice. Bone order matters, since the tests count on hip 0, spine 1, arm_l 2 and arm_r 3.
const char* const body_defs = R"(<anim_def>
  <animation_set name="early" animatable_set="body"/>
  <animatable_set name="body">
    <bone name="hip" root="true" alignment="true"/>
    <bone name="spine" alias="upper  torso"/>
    <bone name="arm_l" alias="arms upper" alignment="true"/>
    <bone name="arm_r" alias="arms upper"/>
  </animatable_set>
  <blend_set name="arms_only" animatable_set="body">
    <blend alias="upper" weight="0.5" name="arm_r"/>
    <blend name="arm_l"/>
    <blend name="tail"/>
  </blend_set>
  <animation_set name="moves" animatable_set="body" scale="2">
    <anim name="walk" file="walk.anim"/>
    <anim name="wave" file="wave.anim" file_priority="lowest" blend_set="arms_only"/>
    <anim name="odd" file="odd.anim" file_priority="urgent"/>
  </animation_set>
  <animatable_set name="twice"><bone name="a"/></animatable_set>
  <animatable_set name="twice"><bone name="b"/></animatable_set>
</anim_def>)";

class AnimationDefinitionsTest : public AnimationTest
{
};

TEST_F(AnimationDefinitionsTest, BonesAliasesAndAlignment)
{
    read_defs(body_defs);
    const AnimatableSet* body = database.find_animatable_set(idstring("body"));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->entry_count(), 4);
    EXPECT_EQ(body->alignment_index, 2); // the last alignment bone wins
    EXPECT_TRUE(body->is_root(0));
    EXPECT_FALSE(body->is_root(1));
    EXPECT_EQ(body->index_of(idstring("spine")), 1);
    // A lookup by name does not fall back to aliases: arms is an alias of two bones, yet index_of
    // gives -1 for it.
    EXPECT_EQ(body->index_of(idstring("arms")), -1);
    // The alias lists of bones 1, 2 and 3 hold upper, and the indices come back in bone order. The
    // begin and end iterators come from separate calls, so both calls must refer to the same
    // stored list.
    EXPECT_EQ(std::vector<std::int32_t>(body->indices_of(idstring("upper")).begin(),
                                        body->indices_of(idstring("upper")).end()),
              (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(body->indices_of(idstring("torso")).size(), 1u);
    EXPECT_EQ(body->indices_of(idstring("")).size(), 0u); // the double blank makes no alias
    // When an alias covers several bones the first one counts: arms stands for 2 and 3, and the
    // answer is 2.
    EXPECT_EQ(body->single_index_of(idstring("arms")), 2);
    EXPECT_EQ(body->single_index_of(idstring("nothing")), -1);
    // Of two definitions under one name the later one is found, so the bone is b and not a.
    EXPECT_EQ(database.find_animatable_set(idstring("twice"))->entries[0].name.str(), "b");
}

TEST_F(AnimationDefinitionsTest, BlendSetsAndProblems)
{
    read_defs(body_defs);
    const AnimatableSet* body = database.find_animatable_set(idstring("body"));
    const tvx::animation::BlendSet* arms = body->find_blend_set(idstring("arms_only"));
    ASSERT_NE(arms, nullptr);
    // One weight per bone, 0 where no blend reaches. The alias upper gives bones 1 to 3 the weight
    // 0.5, then the later arm_l blend, which has no weight attribute, sets bone 2 to 1.0.
    EXPECT_EQ(arms->weights, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
    // An index outside the bones, below or above, weighs nothing instead of failing, so the -1 of
    // a failed index_of can be passed on.
    EXPECT_EQ(arms->weight(-1), 0.0f);
    EXPECT_EQ(arms->weight(9), 0.0f);
    EXPECT_EQ(body->find_blend_set(idstring("none")), nullptr);

    // The set named before its animatable set, and the blend of a missing bone.
    EXPECT_EQ(database.find_animation_set(idstring("early")), nullptr);
    // The count is exact: neither the priority word urgent nor the second definition of twice adds
    // a problem.
    ASSERT_EQ(database.problems.size(), 2u);
    EXPECT_NE(database.problems[0].find("test.xml: animation_set 'early'"), std::string::npos);
    EXPECT_NE(database.problems[1].find("no bone 'tail'"), std::string::npos);
}

TEST_F(AnimationDefinitionsTest, AnimationsReadTheirAttributes)
{
    read_defs(body_defs);
    tvx::animation::AnimationSet* moves = database.find_animation_set(idstring("moves"));
    ASSERT_NE(moves, nullptr);
    EXPECT_EQ(moves->scale, 2.0f);
    EXPECT_EQ(moves->animations.size(), 3u);
    struct Case
    {
        const char* name;
        std::int32_t priority;
    };
    // No file_priority gives 4, lowest gives 1 and an unknown word gives 3, so a misspelt priority
    // differs from an absent one.
    for (const Case& c : {Case{"walk", 4}, Case{"wave", 1}, Case{"odd", 3}}) {
        // Goes to the container itself, because find would read the animation's file on the spot,
        // and this test supplies none.
        tvx::animation::Animation* animation = moves->animations.at(idstring(c.name));
        EXPECT_EQ(animation->priority(), c.priority) << c.name;
        EXPECT_FALSE(animation->prepared()) << c.name;
    }
    EXPECT_EQ(moves->find(idstring("run")), nullptr);
}

// The animations hold their files in the cache of the database that read
// them: another database reading the same definitions holds its own, and a
// database that goes lets its files go.
TEST_F(AnimationDefinitionsTest, AnimationsHoldTheirFilesInTheirDatabasesCache)
{
    read_defs(body_defs);
    auto other = std::make_unique<tvx::AnimationDefinitionDatabase>();
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory(body_defs));
    other->read_anim_def(document.root(), "other.xml");
    for (const char* file : {"walk.anim", "wave.anim", "odd.anim"}) {
        EXPECT_EQ(database.animation_files().count(idstring(file)), 1) << file;
        EXPECT_EQ(other->animation_files().count(idstring(file)), 1) << file;
    }
    EXPECT_EQ(database.animation_files().count(idstring("run.anim")), 0);
    tvx::AnimationFileCache& others = other->animation_files();
    // Raises the count in the other database's cache alone. The settings passed here do not
    // matter, because a name already held keeps its first settings.
    tvx::AnimationFile* held = others.acquire(idstring("walk.anim"), 4, nullptr, false, 0, false);
    EXPECT_EQ(others.count(idstring("walk.anim")), 2);
    EXPECT_EQ(database.animation_files().count(idstring("walk.anim")), 1);
    // The extra hold is given back while its cache still lives; after the reset, others refers
    // into a destroyed database and must not be used.
    others.release(held);
    other.reset();
    EXPECT_EQ(database.animation_files().count(idstring("walk.anim")), 1);
}

TEST_F(AnimationDefinitionsTest, OtherRootsAndMissingFilesAddNothing)
{
    read_defs("<other><animatable_set name=\"x\"/></other>");
    EXPECT_EQ(database.find_animatable_set(idstring("x")), nullptr);
    ProblemCapture capture;
    database.load_anim_defs("no\\such\\file.xml", nullptr);
    database.load_anim_defs("no\\such\\folder", nullptr);
    // A file named that cannot be read is said; an empty folder is not.
    EXPECT_EQ(database.problems.texts(),
              std::vector<std::string>{"no\\such\\file.xml: cannot be read as XML"});
    // Each problem is both kept in the database and reported, with the same text.
    EXPECT_EQ(capture.reported, database.problems.texts());
}

// A state machine file whose text the reader accepts but cannot mean: a value
// whose opening quote is missing runs on to the '/' (the modifier's name
// then holds the closing quote), and a state names a modifier that no
// anim_def defines. Each is said with the file and line; the state machine
// is kept.
TEST_F(AnimationDefinitionsTest, StateMachineTextThatCannotBeMeantIsReportedWithItsLine)
{
    read_defs(R"(<anim_def>
  <animatable_set name="body"><bone name="hip" root="true"/><bone name="thigh"/><bone name="calf"/>
    <bone name="foot"/></animatable_set>
  <modifier type="stand" name="stand" animatable_set="body">
    <foot name="foot"/><calf name="calf"/><thigh name="thigh"/></modifier>
</anim_def>)");
    // The streamed problems[0] is evaluated only when the assertion fails, that is, when there is
    // at least one problem to index.
    ASSERT_TRUE(database.problems.empty()) << database.problems[0];
    ProblemCapture capture;
    tvx::XMLDocument document;
    // Each literal ends in a line break, so the expected line numbers can be counted here:
    // state_machines is 1, the broken modifier 5 and remove_modifier 6.
    ASSERT_TRUE(document.parse_memory("<state_machines>\n"
                                      "<state_machine name=\"walker\">\n"
                                      "  <state name=\"idle\" type=\"loop\">\n"
                                      "    <modifier name=\"stand\"/>\n"
                                      "    <modifier name=stand\"/>\n"
                                      "    <remove_modifier name=\"sit\"/>\n"
                                      "  </state>\n"
                                      "</state_machine>\n"
                                      "</state_machines>\n"));
    database.read_state_machines(document.root(), "anims/machines.xml");
    EXPECT_NE(database.find_state_machine(idstring("walker")), nullptr);
    EXPECT_EQ(
        capture.reported,
        (std::vector<std::string>{
            "anims/machines.xml (5): <modifier> attribute name=stand\" holds a quote: the quote before the "
            "value is missing",
            "anims/machines.xml (5): state_machine 'walker' state 'idle': <modifier> names 'stand\"', which "
            "no anim_def defines",
            "anims/machines.xml (6): state_machine 'walker' state 'idle': <remove_modifier> names 'sit', "
            "which no anim_def defines"}))
        << capture.text();
    EXPECT_EQ(database.problems.texts(), capture.reported);
}

// Builds on the temporary folder instead of the animation fixture, so there is no shared database
// here and the tests make their own.
class AnimationDefinitionFilesTest : public test_support::TempFolderVfsTest
{
  protected:
    void write(const std::string& name, const std::string& text)
    {
        // The stream does not create folders, so they are made first. The temporary stream closes
        // at the end of its statement, so the text is in the file before a load reads it.
        std::filesystem::create_directories((root / name).parent_path());
        std::ofstream(root / name) << text;
    }
};

TEST_F(AnimationDefinitionFilesTest, PathsEndingInXmlAreFilesOthersFolders)
{
    if (IsSkipped())
        return;
    write("defs/a.xml", R"(<anim_def><animatable_set name="from_a"/></anim_def>)");
    write("defs/b.xml", R"(<anim_def><animatable_set name="from_b"/></anim_def>)");
    write("defs/c.txt", R"(<anim_def><animatable_set name="from_c"/></anim_def>)");
    struct Case
    {
        const char* path;
        bool a;
        bool b;
    };
    for (const Case& c : {Case{"defs\\a.xml", true, false}, Case{"defs", true, true},
                          Case{"defs\\", true, true}, Case{"DEFS\\A.XML", false, false}}) {
        // A new database for each path, as sets loaded by an earlier case would otherwise still be
        // found.
        tvx::AnimationDefinitionDatabase database;
        database.load_anim_defs(c.path, vfs.get());
        EXPECT_EQ(database.find_animatable_set(idstring("from_a")) != nullptr, c.a) << c.path;
        EXPECT_EQ(database.find_animatable_set(idstring("from_b")) != nullptr, c.b) << c.path;
        EXPECT_EQ(database.find_animatable_set(idstring("from_c")), nullptr) << c.path;
    }
}

// A file is asked of the file reader as soon as its anim element is read,
// at the animation's priority, and parsed when the reader hands its bytes
// over; an animation looked up before that reads the file on the spot, and
// the later hand-over finds it parsed.
TEST_F(AnimationDefinitionFilesTest, FilesAreAskedForAtOnceAndParsedWhenHandedOver)
{
    if (IsSkipped())
        return;
    tvx::ObjectFactoryRegistry registry;
    tvx::register_scene_object_types(registry);
    tvx::AnimationFileWriter writer(2.0f);
    writer.add_bone("hip").positions = {{0.0f, {0, 0, 0}}, {2.0f, {4, 0, 0}}};
    const std::vector<std::uint8_t> bytes = writer.bytes();
    std::filesystem::create_directories(root / "anims");
    for (const char* name : {"anims/walk.anim", "anims/run.anim"})
        std::ofstream(root / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    write("defs/a.xml",
          R"(<anim_def><animatable_set name="body"><bone name="hip" root="true" alignment="true"/>
        </animatable_set><animation_set name="moves" animatable_set="body">
        <anim name="walk" file="anims\walk.anim"/><anim name="run" file="anims\run.anim" file_priority="high"/>
        </animation_set></anim_def>)");
    for (const bool looked_up_first : {false, true}) {
        // Declared before the database and so destroyed after it, because the database's cache
        // holds a pointer to this reader.
        tvx::AsyncFileReader reader([this] { return vfs.get(); }, false);
        tvx::AnimationDefinitionDatabase database;
        // Has to be set before load_anim_defs, because the requests are made while the anim
        // elements are being read.
        database.animation_files().reader = &reader;
        database.load_anim_defs("defs\\a.xml", vfs.get());
        // The walk element has no file_priority and waits in the medium queue, while run asks for
        // high and waits in that one.
        EXPECT_EQ(reader.queued_requests(tvx::AsyncFileReader::medium), 1u);
        EXPECT_EQ(reader.queued_requests(tvx::AsyncFileReader::high), 1u);
        tvx::animation::AnimationSet* moves = database.find_animation_set(idstring("moves"));
        ASSERT_NE(moves, nullptr);
        tvx::AnimationFileCache& files = database.animation_files();
        // Acquire and release serve only to get at the shared file object. The count returns to
        // the animation's own hold, so the pointer stays usable, and unlike find this does not
        // parse the file.
        tvx::AnimationFile* walk_file =
            files.acquire(idstring("anims\\walk.anim"), 4, nullptr, false, 0, false);
        files.release(walk_file);
        EXPECT_FALSE(walk_file->parsed);
        if (looked_up_first) {
            // This lookup parses the file while its request is still queued, so the hand-over
            // below meets a file that is already parsed.
            ASSERT_NE(moves->find(idstring("walk")), nullptr);
            EXPECT_TRUE(walk_file->parsed);
            EXPECT_FLOAT_EQ(walk_file->length, 2.0f);
        }
        reader.update();
        // A request gets from the queue to its hand-over by an update, then the jobs until
        // run_next_job returns false, then one more update.
        while (reader.run_next_job()) {
        }
        reader.update();
        // Parsed by the hand-over, before any lookup.
        EXPECT_TRUE(walk_file->parsed) << looked_up_first;
        EXPECT_FLOAT_EQ(walk_file->length, 2.0f);
        for (const char* name : {"walk", "run"}) {
            tvx::animation::Animation* animation = moves->find(idstring(name));
            ASSERT_NE(animation, nullptr) << name;
            EXPECT_TRUE(animation->file()->parsed) << name;
            EXPECT_FLOAT_EQ(animation->file()->length, 2.0f) << name;
            EXPECT_EQ(animation->file()->find_channel_set(idstring("hip")), 0) << name;
        }
    }
    // A file that cannot be read is named, by its first lookup or by the
    // hand-over of its read, whichever comes first.
    write("defs/missing.xml", R"(<anim_def><animatable_set name="body"><bone name="hip"/></animatable_set>
        <animation_set name="gone" animatable_set="body"><anim name="lost" file="anims\lost.anim"/>
        </animation_set></anim_def>)");
    for (const bool looked_up_first : {false, true}) {
        tvx::AsyncFileReader reader([this] { return vfs.get(); }, false);
        tvx::AnimationDefinitionDatabase database;
        database.animation_files().reader = &reader;
        database.load_anim_defs("defs\\missing.xml", vfs.get());
        std::string said;
        // Covers both routes, as the error leaves find in one pass and the reader's calls in the
        // other. If nothing is thrown, said stays empty and the comparison below fails.
        try {
            if (looked_up_first) {
                database.find_animation_set(idstring("gone"))->find(idstring("lost"));
            } else {
                reader.update();
                while (reader.run_next_job()) {
                }
                reader.update();
            }
        } catch (const tvx::ErrorWithCStack& error) {
            said = error.what();
        }
        EXPECT_EQ(said, "Animation load error anims\\lost.anim") << looked_up_first;
        // The file stays parsed with nothing to play.
        tvx::animation::Animation* lost =
            database.find_animation_set(idstring("gone"))->find(idstring("lost"));
        // The lookup just made stands outside the try, so an error thrown a second time would fail
        // the test.
        ASSERT_NE(lost, nullptr);
        EXPECT_TRUE(lost->file()->parsed);
        EXPECT_TRUE(lost->file()->channel_sets.empty());
    }
}

} // namespace
