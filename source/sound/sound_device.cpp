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

script::ScriptInterface* SoundDevice::cast(std::uint32_t class_id)
{
    if (class_id == script_class_id)
        return this;
    return LibraryHelper::cast(class_id);
}

script::ScriptInterface* Sound::cast(std::uint32_t class_id)
{
    if (class_id == script_class_id)
        return this;
    return LibraryHelper::cast(class_id);
}

void Sound::on_last_reference()
{
    if (script_owned)
        delete this;
}

const Vector3& NilSoundDevice::listener_position()
{
    // One shared, unchanging zero vector.
    static const Vector3 zero{};
    return zero;
}

} // namespace tvx
