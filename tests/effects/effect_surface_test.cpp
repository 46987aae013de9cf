// Effect surfaces over model geometry read through the recording device:
// how many effects each frame spawns in rate and distance mode, the caps
// and fades, where on the mesh they play, culling and distance clips, and
// models that give no triangles.
#include "effects/effect_surface.h"
#include "effects/support/effect_test_kit.h"
#include "platform/system/crt_random.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/occluder_set.h"
#include "render/recording_render_device.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "script/libraries/timer.h"
#include "world/scene_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

// A square of two triangles, 10 units a side, in the plane z = 0.
tvx::ModelDescription surface_square()
{
    tvx::ModelDescription d = scene_test::quad("square");
    // Scaling about the origin keeps one corner at (0, 0, 0), so the square covers x and y from 0
    // to 10, which the position checks below rely on.
    for (Vector3& p : d.positions)
        p = p * 10.0f;
    return d;
}

struct SurfaceKit : effect_test::ManagerKit
{
    SurfaceKit() : built(tvx::build_model(surface_square()))
    {
        // Seeds the runtime's random numbers so that each kit starts from the same sequence.
        plat::crt_srand(1);
        load(R"(<effects><effect name="spark"><particle_effect num_particles="1" time="10">
                <visualizer type="halo"><assign_particle range="0 1"/></visualizer>
                </particle_effect></effect></effects>)");
        // A camera at (5, 5, 100) whose six planes take in everything.
        camera.world.set_translation({5, 5, 100});
        // Each plane lies 1000 units out, with its normal pointing inwards. For the normal (1, 0,
        // 0) the point is (-1000, 0, 0), so anything near the origin is well inside.
        const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        for (int i = 0; i < 6; ++i)
            camera.view_volume[i] = {normals[i] * -1000.0f, normals[i]};
    }
    // The surface is tied to the kit's model, device, manager and timer, so a test declares it
    // after the kit and it is destroyed first.
    std::unique_ptr<tvx::EffectSurface> make()
    {
        auto surface = std::make_unique<tvx::EffectSurface>(*built.model, nullptr, &device, manager, &timer);
        tvx::EffectSurfaceParameters p;
        p.effect = idstring("spark");
        surface->set_parameters(p);
        return surface;
    }
    // Steps the timer, updates the surface and draws it once.
    int frame(tvx::EffectSurface& surface, float seconds)
    {
        // The order counts: update works out the frame's spawn times from the time that has
        // passed, and render then plays one effect for each and answers how many. A culled surface
        // plays none.
        timer.update(seconds);
        surface.update();
        return surface.render(&camera, nullptr);
    }

    tvx::RecordingRenderDevice device;
    tvx::BuiltModel built;
    tvx::Camera camera;
};

// A view port the surface is drawn into (it draws nothing itself).
struct SurfaceTestViewPort : tvx::ViewPort
{
    tvx::Camera* camera() const override { return nullptr; }
};

} // namespace

TEST(EffectSurface, TakesTheTrianglesOfItsModel)
{
    SurfaceKit kit;
    const auto made = kit.make();
    tvx::EffectSurface& surface = *made;
    EXPECT_EQ(surface.triangle_count(), 2) << surface.problem();
    EXPECT_TRUE(surface.problem().empty());
}

// A surface without triangles can still be used: it reports why, accepts parameters and yields
// nothing in update and render. One case lacks geometry in the model, the other lacks a device to
// read it from.
TEST(EffectSurface, ModelsWithoutTrianglesNeverSpawn)
{
    SurfaceKit kit;
    tvx::Model bare;
    const struct
    {
        tvx::Model* model;
        tvx::RenderDevice* device;
        const char* problem;
    } cases[] = {
        {&bare, &kit.device, "the model has no geometry"},
        {kit.built.model, nullptr, "the render device gives no vertex data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        tvx::EffectSurface surface(*c.model, nullptr, c.device, kit.manager, &kit.timer);
        EXPECT_EQ(surface.triangle_count(), 0);
        EXPECT_EQ(surface.problem(), c.problem);
        tvx::EffectSurfaceParameters p;
        p.effect = idstring("spark");
        surface.set_parameters(p);
        EXPECT_EQ(kit.frame(surface, 0.5f), 0);
        EXPECT_TRUE(surface.spawn_times().empty());
    }
    EXPECT_EQ(kit.manager.live_count(), 0u);
}

TEST(EffectSurface, SpawnsPerFrameInRateAndDistanceMode)
{
    // A half-second frame at 60 a second would give 30 spawns; the expected 6 is what a step cut
    // to 0.1 s gives. At 500 a second, 0.05 s gives 25. In distance mode 10 units hold five steps
    // of 2, of which three are played.
    const struct
    {
        const char* name;
        float rate;
        float spawn_distance;
        float step; // model movement along x per frame
        float frame_seconds;
        std::size_t spawns; // on the second frame
    } cases[] = {
        {"60 a second, half-second frames: max_time caps the step", 60, -1, 0, 0.5f, 6},
        {"500 through the parameter set: 25 in a twentieth of a second", 500, -1, 0, 0.05f, 25},
        {"a period too short for the count to go down ends the frame's spawns", 1e9f, -1, 0, 0.05f, 0},
        {"0.01 or less spawns nothing", 0.01f, -1, 0, 0.5f, 0},
        {"10 units a frame, every 2 units: three at most", 0.0f, 2, 10, 0.1f, 3},
        {"distance with a model standing still", 0.0f, 2, 0, 0.1f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SurfaceKit kit;
        const auto made = kit.make();
        tvx::EffectSurface& surface = *made;
        // Copying the surface into its parameter type takes over the current set, so the effect
        // name stays and only the fields changed here differ.
        tvx::EffectSurfaceParameters p = surface;
        p.spawn_rate = c.rate;
        p.spawn_distance = c.spawn_distance;
        surface.set_parameters(p);
        EXPECT_EQ(surface.spawn_rate, c.rate) << "the set's rate as it is";
        // The first frame fixes where the model stands, and the distance of the second is measured
        // from there. It may spawn effects too, so the live count is taken after it.
        kit.frame(surface, c.frame_seconds);
        kit.built.model->world.set_translation({c.step, 0, 0});
        const std::size_t before = kit.manager.live_count();
        const int played = kit.frame(surface, c.frame_seconds);
        EXPECT_EQ(surface.spawn_times().size(), c.spawns);
        EXPECT_EQ(static_cast<std::size_t>(played), c.spawns);
        EXPECT_EQ(kit.manager.live_count() - before, c.spawns);
        for (float t : surface.spawn_times())
            EXPECT_TRUE(std::isfinite(t));
    }
}

TEST(EffectSurface, DistanceSpawnsLieBackAlongThePath)
{
    SurfaceKit kit;
    const auto made = kit.make();
    tvx::EffectSurface& surface = *made;
    tvx::EffectSurfaceParameters p = surface;
    p.spawn_rate = 0;
    p.spawn_distance = 2;
    surface.set_parameters(p);
    kit.frame(surface, 0.1f);
    kit.built.model->world.set_translation({10, 0, 0});
    kit.timer.update(1.0f);
    surface.update();
    // 10 units in one frame: the spawn points were passed 8, 6 and 4 units
    // back (the times are those distances at the model's speed).
    ASSERT_EQ(surface.spawn_times().size(), 3u);
    ASSERT_GT(surface.spawn_times()[2], 0.0f);
    // Dividing by the last time cancels the model's speed: 8 / 4 = 2 and 6 / 4 = 1.5.
    EXPECT_NEAR(surface.spawn_times()[0] / surface.spawn_times()[2], 2.0f, 1e-4f);
    EXPECT_NEAR(surface.spawn_times()[1] / surface.spawn_times()[2], 1.5f, 1e-4f);
    // Ids rise by one with each play, so the three effects of the coming draw get first to first +
    // 2.
    const std::int32_t first = kit.manager.last_id() + 1;
    ASSERT_EQ(surface.render(&kit.camera, nullptr), 3);
    for (std::int32_t id = first; id < first + 3; ++id) {
        Vector3 at;
        // The call serves only to read the effect's position; its answer about sorting is ignored.
        kit.manager.instance(id)->depth_sorted(at);
        // The three ids give 8, 6 and 4. The model now spans x from 10 to 20, so the first effect
        // must lie between 2 and 12: on the square where it was, not where it is.
        const float back = static_cast<float>(8 - 2 * (id - first));
        EXPECT_GE(at.x, 10.0f - back - 1e-3f) << id;
        EXPECT_LE(at.x, 20.0f - back + 1e-3f) << id;
    }
}

TEST(EffectSurface, EffectsPlayOnTheMeshFacingItsNormal)
{
    SurfaceKit kit;
    const auto made = kit.make();
    tvx::EffectSurface& surface = *made;
    kit.built.model->world.set_translation({100, 0, 0});
    kit.frame(surface, 0.1f);
    // Without at least one effect the loop would pass and check nothing. It starts at id 1 because
    // the model was moved before the first frame, so the effects of both frames belong at x from
    // 100 to 110.
    ASSERT_GT(kit.frame(surface, 0.1f), 0);
    for (std::int32_t id = 1; id <= kit.manager.last_id(); ++id) {
        const tvx::EffectClasses::EffectInstance* instance = kit.manager.instance(id);
        ASSERT_NE(instance, nullptr);
        Vector3 at;
        instance->depth_sorted(at);
        EXPECT_GE(at.x, 100.0f);
        EXPECT_LE(at.x, 110.0f);
        EXPECT_GE(at.y, 0.0f);
        EXPECT_LE(at.y, 10.0f);
        EXPECT_NEAR(at.z, 0.0f, 1e-4f);
    }
}

TEST(EffectSurface, CullingClipsAndFades)
{
    // The camera stands 100 units in front of the square. A far clip of 50 therefore drops the
    // surface and 200 keeps it, a near clip of 200 drops it, and -1 turns a clip off.
    const struct
    {
        const char* name;
        float far_clip;
        float near_clip;
        bool camera_behind; // all planes face away from the model
        bool disable_culling;
        bool plays;
    } cases[] = {
        {"in view", -1, -1, false, false, true},
        {"beyond the far clip", 50, -1, false, false, false},
        {"within the far clip", 200, -1, false, false, true},
        {"nearer than the near clip", -1, 200, false, false, false},
        {"outside the frustum", -1, -1, true, false, false},
        {"outside the frustum, culling disabled", -1, -1, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SurfaceKit kit;
        // Moves one plane to x = 1000, facing away, so that the square, which ends at x = 10, lies
        // 990 units behind it.
        if (c.camera_behind)
            kit.camera.view_volume[0] = {{1000, 0, 0}, {1, 0, 0}};
        const auto made = kit.make();
        tvx::EffectSurface& surface = *made;
        tvx::EffectSurfaceParameters p = surface;
        p.far_distance_clip = c.far_clip;
        p.near_distance_clip = c.near_clip;
        p.disable_culling = c.disable_culling;
        surface.set_parameters(p);
        kit.frame(surface, 0.1f);
        EXPECT_EQ(kit.frame(surface, 0.1f) > 0, c.plays);
    }

    SurfaceKit kit;
    const auto made = kit.make();
    tvx::EffectSurface& surface = *made;
    kit.frame(surface, 0.1f);
    // A fade is carried out by update, so even one of no length takes effect in the following
    // frame. Restarting switches the surface on again but does not restore the rate, which is
    // still 0 and spawns nothing.
    surface.fade_out(0, 0);
    kit.frame(surface, 0.1f);
    EXPECT_FALSE(surface.active) << "a fade over no time ends at once";
    EXPECT_EQ(surface.spawn_rate, 0.0f);
    surface.restart();
    EXPECT_TRUE(surface.active);
    EXPECT_EQ(kit.frame(surface, 0.5f), 0) << "the rate stays where the fade brought it";
}

TEST(EffectSurface, AModelDeletedElsewhereStopsTheSurface)
{
    SurfaceKit kit;
    // The model is owned apart from the kit's so that it can be destroyed while the surface lives.
    // The surface has to notice: its model pointer reads null and a further frame plays nothing.
    auto model = std::make_unique<tvx::BuiltModel>(tvx::build_model(surface_square()));
    tvx::EffectSurface surface(*model->model, nullptr, &kit.device, kit.manager, &kit.timer);
    tvx::EffectSurfaceParameters p;
    p.effect = idstring("spark");
    surface.set_parameters(p);
    kit.frame(surface, 0.1f);
    model.reset();
    EXPECT_EQ(surface.model(), nullptr);
    EXPECT_EQ(kit.frame(surface, 0.1f), 0);
}

TEST(EffectSurface, ViewsRunTheirEffectsOnTimersThatPauseWhereTheSurfaceIsCulled)
{
    struct Step
    {
        const char* what;
        char drawn;    // the view port drawn: 'a' or 'b'
        bool culled;   // the camera looks away
        bool a_paused; // afterwards, with pause_on_cull
        bool b_paused;
    };
    // The surface keeps a view with its own child timer for each port. With pause_on_cull, drawing
    // in one port pauses the other view, and a culled draw pauses its own: after "culled in a"
    // both stand still, since b was already paused by the draw in a. The steps build on each other
    // and must stay in order.
    const Step steps[] = {
        {"drawn in a", 'a', false, false, false},
        {"drawn in b: a stands still", 'b', false, true, false},
        {"drawn in a again: b stands still", 'a', false, false, true},
        {"culled in a", 'a', true, true, true},
        {"seen in a again", 'a', false, false, true},
    };
    for (const bool pause_on_cull : {true, false}) {
        SCOPED_TRACE(pause_on_cull ? "pause on cull" : "no pause on cull");
        SurfaceKit kit;
        SurfaceTestViewPort a;
        SurfaceTestViewPort b;
        const auto made = kit.make();
        tvx::EffectSurface& surface = *made;
        tvx::EffectSurfaceParameters p = surface;
        p.pause_on_cull = pause_on_cull;
        surface.set_parameters(p);
        const tvx::Plane ahead = kit.camera.view_volume[0];
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            kit.camera.view_volume[0] = step.culled ? tvx::Plane{{1000, 0, 0}, {1, 0, 0}} : ahead;
            kit.timer.update(0.1f);
            surface.update();
            tvx::ViewPort& port = step.drawn == 'a' ? static_cast<tvx::ViewPort&>(a) : b;
            const int played = surface.render(&kit.camera, &port);
            EXPECT_EQ(played > 0, !step.culled);
            if (played > 0) {
                // The effect runs on the view's timer.
                const tvx::EffectClasses::EffectInstance* instance =
                    kit.manager.instance(kit.manager.last_id());
                ASSERT_NE(instance, nullptr);
                EXPECT_EQ(instance->clock.timer, surface.view_timer(port.serial()));
            }
            ASSERT_NE(surface.view_timer(a.serial()), nullptr);
            EXPECT_EQ(surface.view_timer(a.serial())->is_paused(), pause_on_cull && step.a_paused);
            // b has no view before the second step draws it, so its timer may still be missing; a
            // is drawn first and must have one throughout.
            if (tvx::ChildTimer* b_timer = surface.view_timer(b.serial())) {
                EXPECT_EQ(b_timer->is_paused(), pause_on_cull && step.b_paused);
            }
        }
        // Switched off, the surface lets every view's effects run again.
        surface.set_active(false);
        EXPECT_FALSE(surface.view_timer(a.serial())->is_paused());
        EXPECT_FALSE(surface.view_timer(b.serial())->is_paused());
        // The views follow the surface's timer.
        tvx::Timer other;
        surface.set_timer(&other);
        EXPECT_EQ(surface.view_timer(a.serial())->parent(), &other);
        EXPECT_EQ(surface.view_timer(b.serial())->parent(), &other);
        // Null also takes the views off other, which goes out of scope before the surface does.
        surface.set_timer(nullptr);
        EXPECT_EQ(surface.view_timer(a.serial())->parent(), &kit.timer) << "null: the manager's game timer";
    }
}

// A view port that goes takes the surface's view and the view's child
// timer with it; the other views stay. A surface gone first is never told.
TEST(EffectSurface, AViewGoesWithItsViewPort)
{
    SurfaceKit kit;
    auto surface = kit.make();
    auto a = std::make_unique<SurfaceTestViewPort>();
    SurfaceTestViewPort b;
    kit.timer.update(0.1f);
    surface->update();
    ASSERT_GT(surface->render(&kit.camera, a.get()), 0);
    ASSERT_GT(surface->render(&kit.camera, &b), 0);
    // The serial is read while the port exists, because the manager is told afterwards, by number
    // alone.
    const std::uint64_t gone = a->serial();
    ASSERT_NE(surface->view_timer(gone), nullptr);
    EXPECT_EQ(surface->view_count(), 2u);
    EXPECT_EQ(kit.timer.children().size(), 2u);

    // As the application does when a view port's last reference goes.
    a.reset();
    kit.manager.forget_view_port(gone);
    EXPECT_EQ(surface->view_timer(gone), nullptr);
    EXPECT_NE(surface->view_timer(b.serial()), nullptr);
    EXPECT_EQ(surface->view_count(), 1u);
    EXPECT_EQ(kit.timer.children().size(), 1u) << "the view's timer left the surface's timer";

    // Many view ports drawn once and dropped leave nothing behind.
    for (int i = 0; i < 20; ++i) {
        // Here the port is forgotten while it still exists, unlike a above. Either way its view
        // and timer must go, so that after twenty ports only those of b remain.
        SurfaceTestViewPort passing;
        kit.timer.update(0.1f);
        surface->update();
        surface->render(&kit.camera, &passing);
        kit.manager.forget_view_port(passing.serial());
    }
    EXPECT_EQ(surface->view_count(), 1u);
    EXPECT_EQ(kit.timer.children().size(), 1u);

    surface.reset();
    kit.manager.forget_view_port(b.serial());
    EXPECT_TRUE(kit.manager.view_port_groups().empty());
}

TEST(EffectSurface, TheSurfacesEffectsEndWithIt)
{
    SurfaceKit kit;
    SurfaceTestViewPort port;
    auto surface = kit.make();
    kit.timer.update(0.1f);
    surface->update();
    ASSERT_GT(surface->render(&kit.camera, &port), 0);
    surface.reset();
    // Every record of the view port's effects reads as dead: killed, and
    // its timer gone with the surface's view.
    std::size_t records = 0;
    // No step has run since the surface went, so the manager still holds the records and their
    // state can be looked at. The count after the loop guards against there being none to check.
    for (const auto& group : kit.manager.view_port_groups()) {
        for (const tvx::EffectRenderGroup::Record& record : group->records) {
            ++records;
            ASSERT_NE(record.owner_flags, nullptr);
            EXPECT_TRUE(record.owner_flags->killed);
            EXPECT_FALSE(record.timer.to_boolean());
        }
    }
    EXPECT_GT(records, 0u);
}

TEST(EffectSurface, SwitchingTheSurfaceTellsItsVisibility)
{
    SurfaceKit kit;
    const auto made = kit.make();
    tvx::EffectSurface& surface = *made;
    // Switching off tells false, the repeat nothing, restart true, the parameter set false,
    // switching on true and the end of the fade false. Only real changes are told, whichever of
    // these calls makes them.
    std::vector<bool> told;
    surface.visibility_listener = [&told](bool visible) { told.push_back(visible); };
    EXPECT_TRUE(surface.visible());
    surface.set_active(true); // no change: nothing told
    surface.set_active(false);
    surface.set_active(false);
    surface.restart();
    tvx::EffectSurfaceParameters p = surface;
    p.active = false;
    surface.set_parameters(p);
    EXPECT_FALSE(surface.visible());
    surface.set_active(true);
    kit.frame(surface, 0.1f);
    surface.fade_out(0, 0);
    kit.frame(surface, 0.1f); // the fade's end switches it off
    EXPECT_EQ(told, (std::vector<bool>{false, true, false, true, false}));
}

TEST(EffectSurface, OccludersHideTheSurface)
{
    // The square spans x and y from 0 to 10 at z = 0; a volume holds the
    // spheres whose centres lie far enough left of the plane x = limit.
    const struct
    {
        const char* name;
        float limit;
        bool plays;
    } cases[] = {
        {"wholly inside the volume", 100.0f, false},
        {"the sphere partly inside, the box wholly", 10.5f, false},
        {"the box partly inside", 5.0f, true},
        {"outside", -100.0f, true},
    };
    // The square's centre is (5, 5, 0) and a sphere round it has a radius of about 7.07, so it
    // reaches x = 12.07. At 10.5 the sphere sticks out but the box ends at 10, which is enough to
    // hide the surface. At 5 half the box is outside the volume and the surface plays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SurfaceKit kit;
        const auto made = kit.make();
        tvx::EffectSurface& surface = *made;
        ::OccluderSet occluders;
        occluders.volumes = {{OccluderPlane{{1, 0, 0}, c.limit}}};
        kit.timer.update(0.1f);
        surface.update();
        kit.timer.update(0.1f);
        surface.update();
        EXPECT_EQ(surface.render(&kit.camera, nullptr, &occluders) > 0, c.plays);
    }
}
