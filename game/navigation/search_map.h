// tvx::SearchMap: which registered things lie within a radius of a point,
// nearest first. Entries are scene objects (followed as they move, by a scan
// of at most 20 entries a frame) or fixed positions, each with an optional
// unit and a script value; each entry is also the script object
// (SearchMapObject) that queries hand back. Slots are reused through a
// free list, last freed first; entries never move in memory, so a script
// reference to an entry fails only once its slot is reused or the map is
// destroyed.
#pragma once

#include "navigation/position_grid.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {

class Object3D;
class Unit;

class SearchMapObject : public script::ScriptBound<SearchMapObject>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x708ecd0e;
    static constexpr const char* script_class_name = "SearchMapObject";
    static constexpr const char* script_signature_name = "SearchMapObject";

    SearchMapObject() = default;
    static void register_members(script::MemberTable& table);

    // Script members.
    Object3D* get_object();
    Vector3 current_position();
    script::ScriptValue unit_value() { return unit; }
    script::ScriptValue script_data() { return data; }

    // The object while it exists; null for position entries.
    Object3D* live_object() const;

    Vector3 position;
    bool follows_object = false;
    script::ScriptValue object;
    script::ScriptValue unit;
    script::ScriptValue data;
    std::int32_t next_free = -1;
};

class SearchMap : public script::ScriptBound<SearchMap>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xb3566a1b;
    static constexpr const char* script_class_name = "SearchMap";
    static constexpr const char* script_signature_name = "SearchMap";

    // Per frame at most this many scan steps; a move of more than
    // move_threshold in any component updates an entry.
    static constexpr int scan_steps_per_frame = 20;
    static constexpr float move_threshold = 0.1f;

    explicit SearchMap(script::idstring name = script::idstring());
    ~SearchMap() override;
    static void register_members(script::MemberTable& table);

    // Script members.
    script::ScriptValue find(const script::ScriptValueVector& args);
    int add_object(Object3D* object, Unit* unit, script::ScriptValue data, bool is_static);
    int add_position(const Vector3& position, Unit* unit, script::ScriptValue data);
    void remove(int index);

    // Native: the live entries strictly within the radius, nearest first
    // (at most max_count); entries of destroyed objects met on the way are
    // freed. A NaN or negative radius or a negative count finds nothing.
    std::vector<std::int32_t> find_sphere(const Vector3& centre, float radius, std::int32_t max_count);
    // The per-frame scan that follows moving objects.
    void update();
    // Gives the live entry of the index another unit (nil for null); other
    // indices change nothing.
    void set_unit(std::int32_t index, Unit* unit);

    script::idstring name() const { return name_; }
    std::int32_t live_count() const { return live_count_; }
    std::int32_t free_head() const { return free_head_; }
    std::int32_t grid_sized_for() const { return grid_sized_for_; }
    const PositionGrid& grid() const { return grid_; }
    SearchMapObject& entry(std::int32_t index) { return *entries_[static_cast<std::size_t>(index)]; }
    std::size_t slot_count() const { return entries_.size(); }
    const std::vector<std::int32_t>& moving() const { return moving_; }

  private:
    std::int32_t add_entry(SearchMapObject&& entry, bool is_static);
    void free_entry(std::int32_t index);
    void rebuild_grid_if_outgrown();
    void remove_moving_at(std::size_t at);

    script::idstring name_;
    std::vector<std::unique_ptr<SearchMapObject>> entries_;
    std::int32_t free_head_ = -2;
    std::int32_t live_count_ = 0;
    std::vector<std::int32_t> moving_;
    PositionGrid grid_;
    std::int32_t grid_sized_for_ = 100;
    std::int32_t outside_adds_ = 0;
    Vector3 bounds_max_{-1.0f, -1.0f, -1.0f};
    Vector3 bounds_min_{1.0f, 1.0f, 1.0f};
    std::int32_t scan_cursor_ = -1;
    std::vector<std::uint32_t> candidates_;
};

} // namespace tvx
