/*
 * Checks how a workspace links input controllers and how it places its pointer, using fake
 * controllers and no shown movie. Controllers enter as script values; the workspace reads each
 * either directly or through a virtual controller that it registers with the shared Input, and the
 * tests follow both the link list and the Input's controller count. The pointer tests set
 * positions by hand and read them back in world and workspace units, after clamping and easing.
 * Workspaces reach the Input through a service that points into the fixture, so they must be
 * destroyed before it.
 */
#include "gui/gui.h"
#include "gui/workspace.h"
#include "input/input.h"
#include "input/input_controller.h"
#include "input/virtual_controller.h"
#include "script/libraries/timer_manager.h"
#include "support/script_error_text.h"
#include "support/workspace_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gui::Workspace;
using tvx::Vector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// A controller with named buttons and axes whose state the test sets.
class FakeWorkspaceController : public tvx::InputController
{
  public:
    // The order of the names fixes the indices that tests use later: for the pad, axis 0 is 'left'
    // and axis 2 is 'digital'. The parameters hide the base accessors of the same name, hence
    // this-> in the body.
    FakeWorkspaceController(std::string name, const std::vector<const char*>& buttons, const std::vector<const char*>& axes)
        : name_(std::move(name))
    {
        this->buttons().resize(buttons.size());
        for (std::size_t i = 0; i < buttons.size(); ++i)
            set_button_name(static_cast<int>(i), idstring(buttons[i]));
        this->axes().resize(axes.size());
        for (std::size_t i = 0; i < axes.size(); ++i)
            set_axis_name(static_cast<int>(i), idstring(axes[i]));
    }
    std::string type() override { return "fake"; }
    std::string name() override { return name_; }
    // Does nothing, so a state written by a test stays until the test changes it.
    void update() override {}

    ScriptValue value() { return ScriptValue(static_cast<tvx::script::LibraryHelper*>(this)); }

  private:
    std::string name_;
};

const std::vector<const char*> emulated_pad_buttons = {"a",     "b",    "x",          "y",
                                              "black", "white", "left_trigger", "right_trigger",
                                              "start", "back", "left_stick",   "right_stick"};

class WorkspaceInputTest : public gui_test::GuiFixture
{
  protected:
    // Connected without further arguments, this pad gets a wrapper while the keyboard does not,
    // although both answer 'fake' as their type.
    WorkspaceInputTest() : pad("Emulated Xbox Controller", emulated_pad_buttons, {"left", "right", "digital"})
    {
        gui::workspace_services().input = [this] { return &input; };
    }
    // The workspaces go while the input and the controllers still exist.
    ~WorkspaceInputTest() override { root.reset(); }

    // A plane at the origin with edges one unit long along x and y.
    Workspace* square() { return timed(root->create_workspace({0, 0, 0}, {1, 0, 0}, {0, 1, 0})); }

    tvx::Input input{nullptr};
    FakeWorkspaceController pad;
    FakeWorkspaceController keyboard{"Keyboard", {"a", "b"}, {}};
    FakeWorkspaceController mouse{"Mouse", {"left"}, {"mouse"}};
};

TEST_F(WorkspaceInputTest, LinksAreDirectOrWrapped)
{
    struct Case
    {
        const char* name;
        bool use_pad;
        std::vector<float> extra;
        bool wrapped;
        std::size_t connections; // of the GUI virtual controller
    };
    // A wrapper has one connection per button of the given controller plus four directions per
    // chosen stick. For the extras 2.9, 1, 0, 1, 7 the fraction is cut off, the repeat counts once
    // and 7 is ignored: sticks 2, 1 and 0 give 12 + 12. With 5 and -1 nothing valid is left, so
    // the digital pad alone gives 12 + 4. The keyboard has two buttons, so one stick gives 2 + 4.
    const std::vector<Case> cases = {
        {"the pad alone is wrapped with the digital pad", true, {}, true, 12 + 4},
        {"the pad with sticks 0 and 2", true, {0.0f, 2.0f}, true, 12 + 8},
        {"the pad with all three and repeats", true, {2.9f, 1.0f, 0.0f, 1.0f, 7.0f}, true, 12 + 12},
        {"only bits 0 to 2 choose: the default then", true, {5.0f, -1.0f}, true, 12 + 4},
        {"a keyboard alone is direct", false, {}, false, 0},
        {"a keyboard with an argument is wrapped", false, {1.0f}, true, 2 + 4},
    };
    for (const Case& c : cases) {
        // A new root for each case, so no link of the case before is counted.
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        Workspace* w = square();
        FakeWorkspaceController& given = c.use_pad ? pad : keyboard;
        tvx::script::ScriptValueVector arguments = {given.value()};
        for (float bit : c.extra)
            arguments.push_back(ScriptValue(bit));
        const int controllers_before = input.num_controllers();
        w->connect_controller(arguments);
        w->connect_controller(arguments); // a second connect changes nothing
        ASSERT_EQ(w->links().size(), 1u) << c.name;
        const gui::WorkspaceControllerLink& link = w->links()[0];
        EXPECT_EQ(link.given, &given) << c.name;
        EXPECT_EQ(link.wrapper != nullptr, c.wrapped) << c.name;
        if (c.wrapped) {
            EXPECT_EQ(link.read, link.wrapper) << c.name;
            EXPECT_EQ(link.wrapper->name(), "GUI virtual controller") << c.name;
            EXPECT_EQ(link.wrapper->connections().size(), c.connections) << c.name;
            // Only one more controller after two connects: the second call must not register
            // another wrapper.
            EXPECT_EQ(input.num_controllers(), controllers_before + 1) << c.name;
            // The time list covers the wrapper's buttons.
            EXPECT_EQ(link.button_times.size(), static_cast<std::size_t>(link.wrapper->num_buttons())) << c.name;
            // The first link's controller is the wrapper, not the pad.
            EXPECT_EQ(w->controller(0), link.wrapper) << c.name;
        } else {
            EXPECT_EQ(link.read, &given) << c.name;
            EXPECT_EQ(w->controller(0), &given) << c.name;
        }
        // Indices past the end and below zero answer null.
        EXPECT_EQ(w->controller(1), nullptr) << c.name;
        EXPECT_EQ(w->controller(-1), nullptr) << c.name;
        root.reset();
        // Deleting the workspace destroys its GUI virtual controllers.
        EXPECT_EQ(input.num_controllers(), controllers_before) << c.name;
    }
}

TEST_F(WorkspaceInputTest, TheWrapperTurnsTheChosenSticksIntoDirectionButtons)
{
    Workspace* w = square();
    // The extra argument 0 chooses the left stick and replaces the default choice of the digital
    // pad.
    w->connect_controller({pad.value(), ScriptValue(0.0f)});
    tvx::VirtualController* wrapper = w->links()[0].wrapper;
    ASSERT_NE(wrapper, nullptr);
    const auto direction = [&](const char* name) { return wrapper->button_by_name(idstring(name)).value; };
    // The left stick pushed left and up; the digital pad is not chosen.
    pad.axis(0).current = {-1.0f, 1.0f, 0.0f};
    // Opposite to the stick: if the digital pad were read as well, right and down would be 1
    // below.
    pad.axis(2).current = {1.0f, -1.0f, 0.0f};
    // The wrapper takes over the pad's state only when it is updated, and no frame runs in this
    // test.
    wrapper->update();
    // Each axis is split over two buttons that do not go negative: x = -1 gives left 1 and right
    // 0, y = 1 gives up 1 and down 0.
    EXPECT_FLOAT_EQ(direction("left"), 1.0f);
    EXPECT_FLOAT_EQ(direction("right"), 0.0f);
    EXPECT_FLOAT_EQ(direction("up"), 1.0f);
    EXPECT_FLOAT_EQ(direction("down"), 0.0f);
}

TEST_F(WorkspaceInputTest, DisconnectingTakesThePadOrItsWrapper)
{
    Workspace* w = square();
    const int before = input.num_controllers();
    w->connect_controller({pad.value()});
    w->connect_controller({keyboard.value()});
    tvx::InputController* wrapper = w->controller(0);
    // Null and a controller that was never linked leave the list as it is.
    w->disconnect_controller(nullptr);
    w->disconnect_controller(&mouse);
    EXPECT_EQ(w->links().size(), 2u);
    // Naming the wrapper removes its link and destroys it, so this pointer must not be used
    // afterwards. The keyboard moves up to index 0.
    w->disconnect_controller(wrapper);
    ASSERT_EQ(w->links().size(), 1u);
    EXPECT_EQ(w->controller(0), &keyboard);
    EXPECT_EQ(input.num_controllers(), before);
    w->connect_controller({pad.value()});
    // The pad that was given works as well as its wrapper, and the wrapper is destroyed here too.
    w->disconnect_controller(&pad);
    EXPECT_EQ(w->links().size(), 1u);
    EXPECT_EQ(input.num_controllers(), before);
    // A wrapper destroyed by the input (a main script start) reads as gone.
    w->connect_controller({pad.value()});
    input.destroy_all_virtual_controllers();
    EXPECT_EQ(w->controller(1), nullptr);
    // The link outlives its wrapper and keeps its index, but can still be removed through the pad
    // it was made for.
    w->disconnect_controller(&pad);
    EXPECT_EQ(w->links().size(), 1u);
}

TEST_F(WorkspaceInputTest, NilAndWrongValues)
{
    Workspace* w = square();
    // An empty list, a nil value and a null mouse are ignored without an error; the number below
    // is a wrong type and raises one.
    w->connect_controller({});
    w->connect_controller({ScriptValue()});
    w->connect_mouse(nullptr, 1.0f, 0.0f);
    EXPECT_TRUE(w->links().empty());
    EXPECT_FALSE(w->mouse_mode());
    const std::string wrong = test_support::error_text([&] { w->connect_controller({ScriptValue(3.0f)}); });
    EXPECT_EQ(wrong.rfind("Value is not of type <InputController> it is of type ", 0), 0u) << wrong;
}

TEST_F(WorkspaceInputTest, ConnectMouseSetsTheMouseModeOnce)
{
    Workspace* w = square();
    w->connect_controller({keyboard.value()});
    // Already linked: nothing changes.
    w->connect_mouse(&keyboard, 2.0f, 0.5f);
    EXPECT_FALSE(w->mouse_mode());
    EXPECT_FALSE(w->links()[0].drives_pointer);
    // A new link is made for the mouse, and speed and acceleration are stored in that link, not in
    // the workspace as a whole.
    w->connect_mouse(&mouse, 2.0f, 0.5f);
    EXPECT_TRUE(w->mouse_mode());
    ASSERT_EQ(w->links().size(), 2u);
    EXPECT_TRUE(w->links()[1].drives_pointer);
    EXPECT_EQ(w->links()[1].speed, 2.0f);
    EXPECT_EQ(w->links()[1].acceleration, 0.5f);
    w->set_mouse_mode(false);
    EXPECT_FALSE(w->mouse_mode());
}

TEST_F(WorkspaceInputTest, ThePointerIsClampedInWorkspaceUnits)
{
    // Off the origin and with edges two units long, so world and workspace coordinates differ and
    // mixing them up would show.
    Workspace* w = timed(root->create_workspace({1, 0, 0}, {2, 0, 0}, {0, 2, 0}));
    frame();
    w->set_mouse_clamp(0.2f, 0.2f, 0.8f, 0.8f);
    w->set_mouse_pos_local({1, 1, 0});
    EXPECT_NEAR(w->mouse_pos_local().x, 0.8f, 1e-6f);
    EXPECT_NEAR(w->mouse_pos_local().y, 0.8f, 1e-6f);
    const Vector3 world = w->local_to_world({0.8f, 0.8f, 0});
    EXPECT_NEAR(w->mouse_pos().x, world.x, 1e-5f);
    EXPECT_NEAR(w->mouse_pos().y, world.y, 1e-5f);
    // Setting the pointer resets the count of idle updates, on which the choice between easing and
    // jumping depends.
    EXPECT_EQ(w->idle_updates(), 0);
    // The third component is never clamped; without a clamp nothing is.
    w->set_mouse_pos_local({-5, 0.5f, 3});
    EXPECT_NEAR(w->mouse_pos_local().x, 0.2f, 1e-6f);
    EXPECT_NEAR(w->mouse_pos_local().z, 3.0f, 1e-5f);
    w->clear_mouse_clamp();
    w->set_mouse_pos_local({-5, 9, 0});
    EXPECT_NEAR(w->mouse_pos_local().x, -5.0f, 1e-5f);
    EXPECT_NEAR(w->mouse_pos_local().y, 9.0f, 1e-5f);
}

TEST_F(WorkspaceInputTest, ThePointerEasesWhileItMovesAndJumpsAfterTenIdleUpdates)
{
    Workspace* w = square();
    w->set_mouse_follow_speed(0.5f);
    std::vector<float> xs;
    for (int i = 0; i < 3; ++i) {
        frame();
        // With follow speed 0.5 each call goes half of the remaining way to 1: 0 to 0.5, then
        // 0.75, then 0.875. The frame before it is a single idle update, too few for a jump.
        w->set_mouse_pos({1, 0, 0});
        xs.push_back(w->mouse_pos().x);
    }
    ASSERT_EQ(xs.size(), 3u);
    EXPECT_NEAR(xs[0], 0.5f, 1e-6f);
    EXPECT_NEAR(xs[1], 0.75f, 1e-6f);
    EXPECT_NEAR(xs[2], 0.875f, 1e-6f);
    for (int i = 0; i < 10; ++i)
        frame();
    // After ten updates without a new position the pointer goes straight to the target. Easing
    // would have given x = 0.4375 and y = 0.5.
    w->set_mouse_pos({0, 1, 0});
    EXPECT_FLOAT_EQ(w->mouse_pos().x, 0.0f);
    EXPECT_FLOAT_EQ(w->mouse_pos().y, 1.0f);
}

TEST_F(WorkspaceInputTest, APlaneWithoutAreaKeepsThePointer)
{
    // Both edges point the same way, so a world position cannot be expressed in the plane's two
    // coordinates. The pointer ignores it and stays at zero.
    Workspace* w = timed(root->create_workspace({0, 0, 0}, {1, 0, 0}, {1, 0, 0}));
    frame();
    w->set_mouse_pos({3, 4, 5});
    EXPECT_EQ(w->mouse_pos().x, 0.0f);
    EXPECT_EQ(w->mouse_pos().y, 0.0f);
    EXPECT_EQ(w->mouse_pos_local().x, 0.0f);
}

} // namespace
