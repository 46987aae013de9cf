/*
 * Captures the running world into a save file and puts it back. Saving goes from `save` through
 * `write_body` and `capture` into memory, and only then to disk. Loading goes from
 * `process_pending_load` through `read_body` to `apply`, which removes the covered units, spawns
 * the saved ones and runs the scripts' load handlers. Unit values link both ways through shared
 * maps: `ids_by_unit_` must be filled before values are written, and values read back wait in
 * `pending_references_` until every record has been restored.
 */
#include "save/save_game.h"

#include "mass_units/mass_unit_manager.h"
#include "physics/physic.h"
#include "physics/script_slot_mask.h"
#include "platform/physics/dynamics_world.h"
#include "platform/system/host_path.h"
#include "scene_models/scene_model_instance.h"
#include "script/member_factory.h"
#include "script/script_map.h"
#include "script/script_vector.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/virtual_file_system.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_archive.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <set>
#include <system_error>

namespace tvx {

using script::idstring;
using script::ScriptValue;

namespace {

// Callers use this as a type test as well as a cast: null stands for a value of another class, and
// for a unit that is gone.
template <class T> T* cast_value(const ScriptValue& value)
{
    script::ScriptInterface* part = value.type()->cast_to_class_id(value.payload(), T::script_class_id);
    return part != nullptr ? static_cast<T*>(part) : nullptr;
}

bool synchronised(const Unit& unit)
{
    return unit.unit_data != nullptr && unit.unit_data->sync != unit_database::SyncMode::none;
}

// Reads a whole archive into memory so that a body is read from a window
// that cannot change under it.
std::vector<std::uint8_t> read_all(Archive& archive)
{
    // A negative size is taken as 0, since the cast to an unsigned size would turn it into a huge
    // one.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(archive.size(), 0)));
    archive.set_position(0, 0);
    if (!bytes.empty())
        archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

// The store is given only a pointer and a size, so the caller keeps `bytes` alive and unchanged
// for as long as the archive is in use.
Archive memory_archive(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    return Archive(name, new ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0,
                   static_cast<std::int64_t>(bytes.size()), false);
}

// What a read that failed is reported with: the reader's own refusals name
// the file and place; the archive's and the bit reader's errors are given
// the file here (the bit reader's says nothing of it).
std::string read_failure(const std::string& file, const std::exception& error)
{
    // Keeps the file name from being put in front of a message that already has it. The test needs
    // the error by reference, as a copy would lose its real type.
    if (dynamic_cast<const SaveGameError*>(&error) != nullptr)
        return error.what();
    return "Save game " + file + ": " + error.what();
}

} // namespace

// Each service is tested before it is called, so a Save without services works on no world and no
// file system.
Save::Save() : Save(Services{}) {}

Save::Save(Services services) : services_(std::move(services))
{
    register_stats_block_kind(serializer_);
    // The unit handlers capture `this` because a unit's written form depends on this object's id
    // maps and its world.
    serializer_.register_kind(
        Unit::script_class_id, nullptr,
        [this](script::ScriptValueSerializer&, Archive& archive, const ScriptValue& value) {
            Unit* unit = cast_value<Unit>(value);
            if (unit == nullptr)
                return false;
            write_unit_value(archive, *unit);
            return true;
        },
        [this](script::ScriptValueSerializer&, Archive& archive) { return read_unit_value(archive); });
    serializer_.register_kind(
        slot_mask_kind_id, script::ClassSlotMask::instance(),
        [](script::ScriptValueSerializer&, Archive& archive, const ScriptValue& value) {
            const SlotMask mask = script::ClassSlotMask::cast(value);
            archive.write_u32(mask.low);
            archive.write_u32(mask.high);
            return true;
        },
        [](script::ScriptValueSerializer&, Archive& archive) {
            SlotMask mask;
            mask.low = archive.read_u32();
            mask.high = archive.read_u32();
            return script::ClassSlotMask::make_value(mask);
        });
    // The pointer is shared by the whole process and the destructor sets it to null, so this
    // relies on one Save living at a time.
    set_keyed_script_data_serializer(&serializer_);
}

Save::~Save()
{
    // Runs before the members are destroyed, so scripts cannot reach `serializer_` once it is
    // gone.
    set_keyed_script_data_serializer(nullptr);
}

World* Save::world() const
{
    return services_.world ? services_.world() : nullptr;
}

void Save::fail(const std::string& message)
{
    last_error_ = message;
    if (services_.report)
        services_.report(message);
}

// --- Unit values ---------------------------------------------------------

void Save::write_unit_value(Archive& archive, Unit& unit)
{
    // The order of the three forms matters. A unit in this save is made anew on loading, so its
    // saved id comes before an editor id it may also have. The leading byte tells
    // `read_unit_value` which form follows.
    const auto saved = ids_by_unit_.find(&unit);
    if (saved != ids_by_unit_.end()) {
        archive.write_u8(0);
        archive.write_u32(saved->second);
    } else if (unit.editor_id != -1) {
        // The cast keeps negative ids: -5 is written as 0xFFFFFFFB and becomes -5 again when read.
        archive.write_u8(1);
        archive.write_u32(static_cast<std::uint32_t>(unit.editor_id));
    } else {
        // With neither id, the unit is described by slot, name and position, and the reader picks
        // the nearest match.
        archive.write_u8(2);
        archive.write_u32(static_cast<std::uint32_t>(unit.slot()));
        archive.write_string(unit.name.str());
        const Vector3 p = unit.world_position();
        archive.write_f32(p.x);
        archive.write_f32(p.y);
        archive.write_f32(p.z);
    }
}

ScriptValue Save::read_unit_value(Archive& archive)
{
    switch (archive.read_u8()) {
    case 0: {
        const std::uint32_t id = archive.read_u32();
        // The unit with this id is not restored yet, so a placeholder stands in for it. The
        // pending list and the returned value refer to the same placeholder, which lets
        // `resolve_pending_references` fill it in later wherever the value has been stored.
        auto* reference = new UnitReference();
        ScriptValue value(static_cast<script::LibraryHelper*>(reference));
        pending_references_.emplace_back(id, value);
        return value;
    }
    case 1: {
        // Looked up while the block is being read, which in `read_body` is before `apply` removes
        // any unit.
        Unit* unit = Unit::find_by_editor_id(static_cast<std::int32_t>(archive.read_u32()));
        return unit != nullptr ? unit->script_value() : ScriptValue();
    }
    case 2: {
        // All fields are read before the world or the slot is tested, so that an early return
        // still leaves the archive at the next value.
        const std::uint32_t slot = archive.read_u32();
        std::string type;
        archive.read_string(type);
        Vector3 p;
        p.x = archive.read_f32();
        p.y = archive.read_f32();
        p.z = archive.read_f32();
        World* w = world();
        // A shift by 64 or more is undefined for a 64-bit mask, so the slot has to be 0 to 63.
        if (w == nullptr || slot > 63)
            return {};
        Unit* nearest = nullptr;
        float best = FLT_MAX;
        for (Unit* unit : w->unit_manager().collect_units(std::uint64_t{1} << slot)) {
            if (unit->name.str() != type)
                continue;
            const Vector3 at = unit->world_position();
            const float dx = at.x - p.x, dy = at.y - p.y, dz = at.z - p.z;
            // Squared distances are enough for comparing. From a saved position of (0, 0, 0),
            // units at (3, 4, 0) and (6, 0, 0) give 25 and 36, so the first is taken. On a tie the
            // unit met first stays.
            const float d = dx * dx + dy * dy + dz * dz;
            if (d < best) {
                best = d;
                nearest = unit;
            }
        }
        return nearest != nullptr ? nearest->script_value() : ScriptValue();
    }
    default:
        return {};
    }
}

// Replaces placeholders by their units, going down into vectors, maps and stats blocks. It must
// run after `resolve_pending_references`, because it copies whatever unit the placeholder holds at
// that moment.
void Save::resolve_unit_references(ScriptValue& value)
{
    if (auto* reference = cast_value<UnitReference>(value)) {
        // Copied first, because assigning to `value` may release the placeholder that holds the
        // unit.
        const ScriptValue unit = reference->unit;
        value = unit;
    } else if (auto* vector = cast_value<script::ScriptVector>(value)) {
        const int count = static_cast<int>(vector->size());
        for (int i = 0; i < count; ++i) {
            ScriptValue element = vector->get_at(i);
            // `element` is a local copy, so a replaced placeholder has to be written back. A
            // nested container is changed in place and still compares the same, which spares the
            // write.
            ScriptValue before = element;
            resolve_unit_references(element);
            if (!element.same(before))
                vector->set_at(i, element);
        }
    } else if (auto* map = cast_value<script::ScriptMap>(value)) {
        for (const auto& entry : map->entries)
            resolve_unit_references(entry.second);
    } else if (auto* block = cast_value<StatsBlock>(value)) {
        for (std::int32_t i = 0; i < block->value_count(); ++i) {
            ScriptValue element = block->get_value(i);
            // A placeholder directly in the block is replaced through `set_value`; other elements
            // are searched for placeholders nested inside them.
            if (auto* reference = cast_value<UnitReference>(element))
                block->set_value(i, reference->unit);
            else
                resolve_unit_references(element);
        }
    }
}

void Save::resolve_pending_references()
{
    for (auto& [id, value] : pending_references_) {
        auto* reference = cast_value<UnitReference>(value);
        if (reference == nullptr)
            continue;
        const auto found = units_by_id_.find(id);
        // An id without a record, or one whose unit could not be restored or is gone, resolves to
        // an empty value, so scripts see no unit instead of a stale one.
        reference->unit =
            found != units_by_id_.end() && found->second.to_boolean() ? found->second : ScriptValue();
    }
    pending_references_.clear();
}

// --- Capturing and applying ----------------------------------------------

void Save::call_handlers(Unit& unit, idstring member, KeyedScriptData& data)
{
    // The store stays the property of the SaveData: it is handed over by address, and without
    // `script_owned` set a script's last reference does not delete it. All extensions of a unit
    // share it, so when two save under one key the later one's value remains.
    const ScriptValue data_value(static_cast<script::LibraryHelper*>(&data));
    for (std::int32_t i = 0; i < unit.num_extensions(); ++i) {
        const ScriptValue extension = unit.extension_value(static_cast<std::size_t>(i), {});
        unit.call_script_method(idstring(), extension, member, {data_value});
    }
}

void Save::capture(SaveData& save)
{
    units_by_id_.clear();
    ids_by_unit_.clear();
    // Without a world nothing is captured, and the global save handler is not called either.
    World* w = world();
    if (w == nullptr)
        return;
    for (Unit* unit : w->unit_manager().collect_units(UnitManager::all_slots)) {
        if (!covered(*unit) || unit->removed() || unit->detached)
            continue;
        auto record = std::make_unique<SavedUnit>();
        // Ids start at 1 and follow the order of the records: with two records already held, the
        // next unit gets 3.
        record->id = static_cast<std::uint32_t>(save.units.size() + 1);
        // Kept as a script value and not as a pointer, so that later steps can tell when a handler
        // has deleted the unit.
        record->unit = unit->script_value();
        record->type = unit->name;
        record->position = unit->world_position();
        record->rotation = unit->world_rotation();
        record->enabled = unit->enabled();
        record->mass_spawned = unit->mass_unit;
        record->unit_id = unit->id();
        record->editor_id = unit->editor_id;
        if (UnitModel* model = unit->model_instance()) {
            // A disabled unit's bodies that the unit takes back into the
            // physics world when it is enabled count as enabled.
            const auto* instance = dynamic_cast<const SceneModelInstance*>(model);
            const auto returns_when_enabled = [&](const Body* body) {
                if (record->enabled || instance == nullptr)
                    return false;
                const std::vector<Body*>& disabled = instance->disabled_bodies();
                return std::find(disabled.begin(), disabled.end(), body) != disabled.end();
            };
            for (Body* body : model->body_list()) {
                SavedBody saved;
                // A missing body still takes a place in the list, because `restore_unit` matches
                // bodies by index. Leaving it out would give each later body its neighbour's
                // state.
                if (body == nullptr) {
                    record->bodies.push_back(saved);
                    continue;
                }
                const bool in_world = body->enabled();
                saved.position = body->position();
                saved.rotation = body->rotation();
                if (in_world)
                    saved.linear_velocity = body->velocity();
                saved.angular_velocity = body->angular_velocity();
                // A body waiting for its disabled unit is saved as enabled but not active, since
                // it is not in the physics world now.
                saved.enabled = in_world || returns_when_enabled(body);
                saved.active = in_world && body->rigid_body() != nullptr && body->rigid_body()->is_active();
                // A motion type still waiting to be applied wins over the current one; zero means
                // that none is waiting.
                saved.motion_type =
                    body->pending_motion_type() != 0 ? body->pending_motion_type() : body->motion_type();
                record->bodies.push_back(saved);
            }
            // Only the state is stored, without the constraint's name, so the restored model has
            // to list its constraints in the same order.
            for (std::size_t i = 0; i < model->num_constraints(); ++i)
                record->constraints.push_back(model->is_constraint_enabled(model->constraint_name(i)));
        }
        units_by_id_[record->id] = record->unit;
        save.units.push_back(std::move(record));
    }
    // A handler may delete any saved unit, its own or another's: each unit
    // is looked up again through its value before its handlers run.
    for (auto& record : save.units)
        if (Unit* unit = cast_value<Unit>(record->unit))
            call_handlers(*unit, idstring("save"), record->data);
    // Runs after the units' handlers, so the global data can take in what they did.
    if (services_.call_global)
        services_.call_global(idstring("save"), ScriptValue(static_cast<script::LibraryHelper*>(&save.data)));
    // Saved ids go only to the units still there once the handlers are
    // done: a unit spawned meanwhile may sit at a deleted unit's address.
    for (auto& record : save.units)
        if (Unit* unit = cast_value<Unit>(record->unit))
            ids_by_unit_[unit] = record->id;
}

bool Save::covered(const Unit& unit) const
{
    // Without a `covers` service, every synchronised unit is covered.
    return synchronised(unit) && (!services_.covers || services_.covers(unit));
}

void Save::restore_unit(SavedUnit& record)
{
    World* w = world();
    Unit* unit = nullptr;
    MassUnitManager* mass = services_.mass_units ? services_.mass_units() : nullptr;
    // A synchronised client keeps the server's network ids, mass-spawned
    // units included: its path comes first.
    std::optional<Unit*> restored;
    if (restorer_)
        restored = restorer_(record.type, record.position, record.rotation, record.unit_id);
    // An optional that holds null also ends the choice: the restorer has dealt with the record,
    // nothing is spawned in its place, and the record is left without a unit.
    if (restored) {
        unit = *restored;
        // The network's unit is offered to the mass-unit manager, which takes
        // it over as it is when it keeps such units.
        if (unit != nullptr && record.mass_spawned && mass != nullptr)
            mass->adopt_unit(*unit);
    } else if (record.mass_spawned && mass != nullptr) {
        // The mass-unit manager makes it as its type's container does: a
        // dormant unit, or only a record that becomes a unit near a viewer
        // (then nothing more of the record is restored).
        unit = mass->spawn_unit(record.type, record.position, record.rotation, ScriptValue());
    } else if (w != nullptr) {
        unit = w->spawn_unit(record.type, record.position, record.rotation, ScriptValue());
    }
    // Set even when there is no unit, because `apply` copies this value into the id map and
    // references to the id must then come out empty.
    record.unit = unit != nullptr ? unit->script_value() : ScriptValue();
    if (unit == nullptr)
        return;
    unit->script_value().member(idstring("set_editor_id"), false).invoke({ScriptValue(record.editor_id)});
    // The spawn or the restorer may give a unit of another type. Its bodies and constraints would
    // not match the saved indices, so only the editor id is set on it.
    if (unit->name != record.type)
        return;
    if (UnitModel* model = unit->model_instance()) {
        // A model that is asked to keep updating keeps its bodies awake. Only
        // a count above zero asks for frames: each update counts it down,
        // below zero too.
        const auto* instance = dynamic_cast<const SceneModelInstance*>(model);
        // Read before the `request_update(1)` below, so that this method's own request does not
        // count as one.
        const bool keeps_updating = instance != nullptr && instance->update_frames() > 0;
        for (std::size_t i = 0; i < record.bodies.size(); ++i) {
            Body* body = model->body_at(i);
            if (body == nullptr)
                continue;
            const SavedBody& saved = record.bodies[i];
            // Switched at once only for a body that stays in the physics
            // world; any other takes its motion type when it joins it.
            if (saved.motion_type != 0) {
                if (body->enabled() && saved.enabled)
                    body->set_motion_type(saved.motion_type);
                else
                    body->set_pending_motion_type(saved.motion_type);
            }
            // The order is motion type, then membership of the physics world, then position and
            // velocities, and sleep last, so that the earlier steps cannot wake a body that was
            // saved at rest.
            body->set_enabled(saved.enabled, true);
            // Only enabled dynamic bodies get their saved position and velocities back; others are
            // left where the spawned unit has put them.
            if (saved.enabled && saved.motion_type == motion_types::dynamic)
                body->restore_state(saved.position, saved.rotation, saved.linear_velocity,
                                    saved.angular_velocity);
            if (saved.enabled && !saved.active && !keeps_updating)
                body->put_to_sleep();
        }
        // Stops at the shorter of the two lists, in case the model now has a different number of
        // constraints.
        for (std::size_t i = 0; i < record.constraints.size() && i < model->num_constraints(); ++i) {
            const idstring name = model->constraint_name(i);
            if (record.constraints[i])
                model->enable_constraint(name);
            else
                model->disable_constraint(name);
        }
        // The objects follow the restored bodies now, and once more in the
        // next frame.
        if (auto* scene_model = dynamic_cast<SceneModelInstance*>(model))
            scene_model->update_all_objects();
        model->request_update(1);
    }
    // Comes after the bodies: those saved as enabled only because they return with their unit are
    // set up first, and then the unit's own state is applied. A mass-spawned unit is left as its
    // manager or the restorer made it.
    if (!record.mass_spawned)
        unit->set_enabled(record.enabled);
}

void Save::apply(SaveData& save)
{
    // Marks a load in progress. The destructor counts down on every way out, also when a handler
    // throws, and a counter lets one load run inside another.
    struct LoadingScope
    {
        int& counter;
        explicit LoadingScope(int& c) : counter(c) { ++counter; }
        ~LoadingScope() { --counter; }
    } loading(loading_);

    World* w = world();
    MassUnitManager* mass = services_.mass_units ? services_.mass_units() : nullptr;
    if (w != nullptr) {
        // What lives only while the game runs goes first: live effects,
        // effect surfaces, water states, physics effects (every World
        // system's reset).
        w->reset_objects();
        // Collected as values before anything is removed, since removing one unit can take others
        // with it. Each is tested again before its turn.
        std::vector<ScriptValue> doomed;
        for (Unit* unit : w->unit_manager().collect_units(UnitManager::all_slots))
            if (covered(*unit))
                doomed.push_back(unit->script_value());
        std::set<idstring> mass_types;
        // A `std::function`, because the lambda calls itself to remove children before their
        // parent.
        std::function<void(Unit&)> remove = [&](Unit& unit) {
            // The remover is asked first. When it returns true it has dealt with the unit, and
            // neither the children nor the unit are touched here.
            if (remover_ && remover_(unit))
                return;
            // Copied, because deleting a child may change the parent's own list during the loop.
            const std::vector<Unit*> children = unit.children();
            for (Unit* child : children) {
                const ScriptValue child_value = child->script_value();
                if (child_value.to_boolean())
                    remove(*child);
            }
            // Mass units are not deleted one at a time: their types are gathered in a set, so
            // three units of one type lead to a single `delete_units` call after the loop.
            if (unit.mass_unit && mass != nullptr)
                mass_types.insert(unit.name);
            else
                w->delete_unit(unit);
        };
        for (const ScriptValue& value : doomed)
            if (value.to_boolean())
                if (Unit* unit = cast_value<Unit>(value))
                    remove(*unit);
        // `mass` cannot be null inside this loop, as a type is only gathered when there is a
        // manager.
        for (idstring type : mass_types)
            mass->delete_units(type);
    }

    units_by_id_.clear();
    ids_by_unit_.clear();
    // All units are restored before any reference is resolved, because the first record's data may
    // name the unit of the last one.
    for (auto& record : save.units) {
        restore_unit(*record);
        units_by_id_[record->id] = record->unit;
    }
    resolve_pending_references();
    for (auto& record : save.units) {
        // Placeholders are replaced before the handlers run, so that scripts find units in their
        // data.
        for (auto& [key, value] : record->data.entries())
            resolve_unit_references(value);
        // An earlier record's handler may have deleted this unit.
        if (Unit* unit = cast_value<Unit>(record->unit))
            call_handlers(*unit, idstring("load"), record->data);
    }
    for (auto& [key, value] : save.data.entries())
        resolve_unit_references(value);
    if (services_.call_global)
        services_.call_global(idstring("load"), ScriptValue(static_cast<script::LibraryHelper*>(&save.data)));
}

bool Save::write_body(Archive& archive)
{
    SaveData save;
    // Must come before the writing, which needs the ids that `capture` hands out.
    capture(save);
    try {
        save_game::write_units_and_data(save, archive, serializer_);
    } catch (...) {
        ids_by_unit_.clear();
        throw;
    }
    // Units are looked up by address only while their body is written: a
    // later unit may take a saved unit's address.
    ids_by_unit_.clear();
    return true;
}

bool Save::read_body(Archive& archive)
{
    units_by_id_.clear();
    ids_by_unit_.clear();
    pending_references_.clear();
    SaveData save;
    try {
        // The whole body is read before `apply` changes the world, so a damaged file throws while
        // the present units are still in place.
        save_game::read_units_and_data(save, archive, serializer_);
    } catch (...) {
        pending_references_.clear();
        throw;
    }
    apply(save);
    return true;
}

// --- Files ---------------------------------------------------------------

VirtualFileSystem* Save::file_system() const
{
    return services_.file_system ? services_.file_system() : nullptr;
}

bool Save::save(const std::string& file, const ScriptValue& info)
{
    last_error_.clear();
    // The whole file is made in memory first: a failing handler or a full
    // disk never touches the last good save.
    auto* store = new MemoryDataStore();
    Archive body(file, store, 0, 0, true);
    try {
        write_body(body);
        if (info.to_boolean())
            save_game::write_trailer(body, info, serializer_);
    } catch (const std::exception& error) {
        // A failure while the save is being made is reported and thrown on to the caller; the file
        // errors further down are reported and return false.
        fail("Save game " + file + " was not written: " + error.what());
        throw;
    }
    VirtualFileSystem* vfs = file_system();
    if (vfs == nullptr) {
        fail("Save game " + file + " was not written: no file system");
        return false;
    }
    const std::string temporary = file + ".tmp";
    const VirtualFileSystem::FoundFile target = vfs->find_writable(file);
    const VirtualFileSystem::FoundFile staged = vfs->find_writable(temporary);
    const std::string target_host =
        target.file_system != nullptr ? target.file_system->system_path(target.subpath) : std::string();
    const std::string staged_host =
        staged.file_system != nullptr ? staged.file_system->system_path(staged.subpath) : std::string();
    // Staging needs a host path for both names: "slot1" is then written as "slot1.tmp" and
    // renamed. Otherwise the target is written directly.
    const bool rename_on_host = !target_host.empty() && !staged_host.empty();
    const std::string written = rename_on_host ? temporary : file;
    try {
        // Declared inside the try block so that the file is closed before it is renamed or
        // removed.
        Archive out = vfs->open(written, "w");
        if (!out.has_store()) {
            fail("Save game " + file + " was not written: cannot open " + written);
            return false;
        }
        if (store->size() > 0)
            out.checked_write(store->data(), static_cast<std::uint32_t>(store->size()));
    } catch (const std::exception& error) {
        if (rename_on_host) {
            std::error_code ignored;
            std::filesystem::remove(staged_host, ignored);
        }
        fail("Save game " + file + " was not written: " + error.what());
        return false;
    }
    if (rename_on_host) {
        std::error_code error;
        // The rename replaces an existing target, so the old save stays until the new one is
        // complete. With an error code passed in, a failure is returned here instead of thrown.
        std::filesystem::rename(staged_host, target_host, error);
        if (error) {
            std::filesystem::remove(staged_host, error);
            fail("Save game " + file + " was not written: cannot replace it");
            return false;
        }
        // The file system's view of the folder follows the rename: the
        // host listing is forgotten, the target is opened for appending
        // (nothing is written) and the staging name is removed through it.
        plat::forget_host_directory(std::filesystem::path(target_host).parent_path().string());
        {
            // The inner block closes both archives before the staging name is deleted.
            Archive noted = vfs->open(file, "a");
            Archive staged_again = vfs->open(temporary, "a");
        }
        vfs->delete_file(temporary);
    }
    return true;
}

ScriptValue Save::load_info(const std::string& file)
{
    VirtualFileSystem* vfs = file_system();
    // A file that cannot be opened reads as an empty one: seeking to its
    // last 8 bytes raises the archive's seek error.
    Archive in = vfs != nullptr ? vfs->open(file, "r") : Archive();
    // Errors from here on are not caught, so the caller has to handle them.
    std::vector<std::uint8_t> bytes = in.has_store() ? read_all(in) : std::vector<std::uint8_t>();
    Archive memory = memory_archive(file, bytes);
    return save_game::read_trailer(memory, serializer_);
}

ScriptValue Save::load_script_data(const std::string& file)
{
    VirtualFileSystem* vfs = file_system();
    // A missing file gives an empty value without a report; only a file that fails to read sets
    // the last error.
    if (vfs == nullptr || !vfs->exists(file))
        return {};
    Archive in = vfs->open(file, "r");
    if (!in.has_store())
        return {};
    std::vector<std::uint8_t> bytes = read_all(in);
    Archive memory = memory_archive(file, bytes);
    SaveData save;
    pending_references_.clear();
    try {
        save_game::read_units_and_data(save, memory, serializer_);
    } catch (const std::exception& error) {
        pending_references_.clear();
        fail(read_failure(file, error));
        return {};
    }
    // No units are restored on this path, so there is nothing to resolve the references against
    // and the list is dropped.
    pending_references_.clear();
    // `save` ends with this method, so the script gets its own copy, marked to be deleted with its
    // last reference.
    auto* copy = new KeyedScriptData(save.data);
    copy->script_owned = true;
    return ScriptValue(static_cast<script::LibraryHelper*>(copy));
}

void Save::process_pending_load()
{
    if (pending_load_.empty())
        return;
    const std::string file = pending_load_;
    // Cleared before the load starts, so that a failing file is not tried again on the next call
    // and a load requested by a handler meanwhile is not wiped out.
    pending_load_.clear();
    last_error_.clear();
    VirtualFileSystem* vfs = file_system();
    if (vfs == nullptr || !vfs->exists(file))
        return;
    try {
        Archive in = vfs->open(file, "r");
        if (!in.has_store())
            return;
        std::vector<std::uint8_t> bytes = read_all(in);
        Archive memory = memory_archive(file, bytes);
        read_body(memory);
    } catch (const std::exception& error) {
        fail("Save game not loaded: " + read_failure(file, error));
    }
}

void Save::register_members(script::MemberTable& table)
{
    // A script that passes no info hands over an empty value, and the file then gets no trailer.
    script::add_member(table, "save",
                       [](Save& s, std::string file, ScriptValue info) { return s.save(file, info); },
                       {ScriptValue()});
    script::add_member(table, "load", [](Save& s, std::string file) { s.load(file); });
    script::add_member(table, "load_info", [](Save& s, std::string file) { return s.load_info(file); });
    script::add_member(table, "load_script_data",
                       [](Save& s, std::string file) { return s.load_script_data(file); });
}

} // namespace tvx
