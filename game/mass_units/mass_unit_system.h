// The mass units as a world system: the World's update runs the manager's
// update after the unit manager's, each view port that draws the world
// draws the mass units (and the world and scene view ports record their
// cameras as viewers of the next update; a stelvane view port does not),
// and a level's unload, a cleared World or the World deleting all its units
// forgets every mass unit.
#pragma once

#include "mass_units/mass_unit_manager.h"
#include "world/world_system.h"

namespace tvx {

class RenderSettings;

class MassUnitSystem : public WorldSystem
{
  public:
    static constexpr const char* kind_name = "mass_units";

    explicit MassUnitSystem(const WorldSystemServices& services);
    ~MassUnitSystem() override;
    MassUnitSystem(const MassUnitSystem&) = delete;
    MassUnitSystem& operator=(const MassUnitSystem&) = delete;

    MassUnitManager& manager() { return manager_; }

    void after_physics(float dt) override;
    FramePlace frame_place() const override { return FramePlace::after_units; }
    DrawPlace draw_place() const override { return DrawPlace::after_overlays; }
    void render(RenderDevice& device) override;
    void unload() override;
    void clear() override;
    // Waking islands make the pooled units that are being enabled sleep
    // again.
    void island_activated(Body& body) override;
    void deleting_all_units() override;

    // Whether the view port of the drawing's render settings records its
    // camera as a viewer: an application view port that counts as one.
    static bool view_port_counts_as_viewer(const RenderSettings* settings);

  private:
    MassUnitManager manager_;
};

// Installs the "mass_units" kind.
void install_mass_unit_system(WorldSystemRegistry& registry);

// The manager of the World's mass-unit system; null when it has none.
MassUnitManager* mass_unit_manager_of(World& world);

} // namespace tvx
