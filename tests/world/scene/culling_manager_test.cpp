#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render/model.h"
#include "render/occluder_set.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/renderable.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "world/scene/culling_manager.h"
#include "world/scene/level_of_detail.h"
#include "world/scene/shadow_caster.h"

namespace {

using tvx::Light;
using tvx::Model;
using tvx::Renderable;
using tvx::Vector3;
using tvx::culling_manager::CullableObject;
using tvx::culling_manager::CullingManager;
using tvx::culling_manager::Group;
using tvx::culling_manager::LightRecord;

// A drawable node that notes every draw it is asked for.
class CountingNode : public tvx::RenderableObject3D, public Renderable
{
  public:
    CountingNode(Vector3 at, float radius)
    {
        place(at);
        volume.min = {-radius, -radius, -radius};
        volume.max = {radius, radius, radius};
        volume.radius = radius;
        volume.flags = tvx::BoundingVolume::box_valid | tvx::BoundingVolume::sphere_valid;
    }
    void place(Vector3 at)
    {
        world.set_translation(at);
        ++world_version;
    }
    const tvx::BoundingVolume& bounding_volume() const override { return volume; }
    void render(tvx::RenderDevice& device) override
    {
        ++draws;
        last_device = &device;
    }

    tvx::BoundingVolume volume;
    int draws = 0;
    tvx::RenderDevice* last_device = nullptr;
};

// A model with bounds and no geometry, placed in the world.
std::unique_ptr<Model> make_model(Vector3 at, float radius, std::uint32_t flags = 0)
{
    auto model = std::make_unique<Model>();
    model->world.set_translation(at);
    ++model->world_version;
    model->volume.min = {-radius, -radius, -radius};
    model->volume.max = {radius, radius, radius};
    model->volume.radius = radius;
    model->volume.flags = tvx::BoundingVolume::box_valid | tvx::BoundingVolume::sphere_valid;
    model->flags = flags;
    return model;
}

// A camera whose view volume is the box [-10, 10] on every axis.
std::unique_ptr<tvx::Camera> box_camera(float half = 10.0f)
{
    auto camera = std::make_unique<tvx::Camera>();
    const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int i = 0; i < 6; ++i)
        camera->view_volume[i] = tvx::Plane{-half * normals[i], normals[i]};
    return camera;
}

std::unique_ptr<Light> make_light(std::uint32_t type, Vector3 at, float range, float brightness = 1.0f)
{
    auto light = std::make_unique<Light>();
    light->type = type;
    light->world.set_translation(at);
    light->far_range = range;
    light->far_range_sq = range * range;
    light->final_color = {brightness, 0.0f, 0.0f, 1.0f};
    light->enabled = true;
    return light;
}

const LightRecord* record_of(const tvx::RenderableObject3D& object)
{
    return static_cast<const LightRecord*>(reinterpret_cast<const tvx::LightSelection*>(object.render_word));
}

struct ViewCase
{
    const char* what;
    Vector3 at;
    float radius;
    bool drawn;
};

TEST(CullingView, ObjectsInAndOutOfTheViewReachTheDevice)
{
    const ViewCase cases[] = {
        {"inside", {0, 0, 0}, 1.0f, true},
        {"far outside", {30, 0, 0}, 1.0f, false},
        {"sphere touching a plane from outside: the corners lie on it", {11, 0, 0}, 1.0f, false},
        {"centre on the plane, radius 0", {10, 0, 0}, 0.0f, true},
        {"just outside, radius 0", {10.001f, 0, 0}, 0.0f, false},
        {"straddling a plane", {10.5f, 0, 0}, 1.0f, true},
        {"behind the far plane", {0, 0, -25}, 2.0f, false},
    };
    tvx::RecordingRenderDevice device;
    const auto camera = box_camera();
    for (const ViewCase& c : cases) {
        CullingManager manager;
        auto group = manager.create_group(nullptr, 1, true);
        CountingNode node(c.at, c.radius);
        group->add_renderable(&node);
        manager.cull_and_render(device, camera.get(), 0x22);
        EXPECT_EQ(node.draws, c.drawn ? 1 : 0) << c.what;
        if (c.drawn) {
            EXPECT_EQ(node.last_device, &device) << c.what;
        }
        std::vector<Renderable*> collected;
        manager.cull(collected, camera.get(), 0);
        EXPECT_EQ(collected.size(), c.drawn ? 1u : 0u) << c.what;
        group->remove_renderable(&node);
    }
}

TEST(CullingView, BoxCornersCullWhatTheSphereLetsThrough)
{
    tvx::RecordingRenderDevice device;
    const auto camera = box_camera();
    CullingManager manager;
    auto group = manager.create_group(nullptr, 1, true);
    // A flat box whose sphere reaches into the view but whose corners all
    // lie on or beyond the x = 10 plane.
    CountingNode slab({12, 0, 0}, 1.0f);
    slab.volume.min = {-2.0f, -1.0f, -1.0f};
    slab.volume.max = {0.0f, 1.0f, 1.0f};
    slab.volume.radius = 3.0f;
    CountingNode unbounded({50, 0, 0}, 0.0f);
    unbounded.volume.flags = 0;
    group->add_renderable(&slab);
    group->add_renderable(&unbounded);
    manager.cull_and_render(device, camera.get(), 0x22);
    EXPECT_EQ(slab.draws, 0) << "every corner on the plane is outside";
    EXPECT_EQ(unbounded.draws, 1) << "a volume of every point is never culled";
    // Moving the slab in: the cached matrix follows the transform version.
    slab.place({5, 0, 0});
    manager.cull_and_render(device, camera.get(), 0x22);
    EXPECT_EQ(slab.draws, 1);
    manager.cull_and_render(device, nullptr, 0x22);
    EXPECT_EQ(slab.draws, 1) << "no camera, no pass";
    group.reset();
}

TEST(CullingGroups, MembersRegistrationAndRecords)
{
    CullingManager manager;
    auto group = manager.create_group(nullptr, 3, true);
    auto model = make_model({0, 0, 0}, 1.0f, Model::cast_shadows_flag);
    EXPECT_TRUE(group->add_renderable(model.get()));
    EXPECT_FALSE(group->add_renderable(model.get())) << "listed already";
    EXPECT_TRUE(model->force_visible) << "the group culls the model";
    ASSERT_NE(record_of(*model), nullptr);
    EXPECT_EQ(record_of(*model)->owner, model.get());
    for (std::uint32_t kind : {1u, 2u}) {
        EXPECT_EQ(manager.layer(kind).receivers.size(), 1u);
        EXPECT_EQ(manager.layer(kind).casters.size(), 1u) << "a shadow-casting model";
    }
    group->set_enabled(true, true); // nothing
    EXPECT_EQ(manager.layer(1).receivers.size(), 1u);

    // Hiding the model moves it to the hidden list and out of the layers.
    model->set_visible(false);
    EXPECT_TRUE(group->visible_members.empty());
    EXPECT_EQ(group->hidden_members.size(), 1u);
    EXPECT_TRUE(manager.layer(1).receivers.empty());
    model->set_visible(true);
    EXPECT_EQ(manager.layer(1).receivers.size(), 1u);
    // A member whose flag changed without the group hearing of it is still
    // listed once.
    model->visible = false;
    EXPECT_FALSE(group->add_renderable(model.get())) << "listed while visible";
    model->visible = true;
    EXPECT_EQ(group->visible_members.size(), 1u);
    EXPECT_TRUE(group->hidden_members.empty());
    EXPECT_EQ(manager.layer(1).receivers.size(), 1u);

    // A disabled group makes a record but hands it out only when enabled
    // with records.
    auto disabled = manager.create_group(nullptr, 1, false);
    auto second = make_model({1, 0, 0}, 1.0f);
    disabled->add_renderable(second.get());
    EXPECT_EQ(second->render_word, 0u);
    EXPECT_EQ(disabled->light_records.size(), 1u);
    disabled->set_enabled(true, true);
    ASSERT_NE(record_of(*second), nullptr);
    EXPECT_EQ(record_of(*second)->owner, second.get());
    EXPECT_EQ(manager.layer(1).receivers.size(), 2u);

    // Removing keeps the record; deleting the group clears the render word
    // that points at it.
    EXPECT_TRUE(disabled->remove_renderable(second.get()));
    EXPECT_FALSE(disabled->remove_renderable(second.get()));
    EXPECT_EQ(disabled->light_records.size(), 1u);
    EXPECT_NE(second->render_word, 0u);
    disabled->add_renderable(second.get());
    disabled.reset();
    EXPECT_EQ(second->render_word, 0u) << "no word points at a deleted record";
    EXPECT_EQ(manager.layer(1).receivers.size(), 1u);
    EXPECT_EQ(manager.groups().size(), 1u);
    group.reset();
    EXPECT_TRUE(manager.layer(1).receivers.empty());
    EXPECT_EQ(manager.find_receiver(model.get()), nullptr);
}

TEST(CullingGroups, OwnerGroupsAreCulledAsOneBody)
{
    CullingManager manager;
    auto owner = std::make_unique<CountingNode>(Vector3{0, 0, 0}, 0.0f);
    // Bounds before any member: the empty box and the square root of 3.
    auto group = manager.create_group(owner.get(), 1, false);
    EXPECT_EQ(group->bounds_min, (Vector3{1, 1, 1}));
    EXPECT_EQ(group->bounds_max, (Vector3{-1, -1, -1}));
    EXPECT_FLOAT_EQ(group->bounds_radius, std::sqrt(3.0f));

    // A member turned by 45 degrees about z: all eight corners count.
    auto member = make_model({4, 0, 0}, 1.0f);
    const float c = std::sqrt(0.5f);
    member->world.m[0] = c;
    member->world.m[1] = c;
    member->world.m[4] = -c;
    member->world.m[5] = c;
    group->add_renderable(member.get());
    group->update_bounds();
    EXPECT_NEAR(group->bounds_max.x, 4.0f + std::sqrt(2.0f), 1e-5f);
    EXPECT_NEAR(group->bounds_min.y, -std::sqrt(2.0f), 1e-5f);

    group->set_enabled(true, true);
    EXPECT_EQ(manager.layer(1).receivers.size(), 1u);
    EXPECT_EQ(manager.layer(1).casters.size(), 1u) << "the owner is always a caster";
    EXPECT_NE(owner->render_word, 0u);
    EXPECT_EQ(member->render_word, owner->render_word) << "members share the owner's record";
    const tvx::culling_manager::CullableObject* registered = manager.find_receiver(owner.get());
    ASSERT_NE(registered, nullptr);
    EXPECT_TRUE(registered->shares_group_bounds);

    const auto camera = box_camera();
    std::vector<Renderable*> collected;
    manager.cull(collected, camera.get(), 0);
    EXPECT_EQ(collected, (std::vector<Renderable*>{member.get()}));
    // A caster pass collects only shadow-casting models of the group.
    collected.clear();
    manager.cull(collected, camera.get(), tvx::culling_manager::caster_pass_flag);
    EXPECT_TRUE(collected.empty());
    member->flags |= Model::cast_shadows_flag;
    manager.cull(collected, camera.get(), tvx::culling_manager::caster_pass_flag);
    EXPECT_EQ(collected.size(), 1u);

    group->set_enabled(false, false);
    EXPECT_TRUE(manager.layer(1).receivers.empty());
    EXPECT_TRUE(manager.layer(1).casters.empty());
    group.reset();
    EXPECT_EQ(owner->render_word, 0u);
}

// A registered object that is no model but says whether it casts shadows
// (as a level-of-detail set does) is collected by the caster pass exactly
// when it says so: on its own in a group without an owner, and as a member
// of a group culled as one body.
TEST(CullingGroups, ObjectsThatCastShadowsWithoutBeingModelsAreCasters)
{
    struct CastingNode : CountingNode, tvx::culling_manager::ShadowCaster
    {
        CastingNode(bool casts) : CountingNode({0, 0, 0}, 1.0f), casts(casts) {}
        bool casts_shadows() const override { return casts; }
        bool casts;
    };
    const auto camera = box_camera();
    for (const bool casts : {true, false}) {
        SCOPED_TRACE(casts ? "casts shadows" : "casts no shadows");
        CastingNode node(casts);
        const std::vector<Renderable*> expected =
            casts ? std::vector<Renderable*>{&node} : std::vector<Renderable*>{};
        {
            CullingManager manager;
            auto group = manager.create_group(nullptr, 1, true);
            group->add_renderable(&node);
            EXPECT_EQ(manager.layer(1).casters.size(), casts ? 1u : 0u);
            std::vector<Renderable*> collected;
            manager.cull(collected, camera.get(), tvx::culling_manager::caster_pass_flag);
            EXPECT_EQ(collected, expected);
            group.reset();
        }
        {
            CullingManager manager;
            CountingNode owner({0, 0, 0}, 0.0f);
            auto group = manager.create_group(&owner, 1, false);
            group->add_renderable(&node);
            group->update_bounds();
            group->set_enabled(true, true);
            std::vector<Renderable*> collected;
            manager.cull(collected, camera.get(), tvx::culling_manager::caster_pass_flag);
            EXPECT_EQ(collected, expected);
            group.reset();
        }
    }
}

TEST(CullingGroups, OthersAreDrawnWithoutTestsButNotInCasterPasses)
{
    struct Plain : Renderable
    {
        void render(tvx::RenderDevice&) override { ++draws; }
        int draws = 0;
    } plain;
    tvx::RecordingRenderDevice device;
    CullingManager manager;
    auto group = manager.create_group(nullptr, 1, true);
    group->add_renderable(&plain);
    const auto camera = box_camera();
    manager.cull_and_render(device, camera.get(), 0x22);
    EXPECT_EQ(plain.draws, 1);
    std::vector<Renderable*> collected;
    manager.cull(collected, camera.get(), tvx::culling_manager::caster_pass_flag);
    EXPECT_TRUE(collected.empty());
    manager.clear();
    manager.cull_and_render(device, camera.get(), 0x22);
    EXPECT_EQ(plain.draws, 1) << "cleared";
    group.reset();
}

// ------------------------------------------------------------ view pass

// A level-of-detail set that answers a fixed child and notes how it was
// asked.
class FakeLod : public CountingNode,
                public tvx::culling_manager::LevelOfDetail,
                public tvx::culling_manager::ShadowCaster
{
  public:
    explicit FakeLod(Renderable* child, Model* model = nullptr)
        : CountingNode({0, 0, 0}, 1.0f), child(child), model(model)
    {}
    Renderable* select_lod(bool use_cache, const tvx::RenderSettings* settings) override
    {
        ++(use_cache ? cached_asks : fresh_asks);
        asked_with = settings;
        return child;
    }
    std::vector<Model*> lod_models() const override
    {
        return model != nullptr ? std::vector<Model*>{model} : std::vector<Model*>{};
    }
    bool casts_shadows() const override { return true; }

    Renderable* child;
    Model* model;
    int cached_asks = 0;
    int fresh_asks = 0;
    const tvx::RenderSettings* asked_with = nullptr;
};

// A view pass hands on the child a level-of-detail set selects, never the
// set: asked afresh by a view, from its cache by a pass that says so (the
// shadow casters'), and nothing when the child is hidden or there is none.
TEST(CullingViewPass, LevelOfDetailSetsHandOnTheirSelectedChild)
{
    struct Case
    {
        const char* what;
        bool owner_group;
        std::uint32_t flags;
        bool use_cached;
        bool child_hidden;
        bool no_child;
        bool collected;
    };
    const Case cases[] = {
        {"view pass", false, 0x22, false, false, false, true},
        {"caster pass with the cached choice", false, 8, true, false, false, true},
        {"hidden child", false, 0x22, false, true, false, false},
        {"no child", false, 0x22, false, false, true, false},
        {"member of an owner group", true, 0, false, false, false, true},
        {"member of an owner group, cached", true, 0, true, false, false, true},
        {"member of an owner group, hidden child", true, 0, false, true, false, false},
    };
    const auto camera = box_camera();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingNode child({0, 0, 0}, 1.0f);
        child.set_visible(!c.child_hidden);
        FakeLod lod(c.no_child ? nullptr : &child);
        CullingManager manager;
        CountingNode owner({0, 0, 0}, 0.0f);
        auto group = manager.create_group(c.owner_group ? &owner : nullptr, 1, !c.owner_group);
        group->add_renderable(&lod);
        if (c.owner_group) {
            group->update_bounds();
            group->set_enabled(true, true);
        }
        std::vector<Renderable*> collected;
        manager.cull(collected, camera.get(), c.flags, c.use_cached);
        EXPECT_EQ(collected, c.collected ? std::vector<Renderable*>{&child} : std::vector<Renderable*>{});
        EXPECT_EQ(lod.cached_asks, c.use_cached ? 1 : 0);
        EXPECT_EQ(lod.fresh_asks, c.use_cached ? 0 : 1);
        tvx::RecordingRenderDevice device;
        manager.cull_and_render(device, camera.get(), c.flags & ~8u, c.use_cached);
        EXPECT_EQ(child.draws, c.collected ? 1 : 0);
        EXPECT_EQ(lod.draws, 0);
        group.reset();
    }
}

// A set in a group without an owner is lit as a model is: it gets a record
// of its own, its models are culled through it, and it is lit every frame
// when one of them has opacity. Models and sets are lit that way only from
// the moment they join: registered again (their group enabled again, with
// or without handing out records, or they are shown again) they take their
// lights as they move.
TEST(CullingViewPass, LevelOfDetailSetsAndModelsWithOpacityAreLitEveryFrameFromWhenTheyJoin)
{
    for (const bool opacity : {false, true}) {
        for (const bool as_set : {true, false}) {
            SCOPED_TRACE(std::string(opacity ? "with opacity, " : "opaque, ") + (as_set ? "set" : "model"));
            auto model = make_model({0, 0, 0}, 1.0f, opacity ? Model::has_opacity_flag : 0u);
            FakeLod lod(model.get(), model.get());
            tvx::RenderableObject3D& member = as_set ? static_cast<tvx::RenderableObject3D&>(lod) : *model;
            Renderable* facet = as_set ? static_cast<Renderable*>(&lod) : model.get();
            CullingManager manager;
            auto group = manager.create_group(nullptr, 1, true);
            group->add_renderable(facet);
            EXPECT_TRUE(model->force_visible);
            ASSERT_NE(group->record_of(&member), nullptr);
            EXPECT_EQ(member.render_word, tvx::culling_manager::render_word_of(group->record_of(&member)));
            ASSERT_EQ(manager.layer(1).receivers.size(), 1u);
            EXPECT_EQ(manager.layer(1).receivers[0].per_frame_lights, opacity) << "joined";
            EXPECT_EQ(manager.layer(1).casters.size(), as_set ? 1u : 0u);
            for (const bool records : {false, true}) {
                group->set_enabled(false, records);
                EXPECT_TRUE(manager.layer(1).receivers.empty()) << "disabled";
                group->set_enabled(true, records);
                ASSERT_EQ(manager.layer(1).receivers.size(), 1u);
                EXPECT_FALSE(manager.layer(1).receivers[0].per_frame_lights)
                    << "enabled again, records " << records;
                EXPECT_EQ(member.render_word, tvx::culling_manager::render_word_of(group->record_of(&member)));
            }
            group->remove_renderable(facet);
            group->add_renderable(facet);
            ASSERT_EQ(manager.layer(1).receivers.size(), 1u);
            EXPECT_EQ(manager.layer(1).receivers[0].per_frame_lights, opacity) << "joined again";
            member.set_visible(false);
            EXPECT_TRUE(manager.layer(1).receivers.empty()) << "hidden";
            member.set_visible(true);
            ASSERT_EQ(manager.layer(1).receivers.size(), 1u);
            EXPECT_FALSE(manager.layer(1).receivers[0].per_frame_lights) << "shown again";
            group.reset();
        }
    }
}

// The occluder set of the render settings hides objects from drawing and
// collecting passes alike: a sphere wholly inside a volume is culled, one
// partly inside is culled when the volume holds its whole box. The layer is
// the one of the settings' view port.
TEST(CullingViewPass, OccludersAndViewPortsOfTheRenderSettings)
{
    struct Case
    {
        const char* what;
        float hides_below_x;
        Vector3 at;
        float radius;
        bool drawn;
    };
    // The volume holds every point with x < hides_below_x.
    const Case cases[] = {
        {"wholly behind", 5.0f, {0, 0, 0}, 1.0f, false},
        {"in front", -5.0f, {0, 0, 0}, 1.0f, true},
        {"sphere partly inside, box wholly inside", 0.8f, {0, 0, 0}, 1.0f, false},
        {"sphere and box partly inside", 0.5f, {0, 0, 0}, 1.0f, true},
    };
    const auto camera = box_camera();
    tvx::RenderSettings global;
    OccluderSet occluders;
    tvx::RecordingRenderDevice device;
    device.set_render_settings(&global);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        occluders.volumes = {{OccluderPlane{{1, 0, 0}, c.hides_below_x}}};
        global.occluder_set = &occluders;
        // The box reaches the sphere's radius on the axes only.
        CountingNode node(c.at, c.radius);
        node.volume.min = {-0.7f, -0.7f, -0.7f};
        node.volume.max = {0.7f, 0.7f, 0.7f};
        CullingManager manager;
        auto group = manager.create_group(nullptr, 1, true);
        group->add_renderable(&node);
        std::vector<Renderable*> collected;
        manager.cull(collected, camera.get(), 0);
        EXPECT_EQ(collected.size(), c.drawn ? 1u : 0u);
        manager.cull_and_render(device, camera.get(), 0x22);
        EXPECT_EQ(node.draws, c.drawn ? 1 : 0);
        global.occluder_set = nullptr;
        group.reset();
    }

    // Any view port other than the world's and the scenes' draws layer 2.
    tvx::SimpleViewPort view_port;
    global.view_port = &view_port;
    CountingNode first({0, 0, 0}, 1.0f);
    CountingNode second({0, 0, 0}, 1.0f);
    CullingManager manager;
    auto group1 = manager.create_group(nullptr, 1, true);
    auto group2 = manager.create_group(nullptr, 2, true);
    group1->add_renderable(&first);
    group2->add_renderable(&second);
    manager.cull_and_render(device, camera.get(), 0x22);
    EXPECT_EQ(first.draws, 0);
    EXPECT_EQ(second.draws, 1);
    global.view_port = nullptr;
    manager.cull_and_render(device, camera.get(), 0x22);
    EXPECT_EQ(first.draws, 1);
    EXPECT_EQ(second.draws, 1);
    group1.reset();
    group2.reset();
}

// The frame update of the groups updates the surfaces registered through
// enabled groups, once each, and forgets them with the groups.
TEST(CullingViewPass, FrameUpdatedMembersOfEnabledGroups)
{
    struct Surface : Renderable, tvx::culling_manager::FrameUpdated
    {
        void render(tvx::RenderDevice&) override {}
        void frame_update() override { ++updates; }
        int updates = 0;
    };
    Surface shown;
    Surface hidden;
    CullingManager manager;
    auto enabled = manager.create_group(nullptr, 3, true);
    auto disabled = manager.create_group(nullptr, 1, false);
    enabled->add_renderable(&shown);
    disabled->add_renderable(&hidden);
    manager.update_groups({}, 0, {});
    EXPECT_EQ(shown.updates, 1) << "registered in two layers, updated once";
    EXPECT_EQ(hidden.updates, 0);
    disabled->set_enabled(true, false);
    enabled->set_enabled(false, false);
    manager.update_groups({}, 0, {});
    EXPECT_EQ(shown.updates, 1);
    EXPECT_EQ(hidden.updates, 1);
    manager.clear();
    manager.update_groups({}, 0, {});
    EXPECT_EQ(hidden.updates, 1) << "cleared";
    enabled.reset();
    disabled.reset();
}

// ------------------------------------------------------------ lights

class CullingLightsTest : public ::testing::Test
{
  protected:
    CullingLightsTest() : camera(box_camera(1000.0f)), group(manager.create_group(nullptr, 1, true)) {}

    // An object that wants per-frame lights, at the origin.
    Model& add_lit_model(Vector3 at = {0, 0, 0}, float radius = 1.0f)
    {
        models.push_back(make_model(at, radius, Model::has_opacity_flag));
        group->add_renderable(models.back().get());
        return *models.back();
    }
    Light& add_light(std::uint32_t type, Vector3 at, float range, float brightness = 1.0f)
    {
        lights.push_back(make_light(type, at, range, brightness));
        return *lights.back();
    }
    void pass()
    {
        std::vector<Light*> frame;
        std::vector<Light*> ambient;
        for (const auto& l : lights)
            (l->type == Light::ambient_cube ? ambient : frame).push_back(l.get());
        manager.update_groups(frame, ambient_count, ambient);
        std::vector<Renderable*> out;
        manager.cull(out, camera.get(), 0x22);
    }
    ~CullingLightsTest() override
    {
        group.reset();
        models.clear();
    }

    std::unique_ptr<tvx::Camera> camera;
    CullingManager manager;
    std::unique_ptr<Group> group;
    std::vector<std::unique_ptr<Model>> models;
    std::vector<std::unique_ptr<Light>> lights;
    std::uint32_t ambient_count = 1;
};

TEST_F(CullingLightsTest, EightLightsAndTwoProjectorsBestFirst)
{
    Model& model = add_lit_model();
    tvx::Texture* projection = reinterpret_cast<tvx::Texture*>(&model); // any non-null marker
    for (int i = 0; i < 9; ++i)
        add_light(Light::clipped_omni, {0.5f, 0, 0}, 10.0f, 1.0f + static_cast<float>(i));
    for (int i = 0; i < 3; ++i)
        add_light(Light::clipped_omni, {0.5f, 0, 0}, 10.0f, 20.0f + static_cast<float>(i))
            .projection_texture = projection;
    pass();
    const LightRecord* r = record_of(model);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->light_count, 8u);
    ASSERT_EQ(r->second_light_count, 2u);
    EXPECT_EQ(r->lights[0], lights[8].get()) << "brightest first";
    EXPECT_EQ(std::count(r->lights, r->lights + 8, lights[0].get()), 0) << "the weakest is dropped";
    EXPECT_EQ(r->second_lights[0], lights[11].get());
    EXPECT_EQ(r->second_lights[1], lights[10].get());
    for (auto& l : lights)
        l->projection_texture = nullptr;
}

TEST_F(CullingLightsTest, LightsAreTestedByTypeDirectionRangeAndColour)
{
    Model& model = add_lit_model({0, 0, 0}, 1.0f);
    struct Case
    {
        const char* what;
        std::uint32_t type;
        Vector3 at;
        float range;
        Vector3 forward;
        Vector3 colour;
        bool chosen;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"at the object", Light::clipped_omni, {0, 0, 0}, 1.0f, {0, 0, 1}, {1, 0, 0}, true},
        {"object in front", Light::clipped_omni, {0, 0, -2}, 5.0f, {0, 0, 1}, {1, 0, 0}, true},
        {"object behind", Light::clipped_omni, {0, 0, 2}, 5.0f, {0, 0, 1}, {1, 0, 0}, false},
        // |d|^2 = 9 = range^2 (8) + radius^2 (1): not chosen.
        {"range boundary", Light::clipped_omni, {3, 0, 0}, std::sqrt(8.0f), {-1, 0, 0}, {1, 0, 0}, false},
        {"just in range", Light::clipped_omni, {2.99f, 0, 0}, std::sqrt(8.0f), {-1, 0, 0}, {1, 0, 0}, true},
        {"plain omni", Light::omni, {0, 0, 0}, 5.0f, {0, 0, 1}, {1, 0, 0}, false},
        {"black", Light::clipped_omni, {0, 0, 0}, 5.0f, {0, 0, 1}, {0, 0, 0}, false},
        {"NaN colour counts", Light::clipped_omni, {0, 0, 0}, 5.0f, {0, 0, 1}, {0, nan, 0}, true},
    };
    for (const Case& c : cases) {
        lights.clear();
        Light& light = add_light(c.type, c.at, c.range);
        light.world.m[8] = c.forward.x;
        light.world.m[9] = c.forward.y;
        light.world.m[10] = c.forward.z;
        light.final_color = {c.colour.x, c.colour.y, c.colour.z, 1.0f};
        pass();
        const LightRecord* r = record_of(model);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->light_count, c.chosen ? 1u : 0u) << c.what;
    }
    // Every light gone: the record ends with none.
    lights.clear();
    pass();
    EXPECT_EQ(record_of(model)->light_count, 0u);
}

TEST_F(CullingLightsTest, ALightWithTheSameMinimumXFillsOneSlot)
{
    // Object box [-1, 1] and light box [-1, 1] on x: equal minimum x.
    Model& model = add_lit_model({0, 0, 0}, 1.0f);
    add_light(Light::clipped_omni, {0, 0, 0}, 1.0f);
    pass();
    EXPECT_EQ(record_of(model)->light_count, 1u);
}

TEST_F(CullingLightsTest, AmbientCubesKeepTheThreeNearestInOrder)
{
    Model& model = add_lit_model();
    // Scores -1, -4, -9, then a cube at -2: it goes between the first two
    // and the farthest drops out.
    for (float d : {1.0f, 2.0f, 3.0f, std::sqrt(2.0f)})
        add_light(Light::ambient_cube, {d, 0, 0}, 100.0f);
    pass();
    const LightRecord* r = record_of(model);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ambient_sources[0].light, lights[0].get());
    EXPECT_EQ(r->ambient_sources[1].light, lights[3].get());
    EXPECT_EQ(r->ambient_sources[2].light, lights[1].get());
    EXPECT_FLOAT_EQ(r->ambient_sources[1].value, -2.0f);
    // A still object is not queued again.
    const std::uint32_t stamp = r->stamp;
    pass();
    EXPECT_EQ(r->stamp, stamp);
    // A light leaving the scene leaves every record.
    manager.forget_light(lights[0].get());
    EXPECT_EQ(r->ambient_sources[0].light, nullptr);
    EXPECT_TRUE(std::none_of(manager.ambient_light_boxes().begin(), manager.ambient_light_boxes().end(),
                             [this](const auto& b) { return b.light == lights[0].get(); }));
}

TEST_F(CullingLightsTest, ForgottenFrameLightsLeaveTheRecords)
{
    Model& model = add_lit_model();
    add_light(Light::clipped_omni, {0, 0, 0}, 5.0f);
    add_light(Light::clipped_omni, {0.5f, 0, 0}, 5.0f, 3.0f);
    pass();
    ASSERT_EQ(record_of(model)->light_count, 2u);
    manager.forget_light(lights[1].get());
    EXPECT_EQ(record_of(model)->light_count, 1u);
    EXPECT_EQ(record_of(model)->lights[0], lights[0].get());
    EXPECT_EQ(record_of(model)->lights[1], nullptr);
}

TEST_F(CullingLightsTest, ABoundsChangeQueuesTheObjectForAmbientCubesAgain)
{
    Model& model = add_lit_model({0, 0, 0}, 1.0f);
    // Out of reach of radius 1 (the boxes of 1 and 2 do not meet).
    add_light(Light::ambient_cube, {5, 0, 0}, 2.0f);
    pass();
    const LightRecord* r = record_of(model);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ambient_sources[0].light, nullptr);
    // The model grows where it stands (cloth, an effect surface): no move.
    model.volume.min = {-6, -6, -6};
    model.volume.max = {6, 6, 6};
    model.volume.radius = 6.0f;
    const std::int32_t seen = manager.layer(1).receivers.at(0).seen_version;
    model.publish(tvx::RenderableObject3D::bounds_event);
    EXPECT_EQ(manager.layer(1).receivers.at(0).seen_version, seen - 1);
    EXPECT_FLOAT_EQ(manager.layer(1).receivers.at(0).radius, 6.0f);
    pass();
    EXPECT_EQ(r->ambient_sources[0].light, lights[0].get());
}

// ------------------------------------------------------------ entries

// An entry hears of its object: a change of bounds (event 2) is read at
// once, though the object did not move, and a move its update announces
// (event 1) gives the new matrix. An object placed without its update is
// still read by its transform version.
TEST(CullingEntries, EntriesFollowTheirObjectsBoundsAndMoves)
{
    struct Case
    {
        const char* what;
        Vector3 at;
        float radius_before;
        float radius_after; // < 0: the bounds stay
        Vector3 moved_to;   // the model's place after the change
        int how;            // 0 bounds event, 1 move by update, 2 move without update
        bool drawn_before;
        bool drawn_after;
    };
    const Case cases[] = {
        {"grows into the view", {14, 0, 0}, 1.0f, 6.0f, {14, 0, 0}, 0, false, true},
        {"shrinks out of the view", {10.5f, 0, 0}, 1.0f, 0.1f, {10.5f, 0, 0}, 0, true, false},
        {"moves into the view by its update", {30, 0, 0}, 1.0f, -1.0f, {0, 0, 0}, 1, false, true},
        {"moves out of the view by its update", {0, 0, 0}, 1.0f, -1.0f, {30, 0, 0}, 1, true, false},
        {"placed into the view without its update", {30, 0, 0}, 1.0f, -1.0f, {0, 0, 0}, 2, false, true},
    };
    const auto camera = box_camera();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CullingManager manager;
        auto group = manager.create_group(nullptr, 1, true);
        auto model = make_model(c.at, c.radius_before);
        model->set_local_position(c.at);
        model->update();
        group->add_renderable(model.get());
        std::vector<Renderable*> collected;
        manager.cull(collected, camera.get(), 0);
        EXPECT_EQ(collected.size(), c.drawn_before ? 1u : 0u);
        if (c.how == 0) {
            const float r = c.radius_after;
            model->volume.min = {-r, -r, -r};
            model->volume.max = {r, r, r};
            model->volume.radius = r;
            model->publish(tvx::RenderableObject3D::bounds_event);
        } else if (c.how == 1) {
            model->set_local_position(c.moved_to);
            model->update();
        } else {
            // As a body places its object: the transform alone.
            model->set_local_position(c.moved_to);
            model->update_world_transform();
        }
        collected.clear();
        manager.cull(collected, camera.get(), 0);
        EXPECT_EQ(collected.size(), c.drawn_after ? 1u : 0u);
        EXPECT_EQ(manager.layer(1).receivers.at(0).matrix.translation(), c.moved_to);
        group.reset();
    }
}

// An entry that shares its group's bounds keeps them when the owner's own
// bounds change, and is queued for lights again all the same.
TEST(CullingEntries, OwnerEntriesKeepTheGroupsBounds)
{
    CullingManager manager;
    CountingNode owner({0, 0, 0}, 0.5f);
    CountingNode member({3, 0, 0}, 1.0f);
    auto group = manager.create_group(&owner, 1, false);
    group->add_renderable(&member);
    group->update_bounds();
    group->set_enabled(true, true);
    auto& entry = manager.layer(1).receivers.at(0);
    ASSERT_TRUE(entry.shares_group_bounds);
    const Vector3 max = entry.box_max;
    const std::int32_t seen = entry.seen_version;
    owner.volume.max = {50, 50, 50};
    owner.publish(tvx::RenderableObject3D::bounds_event);
    EXPECT_EQ(entry.box_max, max);
    EXPECT_EQ(entry.seen_version, seen - 1);
    group.reset();
}

// Entries are kept by value: when a layer grows or swaps an entry into the
// place of a removed one, the object's subscription moves with its entry.
// An entry that goes unsubscribes, and one whose object went first touches
// nothing.
TEST(CullingEntries, SubscriptionsFollowTheEntriesAndEndWithEitherSide)
{
    const auto camera = box_camera();
    {
        CullingManager manager;
        std::vector<std::unique_ptr<Model>> models;
        for (int i = 0; i < 20; ++i) {
            models.push_back(make_model({30, 0, 0}, 1.0f));
            manager.add_receiver(models.back().get(), nullptr, 3, false, false);
        }
        // Removing the first swaps the last into its place.
        manager.remove_receiver(models[0].get(), 3);
        for (const auto& model : models) {
            const auto& list = model->subscribers;
            const bool registered = model != models[0];
            EXPECT_EQ(list.size(), registered ? 2u : 0u);
            for (const auto* entries : {&manager.layer(1).receivers, &manager.layer(2).receivers}) {
                for (const auto& entry : *entries) {
                    if (entry.object == model.get()) {
                        EXPECT_EQ(std::count_if(list.begin(), list.end(),
                                                [&entry](const tvx::RenderableSubscriber* s) {
                                                    return dynamic_cast<const CullableObject*>(s) == &entry;
                                                }),
                                  1);
                    }
                }
            }
        }
        // The last one, now first, still hears its bounds grow.
        Model& last = *models.back();
        last.volume.max = {25, 1, 1};
        last.publish(tvx::RenderableObject3D::bounds_event);
        EXPECT_EQ(manager.layer(1).receivers.at(0).object, &last);
        EXPECT_EQ(manager.layer(1).receivers.at(0).box_max, (Vector3{25, 1, 1}));
        // The entries go before their objects: none is left subscribed, and
        // the objects may move afterwards.
        manager.clear();
        for (const auto& model : models) {
            EXPECT_TRUE(model->subscribers.empty());
            model->set_local_position({1, 0, 0});
            model->update();
        }
    }
    {
        // The objects go before their entries.
        CullingManager manager;
        auto gone = make_model({0, 0, 0}, 1.0f);
        auto kept = make_model({0, 0, 0}, 1.0f);
        manager.add_receiver(gone.get(), nullptr, 1, false, false);
        manager.add_caster(gone.get(), nullptr, 1, false);
        manager.add_receiver(kept.get(), nullptr, 1, false, false);
        gone.reset();
        EXPECT_EQ(manager.layer(1).receivers.at(0).object, nullptr);
        EXPECT_EQ(manager.layer(1).casters.at(0).object, nullptr);
        std::vector<Renderable*> collected;
        manager.cull(collected, camera.get(), 0x22);
        EXPECT_EQ(collected, std::vector<Renderable*>{kept.get()});
        collected.clear();
        manager.cull(collected, camera.get(), tvx::culling_manager::caster_pass_flag);
        EXPECT_TRUE(collected.empty());
        kept.reset();
    }
}

} // namespace
