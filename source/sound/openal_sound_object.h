#pragma once
// openal::SoundObject: the OpenAL device's sound object (scripts see
// "<SoundObject>"). It names one sound definition and carries what every
// start of it shares: where it sounds (its own scene object, or an output
// object it follows), its velocity, the control values for new instances and
// whether it is ambient. Sound objects outlive the device: each remembers the
// device generation it was bound under and looks its definition up again on
// its first operation after a new device was made. While no OpenAL device
// exists every operation does nothing and answers 0, false or the empty name.

#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "sound/sound_device.h"
#include "utility/instance_list.h"

#include <cstdint>
#include <memory>

namespace tvx {
class Object3D;
}

namespace openal {

class Device;
class SoundDefinition;

class SoundObject : public tvx::script::ScriptBound<SoundObject, tvx::Sound>,
                    public tvx::InstanceList<SoundObject>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x90172CED;
    static constexpr const char* script_type_name = "SoundObject";
    static constexpr tvx::script::ScriptRelease script_release = tvx::script::ScriptRelease::when_owned;

    SoundObject(tvx::script::idstring bank, tvx::script::idstring sound, SoundDefinition* definition);
    ~SoundObject() override;

    static void register_members(tvx::script::MemberTable& table);
    std::uint32_t class_id() override { return script_class_id; }

    int start(const std::vector<tvx::script::idstring>* keywords) override;
    int play(const tvx::script::ScriptValueVector& keywords) override;
    void stop(int id) override;
    bool is_playing(int id) override;
    void set_output(tvx::Object3D* output) override;
    void set_position(const tvx::Vector3& position) override;
    void set_transform(const tvx::Matrix4& transform) override;
    void set_velocity(const tvx::Vector3& velocity) override;
    void set_ambient(bool ambient) override;
    // "gain" in decibels and "pitch" in semitones, converted both for the
    // stored default and for the playing instances; "crossfade" and "t" as
    // given. id -1: default and every instance; -2: default only; else that
    // instance.
    void set_control(tvx::script::idstring control, float value, int id) override;
    void set_control_ramp(tvx::script::idstring control, float from, float to, float duration,
                          int id) override;
    void switch_sound(tvx::Sound* other, int id) override;
    tvx::script::idstring last_queued_wave(int id) override;
    tvx::script::idstring last_queued_cue(int id) override;
    // "loop": looping on or off for one instance or (-1) every instance.
    void script_loop(bool on, int id);

    // The object the sound is placed at: the own object, else the output;
    // null when it has neither.
    tvx::Object3D* position_object() const;
    // Moves the own object by the velocity, at most once per device update.
    void move(Device& device);
    // The bound definition after the rebinding check; null without a device.
    SoundDefinition* definition();
    // The object that plays this object's echo sound `name`, made on first
    // use (same bank) and renamed when another echo sound is asked for;
    // null without a device.
    SoundObject* echo_object(tvx::script::idstring name);
    // Whether an echo of the sound `name` would repeat one already in this
    // object's chain of echoes (this object, if it plays an echo, and the
    // echo objects it descends from). An echo plays its own echo in turn,
    // except one that would repeat: a sound that names itself, or a ring of
    // sounds that name each other, as their echoes does not echo for ever.
    bool echo_repeats(tvx::script::idstring name) const;

    float gain_control = 1.0f;
    float pitch_control = 1.0f;
    float crossfade_control = 0.0f;
    float t_control = 0.0f;
    bool ambient = false;
    bool ambient_registered = false;

  private:
    // The OpenAL device after rebinding to it; null when there is none.
    Device* bound_device();

    std::uint32_t generation_;
    std::uint32_t bank_generation_ = 0;
    tvx::script::idstring bank_name_;
    tvx::script::idstring sound_name_;
    SoundDefinition* definition_;
    std::unique_ptr<tvx::Object3D> own_object_;
    tvx::script::ScriptValue output_;
    tvx::Vector3 velocity_;
    std::uint32_t moved_frame_ = 0;
    std::unique_ptr<SoundObject> echo_;
    // The object whose echo this object plays (it owns this one); null for
    // an object that plays no echo.
    const SoundObject* echo_of_ = nullptr;
};

} // namespace openal
