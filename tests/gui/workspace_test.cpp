/*
 * Exercises gui workspaces through a fixture's Gui: where each kind of placement puts the plane,
 * how timer time becomes ticks, when a frame updates or steps a workspace, and how sounds,
 * callbacks and script calls behave. A typical test creates a workspace from root, passes it
 * through timed(), runs frame() and reads the state that frame left. Tests steer a frame by
 * changing the fixture's screen, camera or settings beforehand, so the order of assignment and
 * frame() matters. The tick, culling and script-member tables build a new root for each case, so
 * that nothing accumulated in one case reaches the next. The last two tests compile short scripts
 * and call workspace members through a ScriptVM, first for their answers and then for their error
 * texts.
 */
#include "gui/gui.h"
#include "gui/workspace.h"
#include "render/workspace.h"
#include "support/workspace_fixture.h"
#include "script/libraries/timer_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using gui::Workspace;
using tvx::Matrix4;
using tvx::Vector3;

// Rows 0 and 1 are the plane's two axes, row 2 its normal and row 3 its origin. The rows vector
// must hold at least four entries, because it is indexed without a check; what names the placement
// in a failure message.
void expect_plane_rows(const Matrix4& m, const std::vector<Vector3>& rows, const char* what)
{
    for (int r = 0; r < 4; ++r) {
        const Vector3 got = m.row(r);
        const Vector3& want = rows[static_cast<std::size_t>(r)];
        EXPECT_NEAR(got.x, want.x, 1e-6f) << what << " row " << r;
        EXPECT_NEAR(got.y, want.y, 1e-6f) << what << " row " << r;
        EXPECT_NEAR(got.z, want.z, 1e-6f) << what << " row " << r;
    }
}

// A scene object with a bounding box.
class BoxedSceneObject : public tvx::Object3D
{
  public:
    BoxedSceneObject(const Vector3& min, const Vector3& max)
    {
        box.min = min;
        box.max = max;
        // The flag marks min and max as filled in, so it has to be set together with them.
        box.flags = tvx::BoundingVolume::box_valid;
    }
    const tvx::BoundingVolume& bounding_volume() const override { return box; }
    tvx::BoundingVolume box;
};

class WorkspaceTest : public gui_test::GuiFixture
{
};

TEST_F(WorkspaceTest, Placements)
{
    // The box is 4 by 6 by 1 and deliberately not centred on the object's origin, so that the
    // expectations can tell centring on the origin from centring on the box.
    BoxedSceneObject object({-1, -2, 0}, {3, 4, 1});
    object.set_local_position({10, 0, 0});
    object.update();
    Workspace* plane = root->create_workspace({1, 2, 3}, {2, 0, 0}, {0, 3, 0});
    Workspace* flat = root->create_workspace({0, 0, 0}, {1, 0, 0}, {2, 0, 0});
    Workspace* on_object = root->create_object_workspace(&object, {0, 0, 0});
    Workspace* no_object = root->create_object_workspace(nullptr, {0, 0, 0});
    Workspace* screen = root->create_screen_workspace(0.25f, 0.5f, 0.5f, 0.25f);
    Workspace* sub = root->create_sub_workspace(screen, 0.5f, 0.0f, 0.5f, 1.0f);
    // A null parent or a null object still yields a workspace, one whose plane has no parent.
    Workspace* orphan_sub = root->create_sub_workspace(nullptr, 0.5f, 0.0f, 0.5f, 1.0f);
    Workspace* pixels = root->create_pixel_workspace(10, 20);
    frame();

    // The axes are kept at their given lengths, but the normal is normalised: the cross product of
    // (2, 0, 0) and (0, 3, 0) is (0, 0, 6), and row 2 expects (0, 0, 1).
    expect_plane_rows(plane->plane()->local, {{2, 0, 0}, {0, 3, 0}, {0, 0, 1}, {1, 2, 3}}, "plane");
    EXPECT_FALSE(plane->plane()->screen);
    // Parallel axes have no normal.
    expect_plane_rows(flat->plane()->local, {{1, 0, 0}, {2, 0, 0}, {0, 0, 0}, {0, 0, 0}}, "flat");
    // The unit square is centred on the object's origin with its box's size.
    expect_plane_rows(on_object->plane()->local, {{4, 0, 0}, {0, 6, 0}, {0, 0, 1}, {-2, -3, 0}}, "on object");
    EXPECT_EQ(on_object->plane()->parent, &object);
    // The object stands at x = 10, so the local origin x of -2 becomes 8 in the world, while the
    // axes stay as they are because the object is not rotated or scaled.
    expect_plane_rows(on_object->plane()->world, {{4, 0, 0}, {0, 6, 0}, {0, 0, 1}, {8, -3, 0}}, "on object (world)");
    EXPECT_EQ(no_object->plane()->parent, nullptr);
    expect_plane_rows(no_object->plane()->local, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, "no object");
    // Screen fractions run from 0 to 1 with y downwards, while the plane spans -1 to 1 with y
    // upwards. Left 0.25 becomes 2 * 0.25 - 1 = -0.5, top 0.5 becomes 1 - 2 * 0.5 = 0, width 0.5
    // becomes 1 and height 0.25 becomes -0.5.
    expect_plane_rows(screen->plane()->local, {{1, 0, 0}, {0, -0.5f, 0}, {0, 0, 1}, {-0.5f, 0, 0}}, "screen");
    EXPECT_TRUE(screen->plane()->screen);
    // A sub-workspace stays in its parent's 0 to 1 coordinates: there is no doubling and no y flip
    // here, since the parent's matrix already applies both.
    expect_plane_rows(sub->plane()->local, {{0.5f, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5f, 0, 0}}, "sub");
    EXPECT_EQ(sub->plane()->parent, screen->plane());
    EXPECT_EQ(orphan_sub->plane()->parent, nullptr);
    // The sub-rectangle covers the right half of its parent's rectangle.
    const Vector3 corner = sub->local_to_world({0, 0, 0});
    const Vector3 expected = screen->local_to_world({0.5f, 0, 0});
    EXPECT_NEAR(corner.x, expected.x, 1e-6f);
    EXPECT_NEAR(corner.y, expected.y, 1e-6f);
    EXPECT_TRUE(pixels->pixel_mode());
    // One local unit is one pixel of the 640 by 480 screen. The origin is moved back by half a
    // pixel, so pixel 10 is placed from 9.5 and pixel 20 from 19.5.
    expect_plane_rows(pixels->plane()->local,
                {{2.0f / 640, 0, 0}, {0, -2.0f / 480, 0}, {0, 0, 1}, {2 * (9.5f / 640) - 1, 1 - 2 * (19.5f / 480), 0}},
                "pixels");
    // The sound anchor hangs under the plane.
    EXPECT_EQ(plane->sound_anchor()->parent, plane->plane());
    EXPECT_EQ(plane->sound_anchor()->local_position().z, 50.0f);
}

TEST_F(WorkspaceTest, ReplacingKeepsParentsAndModes)
{
    BoxedSceneObject object({0, 0, 0}, {2, 2, 2});
    Workspace* w = root->create_object_workspace(&object, {0, 0, 0});
    // A plane placement on an attached workspace is relative to the object.
    w->script_set_position({1, 1, 1}, {1, 0, 0}, {0, 1, 0});
    EXPECT_EQ(w->plane()->parent, &object);
    expect_plane_rows(w->plane()->local, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}, "relative");
    // Nil keeps everything but the pixel mode.
    w->script_set_pixel(0, 0);
    EXPECT_TRUE(w->pixel_mode());
    w->script_set_object(nullptr, {0, 0, 0});
    EXPECT_FALSE(w->pixel_mode());
    EXPECT_TRUE(w->plane()->screen);
    // A plane placement keeps screen mode: the matrix becomes the screen
    // matrix.
    w->script_set_position({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    EXPECT_TRUE(w->plane()->screen);
}

TEST_F(WorkspaceTest, PixelPlacementFollowsTheScreenSize)
{
    // The size must be zero before the workspace is created, since a pixel placement divides by it
    // and would otherwise be worked out at once.
    screen = {0, 0};
    Workspace* w = timed(root->create_pixel_workspace(0, 0));
    // No size yet: the plane waits at its default.
    expect_plane_rows(w->plane()->local, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, "waiting");
    screen = {100, 50};
    frame();
    EXPECT_NEAR(w->plane()->local(0, 0), 2.0f / 100, 1e-7f);
    // The workspace remembers the size its placement was worked out for, here 100 by 50; the next
    // frame finds 200 by 100 and places the plane again.
    EXPECT_EQ(w->pixel_screen_size(), (std::pair<std::int32_t, std::int32_t>{100, 50}));
    screen = {200, 100};
    frame();
    EXPECT_NEAR(w->plane()->local(0, 0), 2.0f / 200, 1e-7f);
    EXPECT_NEAR(w->plane()->local(1, 1), -2.0f / 100, 1e-7f);
    // Another placement ends pixel mode; resizing then changes nothing.
    w->script_set_screen(0, 0, 1, 1);
    screen = {300, 300};
    frame();
    // A width of 1 covers the whole -1 to 1 range, hence exactly 2. Were pixel mode still on, the
    // frame at 300 by 300 would have made this 2 / 300.
    EXPECT_EQ(w->plane()->local(0, 0), 2.0f);
}

// Ticks: whole 1/30 s frames of the workspace's timer per update.
TEST_F(WorkspaceTest, TickCounts)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* name;
        std::vector<float> steps;
        std::vector<int> ticks;
    };
    // A tick is taken only while the accumulator is strictly above 1. A step of 0.1 s adds 3.0,
    // which gives 2 ticks and leaves 1.0; the next one makes 4.0, which gives 3 and leaves 1.0
    // again. Steps of 1/60 s build up 0.5, 1.0 and 1.5, so the first tick comes on the third.
    // After a capped stall the excess is dropped, not paid out in later updates. A step of 3e38 is
    // finite but overflows when multiplied by 30, and it leaves the accumulator untouched.
    const std::vector<Case> cases = {
        // 1/30 reaches exactly 1.0 first, which waits for the next update.
        {"thirtieths", {1.0f / 30, 1.0f / 30, 1.0f / 30, 1.0f / 30}, {0, 1, 1, 1}},
        {"tenths", {0.1f, 0.1f, 0.1f}, {2, 3, 3}},
        {"sixtieths", {1.0f / 60, 1.0f / 60, 1.0f / 60, 1.0f / 60}, {0, 0, 1, 0}},
        {"a stall is capped", {1e9f, 1.0f / 30}, {Workspace::max_ticks_per_update, 1}},
        {"an overflowing step is ignored", {3e38f, 1.0f / 30}, {0, 0}},
        {"non-finite steps are ignored", {inf, nan, -inf, 0.1f}, {0, 0, 0, 2}},
        {"a zero step counts nothing", {0.0f, 0.0f}, {0, 0}},
    };
    for (const Case& c : cases) {
        // The accumulator carries its remainder from one update to the next, so a workspace left
        // from the previous case would shift the counts of this one.
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        Workspace* w = timed(root->create_screen_workspace(0, 0, 1, 1));
        std::vector<int> ticks;
        for (float step : c.steps) {
            frame(step);
            ticks.push_back(w->ticks());
            // Checked after every step because an infinity or NaN that got into the running sum
            // would stay there and spoil all later counts.
            EXPECT_TRUE(std::isfinite(w->tick_accumulator())) << c.name;
        }
        EXPECT_EQ(ticks, c.ticks) << c.name;
    }
}

TEST_F(WorkspaceTest, WithoutATimerNoTicksAreCounted)
{
    Workspace* w = timed(root->create_screen_workspace(0, 0, 1, 1));
    w->set_timer(nullptr);
    frame(0.5f);
    EXPECT_EQ(w->ticks(), 0);
    // A timer destroyed elsewhere reads as none.
    auto own = std::make_unique<tvx::Timer>();
    w->set_timer(own.get());
    // The timer is advanced by hand and root updated directly, so this step does not depend on
    // what the fixture's frame() advances. Half a second is exactly 15 frames, and the last one
    // waits because the accumulator must exceed 1, which gives 14.
    own->update(0.5f);
    root->update();
    EXPECT_EQ(w->ticks(), 14);
    // The workspace does not own its timer. Once the timer is destroyed, timer() answers null
    // instead of a dangling pointer, and the next update counts nothing.
    own.reset();
    EXPECT_EQ(w->timer(), nullptr);
    root->update();
    EXPECT_EQ(w->ticks(), 0);
    // A new workspace follows the game timer.
    EXPECT_EQ(root->create_screen_workspace(0, 0, 1, 1)->timer(), &tvx::TimerManager::instance()->game());
}

// What one frame of each kind does to a workspace's update (idle count) and
// to its movie step (the stepped flag after the render pass).
TEST_F(WorkspaceTest, CullingHidingAndFreezing)
{
    struct Case
    {
        const char* name;
        std::function<Workspace*(gui::Gui&)> make;
        std::function<void(Workspace&)> setup;
        int updates;  // idle updates after three frames
        int steps;    // frames whose render stepped the movie
    };
    // The square lies 10 units from the camera, so a cull distance of 5 leaves it out. Its axes
    // are given as x then y; the facing cases swap them, which turns the normal from +z to -z.
    const auto plane_ahead = [](gui::Gui& g) { return g.create_workspace({0, 0, 10}, {1, 0, 0}, {0, 1, 0}); };
    const auto screen = [](gui::Gui& g) { return g.create_screen_workspace(0, 0, 1, 1); };
    // Updates and steps are counted apart because they stop for different reasons: hiding or
    // facing away stops only the steps, while distance culling stops both. A culled plane still
    // gets one update, since its distance is not known until the first frame has measured it.
    const std::vector<Case> cases = {
        {"a plane in view updates and steps", plane_ahead, [](Workspace&) {}, 3, 3},
        {"hidden: updates, no steps", plane_ahead, [](Workspace& w) { w.hide(); }, 3, 0},
        {"beyond the cull distance: measured once, then nothing", plane_ahead,
         [](Workspace& w) { w.set_cull_distance(5.0f); }, 1, 0},
        {"cull distance 0 culls a plane", plane_ahead, [](Workspace& w) { w.set_cull_distance(0.0f); }, 1, 0},
        {"cull distance 0 never culls the screen", screen, [](Workspace& w) { w.set_cull_distance(0.0f); }, 3, 3},
        {"facing away is not drawn", [](gui::Gui& g) { return g.create_workspace({0, 0, 10}, {0, 1, 0}, {1, 0, 0}); },
         [](Workspace&) {}, 3, 0},
        {"a billboard skips the facing test",
         [](gui::Gui& g) { return g.create_workspace({0, 0, 10}, {0, 1, 0}, {1, 0, 0}); },
         [](Workspace& w) { w.set_billboard(true); }, 3, 3},
        {"unfrozen at once", screen,
         [](Workspace& w) {
             w.set_frozen(true);
             w.set_frozen(false);
         },
         3, 3},
    };
    for (const Case& c : cases) {
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        Workspace* w = timed(c.make(*root));
        c.setup(*w);
        int steps = 0;
        for (int i = 0; i < 3; ++i) {
            frame();
            // The flag describes the latest frame only, so it has to be read after each frame and
            // summed here.
            steps += w->stepped() ? 1 : 0;
        }
        EXPECT_EQ(w->idle_updates(), c.updates) << c.name;
        EXPECT_EQ(steps, c.steps) << c.name;
    }
}

// Freezing is delayed: steps_left() counts down by one per frame, and the workspace goes on
// updating until it reaches 0.
TEST_F(WorkspaceTest, AFrozenWorkspaceTakesTwoMoreStepsAndThenStopsUpdating)
{
    Workspace* w = timed(root->create_screen_workspace(0, 0, 1, 1));
    w->set_frozen(true);
    frame();
    EXPECT_EQ(w->steps_left(), 1);
    frame();
    EXPECT_EQ(w->steps_left(), 0);
    EXPECT_EQ(w->idle_updates(), 2);
    for (int i = 0; i < 3; ++i)
        frame(0.1f);
    // No update: no idle count, no ticks, no further step.
    EXPECT_EQ(w->idle_updates(), 2);
    EXPECT_EQ(w->steps_left(), 0);
    // This is the count left by the last update, not a fresh one; a frozen workspace keeps its old
    // value instead of dropping to 0.
    EXPECT_EQ(w->ticks(), 1);
    w->set_frozen(false);
    frame(0.1f);
    EXPECT_EQ(w->idle_updates(), 3);
    // The 0.3 s spent frozen is not made up. Three ticks is what a single step of 0.1 s gives,
    // whereas the lost time would have added nine more.
    EXPECT_EQ(w->ticks(), 3);
}

TEST_F(WorkspaceTest, FrustumAndCamera)
{
    Workspace* w = timed(root->create_workspace({0, 0, 10}, {1, 0, 0}, {0, 1, 0}));
    // A plane whose inside lies beyond z = 20 leaves the workspace out.
    camera.view_volume[0] = {{0, 0, 20}, {0, 0, 1}};
    frame();
    EXPECT_FALSE(w->stepped());
    // The camera distance is measured even in a frame whose view volume leaves the workspace out.
    EXPECT_NEAR(w->camera_distance(), 10.0f, 1e-6f);
    // Within the sphere's radius of the plane it is in again.
    camera.view_volume[0] = {{0, 0, 10.6f}, {0, 0, 1}};
    frame();
    EXPECT_TRUE(w->stepped());
    // Without a camera a plane in the scene is neither drawn nor stepped.
    settings.camera = nullptr;
    frame();
    EXPECT_FALSE(w->stepped());
}

TEST_F(WorkspaceTest, SoundsAreFiledByKeyStoppedTogetherAndSweptWhenSilent)
{
    Workspace* plane = timed(root->create_workspace({0, 0, 10}, {1, 0, 0}, {0, 1, 0}));
    Workspace* screen = timed(root->create_screen_workspace(0, 0, 1, 1));
    // The arguments are bank, name, key and whether the sound is positional. The same key may hold
    // several sounds, here "a" and "b" under 1.
    plane->play_sound({}, tvx::script::idstring("a"), 1, true);
    plane->play_sound(tvx::script::idstring("bank"), tvx::script::idstring("b"), 1, false);
    plane->play_sound({}, tvx::script::idstring("c"), 2, true);
    plane->play_sound({}, tvx::script::idstring("missing"), 3, true);
    screen->play_sound({}, tvx::script::idstring("d"), 1, true);
    // Five sounds are asked for, but the missing one yields no object and leaves no entry. This
    // has to be an ASSERT, because the lines below index into made.
    ASSERT_EQ(sounds.made.size(), 4u);
    EXPECT_EQ(plane->sounds().size(), 3u);
    // Positional sounds of a plane in the scene follow its anchor; others
    // and those of a screen plane do not.
    EXPECT_EQ(sounds.made[0]->output, plane->sound_anchor());
    EXPECT_EQ(sounds.made[1]->output, nullptr);
    EXPECT_EQ(sounds.made[3]->output, nullptr);
    // Stopping leaves the entries in place; the next frame finds them silent, deletes them and
    // removes them. Keys belong to one workspace, so "d", filed under 1 on the screen workspace,
    // is not touched.
    plane->stop_sounds(1);
    EXPECT_EQ(plane->sounds().size(), 3u);
    sounds.log.clear();
    frame();
    EXPECT_EQ(plane->sounds().size(), 1u);
    EXPECT_EQ(sounds.log, (std::vector<std::string>{"delete a", "delete bank/b"}));
    // Deleting the workspace deletes the rest.
    sounds.log.clear();
    root->destroy_workspace(plane);
    frame();
    EXPECT_EQ(sounds.log, (std::vector<std::string>{"delete c"}));
}

TEST_F(WorkspaceTest, MovieSlotsWithoutDefinitions)
{
    Workspace* w = timed(root->create_screen_workspace(0, 0, 1, 1));
    // A name that is not stored changes nothing.
    EXPECT_EQ(w->play(tvx::script::idstring("no such movie")), nullptr);
    EXPECT_EQ(w->script_play(tvx::script::idstring("no such movie")).is_void(), true);
    EXPECT_FALSE(w->has_movie());
    // A stop without a movie is cleared by the next update.
    gui_test::CallbackRecorder recorder;
    w->stop();
    // The note is queued after stop() and is still dropped, because the stop takes effect in the
    // update and not in the call. Note 2 then arrives, which shows that the stop was used up by
    // that one update.
    gui_test::queue_note(*w, recorder, 1);
    frame();
    // The stop dropped the callbacks queued before the update.
    EXPECT_TRUE(recorder.notes.empty());
    gui_test::queue_note(*w, recorder, 2);
    frame();
    EXPECT_EQ(recorder.notes, std::vector<int>{2});
}

TEST_F(WorkspaceTest, PointConversionsRoundTrip)
{
    Workspace* w = timed(root->create_workspace({1, 2, 3}, {2, 0, 0}, {0, 0, 4}));
    frame();
    // Traced through the matrix: x = 1 + 0.25 * 2 = 1.5, y = 2 and z = 3 + 0.5 * 4 = 5. The second
    // axis points along z, so local y moves the point in depth.
    const Vector3 world = w->local_to_world({0.25f, 0.5f, 0});
    EXPECT_NEAR(world.x, 1.5f, 1e-6f);
    EXPECT_NEAR(world.y, 2.0f, 1e-6f);
    EXPECT_NEAR(world.z, 5.0f, 1e-6f);
    const Vector3 back = w->world_to_local(world);
    EXPECT_NEAR(back.x, 0.25f, 1e-5f);
    EXPECT_NEAR(back.y, 0.5f, 1e-5f);
    EXPECT_NEAR(back.z, 0.0f, 1e-5f);
}

} // namespace

#include "script/compiler/compile_helpers.h"
#include "script/script_vector3.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"

namespace {

// The workspace's members as scripts call them: each snippet gets the
// workspace and the vector (0.25, 0.75, 0) and answers a value.
TEST_F(WorkspaceTest, ScriptMembers)
{
    struct Case
    {
        const char* source;
        std::function<bool(const tvx::script::ScriptValue&)> check;
    };
    using tvx::script::ScriptValue;
    // Both helpers build a check that captures its expected value by copy, since the check is
    // called long after the helper has returned.
    const auto number = [](float n) { return [n](const ScriptValue& v) { return std::abs(v.to_number() - n) < 1e-5f; }; };
    const auto truth = [](bool b) { return [b](const ScriptValue& v) { return v.to_boolean() == b; }; };
    // The workspace covers the full screen, so local x = 0.25 maps to 2 * 0.25 - 1 = -0.5 in the
    // world. A mouse clamp of 0.5 cuts y from 0.75 to 0.5, and clearing it lets 0.75 through
    // again. Snippets that return a bare number only show that their calls are accepted; w.movie()
    // is void here and so serves as the nil timer.
    const std::vector<Case> cases = {
        {"f(w, v) { return w.has_movie(); }", truth(false)},
        {"f(w, v) { return w.movie(); }", [](const ScriptValue& v) { return v.is_void(); }},
        {"f(w, v) { return w.play('no such movie'); }", [](const ScriptValue& v) { return v.is_void(); }},
        {"f(w, v) { return w.play_with_callback('no such movie', w); }",
         [](const ScriptValue& v) { return v.is_void(); }},
        {"f(w, v) { w.set_mouse_mode(true); return w.mouse_mode(); }", truth(true)},
        {"f(w, v) { return w.controller(0); }", [](const ScriptValue& v) { return v.is_void(); }},
        {"f(w, v) { w.set_mouse_pos_local(v); return w.mouse_pos_local().y; }", number(0.75f)},
        {"f(w, v) { return w.local_to_world(v).x; }", number(-0.5f)},
        {"f(w, v) { return w.world_to_local(w.local_to_world(v)).y; }", number(0.75f)},
        {"f(w, v) { w.set_pixel(0, 0); w.set_screen(0, 0, 1, 1); return 1; }", number(1.0f)},
        {"f(w, v) { w.set_frozen(true); w.set_cull_distance(3); w.set_billboard(true); return 2; }", number(2.0f)},
        {"f(w, v) { w.hide(); w.show(); w.stop(); return 3; }", number(3.0f)},
        {"f(w, v) { w.set_button_repeat(1, 2); w.set_button_repeat_for('a', 1, 2); return 4; }", number(4.0f)},
        {"f(w, v) { w.set_mouse_clamp(0, 0, 0.5, 0.5); w.set_mouse_pos_local(v); return w.mouse_pos_local().y; }",
         number(0.5f)},
        {"f(w, v) { w.set_mouse_clamp(0, 0, 0.5, 0.5); w.clear_mouse_clamp(); w.set_mouse_pos_local(v);"
         " return w.mouse_pos_local().y; }",
         number(0.75f)},
        {"f(w, v) { w.set_mouse_follow_speed(0.5); return 5; }", number(5.0f)},
        {"f(w, v) { w.set_timer(w.movie()); return w.mouse_pos().z; }", number(0.0f)},
        {"f(w, v) { w.set_position(v, v, v); return w.position().x; }", number(0.25f)},
        {"f(w, v) { w.set_scale(2, 3); return w.scale_y(); }", number(3.0f)},
    };
    for (const Case& c : cases) {
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        Workspace* w = timed(root->create_screen_workspace(0, 0, 1, 1));
        frame();
        tvx::script::test::Compiled compiled = tvx::script::test::compile(std::string(c.source) + "\n", "ws.tsf");
        ASSERT_TRUE(compiled.ok) << c.source << compiled.errors;
        tvx::script::CombinedLibrary globals;
        tvx::script::ScriptVM vm(&globals);
        // Running the compiled code comes first, because it is what makes f available to
        // call_function by name.
        vm.run(compiled.code.data(), compiled.code.size());
        const ScriptValue result =
            vm.call_function(tvx::script::idstring("f"),
                             {ScriptValue(static_cast<tvx::script::LibraryHelper*>(w)),
                              tvx::script::ClassVector3::make_value({0.25f, 0.75f, 0.0f})});
        EXPECT_TRUE(c.check(result)) << c.source << " answered " << result.to_string();
    }
}

TEST_F(WorkspaceTest, ScriptMembersRefuseWrongArguments)
{
    Workspace* w = timed(root->create_screen_workspace(0, 0, 1, 1));
    tvx::script::test::Compiled compiled = tvx::script::test::compile(
        "controller(w) { w.connect_controller(w); }\n"
        "mouse(w) { w.connect_mouse(3); }\n"
        "few(w) { w.set_screen(1, 2); }\n"
        "timer(w) { w.set_timer(w); }\n",
        "ws_bad.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::CombinedLibrary globals;
    tvx::script::ScriptVM vm(&globals);
    vm.run(compiled.code.data(), compiled.code.size());
    const tvx::script::ScriptValue value(static_cast<tvx::script::LibraryHelper*>(w));
    struct Case
    {
        const char* function;
        const char* message;
    };
    // Each function name matches one in the script above. Messages that end early are prefixes:
    // the rest of the text is left unchecked, and the comparison below is a substring search.
    const std::vector<Case> cases = {
        {"controller", "Value is not of type <InputController> it is of type <Workspace>"},
        {"mouse", "Value is not of type <InputController> it is of type "},
        {"few", "To few arguments to: "},
        {"timer", "Value is not of type <Timer> it is of type <Workspace>"},
    };
    for (const Case& c : cases) {
        const std::string text = test_support::error_text<tvx::script::TSBaseError>(
            [&] { vm.call_function(tvx::script::idstring(c.function), {value}); });
        EXPECT_NE(text.find(c.message), std::string::npos) << c.function << ": " << text;
        // The error leaves the script call halfway, so the script stacks must be unwound before
        // the same VM is called for the next case.
        test_support::unwind_script_stacks();
    }
}

} // namespace
