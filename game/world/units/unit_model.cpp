/*
 * Gives scene-model instances their shared animation controls and their empty default answers, and
 * makes placeholder instances. Each animation call looks its group up afresh by name in the map
 * that the virtual animation_group_map() returns, then acts on the group or reads its timer, so a
 * subclass gets all of them by supplying that map. The placeholder loader checks the file name and
 * the virtual file system before it builds an instance, and leaves the reason for a refusal in
 * why_.
 */
#include "world/units/unit_model.h"

#include "scene/object3d.h"
#include "script/script_value.h"
#include "utility/virtual_file_system.h"

namespace tvx {

namespace {

// Null means either that the instance keeps no groups or that it has none of this name; callers
// need just the one test.
AnimationGroup* unit_model_group(UnitModel& model, script::idstring name)
{
    AnimationGroupMap* groups = model.animation_group_map();
    return groups != nullptr ? find_animation_group(*groups, name) : nullptr;
}

const AnimationGroup* unit_model_group(const UnitModel& model, script::idstring name)
{
    // The const overload forwards to the virtual non-const one, so a subclass overrides only that
    // one to serve both lookups.
    const AnimationGroupMap* groups = model.animation_group_map();
    return groups != nullptr ? find_animation_group(*groups, name) : nullptr;
}

} // namespace

// Defined here because the header only forward-declares the returned type, which must be complete
// to be built.
BoundingVolume UnitModel::bounding_volume() const
{
    return {};
}

script::ScriptValue UnitModel::part_value(script::idstring /*element*/) const
{
    return {};
}

script::ScriptValue UnitModel::part_value(script::idstring /*element*/, script::idstring /*name*/) const
{
    return {};
}

std::vector<script::ScriptValue> UnitModel::effect_surface_values() const
{
    return {};
}

std::vector<script::ScriptValue> UnitModel::material_values() const
{
    return {};
}

void UnitModel::anim_play(script::idstring name, float speed)
{
    if (AnimationGroup* group = unit_model_group(*this, name)) {
        group->play(speed);
        request_update(1);
    }
}

void UnitModel::anim_play_to(script::idstring name, float target, float speed)
{
    if (AnimationGroup* group = unit_model_group(*this, name)) {
        group->play_to(target, speed);
        request_update(1);
    }
}

void UnitModel::anim_set_time(script::idstring name, float position)
{
    if (AnimationGroup* group = unit_model_group(*this, name)) {
        group->set_time(position);
        request_update(1);
    }
}

void UnitModel::anim_stop(script::idstring name)
{
    if (AnimationGroup* group = unit_model_group(*this, name)) {
        group->stop();
        // Stopping leaves nothing to advance, so the active state is recomputed at once instead of
        // an update being requested.
        update_active_state();
    }
}

float UnitModel::anim_time(script::idstring name) const
{
    const AnimationGroup* group = unit_model_group(*this, name);
    return group ? group->time->time() : 0.0f;
}

bool UnitModel::anim_is_playing(script::idstring name) const
{
    const AnimationGroup* group = unit_model_group(*this, name);
    return group != nullptr && group->is_playing();
}

bool UnitModel::anim_is_playing_to(script::idstring name) const
{
    const AnimationGroup* group = unit_model_group(*this, name);
    return group != nullptr && group->time->has_target;
}

float UnitModel::anim_playing_to(script::idstring name) const
{
    const AnimationGroup* group = unit_model_group(*this, name);
    // Read without testing has_target, and 0 is also the answer for an unknown group;
    // anim_is_playing_to tells whether a target is set.
    return group ? group->time->target : 0.0f;
}

float UnitModel::anim_playing_speed(script::idstring name) const
{
    const AnimationGroup* group = unit_model_group(*this, name);
    return group ? group->time->speed : 0.0f;
}

float UnitModel::anim_length(script::idstring name) const
{
    const AnimationGroup* group = unit_model_group(*this, name);
    return group ? group->length : 0.0f;
}

std::vector<script::idstring> UnitModel::anim_groups() const
{
    const AnimationGroupMap* groups = animation_group_map();
    return groups != nullptr ? animation_group_names(*groups) : std::vector<script::idstring>{};
}

std::unique_ptr<UnitModel> NullUnitModelLoader::load(const std::string& model_file, const Vector3& position,
                                                     const GQuat& rotation, const std::string& type_name,
                                                     const std::string&)
{
    // Cleared first so that a successful load does not leave the message of an earlier failure
    // behind.
    why_.clear();
    if (model_file.empty()) {
        why_ = "unit type '" + type_name + "' names no scene model";
        return nullptr;
    }
    // The singleton is tested before it is used; without a file system, every named file is
    // reported as not found.
    if (!Singleton<VirtualFileSystem>::exists() || !VirtualFileSystem::instance()->exists(model_file)) {
        why_ = "unit type '" + type_name + "': scene model '" + model_file + "' not found";
        return nullptr;
    }
    return std::make_unique<NullUnitModel>(position, rotation);
}

} // namespace tvx
