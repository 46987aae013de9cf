/*
 * Loads small XML descriptions through the scene-model loader and checks the instances that come
 * out: their objects, bodies, sounds and groups, and how they update, switch off and are released.
 * A test usually joins description text, loads it with the fixture's helper and hands the instance
 * back to the loader, so that counts of clones, lights and bodies can be compared before and
 * after. The World fixture adds physics to the basic one, and the operations fixture adds a model
 * file with an animation track.
 */
#include "scene_models/scene_model_instance.h"

#include "animation/animation_definitions.h"
#include "animation/animator.h"
#include "physics/physic.h"
#include "render/general_image_parser.h"
#include "render/model.h"
#include "render/motion_sweep.h"
#include "render/render_settings.h"
#include "render_setup/tg_shadow_mapper.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "scene/rotation_controller.h"
#include "scene/texture.h"
#include "sound/sound_device.h"
#include "support/problem_capture.h"
#include "support/scene_model_files.h"
#include "utility/xml_document.h"
#include "world/scene/culling_manager.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_mover.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

using tvx::GQuat;
using tvx::SceneModelInstance;
using tvx::Vector3;
using tvx::script::idstring;

namespace {

// Pi in single precision, as set_axis_angle takes radians.
constexpr float scene_model_half_turn = 3.1415927f;

// A node whose copy is of another class: cloning a model file that holds it
// fails halfway.
class SceneModelBrokenNode : public tvx::Object3D
{
  public:
    // The same number is registered with the system's type registry by the test that uses this
    // class, so that the node can be read back from a model file.
    static constexpr std::uint32_t type = 0x5CE0BAD1;
    bool is_a(std::uint32_t id) const override { return id == type || Object3D::is_a(id); }
    std::uint32_t type_id() const override { return type; }
    // The light is a valid Clonable, so the call itself succeeds. The mismatch shows only when the
    // copy is used as a node of the original's kind.
    tvx::Clonable* clone() const override { return new tvx::Light(); }
};

// The base for the tests without a World. The objects string describes five of the tank's nodes;
// tests append further elements to it, and the loader keeps what it has parsed by file name.
class SceneModelInstanceTest : public scene_model_test::SceneModelTest
{
  protected:
    void SetUp() override
    {
        SceneModelTest::SetUp();
        if (IsSkipped())
            return;
        write_tank();
    }
    // Writes the description and loads it at the given pose for the unit type "tank". The failure
    // text comes from the loader, and callers must still assert, since EXPECT does not stop the
    // test.
    std::unique_ptr<SceneModelInstance> load(const std::string& name, const std::string& body,
                                             const Vector3& position = {}, const GQuat& rotation = {})
    {
        write_description(name, body);
        auto instance = loader->load_instance(name, position, rotation, idstring("tank"));
        EXPECT_NE(instance, nullptr) << loader->why();
        return instance;
    }
    // The pointers are compared as addresses, so a clone is told from another instance's clone of
    // the same name.
    static bool holds(const std::vector<tvx::Animatable*>& list, const tvx::Object3D* object)
    {
        return std::find(list.begin(), list.end(), object) != list.end();
    }
    // With no orientation object named, the root nodes are moved by the spawn pose and keep their
    // own offsets from it.
    const std::string tarvex = "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n";
    // The gun starts hidden. The model's "marker" is left out on purpose: some tests check that a
    // node without an entry gets no clone.
    const std::string objects = "<object name=\"hull\"/><object name=\"turret\"/><object name=\"gun\" "
                                "hidden=\"true\"/><object name=\"lamp\"/><object name=\"root\"/>\n";
};

// What two instances of one description share, namely the description and its name-to-index table,
// and what they do not: the clones and their lights.
TEST_F(SceneModelInstanceTest, InstancesCloneTheDescribedObjectsAndShareTheIndex)
{
    auto first = load("tank.xml", tarvex + objects, Vector3{100, 0, 0});
    auto second = load("tank.xml", tarvex + objects, Vector3{0, 100, 0});
    ASSERT_TRUE(first && second);
    tvx::SceneModelDescription& d = first->description();
    // Compared by address: one description serves both, although its file was written a second
    // time in between.
    EXPECT_EQ(&d, &second->description());
    EXPECT_EQ(d.use_count, 2u);
    EXPECT_EQ(first->unit_type(), idstring("tank"));

    for (const char* name : {"hull", "turret", "gun", "lamp", "root"}) {
        tvx::Object3D* a = first->find_object(idstring(name));
        tvx::Object3D* b = second->find_object(idstring(name));
        ASSERT_TRUE(a && b) << name;
        EXPECT_NE(a, b) << name;
        EXPECT_EQ(a->name, idstring(name));
        // The same index in both instances.
        const auto index = static_cast<std::size_t>(d.object_index_of(idstring(name)));
        EXPECT_EQ(first->objects()[index], a);
        EXPECT_EQ(second->objects()[index], b);
        EXPECT_EQ(first->object_index(idstring(name)), static_cast<std::int32_t>(index));
        EXPECT_EQ(first->object_at(static_cast<std::int32_t>(index)), a);
    }
    EXPECT_EQ(first->object_index(idstring("nothing")), -1);
    // Both ends are covered: -1, which is what object_index gives for an unknown name, and the
    // first index past the end.
    EXPECT_EQ(first->object_at(-1), nullptr);
    EXPECT_EQ(first->object_at(static_cast<std::int32_t>(first->objects().size())), nullptr);
    // Objects without an entry are not cloned.
    EXPECT_EQ(first->find_object(idstring("marker")), nullptr);
    EXPECT_EQ(first->find_object(idstring("nothing")), nullptr);
    EXPECT_FALSE(dynamic_cast<tvx::Model*>(first->find_object(idstring("gun")))->visible);
    EXPECT_TRUE(dynamic_cast<tvx::Model*>(first->find_object(idstring("hull")))->visible);
    // The turret stays below the hull.
    EXPECT_EQ(first->find_object(idstring("turret"))->parent, first->find_object(idstring("hull")));

    // Placement: roots move to the spawn position, children follow.
    EXPECT_FLOAT_EQ(first->find_object(idstring("hull"))->world.translation().x, 100.0f);
    // The turret takes its x of 100 from the hull it hangs below. Its z of 2 is its own offset in
    // the model.
    EXPECT_FLOAT_EQ(first->find_object(idstring("turret"))->world.translation().x, 100.0f);
    EXPECT_FLOAT_EQ(first->find_object(idstring("turret"))->world.translation().z, 2.0f);
    EXPECT_FLOAT_EQ(second->find_object(idstring("root"))->world.translation().y, 100.0f);
    // The spawn moved "root" by 100 in y and left the 5 in z it has in the model file.
    EXPECT_FLOAT_EQ(second->find_object(idstring("root"))->world.translation().z, 5.0f);

    // Both instances' lights are in the scene's light list.
    EXPECT_EQ(scene_lights.lights.size(), 2u);
    // Each instance has its own batch of clones, and releasing the instance frees the batch as a
    // whole.
    EXPECT_EQ(loader->clones().batch_count(), 2u);

    // Releasing one leaves the other whole.
    tvx::Object3D* kept = second->find_object(idstring("turret"));
    // The first goes while the second lives on. The checks below would catch a release that freed
    // shared clones or cut the second's parent links.
    loader->release(std::move(first));
    EXPECT_EQ(loader->clones().batch_count(), 1u);
    EXPECT_EQ(scene_lights.lights.size(), 1u);
    EXPECT_EQ(second->find_object(idstring("turret")), kept);
    EXPECT_EQ(kept->parent, second->find_object(idstring("hull")));
    // The use count falls only for descriptions that release textures.
    EXPECT_EQ(d.use_count, 2u);
    loader->release(std::move(second));
    EXPECT_TRUE(scene_lights.lights.empty());
    EXPECT_EQ(loader->clones().batch_count(), 0u);
}

// The models of an instance are lit by the scene's lights: the lights the
// drawing pipeline reads from a model's shader parameters are the scene's
// list, lights the scene gains later (a level's sun) included.
TEST_F(SceneModelInstanceTest, InstanceModelsAreLitByTheScenesLights)
{
    // One light enters the list before the instance exists and one after, so a copy of the list
    // taken at spawn would miss the second.
    tvx::Light sun;
    sun.type = tvx::Light::directional;
    scene_lights.lights.push_back(&sun);
    auto instance = load("tank.xml", tarvex + objects);
    ASSERT_NE(instance, nullptr);
    tvx::Light later;
    scene_lights.lights.push_back(&later);
    for (const char* name : {"hull", "turret"}) {
        auto* model = dynamic_cast<tvx::Model*>(instance->find_object(idstring(name)));
        ASSERT_NE(model, nullptr) << name;
        // Reads the lights the way the drawing code does. A count of exactly 1 also rules out a
        // light listed twice.
        const tvx::Model::ShaderParameters parameters(model);
        const std::vector<tvx::Light*>& lights = parameters.lights();
        EXPECT_EQ(std::count(lights.begin(), lights.end(), &sun), 1) << name;
        EXPECT_EQ(std::count(lights.begin(), lights.end(), &later), 1) << name;
    }
    loader->release(std::move(instance));
    // The list holds addresses of two local lights, so it is emptied before they go out of scope.
    // The instance was released first, as its models read this list.
    scene_lights.lights.clear();
}

// With an orientation object, that object lands exactly on the spawn pose and the rest of the
// model is placed around it.
TEST_F(SceneModelInstanceTest, TheOrientationObjectEndsAtTheSpawnPose)
{
    GQuat half_turn;
    half_turn.set_axis_angle(Vector3{0, 0, 1}, scene_model_half_turn);
    auto instance = load("oriented.xml",
                         "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"root\"/>\n" + objects,
                         Vector3{10, 20, 30}, half_turn);
    ASSERT_NE(instance, nullptr);
    tvx::Object3D* root = instance->orientation_object();
    ASSERT_EQ(root, instance->find_object(idstring("root")));
    EXPECT_NEAR(root->world.translation().x, 10.0f, 1e-4f);
    EXPECT_NEAR(root->world.translation().y, 20.0f, 1e-4f);
    EXPECT_NEAR(root->world.translation().z, 30.0f, 1e-4f);
    // The hull stood 5 below the root.
    EXPECT_NEAR(instance->find_object(idstring("hull"))->world.translation().z, 25.0f, 1e-4f);
    // A turn by pi about z sends the x axis to (-1, 0, 0), which shows that the rotation was
    // applied along with the position.
    EXPECT_NEAR(root->world.row(0).x, -1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(instance->position().x, 10.0f);
}

// One list serves both calls. A marker entry, the physics boundary, splits it: update runs what
// stands before the marker and post_update what stands after.
TEST_F(SceneModelInstanceTest, UpdateRunsRootsBeforeThePhysicsStepAndChildrenAfter)
{
    auto instance = load("tank.xml", tarvex + objects);
    ASSERT_NE(instance, nullptr);
    const auto& list = instance->update_objects();
    // The marker is a single object shared by the instances, so it is found by its address.
    const auto boundary = std::find(list.begin(), list.end(), &SceneModelInstance::physics_boundary());
    ASSERT_NE(boundary, list.end());
    const auto at = [&](const char* name) {
        return std::find(list.begin(), list.end(), instance->find_object(idstring(name)));
    };
    EXPECT_LT(at("hull"), boundary);
    EXPECT_LT(at("root"), boundary);
    EXPECT_GT(at("turret"), boundary);
    // Of the five described objects only the turret has a parent among the clones, so 5 - 1 = 4
    // are roots.
    EXPECT_EQ(instance->root_objects().size(), 4u);

    // A child moved between the calls is placed by post_update.
    tvx::Object3D* turret = instance->find_object(idstring("turret"));
    instance->request_update(1);
    instance->update();
    // The move comes after update has already placed the hull. Only the second half of the list
    // can still carry it into the world matrix.
    turret->set_local_position(Vector3{0, 0, 7});
    instance->post_update();
    EXPECT_FLOAT_EQ(turret->world.translation().z, 7.0f);

    // Disabled instances do nothing.
    instance->set_enabled(false);
    // The request made while disabled has no effect on the two calls below: the world height stays
    // at 7 although the local one is 9.
    instance->request_update(1);
    turret->set_local_position(Vector3{0, 0, 9});
    instance->update();
    instance->post_update();
    EXPECT_FLOAT_EQ(turret->world.translation().z, 7.0f);
    instance->set_enabled(true);
    instance->update();
    instance->post_update();
    // The local position survived the pause, so the first update pair after enabling brings the
    // world matrix up to date.
    EXPECT_FLOAT_EQ(turret->world.translation().z, 9.0f);
}

// How the objects' level bounds are turned into one update list per level, and how a level is
// asked for, applied and clamped.
TEST_F(SceneModelInstanceTest, UpdateLevelListsFollowTheObjectsRanges)
{
    struct Case
    {
        const char* gun;
        // The highest level named by a bound, plus one: a bound of 2 needs lists for levels 0, 1
        // and 2. Without a bound that matters there are none, and the number stops at 64.
        std::size_t lists;
    };
    const Case cases[] = {
        {"", 0},
        {"max_update_lod=\"2147483647\"", 0},
        {"min_update_lod=\"2\"", 3},
        {"max_update_lod=\"2\"", 3},
        {"max_update_lod=\"1\"", 2},
        {"min_lod=\"1\" max_lod=\"1\"", 2},
        // A hostile range is bounded.
        {"min_update_lod=\"100000000\"", 64},
    };
    // Every case gets a file name of its own, so none is served by the description of an earlier
    // one.
    int n = 0;
    for (const Case& c : cases) {
        auto instance = load("lists" + std::to_string(n++) + ".xml",
                             tarvex + "<object name=\"hull\"/><object name=\"gun\" " + c.gun + "/>\n");
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->lod_update_lists().size(), c.lists) << c.gun;
        // One list would hold the same objects at any level. Only from two lists on is there a
        // choice that needs the instance to keep running.
        EXPECT_EQ(instance->has_animation_work(), c.lists > 1) << c.gun;
        loader->release(std::move(instance));
    }

    // max_update_lod 1: in the lists of levels 0 and 1 only; the hull in
    // every list.
    auto instance =
        load("levels.xml", tarvex + "<object name=\"hull\"/><object name=\"gun\" "
                                    "max_update_lod=\"1\"/><object name=\"turret\" min_update_lod=\"2\"/>\n");
    ASSERT_NE(instance, nullptr);
    tvx::Object3D* gun = instance->find_object(idstring("gun"));
    tvx::Object3D* hull = instance->find_object(idstring("hull"));
    const auto& lists = instance->lod_update_lists();
    // The turret's lower bound of 2 calls for the third list; the gun's upper bound of 1 alone
    // would have made two.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_TRUE(holds(lists[0], gun));
    EXPECT_TRUE(holds(lists[1], gun));
    EXPECT_FALSE(holds(lists[2], gun));
    for (const auto& list : lists)
        EXPECT_TRUE(holds(list, hull));

    // A level asked for while drawing applies at the next update; the
    // lowest level asked for wins, and post_update forgets the request.
    instance->limit_lod(2);
    instance->limit_lod(5);
    instance->update();
    EXPECT_EQ(instance->current_lod(), 2);
    EXPECT_FALSE(holds(instance->update_objects(), gun));
    // The gun's range ends at 1 and the level is 2. The "marker" has no entry and so no range, and
    // counts as inside it.
    EXPECT_FALSE(instance->in_lod_range(idstring("gun")));
    EXPECT_TRUE(instance->in_lod_range(idstring("marker")));
    instance->post_update();
    // Forgetting the request matters because the lowest one wins: a request left over from an
    // earlier frame could keep a later, higher level from being applied.
    EXPECT_EQ(instance->wanted_lod(), SceneModelInstance::no_lod);
    // A frame without requests keeps the level; a level past the lists is
    // clamped, a negative one counts as 0.
    instance->update();
    EXPECT_EQ(instance->current_lod(), 2);
    instance->limit_lod(-4);
    instance->update();
    EXPECT_EQ(instance->current_lod(), 0);
    EXPECT_TRUE(holds(instance->update_objects(), gun));
    // Sets the level at once, without a request or an update. With three lists 40 becomes 2, the
    // last one.
    instance->apply_lod(40);
    EXPECT_EQ(instance->current_lod(), 2);
}

// A described level-of-detail set becomes a level-of-detail renderable that
// draws in its members' place: each draw picks the member of the camera's
// distance that suits the instance's level and asks the instance for the
// distance's level, which the next update applies.
TEST_F(SceneModelInstanceTest, LevelOfDetailSetsPickTheirEntryByDistance)
{
    auto instance = load("lod.xml", tarvex + "<lod_object name=\"hull_lod\" orientation_object=\"root\">"
                                             "<a name=\"hull\" max_distance=\"100\" lod=\"0\"/>"
                                             "<a name=\"hull_far\" max_distance=\"400\" lod=\"1\"/>"
                                             "<a name=\"gun\" lod=\"2\"/></lod_object>\n"
                                             "<object name=\"turret\" max_update_lod=\"1\"/>\n");
    ASSERT_NE(instance, nullptr);
    // The sets are kept by their described name, and at() may be used once the count has shown
    // that the name is there.
    ASSERT_EQ(instance->lod_renderables().count(idstring("hull_lod")), 1u);
    tvx::LodRenderable& lod = *instance->lod_renderables().at(idstring("hull_lod"));
    ASSERT_EQ(lod.entries().size(), 3u);
    // The orientation object "root" is no drawable: the first member is
    // the root the distance is measured to, and the renderable hangs below.
    ASSERT_EQ(lod.root(), instance->find_object(idstring("hull")));
    EXPECT_EQ(lod.parent, lod.root());
    // The gun was given no max_distance, so its entry reaches as far as a float can and the set
    // draws something at any distance.
    EXPECT_EQ(lod.entries().back().max_distance, tvx::LodRenderable::largest_float);
    // LOD members are drawn through the renderable, not on their own.
    const auto& drawn = instance->renderables();
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), static_cast<tvx::Renderable*>(&lod)), 1);
    // A member that was also listed on its own would be drawn whatever the distance.
    for (const auto& entry : lod.entries())
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), entry.object), 0);

    tvx::RenderSettings settings;
    tvx::Camera camera;
    settings.camera = &camera;
    struct Case
    {
        float distance;
        const char* shown;
        std::int32_t level;
    };
    // The distance must be strictly below an entry's maximum: 0 is in the hull's range, while 100
    // is not below 100 and falls to "hull_far" and level 1. 5000 is past 400 and leaves the gun.
    // The last case returns to 50 to show that the level also goes down again.
    const Case cases[] = {
        {0.0f, "hull", 0},   {100.0f, "hull_far", 1}, {250.0f, "hull_far", 1},
        {5000.0f, "gun", 2}, {50.0f, "hull", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        // The camera c.distance behind the root, looking down -z at it.
        camera.local = tvx::Matrix4::identity();
        camera.local.set_translation(lod.root()->world.translation() + Vector3{0, 0, c.distance});
        camera.dirty = true;
        camera.update();
        // The first draw asks for the level; once the instance runs at it,
        // the member of the distance is drawn.
        lod.select_lod(false, &settings);
        instance->update();
        instance->post_update();
        tvx::Renderable* chosen = lod.select_lod(false, &settings);
        ASSERT_NE(chosen, nullptr);
        // The choice comes back as a Renderable, which has no name of its own to compare, so it is
        // cast across to the node.
        EXPECT_EQ(dynamic_cast<tvx::Object3D*>(chosen)->name, idstring(c.shown));
        EXPECT_EQ(instance->current_lod(), c.level);
        // The second call asked for a level again. This pair uses that request up; otherwise, as
        // the lowest wins, a 0 from distance 0 would beat the 1 that distance 100 asks for next.
        instance->update();
        instance->post_update();
    }
}

// Starting states of the animation groups, the time record that objects share with their group,
// and what disabling the instance does to groups that were playing and to one that was not.
TEST_F(SceneModelInstanceTest, AnimationGroupsStartAsDescribedAndResumeAfterDisabling)
{
    // "tracks" is described twice, the second time without members, and must still come out as one
    // group.
    auto instance =
        load("anim.xml", tarvex + objects +
                             "<animation_group name=\"tracks\"><o name=\"hull\"/></animation_group>"
                             "<animation_group name=\"flag\" playing=\"false\" start_time=\"2.5\">"
                             "<o name=\"gun\"/></animation_group>"
                             "<animation_group name=\"tracks\"/>");
    ASSERT_NE(instance, nullptr);
    const auto& groups = instance->animation_groups();
    ASSERT_EQ(groups.size(), 3u);
    // Besides the two named groups there is a default one, kept under a default-made idstring.
    EXPECT_EQ(groups.count(idstring()), 1u);
    EXPECT_FLOAT_EQ(instance->anim_time(idstring("flag")), 2.5f);
    EXPECT_TRUE(groups.at(idstring("flag")).time->paused);
    EXPECT_FALSE(groups.at(idstring("tracks")).time->paused);
    // Objects read their group's record.
    EXPECT_EQ(instance->find_object(idstring("gun"))->state.timer, groups.at(idstring("flag")).time.get());
    EXPECT_EQ(instance->find_object(idstring("turret"))->state.timer, groups.at(idstring()).time.get());

    instance->set_enabled(false);
    // Disabling pauses through the same flag a stopped group has. The instance must therefore
    // remember which groups it paused itself, or enabling would also start "flag".
    EXPECT_TRUE(groups.at(idstring("tracks")).time->paused);
    instance->set_enabled(true);
    EXPECT_FALSE(groups.at(idstring("tracks")).time->paused);
    EXPECT_TRUE(groups.at(idstring("flag")).time->paused);
    // Unknown groups answer 0 and change nothing.
    instance->anim_set_time(idstring("none"), 3.0f);
    EXPECT_EQ(instance->anim_time(idstring("none")), 0.0f);
}

// Group 0 is the default group and the described ones follow in order, "top" at 1 and "lods" at 2.
// A drawable belongs to the group that names it, and otherwise to group 0.
TEST_F(SceneModelInstanceTest, CullingGroupsTakeTheirMembersAndTheRestGoesToTheDefaultGroup)
{
    // A manager local to this test instead of a World's. It is declared before the instance, and
    // the instance is released at the end while the manager still exists.
    tvx::culling_manager::CullingManager culling;
    set_scene_services(&culling, &scene_lights);
    auto instance =
        load("groups.xml", tarvex + objects +
                               "<graphic_group name=\"top\" start_active=\"false\" "
                               "culling_object=\"hull\"><a name=\"turret\"/><a name=\"lamp\"/>"
                               "</graphic_group>"
                               "<graphic_group name=\"lods\"><lod_object name=\"far\">"
                               "<a name=\"hull_far\" max_distance=\"9\"/></lod_object></graphic_group>");
    ASSERT_NE(instance, nullptr);
    const auto& groups = instance->culling_groups();
    ASSERT_EQ(groups.size(), 3u);
    auto* turret = dynamic_cast<tvx::Renderable*>(instance->find_object(idstring("turret")));
    auto* hull = dynamic_cast<tvx::Renderable*>(instance->find_object(idstring("hull")));
    auto* far = dynamic_cast<tvx::Renderable*>(instance->find_object(idstring("hull_far")));
    // Counts in both lists, since a member may stand in either one. The result tells a missing
    // member (0) from a doubled one (2).
    const auto members = [](const tvx::culling_manager::Group& group, tvx::Renderable* r) {
        return std::count(group.visible_members.begin(), group.visible_members.end(), r) +
               std::count(group.hidden_members.begin(), group.hidden_members.end(), r);
    };
    EXPECT_EQ(members(*groups[1].group, turret), 1);
    EXPECT_EQ(members(*groups[0].group, turret), 0);
    // The hull is only named as the culling object of "top". That does not make it a member there,
    // so it goes to the default group.
    EXPECT_EQ(members(*groups[0].group, hull), 1);
    // The level-of-detail set stands in its group for its member, which
    // only it draws.
    auto* far_lod = static_cast<tvx::Renderable*>(instance->lod_renderables().at(idstring("far")));
    EXPECT_EQ(members(*groups[2].group, far_lod), 1);
    // "hull_far" must be in none of the groups, or it would be drawn beside the set that chooses
    // it.
    for (const auto& group : groups)
        EXPECT_EQ(members(*group.group, far), 0);
    EXPECT_FALSE(groups[1].group->enabled);
    EXPECT_TRUE(groups[0].group->enabled);

    // Hiding and showing brings back only the groups shown before.
    instance->set_visible(false);
    // Hiding the instance switches off the groups that were on. "top" was off already and has to
    // stay off when the instance is shown again.
    EXPECT_FALSE(groups[0].group->enabled);
    EXPECT_FALSE(groups[2].group->enabled);
    instance->set_visible(true);
    EXPECT_TRUE(groups[0].group->enabled);
    EXPECT_TRUE(groups[2].group->enabled);
    EXPECT_FALSE(groups[1].group->enabled);

    auto* hull_model = dynamic_cast<tvx::Model*>(instance->find_object(idstring("hull")));
    ASSERT_NE(hull_model, nullptr);
    // Inside a culling group the group decides what is seen, so the model's own visibility test is
    // overridden.
    EXPECT_TRUE(hull_model->force_visible);
    // Gives up the culling groups and moves every renderable to the list the instance draws
    // directly.
    instance->delete_render_objects(true);
    EXPECT_TRUE(instance->culling_groups().empty());
    EXPECT_EQ(instance->direct_renderables().size(), instance->renderables().size());
    // Drawn directly, the models test their own visibility again.
    for (tvx::Renderable* drawn : instance->direct_renderables()) {
        if (auto* model = dynamic_cast<tvx::Model*>(drawn)) {
            EXPECT_FALSE(model->force_visible) << model->name.str();
        }
    }
    instance->set_sort_depth(12.0f);
    EXPECT_FLOAT_EQ(dynamic_cast<tvx::Model*>(instance->find_object(idstring("hull")))->sort_depth, 12.0f);
    // Hidden or disabled instances draw nothing.
    instance->set_visible(false);
    // The recording device keeps an event for what is done to it, so an unchanged count means that
    // render did nothing at all.
    const std::size_t events_before = device.events().size();
    instance->render(device);
    EXPECT_EQ(device.events().size(), events_before);
    loader->release(std::move(instance));
}

// The bounds are worked out once, from the first instance loaded, and kept in the description.
// They are in world coordinates and so include that instance's spawn position.
TEST_F(SceneModelInstanceTest, FirstInstanceComputesTheDescriptionBounds)
{
    auto instance = load("bounds.xml",
                         tarvex + "<object name=\"hull\" bounding_volume=\"2 2 2\"/>"
                                  "<object name=\"marker\"/>",
                         Vector3{50, 0, 0});
    ASSERT_NE(instance, nullptr);
    const tvx::SceneModelDescription& d = instance->description();
    ASSERT_TRUE(d.bounds_known);
    EXPECT_EQ(d.bounds.kind, 6u);
    // In the spawn's world, as the first instance stood.
    EXPECT_FLOAT_EQ(d.bounds.min.x, 49.0f);
    EXPECT_FLOAT_EQ(d.bounds.max.x, 51.0f);
    // The turret comes along as the hull's child: its quad stands at z 2.
    EXPECT_FLOAT_EQ(d.bounds.max.z, 2.0f);
    // The distance from the origin to the farthest corner (51, 1, 2): the root of 2601 + 1 + 4 =
    // 2606, about 51.05.
    EXPECT_FLOAT_EQ(d.bounds.radius, std::sqrt(51.0f * 51.0f + 1.0f + 4.0f));

    auto plain = load("nobox.xml", tarvex + "<object name=\"marker\"/>");
    ASSERT_NE(plain, nullptr);
    // Nothing with a volume gives a box turned inside out, from 1 to -1, which holds no point. Its
    // radius is still the length of (1, 1, 1).
    EXPECT_EQ(plain->description().bounds.min.x, 1.0f);
    EXPECT_EQ(plain->description().bounds.max.x, -1.0f);
    EXPECT_FLOAT_EQ(plain->description().bounds.radius, std::sqrt(3.0f));

    // No objects to clone still gives an instance with the default group and
    // the physics boundary.
    auto bare = load("bare.xml", tarvex);
    ASSERT_NE(bare, nullptr);
    // The boundary is the one entry, so both update calls still have their dividing mark in a list
    // without objects.
    EXPECT_EQ(bare->update_objects().size(), 1u);
    EXPECT_EQ(bare->animation_groups().size(), 1u);
    EXPECT_EQ(bare->description().bounds.kind, 0u);
}

// Cloning fails at a node that follows a sound model and a lamp. The clones and the light made up
// to then must be taken back, while the parsed description may stay.
TEST_F(SceneModelInstanceTest, AFailedConstructionKeepsNothing)
{
    // Reading a model file creates its nodes by type number, so the test's class needs a factory
    // before the file can be loaded.
    system->registry().register_type(SceneModelBrokenNode::type,
                                     &tvx::persistent_factory<SceneModelBrokenNode>);
    scene_model_test::ModelFileObjects file;
    file.add_model("hull");
    // The lamp stands before the broken node, so there is a light to withdraw when the
    // construction fails.
    file.add(std::make_unique<tvx::Light>(), "lamp");
    file.add(std::make_unique<SceneModelBrokenNode>(), "broken");
    write_database("data/models/broken.tarvex", file.list());
    write_description("broken.xml",
                      "<tarvex file=\"data/models/broken.tarvex\" orientation_object=\"\"/>"
                      "<object name=\"hull\"/><object name=\"lamp\"/><object name=\"broken\"/>");
    EXPECT_ANY_THROW(loader->load_instance("broken.xml", {}, {}, idstring("tank")));
    EXPECT_EQ(loader->clones().batch_count(), 0u);
    EXPECT_TRUE(scene_lights.lights.empty());
    tvx::SceneModelDescription* d = loader->find_description("broken.xml");
    ASSERT_NE(d, nullptr);
    // The description is still there after the failure, but a use count above 0 would claim an
    // instance that does not exist.
    EXPECT_EQ(d->use_count, 0u);

    // The unit factory's side passes the error on and builds nothing; only
    // a description that cannot be had answers null, saying why.
    EXPECT_ANY_THROW(loader->load("broken.xml", {}, {}, "tank", ""));
    EXPECT_EQ(loader->clones().batch_count(), 0u);
    EXPECT_EQ(d->use_count, 0u);
    // Two failures that give null and a reason: a file that is missing, where the text names the
    // file, and an empty file name, where it names the unit type.
    EXPECT_EQ(loader->load("gone.xml", {}, {}, "tank", ""), nullptr);
    EXPECT_NE(loader->why().find("gone.xml"), std::string::npos) << loader->why();
    EXPECT_EQ(loader->load("", {}, {}, "tank", ""), nullptr);
    EXPECT_NE(loader->why().find("tank"), std::string::npos) << loader->why();
    // The class exists only for this test, so its number is taken out of the registry again.
    system->registry().unregister_type(SceneModelBrokenNode::type);
}

// The loader as the unit factory uses it: load returns the general UnitModel, release_instance
// takes one back, and clear and preload manage what stays parsed between levels.
TEST_F(SceneModelInstanceTest, TheUnitFactorySideBuildsAndTakesBackInstances)
{
    write_description("tank.xml", tarvex + objects);
    std::unique_ptr<tvx::UnitModel> model = loader->load("tank.xml", Vector3{1, 2, 3}, {}, "tank", "");
    ASSERT_NE(model, nullptr) << loader->why();
    // The cast confirms that the general pointer really holds a scene-model instance.
    auto* instance = dynamic_cast<SceneModelInstance*>(model.get());
    ASSERT_NE(instance, nullptr);
    EXPECT_FLOAT_EQ(model->position().z, 3.0f);
    EXPECT_EQ(loader->clones().batch_count(), 1u);
    loader->release_instance(std::move(model));
    EXPECT_EQ(loader->clones().batch_count(), 0u);
    // Clearing while an instance lives keeps what the instance uses.
    auto kept = loader->load_instance("tank.xml", {}, {}, idstring("tank"));
    write_description("other.xml", tarvex);
    // Parsed but used by no instance, so it is the one that clear has to drop. The count of 1
    // below is what the living instance still needs.
    ASSERT_NE(loader->parse("other.xml", true, 0), nullptr);
    loader->clear();
    EXPECT_EQ(loader->description_count(), 1u);
    EXPECT_EQ(loader->model_file_count(), 1u);
    EXPECT_EQ(loader->clones().batch_count(), 1u);
    // The kept clones are followed through their links, which would fail if clear had freed the
    // model they belong to.
    EXPECT_EQ(kept->find_object(idstring("turret"))->parent, kept->find_object(idstring("hull")));
    loader->release(std::move(kept));
    EXPECT_EQ(loader->live_instance_count(), 0u);

    // Preloading parses once; a preloaded description is not read again.
    loader->clear();
    EXPECT_EQ(loader->description_count(), 0u);
    loader->preload("tank.xml", "", true, "tank");
    EXPECT_EQ(loader->description_count(), 1u);
    // A file that cannot be found adds no entry and raises nothing, so a list of files to preload
    // can hold a missing one.
    loader->preload("missing.xml", "", true, "tank");
    EXPECT_EQ(loader->description_count(), 1u);
}

} // namespace

namespace {

// Adds a World with physics to the basic fixture. Its instances register bodies, phantoms, lights
// and culling groups there, and the tests count them on the World's side.
class SceneModelWorldTest : public SceneModelInstanceTest
{
  protected:
    void SetUp() override
    {
        SceneModelInstanceTest::SetUp();
        if (IsSkipped())
            return;
        world_test::WorldSetup setup;
        setup.physics_world = true;
        // Needs the loader and files of the base set-up and comes before the services below, which
        // point into the World.
        make_world(setup);
        // The world's culling manager and light list.
        set_scene_services(nullptr, nullptr);
        loader->set_services({world.get(), world.get()});
    }
    void TearDown() override
    {
        // The loader is dropped first, as it holds pointers to the World. The base tear-down runs
        // last and no longer finds either of them.
        loader.reset();
        release_world();
        SceneModelInstanceTest::TearDown();
    }
    // The World may hold bodies of its own, so tests compare this with a value taken before the
    // load.
    std::size_t bodies_in_world() const { return world->kit_world()->rigid_body_count(); }
    std::size_t phantoms_in_world() const { return world->kit_world()->phantom_count(); }

    // Boxes of real volumes: the quads of the model file are flat.
    const std::string physics =
        "<object name=\"hull\" bounding_volume=\"2 2 2\"/>"
        "<object name=\"turret\" bounding_volume=\"1 1 1\"/>"
        "<object name=\"gun\" bounding_volume=\"1 1 1\"/>"
        "<body name=\"chassis\"><p name=\"hull\" collision_type=\"box\"/></body>"
        "<phantom name=\"zone\"><p name=\"gun\" collision_type=\"box\"/></phantom>"
        "<bodies><x name=\"turret\" collision_type=\"box\" keyframed=\"true\"/></bodies>";
};

// An instance registers with the World its loader was handed, not with a
// World that merely exists.
TEST_F(SceneModelWorldTest, ALoaderHandedNoWorldKeepsItsInstancesOutOfTheOneThatExists)
{
    // Withdraws the World the fixture had handed over. The World itself goes on existing, which is
    // the point of the test.
    loader->set_services({});
    const std::size_t bodies_before = bodies_in_world();
    auto instance = load("bodies.xml", tarvex + objects + physics, Vector3{100, 0, 0});
    ASSERT_NE(instance, nullptr);
    // Bodies and phantoms are built all the same and can be found by name. They are merely not
    // enabled and not counted by the World.
    ASSERT_EQ(instance->bodies().size(), 2u);
    ASSERT_EQ(instance->phantoms().size(), 1u);
    EXPECT_FALSE(instance->body(idstring("chassis"))->enabled());
    EXPECT_FALSE(instance->phantom(idstring("zone"))->enabled());
    EXPECT_EQ(bodies_in_world(), bodies_before);
    EXPECT_EQ(phantoms_in_world(), 0u);
    // The light list and the culling manager belong to the World too, so the lamp is not listed
    // and no culling groups are made.
    EXPECT_TRUE(world->lights.lights.empty());
    EXPECT_TRUE(instance->culling_groups().empty());
}

// Follows one chassis, one keyframed body and one phantom from loading through switching off and
// on, into a unit and out again to the release.
TEST_F(SceneModelWorldTest, BodiesAndPhantomsEnterTheWorldAndLeaveWithTheInstance)
{
    const std::size_t bodies_before = bodies_in_world();
    auto instance = load("bodies.xml", tarvex + objects + physics, Vector3{100, 0, 0});
    ASSERT_NE(instance, nullptr);
    // The <body> and the entry in <bodies> make two. The phantom is kept apart and does not count.
    ASSERT_EQ(instance->bodies().size(), 2u);
    ASSERT_EQ(instance->phantoms().size(), 1u);
    tvx::Body* chassis = instance->body(idstring("chassis"));
    ASSERT_NE(chassis, nullptr);
    EXPECT_EQ(chassis->object(), instance->find_object(idstring("hull")));
    EXPECT_TRUE(chassis->enabled());
    EXPECT_NEAR(chassis->position().x, 100.0f, 1e-3f);
    tvx::Phantom* zone = instance->phantom(idstring("zone"));
    ASSERT_NE(zone, nullptr);
    // The phantom hangs on the gun, the body on the hull: each keeps the object it was described
    // with.
    EXPECT_EQ(zone->object(), instance->find_object(idstring("gun")));
    // Names that are no body, and a phantom asked for as a body, give null.
    EXPECT_EQ(instance->body(idstring("zone")), nullptr);
    EXPECT_EQ(instance->body(idstring("nothing")), nullptr);
    // Both the dynamic and the keyframed body are in the World, which is what the baseline plus 2
    // stands for.
    EXPECT_EQ(bodies_in_world(), bodies_before + 2);
    EXPECT_EQ(phantoms_in_world(), 1u);
    // The world's light list and culling manager serve the instance.
    EXPECT_EQ(world->lights.lights.size(), 1u);
    EXPECT_EQ(instance->culling_groups().size(), 1u);

    // A dynamic body runs after the physics step and its object after it.
    const auto& list = instance->update_objects();
    // Gives a position in the update list, so that "runs after" can be tested as "is greater
    // than".
    const auto at = [&](const void* object) {
        return std::find(list.begin(), list.end(), object) - list.begin();
    };
    // The order is boundary, body, object. The physics step moves the body, and the object then
    // copies the new pose within the same frame.
    EXPECT_GT(at(chassis), at(&SceneModelInstance::physics_boundary()));
    EXPECT_GT(at(instance->find_object(idstring("hull"))), at(chassis));
    // A keyframed body follows its object.
    tvx::Body* root = instance->body(idstring("turret"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->motion_type(), tvx::motion_types::keyframed);
    // The reverse of the dynamic body: here animation moves the object, and the body has to read
    // the pose after that.
    EXPECT_GT(at(root), at(instance->find_object(idstring("turret"))));

    // Disabling takes every body and the phantom out; enabling puts them
    // back.
    instance->set_enabled(false);
    EXPECT_FALSE(chassis->enabled());
    EXPECT_FALSE(root->enabled());
    EXPECT_FALSE(zone->enabled());
    // The instance notes the bodies it took out, and enabling works from this list, which is empty
    // again afterwards.
    EXPECT_EQ(instance->disabled_bodies().size(), 2u);
    EXPECT_TRUE(world->lights.lights.empty());
    instance->set_enabled(true);
    EXPECT_TRUE(chassis->enabled());
    EXPECT_TRUE(root->enabled());
    EXPECT_TRUE(zone->enabled());
    EXPECT_TRUE(instance->disabled_bodies().empty());

    // Only moving bodies follow when all_bodies_follow_enabled is clear; no
    // body follows when bodies_follow_enabled is clear.
    instance->all_bodies_follow_enabled = false;
    instance->set_enabled(false);
    EXPECT_FALSE(chassis->enabled());
    EXPECT_TRUE(root->enabled());
    EXPECT_TRUE(zone->enabled());
    // The chassis has to be back in the World before the next flag is tried, or its staying there
    // would prove nothing.
    instance->set_enabled(true);
    instance->bodies_follow_enabled = false;
    instance->set_enabled(false);
    EXPECT_TRUE(chassis->enabled());
    // Leaves the instance enabled for the unit that takes it over below.
    instance->set_enabled(true);

    // Once a unit holds the instance, its bodies and phantoms belong to it,
    // before it ever updates (a unit of fixed bodies may never update).
    {
        // The unit lives in this block only. It gives the instance back before its end, so the
        // counts after the block see the World without either.
        tvx::Unit unit(0);
        EXPECT_EQ(chassis->unit(), nullptr);
        unit.set_model_instance(std::move(instance));
        auto* held = static_cast<SceneModelInstance*>(unit.model_instance());
        // Checked before the first update and again after one, so an update must not clear the
        // owner either.
        EXPECT_EQ(chassis->unit(), &unit);
        EXPECT_EQ(zone->unit(), &unit);
        held->update();
        held->post_update();
        EXPECT_EQ(chassis->unit(), &unit);
        EXPECT_EQ(zone->unit(), &unit);
        loader->release_instance(unit.take_model_instance());
    }
    // The baseline is reached again: both bodies, the phantom, the lamp's light and the clones
    // have all gone with the instance.
    EXPECT_EQ(bodies_in_world(), bodies_before);
    EXPECT_EQ(phantoms_in_world(), 0u);
    EXPECT_TRUE(world->lights.lights.empty());
    EXPECT_EQ(loader->clones().batch_count(), 0u);
}

// Every update level's list keeps the update order: a dynamic body runs
// after the physics step and the object it drives after the body, whichever
// level is in force.
TEST_F(SceneModelWorldTest, EveryUpdateLevelListRunsDynamicBodiesAfterThePhysicsStep)
{
    // The lamp's bound of 1 is what makes lists for levels 0 and 1. The hull and its body have no
    // bound and stand in both.
    const std::string levels = "<object name=\"lamp\" max_update_lod=\"1\"/>";
    auto instance = load("level_bodies.xml", tarvex + objects + physics + levels, Vector3{100, 0, 0});
    ASSERT_NE(instance, nullptr);
    tvx::Body* chassis = instance->body(idstring("chassis"));
    ASSERT_NE(chassis, nullptr);
    ASSERT_EQ(chassis->motion_type(), tvx::motion_types::dynamic);
    const auto& lists = instance->lod_update_lists();
    ASSERT_EQ(lists.size(), 2u);
    // Level 1 is taken first and 0 afterwards, so the order is checked both on going up a level
    // and on coming back.
    for (std::int32_t level : {1, 0}) {
        instance->apply_lod(level);
        // Makes sure that the level is really in force; the list read next would otherwise say
        // nothing about it.
        ASSERT_EQ(instance->current_lod(), level);
        const auto& list = instance->update_objects();
        const auto at = [&](const void* object) {
            return std::find(list.begin(), list.end(), object) - list.begin();
        };
        EXPECT_GT(at(chassis), at(&SceneModelInstance::physics_boundary())) << "level " << level;
        EXPECT_GT(at(instance->find_object(idstring("hull"))), at(chassis)) << "level " << level;
    }
}

// The bodies and phantoms name the unit from the moment it takes the
// instance, with no update in between (a unit with nothing to animate may
// never be updated, and queries pass over bodies of no unit), and name none
// once it gives the instance back.
TEST_F(SceneModelWorldTest, BodiesNameTheUnitAsSoonAsItTakesTheInstance)
{
    auto instance = load("bodies.xml", tarvex + objects + physics, Vector3{100, 0, 0});
    ASSERT_NE(instance, nullptr);
    tvx::Body* chassis = instance->body(idstring("chassis"));
    tvx::Body* root = instance->body(idstring("turret"));
    tvx::Phantom* zone = instance->phantom(idstring("zone"));
    ASSERT_NE(chassis, nullptr);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(zone, nullptr);
    // Loaded but held by no unit, the bodies name none. This is the state they have to return to
    // at the end.
    EXPECT_EQ(chassis->unit(), nullptr);
    tvx::Unit unit(0);
    unit.set_model_instance(std::move(instance));
    EXPECT_EQ(chassis->unit(), &unit);
    EXPECT_EQ(root->unit(), &unit);
    EXPECT_EQ(zone->unit(), &unit);
    // Taking the instance out clears the unit from its bodies at once, so none of them keeps a
    // pointer to a unit that may be deleted.
    std::unique_ptr<tvx::UnitModel> taken = unit.take_model_instance();
    EXPECT_EQ(chassis->unit(), nullptr);
    EXPECT_EQ(root->unit(), nullptr);
    EXPECT_EQ(zone->unit(), nullptr);
    loader->release_instance(std::move(taken));
}

// A level-of-detail set of shadow-casting models reaches the shadow casters
// the World's scene hands the shadow mapper; a set of models that cast no
// shadows does not.
TEST_F(SceneModelWorldTest, LevelOfDetailSetsOfShadowCastersCastShadows)
{
    // The scene the World has registered for the shadow mapper; it must exist once the fixture has
    // made its World.
    tg::ShadowMapperScene* scene = tg::shadow_mapper_scene();
    ASSERT_NE(scene, nullptr);
    // A camera whose view holds the whole tank.
    tvx::Camera camera;
    const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // Six planes, each 10000 from the origin and facing it, make a large cube. The first stands at
    // x = -10000 and faces +x.
    for (int i = 0; i < 6; ++i)
        camera.view_volume[i] = tvx::Plane{normals[i] * -10000.0f, normals[i]};
    struct Case
    {
        const char* file;
        const char* members;
        bool casts;
    };
    // Different members each: the flag is set on the shared model file's
    // objects.
    const Case cases[] = {
        {"lod_no_shadows.xml", "<a name=\"turret\" max_distance=\"100\"/><a name=\"gun\"/>", false},
        {"lod_shadows.xml",
         "<a name=\"hull\" max_distance=\"100\" shadow_caster=\"true\"/><a name=\"hull_far\"/>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto instance = load(c.file, tarvex + "<lod_object name=\"set\">" + c.members + "</lod_object>\n");
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(instance->lod_renderables().count(idstring("set")), 1u);
        tvx::LodRenderable* set = instance->lod_renderables().at(idstring("set"));
        // A set casts when its members do: shadow_caster on the hull is enough for the second
        // case, although "hull_far" does not carry the attribute.
        EXPECT_EQ(set->casts_shadows(), c.casts);
        // The view chooses the nearest member; the shadow pass collects that
        // choice, not the set, and neither chooses from the light's camera
        // nor lowers the instance's wanted level of detail.
        tvx::RenderSettings view{tvx::RenderSettings::Local{}};
        tvx::Camera view_camera;
        view_camera.view = tvx::Matrix4::identity();
        // The view matrix is set by hand to the root's negated position, which puts the root at
        // depth 0 and so in the range of the first member.
        view_camera.view.set_translation(-set->root()->world.translation());
        view.camera = &view_camera;
        tvx::Renderable* chosen = set->select_lod(false, &view);
        ASSERT_NE(chosen, nullptr);
        // Read after the view's choice, because select_lod itself asks for a level. Any change
        // found later can then only come from the shadow pass.
        const std::int32_t wanted = instance->wanted_lod();
        std::vector<tvx::Renderable*> casters;
        scene->cull_casters(camera, casters);
        EXPECT_EQ(std::count(casters.begin(), casters.end(), static_cast<tvx::Renderable*>(set)), 0);
        // The caster list holds the chosen member itself, exactly once, and never the set that
        // chose it.
        EXPECT_EQ(std::count(casters.begin(), casters.end(), chosen), c.casts ? 1 : 0);
        EXPECT_EQ(instance->wanted_lod(), wanted);
        loader->release(std::move(instance));
        casters.clear();
        // The same query with the instance gone: the scene must not keep a renderable that has
        // been released.
        scene->cull_casters(camera, casters);
        EXPECT_TRUE(casters.empty());
    }
}

// A level-of-detail set in the World is lit as one object: its group gives
// it a light record of its own, its models are culled through it and carry
// that record, and the set is the World's receiver, lit from the frame's
// lights when one of its models has opacity.
TEST_F(SceneModelWorldTest, LevelOfDetailSetsAreLitThroughARecordOfTheirOwn)
{
    auto instance =
        load("lod_lit.xml", tarvex + "<lod_object name=\"set\"><a name=\"hull\" max_distance=\"100\"/>"
                                     "<a name=\"hull_far\"/></lod_object>\n");
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->lod_renderables().count(idstring("set")), 1u);
    tvx::LodRenderable* set = instance->lod_renderables().at(idstring("set"));
    ASSERT_FALSE(instance->culling_groups().empty());
    // The set is named in no graphic group, so it is a member of the default group at the front.
    tvx::culling_manager::Group& group = *instance->culling_groups().front().group;
    tvx::culling_manager::LightRecord* record = group.record_of(set);
    ASSERT_NE(record, nullptr);
    // The render word is made from the record, so equal words mean that the set and its models
    // point at the same light record.
    EXPECT_EQ(set->render_word, tvx::culling_manager::render_word_of(record));
    const std::vector<tvx::Model*> models = set->lod_models();
    ASSERT_EQ(models.size(), 2u);
    bool opacity = false;
    for (tvx::Model* model : models) {
        EXPECT_EQ(model->render_word, set->render_word) << model->name.str();
        EXPECT_TRUE(model->force_visible) << model->name.str();
        // True once any model has opacity. The whole set is then lit from the frame's lights,
        // since it has one record and cannot treat its models differently.
        opacity = opacity || model->has_opacity();
    }
    const tvx::culling_manager::CullableObject* receiver = world->culling_manager->find_receiver(set);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(receiver->per_frame_lights, opacity);
    // The models are no receivers of their own, or the light would be worked out once more for
    // each of them.
    for (tvx::Model* model : models)
        EXPECT_EQ(world->culling_manager->find_receiver(model), nullptr) << model->name.str();
    loader->release(std::move(instance));
    // The set went with the instance. Its old address must no longer lead to a receiver.
    EXPECT_EQ(world->culling_manager->find_receiver(set), nullptr);
}

// A physics error in the last body has to undo the phantom, the bodies and the lamp that were made
// before it. The error must also reach the caller with its own text.
TEST_F(SceneModelWorldTest, AFailedBodyLeavesNoBodyPhantomOrLightBehind)
{
    const std::size_t bodies_before = bodies_in_world();
    // The second body's negative mass fails its creation after the phantom
    // and the first body were made.
    auto instance = loader->load_instance("missing.xml", {}, {}, idstring("tank"));
    EXPECT_EQ(instance, nullptr);
    write_description("bad_body.xml", tarvex + objects + physics +
                                          "<body name=\"broken\"><p name=\"root\" collision_type=\"box\" "
                                          "mass=\"-5\"/></body>");
    // Here the file parses, and the exception comes from creating the body during construction.
    EXPECT_ANY_THROW(loader->load_instance("bad_body.xml", {}, {}, idstring("tank")));
    EXPECT_EQ(bodies_in_world(), bodies_before);
    EXPECT_EQ(phantoms_in_world(), 0u);
    EXPECT_TRUE(world->lights.lights.empty());
    EXPECT_EQ(loader->clones().batch_count(), 0u);
    // The description stays in the loader, and its use count shows that the failed instance was
    // taken off again.
    EXPECT_EQ(loader->find_description("bad_body.xml")->use_count, 0u);
    // The unit factory's side passes the body error on as it was raised.
    try {
        // Caught by hand because the text matters: it must still be the physics error's own.
        // Reaching the next line means that nothing was thrown, which is a failure too.
        auto instance = loader->load("bad_body.xml", {}, {}, "tank", "");
        ADD_FAILURE() << "built";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("Mass properties"), std::string::npos) << error.what();
    }
    EXPECT_EQ(bodies_in_world(), bodies_before);
    EXPECT_EQ(loader->clones().batch_count(), 0u);
}

} // namespace

namespace {

// spin.tarvex: "wheel" turned by a four-second rotation track, "body" and
// the models "flag_a", "flag_b" and "flag".
class SceneModelOperationsTest : public SceneModelInstanceTest
{
  protected:
    // Builds a model file in code, then loads an instance with two animation groups, two graphic
    // groups that share "flag_a", one body and two detectors. The tests start from this instance.
    void SetUp() override
    {
        SceneModelInstanceTest::SetUp();
        if (IsSkipped())
            return;
        scene_model_test::ModelFileObjects file;
        auto turn = std::make_unique<tvx::QuatLinearRotationController>();
        // Two keys, at 0 and 4 seconds. The angle in radians equals the time, and the last key
        // gives the track its length of 4.
        for (float t : {0.0f, 4.0f}) {
            tvx::QuatKey key;
            key.time = t;
            key.value.set_axis_angle(Vector3{0, 0, 1}, t);
            turn->track.add_key(t, key);
        }
        // The plain pointer is taken before the track is moved into the file's list, which owns it
        // from then on. The wheel only refers to it.
        auto* controller = static_cast<tvx::Controller*>(turn.get());
        file.others.push_back(std::move(turn));
        file.add(std::make_unique<tvx::Object3D>(), "wheel")
            ->state.set_controller(tvx::Object3D::rotation_channel, controller);
        file.add(std::make_unique<tvx::Object3D>(), "body");
        // Added out of alphabetical order on purpose, so that the sorted answers of get_objects
        // cannot come from the file's order.
        for (const char* name : {"flag_b", "flag_a", "flag", "flagpole"})
            file.add_model(name);
        write_database("data/models/spin.tarvex", file.list());
        instance =
            load("spin.xml",
                 "<tarvex file=\"data/models/spin.tarvex\" orientation_object=\"\"/>"
                 "<object name=\"wheel\"/><object name=\"body\"/><object name=\"flag_b\"/>"
                 "<object name=\"flag_a\"/><object name=\"flag\"/>"
                 "<object name=\"flagpole\" bounding_volume=\"1 1 1\"/>"
                 "<body name=\"wheel_body\"><p name=\"flagpole\" collision_type=\"box\"/></body>"
                 "<animation_group name=\"spin\"><a name=\"wheel\"/></animation_group>"
                 "<animation_group name=\"idle\" playing=\"false\"><a name=\"body\"/></animation_group>"
                 "<graphic_group name=\"flags\" start_active=\"false\"><a name=\"flag_a\"/>"
                 "<a name=\"flag_b\"/></graphic_group>"
                 "<graphic_group name=\"pole\"><a name=\"flagpole\"/><a name=\"flag_a\"/></graphic_group>"
                 "<collision_detection><point_detector name=\"front\" body=\"wheel_body\"/>"
                 "<point_detector name=\"back\" body=\"wheel_body\"/></collision_detection>");
    }
    void TearDown() override
    {
        // Empty when the set-up was skipped or a test gave the instance away.
        if (instance)
            loader->release(std::move(instance));
        SceneModelInstanceTest::TearDown();
    }
    void load_with_culling()
    {
        // Starts afresh with a culling manager: the old instance goes first, clear then drops its
        // unused description, and the new services apply to the load below. The file from the
        // set-up is still in place.
        loader->release(std::move(instance));
        loader->clear();
        set_scene_services(&culling, &scene_lights);
        instance = loader->load_instance("spin.xml", {}, {}, idstring("tank"));
        // ASSERT leaves only this helper and not the test that called it.
        ASSERT_NE(instance, nullptr) << loader->why();
    }

    // Declared before the instance, so it is destroyed after it. The instance's culling groups
    // depend on this manager.
    tvx::culling_manager::CullingManager culling;
    std::unique_ptr<SceneModelInstance> instance;
};

// Moves one group through a chain of operations, each starting from the state the last one left.
// No update runs in between, so the time changes only where an operation sets it.
TEST_F(SceneModelOperationsTest, AnimationGroupOperations)
{
    ASSERT_NE(instance, nullptr);
    const idstring spin("spin"), idle("idle"), none("none");
    // In idstring order, whichever name was interned first.
    std::vector<idstring> expected{idstring(), spin, idle};
    // Sorted with the class's own comparison, as that order need not be the alphabetical one.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(instance->anim_groups(), expected);
    // The length is that of the longest track among the members: 4 seconds for the wheel. The
    // "idle" group holds "body", which has no track, and has length 0.
    EXPECT_FLOAT_EQ(instance->anim_length(spin), 4.0f);
    EXPECT_EQ(instance->anim_length(idle), 0.0f);

    struct Step
    {
        const char* what;
        std::function<void(SceneModelInstance&)> act;
        float time;
        bool playing;
        // Whether a target is set. This stays true after the target is reached and becomes false
        // with the next plain play, stop or seek.
        bool playing_to;
    };
    // From 5, past the end, playing to 2 at speed 1 lands on 2 and pauses there. Stop goes back to
    // 0 and the seek to 1.5. From there 3 lies ahead at speed 2, so the group plays and its time
    // still reads 1.5.
    const Step steps[] = {
        {"at the start", [](SceneModelInstance&) {}, 0.0f, true, false},
        {"seek", [&](SceneModelInstance& i) { i.anim_set_time(spin, 5.0f); }, 5.0f, false, false},
        // A target behind the position in the direction of the speed is
        // reached at once.
        {"play to a target behind", [&](SceneModelInstance& i) { i.anim_play_to(spin, 2.0f, 1.0f); }, 2.0f,
         false, true},
        {"play backwards", [&](SceneModelInstance& i) { i.anim_play(spin, -1.0f); }, 2.0f, true, false},
        {"stop", [&](SceneModelInstance& i) { i.anim_stop(spin); }, 0.0f, false, false},
        // A paused group shows a new position and stays paused.
        {"seek while stopped", [&](SceneModelInstance& i) { i.anim_set_time(spin, 1.5f); }, 1.5f, false,
         false},
        {"play again", [&](SceneModelInstance& i) { i.anim_play(spin, 1.0f); }, 1.5f, true, false},
        {"play to a target ahead", [&](SceneModelInstance& i) { i.anim_play_to(spin, 3.0f, 2.0f); }, 1.5f,
         true, true},
        {"unknown groups change nothing", [&](SceneModelInstance& i) { i.anim_stop(none); }, 1.5f, true,
         true},
    };
    for (const Step& step : steps) {
        step.act(*instance);
        EXPECT_FLOAT_EQ(instance->anim_time(spin), step.time) << step.what;
        EXPECT_EQ(instance->anim_is_playing(spin), step.playing) << step.what;
        EXPECT_EQ(instance->anim_is_playing_to(spin), step.playing_to) << step.what;
    }
    // The target and the speed of the last successful step; stopping an unknown group left both
    // alone.
    EXPECT_FLOAT_EQ(instance->anim_playing_to(spin), 3.0f);
    EXPECT_FLOAT_EQ(instance->anim_playing_speed(spin), 2.0f);
    EXPECT_EQ(instance->anim_time(none), 0.0f);
    EXPECT_FALSE(instance->anim_is_playing(none));

    // A group of length 0 never plays; one running past its length does
    // not play either, yet keeps the instance at work.
    instance->anim_play(idle, 1.0f);
    EXPECT_FALSE(instance->anim_is_playing(idle));
    instance->anim_stop(idle);
    // 10 lies past the length of 4, so the group is not reported as playing although it is not
    // paused.
    instance->anim_set_time(spin, 10.0f);
    instance->anim_play(spin, 1.0f);
    EXPECT_FALSE(instance->anim_is_playing(spin));
    instance->update();
    instance->post_update();
    // Works out anew whether the instance needs updates. The running group is reason enough, even
    // past its end.
    instance->update_active_state();
    EXPECT_TRUE(instance->active());
    // Stopped, nothing else keeps it at work.
    instance->anim_stop(spin);
    // The default group runs from the start as well, so stopping "spin" alone would not bring the
    // instance to rest.
    instance->anim_stop(idstring());
    instance->update();
    instance->post_update();
    instance->update_active_state();
    EXPECT_FALSE(instance->active());
    // Shown by the GUI, it keeps working.
    instance->set_always_active(true);
    // This switch takes effect at once, without another call of update_active_state.
    EXPECT_TRUE(instance->active());
    instance->set_always_active(false);
    EXPECT_FALSE(instance->active());
}

// Look-ups by name pattern, by class and by index, including the answers for names and classes
// that do not exist.
TEST_F(SceneModelOperationsTest, ObjectsByNameAndClassAndDetectorIndices)
{
    ASSERT_NE(instance, nullptr);
    const auto names = [](const std::vector<tvx::Object3D*>& objects) {
        std::vector<std::string> out;
        for (tvx::Object3D* object : objects)
            out.push_back(object ? object->name.str() : "null");
        return out;
    };
    // A star at the end matches any continuation, the empty one included, so "flag" itself is
    // found. The result is sorted by name.
    EXPECT_EQ(names(instance->get_objects(idstring("flag*"))),
              (std::vector<std::string>{"flag", "flag_a", "flag_b", "flagpole"}));
    // The underscore is part of the prefix, so "flag" and "flagpole" drop out.
    EXPECT_EQ(names(instance->get_objects(idstring("flag_*"))),
              (std::vector<std::string>{"flag_a", "flag_b"}));
    EXPECT_EQ(names(instance->get_objects(idstring("flag"))), (std::vector<std::string>{"flag"}));
    EXPECT_TRUE(instance->get_objects(idstring("nothing")).empty());
    EXPECT_EQ(instance->get_objects_by_type(idstring("model")).size(), 4u);
    // The class includes those derived from it: four models and the two plain nodes "wheel" and
    // "body" make 6.
    EXPECT_EQ(instance->get_objects_by_type(idstring("object3d")).size(), 6u);
    EXPECT_TRUE(instance->get_objects_by_type(idstring("light")).empty());
    // An unknown class gives an empty list, just like a known one without members.
    EXPECT_TRUE(instance->get_objects_by_type(idstring("vehicle")).empty());

    EXPECT_EQ(instance->collision_object_index(idstring("front")), 0);
    // Indices follow the order of the description; an unknown detector gives -1.
    EXPECT_EQ(instance->collision_object_index(idstring("back")), 1);
    EXPECT_EQ(instance->collision_object_index(idstring("side")), -1);
    EXPECT_EQ(instance->get_body_index(idstring("wheel_body")), 0);
    // Only the sign is checked for a missing body or phantom. A body's name is no phantom's name,
    // so the last look-up fails as well.
    EXPECT_LT(instance->get_body_index(idstring("flag")), 0);
    EXPECT_LT(instance->get_phantom_index(idstring("wheel_body")), 0);

    instance->set_object_visibility(idstring("flag"), false);
    EXPECT_FALSE(dynamic_cast<tvx::Model*>(instance->find_object(idstring("flag")))->visible);
    // The wheel is a plain node and no model, so there is nothing to hide; the call must pass
    // without harm.
    instance->set_object_visibility(idstring("wheel"), false);
}

// Shows and hides the groups by name, then activates one. Group 0 is the default group, "flags" is
// 1 and "pole" is 2.
TEST_F(SceneModelOperationsTest, GraphicGroupVisibility)
{
    load_with_culling();
    const idstring flags("flags"), pole("pole");
    const auto& groups = instance->culling_groups();
    ASSERT_EQ(groups.size(), 3u);
    // The start_active flag until the first call.
    EXPECT_FALSE(instance->visibility(flags));
    EXPECT_TRUE(instance->visibility(pole));
    // An unknown group counts as not visible.
    EXPECT_FALSE(instance->visibility(idstring("nothing")));
    instance->set_visibility(flags, true);
    EXPECT_TRUE(instance->visibility(flags));
    EXPECT_TRUE(groups[1].group->enabled);
    instance->set_visibility(pole, false);
    EXPECT_FALSE(groups[2].group->enabled);

    // Activating "flags" takes flag_a from every other shown group.
    instance->set_visibility(pole, true);
    auto* flag_a = dynamic_cast<tvx::Renderable*>(instance->find_object(idstring("flag_a")));
    const auto holds_member = [](const tvx::culling_manager::Group& group, tvx::Renderable* member) {
        return std::count(group.visible_members.begin(), group.visible_members.end(), member) +
                   std::count(group.hidden_members.begin(), group.hidden_members.end(), member) >
               0;
    };
    // set_visibility alone leaves "flag_a" in both groups. This is the state that activation is
    // going to change.
    EXPECT_TRUE(holds_member(*groups[2].group, flag_a));
    // Hidden again first, so that the activation has to show the group as well as move the member.
    instance->set_visibility(flags, false);
    instance->activate_graphic_group(flags);
    EXPECT_TRUE(instance->visibility(flags));
    EXPECT_TRUE(groups[1].group->enabled);
    EXPECT_FALSE(holds_member(*groups[2].group, flag_a));
    EXPECT_TRUE(holds_member(*groups[1].group, flag_a));
}

} // namespace

namespace {

// A silent device whose sounds note what was done to them.
struct SceneModelSoundLog
{
    // One line of text per call, in the order of the calls. The tests compare the whole list, so a
    // call too many fails as well as one too few.
    std::vector<std::string> events;
};

class SceneModelRecordingSound : public tvx::NilSound
{
  public:
    // The log is held by reference and written to even by the destructor, so it has to outlive
    // every sound.
    SceneModelRecordingSound(SceneModelSoundLog& log, std::string cue) : log_(log), cue_(std::move(cue)) {}
    // Makes deletion visible in the log, which tells a sound that was only stopped from one that
    // was removed.
    ~SceneModelRecordingSound() override { log_.events.push_back("delete " + cue_); }
    int start(const std::vector<idstring>*) override
    {
        log_.events.push_back("start " + cue_);
        return 0;
    }
    // The id is logged too; the tests see -1 when the instance stops its ambient sounds.
    void stop(int id) override { log_.events.push_back("stop " + cue_ + " " + std::to_string(id)); }
    void set_output(tvx::Object3D* output) override
    {
        log_.events.push_back("output " + cue_ + " " + (output ? output->name.str() : "none"));
    }
    void set_ambient(bool on) override { log_.events.push_back("ambient " + cue_ + (on ? " on" : " off")); }

  private:
    SceneModelSoundLog& log_;
    std::string cue_;
};

class SceneModelRecordingSoundDevice : public tvx::NilSoundDevice
{
  public:
    // Knows the one bank "engines" and gives null for any other. The sound is handed over by plain
    // pointer, and the instance deletes it later.
    tvx::Sound* make_bank(idstring bank, idstring cue) override
    {
        if (bank != idstring("engines"))
            return nullptr;
        return new SceneModelRecordingSound(log, cue.str());
    }
    // Belongs to the device, so a test declares the device before the instances whose sounds write
    // here.
    SceneModelSoundLog log;
};

// Four ambient sounds are described, one of them from a bank the device lacks. The log shows the
// order in which the other three are set up, stopped, restarted and deleted.
TEST_F(SceneModelInstanceTest, AmbientSoundsPlayFromTheirObjectsAndFollowEnabling)
{
    SceneModelRecordingSoundDevice device;
    tvx::SceneModelLoader::Settings settings = loader->settings();
    // The setting is a function, not a pointer, so the loader can ask for the device anew.
    settings.sounds = [&device]() -> tvx::SoundDevice* { return &device; };
    loader->set_settings(std::move(settings));
    auto instance = load("sounds.xml", tarvex + objects +
                                           "<ambient source=\"hull\" cue=\"idle\" bank=\"engines\"/>"
                                           "<ambient source=\"gun\" cue=\"hum\" bank=\"engines\"/>"
                                           "<ambient source=\"hull\" cue=\"idle\" bank=\"engines\"/>"
                                           "<ambient source=\"hull\" cue=\"idle\" bank=\"missing\"/>");
    ASSERT_NE(instance, nullptr);
    // 4 - 1 = 3: the entry without a bank is left out, while the repeated "idle" on the hull
    // counts as a sound of its own.
    EXPECT_EQ(instance->ambient_sounds().size(), 3u);
    // Each sound gets its output and ambient flag first, and only when all are ready do the starts
    // follow, in the same order.
    EXPECT_EQ(device.log.events,
              (std::vector<std::string>{"output idle hull", "ambient idle on", "output hum gun",
                                        "ambient hum on", "output idle hull", "ambient idle on", "start idle",
                                        "start hum", "start idle"}));
    device.log.events.clear();
    // Off and on again: three stops, then three starts. No "output" and no "delete" appears, so
    // the same sounds are used again.
    instance->set_enabled(false);
    instance->set_enabled(true);
    EXPECT_EQ(device.log.events, (std::vector<std::string>{"stop idle -1", "stop hum -1", "stop idle -1",
                                                           "start idle", "start hum", "start idle"}));
    device.log.events.clear();
    // Every sound of the cue goes, not only the first.
    instance->stop(idstring("idle"));
    EXPECT_EQ(device.log.events,
              (std::vector<std::string>{"stop idle -1", "delete idle", "stop idle -1", "delete idle"}));
    ASSERT_EQ(instance->ambient_sounds().size(), 1u);
    device.log.events.clear();
    // Only "hum" is left by now. The release deletes it without a separate stop in the log.
    loader->release(std::move(instance));
    EXPECT_EQ(device.log.events, (std::vector<std::string>{"delete hum"}));
}

// The loader asks for the sound device at each spawn: one that comes or
// goes in between decides the later instance's ambient sounds.
TEST_F(SceneModelInstanceTest, AmbientSoundsGoToTheSoundDeviceOfTheMoment)
{
    SceneModelRecordingSoundDevice device;
    tvx::SoundDevice* current = nullptr;
    tvx::SceneModelLoader::Settings settings = loader->settings();
    // Returns whatever the variable points to at the time of the call. It is null for the first
    // load and the device for the second.
    settings.sounds = [&current] { return current; };
    loader->set_settings(std::move(settings));
    const std::string body = tarvex + objects + "<ambient source=\"hull\" cue=\"idle\" bank=\"engines\"/>";
    auto silent = load("sounds.xml", body);
    current = &device;
    auto heard = load("sounds.xml", body);
    ASSERT_TRUE(silent && heard);
    // Without a device the instance is still built, only silent, and the device that comes later
    // does not give it sounds.
    EXPECT_TRUE(silent->ambient_sounds().empty());
    EXPECT_EQ(heard->ambient_sounds().size(), 1u);
    EXPECT_EQ(device.log.events,
              (std::vector<std::string>{"output idle hull", "ambient idle on", "start idle"}));
    loader->release(std::move(heard));
    loader->release(std::move(silent));
}

// Three sweeps are described, two on existing objects and one on an object the model lacks. The
// two must hang below their objects, share a group and read the loader's clock.
TEST_F(SceneModelInstanceTest, MotionSweepsHangBelowTheirObjectsByGroup)
{
    // The sweeps sample in the time the loader is handed.
    float now = 7.5f;
    tvx::SceneModelLoader::Settings settings = loader->settings();
    // Captured by reference, so changing the variable is how time passes in this test.
    settings.sweep_clock = [&now] { return now; };
    loader->set_settings(std::move(settings));
    auto instance =
        load("sweeps.xml", tarvex + objects +
                               "<sweepers><s group_name=\"trail\" object=\"gun\" from_local=\"0 0 0\" "
                               "to_local=\"0 0 4\" life=\"2\" alpha=\"0.5\"/>"
                               "<s group_name=\"trail\" object=\"turret\" to_local=\"1 0 0\"/>"
                               "<s group_name=\"lost\" object=\"nothing\"/></sweepers>");
    ASSERT_NE(instance, nullptr);
    // The group "lost" had a single sweep and its object does not exist, so no group was made for
    // it.
    ASSERT_EQ(instance->sweeper_groups().size(), 1u);
    const auto& trail = instance->sweeper_groups().at(idstring("trail"));
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_EQ(trail[0]->parent, instance->find_object(idstring("gun")));
    EXPECT_FLOAT_EQ(trail[0]->edge_b.z, 4.0f);
    EXPECT_FLOAT_EQ(trail[0]->lifetime, 2.0f);
    // The top byte of the colour is the alpha: 0.5 x 255 = 127.5, cut down to 127.
    EXPECT_EQ(trail[0]->colour >> 24, 127u);
    EXPECT_TRUE(holds(instance->update_objects(), trail[1]));
    ASSERT_TRUE(trail[1]->clock);
    EXPECT_EQ(trail[1]->clock(), 7.5f);
    now = 8.0f;
    // The clock is asked at each call; a time stored when the sweep was made would still give 7.5.
    EXPECT_EQ(trail[0]->clock(), 8.0f);
    // Sweeps start switched off and are turned on by group. Naming a group that was never made
    // changes nothing.
    EXPECT_FALSE(trail[0]->emitting);
    instance->set_sweeper_active(idstring("trail"), true);
    EXPECT_TRUE(trail[0]->emitting && trail[1]->emitting);
    instance->set_sweeper_active(idstring("lost"), true);
    // The sweeps go with the instance, before the clones they hang below.
    tvx::Object3D* gun = instance->find_object(idstring("gun"));
    // The sweep is the gun's only child. Being owned by the instance and not by the clones, it has
    // to leave its parent before the clone is freed.
    EXPECT_EQ(gun->children.size(), 1u);
    loader->release(std::move(instance));
    EXPECT_EQ(loader->clones().batch_count(), 0u);
}

TEST_F(SceneModelInstanceTest, MotionSweepsDrawWithTheDescribedTextureAndFollowFlag)
{
    tvx::register_standard_image_parsers();
    // Plain text under an image's name is enough, since only the file's presence is tested here.
    write_text("data/models/textures/streak.tga", "not read before drawing");
    struct Case
    {
        const char* label;
        const char* attributes;
        // True for the missing image as well: the sweep still has a texture object, and the
        // problem is reported beside it.
        bool textured;
        bool follow;
        const char* problem; // "" when none is reported
    };
    const Case cases[] = {
        {"an image in the model's texture folder", "texture=\"streak\" follow=\"true\"", true, true, ""},
        {"no texture attribute", "follow=\"false\"", false, false, ""},
        {"an image that is nowhere", "texture=\"nowhere\"", true, false,
         "line 4: <s group_name=\"trail\" texture=\"nowhere\">: no image file nowhere is found"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new capture for each case, so messages from one case are not counted in the next.
        ProblemCapture problems;
        auto instance = load("textured" + std::to_string(n++) + ".xml",
                             tarvex + objects + "<sweepers><s group_name=\"trail\" object=\"gun\" " +
                                 c.attributes + " to_local=\"0 0 4\"/></sweepers>");
        ASSERT_NE(instance, nullptr);
        const tvx::SweeperDescription& described = instance->description().sweepers.front();
        tvx::MotionSweep* sweep = instance->sweeper_groups().at(idstring("trail")).front();
        EXPECT_EQ(sweep->texture != nullptr, c.textured);
        // The sweep points to the description's own texture, which instances of the same file
        // therefore share. Without the attribute both sides are null.
        EXPECT_EQ(sweep->texture, static_cast<tvx::Texture*>(described.texture.get()));
        // The described "follow" sets reverse_texture and is false when absent, as the last case
        // shows.
        EXPECT_EQ(sweep->reverse_texture, c.follow);
        if (*c.problem != '\0')
            EXPECT_EQ(problems.count(c.problem), 1u) << problems.text();
        else
            EXPECT_EQ(problems.count("no image file"), 0u) << problems.text();
        loader->release(std::move(instance));
    }
}

} // namespace

namespace {

// Binding means that the animator's controllers sit on the clones' channels. The test looks for
// them on the turret while animations are on, off and on again.
TEST_F(SceneModelInstanceTest, TheAnimatorBindsTheDescribedSetToTheClones)
{
    tvx::XMLDocument defs;
    ASSERT_TRUE(defs.parse_memory(R"(<anim_def>
      <animatable_set name="scene_model_test_body">
        <bone name="hull" root="true"/><bone name="turret" alias="top"/>
      </animatable_set>
      <animation_set name="scene_model_test_moves" animatable_set="scene_model_test_body"/>
    </anim_def>)"));
    // The definitions have to be in the animation database before the load, because the instance
    // looks its set up by name while it is built.
    animations.read_anim_def(defs, "scene_model_test.xml");

    auto instance =
        load("animated.xml", tarvex + objects + "<animation_set name=\"scene_model_test_moves\"/>");
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(instance->animator(), nullptr);
    EXPECT_TRUE(instance->animator()->bound());
    tvx::Object3D* turret = instance->find_object(idstring("turret"));
    EXPECT_NE(turret->state.controller(tvx::Object3D::rotation_channel), nullptr);
    // A bound animator keeps the instance at work.
    instance->update_active_state();
    EXPECT_TRUE(instance->active());
    instance->set_animations_enabled(false);
    EXPECT_FALSE(instance->animator()->bound());
    // Unbinding takes the controllers off the clones, so something else can move them. The
    // animator itself is kept for the next switch.
    EXPECT_EQ(turret->state.controller(tvx::Object3D::rotation_channel), nullptr);
    instance->set_animations_enabled(true);
    EXPECT_TRUE(instance->animator()->bound());
    loader->release(std::move(instance));

    // A set the database does not know leaves the instance without one.
    auto plain = load("unanimated.xml", tarvex + objects + "<animation_set name=\"scene_model_test_none\"/>");
    ASSERT_NE(plain, nullptr);
    // An unknown set is no reason to refuse the instance: it loads with a null animator.
    EXPECT_EQ(plain->animator(), nullptr);
}

} // namespace

namespace {

// The rig's root bone is the turret, a child of the hull. The spawn pose already reaches the
// turret through the hull, so adding it to the bone as well would move it twice.
TEST_F(SceneModelInstanceTest, AnAlignmentBoneBelowThePlacedHullIsNotPlacedTwice)
{
    tvx::XMLDocument defs;
    ASSERT_TRUE(defs.parse_memory(R"(<anim_def>
      <animatable_set name="scene_model_test_turret_rig">
        <bone name="turret" root="true" alignment="true"/>
      </animatable_set>
      <animation_set name="scene_model_test_turret_moves" animatable_set="scene_model_test_turret_rig"/>
    </anim_def>)"));
    animations.read_anim_def(defs, "scene_model_test_turret.xml");

    GQuat half_turn;
    half_turn.set_axis_angle(Vector3{0, 0, 1}, scene_model_half_turn);
    // Well away from the origin and turned by pi, so a pose applied twice would show in both the
    // position and the rotation.
    const Vector3 spawn{10, 20, 0};
    auto instance =
        load("turret_animated.xml",
             tarvex + objects + "<animation_set name=\"scene_model_test_turret_moves\"/>", spawn, half_turn);
    ASSERT_NE(instance, nullptr);
    tvx::animation::Animator* animator = instance->animator();
    ASSERT_NE(animator, nullptr);
    // The hull, which the turret hangs below, carries the spawn pose; the
    // animator's root stands there, and the mixer poses the turret at the
    // hull's own origin rather than a second spawn offset away.
    const Vector3 root = animator->root_position();
    EXPECT_NEAR(root.x, spawn.x, 1e-4f);
    EXPECT_NEAR(root.y, spawn.y, 1e-4f);
    EXPECT_NEAR(root.z, spawn.z, 1e-4f);
    // Compared through differs with a tolerance, as the half turn has gone through sine and cosine
    // in single precision.
    EXPECT_FALSE(GQuat::differs(animator->root_rotation(), half_turn, 1e-4f));
    const Vector3 local = animator->mixer().root_transform().translation();
    EXPECT_NEAR(local.x, 0.0f, 1e-4f);
    EXPECT_NEAR(local.y, 0.0f, 1e-4f);
    EXPECT_NEAR(local.z, 0.0f, 1e-4f);
    GQuat local_turn;
    // The rotation is drawn from the same matrix as the translation above, and a default
    // quaternion stands for no turn.
    local_turn.set_from_matrix(animator->mixer().root_transform());
    EXPECT_FALSE(GQuat::differs(local_turn, GQuat(), 1e-4f));
    loader->release(std::move(instance));
}

} // namespace

namespace {

// The whole way a unit takes in the game: the database reads the unit files, the manager spawns by
// type name, and the loader it owns builds the model.
TEST_F(SceneModelInstanceTest, UnitsSpawnedThroughTheUnitManagerGetInstances)
{
    write_description("tank.xml", tarvex + objects);
    write_text("units/u_tank.xml", "<unit name='tank' slot='2'><model file='tank.xml'/></unit>");
    write_text("units/u_ghost.xml", "<unit name='ghost' slot='2'><model file='ghost.xml'/></unit>");
    tvx::UnitDatabase database;
    database.create("units");
    auto owned = std::make_unique<tvx::SceneModelLoader>(loader->settings());
    // The loader is about to be moved into the manager. This reference stays good as long as the
    // manager lives, which is why its uses are all inside the block.
    tvx::SceneModelLoader& units_loader = *owned;
    {
        tvx::UnitManager manager(&database, nullptr, std::move(owned));
        tvx::Unit* unit = manager.spawn(idstring("tank"), Vector3{7, 0, 0}, {}, {}, 0);
        ASSERT_NE(unit, nullptr);
        auto* instance = dynamic_cast<SceneModelInstance*>(unit->model_instance());
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->unit_type(), idstring("tank"));
        EXPECT_FLOAT_EQ(instance->find_object(idstring("hull"))->world.translation().x, 7.0f);
        // The unit reports the pose its model was spawned at.
        EXPECT_FLOAT_EQ(unit->position().x, 7.0f);
        EXPECT_EQ(units_loader.clones().batch_count(), 1u);

        // A type whose description is missing spawns nothing and says why.
        EXPECT_EQ(manager.spawn(idstring("ghost"), {}, {}, {}, 0), nullptr);
        ASSERT_FALSE(manager.factory().problems().empty());
        EXPECT_NE(manager.factory().problems().back().find("ghost.xml"), std::string::npos)
            << manager.factory().problems().back();

        // Deleting the unit gives its instance back to the loader, which then holds neither clones
        // nor a living instance.
        manager.delete_unit(*unit);
        EXPECT_EQ(units_loader.clones().batch_count(), 0u);
        EXPECT_EQ(units_loader.live_instance_count(), 0u);
        // The manager's end takes back the last unit's instance.
        manager.spawn(idstring("tank"), {}, {}, {}, 0);
    }
}

// Spawns a unit with a mesh mover, gives it the hull as its ground the way a script would, moves
// it once and takes the ground away again.
TEST_F(SceneModelInstanceTest, SpawnedUnitCrawlsOnItsOwnModelsMesh)
{
    write_description("tank.xml", tarvex + objects);
    write_text("units/u_crawler.xml", "<unit name='crawler' slot='2'><model file='tank.xml'/>"
                                      "<mover name='crawl' type='mesh'/></unit>");
    tvx::UnitDatabase database;
    database.create("units");
    tvx::UnitManager manager(&database, nullptr, std::make_unique<tvx::SceneModelLoader>(loader->settings()));
    // A crawler needs no World: the unit gets its mover all the same.
    tvx::Unit* unit = manager.spawn(idstring("crawler"), Vector3{7, 0, 0}, {}, {}, 0);
    ASSERT_NE(unit, nullptr);
    auto* mover = dynamic_cast<tvx::MeshCrawlerMover*>(unit->mover());
    ASSERT_NE(mover, nullptr);
    EXPECT_EQ(mover->name, idstring("crawl"));
    // The mover starts at the spawn position, before it has been given any mesh.
    EXPECT_EQ(mover->position, (Vector3{7, 0, 0}));

    // What a script does: unit:mover():set_mesh(unit:get_object(name)).
    const tvx::script::ScriptValue set_mesh =
        unit->script_value().member(idstring("mover")).invoke({}).member(idstring("set_mesh"), true);
    // Wraps a node for the script side. A name that is not found becomes an empty value, which a
    // script sees as nil.
    auto object_value = [&](const char* name) {
        tvx::Object3D* found = unit->model_instance()->find_object(idstring(name));
        return found != nullptr ? tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(found))
                                : tvx::script::ScriptValue();
    };
    // The hull: a unit square in z = 0 at the spawn position.
    set_mesh.invoke({object_value("hull")});
    // The hull's quad is made of two triangles.
    ASSERT_EQ(mover->triangles().size(), 2u);
    mover->update(1.0f / 60.0f, {0.5f, 0.25f, 3.0f}, GQuat());
    // From (7, 0, 0) the step of (0.5, 0.25, 3) ends at (7.5, 0.25, 0). The 3 leads off the
    // surface and is dropped, as the mover stays in the plane of the mesh.
    EXPECT_NEAR(mover->position.x, 7.5f, 1e-4f);
    EXPECT_NEAR(mover->position.y, 0.25f, 1e-4f);
    EXPECT_NEAR(mover->position.z, 0.0f, 1e-4f);

    // A name the model lacks gives nil: the mover drops its mesh and stays.
    set_mesh.invoke({object_value("no_such_object")});
    EXPECT_EQ(mover->model(), nullptr);
    // The position is noted after the mesh is gone. The same call that moved the mover before must
    // now leave it exactly there.
    const Vector3 stood = mover->position;
    mover->update(1.0f / 60.0f, {5, 5, 5}, GQuat());
    EXPECT_EQ(mover->position, stood);
    // The unit and its mover go first, while the manager and its loader are still there to take
    // the model back.
    manager.delete_unit(*unit);
}

} // namespace
