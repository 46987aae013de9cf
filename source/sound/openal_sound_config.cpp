// The OpenAL device's reading of the sound configuration file: sound groups,
// echo settings, wave banks and sound banks, and the bank states that
// add_soundbank, flush_wavebanks and clear move between.
#include "sound/openal_device.h"

#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <cstdio>

namespace openal {

using tvx::script::idstring;

// Each message is both kept in content_errors_ and printed, so it stays available to the device
// after it has gone to standard error.
void Device::report_content_error(const std::string& message)
{
    content_errors_.push_back(message);
    // Content errors are for the author of the files: the game goes on
    // without the damaged file, so the reason goes to standard error.
    std::fprintf(stderr, "sound: %s\n", message.c_str());
    std::fflush(stderr);
}

// The path is remembered before anything can fail, so configuration_ names the requested file even
// when it is empty or unreadable. In those cases read_config is not reached and the groups and
// banks already loaded stay as they were. A load that returns false ends quietly; only an
// exception is reported as a content error.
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

// Elements are handled in document order. Sound banks resolve their wave names while they load, so
// "wavebanks" normally comes first; if it comes later, load_wavebanks reads the sound banks again.
// Only the groups are cleared up front: banks and echo settings keep their earlier values when
// their element is absent.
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
            // Angles are given in degrees and stored in radians: 90 becomes 90 * 0.017453292,
            // about 1.5708.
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

// Every element fills a fresh SoundGroup, so nothing carries over from the one before. When two
// share a name, the later one replaces the earlier.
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

// Replaces the whole set of wave banks. Sound definitions hold plain pointers to waves, so the
// order matters: stop the instances, delete the old banks, load the new ones, then rebuild the
// sound banks against them.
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
        // The old sound banks are kept until the loop ends because their path and active flag are
        // still needed; their wave pointers are already stale and must not be followed.
        std::vector<std::unique_ptr<SoundBank>> old = std::move(sound_banks_);
        sound_banks_.clear();
        // Tells sound objects that their cached definition pointers are out of date; each looks
        // its definition up again on its next operation.
        ++s_bank_generation;
        for (const auto& previous : old) {
            auto bank = std::make_unique<SoundBank>();
            bank->load(previous->path, *this);
            if (previous->active) {
                // The use() marks were lost with the old wave banks, so an active sound bank has
                // to mark the new ones that its reload just recorded.
                bank->active = true;
                for (WaveBank* used : bank->used_wave_banks)
                    used->use();
            }
            sound_banks_.push_back(std::move(bank));
        }
    }
}

// Unlike the reload in load_wavebanks, this does not carry over the active flags: every new bank
// starts inactive until add_soundbank is called for it.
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

// The pointer refers into groups_ and is valid only until read_config clears the map.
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

// A named bank is searched alone, with no fallback to the others. With an empty bank name the
// first bank in load order that has the sound wins. Inactive banks are searched too.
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

// The active flag makes a repeated call do nothing, so use() runs once per wave bank for each
// activation.
void Device::add_soundbank(idstring bank)
{
    SoundBank* found = find_soundbank(bank);
    if (!found || found->active)
        return;
    found->active = true;
    for (WaveBank* used : found->used_wave_banks)
        used->use();
}

// Brings each wave bank's loaded state in line with its wanted flag; a bank where the two agree is
// only marked live.
void Device::flush_wavebanks()
{
    for (const auto& bank : wave_banks_.banks) {
        if (!bank->wanted && bank->loaded) {
            // Users of the bank are removed before its data is flushed, so that no instance goes
            // on playing it.
            remove_wave_bank_users(*bank);
            bank->flush();
        } else if (bank->wanted && !bank->loaded) {
            bank->preload();
        }
        bank->live = true;
    }
}

// Flushes the named bank whether or not it is wanted, and leaves the wanted flag alone here.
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

} // namespace openal
