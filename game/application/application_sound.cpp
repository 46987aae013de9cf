// The application's sound: the device the sound settings choose, the
// script-visible proxy that follows every change of device, switching sound
// off, on and restarting it, and the system volume.
#include "application/application.h"
#include "application/application_shared.h"
#include "application/context.h"
#include "application/ray_cast_debug_lines.h"
#include "application/world_occlusion_ray.h"
#include "physics/physic_debug.h"
#include "platform/system/speaker_volume.h"
#include "script/libraries/timer_manager.h"
#include "sound/openal_device.h"
#include "sound/sound_device.h"

#include <optional>

namespace tvx {

namespace {

using namespace tvx::application_shared;

} // namespace

std::unique_ptr<tvx::SoundDevice> Application::create_sound_device(const std::string& settings_file)
{
    openal::DeviceInfo& sound_info = *sound_info_;
    if (!sound_info.is_nil_renderer()) {
        try {
            return std::make_unique<openal::Device>(settings_file, *timers_, *file_reader_,
                                                    sound_info.device_parameters());
        } catch (const openal::InitError&) {
            // No sound hardware that OpenAL can start: the game runs silent.
        }
    }
    return std::make_unique<tvx::NilSoundDevice>();
}

// Sound: the renderer the sound settings choose; the silent device when that
// is "nil" or OpenAL cannot start. The proxy is what scripts hold.
void Application::create_sound()
{
    sound_info_->load_settings(context_->sound_settings_file);
    sound_device_ = create_sound_device(context_->sound_settings_file);
    // Sounds are occluded by the World's bodies of the ray type "sound".
    occlusion_ray_ = std::make_unique<tvx::WorldOcclusionRay>(*body_templates_, world_sphere_caster());
    sound_device_->set_occlusion_ray(occlusion_ray_.get());
    // Ray casts and physics objects draw into the debug line objects.
    ray_cast_lines_ = std::make_unique<tvx::ApplicationRayCastLines>(
        [this] { return global_block_; }, &line_object(script_lines), &line_object(kept_lines));
    if (world_)
        world_->sphere_caster()->set_lines(ray_cast_lines_.get());
    tvx::set_physics_debug_lines(&line_object(script_lines));
    sound_library_ = std::make_unique<tvx::ProxySoundDevice>(sound_device_.get());
}

float Application::get_system_volume()
{
    // The sound card's speaker volume; without a card's mixer the level
    // kept here stands in for it.
    if (std::optional<std::uint32_t> level = plat::read_speaker_volume())
        return float(*level) / level_scale;
    return system_volume_;
}

void Application::set_system_volume(float volume)
{
    // The volume is stored as the mixer's 16-bit level.
    float scaled = volume * level_scale;
    if (!(scaled > 0.0f))
        scaled = 0.0f;
    if (scaled > level_scale)
        scaled = level_scale;
    const std::uint32_t level = static_cast<std::uint32_t>(scaled);
    plat::write_speaker_volume(level);
    system_volume_ = float(level) / level_scale;
}

void Application::disable_sound()
{
    replace_sound_device(
        []() -> std::unique_ptr<tvx::SoundDevice> { return std::make_unique<tvx::NilSoundDevice>(); });
}

void Application::enable_sound()
{
    replace_sound_device(
        [this] { return create_sound_device(context_ ? context_->sound_settings_file : std::string()); });
}

void Application::replace_sound_device(const std::function<std::unique_ptr<tvx::SoundDevice>()>& make)
{
    // The listener survives the change of device, and the script-visible
    // proxy follows it. The old device goes before the new one is made, so
    // that only one holds the sound hardware.
    tvx::Object3D* listener = sound_device_ ? sound_device_->listener() : nullptr;
    sound_device_.reset();
    sound_device_ = make();
    // The new device occludes its sounds by the same ray as the old one.
    if (occlusion_ray_)
        sound_device_->set_occlusion_ray(occlusion_ray_.get());
    sound_device_->clear_listener();
    sound_device_->set_listener(listener);
    if (sound_library_)
        sound_library_->target = sound_device_.get();
}

void Application::restart_sound()
{
    std::vector<tvx::Sound*> playing;
    if (sound_device_)
        sound_device_->collect_playing(playing);
    disable_sound();
    enable_sound();
    if (sound_device_)
        for (tvx::Sound* sound : playing)
            sound->start(nullptr);
}

} // namespace tvx
