#pragma once
// tvx::UnitManager: owns every unit of the world. It spawns units through
// its unit factory, keeps them in its lists and in one of 64 slots, runs
// the two unit passes around the physics step, pushes apart units that ask
// for it, spreads the re-evaluation of scene-model activity over frames and
// removes and destroys units.
//
// A slot is a queue of its units from the oldest to the newest (disabled
// units at the oldest end); its deletion policies say when the oldest has
// to go. Policies act at the end of each update, through the unit deleter
// (the world, which may decline, as a network client does).
//
// A unit deleted while a pass runs (by its own update, an extension or a
// callback) stays where it is, is skipped by the rest of the pass and is
// destroyed once, when the pass ends.
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "world/units/unit_factory.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tvx {

class Unit;
class UnitDatabase;

// Where policy deletions go: the world, which on a network client deletes
// nothing.
class UnitDeleter
{
  public:
    virtual ~UnitDeleter() = default;
    virtual void delete_unit(Unit& unit) = 0;
    // The unit is about to be destroyed one by one (delete_all does not
    // call this): what still refers to it lets go.
    virtual void unit_destroying(Unit& /*unit*/) {}
};

// Scripts reach the manager as "<UnitManager>" (the world's member
// `unit_manager`).
class UnitManager : public script::ScriptBound<UnitManager>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5C6D54FB;
    static constexpr const char* script_class_name = "UnitManager";
    static void register_members(script::MemberTable& table);

    // The slots that script arguments name, as a mask: all slots for no
    // arguments. The default reads numbers (truncated; outside 0 to 63 they
    // name nothing) and script vectors of them, nested up to 64 deep; the
    // application installs the physics layer's reader, which also knows
    // slot-mask values. Null restores the default.
    using SlotArgumentReader = std::uint64_t (*)(const script::ScriptValue* arguments, std::size_t count);
    static void set_slot_argument_reader(SlotArgumentReader reader);
    static std::uint64_t slot_mask_of(const script::ScriptValueVector& arguments);

    class Slot;

    class DeletionPolicy
    {
      public:
        virtual ~DeletionPolicy() = default;
        virtual bool must_delete(const Slot& slot, const Unit& unit) const = 0;
    };

    class LimitedDeletionPolicy : public DeletionPolicy
    {
      public:
        explicit LimitedDeletionPolicy(std::int32_t limit) : limit_(limit) {}
        bool must_delete(const Slot& slot, const Unit& unit) const override;

      private:
        std::int32_t limit_;
    };

    class DualLimitedDeletionPolicy : public DeletionPolicy
    {
      public:
        DualLimitedDeletionPolicy(const Slot* other, std::int32_t limit) : other_(other), limit_(limit) {}
        bool must_delete(const Slot& slot, const Unit& unit) const override;

      private:
        const Slot* other_;
        std::int32_t limit_;
    };

    class TimedDeletionPolicy : public DeletionPolicy
    {
      public:
        explicit TimedDeletionPolicy(float seconds) : seconds_(seconds) {}
        bool must_delete(const Slot& slot, const Unit& unit) const override;

      private:
        float seconds_;
    };

    class Slot
    {
      public:
        Slot(std::int32_t number, UnitManager* manager) : number_(number), manager_(manager) {}
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // Files the unit at the newest end when enabled, at the oldest end
        // otherwise; notes the slot number and the filing time.
        void add_unit(Unit& unit);
        void unlink(Unit& unit);
        void clear();
        void enforce_policies();
        void set_policy(std::unique_ptr<DeletionPolicy> policy);
        void add_policy(std::unique_ptr<DeletionPolicy> policy);
        void clear_policies();

        Unit* newest() const { return newest_; }
        Unit* oldest() const { return oldest_; }
        std::int32_t count() const { return count_; }
        std::int32_t number() const { return number_; }
        UnitManager* manager() const { return manager_; }
        std::size_t policy_count() const { return policies_.size(); }
        // Newest first; enabled_only stops at the first disabled unit.
        void collect(std::vector<Unit*>& out, bool enabled_only) const;

      private:
        void link_newest(Unit& unit);
        void link_oldest(Unit& unit);

        Unit* newest_ = nullptr;
        Unit* oldest_ = nullptr;
        std::int32_t count_ = 0;
        std::int32_t number_;
        UnitManager* manager_;
        std::vector<std::unique_ptr<DeletionPolicy>> policies_;
    };

    static constexpr std::int32_t slot_count = 64;
    static constexpr int round_robin_visits = 20;

    // deleter null: policy deletions go straight to delete_unit.
    UnitManager(UnitDatabase* database, UnitDeleter* deleter = nullptr,
                std::unique_ptr<UnitModelLoader> loader = nullptr);
    ~UnitManager();
    UnitManager(const UnitManager&) = delete;
    UnitManager& operator=(const UnitManager&) = delete;

    Unit* spawn(script::idstring type, const Vector3& position, const GQuat& rotation,
                const script::ScriptValue& script_data, std::uint32_t network_id);
    // Takes the unit out of every list and its slot; the caller then owns
    // it.
    std::unique_ptr<Unit> remove_unit(Unit& unit);
    // Takes the unit out of every list and its slot as remove_unit does (it
    // is marked removed: neither updated, filed, counted nor found), but the
    // manager keeps it: delete_unit destroys it later, delete_all with the
    // others. A unit removed already is left alone.
    void unmanage_unit(Unit& unit);
    // Takes back a unit that remove_unit handed out and keeps it outside its
    // lists, as unmanage_unit does: delete_unit destroys it later, delete_all
    // with the others.
    void keep_unmanaged(std::unique_ptr<Unit> unit);
    // Whether the manager keeps the unit outside its lists.
    bool keeps_unmanaged(const Unit& unit) const;
    // Removes and destroys the unit; during a pass, once the pass is over.
    // A unit removed already is left alone, unless the manager keeps it
    // unmanaged.
    void delete_unit(Unit& unit);
    // During a pass, every unit goes when the pass is over.
    void delete_all();
    void clear();
    void pre_update();
    void update();

    void on_unit_enabled(Unit& unit, bool enabled);
    void on_unit_update_changed(Unit& unit, bool needs_update);
    void reorder(Unit& unit);
    void queue_reslot(Unit& unit);

    // Slot masks: bit n for slot n.
    static constexpr std::uint64_t all_slots = ~std::uint64_t(0);
    std::vector<Unit*> collect_enabled_units(std::uint64_t mask) const;
    std::vector<Unit*> collect_units(std::uint64_t mask) const;
    std::int32_t slot_size(std::uint64_t mask) const;

    // The script members of the slots; a slot outside 0 to 63 (or another
    // slot outside it for the dual limit) changes nothing.
    void set_slot_infinite(std::int32_t slot);
    void set_slot_limited(std::int32_t slot, std::int32_t limit);
    void set_slot_dual_limited(std::int32_t slot, std::int32_t other, std::int32_t limit);
    void set_slot_timed(std::int32_t slot, float seconds);
    void set_slot_timed_limited(std::int32_t slot, float seconds, std::int32_t limit);
    // Script members over slot arguments: the count of units, and a new
    // script vector of the enabled units (newest first per slot); and a
    // vector of every unit in spawn order.
    script::ScriptValue script_slot_size(const script::ScriptValueVector& arguments);
    script::ScriptValue script_get_units(const script::ScriptValueVector& arguments);
    script::ScriptValue script_get_all_units();

    Slot& slot(std::int32_t number) { return *slots_[number]; }
    const std::vector<Unit*>& all_units() const { return all_units_; }
    const std::vector<Unit*>& enabled_units() const { return enabled_; }
    const std::vector<Unit*>& update_list() const { return update_list_; }
    std::size_t reslot_queue_size() const { return reslot_queue_.size(); }
    UnitFactory& factory() { return factory_; }

    // The "game" timer's time in seconds: that of the timers the factory
    // hands its units (the process's when it hands none), unless a clock
    // of its own is set (tests).
    void set_clock(std::function<float()> clock) { clock_ = std::move(clock); }
    float game_time() const;
    void set_deleter(UnitDeleter* deleter) { deleter_ = deleter; }
    // Round robin: a visited unit whose instance is active recomputes it.
    std::uint32_t round_robin_cursor() const { return cursor_; }

  private:
    class PassScope;

    void file(Unit& unit);
    void swap_update_entries(std::size_t a, std::size_t b);
    void separate(const std::vector<Unit*>& units);
    void finish_pass();
    void destroy(Unit& unit);
    void hand_to_deleter(Unit& unit);
    bool valid_slot(std::int32_t slot) const { return slot >= 0 && slot < slot_count; }

    UnitFactory factory_;
    UnitDeleter* deleter_;
    std::vector<std::unique_ptr<Unit>> owned_;
    // Units taken out of the lists by unmanage_unit, still to be destroyed.
    std::vector<std::unique_ptr<Unit>> unmanaged_;
    std::vector<Unit*> all_units_;
    std::vector<Unit*> enabled_;
    std::vector<Unit*> update_list_;
    std::vector<Unit*> reslot_queue_;
    std::array<std::unique_ptr<Slot>, slot_count> slots_;
    std::uint32_t cursor_ = 0;
    std::vector<Unit*> reorder_stack_;
    std::vector<Unit*> separation_;
    // Units deleted while a pass ran; destroyed when it ends.
    std::vector<Unit*> doomed_;
    int pass_depth_ = 0;
    std::function<float()> clock_;
};

} // namespace tvx
