// The camera director: cuts and timed transitions at fixed steps of an
// injected timer, the blended camera placement, shakes on top, and the
// arguments it ignores.
#include "cameras/camera_director.h"

#include "cameras/camera_database.h"
#include "cameras/target_camera.h"
#include "scene/camera.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

using namespace tvx;

namespace {

void expect_dir_near(const Vector3& a, const Vector3& b, float tolerance = 1e-3f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// "fixed": the camera stands on its camera value and looks at its target
// value.
struct DirectorFixture : ::testing::Test
{
    // The members are already built when this body runs, so both databases can be filled here.
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    DirectorFixture()
    {
        XMLDocument document;
        EXPECT_TRUE(document.parse_memory(
            "<cameras><camera type='target' name='fixed'>"
            "<target><controller type='distance' distance='0'/></target>"
            "<camera><controller type='distance' distance='0' track_target='false'/></camera>"
            "</camera></cameras>"));
        database.parse(document.root(), "cameras.xml");
        XMLDocument shake_file;
        EXPECT_TRUE(shake_file.parse_memory("<s><shake name='side' cx='2'/></s>"));
        shakes.parse(shake_file.root());
    }
    // The director makes the controller and keeps it; tests hold a plain pointer and never delete
    // it. The cast relies on "fixed" having been loaded by the constructor, since an unknown name
    // gives null.
    TargetCamera* fixed(const Vector3& at, const Vector3& look_at)
    {
        auto* controller =
            static_cast<TargetCamera*>(director.make_camera(&camera, script::idstring("fixed")));
        controller->set_timer(&timer);
        controller->set_camera_value(script::ScriptValue(at));
        controller->set_target_value(script::ScriptValue(look_at));
        return controller;
    }
    // The director's update runs the controllers, blends them and places the camera, so tests
    // never update a controller themselves. The timer has to move first.
    void step(float dt)
    {
        timer.update(dt);
        director.update();
    }
    // Row 3 of the world matrix is the position. Row 2 is the z axis, and the tests negate it to
    // get the look direction.
    Vector3 where() const { return camera.world.row(3); }

    Timer timer;
    CameraDatabase database{timer};
    CameraShakeDatabase shakes;
    Camera camera;
    // Declared last and so destroyed first, while the databases, the timer and the camera it
    // points to still exist.
    Director director{&database, &timer, &shakes};
};

TEST_F(DirectorFixture, CutPlacesTheCameraAndUnknownNamesGiveNull)
{
    EXPECT_EQ(director.make_camera(&camera, script::idstring("none")), nullptr);
    TargetCamera* a = fixed({0, 0, 0}, {10, 0, 0});
    director.set_camera(a);
    EXPECT_EQ(director.camera(), a);
    step(0.1f);
    expect_dir_near(where(), {0, 0, 0});
    expect_dir_near(-camera.world.row(2), {1, 0, 0});
    // After a cut a single record is left, already at full weight, with nothing to fade out.
    ASSERT_EQ(director.transitions().size(), 1u);
    EXPECT_EQ(director.transitions()[0].weight.value, 1.0f);
}

TEST_F(DirectorFixture, TimedTransitionBlendsLinearly)
{
    TargetCamera* a = fixed({0, 0, 0}, {0, 10, 0});
    TargetCamera* b = fixed({100, 0, 0}, {100, 10, 0});
    director.set_camera(a);
    step(0.5f);
    director.transition_to_camera(b, 2.0f);
    struct Row
    {
        float x;
        std::size_t records;
    };
    // Each step is 0.5 of 2 seconds, so the new camera's weight grows by 0.25 and x by 25. At full
    // weight the old record is dropped, and the last row shows that the pose then holds.
    const Row rows[] = {{25, 2}, {50, 2}, {75, 2}, {100, 1}, {100, 1}};
    for (const Row& row : rows) {
        step(0.5f);
        expect_dir_near(where(), {row.x, 0, 0});
        expect_dir_near(-camera.world.row(2), {0, 1, 0});
        EXPECT_EQ(director.transitions().size(), row.records) << row.x;
    }
}

TEST_F(DirectorFixture, TransitionBackHalfwayAndShortTransitions)
{
    TargetCamera* a = fixed({0, 0, 0}, {0, 10, 0});
    TargetCamera* b = fixed({100, 0, 0}, {100, 10, 0});
    director.set_camera(a);
    step(0.5f);
    director.transition_to_camera(b, 2.0f);
    step(1.0f);
    director.transition_to_camera(a, 2.0f);
    ASSERT_EQ(director.transitions().size(), 2u);
    EXPECT_EQ(director.transitions()[0].weight.target, 1.0f);
    // The way back reuses the two records instead of adding a third. Half of the blend is left to
    // undo, so it takes half of the 2 seconds asked for.
    EXPECT_FLOAT_EQ(director.transitions()[0].weight.duration, 1.0f);
    EXPECT_EQ(director.transitions()[1].weight.target, 0.0f);
    EXPECT_FLOAT_EQ(director.transitions()[1].weight.duration, 1.0f);
    step(0.5f);
    // Half a second into that one second, the weight of a has gone from 0.5 to 0.75, which leaves
    // 0.25 * 100 = 25.
    expect_dir_near(where(), {25, 0, 0});
    step(0.5f);
    expect_dir_near(where(), {0, 0, 0});

    // Below 0.03 seconds: completed at once, the old record goes at the next
    // update.
    director.transition_to_camera(b, 0.02f);
    EXPECT_EQ(director.transitions().size(), 2u);
    step(0.1f);
    EXPECT_EQ(director.transitions().size(), 1u);
    expect_dir_near(where(), {100, 0, 0});
}

TEST_F(DirectorFixture, PausedTimerStopsEverythingAndShakesMove)
{
    TargetCamera* a = fixed({0, 0, 0}, {10, 0, 0});
    director.set_camera(a);
    step(0.1f);
    director.shaker().play("side");
    // The shake has a constant cx and no attack, so it would show at full strength at once. The
    // camera staying put means that an update without passed time applies nothing.
    step(0.0f);
    expect_dir_near(where(), {0, 0, 0});
    step(0.1f);
    // cx 2 moves along the right axis, forward x up = (0, -1, 0).
    expect_dir_near(where(), {0, -2, 0});
}

TEST_F(DirectorFixture, ForeignAndMissingArgumentsAreIgnored)
{
    Director other(&database, &timer, &shakes);
    CameraController* foreign = other.make_camera(&camera, script::idstring("fixed"));
    TargetCamera* a = fixed({0, 0, 0}, {10, 0, 0});
    // A controller made by another director is refused, and so is a null one; neither becomes the
    // current camera or leaves a record.
    director.set_camera(foreign);
    director.transition_to_camera(nullptr, 1.0f);
    EXPECT_EQ(director.camera(), nullptr);
    director.position_as(&camera);
    director.set_camera(a);
    // Releasing also clears the transition records, and the step at the end shows that updating
    // with none left is allowed.
    director.release_camera();
    EXPECT_EQ(director.camera(), nullptr);
    EXPECT_TRUE(director.transitions().empty());
    step(0.1f);
}

TEST_F(DirectorFixture, ACameraDestroyedUnderTheDirectorIsLeftAlone)
{
    auto doomed = std::make_unique<Camera>();
    auto* controller =
        static_cast<TargetCamera*>(director.make_camera(doomed.get(), script::idstring("fixed")));
    controller->set_timer(&timer);
    director.set_camera(controller);
    step(0.1f);
    doomed.reset();
    // The controller belongs to the director and outlives the camera it was made for. The update
    // has to notice that the camera is gone, and the controller then reports null.
    step(0.1f);
    EXPECT_EQ(controller->camera(), nullptr);
}

} // namespace
