// The two light kinds of mass-unit types, each one container for all its
// types with one store of records:
//
// EnabledUnitTypes: every unit is a real unit from its spawn on; far from
//   the viewers it is disabled and its record holds it, near one it is
//   enabled. The unit keeps its squared spawn and despawn distances in its
//   link entries 8 and 9.
// SimplePooledUnitTypes: far units are records only; a unit that comes
//   near is taken from its type's pool of disabled units, or spawned, and
//   goes back to the pool when it leaves.
//
// A `mass` element goes to them when it asks for nothing but distances:
// no class_name, no drawers, rotate_to_camera or callback children, and
// spawn children without prevent, at_start_position and callback; the
// method picks the container (none or "enable": enabled; "pool": pooled).
#pragma once

#include "mass_units/mass_unit_type.h"

#include <map>

namespace tvx {

class MassUnitContainer
{
  public:
    explicit MassUnitContainer(World& world);
    virtual ~MassUnitContainer() = default;
    MassUnitContainer(const MassUnitContainer&) = delete;
    MassUnitContainer& operator=(const MassUnitContainer&) = delete;

    // Whether the element is one of this container's kind: other_method is
    // the method text of the other light container.
    bool accepts(const XMLNode& mass, const char* other_method) const;
    void update(const MassUnitViewers& viewers);

    std::int32_t unit_count = 0;
    Vector3 last_viewer;
    DistanceBands bands;
    std::vector<MassUnitRecord> came_near;
    std::vector<LiveMassUnit> live;
    std::int32_t live_cursor = 0;
    bool changed = true;

  protected:
    virtual BandWalk walk() = 0;
    virtual void activate(MassUnitRecord record) = 0;
    virtual float out_sq_of(Unit& unit, const LiveMassUnit& entry) = 0;
    virtual void deactivate(LiveMassUnit entry, float d_sq) = 0;

    World& world_;
};

class EnabledUnitTypes : public MassUnitContainer
{
  public:
    struct Settings
    {
        float in = 0.0f;
        float out = 0.0f;
    };

    using MassUnitContainer::MassUnitContainer;
    bool accepts(const XMLNode& mass) const { return MassUnitContainer::accepts(mass, "pool"); }
    void read_spawn(script::idstring name, const XMLNode& mass);
    bool knows(script::idstring name) const { return types.count(name) != 0; }
    Unit* spawn(script::idstring name, const Vector3& position, const GQuat& rotation,
                const script::ScriptValue& script_data);
    void adopt(Unit& unit);
    void delete_units(script::idstring name);
    void clear();
    void collect(script::idstring name, std::vector<MassUnitRecord>& out) const;

    std::map<script::idstring, Settings> types;
    bool full_physics = false;

  protected:
    BandWalk walk() override;
    void activate(MassUnitRecord record) override;
    float out_sq_of(Unit& unit, const LiveMassUnit& entry) override;
    void deactivate(LiveMassUnit entry, float d_sq) override;

  private:
    // What disabling the unit takes out of the physics world: nothing with
    // full physics, else its dynamic bodies only.
    void prepare_unit(Unit& unit);
    void mark(Unit& unit, const Settings& settings);
};

class SimplePooledUnitTypes : public MassUnitContainer
{
  public:
    struct Settings
    {
        float in = 0.0f;
        float out = 0.0f;
        std::int32_t spawned = 0;
        std::vector<LiveMassUnit> pool;
    };

    using MassUnitContainer::MassUnitContainer;
    bool accepts(const XMLNode& mass) const { return MassUnitContainer::accepts(mass, "enable"); }
    void read_spawn(script::idstring name, const XMLNode& mass);
    bool knows(script::idstring name) const { return types.count(name) != 0; }
    void spawn(script::idstring name, const Vector3& position, const GQuat& rotation);
    void delete_units(script::idstring name);
    void clear();
    void collect(script::idstring name, std::vector<MassUnitRecord>& out) const;
    std::vector<script::idstring> names() const;

    std::map<script::idstring, Settings> types;
    // Set when an island of bodies became active (the physics world's
    // report); cleared at the start of each activation.
    bool island_activated = false;

  protected:
    BandWalk walk() override;
    void activate(MassUnitRecord record) override;
    float out_sq_of(Unit& unit, const LiveMassUnit& entry) override;
    void deactivate(LiveMassUnit entry, float d_sq) override;
};

// Puts the unit's bodies that are in the physics world to sleep.
void put_bodies_to_sleep(Unit& unit);

} // namespace tvx
