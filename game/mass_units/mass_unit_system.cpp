#include "mass_units/mass_unit_system.h"

#include "cameras/application_view_port.h"
#include "render/device/render_device.h"

#include "render/render_facets.h"
#include "world/units/unit_factory.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

namespace tvx {

MassUnitSystem::MassUnitSystem(const WorldSystemServices& services)
    : WorldSystem(services), manager_(services.world, services.render_device)
{
    // The drawers keep GPU copies of their types' models and textures: they
    // follow the unit factory's texture loads and releases.
    world().unit_manager().factory().set_texture_listener([this](script::idstring type, bool loaded) {
        if (loaded)
            manager_.load_textures(type);
        else
            manager_.unload_textures(type);
    });
}

MassUnitSystem::~MassUnitSystem()
{
    world().unit_manager().factory().set_texture_listener(nullptr);
}

void MassUnitSystem::after_physics(float dt)
{
    manager_.update(dt);
}

bool MassUnitSystem::view_port_counts_as_viewer(const RenderSettings* settings)
{
    // Only the application's world and scene view ports steer the mass
    // units; a secondary view into the World (or a drawing outside any
    // application view port) draws them without becoming a viewer.
    if (settings == nullptr || settings->view_port == nullptr)
        return false;
    const auto* port = dynamic_cast<const ApplicationViewPort*>(settings->view_port);
    return port != nullptr && port->counts_as_viewer();
}

void MassUnitSystem::render(RenderDevice& device)
{
    manager_.render(device, current_camera(), view_port_counts_as_viewer(device.render_settings()));
}

void MassUnitSystem::island_activated(Body& /*body*/)
{
    manager_.pooled_types().island_activated = true;
}

void MassUnitSystem::deleting_all_units()
{
    manager_.delete_all_units();
}

void MassUnitSystem::unload()
{
    manager_.delete_all_units();
}

void MassUnitSystem::clear()
{
    manager_.delete_all_units();
}

void install_mass_unit_system(WorldSystemRegistry& registry)
{
    registry.install(MassUnitSystem::kind_name, [](const WorldSystemServices& services) {
        return std::make_unique<MassUnitSystem>(services);
    });
}

MassUnitManager* mass_unit_manager_of(World& world)
{
    MassUnitSystem* system = world.system<MassUnitSystem>();
    return system != nullptr ? &system->manager() : nullptr;
}

} // namespace tvx
