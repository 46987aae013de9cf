/*
 * Tests reading animation files from bytes: the channels they give, the errors that damaged ones
 * raise, rotation packing, smoothing of loop ends and sharing through the cache. Most tests build
 * a small stream with a writer, spoil it where needed and pass it to parse, which turns a load
 * error into text to compare. A file that failed to load still counts as parsed and has no channel
 * sets, so later users find it empty instead of half filled.
 */
#include "animation/animation_file.h"
#include "animation/support/animation_fixture.h"

#include "scene/animatable.h"
#include "scene/object3d.h"
#include "utility/math/vector3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>

using namespace animation_test;
using testing::HasSubstr;

namespace {

class AnimationFileTest : public AnimationTest
{
  protected:
    // The hip bone has keys up to time 2; still has none and carries only a local matrix, so both
    // sources of channels are covered. Tests reach these bones by index, hip as 0 and still as 1.
    static tvx::AnimationFileWriter two_bone_writer()
    {
        tvx::AnimationFileWriter writer(2.0f);
        auto& hip = writer.add_bone("hip");
        hip.positions = {{0.0f, {0, 0, 0}}, {1.0f, {2, 0, 0}}, {2.0f, {2, 4, 0}}};
        hip.rotations = {{0.0f, tvx::GQuat()}, {2.0f, about_z(90.0f)}};
        auto& still = writer.add_bone("still");
        still.local.set_rotation_translation(about_z(30.0f), tvx::Vector3{1, 2, 3});
        return writer;
    }

    // Parses bytes as a file of that name; the error text, or "" on success.
    std::string parse(tvx::AnimationFile& file, const std::vector<std::uint8_t>& bytes)
    {
        // The archive gets the file's own name. Only ErrorWithCStack becomes text; an exception of
        // an unrelated type passes through and fails the test.
        tvx::Archive archive = archive_of(bytes, file.file_name.str());
        try {
            file.load_from(archive);
        } catch (const tvx::ErrorWithCStack& error) {
            return error.what();
        }
        return {};
    }
};

TEST_F(AnimationFileTest, ChannelsLengthAndConstantsFromTheLocalMatrix)
{
    tvx::AnimationFile file(idstring("anims\\walk.anim"), 4, nullptr, false, 0, false);
    ASSERT_EQ(parse(file, two_bone_writer().bytes()), "");
    EXPECT_TRUE(file.parsed);
    EXPECT_EQ(file.length, 2.0f);
    ASSERT_EQ(file.channel_sets.size(), 2u);
    EXPECT_EQ(file.find_channel_set(idstring("still")), 1);
    EXPECT_EQ(file.find_channel_set(idstring("nobody")), -1);

    // A bone without controllers animates as its local position and rotation.
    const tvx::AnimationChannelSet& still = file.channel_sets[1];
    ASSERT_NE(still.position, nullptr);
    ASSERT_NE(still.rotation, nullptr);
    EXPECT_TRUE(still.position->is_a(0x5b0168d0));
    EXPECT_TRUE(still.rotation->is_a(0x2e540f3c));
    // Time 7 lies past the length of 2, and the constant channels must still give the same values.
    // The position has to match exactly, the rotation, which went through a matrix, only within
    // 1e-5.
    for (float t : {0.0f, 1.0f, 7.0f}) {
        tvx::Vector3 p;
        tvx::GQuat q;
        still.position->value(t, p);
        still.rotation->value(t, q);
        EXPECT_EQ(p, (tvx::Vector3{1, 2, 3}));
        EXPECT_FALSE(tvx::GQuat::differs(q, about_z(30.0f), 1e-5f));
    }
}

TEST_F(AnimationFileTest, DamagedFilesNameTheFileAndWhatWasWrong)
{
    struct Case
    {
        const char* name;
        std::function<void(tvx::AnimationFileWriter&)> damage;
        const char* why;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case spoils one thing in a good writer. Key times must rise strictly: 0, 5, 2 fails,
    // and so does the repeated 0, 0. The matrix case uses bone 1, which has no keys and so takes
    // its values from the matrix. The last case replaces the whole writer, leaving no bones, so
    // that only the length can be at fault.
    const Case cases[] = {
        {"key times out of order", [](tvx::AnimationFileWriter& w) { w.bones[0].positions[1].time = 5.0f; },
         "out of order"},
        {"repeated key time", [](tvx::AnimationFileWriter& w) { w.bones[0].rotations[1].time = 0.0f; },
         "out of order"},
        {"NaN position", [nan](tvx::AnimationFileWriter& w) { w.bones[0].positions[2].value.y = nan; },
         "not finite"},
        {"NaN rotation", [nan](tvx::AnimationFileWriter& w) { w.bones[0].rotations[0].value.w = nan; },
         "not finite"},
        {"NaN key time", [nan](tvx::AnimationFileWriter& w) { w.bones[0].positions[0].time = nan; },
         "not finite"},
        {"NaN local matrix", [nan](tvx::AnimationFileWriter& w) { w.bones[1].local(3, 0) = nan; },
         "not finite"},
        {"negative length", [](tvx::AnimationFileWriter& w) { w = tvx::AnimationFileWriter(-1.0f); },
         "length"},
    };
    for (const Case& c : cases) {
        tvx::AnimationFileWriter writer = two_bone_writer();
        c.damage(writer);
        tvx::AnimationFile file(idstring("bad.anim"), 4, nullptr, false, 0, false);
        const std::string error = parse(file, writer.bytes());
        EXPECT_THAT(error, HasSubstr("Animation load error bad.anim")) << c.name;
        EXPECT_THAT(error, HasSubstr(c.why)) << c.name;
        // The file is marked as parsed although loading threw, and none of the undamaged channels
        // stay behind.
        EXPECT_TRUE(file.parsed) << c.name;
        EXPECT_TRUE(file.channel_sets.empty()) << c.name;
    }
}

TEST_F(AnimationFileTest, TruncatedAndOverCountedStreamsAreLoadErrors)
{
    const std::vector<std::uint8_t> good = two_bone_writer().bytes();
    std::vector<std::vector<std::uint8_t>> streams;
    // The cuts leave nothing at all, end inside the four-byte object count, fall further in, halve
    // the stream, and drop just the last byte.
    for (std::size_t cut :
         {std::size_t(0), std::size_t(3), std::size_t(20), good.size() / 2, good.size() - 1})
        streams.emplace_back(good.begin(), good.begin() + std::ptrdiff_t(cut));
    std::vector<std::uint8_t> over_counted = good;
    // The low byte of the count becomes 255, more objects than the stream holds.
    over_counted[0] = 0xff; // object count
    streams.push_back(over_counted);
    for (const auto& bytes : streams) {
        tvx::AnimationFile file(idstring("cut.anim"), 4, nullptr, false, 0, false);
        EXPECT_THAT(parse(file, bytes), HasSubstr("Animation load error cut.anim")) << bytes.size();
    }
}

TEST_F(AnimationFileTest, PackedRotationsAndTheFactoryIsPutBack)
{
    tvx::AnimationFile packed(idstring("p.anim"), 4, nullptr, false, 0, false);
    // The last argument differs from the other two files: true keeps the rotations unpacked even
    // with compress set.
    tvx::AnimationFile full(idstring("f.anim"), 4, nullptr, false, 0, true);
    tvx::AnimationFile damaged(idstring("d.anim"), 4, nullptr, false, 0, false);
    for (tvx::AnimationFile* file : {&packed, &full, &damaged})
        file->compress = true;
    ASSERT_EQ(parse(packed, two_bone_writer().bytes()), "");
    ASSERT_EQ(parse(full, two_bone_writer().bytes()), "");
    // A damaged file must not leave the packed factory registered.
    EXPECT_NE(parse(damaged, {1, 0, 0, 0, 0x6c, 0x20, 0x8a, 0x64}), "");
    EXPECT_NE(dynamic_cast<tvx::QuatLinearRotationControllerPacked*>(packed.channel_sets[0].rotation),
              nullptr);
    EXPECT_NE(dynamic_cast<tvx::QuatLinearRotationController*>(full.channel_sets[0].rotation), nullptr);
    // The damaged stream above is a count of 1 and the id 0x648a206c, low byte first, with no
    // object data after it. Creating that id must give the plain controller again. The unique_ptr
    // takes over the created object.
    std::unique_ptr<tvx::PersistentObject> made(registry.create(0x648a206c));
    EXPECT_NE(dynamic_cast<tvx::QuatLinearRotationController*>(made.get()), nullptr);

    // With compress off the memory size decides: at 512 packed still packs, at 700 it does not.
    // The file made with true refuses at 512 as well.
    packed.compress = full.compress = false;
    packed.physical_memory_mib = full.physical_memory_mib = 512;
    EXPECT_TRUE(packed.packs_rotations());
    EXPECT_FALSE(full.packs_rotations());
    packed.physical_memory_mib = 700;
    EXPECT_FALSE(packed.packs_rotations());
}

TEST_F(AnimationFileTest, LoopSeamSmoothingSparesRootBones)
{
    tvx::animation::AnimatableSet set;
    set.add_bone(idstring("hip"), true, {}, true);
    set.add_bone(idstring("arm"), false, {}, false);
    tvx::AnimationFileWriter writer(3.0f);
    for (const char* name : {"hip", "arm"}) {
        auto& bone = writer.add_bone(name);
        // The value of x runs from 0 to 4, so an unsmoothed loop jumps by 4 at its seam.
        bone.positions = {{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {2, 0, 0}}, {3, {4, 0, 0}}};
    }
    const auto first_and_last = [](const tvx::AnimationChannelSet& channels) {
        auto* track = dynamic_cast<tvx::LinearVector3Controller*>(channels.position);
        return std::make_pair(track->track.keys.front().value.x, track->track.keys.back().value.x);
    };
    // Blend 0 leaves both bones alone. With 3 the arm's ends meet at the mean of 0 and 4, which is
    // 2, while hip, added as a root, keeps 0 and 4 and with them its travel.
    for (int blend : {0, 3}) {
        tvx::AnimationFile file(idstring("loop.anim"), 4, &set, true, blend, false);
        ASSERT_EQ(parse(file, writer.bytes()), "");
        EXPECT_EQ(first_and_last(file.channel_sets[0]), std::make_pair(0.0f, 4.0f)) << blend;
        const auto arm = first_and_last(file.channel_sets[1]);
        if (blend == 0)
            EXPECT_EQ(arm, std::make_pair(0.0f, 4.0f));
        else
            EXPECT_EQ(arm, std::make_pair(2.0f, 2.0f));
    }
}

TEST_F(AnimationFileTest, CacheSharesOneFilePerNameWithTheFirstSettings)
{
    tvx::AnimationFileCache cache;
    const idstring name("shared.anim");
    tvx::AnimationFile* first = cache.acquire(name, 4, nullptr, true, 2, false);
    tvx::AnimationFile* second = cache.acquire(name, 1, nullptr, false, 0, true);
    // The second call asks for no loop and a blend of 0 but gets the first call's object with its
    // settings unchanged. It only adds a hold, so two releases are needed to bring the count to 0.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->loop);
    EXPECT_EQ(first->blend, 2);
    EXPECT_EQ(cache.count(name), 2);
    cache.release(first);
    EXPECT_EQ(cache.count(name), 1);
    cache.release(second);
    EXPECT_EQ(cache.count(name), 0);
}

TEST_F(AnimationFileTest, AFileThatCannotBeReadIsALoadError)
{
    tvx::AnimationFile file(idstring("missing\\walk.anim"), 4, nullptr, false, 0, false);
    try {
        file.load_file();
        FAIL() << "no error";
    } catch (const tvx::ErrorWithCStack& error) {
        EXPECT_THAT(error.what(), HasSubstr("Animation load error missing\\walk.anim"));
    }
    EXPECT_NO_THROW(file.load_file()); // parsed once
}

} // namespace

namespace {

TEST_F(AnimationFileTest, ControllersFollowingSceneObjectsAreRefused)
{
    // The file's scene objects are deleted once read; a look-at controller
    // would be left following a deleted object.
    tvx::Object3D bone(idstring("hip"));
    tvx::Object3D target(idstring("target"));
    tvx::LookAtRotationController look;
    look.target = &target;
    look.owner = &bone;
    bone.state.set_controller(1, &look);
    tvx::AnimationData data;
    data.objects.push_back(&bone);
    tvx::Archive out("look.anim", new tvx::MemoryDataStore(), 0, 0, true);
    // Lists all four objects, so that the pointers among them, from data to bone, bone to look,
    // and look to target and bone, have their objects in the stream.
    tvx::ObjectDatabaseWriter::save_content(
        out, std::vector<const tvx::PersistentObject*>{&data, &bone, &target, &look});
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    // Copies just the out.size() bytes written to the store, which parse then wraps in an archive
    // of its own.
    const std::vector<std::uint8_t> bytes(store->data(), store->data() + out.size());

    tvx::AnimationFile file(idstring("look.anim"), 4, nullptr, false, 0, false);
    EXPECT_THAT(parse(file, bytes), HasSubstr("follows a scene object"));
    EXPECT_TRUE(file.channel_sets.empty());
}

} // namespace
