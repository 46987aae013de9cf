/*
 * Keeps a large number of units cheap by moving them between far records, held in distance bands,
 * and live entries, checked against the viewers. An update walks the bands, activates the records
 * that came near, then hands live entries that have gone too far to deactivate, which puts them
 * back as records. Both containers share this loop and differ in the hooks: one keeps a real,
 * disabled unit behind a far record, the other keeps a place and a type name and draws units from
 * a pool. Spawning marks the container as changed, and the mark lasts until the end of the next
 * update.
 */
#include "mass_units/mass_unit_containers.h"

#include "physics/physic.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <bit>

namespace tvx {

using script::idstring;
using script::ScriptValue;

namespace {

// Both entries hold squared distances as raw float bits, written by mark and read back by
// mass_unit_link_float, so a plain integer stored there would be misread.
constexpr int mass_unit_in_link = 8;
constexpr int mass_unit_out_link = 9;

// Undoes the bit_cast done in mark: 1.0f is stored as 0x3F800000 and comes back as 1.0f, with no
// numeric conversion on the way. A unit without the link yields 0, which the callers use as a
// squared distance of zero.
float mass_unit_link_float(const Unit& unit, int link)
{
    if (!unit.has_link(link))
        return 0.0f;
    return std::bit_cast<float>(static_cast<std::uint32_t>(unit.link_value(link)));
}

ScriptValue mass_unit_value(Unit& unit)
{
    return ScriptValue(static_cast<script::LibraryHelper*>(&unit));
}

} // namespace

// --- Shared ------------------------------------------------------------------------

void put_bodies_to_sleep(Unit& unit)
{
    UnitModel* model = unit.model_instance();
    if (model == nullptr)
        return;
    // body_at may give null for an index below body_count, so the pointer is tested for each body.
    for (std::size_t i = 0; i < model->body_count(); ++i)
        if (Body* body = model->body_at(i))
            body->put_to_sleep();
}

MassUnitContainer::MassUnitContainer(World& world) : world_(world)
{
    // The limits ascend, and from 500 on each is twice the one before.
    bands.set_limits({200.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f, 32000.0f, 64000.0f,
                      128000.0f, 256000.0f, 512000.0f});
}

// Refuses on the first thing a light container cannot do and accepts what is left, so an element
// without a spawn child passes too.
bool MassUnitContainer::accepts(const XMLNode& mass, const char* other_method) const
{
    if (mass.has_parameter(XMLKey("class_name")))
        return false;
    for (XMLNode* child : mass.children_of(XMLNode::elements)) {
        const std::string& tag = child->name_text();
        if (tag == "drawers" || tag == "rotate_to_camera" || tag == "callback")
            return false;
        if (tag != "spawn")
            continue;
        float f = 0.0f;
        bool b = false;
        idstring id;
        // The values read here are dropped. Success of the read alone decides, so a prevent of 0
        // refuses the element just as 5 does.
        if (child->read_float_parameter(f, XMLKey("prevent")) ||
            child->read_bool_parameter(b, XMLKey("at_start_position")) ||
            child->read_idstring_parameter(id, XMLKey("callback")))
            return false;
        // Another kind's method refuses the element; a text no kind knows
        // asks for none.
        std::string method;
        // With "pool" as other_method, the enabled container refuses "pool" and "spawn" and takes
        // "enable" or no method at all.
        if (child->read_string_parameter(method, XMLKey("method")) &&
            (method == "spawn" || method == other_method))
            return false;
    }
    return true;
}

// The walk runs before the live check, so a unit activated in this call is already in live when
// that check starts.
void MassUnitContainer::update(const MassUnitViewers& viewers)
{
    walk_bands(bands, viewers, last_viewer, changed, walk(), came_near);
    std::vector<MassUnitRecord> near;
    // The swap gives the loop a list of its own and leaves came_near empty. Code reached from
    // activate can then touch came_near, as clear does, without disturbing the loop.
    near.swap(came_near);
    for (MassUnitRecord& record : near)
        activate(std::move(record));
    LiveCheck check;
    check.budget_divisor = 30;
    // Distances are compared squared here, so out_sq_of must return the square of the out
    // distance.
    check.out_sq_of = [this](Unit& unit, const LiveMassUnit& entry) { return out_sq_of(unit, entry); };
    check.drop = [this](LiveMassUnit entry, float d_sq) { deactivate(std::move(entry), d_sq); };
    check_live_units(live, live_cursor, viewers, check);
    // Cleared last because the walk receives this flag and EnabledUnitTypes::activate reads it.
    changed = false;
}

// --- Enabled units -----------------------------------------------------------------

void EnabledUnitTypes::read_spawn(idstring name, const XMLNode& mass)
{
    for (XMLNode* child : mass.children_of(XMLNode::elements)) {
        if (child->name_text() != "spawn")
            continue;
        // The subscript creates the entry, so a type becomes known through its first spawn child.
        // Further spawn children write to the same settings and replace just the distances they
        // name.
        Settings& settings = types[name];
        child->read_float_parameter(settings.in, XMLKey("in"));
        child->read_float_parameter(settings.out, XMLKey("out"));
    }
}

// Has to run before the unit is disabled for the first time, since it decides which bodies
// disabling leaves in the physics world.
void EnabledUnitTypes::prepare_unit(Unit& unit)
{
    if (unit.model_instance() != nullptr)
        unit.model_instance()->keep_bodies_when_disabled(full_physics);
}

// Copies the distances to the unit squared, so an in distance of 200 is kept as 40000. Settings
// read later do not reach units that are marked already.
void EnabledUnitTypes::mark(Unit& unit, const Settings& settings)
{
    unit.mass_unit = true;
    unit.set_link(mass_unit_in_link, std::bit_cast<std::uint32_t>(settings.in * settings.in));
    unit.set_link(mass_unit_out_link, std::bit_cast<std::uint32_t>(settings.out * settings.out));
}

// Returns the unit disabled, or null when the World could not spawn it, in which case nothing is
// counted or recorded. The unit shows up once a later update activates its record.
Unit* EnabledUnitTypes::spawn(idstring name, const Vector3& position, const GQuat& rotation,
                              const ScriptValue& script_data)
{
    Unit* unit = world_.spawn_unit(name, position, rotation, script_data);
    if (unit == nullptr)
        return nullptr;
    set_mass_unit_data(*unit, script_data);
    prepare_unit(*unit);
    unit->set_enabled(false);
    // Its constraints follow its bodies out of the physics world now.
    if (unit->model_instance() != nullptr)
        unit->model_instance()->refresh_constraints();
    // A type without settings gets an entry with both distances 0 here, and its unit is marked
    // with zeros.
    mark(*unit, types[name]);
    MassUnitRecord record(position, rotation, 0.0f);
    record.unit = mass_unit_value(*unit);
    bands.insert(record);
    ++unit_count;
    // Tells the next update that something new was spawned; units activated in that update keep
    // their bodies awake.
    changed = true;
    return unit;
}

// Takes over a unit that already exists. It is not disabled here but goes straight into live, and
// the live check decides later whether it is too far away.
void EnabledUnitTypes::adopt(Unit& unit)
{
    prepare_unit(unit);
    mark(unit, types[unit.name]);
    ++unit_count;
    LiveMassUnit entry;
    entry.unit = mass_unit_value(unit);
    entry.start_record = MassUnitRecord(mass_unit_position(unit), mass_unit_rotation(unit), 0.0f);
    entry.start_record.unit = entry.unit;
    live.push_back(std::move(entry));
}

BandWalk EnabledUnitTypes::walk()
{
    BandWalk w;
    // The reach comes from the unit's own link, already squared, so no look-up by type is needed
    // while walking.
    w.reach_of = [](const MassUnitRecord& record) {
        Unit* unit = mass_unit_of(record.unit);
        return unit != nullptr ? mass_unit_link_float(*unit, mass_unit_in_link) : 0.0f;
    };
    // A record here is worth nothing without its unit, so the walk gets a test for units that were
    // deleted meanwhile.
    w.alive = [](const MassUnitRecord& record) { return mass_unit_of(record.unit) != nullptr; };
    return w;
}

void EnabledUnitTypes::activate(MassUnitRecord record)
{
    Unit* unit = mass_unit_of(record.unit);
    if (unit == nullptr)
        return;
    unit->set_enabled(true);
    // A unit that comes near while nothing new was spawned sleeps until
    // something wakes it, unless every unit is simulated in full.
    if (!full_physics && !changed)
        put_bodies_to_sleep(*unit);
    if (unit->model_instance() != nullptr)
        unit->model_instance()->update_active_state();
    LiveMassUnit entry;
    // The unit value is copied before the record is moved into start_record; the other way round
    // it would be read from a moved-from record.
    entry.unit = record.unit;
    entry.start_record = std::move(record);
    live.push_back(std::move(entry));
}

float EnabledUnitTypes::out_sq_of(Unit& unit, const LiveMassUnit&)
{
    return mass_unit_link_float(unit, mass_unit_out_link);
}

// The entry ends here in either case. If its unit is gone no record is made, else the unit is
// disabled where it stands and the record takes that place, not the one it started from.
void EnabledUnitTypes::deactivate(LiveMassUnit entry, float d_sq)
{
    Unit* unit = mass_unit_of(entry.unit);
    if (unit == nullptr)
        return;
    MassUnitRecord record(mass_unit_position(*unit), mass_unit_rotation(*unit),
                          reach_sq(d_sq, mass_unit_link_float(*unit, mass_unit_in_link)));
    unit->set_enabled(false);
    record.unit = entry.unit;
    bands.insert(record);
}

void EnabledUnitTypes::delete_units(idstring name)
{
    // Units to delete are gathered first and deleted after both lists are rebuilt, so no deletion
    // runs while a list is being walked. Records and entries whose unit is already gone drop out
    // on the way.
    std::vector<Unit*> doomed;
    for (DistanceBand& band : bands.bands()) {
        std::vector<MassUnitRecord> kept;
        for (MassUnitRecord& record : band.records) {
            Unit* unit = mass_unit_of(record.unit);
            if (unit == nullptr)
                continue;
            if (unit->name == name)
                doomed.push_back(unit);
            else
                kept.push_back(std::move(record));
        }
        band.records.swap(kept);
        // The kept records have moved to new places, so a cursor from before could point past the
        // end.
        band.cursor = 0;
    }
    std::vector<LiveMassUnit> kept_live;
    for (LiveMassUnit& entry : live) {
        Unit* unit = mass_unit_of(entry.unit);
        if (unit == nullptr)
            continue;
        if (unit->name == name)
            doomed.push_back(unit);
        else
            kept_live.push_back(std::move(entry));
    }
    live.swap(kept_live);
    for (Unit* unit : doomed)
        world_.delete_unit(*unit);
}

// Forgets the records and live entries without deleting the units behind them; the settings in
// types stay.
void EnabledUnitTypes::clear()
{
    unit_count = 0;
    bands.clear();
    live.clear();
    came_near.clear();
}

// Appends to out without clearing it. A far record is copied whole, its unit value included, while
// a live unit gives a fresh record with its present place and no unit value.
void EnabledUnitTypes::collect(idstring name, std::vector<MassUnitRecord>& out) const
{
    for (const DistanceBand& band : bands.bands())
        for (const MassUnitRecord& record : band.records)
            if (Unit* unit = mass_unit_of(record.unit); unit != nullptr && unit->name == name)
                out.push_back(record);
    for (const LiveMassUnit& entry : live)
        if (Unit* unit = mass_unit_of(entry.unit); unit != nullptr && unit->name == name)
            out.emplace_back(mass_unit_position(*unit), mass_unit_rotation(*unit), 0.0f);
}

// --- Pooled units ------------------------------------------------------------------

void SimplePooledUnitTypes::read_spawn(idstring name, const XMLNode& mass)
{
    for (XMLNode* child : mass.children_of(XMLNode::elements)) {
        if (child->name_text() != "spawn")
            continue;
        // Distances stay unsquared in this container and are squared on use, so newly read
        // settings apply to records and live units of the type at once.
        Settings& settings = types[name];
        child->read_float_parameter(settings.in, XMLKey("in"));
        child->read_float_parameter(settings.out, XMLKey("out"));
    }
}

// Creates no unit. The record's type name is all that activate needs to find a pool or spawn one.
void SimplePooledUnitTypes::spawn(idstring name, const Vector3& position, const GQuat& rotation)
{
    ++types[name].spawned;
    MassUnitRecord record(position, rotation, 0.0f);
    record.type_name = name;
    bands.insert(record);
    ++unit_count;
    changed = true;
}

BandWalk SimplePooledUnitTypes::walk()
{
    // No alive test is set, because these records hold no unit that could disappear. A type
    // without settings has a reach of 0.
    BandWalk w;
    w.reach_of = [this](const MassUnitRecord& record) {
        const auto it = types.find(record.type_name);
        return it != types.end() ? it->second.in * it->second.in : 0.0f;
    };
    return w;
}

void SimplePooledUnitTypes::activate(MassUnitRecord record)
{
    const auto it = types.find(record.type_name);
    if (it == types.end())
        return;
    Settings& settings = it->second;
    // Enabling or spawning the unit below may set the flag again. Left over from an earlier
    // record, it would put this unit to sleep without cause.
    island_activated = false;
    // Takes the unit pooled last first and discards entries whose unit is gone; a new unit is
    // spawned only when none is left.
    while (!settings.pool.empty()) {
        LiveMassUnit entry = std::move(settings.pool.back());
        settings.pool.pop_back();
        Unit* unit = mass_unit_of(entry.unit);
        if (unit == nullptr)
            continue;
        // Placed while still disabled, so that its bodies do not start out at the spot where the
        // unit was pooled.
        unit->apply_position(record.position);
        unit->apply_rotation(record.rotation);
        // Its objects (and so its bodies when enabled) follow at once.
        update_mass_unit_objects(*unit);
        unit->set_enabled(true);
        if (unit->model_instance() != nullptr)
            unit->model_instance()->update_active_state();
        // Enabling it woke an island of bodies: they go back to sleep.
        if (island_activated)
            put_bodies_to_sleep(*unit);
        entry.start_record = std::move(record);
        live.push_back(std::move(entry));
        return;
    }
    Unit* unit = world_.spawn_unit(record.type_name, record.position, record.rotation, ScriptValue());
    if (unit == nullptr) {
        // Tried again when the walk meets the record next.
        bands.insert(record);
        // The record is back in the bands, so the placed unit is not lost when its spawn fails.
        return;
    }
    unit->mass_unit = true;
    if (island_activated)
        put_bodies_to_sleep(*unit);
    LiveMassUnit entry;
    entry.unit = mass_unit_value(*unit);
    entry.start_record = std::move(record);
    live.push_back(std::move(entry));
}

float SimplePooledUnitTypes::out_sq_of(Unit& unit, const LiveMassUnit&)
{
    const auto it = types.find(unit.name);
    return it != types.end() ? it->second.out * it->second.out : 0.0f;
}

// Splits the entry in two: the unit goes to the pool and its place goes to the bands. The record
// may later be filled by another unit of the type, so of the unit's state only place, rotation and
// type name carry over. A unit of a type without settings is deleted.
void SimplePooledUnitTypes::deactivate(LiveMassUnit entry, float d_sq)
{
    Unit* unit = mass_unit_of(entry.unit);
    if (unit == nullptr)
        return;
    const auto it = types.find(unit->name);
    if (it == types.end()) {
        world_.delete_unit(*unit);
        return;
    }
    MassUnitRecord record(mass_unit_position(*unit), mass_unit_rotation(*unit),
                          reach_sq(d_sq, it->second.in * it->second.in));
    record.type_name = unit->name;
    unit->set_enabled(false);
    it->second.pool.push_back(std::move(entry));
    bands.insert(record);
}

// The order of the three passes matters. Live units are deactivated first, which adds records and
// pool entries that the second and third pass then remove.
void SimplePooledUnitTypes::delete_units(idstring name)
{
    const auto it = types.find(name);
    if (it == types.end())
        return;
    for (std::size_t i = 0; i < live.size();) {
        Unit* unit = mass_unit_of(live[i].unit);
        if (unit != nullptr && unit->name == name) {
            LiveMassUnit entry = std::move(live[i]);
            // The entry was moved out before the erase, and i stays put because the next entry
            // slides into its place.
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            deactivate(std::move(entry), 0.0f);
        } else {
            ++i;
        }
    }
    // The list has become shorter, so the old cursor could lie past its end.
    live_cursor = 0;
    for (std::size_t b = 0; b < bands.bands().size(); ++b) {
        std::vector<MassUnitRecord>& records = bands.bands()[b].records;
        for (std::size_t i = 0; i < records.size();) {
            if (records[i].type_name == name)
                bands.remove_at(b, i);
            else
                ++i;
        }
    }
    std::vector<LiveMassUnit> pool;
    // The pool is emptied before the first deletion, so nothing reached from delete_unit finds a
    // half-deleted pool.
    pool.swap(it->second.pool);
    for (const LiveMassUnit& entry : pool)
        if (Unit* unit = mass_unit_of(entry.unit))
            world_.delete_unit(*unit);
    it->second.spawned = 0;
}

// Deletes the units waiting in the pools but merely forgets the live ones. The types and their
// distances stay.
void SimplePooledUnitTypes::clear()
{
    unit_count = 0;
    bands.clear();
    live.clear();
    came_near.clear();
    for (auto& [name, settings] : types) {
        std::vector<LiveMassUnit> pool;
        pool.swap(settings.pool);
        for (const LiveMassUnit& entry : pool)
            if (Unit* unit = mass_unit_of(entry.unit))
                world_.delete_unit(*unit);
        settings.spawned = 0;
    }
}

// Pooled units are left out, since each waits without a place of its own; the spot it left is
// already reported by its record in the bands.
void SimplePooledUnitTypes::collect(idstring name, std::vector<MassUnitRecord>& out) const
{
    for (const DistanceBand& band : bands.bands())
        for (const MassUnitRecord& record : band.records)
            if (record.type_name == name)
                out.push_back(record);
    for (const LiveMassUnit& entry : live)
        if (Unit* unit = mass_unit_of(entry.unit); unit != nullptr && unit->name == name)
            out.emplace_back(mass_unit_position(*unit), mass_unit_rotation(*unit), 0.0f);
}

std::vector<idstring> SimplePooledUnitTypes::names() const
{
    std::vector<idstring> out;
    for (const auto& entry : types)
        out.push_back(entry.first);
    return out;
}

} // namespace tvx
