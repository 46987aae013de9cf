/*
 * Fills a registry with one factory for each standard system; a system is constructed only when
 * its factory is called with a world's services.
 */
#include "world/systems/standard_world_systems.h"

#include "render_setup/decal_database.h"
#include "world/systems/constraints/constraint_system.h"
#include "world/systems/culling/culling_system.h"
#include "world/systems/decals/decal_system.h"

namespace tvx {

void install_standard_world_systems(WorldSystemRegistry& registry, DecalDatabase& decals)
{
    // The database is captured by reference, so it must outlive every call of this factory,
    // including calls through a registry that standard_world_systems has returned.
    registry.install(DecalSystem::kind_name, [&decals](const WorldSystemServices& services) {
        return std::make_unique<DecalSystem>(services, decals);
    });
    registry.install(ConstraintSystem::kind_name, [](const WorldSystemServices& services) {
        return std::make_unique<ConstraintSystem>(services);
    });
    registry.install(CullingSystem::kind_name, [](const WorldSystemServices& services) {
        return std::make_unique<CullingSystem>(services);
    });
}

WorldSystemRegistry standard_world_systems(DecalDatabase& decals)
{
    WorldSystemRegistry made;
    install_standard_world_systems(made, decals);
    return made;
}

} // namespace tvx
