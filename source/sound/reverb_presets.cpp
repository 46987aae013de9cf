// The 26 standard reverb environments, indexed by their EAX environment
// number, taken from the EFX preset table of the OpenAL headers and turned
// back into the EAX block's units (millibels, metres).
#include "sound/reverb_environment.h"

#include <AL/efx-presets.h>

#include <cmath>

namespace openal {
namespace {

struct NamedPreset
{
    const char* name;
    EFXEAXREVERBPROPERTIES efx;
};

const NamedPreset presets[] = {
    {"generic", EFX_REVERB_PRESET_GENERIC},
    {"padded_cell", EFX_REVERB_PRESET_PADDEDCELL},
    {"room", EFX_REVERB_PRESET_ROOM},
    {"bathroom", EFX_REVERB_PRESET_BATHROOM},
    {"livingroom", EFX_REVERB_PRESET_LIVINGROOM},
    {"stone_room", EFX_REVERB_PRESET_STONEROOM},
    {"auditorium", EFX_REVERB_PRESET_AUDITORIUM},
    {"concert_hall", EFX_REVERB_PRESET_CONCERTHALL},
    {"cave", EFX_REVERB_PRESET_CAVE},
    {"arena", EFX_REVERB_PRESET_ARENA},
    {"hangar", EFX_REVERB_PRESET_HANGAR},
    {"carpeted_hallway", EFX_REVERB_PRESET_CARPETEDHALLWAY},
    {"hallway", EFX_REVERB_PRESET_HALLWAY},
    {"stone_corridor", EFX_REVERB_PRESET_STONECORRIDOR},
    {"alley", EFX_REVERB_PRESET_ALLEY},
    {"forest", EFX_REVERB_PRESET_FOREST},
    {"city", EFX_REVERB_PRESET_CITY},
    {"mountains", EFX_REVERB_PRESET_MOUNTAINS},
    {"quarry", EFX_REVERB_PRESET_QUARRY},
    {"plain", EFX_REVERB_PRESET_PLAIN},
    {"parking_lot", EFX_REVERB_PRESET_PARKINGLOT},
    {"sewer_pipe", EFX_REVERB_PRESET_SEWERPIPE},
    {"under_water", EFX_REVERB_PRESET_UNDERWATER},
    {"drugged", EFX_REVERB_PRESET_DRUGGED},
    {"dizzy", EFX_REVERB_PRESET_DIZZY},
    {"psychotic", EFX_REVERB_PRESET_PSYCHOTIC},
};
static_assert(std::size(presets) == preset_count);

std::int32_t millibels(float gain)
{
    if (!(gain > 0.0f))
        return -10000;
    return static_cast<std::int32_t>(std::lround(2000.0 * std::log10(static_cast<double>(gain))));
}

} // namespace

Environment preset_environment(int index)
{
    Environment env;
    if (index < 0 || index >= preset_count)
        return env;
    const EFXEAXREVERBPROPERTIES& p = presets[index].efx;
    env.name = presets[index].name;
    auto& r = env.reverb;
    r.environment = static_cast<std::uint32_t>(index);
    // Density is the cube of the size over 16, capped at 1: a capped density
    // gives the default size.
    r.environment_size = p.flDensity < 1.0f ? static_cast<float>(std::cbrt(16.0 * p.flDensity)) : 7.5f;
    r.environment_diffusion = p.flDiffusion;
    r.room = millibels(p.flGain);
    r.room_hf = millibels(p.flGainHF);
    r.room_lf = millibels(p.flGainLF);
    r.decay_time = p.flDecayTime;
    r.decay_hf_ratio = p.flDecayHFRatio;
    r.decay_lf_ratio = p.flDecayLFRatio;
    r.reflections = millibels(p.flReflectionsGain);
    r.reflections_delay = p.flReflectionsDelay;
    r.reverb = millibels(p.flLateReverbGain);
    r.reverb_delay = p.flLateReverbDelay;
    for (int i = 0; i < 3; ++i) {
        r.reflections_pan[i] = p.flReflectionsPan[i];
        r.reverb_pan[i] = p.flLateReverbPan[i];
    }
    r.echo_time = p.flEchoTime;
    r.echo_depth = p.flEchoDepth;
    r.modulation_time = p.flModulationTime;
    r.modulation_depth = p.flModulationDepth;
    r.air_absorption_hf = static_cast<float>(2000.0 * std::log10(static_cast<double>(p.flAirAbsorptionGainHF)));
    r.hf_reference = p.flHFReference;
    r.lf_reference = p.flLFReference;
    r.room_rolloff_factor = p.flRoomRolloffFactor;
    r.flags = p.iDecayHFLimit ? 0x3fu : 0x1fu;
    env.milieu_range = 500.0f;
    return env;
}

} // namespace openal
