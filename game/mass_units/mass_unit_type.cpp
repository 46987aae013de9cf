/*
 * Moves units of one type between a dormant record in a distance band and a real live unit, by
 * their distance to the viewers. update measures the records first, because activation trusts the
 * stored distances; then it makes near records live, turns far live units back into records, and
 * lastly turns and notifies the live ones. render draws from the same bands. Script data sits in a
 * data slot while a unit is dormant and on the unit while it is live. Script callbacks can delete
 * units or alter the live list, so units are kept as script values and looked up again before use.
 */
#include "mass_units/mass_unit_type.h"

#include "physics/physic.h"
#include "render/device/render_device.h"
#include "render/occluder_set.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "scene/object3d.h"
#include "script/member_factory.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_script_state.h"
#include "world/world.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace tvx {

using script::idstring;
using script::ScriptValue;

// A unit that is already being destroyed counts as gone, so callers handle a deleted unit and a
// dying one the same way: by the null result.
Unit* mass_unit_of(const ScriptValue& value)
{
    if (value.is_void() || !value.to_boolean())
        return nullptr;
    script::ScriptInterface* part = value.type()->cast_to_class_id(value.payload(), Unit::script_class_id);
    Unit* unit = static_cast<Unit*>(part);
    if (unit == nullptr || unit->destroying())
        return nullptr;
    return unit;
}

// Position and rotation choose their source by the same test, placement_driven, so that the two
// together describe one consistent placement.
Vector3 mass_unit_position(const Unit& unit)
{
    return unit.placement_driven() ? unit.position() : unit.world_position();
}

GQuat mass_unit_rotation(const Unit& unit)
{
    return unit.placement_driven() ? unit.rotation : unit.world_rotation();
}

void update_mass_unit_objects(Unit& unit)
{
    if (unit.model_instance() != nullptr)
        for (Object3D* object : unit.model_instance()->top_level_objects())
            object->update_tree();
}

ScriptValue mass_unit_data_of(Unit& unit)
{
    return unit.script_state().mass_unit_data;
}

// Writes both copies, but mass_unit_data_of reads back only the one in the script state; that copy
// is what a unit takes with it when it goes dormant.
void set_mass_unit_data(Unit& unit, const ScriptValue& value)
{
    unit.spawn_data = value;
    unit.script_state().mass_unit_data = value;
}

MassUnitType::MassUnitType(World& world, idstring type_name, float in_distance, float out_distance)
    : name(type_name), in(in_distance), out(out_distance), in_sq(in_distance * in_distance),
      out_sq(out_distance * out_distance), world_(world)
{
    // One zone covers the whole distance range to begin with. The callback elements split it, so
    // the zones stay gapless and ordered, and a list of size one means there are no callbacks.
    zones.push_back(Zone{-FLT_MAX, FLT_MAX, idstring(), idstring()});
    // Slot 0 is a placeholder that is never handed out, because a record's data_index of 0 means
    // that it has no data.
    data_slots_.push_back(DataSlot{});
}

MassUnitType::~MassUnitType() = default;

// Child elements may come in any order, since the band limits are worked out after the loop. The
// order inside drawers does matter: both the distance lookup and render take the list as sorted by
// rising max_distance.
void MassUnitType::read_xml(const XMLNode& mass)
{
    mass.read_idstring_parameter(class_name, XMLKey("class_name"));
    for (XMLNode* child : mass.children_of(XMLNode::elements)) {
        const std::string& tag = child->name_text();
        if (tag == "spawn") {
            child->read_float_parameter(in, XMLKey("in"));
            child->read_float_parameter(out, XMLKey("out"));
            child->read_float_parameter(prevent, XMLKey("prevent"));
            child->read_bool_parameter(at_start_position, XMLKey("at_start_position"));
            child->read_idstring_parameter(spawn_callback, XMLKey("callback"));
            std::string text;
            // A method text that matches none of the three names leaves the method as it was.
            if (child->read_string_parameter(text, XMLKey("method"))) {
                if (text == "spawn")
                    method = spawn_method;
                else if (text == "pool")
                    method = pool;
                else if (text == "enable")
                    method = enable;
            }
            // The squares are what the frame steps compare against, so they must be renewed
            // whenever in, out or prevent changes.
            in_sq = in * in;
            out_sq = out * out;
            prevent_sq = prevent * prevent;
        } else if (tag == "drawers") {
            for (XMLNode* element : child->children_of(XMLNode::elements)) {
                const std::string& kind = element->name_text();
                std::unique_ptr<Drawer> drawer;
                if (kind == "billboard") {
                    drawer = std::make_unique<BillboardDrawer>();
                } else if (kind == "model") {
                    drawer = std::make_unique<ModelDrawer>(&world_, name);
                } else {
                    continue;
                }
                // A drawer without max_distance has practically no far limit: squared as a float,
                // 1e20 becomes infinity, which is greater than every finite squared distance.
                float max_distance = 1e20f;
                element->read_float_parameter(max_distance, XMLKey("max_distance"));
                drawer->load_xml(*element);
                // The type's own reporter is looked up when the message arrives, so it may be set
                // after the XML has been read. The lambda keeps this, which holds because the type
                // owns the drawer and cannot be copied.
                drawer->reporter = [this](const std::string& text) {
                    if (reporter)
                        reporter("mass unit type '" + name.str() + "': " + text);
                };
                drawers.push_back(DrawerPair{max_distance, std::move(drawer)});
            }
        } else if (tag == "rotate_to_camera") {
            child->read_float_parameter(from, XMLKey("from"));
            child->read_float_parameter(to, XMLKey("to"));
            for (XMLNode* target : child->children_of(XMLNode::elements)) {
                if (target->name_text() != "target")
                    continue;
                Vector3 direction;
                target->read_vector3_parameter(direction, XMLKey("direction"));
                // Unit length makes the later scores depend on the angle alone, so a long target
                // vector gains no advantage.
                targets.push_back(normalised(direction));
            }
        } else if (tag == "callback") {
            float d = 0.0f;
            child->read_float_parameter(d, XMLKey("distance"));
            const float d_sq = d * d;
            std::size_t z = 0;
            // Finds the zone that contains the distance and splits it there. Distances 50 and then
            // 100 give the squared zones up to 2500, 2500 to 10000, and 10000 upwards. A distance
            // given twice finds its existing edge and adds no zone.
            while (z + 1 < zones.size() && zones[z].hi_sq < d_sq)
                ++z;
            if (zones[z].hi_sq != d_sq) {
                zones.insert(zones.begin() + static_cast<std::ptrdiff_t>(z),
                             Zone{zones[z].lo_sq, d_sq, idstring(), idstring()});
                zones[z + 1].lo_sq = d_sq;
            }
            // The names go to the zone below the distance. When a zone is split, the names it
            // already had stay with the upper part, whose far edge they were given for.
            child->read_idstring_parameter(zones[z].enter, XMLKey("enter"));
            child->read_idstring_parameter(zones[z].leave, XMLKey("leave"));
        }
    }
    // Every drawer's max_distance becomes a band edge, so that render can assign whole bands to a
    // drawer; in and out are edges so that near and far bands separate cleanly. The list can hold
    // duplicates: with in 100 and out 200, 200 appears twice.
    std::vector<float> limits = {in, out};
    for (float k : {2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 16.0f, 32.0f, 64.0f, 128.0f, 256.0f, 512.0f})
        limits.push_back(k * in);
    for (const DrawerPair& pair : drawers)
        limits.push_back(pair.max_distance);
    std::sort(limits.begin(), limits.end());
    bands.set_limits(limits);
}

Unit* MassUnitType::spawn(const Vector3& position, const GQuat& rotation, const ScriptValue& script_data)
{
    // The new record has only a placeholder distance of 0. Clearing updated keeps render from
    // drawing it before the next update, and changed makes the next update with a single viewer
    // walk the far bands in full.
    updated = false;
    changed = true;
    MassUnitRecord record(position, rotation, 0.0f);
    if (script_data.to_boolean())
        record.data_index = add_data(script_data);
    Unit* unit = nullptr;
    if (method == enable) {
        unit = world_.spawn_unit(name, position, rotation, script_data);
        // No unit (a client that may not spawn the type): nothing is kept.
        if (unit == nullptr) {
            // The data slot was filled before the spawn was tried, so it has to be given back here
            // or it would stay occupied with no record pointing to it.
            if (record.data_index != 0)
                take_data(record.data_index);
            return nullptr;
        }
        set_mass_unit_data(*unit, script_data);
        unit->mass_unit = true;
        record.unit = ScriptValue(static_cast<script::LibraryHelper*>(unit));
        // Disabling takes only its dynamic bodies out of the physics world.
        if (unit->model_instance() != nullptr)
            unit->model_instance()->keep_bodies_when_disabled(false);
        unit->set_enabled(false);
    }
    bands.insert(record);
    // Counts units when they are recorded. Going live or dormant does not touch it; delete_all
    // sets it back to zero.
    ++unit_count;
    return unit;
}

// Free slots form a linked list through next_free, and any negative head means it is empty. With
// slots 0 to 3, taking 2 and then 1 makes the next two adds return 1 and 2; the add after that
// grows the vector and returns 4.
std::uint32_t MassUnitType::add_data(const ScriptValue& value)
{
    ++data_used_;
    std::uint32_t index;
    if (free_head_ >= 0) {
        index = static_cast<std::uint32_t>(free_head_);
        free_head_ = data_slots_[index].next_free;
        data_slots_[index].next_free = -1;
    } else {
        index = static_cast<std::uint32_t>(data_slots_.size());
        data_slots_.push_back(DataSlot{});
    }
    data_slots_[index].value = value;
    return index;
}

// Index 0 and indices out of range give a void value. An index may be taken only once per
// add_data: a second take would link the slot into the free list twice and hand it to two records.
ScriptValue MassUnitType::take_data(std::uint32_t index)
{
    if (index == 0 || index >= data_slots_.size())
        return ScriptValue();
    ScriptValue value = std::move(data_slots_[index].value);
    data_slots_[index].value = ScriptValue();
    --data_used_;
    data_slots_[index].next_free = free_head_;
    free_head_ = static_cast<std::int32_t>(index);
    return value;
}

void MassUnitType::delete_all()
{
    unit_count = 0;
    // Live and pooled units are moved to a local list first, so the members are already empty if
    // deleting a unit leads back into this type.
    std::vector<LiveMassUnit> gone;
    gone.swap(live);
    gone.insert(gone.end(), std::make_move_iterator(pooled.begin()), std::make_move_iterator(pooled.end()));
    pooled.clear();
    for (const LiveMassUnit& entry : gone)
        if (Unit* unit = mass_unit_of(entry.unit))
            world_.delete_unit(*unit);
    bands.clear();
    // All data indices become invalid here, which is why the bands holding them are cleared just
    // before. The placeholder slot 0 must be put back at once.
    data_slots_.clear();
    data_slots_.push_back(DataSlot{});
    free_head_ = -2;
    data_used_ = 0;
}

// --- Frame steps -------------------------------------------------------------------

void MassUnitType::update(const MassUnitViewers& viewers)
{
    updated = true;
    update_bands(viewers);
    activate_near();
    check_live(viewers);
    hand_over(viewers);
    zone_callbacks(viewers);
    changed = false;
}

// The first drawer sets the near limit: in, or its own start_draw if it also draws on live units.
// After that the first pair with a strictly greater max_distance wins. With limits 300 and 1000
// and in at 100, distance 50 gives none, 299 the first drawer and exactly 300 the second.
Drawer* MassUnitType::drawer_for_distance(float d_sq) const
{
    if (drawers.empty())
        return nullptr;
    const Drawer& first = *drawers.front().drawer;
    if (!first.draw_on_unit && d_sq < in_sq)
        return nullptr;
    if (first.draw_on_unit && d_sq < first.start_draw * first.start_draw)
        return nullptr;
    for (const DrawerPair& pair : drawers)
        if (pair.max_distance * pair.max_distance > d_sq)
            return pair.drawer.get();
    return nullptr;
}

// Advances the cursor only when the record stays in its band. When it leaves, another record or
// the end of the list is at the same index, so the caller must look there again and recheck the
// size.
void MassUnitType::visit_record(std::size_t b, std::size_t& cursor, float d_sq)
{
    DistanceBand& band = bands.bands()[b];
    MassUnitRecord& record = band.records[cursor];
    record.distance_sq = d_sq;
    if (band.holds(d_sq)) {
        ++cursor;
        return;
    }
    Drawer* now = drawer_for_distance(d_sq);
    // The square of the band's middle distance stands for the drawer used so far: a band from 200
    // to 300 gives 500 * 500 / 4 = 62500, which is 250 squared. The view index is dropped only if
    // a different drawer takes over.
    const float middle = (band.min + band.max) * (band.min + band.max) / 4.0f;
    if (now != nullptr && now != drawer_for_distance(middle))
        record.view_index = MassUnitRecord::no_view;
    // Copied because remove_at and insert change the vectors that the reference points into.
    const MassUnitRecord moved = record;
    bands.remove_at(b, cursor);
    bands.insert(moved);
}

void MassUnitType::update_bands(const MassUnitViewers& viewers)
{
    if (viewers.empty())
        return;
    std::vector<DistanceBand>& all = bands.bands();
    // Bands that start at or beyond out are the far ones. Nearer bands are measured in full on
    // every update, since a record there may soon go live; far bands get only a share of visits.
    std::size_t far_start = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].min >= out) {
            far_start = i;
            break;
        }
    }
    const bool one = viewers.size() == 1;
    const Vector3 p = viewers.front().position();
    auto distance_of = [&](const Vector3& position) {
        return one ? (position - p).length_squared() : nearest_distance_sq(viewers, position);
    };
    for (std::size_t b = 0; b < far_start; ++b) {
        for (std::size_t cursor = 0; cursor < all[b].records.size();)
            visit_record(b, cursor, distance_of(all[b].records[cursor].position));
    }
    // How far a single viewer moved since the last update with one viewer. With several viewers
    // there is no single movement, and the budget below uses a fixed 200 instead.
    float m = 0.0f;
    if (one) {
        m = (p - last_viewer).length();
        last_viewer = p;
    }
    for (std::size_t b = far_start; b < all.size(); ++b) {
        DistanceBand& band = all[b];
        const std::int64_t n = static_cast<std::int64_t>(band.records.size());
        if (n == 0)
            continue;
        // A band whose width leaves no room for the formula is walked whole.
        const float denominator = one ? band.max - 1000.0f : band.max - in;
        // The share of records visited grows with the viewer's movement and shrinks with the
        // band's distance. For one viewer who moved 50, a band with max 6000 and 1000 records gets
        // 1000 * 50 / 5000 + 10 = 20 visits.
        const double wanted = denominator > 0.0f
                                  ? static_cast<double>(n) * (one ? m : 200.0f) / denominator + 10.0
                                  : static_cast<double>(n);
        // A result that is not finite, or not below n, means the whole band; otherwise at least
        // ten records are visited. The min further down keeps small bands from being walked more
        // than once.
        std::int64_t budget = std::isfinite(wanted) && wanted < static_cast<double>(n)
                                  ? std::max<std::int64_t>(10, static_cast<std::int64_t>(wanted))
                                  : n;
        // After a spawn or a jump of more than 2000 the stored far distances cannot be relied on,
        // so everything is measured again.
        if (one && (changed || m > 2000.0f))
            budget = n;
        budget = std::min(budget, n);
        // Resumes where the last update stopped, so that successive updates cover the whole band.
        // The index starts over if the band has shrunk below it.
        std::size_t cursor = band.cursor >= n ? 0 : static_cast<std::size_t>(band.cursor);
        for (std::int64_t visited = 0; visited < budget && !band.records.empty(); ++visited) {
            if (cursor >= band.records.size())
                cursor = 0;
            visit_record(b, cursor, distance_of(band.records[cursor].position));
        }
        band.cursor = static_cast<std::int32_t>(cursor);
    }
}

// Relies on the distances that update_bands has just stored; nothing is measured here.
void MassUnitType::activate_near()
{
    std::vector<DistanceBand>& all = bands.bands();
    std::vector<MassUnitRecord> near;
    for (std::size_t b = 0; b < all.size() && all[b].min < in; ++b) {
        for (std::size_t i = 0; i < all[b].records.size();) {
            const MassUnitRecord& record = all[b].records[i];
            // Records closer than prevent stay dormant, so units do not appear right beside a
            // viewer. With in 100 and prevent 20, a record at 50 goes live (400 <= 2500 < 10000),
            // while one at 10 waits.
            if (record.distance_sq < in_sq && record.distance_sq >= prevent_sq) {
                near.push_back(record);
                bands.remove_at(b, i);
            } else {
                ++i;
            }
        }
    }
    // Spawn callbacks may spawn more units of the type: the bands are left
    // alone while they run.
    for (MassUnitRecord& record : near)
        activate(std::move(record));
}

// Turns a record that has already left its band into a live unit. It must end up as a live entry,
// go back into the bands, or be dropped with its deleted unit.
void MassUnitType::activate(MassUnitRecord record)
{
    // Done before anything else, because the record's position and rotation place the unit below.
    if (!drawers.empty() && record.view_index != MassUnitRecord::no_view)
        drawers.front().drawer->align_record(record);
    ScriptValue script_data;
    if (record.data_index != 0) {
        script_data = take_data(record.data_index);
        // The slot is free from here on. The index must be cleared, since the record is stored as
        // start_record and may also be inserted into the bands again.
        record.data_index = 0;
    }
    LiveMassUnit entry;
    Unit* unit = nullptr;
    if (method == pool) {
        // Pooled units may have been deleted meanwhile. Those are discarded until a usable one
        // turns up; if none is left, the unit is spawned further down.
        while (!pooled.empty() && unit == nullptr) {
            LiveMassUnit candidate = std::move(pooled.back());
            pooled.pop_back();
            if (Unit* reused = mass_unit_of(candidate.unit)) {
                unit = reused;
                entry = std::move(candidate);
            }
        }
        if (unit != nullptr) {
            // The unit is moved while still disabled, then its objects are updated and its bodies
            // get back the motion types saved when it was pooled. Only then is it enabled, so it
            // does not come alive at its old place.
            unit->apply_position(record.position);
            unit->apply_rotation(record.rotation);
            // Measured at its new place from this update on.
            update_mass_unit_objects(*unit);
            end_hand_over(entry);
            unit->set_enabled(true);
            entry.saved_rotation = record.rotation;
            entry.view_index = -1;
            set_mass_unit_data(*unit, script_data);
        }
    } else if (method == enable) {
        unit = mass_unit_of(record.unit);
        // The unit was deleted by others: the record goes with it.
        if (unit == nullptr)
            return;
        unit->set_enabled(true);
        entry.unit = record.unit;
        // Drops the record's own hold on the unit, since the copy kept as start_record needs only
        // the placement.
        record.unit = ScriptValue();
    }
    if (unit == nullptr) {
        unit = world_.spawn_unit(name, record.position, record.rotation, script_data);
        if (unit == nullptr) {
            // No unit now (a client that may not spawn the type): the record
            // stays dormant and is tried again.
            if (script_data.to_boolean())
                record.data_index = add_data(script_data);
            bands.insert(record);
            return;
        }
        set_mass_unit_data(*unit, script_data);
        unit->mass_unit = true;
        entry.unit = ScriptValue(static_cast<script::LibraryHelper*>(unit));
    }
    entry.start_record = record;
    // Copied before the entry is moved away, and passed on instead of a reference into live,
    // because the callback may cause that vector to change.
    const ScriptValue unit_value = entry.unit;
    live.push_back(std::move(entry));
    call_unit_method(unit_value, spawn_callback, script_data);
}

void MassUnitType::deactivate(LiveMassUnit entry, float d_sq)
{
    Unit* unit = mass_unit_of(entry.unit);
    if (unit == nullptr)
        return;
    // Either the place where the unit went live or the one it stands at now, depending on
    // at_start_position. The data is read before the branches below, as one of them deletes the
    // unit.
    MassUnitRecord record =
        at_start_position ? MassUnitRecord(entry.start_record.position, entry.start_record.rotation, d_sq)
                          : MassUnitRecord(mass_unit_position(*unit), mass_unit_rotation(*unit), d_sq);
    const ScriptValue data = mass_unit_data_of(*unit);
    if (data.to_boolean())
        record.data_index = add_data(data);
    if (method == spawn_method) {
        world_.delete_unit(*unit);
    } else if (method == pool) {
        // Its dynamic bodies wait keyframed.
        start_hand_over(entry);
        unit->set_enabled(false);
        pooled.push_back(std::move(entry));
    } else {
        unit->set_enabled(false);
        record.unit = entry.unit;
    }
    bands.insert(record);
}

void check_live_units(std::vector<LiveMassUnit>& live, std::int32_t& cursor, const MassUnitViewers& viewers,
                      const LiveCheck& check)
{
    // With 25 entries and a divisor of 10 this gives 3 steps; even a list shorter than the divisor
    // gets one.
    std::size_t budget = live.size() / check.budget_divisor + 1;
    while (budget-- > 0 && !live.empty()) {
        const std::int32_t n = static_cast<std::int32_t>(live.size());
        // The cursor can be -1 after a drop at index 0, which this turns into 0. The modulo also
        // brings it back in range when the list has become shorter.
        cursor = (cursor + 1) % n;
        Unit* unit = mass_unit_of(live[cursor].unit);
        if (unit == nullptr) {
            live.erase(live.begin() + cursor);
            continue;
        }
        const float d_sq = nearest_distance_sq(viewers, mass_unit_position(*unit));
        if (d_sq > check.out_sq_of(*unit, live[cursor])) {
            LiveMassUnit entry = std::move(live[cursor]);
            // The last entry fills the gap, so nothing else shifts. If the dropped entry is itself
            // the last, the move is skipped because it would assign the entry to itself.
            if (cursor + 1 != n)
                live[cursor] = std::move(live.back());
            live.pop_back();
            // List and cursor are settled before drop runs, so drop may change the list.
            --cursor;
            check.drop(std::move(entry), d_sq);
        }
    }
}

void MassUnitType::check_live(const MassUnitViewers& viewers)
{
    LiveCheck check;
    // About a tenth of the live units are checked per update, so a unit can stay live for some ten
    // updates after passing out.
    check.budget_divisor = 10;
    check.out_sq_of = [this](Unit&, const LiveMassUnit&) { return out_sq; };
    check.drop = [this](LiveMassUnit entry, float d_sq) { deactivate(std::move(entry), d_sq); };
    check_live_units(live, live_cursor, viewers, check);
}

void MassUnitType::hand_over(const MassUnitViewers& viewers)
{
    if (targets.empty())
        return;
    for (std::size_t i = 0; i < live.size();) {
        Unit* unit = mass_unit_of(live[i].unit);
        if (unit == nullptr) {
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const Vector3 p = mass_unit_position(*unit);
        const float d = std::sqrt(nearest_distance_sq(viewers, p));
        // The bodies are taken over as soon as the unit is beyond from, but turning happens only
        // while a viewer can see it. Coming back inside from gives the bodies their motion types
        // back; the rotation reached is kept.
        if (d >= from) {
            if (!live[i].hand_over_active)
                start_hand_over(live[i]);
            if (mass_unit_visible(viewers, p, unit->radius))
                step_hand_over(live[i], viewers, d);
        } else if (live[i].hand_over_active) {
            end_hand_over(live[i]);
        }
        ++i;
    }
}

void MassUnitType::start_hand_over(LiveMassUnit& entry)
{
    // A second start would save the keyframed types as if they were the original ones, and the
    // dynamic bodies would never be restored.
    if (entry.hand_over_active)
        return;
    Unit* unit = mass_unit_of(entry.unit);
    if (unit == nullptr)
        return;
    entry.saved_motion_types.clear();
    if (UnitModel* model = unit->model_instance()) {
        for (Body* body : model->body_list()) {
            // A type change still waiting on the body takes precedence over its current type,
            // because that is the state it was heading for. Types are saved for all bodies, not
            // just dynamic ones, so that the list lines up by index when restored.
            const std::int32_t pending = body->pending_motion_type();
            entry.saved_motion_types.push_back(
                static_cast<std::uint32_t>(pending != 0 ? pending : body->motion_type()));
            if (body->motion_type() == motion_types::dynamic) {
                body->set_motion_type(motion_types::keyframed);
                if (body->enabled())
                    body->wake();
            }
        }
    }
    entry.saved_rotation = mass_unit_rotation(*unit);
    entry.hand_over_active = true;
    // No target is chosen yet, and the huge last distance makes the first step count as an
    // approach.
    entry.view_index = -1;
    entry.start_distance = from;
    entry.last_distance = 1e20f;
}

void MassUnitType::step_hand_over(LiveMassUnit& entry, const MassUnitViewers& viewers, float d)
{
    Unit* unit = mass_unit_of(entry.unit);
    if (unit == nullptr || targets.empty())
        return;
    // While the unit comes closer inside to, its present rotation becomes the new start of the
    // turn. With to at 150, approaching to 120 sets the start there; moving out again to 135 then
    // gives f = (135 - 120) / (150 - 120) = 0.5.
    if (d < entry.last_distance && d < to) {
        entry.saved_rotation = mass_unit_rotation(*unit);
        entry.start_distance = d;
    }
    entry.last_distance = d;
    if (UnitModel* model = unit->model_instance())
        model->request_update(1);
    const Vector3 p = mass_unit_position(*unit);
    const Vector3 dir = normalised(nearest_viewer_position(viewers, p) - p);
    const Matrix4 m = entry.saved_rotation.to_matrix();
    const Vector3 r0 = m.row(0), r1 = m.row(1), r2 = m.row(2);
    // The target is chosen once and kept until view_index is reset, so the unit does not flip
    // between two targets that score alike.
    if (entry.view_index < 0 || entry.view_index >= static_cast<std::int32_t>(targets.size())) {
        float best = -10000.0f;
        for (std::size_t k = 0; k < targets.size(); ++k) {
            const Vector3& t = targets[k];
            // Carries the target from the unit's axes into the world and compares it with the
            // direction to the viewer; the greatest value marks the target that already faces the
            // viewer best.
            const float score = (r0 * t.x + r1 * t.y + r2 * t.z).dot(dir);
            if (score > best) {
                best = score;
                entry.view_index = static_cast<std::int32_t>(k);
            }
        }
    }
    const Vector3& t = targets[static_cast<std::size_t>(entry.view_index)];
    // The x axis that makes the target point at the viewer. With target (0, 1, 0), up (0, 0, 1)
    // and dir (1, 0, 0), w is (0, -1, 0), and the y axis, up cross x, comes out as (1, 0, 0),
    // which is dir.
    const Vector3 w = dir * t.x + dir.cross(r2) * t.y;
    // Removing the part along the up axis keeps the turn purely about that axis, even if the
    // viewer is higher or lower than the unit.
    const Vector3 x1 = normalised(w - r2 * r2.dot(w));
    // At `to` the turn is complete; a start already at `to` has no way to go.
    float f;
    if (to == entry.start_distance)
        f = d >= to ? 1.0f : 0.0f;
    else
        f = std::clamp((d - entry.start_distance) / (to - entry.start_distance), 0.0f, 1.0f);
    // Needs some vector not parallel to the up axis, from which a fixed zero direction x0 for the
    // angles can be made. For up (0, 0, 1) the first case gives (1, 0, 1), and removing the up
    // part leaves (1, 0, 0).
    Vector3 reference = r2;
    if (std::fabs(r2.x) < 0.01f)
        reference.x = 1.0f;
    else if (std::fabs(r2.y) < 0.01f)
        reference.y = 1.0f;
    else
        reference.x = 0.0f;
    const Vector3 x0 = normalised(reference - r2 * r2.dot(reference));
    const Vector3 y0 = r2.cross(x0);
    float a0 = std::atan2(r0.dot(y0), r0.dot(x0));
    float a1 = std::atan2(x1.dot(y0), x1.dot(x0));
    const float pi = 3.14159265f;
    // Brings the two angles within half a turn of each other, so the blend takes the short way:
    // from 170 to -170 degrees the end becomes 190, a turn of 20 degrees instead of 340.
    while (a0 - a1 > pi)
        a1 += 2.0f * pi;
    while (a1 - a0 > pi)
        a0 += 2.0f * pi;
    const float a = a0 + (a1 - a0) * f;
    const Vector3 x = x0 * std::cos(a) + y0 * std::sin(a);
    Matrix4 turned = Matrix4::identity();
    turned.set_row(0, x);
    // The y axis is rebuilt from up and the new x axis, so the three rows stay perpendicular and
    // the up axis is unchanged.
    turned.set_row(1, r2.cross(x));
    turned.set_row(2, r2);
    GQuat q;
    q.set_from_matrix(turned);
    unit->apply_rotation(q);
}

void MassUnitType::end_hand_over(LiveMassUnit& entry)
{
    if (!entry.hand_over_active)
        return;
    // Cleared before the unit is looked up, so the entry leaves the hand-over even if its unit is
    // gone.
    entry.hand_over_active = false;
    Unit* unit = mass_unit_of(entry.unit);
    if (unit == nullptr)
        return;
    if (UnitModel* model = unit->model_instance()) {
        const std::vector<Body*> bodies = model->body_list();
        // Bodies are matched to the saved types by their place in the list.
        for (std::size_t i = 0; i < bodies.size() && i < entry.saved_motion_types.size(); ++i) {
            bodies[i]->set_motion_type(static_cast<std::int32_t>(entry.saved_motion_types[i]));
            if (bodies[i]->enabled())
                bodies[i]->wake();
        }
        model->update_active_state();
    }
}

void MassUnitType::zone_callbacks(const MassUnitViewers& viewers)
{
    if (zones.size() <= 1)
        return;
    const std::size_t last = zones.size() - 1;
    // Callbacks may change the live list: it is looked at again each step.
    for (std::size_t i = 0; i < live.size();) {
        Unit* unit = mass_unit_of(live[i].unit);
        if (unit == nullptr) {
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const float d_sq = nearest_distance_sq(viewers, mass_unit_position(*unit));
        // The unit's value is kept apart from the list, because a callback may remove or move
        // entry i while the walk through the zones continues.
        const ScriptValue value = live[i].unit;
        std::size_t zone =
            static_cast<std::size_t>(std::clamp<std::int32_t>(live[i].zone, 0, std::int32_t(last)));
        // Going outwards calls the leave method of each zone passed, going inwards the enter
        // method of each zone reached. With edges at 50 and 100, moving from 30 to 120 calls leave
        // of zones 0 and 1; returning to 30 calls enter of zone 1, then zone 0.
        if (d_sq < zones[zone].lo_sq || d_sq >= zones[zone].hi_sq) {
            // The ends of the zone list stop the walk (an infinite distance
            // stays in the last zone).
            while (zone < last && d_sq > zones[zone].hi_sq) {
                const idstring leave = zones[zone].leave;
                ++zone;
                // The new zone is stored before the call, and only if entry i still holds the same
                // unit, since an earlier callback may have put a different one there.
                if (i < live.size() && live[i].unit.payload() == value.payload())
                    live[i].zone = static_cast<std::int32_t>(zone);
                call_unit_method(value, leave, ScriptValue());
            }
            while (zone > 0 && d_sq < zones[zone].lo_sq) {
                --zone;
                if (i < live.size() && live[i].unit.payload() == value.payload())
                    live[i].zone = static_cast<std::int32_t>(zone);
                call_unit_method(value, zones[zone].enter, ScriptValue());
            }
        }
        ++i;
    }
}

void MassUnitType::call_unit_method(const ScriptValue& unit_value, idstring method_name,
                                    const ScriptValue& argument)
{
    if (method_name == idstring() || class_name == idstring())
        return;
    // Looked up afresh for each call, as a previous callback in the same walk may have deleted the
    // unit.
    Unit* unit = mass_unit_of(unit_value);
    if (unit == nullptr)
        return;
    unit->call_script_method(class_name, ScriptValue(), method_name, {unit_value, argument});
}

// --- Drawing -----------------------------------------------------------------------

void MassUnitType::render(RenderDevice& device, const Camera* camera)
{
    // After a spawn, drawing pauses until update has run, because the new record has no measured
    // distance yet.
    if (!updated || (bands.empty_flag() && live.empty()) || camera == nullptr)
        return;
    const Plane& plane2 = camera->view_volume[2];
    const Plane& plane3 = camera->view_volume[3];
    const Vector3 eye = camera->world.translation();
    std::vector<DistanceBand>& all = bands.bands();
    // Records hidden behind the frame's occluders are not drawn.
    const RenderSettings* settings = device.render_settings();
    const OccluderSet* occluders = settings != nullptr ? settings->occluder_set : nullptr;
    // Declared outside the drawer loop, so each drawer continues at the band where the one before
    // stopped and no band is drawn twice.
    std::size_t band_index = 0;
    for (std::size_t pair_index = 0; pair_index < drawers.size(); ++pair_index) {
        Drawer& drawer = *drawers[pair_index].drawer;
        drawer.clear_draw_list();
        const float r = drawer.bounding_radius();
        const Vector3 c = drawer.center_offset();
        // The plane test for a sphere of radius r around p + c, rearranged so that everything
        // except p is computed once per drawer and each record costs one dot product per plane.
        // Only these two planes of the view volume are tested.
        const float threshold2 = plane2.normal.dot(plane2.point - c - plane2.normal * r);
        const float threshold3 = plane3.normal.dot(plane3.point - c - plane3.normal * r);
        auto passes = [&](const Vector3& p) {
            return plane2.normal.dot(p) > threshold2 && plane3.normal.dot(p) >= threshold3;
        };
        // The draw list receives pointers into the bands, so the records must not move until the
        // drawer has rendered.
        for (; band_index < all.size() && all[band_index].min < drawers[pair_index].max_distance;
             ++band_index)
            for (MassUnitRecord& record : all[band_index].records)
                if (passes(record.position) && (occluders == nullptr || !occluders->hides(record.position, r)))
                    drawer.add_to_draw_list(&record);
        if (pair_index == 0 && drawer.draw_on_unit) {
            for (std::size_t i = 0; i < live.size();) {
                Unit* unit = mass_unit_of(live[i].unit);
                if (unit == nullptr) {
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                const Vector3 u = mass_unit_position(*unit);
                const float d_sq = (u - eye).length_squared();
                // Live units are measured from the camera here, not from the viewers, and nearer
                // than start_draw only the unit itself is seen.
                if (d_sq >= drawer.start_draw * drawer.start_draw && passes(u)) {
                    LiveMassUnit& entry = live[i];
                    entry.draw_record.position = u;
                    entry.draw_record.rotation = mass_unit_rotation(*unit);
                    entry.draw_record.distance_sq = d_sq;
                    // Passes on the target chosen in the hand-over. An index that is unset, or too
                    // large for the record's small field, becomes no_view.
                    entry.draw_record.view_index =
                        entry.view_index >= 0 && entry.view_index < MassUnitRecord::no_view
                            ? static_cast<std::uint8_t>(entry.view_index)
                            : MassUnitRecord::no_view;
                    drawer.add_to_draw_list(&entry.draw_record);
                }
                ++i;
            }
        }
        drawer.render(device);
    }
}

void MassUnitType::load_textures(RenderDevice* device)
{
    for (DrawerPair& pair : drawers)
        pair.drawer->load_textures(device);
}

void MassUnitType::unload_textures(RenderDevice* device)
{
    for (DrawerPair& pair : drawers)
        pair.drawer->unload_textures(device);
}

// Live units get distance 0 because it is not measured here. Units whose value no longer resolves
// are left out, and so are pooled ones, whose places are already covered by records.
void MassUnitType::collect(std::vector<MassUnitRecord>& out_records) const
{
    bands.collect(out_records);
    for (const LiveMassUnit& entry : live)
        if (Unit* unit = mass_unit_of(entry.unit))
            out_records.emplace_back(mass_unit_position(*unit), mass_unit_rotation(*unit), 0.0f);
}

} // namespace tvx
