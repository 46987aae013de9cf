// Save: the script global "Save" that writes the running world's
// synchronised units and the game's script data into save files and applies
// them back; UnitReference, which stands in for a saved unit while a save
// is read.
//
// Saving captures every unit whose type's sync mode is not "none", in the
// unit manager's order, lets each unit's extensions ("save" member) and the
// main script (global "save") fill their keyed stores, and writes the body
// (save_game_format.h). A unit's saved id is its place in the save plus 1:
// a per-save serial, never an address.
//
// Loading reads the whole body first; only a body read without error is
// applied, so a corrupt or cut file leaves the running game as it was.
// Applying removes the current synchronised units, spawns the saved ones
// (mass-spawned units through the mass-unit manager), restores their
// bodies and flags, turns unit references back into units and calls the
// extensions' and the main script's "load" handlers.
//
// Files are written in full to a temporary file next to the target, which
// then replaces the target: a save that fails leaves the last good file.
#pragma once

#include "save/keyed_script_data.h"
#include "save/save_game_format.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/script_value_serializer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tvx {

class Archive;
class MassUnitManager;
class Unit;
class VirtualFileSystem;
class World;

// A saved unit inside loaded script data, until the unit it names exists.
class UnitReference : public script::ScriptBound<UnitReference>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xD33D5E91;
    static constexpr const char* script_class_name = "UnitReference";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::scripts;
    static void register_members(script::MemberTable&) {}

    // The unit's value once resolved; void before, or for a unit the load
    // did not spawn.
    script::ScriptValue unit;
};

class Save : public script::ScriptBound<Save>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xC9CC8CCE;
    static constexpr const char* script_class_name = "Save";
    static constexpr std::uint32_t slot_mask_kind_id = 0x362752E8;
    static void register_members(script::MemberTable& table);

    // What a save reaches beyond the World.
    struct Services
    {
        // The World whose units are saved and loaded; null (or answering
        // null): no units are saved or loaded.
        std::function<World*()> world;
        // The mass-unit manager, or null.
        std::function<MassUnitManager*()> mass_units;
        // Calls the main script's global function of the name with one
        // argument; nothing when there is none.
        std::function<void(script::idstring, const script::ScriptValue&)> call_global;
        // Told of a load that failed (the file and the reason).
        std::function<void(const std::string&)> report;
        // Which synchronised units the save holds and a load replaces;
        // null: all of them.
        std::function<bool(const Unit&)> covers;
        // The files saves are written to and read from; null (or answering
        // null): a save fails with "no file system" and no file is found.
        std::function<VirtualFileSystem*()> file_system;
    };
    // On a client that keeps its units in step with a server, makes a
    // loaded unit of the type with its saved network unit id (mass-spawned
    // ones too, which are then offered to the mass-unit manager) and
    // answers the unit or null; answers nullopt elsewhere, and the load
    // spawns as scripts do (mass-spawned units through the mass-unit
    // manager).
    using UnitRestorer = std::function<std::optional<Unit*>(script::idstring type, const Vector3& position,
                                                            const GQuat& rotation, std::int32_t id)>;
    void set_unit_restorer(UnitRestorer restorer) { restorer_ = std::move(restorer); }
    // On a client that keeps its units in step with a server, removes a unit
    // a load replaces through the networked-unit table alone and answers
    // true; answers false elsewhere, and the load removes the unit as it
    // does on its own (children first, mass-spawned units by type).
    using UnitRemover = std::function<bool(Unit& unit)>;
    void set_unit_remover(UnitRemover remover) { remover_ = std::move(remover); }

    Save();
    explicit Save(Services services);
    ~Save() override;
    Save(const Save&) = delete;
    Save& operator=(const Save&) = delete;

    // The script members.
    bool save(const std::string& file, const script::ScriptValue& info);
    void load(const std::string& file) { pending_load_ = file; }
    script::ScriptValue load_info(const std::string& file);
    // A new script-owned copy of the file's global data; void when the file
    // is missing or cannot be read.
    script::ScriptValue load_script_data(const std::string& file);

    // Captures the world and writes one body (true).
    bool write_body(Archive& archive);
    // Reads one whole body, then applies it (true). Read errors throw
    // SaveGameError before anything is applied.
    bool read_body(Archive& archive);
    // Runs a load that `load` asked for; the name is cleared first. A file
    // that is missing or fails to read is reported and changes nothing.
    void process_pending_load();
    const std::string& pending_load() const { return pending_load_; }
    // Above 0 while a save is being applied.
    int loading() const { return loading_; }
    // The last failure of a save, load or pending load ("" after success).
    const std::string& last_error() const { return last_error_; }

    script::ScriptValueSerializer& serializer() { return serializer_; }

    // The serializer kinds' parts, for the format's tests.
    void write_unit_value(Archive& archive, Unit& unit);
    script::ScriptValue read_unit_value(Archive& archive);
    // Every UnitReference held by value (in vectors, maps and statistics
    // blocks too) becomes its unit's value.
    static void resolve_unit_references(script::ScriptValue& value);

  private:
    VirtualFileSystem* file_system() const;
    World* world() const;
    void capture(SaveData& save);
    void apply(SaveData& save);
    void restore_unit(SavedUnit& record);
    void call_handlers(Unit& unit, script::idstring member, KeyedScriptData& data);
    void resolve_pending_references();
    void fail(const std::string& message);

    bool covered(const Unit& unit) const;

    Services services_;
    UnitRestorer restorer_;
    UnitRemover remover_;
    script::ScriptValueSerializer serializer_;
    std::string pending_load_;
    std::string last_error_;
    int loading_ = 0;
    // Saved id -> unit while a body is written or applied, as the units'
    // script values: a handler may delete a saved unit at any time.
    std::map<std::uint32_t, script::ScriptValue> units_by_id_;
    std::map<const Unit*, std::uint32_t> ids_by_unit_;
    // References read with the body, waiting for their units.
    std::vector<std::pair<std::uint32_t, script::ScriptValue>> pending_references_;
};

} // namespace tvx
