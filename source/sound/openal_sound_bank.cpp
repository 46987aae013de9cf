/*
 * Builds sound definitions from an XML sound bank and then answers which variation of a sound
 * comes next, how long a sound can last and whether it loops. Loading walks the document top to
 * bottom, and each definition turns its child elements into variations. Names of other sounds and
 * of waves become plain pointers at that moment, so a sound must stand in the file before the ones
 * that refer to it, and the wave banks must already be known to the device. Picking a variation
 * changes the definition, which remembers its last index and its weight totals between calls.
 */
#include "sound/openal_sound_bank.h"

#include "sound/openal_device.h"

#include "platform/system/crt_random.h"
#include "sound/openal_wave.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace openal {

using tvx::script::idstring;

namespace {

// Splits at runs of whitespace, so leading, trailing and doubled blanks give no empty pieces, and
// blank text gives an empty list.
std::vector<std::string> split_blanks(const std::string& text)
{
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    while (stream >> piece)
        pieces.push_back(piece);
    return pieces;
}

// Takes 32767 as the largest value of sound_rand, so both 0 and 1 can come out; callers that
// compare against a running sum must cope with exactly 1.
float draw_unit()
{
    return static_cast<float>(sound_rand()) / 32767.0f;
}

} // namespace

int sound_rand()
{
    return plat::crt_rand();
}

// Ordinary amplitude conversion, with -50 dB and below cut to exact silence: 0 gives 1, -6 gives
// about 0.5, -50 gives 0. A NaN also fails the comparison and gives 0.
float decibels_to_gain(float db)
{
    return db > -50.0f ? std::pow(10.0f, db / 20.0f) : 0.0f;
}

// Twelve semitones double the rate: 12 gives 2, -12 gives 0.5, 0 gives 1.
float semitones_to_ratio(float semitones)
{
    return std::exp2(semitones / 12.0f);
}

// Blends linearly between the two limits: with min 2, max 4 and a draw of 0.25 the wait is 0.75 *
// 2 + 0.25 * 4 = 2.5. Equal limits return early and use up no random number.
float SequenceStep::wait_length() const
{
    if (min == max)
        return min;
    const float q = draw_unit();
    return (1.0f - q) * min + q * max;
}

// Finds the segment that holds the value and interpolates in it, relying on the points standing in
// ascending order of "at". Outside the range the nearest end point is returned unchanged, with its
// own "at" instead of the value. No points give a default ControlPoint.
ControlPoint Crossfade::evaluate(float value) const
{
    if (points.empty())
        return ControlPoint{};
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const ControlPoint& a = points[i];
        const ControlPoint& b = points[i + 1];
        // A value equal to b.at belongs to the next segment. Written as a negation, the test also
        // skips a NaN value, which then ends at the last point.
        if (!(value < b.at))
            continue;
        // Only the first segment can get here with a smaller value, since later ones are reached
        // after the value was found not to lie below their start.
        if (value < a.at)
            return a;
        const float span = b.at - a.at;
        const float f = span > 0.0f ? (value - a.at) / span : 0.0f;
        ControlPoint result;
        result.at = value;
        // With blend_1 going from 1 at 0 to 0 at 1, a value of 0.25 gives 1 + 0.25 * (0 - 1) =
        // 0.75. The pitches are ratios by now, so they are interpolated as ratios.
        result.blend_1 = a.blend_1 + f * (b.blend_1 - a.blend_1);
        result.blend_2 = a.blend_2 + f * (b.blend_2 - a.blend_2);
        result.pitch_1 = a.pitch_1 + f * (b.pitch_1 - a.pitch_1);
        result.pitch_2 = a.pitch_2 + f * (b.pitch_2 - a.pitch_2);
        return result;
    }
    return points.back();
}

// Interpolates between the two keys around t and holds the end keys outside their range. A track
// without keys is silent at normal pitch. The keys must be sorted by t, which read_variation
// ensures while inserting them.
void ParametricTrack::evaluate(float t, float& gain, float& pitch) const
{
    if (keys.empty()) {
        gain = 0.0f;
        pitch = 1.0f;
        return;
    }
    const ParametricKey* a = &keys.front();
    const ParametricKey* b = a;
    float f = 0.0f;
    if (t <= keys.front().t) {
        a = b = &keys.front();
    } else if (t >= keys.back().t) {
        a = b = &keys.back();
    } else {
        for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
            if (t < keys[i + 1].t) {
                a = &keys[i];
                b = &keys[i + 1];
                const float span = b->t - a->t;
                // Keys that nearly coincide would make the division blow up, so the earlier key is
                // taken as it is.
                f = span < 1e-6f ? 0.0f : (t - a->t) / span;
                break;
            }
        }
    }
    gain = (1.0f - f) * a->blend + f * b->blend;
    // Key pitches stay in semitones until here, so a glide is even to the ear: halfway between 0
    // and 12 is 6 semitones, a ratio of about 1.414, not 1.5.
    pitch = semitones_to_ratio((1.0f - f) * a->pitch + f * b->pitch);
}

// Draws a follow-up index by weight. The list must not be empty. The index comes back as written
// in the bank and may lie outside the variations, so select_variation reduces it.
std::int32_t Variation::pick_next() const
{
    if (next_variations.size() == 1)
        return next_variations.front().index;
    float total = 0.0f;
    for (const NextVariation& entry : next_variations)
        total += entry.weight;
    // Weights start at 0 when the bank gives none, and then the entries are drawn evenly.
    if (!(total > 0.0f))
        return next_variations[static_cast<std::size_t>(sound_rand()) % next_variations.size()].index;
    // With weights 1 and 3 the total is 4; a draw of 16384 gives r of about 2, the sum 1 does not
    // exceed it, the sum 4 does, and the second entry wins.
    const float r = static_cast<float>(sound_rand()) * total / 32767.0f;
    float sum = 0.0f;
    for (const NextVariation& entry : next_variations) {
        sum += entry.weight;
        if (sum > r)
            return entry.index;
    }
    // Reached when the draw is the maximum, as r then equals the total and no sum is greater.
    return next_variations.back().index;
}

// ------------------------------------------------------------ SoundDefinition

void SoundDefinition::read(const tvx::XMLNode& element, SoundBank& bank, Device& device)
{
    // select_variation takes a total of 0 to mean not yet summed, so both must be cleared before
    // new variations are read.
    weight_total = keyless_weight_total = 0.0f;
    element.read_idstring_parameter(name, "name");
    element.read_idstring_parameter(echo, "echo");
    element.read_idstring_parameter(group, "group");
    // The group supplies category and priority first; the element's own parameters are read after
    // it and so override them.
    const SoundGroup* group_record = nullptr;
    if (group != idstring()) {
        group_record = device.find_group(group);
        if (group_record) {
            category = group_record->category;
            priority = group_record->priority;
        }
    }
    element.read_idstring_parameter(category, "category");
    element.read_int_parameter(priority, "priority");
    element.read_bool_parameter(has_custom_distances, "has_custom_distances");
    // Custom distances cut the sound off from the group's distance, reverb and air absorption
    // below. The category and priority already copied from the group stay.
    if (has_custom_distances)
        group_record = nullptr;

    PositioningParameters& p = positioning;
    // Within a group the sound can only scale the shared distance: a group value of 10 with a
    // multiplier of 1.5 gives 15, and a "zero_distance" on the sound is not read.
    if (group_record) {
        float multiplier = 1.0f;
        element.read_float_parameter(multiplier, "zero_distance_multiplier");
        p.zero_distance = group_record->zero_distance * multiplier;
    } else {
        element.read_float_parameter(p.zero_distance, "zero_distance");
    }
    element.read_float_parameter(p.cone_inner_angle, "cone_inner_angle");
    element.read_float_parameter(p.cone_outer_angle, "cone_outer_angle");
    // Converted only when the parameter was present, because the default is already a linear gain
    // and must not be converted as decibels. Gain and pitch below follow the same pattern.
    if (element.read_float_parameter(p.cone_outer_gain, "cone_outer_gain"))
        p.cone_outer_gain = decibels_to_gain(p.cone_outer_gain);
    element.read_float_parameter(p.min_gain, "min_gain");
    element.read_float_parameter(p.max_gain, "max_gain");
    std::string text;
    // Any other text leaves the mode as it was; the same holds for the attenuation.
    if (element.read_string_parameter(text, "positioning")) {
        if (text == "2d")
            p.positioning = PositioningParameters::positioning_2d;
        else if (text == "3d")
            p.positioning = PositioningParameters::positioning_3d;
    }
    if (element.read_string_parameter(text, "attenuation")) {
        if (text == "linear")
            p.attenuation = PositioningParameters::attenuation_linear;
        else if (text == "none")
            p.attenuation = PositioningParameters::attenuation_none;
    }
    element.read_bool_parameter(p.occlusion, "occlusion");
    element.read_bool_parameter(p.inverted_occlusion, "inverted_occlusion");
    // Inverted occlusion implies occlusion, even if the element switches the latter off.
    if (p.inverted_occlusion)
        p.occlusion = true;
    element.read_float_parameter(p.reverb, "reverb");
    // The group's reverb is added to the sound's own and does not replace it.
    if (group_record)
        p.reverb += group_record->reverb;
    element.read_bool_parameter(p.disable_direct_path, "disable_direct_path");
    if (group_record)
        p.air_absorption_factor = group_record->air_absorption_factor;
    element.read_bool_parameter(p.noise, "noise");

    if (element.read_float_parameter(gain, "gain"))
        gain = decibels_to_gain(gain);
    if (element.read_float_parameter(pitch, "pitch"))
        pitch = semitones_to_ratio(pitch);
    // Both random ranges stay in decibels and semitones; random_gain_factor and
    // random_pitch_factor convert after each draw.
    element.read_float_parameter(random_gain, "random_gain");
    element.read_float_parameter(random_pitch, "random_pitch");
    element.read_bool_parameter(loop, "loop");

    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        std::unique_ptr<Variation> variation = read_variation(*child, bank, device);
        // The map holds a plain pointer to an object that the vector owns through unique_ptr, so
        // it survives growth of the vector. It has to be taken before the move. If two variations
        // share a keyword, the later one is found.
        if (variation->keyword != idstring())
            keywords[variation->keyword] = variation.get();
        variations.push_back(std::move(variation));
    }

    idstring wave_name;
    const bool has_wave = element.read_idstring_parameter(wave_name, "wave");
    idstring wave_bank;
    element.read_idstring_parameter(wave_bank, "bank");
    // A "wave" parameter adds one more variation after the child elements. A named sound with
    // neither children nor that parameter plays the wave that bears its own name.
    if (has_wave || (variations.empty() && name != idstring())) {
        auto variation = std::make_unique<Variation>(*this);
        variation->wave = bank.find_wave(has_wave ? wave_name : name, wave_bank, device);
        variation->silent = false;
        // The variation is kept even without a wave, so users of a definition must expect a null
        // wave in a variation that is not marked silent.
        if (!variation->wave)
            device.report_content_error("Sound bank \"" + bank.path + "\": sound \"" + name.str() +
                                        "\" names the wave \"" + (has_wave ? wave_name : name).str() +
                                        "\", which no wave bank has");
        variations.push_back(std::move(variation));
    }
}

// The element's tag decides which one of the variation's payloads is filled; an unknown tag makes
// a silent variation that still takes part in the choice with its weight and keyword.
std::unique_ptr<Variation> SoundDefinition::read_variation(const tvx::XMLNode& element, SoundBank& bank,
                                                           Device& device)
{
    auto variation = std::make_unique<Variation>(*this);
    element.read_float_parameter(variation->weight, "weight");
    element.read_bool_parameter(variation->monitor, "monitor");
    element.read_idstring_parameter(variation->keyword, "keyword");
    variation->silent = false;
    const std::string& kind = element.name_text();
    // Looks in this bank only, among sounds already stored. The sound being read is not stored
    // yet, so it cannot find itself. A miss gives null without an error, and each kind below
    // decides whether to drop it or keep it.
    auto sound_named = [&](const tvx::XMLNode& node) {
        idstring sound_name;
        node.read_idstring_parameter(sound_name, "name");
        return bank.find(sound_name);
    };
    if (kind == "wave") {
        idstring wave_name, wave_bank;
        element.read_idstring_parameter(wave_name, "name");
        element.read_idstring_parameter(wave_bank, "bank");
        variation->wave = bank.find_wave(wave_name, wave_bank, device);
        if (!variation->wave)
            device.report_content_error("Sound bank \"" + bank.path + "\": sound \"" + name.str() +
                                        "\" names the wave \"" + wave_name.str() +
                                        "\", which no wave bank has");
    } else if (kind == "sound") {
        // The flag stays set even if the sound was not found; select_variation checks both before
        // following the reference.
        variation->is_sound_reference = true;
        variation->sound = sound_named(element);
    } else if (kind == "sequence") {
        variation->sequence = std::make_unique<std::vector<SequenceStep>>();
        for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
            SequenceStep step;
            if (child->name_text() == "sound") {
                step.sound = sound_named(*child);
                // A step whose sound is missing is dropped, while the waits around it remain.
                if (step.sound)
                    variation->sequence->push_back(step);
            } else if (child->name_text() == "wait") {
                float time = 0.0f;
                bool timed = false;
                // "time" sets both limits, and "min" or "max" can then override one: time 2 with
                // max 5 waits between 2 and 5. A wait with none of the three lasts until the
                // sounds started before it are over.
                if (child->read_float_parameter(time, "time")) {
                    step.min = step.max = time;
                    timed = true;
                }
                // The read stands left of the "or" so that it runs even when the wait is already
                // timed; swapped, it would be skipped and the limit lost.
                timed = child->read_float_parameter(step.min, "min") || timed;
                timed = child->read_float_parameter(step.max, "max") || timed;
                step.kind = timed ? SequenceStep::timed_wait : SequenceStep::wait_for_started;
                variation->sequence->push_back(step);
            }
        }
    } else if (kind == "crossfade") {
        variation->crossfade = std::make_unique<Crossfade>();
        Crossfade& fade = *variation->crossfade;
        for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
            if (child->name_text() == "sound") {
                // Two sounds at most: further ones are left out.
                if (fade.count < 2)
                    fade.sounds[fade.count++] = sound_named(*child);
                else
                    device.report_content_error("Sound bank \"" + bank.path + "\": crossfade of \"" +
                                                name.str() + "\" has more than two sounds");
            } else if (child->name_text() == "control_point") {
                ControlPoint point;
                child->read_float_parameter(point.at, "at");
                child->read_float_parameter(point.blend_1, "blend_1");
                child->read_float_parameter(point.blend_2, "blend_2");
                // Turned into a ratio here, unlike the pitch of parametric keys, so
                // Crossfade::evaluate must not convert it again.
                if (child->read_float_parameter(point.pitch_1, "pitch_1"))
                    point.pitch_1 = semitones_to_ratio(point.pitch_1);
                if (child->read_float_parameter(point.pitch_2, "pitch_2"))
                    point.pitch_2 = semitones_to_ratio(point.pitch_2);
                fade.points.push_back(point);
            }
        }
        // One point cannot describe a fade, so fewer than two are replaced by a straight fade from
        // the first sound to the second as the value goes from 0 to 1.
        if (fade.points.size() < 2)
            fade.points = {ControlPoint{0.0f, 1.0f, 0.0f, 1.0f, 1.0f},
                           ControlPoint{1.0f, 0.0f, 1.0f, 1.0f, 1.0f}};
    } else if (kind == "parametric") {
        variation->parametric = std::make_unique<std::vector<ParametricTrack>>();
        for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
            if (child->name_text() != "sound")
                continue;
            ParametricTrack track;
            track.sound = sound_named(*child);
            for (const tvx::XMLNode* key_node : child->children_of(tvx::XMLNode::elements)) {
                if (key_node->name_text() != "key")
                    continue;
                ParametricKey key;
                key_node->read_float_parameter(key.t, "t");
                key_node->read_float_parameter(key.blend, "blend");
                key_node->read_float_parameter(key.pitch, "pitch");
                // Keeps the keys sorted by t whatever their order in the file, as
                // ParametricTrack::evaluate needs. A key with the same t replaces the earlier one,
                // so no two keys share a time.
                auto at = std::lower_bound(track.keys.begin(), track.keys.end(), key.t,
                                           [](const ParametricKey& k, float t) { return k.t < t; });
                if (at != track.keys.end() && at->t == key.t)
                    *at = key;
                else
                    track.keys.insert(at, key);
            }
            variation->parametric->push_back(std::move(track));
        }
    } else if (kind == "queue") {
        variation->queue = std::make_unique<std::vector<SoundDefinition*>>();
        for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements))
            if (child->name_text() == "sound")
                if (SoundDefinition* sound = sound_named(*child))
                    variation->queue->push_back(sound);
    } else if (kind == "distance_map") {
        variation->distance_map = std::make_unique<std::vector<DistanceMapEntry>>();
        for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
            if (child->name_text() != "sound")
                continue;
            DistanceMapEntry entry;
            entry.sound = sound_named(*child);
            child->read_float_parameter(entry.max_distance, "max_distance");
            if (entry.sound)
                variation->distance_map->push_back(entry);
        }
    } else {
        variation->silent = true;
    }

    std::string text;
    // Text that is not a number becomes index 0. The weights stay 0 until the next parameter fills
    // them.
    if (element.read_string_parameter(text, "next_variation"))
        for (const std::string& piece : split_blanks(text))
            variation->next_variations.push_back({static_cast<std::int32_t>(std::atoi(piece.c_str())), 0.0f});
    if (element.read_string_parameter(text, "next_variation_weights")) {
        std::vector<std::string> pieces = split_blanks(text);
        // Weights pair with indices by position. Surplus weights are ignored and indices without
        // one keep 0: "1 2 3" with "5 1" gives the weights 5, 1 and 0.
        for (std::size_t i = 0; i < std::min(pieces.size(), variation->next_variations.size()); ++i)
            variation->next_variations[i].weight = static_cast<float>(std::atof(pieces[i].c_str()));
    }
    return variation;
}

// Steps on to the next variation, wrapping round, if the index equals the last one: with three
// variations and index 2 repeated, 0 is returned. Unless keywords are allowed, it also passes over
// variations with a keyword, so a single keyless variation comes round to itself and does repeat.
// There must be at least one variation.
std::int32_t SoundDefinition::avoid_repeat(std::int32_t index, bool keywords_allowed)
{
    if (index != last_index) {
        last_index = index;
        return index;
    }
    const auto count = static_cast<std::int32_t>(variations.size());
    index = (index + 1) % count;
    // Bounded: a definition whose variations all have keywords stops after
    // one round.
    for (std::int32_t step = 0; step < count && !keywords_allowed &&
                                variations[static_cast<std::size_t>(index)]->keyword != idstring();
         ++step)
        index = (index + 1) % count;
    last_index = index;
    return index;
}

// Picks in order of precedence: a monitored variation, a requested keyword, the follow-up list of
// the last pick, then the weights without immediate repeats. It can shorten the caller's keyword
// list. Null means that the definition, or the one a reference leads to, has no variations.
Variation* SoundDefinition::select_variation(std::vector<idstring>* keyword_list)
{
    Variation* chosen = nullptr;
    const auto count = static_cast<std::int32_t>(variations.size());
    if (count == 0)
        return nullptr;
    // A lone variation is returned whatever its keyword, with no random draw and without touching
    // last_index.
    if (count == 1) {
        chosen = variations.front().get();
    } else {
        // Summed on the first call and kept, so weights changed later would not count. Definitions
        // whose weights are all 0 sum again each time.
        if (weight_total == 0.0f) {
            for (const auto& variation : variations) {
                weight_total += variation->weight;
                if (variation->keyword == idstring())
                    keyless_weight_total += variation->weight;
            }
        }
        // One draw serves two choices made in a single pass: candidate_a among all variations, and
        // candidate_b among those without a keyword.
        const float r = draw_unit();
        float a = 0.0f, b = 0.0f;
        std::int32_t candidate_a = -1, candidate_b = -1;
        for (std::int32_t i = 0; i < count && !chosen; ++i) {
            const Variation& variation = *variations[static_cast<std::size_t>(i)];
            if (variation.monitor) {
                chosen = variations[static_cast<std::size_t>(i)].get();
                break;
            }
            if (variation.keyword == idstring()) {
                if (keyless_weight_total > 0.0f && b / keyless_weight_total <= r)
                    candidate_b = i;
                b += variation.weight;
            }
            // The last variation whose share begins at or below r wins. Weights 1, 1 and 2 begin
            // at 0, 0.25 and 0.5, so r = 0.3 selects the second.
            if (weight_total > 0.0f && a / weight_total <= r)
                candidate_a = i;
            a += variation.weight;
        }
        if (!chosen && keyword_list && !keyword_list->empty()) {
            for (auto it = keyword_list->begin(); it != keyword_list->end(); ++it) {
                auto found = keywords.find(*it);
                if (found != keywords.end()) {
                    // Each request is used up by the first sound that knows it. The erase
                    // invalidates the iterator, so the loop has to end here.
                    keyword_list->erase(it);
                    chosen = found->second;
                    break;
                }
            }
        }
        if (!chosen) {
            std::int32_t index = 0;
            // Only the index picks below update last_index, so a keyword or monitored pick does
            // not disturb the chain of follow-ups. A follow-up may name the same variation again,
            // as avoid_repeat is not applied to it.
            if (last_index != -1 &&
                !variations[static_cast<std::size_t>(last_index % count)]->next_variations.empty()) {
                const std::int32_t next =
                    variations[static_cast<std::size_t>(last_index % count)]->pick_next();
                // The unsigned remainder keeps even a negative index from the bank within 0 to
                // count - 1: -1 with three variations gives 0.
                index = static_cast<std::int32_t>(static_cast<std::uint32_t>(next) %
                                                  static_cast<std::uint32_t>(count));
                last_index = index;
            } else if (candidate_b != -1) {
                // Variations with a keyword are kept out of the ordinary choice as long as some
                // keyless one has weight.
                index = avoid_repeat(candidate_b, false);
            } else {
                // All weights 0 leave no candidate: the first variation.
                index = candidate_a != -1 ? candidate_a : 0;
                if (index == last_index)
                    index = (index + 1) % count;
                last_index = index;
            }
            chosen = variations[static_cast<std::size_t>(index)].get();
        }
    }
    // The referenced sound chooses by its own weights and history but shares the keyword list. The
    // recursion has no guard against cycles; it ends because loading resolves names only to sounds
    // stored earlier. A reference without a sound is returned as it is.
    if (chosen->is_sound_reference && chosen->sound)
        return chosen->sound->select_variation(keyword_list);
    return chosen;
}

// The map lives for one query, so answers are not kept across calls and later changes to a
// definition are seen.
bool SoundDefinition::is_looping() const
{
    std::unordered_map<const SoundDefinition*, bool> answers;
    return is_looping_in(answers);
}

bool SoundDefinition::is_looping_in(std::unordered_map<const SoundDefinition*, bool>& answers) const
{
    if (loop)
        return true;
    // The provisional "false" ends any cycle: meeting the same definition again adds nothing. It
    // also saves a second walk through sounds that are shared.
    const auto [known, first] = answers.emplace(this, false);
    if (!first)
        return known->second;
    auto loops = [&answers](const SoundDefinition* sound) { return sound && sound->is_looping_in(answers); };
    // The lambda is called on the spot, so the nested loops can leave at the first hit and the
    // answer is still stored below.
    const bool result = [&] {
        for (const auto& variation : variations) {
            if (loops(variation->sound))
                return true;
            if (variation->sequence)
                for (const SequenceStep& step : *variation->sequence)
                    if (loops(step.sound))
                        return true;
            if (variation->crossfade)
                for (int i = 0; i < variation->crossfade->count; ++i)
                    if (loops(variation->crossfade->sounds[i]))
                        return true;
            if (variation->queue)
                for (const SoundDefinition* sound : *variation->queue)
                    if (loops(sound))
                        return true;
            if (variation->distance_map)
                for (const DistanceMapEntry& entry : *variation->distance_map)
                    if (loops(entry.sound))
                        return true;
        }
        return false;
    }();
    // Stored by key and not through the iterator, because the recursive calls insert into the map
    // and a rehash invalidates iterators.
    answers[this] = result;
    return result;
}

float SoundDefinition::duration() const
{
    std::unordered_map<const SoundDefinition*, float> answers;
    return duration_in(answers);
}

// Gives the longest variation, and never less than 1. That 1 is also the provisional answer for a
// definition met again while it is still being measured, which stops the recursion.
float SoundDefinition::duration_in(std::unordered_map<const SoundDefinition*, float>& answers) const
{
    float result = 1.0f;
    const auto [known, first] = answers.emplace(this, result);
    if (!first)
        return known->second;
    auto length = [&answers](const SoundDefinition* sound) {
        return sound ? sound->duration_in(answers) : 0.0f;
    };
    for (const auto& variation : variations) {
        float value = 0.0f;
        if (variation->wave) {
            value = variation->wave->duration();
        } else if (variation->sound) {
            value = length(variation->sound);
        } else if (variation->sequence) {
            // "pending" is what is left of the longest sound started so far. A sound of 3, a timed
            // wait of up to 1 and a wait for the started sounds give a total of 1, then 1 + 2 = 3.
            // Timed waits count with their maximum.
            float total = 0.0f, pending = 0.0f;
            for (const SequenceStep& step : *variation->sequence) {
                if (step.kind == SequenceStep::play_sound) {
                    pending = std::max(pending, length(step.sound));
                } else if (step.kind == SequenceStep::timed_wait) {
                    total += step.max;
                    pending -= step.max;
                } else {
                    // A long timed wait can push the rest below 0, meaning that the sounds are
                    // already over, and then nothing is added.
                    if (pending > 0.0f)
                        total += pending;
                    pending = 0.0f;
                }
            }
            value = total;
        } else if (variation->crossfade) {
            value = 1.0f;
            for (int i = 0; i < variation->crossfade->count; ++i)
                value = std::max(value, length(variation->crossfade->sounds[i]));
        } else if (variation->distance_map) {
            value = 1.0f;
            // Takes the longest of the alternatives, whereas the queue below adds its sounds up.
            for (const DistanceMapEntry& entry : *variation->distance_map)
                value = std::max(value, length(entry.sound));
        } else if (variation->queue) {
            for (const SoundDefinition* sound : *variation->queue)
                value += length(sound);
        }
        result = std::max(result, value);
    }
    answers[this] = result;
    return result;
}

// Spreads evenly in decibels on both sides of 0: a range of 3 and a draw of 0.75 give +1.5 dB, a
// factor of about 1.19. A range of 0 gives exactly 1.
float SoundDefinition::random_gain_factor() const
{
    const float x = (2.0f * draw_unit() - 1.0f) * random_gain;
    return decibels_to_gain(x);
}

// The same spread in semitones: a range of 2 and a draw of 0.25 give -1, a ratio of about 0.944.
float SoundDefinition::random_pitch_factor() const
{
    return semitones_to_ratio((2.0f * draw_unit() - 1.0f) * random_pitch);
}

// ------------------------------------------------------------ SoundBank

void SoundBank::load(const std::string& file, Device& device)
{
    // Set before anything can fail, since the content errors reported while reading definitions
    // quote it.
    path = file;
    tvx::XMLDocument document;
    // A load can fail by returning false or by throwing. Both are reported to the device and leave
    // the bank without new sounds, so the caller sees no exception from the document load.
    try {
        if (!document.load(file)) {
            device.report_content_error("Cannot read the sound bank \"" + file + "\"");
            return;
        }
    } catch (const std::exception& error) {
        device.report_content_error("Sound bank \"" + file + "\": " + error.what());
        return;
    }
    const tvx::XMLNode& root = document.root();
    root.read_idstring_parameter(name, "name");
    // Must come before the children, because find_wave falls back on it while they are being read.
    root.read_idstring_parameter(default_wavebank, "default_wavebank");
    read_children(root, device);
}

// Groups nest to any depth but only structure the file: their sounds land in the same flat map,
// and a group's name is not used.
void SoundBank::read_children(const tvx::XMLNode& element, Device& device)
{
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name_text() == "sound") {
            auto definition = std::make_unique<SoundDefinition>();
            // Read in full before it is stored, so a redefinition that refers to its own name
            // reaches the earlier sound.
            definition->read(*child, *this, device);
            const idstring key = definition->name;
            // A later definition of the same name replaces the earlier one;
            // the earlier one stays alive while later sounds may refer to it.
            auto& slot = sounds[key];
            if (slot)
                replaced_.push_back(std::move(slot));
            slot = std::move(definition);
        } else if (child->name_text() == "group") {
            read_children(*child, device);
        }
    }
}

// Returns the current definition of that name, or null. The bank keeps ownership, and replaced
// definitions are no longer found here, though older pointers to them still work.
SoundDefinition* SoundBank::find(idstring sound) const
{
    auto found = sounds.find(sound);
    return found != sounds.end() ? found->second.get() : nullptr;
}

// An empty bank name means the default bank, and without a default all the device's banks are
// searched. A bank that is named but unknown gives null, with no fallback to the others.
Wave* SoundBank::find_wave(idstring wave, idstring wave_bank, Device& device)
{
    if (wave_bank == idstring())
        wave_bank = default_wavebank;
    Wave* found = nullptr;
    if (wave_bank == idstring()) {
        found = device.wave_banks().find_wave(wave);
    } else if (WaveBank* bank = device.wave_banks().find(wave_bank)) {
        found = bank->find(wave);
    }
    // Notes the bank that really holds the wave, which matters for the search over all banks,
    // where the name does not tell.
    if (found)
        used_wave_banks.insert(&found->bank());
    return found;
}

} // namespace openal
