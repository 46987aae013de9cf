// The frame step's order, the clamped main step, pausing and script restarts,
// run in the process with a hand-driven clock.
#include "application/application.h"
#include "application/win32_window.h"
#include "platform/window/window.h"
#include "render/line_object.h"
#include "script/script_tc_list.h"
#include "utility/high_resolution_counter.h"
#include "script/libraries/timer_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

// One call the application made into a script. NAN marks the arguments of a call made by name
// alone. It compares equal to nothing, so a check on an argument that was never passed fails
// rather than matching some default.
struct ScriptCall
{
    std::string script;
    std::string function;
    float a = NAN;
    float b = NAN;
};

// The record shared by all scripts one fixture loads. The application makes a new script object at
// each restart, so the calls are kept out here, where those of the replaced script stay readable,
// in the order they came.
struct ScriptLog
{
    std::vector<ScriptCall> calls;
    // Runs inside the script call, after the call is logged, and may call back into the
    // application. One test uses it to queue another script from within init.
    std::function<void(const std::string& script, const std::string& function)> on_call;
    std::string fail_in; // a function name that throws
};

// Stands in for a compiled script: it runs nothing and only logs what the application asks of it.
// The path comes without an extension; the texts for the stack and the error append one.
class RecordingScript : public MainScript
{
  public:
    RecordingScript(std::string path, ScriptLog& log) : path_(std::move(path)), log_(log) {}
    void call(tvx::script::idstring name) override { record(name.str(), NAN, NAN); }
    void call(tvx::script::idstring name, float a, float b) override { record(name.str(), a, b); }
    std::string stack_trace() const override { return "\t" + path_ + ".tsf(7)\n"; }

  private:
    // Logs first, then runs the hook, then throws, so a call that fails is still found in the log.
    void record(const std::string& function, float a, float b)
    {
        log_.calls.push_back({path_, function, a, b});
        if (log_.on_call)
            log_.on_call(path_, function);
        if (function == log_.fail_in)
            throw std::runtime_error(path_ + ".tsf(7): boom");
    }
    std::string path_;
    ScriptLog& log_;
};

// A device that draws nothing and keeps what it was told. Its lists grow over the whole test and
// are not emptied per frame, so an index into them counts from the first step.
class RecordingDevice : public tvx::EmptyRenderDevice
{
  public:
    void set_viewport(float x, float y, float w, float h) override { viewports.push_back({x, y, w, h}); }
    void clear(std::uint32_t flags) override { clears.push_back(flags); }
    // Takes the counts over at present, so the statistics read after a step are those of the frame
    // just finished. The drawing counts are not reset; they stay until a test sets others.
    bool present() override
    {
        ++presents;
        presented = drawing;
        return true;
    }
    tvx::FrameStatistics last_frame_statistics() override { return presented; }
    std::vector<std::vector<float>> viewports;
    std::vector<std::uint32_t> clears;
    int presents = 0;
    // What the frame being drawn counts, and the last presented frame.
    tvx::FrameStatistics drawing;
    tvx::FrameStatistics presented;
};

class FrameStepTest : public ::testing::Test
{
  protected:
    // Builds an application without a window, file system or real clock. The order matters: the
    // World's setup reads the timer manager's instance, so the manager is made first, and the
    // script loader has to be in place before the main script starts.
    void SetUp() override
    {
        clock = std::make_unique<ManualCounterSource>();
        timer_manager = std::make_unique<tvx::TimerManager>();
        app = std::make_unique<Application>();
        app->set_timers(timer_manager.get());
        app->set_world(std::make_unique<World>("data\\textures\\world\\",
                                               tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}}));
        app->set_input(std::make_unique<Input>());
        app->set_search(std::make_unique<ScriptSearch>());
        app->create_timed_callback_lists();
        // The application takes ownership of the device and of the menu scene below; the plain
        // pointers kept here are for looking at them and hold only as long as the application
        // does.
        device = new RecordingDevice();
        app->set_render_device(std::unique_ptr<tvx::RenderDevice>(device));
        // The World is already owned through set_world, so its scene entry is filled in by hand;
        // add_scene would take ownership a second time.
        app->scenes()[tvx::script::idstring("World")].scene = app->world();
        menu = new SceneManager("data\\textures\\menu\\");
        app->add_scene(tvx::script::idstring("menu"), std::unique_ptr<SceneManager>(menu));
        // A scene of an unknown type has no object.
        app->add_scene(tvx::script::idstring("broken"), nullptr);
        // Each start of a script comes through here with the path the application built, such as
        // data\second for a script queued as "second".
        app->set_script_loader([this](const std::string& path) {
            return std::make_unique<RecordingScript>(path, log);
        });
        app->set_frame_trace([this](std::string_view step) { trace.emplace_back(step); });
        app->start_main_script("main", "main");
        // Starting the main script has already called its init. Dropping that here lets the tests
        // count only the calls they cause.
        log.calls.clear();
    }

    // One frame step after the clock moved on by `seconds`.
    bool step(double seconds)
    {
        // The clock moves before the update, so the update sees exactly this many seconds. The
        // trace is emptied and holds one step only, while the script log keeps growing across
        // steps. The result is true when the application wants to end.
        clock->advance_seconds(seconds);
        trace.clear();
        return app->update();
    }

    // Copies the matching calls in the order made. As the log covers the whole test, the second
    // frame's update is element 1, not element 0.
    std::vector<ScriptCall> calls_named(const std::string& function) const
    {
        std::vector<ScriptCall> out;
        for (const ScriptCall& call : log.calls)
            if (call.function == function)
                out.push_back(call);
        return out;
    }

    // Members are destroyed from the last to the first, so the application goes before the timer
    // manager it was given a pointer to.
    std::unique_ptr<ManualCounterSource> clock;
    std::unique_ptr<tvx::TimerManager> timer_manager;
    std::unique_ptr<Application> app;
    RecordingDevice* device = nullptr;
    SceneManager* menu = nullptr;
    ScriptLog log;
    std::vector<std::string> trace;
};

TEST_F(FrameStepTest, RunningFrameFollowsTheFixedOrder)
{
    ASSERT_FALSE(step(0.05));
    std::vector<std::string> expected = {
        "file_reader", "apply_pause",    "save_load",  "timers",           "occluders",       "input",
        "search",      "input_triggers", "deflectors", "script_update",    "timed_callbacks", "world",
        "scenes",      "video_textures", "show_sound", "physx",            "render",          "script_render",
        "present",     "sound",          "matchmaking", "network",         "deferred_releases"};
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(device->presents, 1);
    ASSERT_EQ(device->clears.size(), 1u);
    // Surface is 1, depth 2 and stencil 4, so 7 clears all three.
    EXPECT_EQ(device->clears[0], 7u);
    EXPECT_EQ(menu->update_count, 1u);
}

TEST_F(FrameStepTest, PausedFrameFollowsTheFixedOrder)
{
    // The request is applied by the step's second entry, apply_pause, so this very frame is
    // already a paused one. Compared with a running frame it drops deflectors, video_textures,
    // show_sound and physx, adds pause_videos, and calls the script's paused_update in place of
    // update.
    app->set_pause(true);
    ASSERT_FALSE(step(0.05));
    std::vector<std::string> expected = {
        "file_reader",     "apply_pause", "save_load",    "timers",         "occluders",
        "input",           "search",      "pause_videos", "input_triggers", "script_paused_update",
        "timed_callbacks", "world",       "scenes",       "render",         "script_render",
        "present",         "sound",       "matchmaking",  "network",        "deferred_releases"};
    EXPECT_EQ(trace, expected);
}

TEST_F(FrameStepTest, LongFrameIsClampedForMainButNotForWall)
{
    ASSERT_FALSE(step(0.5));
    EXPECT_FLOAT_EQ(timer_manager->wall().delta_time(), 0.5f);
    // Half a second is cut to 0.2 for the main timer and the timers that follow it, so the script
    // and the World never see the long step. The wall timer and the idle time take the full 0.5.
    EXPECT_FLOAT_EQ(timer_manager->main().delta_time(), 0.2f);
    EXPECT_FLOAT_EQ(timer_manager->pausable().delta_time(), 0.2f);
    EXPECT_FLOAT_EQ(timer_manager->game().delta_time(), 0.2f);
    EXPECT_FLOAT_EQ(app->frame_state().idle_time, 0.5f);
    auto updates = calls_named("update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_FLOAT_EQ(updates[0].a, 0.2f); // game time
    EXPECT_FLOAT_EQ(updates[0].b, 0.2f); // game step
    EXPECT_FLOAT_EQ(app->tc_running()->time(), 0.2f);
    EXPECT_FLOAT_EQ(app->world()->last_step, 0.2f);

    ASSERT_FALSE(step(0.1));
    updates = calls_named("update");
    ASSERT_EQ(updates.size(), 2u);
    // 0.1 is below the limit and passes whole: game time is 0.2 + 0.1 = 0.3, while idle time is
    // 0.5 + 0.1 = 0.6.
    EXPECT_NEAR(updates[1].a, 0.3f, 1e-6);
    EXPECT_NEAR(updates[1].b, 0.1f, 1e-6);
    EXPECT_NEAR(app->frame_state().idle_time, 0.6f, 1e-6);
}

TEST_F(FrameStepTest, PausedFrameStopsGameTimeAndPassesMainTime)
{
    ASSERT_FALSE(step(0.1));
    app->set_pause(true);
    ASSERT_FALSE(step(0.1));
    EXPECT_TRUE(app->is_paused());
    EXPECT_FLOAT_EQ(timer_manager->game().delta_time(), 0.0f);
    EXPECT_NEAR(timer_manager->game().time(), 0.1f, 1e-6);
    auto paused_updates = calls_named("paused_update");
    ASSERT_EQ(paused_updates.size(), 1u);
    EXPECT_NEAR(paused_updates[0].a, 0.2f, 1e-6); // main time
    EXPECT_NEAR(paused_updates[0].b, 0.1f, 1e-6); // main step
    EXPECT_EQ(calls_named("update").size(), 1u);
    // The World is still updated in a paused frame, but with a step of zero.
    EXPECT_FLOAT_EQ(app->world()->last_step, 0.0f);
    // The running list has the game step of the first frame only, the paused
    // list the main step of the second, and the third list both.
    EXPECT_NEAR(app->tc_running()->time(), 0.1f, 1e-6);
    EXPECT_NEAR(app->tc_paused()->time(), 0.1f, 1e-6);
    EXPECT_NEAR(app->tc_both()->time(), 0.2f, 1e-6);

    // Resuming lets the game timers run again.
    app->set_pause(false);
    ASSERT_FALSE(step(0.1));
    // The step is 0.1 and not 0.2: the time spent paused is not made up afterwards.
    EXPECT_NEAR(timer_manager->game().delta_time(), 0.1f, 1e-6);
}

TEST_F(FrameStepTest, QuitEndsTheNextStepBeforeAnythingElse)
{
    app->quit();
    EXPECT_TRUE(step(0.1));
    // The step stops after its first entry, before pausing, timers or scripts are touched.
    EXPECT_EQ(trace, std::vector<std::string>{"file_reader"});
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(FrameStepTest, OnlyTheLastQueuedScriptStartsAndItsExecRunsInTheSameStep)
{
    app->exec("first", "");
    app->exec("second", "level1");
    // The check on the script's name keeps this to one restart; without it the third script's init
    // would queue a script again.
    log.on_call = [this](const std::string& script, const std::string& function) {
        // The started script's init queues a third one.
        if (function == "init" && script.ends_with("second"))
            app->exec("third", "level1");
    };
    ASSERT_FALSE(step(0.1));
    // "first" was overwritten in the queue before the step and never loads. "second" gets its init
    // but no update, because the script it queued replaces it before the step reaches
    // script_update.
    auto inits = calls_named("init");
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0].script, "data\\second");
    EXPECT_EQ(inits[1].script, "data\\third");
    EXPECT_EQ(app->frame_state().main_script_name, "third");
    // The restart reset the timers before they advanced in this step.
    EXPECT_NEAR(timer_manager->main().time(), 0.1f, 1e-6);
    auto updates = calls_named("update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].script, "data\\third");
}

TEST_F(FrameStepTest, StartingWhilePausedLeavesTheApplicationRunning)
{
    app->set_pause(true);
    // The step is needed for the pause to reach the timers; set_pause alone only leaves a request.
    ASSERT_FALSE(step(0.1));
    ASSERT_TRUE(timer_manager->pausable().is_paused());
    app->start_main_script("main", "main");
    EXPECT_FALSE(app->is_paused());
    // The request has to be cleared along with the state, or the next step's apply_pause would
    // pause the new script again.
    EXPECT_FALSE(app->frame_state().requested_pause);
    EXPECT_FALSE(timer_manager->pausable().is_paused());
    EXPECT_FALSE(timer_manager->game_animation().is_paused());
    EXPECT_EQ(app->frame_state().frame_counter, 0u);
}

TEST_F(FrameStepTest, FrameStatisticsAreTheLastPresentedFramesCounts)
{
    device->drawing = {12, 340, 5};
    ASSERT_FALSE(step(0.1));
    EXPECT_EQ(app->batch_count(), 12);
    EXPECT_EQ(app->triangle_count(), 340);
    EXPECT_EQ(app->texture_switches(), 5);
    device->drawing = {3, 0, 1};
    ASSERT_FALSE(step(0.1));
    EXPECT_EQ(app->batch_count(), 3);
    EXPECT_EQ(app->triangle_count(), 0);
    EXPECT_EQ(app->texture_switches(), 1);
    // Counts beyond a script integer read as the largest one.
    device->drawing = {0xFFFFFFFFu, 0x80000000u, 7};
    ASSERT_FALSE(step(0.1));
    // 0xFFFFFFFF is 4294967295 and 0x80000000 is 2147483648, one more than the largest signed
    // 32-bit value. Both are held at 2147483647 instead of turning negative.
    EXPECT_EQ(app->batch_count(), 2147483647);
    EXPECT_EQ(app->triangle_count(), 2147483647);
}

// The rate is frames divided by wall seconds, cut to a whole number, once at least a second has
// gathered. Four steps of 0.25 give 4, eight of 0.125 give 8, and one of 3.0 gives 1/3, read as 0.
// The steps are exact in binary, so the sums reach 1.0 without rounding.
TEST_F(FrameStepTest, FrameRateIsTakenOnceASecondOfWallTime)
{
    // Steps of the wall clock per frame, and the rate read after each.
    const struct
    {
        double step;
        int fps;
    } frames[] = {
        // 0 until a second has gone by.
        {0.25, 0},
        {0.25, 0},
        {0.25, 0},
        {0.25, 4},
        // Then kept for the next second.
        {0.125, 4},
        {0.125, 4},
        {0.125, 4},
        {0.125, 4},
        {0.125, 4},
        {0.125, 4},
        {0.125, 4},
        {0.125, 8},
        // A frame of three seconds: a third of a frame a second.
        {3.0, 0},
        // Paused frames count as well.
        {0.5, 0},
        {0.5, 2},
    };
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        // Row 13 is the first of the two half-second frames at the end; those two run paused and
        // still give 2.
        if (i == 13)
            app->set_pause(true);
        ASSERT_FALSE(step(frames[i].step));
        EXPECT_EQ(app->fps(), frames[i].fps) << "frame " << i;
    }
}

// The cameras and shakes of every view port run on the application's
// "game" timer, whichever timers it was handed.
TEST_F(FrameStepTest, ViewPortCamerasRunOnTheApplicationsGameTimer)
{
    for (ApplicationViewPort* port :
         {app->create_world_viewport(0, 0, 1, 1), app->create_scene_viewport(0, 0, 0.5f, 0.5f)}) {
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->director().default_timer(), &timer_manager->game());
    }
}

TEST_F(FrameStepTest, LetterboxAndWidescreenZoom)
{
    app->set_view_mode(1);
    ASSERT_FALSE(step(0.1));
    ASSERT_EQ(device->viewports.size(), 2u);
    EXPECT_EQ(device->viewports[0], (std::vector<float>{0, 0, 1, 1}));
    // The picture sits between two bars of an eighth of the height each: 0.125 + 0.75 + 0.125 = 1.
    // The full viewport is set before it.
    EXPECT_EQ(device->viewports[1], (std::vector<float>{0, 0.125f, 1, 0.75f}));
    EXPECT_EQ(app->render_settings().horizontal_view_scale, 1.1666666f);
    EXPECT_EQ(app->render_settings().vertical_view_scale, 1.1428572f);

    app->set_view_mode(0);
    ASSERT_FALSE(step(0.1));
    // Leaving the mode has to put the scales back to 1, not merely stop setting them.
    EXPECT_EQ(app->render_settings().horizontal_view_scale, 1.0f);
    EXPECT_EQ(app->render_settings().vertical_view_scale, 1.0f);
}

TEST_F(FrameStepTest, ScriptErrorLeavesTheLoopWithTheScriptStackRecorded)
{
    log.fail_in = "update";
    try {
        app->run();
        FAIL() << "run returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "data\\main.tsf(7): boom");
    }
    // The error reaches the caller of run with its own message, and the stack is kept apart from
    // it, with its tab and line end as the script gave them.
    EXPECT_EQ(app->script_stack_text(), "\tdata\\main.tsf(7)\n");
}

TEST_F(FrameStepTest, ExecAndPauseRequestsTakeEffectAtTheNextStep)
{
    app->exec("a", "");
    EXPECT_EQ(app->frame_state().queued_context, "a");
    app->set_pause(true);
    EXPECT_FALSE(app->is_paused());
    ASSERT_FALSE(step(0.1));
    // The pause was applied first, then the queued restart unpaused again.
    EXPECT_FALSE(app->is_paused());
    EXPECT_FALSE(timer_manager->pausable().is_paused());
    // The new script gets update and not paused_update in the same step, since the restart undid
    // the pause before the script's turn came.
    EXPECT_EQ(calls_named("update").size(), 1u);
    EXPECT_EQ(app->running(), "a");
    ASSERT_EQ(calls_named("init").size(), 1u);
    EXPECT_EQ(calls_named("init")[0].script, "data\\a");
}

TEST_F(FrameStepTest, WindowInputIsHandedOverAndClosingQuits)
{
    tvx::Win32Window window("PELM", 320, 240);
    app->set_window(&window);
    plat::WindowEvent text;
    text.kind = plat::WindowEvent::Kind::text;
    text.text = "ab";
    window.handle_event(text);
    plat::WindowEvent key;
    key.kind = plat::WindowEvent::Kind::key;
    key.key = plat::WindowEvent::Key::up;
    window.handle_event(key);
    key.key = plat::WindowEvent::Key::down;
    window.handle_event(key);
    plat::WindowEvent activation;
    activation.kind = plat::WindowEvent::Kind::activation;
    window.handle_event(activation);

    ASSERT_FALSE(step(0.1));
    EXPECT_EQ(app->input()->text, "ab");
    // Text is handed over all at once, but edit keys go one per step: "up" now, "down" in the
    // next, and none in the third.
    EXPECT_EQ(app->input()->edit_key.str(), "up");
    EXPECT_EQ(app->input()->unacquire_count, 1);
    // The flag is taken back once handled, so one activation lets go of the input devices once and
    // not in each later frame.
    EXPECT_FALSE(window.activation_changed);
    ASSERT_FALSE(step(0.1));
    EXPECT_EQ(app->input()->text, "");
    EXPECT_EQ(app->input()->edit_key.str(), "down");
    ASSERT_FALSE(step(0.1));
    EXPECT_TRUE(app->input()->edit_key.empty());

    plat::WindowEvent close;
    close.kind = plat::WindowEvent::Kind::close;
    window.handle_event(close);
    EXPECT_TRUE(step(0.1));
    // Closing is noticed while messages are pumped, so this step gets one entry further than after
    // a direct quit, yet still ends before the pause and the scripts.
    EXPECT_EQ(trace, (std::vector<std::string>{"file_reader", "pump_messages"}));
    // The window is a local and goes before the fixture's application, which must not keep a
    // pointer to it.
    app->set_window(nullptr);
}

TEST(SceneFlags, ClearAndViewportWords)
{
    // Unknown words add nothing: surface 1 and stencil 4 make 5.
    EXPECT_EQ(parse_clear_flags("surface|bogus|stencil"), 5u);
    EXPECT_EQ(parse_clear_flags("surface|depth"), 3u);
    EXPECT_EQ(parse_clear_flags(""), 0u);
    // "stelvane" alone gives one type and the pair gives three, so "default" stands for more than
    // one.
    EXPECT_EQ(viewport_types_of_flags(parse_viewport_flags("default|stelvane")).size(), 3u);
    EXPECT_EQ(viewport_types_of_flags(parse_viewport_flags("stelvane")),
              std::vector<std::uint32_t>{stelvane_viewport_class_id});
}

TEST_F(FrameStepTest, DebugLinesAreEmptiedEachRunningFrameAndKeptWhilePaused)
{
    // The application's lists are the render system's line objects, which
    // sound, units and cameras draw into too.
    std::vector<tvx::LineObject3D*> lists;
    for (std::size_t i = 0; i < Application::debug_line_list_count; ++i) {
        lists.push_back(&Application::line_object(Application::DebugLineList(i)));
        EXPECT_EQ(lists.back(), tvx::global_line_object(std::uint32_t(i)));
    }
    const auto draw_one_line_each = [&] {
        for (tvx::LineObject3D* lines : lists)
            lines->add_line({0, 0, 0}, {1, 0, 0}, 0xFFFFFFFF);
    };
    // The state of each list after a step, indexed by its DebugLineList value.
    struct Expected
    {
        std::size_t lines[Application::debug_line_list_count];
        bool enabled[Application::debug_line_list_count];
    };
    // Two vertices a line; the kept list gains one line a frame.
    const struct
    {
        bool paused;
        Expected after;
    } frames[] = {
        {false, {{0, 0, 2, 0, 0}, {true, true, true, true, true}}},
        {false, {{0, 0, 4, 0, 0}, {true, true, true, true, true}}},
        {true, {{2, 2, 6, 0, 0}, {false, false, true, true, true}}},
        {false, {{0, 0, 8, 0, 0}, {true, true, true, true, true}}},
    };
    for (const auto& frame : frames) {
        // Every list gets its line before the step, so an empty list afterwards shows that the
        // step cleared it. In the paused frame lists 0 and 1 keep their line but are disabled,
        // while lists 3 and 4 are emptied as usual. List 2 is never cleared and goes 2, 4, 6, 8.
        draw_one_line_each();
        app->set_pause(frame.paused);
        ASSERT_FALSE(step(0.05));
        for (std::size_t i = 0; i < Application::debug_line_list_count; ++i) {
            SCOPED_TRACE(testing::Message() << "list " << i << ", paused " << frame.paused);
            EXPECT_EQ(lists[i]->vertices().size(), frame.after.lines[i]);
            EXPECT_EQ(lists[i]->enabled, frame.after.enabled[i]);
        }
    }
    // The lists are global and outlive the application. Left alone, list 2 would carry its 8
    // vertices into whatever test runs next in this process.
    for (tvx::LineObject3D* lines : lists) {
        lines->clear();
        lines->enabled = true;
    }
}

} // namespace
