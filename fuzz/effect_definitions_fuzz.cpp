// Feeds arbitrary text to the effect definition reader, then plays every
// definition a few times on a timer it steps, draws the manager and clears
// it: any input gives definitions (with problems noted), an XML error or a
// reading error that names the file, the line and the element, never a
// crash, a hang or unbounded memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "effects/effect_manager.h"
#include "effects/fluid_effect.h"
#include "render/recording_render_device.h"
#include "script/libraries/timer.h"
#include "support/xml_fuzz_document.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/xml_document.h"

namespace {

// A fluid of three particles, one of them standing still.
struct FuzzFluidWorld : tvx::FluidWorld
{
    FuzzFluidWorld()
    {
        particles_[0].velocity = {1, 2, 3};
        particles_[1].life = 5.0f;
        particles_[2].density = 7.0f;
    }
    void add_emitter(const tvx::Matrix4&) override {}
    std::size_t particle_count() const override { return 3; }
    const tvx::FluidParticle* particles() const override { return particles_; }
    float particle_lifetime() const override { return 2.0f; }
    tvx::FluidParticle particles_[3];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    tvx::ProblemReporter previous = tvx::set_problem_reporter([](const std::string&) {});
    {
        tvx::Timer timer;
        tvx::EffectManager manager;
        manager.game_timer = [&timer]() -> tvx::Timer* { return &timer; };
        manager.texture_loader = [](tvx::script::idstring) -> tvx::Texture* { return nullptr; };
        manager.sound_device = []() -> tvx::SoundDevice* { return nullptr; };
        manager.physx_hardware = size % 2 == 1;
        manager.fluid_worlds = [](const tvx::FluidDescription&,
                                  const tvx::Vector3&) -> std::unique_ptr<tvx::FluidWorld> {
            return std::make_unique<FuzzFluidWorld>();
        };
        bool loaded = true;
        try {
            manager.load_root(document.root(), "e_fuzz.xml");
        } catch (const tvx::ErrorWithCStack&) {
            // A body its reader refuses stops the reading, as it stops a start.
            loaded = false;
        }
        tvx::RecordingRenderDevice device;
        tvx::EffectSpawn spawn;
        tvx::EffectParameters parameters(2);
        const std::size_t count = loaded ? std::min<std::size_t>(manager.definition_count(), 64) : 0;
        for (int round = 0; round < 3; ++round) {
            for (std::size_t id = 0; id < count; ++id)
                manager.play_effect_id(static_cast<std::int32_t>(id), &spawn, &parameters, 0.0f, 0, nullptr,
                                       nullptr);
            timer.update(0.25f);
            manager.update();
            manager.render(device);
        }
        manager.clear();
    }
    tvx::set_problem_reporter(std::move(previous));
    return 0;
}
