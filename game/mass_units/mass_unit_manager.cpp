/*
 * Spawns, updates, draws, saves and deletes the mass units of a world. Types are read lazily from
 * the unit database by refresh_types, and each mass element goes to one of three places:
 * enabled_types_, pooled_types_ or a MassUnitType held in types_. Spawning asks them in that same
 * order, and a MassUnitType that is spawned from joins active_types_, the raw pointer list that
 * update and render walk. The frame runs in a loop: render gathers a viewer per viewing camera,
 * and the next update uses those viewers up. Positions of pool-spawned types can be written to a
 * file and spawned again from it, and script reaches it all through register_members.
 */
#include "mass_units/mass_unit_manager.h"

#include "mass_units/mass_unit_positions_file.h"
#include "scene/camera.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "utility/archive.h"
#include "utility/problem_list.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_factory.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace tvx {

using script::idstring;
using script::ScriptValue;

// No type is read here; the first call that needs one does that through refresh_types, so the
// manager can be built before the world has a unit database.
MassUnitManager::MassUnitManager(World& world, RenderDevice* device)
    : world_(world), device_(device), enabled_types_(world), pooled_types_(world)
{}

MassUnitManager::~MassUnitManager() = default;

// --- Types -------------------------------------------------------------------------

void MassUnitManager::add_type(idstring unit_type, const XMLNode& mass)
{
    // The two shared holders are asked first, and an element neither accepts gets a MassUnitType
    // of its own. The order matches the lookups in spawn_unit.
    if (enabled_types_.accepts(mass)) {
        enabled_types_.read_spawn(unit_type, mass);
        return;
    }
    if (pooled_types_.accepts(mass)) {
        pooled_types_.read_spawn(unit_type, mass);
        return;
    }
    auto made = std::make_unique<MassUnitType>(world_, unit_type, 100.0f, 200.0f);
    // Said on standard error (or to the installed problem reporter) as it is
    // found, and kept.
    made->reporter = [this](const std::string& text) {
        // The lambda keeps a pointer to the manager, so a type must not outlive it; types_ and
        // replaced_types_ hold the ownership that ensures this.
        problems_.push_back(text);
        report_problem(text);
    };
    // Runs after the reporter is set, so that what goes wrong while reading can be reported, and
    // before the slot is touched, so that an exception here leaves the earlier type in place.
    made->read_xml(mass);
    std::unique_ptr<MassUnitType>& slot = types_[unit_type];
    // An earlier type of the same name is kept alive, not destroyed, because active_types_ and
    // callers of type() may still hold its raw pointer.
    if (slot != nullptr)
        replaced_types_.push_back(std::move(slot));
    slot = std::move(made);
}

// Brings the known types up to date with the unit database. It is cheap to call before each
// lookup: the same database with the same type count returns at once. Without a database the types
// read so far stay as they are.
void MassUnitManager::refresh_types()
{
    const UnitDatabase* database = world_.unit_manager().factory().database();
    if (database == nullptr)
        return;
    if (database == seen_database_ && database->type_count() == seen_type_count_)
        return;
    // Names to skip. With the same database grown from, say, 10 to 12 types, just the new ones are
    // read. With another database the set stays empty, so every type with mass elements is read
    // anew and replaces its namesake.
    std::set<idstring> known;
    if (database == seen_database_) {
        for (const auto& entry : types_)
            known.insert(entry.first);
        for (const auto& entry : enabled_types_.types)
            known.insert(entry.first);
        for (const auto& entry : pooled_types_.types)
            known.insert(entry.first);
    }
    for (const unit_database::UnitData* data : database->get_all_unit_data()) {
        if (data->mass_elements.empty() || known.count(data->name) != 0)
            continue;
        // All mass elements of a type are read in one go, since the known set was filled before
        // the loop and does not change in it.
        for (const auto& mass : data->mass_elements)
            add_type(data->name, *mass);
    }
    seen_database_ = database;
    seen_type_count_ = database->type_count();
}

// Returns null for a name held by enabled_types_ or pooled_types_ alone. The manager keeps
// ownership of the result.
MassUnitType* MassUnitManager::type(idstring unit_type)
{
    refresh_types();
    const auto it = types_.find(unit_type);
    return it != types_.end() ? it->second.get() : nullptr;
}

// --- Spawning ----------------------------------------------------------------------

Unit* MassUnitManager::spawn_unit(idstring unit_type, const Vector3& position, const GQuat& rotation,
                                  const ScriptValue& script_data)
{
    // While disabled, the call makes an ordinary world unit and no mass unit bookkeeping takes
    // place.
    if (!enabled_)
        return world_.spawn_unit(unit_type, position, rotation, script_data);
    refresh_types();
    if (enabled_types_.knows(unit_type))
        return enabled_types_.spawn(unit_type, position, rotation, script_data);
    if (pooled_types_.knows(unit_type)) {
        // The pooled spawn hands back no unit, so a null result does not mean failure. An unknown
        // type gives null as well; can_spawn_unit tells the two apart.
        pooled_types_.spawn(unit_type, position, rotation);
        return nullptr;
    }
    if (MassUnitType* t = type(unit_type)) {
        // A type must be in active_types_ to be updated and drawn. A count of zero does not prove
        // it is missing, because update leaves emptied types in the list; the search prevents a
        // second entry, which would update and draw the type twice a frame. With units present the
        // search is skipped.
        if (t->unit_count == 0 &&
            std::find(active_types_.begin(), active_types_.end(), t) == active_types_.end())
            active_types_.push_back(t);
        return t->spawn(position, rotation, script_data);
    }
    return nullptr;
}

// Takes over a unit that already exists instead of spawning one. False means the unit was left
// alone, either because the manager is disabled or because enabled_types_ does not know its name.
bool MassUnitManager::adopt_unit(Unit& unit)
{
    refresh_types();
    if (!enabled_ || !enabled_types_.knows(unit.name))
        return false;
    enabled_types_.adopt(unit);
    return true;
}

// Answers for the mass unit types alone and ignores the enabled flag, which is why load makes a
// different check while the manager is disabled.
bool MassUnitManager::can_spawn_unit(idstring unit_type)
{
    refresh_types();
    return enabled_types_.knows(unit_type) || pooled_types_.knows(unit_type) || type(unit_type) != nullptr;
}

void MassUnitManager::delete_all_units()
{
    // External viewers go too, unlike in delete_units. The types themselves stay registered and
    // can be spawned from again.
    external_viewers_.clear();
    enabled_types_.clear();
    pooled_types_.clear();
    for (auto& entry : types_)
        entry.second->delete_all();
    active_types_.clear();
}

void MassUnitManager::delete_units(idstring unit_type)
{
    enabled_types_.delete_units(unit_type);
    pooled_types_.delete_units(unit_type);
    if (MassUnitType* t = type(unit_type)) {
        t->delete_all();
        // The emptied type leaves the list, so it costs nothing per frame until spawn_unit lists
        // it again.
        active_types_.erase(std::remove(active_types_.begin(), active_types_.end(), t), active_types_.end());
    }
}

void MassUnitManager::set_full_physics_simulation(bool on)
{
    // Reaches the units of enabled_types_ alone; the other two kinds are unaffected.
    enabled_types_.full_physics = on;
}

void MassUnitManager::collect_records(idstring unit_type, std::vector<MassUnitRecord>& out)
{
    refresh_types();
    if (enabled_types_.knows(unit_type))
        enabled_types_.collect(unit_type, out);
    else if (pooled_types_.knows(unit_type))
        pooled_types_.collect(unit_type, out);
    // Not an else branch: a type with several mass elements can be in a shared holder and in
    // types_ at once. A name nobody knows leaves out untouched.
    if (MassUnitType* t = type(unit_type))
        t->collect(out);
}

// Names the pool-spawned types that have at least one record now. Types in types_ count if their
// method is pool, and those of pooled_types_ without a further test.
std::vector<idstring> MassUnitManager::pool_spawned_types_loaded()
{
    refresh_types();
    std::vector<idstring> names;
    for (const auto& entry : types_)
        if (entry.second->method == MassUnitType::pool)
            names.push_back(entry.first);
    for (idstring name : pooled_types_.names())
        names.push_back(name);
    std::vector<idstring> loaded;
    for (idstring name : names) {
        std::vector<MassUnitRecord> records;
        collect_records(name, records);
        if (!records.empty())
            loaded.push_back(name);
    }
    return loaded;
}

// --- Positions file ----------------------------------------------------------------

void MassUnitManager::save(const std::string& path)
{
    std::vector<MassUnitPositionsBlock> blocks;
    for (idstring name : pool_spawned_types_loaded()) {
        std::vector<MassUnitRecord> records;
        collect_records(name, records);
        MassUnitPositionsBlock block;
        block.type_name = name.str();
        // Position and rotation are all that is kept of a unit; script data is not written, and
        // load spawns with an empty value.
        for (const MassUnitRecord& record : records)
            block.units.push_back({record.position, record.rotation});
        blocks.push_back(std::move(block));
    }
    // The bytes are complete before the file is opened for writing, so an exception while building
    // them leaves an existing file as it was.
    const std::vector<std::uint8_t> bytes = write_mass_unit_positions(blocks);
    Archive archive = VirtualFileSystem::open_file(path, "w");
    if (!archive.has_store())
        throw std::runtime_error("[MassUnitManager] " + path + ": cannot be written");
    archive.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void MassUnitManager::load(const std::string& path, const Vector3& offset)
{
    Archive archive = VirtualFileSystem::open_file(path, "r");
    if (!archive.has_store())
        throw std::runtime_error("[MassUnitManager] " + path + ": file not found");
    // Read in steps, so that a file holding less than its size says takes
    // no more memory than the bytes it holds before its read error.
    std::vector<std::uint8_t> bytes;
    // A negative size counts as 0. The step is 1u << 20, which is 1048576 bytes.
    read_appending(archive, bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(archive.size(), 0)),
                   1u << 20);
    // The units read before a fault are spawned, then the fault is raised:
    // a cut file still sets up what it holds.
    const MassUnitPositionsRead read = read_mass_unit_positions_up_to_fault(bytes.data(), bytes.size(), path);
    for (const std::string& skipped : read.skipped)
        report_problem(skipped);
    refresh_types();
    // Fetched for the disabled case below, where a spawn makes an ordinary unit and so any type in
    // the database will do, not just mass unit types.
    const UnitDatabase* database = world_.unit_manager().factory().database();
    for (const MassUnitPositionsBlock& block : read.blocks) {
        const idstring name(block.type_name);
        // Textures and the unit's data are requested before the first spawn of the block. For a
        // name without a MassUnitType the texture call does nothing.
        load_textures(name);
        world_.preload_unit(name, true);
        const bool known =
            enabled_ ? can_spawn_unit(name) : database != nullptr && database->get_unit_data(name) != nullptr;
        if (!known) {
            // Entries of a type this game does not know are left out, each
            // named so that whoever runs the level sees what is missing.
            for (const MassUnitPlacement& unit : block.units)
                report_problem("[MassUnitManager] " + path + ": byte " + std::to_string(unit.file_offset) +
                               ": unit " +
                               std::to_string((unit.file_offset - block.first_entry_offset) /
                                              mass_unit_positions::entry_size) +
                               " of unknown mass unit type '" + block.type_name + "' skipped");
            continue;
        }
        // The offset shifts positions and leaves rotations alone, so a saved layout can be set up
        // elsewhere in the level.
        for (const MassUnitPlacement& unit : block.units)
            spawn_unit(name, unit.position + offset, unit.rotation, ScriptValue());
    }
    // A block cut by the end of the file is the archive's own read error.
    if (read.fault_is_past_end)
        Archive::throw_read_past_end(archive.name());
    // An empty text means the file was read without a fault. By now the blocks before the fault
    // have been spawned, so a caller that catches this still has those units.
    if (!read.fault.empty())
        throw std::runtime_error(read.fault);
}

// --- Frame -------------------------------------------------------------------------

void MassUnitManager::update(float)
{
    // A frozen manager keeps its collected viewers, and render adds none meanwhile, so the first
    // update after the thaw starts from those gathered before the freeze.
    if (frozen_)
        return;
    // A jump replaces all viewers for one update with the first camera's viewer, moved to the
    // target. If no camera was collected the jump stays pending until an update that has one.
    if (jump_pending_ && !collected_viewers_.empty()) {
        MassUnitViewer viewer = collected_viewers_.front();
        viewer.set_position(jump_position_);
        frame_viewers_.assign(1, viewer);
        jump_pending_ = false;
    } else {
        frame_viewers_ = collected_viewers_;
    }
    collected_viewers_.clear();
    // Without a viewer no type is updated, and external viewers do not help, since each is made
    // from a camera's viewer.
    if (frame_viewers_.empty())
        return;
    // A copy, not a reference, because the push_back below can reallocate frame_viewers_.
    const MassUnitViewer first = frame_viewers_.front();
    // The index advances only past live units. With entries A, dead, B, erasing index 1 moves B
    // there, and the next pass looks at index 1 again.
    for (std::size_t i = 0; i < external_viewers_.size();) {
        Unit* unit = mass_unit_of(external_viewers_[i]);
        if (unit == nullptr) {
            external_viewers_.erase(external_viewers_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // An external viewer is the first viewer placed at the unit's position. During a jump that
        // first viewer is the moved one.
        MassUnitViewer viewer = first;
        viewer.set_position(unit->world_position());
        frame_viewers_.push_back(viewer);
        ++i;
    }
    enabled_types_.update(frame_viewers_);
    pooled_types_.update(frame_viewers_);
    // A spawn callback may add a type to the list: it is walked by index.
    for (std::size_t i = 0; i < active_types_.size(); ++i)
        active_types_[i]->update(frame_viewers_);
}

void MassUnitManager::render(RenderDevice& device, const Camera* camera, bool camera_is_viewer)
{
    // Each viewing camera drawn since the last update adds one viewer. Freezing stops the
    // gathering but not the drawing below, and a null camera adds none.
    if (camera_is_viewer && camera != nullptr && !frozen_) {
        MassUnitPlane planes[6];
        for (int i = 0; i < 6; ++i)
            planes[i] = {camera->view_volume[i].point, camera->view_volume[i].normal};
        collected_viewers_.emplace_back(camera->world, planes);
    }
    for (MassUnitType* t : active_types_)
        t->render(device, camera);
}

void MassUnitManager::load_textures(idstring unit_type)
{
    // Concerns types held in types_; for names known to the shared holders alone this does
    // nothing.
    if (MassUnitType* t = type(unit_type))
        t->load_textures(device_);
}

void MassUnitManager::unload_textures(idstring unit_type)
{
    if (MassUnitType* t = type(unit_type))
        t->unload_textures(device_);
}

void MassUnitManager::jump(const Vector3& position)
{
    // Takes effect in a later update. A second jump before then overwrites the position, so the
    // last one wins.
    jump_pending_ = true;
    jump_position_ = position;
}

void MassUnitManager::add_external_viewer(Unit* unit)
{
    if (unit == nullptr)
        return;
    // Keeps one entry per unit, which lets remove_external_viewer stop at the first match.
    for (const ScriptValue& entry : external_viewers_)
        if (mass_unit_of(entry) == unit)
            return;
    // Held as a script value, not a bare pointer, so that update can find out through mass_unit_of
    // that the unit is gone and drop the entry.
    external_viewers_.push_back(ScriptValue(static_cast<script::LibraryHelper*>(unit)));
}

void MassUnitManager::remove_external_viewer(Unit* unit)
{
    if (unit == nullptr)
        return;
    for (auto it = external_viewers_.begin(); it != external_viewers_.end(); ++it) {
        if (mass_unit_of(*it) == unit) {
            // The erase invalidates the iterator, so the loop has to end here.
            external_viewers_.erase(it);
            return;
        }
    }
}

// --- Script ------------------------------------------------------------------------

script::ScriptVector* MassUnitManager::script_unit_positions(idstring unit_type)
{
    std::vector<MassUnitRecord> records;
    collect_records(unit_type, records);
    // The unique_ptr frees the vector if filling it throws; release then passes ownership to the
    // caller. An unknown type gives an empty vector, not null.
    auto vector = std::make_unique<script::ScriptVector>(true);
    for (const MassUnitRecord& record : records)
        vector->push_back(ScriptValue(record.position));
    return vector.release();
}

script::ScriptVector* MassUnitManager::script_unit_rotations(idstring unit_type)
{
    std::vector<MassUnitRecord> records;
    collect_records(unit_type, records);
    auto vector = std::make_unique<script::ScriptVector>(true);
    for (const MassUnitRecord& record : records)
        vector->push_back(ScriptValue(record.rotation));
    return vector.release();
}

script::ScriptVector* MassUnitManager::script_pool_spawned_types_loaded()
{
    auto vector = std::make_unique<script::ScriptVector>(true);
    for (idstring name : pool_spawned_types_loaded())
        vector->push_back(ScriptValue(name));
    return vector.release();
}

void MassUnitManager::script_save(const std::string& path)
{
    try {
        // Script errors pass through unchanged, while other standard exceptions become a TSError
        // with the same text.
        save(path);
    } catch (const script::TSBaseError&) {
        throw;
    } catch (const std::exception& error) {
        throw script::TSError(error.what());
    }
}

void MassUnitManager::script_load(const script::ScriptValueVector& args)
{
    // Arguments arrive as a bare list, so the count is checked here. The path is required; without
    // an offset a default Vector3 is used.
    if (args.empty())
        throw script::TSError("To few arguments to: load(idstring path, Vector3 offset)");
    const idstring path = args[0].to_idstring();
    const Vector3 offset = args.size() > 1 ? script::value_cast<Vector3>(args[1]) : Vector3{};
    try {
        load(path.str(), offset);
    } catch (const script::TSBaseError&) {
        throw;
    } catch (const std::exception& error) {
        throw script::TSError(error.what());
    }
}

void MassUnitManager::register_members(script::MemberTable& table)
{
    using script::add_member;
    // The two values at the end line up with the last two parameters, rotation and script data.
    add_member(table, "spawn_unit",
               [](MassUnitManager& m, idstring name, const Vector3& position, const GQuat& rotation,
                  ScriptValue script_data) { return m.spawn_unit(name, position, rotation, script_data); },
               {ScriptValue(GQuat{}), ScriptValue()});
    add_member(table, "can_spawn_unit", &MassUnitManager::can_spawn_unit);
    add_member(table, "enabled", [](MassUnitManager& m) { return m.enabled(); });
    add_member(table, "set_enabled", &MassUnitManager::set_enabled);
    add_member(table, "frozen", [](MassUnitManager& m) { return m.frozen(); });
    add_member(table, "freeze", &MassUnitManager::freeze);
    add_member(table, "jump", &MassUnitManager::jump);
    // Save and load are bound to their script wrappers, so that file errors reach script as
    // TSError.
    add_member(table, "save", &MassUnitManager::script_save);
    add_member(table, "load", &MassUnitManager::script_load);
    add_member(table, "unit_positions", &MassUnitManager::script_unit_positions);
    add_member(table, "unit_rotations", &MassUnitManager::script_unit_rotations);
    add_member(table, "pool_spawned_types_loaded", &MassUnitManager::script_pool_spawned_types_loaded);
    add_member(table, "delete_all_units", &MassUnitManager::delete_all_units);
    add_member(table, "delete_units", &MassUnitManager::delete_units);
    add_member(table, "add_external_viewer", &MassUnitManager::add_external_viewer);
    add_member(table, "remove_external_viewer", &MassUnitManager::remove_external_viewer);
    add_member(table, "set_full_physics_simulation", &MassUnitManager::set_full_physics_simulation);
}

} // namespace tvx
