/*
 * Turns a sound definition into a running instance and carries it forward until it has ended.
 * create_instance picks one variation and builds the class that plays it. Wave and queue instances
 * own a voice and send it position, gain and pitch on each update, while sequence, crossfade and
 * parametric instances start child sounds through the device. Children are kept as handles and
 * looked up again when needed, because they can end on their own. The update methods here return
 * true once the instance is over; destroying an instance frees its voice or removes its children.
 */
#include "sound/openal_instance.h"

#include "platform/sound/efx_reverb.h"
#include "platform/sound/sound_objects.h"
#include "scene/debug_lines.h"
#include "scene/object3d.h"
#include "script/number_conversion.h"
#include "sound/openal_device.h"
#include "sound/openal_sound_object.h"
#include "sound/openal_wave.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace openal {

using tvx::script::idstring;

namespace {

const idstring& instance_crossfade_control()
{
    static const idstring name("crossfade");
    return name;
}

const idstring& t_name()
{
    static const idstring name("t");
    return name;
}

// The first handle is 1, which leaves 0 free to mean that nothing was started; the callers of
// start test for it.
std::int32_t next_handle()
{
    static std::int32_t counter = 0;
    return ++counter;
}

float distance_between(const tvx::Vector3& a, const tvx::Vector3& b)
{
    return (a - b).length();
}

} // namespace

// ------------------------------------------------------------ Voice

int Voice::state() const
{
    // The update methods test these numbers: 3 means that the sound has run out, and 0 covers
    // whatever is neither playing, paused nor stopped, such as a source not yet started.
    switch (plat::sound::source_state(source)) {
    case plat::sound::SourceState::playing:
        return 1;
    case plat::sound::SourceState::paused:
        return 2;
    case plat::sound::SourceState::stopped:
        return 3;
    default:
        return 0;
    }
}

void Voice::release()
{
    owner = nullptr;
    // OpenAL refuses to change the buffer of a playing source, so the stop has to come before the
    // buffer is taken off.
    plat::sound::stop_source(source);
    plat::sound::set_source_buffer(source, 0);
    // The next sound on this voice starts unobstructed.
    set_obstruction(0);
    // A voice lent as the second half of a stereo sound is freed along with the first, by clearing
    // both links.
    if (partner) {
        partner->second_owner = nullptr;
        partner = nullptr;
    }
}

void Voice::stop()
{
    plat::sound::stop_source(source);
}

void Voice::play()
{
    plat::sound::play_source(source);
}

void Voice::set_buffer(std::uint32_t buffer)
{
    plat::sound::set_source_buffer(source, buffer);
}

void Voice::set_position(const tvx::Vector3& position)
{
    // Moves of up to 10 units are not sent. The comparison is with the last position sent, so slow
    // movement adds up: steps of 6 units are held back once and sent the second time, at 12.
    if (distance_between(position, sent_position) <= 10.0f)
        return;
    sent_position = position;
    plat::sound::set_source_position(source, position.x * 0.01f, position.y * 0.01f, position.z * 0.01f);
}

void Voice::set_position_and_direction(const tvx::Vector3& position, const tvx::Vector3& direction)
{
    set_position(position);
    // The direction matters only for a source with a real cone, which apply_parameters decides,
    // and small turns are held back in the same way as small moves.
    if (directional && distance_between(direction, sent_direction) > 0.2f) {
        sent_direction = direction;
        plat::sound::set_source_direction(source, direction.x, direction.y, direction.z);
    }
}

void Voice::set_relative(bool relative)
{
    plat::sound::set_source_relative(source, relative);
}

void Voice::set_looping(bool looping)
{
    plat::sound::set_source_looping(source, looping);
}

void Voice::set_gain(float gain)
{
    if (gain == sent_gain)
        return;
    sent_gain = gain;
    plat::sound::set_source_gain(source, gain);
}

void Voice::set_pitch(float pitch)
{
    // Measured against the last pitch sent, so a slow slide still gets through: from 1.0, a pitch
    // of 1.005 is held back and 1.02 is sent.
    if (std::fabs(pitch - sent_pitch) <= 0.01f)
        return;
    sent_pitch = pitch;
    // OpenAL takes every pitch from 0 up (0 holds the sound where it is).
    plat::sound::set_source_pitch(source, pitch);
}

void Voice::queue_buffer(std::uint32_t buffer)
{
    plat::sound::queue_buffer(source, buffer);
}

void Voice::unqueue_buffer()
{
    plat::sound::unqueue_buffer(source);
}

void Voice::set_obstruction(std::int32_t millibels)
{
    if (millibels == sent_obstruction)
        return;
    // The level is remembered only when it was applied; after a failure the next call with the
    // same level tries again. direct_gain brings in the direct level set by apply_parameters, so
    // that obstruction does not undo it.
    if (plat::sound::set_obstruction(source, millibels, 0.0f, direct_gain))
        sent_obstruction = millibels;
}

int Voice::processed_buffers() const
{
    return plat::sound::processed_buffers(source);
}

void Voice::apply_parameters(const PositioningParameters& p, bool eax)
{
    // OpenAL accepts these gains only between 0 and 1, so values from the definition are limited
    // first.
    plat::sound::set_source_cone(source, p.cone_inner_angle, p.cone_outer_angle,
                                 std::clamp(p.cone_outer_gain, 0.0f, 1.0f));
    plat::sound::set_source_gain_limits(source, std::clamp(p.min_gain, 0.0f, 1.0f),
                                        std::clamp(p.max_gain, 0.0f, 1.0f));
    // A cone that covers nearly the full circle, or that is hardly quieter outside, sounds the
    // same from all sides, so its direction is not sent.
    directional = p.cone_inner_angle < 359.0f && p.cone_outer_gain < 0.99f;
    if (!eax)
        return;
    // The definition's reverb is in decibels; its send level in millibels,
    // truncated toward zero.
    plat::sound::SourcePaths paths;
    // For example, a reverb of -12.345 becomes -1234.
    paths.room = paths.room_hf = tvx::script::truncate_to_int(p.reverb * 100.0f);
    // -10000 millibels is -100 decibels, which leaves practically nothing of the direct sound and
    // lets the reverb be heard alone.
    paths.direct = paths.direct_hf = p.disable_direct_path ? -10000 : 0;
    paths.air_absorption_factor = p.air_absorption_factor;
    // direct_gain changes only when the paths were accepted, so it keeps matching what the source
    // really holds.
    if (plat::sound::set_source_paths(source, paths)) {
        direct_gain = plat::sound::path_gain(paths.direct);
        // The direct filter now holds the new direct level unobstructed.
        sent_obstruction = 0;
    }
}

// ------------------------------------------------------------ Instance

Instance::Instance(const InstanceSetup& setup)
    : handle(next_handle()), device(setup.device), sound(setup.sound), requested(setup.requested),
      variation_owner(setup.variation_owner), voice(setup.voice), keywords(setup.keywords),
      start_time(setup.start_time), category(&setup.device->category(setup.requested->category))
{}

// The sound object's own definition goes before the requested one. Children started for the same
// object therefore compete for voices with the priority of that object and not with their own.
std::int32_t Instance::voice_priority() const
{
    SoundDefinition* const own = sound != nullptr ? sound->definition() : nullptr;
    return own != nullptr ? own->priority : requested->priority;
}

// ------------------------------------------------------------ PlayingInstance

PlayingInstance::PlayingInstance(const InstanceSetup& setup) : Instance(setup)
{
    // The check comes before the voice is claimed. When a constructor throws, its destructor does
    // not run, so the voice stays with the owner it has.
    if (voice->owner || voice->second_owner)
        throw std::runtime_error("Error, source was not free.");
    voice->owner = this;
    // Random gain and pitch are drawn once here and hold for the whole life of the instance.
    definition_gain = variation_owner->gain;
    if (variation_owner->random_gain != 0.0f)
        definition_gain *= variation_owner->random_gain_factor();
    definition_pitch = variation_owner->pitch;
    if (variation_owner->random_pitch != 0.0f)
        definition_pitch *= variation_owner->random_pitch_factor();
    // The object's controls are copied at the start, and later changes arrive through set_control.
    // ParametricInstance relies on this copy to give a new child its track's values.
    if (sound) {
        object_gain = sound->gain_control;
        object_pitch = sound->pitch_control;
    }
    // A negative countdown makes the first update evaluate the occlusion at once.
    occlusion_.countdown = -1;
    occlusion_.inverted = variation_owner->positioning.inverted_occlusion;
    voice->apply_parameters(variation_owner->positioning, device->eax_enabled());
    // A sound without a position object, or one that is not positioned in 3D, plays relative to
    // the listener.
    const bool placed = sound && sound->position_object() &&
                        variation_owner->positioning.positioning == PositioningParameters::positioning_3d;
    voice->set_relative(!placed);
    if (!placed) {
        // The far-off value makes the next call exceed the 10-unit tolerance. Without it, a voice
        // last used within 10 units of the origin would keep that old position as an offset from
        // the listener.
        voice->sent_position = tvx::Vector3{1e30f, 1e30f, 1e30f};
        voice->set_position(tvx::Vector3{0.0f, 0.0f, 0.0f});
    }
}

PlayingInstance::~PlayingInstance()
{
    voice->stop();
    voice->release();
}

// The value is only stored here; update_binding sends it to the voice. Controls other than gain
// and pitch are ignored.
void PlayingInstance::set_control(idstring control, float value)
{
    if (control == Category::gain_control())
        object_gain = value;
    else if (control == Category::pitch_control())
        object_pitch = value;
}

// Falls off with the square of the distance and reaches 0.02 at zero_distance. With a
// zero_distance of 10, the sound is at full gain up to about 1.41 metres, at 2 / 25 = 0.08 at 5
// metres and at 0.02 at 10 metres.
float PlayingInstance::distance_factor() const
{
    tvx::Object3D* position = sound ? sound->position_object() : nullptr;
    if (variation_owner->positioning.attenuation == PositioningParameters::attenuation_none || !position)
        return 1.0f;
    const float d = distance_between(position->world.translation(), device->listener_position()) * 0.01f;
    const float z = variation_owner->positioning.zero_distance;
    // At the listener's own position the sound is at full gain (no 0/0).
    if (d <= 0.0f)
        return 1.0f;
    const float f = z * z * 0.02f / (d * d);
    return std::isnan(f) ? 1.0f : std::clamp(f, 0.0f, 1.0f);
}

// The product is not limited here, so a gain above 1 can make up for distance before
// update_binding clamps the result.
float PlayingInstance::unlimited_gain() const
{
    return distance_factor() * object_gain * definition_gain * category->gain;
}

void PlayingInstance::draw_debug(tvx::DebugLines& lines) const
{
    tvx::Object3D* position = sound ? sound->position_object() : nullptr;
    if (position == nullptr || variation_owner == nullptr)
        return;
    const PositioningParameters& p = variation_owner->positioning;
    const tvx::Vector3 at = position->world.translation();
    const tvx::Vector3 forward = position->world.row(1);
    const float degrees_to_radians = 3.14159265f / 180.0f;
    // Back from metres to world units, so a zero_distance of 10 gives 1000.
    const float zero = p.zero_distance * 100.0f;
    // The radius at which distance_factor begins to drop below 1, found by solving its formula for
    // a factor of 1. For 1000 units it is about 141.
    const float inner = std::sqrt(0.02f) * zero;
    if (p.cone_inner_angle >= 350.0f) {
        lines.add_sphere(at, inner, 0xFFFFFFFFu, 20, 2);
    } else if (p.cone_inner_angle >= 120.0f) {
        // A wide cone would need a huge base, since the tangent of half its angle grows without
        // limit towards 180 degrees. A sphere shows the range instead, with a line for the
        // direction.
        lines.add_sphere(at, inner, 0xFFFFFFFFu, 20, 2);
        lines.add_line(at, at + forward * (2.0f * inner), 0xFF00FF00u);
    } else {
        // The base radius is the length times the tangent of half the angle, so a cone of 90
        // degrees is as wide in radius as it is long.
        lines.add_cone(at, at + forward * inner,
                       inner * std::tan(p.cone_inner_angle * 0.5f * degrees_to_radians), 0xFFFFFFFFu, 20, 10);
    }
    // From 1000 metres up the outer shape is left out.
    if (zero >= 100000.0f)
        return;
    if (p.cone_outer_angle >= 120.0f)
        lines.add_sphere(at, zero, 0xFF555555u, 20, 2);
    else
        lines.add_cone(at, at + forward * zero,
                       zero * std::tan(p.cone_outer_angle * 0.5f * degrees_to_radians), 0xFF555555u, 20, 10);
}

void PlayingInstance::update_binding()
{
    // Runs before the position is read, so that a move made here already counts in this update.
    if (sound)
        sound->move(*device);
    tvx::Object3D* position = sound ? sound->position_object() : nullptr;
    if (position && variation_owner->positioning.positioning == PositioningParameters::positioning_3d)
        voice->set_position_and_direction(position->world.translation(), position->world.row(1));
    // The countdown stands last in the condition, so it runs only for sounds that have a place and
    // use occlusion.
    if (position && variation_owner->positioning.occlusion && --occlusion_.countdown < 0) {
        const std::int32_t level = device->evaluate_occlusion(position->world.translation(), occlusion_);
        // Without reverb the obstruction is not heard.
        if (device->eax_enabled())
            voice->set_obstruction(level);
    }
    // A sound without a direct path is heard through reverb alone, so without EAX its gain stays
    // at 0.
    float gain = 0.0f;
    if (!variation_owner->positioning.disable_direct_path || device->eax_enabled())
        gain = std::clamp(unlimited_gain(), 0.0f, 1.0f);
    voice->set_gain(gain);
    // The product is held between 0 and 2; for example, 1.5 * 1.2 * 1.3 = 2.34 is sent as 2.
    voice->set_pitch(std::clamp(category->pitch * object_pitch * definition_pitch, 0.0f, 2.0f));
}

// ------------------------------------------------------------ WaveInstance

WaveInstance::WaveInstance(const InstanceSetup& setup, Wave* wave) : PlayingInstance(setup), wave_(wave)
{
    // The source itself repeats the buffer, so a looping wave does not reach the stopped state
    // that update waits for.
    voice->set_looping(requested->loop);
    // Asking for the data now lets loading begin before the first update needs it.
    wave_->request_load();
}

bool WaveInstance::update()
{
    // Comes first so that the source already has its place, gain and pitch when it starts to play.
    update_binding();
    if (!started_) {
        // Data that is still loading means waiting, not the end, so the instance stays alive.
        if (!wave_->ensure_ready())
            return false;
        // The wave is ready but has no buffer, so there is nothing to play and the instance ends.
        if (wave_->buffer() == 0)
            return true;
        if (wave_->is_stereo() && !voice->partner) {
            // Stereo data takes a second voice for the voice accounting.
            Voice* partner = device->acquire_voice(voice_priority(), voice);
            if (!partner || partner->owner || partner->second_owner)
                return true;
            // Both links are needed: second_owner marks the partner as taken, and partner lets
            // release free it again.
            partner->second_owner = voice;
            voice->partner = partner;
        }
        // With neither a direct path nor reverb the sound could not be heard, so it ends here
        // instead of playing in silence.
        if (variation_owner->positioning.disable_direct_path && !device->eax_enabled())
            return true;
        started_ = true;
        voice->set_buffer(wave_->buffer());
        voice->play();
    }
    return voice->state() == 3;
}

void WaveInstance::set_loop(bool on)
{
    // Switching the loop off during play lets the source run to the end of its buffer and stop,
    // after which update ends the instance.
    voice->set_looping(on);
}

// ------------------------------------------------------------ SequenceInstance

SequenceInstance::SequenceInstance(const InstanceSetup& setup, const std::vector<SequenceStep>& steps)
    : Instance(setup), steps_(steps)
{}

SequenceInstance::~SequenceInstance()
{
    // The handles move to a local list first, so nothing that happens during the removals can
    // change the list being walked.
    const std::deque<std::int32_t> children = std::move(children_);
    for (std::int32_t child : children)
        device->remove_handle(child);
}

// Runs as many steps as it can in one call. Steps that play a sound take no time of their own; the
// loop stops at a wait that is not over yet.
bool SequenceInstance::update()
{
    if (steps_.empty())
        return true;
    const float dt = device->delta_time();
    bool reached_end = false;
    while (index_ < steps_.size()) {
        const SequenceStep& step = steps_[index_];
        if (step.kind == SequenceStep::play_sound) {
            const std::int32_t child = device->start(sound, step.sound, &keywords);
            // A sound that did not start still takes up its time, so the steps after it keep their
            // rhythm. Sounds started together overlap, hence the larger value: 2 and 3 seconds
            // give a wait of 3, not 5.
            if (child == 0)
                pending_ = std::max(pending_, step.sound->duration());
            else
                children_.push_back(child);
            ++index_;
        } else if (step.kind == SequenceStep::timed_wait) {
            waited_ += dt;
            pending_ -= dt;
            // A target of 0 means that no length has been fetched yet. It is fetched once and kept
            // until the wait is over.
            if (target_ <= 0.0f)
                target_ = step.wait_length();
            // With a length of 0.1 and updates of 0.04, the wait stands at 0.04, 0.08 and then
            // 0.12, and so ends in the third update.
            if (waited_ <= target_)
                break;
            ++index_;
            waited_ = 0.0f;
            target_ = 0.0f;
        } else {
            // This kind of step waits for the sounds before it: first for the time of those that
            // did not start, then for the children that did.
            if (pending_ > 0.0f) {
                pending_ -= dt;
                break;
            }
            // Ended children are removed below the loop, so this step sees their end one update
            // later.
            if (!children_.empty())
                break;
            ++index_;
        }
        if (index_ >= steps_.size()) {
            reached_end = true;
            break;
        }
    }
    // A looping sequence starts over in the next update. Restarting inside the loop above would
    // never return for a sequence made up of play steps alone.
    if (reached_end && variation_owner->loop)
        index_ = 0;
    // Only the front is checked, so a long first child holds up shorter ones behind it. The result
    // is the same, because the tests here ask whether the list is empty.
    while (!children_.empty() && !device->is_registered(children_.front()))
        children_.pop_front();
    return index_ >= steps_.size() && !variation_owner->loop && children_.empty();
}

// ------------------------------------------------------------ CrossfadeInstance

CrossfadeInstance::CrossfadeInstance(const InstanceSetup& setup, const Crossfade& fade)
    : Instance(setup), fade_(fade)
{
    std::vector<Voice*> voices;
    if (fade_.count > 0) {
        voices.push_back(voice);
        // Marks the voice as taken while the others are being acquired.
        voice->owner = this;
    }
    const std::int32_t priority = voice_priority();
    bool complete = fade_.count > 0;
    for (int i = 1; i < fade_.count && complete; ++i) {
        // This instance is not registered yet, so its own first voice can
        // never be stolen for its second.
        Voice* more = device->acquire_voice(priority);
        if (!more) {
            complete = false;
            break;
        }
        more->owner = this;
        voices.push_back(more);
    }
    // A crossfade needs all of its voices. When one is lacking, those already taken are given
    // back, children_ stays empty and the first update ends the instance.
    if (!complete) {
        for (Voice* taken : voices)
            taken->release();
        return;
    }
    const ControlPoint point = fade_.evaluate(sound ? sound->crossfade_control : 0.0f);
    for (int i = 0; i < fade_.count; ++i) {
        Voice* child_voice = voices[static_cast<std::size_t>(i)];
        // The constructor of the child refuses a voice that has an owner, so this instance gives
        // up its claim just before handing the voice over.
        child_voice->release();
        std::int32_t child = 0;
        if (fade_.sounds[i])
            child = device->start_on_voice(sound, fade_.sounds[i], child_voice, &keywords);
        if (Instance* instance = device->find_instance(child)) {
            instance->set_loop(requested->loop);
            instance->set_control(Category::gain_control(), i == 0 ? point.blend_1 : point.blend_2);
            instance->set_control(Category::pitch_control(), i == 0 ? point.pitch_1 : point.pitch_2);
        }
        // A child that did not start is stored too, as 0, so that positions in children_ keep
        // matching the sounds of the crossfade. Handles begin at 1, so update finds no instance
        // for it and ends the crossfade.
        children_.push_back(child);
    }
}

CrossfadeInstance::~CrossfadeInstance()
{
    const std::vector<std::int32_t> children = std::move(children_);
    for (std::int32_t child : children)
        device->remove_handle(child);
}

bool CrossfadeInstance::update()
{
    // A crossfade that got no voices (or has no sounds) ends at once.
    if (children_.empty())
        return true;
    // One ended child ends the whole crossfade, and the destructor then removes those still
    // playing.
    for (std::int32_t child : children_)
        if (!device->is_registered(child))
            return true;
    return false;
}

void CrossfadeInstance::set_loop(bool on)
{
    for (std::int32_t child : children_)
        if (Instance* instance = device->find_instance(child))
            instance->set_loop(on);
}

void CrossfadeInstance::set_control(idstring control, float value)
{
    // Gain and pitch set from outside are not passed on, because the children's values come from
    // the fade curve alone.
    if (control != instance_crossfade_control())
        return;
    const ControlPoint point = fade_.evaluate(value);
    for (std::size_t i = 0; i < children_.size(); ++i) {
        if (Instance* instance = device->find_instance(children_[i])) {
            instance->set_control(Category::gain_control(), i == 0 ? point.blend_1 : point.blend_2);
            instance->set_control(Category::pitch_control(), i == 0 ? point.pitch_1 : point.pitch_2);
        }
    }
}

// ------------------------------------------------------------ ParametricInstance

ParametricInstance::ParametricInstance(const InstanceSetup& setup, const std::vector<ParametricTrack>& tracks)
    : Instance(setup), tracks_(tracks), states_(tracks.size())
{
    // Works out the first gain and pitch of each track and marks them as changed. No child starts
    // until the first update.
    set_control(t_name(), sound ? sound->t_control : 0.0f);
}

ParametricInstance::~ParametricInstance()
{
    std::vector<TrackState> states = std::move(states_);
    // Handles of real instances are above 0, so both 0 and -1 are passed over.
    for (const TrackState& state : states)
        if (state.handle > 0)
            device->remove_handle(state.handle);
}

void ParametricInstance::set_control(idstring control, float value)
{
    if (control != t_name())
        return;
    t_ = value;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        TrackState& state = states_[i];
        tracks_[i].evaluate(t_, state.gain, state.pitch);
        // A child already playing takes the new values at once, whereas starting and stopping
        // tracks is left to update through dirty_.
        if (state.handle > 0)
            if (Instance* child = device->find_instance(state.handle)) {
                child->set_control(Category::pitch_control(), state.pitch);
                child->set_control(Category::gain_control(), state.gain);
            }
    }
    dirty_ = true;
}

bool ParametricInstance::update()
{
    if (dirty_) {
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            TrackState& state = states_[i];
            // A track starts when its gain rises above 0 and is removed when the gain is exactly
            // 0. active prevents a second start while the track stays audible, even when its child
            // has already ended or never started.
            if (state.gain > 0.0f && !state.active) {
                state.active = true;
                if (sound && tracks_[i].sound) {
                    // The new child copies the object's gain and pitch as it is built, so the
                    // track's values are put there for the call and the object's own are restored
                    // right after.
                    const float saved_gain = sound->gain_control;
                    const float saved_pitch = sound->pitch_control;
                    sound->gain_control = state.gain;
                    sound->pitch_control = state.pitch;
                    state.handle = device->start(sound, tracks_[i].sound, nullptr);
                    sound->gain_control = saved_gain;
                    sound->pitch_control = saved_pitch;
                }
            } else if (state.gain == 0.0f && state.active) {
                state.active = false;
                if (state.handle != -1)
                    device->remove_handle(state.handle);
                state.handle = -1;
            }
        }
        dirty_ = false;
    }
    // Ends when no track has a living child, which includes the case where the control has brought
    // every track down to 0.
    for (const TrackState& state : states_)
        if (state.handle != -1 && device->is_registered(state.handle))
            return false;
    return true;
}

void ParametricInstance::set_loop(bool on)
{
    for (const TrackState& state : states_)
        if (state.handle != -1)
            if (Instance* child = device->find_instance(state.handle))
                child->set_loop(on);
}

// ------------------------------------------------------------ QueueInstance

QueueInstance::QueueInstance(const InstanceSetup& setup, const std::vector<SoundDefinition*>& list)
    : PlayingInstance(setup)
{
    // pending_ works as a stack of lists, each with the index of its next entry; pull_next reads
    // from the last one.
    pending_.push_back({&list, 0});
    current_list_ = &list;
    // OpenAL refuses to queue buffers on a source that holds a single fixed buffer, so any such
    // buffer is taken off first.
    voice->set_buffer(0);
    // Buffers on a looping source are not reported as processed, so the queue could not advance.
    // refill does the repeating instead.
    voice->set_looping(false);
    loop_ = requested->loop;
    refill();
}

QueueInstance::QueueInstance(const InstanceSetup& setup, Wave* wave) : PlayingInstance(setup)
{
    // A single streamed wave runs through the same queue as one cue. Its name and wave are kept so
    // that refill can add it again when it loops.
    current_cue_ = variation_owner->name;
    current_wave_ = wave;
    cues_.push_back({current_cue_, wave});
    voice->set_buffer(0);
    voice->set_looping(false);
    loop_ = requested->loop;
    refill();
}

QueueInstance::~QueueInstance()
{
    // Only processed buffers can be taken off a source, and stopping it marks all of its queued
    // buffers as processed.
    voice->stop();
    while (processed_ < queued_)
        unqueue_one();
    // Chunks requested but never queued.
    for (std::int64_t index = queued_; index < requested_; ++index)
        if (const Item* item = item_at(index))
            release_item(*item);
}

QueueInstance::Cue* QueueInstance::cue_at(std::int64_t index)
{
    // Cue numbers keep counting up while the front of the list is dropped, and first_ is the
    // number of the front entry. With first_ at 7 and three cues, number 8 is the second entry,
    // while 6 and 10 give null.
    if (index < first_ || index >= first_ + static_cast<std::int64_t>(cues_.size()))
        return nullptr;
    return &cues_[static_cast<std::size_t>(index - first_)];
}

const QueueInstance::Cue* QueueInstance::cue_at(std::int64_t index) const
{
    if (index < first_ || index >= first_ + static_cast<std::int64_t>(cues_.size()))
        return nullptr;
    return &cues_[static_cast<std::size_t>(index - first_)];
}

QueueInstance::Item* QueueInstance::item_at(std::int64_t index)
{
    // Items are numbered in the same way, counted from first_item_, so a stored number stays valid
    // after earlier items are dropped.
    if (index < first_item_ || index >= first_item_ + static_cast<std::int64_t>(items_.size()))
        return nullptr;
    return &items_[static_cast<std::size_t>(index - first_item_)];
}

const QueueInstance::Item* QueueInstance::item_at(std::int64_t index) const
{
    if (index < first_item_ || index >= first_item_ + static_cast<std::int64_t>(items_.size()))
        return nullptr;
    return &items_[static_cast<std::size_t>(index - first_item_)];
}

void QueueInstance::release_item(const Item& item)
{
    // A chunk number below 0 marks a whole wave, for which refill acquired no chunk. Each acquired
    // chunk must be released once.
    if (item.chunk >= 0)
        if (Stream* stream = item.wave->stream_source())
            stream->release_chunk(static_cast<std::uint32_t>(item.chunk));
}

// Finds the next wave to play and adds it as a cue. A nested queue is pushed and read to its end
// before the list that holds it continues. Returns false when the lists run out or the budget is
// spent.
bool QueueInstance::pull_next()
{
    const std::int64_t end = first_ + static_cast<std::int64_t>(cues_.size());
    // Each step consumes an entry or pushes a list; a looping entry that
    // yields no wave is chosen again without advancing, so the walk has a
    // budget and such an entry counts as spent.
    for (int step = 0; step < pull_budget && !pending_.empty(); ++step) {
        auto& top = pending_.back();
        if (top.second >= top.first->size()) {
            pending_.pop_back();
            continue;
        }
        SoundDefinition* definition = (*top.first)[top.second];
        Variation* variation = definition->select_variation(&keywords);
        const bool entry_loops = variation && variation->owner->loop;
        const bool yields = variation && (variation->wave || variation->queue);
        // Moves on before a nested list is pushed, so that the outer list resumes at its next
        // entry. An entry that loops stays in place and has its variation chosen anew each time.
        if (!entry_loops || !yields)
            ++top.second;
        if (!variation)
            continue;
        if (variation->wave) {
            cues_.push_back({variation->owner->name, variation->wave});
            return true;
        }
        if (variation->queue && !variation->queue->empty())
            pending_.push_back({variation->queue.get(), 0});
    }
    return first_ + static_cast<std::int64_t>(cues_.size()) > end;
}

// Requests data ahead of playback, one chunk or whole wave per round, until look_ahead items are
// outstanding or no cue is left. The budget limits the rounds in one call.
void QueueInstance::refill()
{
    for (int round = 0; round < pull_budget; ++round) {
        auto at_end = [this] { return next_cue_ >= first_ + static_cast<std::int64_t>(cues_.size()); };
        if (at_end())
            pull_next();
        // At the end of a looping queue, the list or the single wave goes in again from the start.
        if (at_end() && loop_) {
            if (current_list_)
                pending_.push_back({current_list_, 0});
            else if (current_wave_)
                cues_.push_back({current_cue_, current_wave_});
        }
        if (at_end()) {
            // Pushing the list again adds no cue by itself, so a second pull is needed to get one
            // from it.
            pull_next();
            if (at_end())
                return;
        }
        Cue* cue = cue_at(next_cue_);
        if (!cue)
            return;
        Stream* stream = cue->wave->stream_source();
        // A stream's chunks are known once its header is.
        if (stream && !cue->wave->ensure_ready())
            return;
        // Counts the items requested but not yet played. With a look_ahead of 5, 12 requested and
        // 7 processed means that enough is under way.
        if (requested_ - processed_ >= look_ahead)
            return;
        if (stream) {
            const std::uint32_t chunks = stream->chunk_count();
            if (chunks == 0) {
                // A stream that failed (or holds no data) plays nothing.
                finished_ = true;
                return;
            }
            stream->acquire_chunk(next_chunk_);
            items_.push_back({next_cue_, static_cast<std::int32_t>(next_chunk_), cue->wave});
            // The cue is used up only after its last chunk. A stream of three chunks gives items
            // 0, 1 and 2, and then the next cue begins at chunk 0.
            if (++next_chunk_ >= chunks) {
                next_chunk_ = 0;
                ++next_cue_;
            }
        } else {
            cue->wave->request_load();
            items_.push_back({next_cue_, -1, cue->wave});
            ++next_cue_;
        }
        ++requested_;
    }
}

void QueueInstance::advance_ready()
{
    // Stops at the first item that is not ready, so a later one that loads sooner waits its turn
    // and the order of playback holds.
    while (ready_ < requested_) {
        Item* item = item_at(ready_);
        if (!item)
            break;
        if (item->chunk >= 0) {
            Stream* stream = item->wave->stream_source();
            if (!stream || !stream->chunk_ready(static_cast<std::uint32_t>(item->chunk)))
                break;
        } else if (!item->wave->ensure_ready()) {
            break;
        }
        ++ready_;
    }
}

void QueueInstance::queue_onto_voice()
{
    while (ready_ > queued_) {
        const bool on_voice = last_queued_ >= 0 && processed_ <= last_queued_;
        const Item* last = item_at(last_queued_);
        // While a whole wave is still on the voice, the next item is held back until shortly
        // before its end. Until then switch_to can still replace what follows. Streamed chunks
        // skip this wait and are queued as soon as they are ready.
        if (on_voice && !(last && last->chunk >= 0)) {
            if (queued_ - processed_ > 1)
                return;
            const float wall = device->wall_clock();
            if (wave_start_ < 0.0f)
                wave_start_ = wall;
            // A wave of 4 seconds first timed at 10.0 lets the next item through at 13.0, when one
            // second is left.
            if (wave_length_ - (wall - wave_start_) > 1.0f)
                return;
        }
        Item* item = item_at(queued_);
        if (!item)
            return;
        if (item->chunk >= 0) {
            Stream* stream = item->wave->stream_source();
            std::uint32_t buffer = stream ? stream->chunk_buffer(static_cast<std::uint32_t>(item->chunk)) : 0;
            const int bytes = buffer != 0 ? plat::sound::buffer_size(buffer) : 0;
            // A chunk that could not be read goes on as the null buffer,
            // which plays nothing and keeps the queue's order.
            voice->queue_buffer(bytes > 0 ? buffer : 0);
        } else {
            Wave* wave = item->wave;
            // A whole wave that ended up without a buffer ends the queue; update returns true
            // right after this call.
            if (wave->buffer() == 0)
                finished_ = true;
            wave_length_ = wave->duration();
            // A negative start means not timed yet; the clock is read when the next item asks.
            wave_start_ = -1.0f;
            if (wave->buffer() != 0)
                voice->queue_buffer(wave->buffer());
            else
                // Nothing goes onto the voice for a wave without a buffer.
                ++processed_;
        }
        last_queued_ = queued_;
        ++queued_;
    }
}

void QueueInstance::unqueue_one()
{
    voice->unqueue_buffer();
    // OpenAL hands buffers back in the order they were queued, so the one just removed belongs to
    // item processed_.
    if (const Item* item = item_at(processed_))
        release_item(*item);
    ++processed_;
}

void QueueInstance::drop_finished()
{
    // The last queued item stays even after it has played, because queue_onto_voice,
    // last_queued_wave and last_queued_cue still look it up. With 6 processed and number 5 queued
    // last, item 5 is kept.
    const std::int64_t keep_item = last_queued_ >= 0 ? std::min(processed_, last_queued_) : processed_;
    while (!items_.empty() && first_item_ < keep_item) {
        items_.pop_front();
        ++first_item_;
    }
    // A cue must outlive the items that refer to it, so cues go only up to that of the oldest item
    // left.
    const std::int64_t keep_cue = items_.empty() ? next_cue_ : std::min(items_.front().cue, next_cue_);
    while (!cues_.empty() && first_ < keep_cue) {
        cues_.pop_front();
        ++first_;
    }
}

bool QueueInstance::everything_requested() const
{
    return next_cue_ >= first_ + static_cast<std::int64_t>(cues_.size()) && pending_.empty();
}

bool QueueInstance::update()
{
    if (finished_)
        return true;
    update_binding();
    if (started_) {
        // Played buffers come off before new data is requested, because processed_ decides how
        // much refill may ask for.
        for (int count = voice->processed_buffers(); count > 0 && processed_ < queued_; --count)
            unqueue_one();
        drop_finished();
    }
    refill();
    advance_ready();
    queue_onto_voice();
    if (finished_)
        return true;
    if (!started_) {
        // Playing starts with five items ready, or with everything there is.
        if (ready_ - processed_ < look_ahead && !(everything_requested() && ready_ == requested_))
            return false;
        // Nothing is on the voice yet. That is the end only when nothing more can come; otherwise
        // the next update tries again.
        if (queued_ == processed_)
            return everything_requested() && requested_ <= processed_ && !loop_;
        const Item* first = item_at(processed_);
        if (first && first->wave->is_stereo() && !voice->partner) {
            Voice* partner = device->acquire_voice(voice_priority(), voice);
            if (!partner)
                return true;
            partner->second_owner = voice;
            voice->partner = partner;
        }
        voice->play();
        started_ = true;
        return false;
    }
    if (processed_ >= requested_ && everything_requested() && !loop_)
        return true;
    const int state = voice->state();
    // The voice ran dry before new data arrived and stopped with buffers still queued. The
    // finished ones were taken off above, so playing again goes on with those not yet heard.
    if ((state == 3 || state == 0) && queued_ > processed_) {
        ++underruns_;
        voice->play();
    }
    return false;
}

// Makes another definition follow what is already on the voice. The new one also decides whether
// the queue loops, and a null definition changes nothing.
void QueueInstance::switch_to(SoundDefinition* definition)
{
    if (!definition)
        return;
    // The chunks of the streamed entry now being queued that are already
    // requested still play; everything requested after them is dropped.
    std::int64_t keep = queued_;
    // For example, with 6 queued, 9 requested and items 5 and 6 from one cue, keep rises to 7 and
    // items 7 and 8 are dropped.
    if (const Item* current = item_at(queued_ - 1))
        while (keep < requested_ && item_at(keep) && item_at(keep)->cue == current->cue)
            ++keep;
    while (requested_ > keep && !items_.empty()) {
        // Each dropped item gives back its chunk, since it will not reach unqueue_one.
        release_item(items_.back());
        items_.pop_back();
        --requested_;
    }
    requested_ = keep;
    ready_ = std::min(ready_, keep);
    std::int64_t cue_end =
        items_.empty() ? (next_chunk_ > 0 ? next_cue_ + 1 : next_cue_) : items_.back().cue + 1;
    cue_end = std::max(cue_end, first_);
    // Cues after that of the last item kept are removed, so the new definition follows directly.
    while (first_ + static_cast<std::int64_t>(cues_.size()) > cue_end && !cues_.empty())
        cues_.pop_back();
    next_cue_ = first_ + static_cast<std::int64_t>(cues_.size());
    next_chunk_ = 0;
    loop_ = definition->loop;
    // Forgets the old lists and the old loop source, or refill would return to them after the new
    // cue.
    pending_.clear();
    current_list_ = nullptr;
    current_wave_ = nullptr;
    Variation* variation = definition->select_variation(&keywords);
    if (variation && variation->wave) {
        cues_.push_back({variation->owner->name, variation->wave});
        current_wave_ = variation->wave;
        current_cue_ = variation->owner->name;
    } else if (variation && variation->queue) {
        pending_.push_back({variation->queue.get(), 0});
        current_list_ = variation->queue.get();
    }
    // Requests the new data at once instead of waiting for the next update.
    refill();
}

idstring QueueInstance::last_queued_wave() const
{
    // The name is empty until something has been queued.
    const Item* item = last_queued_ >= 0 ? item_at(last_queued_) : nullptr;
    return item ? item->wave->name() : idstring();
}

idstring QueueInstance::last_queued_cue() const
{
    const Item* item = last_queued_ >= 0 ? item_at(last_queued_) : nullptr;
    const Cue* cue = item ? cue_at(item->cue) : nullptr;
    return cue ? cue->name : idstring();
}

bool QueueInstance::uses_wave(const Wave* wave) const
{
    for (const Cue& cue : cues_)
        if (cue.wave == wave)
            return true;
    // Items hold wave pointers of their own, so they are searched as well as the cues.
    for (const Item& item : items_)
        if (item.wave == wave)
            return true;
    return false;
}

// ------------------------------------------------------------ creation

std::unique_ptr<Instance> create_instance(Device& device, SoundObject* sound, SoundDefinition* definition,
                                          Voice* voice, std::vector<idstring> keywords)
{
    // Null means that there is nothing to play: no definition, no variation that fits the
    // keywords, or a kind of variation not handled below.
    Variation* variation = definition ? definition->select_variation(&keywords) : nullptr;
    if (!variation)
        return nullptr;
    // The requested definition gives the category, while the owner of the chosen variation gives
    // gain, pitch and positioning; the two can differ.
    InstanceSetup setup{&device,     sound, definition, variation->owner, voice, std::move(keywords),
                        device.now()};
    if (variation->silent)
        return std::make_unique<SilentInstance>(setup);
    if (variation->wave) {
        // A streamed wave arrives in chunks, which need a queue; any other wave plays from a
        // single buffer.
        if (variation->wave->stream_source())
            return std::make_unique<QueueInstance>(setup, variation->wave);
        return std::make_unique<WaveInstance>(setup, variation->wave);
    }
    if (variation->sequence)
        return std::make_unique<SequenceInstance>(setup, *variation->sequence);
    if (variation->crossfade)
        return std::make_unique<CrossfadeInstance>(setup, *variation->crossfade);
    if (variation->queue)
        return std::make_unique<QueueInstance>(setup, *variation->queue);
    if (variation->distance_map) {
        tvx::Object3D* position = sound ? sound->position_object() : nullptr;
        // Without a place there is no distance to choose by, so nothing plays.
        if (!position)
            return nullptr;
        const float metres =
            distance_between(device.listener_position(), position->world.translation()) * 0.01f;
        // The first entry whose limit lies beyond the distance wins, so the entries must be in
        // rising order. With limits of 20 and 60, a sound 35 metres away takes the second, and one
        // at exactly 60 takes none. The choice is made once, at the start. The keywords come from
        // setup because the parameter was moved into it.
        for (const DistanceMapEntry& entry : *variation->distance_map)
            if (metres < entry.max_distance)
                return create_instance(device, sound, entry.sound, voice, setup.keywords);
        return nullptr;
    }
    if (variation->parametric)
        return std::make_unique<ParametricInstance>(setup, *variation->parametric);
    return nullptr;
}

} // namespace openal
