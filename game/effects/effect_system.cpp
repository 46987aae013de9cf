/*
 * Connects an EffectManager to one World. The constructor fills the manager with callbacks for
 * clocks, physics scenes, surface casts and lights, then reads the definitions; later calls from
 * the World are mostly passed straight on. Play requests are first converted into the manager's
 * spawn and parameter types. A light pool, when given, is attached with this system as its key and
 * must be detached after the manager has been cleared.
 */
#include "effects/effect_system.h"

#include "cameras/application_view_port.h"
#include "effects/particles/effect_light_pool.h"
#include "effects/particles/novodex_fluid_world.h"
#include "effects/particles/novodex_particle_world.h"
#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "utility/string_utils.h"
#include "world/world.h"

namespace tvx {

EffectSystem::EffectSystem(const WorldSystemServices& services, const EffectSystemSettings& settings)
    : WorldEffectPlayer(services), light_pool_(settings.light_pool)
{
    manager_.world = &world();
    if (TimerManager* timers = services.timers) {
        // The timer is looked up by name at each call, so no Timer pointer is kept here. Without a
        // timer manager this callback stays unset, which the particle clocks below allow for.
        manager_.game_timer = [timers]() -> Timer* { return timers->timer("game"); };
        // Deflection fields, fluids and mini physics do their shared work
        // once a frame step, however many World view ports draw in it (the
        // device's counter counts those).
        manager_.frame_counter = [timers] { return timers->frame_counter(); };
    }
    manager_.sound_device = services.sounds;
    // Fallback for a World without a timer manager. When both exist, the timer manager's counter
    // is kept.
    if (RenderDevice* device = render_device(); device && !manager_.frame_counter)
        manager_.frame_counter = [device] { return device->frame_counter(); };
    if (!settings.texture_folder.empty())
        manager_.texture_folders.insert(manager_.texture_folders.begin(),
                                        normalize_path(settings.texture_folder, true, false));
    // Fluids run on the effects physics, and only where it uses hardware.
    manager_.physx_hardware = NovodexInterface::use_hardware();
    // The physics scenes are passed as a callback and asked for when needed, whereas the sphere
    // caster is read once, when the fluid is made.
    manager_.fluid_worlds = [w = &world()](const FluidDescription& fluid, const Vector3& around) {
        return make_novodex_fluid_world([w] { return w->effect_scenes(); }, fluid, around,
                                        w->sphere_caster());
    };
    // Particle effects with a `novodex` element fly on it while it runs.
    if (NovodexInterface::is_active()) {
        // Whether particle worlds are available is settled here, once: if the interface is not
        // active during construction, the callback stays unset. It captures `this`, so the system
        // has to stay at its address.
        manager_.particle_worlds = [this](const NovodexParticleParameters& parameters,
                                          const NovodexParticleSampling& sampling,
                                          bool hardware) -> std::unique_ptr<ParticleWorld> {
            NovodexParticleServices services;
            // Without a game timer the time reads 0, and so does the step below, so such a
            // particle world sees no time pass.
            services.now = [this] {
                Timer* timer = manager_.game_timer ? manager_.game_timer() : nullptr;
                return timer != nullptr ? timer->time() : 0.0f;
            };
            services.step = [this] {
                Timer* timer = manager_.game_timer ? manager_.game_timer() : nullptr;
                return timer != nullptr ? timer->delta_time() : 0.0f;
            };
            services.world = &world();
            services.effects = &manager_;
            services.scenes = [w = &world()] { return w->effect_scenes(); };
            // Hardware needs both the caller's wish and the interface's support: a request with
            // true while use_hardware() is false gives a software world.
            auto particles = std::make_unique<NovodexParticleWorld>(
                hardware && NovodexInterface::use_hardware(), std::move(services));
            particles->configure(parameters, sampling);
            return particles;
        };
        // No physics scenes counts as no restart pending.
        manager_.particle_world_restart_pending = [w = &world()] {
            NovodexInterface* scenes = w->effect_scenes();
            return scenes != nullptr && scenes->restart_pending();
        };
    }
    // Particle simulations find surfaces among this world's bodies.
    manager_.surface_cast = world_surface_cast([w = &world()] { return w->sphere_caster(); });
    // The particle lights live in this world's light list while it lasts.
    if (light_pool_ != nullptr) {
        manager_.light_pool = light_pool_;
        // Lights go to the requests the camera of the frame being drawn sees.
        light_pool_->camera = [device = services.render_device]() -> Camera* {
            const RenderSettings* drawn = device != nullptr ? device->render_settings() : nullptr;
            return drawn != nullptr ? drawn->camera : nullptr;
        };
        World* w = &world();
        // The pool gets one callback to add a light and one to remove it. The first writes to the
        // World's list directly, so it has to raise the version itself.
        light_pool_->attach(
            this,
            [w](Light& light) {
                w->lights.lights.push_back(&light);
                ++w->lights.version;
            },
            [w](Light& light) { w->remove_light(light); });
    }
    if (!settings.effects_folder.empty())
        manager_.load_definitions(services.file_system, settings.effects_folder);
}

EffectSystem::~EffectSystem()
{
    // Cleared while the pool is still attached, so lights held by live effects can be given up
    // before the pool leaves the World. The camera callback is dropped last, as it holds this
    // World's render device.
    manager_.clear();
    if (light_pool_ != nullptr) {
        light_pool_->detach(this);
        light_pool_->camera = nullptr;
    }
}

namespace {

// The request's `second` becomes the velocity and its `direction` the normal. The rotation is
// copied only when the request has one; otherwise use_rotation keeps its default.
EffectSpawn effect_spawn_of(const EffectRequest& request)
{
    EffectSpawn spawn;
    spawn.object = request.object;
    spawn.position = request.position;
    spawn.velocity = request.second;
    spawn.normal = request.direction;
    if (request.has_rotation) {
        spawn.rotation = request.rotation;
        spawn.use_rotation = true;
    }
    return spawn;
}

// Converts the script values one for one and in order, so a parameter keeps its position in the
// list. The manager does the reading of each value.
EffectParameters effect_parameters_of(const EffectManager& manager, const EffectRequest& request)
{
    EffectParameters parameters;
    parameters.reserve(request.parameters.size());
    for (const script::ScriptValue& value : request.parameters)
        parameters.push_back(manager.read_spawn_parameter(value));
    return parameters;
}

} // namespace

std::int32_t EffectSystem::play_effect(script::idstring name, const EffectRequest& request,
                                       const script::ScriptValue& view_port, int view_port_mode)
{
    // Both locals are passed by address and end with this call, so the manager must copy whatever
    // it keeps.
    EffectSpawn spawn = effect_spawn_of(request);
    EffectParameters parameters = effect_parameters_of(manager_, request);
    ViewPort* port = nullptr;
    // The port is resolved only for a non-zero mode and a value that is not void; otherwise it
    // stays null while the mode is still passed on. The cast names ApplicationViewPort, the class
    // that was asked for, and the assignment then converts it to its ViewPort base. Casting the
    // raw result straight to ViewPort could give a wrong address.
    if (view_port_mode != 0 && !view_port.is_void())
        port = static_cast<ApplicationViewPort*>(
            view_port.type()->cast_to_class_id(view_port.payload(), ApplicationViewPort::script_class_id));
    return manager_.play_effect(name, &spawn, &parameters, 0.0f, view_port_mode, port, request.timer);
}

bool EffectSystem::stop_effect(std::int32_t id)
{
    return manager_.stop_effect(id);
}

std::int32_t EffectSystem::effect_id(script::idstring name) const
{
    return manager_.effect_id(name);
}

std::int32_t EffectSystem::play_effect_id(std::int32_t id, const EffectRequest& request)
{
    EffectSpawn spawn = effect_spawn_of(request);
    EffectParameters parameters = effect_parameters_of(manager_, request);
    // Mode 0 and a null port: an effect played by id is not tied to a view port.
    return manager_.play_effect_id(id, &spawn, &parameters, 0.0f, 0, nullptr, request.timer);
}

void EffectSystem::after_physics(float)
{
    // The step's length is not passed on; the manager has its clock through the game_timer
    // callback.
    manager_.update();
}

void EffectSystem::render(RenderDevice& device)
{
    manager_.render(device);
}

void EffectSystem::unload()
{
    manager_.clear();
}

void EffectSystem::reset_objects()
{
    // The units stay in the World: the pool keeps its idle ones.
    manager_.end_live_effects();
}

void EffectSystem::clear()
{
    manager_.clear();
}

// Must follow clear(), once the World's lists are empty. The pool has stayed attached with its
// callbacks, so its lights are entered again without a new attach.
void EffectSystem::cleared()
{
    // The world's clear emptied its light lists.
    if (light_pool_ != nullptr)
        light_pool_->reregister();
}

void install_effect_system(WorldSystemRegistry& registry, const EffectSystemSettings& settings)
{
    // The settings are captured by value, because the registry may call this after the caller's
    // struct has gone. The light pool inside is a bare pointer, so the pool itself must outlive
    // the systems made here.
    registry.install(EffectSystem::kind_name, [settings](const WorldSystemServices& services) {
        return std::make_unique<EffectSystem>(services, settings);
    });
}

} // namespace tvx
