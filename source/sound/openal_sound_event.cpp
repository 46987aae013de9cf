// The timed events of the OpenAL device and their queue.
#include "sound/openal_sound_event.h"

#include "sound/openal_device.h"

#include <algorithm>

namespace openal {

void PlayEchoEvent::fire(Device& device)
{
    const std::int32_t handle = device.start(echo_object, definition, nullptr);
    // The echoed instance may have ended during the delay, so it is looked up by handle rather
    // than by a kept pointer.
    if (Instance* echoed_instance = device.find_instance(echoed)) {
        echoed_instance->echo_handle = handle;
        echoed_instance->echo_delay = delay;
        echoed_instance->has_echo = true;
    }
    if (stop_after > 0.0f && handle != 0)
        device.schedule_stop(handle, stop_after);
}

void StopEvent::fire(Device& device)
{
    device.remove_handle(handle);
}

// Inserts before the first later event: with times 1, 2, 2, 3 queued, a new 2 goes just before the
// 3.
void SoundEventQueue::schedule(float time, float now, std::unique_ptr<SoundEvent> event)
{
    auto at =
        std::find_if(events_.begin(), events_.end(), [&](const QueuedEvent& e) { return e.time > time; });
    events_.insert(at, QueuedEvent{std::move(event), time, now});
}

void SoundEventQueue::shorten_echoes(std::int32_t handle, float now, float duration)
{
    // An echo queued at 10 and shortened at 12 with duration 0.5 gets stop_after 2.5, counted from
    // the echo's own start.
    for (QueuedEvent& queued : events_)
        if (queued.event->belongs_to(handle))
            queued.event->stop_after = now - queued.queued_at + duration;
}

void SoundEventQueue::remove_sound_events(const SoundObject* sound)
{
    for (auto it = events_.begin(); it != events_.end();)
        it = it->event->plays_sound(sound) ? events_.erase(it) : it + 1;
}

void SoundEventQueue::run(float now, Device& device)
{
    while (!events_.empty() && events_.front().time < now) {
        // The event leaves the queue before it fires, because fire() may insert into events_.
        std::unique_ptr<SoundEvent> event = std::move(events_.front().event);
        events_.pop_front();
        event->fire(device);
    }
}

} // namespace openal
