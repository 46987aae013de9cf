/*
 * Steps a value along a timed fade. A zero duration marks that no fade is running, so update
 * returns at once.
 */
#include "utility/math/blended_value.h"

namespace tvx {

void BlendedValue::update(float dt)
{
    if (duration == 0.0f)
        return;
    elapsed += dt;
    if (elapsed >= duration) {
        duration = 0.0f;
        value = target;
        start = target;
        elapsed = 0.0f;
        return;
    }
    float t = elapsed / duration;
    if (mode == smoothstep)
        t = t * t * (3.0f - 2.0f * t);
    value = (1.0f - t) * start + t * target;
}

void BlendedValue::fade_out(float base_time)
{
    // With value 0.5 and base_time 1 the fade lasts 0.5 s.
    duration = base_time * value;
    start = value;
    target = 0.0f;
    elapsed = 0.0f;
    // The negated test also catches NaN, which fails every ordinary comparison.
    if (!(duration >= shortest_fade)) {
        value = 0.0f;
        start = 0.0f;
        duration = 0.0f;
    }
}

void BlendedValue::fade_to(float new_target, float time)
{
    start = value;
    target = new_target;
    elapsed = 0.0f;
    duration = time;
    if (!(duration >= shortest_fade)) {
        value = new_target;
        start = new_target;
        duration = 0.0f;
    }
}

} // namespace tvx
