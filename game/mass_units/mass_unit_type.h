// The full-featured mass-unit type: its dormant units are records in
// distance bands, drawn by its drawers (billboards) while far; a record
// that comes within the spawn distance `in` becomes a live unit by the
// type's method, and a live unit beyond the despawn distance `out` becomes a
// record again.
//
// Methods: pool (0): live units that leave are disabled and kept for the
// next record that comes near; spawn (1): they are deleted; enable (2):
// every record holds its real, disabled unit from the spawn on.
//
// The `mass` element: attribute class_name (the unit member whose script
// functions are called); `spawn` children (in, out, prevent,
// at_start_position, callback, method); `drawers` with `billboard` and
// `model` children (each with max_distance); `rotate_to_camera` (from, to,
// `target` children with a direction); `callback` children (distance,
// enter, leave) splitting the distance into zones.
#pragma once

#include "mass_units/mass_unit_bands.h"
#include "mass_units/mass_unit_drawers.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Camera;
class RenderDevice;
class Unit;
class World;
class XMLNode;

// One live or pooled unit of a type.
struct LiveMassUnit
{
    script::ScriptValue unit;
    bool hand_over_active = false;
    std::vector<std::uint32_t> saved_motion_types;
    GQuat saved_rotation;
    std::int32_t view_index = -1;
    float start_distance = 0.0f;
    float last_distance = 1e20f;
    // What the first drawer draws for this unit.
    MassUnitRecord draw_record;
    // The record the unit became live from.
    MassUnitRecord start_record;
    std::int32_t zone = 0;
};

// The unit a value holds while it still exists; null otherwise.
Unit* mass_unit_of(const script::ScriptValue& value);
// Where a unit stands for the mass-unit containers: its root object's world
// position when nothing but the root places it, else its stored position.
Vector3 mass_unit_position(const Unit& unit);
GQuat mass_unit_rotation(const Unit& unit);
// Updates the unit's scene-model objects once, so that a unit just moved
// while disabled stands (and is measured) at its new place at once.
void update_mass_unit_objects(Unit& unit);
// The unit's script data as the containers keep it.
script::ScriptValue mass_unit_data_of(Unit& unit);
void set_mass_unit_data(Unit& unit, const script::ScriptValue& value);

// The budgeted out-of-range check of a list of live units, which the types
// and the light containers share with budgets of their own: a frame takes
// floor(n / budget_divisor) + 1 steps (n = the list's size when it starts),
// fewer when the list runs empty. Each step moves the cursor on by one,
// wrapping; an entry whose unit is gone is erased (the later entries move
// down); an entry whose unit is farther from every viewer than out_sq_of
// allows is swapped with the last entry, dropped and handed to drop with its
// squared distance, and the cursor goes back by one so that the entry
// swapped in is the next one looked at.
struct LiveCheck
{
    std::size_t budget_divisor = 1;
    std::function<float(Unit& unit, const LiveMassUnit& entry)> out_sq_of;
    std::function<void(LiveMassUnit entry, float d_sq)> drop;
};
void check_live_units(std::vector<LiveMassUnit>& live, std::int32_t& cursor, const MassUnitViewers& viewers,
                      const LiveCheck& check);

class MassUnitType
{
  public:
    enum Method : std::int32_t
    {
        pool = 0,
        spawn_method = 1,
        enable = 2,
    };

    struct Zone
    {
        float lo_sq;
        float hi_sq;
        script::idstring enter;
        script::idstring leave;
    };

    struct DrawerPair
    {
        float max_distance;
        std::unique_ptr<Drawer> drawer;
    };

    MassUnitType(World& world, script::idstring name, float in = 100.0f, float out = 200.0f);
    ~MassUnitType();
    MassUnitType(const MassUnitType&) = delete;
    MassUnitType& operator=(const MassUnitType&) = delete;

    void read_xml(const XMLNode& mass);
    // Records a unit; the enable method spawns it now (disabled) and answers
    // it, the others answer null.
    Unit* spawn(const Vector3& position, const GQuat& rotation, const script::ScriptValue& script_data);
    std::uint32_t add_data(const script::ScriptValue& value);
    script::ScriptValue take_data(std::uint32_t index);
    void delete_all();

    // The frame's steps, in this order.
    void update(const MassUnitViewers& viewers);
    void update_bands(const MassUnitViewers& viewers);
    void activate_near();
    void check_live(const MassUnitViewers& viewers);
    void hand_over(const MassUnitViewers& viewers);
    void zone_callbacks(const MassUnitViewers& viewers);

    // The hand-over of a live unit to the camera (types with targets): its
    // dynamic bodies become keyframed, and while a viewer sees it beyond
    // `from` it turns about its up axis, by distance, until from `to` on it
    // shows the viewer the chosen target direction, as its billboard did.
    void start_hand_over(LiveMassUnit& entry);
    void step_hand_over(LiveMassUnit& entry, const MassUnitViewers& viewers, float d);
    void end_hand_over(LiveMassUnit& entry);

    // Fills the drawers' lists for the camera and draws them.
    void render(RenderDevice& device, const Camera* camera);
    void load_textures(RenderDevice* device);
    void unload_textures(RenderDevice* device);

    // The drawer that draws a record at squared distance d; null for none.
    Drawer* drawer_for_distance(float d_sq) const;
    // The band records, then one record per live unit (its current place).
    void collect(std::vector<MassUnitRecord>& out) const;

    script::idstring name;
    std::int32_t unit_count = 0;
    float in, out, prevent = 0.0f;
    float in_sq, out_sq, prevent_sq = 0.0f;
    bool at_start_position = false;
    std::int32_t method = pool;
    DistanceBands bands;
    std::vector<LiveMassUnit> live;
    std::vector<LiveMassUnit> pooled;
    script::idstring spawn_callback;
    std::vector<DrawerPair> drawers;
    float from = 0.0f, to = 0.0f;
    std::vector<Vector3> targets;
    script::idstring class_name;
    std::vector<Zone> zones;
    std::int32_t live_cursor = 0;
    bool updated = false;
    Vector3 last_viewer;
    bool changed = true;
    // Receives what the type's drawers report (once each).
    std::function<void(const std::string&)> reporter;

  private:
    struct DataSlot
    {
        script::ScriptValue value;
        std::int32_t next_free = -1;
    };

    void activate(MassUnitRecord record);
    void deactivate(LiveMassUnit entry, float d_sq);
    void call_unit_method(const script::ScriptValue& unit, script::idstring method,
                          const script::ScriptValue& argument);
    void visit_record(std::size_t band, std::size_t& cursor, float d_sq);

    World& world_;
    std::vector<DataSlot> data_slots_;
    std::int32_t free_head_ = -2;
    std::int32_t data_used_ = 0;
};

} // namespace tvx
