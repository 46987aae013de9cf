// The unit's script members that reach its scene-model instance: animation
// groups, objects, visibility, collision reports and callbacks, and the
// model reports.
#include "animation/state_machine_instance.h"
#include "physics/physic.h"
#include "render/model.h"
#include "scene/object3d.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "script/class_string.h"
#include "script/script_vector.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_script_state.h"

#include <algorithm>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

// An animation-group call: the group's name when the first argument is a
// string (the numbers follow it), else the empty name.
struct UnitModelsGroupCall
{
    script::idstring group;
    std::size_t first_number = 0;
};

UnitModelsGroupCall unit_models_group_call(const ScriptValueVector& args)
{
    if (!args.empty() && args[0].type() == script::ClassString::instance())
        return {args[0].to_idstring(), 1};
    return {};
}

float unit_models_number(const ScriptValueVector& args, std::size_t at, float fallback)
{
    return at < args.size() ? args[at].to_number() : fallback;
}

script::ScriptVector* unit_models_objects(const std::vector<Object3D*>& objects)
{
    auto* out = new script::ScriptVector(true);
    for (Object3D* object : objects)
        out->push_back(object != nullptr ? ScriptValue(static_cast<script::LibraryHelper*>(object))
                                         : ScriptValue());
    return out;
}

} // namespace

// ---------------------------------------------------------------- animation

void Unit::script_release_animation()
{
    if (model_ != nullptr) {
        for (Body* body : model_->body_list())
            body->set_dynamic();
        model_->release_animation();
    }
    orientation_source = 1;
}

void Unit::script_set_animations_enabled(bool on)
{
    if (model_ != nullptr)
        model_->set_animations_enabled(on);
}

void Unit::script_set_animatable_enabled(script::idstring group, bool on)
{
    if (model_ != nullptr)
        model_->set_animatable_enabled(group, on);
}

void Unit::script_anim_play(const ScriptValueVector& args)
{
    const UnitModelsGroupCall call = unit_models_group_call(args);
    if (model_ != nullptr)
        model_->anim_play(call.group, unit_models_number(args, call.first_number, 1.0f));
}

void Unit::script_anim_play_to(const ScriptValueVector& args)
{
    const UnitModelsGroupCall call = unit_models_group_call(args);
    if (model_ != nullptr)
        model_->anim_play_to(call.group, unit_models_number(args, call.first_number, 0.0f),
                             unit_models_number(args, call.first_number + 1, 1.0f));
}

void Unit::script_anim_set_time(const ScriptValueVector& args)
{
    const UnitModelsGroupCall call = unit_models_group_call(args);
    if (model_ != nullptr)
        model_->anim_set_time(call.group, unit_models_number(args, call.first_number, 0.0f));
}

float Unit::script_anim_time(const ScriptValueVector& args)
{
    return model_ != nullptr ? model_->anim_time(unit_models_group_call(args).group) : 0.0f;
}

void Unit::script_anim_stop(const ScriptValueVector& args)
{
    if (model_ != nullptr)
        model_->anim_stop(unit_models_group_call(args).group);
}

bool Unit::script_anim_is_playing(const ScriptValueVector& args)
{
    return model_ != nullptr && model_->anim_is_playing(unit_models_group_call(args).group);
}

bool Unit::script_anim_is_playing_to(const ScriptValueVector& args)
{
    return model_ != nullptr && model_->anim_is_playing_to(unit_models_group_call(args).group);
}

float Unit::script_anim_playing_to(const ScriptValueVector& args)
{
    return model_ != nullptr ? model_->anim_playing_to(unit_models_group_call(args).group) : 0.0f;
}

float Unit::script_anim_playing_speed(const ScriptValueVector& args)
{
    return model_ != nullptr ? model_->anim_playing_speed(unit_models_group_call(args).group) : 0.0f;
}

float Unit::script_anim_length(const ScriptValueVector& args)
{
    return model_ != nullptr ? model_->anim_length(unit_models_group_call(args).group) : 0.0f;
}

script::ScriptVector* Unit::script_anim_groups()
{
    auto* out = new script::ScriptVector(true);
    if (model_ != nullptr)
        for (script::idstring group : model_->anim_groups())
            out->push_back(script::ClassString::make_value(group));
    return out;
}

// Without a state machine nothing is played and the answer is empty.
std::string Unit::script_play_state(script::idstring state)
{
    return state_machine() != nullptr ? state_machine()->play(state) : std::string();
}

std::string Unit::script_play_redirect(script::idstring state)
{
    return state_machine() != nullptr ? state_machine()->play_redirect(state) : std::string();
}

TypedScriptValue<script_class_names::StateMachineInstance> Unit::script_anim_state_machine()
{
    animation::StateMachineInstance* machine = state_machine();
    if (machine == nullptr)
        return {};
    return TypedScriptValue<script_class_names::StateMachineInstance>(
        ScriptValue(static_cast<script::LibraryHelper*>(machine)));
}

// ---------------------------------------------------------------- collision reports and callbacks

void Unit::script_set_sweeper_active(script::idstring group, bool on)
{
    if (model_ != nullptr)
        model_->set_sweeper_active(group, on);
}

void Unit::script_add_collision_from(const ScriptValueVector& args)
{
    // A listener the instance does not have gets no record.
    if (args.empty() || model_ == nullptr || model_->find_object(args[0].to_idstring()) == nullptr)
        return;
    UnitScriptState::CollisionFrom record;
    record.listener = args[0].to_idstring();
    if (args.size() > 1)
        record.minimum_speed = args[1].to_number();
    if (args.size() > 2)
        record.quiet_time = args[2].to_number();
    if (args.size() > 3)
        record.callback = args[3];
    script_state().collision_from.push_back(std::move(record));
}

void Unit::script_remove_collision_from(script::idstring listener)
{
    if (!script_state_)
        return;
    auto& records = script_state_->collision_from;
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const auto& record) { return record.listener == listener; });
    if (found != records.end())
        records.erase(found);
}

void Unit::script_reset_collision_from(script::idstring) {}

void Unit::script_set_body_collision_callback(ScriptValue callback)
{
    set_body_collision_callback(callback);
}

void Unit::script_set_water_collision_callback(ScriptValue callback)
{
    set_water_collision_callback(callback);
}

void Unit::script_set_body_activation_callback(ScriptValue callback)
{
    set_body_activation_callback(callback);
}

void Unit::script_clear_body_activation_callbacks()
{
    clear_body_activation_callbacks();
}

void Unit::script_add_body_activation_callback(ScriptValue callback)
{
    add_body_activation_callback(callback);
}

void Unit::script_remove_body_activation_callback(ScriptValue callback)
{
    remove_body_activation_callback(callback);
}

// ---------------------------------------------------------------- objects and visibility

Object3D* Unit::script_get_object(script::idstring object)
{
    return model_ != nullptr ? model_->find_object(object) : nullptr;
}

script::ScriptVector* Unit::script_get_objects(script::idstring pattern)
{
    return unit_models_objects(model_ != nullptr ? model_->get_objects(pattern) : std::vector<Object3D*>{});
}

script::ScriptVector* Unit::script_get_objects_by_type(script::idstring kind)
{
    return unit_models_objects(model_ != nullptr ? model_->get_objects_by_type(kind)
                                                 : std::vector<Object3D*>{});
}

// Effect surfaces and decal surfaces of instances do not exist yet.
TypedScriptValue<script_class_names::EffectSurface> Unit::script_effect_surface(script::idstring)
{
    return {};
}

TypedScriptValue<script_class_names::DecalSurfaceBase> Unit::script_decal_surface()
{
    return {};
}

Material* Unit::script_material(script::idstring)
{
    return nullptr;
}

void Unit::script_disable_rendering_permanent()
{
    // Sounds played at the instance's objects leave them before they go.
    if (script_state_)
        for (auto& entry : script_state_->sounds_by_key)
            detach_unit_sound(entry.second);
    set_visible(false);
    if (model_ != nullptr)
        model_->delete_all_render_objects();
}

void Unit::script_set_object_visibility(script::idstring object, bool on)
{
    if (model_ != nullptr)
        model_->set_object_visibility(object, on);
}

bool Unit::script_visibility(script::idstring group)
{
    return model_ != nullptr && model_->visibility(group);
}

void Unit::script_set_visibility(script::idstring group, bool on)
{
    if (model_ != nullptr)
        model_->set_visibility(group, on);
}

void Unit::script_activate_graphic_group(script::idstring group)
{
    if (model_ != nullptr)
        model_->activate_graphic_group(group);
}

void Unit::script_update_render_templates() {}

// ---------------------------------------------------------------- model reports

namespace {

std::vector<Object3D*> unit_models_models(UnitModel* model)
{
    return model != nullptr ? model->get_objects_by_type(script::idstring("model"))
                            : std::vector<Object3D*>{};
}

Object3D* unit_models_model_at(UnitModel* model, int index)
{
    const std::vector<Object3D*> models = unit_models_models(model);
    if (index < 0 || static_cast<std::size_t>(index) >= models.size())
        return nullptr;
    return models[static_cast<std::size_t>(index)];
}

} // namespace

// The scene-model description's records (author, files, memory use) and the
// render atoms' figures are not reachable from the unit yet: they answer as
// for a unit whose description records nothing.
script::idstring Unit::script_author()
{
    return {};
}

std::string Unit::script_last_export_source()
{
    return {};
}

int Unit::script_geometry_memory_use()
{
    return 0;
}

std::string Unit::script_tarvex_filename()
{
    return {};
}

std::string Unit::script_material_filename()
{
    return {};
}

float Unit::script_bounding_sphere_radius()
{
    return 0.0f;
}

int Unit::script_nr_models()
{
    return static_cast<int>(unit_models_models(model_.get()).size());
}

bool Unit::script_is_model_instance(int)
{
    return false;
}

bool Unit::script_is_visible(int model)
{
    Object3D* found = unit_models_model_at(model_.get(), model);
    auto* renderable = found != nullptr && found->is_a(type_ids::renderable_object3d)
                           ? static_cast<RenderableObject3D*>(found)
                           : nullptr;
    return renderable != nullptr && renderable->is_visible();
}

std::string Unit::script_model_name(int model)
{
    Object3D* found = unit_models_model_at(model_.get(), model);
    return found != nullptr ? found->name.str() : std::string();
}

namespace {

// The model at the index, when the object there is a model.
Model* unit_models_model(UnitModel* model, int index)
{
    Object3D* found = unit_models_model_at(model, index);
    return found != nullptr && found->is_a(type_ids::model) ? static_cast<Model*>(found) : nullptr;
}

const RenderAtom* unit_models_first_atom(UnitModel* model, int index)
{
    Model* found = unit_models_model(model, index);
    return found != nullptr && !found->atoms.empty() ? &found->atoms.front() : nullptr;
}

// The index count of the atom's index list; 0 without one.
std::uint32_t unit_models_index_count(const RenderAtom& atom)
{
    if (atom.index_producer == nullptr)
        return 0;
    std::uint32_t kind = 0;
    std::uint32_t count = 0;
    atom.index_producer->description(kind, count);
    return count;
}

} // namespace

int Unit::script_vertex_count(int model)
{
    const RenderAtom* atom = unit_models_first_atom(model_.get(), model);
    return atom != nullptr ? static_cast<int>(atom->vertex_count) : 0;
}

int Unit::script_triangle_count(int model)
{
    const RenderAtom* atom = unit_models_first_atom(model_.get(), model);
    return atom != nullptr ? static_cast<int>(unit_models_index_count(*atom) / 3) : 0;
}

int Unit::script_atom_count(int model)
{
    Model* found = unit_models_model(model_.get(), model);
    return found != nullptr ? static_cast<int>(found->atoms.size()) : 0;
}

script::ScriptVector* Unit::script_index_list(int model)
{
    auto* out = new script::ScriptVector(true);
    const RenderAtom* atom = unit_models_first_atom(model_.get(), model);
    // A 16-bit index list holds at most a few million entries; a producer
    // that reports more is not believed.
    const std::uint32_t count = atom != nullptr ? unit_models_index_count(*atom) : 0;
    if (count == 0 || count > script::ScriptVector::max_fill)
        return out;
    std::vector<std::uint16_t> indices(count);
    atom->index_producer->produce(indices.data(), 0, count);
    for (std::uint16_t index : indices)
        out->push_back(ScriptValue(static_cast<float>(index)));
    return out;
}

script::ScriptVector* Unit::script_used_texture_names()
{
    return new script::ScriptVector(true);
}

script::ScriptVector* Unit::script_used_texture_categories()
{
    return new script::ScriptVector(true);
}

script::ScriptVector* Unit::script_used_texture_checker()
{
    return new script::ScriptVector(true);
}

script::ScriptVector* Unit::script_used_texture_memory_sizes()
{
    return new script::ScriptVector(true);
}

script::ScriptVector* Unit::script_used_texture_atlases()
{
    return new script::ScriptVector(true);
}

} // namespace tvx
