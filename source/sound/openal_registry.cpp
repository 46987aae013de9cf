// The OpenAL device's registry of playing instances and ambient emitters:
// starting a sound (culling, voice acquisition and stealing), the handles,
// the fan-out of sound-object operations, the per-update instance pass and
// the collection of playing sounds for a device restart.
//
// The registry holds handles, never instance pointers, across calls that may
// destroy instances: an instance removed while the pass runs is simply no
// longer found under its handle.
#include "sound/openal_device.h"

#include "scene/object3d.h"
#include "script/member_factory.h"
#include "sound/openal_sound_object.h"

#include <algorithm>

namespace openal {

using tvx::script::idstring;

void Device::register_members(tvx::script::MemberTable& table)
{
    tvx::SoundDevice::register_members(table);
    tvx::script::add_member(table, "playing_sounds", &Device::script_playing_sounds);
    tvx::script::add_member(table, "playing_voices", &Device::script_playing_voices);
}

// Returns null when either id is empty or the lookup finds nothing; otherwise the caller gets a
// newly allocated object that the registry keeps no record of here.
tvx::Sound* Device::make_bank(idstring bank, idstring sound)
{
    if (bank == idstring() || sound == idstring())
        return nullptr;
    SoundDefinition* definition = find_sound(bank, sound);
    if (!definition)
        return nullptr;
    return new SoundObject(bank, sound, definition);
}

// Looks the sound up with an empty bank id, and the new object carries that empty id too. Unlike
// make_bank, it does not test the sound id before the lookup.
tvx::Sound* Device::make(idstring sound)
{
    SoundDefinition* definition = find_sound(idstring(), sound);
    if (!definition)
        return nullptr;
    return new SoundObject(idstring(), sound, definition);
}

void Device::clear()
{
    // Instances go first, while the banks they play from are still flagged as in use. The loops
    // below only reset flags; they free no bank.
    stop_all();
    ramps_.clear();
    for (const auto& bank : sound_banks_)
        bank->active = false;
    for (const auto& bank : wave_banks_.banks) {
        bank->wanted = false;
        bank->live = false;
    }
}

// ------------------------------------------------------------ starting

std::int32_t Device::start(SoundObject* sound, SoundDefinition* definition, std::vector<idstring>* keywords)
{
    if (!definition)
        return 0;
    tvx::Object3D* position = sound ? sound->position_object() : nullptr;
    // Distance culling needs a listener, a positioned sound and linear attenuation; without any
    // one of them the start goes straight on to a voice.
    if (listener_ && position &&
        definition->positioning.attenuation == PositioningParameters::attenuation_linear) {
        const float distance = (position->world.translation() - listener_->world.translation()).length();
        // The definition holds metres and the world uses centimetres: with a zero distance of 20,
        // a one-shot 2001 units away is dropped, while a looping sound still starts because the
        // listener may come into range later.
        if (distance > definition->positioning.zero_distance * 100.0f && !definition->is_looping())
            return 0;
    }
    // This may destroy another instance to free its voice, so it comes after the cheap rejections
    // above.
    Voice* voice = acquire_voice(definition->priority);
    if (!voice)
        return 0;
    return start_on_voice(sound, definition, voice, keywords);
}

// The voice must be free on entry. The keyword list works both ways: a copy goes into the
// instance, and on success the caller's list is replaced by the one the instance ended up with.
std::int32_t Device::start_on_voice(SoundObject* sound, SoundDefinition* definition, Voice* voice,
                                    std::vector<idstring>* keywords)
{
    std::vector<idstring> list = keywords ? *keywords : std::vector<idstring>{};
    std::unique_ptr<Instance> instance;
    try {
        instance = create_instance(*this, sound, definition, voice, std::move(list));
    } catch (const std::exception& error) {
        // A voice that was not free: a fault of the pool's book-keeping that
        // must not end the frame; the start plays nothing.
        report_content_error(std::string("Cannot start \"") + definition->name.str() + "\": " + error.what());
        return 0;
    }
    if (!instance)
        return 0;
    if (keywords)
        *keywords = instance->keywords;
    // The handle is read before ownership moves into the registry. From here on the instance is
    // looked up again before each use, since the step in between may have removed it.
    const std::int32_t handle = instance->handle;
    register_instance(std::move(instance));
    if (Instance* registered = find_instance(handle))
        if (listener_ && !registered->variation_owner->echo.empty())
            schedule_echo(sound, *registered);
    // The first update at once; its answer is not used (the next pass ends a
    // finished instance).
    if (Instance* registered = find_instance(handle))
        registered->update();
    // The handle is returned even if the first update already reported the end or the instance is
    // gone; a lookup then finds nothing.
    return handle;
}

void Device::register_instance(std::unique_ptr<Instance> instance)
{
    // From this point the instance's voice can be stolen by acquire_voice.
    instance->registered = true;
    by_sound_.emplace(instance->sound, instance->handle);
    // The handle is still readable here: std::move is only a cast, and the pointer is emptied by
    // the assignment itself, after the key has been evaluated.
    playing_[instance->handle] = std::move(instance);
}

// Hands out the first free voice, or else frees one by removing its owner. Null means that no
// voice could be had at this priority. The excluded voice is neither returned nor stolen.
Voice* Device::acquire_voice(std::int32_t priority, const Voice* exclude)
{
    for (const auto& voice : voices_)
        if (voice->is_free() && voice.get() != exclude)
            return voice.get();
    // Steal: the lowest priority among registered owners, if not above ours.
    std::int32_t lowest = 100000;
    for (const auto& voice : voices_) {
        const Instance* owner = voice->owner;
        // A voice held only through its second owner has no owner here, so it is not free and is
        // not considered for stealing either.
        if (owner && owner->registered && voice.get() != exclude)
            lowest = std::min(lowest, owner->variation_owner->priority);
    }
    // An equal priority is enough to steal. With owners at 3, 3 and 7, a start at 3 or above takes
    // a voice from a 3, and a start at 2 gets none. The value 100000 left unchanged means there
    // was no eligible owner.
    if (lowest > priority || lowest == 100000)
        return nullptr;
    // The definition name with the most voices at that priority gives up its
    // oldest instance's voice.
    struct Candidate
    {
        idstring name;
        int count;
        Voice* oldest;
    };
    std::vector<Candidate> candidates;
    for (const auto& voice : voices_) {
        const Instance* owner = voice->owner;
        if (!owner || !owner->registered || voice.get() == exclude ||
            owner->variation_owner->priority != lowest)
            continue;
        // Priority comes from the definition that owns the variation, but the grouping uses the
        // name of the requested one, so all variations of one request count together.
        auto found = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const Candidate& c) { return c.name == owner->requested->name; });
        if (found == candidates.end()) {
            candidates.push_back({owner->requested->name, 1, voice.get()});
        } else {
            ++found->count;
            // On equal start times the voice that comes earlier in the pool stays the candidate.
            if (owner->start_time < found->oldest->owner->start_time)
                found->oldest = voice.get();
        }
    }
    if (candidates.empty())
        return nullptr;
    const Candidate* chosen = &candidates.front();
    // With three voices of one name and one of another at the lowest priority, the first name
    // loses its oldest. On a tie the name met first in the pool wins, because the comparison is
    // strict.
    for (const Candidate& candidate : candidates)
        if (candidate.count > chosen->count)
            chosen = &candidate;
    Voice* voice = chosen->oldest;
    // Destroying the owner can run further removals and echo handling, so the voice is tested
    // again before it is handed out.
    remove_instance(voice->owner);
    return voice->is_free() ? voice : nullptr;
}

// ------------------------------------------------------------ registry

Instance* Device::find_instance(std::int32_t handle) const
{
    auto found = playing_.find(handle);
    return found != playing_.end() ? found->second.get() : nullptr;
}

bool Device::has_instances(const SoundObject* sound) const
{
    return by_sound_.count(sound) != 0;
}

// A handle of -1 selects every instance of the sound; any other handle is looked up alone, without
// comparing its sound. The pointers are good only until the next call that may remove an instance.
std::vector<Instance*> Device::instances_of(const SoundObject* sound, std::int32_t handle) const
{
    std::vector<Instance*> result;
    if (handle == -1) {
        auto range = by_sound_.equal_range(sound);
        for (auto it = range.first; it != range.second; ++it)
            if (Instance* instance = find_instance(it->second))
                result.push_back(instance);
    } else if (Instance* instance = find_instance(handle)) {
        result.push_back(instance);
    }
    return result;
}

// The pointer is dereferenced for its handle, so it must be null or still alive. An instance that
// is not the one registered under its handle is left alone.
void Device::remove_instance(Instance* instance)
{
    if (!instance)
        return;
    auto found = playing_.find(instance->handle);
    if (found == playing_.end() || found->second.get() != instance)
        return;
    // The instance leaves both maps before it is destroyed. Nested removals from its destructor
    // then neither find it again nor disturb an iterator in use here.
    std::unique_ptr<Instance> owned = std::move(found->second);
    playing_.erase(found);
    auto range = by_sound_.equal_range(owned->sound);
    // One sound can have many entries, so only the one with this handle is erased, not the whole
    // key.
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == owned->handle) {
            by_sound_.erase(it);
            break;
        }
    }
    if (owned->has_echo)
        end_echo(*owned);
    // Destroying a composite stops its children, which re-enters here.
    owned.reset();
}

// An unknown or already removed handle is harmless: the lookup gives null, which remove_instance
// ignores.
void Device::remove_handle(std::int32_t handle)
{
    remove_instance(find_instance(handle));
}

void Device::remove_sound_instances(SoundObject* sound)
{
    // Handles are copied first because each removal erases from the range being walked. One that
    // disappears along with an earlier instance is simply not found later.
    std::vector<std::int32_t> handles;
    auto range = by_sound_.equal_range(sound);
    for (auto it = range.first; it != range.second; ++it)
        handles.push_back(it->second);
    for (std::int32_t handle : handles)
        remove_handle(handle);
    if (sound && sound->ambient_registered)
        remove_ambient(sound);
}

void Device::stop_all()
{
    // Starts again from the beginning each round, since removing one instance may take others with
    // it and invalidate a kept iterator.
    while (!playing_.empty())
        remove_instance(playing_.begin()->second.get());
    events_.clear();
    while (!ambient_.empty()) {
        const std::size_t index = static_cast<std::size_t>(ambient_cursor_) % ambient_.size();
        // Clearing the flag lets add_ambient list the sound again later.
        if (ambient_[index].sound)
            ambient_[index].sound->ambient_registered = false;
        ambient_.erase(ambient_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    ambient_cursor_ = 0;
}

void Device::remove_wave_bank_users(const WaveBank& bank)
{
    std::vector<std::int32_t> handles;
    // Composite instances keep the default uses_wave, which answers false; the instances they
    // started are registered themselves and are matched here on their own.
    for (const auto& entry : playing_)
        for (const auto& wave : bank.waves)
            if (entry.second->uses_wave(wave.second.get())) {
                handles.push_back(entry.first);
                // One match is enough, and stopping here lists each handle once.
                break;
            }
    for (std::int32_t handle : handles)
        remove_handle(handle);
}

void Device::add_ambient(SoundObject* sound)
{
    if (!sound->ambient_registered) {
        // The flag is set even when there is no position object and no entry is added, which is
        // why remove_ambient copes with a missing entry.
        sound->ambient_registered = true;
        if (sound->position_object())
            ambient_.push_back({sound, sound->definition(), 0, 0.0f});
    }
}

// Only takes the sound off the emitter list; an instance it already started keeps playing.
void Device::remove_ambient(SoundObject* sound)
{
    if (!sound->ambient_registered)
        return;
    sound->ambient_registered = false;
    auto found = std::find_if(ambient_.begin(), ambient_.end(),
                              [sound](const AmbientEmitter& entry) { return entry.sound == sound; });
    if (found != ambient_.end())
        ambient_.erase(found);
}

tvx::Sound* Device::instance_sound(int handle)
{
    Instance* instance = find_instance(handle);
    return instance ? instance->sound : nullptr;
}

// Gathers each sound once: ambient emitters whether or not they are audible now, then sounds whose
// requested definition loops. One-shots are left out. Duplicates are checked within this call
// only, not against what the list already held.
void Device::collect_playing(std::vector<tvx::Sound*>& out)
{
    std::vector<tvx::Sound*> added;
    auto add = [&](tvx::Sound* sound) {
        if (sound && std::find(added.begin(), added.end(), sound) == added.end()) {
            added.push_back(sound);
            out.push_back(sound);
        }
    };
    for (const AmbientEmitter& entry : ambient_)
        add(entry.sound);
    for (const auto& entry : playing_)
        if (entry.second->requested->is_looping())
            add(entry.second->sound);
}

int Device::num_free_voices()
{
    int count = 0;
    for (const auto& voice : voices_)
        if (voice->is_free())
            ++count;
    return count;
}

int Device::playing_voices() const
{
    int count = 0;
    for (const auto& voice : voices_)
        if (!voice->is_free())
            ++count;
    return count;
}

// ------------------------------------------------------------ per update

void Device::update_instances()
{
    // The pass walks a copy of the handles because updates may start or remove instances. One
    // started during the pass is not in the copy; it had its first update when it was started.
    snapshot_.clear();
    finished_.clear();
    for (const auto& entry : playing_)
        snapshot_.push_back(entry.first);
    for (std::int32_t handle : snapshot_) {
        // An instance removed by an earlier one's update is no longer found.
        Instance* instance = find_instance(handle);
        if (instance && instance->update())
            finished_.push_back(handle);
    }
    for (std::int32_t handle : finished_) {
        // An instance that played to its end lets its echo play to its end.
        if (Instance* instance = find_instance(handle))
            instance->has_echo = false;
        remove_handle(handle);
    }
}

void Device::update_ambient()
{
    if (!listener_ || ambient_.empty())
        return;
    const tvx::Vector3 listener = listener_->world.translation();
    // At most 30 emitters are visited per update, and the cursor carries on from there next time:
    // a steady list of 100 is covered in four updates.
    const std::size_t visits = std::min<std::size_t>(ambient_.size(), 30);
    for (std::size_t i = 0; i < visits && !ambient_.empty(); ++i) {
        const std::size_t index = static_cast<std::size_t>(ambient_cursor_) % ambient_.size();
        AmbientEmitter& entry = ambient_[index];
        tvx::Object3D* position = entry.sound->position_object();
        SoundDefinition* definition = entry.sound->definition();
        if (position && definition) {
            const float zero = definition->positioning.zero_distance * 100.0f;
            const float distance = (position->world.translation() - listener).length();
            // Without a positive zero distance the ratio is huge, so the emitter never starts and
            // a running one is stopped.
            const float r = zero > 0.0f ? distance / zero : 1e30f;
            // Checks now and then whether the instance ended by itself or was stolen. If so, the
            // handle becomes 0 and the test below may restart the sound in this same visit.
            if (entry.handle != 0 && now_ - entry.last_check > 1.0f) {
                if (!is_registered(entry.handle))
                    entry.handle = 0;
                entry.last_check = now_;
            }
            // The gap between 1.1 and 1.3 prevents flicker at the edge. With a zero distance of 10
            // metres the sound starts below 1100 units and stops beyond 1300; in between it stays
            // as it is.
            if (r < 1.1f && entry.handle == 0) {
                // The sound is copied out because the entry reference may dangle once the start
                // has changed the list.
                SoundObject* sound = entry.sound;
                const std::int32_t handle = start(sound, definition, nullptr);
                // The start may have changed the list (a stolen voice of an
                // ambient sound): find the entry again.
                auto again = std::find_if(ambient_.begin(), ambient_.end(),
                                          [sound](const AmbientEmitter& e) { return e.sound == sound; });
                if (again != ambient_.end()) {
                    // A failed start stores 0, so the next visit within range tries again.
                    again->handle = handle;
                    again->last_check = now_;
                }
            } else if (r > 1.3f && entry.handle != 0) {
                const std::int32_t handle = entry.handle;
                // Cleared before the removal, since the entry may not be valid afterwards.
                entry.handle = 0;
                remove_handle(handle);
            }
        }
        // The list may have been emptied during this visit, and the modulo needs a size above
        // zero.
        if (!ambient_.empty())
            ambient_cursor_ =
                static_cast<std::int32_t>((static_cast<std::size_t>(ambient_cursor_) + 1) % ambient_.size());
    }
}

} // namespace openal
