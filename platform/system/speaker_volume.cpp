#include "platform/system/speaker_volume.h"

#include <alsa/asoundlib.h>

#include <algorithm>

namespace plat {

namespace {

// ALSA reports a missing card on standard error at every step; a machine
// without one is normal here, so its messages are dropped while the mixer is
// in use.
void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// An open simple mixer on the default card and its master playback volume
// element; empty when any step fails.
class MasterVolume
{
  public:
    MasterVolume()
    {
        snd_lib_error_set_handler(drop_alsa_message);
        if (snd_mixer_open(&mixer_, 0) < 0) {
            mixer_ = nullptr;
            return;
        }
        if (snd_mixer_attach(mixer_, "default") < 0 || snd_mixer_selem_register(mixer_, nullptr, nullptr) < 0 ||
            snd_mixer_load(mixer_) < 0)
            return;
        snd_mixer_selem_id_t* id = nullptr;
        if (snd_mixer_selem_id_malloc(&id) < 0)
            return;
        snd_mixer_selem_id_set_index(id, 0);
        snd_mixer_selem_id_set_name(id, "Master");
        snd_mixer_elem_t* element = snd_mixer_find_selem(mixer_, id);
        snd_mixer_selem_id_free(id);
        if (element && snd_mixer_selem_has_playback_volume(element) &&
            snd_mixer_selem_get_playback_volume_range(element, &minimum_, &maximum_) >= 0 && maximum_ > minimum_)
            element_ = element;
    }
    ~MasterVolume()
    {
        if (mixer_)
            snd_mixer_close(mixer_);
        snd_lib_error_set_handler(nullptr);
    }
    MasterVolume(const MasterVolume&) = delete;
    MasterVolume& operator=(const MasterVolume&) = delete;

    std::optional<std::uint32_t> read() const
    {
        long value = 0;
        if (!element_ || snd_mixer_selem_get_playback_volume(element_, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0)
            return std::nullopt;
        value = std::clamp(value, minimum_, maximum_);
        return static_cast<std::uint32_t>((value - minimum_) * 65535LL / (maximum_ - minimum_));
    }
    bool write(std::uint32_t level) const
    {
        if (!element_)
            return false;
        const long long clamped = std::min<std::uint32_t>(level, 65535u);
        const long value = minimum_ + static_cast<long>((clamped * (maximum_ - minimum_) + 32767) / 65535);
        return snd_mixer_selem_set_playback_volume_all(element_, value) >= 0;
    }

  private:
    snd_mixer_t* mixer_ = nullptr;
    snd_mixer_elem_t* element_ = nullptr;
    long minimum_ = 0;
    long maximum_ = 0;
};

} // namespace

std::optional<std::uint32_t> read_speaker_volume()
{
    return MasterVolume().read();
}

bool write_speaker_volume(std::uint32_t level)
{
    return MasterVolume().write(level);
}

} // namespace plat
