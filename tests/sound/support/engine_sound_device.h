#pragma once
// An OpenAL sound device as the application makes it: on the engine's timers
// and with the renderer the sound settings choose.
#include "script/libraries/timer_manager.h"
#include "sound/openal_device.h"
#include "sound/openal_device_info.h"

#include <memory>
#include <string>

namespace sound_test {

class EngineSoundDevice : public openal::Device
{
  public:
    explicit EngineSoundDevice(const std::string& configuration)
        : openal::Device(configuration, *tvx::TimerManager::instance(),
                         openal::DeviceInfo::instance()->device_parameters())
    {}
};

inline std::unique_ptr<openal::Device> make_device(const std::string& configuration)
{
    return std::make_unique<EngineSoundDevice>(configuration);
}

} // namespace sound_test
