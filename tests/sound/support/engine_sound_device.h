#pragma once
// An OpenAL sound device as the application makes it: on the engine's timers
// and with the renderer the sound settings choose.
#include "script/libraries/timer_manager.h"
#include "sound/openal_device.h"
#include "sound/openal_device_info.h"
#include "utility/async_file_reader.h"
#include "utility/virtual_file_system.h"

#include <memory>
#include <string>

namespace sound_test {

// The reader the sound tests' devices read their waves with: paths are
// looked up in the virtual file system the test has mounted.
inline tvx::AsyncFileReader& test_file_reader()
{
    static tvx::AsyncFileReader reader([]() -> tvx::VirtualFileSystem* {
        return tvx::Singleton<tvx::VirtualFileSystem>::exists() ? tvx::VirtualFileSystem::instance()
                                                                : nullptr;
    });
    return reader;
}

class EngineSoundDevice : public openal::Device
{
  public:
    explicit EngineSoundDevice(const std::string& configuration)
        : openal::Device(configuration, *tvx::TimerManager::instance(), test_file_reader(),
                         openal::DeviceInfo::instance()->device_parameters())
    {}
};

inline std::unique_ptr<openal::Device> make_device(const std::string& configuration)
{
    return std::make_unique<EngineSoundDevice>(configuration);
}

} // namespace sound_test
