/*
 * Checks how a gui::Gui root manages its workspaces across a frame: which are updated, when queued
 * callbacks run and when requested deletions take effect. Most tests share one pattern: make
 * workspaces on the fixture's root, queue numbered notes or actions through a CallbackRecorder,
 * call frame(), then compare the notes and the workspaces that remain. Within a frame the updates
 * come first, then the callbacks workspace by workspace, then the deletions that had to wait. The
 * remaining tests cover screen coordinates, the members scripts can call, type ids and the
 * services a root needs.
 */
#include "gui/gui.h"
#include "gui/workspace.h"
#include "render/workspace.h"
#include "script/compiler/compile_helpers.h"
#include "script/libraries/timer_manager.h"
#include "script/script_vector3.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"
#include "support/workspace_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using gui::Workspace;
using gui_test::CallbackRecorder;
using gui_test::queue_note;
using tvx::script::ScriptValue;

// The helpers read the fixture's root afresh on each call, because a test may replace it with a
// new one.
class GuiRootTest : public gui_test::GuiFixture
{
  protected:
    // Covers the whole screen, given as the fractions 0 to 1. The root owns the result, so the
    // pointer must not be followed once a deletion has been carried out.
    Workspace* screen_workspace() { return timed(root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f)); }
    // Returns a copy in the root's own order, so comparing it checks both which workspaces remain
    // and how they are ordered.
    std::vector<Workspace*> listed() const { return root->workspaces(); }
};

TEST_F(GuiRootTest, WorkspacesUpdateInCreationOrderAndCallbacksRunAfterAllUpdates)
{
    CallbackRecorder recorder;
    Workspace* first = screen_workspace();
    Workspace* second = screen_workspace();
    // Callbacks queued before the update: each workspace's run after every
    // workspace updated, in workspace order.
    queue_note(*second, recorder, 2);
    queue_note(*first, recorder, 1);
    queue_note(*first, recorder, 11);
    frame();
    // The notes were queued as 2, 1, 11. The first workspace was created earlier, so its 1 and 11
    // come before the 2, and each workspace keeps the order of its own queue.
    EXPECT_EQ(recorder.notes, (std::vector<int>{1, 11, 2}));
    EXPECT_EQ(first->idle_updates(), 1);
    EXPECT_EQ(second->idle_updates(), 1);
    // Running the callbacks empties the queue, so they do not run again in the next frame.
    EXPECT_EQ(first->callbacks().size(), 0u);
}

// The lifecycle of a queued workspace, case by case: what a frame's
// callbacks do, and which workspaces remain after that frame.
TEST_F(GuiRootTest, DeferredDestructionCases)
{
    // One scenario on a fresh root: act sets it up, a single frame runs, then the notes and the
    // remaining workspaces are compared.
    struct Case
    {
        const char* name;
        // Given the root and three workspaces; may queue callbacks.
        std::function<void(gui::Gui&, std::vector<Workspace*>&, CallbackRecorder&)> act;
        // The numbers the recorder must hold after the frame, in running order.
        std::vector<int> notes;
        std::vector<int> remaining; // indexes of the three, or 3 for a new one
    };
    const std::vector<Case> cases = {
        {"queued workspace still updates and runs its callbacks",
         [](gui::Gui& g, std::vector<Workspace*>& w, CallbackRecorder& r) {
             // The request comes before the callback on purpose: a workspace waiting for deletion
             // must still accept callbacks and run them in the same frame.
             g.destroy_workspace(w[0]);
             queue_note(*w[0], r, 7);
         },
         {7},
         {1, 2}},
        {"destroying twice deletes once",
         [](gui::Gui& g, std::vector<Workspace*>& w, CallbackRecorder&) {
             // The second request finds the workspace already queued. Two deletions of one pointer
             // would be a double free, so the repeat must have no effect.
             g.destroy_workspace(w[1]);
             g.destroy_workspace(w[1]);
         },
         {},
         {0, 2}},
        {"nil and foreign workspaces are dropped",
         [](gui::Gui& g, std::vector<Workspace*>&, CallbackRecorder&) {
             // The other root needs a timer manager as well, or its constructor throws. It is
             // local to this function, so it is gone before the frame runs on g.
             gui::Gui other(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
             g.destroy_workspace(nullptr);
             g.destroy_workspace(other.create_screen_workspace(0, 0, 1, 1));
         },
         {},
         {0, 1, 2}},
        {"a callback destroys its own workspace and runs to its end",
         [](gui::Gui& g, std::vector<Workspace*>& w, CallbackRecorder& r) {
             // The callback asks for the deletion of the workspace whose queue is being walked.
             // Note 6, queued behind it, must still run, so the deletion has to wait until that
             // walk is over.
             r.actions[5] = [&g, ws = w[2]] { g.destroy_workspace(ws); };
             queue_note(*w[2], r, 5);
             queue_note(*w[2], r, 6);
         },
         {5, 6},
         {0, 1}},
        {"destroying the first keeps the order of the rest",
         [](gui::Gui& g, std::vector<Workspace*>& w, CallbackRecorder&) { g.destroy_workspace(w[0]); },
         {},
         {1, 2}},
        {"a workspace made by a callback gets its callbacks flushed at once",
         [](gui::Gui& g, std::vector<Workspace*>& w, CallbackRecorder& r) {
             // The action runs later, inside frame(), so the references it captures must still be
             // alive then. They refer to the root, recorder and vector of the current loop pass,
             // which outlive that call.
             r.actions[1] = [&g, &r, &w] {
                 // The new workspace becomes w[3], which is what index 3 in the expected list
                 // refers to.
                 w.push_back(g.create_screen_workspace(0, 0, 1, 1));
                 // Note 2 is queued while the callbacks are already running and is still expected
                 // in this frame, so the walk must reach workspaces appended during it.
                 queue_note(*w.back(), r, 2);
             };
             queue_note(*w[0], r, 1);
         },
         {1, 2},
         {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        // A new root for each case keeps workspaces and pending requests of one case out of the
        // next. It must be in place before screen_workspace() is called, which creates on the
        // current root.
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        // A braced list is evaluated from left to right, so the indexes 0, 1, 2 are also the
        // creation order.
        std::vector<Workspace*> w = {screen_workspace(), screen_workspace(), screen_workspace()};
        CallbackRecorder recorder;
        // Taken before act, while w[0] is certainly alive; afterwards only this value may be asked
        // whether the workspace still exists.
        const ScriptValue first_value(static_cast<tvx::script::LibraryHelper*>(w[0]));
        c.act(*root, w, recorder);
        frame();
        EXPECT_EQ(recorder.notes, c.notes) << c.name;
        // Built after the frame, because a callback may have appended to w. For example, {1, 2}
        // becomes the pointers w[1] and w[2].
        std::vector<Workspace*> expected;
        for (int i : c.remaining)
            expected.push_back(w[static_cast<std::size_t>(i)]);
        EXPECT_EQ(listed(), expected) << c.name;
        EXPECT_EQ(root->queued_destructions(), 0u) << c.name;
        // A deleted workspace's script value reads as destroyed.
        const bool first_kept = std::find(expected.begin(), expected.end(), w[0]) != expected.end();
        EXPECT_EQ(first_value.to_boolean(), first_kept) << c.name;
    }
}

TEST_F(GuiRootTest, AWorkspaceMadeDuringTheUpdateIsUpdatedFromTheNextFrame)
{
    CallbackRecorder recorder;
    Workspace* first = screen_workspace();
    Workspace* made = nullptr;
    recorder.actions[1] = [&] { made = timed(root->create_screen_workspace(0, 0, 1, 1)); };
    queue_note(*first, recorder, 1);
    frame();
    ASSERT_NE(made, nullptr);
    // The callbacks run after the updates, so a workspace made by one has missed this frame's
    // update and counts its first in the next.
    EXPECT_EQ(made->idle_updates(), 0);
    frame();
    EXPECT_EQ(made->idle_updates(), 1);
}

TEST_F(GuiRootTest, ClearDeletesEverythingAndForgetsTheQueue)
{
    root->clear(); // an empty root: nothing to delete
    Workspace* a = screen_workspace();
    screen_workspace();
    const ScriptValue a_value(static_cast<tvx::script::LibraryHelper*>(a));
    root->destroy_workspace(a);
    // Outside an update the clear acts at once: the checks below run without a frame in between.
    // The request queued for a has to be forgotten with it.
    root->clear();
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(a_value.to_boolean());
    EXPECT_EQ(root->queued_destructions(), 0u);
    // A workspace made after the clear (perhaps at the same address) is not
    // deleted by the old request.
    Workspace* later = screen_workspace();
    frame();
    EXPECT_EQ(listed(), std::vector<Workspace*>{later});
}

TEST_F(GuiRootTest, ClearFromACallbackWaitsForTheEndOfTheUpdate)
{
    CallbackRecorder recorder;
    Workspace* first = screen_workspace();
    Workspace* second = screen_workspace();
    recorder.actions[1] = [&] { root->clear(); };
    queue_note(*first, recorder, 1);
    queue_note(*second, recorder, 2);
    frame();
    // The clear took effect at the end of the walk: the second workspace's
    // callbacks were not run, and nothing is left.
    EXPECT_EQ(recorder.notes, std::vector<int>{1});
    EXPECT_TRUE(listed().empty());
}

TEST_F(GuiRootTest, AnErrorInACallbackStillCarriesOutWhatWaited)
{
    CallbackRecorder recorder;
    Workspace* first = screen_workspace();
    screen_workspace();
    recorder.actions[1] = [&] {
        // From inside a callback the clear can only be noted, since the root is still walking its
        // workspaces.
        root->clear();
        throw tvx::script::TSError("callback failed");
    };
    queue_note(*first, recorder, 1);
    // The error must reach the caller, yet the clear requested before the throw must still happen
    // on the way out.
    EXPECT_THROW(frame(), tvx::script::TSError);
    EXPECT_TRUE(listed().empty());
    // The root goes on working.
    screen_workspace();
    frame();
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(GuiRootTest, ScreenAndPixelWorkspacesBothCoverTheScreen)
{
    Workspace* fractions = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
    Workspace* pixels = root->create_pixel_workspace(0, 0);
    frame();
    // Compares x and y only, with a tolerance for rounding in the matrices.
    const auto near = [](const tvx::Vector3& a, const tvx::Vector3& b) {
        return std::abs(a.x - b.x) < 1e-5f && std::abs(a.y - b.y) < 1e-5f;
    };
    // Clip space corners: the fractions' (0, 0) and (1, 1), the pixel
    // workspace's outer pixel edges.
    EXPECT_TRUE(near(fractions->local_to_world({0, 0, 0}), {-1, 1, 0}));
    EXPECT_TRUE(near(fractions->local_to_world({1, 1, 0}), {1, -1, 0}));
    // Pixel centres lie on whole numbers, so the outer edges are half a pixel off: 0.5 to 640.5 is
    // 640 pixels across the clip range from -1 to 1.
    EXPECT_TRUE(near(pixels->local_to_world({0.5f, 0.5f, 0}), {-1, 1, 0}));
    EXPECT_TRUE(near(pixels->local_to_world({640.5f, 480.5f, 0}), {1, -1, 0}));
}

// Scripts reach the root through its members; the member adapters check the
// arguments.
TEST_F(GuiRootTest, ScriptMembers)
{
    using tvx::script::idstring;
    tvx::script::test::Compiled compiled = tvx::script::test::compile(
        "screen(g) { return g.create_screen_workspace(0, 0, 1, 1); }\n"
        "pixel(g) { return g.create_pixel_workspace(3, 4); }\n"
        "sub(g, w) { return g.create_sub_workspace(w, 0.25, 0.5, 0.5, 0.25); }\n"
        "plane(g, p, x, y) { return g.create_workspace(p, x, y); }\n"
        "on(g, o, v) { return g.create_object_workspace(o, v); }\n"
        "destroy(g, w) { g.destroy_workspace(w); return 1; }\n"
        "bad(g) { g.destroy_workspace(3); }\n"
        "few(g) { return g.create_pixel_workspace(3); }\n"
        "preload(g) { g.preload('no such movie'); return 2; }\n",
        "gui_root_test.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::CombinedLibrary globals;
    tvx::script::ScriptVM vm(&globals);
    // Running the compiled code comes first; the functions are then called by name.
    vm.run(compiled.code.data(), compiled.code.size());
    const ScriptValue g(static_cast<tvx::script::LibraryHelper*>(root.get()));
    const auto run = [&](const char* name, tvx::script::ScriptValueVector arguments) {
        return vm.call_function(idstring(name), arguments);
    };
    EXPECT_EQ(g.type_name(), "<Gui>");

    const ScriptValue screen = run("screen", {g});
    const ScriptValue pixel = run("pixel", {g});
    const ScriptValue sub = run("sub", {g, screen});
    tvx::Object3D anchor;
    const ScriptValue plane =
        run("plane", {g, tvx::script::ClassVector3::make_value(tvx::Vector3{1, 2, 3}), tvx::script::ClassVector3::make_value(tvx::Vector3{1, 0, 0}),
                      tvx::script::ClassVector3::make_value(tvx::Vector3{0, 1, 0})});
    const ScriptValue on = run("on", {g, ScriptValue(static_cast<tvx::script::LibraryHelper*>(&anchor)),
                                      tvx::script::ClassVector3::make_value(tvx::Vector3{0, 0, 0})});
    // The creation order gives the indexes used below: 0 screen, 1 pixel, 2 sub, 3 plane, 4 on.
    ASSERT_EQ(listed().size(), 5u);
    for (const ScriptValue& made : {screen, pixel, sub, plane, on})
        EXPECT_EQ(made.type_name(), "<Workspace>");
    EXPECT_TRUE(listed()[1]->pixel_mode());
    EXPECT_EQ(listed()[2]->plane()->parent, listed()[0]->plane());
    EXPECT_EQ(listed()[4]->plane()->parent, &anchor);

    EXPECT_EQ(run("destroy", {g, sub}).to_number(), 1.0f);
    // An empty script value is accepted like a null pointer: the script goes on to its return.
    EXPECT_EQ(run("destroy", {g, ScriptValue()}).to_number(), 1.0f);
    // An unknown movie name raises no error, so the script reaches its return value 2.
    EXPECT_EQ(run("preload", {g}).to_number(), 2.0f);
    frame();
    EXPECT_EQ(listed().size(), 4u);
    EXPECT_FALSE(sub.to_boolean());

    // The number 3 is no workspace, so the adapter must raise an error that names the expected
    // type.
    const std::string wrong = test_support::error_text<tvx::script::TSBaseError>([&] { run("bad", {g}); });
    EXPECT_NE(wrong.find("Value is not of type <gui::Workspace> it is of type "), std::string::npos) << wrong;
    test_support::unwind_script_stacks();
    const std::string few = test_support::error_text<tvx::script::TSBaseError>([&] { run("few", {g}); });
    EXPECT_NE(few.find("To few arguments to: "), std::string::npos) << few;
    test_support::unwind_script_stacks();
}

TEST_F(GuiRootTest, TypeTests)
{
    EXPECT_TRUE(root->is_a(0x20BF0877));
    EXPECT_FALSE(root->is_a(0x4261791C));
    EXPECT_NE(root->cast(0x20BF0877), nullptr);
    Workspace* w = screen_workspace();
    // A workspace answers to two type ids and refuses the root's, just as the root refuses the
    // workspace's.
    EXPECT_TRUE(w->is_a(0x4261791C));
    EXPECT_TRUE(w->is_a(0xFABD111E));
    EXPECT_FALSE(w->is_a(0x20BF0877));
    EXPECT_NE(w->cast(0xFABD111E), nullptr);
    EXPECT_EQ(w->type_name(), "<Workspace>");
}

// A root's workspaces start their clocks on the timers it is handed; a root
// handed none is refused rather than left to fail at its first workspace.
TEST(GuiRootServices, ARootWithoutTimersIsRefused)
{
    EXPECT_THROW(gui::Gui(nullptr, gui::GuiServices{}), std::logic_error);
}

} // namespace
