#pragma once
// SceneModelInstance: a unit's live copy of its type's scene model, built by
// SceneModelLoader from the shared description and model file. It holds the
// clones of the model file's objects (by the description's object index),
// the lights, the culling groups, the level-of-detail renderables, the update
// lists per level and the animation groups; the unit drives it each frame
// (update before the physics step, post_update after it).
//
// Update order: update_objects is kept parents first; the physics boundary
// marker (SceneModelInstance::physics_boundary) separates the objects that
// depend on nothing, updated by `update`, from those updated by
// `post_update`. The cursor between the two calls is an index, so a list
// replaced or re-sorted in between never leaves it dangling.

#include "animation/animator.h"
#include "scene/animatable.h"
#include "scene/animation_time.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "script/strings/id_string.h"
#include "utility/collector.h"
#include "world/scene/animation_group.h"
#include "scene_models/lod_renderable.h"
#include "scene_models/scene_model_parts.h"
#include "world/units/unit_model.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class OccluderSet;

namespace tvx {

class PointSweepDetector;

class Body;
class ConstraintManager;
class DecalSurfaceBase;
class Light;
class LightSet;
class Material;
class Model;
class MotionSweep;
class Sound;
class Object3D;
class Phantom;
class PhysicsHost;
class Renderable;
class RenderDevice;
class RenderableObject3D;
class SceneModelDescription;
class SceneModelLoader;
class SceneModelInstance;
class WaterSurface;

namespace culling_manager {
class CullingManager;
class Group;
} // namespace culling_manager

class SceneModelInstance : public UnitModel, public animation::AnimatedModel, public LodOwner
{
  public:
    static constexpr std::int32_t no_lod = 2147483647;

    struct AmbientSound
    {
        script::idstring bank;
        script::idstring cue;
        std::unique_ptr<Sound> sound;
    };
    struct CullingGroupEntry
    {
        std::unique_ptr<culling_manager::Group> group;
        bool shown = true;
    };

    SceneModelInstance(SceneModelLoader& loader, SceneModelDescription& description,
                       script::idstring unit_type);
    ~SceneModelInstance() override;
    SceneModelInstance(const SceneModelInstance&) = delete;
    SceneModelInstance& operator=(const SceneModelInstance&) = delete;

    // The marker that ends the objects `update` runs.
    static Animatable& physics_boundary();

    // UnitModel.
    bool active() const override { return active_; }
    bool has_animation_work() const override;
    void update_active_state() override;
    void set_enabled(bool on) override;
    // Also gives the instance's search-map entries the unit.
    void set_owner(Unit* unit) override;
    void set_visible(bool on) override;
    void delete_all_render_objects() override { delete_render_objects(true); }
    void update() override;
    void post_update() override;

    void request_update(std::int32_t frames) override;
    // The unit's placement: the first of the objects the instance hangs
    // into the scene.
    Object3D* root_object() const override { return root_objects_.empty() ? nullptr : root_objects_.front(); }
    std::vector<Object3D*> top_level_objects() const override { return root_objects_; }
    // Lowers the level the instance wants for its next update (the level
    // of detail renderables ask for while drawing).
    void limit_lod(std::int32_t level) override;
    void apply_lod(std::int32_t level);
    // Puts update_objects, the idle list and every update level's list into
    // update order.
    void sort_update_lists();
    // Whether the object of that name is updated at the current level.
    bool in_lod_range(script::idstring name) const;
    bool in_lod_range(script::idstring name) override
    {
        return static_cast<const SceneModelInstance*>(this)->in_lod_range(name);
    }
    // Deletes the culling groups; with fill_direct_list the instance is then
    // drawn directly by `render`.
    void delete_render_objects(bool fill_direct_list);
    // While enabled and visible: the direct list, then the members of every
    // shown group.
    void render(RenderDevice& device) override;
    // The sort depth of every model of the direct list, those that a part's
    // drawable stands in for (cloth) among them.
    void set_sort_depth(float depth);
    // The model a drawable of the instance shows: the drawable when it is a
    // model, else the model that a part's drawable stands in for; null for
    // anything else.
    Model* model_of(Renderable* drawn) const;
    // Instances shown outside the world (the GUI's unit widget) always need
    // their per-frame work.
    void set_always_active(bool on)
    {
        always_active_ = on;
        update_active_state();
    }
    void update_all_objects();
    void finish_construction();

    // The object at an index of the description's object index; null for
    // an index outside the list.
    Object3D* object_at(std::int32_t index) const;
    // The index of an object name, -1 when the description has none.
    std::int32_t object_index(script::idstring name) const;
    // The clone of that name, or null.
    Object3D* find_object(script::idstring name) const;
    Object3D* find_object(script::idstring name) override
    {
        return static_cast<const SceneModelInstance*>(this)->find_object(name);
    }
    // Null when the description names no animation set or the set is not
    // known.
    animation::SceneModelAnimator* animator() const override { return animator_.get(); }
    // The body or phantom of a name of the description; null for a name
    // that is none or whose creation failed.
    Body* body(script::idstring name) const override;
    Phantom* phantom(script::idstring name) const override;

    // Indices of the description's names; negative when absent.
    std::int32_t get_body_index(script::idstring name) const override;
    std::int32_t get_phantom_index(script::idstring name) const override;
    // The position of the named point detector among the description's
    // collision detectors; -1 when absent.
    std::int32_t collision_object_index(script::idstring name) const;
    std::int32_t collision_listener_index(script::idstring name) const override
    {
        return collision_object_index(name);
    }
    // The contacts the point detector of that index found at the last
    // post-update.
    const std::vector<CollisionListenerContact>*
    collision_listener_contacts(std::int32_t index) const override;

    // Binds or unbinds every animated object, or those of one group of the
    // animation set's animatables.
    void set_animations_enabled(bool on) override;
    void set_animatable_enabled(script::idstring group, bool on) override;
    // The animation groups the unit's members play (see UnitModel).
    AnimationGroupMap* animation_group_map() override { return &animation_groups_; }
    using UnitModel::animation_group_map;

    // Graphic groups by the description's names (first match); an unknown
    // name does nothing and answers false.
    void set_visibility(script::idstring group, bool on) override;
    bool visibility(script::idstring group) const override;
    // The named group takes its objects from every other shown group.
    void activate_graphic_group(script::idstring group) override;
    void set_object_visibility(script::idstring name, bool on) override;

    // The objects whose names match, by name: "text*" matches names that
    // begin with the text, any other pattern the one equal name.
    std::vector<Object3D*> get_objects(script::idstring pattern) const override;
    // "model", "light", "camera", "object3d": the objects of that class in
    // index order; any other kind nothing (effect surfaces, no scene
    // objects, are answered by effect_surface_values).
    std::vector<Object3D*> get_objects_by_type(script::idstring kind) const override;
    // One value per described effect surface, nil where none was made.
    std::vector<script::ScriptValue> effect_surface_values() const override;
    // The materials of the clone set by name, in the names' idstring order.
    std::vector<script::ScriptValue> material_values() const override;
    const std::map<script::idstring, Material*>& materials() const { return materials_; }
    // Every effect surface made runs on the timer (null: the game timer).
    void set_timer(Timer* timer) override;
    // Every animation group's record follows the timer from now on.
    void set_animation_timer(Timer* timer) override;

    // Starts or stops the motion sweeps of a sweeper group; nothing for a
    // group without sweeps.
    void set_sweeper_active(script::idstring group, bool on) override;
    // Stops and drops every ambient sound of that cue.
    void stop(script::idstring cue) override;

    // Constraints: the instance's entries in the constraint manager, in
    // the order they were made.
    struct ConstraintEntry
    {
        script::idstring name;
        std::int32_t id = -1;
    };
    const std::vector<ConstraintEntry>& constraints() const { return constraints_; }
    std::size_t num_constraints() const override { return constraints_.size(); }
    // The name of the entry at the index; the empty name past the end.
    script::idstring constraint_name(std::size_t index) const override;
    bool has_constraint(script::idstring name) const override;
    void enable_constraint(script::idstring name) override;
    void disable_constraint(script::idstring name) override;
    bool is_constraint_enabled(script::idstring name) const override;
    void configure_constraint(script::idstring name, script::idstring parameter,
                              const script::ScriptValue& value) override;
    // Releases the constraint; the later entries move up one place.
    void remove_constraint(script::idstring name) override;
    bool make_limited_hinge(const std::vector<script::ScriptValue>& args) override;
    // While the instance is disabled at once, else at the next update.
    void refresh_constraints() override;
    void refresh_constraints_now();
    bool constraint_refresh_pending() const { return constraint_refresh_pending_; }
    // The next update takes the bodies out of their world, places them at
    // their objects and puts them and the enabled constraints back.
    void release_animation() override;
    bool release_animation_pending() const { return release_animation_pending_; }
    // Hands the visitor every body joined to the body through a chain of
    // enabled constraints, once each, the body itself excluded; passes
    // over the constraints in order until one makes no change.
    void visit_connected_bodies(Body* body, Collector<Body*>& visitor) const;
    void collect_connected_bodies(Body* body, std::vector<Body*>& out) const override;

    SceneModelDescription& description() const { return *description_; }
    UnitModelRecords records() const override;
    std::uint32_t clone_id() const { return clone_id_; }
    bool enabled() const { return enabled_; }
    bool visible() const { return visible_; }
    std::int32_t current_lod() const override { return current_lod_; }
    std::int32_t wanted_lod() const { return wanted_lod_; }
    std::int32_t update_frames() const { return update_frames_; }
    script::idstring unit_type() const { return unit_type_; }
    const std::vector<Animatable*>& update_objects() const { return update_objects_; }
    const std::vector<std::vector<Animatable*>>& lod_update_lists() const { return lod_update_lists_; }
    const std::vector<Object3D*>& objects() const { return objects_; }
    const std::vector<Object3D*>& root_objects() const { return root_objects_; }
    const std::vector<Light*>& lights() const { return lights_; }
    const std::vector<std::unique_ptr<Body>>& bodies() const override { return bodies_; }
    const std::vector<std::unique_ptr<Phantom>>& phantoms() const override { return phantoms_; }
    const std::vector<Body*>& disabled_bodies() const { return disabled_bodies_; }
    // Whether disabling takes bodies out of the simulation at all, and
    // whether it also takes keyframed and fixed bodies and the phantoms.
    bool bodies_follow_enabled = true;
    bool all_bodies_follow_enabled = true;
    void keep_bodies_when_disabled(bool keep_all) override
    {
        bodies_follow_enabled = !keep_all;
        all_bodies_follow_enabled = false;
    }
    const std::vector<Renderable*>& renderables() const { return renderables_; }
    const std::vector<Renderable*>& direct_renderables() const { return direct_renderables_; }
    const std::vector<CullingGroupEntry>& culling_groups() const { return culling_groups_; }
    const AnimationGroupMap& animation_groups() const { return animation_groups_; }
    // The parts of the description's effect surfaces, by its index; null
    // where none was made.
    const std::vector<SceneModelPart*>& effect_surfaces() const { return effect_surfaces_; }
    // The level-of-detail renderables by the description's names; the
    // instance owns them.
    const std::map<script::idstring, LodRenderable*>& lod_renderables() const { return lod_renderables_; }
    const std::map<script::idstring, std::vector<MotionSweep*>>& sweeper_groups() const
    {
        return sweeper_groups_;
    }
    const std::vector<AmbientSound>& ambient_sounds() const { return ambient_sounds_; }
    const std::vector<Object3D*>& occluders() const { return occluders_; }
    // The description's bounds box; false while it is empty.
    bool bounding_box(Vector3& minimum, Vector3& maximum) const override;
    BoundingVolume bounding_volume() const override;
    // The decal surfaces over this instance's clones, in building order.
    std::vector<DecalSurfaceBase*> decal_surfaces() const override;
    // On: puts the occluder objects into the World's occluder set (once,
    // however often it is called); off: takes them out.
    void register_occluders(bool on);
    const std::vector<std::uint32_t>& occluder_handles() const { return occluder_handles_; }
    // One object in a named search map: the map (a script value, so that a
    // map deleted by the registry is noticed) and the entry's index while
    // registered, else -1.
    struct SearchEntry
    {
        script::ScriptValue map;
        Object3D* object = nullptr;
        std::int32_t handle = -1;
    };
    // On: adds every unregistered entry's object to its map, with the unit;
    // off: removes them.
    void register_search_entries(bool on);
    const std::vector<SearchEntry>& search_entries() const { return search_entries_; }
    Object3D* orientation_object() const { return orientation_object_; }
    // The parts built from deferred elements (scene_model_parts.h), in
    // building order; part_value answers the first of the element's name.
    struct PartEntry
    {
        script::idstring element;
        std::unique_ptr<SceneModelPart> part;
    };
    const std::vector<PartEntry>& parts() const { return parts_; }
    script::ScriptValue part_value(script::idstring element) const override;
    // The last part of the element's name that goes by that name (a later
    // element of the same name hides an earlier one).
    script::ScriptValue part_value(script::idstring element, script::idstring name) const override;
    // The copies of the description's water surfaces over this instance's
    // meshes, by name; the instance owns them (as parts of the element
    // "water_surface") and updates them once a frame while enabled.
    const std::map<script::idstring, WaterSurface*>& water_surfaces() const { return water_surfaces_; }
    Animatable* water_surface(script::idstring name) const override;
    // The instance's placement of the model file's root objects.
    const Matrix4& placement() const { return placement_; }

    // What a part builds for the instance (a landscape with its body and
    // decal surface). An object: owned by the instance (deleted after the
    // parts and bodies) and found by its name; a name without an index in
    // the description gets the next one. A body: listed after the
    // described bodies, switched with them, not found by name. A decal
    // surface: listed after the others.
    void add_part_object(std::unique_ptr<Object3D> object);
    void add_part_body(std::unique_ptr<Body> body);
    void add_part_decal_surface(std::unique_ptr<DecalSurfaceBase> surface);

  private:
    friend class SceneModelLoader;

    void release_animation_now();
    // Sweeps the point detectors (made at the first sweep, once the bodies
    // exist).
    void update_point_detectors();
    const ConstraintEntry* constraint_entry(script::idstring name) const;
    // The physics host's constraint manager; null without one.
    ConstraintManager* constraint_manager() const;

    // The culling-group entry of the description's graphic group, or null.
    CullingGroupEntry* graphic_group_of(script::idstring name);

    void sort_update_objects();
    void register_lights(bool on);

    SceneModelLoader* loader_;
    // The host the bodies, phantoms and constraints enter; null: none.
    PhysicsHost* physics_ = nullptr;
    culling_manager::CullingManager* culling_ = nullptr;
    LightSet* scene_lights_ = nullptr;
    SceneModelDescription* description_;
    script::idstring unit_type_;
    Object3D* orientation_object_ = nullptr;
    std::uint32_t clone_id_ = 0xffffffffu;
    bool cloned_ = false;
    Matrix4 placement_;
    std::vector<ConstraintEntry> constraints_;
    std::vector<PartEntry> parts_;
    bool release_animation_pending_ = false;
    bool constraint_refresh_pending_ = false;
    std::vector<Renderable*> direct_renderables_;
    std::vector<Renderable*> renderables_;
    std::vector<Animatable*> update_objects_;
    std::vector<Animatable*> idle_update_objects_;
    bool active_ = false;
    std::int32_t update_frames_ = 0;
    std::size_t update_cursor_ = 0;
    bool update_started_ = false;
    std::int32_t wanted_lod_ = no_lod;
    std::int32_t current_lod_ = 0;
    std::vector<std::vector<Animatable*>> lod_update_lists_;
    // Body and phantom slots follow the description's indices; a failed
    // creation leaves a null slot.
    std::vector<std::unique_ptr<Body>> bodies_;
    // By listener index; null for a refused definition.
    std::vector<std::unique_ptr<PointSweepDetector>> point_detectors_;
    bool point_detectors_made_ = false;
    std::vector<std::unique_ptr<Phantom>> phantoms_;
    std::vector<Body*> disabled_bodies_;
    std::vector<Light*> lights_;
    bool lights_registered_ = false;
    std::vector<CullingGroupEntry> culling_groups_;
    std::vector<Object3D*> objects_;
    std::vector<Object3D*> root_objects_;
    std::vector<SceneModelPart*> effect_surfaces_;
    std::map<script::idstring, LodRenderable*> lod_renderables_;
    std::map<script::idstring, WaterSurface*> water_surfaces_;
    AnimationGroupMap animation_groups_;
    // Objects the instance made itself (motion sweeps), deleted before the
    // clones they hang below.
    std::vector<std::unique_ptr<Object3D>> owned_objects_;
    std::map<script::idstring, std::vector<MotionSweep*>> sweeper_groups_;
    std::vector<AmbientSound> ambient_sounds_;
    std::vector<Object3D*> occluders_;
    std::map<script::idstring, Material*> materials_;
    std::vector<std::unique_ptr<DecalSurfaceBase>> decal_surfaces_;
    // The World's occluder set (null without a World) and the handles the
    // occluders hold in it while registered.
    ::OccluderSet* occluder_set_ = nullptr;
    std::vector<std::uint32_t> occluder_handles_;
    std::vector<SearchEntry> search_entries_;
    std::unique_ptr<animation::SceneModelAnimator> animator_;
    bool visible_ = true;
    bool enabled_ = true;
    bool always_active_ = false;
};

} // namespace tvx
