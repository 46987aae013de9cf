/*
 * Limits how far one update may carry a point towards a proposed one. Each record holds its own
 * compiled lerp and max_distance programs, but they are evaluated in one shared context whose
 * variable d is rewritten first. Both apply functions call rate() before anything else, because it
 * also refreshes the step limit that clamp_step() reads; they then blend along a line or in polar
 * coordinates about a pivot, and clamp last.
 */
#include "cameras/controller_smoothing.h"

#include "utility/math/pose_interpolation.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace tvx {

namespace {

// Thirty updates a second, as the float with bits 0x41F0000F.
const float smoothing_frames_per_second = std::bit_cast<float>(std::uint32_t{0x41F0000F});

} // namespace

ControllerSmoothing::ControllerSmoothing()
{
    lerp_.constant = {1.0f, 1.0f, 1.0f};
    max_distance_.constant = {10000000.0f, 10000000.0f, 10000000.0f};
    d_variable_ = context().find_variable("d");
}

MathExpression& ControllerSmoothing::context()
{
    static MathExpression* const shared = [] {
        auto* expression = new MathExpression();
        expression->define_variable("d", 0.0f, 0.0f, 0.0f);
        return expression;
    }();
    return *shared;
}

void ControllerSmoothing::parse(const XMLNode& element)
{
    std::string lerp_text = "1";
    std::string max_text = "10000000";
    element.read_string_parameter(lerp_text, "lerp");
    element.read_string_parameter(max_text, "max_distance");
    const int line = static_cast<int>(element.line());
    context().compile(lerp_text, element.source_path(), line, lerp_);
    context().compile(max_text, element.source_path(), line, max_distance_);
    d_variable_ = context().find_variable("d");
}

void ControllerSmoothing::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "lerp")
        context().compile(value.to_string(), std::string(), -1, lerp_);
    else if (parameter == "max_distance")
        context().compile(value.to_string(), std::string(), -1, max_distance_);
}

float ControllerSmoothing::value_of(const MathExpression::Program& program)
{
    // A program without items is a plain constant, so a default needs no evaluation.
    if (program.items.empty())
        return program.constant.x;
    return context().evaluate_float(program);
}

float ControllerSmoothing::rate(float d, float dt)
{
    // Another record may have left its own d in the shared context, so it is written before either
    // program runs.
    if (d_variable_ >= 0)
        context().values()[d_variable_] = {d, d, d};
    const float lerp = value_of(lerp_);
    max_distance_value_ = value_of(max_distance_);
    // A fraction is a share per thirtieth of a second: 0.5 at a dt of 1/60 gives about 0.25.
    // Values of 0 or less and of 1 or more pass unscaled, so 1 adopts the proposal whatever dt is.
    if (lerp > 0.0f && lerp < 1.0f)
        return std::clamp(dt * smoothing_frames_per_second * lerp, 0.0f, 1.0f);
    return lerp;
}

Vector3 ControllerSmoothing::clamp_step(const Vector3& current, const Vector3& desired,
                                        const Vector3& moved) const
{
    const float maxd = max_distance_value_;
    // Past the limit the step goes straight towards desired, even after an arc: a limit of 10
    // turns a move of 30 along x into 10.
    if ((moved - current).length_squared() > maxd * maxd)
        return current + normalised(desired - current) * maxd;
    return moved;
}

Vector3 ControllerSmoothing::apply_linear(const Vector3& current, const Vector3& desired, float d, float dt)
{
    const float f = rate(d, dt);
    const Vector3 moved = desired * f + current * (1.0f - f);
    return clamp_step(current, desired, moved);
}

Vector3 ControllerSmoothing::apply_polar(const Vector3& current, const Vector3& desired, const Vector3& pivot,
                                         float d, float dt)
{
    const float f = rate(d, dt);
    const Polar blended =
        interpolate_polar(Polar::from_vector3(current - pivot), Polar::from_vector3(desired - pivot), f);
    const Vector3 moved = pivot + blended.to_vector3();
    return clamp_step(current, desired, moved);
}

} // namespace tvx
