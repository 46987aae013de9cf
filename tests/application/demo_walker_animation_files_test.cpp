// The demo's walker animations in the running game: their files are asked of
// the application's file reader as the definitions are read and parsed as
// the reader hands them over, and their rotation keys are packed when the
// context's `animations` element says `compress` (this machine has more than
// 700 MiB, so without it they are not).
#include "animation/animation.h"
#include "animation/animation_definitions.h"
#include "animation/state_machine_instance.h"
#include "application/application.h"
#include "application/support/test_application.h"
#include "scene/rotation_controller.h"
#include "script/libraries/timer_manager.h"
#include "utility/high_resolution_counter.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

using tvx::script::idstring;

class DemoWalkerAnimationFiles : public ::testing::TestWithParam<bool>, protected TestApplication
{
  protected:
    // The application goes before the timers it was given.
    void TearDown() override { app.reset(); }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

TEST_P(DemoWalkerAnimationFiles, FilesAreReadByTheFileReaderAndPackedAsTheContextSays)
{
    const bool compress = GetParam();
    copy_demo(std::string("demo_walker_files_") + (compress ? "packed" : "plain"),
              20000 + 4 * (getpid() % 5000) + 3);
    if (compress) {
        std::string context;
        {
            std::ifstream in(root / "context.xml", std::ios::binary);
            context.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::string marker = "<animations ";
        const std::size_t at = context.find(marker);
        ASSERT_NE(at, std::string::npos);
        context.insert(at + marker.size(), "compress=\"true\" ");
        write("context.xml", context);
    }
    ASSERT_TRUE(init_application(timers));
    start_main_script();
    // The main script's init (which places the walker) runs with the first
    // frame; the file reader hands the files over at the start of frames.
    for (int frame = 0; frame < 3; ++frame) {
        clock.advance_seconds(0.01);
        ASSERT_FALSE(app->run_frame());
    }
    // The walkers are the units whose state machine plays the walker's
    // animations.
    tvx::animation::AnimationSet* moves = nullptr;
    for (tvx::Unit* unit : app->world()->unit_manager().all_units())
        if (unit->state_machine() != nullptr && unit->state_machine()->animation_set != nullptr &&
            unit->state_machine()->animation_set->name == idstring("walker_moves"))
            moves = unit->state_machine()->animation_set;
    ASSERT_NE(moves, nullptr);
    for (const char* name : {"idle", "walk"}) {
        tvx::animation::Animation* animation = moves->find(idstring(name));
        ASSERT_NE(animation, nullptr) << name;
        tvx::AnimationFile* file = animation->file();
        ASSERT_NE(file, nullptr) << name;
        EXPECT_TRUE(file->parsed) << name;
        // Asked of the file reader (the request stays, its bytes freed).
        ASSERT_NE(file->read_request, nullptr) << name;
        EXPECT_TRUE(file->read_request->completed) << name;
        EXPECT_EQ(file->read_request->data, nullptr) << name;
        int packed = 0, plain = 0;
        for (const tvx::AnimationChannelSet& channels : file->channel_sets) {
            packed += dynamic_cast<tvx::QuatLinearRotationControllerPacked*>(channels.rotation) != nullptr;
            plain += dynamic_cast<tvx::QuatLinearRotationController*>(channels.rotation) != nullptr &&
                     dynamic_cast<tvx::QuatLinearRotationControllerPacked*>(channels.rotation) == nullptr;
        }
        EXPECT_GT(compress ? packed : plain, 0) << name;
        EXPECT_EQ(compress ? plain : packed, 0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Compress, DemoWalkerAnimationFiles, ::testing::Values(false, true));

} // namespace
