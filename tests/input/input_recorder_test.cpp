// The input recorder: recordings written through the file system and played
// back give the recorded input frame by frame; the file's bytes; damaged
// recordings are refused with the file's name while live input goes on (a
// damaged header at the start, a damaged frame when it is due); cut
// recordings play up to their cut; a recording of any length plays.
#include "input/input_recorder.h"
#include "input/support/input_fixture.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "utility/disk_file_system.h"
#include "script/libraries/timer_manager.h"
#include "utility/virtual_file_system.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

namespace fs = std::filesystem;
using tvx::script::ScriptValue;

class RecorderTest : public test_support::TempFolderVfsTest
{
  protected:
    void TearDown() override
    {
        recorder->stop_recording();
        recorder->stop_playback();
        TempFolderVfsTest::TearDown();
    }

    ScriptValue list(std::initializer_list<InputController*> controllers)
    {
        auto* v = new tvx::script::ScriptVector(true);
        for (InputController* c : controllers)
            v->elements.emplace_back(static_cast<tvx::script::LibraryHelper*>(c));
        return ScriptValue(static_cast<tvx::script::LibraryHelper*>(v));
    }
    static void step_time() { tvx::TimerManager::instance()->game().advance(1.0f / 30.0f); }
    std::string read(const std::string& name)
    {
        std::ifstream in(root / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
    // One game frame as the input manager runs it, the controller handed the
    // recorder as the input manager hands its controllers.
    void frame(TestController& c, const std::vector<std::pair<int, float>>& values,
               const std::vector<std::pair<int, tvx::Vector3>>& axes = {})
    {
        c.set_recorder(recorder);
        recorder->playback_frame();
        c.frame(values, axes);
        recorder->record_frame();
        step_time();
    }

    InputRecorder* recorder = InputRecorder::instance(tvx::TimerManager::instance()->game());
};

struct Seen
{
    std::vector<float> values;
    std::vector<bool> pressed, released;
    tvx::Vector3 axis;
};

Seen seen(TestController& c)
{
    Seen s;
    for (int i = 0; i < c.num_buttons(); ++i) {
        s.values.push_back(c.button(i).value);
        s.pressed.push_back(c.button(i).pressed);
        s.released.push_back(c.button(i).released);
    }
    s.axis = c.axis(0).current;
    return s;
}

TEST_F(RecorderTest, PlaybackGivesTheRecordedInput)
{
    const std::vector<std::vector<std::pair<int, float>>> script = {
        {{0, 1}}, {}, {}, {{0, 0}, {2, 1}}, {{1, 0.5f}}, {}, {{2, 0}}, {}};
    TestController live(3, 1);
    recorder->start_recording("take.rec", ScriptValue(), list({&live}));
    EXPECT_TRUE(recorder->recording());
    std::vector<Seen> recorded;
    float x = 0.0f;
    for (const auto& values : script) {
        x += 0.25f;
        frame(live, values, {{0, tvx::Vector3{x, -x, 0}}});
        recorded.push_back(seen(live));
    }
    recorder->stop_recording();
    EXPECT_FALSE(recorder->recording());

    std::vector<TriggerCall> calls;
    CallLog log(calls);
    TestController played(3, 1);
    played.add_trigger_record(0, ScriptValue(&log), true);
    recorder->start_playback("take.rec", ScriptValue(), list({&played}));
    EXPECT_TRUE(recorder->playing());
    // Half a frame later than the recording: every frame's time is clearly
    // reached in its own game frame.
    tvx::TimerManager::instance()->game().advance(1.0f / 60.0f);
    for (std::size_t f = 0; f < script.size(); ++f) {
        frame(played, {{0, 0}, {1, 0}, {2, 0}}); // live input says nothing is down
        Seen s = seen(played);
        EXPECT_EQ(s.values, recorded[f].values) << f;
        EXPECT_EQ(s.pressed, recorded[f].pressed) << f;
        EXPECT_EQ(s.released, recorded[f].released) << f;
        EXPECT_FLOAT_EQ(s.axis.x, recorded[f].axis.x) << f;
    }
    played.run_triggers();
    EXPECT_EQ(calls.size(), 1u); // the recorded press fires once
    frame(played, {{0, 1}});     // the end marker: live input from this frame on
    EXPECT_FALSE(recorder->playing());
    EXPECT_EQ(played.button(0).value, 1.0f);
    played.clear_triggers();
}

TEST_F(RecorderTest, WheelPressesWithoutAValueChangeReplay)
{
    TestController live(1, 0);
    live.button(0).tracks_edges = false;
    auto wheel_frame = [&](TestController& c, bool turned) {
        c.set_recorder(recorder);
        recorder->playback_frame();
        {
            InputFrameBracket bracket(c);
            c.button(0).set_value(turned ? 1.0f : 0.0f);
            c.button(0).pressed = turned;
        }
        c.InputController::update();
        recorder->record_frame();
        step_time();
    };
    const bool turns[] = {true, true, false, true};
    std::vector<bool> recorded;
    recorder->start_recording("wheel.rec", ScriptValue(), list({&live}));
    for (bool t : turns) {
        wheel_frame(live, t);
        recorded.push_back(live.button(0).pressed);
    }
    recorder->stop_recording();
    TestController played(1, 0);
    played.button(0).tracks_edges = false;
    recorder->start_playback("wheel.rec", ScriptValue(), list({&played}));
    tvx::TimerManager::instance()->game().advance(1.0f / 60.0f);
    for (std::size_t f = 0; f < recorded.size(); ++f) {
        wheel_frame(played, false);
        EXPECT_EQ(played.button(0).pressed, recorded[f]) << f;
    }
}

TEST_F(RecorderTest, FileBytes)
{
    TestController c(1, 1);
    recorder->start_recording("bytes.rec", ScriptValue(), list({&c}));
    frame(c, {});
    recorder->stop_recording();
    std::string b = read("bytes.rec");
    // count, "test\0", frame 0: time, axis 0, -1, button 0, -1, unit block;
    // frame 1: time, -1, -1, unit block; end marker.
    std::size_t full = 4 + 5 + 4 + (4 + 24) + 4 + (4 + 20) + 4 + 40;
    std::size_t unchanged = 4 + 4 + 4 + 40;
    ASSERT_EQ(b.size(), full + unchanged + 4);
    EXPECT_EQ(b.substr(0, 9), std::string("\1\0\0\0test\0", 9));
    std::size_t button_image = 4 + 5 + 4 + 28 + 4 + 4;
    EXPECT_EQ(b.substr(button_image + 8, 4), std::string("\1\0\0\0", 4)); // tracks edges, zero padding
    float end;
    std::memcpy(&end, b.data() + b.size() - 4, 4);
    EXPECT_EQ(end, -1.0f);
    float identity_w;
    std::memcpy(&identity_w, b.data() + full - 4 * 4, 4);
    EXPECT_EQ(identity_w, 1.0f);
}

TEST_F(RecorderTest, DamagedRecordingsAreRefusedAndLiveInputGoesOn)
{
    TestController c(2, 1);
    recorder->start_recording("good.rec", ScriptValue(), list({&c}));
    frame(c, {{1, 1}});
    frame(c, {{1, 0}});
    recorder->stop_recording();
    const std::string good = read("good.rec");

    auto patch_i32 = [&](std::size_t at, std::int32_t v) {
        std::string s = good;
        std::memcpy(s.data() + at, &v, 4);
        return s;
    };
    const std::size_t first_axis_index = 4 + 5 + 4;
    const std::size_t first_button_index = first_axis_index + 28 + 4;
    // Frame 2 (button 1 up) is made due half a step in, so that it is due at
    // the second step whatever game time the clock has reached.
    const std::size_t f2 = 9 + 128 + 76;
    std::string late = patch_i32(f2 + 8, 5);
    const float half_step = 1.0f / 60.0f;
    std::memcpy(late.data() + f2, &half_step, 4);
    struct Case
    {
        const char* what;
        std::string bytes;
        int fails_at; // 0: the start refuses it; otherwise the playback step (from 1)
    };
    const std::vector<Case> cases = {
        {"axis index", patch_i32(first_axis_index, 1), 1},
        {"button index", patch_i32(first_button_index, 2), 1},
        {"huge index", patch_i32(first_button_index, 0x7FFFFFFF), 1},
        {"late button index", late, 2},
        {"count", patch_i32(0, 2), 0},
        {"huge count", patch_i32(0, -1), 0},
        {"type", std::string("\1\0\0\0tesT\0", 9) + good.substr(9), 0},
        {"not a number", patch_i32(9, 0x7FC00000), 0},
        {"empty", "", 0},
    };

    for (const auto& [what, bytes, fails_at] : cases) {
        SCOPED_TRACE(what);
        write("bad.rec", bytes);
        if (fails_at == 0) {
            try {
                recorder->start_playback("bad.rec", ScriptValue(), list({&c}));
                ADD_FAILURE() << "accepted";
            } catch (const tvx::script::TSError& e) {
                EXPECT_NE(std::string(e.what()).find("bad.rec"), std::string::npos) << e.what();
            }
            EXPECT_FALSE(recorder->playing());
        } else {
            recorder->start_playback("bad.rec", ScriptValue(), list({&c}));
            ASSERT_TRUE(recorder->playing());
            int failures = 0;
            for (int step = 1; step <= 3; ++step) {
                c.set_recorder(recorder);
                try {
                    recorder->playback_frame();
                } catch (const std::exception& e) {
                    ++failures;
                    EXPECT_EQ(step, fails_at);
                    EXPECT_NE(std::string(e.what()).find("Input recording \"bad.rec\" is damaged"),
                              std::string::npos)
                        << e.what();
                }
                // The damaged frame ends the playback in its own step: live
                // input from then on.
                EXPECT_EQ(recorder->playing(), step < fails_at) << step;
                c.frame({{0, 1}});
                EXPECT_EQ(c.button(0).down, step >= fails_at) << step;
                if (step < fails_at) {
                    EXPECT_EQ(c.button(1).value, 1.0f) << step; // the frames before it played
                }
                c.frame({{0, 0}});
                step_time();
            }
            EXPECT_EQ(failures, 1);
        }
        EXPECT_FALSE(recorder->playing());
        frame(c, {{0, 1}});
        EXPECT_TRUE(c.button(0).down);
        frame(c, {{0, 0}});
    }
    EXPECT_THROW(recorder->start_playback("missing.rec", ScriptValue(), list({&c})), tvx::script::TSError);
    EXPECT_FALSE(recorder->playing());
}

// A recording cut before its end marker (a run that ended while recording)
// plays what it holds: its whole frames, and the whole records of the frame
// the end cuts; the read that runs past its end fails once, with the
// archive's read error, in the step that makes it, and the next step gives
// the controllers back to live input. A cut header or first frame time
// fails the start.
TEST_F(RecorderTest, CutRecordingsPlayTheirWholeFramesThenFailOnce)
{
    TestController c(2, 1);
    recorder->start_recording("good.rec", ScriptValue(), list({&c}));
    frame(c, {{1, 1}});
    frame(c, {{1, 0}});
    recorder->stop_recording();
    const std::string good = read("good.rec");
    // The header, then frame 0 (time 0, every record), frame 1 (time 0,
    // button 1 down), frame 2 (one step later, button 1 up), the end marker.
    const std::size_t f0 = 9, f1 = f0 + 4 + 28 + 4 + 48 + 4 + 40, f2 = f1 + 4 + 4 + 24 + 4 + 40,
                      end = f2 + 4 + 4 + 24 + 4 + 40;
    ASSERT_EQ(good.size(), end + 4);
    // Frame 2 is due half a step in, so that it is due at the second step
    // whatever game time the clock has reached (the times are differences
    // of f32 clock readings).
    std::string recording = good;
    const float half_step = 1.0f / 60.0f;
    std::memcpy(recording.data() + f2, &half_step, 4);
    const struct
    {
        std::size_t cut;
        int fails_at; // 0: the start fails; otherwise the step (from 1)
        float button_shown; // button 1 in the failing step
    } cases[] = {
        {0, 0, 0},       {5, 0, 0},       {f0, 0, 0},      {f0 + 2, 0, 0},  // header, first time
        {f0 + 4, 1, 0},  {f1 - 1, 1, 0},                                    // inside frame 0
        {f1, 1, 0},      {f1 + 2, 1, 0},                                    // frame 1's time
        {f1 + 4, 1, 0},  {f1 + 12, 1, 0}, {f1 + 20, 1, 0},                  // before its button record
        {f1 + 32, 1, 1}, {f1 + 36, 1, 1}, {f2 - 1, 1, 1},                   // after it
        {f2, 1, 1},      {f2 + 3, 1, 1},                                    // frame 2's time
        {f2 + 4, 2, 1},  {f2 + 20, 2, 1},                                   // before its button record
        {f2 + 32, 2, 0}, {end - 1, 2, 0},                                   // after it
        {end, 2, 0},     {end + 2, 2, 0},                                   // the end marker
    };
    const std::string archive_error = "Archive::checked_read() Attempt to read past end of archive";
    for (const auto& k : cases) {
        SCOPED_TRACE("cut at " + std::to_string(k.cut));
        write("cut.rec", recording.substr(0, k.cut));
        if (k.fails_at == 0) {
            try {
                recorder->start_playback("cut.rec", ScriptValue(), list({&c}));
                ADD_FAILURE() << "started";
            } catch (const tvx::script::TSError& e) {
                EXPECT_NE(std::string(e.what()).find(archive_error), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("cut.rec"), std::string::npos) << e.what();
            }
            EXPECT_FALSE(recorder->playing());
            continue;
        }
        recorder->start_playback("cut.rec", ScriptValue(), list({&c}));
        ASSERT_TRUE(recorder->playing());
        int failures = 0;
        for (int step = 1; step <= 4; ++step) {
            c.set_recorder(recorder);
            bool failed = false;
            try {
                recorder->playback_frame();
            } catch (const std::range_error& e) {
                failed = true;
                ++failures;
                EXPECT_EQ(step, k.fails_at);
                EXPECT_NE(std::string(e.what()).find(archive_error), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("cut.rec"), std::string::npos) << e.what();
            }
            EXPECT_EQ(recorder->playing(), step <= k.fails_at) << step;
            // The live device says button 0 is down; played steps show the file.
            c.frame({{0, 1}});
            if (step <= k.fails_at) {
                EXPECT_FALSE(c.button(0).down) << step;
                if (failed) {
                    EXPECT_EQ(c.button(1).value, k.button_shown) << step;
                }
            } else {
                EXPECT_TRUE(c.button(0).down) << step;
            }
            c.frame({{0, 0}});
            step_time();
        }
        EXPECT_EQ(failures, 1);
        EXPECT_FALSE(recorder->playing());
    }
}

// Playback reads the frames from the file as their times come: a recording
// far larger than memory would hold at once plays from its start (here the
// bytes after its end marker are never reached).
TEST_F(RecorderTest, ARecordingOfAnyLengthPlays)
{
    TestController c(2, 1);
    recorder->start_recording("long.rec", ScriptValue(), list({&c}));
    frame(c, {{1, 1}});
    frame(c, {{1, 0}});
    recorder->stop_recording();
    const auto size = fs::file_size(root / "long.rec");
    fs::resize_file(root / "long.rec", (std::uintmax_t(600) << 20) + size);
    recorder->start_playback("long.rec", ScriptValue(), list({&c}));
    ASSERT_TRUE(recorder->playing());
    tvx::TimerManager::instance()->game().advance(1.0f / 60.0f);
    const float shown[] = {1.0f, 0.0f};
    for (float value : shown) {
        frame(c, {{0, 1}, {1, 0.5f}});
        EXPECT_TRUE(recorder->playing());
        EXPECT_FALSE(c.button(0).down);
        EXPECT_EQ(c.button(1).value, value);
    }
    frame(c, {{0, 1}}); // the end marker
    EXPECT_FALSE(recorder->playing());
    EXPECT_TRUE(c.button(0).down);
    fs::remove(root / "long.rec");
}

TEST_F(RecorderTest, StartsOnlyWhenIdleAndStopsOnlyTheirOwnState)
{
    TestController c(1, 0);
    recorder->start_recording("a.rec", ScriptValue(), list({&c}));
    recorder->start_playback("a.rec", ScriptValue(), list({&c}));
    EXPECT_FALSE(recorder->playing());
    recorder->stop_playback();
    EXPECT_TRUE(recorder->recording());
    recorder->stop_recording();
    recorder->start_playback("a.rec", ScriptValue(), list({&c}));
    recorder->start_recording("b.rec", ScriptValue(), list({&c}));
    EXPECT_FALSE(recorder->recording());
    EXPECT_TRUE(recorder->playing());
    recorder->stop_playback();
    // Arguments of the wrong kind.
    EXPECT_THROW(recorder->start_recording("c.rec", ScriptValue(1.0f), list({&c})), tvx::script::TSError);
    EXPECT_THROW(recorder->start_recording("c.rec", ScriptValue(), ScriptValue("x")), tvx::script::TSError);
    EXPECT_FALSE(recorder->recording());
}

TEST_F(RecorderTest, AControllerDestroyedEndsTheRecording)
{
    auto c = std::make_unique<TestController>(1, 0);
    recorder->start_recording("gone.rec", ScriptValue(), list({c.get()}));
    c.reset();
    EXPECT_FALSE(recorder->recording());
    recorder->record_frame();
    TestController other(1, 0);
    EXPECT_NO_THROW(recorder->start_playback("gone.rec", ScriptValue(), list({&other})));
}

} // namespace
