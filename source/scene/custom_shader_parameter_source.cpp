/*
 * Holds named shader variables in one list per value type, next to a map from name to kind that
 * lets scripts set and get them without knowing the type. It also runs a clock over a Timer, which
 * shaders can read as the float variable "time". The clock stores a base time and the timer
 * reading it belongs to, and works out the current time on demand; play, pause, stop and set_time
 * first bring that pair up to date. Copying and cloning duplicate the lists, then point the time
 * entry back at the object's own clock.
 */
#include "scene/custom_shader_parameter_source.h"

#include "scene/clone_manager.h"
#include "script/member_factory.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"

namespace tvx {

using script::idstring;

namespace {

const idstring& time_name()
{
    static const idstring name("time");
    return name;
}

template <class T>
CustomShaderVariable<T>* find_variable(const CustomShaderParameterSource::List<T>& list, idstring name)
{
    if (!list)
        return nullptr;
    for (const auto& entry : *list)
        if (entry.name == name)
            return entry.variable;
    return nullptr;
}

template <class T>
void add_to(CustomShaderParameterSource::List<T>& list, idstring name, CustomShaderVariable<T>* variable)
{
    // A list is allocated by its first add, so a null list means that no variable of this type was
    // added.
    if (!list)
        list = std::make_unique<std::vector<CustomShaderParameterSource::Entry<T>>>();
    for (auto& entry : *list)
        if (entry.name == name) {
            // Replacing in place keeps names unique within a list, so the first match in
            // find_variable is the only one.
            entry.variable = variable;
            return;
        }
    list->push_back({name, variable});
}

template <class T>
void copy_list(CustomShaderParameterSource::List<T>& to, const CustomShaderParameterSource::List<T>& from,
               bool deep)
{
    if (!from) {
        to.reset();
        return;
    }
    // A list copied onto itself already holds the right entries.
    if (to.get() == from.get())
        return;
    auto copy = std::make_unique<std::vector<CustomShaderParameterSource::Entry<T>>>();
    for (const auto& entry : *from) {
        CustomShaderVariable<T>* variable = entry.variable;
        // A shallow copy shares the variables. A deep copy takes a clone only if it has the same
        // value type, and otherwise keeps sharing the original, so an entry is never lost.
        if (deep && variable != nullptr)
            if (auto* cloned = dynamic_cast<CustomShaderVariable<T>*>(variable->clone()))
                variable = cloned;
        copy->push_back({entry.name, variable});
    }
    to = std::move(copy);
}

// Time variables belong to their source and are never cloned: they are
// left out here and re-pointed by the copy.
template <class T> bool is_time_variable(CustomShaderVariable<T>* variable)
{
    return dynamic_cast<CustomShaderParameterSource::TimeVariable*>(variable) != nullptr;
}

template <class T> void collect_list(const CustomShaderParameterSource::List<T>& list, DependentSet& set)
{
    if (list)
        for (const auto& entry : *list)
            if (entry.variable != nullptr && !is_time_variable(entry.variable))
                set.add(entry.variable);
}

template <class T> void patch_list(CustomShaderParameterSource::List<T>& list, const CloneMapping& mapping)
{
    if (list)
        for (auto& entry : *list)
            if (!is_time_variable(entry.variable))
                mapping.patch(entry.variable);
}

} // namespace

const std::vector<Vector3>& CustomSP::vector3_array(idstring) const
{
    // Static, because the caller receives a reference that must outlive this call.
    static const std::vector<Vector3> none;
    return none;
}

const std::vector<Matrix4>& CustomSP::matrix4_array(idstring) const
{
    static const std::vector<Matrix4> none;
    return none;
}

const std::vector<float>& CustomSP::float_array(idstring) const
{
    static const std::vector<float> none;
    return none;
}

float CustomSP::float_value(idstring) const
{
    return 0.0f;
}

const Vector3& CustomSP::vector3_value(idstring) const
{
    static const Vector3 zero{};
    return zero;
}

const Matrix4& CustomSP::matrix4_value(idstring) const
{
    return Matrix4::identity();
}

Texture* CustomSP::texture_value(idstring) const
{
    return nullptr;
}

std::uint32_t CustomSP::word_value(idstring) const
{
    return 0;
}

float CustomShaderParameterSource::TimeVariable::value() const
{
    // Asks the owner at each read, so the variable follows the clock without being updated, and
    // owner_ must point at a live source.
    return owner_->time();
}

CustomShaderParameterSource::CustomShaderParameterSource(Timer* timer)
    : timer_(timer != nullptr ? timer : &TimerManager::instance()->game())
{
    // Registers the clock like any other float, so float_value and get_variable need no special
    // case for it.
    add_float_variable(time_name(), &time_variable_);
}

// Makes a deep copy with a fresh script binding. The final add guarantees a "time" entry bound to
// this object's clock, even if the other source had put a different variable under that name.
CustomShaderParameterSource::CustomShaderParameterSource(const CustomShaderParameterSource& other)
    : PersistentObject(other.name), CustomSP(), ScriptBound(), timer_(other.timer_)
{
    assign(other, true);
    add_float_variable(time_name(), &time_variable_);
}

CustomShaderParameterSource::~CustomShaderParameterSource() = default;

void CustomShaderParameterSource::assign(const CustomShaderParameterSource& other, bool deep)
{
    name = other.name;
    // last_reading_ is a reading of this very timer, so the two must be copied together, or the
    // next elapsed time would be measured against the wrong clock.
    timer_ = other.timer_;
    last_reading_ = other.last_reading_;
    time_ = other.time_;
    speed_ = other.speed_;
    paused_ = other.paused_;
    has_target_ = other.has_target_;
    target_ = other.target_;
    // On self-assignment the lists are already right, and a deep copy would needlessly replace the
    // variables by clones.
    if (&other == this)
        return;
    kinds_ = other.kinds_;
    copy_list(vector3s_, other.vector3s_, deep);
    copy_list(floats_, other.floats_, deep);
    copy_list(matrix4s_, other.matrix4s_, deep);
    // The time variable always belongs to its own source.
    readd_time_variable();
}

// Finds entries by type rather than by name, so a time variable taken over from another source is
// caught under any name. Left alone, it would show the other source's time and dangle once that
// source is destroyed.
void CustomShaderParameterSource::readd_time_variable()
{
    if (floats_)
        for (auto& entry : *floats_)
            if (dynamic_cast<TimeVariable*>(entry.variable) != nullptr)
                entry.variable = &time_variable_;
}

void CustomShaderParameterSource::add_float_variable(idstring name, CustomShaderVariable<float>* variable)
{
    add_to(floats_, name, variable);
    // A name has one kind, set by the last add. Adding it later with another type redirects
    // set_variable and get_variable to the new list, while the old entry stays readable through
    // its typed getter.
    kinds_[name] = kind_float;
}

void CustomShaderParameterSource::add_vector3_variable(idstring name,
                                                       CustomShaderVariable<const Vector3&>* variable)
{
    add_to(vector3s_, name, variable);
    kinds_[name] = kind_vector3;
}

void CustomShaderParameterSource::add_matrix4_variable(idstring name,
                                                       CustomShaderVariable<const Matrix4&>* variable)
{
    add_to(matrix4s_, name, variable);
    kinds_[name] = kind_matrix4;
}

void CustomShaderParameterSource::set_variable(idstring name, const script::ScriptValue& value)
{
    // An unknown name is ignored. Converting the script value is left to the variable itself.
    switch (variable_kind(name)) {
    case kind_float:
        if (auto* variable = find_variable(floats_, name))
            variable->set_value(value);
        break;
    case kind_vector3:
        if (auto* variable = find_variable(vector3s_, name))
            variable->set_value(value);
        break;
    case kind_matrix4:
        if (auto* variable = find_variable(matrix4s_, name))
            variable->set_value(value);
        break;
    default:
        break;
    }
}

float CustomShaderParameterSource::float_value(idstring name) const
{
    // Searches the float list directly, without consulting kinds_; a missing name or a null
    // variable gives 0.
    auto* variable = find_variable(floats_, name);
    return variable ? variable->value() : 0.0f;
}

const Vector3& CustomShaderParameterSource::vector3_value(idstring name) const
{
    auto* variable = find_variable(vector3s_, name);
    // The fallback is the base class's static zero, so the returned reference stays valid.
    return variable ? variable->value() : CustomSP::vector3_value(name);
}

const Matrix4& CustomShaderParameterSource::matrix4_value(idstring name) const
{
    auto* variable = find_variable(matrix4s_, name);
    return variable ? variable->value() : CustomSP::matrix4_value(name);
}

std::uint32_t CustomShaderParameterSource::variable_kind(idstring name) const
{
    auto found = kinds_.find(name);
    return found == kinds_.end() ? kind_absent : found->second;
}

float CustomShaderParameterSource::timer_now() const
{
    return timer_ ? static_cast<float>(timer_->exact_time()) : 0.0f;
}

float CustomShaderParameterSource::time() const
{
    if (paused_)
        return time_;
    // With last_reading_ 10, time_ 3 and speed_ 0.5, a timer at 12 gives (12 - 10) * 0.5 + 3 = 4.
    // A negative speed runs backwards.
    return (timer_now() - last_reading_) * speed_ + time_;
}

// Folds the time elapsed so far into time_ and restarts measuring from now. time() must run before
// last_reading_ moves, or the elapsed part would be lost. While paused, time_ stays and only the
// reading advances, so the pause is not counted after resuming. Any pending target is dropped.
void CustomShaderParameterSource::update_time()
{
    const float now = timer_now();
    time_ = time();
    last_reading_ = now;
    has_target_ = false;
}

void CustomShaderParameterSource::set_time(float value)
{
    update_time();
    // Set after update_time, which would otherwise add the elapsed time to the new value. Speed
    // and paused state are kept.
    time_ = value;
}

void CustomShaderParameterSource::play(float speed)
{
    // Must come first, while the old speed and paused state still hold. Going from speed 1 to 3
    // after 2 units, it books 2; with the new speed already set it would book 6.
    update_time();
    paused_ = false;
    speed_ = speed;
}

void CustomShaderParameterSource::pause()
{
    // Once paused_ is set, time() returns the stored value, so the elapsed part has to be booked
    // before.
    update_time();
    paused_ = true;
}

void CustomShaderParameterSource::stop()
{
    update_time();
    paused_ = true;
    // Cleared last because update_time writes time_.
    time_ = 0.0f;
}

void CustomShaderParameterSource::collect_variables(DependentSet& set)
{
    collect_list(vector3s_, set);
    collect_list(floats_, set);
    collect_list(matrix4s_, set);
}

void CustomShaderParameterSource::patch_variables(const CloneMapping& mapping)
{
    patch_list(vector3s_, mapping);
    patch_list(floats_, mapping);
    patch_list(matrix4s_, mapping);
}

void CustomShaderParameterSource::collect_clone_dependencies(DependentSet& set)
{
    collect_variables(set);
}

void CustomShaderParameterSource::patch_clone_references(const CloneMapping& mapping)
{
    patch_variables(mapping);
    // Patching skips time variables, so an entry still naming another source's clock is redirected
    // here.
    readd_time_variable();
}

} // namespace tvx

namespace tvx {

script::ScriptInterface* CustomShaderParameterSource::cast(std::uint32_t id)
{
    // Ids known to the object's own type chain are answered here, and the rest go to the script
    // helper.
    if (static_cast<const CustomShaderParameterSource*>(this)->is_a(id))
        return this;
    return script::LibraryHelper::cast(id);
}

script::ScriptValue CustomShaderParameterSource::get_variable(script::idstring name) const
{
    // These case numbers must agree with the kind constants stored by the add functions.
    switch (variable_kind(name)) {
    case 0:
        return script::ScriptValue(float_value(name));
    case 1:
        return script::ClassVector3::make_value(vector3_value(name));
    case 2: {
        GQuat rotation;
        // Scripts receive only a rotation, as a quaternion; a translation in the matrix is not
        // passed on.
        rotation.set_from_matrix(matrix4_value(name));
        return script::ClassQuaternion::make_value(rotation);
    }
    default:
        return script::ScriptValue();
    }
}

void CustomShaderParameterSource::register_members(script::MemberTable& table)
{
    using Source = CustomShaderParameterSource;
    // Assigning time from a script goes through set_time, so it also restarts the measuring and
    // drops a pending target.
    script::add_member(table, "time", &Source::time, &Source::set_time);
    script::add_member(table, "play", &Source::play);
    script::add_member(table, "pause", &Source::pause);
    script::add_member(table, "stop", &Source::stop);
    script::add_member(table, "is_playing", &Source::is_playing);
    script::add_member(table, "set_variable", &Source::set_variable);
    script::add_member(table, "get_variable", &Source::get_variable);
}

} // namespace tvx
