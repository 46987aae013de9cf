#pragma once
// The timed events of the OpenAL device's queue: the echo of a sound and
// the stop of an instance.

#include <cstdint>

namespace openal {

class Device;
class SoundObject;
class SoundDefinition;

// A timed event of the device's queue; the queue owns it and frees it after
// it fired.
class SoundEvent
{
  public:
    virtual ~SoundEvent() = default;
    virtual void fire(Device& device) = 0;
    // Whether the event plays that sound object (it goes with the object).
    virtual bool plays_sound(const SoundObject*) const { return false; }
    // Whether the event is the echo of the instance of that handle.
    virtual bool belongs_to(std::int32_t) const { return false; }
    // Seconds after which the sound it starts is stopped; 0: never.
    float stop_after = 0.0f;
};

// Starts the echo of a sound on its echo sound object.
class PlayEchoEvent : public SoundEvent
{
  public:
    PlayEchoEvent(SoundObject* echo_object, SoundDefinition* definition, float delay, std::int32_t echoed)
        : echo_object(echo_object), definition(definition), delay(delay), echoed(echoed)
    {}
    void fire(Device& device) override;
    bool plays_sound(const SoundObject* sound) const override { return sound == echo_object; }
    bool belongs_to(std::int32_t handle) const override { return handle == echoed; }

    SoundObject* echo_object;
    SoundDefinition* definition;
    float delay;
    std::int32_t echoed;
};

// Stops the instance of a handle when it still plays.
class StopEvent : public SoundEvent
{
  public:
    explicit StopEvent(std::int32_t handle) : handle(handle) {}
    void fire(Device& device) override;
    std::int32_t handle;
};

} // namespace openal
