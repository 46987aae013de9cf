/*
 * Loads shake definitions and plays them as timed, weighted sums of six values. The database
 * compiles the expressions of all its definitions against one shared context, whose variable "t"
 * is rewritten before each evaluation. Playing a shake copies its envelope settings into a running
 * entry, so later parameter changes touch that entry and not the definition. Stops by id only
 * change the phase; evaluate() does the rest in a fixed order: ramps, phase changes, removal of
 * finished shakes, then the sum.
 */
#include "cameras/camera_shake.h"

#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

const char* const shake_expression_names[6] = {"cx", "cy", "cz", "spin", "tilt", "roll"};
// The order must match the index constants below and the initialiser list in play(), because ramps
// and the script members address parameters by these positions.
const char* const shake_parameter_names[6] = {"sustain",   "attack",    "decay",
                                              "amplitude", "frequency", "offset"};

constexpr int shake_sustain = 0;
constexpr int shake_attack = 1;
constexpr int shake_decay = 2;
constexpr int shake_amplitude = 3;
constexpr int shake_frequency = 4;
constexpr int shake_offset = 5;

} // namespace

// Keeps a plain pointer to the context, which must outlive the definition, including one held only
// by a running shake. "t" has to be defined in the context beforehand, as the database's
// constructor does, or evaluate() sets no time.
CameraShakeDefinition::CameraShakeDefinition(MathExpression& context)
    : context_(&context), time_variable_(context.find_variable("t"))
{}

void CameraShakeDefinition::parse(const XMLNode& element)
{
    element.read_string_parameter(name, "name");
    element.read_float_parameter(frequency, "frequency");
    element.read_float_parameter(move_amplitude, "move_amplitude");
    element.read_float_parameter(rotation_amplitude, "rotation_amplitude");
    element.read_float_parameter(attack, "attack");
    element.read_float_parameter(decay, "decay");
    element.read_float_parameter(sustain, "sustain");
    float amplitude = 0.0f;
    // A common "amplitude" attribute is read last and overrides both separate amplitudes.
    if (element.read_float_parameter(amplitude, "amplitude"))
        move_amplitude = rotation_amplitude = amplitude;
    for (int i = 0; i < 6; ++i) {
        std::string text;
        if (!element.read_string_parameter(text, shake_expression_names[i]))
            continue;
        // Emptied before compiling, so an expression whose compilation throws is left absent
        // instead of keeping its earlier program.
        expressions[i].reset();
        MathExpression::Program program;
        context_->compile(text, element.source_path(), static_cast<int>(element.line()), program);
        expressions[i] = std::move(program);
    }
}

std::array<float, 6> CameraShakeDefinition::evaluate(float t)
{
    if (time_variable_ >= 0)
        context_->values()[time_variable_] = {t * frequency, t * frequency, t * frequency};
    std::array<float, 6> out{};
    for (int i = 0; i < 6; ++i) {
        if (!expressions[i])
            continue;
        const MathExpression::Program& program = *expressions[i];
        // A program without items is a plain constant and is read directly, without running the
        // evaluator.
        const float value = program.items.empty() ? program.constant.x : context_->evaluate_float(program);
        out[i] = value * (i < 3 ? move_amplitude : rotation_amplitude);
    }
    return out;
}

CameraShakeDatabase::CameraShakeDatabase()
{
    context_.define_variable("t", 0.0f, 0.0f, 0.0f);
}

void CameraShakeDatabase::load(const std::string& file_name)
{
    XMLDocument document;
    document.load(file_name);
    parse(document.root());
}

void CameraShakeDatabase::parse(const XMLNode& root)
{
    // Running shakes share their definitions, so dropping them here never
    // leaves a mixer with a deleted definition.
    definitions_.clear();
    for (XMLNode* child : root.children_of(XMLNode::elements)) {
        if (child->name_text() != "shake")
            continue;
        auto definition = std::make_shared<CameraShakeDefinition>(context_);
        definition->parse(*child);
        // Added only after parsing succeeds: if an element throws, the definitions before it stay
        // in the store and the old ones are already gone.
        definitions_.push_back(std::move(definition));
    }
}

std::shared_ptr<CameraShakeDefinition> CameraShakeDatabase::find(const std::string& name) const
{
    for (const auto& definition : definitions_)
        if (definition->name == name)
            return definition;
    return nullptr;
}

CameraShakeMixer::CameraShakeMixer(CameraShakeDatabase* database, Timer* clock)
    : database_(database), clock_(clock)
{}

CameraShakeMixer::~CameraShakeMixer() = default;

void CameraShakeMixer::register_members(script::MemberTable& table)
{
    script::add_member(table, "play", &CameraShakeMixer::play,
                       {script::ScriptValue(1.0f), script::ScriptValue(1.0f), script::ScriptValue(0.0f)});
    script::add_member(table, "stop", &CameraShakeMixer::stop);
    script::add_member(table, "stop_immediately", &CameraShakeMixer::stop_immediately);
    script::add_member(table, "stop_all", &CameraShakeMixer::stop_all);
    script::add_member(table, "set_parameter", &CameraShakeMixer::set_parameter);
    script::add_member(table, "set_parameter_soft", &CameraShakeMixer::set_parameter_soft);
    script::add_member(table, "set_parameter_ramp", &CameraShakeMixer::set_parameter_ramp);
    script::add_member(table, "get_parameter", &CameraShakeMixer::get_parameter);
}

int CameraShakeMixer::parameter_index(const std::string& name)
{
    for (int i = 0; i < 6; ++i)
        if (name == shake_parameter_names[i])
            return i;
    return -1;
}

float CameraShakeMixer::now() const
{
    return clock_ != nullptr ? clock_->time() : 0.0f;
}

// The pointer refers into running_, so it must not be kept across play() or evaluate(), which add
// and erase entries.
CameraShakeMixer::RunningShake* CameraShakeMixer::find(int id)
{
    for (RunningShake& shake : running_)
        if (shake.id == id)
            return &shake;
    return nullptr;
}

void CameraShakeMixer::remove_ramps(int id, int parameter)
{
    std::erase_if(ramps_, [&](const ParameterRamp& r) {
        return r.shake_id == id && (parameter < 0 || r.parameter == parameter);
    });
}

int CameraShakeMixer::play(const std::string& name, float amplitude, float frequency, float offset)
{
    std::shared_ptr<CameraShakeDefinition> definition =
        database_ != nullptr ? database_->find(name) : nullptr;
    if (!definition)
        return -1;
    ++last_id_;
    RunningShake shake;
    shake.definition = std::move(definition);
    shake.id = static_cast<std::int32_t>(last_id_);
    shake.parameters = {shake.definition->sustain,
                        shake.definition->attack,
                        shake.definition->decay,
                        amplitude,
                        frequency,
                        offset};
    shake.start_time = shake.phase_start = now();
    running_.push_back(std::move(shake));
    return static_cast<int>(last_id_);
}

// Starts the decay now, whatever the phase. The shake stays in the list and keeps moving the
// camera until evaluate() finds the decay over; with a decay of 0 that is the next call.
void CameraShakeMixer::stop(int id)
{
    if (RunningShake* shake = find(id)) {
        shake->phase = decay_phase;
        shake->phase_start = now();
    }
}

void CameraShakeMixer::stop_immediately(int id)
{
    // Only marked here; the next evaluate() erases the shake and its ramps before summing, so it
    // adds nothing more.
    if (RunningShake* shake = find(id))
        shake->phase = finished_phase;
}

void CameraShakeMixer::stop_all()
{
    running_.clear();
    ramps_.clear();
}

void CameraShakeMixer::set_parameter(int id, const std::string& name, float value)
{
    const int index = parameter_index(name);
    if (index < 0)
        return;
    // A ramp still running on this parameter would overwrite the new value at the next evaluate().
    remove_ramps(id, index);
    if (RunningShake* shake = find(id))
        shake->parameters[index] = value;
}

void CameraShakeMixer::set_parameter_soft(int id, const std::string& name, float value, float factor)
{
    const int index = parameter_index(name);
    if (index < 0)
        return;
    const float current = get_parameter(id, name);
    remove_ramps(id, index);
    // Moves the value part of the way: from 2 towards 4 with factor 0.25 gives 2.5. Factor 1 sets
    // the value outright and 0 keeps the current one.
    if (RunningShake* shake = find(id))
        shake->parameters[index] = current * (1.0f - factor) + value * factor;
}

void CameraShakeMixer::set_parameter_ramp(int id, const std::string& name, float from, float to,
                                          float duration)
{
    const int index = parameter_index(name);
    if (index < 0)
        return;
    const float start = now();
    // Replacing a ramp in place keeps at most one per shake and parameter. The parameter itself
    // changes only at the next evaluate().
    for (ParameterRamp& ramp : ramps_) {
        if (ramp.shake_id == id && ramp.parameter == index) {
            ramp = {id, index, from, to, start, duration};
            return;
        }
    }
    ramps_.push_back({id, index, from, to, start, duration});
}

float CameraShakeMixer::get_parameter(int id, const std::string& name)
{
    const int index = parameter_index(name);
    RunningShake* shake = find(id);
    if (index < 0 || shake == nullptr)
        return 0.0f;
    return shake->parameters[index];
}

std::array<float, 6> CameraShakeMixer::evaluate()
{
    const float t_now = now();

    // Ramps go first so that the phase checks below see this frame's attack, sustain and decay.
    for (std::size_t i = 0; i < ramps_.size();) {
        const ParameterRamp ramp = ramps_[i];
        RunningShake* shake = find(ramp.shake_id);
        // A ramp without length (or one that has run out) ends on its to
        // value at once; dividing by its zero duration would give NaN.
        if (!(ramp.duration > 0.0f) || ramp.start_time + ramp.duration < t_now) {
            if (shake != nullptr)
                shake->parameters[ramp.parameter] = ramp.to;
            ramps_.erase(ramps_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (shake != nullptr) {
            // A ramp from 0 to 2 that started at 10 and lasts 4 gives f = 0.25 and the value 0.5
            // at time 11.
            const float f = (t_now - ramp.start_time) / ramp.duration;
            shake->parameters[ramp.parameter] = (1.0f - f) * ramp.from + f * ramp.to;
        }
        ++i;
    }

    // The checks run in phase order without else, so one call can pass through several phases:
    // with attack, sustain and decay all 0 the shake finishes before it is ever summed. A negative
    // sustain holds until the shake is stopped.
    for (RunningShake& shake : running_) {
        const float attack = shake.parameters[shake_attack];
        const float sustain = shake.parameters[shake_sustain];
        const float decay = shake.parameters[shake_decay];
        if (shake.phase == attack_phase && (attack == 0.0f || t_now - shake.phase_start >= attack)) {
            shake.phase = sustain_phase;
            shake.phase_start = t_now;
        }
        if (shake.phase == sustain_phase && sustain >= 0.0f &&
            (sustain == 0.0f || t_now - shake.phase_start >= sustain)) {
            shake.phase = decay_phase;
            shake.phase_start = t_now;
        }
        if (shake.phase == decay_phase && (decay == 0.0f || t_now - shake.phase_start >= decay))
            shake.phase = finished_phase;
    }

    for (std::size_t i = 0; i < running_.size();) {
        if (running_[i].phase == finished_phase) {
            // The ramps go before the erase, because afterwards index i refers to the next shake.
            remove_ramps(running_[i].id, -1);
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }

    std::array<float, 6> sum{};
    for (RunningShake& shake : running_) {
        const float elapsed = t_now - shake.phase_start;
        // Rises from 0 to 1 in the attack, holds 1 in the sustain and falls back to 0 in the
        // decay: 1 into a decay of 4 gives 0.75. The phase checks above have already moved on
        // shakes with a zero attack or decay, so neither division has a zero divisor.
        float envelope = 1.0f;
        if (shake.phase == attack_phase)
            envelope = elapsed / shake.parameters[shake_attack];
        else if (shake.phase == decay_phase)
            envelope = 1.0f - elapsed / shake.parameters[shake_decay];
        // Counts from the start of the shake, not of the phase, so the motion runs on across phase
        // changes. Start 10, now 12, offset 0.5 and frequency 2 give t = 5, which the definition
        // then multiplies by its own frequency.
        const float t =
            (t_now - shake.start_time + shake.parameters[shake_offset]) * shake.parameters[shake_frequency];
        const std::array<float, 6> values = shake.definition->evaluate(t);
        for (int k = 0; k < 6; ++k)
            sum[k] += values[k] * envelope * shake.parameters[shake_amplitude];
    }
    return sum;
}

} // namespace tvx
