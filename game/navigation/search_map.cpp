/*
 * Keeps positions, some fixed and some following scene objects, and finds those within a sphere.
 * Entries live in numbered slots that are reused through a free list, and a position grid refers
 * to them by slot number. A bounded scan in each update refiles objects that have moved, and both
 * the scan and the sphere query free entries whose object is gone. An entry's stored position must
 * stay the one it was filed under, because removal from the grid is given that position.
 */
#include "navigation/search_map.h"

#include "scene/object3d.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "world/units/unit.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

bool map_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

float map_squared_distance(const Vector3& a, const Vector3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

bool map_bounds_empty(const Vector3& min, const Vector3& max)
{
    return min.x > max.x || min.y > max.y || min.z > max.z;
}

} // namespace

void SearchMapObject::register_members(script::MemberTable& table)
{
    script::add_member(table, "get_object", &SearchMapObject::get_object);
    script::add_member(table, "position", &SearchMapObject::current_position);
    script::add_member(table, "unit", &SearchMapObject::unit_value);
    script::add_member(table, "script_data", &SearchMapObject::script_data);
}

Object3D* SearchMapObject::live_object() const
{
    // A plain position entry follows nothing, and an object value that converts to false stands
    // for an object that is gone.
    if (!follows_object || !object.to_boolean())
        return nullptr;
    return script::value_cast_pointer<Object3D>(object);
}

Object3D* SearchMapObject::get_object()
{
    return live_object();
}

Vector3 SearchMapObject::current_position()
{
    // Without a live object the stored position is the answer, so a fixed entry never looks moved
    // to the scan.
    if (Object3D* o = live_object())
        return o->world.translation();
    return position;
}

SearchMap::SearchMap(script::idstring name)
    : name_(name), grid_({-1000.0f, -1000.0f, -1000.0f}, {1000.0f, 1000.0f, 1000.0f}, 100)
{}

SearchMap::~SearchMap() = default;

void SearchMap::register_members(script::MemberTable& table)
{
    script::add_member(table, "find", &SearchMap::find);
    script::add_member(
        table, "add_object", &SearchMap::add_object,
        {script::ScriptValue(), script::ScriptValue(), script::ClassBoolean::make_value(false)});
    script::add_member(table, "add_position", &SearchMap::add_position,
                       {script::ScriptValue(), script::ScriptValue()});
    script::add_member(table, "remove", &SearchMap::remove);
}

std::int32_t SearchMap::add_entry(SearchMapObject&& entry, bool is_static)
{
    std::int32_t index;
    // next_free is -1 while a slot is in use, -2 at the end of the free list and otherwise the
    // number of the next free slot. The slot freed last is reused first: after freeing 3 and then
    // 7, the next two additions get 7 and 3.
    if (free_head_ != -2) {
        index = free_head_;
        SearchMapObject& slot = *entries_[static_cast<std::size_t>(index)];
        // Has to be read before the assignment below overwrites it.
        free_head_ = slot.next_free;
        // Assigning releases the old entry's script identity.
        slot = entry;
        slot.next_free = -1;
    } else {
        index = static_cast<std::int32_t>(entries_.size());
        entries_.push_back(std::make_unique<SearchMapObject>(entry));
        entries_.back()->next_free = -1;
    }
    ++live_count_;
    if (!is_static)
        moving_.push_back(index);
    const Vector3 p = entry.position;
    grid_.insert({p, static_cast<std::uint32_t>(index)});
    if (grid_.is_outside(p))
        ++outside_adds_;
    // Non-finite positions stay out of the bounds, so that a rebuild never
    // sizes the grid over NaN or infinity.
    if (map_finite(p)) {
        if (map_bounds_empty(bounds_min_, bounds_max_)) {
            bounds_min_ = p;
            bounds_max_ = p;
        } else {
            bounds_min_ = {std::min(bounds_min_.x, p.x), std::min(bounds_min_.y, p.y),
                           std::min(bounds_min_.z, p.z)};
            bounds_max_ = {std::max(bounds_max_.x, p.x), std::max(bounds_max_.y, p.y),
                           std::max(bounds_max_.z, p.z)};
        }
    }
    return index;
}

int SearchMap::add_object(Object3D* object, Unit* unit, script::ScriptValue data, bool is_static)
{
    SearchMapObject entry;
    entry.follows_object = true;
    if (object != nullptr) {
        entry.object = script::ScriptValue(static_cast<script::LibraryHelper*>(object));
        entry.position = object->world.translation();
    }
    if (unit != nullptr)
        entry.unit = script::ScriptValue(static_cast<script::LibraryHelper*>(unit));
    entry.data = std::move(data);
    return add_entry(std::move(entry), is_static);
}

int SearchMap::add_position(const Vector3& position, Unit* unit, script::ScriptValue data)
{
    SearchMapObject entry;
    entry.position = position;
    if (unit != nullptr)
        entry.unit = script::ScriptValue(static_cast<script::LibraryHelper*>(unit));
    entry.data = std::move(data);
    return add_entry(std::move(entry), true);
}

// Callers make sure the slot is in use; freeing it twice in a row would link the free list to
// itself. The number stays in moving_ until update meets it there.
void SearchMap::free_entry(std::int32_t index)
{
    SearchMapObject& entry = *entries_[static_cast<std::size_t>(index)];
    grid_.remove(entry.position, static_cast<std::uint32_t>(index));
    entry.next_free = free_head_;
    free_head_ = index;
    --live_count_;
}

void SearchMap::remove(int index)
{
    // Unknown and already freed numbers are ignored. A number stands for its entry only until that
    // entry is freed, after which a later addition may receive the same one.
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size() || entries_[index]->next_free != -1)
        return;
    free_entry(index);
}

void SearchMap::set_unit(std::int32_t index, Unit* unit)
{
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size() || entries_[index]->next_free != -1)
        return;
    entries_[index]->unit = unit != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(unit))
                                            : script::ScriptValue();
}

void SearchMap::rebuild_grid_if_outgrown()
{
    // A grid sized for 50 entries is rebuilt once 201 are live, since 2 * 50 + 100 = 200. More
    // than 200 additions outside its box also force a rebuild, which fits the box to the recorded
    // bounds.
    if (!(live_count_ > 2 * grid_sized_for_ + 100 || outside_adds_ > 200))
        return;
    grid_sized_for_ = live_count_;
    grid_ = map_bounds_empty(bounds_min_, bounds_max_)
                ? PositionGrid({-1000.0f, -1000.0f, -1000.0f}, {1000.0f, 1000.0f, 1000.0f}, live_count_)
                : PositionGrid(bounds_min_, bounds_max_, live_count_);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]->next_free == -1)
            grid_.insert({entries_[i]->position, static_cast<std::uint32_t>(i)});
    outside_adds_ = 0;
}

std::vector<std::int32_t> SearchMap::find_sphere(const Vector3& centre, float radius, std::int32_t max_count)
{
    rebuild_grid_if_outgrown();
    std::vector<std::int32_t> result;
    candidates_.clear();
    grid_.query_sphere(centre, radius, candidates_);
    for (std::size_t i = 0; i < candidates_.size();) {
        SearchMapObject& entry = *entries_[candidates_[i]];
        // candidates_ holds its own list of numbers, so freeing an entry here doesn't disturb the
        // loop. The last candidate fills the gap and i stays put, so that it is checked too.
        if (entry.follows_object && !entry.object.to_boolean()) {
            free_entry(static_cast<std::int32_t>(candidates_[i]));
            candidates_[i] = candidates_.back();
            candidates_.pop_back();
        } else {
            ++i;
        }
    }
    std::vector<std::pair<float, std::int32_t>> by_distance;
    by_distance.reserve(candidates_.size());
    // Distances use the stored positions, which may lag behind a moving object until the scan
    // reaches it.
    for (std::uint32_t id : candidates_)
        by_distance.push_back(
            {map_squared_distance(entries_[id]->position, centre), static_cast<std::int32_t>(id)});
    std::sort(by_distance.begin(), by_distance.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // A negative maximum counts as 0: the entries of destroyed objects
    // met above are freed all the same.
    const std::size_t keep = static_cast<std::size_t>(std::max<std::int32_t>(max_count, 0));
    // The list is sorted by now, so cutting its tail keeps the nearest entries.
    if (by_distance.size() > keep)
        by_distance.resize(keep);
    for (const auto& hit : by_distance)
        result.push_back(hit.second);
    return result;
}

script::ScriptValue SearchMap::find(const script::ScriptValueVector& args)
{
    rebuild_grid_if_outgrown();
    // A query other than "sphere" gives an empty value, while a sphere without hits gives an empty
    // vector.
    if (args.empty() || args[0].to_string() != "sphere")
        return {};
    // The word, a centre and a radius at least.
    if (args.size() < 3)
        return {};
    const Vector3 centre = script::ClassVector3::cast(args[1]);
    const float radius = args[2].to_number();
    const std::int32_t max_count = args.size() > 3 ? script::truncate_to_int(args[3].to_number()) : 1000000;
    auto* result = new script::ScriptVector(true);
    for (std::int32_t index : find_sphere(centre, radius, max_count))
        result->elements.push_back(entries_[static_cast<std::size_t>(index)]->script_value());
    return script::ScriptValue(static_cast<script::LibraryHelper*>(result));
}

void SearchMap::remove_moving_at(std::size_t at)
{
    moving_[at] = moving_.back();
    moving_.pop_back();
}

void SearchMap::update()
{
    // The cap spreads a long list over several frames. The cursor runs from the end of the list
    // down to 0 and then starts again at the end.
    const std::size_t steps = std::min<std::size_t>(moving_.size(), scan_steps_per_frame);
    for (std::size_t step = 0; step < steps && !moving_.empty(); ++step) {
        if (scan_cursor_ < 0 || static_cast<std::size_t>(scan_cursor_) >= moving_.size())
            scan_cursor_ = static_cast<std::int32_t>(moving_.size()) - 1;
        const std::size_t at = static_cast<std::size_t>(scan_cursor_);
        // A number appears twice when its slot is freed and reused before the scan has dropped the
        // old mention. Swapping neighbours into ascending order brings equal numbers together: 5,
        // 2, 5 becomes 2, 5, 5 in one pass, and the next pass removes one 5.
        if (at + 1 < moving_.size()) {
            if (moving_[at] == moving_[at + 1]) {
                remove_moving_at(at);
                continue;
            }
            if (moving_[at + 1] < moving_[at])
                std::swap(moving_[at], moving_[at + 1]);
        }
        const std::int32_t i = moving_[at];
        if (i < 0 || static_cast<std::size_t>(i) >= entries_.size() || entries_[i]->next_free != -1) {
            // The cursor stays where it is, so that the number moved here from the end of the list
            // is looked at in the next step.
            remove_moving_at(at);
            continue;
        }
        SearchMapObject& entry = *entries_[i];
        if (entry.follows_object && !entry.object.to_boolean()) {
            free_entry(i);
            remove_moving_at(at);
            continue;
        }
        const Vector3 current = entry.current_position();
        // The comparison is with the filed position, not last frame's, so a slow drift adds up
        // until it passes the threshold on one axis.
        if (std::fabs(current.x - entry.position.x) > move_threshold ||
            std::fabs(current.y - entry.position.y) > move_threshold ||
            std::fabs(current.z - entry.position.z) > move_threshold) {
            // The grid needs the old position to remove the entry, so entry.position changes last.
            grid_.remove(entry.position, static_cast<std::uint32_t>(i));
            grid_.insert({current, static_cast<std::uint32_t>(i)});
            entry.position = current;
        }
        --scan_cursor_;
    }
}

} // namespace tvx
