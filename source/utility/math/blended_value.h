#pragma once
// A float that fades from a start value to a target over a duration, linearly
// or with smoothstep easing: the weights of mixer layers, playing animations
// and modifier instances. Callers start a fade by writing the fields (or with
// fade_out) and advance it every frame with update.

namespace tvx {

struct BlendedValue
{
    static constexpr int smoothstep = 1;
    // Fades shorter than this are applied at once.
    static constexpr float shortest_fade = 0.03f;

    // 1 eases with smoothstep; any other value is linear.
    int mode = 0;
    // Length of the current fade in seconds; 0 while the value stands still.
    float duration = 0.0f;
    float elapsed = 0.0f;
    float value = 0.0f;
    float start = 0.0f;
    float target = 0.0f;

    // Advances the fade by dt; passing its end leaves value exactly at target.
    void update(float dt);
    // Starts a fade to 0 lasting base_time scaled by the current value; a fade
    // shorter than shortest_fade (or of no number) sets the value to 0 at once.
    void fade_out(float base_time);
    // Starts a fade from the current value to target lasting time; shorter
    // than shortest_fade (or of no number) reaches the target at once.
    void fade_to(float new_target, float time);
};

} // namespace tvx
