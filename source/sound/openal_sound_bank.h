#pragma once
// Sound banks, sound groups and sound definitions of the OpenAL device.
//
// A sound bank is an XML file of "sound" elements, each a definition of how
// one named sound plays: its variations (a wave, another sound, a sequence,
// a crossfade, a parametric set, a queue, a distance map or silence) and how
// one is chosen, its gain and pitch (given in decibels and semitones, stored
// as linear factors and ratios), random spread, 3D positioning, category and
// priority. Names of waves and sounds are resolved while the file is read: a
// sound name resolves only to a sound defined earlier in the same file.

#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tvx {
class XMLNode;
}

namespace openal {

class Device;
class SoundDefinition;
class Wave;
class WaveBank;

// A uniform draw 0..32767 from the engine's generator (the C runtime's).
int sound_rand();
// Decibels to a linear gain: 10^(x/20), 0 at -50 dB and below.
float decibels_to_gain(float db);
// Semitones to a frequency ratio: 2^(s/12).
float semitones_to_ratio(float semitones);

struct SoundGroup
{
    tvx::script::idstring name;
    tvx::script::idstring category;
    std::int32_t priority = 0;
    float reference_distance = 1.0f;
    float zero_distance = 10.0f;
    float reverb = 0.0f;
    float air_absorption_factor = 0.0f;
};

struct PositioningParameters
{
    float cone_inner_angle = 360.0f;
    float cone_outer_angle = 360.0f;
    float cone_outer_gain = 0.0f;
    float min_gain = 0.0f;
    float max_gain = 1.0f;
    float zero_distance = 10.0f;
    float reverb = 0.0f;
    enum Positioning
    {
        positioning_2d = 0,
        positioning_3d = 1
    } positioning = positioning_3d;
    enum Attenuation
    {
        attenuation_linear = 0,
        attenuation_none = 1
    } attenuation = attenuation_linear;
    bool occlusion = true;
    bool inverted_occlusion = false;
    bool disable_direct_path = false;
    float air_absorption_factor = 0.0f;
    bool noise = false;
};

struct SequenceStep
{
    enum Kind
    {
        play_sound,
        wait_for_started,
        timed_wait
    } kind = play_sound;
    SoundDefinition* sound = nullptr;
    float min = 0.0f;
    float max = 0.0f;

    // The length of a timed wait: min when min equals max, else a draw
    // between them.
    float wait_length() const;
};

struct ControlPoint
{
    float at = 0.0f;
    float blend_1 = 1.0f;
    float blend_2 = 1.0f;
    float pitch_1 = 1.0f;
    float pitch_2 = 1.0f;
};

struct Crossfade
{
    int count = 0;
    SoundDefinition* sounds[2] = {nullptr, nullptr};
    std::vector<ControlPoint> points;

    ControlPoint evaluate(float value) const;
};

struct ParametricKey
{
    float t = 0.0f;
    float pitch = 0.0f;
    float blend = 0.0f;
};

struct ParametricTrack
{
    SoundDefinition* sound = nullptr;
    std::vector<ParametricKey> keys;

    // The track's gain and pitch ratio at t; a track without keys gives 0 and 1.
    void evaluate(float t, float& gain, float& pitch) const;
};

struct DistanceMapEntry
{
    float max_distance = 1.0f;
    SoundDefinition* sound = nullptr;
};

struct NextVariation
{
    std::int32_t index = 0;
    float weight = 0.0f;
};

class Variation
{
  public:
    explicit Variation(SoundDefinition& owner) : owner(&owner) {}

    SoundDefinition* owner;
    Wave* wave = nullptr;
    SoundDefinition* sound = nullptr;
    // Set only for the kinds that the element names.
    bool is_sound_reference = false;
    std::unique_ptr<std::vector<SequenceStep>> sequence;
    std::unique_ptr<Crossfade> crossfade;
    std::unique_ptr<std::vector<ParametricTrack>> parametric;
    std::unique_ptr<std::vector<SoundDefinition*>> queue;
    std::unique_ptr<std::vector<DistanceMapEntry>> distance_map;
    bool silent = true;
    float weight = 1.0f;
    bool monitor = false;
    tvx::script::idstring keyword;
    std::vector<NextVariation> next_variations;

    // The index a next-variation list picks.
    std::int32_t pick_next() const;
};

class SoundBank;

class SoundDefinition
{
  public:
    // Reads a "sound" element of `bank`.
    void read(const tvx::XMLNode& element, SoundBank& bank, Device& device);

    // The variation to play; keywords that choose a variation are removed
    // from the list. Null for a definition without variations.
    Variation* select_variation(std::vector<tvx::script::idstring>* keywords);
    bool is_looping() const;
    // Length estimate in seconds (at least 1).
    float duration() const;
    float random_gain_factor() const;
    float random_pitch_factor() const;

    tvx::script::idstring name;
    tvx::script::idstring category;
    tvx::script::idstring echo;
    tvx::script::idstring group;
    bool has_custom_distances = false;
    std::int32_t priority = 0;
    PositioningParameters positioning;
    float gain = 1.0f;
    float pitch = 1.0f;
    float random_gain = 0.0f;
    float random_pitch = 0.0f;
    bool loop = false;
    std::vector<std::unique_ptr<Variation>> variations;
    float weight_total = 0.0f;
    float keyless_weight_total = 0.0f;
    std::map<tvx::script::idstring, Variation*> keywords;
    std::int32_t last_index = -1;

  private:
    std::int32_t avoid_repeat(std::int32_t index, bool keywords_allowed);
    std::unique_ptr<Variation> read_variation(const tvx::XMLNode& element, SoundBank& bank, Device& device);
    // is_looping and duration walk the sounds this one refers to, each
    // sound once a walk: references to one sound from many places cost no
    // more than one, and a sound met again while its own answer is still
    // being found (a file cannot make such a loop) answers false or 1.0.
    bool is_looping_in(std::unordered_map<const SoundDefinition*, bool>& answers) const;
    float duration_in(std::unordered_map<const SoundDefinition*, float>& answers) const;
};

class SoundBank
{
  public:
    // Reads a sound-bank file (a virtual path). A file that cannot be read
    // gives a bank without name and sounds, and a content error naming it.
    void load(const std::string& file, Device& device);
    // The sound of that name, or null.
    SoundDefinition* find(tvx::script::idstring sound) const;
    // The wave of that name: in `wave_bank`, else the default wave bank,
    // else any wave bank. Records the wave bank as used.
    Wave* find_wave(tvx::script::idstring wave, tvx::script::idstring wave_bank, Device& device);

    tvx::script::idstring name;
    std::string path;
    tvx::script::idstring default_wavebank;
    std::map<tvx::script::idstring, std::unique_ptr<SoundDefinition>> sounds;
    std::set<WaveBank*> used_wave_banks;
    bool active = false;

  private:
    void read_children(const tvx::XMLNode& element, Device& device);

    // Definitions replaced by a later one of the same name: sounds read in
    // between may refer to them.
    std::vector<std::unique_ptr<SoundDefinition>> replaced_;
};

} // namespace openal
