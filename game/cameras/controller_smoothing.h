#pragma once
// The smoothing record beside every controller of a target-camera chain.
//
// After a controller has proposed a new point, the record moves the chain's
// point only part of the way there: at a rate from the `lerp` expression,
// at most `max_distance` per update, along a line or along an arc about a
// pivot. Both expressions are vector-math expressions over one variable,
// `d`, which the target camera sets to how far the chain's reference frame
// moved since the previous update. All records share one expression
// context (main thread only), so updates allocate nothing.

#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "utility/math_expression.h"

#include <string>

namespace tvx {

class XMLNode;

class ControllerSmoothing
{
  public:
    ControllerSmoothing();

    // The context every record compiles into and evaluates in.
    static MathExpression& context();

    // Reads `lerp` (default "1") and `max_distance` (default "10000000") of
    // a controller element; a text that does not compile throws the
    // compiler's error naming the file and line.
    void parse(const XMLNode& element);
    // "lerp" or "max_distance": the value's text is compiled into that
    // program; other names are ignored.
    void set_parameter(const std::string& parameter, const script::ScriptValue& value);

    // The movement factor for a frame step dt with the reference movement d.
    float rate(float d, float dt);
    // The new point on the line from current towards desired.
    Vector3 apply_linear(const Vector3& current, const Vector3& desired, float d, float dt);
    // The new point on an arc about pivot from current towards desired.
    Vector3 apply_polar(const Vector3& current, const Vector3& desired, const Vector3& pivot, float d,
                        float dt);

  private:
    float value_of(const MathExpression::Program& program);
    Vector3 clamp_step(const Vector3& current, const Vector3& desired, const Vector3& moved) const;

    MathExpression::Program lerp_;
    MathExpression::Program max_distance_;
    int d_variable_ = -1;
    float max_distance_value_ = 10000000.0f;
};

} // namespace tvx
