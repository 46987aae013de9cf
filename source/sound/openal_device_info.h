#pragma once
// The record of the sound renderers.
//
// openal::DeviceInfo (script global "SoundSettings", created on first use)
// lists the renderers (OpenAL playback devices) that this machine offers and
// what each can do, reads the sound settings file (renderer requirements,
// quality levels, soundcard overrides and the chosen settings) and answers
// which renderer, how many voices and whether EAX the OpenAL device opens
// with. The chosen renderer "nil" means no sound.

#include "script/script_bound.h"
#include "script/strings/id_string.h"
#include "utility/singleton.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {
class XMLNode;
}

namespace tvx::script {
class ScriptVector;
}

namespace openal {

// One renderer and what a probe found on it.
struct RendererInfo
{
    tvx::script::idstring name;
    // 0 "Generic Software", 1 "Generic Hardware", 2 any other (custom).
    std::int32_t kind = 0;
    std::int32_t voices = 0;
    std::int32_t eax_version = 0;
    std::int32_t eax_emulated_version = 0;
    std::int32_t alc_major = 0;
    std::int32_t alc_minor = 0;
    std::int32_t mono_ima4_format = 0;
    std::int32_t stereo_ima4_format = 0;
    bool valid = true;

    bool has_eax4() const { return eax_version >= 4 || eax_emulated_version >= 4; }
};

// The requirements of one renderer.
struct DeviceProfile
{
    tvx::script::idstring name;
    std::int32_t min_voices = 0;
    std::int32_t max_voices = 32;
    bool require_eax = false;
};

struct QualityLevel
{
    tvx::script::idstring name;
    std::int32_t min_voices = 0;
    std::int32_t max_voices = 32;
};

// What the OpenAL device opens with.
struct DeviceParameters
{
    tvx::script::idstring renderer;
    std::int32_t voices = 32;
    bool eax = false;
    std::int32_t mono_ima4_format = 0;
    std::int32_t stereo_ima4_format = 0;
};

// The five texts that describe the machine's default sound playback device
// (the soundcard overrides match against them).
struct SoundCardTexts
{
    std::string description;
    std::string hardware_id;
    std::string provider;
    std::string driver_name;
    std::string driver_version;
};

class DeviceInfo : public tvx::AutoCreatedSingleton<DeviceInfo, tvx::EmptySingeltonTagStruct>,
                   public tvx::script::ScriptBound<DeviceInfo>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x8A74F6C5;
    static constexpr const char* script_class_name = "DeviceInfo";

    DeviceInfo() = default;
    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;

    static void register_members(tvx::script::MemberTable& table);

    // Enumerates the renderers, then reads the settings file (a virtual
    // path). An empty path or a file that cannot be read leaves the chosen
    // settings as they are.
    void load_settings(const std::string& file);
    // The settings-file part of load_settings, over a loaded document's root.
    void apply_settings(const tvx::XMLNode& root);
    // Rebuilds the renderer list and the default renderer from OpenAL.
    void enumerate_renderers();
    // Opens one renderer and measures it; leaves no OpenAL state behind.
    static RendererInfo probe_device(tvx::script::idstring name, std::int32_t kind);

    RendererInfo find_renderer(tvx::script::idstring name) const;
    DeviceProfile find_profile(tvx::script::idstring name) const;
    QualityLevel find_quality(tvx::script::idstring name) const;
    bool has_renderer(tvx::script::idstring name) const;
    void autodetect_settings();
    bool is_nil_renderer() const { return chosen_renderer == nil_name(); }
    DeviceParameters device_parameters() const;

    // Script members.
    tvx::script::ScriptVector* script_renderers();
    tvx::script::ScriptVector* script_qualities();
    bool enabled(tvx::script::idstring renderer);
    bool supports_quality(tvx::script::idstring renderer, tvx::script::idstring quality);
    bool supports_eax(tvx::script::idstring renderer);
    int script_eax_version(tvx::script::idstring renderer);
    int script_eax_emulated_version(tvx::script::idstring renderer);
    bool settings_eax() { return eax_enabled; }
    tvx::script::idstring settings_renderer() { return chosen_renderer; }
    tvx::script::idstring settings_quality() { return chosen_quality; }
    void set_settings(tvx::script::idstring renderer, bool eax, tvx::script::idstring quality);
    void script_autodetect_settings() { autodetect_settings(); }

    static tvx::script::idstring nil_name();

    // Where the soundcard overrides read the machine's sound card texts (the
    // system information sets it); null, or a source that gives none: all
    // texts empty.
    static SoundCardTexts (*machine_sound_card)();

    tvx::script::idstring default_renderer;
    std::vector<DeviceProfile> profiles;
    std::vector<RendererInfo> renderers;
    std::vector<QualityLevel> quality_levels;
    tvx::script::idstring chosen_renderer;
    bool eax_enabled = false;
    tvx::script::idstring chosen_quality;
    bool disable_custom_device = false;
    bool disable_custom_device_eax = false;
    bool disable_hardware_device = false;
    bool disable_hardware_device_eax = false;
    std::int32_t clamp_custom_voices = 10000;
    std::int32_t clamp_hardware_voices = 10000;

  private:
    bool qualifies(tvx::script::idstring name) const;
    void read_devices(const tvx::XMLNode& element);
    void read_quality_settings(const tvx::XMLNode& element);
    void read_settings_element(const tvx::XMLNode& element);
    void read_device_hacks(const tvx::XMLNode& element);
    void apply_soundcard_hacks();
};

// The names of the playback devices OpenAL offers, the default one first
// when it is among them; empty when OpenAL offers none.
std::vector<std::string> playback_devices();
// The default playback device's texts (description and provider); empty
// texts when OpenAL reports no default device.
SoundCardTexts default_sound_card();

} // namespace openal
