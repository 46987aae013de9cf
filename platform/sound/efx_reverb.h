#pragma once
// EAX 4 style reverb over OpenAL Soft's EFX: one auxiliary effect slot per
// context holding an AL_EFFECT_EAXREVERB effect, into which sources send.
// The reverb block is the 28-field, 112-byte EAX 4 layout (gains and levels
// in millibels, times in seconds, sizes in metres); set_reverb converts it
// to EFX units (gains 10^(mB/2000), density from the environment size) and
// clamps every value to EFX's ranges, so any block is accepted.
// Main thread only; a context must be current.

#include <cstdint>

namespace plat::sound {

struct EaxReverb
{
    std::uint32_t environment = 0;
    float environment_size = 7.5f;
    float environment_diffusion = 1.0f;
    std::int32_t room = -1000;
    std::int32_t room_hf = -100;
    std::int32_t room_lf = 0;
    float decay_time = 1.49f;
    float decay_hf_ratio = 0.83f;
    float decay_lf_ratio = 1.0f;
    std::int32_t reflections = -2602;
    float reflections_delay = 0.007f;
    float reflections_pan[3] = {0.0f, 0.0f, 0.0f};
    std::int32_t reverb = 200;
    float reverb_delay = 0.011f;
    float reverb_pan[3] = {0.0f, 0.0f, 0.0f};
    float echo_time = 0.25f;
    float echo_depth = 0.0f;
    float modulation_time = 0.25f;
    float modulation_depth = 0.0f;
    float air_absorption_hf = -5.0f;
    float hf_reference = 5000.0f;
    float lf_reference = 250.0f;
    float room_rolloff_factor = 0.0f;
    std::uint32_t flags = 0x3f;
};
static_assert(sizeof(EaxReverb) == 112, "the reverb block is 28 four-byte fields");

// Flag bit that limits the high-frequency decay (EFX's decay HF limit).
constexpr std::uint32_t reverb_decay_hf_limit = 0x20;

// Whether the current context's device has EFX with at least one auxiliary
// send, so reverb can be heard.
bool efx_reverb_available();

// Loads the block into the current context's reverb slot, creating the slot
// and effect on first use. False without EFX or when OpenAL refuses.
bool set_reverb(const EaxReverb& block);

// Connects a source's first auxiliary send to the reverb slot (on = true) or
// disconnects it. False when there is no slot yet.
bool attach_reverb(unsigned source, bool on = true);

// Obstruction of a source's direct path: `level` millibels (0 .. -10000)
// with a low-frequency ratio (0 .. 1) through a low-pass filter: gain
// 10^(level·ratio/2000) times `direct_gain`, high-frequency gain
// 10^(level/2000) over that gain. False without EFX.
bool set_obstruction(unsigned source, std::int32_t level, float lf_ratio, float direct_gain = 1.0f);

// A source's own reverb properties: the level of its direct path and of its
// send into the reverb slot, each in millibels (0 .. -10000) with a further
// high-frequency level, and its air absorption factor. The send level keeps
// the source attached to the slot when there is one. False without EFX.
struct SourcePaths
{
    std::int32_t direct = 0;
    std::int32_t direct_hf = 0;
    std::int32_t room = 0;
    std::int32_t room_hf = 0;
    float air_absorption_factor = 0.0f;
};
bool set_source_paths(unsigned source, const SourcePaths& paths);
// The linear gain of a level in millibels (0 .. -10000), as the direct path
// of set_source_paths applies it; set_obstruction takes it as direct_gain.
float path_gain(std::int32_t millibels);

// Deletes the current context's slot, effect and filter (before the context
// goes).
void release_reverb();

// The standard environments (0 generic .. 25 psychotic), from OpenAL's EFX
// preset table turned back into the block's units. False, leaving `out` as
// it was, for an index outside them.
constexpr int eax_preset_count = 26;
bool eax_preset(int index, EaxReverb& out);

// "EAXSet" and "EAXGet" over EFX: the reverb of FX slot 0 as an EAX 4
// property set. Property 1 is the whole 112-byte reverb block, property 2
// the environment index (setting it loads that standard environment).
struct EaxGuid
{
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
constexpr EaxGuid eax_fx_slot0 = {
    0xC4D79F1E, 0xF1AC, 0x436B, {0xA8, 0x1D, 0xA7, 0x38, 0xE7, 0x04, 0x54, 0x69}};
constexpr std::uint32_t eax_all_parameters = 1;
constexpr std::uint32_t eax_environment = 2;

// Both answer 0 (AL_NO_ERROR) or an AL error code: AL_INVALID_NAME for
// another property set or property, AL_INVALID_VALUE for a null value, a
// size smaller than the property's or an environment index beyond the
// standard ones, AL_INVALID_OPERATION when the device has no EFX. The
// source argument is not used by the slot's properties. eax_get answers the
// block exactly as it was last set (before any set: the generic
// environment), whatever EFX made of its values.
int eax_set(const EaxGuid* property_set, std::uint32_t property, std::uint32_t source, const void* value,
            std::uint32_t size);
int eax_get(const EaxGuid* property_set, std::uint32_t property, std::uint32_t source, void* value,
            std::uint32_t size);

} // namespace plat::sound
