#pragma once
// The OpenAL sound device and the record of the sound renderers.
//
// openal::DeviceInfo (script global "SoundSettings", created on first use)
// lists the renderers (OpenAL playback devices) that this machine offers and
// what each can do, reads the sound settings file (renderer requirements,
// quality levels, soundcard overrides and the chosen settings) and answers
// which renderer, how many voices and whether EAX the OpenAL device opens
// with. The chosen renderer "nil" means no sound.
//
// openal::Device opens the chosen renderer with OpenAL Soft, builds its pool
// of voices (AL sources) and serves as the registered sound device. It keeps
// the sound categories and runs their control ramps on the "wall" timer.
// Banks, environments and playing instances are not built yet: those
// operations answer as the silent device does. A device that cannot be
// started throws openal::InitError ("Failed to initialize OpenAL"); the
// application then uses the silent device.

#include "script/script_bound.h"
#include "script/strings/id_string.h"
#include "sound/sound_device.h"
#include "utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx {
class XMLNode;
}

namespace openal {

class InitError : public std::runtime_error
{
  public:
    InitError() : std::runtime_error("Failed to initialize OpenAL") {}
};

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

// A shared volume and pitch knob for every sound of one category name.
// Controls: "gain" in decibels (stored as a linear factor; -50 dB and below
// is silence) and "pitch" in semitones (stored as a frequency ratio). Other
// control names are ignored when set and read as -1.
class Category
{
  public:
    explicit Category(tvx::script::idstring category_name) : name(category_name) {}

    void set_control(tvx::script::idstring control, float value);
    float get_control(tvx::script::idstring control) const;

    // What a voice with its own gain or pitch factor sends to OpenAL: the
    // product with this category's factor, gain limited to 0..1 and pitch
    // to 0..2.
    float voice_gain(float own) const;
    float voice_pitch(float own) const;

    tvx::script::idstring name;
    float gain = 1.0f;
    float pitch = 1.0f;
};

// One pending control ramp, of a category or of a sound object.
struct ControlRamp
{
    tvx::Sound* sound = nullptr;
    Category* category = nullptr;
    tvx::script::idstring control;
    float start_value = 0.0f;
    float end_value = 0.0f;
    float duration = 0.0f;
    std::int32_t instance = -1;
    float start_time = 0.0f;
};

// Scripts see the device as "<Device>"; it answers its own class id and the
// SoundDevice id.
class Device : public tvx::script::ScriptBound<Device, tvx::SoundDevice>,
               public tvx::Singleton<Device, tvx::EmptySingeltonTagStruct>
{
  public:
    static constexpr std::uint32_t device_class_id = 0x38FF8780;
    static constexpr std::uint32_t script_class_id = device_class_id;
    static constexpr const char* script_type_name = "Device";

    // Opens the renderer that DeviceInfo chooses; configuration: the sound
    // configuration file. Throws InitError when OpenAL cannot be started.
    explicit Device(const std::string& configuration);
    ~Device() override;

    std::uint32_t class_id() override { return device_class_id; }

    // Counts the devices made so far (sounds re-bind when it changes).
    static std::uint32_t generation() { return s_generation; }

    // Places the listener from its object's world matrix and steps the control ramps; the wall clock is the
    // "wall" timer.
    void update() override;
    // Drops every pending ramp; categories keep their values.
    void clear() override;
    void add_soundbank(tvx::script::idstring) override {}
    void flush_wavebanks() override {}
    void flush_wavebank(tvx::script::idstring) override {}
    void enable_headphones(bool) override {}
    void pause(tvx::script::idstring, bool) override {}
    void set_volume(tvx::script::idstring category_name, float db) override;
    float get_volume(tvx::script::idstring category_name) override;
    void clear_listener() override { listener_ = nullptr; }
    void set_listener(tvx::Object3D* listener) override { listener_ = listener; }
    void remove_listener(tvx::Object3D* listener) override
    {
        if (listener_ == listener)
            listener_ = nullptr;
    }
    tvx::Object3D* listener() override { return listener_; }
    const tvx::Vector3& listener_position() override;
    tvx::Sound* make_bank(tvx::script::idstring, tvx::script::idstring) override;
    tvx::Sound* make(tvx::script::idstring) override;
    void set_control(tvx::script::idstring category_name, tvx::script::idstring control,
                     float value) override;
    float get_control(tvx::script::idstring category_name, tvx::script::idstring control) override;
    // A duration of 0 sets the end value at once; otherwise the ramp replaces
    // any ramp of the same category and control and starts at the next update.
    void set_control_ramp(tvx::script::idstring category_name, tvx::script::idstring control, float from,
                          float to, float duration) override;
    void set_variable(int, int) override {}
    // A new script-owned vector of the category names, in the order the names
    // were first interned.
    tvx::script::ScriptVector* categories() override;
    void set_noise_level(float) override {}
    void set_environment(tvx::script::idstring) override {}
    int num_environments() override { return 0; }
    tvx::script::idstring environment_name(int) override { return {}; }
    float environment_parameter(tvx::script::idstring, tvx::script::idstring) override { return 0.0f; }
    void load_milieu(const std::string&) override {}
    void clear_milieu() override {}
    void add_milieu_point(const tvx::script::ScriptValueVector&) override {}
    void build_milieu() override {}
    void set_default_environment(tvx::script::idstring) override {}
    void set_occlusion_range(float, float) override {}
    void set_occlusion_slot_mask(const tvx::script::ScriptValueVector&) override {}
    unsigned int wavebank_memory() override { return 0; }
    tvx::Sound* instance_sound(int) override { return nullptr; }
    void show_sound() override {}
    // The input unchanged without a listener; with one, the input followed
    // by the inverse of the listener's world matrix, so that a transform into
    // the world becomes one into the listener's space.
    tvx::Matrix4 to_listener_space(const tvx::Matrix4& matrix) override;
    // Every voice is free: nothing plays yet.
    int num_free_voices() override { return static_cast<int>(voices_.size()); }
    // Nothing plays yet: the list stays as it is.
    void collect_playing(std::vector<tvx::Sound*>&) override {}

    // The category of that name, made with gain 1 and pitch 1 on first use.
    Category& category(tvx::script::idstring category_name);
    // A ramp of a sound object's control (the instance handle, or -1 for
    // every instance, is passed on); replaces a ramp of the same sound and
    // control.
    void add_control_ramp(tvx::Sound* sound, tvx::script::idstring control, float from, float to,
                          float duration, std::int32_t instance);
    // Drops every ramp of that sound object (called when it is destroyed).
    void remove_control_ramps(tvx::Sound* sound);
    // Applies each ramp at the wall time of this update; a ramp past its end
    // applies its end value once more and is removed.
    void update_control_ramps();
    const std::vector<ControlRamp>& control_ramps() const { return ramps_; }
    float wall_now() const { return wall_now_; }
    std::uint32_t update_count() const { return update_count_; }

    const DeviceParameters& parameters() const { return parameters_; }
    std::size_t voice_count() const { return voices_.size(); }
    // The AL source of a voice; the index must be below voice_count().
    std::uint32_t voice(std::size_t index) const { return voices_.at(index); }
    const std::string& configuration_path() const { return configuration_; }
    // The OpenAL device handle (an ALCdevice), null when closed.
    void* al_device() const { return device_; }

  private:
    void close();
    void update_listener();
    float wall_clock() const;

    static inline std::uint32_t s_generation = 0;

    DeviceParameters parameters_;
    std::string configuration_;
    // The OpenAL device and context (ALCdevice, ALCcontext).
    void* device_ = nullptr;
    void* context_ = nullptr;
    std::vector<std::uint32_t> voices_;
    tvx::Object3D* listener_ = nullptr;
    tvx::Vector3 listener_position_;
    std::map<tvx::script::idstring, std::unique_ptr<Category>> categories_;
    std::vector<ControlRamp> ramps_;
    float wall_now_ = 0.0f;
    std::uint32_t update_count_ = 0;
};

// The names of the playback devices OpenAL offers, the default one first
// when it is among them; empty when OpenAL offers none.
std::vector<std::string> playback_devices();
// The default playback device's texts (description and provider); empty
// texts when OpenAL reports no default device.
SoundCardTexts default_sound_card();

} // namespace openal
