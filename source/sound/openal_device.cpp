// The OpenAL device: opening and closing, the categories' controls and the
// per-update step, the sound configuration, the registry of playing
// instances and ambient emitters, and the reverb environments, milieu,
// occlusion and timed events.
#include "sound/openal_device.h"

#include "platform/sound/efx_reverb.h"
#include "platform/sound/openal.h"
#include "platform/sound/sound_objects.h"
#include "scene/debug_lines.h"
#include "scene/object3d.h"
#include "script/libraries/timer_manager.h"
#include "script/member_factory.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "sound/openal_sound_object.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace openal {

using tvx::script::idstring;

namespace {

std::int64_t physical_memory_megabytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return static_cast<std::int64_t>(pages) * page_size / (1024 * 1024);
}

} // namespace

// ============================================================ opening and closing

Device::Device(const std::string& configuration, tvx::TimerManager& timers, tvx::AsyncFileReader& file_reader,
               const DeviceParameters& parameters)
    : configuration_(configuration), timers_(&timers), file_reader_(file_reader)
{
    register_device();
    ++s_generation;
    parameters_ = parameters;

    const std::string& name = parameters_.renderer.str();
    device_ = plat::sound::open_device(name);
    if (!device_)
        throw InitError();
    context_ = plat::sound::create_context(device_);
    if (!context_) {
        close();
        throw InitError();
    }
    // The instances compute their distance gains themselves: the context
    // starts with OpenAL's distance model off.
    if (!plat::sound::start_context(device_, context_)) {
        close();
        throw InitError();
    }
    // OpenAL Soft has no EAX of its own: the reverb is EAX emulated over
    // EFX, heard when the device has EFX with an auxiliary send.
    parameters_.eax = parameters_.eax && plat::sound::efx_reverb_available();
    environments_.audible = parameters_.eax;
    milieu_.default_point = point_for("city");

    // The voices: one source each, until the pool is full or a source cannot
    // be made.
    while (voices_.size() < static_cast<std::size_t>(std::max(parameters_.voices, 0))) {
        unsigned source = 0;
        if (!plat::sound::create_source(source))
            break;
        voices_.push_back(std::make_unique<Voice>(source));
    }

    ima4_formats().mono = parameters_.mono_ima4_format;
    ima4_formats().stereo = parameters_.stereo_ima4_format;
    wave_memory_.budget = 10485760;
    wave_memory_.large_memory = physical_memory_megabytes() >= 700;
    // The device starts in the generic environment, with reverb or without;
    // the configuration read next may define environments of its own. With
    // reverb every voice sends into the slot that holds it.
    environments_.select("generic");
    if (parameters_.eax)
        for (const auto& voice : voices_)
            plat::sound::attach_reverb(voice->source);
    load_sound_config(configuration);
}

Device::~Device()
{
    // Instances and waves release their sources and buffers while the
    // context is still current.
    stop_all();
    sound_banks_.clear();
    wave_banks_.banks.clear();
    close();
}

void Device::close()
{
    if (context_) {
        plat::sound::make_context_current(context_);
        for (const auto& voice : voices_)
            plat::sound::delete_source(voice->source);
        voices_.clear();
        // After the sources: a slot that sources still send into cannot go.
        plat::sound::release_reverb();
        plat::sound::make_context_current(nullptr);
        plat::sound::destroy_context(context_);
        context_ = nullptr;
    }
    if (device_) {
        plat::sound::close_device(device_);
        device_ = nullptr;
    }
}

const tvx::Vector3& Device::listener_position()
{
    listener_position_ = listener_ != nullptr ? listener_->world.translation() : tvx::Vector3{};
    return listener_position_;
}

void Device::show_sound()
{
    const bool* on = show_sound_switch();
    if (on == nullptr || !*on)
        return;
    tvx::DebugLines* lines = tvx::debug_lines(0);
    if (lines == nullptr)
        return;
    for (const auto& entry : playing_)
        entry.second->draw_debug(*lines);
    if (listener_ == nullptr)
        return;
    const tvx::Vector3 listener = listener_->world.translation();
    for (const AmbientEmitter& entry : ambient_) {
        // The position is resolved again every frame: an emitter whose
        // position object went away is not drawn.
        tvx::Object3D* position = entry.sound ? entry.sound->position_object() : nullptr;
        SoundDefinition* definition = entry.definition ? entry.definition
                                      : entry.sound    ? entry.sound->definition()
                                                       : nullptr;
        if (position == nullptr || definition == nullptr)
            continue;
        const tvx::Vector3 at = position->world.translation();
        if ((at - listener).length() < 5000.0f)
            lines->add_sphere(at, 100.0f * definition->positioning.zero_distance, 0xFFFFFF00u, 20, 2);
    }
}

tvx::Matrix4 Device::to_listener_space(const tvx::Matrix4& matrix)
{
    if (listener_ == nullptr)
        return matrix;
    tvx::Matrix4 inverse = listener_->world;
    inverse.invert();
    // The input's transform first, then the way from world to listener space.
    return matrix * inverse;
}

// ============================================================ categories
// The categories' controls and ramps (kept by CategoryControls) and the
// per-frame update.

Category& Device::category(idstring category_name)
{
    return controls_.category(category_name);
}

void Device::set_volume(idstring category_name, float db)
{
    category(category_name).set_control(Category::gain_control(), db);
}

float Device::get_volume(idstring category_name)
{
    return category(category_name).get_control(Category::gain_control());
}

void Device::set_control(idstring category_name, idstring control, float value)
{
    category(category_name).set_control(control, value);
}

float Device::get_control(idstring category_name, idstring control)
{
    return category(category_name).get_control(control);
}

void Device::set_control_ramp(idstring category_name, idstring control, float from, float to, float duration)
{
    if (duration == 0.0f) {
        set_control(category_name, control, to);
        return;
    }
    controls_.add_category_ramp(category(category_name), control, from, to, duration, wall_clock());
}

void Device::add_control_ramp(tvx::Sound* sound, idstring control, float from, float to, float duration,
                              std::int32_t instance)
{
    controls_.add_sound_ramp(sound, control, from, to, duration, instance, wall_clock());
}

void Device::remove_control_ramps(tvx::Sound* sound)
{
    controls_.remove_sound_ramps(sound);
}

void Device::update_control_ramps()
{
    controls_.update(wall_now_);
}

tvx::script::ScriptVector* Device::categories()
{
    auto* vector = new tvx::script::ScriptVector(true);
    for (idstring name : controls_.category_names())
        vector->push_back(tvx::script::ScriptValue(name.str()));
    return vector;
}

float Device::wall_clock() const
{
    return timers_->wall().time();
}

void Device::update()
{
    ++update_count_;
    tvx::ChildTimer& game_animation = timers_->game_animation();
    now_ = game_animation.time();
    delta_time_ = game_animation.delta_time();
    wall_now_ = wall_clock();
    update_listener();
    update_instances();
    update_control_ramps();
    run_events();
    update_ambient();
    // After the ambient starts: an echo they place hears the milieu of the
    // previous update.
    update_milieu();
    wave_memory_.update([this](const Wave& wave) {
        for (const auto& entry : playing_)
            if (entry.second->uses_wave(&wave))
                return true;
        return false;
    });
}

void Device::update_listener()
{
    // Without a listener object the listener sits at the origin looking along
    // +Y with +Z up. A listener object's world matrix places it: its Y axis is
    // the view direction and its Z axis is up, so OpenAL (right-handed) puts
    // the object's X axis on the listener's right. The world matrix is read
    // as the scene's last update left it.
    const tvx::Matrix4 world = listener_ != nullptr ? listener_->world : tvx::Matrix4{};
    listener_position_ = world.translation();
    const tvx::Vector3 forward = world.row(1);
    const tvx::Vector3 up = world.row(2);
    const float orientation[6] = {forward.x, forward.y, forward.z, up.x, up.y, up.z};
    // OpenAL hears in metres, as the voices are placed (engine units x 0.01);
    // the orientation is a pair of directions and stays as it is.
    const tvx::Vector3 at = listener_position_ * 0.01f;
    plat::sound::set_listener(at.x, at.y, at.z, orientation);
}

// ============================================================ configuration
// Sound groups, echo settings, wave banks and sound banks, and the bank
// states that add_soundbank, flush_wavebanks and clear move between.

void Device::report_content_error(const std::string& message)
{
    content_errors_.push_back(message);
    // Content errors are for the author of the files: the game goes on
    // without the damaged file, so the reason goes to standard error.
    std::fprintf(stderr, "sound: %s\n", message.c_str());
    std::fflush(stderr);
}

void Device::load_sound_config(const std::string& path)
{
    configuration_ = path;
    if (path.empty())
        return;
    tvx::XMLDocument document;
    try {
        if (!document.load(path))
            return;
    } catch (const std::exception& error) {
        report_content_error("Sound configuration \"" + path + "\": " + error.what());
        return;
    }
    read_config(document.root());
}

void Device::read_config(const tvx::XMLNode& root)
{
    groups_.clear();
    for (const tvx::XMLNode* child : root.children_of(tvx::XMLNode::elements)) {
        const std::string& name = child->name_text();
        if (name == "groups") {
            load_groups(*child);
        } else if (name == "echo") {
            float value = 0.0f;
            if (child->read_float_parameter(value, "quiet_time_before_move"))
                echo_quiet_time_ = value;
            if (child->read_float_parameter(value, "min_angle"))
                echo_min_angle_ = value * 0.017453292f;
            if (child->read_float_parameter(value, "max_angle"))
                echo_max_angle_ = value * 0.017453292f;
        } else if (name == "wavebanks") {
            load_wavebanks(*child);
        } else if (name == "soundbanks") {
            load_soundbanks(*child);
        } else if (name == "occlusion") {
            if (child->read_float_parameter(occlusion_max_, "max"))
                occlusion_.set_maximum(occlusion_max_);
        } else if (name == "environments") {
            environments_.load(*child);
        }
        // "devices", "settings", "quality_settings" and "soundcard_hacks"
        // are the sound settings' (DeviceInfo); "noise" and anything else
        // are not read here.
    }
}

void Device::load_groups(const tvx::XMLNode& element)
{
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        SoundGroup group;
        child->read_idstring_parameter(group.name, "name");
        child->read_idstring_parameter(group.category, "category");
        child->read_int_parameter(group.priority, "priority");
        child->read_float_parameter(group.reference_distance, "reference_distance");
        child->read_float_parameter(group.zero_distance, "zero_distance");
        child->read_float_parameter(group.reverb, "reverb");
        child->read_float_parameter(group.air_absorption_factor, "air_absorption_factor");
        groups_[group.name] = group;
    }
}

void Device::load_wavebanks(const tvx::XMLNode& element)
{
    // Instances play the waves about to be deleted.
    stop_all();
    wave_banks_.banks.clear();
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name_text() != "wavebank")
            continue;
        std::string path;
        child->read_string_parameter(path, "path");
        auto bank = std::make_unique<WaveBank>(*this);
        bank->load(path);
        wave_banks_.banks.push_back(std::move(bank));
    }
    // Sound banks read before hold waves of the deleted banks: read them
    // again against the new ones, keeping which of them are active.
    if (!sound_banks_.empty()) {
        std::vector<std::unique_ptr<SoundBank>> old = std::move(sound_banks_);
        sound_banks_.clear();
        ++s_bank_generation;
        for (const auto& previous : old) {
            auto bank = std::make_unique<SoundBank>();
            bank->load(previous->path, *this);
            if (previous->active) {
                bank->active = true;
                for (WaveBank* used : bank->used_wave_banks)
                    used->use();
            }
            sound_banks_.push_back(std::move(bank));
        }
    }
}

void Device::load_soundbanks(const tvx::XMLNode& element)
{
    stop_all();
    sound_banks_.clear();
    ++s_bank_generation;
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name_text() != "soundbank")
            continue;
        std::string path;
        child->read_string_parameter(path, "path");
        auto bank = std::make_unique<SoundBank>();
        bank->load(path, *this);
        sound_banks_.push_back(std::move(bank));
    }
}

const SoundGroup* Device::find_group(idstring name) const
{
    auto found = groups_.find(name);
    return found != groups_.end() ? &found->second : nullptr;
}

SoundBank* Device::find_soundbank(idstring bank) const
{
    for (const auto& entry : sound_banks_)
        if (entry->name == bank)
            return entry.get();
    return nullptr;
}

SoundDefinition* Device::find_sound(idstring bank, idstring sound) const
{
    if (bank != idstring()) {
        SoundBank* found = find_soundbank(bank);
        return found ? found->find(sound) : nullptr;
    }
    for (const auto& entry : sound_banks_)
        if (SoundDefinition* found = entry->find(sound))
            return found;
    return nullptr;
}

void Device::add_soundbank(idstring bank)
{
    SoundBank* found = find_soundbank(bank);
    if (!found || found->active)
        return;
    found->active = true;
    for (WaveBank* used : found->used_wave_banks)
        used->use();
}

void Device::flush_wavebanks()
{
    for (const auto& bank : wave_banks_.banks) {
        if (!bank->wanted && bank->loaded) {
            remove_wave_bank_users(*bank);
            bank->flush();
        } else if (bank->wanted && !bank->loaded) {
            bank->preload();
        }
        bank->live = true;
    }
}

void Device::flush_wavebank(idstring name)
{
    WaveBank* bank = wave_banks_.find(name);
    if (!bank)
        return;
    remove_wave_bank_users(*bank);
    bank->flush();
}

unsigned int Device::wavebank_memory()
{
    return wave_banks_.memory();
}

// ============================================================ registry
// Playing instances and ambient emitters: starting a sound (culling, voice
// acquisition and stealing), the handles, the fan-out of sound-object
// operations, the per-update instance pass and the collection of playing
// sounds for a device restart.
//
// The registry holds handles, never instance pointers, across calls that may
// destroy instances: an instance removed while the pass runs is simply no
// longer found under its handle.

void Device::register_members(tvx::script::MemberTable& table)
{
    tvx::SoundDevice::register_members(table);
    tvx::script::add_member(table, "playing_sounds", &Device::script_playing_sounds);
    tvx::script::add_member(table, "playing_voices", &Device::script_playing_voices);
    tvx::script::add_member(table, "set_listener", &Device::script_set_listener);
}

tvx::Sound* Device::make_bank(idstring bank, idstring sound)
{
    if (bank == idstring() || sound == idstring())
        return nullptr;
    SoundDefinition* definition = find_sound(bank, sound);
    if (!definition)
        return nullptr;
    return new SoundObject(bank, sound, definition);
}

tvx::Sound* Device::make(idstring sound)
{
    SoundDefinition* definition = find_sound(idstring(), sound);
    if (!definition)
        return nullptr;
    return new SoundObject(idstring(), sound, definition);
}

void Device::clear()
{
    stop_all();
    controls_.clear_ramps();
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
    if (listener_ && position &&
        definition->positioning.attenuation == PositioningParameters::attenuation_linear) {
        const float distance = (position->world.translation() - listener_->world.translation()).length();
        if (distance > definition->positioning.zero_distance * 100.0f && !definition->is_looping())
            return 0;
    }
    Voice* voice = acquire_voice(definition->priority);
    if (!voice)
        return 0;
    return start_on_voice(sound, definition, voice, keywords);
}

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
    const std::int32_t handle = instance->handle;
    register_instance(std::move(instance));
    // The first update at once; its answer is not used (the next pass ends a
    // finished instance). The echo follows, from where that update left the
    // emitter.
    if (Instance* registered = find_instance(handle))
        registered->update();
    if (Instance* registered = find_instance(handle))
        if (listener_ && !registered->variation_owner->echo.empty())
            schedule_echo(sound, *registered);
    return handle;
}

void Device::register_instance(std::unique_ptr<Instance> instance)
{
    instance->registered = true;
    by_sound_.emplace(instance->sound, instance->handle);
    playing_[instance->handle] = std::move(instance);
}

Voice* Device::acquire_voice(std::int32_t priority, const Voice* exclude)
{
    for (const auto& voice : voices_)
        if (voice->is_free() && voice.get() != exclude)
            return voice.get();
    // Steal: the lowest priority among registered owners, if not above ours.
    std::int32_t lowest = 100000;
    for (const auto& voice : voices_) {
        const Instance* owner = voice->owner;
        if (owner && owner->registered && voice.get() != exclude)
            lowest = std::min(lowest, owner->variation_owner->priority);
    }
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
        auto found = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const Candidate& c) { return c.name == owner->requested->name; });
        if (found == candidates.end()) {
            candidates.push_back({owner->requested->name, 1, voice.get()});
        } else {
            ++found->count;
            if (owner->start_time < found->oldest->owner->start_time)
                found->oldest = voice.get();
        }
    }
    if (candidates.empty())
        return nullptr;
    const Candidate* chosen = &candidates.front();
    for (const Candidate& candidate : candidates)
        if (candidate.count > chosen->count)
            chosen = &candidate;
    Voice* voice = chosen->oldest;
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

void Device::remove_instance(Instance* instance)
{
    if (!instance)
        return;
    auto found = playing_.find(instance->handle);
    if (found == playing_.end() || found->second.get() != instance)
        return;
    std::unique_ptr<Instance> owned = std::move(found->second);
    playing_.erase(found);
    auto range = by_sound_.equal_range(owned->sound);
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

void Device::remove_handle(std::int32_t handle)
{
    remove_instance(find_instance(handle));
}

void Device::remove_sound_instances(SoundObject* sound)
{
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
    while (!playing_.empty())
        remove_instance(playing_.begin()->second.get());
    events_.clear();
    while (!ambient_.empty()) {
        const std::size_t index = static_cast<std::size_t>(ambient_cursor_) % ambient_.size();
        if (ambient_[index].sound)
            ambient_[index].sound->ambient_registered = false;
        ambient_.erase(ambient_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    ambient_cursor_ = 0;
}

void Device::remove_wave_bank_users(const WaveBank& bank)
{
    std::vector<std::int32_t> handles;
    for (const auto& entry : playing_)
        for (const auto& wave : bank.waves)
            if (entry.second->uses_wave(wave.second.get())) {
                handles.push_back(entry.first);
                break;
            }
    for (std::int32_t handle : handles)
        remove_handle(handle);
}

void Device::add_ambient(SoundObject* sound)
{
    if (!sound->ambient_registered) {
        sound->ambient_registered = true;
        if (sound->position_object())
            ambient_.push_back({sound, sound->definition(), 0, 0.0f});
    }
}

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
    const std::size_t visits = std::min<std::size_t>(ambient_.size(), 30);
    for (std::size_t i = 0; i < visits && !ambient_.empty(); ++i) {
        const std::size_t index = static_cast<std::size_t>(ambient_cursor_) % ambient_.size();
        AmbientEmitter& entry = ambient_[index];
        tvx::Object3D* position = entry.sound->position_object();
        SoundDefinition* definition = entry.sound->definition();
        if (position && definition) {
            const float zero = definition->positioning.zero_distance * 100.0f;
            const float distance = (position->world.translation() - listener).length();
            // The distance in zero distances, as the definition gives it:
            // 0 never starts (an infinite ratio, or none at the emitter's own
            // place), a negative one never stops.
            const float r = distance / zero;
            if (entry.handle != 0 && now_ - entry.last_check > 1.0f) {
                if (!is_registered(entry.handle))
                    entry.handle = 0;
                entry.last_check = now_;
            }
            if (r < 1.1f && entry.handle == 0) {
                SoundObject* sound = entry.sound;
                const std::int32_t handle = start(sound, definition, nullptr);
                // The start may have changed the list (a stolen voice of an
                // ambient sound): find the entry again.
                auto again = std::find_if(ambient_.begin(), ambient_.end(),
                                          [sound](const AmbientEmitter& e) { return e.sound == sound; });
                if (again != ambient_.end()) {
                    again->handle = handle;
                    again->last_check = now_;
                }
            } else if (r > 1.3f && entry.handle != 0) {
                const std::int32_t handle = entry.handle;
                entry.handle = 0;
                remove_handle(handle);
            }
        }
        if (!ambient_.empty())
            ambient_cursor_ =
                static_cast<std::int32_t>((static_cast<std::size_t>(ambient_cursor_) + 1) % ambient_.size());
    }
}

// ============================================================ effects
// Reverb environments, milieu points and occlusion: the script operations,
// the milieu file and the per-update milieu step; then the timed events and
// echoes.

void Device::set_environment(idstring environment)
{
    environments_.select(environment.str());
}

int Device::num_environments()
{
    return static_cast<int>(environments_.environments.size());
}

idstring Device::environment_name(int index)
{
    if (index < 0 || index >= num_environments())
        return {};
    return idstring(environments_.environments[static_cast<std::size_t>(index)].name);
}

float Device::environment_parameter(idstring environment, idstring parameter)
{
    const Environment* found = environments_.find(environment.str());
    if (!found)
        return 0.0f;
    const std::string& name = parameter.str();
    if (name == "echo_distance")
        return found->echo_distance;
    if (name == "echo_gain")
        return found->echo_gain;
    if (name == "milieu_range")
        return found->milieu_range;
    return 0.0f;
}

MilieuPoint Device::point_for(const std::string& environment) const
{
    MilieuPoint point;
    point.environment = environment;
    if (const Environment* found = environments_.find(environment)) {
        point.echo_distance = found->echo_distance;
        point.echo_gain = found->echo_gain;
        point.range = found->milieu_range;
    }
    return point;
}

void Device::load_milieu(const std::string& path)
{
    milieu_path_ = path;
    tvx::XMLDocument document;
    try {
        if (!document.load(path)) {
            report_content_error("Cannot read the milieu file \"" + path + "\"");
            return;
        }
    } catch (const std::exception& error) {
        report_content_error("Milieu file \"" + path + "\": " + error.what());
        return;
    }
    std::vector<MilieuPoint> points;
    for (const tvx::XMLNode* child : document.root().children_of(tvx::XMLNode::elements)) {
        if (child->name_text() != "point")
            continue;
        std::string environment;
        child->read_string_parameter(environment, "environment");
        MilieuPoint point = point_for(environment);
        child->read_vector3_parameter(point.position, "at");
        if (environments_.find(environment)) {
            child->read_float_parameter(point.echo_distance, "echo_distance");
            child->read_vector3_parameter(point.echo_direction, "echo_direction");
            child->read_float_parameter(point.echo_gain, "echo_gain");
            child->read_float_parameter(point.range, "range");
        }
        // A position that is not finite could never be found again and
        // would stretch the tree's box without end.
        if (!std::isfinite(point.position.x) || !std::isfinite(point.position.y) ||
            !std::isfinite(point.position.z)) {
            report_content_error("Milieu file \"" + path + "\": a point's \"at\" is not a finite position");
            continue;
        }
        points.push_back(std::move(point));
    }
    milieu_tree_.reset();
    if (!points.empty())
        milieu_tree_ = std::make_unique<MilieuTree>(std::move(points));
}

void Device::clear_milieu()
{
    milieu_tree_.reset();
}

void Device::add_milieu_point(const tvx::script::ScriptValueVector& arguments)
{
    using tvx::script::ClassVector3;
    if (arguments.size() < 2)
        throw std::runtime_error("add_milieu_point needs a position and an environment");
    const tvx::Vector3 at = ClassVector3::cast(arguments[0]);
    const std::string environment = arguments[1].to_string();
    if (!environments_.find(environment))
        return;
    MilieuPoint point = point_for(environment);
    point.position = at;
    if (arguments.size() > 2)
        point.echo_distance = arguments[2].to_number();
    if (arguments.size() > 3)
        point.range = arguments[3].to_number();
    if (arguments.size() > 4)
        point.echo_direction = ClassVector3::cast(arguments[4]);
    if (arguments.size() > 5)
        point.echo_gain = arguments[5].to_number();
    // A position that is not finite joins the pending points like any
    // other; the tree built from them leaves it out, since no listener
    // could ever be near it.
    if (!std::isfinite(at.x) || !std::isfinite(at.y) || !std::isfinite(at.z))
        report_content_error("add_milieu_point: the position of a point of \"" + environment +
                             "\" is not finite; the milieu leaves it out");
    pending_points_.push_back(std::move(point));
}

void Device::build_milieu()
{
    milieu_tree_.reset();
    if (pending_points_.empty())
        return;
    milieu_tree_ = std::make_unique<MilieuTree>(std::move(pending_points_));
    pending_points_.clear();
}

void Device::set_default_environment(idstring environment)
{
    if (!environments_.find(environment.str()))
        return;
    milieu_.default_point = point_for(environment.str());
}

void Device::set_occlusion_range(float near, float far)
{
    occlusion_.set_range(near, far);
}

void Device::update_milieu()
{
    if (!listener_)
        return;
    const MilieuStep step = milieu_.update(milieu_tree_.get(), listener_position_);
    if (step.action == MilieuStep::blend)
        environments_.blend_to(step.environment, step.amount);
    else if (step.action == MilieuStep::select)
        environments_.select(step.environment);
}

void Device::set_occlusion_slot_mask(const tvx::script::ScriptValueVector& slots)
{
    occlusion_slots_ = slots;
    if (occlusion_ray_)
        occlusion_ray_->set_slot_mask(occlusion_slots_);
}

float Device::game_delta_time() const
{
    return timers_->game().delta_time();
}

void Device::set_occlusion_ray(OcclusionRay* ray)
{
    occlusion_ray_ = ray;
    if (occlusion_ray_)
        occlusion_ray_->set_slot_mask(occlusion_slots_);
}

std::int32_t Device::evaluate_occlusion(const tvx::Vector3& position, OcclusionState& state)
{
    PlaneWallRay nothing;
    return occlusion_.evaluate(listener_position_, position, state,
                               occlusion_ray_ ? *occlusion_ray_ : nothing);
}

// ------------------------------------------------------------ timed events and echoes

void Device::schedule_event(float time, std::unique_ptr<SoundEvent> event)
{
    events_.schedule(time, now_, std::move(event));
}

void Device::schedule_stop(std::int32_t handle, float delay)
{
    if (find_instance(handle))
        schedule_event(now_ + delay, std::make_unique<StopEvent>(handle));
}

void Device::shorten_echoes(std::int32_t handle, float duration)
{
    events_.shorten_echoes(handle, now_, duration);
}

void Device::remove_sound_events(const SoundObject* sound)
{
    events_.remove_sound_events(sound);
}

void Device::run_events()
{
    events_.run(now_, *this);
}

void Device::end_echo(const Instance& instance)
{
    if (instance.echo_handle == -1)
        shorten_echoes(instance.handle, instance.echo_delay);
    else
        schedule_stop(instance.echo_handle, instance.echo_delay);
}

void Device::schedule_echo(SoundObject* emitter, Instance& instance)
{
    if (!emitter || !listener_ || emitter->echo_repeats(instance.variation_owner->echo))
        return;
    tvx::Object3D* position = emitter->position_object();
    // An emitter without a place in the level has no echo.
    if (!position)
        return;
    SoundObject* echo = emitter->echo_object(instance.variation_owner->echo);
    SoundDefinition* definition = echo ? echo->definition() : nullptr;
    if (!definition)
        return;
    static const idstring gain("gain");
    echo->set_control(gain, milieu_.current.echo_gain, -1);
    echo_angle_.quiet_time_before_move = echo_quiet_time_;
    echo_angle_.min_angle = echo_min_angle_;
    echo_angle_.max_angle = echo_max_angle_;
    const EchoPlacement placement =
        place_echo(listener_->world.translation(), listener_->world.row(1), position->world.translation(),
                   milieu_.echo(), echo_angle_, now_, [] { return sound_rand(); });
    echo->set_position(placement.position);
    instance.echo_handle = -1;
    instance.echo_delay = placement.delay;
    instance.has_echo = true;
    schedule_event(now_ + placement.delay,
                   std::make_unique<PlayEchoEvent>(echo, definition, placement.delay, instance.handle));
}

} // namespace openal
