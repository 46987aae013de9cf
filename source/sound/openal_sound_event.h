#pragma once
// The timed events of the OpenAL device (the echo of a sound, the stop of an
// instance) and the queue that holds them until their time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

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

// The device's timed events in the order of their times; events of equal
// time keep the order they were queued in. Times are the device's
// "game_animation" clock.
class SoundEventQueue
{
  public:
    // Queues the event for `time`; `now` is the time it is queued at.
    void schedule(float time, float now, std::unique_ptr<SoundEvent> event);
    // Every queued echo of the handle stops `duration` seconds after the
    // time it was queued.
    void shorten_echoes(std::int32_t handle, float now, float duration);
    // Drops the events that play that sound object.
    void remove_sound_events(const SoundObject* sound);
    // Fires, in order, the events due before `now`. An event fired may
    // queue others (a stop after an echo), which wait for their own time.
    void run(float now, Device& device);
    std::size_t size() const { return events_.size(); }
    void clear() { events_.clear(); }

  private:
    struct QueuedEvent
    {
        std::unique_ptr<SoundEvent> event;
        float time;
        float queued_at;
    };
    std::deque<QueuedEvent> events_;
};

} // namespace openal
