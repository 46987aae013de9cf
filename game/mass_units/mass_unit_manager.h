// The owner of every mass-unit type (script global "MassUnitManager"). It
// sorts the unit types whose definition has a `mass` element into the
// enabled and pooled containers or a full-featured MassUnitType, collects
// the viewers of each frame (the cameras that drew the world, external
// viewer units, a jump target), runs the containers' updates once a frame
// and draws the full-featured types for each view port of the world.
//
// The cameras recorded while drawing frame N are the viewers of the update
// of frame N + 1. Without viewers an update does nothing.
//
// The unit types come from the World's unit database: the manager reads the
// `mass` elements of the types it has not seen whenever it is asked about
// types.
#pragma once

#include "mass_units/mass_unit_containers.h"
#include "mass_units/mass_unit_type.h"
#include "script/script_bound.h"
#include "script/script_vector.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Camera;
class RenderDevice;
class UnitDatabase;

class MassUnitManager : public script::ScriptBound<MassUnitManager>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xad116afd;
    static constexpr const char* script_class_name = "MassUnitManagerInterface";
    static constexpr const char* script_signature_name = "MassUnitManagerInterface";
    static void register_members(script::MemberTable& table);

    MassUnitManager(World& world, RenderDevice* device);
    ~MassUnitManager() override;
    MassUnitManager(const MassUnitManager&) = delete;
    MassUnitManager& operator=(const MassUnitManager&) = delete;

    // Sorts a unit type's `mass` element into its container.
    void add_type(script::idstring unit_type, const XMLNode& mass);
    // Reads the `mass` elements of the unit database's types not seen yet.
    void refresh_types();

    Unit* spawn_unit(script::idstring unit_type, const Vector3& position, const GQuat& rotation,
                     const script::ScriptValue& script_data);
    bool adopt_unit(Unit& unit);
    bool can_spawn_unit(script::idstring unit_type);
    void delete_all_units();
    void delete_units(script::idstring unit_type);
    void set_full_physics_simulation(bool on);
    void collect_records(script::idstring unit_type, std::vector<MassUnitRecord>& out);
    // The pool-method types with units, in the order the file lists them.
    std::vector<script::idstring> pool_spawned_types_loaded();
    // The positions file (see mass_unit_positions_file.h). Errors are
    // std::runtime_error naming the file. A block cut by the end of the
    // file raises the archive's read-past-end error (a std::range_error)
    // once the whole entries before the cut are spawned.
    void save(const std::string& path);
    void load(const std::string& path, const Vector3& offset = {});

    void update(float dt);
    // Records the camera as a viewer of the next update (when the view port
    // drawing counts its camera as one and the manager is not frozen) and
    // draws the types.
    void render(RenderDevice& device, const Camera* camera, bool camera_is_viewer = true);
    void load_textures(script::idstring unit_type);
    void unload_textures(script::idstring unit_type);

    bool enabled() const { return enabled_; }
    void set_enabled(bool on) { enabled_ = on; }
    bool frozen() const { return frozen_; }
    void freeze(bool on) { frozen_ = on; }
    void jump(const Vector3& position);
    void add_external_viewer(Unit* unit);
    void remove_external_viewer(Unit* unit);
    void add_viewer(const MassUnitViewer& viewer) { collected_viewers_.push_back(viewer); }

    // Script faces of the queries.
    script::ScriptVector* script_unit_positions(script::idstring unit_type);
    script::ScriptVector* script_unit_rotations(script::idstring unit_type);
    script::ScriptVector* script_pool_spawned_types_loaded();
    void script_save(const std::string& path);
    void script_load(const script::ScriptValueVector& args);

    // The full-featured type of the name (the unit database's new types read
    // first); null for none.
    MassUnitType* type(script::idstring unit_type);
    const std::vector<MassUnitType*>& active_types() const { return active_types_; }
    EnabledUnitTypes& enabled_types() { return enabled_types_; }
    SimplePooledUnitTypes& pooled_types() { return pooled_types_; }
    const MassUnitViewers& frame_viewers() const { return frame_viewers_; }
    // What the types could not draw, each said once, as it was reported.
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    World& world_;
    RenderDevice* device_;
    std::map<script::idstring, std::unique_ptr<MassUnitType>> types_;
    // Types replaced by a later definition of the same name stay alive: the
    // active list may still name them.
    std::vector<std::unique_ptr<MassUnitType>> replaced_types_;
    std::vector<MassUnitType*> active_types_;
    EnabledUnitTypes enabled_types_;
    SimplePooledUnitTypes pooled_types_;
    MassUnitViewers frame_viewers_;
    MassUnitViewers collected_viewers_;
    bool enabled_ = true;
    bool frozen_ = false;
    bool jump_pending_ = false;
    Vector3 jump_position_;
    std::vector<script::ScriptValue> external_viewers_;
    std::vector<std::string> problems_;
    // The unit database read last, and how many of its types were read.
    const UnitDatabase* seen_database_ = nullptr;
    std::size_t seen_type_count_ = 0;
};

} // namespace tvx
