#pragma once
// The sound interfaces: a sound device owns the banks, categories, listener,
// environments and playing instances; a sound object stands for one named
// sound and starts and steers its instances. NilSoundDevice and NilSound are
// the silent implementations (sound switched off or no sound hardware);
// ProxySoundDevice forwards every operation to the current device and is what
// scripts hold as the global "Sound", so the device can be replaced under them.
//
// At most one device is registered at a time: the nil device (and the OpenAL
// device) register in their constructors; the proxy never does.

#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <string>
#include <vector>

namespace openal {
class OcclusionRay;
}

namespace tvx {

class Object3D;
class Sound;
namespace script {
class ScriptVector;
}

class SoundDevice : public script::ScriptBound<SoundDevice>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x62F88862;
    static constexpr const char* script_type_name = "SoundDevice";

    SoundDevice() = default;
    // Clears the registration when it names this device.
    ~SoundDevice() override;

    // The registered device; null when none is registered.
    static SoundDevice* instance() { return s_registered; }

    // The members scripts reach through the global "Sound".
    static void register_members(script::MemberTable& table);

    virtual void update() = 0;
    virtual void clear() = 0;
    virtual void add_soundbank(script::idstring bank) = 0;
    virtual void flush_wavebanks() = 0;
    virtual void flush_wavebank(script::idstring wave_bank) = 0;
    virtual void enable_headphones(bool on) = 0;
    virtual void pause(script::idstring name, bool on) = 0;
    virtual void set_volume(script::idstring category, float db) = 0;
    virtual float get_volume(script::idstring category) = 0;
    virtual void clear_listener() = 0;
    virtual void set_listener(Object3D* listener) = 0;
    virtual void remove_listener(Object3D* listener) = 0;
    virtual Object3D* listener() = 0;
    virtual const Vector3& listener_position() = 0;
    virtual Sound* make_bank(script::idstring bank, script::idstring sound) = 0;
    virtual Sound* make(script::idstring sound) = 0;
    virtual void set_control(script::idstring category, script::idstring control, float value) = 0;
    virtual float get_control(script::idstring category, script::idstring control) = 0;
    virtual void set_control_ramp(script::idstring category, script::idstring control, float from, float to,
                                  float duration) = 0;
    virtual void set_variable(int a, int b) = 0;
    virtual script::ScriptVector* categories() = 0;
    virtual void set_noise_level(float level) = 0;
    virtual void set_environment(script::idstring environment) = 0;
    virtual int num_environments() = 0;
    virtual script::idstring environment_name(int index) = 0;
    virtual float environment_parameter(script::idstring environment, script::idstring parameter) = 0;
    virtual void load_milieu(const std::string& file) = 0;
    virtual void clear_milieu() = 0;
    virtual void add_milieu_point(const script::ScriptValueVector& args) = 0;
    virtual void build_milieu() = 0;
    virtual void set_default_environment(script::idstring environment) = 0;
    virtual void set_occlusion_range(float near_range, float far_range) = 0;
    virtual void set_occlusion_slot_mask(const script::ScriptValueVector& args) = 0;
    // What the occlusion rays hit (the caster must outlive its use; null
    // for none). Devices without occlusion ignore it.
    virtual void set_occlusion_ray(openal::OcclusionRay* /*ray*/) {}
    virtual unsigned int wavebank_memory() = 0;
    virtual Sound* instance_sound(int id) = 0;
    // The per-frame debug display of the playing sounds, drawn while the
    // switch below is set.
    virtual void show_sound() = 0;
    // The switch of the debug display: the address of a boolean its owner
    // keeps for the device's life (the application's "show_sound"); null,
    // the default, leaves the display off.
    void set_show_sound_switch(const bool* on) { show_sound_switch_ = on; }
    const bool* show_sound_switch() const { return show_sound_switch_; }
    virtual Matrix4 to_listener_space(const Matrix4& matrix) = 0;
    virtual int num_free_voices() = 0;
    virtual void collect_playing(std::vector<Sound*>& out) = 0;
    virtual std::uint32_t class_id() { return script_class_id; }

    // "make" and "make_bank": the sound, marked to be deleted with its last
    // script reference; null when the device has no such sound.
    Sound* script_make(script::idstring sound);
    Sound* script_make_bank(script::idstring bank, script::idstring sound);
    // "load": accepts a file name and does nothing.
    void script_load(const std::string&) {}
    Vector3 script_listener_position() { return listener_position(); }

  protected:
    // Makes this device the registered one; registering while another device
    // is registered is a programming error.
    void register_device();

  private:
    static inline SoundDevice* s_registered = nullptr;
    const bool* show_sound_switch_ = nullptr;
};

class Sound : public script::ScriptBound<Sound>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x9D07E0E0;
    static constexpr const char* script_class_name = "Sound";
    // A sound made for scripts deletes itself with the last script reference.
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::when_owned;

    static void register_members(script::MemberTable& table);

    virtual int start(const std::vector<script::idstring>* keywords) = 0;
    virtual int play(const script::ScriptValueVector& keywords) = 0;
    virtual void stop(int id) = 0;
    virtual bool is_playing(int id) = 0;
    virtual void set_output(Object3D* output) = 0;
    virtual void set_position(const Vector3& position) = 0;
    virtual void set_transform(const Matrix4& transform) = 0;
    virtual void set_velocity(const Vector3& velocity) = 0;
    virtual void set_ambient(bool ambient) = 0;
    virtual void set_control(script::idstring control, float value, int id) = 0;
    virtual void set_control_ramp(script::idstring control, float from, float to, float duration, int id) = 0;
    virtual void switch_sound(Sound* other, int id) = 0;
    virtual script::idstring last_queued_wave(int id) = 0;
    virtual script::idstring last_queued_cue(int id) = 0;
    virtual std::uint32_t class_id() { return script_class_id; }

    // "set_output": an Object3D or nil; any other value is refused.
    void script_set_output(const script::ScriptValue& output);

    bool script_owned = false;
};

// The silent sound: starts nothing, plays nothing.
class NilSound : public Sound
{
  public:
    int start(const std::vector<script::idstring>*) override { return 0; }
    int play(const script::ScriptValueVector&) override { return 0; }
    void stop(int) override {}
    bool is_playing(int) override { return false; }
    void set_output(Object3D*) override {}
    void set_position(const Vector3&) override {}
    void set_transform(const Matrix4&) override {}
    void set_velocity(const Vector3&) override {}
    void set_ambient(bool) override {}
    void set_control(script::idstring, float, int) override {}
    void set_control_ramp(script::idstring, float, float, float, int) override {}
    void switch_sound(Sound*, int) override {}
    script::idstring last_queued_wave(int) override { return {}; }
    script::idstring last_queued_cue(int) override { return {}; }
};

// The silent device: every operation does nothing or answers an empty value;
// it keeps the listener it is given (a listener already set stays).
class NilSoundDevice : public SoundDevice
{
  public:
    NilSoundDevice() { register_device(); }

    void update() override {}
    void clear() override {}
    void add_soundbank(script::idstring) override {}
    void flush_wavebanks() override {}
    void flush_wavebank(script::idstring) override {}
    void enable_headphones(bool) override {}
    void pause(script::idstring, bool) override {}
    void set_volume(script::idstring, float) override {}
    float get_volume(script::idstring) override { return 0.0f; }
    void clear_listener() override { listener_ = nullptr; }
    void set_listener(Object3D* listener) override
    {
        if (!listener_)
            listener_ = listener;
    }
    void remove_listener(Object3D* listener) override
    {
        if (listener_ == listener)
            listener_ = nullptr;
    }
    Object3D* listener() override { return listener_; }
    const Vector3& listener_position() override;
    Sound* make_bank(script::idstring, script::idstring) override { return new NilSound(); }
    Sound* make(script::idstring) override { return new NilSound(); }
    void set_control(script::idstring, script::idstring, float) override {}
    float get_control(script::idstring, script::idstring) override { return 0.0f; }
    void set_control_ramp(script::idstring, script::idstring, float, float, float) override {}
    void set_variable(int, int) override {}
    // A new, empty script-owned vector.
    script::ScriptVector* categories() override;
    void set_noise_level(float) override {}
    void set_environment(script::idstring) override {}
    int num_environments() override { return 0; }
    script::idstring environment_name(int) override { return {}; }
    float environment_parameter(script::idstring, script::idstring) override { return 0.0f; }
    void load_milieu(const std::string&) override {}
    void clear_milieu() override {}
    void add_milieu_point(const script::ScriptValueVector&) override {}
    void build_milieu() override {}
    void set_default_environment(script::idstring) override {}
    void set_occlusion_range(float, float) override {}
    void set_occlusion_slot_mask(const script::ScriptValueVector&) override {}
    unsigned int wavebank_memory() override { return 0; }
    Sound* instance_sound(int) override { return nullptr; }
    void show_sound() override {}
    Matrix4 to_listener_space(const Matrix4&) override { return Matrix4::identity(); }
    int num_free_voices() override { return 0; }
    void collect_playing(std::vector<Sound*>&) override {}

  private:
    Object3D* listener_ = nullptr;
};

// Forwards every device operation to the current device (`target`).
class ProxySoundDevice : public SoundDevice
{
  public:
    explicit ProxySoundDevice(SoundDevice* target) : target(target) {}

    void update() override { target->update(); }
    void clear() override { target->clear(); }
    void add_soundbank(script::idstring bank) override { target->add_soundbank(bank); }
    void flush_wavebanks() override { target->flush_wavebanks(); }
    void flush_wavebank(script::idstring bank) override { target->flush_wavebank(bank); }
    void enable_headphones(bool on) override { target->enable_headphones(on); }
    void pause(script::idstring name, bool on) override { target->pause(name, on); }
    void set_volume(script::idstring category, float db) override { target->set_volume(category, db); }
    float get_volume(script::idstring category) override { return target->get_volume(category); }
    void clear_listener() override { target->clear_listener(); }
    void set_listener(Object3D* listener) override { target->set_listener(listener); }
    void remove_listener(Object3D* listener) override { target->remove_listener(listener); }
    Object3D* listener() override { return target->listener(); }
    const Vector3& listener_position() override { return target->listener_position(); }
    Sound* make_bank(script::idstring bank, script::idstring sound) override
    {
        return target->make_bank(bank, sound);
    }
    Sound* make(script::idstring sound) override { return target->make(sound); }
    void set_control(script::idstring category, script::idstring control, float value) override
    {
        target->set_control(category, control, value);
    }
    float get_control(script::idstring category, script::idstring control) override
    {
        return target->get_control(category, control);
    }
    void set_control_ramp(script::idstring category, script::idstring control, float from, float to,
                          float duration) override
    {
        target->set_control_ramp(category, control, from, to, duration);
    }
    void set_variable(int a, int b) override { target->set_variable(a, b); }
    script::ScriptVector* categories() override { return target->categories(); }
    void set_noise_level(float level) override { target->set_noise_level(level); }
    void set_environment(script::idstring environment) override { target->set_environment(environment); }
    int num_environments() override { return target->num_environments(); }
    script::idstring environment_name(int index) override { return target->environment_name(index); }
    float environment_parameter(script::idstring environment, script::idstring parameter) override
    {
        return target->environment_parameter(environment, parameter);
    }
    void load_milieu(const std::string& file) override { target->load_milieu(file); }
    void clear_milieu() override { target->clear_milieu(); }
    void add_milieu_point(const script::ScriptValueVector& args) override { target->add_milieu_point(args); }
    void build_milieu() override { target->build_milieu(); }
    void set_default_environment(script::idstring environment) override
    {
        target->set_default_environment(environment);
    }
    void set_occlusion_range(float near_range, float far_range) override
    {
        target->set_occlusion_range(near_range, far_range);
    }
    void set_occlusion_slot_mask(const script::ScriptValueVector& args) override
    {
        target->set_occlusion_slot_mask(args);
    }
    void set_occlusion_ray(openal::OcclusionRay* ray) override { target->set_occlusion_ray(ray); }
    unsigned int wavebank_memory() override { return target->wavebank_memory(); }
    Sound* instance_sound(int id) override { return target->instance_sound(id); }
    void show_sound() override { target->show_sound(); }
    Matrix4 to_listener_space(const Matrix4& matrix) override { return target->to_listener_space(matrix); }
    int num_free_voices() override { return target->num_free_voices(); }
    void collect_playing(std::vector<Sound*>& out) override { target->collect_playing(out); }

    SoundDevice* target;
};

} // namespace tvx
