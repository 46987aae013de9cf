// The unit's built-in script members: their table (in the fixed order every
// unit type's table starts with) and the members of identity, state,
// placement, pushes, bodies, queries, linking, timers and reports.
#include "physics/physic.h"
#include "physics/slot_mask.h"
#include "scene/object3d.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "script/libraries/script_xml_node.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_model.h"
#include "world/units/unit_mover.h"
#include "world/units/unit_script_state.h"
#include "world/world.h"
#include "world/world_queries.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

std::map<std::int32_t, Unit*>& unit_members_editor_ids()
{
    static std::map<std::int32_t, Unit*> ids;
    return ids;
}

// The C runtime's rand in [-magnitude, magnitude].
float unit_members_random_between(float magnitude)
{
    const float fraction = static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX);
    return (fraction * 2.0f - 1.0f) * magnitude;
}

Vector3 unit_members_cross(const Vector3& a, const Vector3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float unit_members_length(const Vector3& v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

} // namespace

// ---------------------------------------------------------------- state

UnitScriptState& Unit::script_state()
{
    if (!script_state_)
        script_state_.reset(new UnitScriptState(*this));
    return *script_state_;
}

void UnitScriptStateDeleter::operator()(UnitScriptState* state) const
{
    delete state;
}

const std::vector<std::unique_ptr<Body>>& UnitModel::bodies() const
{
    static const std::vector<std::unique_ptr<Body>> none;
    return none;
}

const std::vector<std::unique_ptr<Phantom>>& UnitModel::phantoms() const
{
    static const std::vector<std::unique_ptr<Phantom>> none;
    return none;
}

// ---------------------------------------------------------------- table

void Unit::register_builtin_methods(script::MemberTable* table)
{
    using script::add_member;
    script::MemberTable& t = *table;
    add_member(t, "play", &Unit::script_play);
    add_member(t, "play_at", &Unit::script_play_at);
    add_member(t, "is_playing", &Unit::script_is_playing);
    add_member(t, "is_playing_id", &Unit::script_is_playing_id);
    add_member(t, "set_control", &Unit::script_set_control);
    add_member(t, "set_control_for_new", &Unit::script_set_control_for_new);
    add_member(t, "set_control_id", &Unit::script_set_control_id);
    add_member(t, "set_control_ramp", &Unit::script_set_control_ramp);
    add_member(t, "set_control_ramp_id", &Unit::script_set_control_ramp_id);
    add_member(t, "set_ambient", &Unit::script_set_ambient);
    add_member(t, "stop", &Unit::script_stop);
    add_member(t, "stop_id", &Unit::script_stop_id);
    add_member(t, "stop_all", &Unit::script_stop_all);
    add_member(t, "release_animation", &Unit::script_release_animation);
    add_member(t, "set_animations_enabled", &Unit::script_set_animations_enabled);
    add_member(t, "set_animatable_enabled", &Unit::script_set_animatable_enabled);
    add_member(t, "set_sweeper_active", &Unit::script_set_sweeper_active);
    add_member(t, "add_collision_from", &Unit::script_add_collision_from);
    add_member(t, "remove_collision_from", &Unit::script_remove_collision_from);
    add_member(t, "reset_collision_from", &Unit::script_reset_collision_from);
    add_member(t, "set_body_collision_callback", &Unit::script_set_body_collision_callback);
    add_member(t, "set_water_collision_callback", &Unit::script_set_water_collision_callback);
    add_member(t, "set_body_activation_callback", &Unit::script_set_body_activation_callback);
    add_member(t, "clear_body_activation_callbacks", &Unit::script_clear_body_activation_callbacks);
    add_member(t, "add_body_activation_callback", &Unit::script_add_body_activation_callback);
    add_member(t, "remove_body_activation_callback", &Unit::script_remove_body_activation_callback);
    add_member(t, "can_activate_mover", &Unit::script_can_activate_mover, {ScriptValue(10.0f)});
    add_member(t, "activate_mover", &Unit::script_activate_mover,
               {script::ClassVector3::make_value(Vector3{0.0f, 0.0f, 0.0f})});
    add_member(t, "kill_mover", &Unit::script_kill_mover);
    add_member(t, "mover", &Unit::script_mover);
    add_member(t, "mover_by_name", &Unit::script_mover_by_name);
    add_member(t, "slot", &Unit::script_slot, &Unit::script_set_slot);
    add_member(t, "in_slot", &Unit::script_in_slot);
    add_member(t, "rumble", &Unit::rumble);
    add_member(t, "set_rumble_enabled", &Unit::script_set_rumble_enabled);
    add_member(t, "rumble_enabled", &Unit::script_rumble_enabled);
    add_member(t, "editor_id", &Unit::script_editor_id);
    add_member(t, "set_editor_id", &Unit::script_set_editor_id);
    add_member(t, "id", &Unit::script_id);
    add_member(t, "deactivate", &Unit::script_deactivate);
    add_member(t, "activate", &Unit::script_activate);
    add_member(t, "active", &Unit::script_active);
    add_member(t, "type", &Unit::script_type);
    add_member(t, "name", &Unit::script_name);
    add_member(t, "script_data", &Unit::script_script_data);
    add_member(t, "find_statsblock", &Unit::script_find_statsblock);
    add_member(t, "statsblock", &Unit::script_statsblock);
    add_member(t, "author", &Unit::script_author);
    add_member(t, "last_export_source", &Unit::script_last_export_source);
    add_member(t, "geometry_memory_use", &Unit::script_geometry_memory_use);
    add_member(t, "nr_models", &Unit::script_nr_models);
    add_member(t, "is_model_instance", &Unit::script_is_model_instance);
    add_member(t, "is_visible", &Unit::script_is_visible);
    add_member(t, "model_name", &Unit::script_model_name);
    add_member(t, "vertex_count", &Unit::script_vertex_count);
    add_member(t, "triangle_count", &Unit::script_triangle_count);
    add_member(t, "atom_count", &Unit::script_atom_count);
    add_member(t, "index_list", &Unit::script_index_list);
    add_member(t, "tarvex_filename", &Unit::script_tarvex_filename);
    add_member(t, "material_filename", &Unit::script_material_filename);
    add_member(t, "used_texture_names", &Unit::script_used_texture_names);
    add_member(t, "used_texture_categories", &Unit::script_used_texture_categories);
    add_member(t, "used_texture_checker", &Unit::script_used_texture_checker);
    add_member(t, "used_texture_memory_sizes", &Unit::script_used_texture_memory_sizes);
    add_member(t, "used_texture_atlases", &Unit::script_used_texture_atlases);
    add_member(t, "unit_test", &Unit::script_unit_test);
    add_member(t, "radius", &Unit::script_radius, &Unit::script_set_radius);
    add_member(t, "set_driving", &Unit::script_set_driving);
    add_member(t, "move", &Unit::script_move);
    add_member(t, "warp_to", &Unit::script_warp_to);
    add_member(t, "warp_to_floor", &Unit::script_warp_to_floor);
    add_member(t, "rotate_with", &Unit::script_rotate_with);
    add_member(t, "set_rotation", &Unit::script_set_rotation);
    add_member(t, "set_position", &Unit::script_set_position);
    add_member(t, "position", &Unit::script_position);
    add_member(t, "rotation", &Unit::script_rotation);
    add_member(t, "airborn", &Unit::script_airborn);
    add_member(t, "push", &Unit::script_push);
    add_member(t, "push_sphere", &Unit::script_push_sphere);
    add_member(t, "push_at", &Unit::script_push_at);
    add_member(t, "push_rnd", &Unit::script_push_rnd);
    add_member(t, "push_cone", &Unit::script_push_cone);
    add_member(t, "num_bodies", &Unit::script_num_bodies);
    add_member(t, "body", &Unit::script_body);
    add_member(t, "body_by_index", &Unit::script_body_by_index);
    add_member(t, "get_body_index", &Unit::script_get_body_index);
    add_member(t, "num_phantoms", &Unit::script_num_phantoms);
    add_member(t, "phantom", &Unit::script_phantom);
    add_member(t, "phantom_by_index", &Unit::script_phantom_by_index);
    add_member(t, "get_phantom_index", &Unit::script_get_phantom_index);
    add_member(t, "find_bodies_in_sphere", &Unit::script_find_bodies_in_sphere);
    add_member(t, "set_velocity", &Unit::script_set_velocity);
    add_member(t, "add_velocity", &Unit::script_add_velocity);
    add_member(t, "velocity", &Unit::script_velocity);
    add_member(t, "gravity", &Unit::script_gravity, &Unit::script_set_gravity);
    add_member(t, "switch_body_on", &Unit::script_switch_body_on);
    add_member(t, "switch_body_on_with_no_velocity", &Unit::script_switch_body_on_with_no_velocity);
    add_member(t, "switch_body_off", &Unit::script_switch_body_off);
    add_member(t, "enable_constraint", &Unit::script_enable_constraint);
    add_member(t, "disable_constraint", &Unit::script_disable_constraint);
    add_member(t, "configure_constraint", &Unit::script_configure_constraint);
    add_member(t, "remove_constraint", &Unit::script_remove_constraint);
    add_member(t, "has_constraint", &Unit::script_has_constraint);
    add_member(t, "is_constraint_enabled", &Unit::script_is_constraint_enabled);
    add_member(t, "make_limited_hinge", &Unit::script_make_limited_hinge);
    add_member(t, "link", &Unit::script_link);
    add_member(t, "link2", &Unit::script_link);
    add_member(t, "unlink", &Unit::script_unlink);
    add_member(t, "get_object", &Unit::script_get_object);
    add_member(t, "get_objects", &Unit::script_get_objects);
    add_member(t, "get_objects_by_type", &Unit::script_get_objects_by_type);
    add_member(t, "effect_surface", &Unit::script_effect_surface);
    add_member(t, "water_surface", &Unit::script_water_surface);
    add_member(t, "material", &Unit::script_material);
    add_member(t, "disable_rendering_permanent", &Unit::script_disable_rendering_permanent);
    add_member(t, "separate", &Unit::script_separate, &Unit::script_set_separate);
    add_member(t, "separate_distance", &Unit::script_separate_distance, &Unit::script_set_separate_distance);
    add_member(t, "anim_play", &Unit::script_anim_play);
    add_member(t, "anim_play_to", &Unit::script_anim_play_to);
    add_member(t, "anim_set_time", &Unit::script_anim_set_time);
    add_member(t, "anim_time", &Unit::script_anim_time);
    add_member(t, "anim_stop", &Unit::script_anim_stop);
    add_member(t, "anim_is_playing", &Unit::script_anim_is_playing);
    add_member(t, "anim_is_playing_to", &Unit::script_anim_is_playing_to);
    add_member(t, "anim_playing_to", &Unit::script_anim_playing_to);
    add_member(t, "anim_playing_speed", &Unit::script_anim_playing_speed);
    add_member(t, "anim_length", &Unit::script_anim_length);
    add_member(t, "anim_groups", &Unit::script_anim_groups);
    add_member(t, "enabled", &Unit::script_enabled, &Unit::script_set_enabled);
    add_member(t, "visible", &Unit::script_visible, &Unit::script_set_visible);
    add_member(t, "set_object_visibility", &Unit::script_set_object_visibility);
    add_member(t, "visibility", &Unit::script_visibility);
    add_member(t, "set_visibility", &Unit::script_set_visibility);
    add_member(t, "activate_graphic_group", &Unit::script_activate_graphic_group);
    add_member(t, "play_state", &Unit::script_play_state);
    add_member(t, "play_redirect", &Unit::script_play_redirect);
    add_member(t, "anim_state_machine", &Unit::script_anim_state_machine);
    add_member(t, "raycast", &Unit::script_raycast);
    add_member(t, "ballistic_raycast", &Unit::script_ballistic_raycast);
    add_member(t, "find_units", &Unit::script_find_units);
    add_member(t, "find_bodies", &Unit::script_find_bodies);
    add_member(t, "find_units_quick", &Unit::script_find_units_quick);
    add_member(t, "water_depth", &Unit::script_water_depth);
    add_member(t, "water_velocity", &Unit::script_water_velocity);
    add_member(t, "in_water_surface", &Unit::script_in_water_surface);
    add_member(t, "timer", &Unit::script_timer);
    add_member(t, "set_timer", &Unit::script_set_timer);
    add_member(t, "animation_timer", &Unit::script_animation_timer);
    add_member(t, "set_animation_timer", &Unit::script_set_animation_timer);
    add_member(t, "vehicle", &Unit::script_vehicle);
    add_member(t, "bounding_sphere_radius", &Unit::script_bounding_sphere_radius);
    add_member(t, "mass_unit_data", &Unit::script_mass_unit_data, &Unit::script_set_mass_unit_data);
    add_member(t, "debug_callback", &Unit::script_debug_callback);
    add_member(t, "decal_surface", &Unit::script_decal_surface);
    add_member(t, "update_render_templates", &Unit::script_update_render_templates);
    add_member(t, "network_sync", &Unit::script_network_sync);
    add_member(t, "set_animation_lod", &Unit::script_set_animation_lod);
    add_member(t, "occluded", &Unit::script_occluded);
    add_member(t, "occlusion_time", &Unit::script_occlusion_time);
}

// ---------------------------------------------------------------- identity and state

Unit* Unit::find_by_editor_id(std::int32_t id)
{
    const auto& ids = unit_members_editor_ids();
    const auto found = ids.find(id);
    return found == ids.end() ? nullptr : found->second;
}

void Unit::script_set_editor_id(int id)
{
    // The state removes the unit's entry when the unit goes.
    script_state();
    auto& ids = unit_members_editor_ids();
    // Only the unit's own entry goes: a later unit given the same id keeps it.
    const auto old = ids.find(editor_id);
    if (old != ids.end() && old->second == this)
        ids.erase(old);
    editor_id = id;
    if (id != -1)
        ids[id] = this;
}

void UnitScriptState::release_editor_id()
{
    auto& ids = unit_members_editor_ids();
    const auto entry = ids.find(owner->editor_id);
    if (entry != ids.end() && entry->second == owner)
        ids.erase(entry);
}

void Unit::script_set_slot(int slot)
{
    // The unit manager keeps 64 slot lists.
    if (slot < 0 || slot > 63)
        throw script::TSError("[Unit::set_slot] Slot out of range");
    set_slot(slot);
}

bool Unit::script_in_slot(const ScriptValueVector& args)
{
    return SlotMask::from_arguments(args.data(), args.size()).has(slot_);
}

void Unit::script_set_rumble_enabled(bool on)
{
    script_state().rumble_enabled = on;
}

bool Unit::script_rumble_enabled()
{
    return script_state_ ? script_state_->rumble_enabled : true;
}

ScriptXMLNode* Unit::script_script_data()
{
    // A script object over the type's element; the element stays the type's.
    return script_data != nullptr ? ScriptXMLNode::wrap(const_cast<XMLNode*>(script_data)) : nullptr;
}

ScriptValue Unit::script_mass_unit_data() const
{
    return script_state_ ? script_state_->mass_unit_data : ScriptValue();
}

void Unit::script_set_mass_unit_data(ScriptValue value)
{
    script_state().mass_unit_data = std::move(value);
}

std::string Unit::script_network_sync()
{
    if (unit_data == nullptr)
        return "none";
    switch (static_cast<std::int32_t>(unit_data->sync)) {
    case 0:
        return "none";
    case 1:
        return "spawn";
    case 2:
        return "bodies";
    case 3:
        return "client";
    case 4:
        return "husk";
    default:
        return "unknown";
    }
}

// ---------------------------------------------------------------- movers and placement

ScriptValue Unit::script_can_activate_mover(script::idstring mover_name, float distance)
{
    Vector3 out;
    if (!can_activate_mover(mover_name, distance, out))
        return {};
    return script::ClassVector3::make_value(out);
}

void Unit::script_activate_mover(script::idstring mover_name, const Vector3& velocity)
{
    activate_mover(mover_name, velocity);
}

void Unit::script_kill_mover()
{
    kill_mover();
}

TypedScriptValue<script_class_names::Mover> Unit::script_mover()
{
    if (mover_ == nullptr)
        return {};
    return TypedScriptValue<script_class_names::Mover>(
        ScriptValue(static_cast<script::LibraryHelper*>(mover_)));
}

TypedScriptValue<script_class_names::Mover> Unit::script_mover_by_name(script::idstring mover_name)
{
    const MoverEntry* entry = mover_entry(mover_name);
    if (entry == nullptr)
        return {};
    return TypedScriptValue<script_class_names::Mover>(
        ScriptValue(static_cast<script::LibraryHelper*>(entry->mover.get())));
}

int Unit::script_airborn()
{
    return airborne_frames();
}

void Unit::script_set_driving(const std::string& mode)
{
    set_driving(mode);
}

void Unit::script_move(const Vector3& offset)
{
    move(offset);
}

void Unit::script_warp_to(const GQuat& new_rotation, const Vector3& position)
{
    warp_to(new_rotation, position);
}

void Unit::script_warp_to_floor(const GQuat& new_rotation, const Vector3& position)
{
    warp_to_floor(new_rotation, position);
}

void Unit::script_rotate_with(const GQuat& turn)
{
    rotate_with(turn);
}

void Unit::script_set_rotation(const GQuat& new_rotation)
{
    set_rotation(new_rotation);
}

void Unit::script_set_position(const Vector3& position)
{
    set_position(position);
}

Vector3 Unit::script_position()
{
    return world_position();
}

GQuat Unit::script_rotation()
{
    return world_rotation();
}

// ---------------------------------------------------------------- pushes and velocity

void Unit::script_push(float mass, const Vector3& velocity)
{
    push(mass, velocity);
}

void Unit::script_push_sphere(float mass, float speed, const Vector3& centre, float push_radius)
{
    push_sphere(mass, speed, centre, push_radius);
}

void Unit::script_push_at(float mass, const Vector3& velocity, const Vector3& position)
{
    push_at(mass, velocity, position);
}

void Unit::script_push_rnd(float mass, float magnitude)
{
    if (!enabled_)
        return;
    if (model_ != nullptr)
        for (Body* body : model_->body_list()) {
            // Drawn z first, then y, then x.
            const float z = unit_members_random_between(magnitude);
            const float y = unit_members_random_between(magnitude);
            const float x = unit_members_random_between(magnitude);
            body->push(mass, Vector3{x, y, z});
        }
    for (Unit* child : children_)
        child->script_push_rnd(mass, magnitude);
}

void Unit::script_push_cone(float mass, const Vector3& velocity, float angle)
{
    if (!enabled_)
        return;
    const float speed = unit_members_length(velocity);
    if (model_ != nullptr)
        for (Body* body : model_->body_list()) {
            Vector3 pushed = velocity;
            if (speed > 0.0f) {
                const float tilt =
                    static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX) * angle * 0.017453292f;
                const float turn =
                    static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX) * 6.2831855f;
                // Two directions across the velocity.
                Vector3 side = unit_members_cross(velocity, Vector3{0.0f, 0.0f, 1.0f});
                if (unit_members_length(side) < 1e-4f * speed)
                    side = unit_members_cross(velocity, Vector3{1.0f, 0.0f, 0.0f});
                const float side_length = unit_members_length(side);
                side = Vector3{side.x / side_length, side.y / side_length, side.z / side_length};
                Vector3 up = unit_members_cross(velocity, side);
                const float up_length = unit_members_length(up);
                up = Vector3{up.x / up_length, up.y / up_length, up.z / up_length};
                const float across = speed * std::sin(tilt);
                const float c = std::cos(turn) * across;
                const float s = std::sin(turn) * across;
                pushed = Vector3{velocity.x + side.x * c + up.x * s, velocity.y + side.y * c + up.y * s,
                                 velocity.z + side.z * c + up.z * s};
            }
            body->push(mass, pushed);
        }
    for (Unit* child : children_)
        child->script_push_cone(mass, velocity, angle);
}

void Unit::script_set_velocity(const Vector3& new_velocity)
{
    set_velocity(new_velocity);
}

void Unit::script_add_velocity(const Vector3& change)
{
    add_velocity(change);
}

Vector3 Unit::script_velocity()
{
    return velocity();
}

Vector3 Unit::script_gravity() const
{
    return gravity();
}

void Unit::script_set_gravity(const Vector3& new_gravity)
{
    set_gravity(new_gravity);
}

// ---------------------------------------------------------------- bodies, phantoms and constraints

int Unit::script_num_bodies()
{
    return model_ != nullptr ? static_cast<int>(model_->body_list().size()) : 0;
}

Body* Unit::script_body(script::idstring name)
{
    return model_ != nullptr ? model_->body(name) : nullptr;
}

Body* Unit::script_body_by_index(int index)
{
    if (model_ == nullptr)
        return nullptr;
    const std::vector<Body*> list = model_->body_list();
    if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        return nullptr;
    return list[static_cast<std::size_t>(index)];
}

int Unit::script_get_body_index(script::idstring name)
{
    return model_ != nullptr ? model_->get_body_index(name) : -1;
}

int Unit::script_num_phantoms()
{
    return model_ != nullptr ? static_cast<int>(model_->phantoms().size()) : 0;
}

Phantom* Unit::script_phantom(script::idstring name)
{
    return model_ != nullptr ? model_->phantom(name) : nullptr;
}

Phantom* Unit::script_phantom_by_index(int index)
{
    if (model_ == nullptr || index < 0 || static_cast<std::size_t>(index) >= model_->phantoms().size())
        return nullptr;
    return model_->phantoms()[static_cast<std::size_t>(index)].get();
}

int Unit::script_get_phantom_index(script::idstring name)
{
    return model_ != nullptr ? model_->get_phantom_index(name) : -1;
}

void Unit::script_switch_body_on(script::idstring name)
{
    Body* found = script_body(name);
    World* world = World::instance();
    if (found == nullptr || found->world() != nullptr || world == nullptr || world->kit_world() == nullptr)
        return;
    world->add_body(found);
}

void Unit::script_switch_body_on_with_no_velocity(script::idstring name)
{
    Body* found = script_body(name);
    World* world = World::instance();
    if (found == nullptr || found->world() != nullptr || world == nullptr || world->kit_world() == nullptr)
        return;
    found->set_velocity({});
    world->add_body(found);
}

void Unit::script_switch_body_off(script::idstring name)
{
    Body* found = script_body(name);
    if (found != nullptr && found->world() != nullptr)
        found->world()->remove_body(found);
}

// The constraints of the scene-model instance, by name.
void Unit::script_enable_constraint(script::idstring name)
{
    if (model_ != nullptr)
        model_->enable_constraint(name);
}
void Unit::script_disable_constraint(script::idstring name)
{
    if (model_ != nullptr)
        model_->disable_constraint(name);
}
void Unit::script_configure_constraint(script::idstring name, script::idstring parameter, ScriptVariant value)
{
    if (model_ != nullptr)
        model_->configure_constraint(name, parameter, value.value);
}
void Unit::script_remove_constraint(script::idstring name)
{
    if (model_ != nullptr)
        model_->remove_constraint(name);
}
bool Unit::script_has_constraint(script::idstring name)
{
    return model_ != nullptr && model_->has_constraint(name);
}
bool Unit::script_is_constraint_enabled(script::idstring name)
{
    return model_ != nullptr && model_->is_constraint_enabled(name);
}

void Unit::script_make_limited_hinge(const ScriptValueVector& args)
{
    if (args.size() != 8)
        throw script::TSError("[ConstraintManager] Need 8 arguments to make a limited hinge.");
    if (model_ != nullptr)
        model_->make_limited_hinge(args);
}

// ---------------------------------------------------------------- queries

script::ScriptVector* Unit::script_find_bodies_in_sphere(const Vector3& centre, float sphere_radius)
{
    auto* out = new script::ScriptVector(true);
    for (Body* body : find_bodies_in_sphere(centre, sphere_radius))
        out->push_back(ScriptValue(static_cast<script::LibraryHelper*>(body)));
    return out;
}

TypedScriptValue<script_class_names::StatsBlock> Unit::script_raycast(const ScriptValueVector& args)
{
    RayCast query;
    ray_cast_from_script(query, args, false);
    // The unit never finds itself, whatever the arguments said.
    query.ignore_unit = this;
    return TypedScriptValue<script_class_names::StatsBlock>(ray_cast_to_script(query));
}

TypedScriptValue<script_class_names::StatsBlock> Unit::script_ballistic_raycast(const ScriptValueVector& args)
{
    RayCast query;
    ray_cast_from_script(query, args, true);
    query.ignore_unit = this;
    return TypedScriptValue<script_class_names::StatsBlock>(ray_cast_to_script(query));
}

// ---------------------------------------------------------------- linking

bool Unit::script_link(const ScriptValueVector& args)
{
    if (args.empty())
        return false;
    if (args.size() == 1) {
        Unit* child = script::value_cast<Unit*>(args[0]);
        if (child == this) {
            // Linking a unit to itself takes it off its parent.
            unlink();
            return true;
        }
        return link(child);
    }
    Unit* child = script::value_cast<Unit*>(args[1]);
    return link_to_object(args[0].to_idstring(), child);
}

void Unit::script_unlink()
{
    unlink();
}

// ---------------------------------------------------------------- water, timers, vehicle

float Unit::script_water_depth()
{
    return water_depth();
}

Vector3 Unit::script_water_velocity()
{
    return water_velocity();
}

// Water surfaces are not script objects yet: the unit's surface answers nil.
ScriptValue Unit::script_in_water_surface()
{
    return {};
}

ScriptValue Unit::script_water_surface(script::idstring)
{
    return {};
}

Timer* Unit::script_timer()
{
    return timer_setting();
}

void Unit::script_set_timer(Timer* new_timer)
{
    // Null is kept (the getter answers nil); the update reads the game timer.
    set_timer(new_timer);
}

Timer* Unit::script_animation_timer()
{
    return animation_timer_;
}

void Unit::script_set_animation_timer(Timer* new_timer)
{
    set_animation_timer(new_timer);
}

ScriptValue Unit::script_vehicle()
{
    return {};
}

// ---------------------------------------------------------------- occlusion and level of detail

void Unit::script_set_animation_lod(int interval, float near_distance, float margin, float far_distance)
{
    set_animation_lod(interval, near_distance, margin, far_distance);
}

bool Unit::script_occluded()
{
    return occluded();
}

float Unit::script_occlusion_time()
{
    occluded();
    return occlusion_time();
}

} // namespace tvx
