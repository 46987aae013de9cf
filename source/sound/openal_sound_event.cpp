// The timed events of the OpenAL device's queue.
#include "sound/openal_sound_event.h"

#include "sound/openal_device.h"

namespace openal {

void PlayEchoEvent::fire(Device& device)
{
    const std::int32_t handle = device.start(echo_object, definition, nullptr);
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

} // namespace openal
