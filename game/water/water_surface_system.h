#pragma once
// The World's water: every world-file element "water_surface" with a "name"
// becomes a water surface over the scene's models that its "model"
// children name, updated with the scene's animated objects. A name already
// present keeps its first surface (a second one is still updated). An
// element without "default_state" makes nothing; bad values and missing map
// images stop the level's loading with an error naming the file and line.
//
// The surfaces go when the level unloads, before the scene's models.
#include "water/water_surface.h"
#include "world/world_system.h"

#include <map>
#include <memory>
#include <vector>

namespace tvx {

class Unit;

class WaterSurfaceSystem : public WorldSystem
{
  public:
    static constexpr const char* kind_name = "water_surfaces";

    explicit WaterSurfaceSystem(const WorldSystemServices& services);
    ~WaterSurfaceSystem() override;

    bool claims_element(const std::string& name) const override { return name == "water_surface"; }
    void load_element(const XMLNode& element, const std::string& file) override;
    void unload() override;
    void clear() override { unload(); }
    // Every surface goes back to its default state and depth.
    void reset_objects() override;
    // "water_surface": the surface of the name (World.water_surface).
    script::ScriptValue script_object(const char* kind, script::idstring name) override;
    // Queues the unit's water callback (water_unit_state.h).
    void unit_water_collision(Unit& unit, script::idstring tag, Body* body, script::idstring surface,
                              bool entering, const Vector3& position, const Vector3& normal,
                              const Vector3& velocity) override;

    // The surface of that name, or null.
    WaterSurface* surface(script::idstring name) const;
    const std::vector<std::unique_ptr<WaterSurface>>& surfaces() const { return surfaces_; }
    // The first surface with physics on whose water lies over the point
    // (x and y), or null.
    WaterSurface* surface_at(const Vector3& point) const;

  private:
    std::vector<std::unique_ptr<WaterSurface>> surfaces_;
    std::map<script::idstring, WaterSurface*> by_name_;
};

// Installs the "water_surfaces" kind with the World's member
// "water_surface", and the Unit's water members.
void install_water_surface_system(WorldSystemRegistry& registry);

// The water surfaces of the World; null when it has no such system.
WaterSurfaceSystem* water_surface_system_of(World& world);

// The water surface of that name in the unit's scene-model instance, or
// null.
WaterSurface* water_surface_of(const Unit& unit, script::idstring name);

} // namespace tvx
