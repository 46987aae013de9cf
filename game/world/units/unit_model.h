#pragma once
// The unit's body as the unit and the unit manager see it: the scene-model
// instance that the scene-model loader builds for a unit type, and that
// loader. Only the operations units use stand here; NullUnitModel and
// NullUnitModelLoader stand in until scene-model instances exist.
#include "script/strings/id_string.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "world/scene/animation_group.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

namespace animation {
class Animator;
}

namespace script {
class ScriptValue;
}

class Animatable;
class RenderDevice;
class Body;
struct BoundingVolume;
class Physic;
class DecalSurfaceBase;
class Object3D;
class Phantom;
class AnimationDefinitionDatabase;
class PhysicsHost;
class SoundDevice;
class Timer;
class TimerManager;
class Unit;
class World;
class XMLNode;

// What the unit factory hands its model loader and the units it makes: the
// World they live in, the physics host their bodies and movers enter and the
// timers their clocks start on, and the state machines their animations
// follow. A factory without a World (tools, tests) leaves the World and the
// host null, and its units get no capsule movers and no physics world;
// without timers its units use the process's, without state machines they
// get none. The sound device their cues play on is asked at each use (the
// application may change its device at run time); none: units are silent.
struct UnitServices
{
    World* world = nullptr;
    PhysicsHost* physics = nullptr;
    TimerManager* timers = nullptr;
    AnimationDefinitionDatabase* animations = nullptr;
    std::function<SoundDevice*()> sounds = nullptr;
};

// What a unit's scene-model description records of its model file: the
// file names, the exporter's author and source, the geometry's memory use
// and the bounding sphere's radius. Empty for a model without description.
struct UnitModelRecords
{
    script::idstring author;
    std::string last_export_source;
    std::int32_t geometry_memory_use = 0;
    std::string model_file;
    std::string material_file;
    float bounding_sphere_radius = 0.0f;
};

// One contact a collision listener of a scene model reports: where, the
// normal the physics kit gave, the velocity of the listening point (engine
// units), the listening body and what it met.
struct CollisionListenerContact
{
    Vector3 position;
    Vector3 normal;
    Vector3 velocity;
    Body* own = nullptr;
    Physic* other = nullptr;
};

class UnitModel
{
  public:
    virtual ~UnitModel() = default;
    // The instance still has pending updates or animations.
    virtual bool active() const { return false; }
    virtual bool has_animation_work() const { return false; }
    // Recomputes active(); tells the unit when that changed.
    virtual void update_active_state() {}
    virtual void set_enabled(bool) {}
    // What disabling takes out of the physics world: nothing (keep_all), or
    // only the dynamic bodies (the keyframed and fixed ones and the
    // phantoms stay).
    virtual void keep_bodies_when_disabled(bool /*keep_all*/) {}
    virtual void set_visible(bool) {}
    // Draws the instance's models once, outside the scene (a GUI view).
    virtual void render(RenderDevice&) {}
    virtual void delete_all_render_objects() {}
    virtual void update() {}
    virtual void post_update() {}
    // Asks for per-frame updates for at least the frames.
    virtual void request_update(int /*frames*/) {}
    // The object that holds the unit's placement when nothing else does;
    // null when the instance has none.
    virtual Object3D* root_object() const { return nullptr; }
    // The animator that binds the model's animation set; null when none.
    virtual animation::Animator* animator() const { return nullptr; }
    bool animator_active() const { return animator() != nullptr; }
    // The objects the instance hangs into the scene (the root among them).
    virtual std::vector<Object3D*> top_level_objects() const
    {
        Object3D* root = root_object();
        return root != nullptr ? std::vector<Object3D*>{root} : std::vector<Object3D*>{};
    }
    // The root object's position and rotation when the instance was built.
    virtual Vector3 position() const { return position_; }
    GQuat rotation() const { return rotation_; }
    // The unit the instance belongs to (null when none); an instance hands
    // it on to what it has registered elsewhere.
    virtual void set_owner(Unit* unit) { owner_ = unit; }

    // What the unit's script members reach of the instance. An instance
    // without objects, bodies, animation groups or graphic groups answers
    // null, -1, 0, false or nothing, as for a name it does not have.
    // The instance's object of the name; null when none.
    virtual Object3D* find_object(script::idstring /*name*/) { return nullptr; }
    virtual std::vector<Object3D*> get_objects(script::idstring /*pattern*/) const { return {}; }
    virtual std::vector<Object3D*> get_objects_by_type(script::idstring /*kind*/) const { return {}; }
    // The instance's bodies and phantoms in list order, as the instance
    // holds them.
    virtual const std::vector<std::unique_ptr<Body>>& bodies() const;
    // The bodies in list order; by default those of bodies().
    virtual std::size_t body_count() const { return bodies().size(); }
    virtual Body* body_at(std::size_t index) const
    {
        return index < bodies().size() ? bodies()[index].get() : nullptr;
    }
    std::vector<Body*> body_list() const
    {
        std::vector<Body*> out;
        for (std::size_t i = 0; i < body_count(); ++i)
            out.push_back(body_at(i));
        return out;
    }
    virtual const std::vector<std::unique_ptr<Phantom>>& phantoms() const;
    virtual Body* body(script::idstring /*name*/) const { return nullptr; }
    virtual Phantom* phantom(script::idstring /*name*/) const { return nullptr; }
    virtual std::int32_t get_body_index(script::idstring /*name*/) const { return -1; }
    virtual std::int32_t get_phantom_index(script::idstring /*name*/) const { return -1; }
    virtual void set_animations_enabled(bool /*on*/) {}
    virtual void set_animatable_enabled(script::idstring /*group*/, bool /*on*/) {}
    // The instance's named animation groups; null when it keeps none.
    virtual AnimationGroupMap* animation_group_map() { return nullptr; }
    const AnimationGroupMap* animation_group_map() const
    {
        return const_cast<UnitModel*>(this)->animation_group_map();
    }
    // Animation groups: an unknown group does nothing and answers 0 or
    // false. Each change first takes the timer's progress into the record;
    // playing and seeking ask for an update, stopping recomputes active().
    void anim_play(script::idstring group, float speed);
    void anim_play_to(script::idstring group, float target, float speed);
    // Keeps the group paused or running as it was.
    void anim_set_time(script::idstring group, float time);
    // Pauses the group at position 0.
    void anim_stop(script::idstring group);
    // The position (the target once it is reached).
    float anim_time(script::idstring group) const;
    bool anim_is_playing(script::idstring group) const;
    bool anim_is_playing_to(script::idstring group) const;
    float anim_playing_to(script::idstring group) const;
    float anim_playing_speed(script::idstring group) const;
    float anim_length(script::idstring group) const;
    // The group names in idstring order, the default group's empty name
    // first.
    std::vector<script::idstring> anim_groups() const;
    virtual void set_visibility(script::idstring /*group*/, bool /*on*/) {}
    virtual bool visibility(script::idstring /*group*/) const { return false; }
    virtual void activate_graphic_group(script::idstring /*group*/) {}
    virtual void set_object_visibility(script::idstring /*name*/, bool /*on*/) {}
    virtual void set_sweeper_active(script::idstring /*group*/, bool /*on*/) {}
    // Stops and drops the instance's own sounds of the cue.
    virtual void stop(script::idstring /*cue*/) {}
    // The instance's constraints by name (the first of the name); a name
    // the instance has none of does nothing and answers false.
    virtual bool has_constraint(script::idstring /*name*/) const { return false; }
    // The constraints in the order they were made, by position.
    virtual std::size_t num_constraints() const { return 0; }
    // The empty name past the end.
    virtual script::idstring constraint_name(std::size_t /*index*/) const { return {}; }
    virtual void enable_constraint(script::idstring /*name*/) {}
    virtual void disable_constraint(script::idstring /*name*/) {}
    virtual bool is_constraint_enabled(script::idstring /*name*/) const { return false; }
    virtual void configure_constraint(script::idstring /*name*/, script::idstring /*parameter*/,
                                      const script::ScriptValue& /*value*/)
    {}
    virtual void remove_constraint(script::idstring /*name*/) {}
    // A limited hinge from script arguments, kept under its first
    // argument's name; false when none was made.
    virtual bool make_limited_hinge(const std::vector<script::ScriptValue>& /*args*/) { return false; }
    // Puts the instance's enabled constraints into the physics world where
    // their bodies are, and takes out the others (now or at the next
    // update).
    virtual void refresh_constraints() {}
    // Hands the physics its animation at the next update.
    virtual void release_animation() {}
    // Appends every body joined to the body through a chain of the
    // instance's enabled constraints, once each, the body itself excluded.
    virtual void collect_connected_bodies(Body* /*body*/, std::vector<Body*>& /*out*/) const {}
    virtual UnitModelRecords records() const { return {}; }
    // The model file's bounding box in model space; false when it has none.
    virtual bool bounding_box(Vector3& /*minimum*/, Vector3& /*maximum*/) const { return false; }
    // The description's bounding volume in model space (box, sphere radius
    // and which of them are valid); none by default.
    virtual BoundingVolume bounding_volume() const;
    // The decal surfaces decals may land on, in list order.
    virtual std::vector<DecalSurfaceBase*> decal_surfaces() const { return {}; }
    // The script object of the part the model built from its element of
    // that name (a vehicle); nil when it has none.
    virtual script::ScriptValue part_value(script::idstring element) const;
    // The same of the part of that element that goes by the name (an
    // effect surface); nil when there is none.
    virtual script::ScriptValue part_value(script::idstring element, script::idstring name) const;
    // The instance's water surface of that name; null when it has none.
    virtual Animatable* water_surface(script::idstring /*name*/) const { return nullptr; }
    // One value per effect surface the scene model describes, in the order
    // of its description: the surface, or nil where none was made.
    virtual std::vector<script::ScriptValue> effect_surface_values() const;
    // One value per material of the instance's objects, in the order of
    // the materials' names (by idstring); none by default.
    virtual std::vector<script::ScriptValue> material_values() const;
    // The unit's timer from now on (null: the game timer), for the parts
    // that run on the unit's time (effect surfaces).
    virtual void set_timer(Timer* /*timer*/) {}
    // Every animation group of the instance plays on the timer from now on.
    virtual void set_animation_timer(Timer* /*timer*/) {}
    // The index of the scene model's collision listener (point detector)
    // of that name, or -1.
    virtual std::int32_t collision_listener_index(script::idstring /*name*/) const { return -1; }
    // The contacts the listener of that index reported in its last update;
    // null when there is no such listener.
    virtual const std::vector<CollisionListenerContact>*
    collision_listener_contacts(std::int32_t /*index*/) const
    {
        return nullptr;
    }
    Unit* owner() const { return owner_; }

  protected:
    Vector3 position_;
    GQuat rotation_;

  private:
    Unit* owner_ = nullptr;
};

// An instance that draws nothing and never needs updates.
class NullUnitModel : public UnitModel
{
  public:
    NullUnitModel(const Vector3& position, const GQuat& rotation)
    {
        position_ = position;
        rotation_ = rotation;
    }
};

class UnitModelLoader
{
  public:
    virtual ~UnitModelLoader() = default;
    // A new instance of the model file, or null when its description or
    // model file cannot be had (why() then says what was wrong); an error
    // raised while the instance is built passes to the caller.
    virtual std::unique_ptr<UnitModel> load(const std::string& model_file, const Vector3& position,
                                            const GQuat& rotation, const std::string& type_name,
                                            const std::string& texture_set) = 0;
    virtual void preload(const std::string&, const std::string&, bool, const std::string&) {}
    virtual void acquire_file(const std::string&) {}
    virtual void release_file(const std::string&) {}
    // The script data of the model file's description (what its reader
    // does not know), read when needed; null when it cannot be had.
    virtual const XMLNode* model_script_data(const std::string&) { return nullptr; }
    // Takes an instance back after its unit is destroyed.
    virtual void release_instance(std::unique_ptr<UnitModel> instance) { instance.reset(); }
    virtual void clear() {}
    const std::string& why() const { return why_; }
    // The services the instances register with; the unit factory hands its
    // own over when the loader is installed.
    const UnitServices& services() const { return services_; }
    void set_services(const UnitServices& services) { services_ = services; }

  protected:
    std::string why_;
    UnitServices services_;
};

// Builds a NullUnitModel for every model file that the virtual file system
// holds; an empty name or a file that is not there builds nothing.
class NullUnitModelLoader : public UnitModelLoader
{
  public:
    std::unique_ptr<UnitModel> load(const std::string& model_file, const Vector3& position,
                                    const GQuat& rotation, const std::string& type_name,
                                    const std::string& texture_set) override;
};

} // namespace tvx
