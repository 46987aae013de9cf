/*
 * Runs one built copy of a scene model: it finishes its construction, updates it each frame,
 * switches it on and off, draws it and takes it apart. A frame has two halves that share one
 * cursor: update() walks the ordered update list up to the physics boundary marker, and
 * post_update() goes on from there and then updates the parts. An instance with no work rests
 * until request_update() or update_active_state() wakes it. LOD changes, constraint refreshes and
 * animation releases are mostly just noted when asked for and carried out at the start of the next
 * update(). Names resolve through the shared description to positions in the instance's own
 * vectors, so those vectors must keep the description's order.
 */
#include "scene_models/scene_model_instance.h"

#include "animation/animation_definitions.h"
#include "navigation/search_map.h"
#include "physics/physic.h"
#include "physics_effects/point_sweep_detector.h"
#include "render/material.h"
#include "render/model.h"
#include "render/motion_sweep.h"
#include "render/renderable.h"
#include "render_setup/decal_surface.h"
#include "scene/camera.h"
#include "scene/controller.h"
#include "scene/light.h"
#include "scene/object3d.h"
#include "scene_models/scene_model_description.h"
#include "scene_models/scene_model_loader.h"
#include "scene_models/scene_model_nodes.h"
#include "sound/sound_device.h"
#include "world/scene/culling_manager.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

namespace tvx {

namespace {

// The marker between the objects updated before the physics step and
// those updated after it; it depends on nothing and does nothing.
class SceneModelPhysicsBoundary : public Animatable
{
  public:
    void load(Archive&, ReferenceMap&) override {}
    void save(Archive&, ReferenceMap&) const override {}
};

// Gives the physics side of a list entry, or null for a scene node or the boundary marker. Those
// two are ruled out first, so the dynamic_cast is tried only on the other animatables.
Physic* scene_model_physic(Animatable* object)
{
    return object->is_a(type_ids::object3d) || object == &SceneModelInstance::physics_boundary()
               ? nullptr
               : dynamic_cast<Physic*>(object);
}

} // namespace

// Update order: the objects that depend on nothing first, in list order,
// then every object once what it depends on is placed. What an object
// depends on: a node its parent, and the dynamic body in a physics world that
// drives it; such a body the physics step (the boundary); a keyframed or
// fixed body or a phantom in a world its object.
void scene_model_sort_update_order(std::vector<Animatable*>& list)
{
    // An entry with the two things it may have to wait for; null means nothing to wait for. A node
    // can need both, its parent and the body that drives it, while a body or phantom uses only
    // `first`.
    struct Item
    {
        Animatable* object;
        const Animatable* first = nullptr;
        const Animatable* second = nullptr;
    };
    std::vector<Item> items;
    items.reserve(list.size());
    // Filled while the items are collected and read in a second pass, because a node may stand in
    // the list before the body that drives it.
    std::vector<std::pair<const Object3D*, const Animatable*>> driven;
    for (Animatable* object : list) {
        Item item{object};
        // A body or phantom that is not enabled gets no dependency and so sorts among the
        // independent objects. The order therefore goes stale when bodies are enabled or disabled,
        // and the list has to be sorted again.
        if (Physic* physic = scene_model_physic(object); physic != nullptr && physic->enabled()) {
            auto* body = physic->is_body() ? static_cast<Body*>(physic) : nullptr;
            if (body != nullptr && body->motion_type() == motion_types::dynamic) {
                item.first = &SceneModelInstance::physics_boundary();
                if (body->object() != nullptr)
                    driven.emplace_back(body->object(), body);
            } else {
                item.first = physic->object();
            }
        }
        items.push_back(item);
    }
    for (Item& item : items)
        if (Object3D* node = scene_model_node(item.object)) {
            item.first = node->parent;
            // If several dynamic bodies name the same node, the last of them in the list is the
            // one the node waits for.
            for (const auto& [object, body] : driven)
                if (object == node)
                    item.second = body;
        }

    // Positions in the list: dependencies outside it count as placed.
    std::map<const Animatable*, std::size_t> position;
    for (std::size_t i = 0; i < items.size(); ++i)
        position.emplace(items[i].object, i);
    std::vector<char> placed(items.size(), 0);
    // With require_placed false, a dependency that is anywhere in the list makes the object wait,
    // even if it is placed already; that keeps the first group to wholly independent objects. With
    // true, only a dependency not yet placed holds the object back.
    auto waits_for = [&](const Animatable* dependency, bool require_placed) {
        if (dependency == nullptr)
            return false;
        const auto it = position.find(dependency);
        return it != position.end() && (!require_placed || !placed[it->second]);
    };

    std::vector<Animatable*> sorted;
    sorted.reserve(items.size());
    std::vector<std::size_t> pending;
    // For a list of child, parent, free, where the child hangs on the parent, this pass places
    // parent and free and leaves child pending; the result is parent, free, child.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!waits_for(items[i].first, false) && !waits_for(items[i].second, false)) {
            sorted.push_back(items[i].object);
            placed[i] = 1;
        } else {
            pending.push_back(i);
        }
    }
    // An object placed in a pass counts at once for those after it in the same pass. With c
    // waiting for b and b for a, listed c, b, a: a is placed above, the first pass here places b,
    // the second places c. Each pass must shorten the pending list or the loop stops, so it ends
    // for cyclic input too.
    while (!pending.empty()) {
        std::vector<std::size_t> rest;
        for (std::size_t i : pending) {
            if (!waits_for(items[i].first, true) && !waits_for(items[i].second, true)) {
                sorted.push_back(items[i].object);
                placed[i] = 1;
            } else {
                rest.push_back(i);
            }
        }
        if (rest.size() == pending.size()) {
            // A loop of dependencies: keep the rest in list order.
            for (std::size_t i : rest)
                sorted.push_back(items[i].object);
            break;
        }
        pending.swap(rest);
    }
    list.swap(sorted);
}

// One marker serves all instances, and the update code recognises it by its address alone. It is
// created on first use and not destroyed at exit, so the address stays valid while other static
// objects are torn down.
Animatable& SceneModelInstance::physics_boundary()
{
    static SceneModelPhysicsBoundary* const boundary = new SceneModelPhysicsBoundary();
    return *boundary;
}

// Culling manager and light set from the loader's settings take precedence; the world supplies
// them only where the settings have none. The occluder set comes from the world alone. Each may
// stay null, and the code that uses it checks for that.
SceneModelInstance::SceneModelInstance(SceneModelLoader& loader, SceneModelDescription& description,
                                       script::idstring unit_type)
    : loader_(&loader), description_(&description), unit_type_(unit_type)
{
    culling_ = loader.settings().culling;
    scene_lights_ = loader.settings().scene_lights;
    physics_ = loader.services().physics;
    if (World* world = loader.services().world) {
        if (culling_ == nullptr)
            culling_ = world->culling_manager.get();
        if (scene_lights_ == nullptr)
            scene_lights_ = &world->lights;
        occluder_set_ = &world->occluder_set();
    }
    // The instance's own group takes slot 0. The groups of the description follow it, which is why
    // graphic_group_of() adds one to their position.
    if (culling_ != nullptr)
        culling_groups_.push_back({culling_->create_group(nullptr, description.viewports, true), true});
    loader.live_.insert(this);
}

// Takes the instance apart with users going before what they use. The steps depend on one another,
// so a new member has to be cleared before whatever it points to.
SceneModelInstance::~SceneModelInstance()
{
    loader_->live_.erase(this);
    // The decal surfaces take their decals off the clones while these live.
    decal_surfaces_.clear();
    // The animator unbinds the objects it drives.
    animator_.reset();
    // The objects keep pointers to the groups' time records; the objects
    // the instance made go below.
    for (Object3D* object : objects_)
        if (object != nullptr)
            object->state.timer = nullptr;
    // This list can hold bodies, phantoms and the boundary marker, which are not in objects_, so
    // their timers are cleared separately.
    for (Animatable* object : update_objects_)
        object->state.timer = nullptr;
    // The light set, occluder set and search maps outlive the instance and were given its objects.
    // They must let go of them before owned_objects_ is cleared.
    register_lights(false);
    register_occluders(false);
    register_search_entries(false);
    culling_groups_.clear();
    // The parts (vehicles on the chassis bodies) go before the bodies, and
    // the water surfaces (their producers in the meshes' atoms) before the
    // clones.
    water_surfaces_.clear();
    parts_.clear();
    // The constraints go before the bodies they join.
    if (ConstraintManager* manager = constraint_manager())
        for (const ConstraintEntry& entry : constraints_)
            manager->release(entry.id);
    constraints_.clear();
    // Bodies and phantoms leave their world as they go.
    bodies_.clear();
    phantoms_.clear();
    owned_objects_.clear();
    // Deleting a sound stops it.
    ambient_sounds_.clear();
}

// The lights_registered_ flag lets a repeated call pass without effect; otherwise a second `on`
// would put every light in the scene's list twice. Removal goes by pointer and leaves the other
// lights in their order.
void SceneModelInstance::register_lights(bool on)
{
    LightSet* scene_lights = scene_lights_;
    if (scene_lights == nullptr || on == lights_registered_)
        return;
    lights_registered_ = on;
    for (Light* light : lights_) {
        auto& list = scene_lights->lights;
        if (on)
            list.push_back(light);
        else
            list.erase(std::remove(list.begin(), list.end(), light), list.end());
    }
}

UnitModelRecords SceneModelInstance::records() const
{
    UnitModelRecords records;
    records.author = description_->author_name;
    records.last_export_source = description_->author_text;
    records.geometry_memory_use = static_cast<std::int32_t>(description_->data_size);
    records.model_file = description_->model_file;
    records.material_file = description_->materials;
    records.bounding_sphere_radius = description_->bounds.radius;
    return records;
}

// A non-empty handle list means the occluders are registered, so a second `on` adds nothing. The
// handles are kept because removal goes by handle and not by object.
void SceneModelInstance::register_occluders(bool on)
{
    if (occluder_set_ == nullptr)
        return;
    if (on) {
        if (!occluder_handles_.empty())
            return;
        for (Object3D* occluder : occluders_)
            occluder_handles_.push_back(occluder_set_->add(occluder, unit_type_.index()));
    } else {
        for (std::uint32_t handle : occluder_handles_)
            occluder_set_->remove(handle);
        occluder_handles_.clear();
    }
}

void SceneModelInstance::set_owner(Unit* unit)
{
    UnitModel::set_owner(unit);
    // The bodies and phantoms name their unit from now on, not from the
    // instance's next update: a unit with nothing to animate may never be
    // updated, and body queries pass over bodies of no unit. Taken back,
    // they name none, so that none keeps a unit that may be gone.
    for (const auto& body : bodies_)
        body->set_unit(unit);
    for (const auto& phantom : phantoms_)
        phantom->set_unit(unit);
    // Entries registered while loading, before the unit took the instance,
    // name the unit from now on.
    for (const SearchEntry& entry : search_entries_)
        if (entry.handle != -1 && entry.map.to_boolean())
            if (auto* map = script::value_cast_pointer<SearchMap>(entry.map))
                map->set_unit(entry.handle, unit);
}

// A handle of -1 means not registered, and only entries whose state differs from the wanted one
// are touched, so the call can be repeated. An entry whose script value no longer yields a search
// map loses its handle, which has no meaning without the map.
void SceneModelInstance::register_search_entries(bool on)
{
    for (SearchEntry& entry : search_entries_) {
        auto* map = entry.map.to_boolean() ? script::value_cast_pointer<SearchMap>(entry.map) : nullptr;
        if (map == nullptr) {
            entry.handle = -1;
            continue;
        }
        if (on && entry.handle == -1) {
            entry.handle = map->add_object(entry.object, owner(), script::ScriptValue(), false);
        } else if (!on && entry.handle != -1) {
            map->remove(entry.handle);
            entry.handle = -1;
        }
    }
}

// Tells whether there is work that goes on while the instance rests: idle objects, a part that
// asks for it, or more than one LOD list, since a change of level is only carried out by update().
bool SceneModelInstance::has_animation_work() const
{
    if (!idle_update_objects_.empty() || lod_update_lists_.size() > 1)
        return true;
    return std::any_of(parts_.begin(), parts_.end(),
                       [](const PartEntry& entry) { return entry.part->updates_while_resting(); });
}

// The sort itself keeps the number of entries; the clamp covers a list that was shortened since
// the cursor was last set.
void SceneModelInstance::sort_update_objects()
{
    scene_model_sort_update_order(update_objects_);
    update_cursor_ = std::min(update_cursor_, update_objects_.size());
}

// The LOD lists need the order too, because apply_lod() copies one of them over update_objects_
// without sorting it.
void SceneModelInstance::sort_update_lists()
{
    sort_update_objects();
    scene_model_sort_update_order(idle_update_objects_);
    for (std::vector<Animatable*>& list : lod_update_lists_)
        scene_model_sort_update_order(list);
}

// Works out anew whether the instance needs updates by trying one reason after another, and tells
// the unit only when the answer changes. A new kind of per-frame work needs a test here, or the
// instance will go to rest while it is still going on.
void SceneModelInstance::update_active_state()
{
    bool work = update_frames_ > 0 || (animator_ != nullptr && animator_->bound()) || always_active_;
    // A unit linked to another follows it while the other's instance works.
    if (!work && owner() != nullptr)
        if (Unit* parent = owner()->parent())
            if (const UnitModel* followed = parent->model_instance())
                work = followed->active();
    // A running group of zero length has nothing to play and does not keep the instance awake.
    for (const auto& [name, group] : animation_groups_)
        if (!work && group.running() && group.length > 0.0f)
            work = true;
    if (!work && !idle_update_objects_.empty())
        work = true;
    for (const PartEntry& entry : parts_)
        if (!work && entry.part->needs_update())
            work = true;
    // Keyframed bodies are left out, as they follow their objects and give no reason of their own
    // for an update. Other bodies count while they are active or have a remote state pending.
    for (const auto& body : bodies_)
        if (!work && body != nullptr && body->enabled() && body->motion_type() != motion_types::keyframed &&
            (body->active() || body->remote_pending()))
            work = true;
    // A root moved while the instance rests is marked dirty, and this gives it the update that
    // brings the change into effect.
    for (Object3D* root : root_objects_)
        if (!work && root->dirty)
            work = true;
    // With no updates coming to steer them, keyframed bodies are stopped. This stands before the
    // comparison with active_, so it happens on each call that finds no work and not just on the
    // change to rest.
    if (!work)
        for (const auto& body : bodies_)
            if (body != nullptr && body->enabled() && body->motion_type() == motion_types::keyframed)
                body->stop();
    if (work == active_)
        return;
    active_ = work;
    if (Unit* unit = owner())
        unit->refresh_update_flags();
}

// Asks for at least this many further active updates and wakes a resting instance at once.
// Requests do not add up: asking for 1 while 3 are outstanding leaves 3. The count runs below zero
// during long activity, and the maximum handles that as well: from -200, a request for 1 gives 1.
void SceneModelInstance::request_update(std::int32_t frames)
{
    update_frames_ = std::max(update_frames_, frames);
    if (!active_) {
        active_ = true;
        if (Unit* unit = owner())
            unit->refresh_update_flags();
    }
}

// Gathers the lowest level asked for during a frame, with negative levels taken as 0: calls with
// 3, 1 and 2 leave 1. This relies on no_lod, the value post_update() puts back, being larger than
// the levels in use.
void SceneModelInstance::limit_lod(std::int32_t level)
{
    wanted_lod_ = std::min(wanted_lod_, std::max(level, 0));
}

// Switches the update list to that of another level. Without LOD lists the list stays as it was
// built.
void SceneModelInstance::apply_lod(std::int32_t level)
{
    if (lod_update_lists_.empty())
        return;
    // A level past the last list uses the last one: 5 with three lists becomes 2. Clamping before
    // the comparison matters, because update() compares the raw wanted level and comes here each
    // frame while 5 is asked for and 2 is current.
    level = std::clamp(level, 0, static_cast<std::int32_t>(lod_update_lists_.size()) - 1);
    if (level == current_lod_)
        return;
    current_lod_ = level;
    update_objects_ = lod_update_lists_[static_cast<std::size_t>(level)];
    if (animator_ != nullptr)
        animator_->mark_lod_bound();
    // The cursor belonged to the list just replaced.
    update_cursor_ = 0;
    update_started_ = false;
    // Called from update(), this makes the same call go on to the new list even if the instance
    // was resting, so objects that were left out at the old level catch up.
    request_update(1);
}

// Both ends of the range belong to it: with limits 1 and 2 an object is in range at levels 1 and 2
// but not at 0 or 3. A name without settings is in range at every level.
bool SceneModelInstance::in_lod_range(script::idstring name) const
{
    const GraphicObjectSettings* settings = description_->settings_of(name);
    return settings == nullptr ||
           (settings->min_update_lod <= current_lod_ && current_lod_ <= settings->max_update_lod);
}

// First half of the frame, to be run before the physics step. The noted requests come before the
// test of active_, since a change of level can wake the instance, and before the objects are
// updated, so that these work on the new state.
void SceneModelInstance::update()
{
    if (!enabled_)
        return;
    if (wanted_lod_ != current_lod_ && wanted_lod_ != no_lod)
        apply_lod(wanted_lod_);
    if (release_animation_pending_)
        release_animation_now();
    if (constraint_refresh_pending_)
        refresh_constraints_now();
    if (!active_) {
        for (Animatable* object : idle_update_objects_)
            object->update();
        // If something wakes the instance between here and post_update(), the cleared flag makes
        // post_update() run the whole list from its start.
        update_started_ = false;
        return;
    }
    // Uses up one requested frame. The count may go below zero, since only a value above zero
    // keeps the instance awake.
    --update_frames_;
    const Animatable* boundary = &physics_boundary();
    // The cursor stops on the marker and not behind it; post_update() goes on from there, and the
    // marker's own update does nothing. In a list without the marker all objects are updated here
    // and none are left for the second half.
    for (update_cursor_ = 0; update_cursor_ < update_objects_.size(); ++update_cursor_) {
        Animatable* object = update_objects_[update_cursor_];
        if (object == boundary)
            break;
        object->update();
    }
    update_started_ = true;
}

// Second half of the frame, for the objects that wait on the physics step. Parts are updated even
// while the instance rests, as long as it is enabled. The wanted level is dropped at the end, so
// limit_lod() has to be called again in each frame.
void SceneModelInstance::post_update()
{
    if (active_ && enabled_) {
        if (!update_started_) {
            update_cursor_ = 0;
            update_started_ = true;
        }
        for (; update_cursor_ < update_objects_.size(); ++update_cursor_)
            update_objects_[update_cursor_]->update();
        update_point_detectors();
    }
    if (enabled_)
        for (const PartEntry& entry : parts_)
            entry.part->update();
    wanted_lod_ = no_lod;
}

Animatable* SceneModelInstance::water_surface(script::idstring name) const
{
    const auto found = water_surfaces_.find(name);
    return found != water_surfaces_.end() ? static_cast<Animatable*>(found->second) : nullptr;
}

script::ScriptValue SceneModelInstance::part_value(script::idstring element) const
{
    for (const PartEntry& entry : parts_)
        if (entry.element == element)
            return entry.part->script_value();
    return {};
}

// Searches from the back, so among parts of the same element and name the last one added wins. The
// overload without a name returns the first part of its element instead.
script::ScriptValue SceneModelInstance::part_value(script::idstring element, script::idstring name) const
{
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it)
        if (it->element == element && it->part->name() == name)
            return it->part->script_value();
    return {};
}

// The detectors are made on the first call that finds any described, when the bodies they sweep
// exist.
void SceneModelInstance::update_point_detectors()
{
    if (!point_detectors_made_) {
        if (description_->point_detectors.empty())
            return;
        point_detectors_made_ = true;
        // Clock and caster look up the owner each time they are called and do not capture it,
        // because the instance may still be without a unit when the detectors are made, and the
        // unit can change later.
        const auto clock = [this]() -> double {
            World* world = owner() != nullptr ? owner()->world() : nullptr;
            return world != nullptr ? world->events().game_time() : 0.0;
        };
        const auto caster = [this]() -> SphereCaster* {
            return owner() != nullptr ? owner()->sphere_caster() : nullptr;
        };
        // Each described detector gets a slot, null when it is invalid or its body is not found.
        // That keeps positions equal to the listener indices by which contacts are asked for.
        for (const auto& point : description_->point_detectors) {
            Body* swept = point.valid ? body(point.body) : nullptr;
            point_detectors_.push_back(swept != nullptr ? std::make_unique<PointSweepDetector>(
                                                              point.definition, *swept, clock, caster)
                                                        : nullptr);
        }
    }
    for (auto& detector : point_detectors_)
        if (detector != nullptr)
            detector->update();
}

// Takes the index that collision_object_index() returns. Null covers a bad index, a listener
// without a detector, and a call made before the detectors exist.
const std::vector<CollisionListenerContact>*
SceneModelInstance::collision_listener_contacts(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= point_detectors_.size() || !point_detectors_[index])
        return nullptr;
    return &point_detectors_[static_cast<std::size_t>(index)]->collisions();
}

// Runs the whole list in one go, across the physics boundary and whether or not the instance is
// enabled or active. The cursor and the started flag stay as they are, so a frame in progress is
// not disturbed.
void SceneModelInstance::update_all_objects()
{
    for (Animatable* object : update_objects_)
        object->update();
}

// Adds the instance to or withdraws it from everything outside it: lights, occluders, search maps,
// culling, physics and sound. enabled_ is set first because refresh_constraints() below reads it
// to choose between acting now and waiting for an update.
void SceneModelInstance::set_enabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    register_lights(on);
    register_occluders(on);
    register_search_entries(on);
    set_visible(on);
    if (!on && bodies_follow_enabled) {
        for (const auto& body : bodies_) {
            // Bodies that are already disabled are passed over and not remembered. Only those
            // noted in disabled_bodies_ come back on enabling, so a body switched off for another
            // reason stays off.
            if (body == nullptr || !body->enabled())
                continue;
            const std::int32_t motion = body->motion_type();
            // Keyframed and fixed bodies stay in place unless all_bodies_follow_enabled is set,
            // which covers the phantoms too.
            if (all_bodies_follow_enabled ||
                (motion != motion_types::keyframed && motion != motion_types::fixed)) {
                body->set_enabled(false, true);
                disabled_bodies_.push_back(body.get());
            }
        }
        if (all_bodies_follow_enabled)
            for (const auto& phantom : phantoms_)
                if (phantom != nullptr)
                    phantom->set_enabled(false);
    }
    for (const PartEntry& entry : parts_)
        entry.part->set_active(on);
    for (AmbientSound& ambient : ambient_sounds_) {
        if (on)
            ambient.sound->start(nullptr);
        else
            ambient.sound->stop(-1);
    }
    if (on) {
        for (Body* body : disabled_bodies_)
            body->set_enabled(true, false);
        disabled_bodies_.clear();
        for (const auto& phantom : phantoms_)
            if (phantom != nullptr)
                phantom->set_enabled(true);
        // Bodies that stayed enabled may have moved on while the model got no updates, so body and
        // object are synced here without waiting for the next frame.
        if (!bodies_follow_enabled)
            for (const auto& body : bodies_)
                if (body != nullptr)
                    body->sync_object();
    }
    // The constraints follow their bodies in or out of the world.
    if (!constraints_.empty())
        refresh_constraints();
    for (auto& [name, group] : animation_groups_)
        group.set_enabled(on);
    // Which bodies are enabled decides what the objects wait for, so the order is worked out again
    // after the switch.
    sort_update_objects();
}

// Each group's own `shown` flag is respected and left alone, so a group hidden by set_visibility()
// stays hidden when the whole instance becomes visible again.
void SceneModelInstance::set_visible(bool on)
{
    for (CullingGroupEntry& entry : culling_groups_)
        entry.group->set_enabled(on && entry.shown, false);
    visible_ = on;
}

// Takes the instance out of group culling. With fill_direct_list its renderables are drawn by
// render() directly; without it nothing is added to that list. Afterwards there are no groups
// left, so graphic_group_of() returns null and the visibility calls by group name have no effect.
void SceneModelInstance::delete_render_objects(bool fill_direct_list)
{
    culling_groups_.clear();
    if (!fill_direct_list)
        return;
    direct_renderables_ = renderables_;
    // Drawn directly, each model tests its own visibility again: no group
    // culls it any more.
    for (Renderable* drawn : direct_renderables_)
        if (drawn != nullptr && drawn->is_a(type_ids::model))
            static_cast<Model*>(drawn)->force_visible = false;
}

// The direct list is drawn whole, while a culling group contributes only its visible members. A
// renderable that is visible in two shown groups would be drawn twice, which
// activate_graphic_group() takes care to avoid.
void SceneModelInstance::render(RenderDevice& device)
{
    if (!enabled_ || !visible_)
        return;
    for (Renderable* renderable : direct_renderables_)
        renderable->render(device);
    for (const CullingGroupEntry& entry : culling_groups_)
        if (entry.shown)
            for (Renderable* renderable : entry.group->visible_members)
                renderable->render(device);
}

// Reaches only the directly drawn renderables, so it has no effect until delete_render_objects()
// has filled that list.
void SceneModelInstance::set_sort_depth(float depth)
{
    for (Renderable* renderable : direct_renderables_)
        if (Model* model = model_of(renderable))
            model->sort_depth = depth;
}

// Finds the model behind something drawn. A part's renderable can stand in for a model of the
// scene; in that case the model it replaces is returned, or null if it replaces none. The first
// part with this renderable decides.
Model* SceneModelInstance::model_of(Renderable* drawn) const
{
    if (drawn == nullptr)
        return nullptr;
    if (drawn->is_a(type_ids::model))
        return static_cast<Model*>(drawn);
    for (const PartEntry& entry : parts_) {
        if (entry.part->renderable() != drawn)
            continue;
        Renderable* shown = entry.part->replaces();
        return shown != nullptr && shown->is_a(type_ids::model) ? static_cast<Model*>(shown) : nullptr;
    }
    return nullptr;
}

// Null can mean an index out of range or a slot that holds no object; objects_ may have such gaps.
Object3D* SceneModelInstance::object_at(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= objects_.size())
        return nullptr;
    return objects_[static_cast<std::size_t>(index)];
}

std::int32_t SceneModelInstance::object_index(script::idstring name) const
{
    return description_->object_index_of(name);
}

// A minimum above the maximum on any axis marks an empty box and gives false, while a flat box
// with equal values passes. The two outputs are written only when the result is true.
bool SceneModelInstance::bounding_box(Vector3& minimum, Vector3& maximum) const
{
    const SceneModelBounds& bounds = description_->bounds;
    if (!description_->bounds_known || bounds.min.x > bounds.max.x || bounds.min.y > bounds.max.y ||
        bounds.min.z > bounds.max.z)
        return false;
    minimum = bounds.min;
    maximum = bounds.max;
    return true;
}

BoundingVolume SceneModelInstance::bounding_volume() const
{
    BoundingVolume volume;
    if (!description_->bounds_known)
        return volume;
    const SceneModelBounds& bounds = description_->bounds;
    volume.min = bounds.min;
    volume.max = bounds.max;
    volume.radius = bounds.radius;
    // Only the two validity bits are passed on; other bits of `kind` are masked out.
    volume.flags = bounds.kind & (BoundingVolume::box_valid | BoundingVolume::sphere_valid);
    return volume;
}

std::vector<DecalSurfaceBase*> SceneModelInstance::decal_surfaces() const
{
    std::vector<DecalSurfaceBase*> out;
    out.reserve(decal_surfaces_.size());
    for (const auto& surface : decal_surfaces_)
        out.push_back(surface.get());
    return out;
}

// A name the description knows keeps its index. A new one gets the first index past both the slots
// here and the names known there: with 12 slots and 14 names it becomes 14, and objects_ grows to
// 15 with null in 12 and 13. As the name enters the shared description, other instances of the
// file resolve it to the same index. The object must not be null.
void SceneModelInstance::add_part_object(std::unique_ptr<Object3D> object)
{
    std::int32_t index = description_->object_index_of(object->name);
    if (index < 0) {
        index = static_cast<std::int32_t>(std::max(objects_.size(), description_->object_index.size()));
        description_->object_index.emplace(object->name, index);
    }
    if (static_cast<std::size_t>(index) >= objects_.size())
        objects_.resize(static_cast<std::size_t>(index) + 1, nullptr);
    objects_[static_cast<std::size_t>(index)] = object.get();
    owned_objects_.push_back(std::move(object));
}

// Appends at the end, so the positions of the bodies already there, by which body() finds them, do
// not shift. Null is ignored.
void SceneModelInstance::add_part_body(std::unique_ptr<Body> body)
{
    if (body != nullptr)
        bodies_.push_back(std::move(body));
}

void SceneModelInstance::add_part_decal_surface(std::unique_ptr<DecalSurfaceBase> surface)
{
    if (surface != nullptr)
        decal_surfaces_.push_back(std::move(surface));
}

Object3D* SceneModelInstance::find_object(script::idstring name) const
{
    const std::int32_t index = description_->object_index_of(name);
    if (index < 0 || static_cast<std::size_t>(index) >= objects_.size())
        return nullptr;
    return objects_[static_cast<std::size_t>(index)];
}

// Depends on bodies_ standing in the order of the description's physics set. The bounds check
// covers an instance that holds fewer bodies than are described.
Body* SceneModelInstance::body(script::idstring name) const
{
    const std::int32_t index = description_->physics.body_index(name);
    if (index < 0 || static_cast<std::size_t>(index) >= bodies_.size())
        return nullptr;
    return bodies_[static_cast<std::size_t>(index)].get();
}

Phantom* SceneModelInstance::phantom(script::idstring name) const
{
    const std::int32_t index = description_->physics.phantom_index(name);
    if (index < 0 || static_cast<std::size_t>(index) >= phantoms_.size())
        return nullptr;
    return phantoms_[static_cast<std::size_t>(index)].get();
}

std::int32_t SceneModelInstance::get_body_index(script::idstring name) const
{
    return description_->physics.body_index(name);
}

std::int32_t SceneModelInstance::get_phantom_index(script::idstring name) const
{
    return description_->physics.phantom_index(name);
}

std::int32_t SceneModelInstance::collision_object_index(script::idstring name) const
{
    const auto it = description_->collision_listener_index.find(name);
    return it == description_->collision_listener_index.end() ? -1 : static_cast<std::int32_t>(it->second);
}

// Slot 0 belongs to the instance itself, so the group at position 2 of the description is found in
// slot 3. The first group of a name wins, and null is returned for an unknown name or when the
// slots do not reach that far. The pointer is lost when culling_groups_ changes size.
SceneModelInstance::CullingGroupEntry* SceneModelInstance::graphic_group_of(script::idstring name)
{
    const auto& groups = description_->graphic_groups;
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (groups[i].name == name)
            return i + 1 < culling_groups_.size() ? &culling_groups_[i + 1] : nullptr;
    return nullptr;
}

// Besides switching the group, this records the choice in `shown`, from which set_visible() later
// restores it.
void SceneModelInstance::set_visibility(script::idstring name, bool on)
{
    if (CullingGroupEntry* entry = graphic_group_of(name)) {
        entry->group->set_enabled(on, false);
        entry->shown = on;
    }
}

bool SceneModelInstance::visibility(script::idstring name) const
{
    // The const_cast only lets both callers share one lookup; nothing is changed through the
    // pointer.
    const CullingGroupEntry* entry = const_cast<SceneModelInstance*>(this)->graphic_group_of(name);
    return entry != nullptr && entry->shown;
}

// Shows the named group and first takes its objects out of the other enabled groups, so that they
// are not drawn by two groups at once. Groups that are disabled at that moment keep their members.
void SceneModelInstance::activate_graphic_group(script::idstring name)
{
    CullingGroupEntry* named = graphic_group_of(name);
    if (named == nullptr)
        return;
    for (CullingGroupEntry& entry : culling_groups_)
        if (&entry != named && entry.group->enabled)
            entry.group->remove_objects_of(*named->group);
    named->group->set_enabled(true, true);
    named->shown = true;
}

void SceneModelInstance::set_object_visibility(script::idstring name, bool on)
{
    if (RenderableObject3D* renderable = scene_model_renderable(find_object(name)))
        renderable->set_visible(on);
}

// A trailing asterisk asks for a prefix match: "wheel_*" finds all names that begin with "wheel_",
// and "*" alone matches every name. Other patterns must equal a name exactly. Names whose index
// lies beyond this instance's slots are left out, but a slot that is empty comes back as null, so
// callers have to check.
std::vector<Object3D*> SceneModelInstance::get_objects(script::idstring pattern) const
{
    std::vector<std::pair<const std::string*, Object3D*>> found;
    const std::string& text = pattern.str();
    if (!text.empty() && text.back() == '*') {
        const std::string_view prefix(text.data(), text.size() - 1);
        for (const auto& [name, index] : description_->object_index)
            if (std::string_view(name.str()).substr(0, prefix.size()) == prefix &&
                static_cast<std::size_t>(index) < objects_.size())
                found.emplace_back(&name.str(), objects_[static_cast<std::size_t>(index)]);
    } else if (const std::int32_t index = description_->object_index_of(pattern);
               index >= 0 && static_cast<std::size_t>(index) < objects_.size()) {
        found.emplace_back(&pattern.str(), objects_[static_cast<std::size_t>(index)]);
    }
    // The results are put in order of their text, since the map goes by the order of its keys.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::vector<Object3D*> out;
    out.reserve(found.size());
    for (const auto& entry : found)
        out.push_back(entry.second);
    return out;
}

void SceneModelInstance::set_animations_enabled(bool on)
{
    if (animator_ == nullptr)
        return;
    if (on)
        animator_->bind_all();
    else
        animator_->unbind_all();
    // A bound animator is one of the reasons to stay active, so the state is worked out again at
    // once.
    update_active_state();
}

void SceneModelInstance::set_animatable_enabled(script::idstring group, bool on)
{
    if (animator_ == nullptr)
        return;
    if (on)
        animator_->bind_group(group);
    else
        animator_->unbind_group(group);
}

void SceneModelInstance::set_sweeper_active(script::idstring group, bool on)
{
    const auto it = sweeper_groups_.find(group);
    if (it == sweeper_groups_.end())
        return;
    for (MotionSweep* sweep : it->second)
        sweep->emitting = on;
}

// Every sound of the cue is stopped and also removed from the list, so enabling the instance again
// does not restart it.
void SceneModelInstance::stop(script::idstring cue)
{
    auto& list = ambient_sounds_;
    for (auto it = list.begin(); it != list.end();) {
        if (it->cue == cue) {
            it->sound->stop(-1);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

// Type 0 stands for a word that is not recognised and gives an empty result.
std::vector<Object3D*> SceneModelInstance::get_objects_by_type(script::idstring kind) const
{
    const std::string& text = kind.str();
    std::uint32_t type = 0;
    if (text == "model")
        type = type_ids::model;
    else if (text == "light")
        type = type_ids::light;
    else if (text == "camera")
        type = type_ids::camera;
    else if (text == "object3d")
        type = type_ids::object3d;
    std::vector<Object3D*> out;
    if (type == 0)
        return out;
    for (Object3D* object : objects_)
        if (object != nullptr && object->is_a(type))
            out.push_back(object);
    return out;
}

std::vector<script::ScriptValue> SceneModelInstance::material_values() const
{
    std::vector<script::ScriptValue> out;
    out.reserve(materials_.size());
    for (const auto& [name, material] : materials_)
        out.push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(material)));
    return out;
}

// Null surfaces give an empty value and are not skipped, so positions in the result match those of
// the surfaces.
std::vector<script::ScriptValue> SceneModelInstance::effect_surface_values() const
{
    std::vector<script::ScriptValue> out;
    out.reserve(effect_surfaces_.size());
    for (SceneModelPart* surface : effect_surfaces_)
        out.push_back(surface != nullptr ? surface->script_value() : script::ScriptValue());
    return out;
}

void SceneModelInstance::set_timer(Timer* timer)
{
    for (SceneModelPart* surface : effect_surfaces_)
        if (surface != nullptr)
            surface->set_timer(timer);
}

// The animated objects point to their group's time record, so changing the timer there reaches all
// of them without visiting each.
void SceneModelInstance::set_animation_timer(Timer* timer)
{
    for (auto& [name, group] : animation_groups_)
        if (group.time != nullptr)
            group.time->timer = timer;
}

// Last step of building, for when objects, bodies, parts and sounds are in place. It splits the
// update list by level, registers the instance outside, puts the bodies into their world and runs
// one complete frame. The order matters: sorting has to see the enabled bodies, and that frame has
// to see the sorted lists.
void SceneModelInstance::finish_construction()
{
    for (Light* light : lights_)
        light->update();

    // Finds the highest level at which some range starts or ends. Ranges 0 to 1 and 2 to no_limit
    // give 2 and so three lists, with the first object in lists 0 and 1 and the second in list 2.
    // An open end is skipped, as it needs no level of its own. Without any settings the value
    // stays -1 and no lists are made.
    std::int32_t top = -1;
    for (const auto& [name, settings] : description_->object_settings) {
        top = std::max(top, settings.min_update_lod);
        if (settings.max_update_lod != GraphicObjectSettings::no_limit)
            top = std::max(top, settings.max_update_lod);
    }
    // A level past the objects' own ranges is never needed; bound the lists
    // a hostile description could ask for.
    top = std::min(top, 63);
    if (top >= 0) {
        for (std::int32_t level = 0; level <= top; ++level) {
            std::vector<Animatable*> list;
            for (Animatable* object : update_objects_) {
                const GraphicObjectSettings* settings = description_->settings_of(object->name);
                if (settings == nullptr ||
                    (settings->min_update_lod <= level && level <= settings->max_update_lod))
                    list.push_back(object);
            }
            lod_update_lists_.push_back(std::move(list));
        }
        update_objects_ = lod_update_lists_.front();
        // With a single level there is nothing to switch between. Its list stays in use as
        // update_objects_, and the empty lod_update_lists_ makes apply_lod() return at once.
        if (top == 0)
            lod_update_lists_.clear();
    }
    // The first update below runs whatever the instance's work; it asks for
    // no further frames (the count stays as built, 0).
    active_ = true;
    register_lights(true);
    register_occluders(true);
    register_search_entries(true);
    for (AmbientSound& ambient : ambient_sounds_)
        ambient.sound->start(nullptr);
    if (physics_ != nullptr) {
        for (const auto& body : bodies_)
            body->enable_from_template();
        for (const auto& phantom : phantoms_)
            phantom->enable_from_template();
        // Refreshed directly and after all bodies are enabled, since a constraint joins bodies
        // that must be in the world first.
        refresh_constraints_now();
    }
    // The bodies are in the world now: the lists take the order that their
    // motion types give.
    sort_update_lists();
    update();
    post_update();
    // Goes to rest after the first frame if nothing keeps the instance busy. The frame count went
    // from 0 to -1 in update(), so it gives no reason to stay awake.
    update_active_state();
}

// ---------------------------------------------------------------- constraints

ConstraintManager* SceneModelInstance::constraint_manager() const
{
    // Null without a physics world. The constraint methods then do nothing or report false, so
    // callers need no check of their own.
    return physics_ != nullptr ? physics_->constraints() : nullptr;
}

// Returns the first entry of the name. The pointer refers into constraints_ and must not be kept
// across a call that adds or removes a constraint.
const SceneModelInstance::ConstraintEntry* SceneModelInstance::constraint_entry(script::idstring name) const
{
    for (const ConstraintEntry& entry : constraints_)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

script::idstring SceneModelInstance::constraint_name(std::size_t index) const
{
    return index < constraints_.size() ? constraints_[index].name : script::idstring();
}

bool SceneModelInstance::has_constraint(script::idstring name) const
{
    return constraint_entry(name) != nullptr;
}

void SceneModelInstance::enable_constraint(script::idstring name)
{
    ConstraintManager* manager = constraint_manager();
    if (const ConstraintEntry* entry = constraint_entry(name); entry != nullptr && manager != nullptr)
        manager->enable(entry->id);
}

void SceneModelInstance::disable_constraint(script::idstring name)
{
    ConstraintManager* manager = constraint_manager();
    if (const ConstraintEntry* entry = constraint_entry(name); entry != nullptr && manager != nullptr)
        manager->disable(entry->id);
}

bool SceneModelInstance::is_constraint_enabled(script::idstring name) const
{
    ConstraintManager* manager = constraint_manager();
    const ConstraintEntry* entry = constraint_entry(name);
    return entry != nullptr && manager != nullptr && manager->is_enabled(entry->id);
}

void SceneModelInstance::configure_constraint(script::idstring name, script::idstring parameter,
                                              const script::ScriptValue& value)
{
    ConstraintManager* manager = constraint_manager();
    if (const ConstraintEntry* entry = constraint_entry(name); entry != nullptr && manager != nullptr)
        manager->configure(entry->id, parameter, value);
}

// The manager releases the constraint while the entry that holds its id still exists. Without a
// manager the entry is dropped all the same.
void SceneModelInstance::remove_constraint(script::idstring name)
{
    const auto it = std::find_if(constraints_.begin(), constraints_.end(),
                                 [name](const ConstraintEntry& entry) { return entry.name == name; });
    if (it == constraints_.end())
        return;
    if (ConstraintManager* manager = constraint_manager())
        manager->release(it->id);
    constraints_.erase(it);
}

bool SceneModelInstance::make_limited_hinge(const std::vector<script::ScriptValue>& args)
{
    ConstraintManager* manager = constraint_manager();
    if (manager == nullptr)
        return false;
    const std::unique_ptr<ConstraintDescription> hinge =
        ConstraintManager::make_description(script::idstring("limited_hinge"), args);
    const std::int32_t id = manager->add(*hinge, true);
    // A negative id means the manager did not take the constraint. Nothing is recorded then, so
    // constraints_ holds only ids that can be released later.
    if (id < 0)
        return false;
    constraints_.push_back({hinge->name, id});
    return true;
}

// Usually just notes the request and asks for one update, so several calls within a frame cost a
// single pass. set_enabled(false) clears enabled_ before it calls this and therefore gets the
// immediate pass.
void SceneModelInstance::refresh_constraints()
{
    // A disabled instance gets no update that would do it later.
    if (!enabled_) {
        refresh_constraints_now();
        return;
    }
    constraint_refresh_pending_ = true;
    request_update(1);
}

void SceneModelInstance::refresh_constraints_now()
{
    if (ConstraintManager* manager = constraint_manager())
        for (const ConstraintEntry& entry : constraints_)
            manager->refresh(entry.id);
    // Cleared even without a manager; otherwise update() would come back here every frame.
    constraint_refresh_pending_ = false;
}

// The work waits for the start of the next update(), before any object of that frame is moved. A
// disabled instance keeps the request until it is enabled again.
void SceneModelInstance::release_animation()
{
    release_animation_pending_ = true;
    request_update(1);
}

// Moves all bodies to the poses of their animated objects. The constraints leave the world first,
// so that a body already moved does not pull on one that still stands at its old place, and they
// return once all bodies have their new pose.
void SceneModelInstance::release_animation_now()
{
    release_animation_pending_ = false;
    ConstraintManager* manager = constraint_manager();
    if (manager != nullptr)
        for (const ConstraintEntry& entry : constraints_)
            if (manager->is_in_world(entry.id))
                manager->remove_from_world(entry.id);
    // Each body leaves its world, takes the pose of its animated object and
    // comes back there, keeping the object's motion.
    for (const auto& body : bodies_) {
        if (body == nullptr)
            continue;
        // Noted before the body is taken out, so that only bodies that were in a world return to
        // one. The others still take the pose.
        const bool in_world = body->world() != nullptr;
        if (in_world)
            body->set_enabled(false, false);
        body->update();
        if (in_world)
            body->set_enabled(true, true);
    }
    // Goes by the enabled state, so a constraint that is switched off stays out of the world.
    if (manager != nullptr)
        for (const ConstraintEntry& entry : constraints_)
            if (manager->is_enabled(entry.id))
                manager->add_to_world(entry.id);
}

// Visits every body that enabled constraints link to the given one, directly or through others,
// but not the body itself. Passes repeat until one adds nothing. With constraints C-D, B-C, A-B
// and a start at A, the first pass reaches B, the second C, the third D, and the fourth ends the
// search.
void SceneModelInstance::visit_connected_bodies(Body* body, Collector<Body*>& visitor) const
{
    ConstraintManager* manager = constraint_manager();
    if (manager == nullptr || body == nullptr)
        return;
    // Membership only: the visit order is the constraints' order per pass.
    std::set<const Body*> reached{body};
    for (bool changed = true; changed;) {
        changed = false;
        for (const ConstraintEntry& entry : constraints_) {
            if (!manager->is_enabled(entry.id))
                continue;
            Body* a = nullptr;
            Body* b = nullptr;
            manager->constrained_bodies(entry.id, a, b);
            // A constraint with only one body links it to no other and is passed over.
            if (a == nullptr || b == nullptr)
                continue;
            const bool has_a = reached.count(a) != 0;
            const bool has_b = reached.count(b) != 0;
            // Equal flags mean that both ends are reached or neither is. Only a constraint with
            // exactly one reached end brings a new body, so each body is visited once and closed
            // loops come to an end.
            if (has_a == has_b)
                continue;
            Body* other = has_a ? b : a;
            reached.insert(other);
            visitor.take(other);
            changed = true;
        }
    }
}

// Appends to `out` without clearing it. The local class only turns the visitor's calls into
// push_back.
void SceneModelInstance::collect_connected_bodies(Body* body, std::vector<Body*>& out) const
{
    class SceneModelConnectedBodyList : public Collector<Body*>
    {
      public:
        explicit SceneModelConnectedBodyList(std::vector<Body*>& out) : out_(out) {}
        void take(Body* const& item) override { out_.push_back(item); }

      private:
        std::vector<Body*>& out_;
    } list(out);
    visit_connected_bodies(body, list);
}

} // namespace tvx
