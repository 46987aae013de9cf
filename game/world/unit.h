#pragma once
// tvx::Unit: the game object. A unit wraps the scene-model instance built
// for its unit type and carries what the game adds around it: its type,
// slot, enabled and visible state, statistics blocks, extensions, links to
// other units and the list links through which the unit manager keeps it.
//
// Units are made only by the unit factory and owned by the unit manager,
// which removes them from its lists before the factory destroys them.
#include "scene/math/gquat.h"
#include "scene/math/vector3.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "world/stats_block.h"
#include "world/unit_extension.h"
#include "world/unit_model.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {

namespace script {
class ScriptVector;
}

class Timer;
class UnitManager;
class XMLNode;

namespace unit_database {
class UnitData;
struct UnitMethodTable;
} // namespace unit_database

// Scripts see a unit as a native object of the type "<Unit>"; its values
// answer false once the unit is destroyed.
class Unit : public script::ScriptBound<Unit>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x1B630B6F;
    static constexpr const char* script_class_name = "Unit";
    static void register_members(script::MemberTable& table);
    // The type's members (Unit's own, then its statistics blocks and
    // extensions), or Unit's own for a unit without a type.
    script::MemberTable* member_set() override;

    // The list links the unit manager keeps in each unit.
    enum Link : int
    {
        link_slot = 0,
        link_newer = 1,
        link_older = 2,
        link_slot_time = 3,
        link_enabled_index = 6,
        link_update_index = 7,
    };

    explicit Unit(std::int32_t id);
    virtual ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // List links: an entry counts only while present.
    bool has_link(int link) const;
    // The value, or fallback when the entry is absent.
    std::intptr_t link_value(int link, std::intptr_t fallback = -1) const;
    void set_link(int link, std::intptr_t value);
    void clear_link(int link);
    Unit* link_unit(int link) const;
    void set_link_unit(int link, Unit* unit);
    float slot_time() const;
    void set_slot_time(float time);

    // Set-up by the unit factory.
    void set_model_instance(std::unique_ptr<UnitModel> instance);
    // Hands the instance back (the factory returns it to its loader).
    std::unique_ptr<UnitModel> take_model_instance();
    UnitModel* model_instance() const { return model_.get(); }
    void set_statsblocks(std::vector<std::unique_ptr<StatsBlock>> blocks);
    void set_extension(std::unique_ptr<UnitExtension> extension, std::size_t index);
    void set_manager(UnitManager* manager) { manager_ = manager; }
    UnitManager* manager() const { return manager_; }

    // The slot the unit wants; a change queues it for re-slotting.
    void set_slot(std::int32_t slot);
    std::int32_t slot() const { return slot_; }
    bool in_slot_mask(std::uint64_t mask) const;

    void set_enabled(bool enabled);
    bool enabled() const { return enabled_; }
    void set_visible(bool visible);
    bool visible() const { return visible_; }
    bool in_update_list() const { return in_update_list_; }
    void refresh_update_flags();
    void refresh_extension_update();
    bool extensions_need_update() const { return extensions_need_update_; }
    // Passes the rumble to the controller of every controller extension.
    void rumble(int motor, float strength, float duration);

    // The clock of the unit's updates: the timer manager's game timer
    // unless another timer is set (null selects the game timer again).
    Timer& timer() const;
    void set_timer(Timer* timer) { timer_ = timer; }

    // Calls a script method and answers its result, nil when there is
    // nothing to call. With an accessor, the method is looked up on what the
    // unit's own member of that name answers when called without arguments;
    // without one (the empty idstring), on the target.
    script::ScriptValue call_script_method(script::idstring accessor, const script::ScriptValue& target,
                                           script::idstring method,
                                           const script::ScriptValueVector& arguments);

    // Body and unit queries with the unit left out of the results
    // (world/world_body_queries.h).
    script::ScriptVector* script_find_units(const script::ScriptValueVector& args);
    script::ScriptVector* script_find_bodies(const script::ScriptValueVector& args);
    script::ScriptVector* script_find_units_quick(const script::ScriptValueVector& args);

    // Frame passes, run by the unit manager.
    virtual void update();
    virtual void post_update() {}

    // Linking: the unit follows parent (null unlinks it).
    void link_to(Unit* parent);
    Unit* parent() const { return parent_; }
    const std::vector<Unit*>& children() const { return children_; }

    // Stand-in for the active mover until movers exist.
    bool has_active_mover() const { return has_active_mover_; }
    void set_has_active_mover(bool has) { has_active_mover_ = has; }
    // Places the unit at the position (taken by the next frame update).
    void apply_position(const Vector3& position) { position_ = position; }
    // Turns and places the unit at once (taken by the next frame update).
    void warp_to(const GQuat& new_rotation, const Vector3& position)
    {
        rotation = new_rotation;
        position_ = position;
    }
    const Vector3& position() const { return position_; }
    const Vector3& applied_position() const { return applied_position_; }
    void set_applied_position(const Vector3& position) { applied_position_ = position; }

    std::int32_t num_extensions() const { return static_cast<std::int32_t>(extensions_.size()); }
    UnitExtension* extension(std::size_t index) const;
    script::ScriptValue extension_value(std::size_t index,
                                        const std::vector<script::ScriptValue>& arguments) const;
    script::ScriptValue find_extension(script::idstring name,
                                       const std::vector<script::ScriptValue>& arguments) const;
    StatsBlock* statsblock(std::int32_t index) const;
    // The members a unit type adds, by statistics-block or extension index:
    // nil (or nothing) for an index the unit has nothing at.
    StatsBlock* statsblock_property(int index) { return statsblock(index); }
    void set_statsblock_property(int index, StatsBlock* block);
    script::ScriptValue extension_property(int index);
    void set_extension_property(int index, script::ScriptValue value);
    script::ScriptValue extension_method(int index, const script::ScriptValueVector& arguments);
    std::int32_t find_statsblock(script::idstring name) const;
    std::int32_t num_statsblocks() const { return static_cast<std::int32_t>(statsblocks_.size()); }

    // Marked for deletion at the end of the running unit pass.
    void set_doomed() { doomed_ = true; }
    bool doomed() const { return doomed_; }
    void set_removed() { removed_ = true; }
    bool removed() const { return removed_; }
    bool destroying() const { return destroying_; }

    // Identity and the type's data.
    std::int32_t id() const { return id_; }
    script::idstring name;
    script::idstring type;
    const unit_database::UnitData* unit_data = nullptr;
    // The shared script members of the units of the type; null: Unit's own.
    const unit_database::UnitMethodTable* method_table = nullptr;
    const XMLNode* script_data = nullptr;
    script::ScriptValue spawn_data;
    float radius = 0.0f;
    std::int32_t orientation_source = 2;
    bool active = true;
    bool separate = true;
    float separate_distance = 80.0f;
    std::vector<script::idstring> sound_banks;
    script::idstring default_sound_source;
    const std::map<script::idstring, script::idstring>* cue_sources = nullptr;
    GQuat rotation;
    GQuat applied_rotation;
    std::int32_t editor_id = -1;

  private:
    struct ListLink
    {
        bool present = false;
        std::intptr_t value = 0;
    };

    void unlink_from_parent();

    std::vector<ListLink> links_;
    std::unique_ptr<UnitModel> model_;
    std::vector<std::unique_ptr<StatsBlock>> statsblocks_;
    std::vector<std::unique_ptr<UnitExtension>> extensions_;
    UnitManager* manager_ = nullptr;
    Timer* timer_ = nullptr;
    Unit* parent_ = nullptr;
    std::vector<Unit*> children_;
    Vector3 position_;
    Vector3 applied_position_;
    std::int32_t id_;
    std::int32_t slot_ = -1;
    bool enabled_ = true;
    bool visible_ = true;
    bool in_update_list_ = true;
    bool extensions_need_update_ = false;
    bool has_active_mover_ = false;
    bool removed_ = false;
    bool doomed_ = false;
    bool destroying_ = false;
};

} // namespace tvx
