/*
 * Loads the named water surfaces of a world and finds them again by name or by point. surfaces_
 * owns them, while by_name_ and the scene's list of updated objects hold bare pointers, so loading
 * fills all three and unload has to clear the pointers before it frees the surfaces. The functions
 * at the end register the system and give scripts and units their way to a surface.
 */
#include "water/water_surface_system.h"

#include "script/static_member_set.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"
#include "water/water_unit_state.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <algorithm>
#include <string_view>

namespace tvx {

WaterSurfaceSystem::WaterSurfaceSystem(const WorldSystemServices& services) : WorldSystem(services) {}

WaterSurfaceSystem::~WaterSurfaceSystem()
{
    // Takes the surfaces out of the scene's update list before they are freed with this object.
    // After an earlier unload the lists are empty and the call does nothing.
    unload();
}

// A surface is registered only once create has succeeded. If it returns false or throws, made
// frees the half-built surface and no list has seen it.
void WaterSurfaceSystem::load_element(const XMLNode& element, const std::string& file)
{
    if (!element.has_parameter("name"))
        return;
    World& scene = world();
    auto made = std::make_unique<WaterSurface>(scene.texture_folders);
    const WaterSurface::Object3DLookup<SceneManager> lookup(scene, &SceneManager::get_object);
    try {
        if (!made->create(element, lookup, file))
            return;
    } catch (const WaterSurfaceError&) {
        // These errors pass on as they are, while others are wrapped below with the file, line and
        // name. This handler has to stand first to keep them from being wrapped too.
        throw;
    } catch (const std::exception& error) {
        throw WaterSurfaceError(line_place(file, element.line()) + ": element <water_surface name=\"" +
                                element.parameter("name").c_str() + "\">: " + error.what());
    }
    const script::idstring name(element.idstring_parameter("name", script::idstring()));
    // The bare pointers are taken before the move into surfaces_, which leaves made empty.
    by_name_.emplace(name, made.get());
    scene.updated_objects.push_back(made.get());
    surfaces_.push_back(std::move(made));
}

void WaterSurfaceSystem::unload()
{
    World& scene = world();
    // The scene's list must let go of the pointers first, since clearing surfaces_ destroys the
    // objects.
    for (auto& surface : surfaces_)
        std::erase(scene.updated_objects, static_cast<Animatable*>(surface.get()));
    by_name_.clear();
    surfaces_.clear();
}

void WaterSurfaceSystem::reset_objects()
{
    for (auto& surface : surfaces_)
        surface->reset_state();
}

WaterSurface* WaterSurfaceSystem::surface(script::idstring name) const
{
    const auto found = by_name_.find(name);
    return found != by_name_.end() ? found->second : nullptr;
}

// Another kind or an unknown name gives an empty script value. The cast to LibraryHelper picks the
// base class that the script value is built from.
script::ScriptValue WaterSurfaceSystem::script_object(const char* kind, script::idstring name)
{
    WaterSurface* found = std::string_view(kind) == "water_surface" ? surface(name) : nullptr;
    return found != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(found))
                            : script::ScriptValue();
}

// Surfaces are tried in load order, so where two overlap the one loaded first wins.
WaterSurface* WaterSurfaceSystem::surface_at(const Vector3& point) const
{
    for (const auto& surface : surfaces_)
        if (surface->physics_active() && surface->in_water(point))
            return surface.get();
    return nullptr;
}

void WaterSurfaceSystem::unit_water_collision(Unit& unit, script::idstring tag, Body* body,
                                              script::idstring surface, bool entering,
                                              const Vector3& position, const Vector3& normal,
                                              const Vector3& velocity)
{
    call_water_collision_callback(unit, tag, body, surface, entering, position, normal, velocity);
}

namespace {

void water_world_members(script::MemberTable& table)
{
    script::add_member(table, "water_surface", [](World& world, script::idstring name) {
        WaterSurfaceSystem* system = water_surface_system_of(world);
        return system != nullptr ? system->script_object("water_surface", name) : script::ScriptValue();
    });
}

} // namespace

void install_water_surface_system(WorldSystemRegistry& registry)
{
    // World.water_surface keeps its place after World.effect_surface.
    registry.install(
        WaterSurfaceSystem::kind_name,
        [](const WorldSystemServices& services) { return std::make_unique<WaterSurfaceSystem>(services); },
        &water_world_members, "effect_surface");
    install_water_unit_members();
}

WaterSurfaceSystem* water_surface_system_of(World& world)
{
    return world.system<WaterSurfaceSystem>();
}

// The model instance returns a general Animatable, so its type is checked before the cast. A unit
// without a model instance, an unknown name or an object of another type gives null.
WaterSurface* water_surface_of(const Unit& unit, script::idstring name)
{
    Animatable* found =
        unit.model_instance() != nullptr ? unit.model_instance()->water_surface(name) : nullptr;
    return found != nullptr && found->is_a(type_ids::water_surface) ? static_cast<WaterSurface*>(found)
                                                                    : nullptr;
}

} // namespace tvx
