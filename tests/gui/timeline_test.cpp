/*
 * Plays small reels whose actions write their frame number to a log, then compares the log, the
 * current frame and the playing flag with what is expected. A player has to be started first,
 * which runs frame 0; an update then takes the given number of steps. Two tables cover jumps,
 * targets and direction, and single tests cover an empty reel, actions that drive or destroy their
 * own player, and the largest frame number. The player and the actions hold plain pointers to the
 * reel and the log, which must outlive the playback.
 */
#include "gui/timeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using gui::ReelPlayer;
using tvx::script::idstring;

// An action that notes the frame it belongs to each time it runs, and may
// call back into the test (to drive the player from inside a frame).
class NotingAction : public gui::FrameAction
{
  public:
    NotingAction(std::vector<int>* log, int frame, std::function<void()> extra = {})
        : log_(log), frame_(frame), extra_(std::move(extra))
    {
    }
    void run(const gui::ActionContext&) override
    {
        // The frame is noted before the callback runs, so it is in the log even if the callback
        // destroys the player.
        log_->push_back(frame_);
        if (extra_)
            extra_();
    }
    // A copy shares the log pointer, so clones write to the same log as the original.
    std::unique_ptr<gui::FrameAction> clone() const override { return std::make_unique<NotingAction>(*this); }

  private:
    // Not owned; the test keeps the log alive for as long as actions can run.
    std::vector<int>* log_;
    int frame_;
    std::function<void()> extra_;
};

struct TimelineReel
{
    explicit TimelineReel(int frames)
    {
        for (int i = 0; i < frames; ++i) {
            reel.frames.push_back(std::make_unique<gui::Frame>());
            reel.frames.back()->actions.push_back(std::make_unique<NotingAction>(&log, i));
        }
        // One label that leads to a frame, and one with the frame number -1, which the player is
        // expected to ignore like an unknown label.
        reel.labels[idstring("two")] = 2;
        reel.labels[idstring("nowhere")] = -1;
    }
    gui::Reel reel;
    std::vector<int> log;
};

// One case: the player is started (frame 0 runs), `setup` drives it, then
// it takes `frames` steps; the frames whose actions ran after the start,
// the current frame and the playing flag are checked.
struct PlayerCase
{
    const char* name;
    int reel_frames;
    // May call update itself. The frames run that way count too, as the log is emptied before the
    // setup and not after it.
    std::function<void(ReelPlayer&)> setup;
    int frames;
    std::vector<int> ran;
    // Can lie outside the reel: the position keeps moving past either end, only without running
    // actions.
    int current;
    bool playing;
};


// A goto is carried out by the next step and uses it up. Going to frame 7 in a reel of 3 lands on
// 7 and then moves to 8, running nothing. A target is met only by arriving there, so playing
// forward from 0 to 0 never pauses. Playing back from 3 takes four steps, 3, 2, 1 and 0, and the
// fifth finds the player paused.
const std::vector<PlayerCase>& player_cases()
{
    static const std::vector<PlayerCase> cases = {
        {"free play runs past the end without actions", 3, [](ReelPlayer&) {}, 5, {1, 2}, 5, true},
        {"zero frames take no step", 3, [](ReelPlayer&) {}, 0, {}, 0, true},
        {"three counted frames take three steps", 6, [](ReelPlayer&) {}, 3, {1, 2, 3}, 3, true},
        {"goto while paused runs the frame and stays", 5,
         [](ReelPlayer& p) {
             p.pause();
             p.goto_frame(2);
         },
         3, {2}, 2, false},
        {"goto while playing jumps, then advances", 5, [](ReelPlayer& p) { p.goto_frame(2); }, 2, {2, 3}, 3, true},
        {"goto the current frame runs it again", 5,
         [](ReelPlayer& p) {
             p.pause();
             p.goto_frame(0);
         },
         1, {0}, 0, false},
        {"goto outside the reel runs nothing", 3, [](ReelPlayer& p) { p.goto_frame(7); }, 2, {}, 8, true},
        {"goto a label", 5,
         [](ReelPlayer& p) {
             p.pause();
             p.goto_label(idstring("two"));
         },
         1, {2}, 2, false},
        {"unknown and -1 labels are ignored", 5,
         [](ReelPlayer& p) {
             p.pause();
             p.goto_label(idstring("missing"));
             p.goto_label(idstring("nowhere"));
             p.play_to_label(idstring("missing"));
         },
         2, {}, 0, false},
        {"play to frame 4 pauses there", 8, [](ReelPlayer& p) { p.play_to_frame(4); }, 6, {1, 2, 3, 4}, 4, false},
        {"play to a label", 8, [](ReelPlayer& p) { p.play_to_label(idstring("two")); }, 4, {1, 2}, 2, false},
        {"a target behind is never reached", 8,
         [](ReelPlayer& p) {
             p.play_to_frame(0);
         },
         3, {1, 2, 3}, 3, true},
        {"play back to frame 0 from 3", 8,
         [](ReelPlayer& p) {
             p.pause();
             p.goto_frame(3);
             p.play_back_to_frame(0);
         },
         5, {3, 2, 1, 0}, 0, false},
        {"backwards below 0 runs nothing", 3, [](ReelPlayer& p) { p.play(true); }, 2, {}, -2, true},
        {"pause stops advancing", 3, [](ReelPlayer& p) { p.pause(); }, 4, {}, 0, false},
        {"rewind while playing keeps playing", 5,
         [](ReelPlayer& p) {
             p.update(3);
             p.rewind();
         },
         2, {1, 2, 3, 0, 1}, 1, true},
        {"goto clears a play-to but keeps playing", 9,
         [](ReelPlayer& p) {
             p.play_to_frame(2);
             p.goto_frame(5);
         },
         2, {5, 6}, 6, true},
    };
    return cases;
}

TEST(ReelPlayerTest, StepsAsTheTableSays)
{
    for (const PlayerCase& c : player_cases()) {
        TimelineReel fixture(c.reel_frames);
        ReelPlayer player(&fixture.reel, {});
        player.start();
        // Starting runs frame 0 and nothing else. That entry is then cleared, so the table lists
        // only later frames.
        ASSERT_EQ(fixture.log, std::vector<int>{0}) << c.name;
        fixture.log.clear();
        c.setup(player);
        player.update(c.frames);
        EXPECT_EQ(fixture.log, c.ran) << c.name;
        EXPECT_EQ(player.current_frame(), c.current) << c.name;
        EXPECT_EQ(player.playing(), c.playing) << c.name;
    }
}

TEST(ReelPlayerTest, PlayFramesCountsFromTheCurrentFrame)
{
    struct Case
    {
        // Negative counts play backwards. The target is the current frame plus the count, so from
        // 5 a count of -2 aims at 3.
        int count;
        std::vector<int> ran;
        int current;
        bool playing;
    };
    // From frame 5: -2 plays back through 4 and 3; 2 pauses on 7; 0 plays
    // backwards toward 5, which it has already left.
    const std::vector<Case> cases = {
        {-2, {4, 3}, 3, false},
        {2, {6, 7}, 7, false},
        {0, {4, 3, 2}, 2, true},
    };
    for (const Case& c : cases) {
        TimelineReel fixture(10);
        ReelPlayer player(&fixture.reel, {});
        player.start();
        player.update(5);
        fixture.log.clear();
        player.play_frames(c.count);
        // One step more than a count of 2 or -2 needs, which shows that the player really stays on
        // its target.
        player.update(3);
        EXPECT_EQ(fixture.log, c.ran) << c.count;
        EXPECT_EQ(player.current_frame(), c.current) << c.count;
        EXPECT_EQ(player.playing(), c.playing) << c.count;
    }
}

TEST(ReelPlayerTest, StartOfAnEmptyReelRunsNothing)
{
    gui::Reel empty;
    ReelPlayer player(&empty, {});
    player.start();
    // No frame exists to run, yet the position still advances by one for each step.
    player.update(2);
    EXPECT_EQ(player.current_frame(), 2);
}

TEST(ReelPlayerTest, AnActionsRequestTakesEffectAtTheNextStepOfTheSameUpdate)
{
    // Frame 2 sends the player back to 1: within one update of 4 frames the
    // player enters 1, 2, then 1 and 2 again.
    gui::Reel reel;
    std::vector<int> log;
    std::unique_ptr<ReelPlayer> player;
    for (int i = 0; i < 4; ++i) {
        reel.frames.push_back(std::make_unique<gui::Frame>());
        std::function<void()> extra;
        // Captures the pointer by reference, since the player is created only after the loop. That
        // works because start runs frame 0 alone, and this callback waits for frame 2.
        if (i == 2)
            extra = [&] { player->goto_frame(1); };
        reel.frames.back()->actions.push_back(std::make_unique<NotingAction>(&log, i, extra));
    }
    player = std::make_unique<ReelPlayer>(&reel, gui::ActionContext{});
    player->start();
    log.clear();
    // The request made in frame 2 replaces the advance to 3, so the third step enters 1 and the
    // fourth enters 2.
    player->update(4);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 1, 2}));
}

TEST(ReelPlayerTest, AFrameThatDestroysItsPlayerEndsTheSteps)
{
    // Frame 1 deletes the player; its second action and the remaining steps
    // never run.
    gui::Reel reel;
    std::vector<int> log;
    std::unique_ptr<ReelPlayer> player;
    for (int i = 0; i < 3; ++i)
        reel.frames.push_back(std::make_unique<gui::Frame>());
    // Destroys the player while its update is still running, so update must not touch the player
    // once the action returns. The reel owns the actions, so the running one survives.
    reel.frames[1]->actions.push_back(std::make_unique<NotingAction>(&log, 1, [&] { player.reset(); }));
    reel.frames[1]->actions.push_back(std::make_unique<NotingAction>(&log, 100));
    reel.frames[2]->actions.push_back(std::make_unique<NotingAction>(&log, 2));
    player = std::make_unique<ReelPlayer>(&reel, gui::ActionContext{});
    player->start();
    player->update(3);
    // Neither 100, the second action of the same frame, nor 2 from the next frame may appear.
    EXPECT_EQ(log, std::vector<int>{1});
    EXPECT_EQ(player, nullptr);
}

TEST(ReelPlayerTest, FrameNumbersSaturateInsteadOfOverflowing)
{
    gui::Reel empty;
    ReelPlayer player(&empty, {});
    player.start();
    // One below the largest 32-bit int. The first step lands there, the second reaches 2147483647,
    // and the third has to stay.
    player.goto_frame(2147483646);
    player.update(3);
    EXPECT_EQ(player.current_frame(), 2147483647);
    // Adding 5 to the current frame would overflow, so the target stops at the largest value as
    // well.
    player.play_frames(5);
    EXPECT_EQ(player.target_frame(), 2147483647);
}

} // namespace
