// The physics-effect manager: reading the definition files, playing,
// stopping and stepping live effects.
#include "physics_effects/physic_effect_manager.h"

#include "physics/physic.h"
#include "physics_effects/physic_effect_body_measures.h"
#include "physics_effects/physic_effect_definitions.h"
#include "platform/physics/dynamics_world.h"
#include "scene/debug_options.h"
#include "scene/object3d.h"
#include "script/class_string.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace tvx::physics_effects {

using script::ScriptValue;

// The order must match enum Variable, because the constructor registers variable_names[v] and
// keeps the resulting table slot in index_[v]. A name out of place would make formulas read
// another variable's value, and a missing one would leave a null pointer at the end of the array.
const char* const variable_names[variable_count] = {
    "unit",           "unit_up",      "unit_forward", "unit_right", "source",         "source_up",
    "source_forward", "source_right", "target",       "target_up",  "target_forward", "target_right",
    "param1",         "param2",       "param3",       "param4",     "param5",         "t",
    "velocity",       "mass",         "volume",       "area"};

namespace {

// Gives null both for a value without a type and for a failed class cast, so callers use it as a
// type test as well as a conversion. The cast goes through the value's own type, as the payload is
// untyped.
template <class T> T* physic_effect_cast(const ScriptValue& value)
{
    if (value.is_void() || value.type() == nullptr)
        return nullptr;
    return static_cast<T*>(value.type()->cast_to_class_id(value.payload(), T::script_class_id));
}

bool physic_effect_is_number(const ScriptValue& value)
{
    return script::ClassNumber::is(value);
}

} // namespace

// --- Sources and parameters --------------------------------------------------

Vector3 base_position(const Unit& unit)
{
    return unit.local_matrix().translation();
}

GQuat base_rotation(const Unit& unit)
{
    return unit.local_rotation();
}

// Resolved again at each call instead of being kept as a pointer, because the unit may be deleted
// between two steps.
Unit* EffectSource::unit_ptr() const
{
    return physic_effect_cast<Unit>(unit);
}

Object3D* EffectSource::object_ptr() const
{
    return physic_effect_cast<Object3D>(object);
}

Body* EffectSource::body_ptr() const
{
    return physic_effect_cast<Body>(body);
}

Matrix4 EffectSource::transform() const
{
    if (Object3D* o = object_ptr())
        return o->world;
    Matrix4 m = Matrix4::identity();
    // Builds the matrix from the unit's rotation and position alone. If a unit was all the source
    // held and it no longer resolves, the later tests fail too and the result is the identity,
    // which is the world origin.
    if (Unit* u = unit_ptr()) {
        m.set_rotation_translation(base_rotation(*u), base_position(*u));
        return m;
    }
    if (Body* b = body_ptr())
        return b->transform();
    if (has_position)
        m.set_translation(position);
    return m;
}

// Worked out at each call, so a parameter given as a unit or object follows it as it moves. When
// neither resolves, the stored value is the answer.
Vector3 EffectParameter::position() const
{
    if (Object3D* o = physic_effect_cast<Object3D>(object))
        return o->world.translation();
    if (Unit* u = physic_effect_cast<Unit>(unit))
        return base_position(*u);
    return value;
}

EffectParameter PhysicEffectManager::to_parameter(const ScriptValue& value) const
{
    EffectParameter p;
    if (physic_effect_is_number(value)) {
        const float n = value.to_number();
        // A number fills all three components, so 3 becomes {3, 3, 3}. It then reads as 3 through
        // evaluate_float, which takes x, and in each component of a vector formula.
        p.value = {n, n, n};
    } else if (script::ClassVector3::is(value)) {
        p.value = script::value_cast<Vector3>(value);
    } else if (physic_effect_cast<Unit>(value) != nullptr) {
        p.unit = value;
    } else if (value.is_void() || physic_effect_cast<Object3D>(value) != nullptr) {
        // A void value is accepted and kept as an object that resolves to nothing, so position()
        // falls back to the parameter's default value.
        p.object = value;
    } else {
        throw script::TSError("Value is not of type <Object3D> it is of type " + value.type_name());
    }
    return p;
}

// Writes one slot and grows the list when needed. Storing index 3 in an empty list makes four
// entries, with 0 to 2 left at their defaults. The upper bound keeps a stray index from growing
// the list without limit.
void PhysicEffectManager::store_parameter(std::vector<EffectParameter>& list, std::int32_t index,
                                          EffectParameter p)
{
    if (index < 0 || index > max_parameter_index)
        return;
    const auto i = static_cast<std::size_t>(index);
    if (i >= list.size())
        list.resize(i + 1);
    list[i] = std::move(p);
}

// --- The manager -------------------------------------------------------------

PhysicEffectManager::PhysicEffectManager(World* world, std::function<double()> clock,
                                         DebugOptions* debug_options)
    : world_(world), clock_(std::move(clock)), debug_options_(debug_options)
{
    // With no clock, time stands at 0. Elapsed time is then 0 as well, so targets with a positive
    // start time stay pending and no effect runs out by its duration.
    if (!clock_)
        clock_ = [] { return 0.0; };
    // The slot comes from the expression table and need not equal v, which is why set_variable and
    // variable go through index_.
    for (int v = 0; v < variable_count; ++v)
        index_[v] = expression_.define_variable(variable_names[v], 0.0f, 0.0f, 0.0f);
    if (debug_options_ != nullptr)
        debug_options_->register_command("pe", "control physics effects");
}

PhysicEffectManager::~PhysicEffectManager()
{
    // Members are destroyed in reverse order of declaration, so live_ would outlast the
    // definitions its effects point at. Emptying it here avoids that.
    stop_all();
    if (debug_options_ != nullptr)
        debug_options_->unregister_command("pe");
}

Vector3 PhysicEffectManager::evaluate(const Expression& e)
{
    // A program without items stands for its constant, so the evaluator is not needed. An
    // attribute with empty text takes this path too.
    if (e.program.items.empty())
        return e.program.constant;
    return expression_.evaluate_vector3(e.program);
}

// Takes the element's own attribute first, then the default text. With neither, e is left
// untouched. Only an attribute found in the element sets e.present, so a loader can tell a written
// value from a default.
void PhysicEffectManager::compile(const XMLNode& element, const char* attribute, const char* default_text,
                                  Expression& e)
{
    std::string text;
    if (element.has_parameter(XMLKey(attribute))) {
        text = element.parameter(XMLKey(attribute)).str();
        e.present = true;
    } else if (default_text != nullptr) {
        text = default_text;
    } else {
        return;
    }
    // Cleared before the empty-text test, so that empty text gives an empty program and not the
    // one compiled earlier.
    e.program = {};
    if (text.empty())
        return;
    // The compiler names the file and the line; the attribute is added.
    try {
        expression_.compile(text, reading_file_, static_cast<int>(element.line()), e.program);
    } catch (const std::exception& error) {
        throw ErrorWithCStack(std::string("attribute ") + attribute + ": " + error.what());
    }
}

void PhysicEffectManager::note_problem(const XMLNode& element, const std::string& text)
{
    const std::string where =
        line_place(reading_file_.empty() ? std::string_view("(physics effects)") : reading_file_,
                   element.line(), LineForm::bracket);
    // Builds the element as it would look in the file, for example <force name="lift">, and leaves
    // the name out when the element has none.
    std::string name = "<" + element.name_text();
    if (element.has_parameter(XMLKey("name")))
        name += " name=\"" + element.parameter(XMLKey("name")).str() + "\"";
    problems_.push_back(where + ": " + name + ">: " + text);
}

void PhysicEffectManager::load_definitions(VirtualFileSystem* files, const std::string& folder)
{
    // An error thrown by one file leaves the files after it unread, while definitions stored
    // before the error stay usable.
    for (const std::string& path : definition_files_in(files, folder, "p_*.xml"))
        load_file(path);
}

void PhysicEffectManager::load_file(const std::string& path)
{
    XMLDocument document;
    if (!load_xml_noting_problems(document, path, problems_))
        return;
    load_root(document.root(), path);
}

void PhysicEffectManager::load_root(const XMLNode& root, const std::string& file)
{
    reading_file_ = file;
    // Only the name lookups are emptied, so each file sees just its own actions and shapes and two
    // files may use the same names. The objects stay alive in actions_ and shapes_, where effects
    // of earlier files still point at them.
    actions_by_name_.clear();
    shapes_by_name_.clear();
    try {
        for (XMLNode* child : root.children_of(XMLNode::elements))
            load_element(*child);
    } catch (...) {
        // Without this, a problem noted later outside any file would be blamed on the file that
        // failed.
        reading_file_.clear();
        throw;
    }
    reading_file_.clear();
}

void PhysicEffectManager::load_element(const XMLNode& element)
{
    // An expression that does not compile stops the reading with the
    // compiler's error, which names the file and the line.
    const std::string& kind = element.name_text();
    if (kind == "effect") {
        auto effect = std::make_unique<Effect>();
        effect->load(element, *this, actions_by_name_, shapes_by_name_);
        // The raw pointer stays valid after the move below, since only the unique_ptr moves. When
        // a name is defined twice, lookups by name find the later effect.
        effects_by_name_[effect->name] = effect.get();
        // The id is the effect's index in effects_, so it must be taken before push_back. If
        // "fire" is loaded as 0 and again as 1, effect_id gives 1, while effect_name(0) still
        // answers "fire".
        effect_ids_by_name_[effect->name] = static_cast<std::int32_t>(effects_.size());
        effects_.push_back(std::move(effect));
        return;
    }
    // The factory returns null for a name that is no action, and the element is then tried as a
    // shape before it counts as unknown.
    if (std::unique_ptr<Action> action = make_physic_action(kind)) {
        if (!action->load(element, *this))
            return;
        // A repeated action name redirects only the effects read after it. Earlier effects keep
        // the action they were bound to, which actions_ still owns.
        actions_by_name_[action->name] = action.get();
        actions_.push_back(std::move(action));
        return;
    }
    if (std::unique_ptr<Shape> shape = make_physic_shape(kind)) {
        if (!shape->load(element, *this))
            return;
        shapes_by_name_[shape->name] = shape.get();
        shapes_.push_back(std::move(shape));
        return;
    }
    note_problem(element, "unknown element; ignored");
}

void PhysicEffectManager::unload_definitions()
{
    // Live effects point at the definitions.
    stop_all();
    actions_by_name_.clear();
    shapes_by_name_.clear();
    effects_by_name_.clear();
    effect_ids_by_name_.clear();
    // Effects go before the shapes and actions their targets point at. The noted problems and the
    // live id counter are kept, so ids stay unique across a reload.
    effects_.clear();
    shapes_.clear();
    actions_.clear();
}

// This is the id of a definition, counted from 0. The live ids that play returns are a separate
// series.
std::int32_t PhysicEffectManager::effect_id(script::idstring name) const
{
    auto it = effect_ids_by_name_.find(name);
    return it == effect_ids_by_name_.end() ? -1 : it->second;
}

script::idstring PhysicEffectManager::effect_name(std::int32_t id) const
{
    if (id < 0 || static_cast<std::size_t>(id) >= effects_.size())
        return {};
    return effects_[static_cast<std::size_t>(id)]->name;
}

// --- Live effects ------------------------------------------------------------

std::int32_t PhysicEffectManager::play(const script::ScriptValueVector& args)
{
    if (args.size() < 2)
        return -1;
    auto found = effects_by_name_.find(script::idstring(args[0].to_string()));
    // Tested before the source and parameters are converted, so an unknown name gives -1 even when
    // those values are of the wrong kind.
    if (found == effects_by_name_.end())
        return -1;
    EffectSource source;
    const ScriptValue& from = args[1];
    if (physic_effect_cast<Unit>(from) != nullptr) {
        source.unit = from;
    } else if (physic_effect_cast<Object3D>(from) != nullptr) {
        source.object = from;
    } else if (physic_effect_cast<Body>(from) != nullptr) {
        source.body = from;
    } else if (script::ClassVector3::is(from)) {
        source.position = script::value_cast<Vector3>(from);
        source.has_position = true;
    } else {
        throw script::TSError("Value is not of type <vector3>, it is of type" + from.type_name());
    }
    std::vector<EffectParameter> parameters;
    // Arguments from the third on become parameters 0, 1 and so on, which formulas read as param1,
    // param2. All are converted before spawn, so a throw leaves nothing started.
    for (std::size_t i = 2; i < args.size(); ++i)
        parameters.push_back(to_parameter(args[i]));
    return spawn(*found->second, source, parameters);
}

std::int32_t PhysicEffectManager::play(script::idstring name, const EffectSource& source,
                                       const std::vector<EffectParameter>& parameters)
{
    auto found = effects_by_name_.find(name);
    if (found == effects_by_name_.end())
        return -1;
    return spawn(*found->second, source, parameters);
}

std::int32_t PhysicEffectManager::spawn(Effect& effect, const EffectSource& source,
                                        const std::vector<EffectParameter>& parameters)
{
    auto live = std::make_unique<LiveEffect>();
    // Incremented before use, so the first id is 1 and cannot be confused with the -1 of a failed
    // play.
    live->id = ++id_counter_;
    live->effect = &effect;
    live->start = now();
    // These are raw pointers into the definition, so an effect definition must outlive each live
    // effect made from it.
    for (const auto& target : effect.targets)
        live->pending.push_back(target.get());
    // The live effect gets its own copy of the defaults, and the values given at play then replace
    // them by position. With three defaults and one value given, only parameter 0 changes.
    live->parameters = effect.default_parameters;
    live->source = source;
    for (std::size_t i = 0; i < parameters.size(); ++i)
        store_parameter(live->parameters, static_cast<std::int32_t>(i), parameters[i]);
    // Read before the move, after which live is null.
    const std::int32_t id = live->id;
    live_.push_back(std::move(live));
    return id;
}

void PhysicEffectManager::set_parameter(script::idstring name, std::int32_t index, const ScriptValue& value)
{
    // Converted before the name is looked up, so a value of the wrong kind throws even when no
    // such effect exists.
    const EffectParameter p = to_parameter(value);
    auto found = effects_by_name_.find(name);
    if (found == effects_by_name_.end())
        return;
    // Changes the defaults for later plays as well as the copies held by effects already playing.
    store_parameter(found->second->default_parameters, index, p);
    for (auto& live : live_)
        if (live->effect == found->second)
            store_parameter(live->parameters, index, p);
}

// Changes only this live effect and leaves the definition's defaults alone. Ids are unique, so the
// search ends at the first match.
void PhysicEffectManager::set_parameter_id(std::int32_t id, std::int32_t index, const ScriptValue& value)
{
    const EffectParameter p = to_parameter(value);
    for (auto& live : live_)
        if (live->id == id) {
            store_parameter(live->parameters, index, p);
            return;
        }
}

// An effect counts as playing from play until it is stopped or an update removes it, even while
// all its targets are still pending.
bool PhysicEffectManager::is_playing(script::idstring name) const
{
    auto found = effects_by_name_.find(name);
    if (found == effects_by_name_.end())
        return false;
    return std::any_of(live_.begin(), live_.end(), [&](const auto& l) { return l->effect == found->second; });
}

bool PhysicEffectManager::is_playing_id(std::int32_t id) const
{
    return std::any_of(live_.begin(), live_.end(), [&](const auto& l) { return l->id == id; });
}

void PhysicEffectManager::stop(script::idstring name)
{
    auto found = effects_by_name_.find(name);
    if (found == effects_by_name_.end())
        return;
    std::erase_if(live_, [&](const auto& l) { return l->effect == found->second; });
}

void PhysicEffectManager::stop_id(std::int32_t id)
{
    auto it = std::find_if(live_.begin(), live_.end(), [&](const auto& l) { return l->id == id; });
    if (it != live_.end())
        live_.erase(it);
}

// Ends effects played from the unit itself or from one of its bodies. The body is looked at only
// when the source has no unit that resolves.
void PhysicEffectManager::remove_unit(Unit* unit)
{
    if (unit == nullptr)
        return;
    std::erase_if(live_, [&](const auto& l) {
        if (Unit* u = l->source.unit_ptr())
            return u == unit;
        Body* b = l->source.body_ptr();
        return b != nullptr && b->unit() == unit;
    });
}

void PhysicEffectManager::stop_all()
{
    live_.clear();
}

std::size_t PhysicEffectManager::live_count() const
{
    return live_.size();
}

void PhysicEffectManager::update(float step)
{
    // Kept so that actions can read the length of the current step through step_length().
    step_length_ = step;
    const float t = now();
    std::erase_if(live_, [&](const auto& l) {
        const float d = evaluate_float(l->effect->duration);
        // A duration of 0 or less means no time limit. The comparison is strict: an effect started
        // at 10 with duration 2 still acts at exactly 12 and goes at the first update after that.
        if (d > 0.0f && t - l->start > d)
            return true;
        // An effect with nothing waiting and nothing running is done. One defined without targets
        // therefore ends at its first update.
        return l->pending.empty() && l->running.empty();
    });
    // Targets started or applied may not play or stop effects (no script
    // runs inside a step), so the list stays as it is during the pass.
    for (std::size_t i = 0; i < live_.size(); ++i) {
        LiveEffect& live = *live_[i];
        const float elapsed = t - live.start;
        for (auto it = live.pending.begin(); it != live.pending.end();) {
            const float at = evaluate_float((*it)->at);
            // Moves each target that is due from pending to running. With a start time of 0.5, an
            // effect begun at 10 starts that target at the first update where t is at least 10.5.
            // The instance is given t, the time of this step, not the exact due time.
            if (elapsed >= at) {
                live.running.push_back((*it)->create_instance(live.source, t));
                it = live.pending.erase(it);
            } else {
                ++it;
            }
        }
        // Checked after new targets start and before any is applied, so a target that finishes
        // while being applied stays listed until the next update.
        std::erase_if(live.running, [&](const auto& r) { return r->finished(*this); });
        if (live.running.empty())
            continue;
        if (Unit* u = live.source.unit_ptr()) {
            // Rows 0, 1 and 2 of the rotation are the right, forward and up axes.
            const Matrix4 m = base_rotation(*u).to_matrix();
            set_variable(var_unit, base_position(*u));
            set_variable(var_unit_up, m.row(2));
            set_variable(var_unit_forward, m.row(1));
            set_variable(var_unit_right, m.row(0));
        }
        // Only the first five parameters have a variable, so those stored at index 5 and above do
        // not reach formulas. The addition relies on var_param1 to var_param5 being consecutive.
        // Positions are read anew each step, so moving units and objects are followed.
        for (std::size_t p = 0; p < live.parameters.size() && p < 5; ++p)
            set_variable(static_cast<Variable>(var_param1 + static_cast<int>(p)),
                         live.parameters[p].position());
        // All live effects share one variable table, so this effect must be applied before the
        // loop writes the next effect's values over its own.
        for (auto& running : live.running)
            running->apply(*this);
    }
}

// Overwrites the shared target variables, so it has to run before any formula that reads them is
// evaluated for this unit. Mass, volume and area are numbers and fill all three components.
void PhysicEffectManager::assign_target(Unit& unit)
{
    const Matrix4 m = base_rotation(unit).to_matrix();
    set_variable(var_target, base_position(unit));
    set_variable(var_target_up, m.row(2));
    set_variable(var_target_forward, m.row(1));
    set_variable(var_target_right, m.row(0));
    set_variable(var_velocity, unit.velocity());
    set_variable(var_mass, unit.mass());
    set_variable(var_volume, unit.volume());
    set_variable(var_area, unit.area());
}

void PhysicEffectManager::assign_target(Body& body)
{
    const Matrix4 m = body.transform();
    set_variable(var_target, m.translation());
    set_variable(var_target_up, m.row(2));
    set_variable(var_target_forward, m.row(1));
    set_variable(var_target_right, m.row(0));
    set_variable(var_velocity, body.velocity());
    set_variable(var_mass, body.mass());
    // A body without a rigid body or shape gets volume and area 0, so values left by the previous
    // target are not reused.
    const plat::physics::Shape* shape = body.rigid_body() != nullptr ? body.rigid_body()->shape() : nullptr;
    set_variable(var_volume, shape != nullptr ? shape_volume(*shape) : 0.0f);
    set_variable(var_area, shape != nullptr ? shape_area(*shape) : 0.0f);
}

} // namespace tvx::physics_effects
