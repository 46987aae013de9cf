#pragma once
// The OpenAL sound device.
//
// openal::Device opens the renderer that DeviceInfo (sound/openal_device_info.h)
// chooses with OpenAL Soft, builds its pool of voices (AL sources) and serves
// as the registered sound device. It keeps the sound categories
// (sound/openal_category.h) and runs their control ramps on the "wall"
// timer. It reads the sound configuration (wave banks, sound banks, groups,
// echo settings, reverb environments), keeps the registry of playing
// instances under their handles and the ambient emitters, and runs the
// instances once per update. With reverb (EAX emulated over EFX, chosen in
// the settings) every voice sends into one reverb slot that holds the
// current environment; milieu points switch and cross-fade the environment
// as the listener moves; sounds behind level geometry are obstructed; timed
// events (sound/openal_sound_event.h) start echoes and stop sounds. A device
// that cannot be started throws openal::InitError ("Failed to initialize
// OpenAL"); the application then uses the silent device.

#include "script/script_bound.h"
#include "script/strings/id_string.h"
#include "sound/milieu.h"
#include "sound/occlusion.h"
#include "sound/openal_category.h"
#include "sound/openal_device_info.h"
#include "sound/openal_instance.h"
#include "sound/openal_sound_bank.h"
#include "sound/openal_sound_event.h"
#include "sound/openal_wave.h"
#include "sound/reverb_environment.h"
#include "sound/sound_device.h"
#include "utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plat::sound {
class OutputContext;
class OutputDevice;
} // namespace plat::sound

namespace tvx {
class TimerManager;
class XMLNode;
} // namespace tvx

namespace openal {

class SoundObject;

// A sound object the device starts and stops by the listener's distance.
struct AmbientEmitter
{
    SoundObject* sound = nullptr;
    SoundDefinition* definition = nullptr;
    std::int32_t handle = 0;
    float last_check = 0.0f;
};

class InitError : public std::runtime_error
{
  public:
    InitError() : std::runtime_error("Failed to initialize OpenAL") {}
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

    // Opens the renderer of the parameters; configuration: the sound
    // configuration file; the timers give the game's animation time and the
    // wall time; the file reader reads the waves. Throws InitError when
    // OpenAL cannot be started.
    Device(const std::string& configuration, tvx::TimerManager& timers, tvx::AsyncFileReader& file_reader,
           const DeviceParameters& parameters);
    ~Device() override;

    std::uint32_t class_id() override { return device_class_id; }

    // Counts the devices made so far (sounds re-bind when it changes).
    static std::uint32_t generation() { return s_generation; }
    // Counts the loads of sound banks (sounds look their definition up
    // again when it changes).
    static std::uint32_t bank_generation() { return s_bank_generation; }

    // Places the listener from its object's world matrix and steps the control ramps; the wall clock is the
    // "wall" timer.
    void update() override;
    // Drops every pending ramp; categories keep their values.
    void clear() override;
    // Activates a sound bank: the wave banks its sounds use are wanted.
    void add_soundbank(tvx::script::idstring bank) override;
    // Unloads the wave banks no longer wanted and loads the wanted ones.
    void flush_wavebanks() override;
    void flush_wavebank(tvx::script::idstring wave_bank) override;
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
    // An unknown environment changes nothing.
    void set_environment(tvx::script::idstring environment) override;
    int num_environments() override;
    // None for an index outside the list.
    tvx::script::idstring environment_name(int index) override;
    // "echo_distance", "echo_gain" or "milieu_range" of an environment; 0
    // for any other parameter or an unknown environment.
    float environment_parameter(tvx::script::idstring environment, tvx::script::idstring parameter) override;
    // Reads milieu points from an XML file (a virtual path) and builds the
    // point tree from them; a file that cannot be read changes nothing.
    void load_milieu(const std::string& path) override;
    // Deletes the point tree; points being collected stay.
    void clear_milieu() override;
    // Position, environment name, then optionally echo distance, range,
    // echo direction and echo gain. An unknown environment adds nothing;
    // a value of the wrong kind throws the script cast error.
    void add_milieu_point(const tvx::script::ScriptValueVector& arguments) override;
    // Builds the point tree from the points collected so far (none: no tree).
    void build_milieu() override;
    // Where no point is in range; an unknown environment changes nothing.
    void set_default_environment(tvx::script::idstring environment) override;
    void set_occlusion_range(float near, float far) override;
    // The slots go to the occlusion ray (kept for a ray installed later).
    void set_occlusion_slot_mask(const tvx::script::ScriptValueVector& slots) override;
    unsigned int wavebank_memory() override;
    // The sound object of a registered instance; null for any other handle.
    tvx::Sound* instance_sound(int handle) override;
    // While the switch is set: each registered instance's debug figure and,
    // with a listener, a yellow sphere (radius 100 x zero distance) at each
    // ambient sound nearer than 5000 units, into the first global debug
    // line object.
    void show_sound() override;
    // The input unchanged without a listener; with one, the input followed
    // by the inverse of the listener's world matrix, so that a transform into
    // the world becomes one into the listener's space.
    tvx::Matrix4 to_listener_space(const tvx::Matrix4& matrix) override;
    int num_free_voices() override;
    // Appends each ambient sound object, then each sound object with a
    // registered looping instance (handle order), each once.
    void collect_playing(std::vector<tvx::Sound*>& out) override;

    static void register_members(tvx::script::MemberTable& table);

    // ---- configuration
    // Reads the sound configuration file (a virtual path); an empty path or
    // a file that cannot be read leaves the device without banks.
    void load_sound_config(const std::string& path);
    void load_groups(const tvx::XMLNode& element);
    void load_wavebanks(const tvx::XMLNode& element);
    void load_soundbanks(const tvx::XMLNode& element);
    const SoundGroup* find_group(tvx::script::idstring name) const;
    // With a bank name: that sound of the first bank of that name; without:
    // the sound in the first bank that has it. Null when absent.
    SoundDefinition* find_sound(tvx::script::idstring bank, tvx::script::idstring sound) const;
    SoundBank* find_soundbank(tvx::script::idstring bank) const;
    WaveBankList& wave_banks() { return wave_banks_; }
    WaveMemory& wave_memory() { return wave_memory_; }
    // The reader the waves' files are read with.
    tvx::AsyncFileReader& file_reader() { return file_reader_; }
    const std::vector<std::unique_ptr<SoundBank>>& sound_banks() const { return sound_banks_; }
    float echo_quiet_time() const { return echo_quiet_time_; }
    float echo_min_angle() const { return echo_min_angle_; }
    float echo_max_angle() const { return echo_max_angle_; }
    float occlusion_max() const { return occlusion_max_; }

    // ---- timed events and echoes
    // Queues an event; events of equal time fire in the order queued.
    void schedule_event(float time, std::unique_ptr<SoundEvent> event);
    // A stop of the handle after `delay` seconds; nothing when it does not play.
    void schedule_stop(std::int32_t handle, float delay);
    // Every queued echo of the handle stops `duration` seconds after the
    // time it was queued.
    void shorten_echoes(std::int32_t handle, float duration);
    void remove_sound_events(const SoundObject* sound);
    std::size_t queued_events() const { return events_.size(); }
    // Places and queues the echo of an instance that just started (its
    // definition names an echo sound); nothing when the emitter has no
    // scene object or the echo sound does not exist.
    void schedule_echo(SoundObject* emitter, Instance& instance);

    // ---- reverb, milieu and occlusion
    EnvironmentList& environments() { return environments_; }
    const Milieu& milieu() const { return milieu_; }
    const MilieuTree* milieu_tree() const { return milieu_tree_.get(); }
    const std::string& milieu_path() const { return milieu_path_; }
    Occlusion& occlusion() { return occlusion_; }
    // What the occlusion rays hit; null: nothing (no sound is occluded).
    // The caster must outlive its use by the device.
    void set_occlusion_ray(OcclusionRay* ray) override;
    // Evaluates one instance's occlusion; the obstruction in millibels.
    std::int32_t evaluate_occlusion(const tvx::Vector3& position, OcclusionState& state);

    // A damaged or missing content file: the message (naming the file) is
    // kept and written to standard error; the game goes on without it.
    void report_content_error(const std::string& message);
    const std::vector<std::string>& content_errors() const { return content_errors_; }

    // ---- playing instances
    // Starts the definition for the sound object; the handle, or 0 when
    // nothing was started (culled, no voice, nothing to play).
    std::int32_t start(SoundObject* sound, SoundDefinition* definition,
                       std::vector<tvx::script::idstring>* keywords);
    // Steps 3 onward of a start on a voice already taken.
    std::int32_t start_on_voice(SoundObject* sound, SoundDefinition* definition, Voice* voice,
                                std::vector<tvx::script::idstring>* keywords);
    // A free voice, else one stolen from the lowest priority not above
    // `priority`; null when none. Voices of unregistered instances and
    // `exclude` are never taken.
    Voice* acquire_voice(std::int32_t priority, const Voice* exclude = nullptr);
    Instance* find_instance(std::int32_t handle) const;
    bool is_registered(std::int32_t handle) const { return find_instance(handle) != nullptr; }
    bool has_instances(const SoundObject* sound) const;
    // The registered instances of a sound object (handle -1) or the one of
    // that handle when it belongs to the object.
    std::vector<Instance*> instances_of(const SoundObject* sound, std::int32_t handle) const;
    void remove_instance(Instance* instance);
    void remove_handle(std::int32_t handle);
    void remove_sound_instances(SoundObject* sound);
    void stop_all();
    void add_ambient(SoundObject* sound);
    void remove_ambient(SoundObject* sound);
    const std::vector<AmbientEmitter>& ambient_emitters() const { return ambient_; }
    // The "game_animation" time and step of the current update.
    float now() const { return now_; }
    float delta_time() const { return delta_time_; }
    // The "game" timer's step: sound objects move by it, so they stand
    // still while the game is paused.
    float game_delta_time() const;
    int playing_sounds() const { return static_cast<int>(playing_.size()); }
    int playing_voices() const;
    bool eax_enabled() const { return parameters_.eax; }
    int script_playing_sounds() { return playing_sounds(); }
    int script_playing_voices() { return playing_voices(); }
    void script_set_listener(tvx::Object3D* listener) { set_listener(listener); }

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
    const std::vector<ControlRamp>& control_ramps() const { return controls_.ramps(); }
    float wall_now() const { return wall_now_; }
    // The wall time now (not the update's).
    float wall_clock() const;
    std::uint32_t update_count() const { return update_count_; }

    const DeviceParameters& parameters() const { return parameters_; }
    std::size_t voice_count() const { return voices_.size(); }
    // The AL source of a voice; the index must be below voice_count().
    std::uint32_t voice(std::size_t index) const { return voices_.at(index)->source; }
    Voice& voice_record(std::size_t index) const { return *voices_.at(index); }
    const std::string& configuration_path() const { return configuration_; }
    // The OpenAL device, null when closed.
    plat::sound::OutputDevice* al_device() const { return device_; }

  private:
    void close();
    void update_listener();
    void read_config(const tvx::XMLNode& root);
    void update_milieu();
    void run_events();
    // An instance with an echo link goes: its echo plays as long as it did.
    void end_echo(const Instance& instance);
    // A milieu point for an environment: its echo values and range, or
    // the plain defaults when the environment is unknown.
    MilieuPoint point_for(const std::string& environment) const;
    void update_instances();
    void update_ambient();
    void register_instance(std::unique_ptr<Instance> instance);
    // Stops the instances that play a wave of the bank (before it unloads).
    void remove_wave_bank_users(const WaveBank& bank);

    static inline std::uint32_t s_generation = 0;
    static inline std::uint32_t s_bank_generation = 0;

    DeviceParameters parameters_;
    std::string configuration_;
    tvx::TimerManager* timers_;
    tvx::AsyncFileReader& file_reader_;
    // The OpenAL device and its context.
    plat::sound::OutputDevice* device_ = nullptr;
    plat::sound::OutputContext* context_ = nullptr;
    std::vector<std::unique_ptr<Voice>> voices_;
    WaveBankList wave_banks_;
    WaveMemory wave_memory_;
    std::vector<std::unique_ptr<SoundBank>> sound_banks_;
    std::map<tvx::script::idstring, SoundGroup> groups_;
    std::map<std::int32_t, std::unique_ptr<Instance>> playing_;
    std::multimap<const SoundObject*, std::int32_t> by_sound_;
    std::vector<AmbientEmitter> ambient_;
    std::int32_t ambient_cursor_ = 0;
    std::vector<std::int32_t> snapshot_;
    std::vector<std::int32_t> finished_;
    std::vector<std::string> content_errors_;
    float now_ = 0.0f;
    float delta_time_ = 0.0f;
    float echo_quiet_time_ = 2.0f;
    float echo_min_angle_ = 15.0f * 0.017453292f;
    float echo_max_angle_ = 30.0f * 0.017453292f;
    float occlusion_max_ = 0.0f;
    EnvironmentList environments_;
    Milieu milieu_;
    std::unique_ptr<MilieuTree> milieu_tree_;
    std::vector<MilieuPoint> pending_points_;
    std::string milieu_path_;
    Occlusion occlusion_;
    OcclusionRay* occlusion_ray_ = nullptr;
    tvx::script::ScriptValueVector occlusion_slots_;
    SoundEventQueue events_;
    EchoAngle echo_angle_;
    tvx::Object3D* listener_ = nullptr;
    tvx::Vector3 listener_position_;
    CategoryControls controls_;
    float wall_now_ = 0.0f;
    std::uint32_t update_count_ = 0;
};

} // namespace openal
