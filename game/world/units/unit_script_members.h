#pragma once
// The unit's script members that do more than call one function of the unit:
// free functions taking the unit first, defined with their subject (sound
// in unit_script_sound.cpp, the scene-model instance in
// unit_script_models.cpp) and bound in the member table's fixed order by
// unit_script_members.cpp.
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "world/script_typed_value.h"
#include "world/units/unit_model.h"

namespace tvx {

class Object3D;
class Unit;

namespace script {
class ScriptVector;
}

namespace unit_members {

// Sound playback. `play` and `play_at` take the cue (and the object) first
// and the cue's parameters after it; members with an instance handle act on
// any sound of the device that owns the handle.
int play(Unit& unit, const script::ScriptValueVector& args);
int play_at(Unit& unit, const script::ScriptValueVector& args);
bool is_playing(Unit& unit, script::idstring cue);
bool is_playing_id(Unit& unit, int handle);
void set_control(Unit& unit, script::idstring cue, script::idstring control, float value);
void set_control_for_new(Unit& unit, script::idstring cue, script::idstring control, float value);
void set_control_id(Unit& unit, int handle, script::idstring control, float value);
void set_control_ramp(Unit& unit, script::idstring cue, script::idstring control, float from, float to,
                      float duration);
void set_control_ramp_id(Unit& unit, int handle, script::idstring control, float from, float to,
                         float duration);
void set_ambient(Unit& unit, script::idstring cue, bool on);
void stop(Unit& unit, script::idstring cue);
void stop_id(Unit& unit, int handle);
void stop_all(Unit& unit);

// Animation groups: a first string argument names the group.
void release_animation(Unit& unit);
void anim_play(Unit& unit, const script::ScriptValueVector& args);
void anim_play_to(Unit& unit, const script::ScriptValueVector& args);
void anim_set_time(Unit& unit, const script::ScriptValueVector& args);
float anim_time(Unit& unit, const script::ScriptValueVector& args);
void anim_stop(Unit& unit, const script::ScriptValueVector& args);
bool anim_is_playing(Unit& unit, const script::ScriptValueVector& args);
bool anim_is_playing_to(Unit& unit, const script::ScriptValueVector& args);
float anim_playing_to(Unit& unit, const script::ScriptValueVector& args);
float anim_playing_speed(Unit& unit, const script::ScriptValueVector& args);
float anim_length(Unit& unit, const script::ScriptValueVector& args);
script::ScriptVector* anim_groups(Unit& unit);
TypedScriptValue<script_class_names::StateMachineInstance> anim_state_machine(Unit& unit);

// Collision reports.
void add_collision_from(Unit& unit, const script::ScriptValueVector& args);
void remove_collision_from(Unit& unit, script::idstring listener);
void reset_collision_from(Unit& unit, script::idstring listener);
// Hands the contacts its scene model's listeners reported this frame to the
// unit's collision-from records (after the instance's post-update).
void process_collision_from(Unit& unit);

// Objects, rendering and the model reports.
script::ScriptVector* get_objects(Unit& unit, script::idstring pattern);
script::ScriptVector* get_objects_by_type(Unit& unit, script::idstring kind);
void disable_rendering_permanent(Unit& unit);
int nr_models(Unit& unit);
bool is_visible(Unit& unit, int model);
std::string model_name(Unit& unit, int model);
int vertex_count(Unit& unit, int model);
int triangle_count(Unit& unit, int model);
int atom_count(Unit& unit, int model);
script::ScriptVector* index_list(Unit& unit, int model);
bool is_model_instance(Unit& unit, int model);
// What the unit's scene-model description records (empty without one).
UnitModelRecords records(Unit& unit);
// The used-texture reports: one entry per distinct texture of the unit's
// models' materials, in the same order in all five.
script::ScriptVector* used_texture_names(Unit& unit);
script::ScriptVector* used_texture_categories(Unit& unit);
script::ScriptVector* used_texture_checker(Unit& unit);
script::ScriptVector* used_texture_memory_sizes(Unit& unit);
script::ScriptVector* used_texture_atlases(Unit& unit);

} // namespace unit_members

} // namespace tvx
