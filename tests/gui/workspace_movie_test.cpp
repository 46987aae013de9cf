// A workspace with movies: the pending and shown slots, stop, hiding, and
// the input pass that needs a shown movie (presses, held repeats under the
// workspace's timer, a mouse axis moving the pointer).

#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/movie.h"
#include "gui/timeline.h"
#include "gui/workspace.h"
#include "input/input.h"
#include "input/input_controller.h"
#include "input/virtual_controller.h"
#include "script/libraries/timer_manager.h"
#include "support/workspace_fixture.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using gui::Movie;
using gui::Workspace;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// A controller whose buttons and mouse axis the test sets frame by frame.
class SteppedController : public tvx::InputController
{
  public:
    SteppedController()
    {
        buttons().resize(2);
        set_button_name(0, idstring("a"));
        set_button_name(1, idstring("b"));
        axes().resize(1);
        set_axis_name(0, idstring("mouse"));
    }
    std::string type() override { return "fake"; }
    std::string name() override { return "Stepped"; }
    void update() override {}

    // This frame's state: the buttons held (a press when newly held).
    void hold(std::vector<int> held)
    {
        begin_frame();
        for (int i = 0; i < num_buttons(); ++i)
            button(i).set_value(std::find(held.begin(), held.end(), i) != held.end() ? 1.0f : 0.0f);
        build_button_lists();
    }
    ScriptValue value() { return ScriptValue(static_cast<tvx::script::LibraryHelper*>(this)); }
};

class WorkspaceMovieTest : public gui_test::GuiFixture
{
  protected:
    WorkspaceMovieTest()
    {
        gui::workspace_services().input = [this] { return &input; };
        // Ten empty frames.
        tvx::XMLDocument document;
        document.parse_memory("<movie name='ws_movie'><frame/><frame/><frame/><frame/><frame/>"
                              "<frame/><frame/><frame/><frame/><frame/></movie>");
        GuiDefinitionDatabase::instance().add_movie(document);
        workspace = timed(root->create_screen_workspace(0, 0, 1, 1));
    }
    ~WorkspaceMovieTest() override { root.reset(); }

    Movie* play() { return workspace->play(idstring("ws_movie")); }
    static ScriptValue value_of(Movie* movie) { return ScriptValue(static_cast<tvx::script::LibraryHelper*>(movie)); }

    tvx::Input input{nullptr};
    SteppedController controller;
    Workspace* workspace = nullptr;
};

TEST_F(WorkspaceMovieTest, APlayedMovieWaitsForTheNextUpdate)
{
    Movie* first = play();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(workspace->has_movie());
    EXPECT_EQ(workspace->movie(), nullptr);
    EXPECT_EQ(workspace->pending_movie(), first);
    frame();
    EXPECT_EQ(workspace->movie(), first);
    EXPECT_EQ(workspace->pending_movie(), nullptr);
    EXPECT_EQ(first->player()->current_frame(), 0);

    // A second and third play before the update: the second is deleted
    // unseen, the shown one stays until the update.
    const ScriptValue first_value = value_of(first);
    Movie* second = play();
    const ScriptValue second_value = value_of(second);
    Movie* third = play();
    EXPECT_FALSE(second_value.to_boolean());
    EXPECT_EQ(workspace->movie(), first);
    EXPECT_EQ(workspace->script_movie().to_boolean(), true);
    frame();
    EXPECT_EQ(workspace->movie(), third);
    EXPECT_FALSE(first_value.to_boolean());
}

TEST_F(WorkspaceMovieTest, StopAndMovieChangesDropQueuedCallbacks)
{
    gui_test::CallbackRecorder recorder;
    Movie* shown = play();
    frame();
    // A play and a stop in one frame: the new movie is shown, the stop is
    // cleared without effect; the callbacks of the old movie are dropped.
    gui_test::queue_note(*workspace, recorder, 1);
    Movie* next = play();
    workspace->stop();
    frame();
    EXPECT_EQ(workspace->movie(), next);
    EXPECT_TRUE(recorder.notes.empty());
    (void)shown;
    frame();
    EXPECT_EQ(workspace->movie(), next);
    // A stop alone deletes the shown movie at the next update.
    gui_test::queue_note(*workspace, recorder, 2);
    const ScriptValue next_value = value_of(next);
    workspace->stop();
    frame();
    EXPECT_FALSE(workspace->has_movie());
    EXPECT_FALSE(next_value.to_boolean());
    EXPECT_TRUE(recorder.notes.empty());
}

TEST_F(WorkspaceMovieTest, AHiddenWorkspaceKeepsItsFrameAndGoesOnWhenShown)
{
    Movie* movie = play();
    frame();
    frame();
    EXPECT_EQ(movie->player()->current_frame(), 1);
    workspace->hide();
    frame();
    frame();
    EXPECT_EQ(movie->player()->current_frame(), 1);
    EXPECT_EQ(workspace->idle_updates(), 4);
    workspace->show();
    frame();
    EXPECT_EQ(movie->player()->current_frame(), 2);
}

TEST_F(WorkspaceMovieTest, AMovieStepsOncePerUpdateAtMost)
{
    Movie* movie = play();
    frame(0.1f); // 2 ticks
    EXPECT_EQ(movie->player()->current_frame(), 2);
    // A second render pass in the same update does not step again.
    root->render(device);
    EXPECT_EQ(movie->player()->current_frame(), 2);
}

// Held buttons repeat on workspace updates: first when more than the delay
// has passed since the press, then whenever more than the interval has
// passed since the last repeat. Steps of 1/8 s keep the times exact.
TEST_F(WorkspaceMovieTest, HeldButtonsRepeatAfterTheDelayAndThenEveryInterval)
{
    struct Case
    {
        const char* name;
        std::function<void(Workspace&)> settings;
        std::vector<int> repeats; // frames (1 = the press) that repeat button a
    };
    const std::vector<Case> cases = {
        {"default 0.5 then 0.2", [](Workspace&) {}, {6, 8, 10, 12}},
        {"own default", [](Workspace& w) { w.set_button_repeat(0.25f, 0.25f); }, {4, 7, 10}},
        {"per button", [](Workspace& w) { w.set_button_repeat_for(idstring("a"), 1.0f, 0.1f); }, {10, 11, 12}},
        {"another button's setting does not count",
         [](Workspace& w) { w.set_button_repeat_for(idstring("b"), 0.0f, 0.0f); }, {6, 8, 10, 12}},
    };
    for (const Case& c : cases) {
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        workspace = timed(root->create_screen_workspace(0, 0, 1, 1));
        c.settings(*workspace);
        play();
        workspace->connect_controller({controller.value()});
        controller.hold({});
        frame(0.125f);
        std::vector<int> repeats;
        float last_repeat = -1.0f;
        for (int f = 1; f <= 12; ++f) {
            controller.hold({0});
            frame(0.125f);
            const auto& times = workspace->links()[0].button_times[0];
            if (f == 1) {
                EXPECT_EQ(times.first, times.second) << c.name;
            } else if (times.second != last_repeat) {
                repeats.push_back(f);
            }
            last_repeat = times.second;
        }
        EXPECT_EQ(repeats, c.repeats) << c.name;
    }
}

TEST_F(WorkspaceMovieTest, TheMouseAxisMovesThePointerByWorkspaceUnits)
{
    struct Case
    {
        const char* name;
        float speed;
        float acceleration;
        float per_update;
    };
    // d = s v (1 + 100 a |s v|)
    const std::vector<Case> cases = {
        {"speed 1", 1.0f, 0.0f, 0.01f},
        {"speed 2", 2.0f, 0.0f, 0.02f},
        {"accelerated", 1.0f, 1.0f, 0.02f},
    };
    for (const Case& c : cases) {
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        workspace = timed(root->create_workspace({0, 0, 10}, {1, 0, 0}, {0, 1, 0}));
        workspace->clear_mouse_clamp();
        Movie* movie = play();
        workspace->connect_mouse(&controller, c.speed, c.acceleration);
        EXPECT_TRUE(workspace->mouse_mode()) << c.name;
        frame();
        controller.axis(0).current = {0.01f, 0.0f, 0.0f};
        const float before = workspace->mouse_pos_local().x;
        frame();
        frame();
        EXPECT_NEAR(workspace->mouse_pos_local().x - before, 2 * c.per_update, 1e-5f) << c.name;
        // The movie heard where the pointer went.
        EXPECT_NEAR(movie->button_group()->pointer_position().x, workspace->mouse_pos().x, 1e-6f) << c.name;
        controller.axis(0).current = {0.0f, 0.0f, 0.0f};
    }
}

TEST_F(WorkspaceMovieTest, AControllerDestroyedElsewhereIsSkipped)
{
    play();
    auto gone = std::make_unique<SteppedController>();
    workspace->connect_controller({gone->value()});
    workspace->connect_controller({controller.value()});
    frame();
    gone->hold({0});
    gone.reset();
    controller.hold({1});
    frame();
    // The dead link stays, reads as no controller, and the pass goes on to
    // the next link.
    ASSERT_EQ(workspace->links().size(), 2u);
    EXPECT_EQ(workspace->controller(0), nullptr);
    EXPECT_EQ(workspace->controller(1), &controller);
    EXPECT_NE(workspace->links()[1].button_times[1].first, 0.0f);
    workspace->disconnect_controller(&controller);
    EXPECT_EQ(workspace->links().size(), 1u);
}

TEST_F(WorkspaceMovieTest, TheMouseModeReachesShownAndPendingMovies)
{
    Movie* shown = play();
    frame();
    Movie* pending = play();
    workspace->set_mouse_mode(true);
    EXPECT_TRUE(shown->button_group()->pointer_mode());
    EXPECT_TRUE(pending->button_group()->pointer_mode());
    workspace->set_mouse_pos_local({0.5f, 0.25f, 0});
    EXPECT_EQ(shown->button_group()->pointer_position().x, workspace->mouse_pos().x);
    EXPECT_EQ(pending->button_group()->pointer_position().y, workspace->mouse_pos().y);
}

// A pad's digital pad reaches the movie's buttons through the workspace's
// GUI virtual controller: pushing it down moves the focus down.
TEST_F(WorkspaceMovieTest, APadPressReachesTheMoviesButtons)
{
    tvx::XMLDocument document;
    document.parse_memory("<movie name='ws_buttons'><button name='top' at='0 0'/><button name='under' at='0 10'/>"
                          "<frame><trigger_slot object='top' slot='show'/><trigger_slot object='under' slot='show'/>"
                          "</frame></movie>");
    GuiDefinitionDatabase::instance().add_movie(document);
    // A pad of the emulated kind, without buttons of its own: its digital
    // pad alone drives the wrapper's direction buttons.
    class EmulatedPad : public SteppedController
    {
      public:
        std::string name() override { return "Emulated Xbox Controller"; }
    } emulated;
    emulated.axes().resize(3);
    emulated.set_axis_name(2, idstring("digital"));
    Movie* movie = workspace->play(idstring("ws_buttons"));
    ASSERT_NE(movie, nullptr);
    workspace->connect_controller({emulated.value()});
    tvx::InputController* wrapper = workspace->controller(0);
    ASSERT_NE(wrapper, nullptr);
    frame();
    frame();
    const auto current = [&] {
        gui::Button* button = movie->button_group()->current();
        return button == nullptr ? std::string("none") : button->name().str();
    };
    ASSERT_EQ(current(), "top");
    emulated.axis(2).current = {0.0f, -1.0f, 0.0f};
    wrapper->update();
    frame();
    EXPECT_EQ(current(), "under");
}

} // namespace
