/*
 * Keeps the one registered device pointer in step with device lifetimes, and gives the silent
 * device a static zero vector, since listener_position returns a reference.
 */
#include "sound/sound_device.h"

#include "utility/singleton.h"

namespace tvx {

SoundDevice::~SoundDevice()
{
    if (s_registered == this)
        s_registered = nullptr;
}

void SoundDevice::register_device()
{
    if (s_registered != nullptr && s_registered != this)
        singleton_failure("a second sound device was registered");
    s_registered = this;
}

const Vector3& NilSoundDevice::listener_position()
{
    // One shared, unchanging zero vector.
    static const Vector3 zero{};
    return zero;
}

} // namespace tvx
