/*
 * Turns EAX-style reverb blocks and per-source levels into OpenAL EFX objects, held in one record
 * per context. eax_set checks its arguments, builds a block from the caller's bytes or from
 * eax_preset, and hands it to set_reverb, which makes the slot and effect if missing and loads
 * them; the block is kept for eax_get once that has succeeded. attach_reverb needs the slot to
 * exist already, while set_obstruction and set_source_paths make their low-pass filters on demand.
 * The records sit in an unlocked static list, looked up by the current context, until
 * release_reverb deletes them.
 */
#include "platform/sound/efx_reverb.h"

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx-presets.h>
#include <AL/efx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace plat::sound {
namespace {

// One context's OpenAL names, where 0 means not made yet. The slot and effect are made together by
// set_reverb, each filter on its own by slot_with_lowpass, so a record may hold filters without a
// slot.
struct Slot
{
    ALCcontext* context = nullptr;
    ALuint slot = 0;
    ALuint effect = 0;
    ALuint filter = 0;
    // The filter of the sources' own direct and send levels.
    ALuint path_filter = 0;
    // What eax_get answers: the block as last set.
    EaxReverb stored{};
    bool has_stored = false;
};

// Adding or erasing a record can move the others, so a Slot pointer must not be kept across a call
// that changes the list.
std::vector<Slot>& slots()
{
    static std::vector<Slot> list;
    return list;
}

Slot* find_slot(ALCcontext* context)
{
    for (Slot& s : slots())
        if (s.context == context)
            return &s;
    return nullptr;
}

// Millibels are hundredths of a decibel, so the gain is 10^(mB/2000): -1000 gives about 0.316. The
// double divisor keeps the fraction that an integer division would drop.
float gain_of(std::int32_t millibels, float low, float high)
{
    return std::clamp(static_cast<float>(std::pow(10.0, millibels / 2000.0)), low, high);
}

float clamped(float value, float low, float high)
{
    // NaN goes to the lower bound rather than through to OpenAL.
    if (!(value >= low))
        return low;
    return std::min(value, high);
}

// EFX wants a pan vector no longer than 1. Clamping each component first removes NaN and infinity
// before the squares are taken; a longer vector is then scaled to unit length, so (1, 1, 0)
// becomes about (0.707, 0.707, 0).
void set_vector(ALuint effect, ALenum param, const float pan[3])
{
    float v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = clamped(pan[i], -1.0f, 1.0f);
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 1.0f)
        for (float& c : v)
            c /= length;
    alEffectfv(effect, param, v);
}

// The position in this table is the environment index that eax_preset looks up and writes into the
// block, so the order must not change.
const EFXEAXREVERBPROPERTIES presets[] = {
    EFX_REVERB_PRESET_GENERIC,    EFX_REVERB_PRESET_PADDEDCELL,    EFX_REVERB_PRESET_ROOM,
    EFX_REVERB_PRESET_BATHROOM,   EFX_REVERB_PRESET_LIVINGROOM,    EFX_REVERB_PRESET_STONEROOM,
    EFX_REVERB_PRESET_AUDITORIUM, EFX_REVERB_PRESET_CONCERTHALL,   EFX_REVERB_PRESET_CAVE,
    EFX_REVERB_PRESET_ARENA,      EFX_REVERB_PRESET_HANGAR,        EFX_REVERB_PRESET_CARPETEDHALLWAY,
    EFX_REVERB_PRESET_HALLWAY,    EFX_REVERB_PRESET_STONECORRIDOR, EFX_REVERB_PRESET_ALLEY,
    EFX_REVERB_PRESET_FOREST,     EFX_REVERB_PRESET_CITY,          EFX_REVERB_PRESET_MOUNTAINS,
    EFX_REVERB_PRESET_QUARRY,     EFX_REVERB_PRESET_PLAIN,         EFX_REVERB_PRESET_PARKINGLOT,
    EFX_REVERB_PRESET_SEWERPIPE,  EFX_REVERB_PRESET_UNDERWATER,    EFX_REVERB_PRESET_DRUGGED,
    EFX_REVERB_PRESET_DIZZY,      EFX_REVERB_PRESET_PSYCHOTIC,
};
static_assert(std::size(presets) == eax_preset_count);

// The inverse of gain_of, rounded to whole millibels: 0.05 gives -2602. Zero, negative and NaN
// gains have no usable logarithm and answer the floor of -10000.
std::int32_t millibels(float gain)
{
    if (!(gain > 0.0f))
        return -10000;
    return static_cast<std::int32_t>(std::lround(2000.0 * std::log10(static_cast<double>(gain))));
}

bool same_guid(const EaxGuid& a, const EaxGuid& b)
{
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// The current context's record, made on first use; null without a context.
Slot* context_slot()
{
    ALCcontext* context = alcGetCurrentContext();
    if (!context)
        return nullptr;
    if (Slot* s = find_slot(context))
        return s;
    slots().push_back(Slot{context, 0, 0, 0});
    return &slots().back();
}

} // namespace

bool eax_preset(int index, EaxReverb& out)
{
    if (index < 0 || index >= eax_preset_count)
        return false;
    const EFXEAXREVERBPROPERTIES& p = presets[index];
    EaxReverb& r = out;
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
    // The block holds this level as a float, so it is not rounded as millibels() would do: a gain
    // of 0.9943 gives about -4.97.
    r.air_absorption_hf =
        static_cast<float>(2000.0 * std::log10(static_cast<double>(p.flAirAbsorptionGainHF)));
    r.hf_reference = p.flHFReference;
    r.lf_reference = p.flLFReference;
    r.room_rolloff_factor = p.flRoomRolloffFactor;
    // The two values differ only in bit 0x20, reverb_decay_hf_limit, the one flag that set_reverb
    // reads.
    r.flags = p.iDecayHFLimit ? 0x3fu : 0x1fu;
    return true;
}

namespace {

// The checks eax_set and eax_get share: the FX slot 0 property set, one of
// its two properties, a value to read or write, and reverb on the device.
int check_eax_call(const EaxGuid* property_set, std::uint32_t property, const void* value)
{
    if (!property_set || !same_guid(*property_set, eax_fx_slot0) ||
        (property != eax_all_parameters && property != eax_environment))
        return AL_INVALID_NAME;
    if (!value)
        return AL_INVALID_VALUE;
    // This comes after the argument checks, so a wrong property or a null value gets its own error
    // even without EFX. The callers check the size later still.
    if (!efx_reverb_available())
        return AL_INVALID_OPERATION;
    return AL_NO_ERROR;
}

} // namespace

int eax_set(const EaxGuid* property_set, std::uint32_t property, std::uint32_t, const void* value,
            std::uint32_t size)
{
    if (const int refused = check_eax_call(property_set, property, value))
        return refused;
    EaxReverb block{};
    if (property == eax_all_parameters) {
        if (size < sizeof(EaxReverb))
            return AL_INVALID_VALUE;
        // Copying the bytes puts no alignment demand on the caller's pointer. A larger size is
        // accepted and the excess ignored.
        std::memcpy(&block, value, sizeof block);
    } else {
        if (size < sizeof(std::uint32_t))
            return AL_INVALID_VALUE;
        std::uint32_t index = 0;
        std::memcpy(&index, value, sizeof index);
        // An index beyond int's range is lowered to the largest int, which eax_preset refuses like
        // any index from 26 up.
        if (!eax_preset(static_cast<int>(std::min<std::uint32_t>(index, 0x7fffffff)), block))
            return AL_INVALID_VALUE;
    }
    if (!set_reverb(block))
        return AL_INVALID_OPERATION;
    // Not null here: set_reverb succeeded, so a context is current and its record exists. The
    // block is stored as given, before any clamping.
    Slot* s = context_slot();
    s->stored = block;
    s->has_stored = true;
    return AL_NO_ERROR;
}

int eax_get(const EaxGuid* property_set, std::uint32_t property, std::uint32_t, void* value,
            std::uint32_t size)
{
    if (const int refused = check_eax_call(property_set, property, value))
        return refused;
    // The shared check has established that a context is current, so this is not null. It may add
    // a record with no slot, which set_reverb completes later.
    Slot* s = context_slot();
    EaxReverb block{};
    if (s->has_stored)
        block = s->stored;
    else
        eax_preset(0, block);
    if (property == eax_all_parameters) {
        if (size < sizeof(EaxReverb))
            return AL_INVALID_VALUE;
        std::memcpy(value, &block, sizeof block);
    } else {
        if (size < sizeof(std::uint32_t))
            return AL_INVALID_VALUE;
        std::memcpy(value, &block.environment, sizeof block.environment);
    }
    return AL_NO_ERROR;
}

bool efx_reverb_available()
{
    ALCcontext* context = alcGetCurrentContext();
    ALCdevice* device = context ? alcGetContextsDevice(context) : nullptr;
    if (!device || alcIsExtensionPresent(device, "ALC_EXT_EFX") != ALC_TRUE)
        return false;
    ALCint sends = 0;
    alcGetIntegerv(device, ALC_MAX_AUXILIARY_SENDS, 1, &sends);
    return sends >= 1;
}

bool set_reverb(const EaxReverb& b)
{
    if (!efx_reverb_available())
        return false;
    ALCcontext* context = alcGetCurrentContext();
    // OpenAL holds an error until it is read, so an old one is cleared here; otherwise the checks
    // below would blame it on this call.
    alGetError();
    Slot* s = find_slot(context);
    // A record can exist without a slot, when eax_get or a filter came first.
    if (!s || !s->slot) {
        Slot fresh;
        fresh.context = context;
        alGenAuxiliaryEffectSlots(1, &fresh.slot);
        alGenEffects(1, &fresh.effect);
        if (alGetError() != AL_NO_ERROR) {
            // A name still 0 was never generated, so only what was really made is deleted.
            if (fresh.slot)
                alDeleteAuxiliaryEffectSlots(1, &fresh.slot);
            if (fresh.effect)
                alDeleteEffects(1, &fresh.effect);
            return false;
        }
        // A new effect has no type and takes no reverb parameters until it is given one. The
        // driver may refuse this type, hence the separate check.
        alEffecti(fresh.effect, AL_EFFECT_TYPE, AL_EFFECT_EAXREVERB);
        if (alGetError() != AL_NO_ERROR) {
            alDeleteAuxiliaryEffectSlots(1, &fresh.slot);
            alDeleteEffects(1, &fresh.effect);
            return false;
        }
        // Filling in the existing record keeps its filters and stored block; a second record for
        // the same context would never be found by find_slot.
        if (s) {
            s->slot = fresh.slot;
            s->effect = fresh.effect;
        } else {
            slots().push_back(fresh);
            s = &slots().back();
        }
    }
    const ALuint e = s->effect;
    const float size = clamped(b.environment_size, 1.0f, 100.0f);
    // Undoes eax_preset's conversion: size 2 gives 8/16 = 0.5, and from about 2.52 up the density
    // stays at 1.
    alEffectf(e, AL_EAXREVERB_DENSITY, std::min(size * size * size / 16.0f, 1.0f));
    alEffectf(e, AL_EAXREVERB_DIFFUSION, clamped(b.environment_diffusion, 0.0f, 1.0f));
    alEffectf(e, AL_EAXREVERB_GAIN, gain_of(b.room, 0.0f, 1.0f));
    alEffectf(e, AL_EAXREVERB_GAINHF, gain_of(b.room_hf, 0.0f, 1.0f));
    alEffectf(e, AL_EAXREVERB_GAINLF, gain_of(b.room_lf, 0.0f, 1.0f));
    alEffectf(e, AL_EAXREVERB_DECAY_TIME, clamped(b.decay_time, 0.1f, 20.0f));
    alEffectf(e, AL_EAXREVERB_DECAY_HFRATIO, clamped(b.decay_hf_ratio, 0.1f, 2.0f));
    alEffectf(e, AL_EAXREVERB_DECAY_LFRATIO, clamped(b.decay_lf_ratio, 0.1f, 2.0f));
    alEffectf(e, AL_EAXREVERB_REFLECTIONS_GAIN, gain_of(b.reflections, 0.0f, 3.16f));
    alEffectf(e, AL_EAXREVERB_REFLECTIONS_DELAY, clamped(b.reflections_delay, 0.0f, 0.3f));
    set_vector(e, AL_EAXREVERB_REFLECTIONS_PAN, b.reflections_pan);
    alEffectf(e, AL_EAXREVERB_LATE_REVERB_GAIN, gain_of(b.reverb, 0.0f, 10.0f));
    alEffectf(e, AL_EAXREVERB_LATE_REVERB_DELAY, clamped(b.reverb_delay, 0.0f, 0.1f));
    set_vector(e, AL_EAXREVERB_LATE_REVERB_PAN, b.reverb_pan);
    alEffectf(e, AL_EAXREVERB_ECHO_TIME, clamped(b.echo_time, 0.075f, 0.25f));
    alEffectf(e, AL_EAXREVERB_ECHO_DEPTH, clamped(b.echo_depth, 0.0f, 1.0f));
    alEffectf(e, AL_EAXREVERB_MODULATION_TIME, clamped(b.modulation_time, 0.04f, 4.0f));
    alEffectf(e, AL_EAXREVERB_MODULATION_DEPTH, clamped(b.modulation_depth, 0.0f, 1.0f));
    // The level is a float, so gain_of does not fit. The inner clamp turns NaN into -1000 and the
    // outer one applies EFX's range: -5 gives about 0.994, while -100 gives 0.891 and is raised to
    // 0.892.
    alEffectf(
        e, AL_EAXREVERB_AIR_ABSORPTION_GAINHF,
        std::clamp(static_cast<float>(std::pow(10.0, clamped(b.air_absorption_hf, -1000.0f, 0.0f) / 2000.0)),
                   0.892f, 1.0f));
    alEffectf(e, AL_EAXREVERB_HFREFERENCE, clamped(b.hf_reference, 1000.0f, 20000.0f));
    alEffectf(e, AL_EAXREVERB_LFREFERENCE, clamped(b.lf_reference, 20.0f, 1000.0f));
    alEffectf(e, AL_EAXREVERB_ROOM_ROLLOFF_FACTOR, clamped(b.room_rolloff_factor, 0.0f, 10.0f));
    alEffecti(e, AL_EAXREVERB_DECAY_HFLIMIT, (b.flags & reverb_decay_hf_limit) ? AL_TRUE : AL_FALSE);
    // The slot takes over the effect's values when the effect is loaded, so this must follow all
    // the parameter calls; later changes to the effect stay unheard until it is loaded again.
    alAuxiliaryEffectSloti(s->slot, AL_EFFECTSLOT_EFFECT, static_cast<ALint>(e));
    return alGetError() == AL_NO_ERROR;
}

bool attach_reverb(unsigned source, bool on)
{
    Slot* s = find_slot(alcGetCurrentContext());
    if (!s || !s->slot)
        return false;
    alGetError();
    // The send is connected without a filter, which replaces any send level that set_source_paths
    // gave this source.
    alSource3i(source, AL_AUXILIARY_SEND_FILTER, on ? static_cast<ALint>(s->slot) : AL_EFFECTSLOT_NULL, 0,
               AL_FILTER_NULL);
    return alGetError() == AL_NO_ERROR;
}

// The current context's record, made on first use, with its low-pass filter
// `which` made too; null when the filter cannot be made.
static Slot* slot_with_lowpass(ALuint Slot::*which)
{
    // Callers must have found EFX available, so that a context is current, and have cleared the AL
    // error, since a stale one would make the filter creation below look failed.
    ALCcontext* context = alcGetCurrentContext();
    Slot* s = find_slot(context);
    if (!s) {
        slots().push_back(Slot{context, 0, 0, 0});
        s = &slots().back();
    }
    if (!(s->*which)) {
        alGenFilters(1, &(s->*which));
        alFilteri(s->*which, AL_FILTER_TYPE, AL_FILTER_LOWPASS);
        if (alGetError() != AL_NO_ERROR) {
            if (s->*which)
                alDeleteFilters(1, &(s->*which));
            // Back to 0, so that the next call tries again.
            s->*which = 0;
            return nullptr;
        }
    }
    return s;
}

bool set_obstruction(unsigned source, std::int32_t level, float lf_ratio, float direct_gain)
{
    if (!efx_reverb_available())
        return false;
    alGetError();
    Slot* s = slot_with_lowpass(&Slot::filter);
    if (!s)
        return false;
    const float ratio = clamped(lf_ratio, 0.0f, 1.0f);
    const float level_mb = static_cast<float>(std::clamp(level, -10000, 0));
    const float gain = static_cast<float>(std::pow(10.0, level_mb * ratio / 2000.0));
    // EFX multiplies the high-frequency gain onto the overall gain, so the latter is divided out.
    // With level -2000 and ratio 0.5 the gain is 0.316 and this is 0.1 / 0.316 = 0.316, leaving
    // 0.1 for the high frequencies. The level's floor of -10000 keeps the divisor at 0.00001 or
    // more.
    const float gain_hf = static_cast<float>(std::pow(10.0, level_mb / 2000.0)) / gain;
    const float direct = clamped(direct_gain, 0.0f, 1.0f);
    // direct_gain lowers both bands alike, so it enters here and not in gain_hf. The filter set
    // below replaces the direct filter of set_source_paths.
    alFilterf(s->filter, AL_LOWPASS_GAIN, std::clamp(gain * direct, 0.0f, 1.0f));
    alFilterf(s->filter, AL_LOWPASS_GAINHF, std::clamp(gain_hf, 0.0f, 1.0f));
    // The source keeps a copy of the filter's values: one filter serves all.
    alSourcei(source, AL_DIRECT_FILTER, static_cast<ALint>(s->filter));
    return alGetError() == AL_NO_ERROR;
}

float path_gain(std::int32_t millibels)
{
    // Levels above 0 give 1; the lowest level gives 0.00001, not silence.
    return gain_of(std::clamp(millibels, -10000, 0), 0.0f, 1.0f);
}

bool set_source_paths(unsigned source, const SourcePaths& paths)
{
    if (!efx_reverb_available())
        return false;
    alGetError();
    Slot* s = slot_with_lowpass(&Slot::path_filter);
    if (!s)
        return false;
    // The source keeps a copy of the filter's values: one filter serves all,
    // first for the direct path, then for the send.
    alFilterf(s->path_filter, AL_LOWPASS_GAIN, path_gain(paths.direct));
    // The high-frequency level already counts on top of the direct level, as the filter expects,
    // so nothing is divided out as in set_obstruction.
    alFilterf(s->path_filter, AL_LOWPASS_GAINHF, path_gain(paths.direct_hf));
    alSourcei(source, AL_DIRECT_FILTER, static_cast<ALint>(s->path_filter));
    alFilterf(s->path_filter, AL_LOWPASS_GAIN, path_gain(paths.room));
    alFilterf(s->path_filter, AL_LOWPASS_GAINHF, path_gain(paths.room_hf));
    alSource3i(source, AL_AUXILIARY_SEND_FILTER, s->slot ? static_cast<ALint>(s->slot) : AL_EFFECTSLOT_NULL,
               0, static_cast<ALint>(s->path_filter));
    alSourcef(source, AL_AIR_ABSORPTION_FACTOR, clamped(paths.air_absorption_factor, 0.0f, 10.0f));
    // One check covers all the calls above; on false, those that OpenAL accepted remain in effect.
    return alGetError() == AL_NO_ERROR;
}

void release_reverb()
{
    ALCcontext* context = alcGetCurrentContext();
    auto& list = slots();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->context == context) {
            if (it->slot)
                alDeleteAuxiliaryEffectSlots(1, &it->slot);
            if (it->effect)
                alDeleteEffects(1, &it->effect);
            if (it->filter)
                alDeleteFilters(1, &it->filter);
            if (it->path_filter)
                alDeleteFilters(1, &it->path_filter);
            // The record must go with its objects, since a later context could get the same
            // address and inherit dead names. Erasing invalidates the iterator, hence the return;
            // a context has one record.
            list.erase(it);
            return;
        }
}

} // namespace plat::sound
