/*
 * Turns script argument lists into ray casts and their hits into script tables.
 * ray_cast_from_script fills a RayCast from key and value pairs or from a positional list; a list
 * of the wrong shape marks the query invalid, while a keyed value of the wrong kind raises a
 * script error. ray_cast_to_script then casts that query, hands pass-through records to the
 * script's function and returns the hit's table, or nil for a miss. Tables are filled by index, so
 * their writer and the shared template must keep the same field order.
 */
#include "world/world_queries.h"

#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/physic_debug.h"
#include "physics/script_slot_mask.h"
#include "scene/debug_lines.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <cmath>
#include <string_view>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

bool world_queries_is_string(const ScriptValue& v)
{
    return script::ClassString::is(v);
}

bool world_queries_is_number(const ScriptValue& v)
{
    return script::ClassNumber::is(v);
}

[[noreturn]] void world_queries_variant_error()
{
    throw script::TSError("Unexpected type in variant call.");
}

float world_queries_number(const ScriptValue& v)
{
    // Checks the kind before converting, so a keyed argument of another kind ends in the variant
    // error.
    if (!world_queries_is_number(v))
        world_queries_variant_error();
    return v.to_number();
}

Vector3 world_queries_vector(const ScriptValue& v)
{
    if (!script::ClassVector3::is(v))
        world_queries_variant_error();
    return script::ClassVector3::cast(v);
}

// An object argument: strings, numbers and vectors are of the wrong kind.
void world_queries_require_object(const ScriptValue& v)
{
    if (world_queries_is_string(v) || world_queries_is_number(v) || script::ClassVector3::is(v))
        world_queries_variant_error();
}

Body* world_queries_body(const ScriptValue& v)
{
    world_queries_require_object(v);
    return script::value_cast<Body*>(v);
}

// A unit argument: nil names none; any other value that is no unit is the
// unit conversion's script error.
Unit* world_queries_unit(const ScriptValue& v)
{
    world_queries_require_object(v);
    return script::value_cast<Unit*>(v);
}

void world_queries_ray_types(RayCast& query, const std::string& text, BodyTemplateDatabase* templates)
{
    // Both masks are written to the query in any case. Without a template database the text is not
    // looked at and they are set to zero.
    std::uint32_t include = 0;
    std::uint32_t exclude = 0;
    if (templates != nullptr)
        templates->ray_type_masks(text, include, exclude);
    query.ray_type_include = include;
    query.ray_type_exclude = exclude;
}

// `end` is one past the last slot argument. An empty range means every slot, not none.
SlotMask world_queries_slots(const ScriptValueVector& args, std::size_t first, std::size_t end)
{
    if (first >= end)
        return SlotMask::all();
    return SlotMask::from_arguments(args.data() + first, end - first);
}

void world_queries_keyed(RayCast& query, const ScriptValueVector& args, BodyTemplateDatabase* templates)
{
    // At the top of each turn `i` stands on a key, so every branch must step over exactly the
    // values it used. With three arguments and i at 0, has(2) is true and has(3) false.
    std::size_t i = 0;
    const std::size_t n = args.size();
    // Whether `count` values follow the key at i.
    auto has = [&](std::size_t count) { return i + count < n; };
    while (i < n) {
        // Reading stops at the first malformed key, and the fields set by earlier pairs stay as
        // they are. The query's `invalid` flag is what tells the outcome.
        if (!world_queries_is_string(args[i])) {
            query.invalid = true;
            return;
        }
        const std::string key = args[i].to_string();
        if (!has(1)) {
            query.invalid = true;
            return;
        }
        const ScriptValue& value = args[i + 1];
        if (key == "slot_mask") {
            // This key takes its first value whatever its kind, then every number after it. For
            // "slot_mask", 1, 2, "ray_type", "x", `end` stops at 3, two values go into the mask
            // and reading resumes at index 3.
            std::size_t end = i + 2;
            while (end < n && world_queries_is_number(args[end]))
                ++end;
            query.slot_mask = SlotMask::from_arguments(args.data() + i + 1, end - (i + 1));
            i = end;
            continue;
        }
        if (key == "ray_type") {
            if (!world_queries_is_string(value))
                world_queries_variant_error();
            world_queries_ray_types(query, value.to_string(), templates);
        } else if (key == "ignore_body") {
            query.ignore_body = world_queries_body(value);
        } else if (key == "ignore_unit") {
            query.ignore_unit = world_queries_unit(value);
        } else if (key == "target_body") {
            query.target_body = world_queries_body(value);
        } else if (key == "target_unit") {
            query.target_unit = world_queries_unit(value);
        } else if (key == "sphere_cast_radius") {
            query.sphere_cast_radius = world_queries_number(value);
        } else if (key == "passed") {
            world_queries_require_object(value);
            query.set_passed(value);
        } else if (key == "gravity") {
            query.gravity = world_queries_vector(value);
        } else if (key == "wind_speed") {
            query.wind_speed = world_queries_vector(value);
        } else if (key == "drag") {
            query.drag = world_queries_number(value);
        } else if (key == "ray") {
            // The check above covers just one value, and a ray needs two points. Key and points
            // together take three places, hence the own step and the `continue` past the common
            // step of two.
            if (!has(2)) {
                query.invalid = true;
                return;
            }
            query.set_segment_points(world_queries_vector(value), world_queries_vector(args[i + 2]));
            i += 3;
            continue;
        } else if (key == "trajectory") {
            // Two vectors and a number must follow, so this entry takes four places.
            if (!has(3)) {
                query.invalid = true;
                return;
            }
            query.set_ballistic(world_queries_vector(value), world_queries_vector(args[i + 2]),
                                world_queries_number(args[i + 3]));
            i += 4;
            continue;
        } else {
            // An unknown key makes the whole query invalid rather than being skipped, since the
            // number of its values cannot be known.
            query.invalid = true;
            return;
        }
        i += 2;
    }
}

// The table of one hit or pass-through object.
ScriptValue world_queries_table(Physic* physic, Unit* unit, const Vector3& position, float distance,
                                const Vector3& ray, const Vector3& normal)
{
    // The indices 0 to 5 below follow the order in which ray_cast_result_template adds its fields;
    // a change to one needs the same change to the other. A missing body or unit becomes nil.
    auto* table = new StatsBlock(ray_cast_result_template());
    table->script_owned = true;
    ScriptValue value(static_cast<script::LibraryHelper*>(table));
    table->set_value(0, physic != nullptr ? ScriptValue(static_cast<script::LibraryHelper*>(physic)) : ScriptValue());
    table->set_value(1, unit != nullptr ? unit->script_value() : ScriptValue());
    table->set_number(2, distance);
    table->set_value(3, ScriptValue(position));
    table->set_value(4, ScriptValue(ray));
    table->set_value(5, ScriptValue(normal));
    return value;
}

// Hands pass-through objects to the query's passed function. Every table is
// made before the first call: the function may delete what later records
// name.
class WorldQueriesPassReporter : public RayPassReporter
{
  public:
    void report(const RayCast& query, const std::vector<RayPassRecord>& records) override
    {
        std::vector<ScriptValue> tables;
        tables.reserve(records.size());
        for (const RayPassRecord& r : records)
            tables.push_back(world_queries_table(r.physic, r.unit, r.position, r.distance, r.ray, r.normal));
        // The function is called once for each table, in the order of the records, with the table
        // as its only argument.
        const ScriptValue function = query.passed();
        for (ScriptValue& table : tables)
            function.invoke(ScriptValueVector{table});
    }
};

} // namespace

// A null unit passes every mask, so bodies without a unit are not filtered out. The range check
// comes before the mask is asked: a unit in slot -1 or 64 matches no mask, not even a full one.
bool world_unit_in_slot_mask(const Unit* unit, const SlotMask& mask)
{
    if (unit == nullptr)
        return true;
    const std::int32_t slot = unit->slot();
    return slot >= 0 && slot < 64 && mask.has(slot);
}

const StatsBlock& ray_cast_result_template()
{
    // Built on the first call and not deleted here, so the returned reference stays good for later
    // calls. The static's initialiser runs only once, which also keeps the library from being
    // registered again.
    static StatsBlock* const block = [] {
        auto* b = new StatsBlock();
        b->add_value(script::idstring("body"), StatsBlock::type_object);
        b->add_value(script::idstring("unit"), StatsBlock::type_object);
        b->add_value(script::idstring("distance"), StatsBlock::type_number);
        b->add_value(script::idstring("position"), StatsBlock::type_object);
        b->add_value(script::idstring("ray"), StatsBlock::type_object);
        b->add_value(script::idstring("normal"), StatsBlock::type_object);
        b->register_script_library();
        return b;
    }();
    return *block;
}

void ray_cast_from_script(RayCast& query, const ScriptValueVector& args, bool ballistic,
                          BodyTemplateDatabase* templates)
{
    if (args.empty()) {
        query.invalid = true;
        return;
    }
    // A leading string selects the keyed form whatever `ballistic` says; there the "ray" or
    // "trajectory" key decides the path.
    if (world_queries_is_string(args[0])) {
        world_queries_keyed(query, args, templates);
        return;
    }
    const std::size_t n = args.size();
    // The ballistic form needs two vectors, a number, gravity, wind speed, drag and the passed
    // function, seven in all. The straight one needs two points and the passed function.
    const std::size_t fixed = ballistic ? 7 : 3;
    if (n < fixed) {
        query.invalid = true;
        return;
    }
    if (ballistic) {
        query.set_ballistic(script::value_cast<Vector3>(args[0]), script::value_cast<Vector3>(args[1]),
                            args[2].to_number());
        query.gravity = script::value_cast<Vector3>(args[3]);
        query.wind_speed = script::value_cast<Vector3>(args[4]);
        query.drag = args[5].to_number();
        query.set_passed(args[6]);
    } else {
        query.set_segment_points(script::value_cast<Vector3>(args[0]), script::value_cast<Vector3>(args[1]));
        query.set_passed(args[2]);
    }
    // One string may follow the fixed values as the ray types, and the rest are slots. In a
    // straight cast of five values with a string at index 3, `slots` becomes 4 and one slot
    // argument is read.
    std::size_t slots = fixed;
    if (n > fixed && world_queries_is_string(args[fixed])) {
        world_queries_ray_types(query, args[fixed].to_string(), templates);
        ++slots;
    }
    query.slot_mask = world_queries_slots(args, slots, n);
}

ScriptValue ray_cast_to_script(RayCast& query)
{
    WorldQueriesPassReporter reporter;
    query.set_pass_reporter(&reporter);
    const RayCast::Hit hit = query.cast();
    // The reporter lives on this stack frame, so the query must let go of it before the function
    // returns.
    query.set_pass_reporter(nullptr);
    const RayCastLines* switches = query.lines();
    // Null unless there are switches, raycast display is on and there is a line buffer; the
    // drawing below therefore tests only this pointer.
    DebugLines* lines = switches != nullptr && switches->show_raycast() ? switches->raycast_lines() : nullptr;
    const float radius = query.sphere_cast_radius;
    // A miss draws the full path when display is on and answers nil.
    if (!hit.hit) {
        if (lines != nullptr) {
            lines->add_line(hit.from, hit.to, 0xFF00FF00u);
            if (radius > 0.0f)
                lines->add_cylinder(hit.from, hit.to, radius, 0xFF00FF00u, 20, 4, 10);
        }
        return {};
    }
    const Vector3 d = hit.position - hit.from;
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // The unit vector straight from the start to the hit, whatever path the query took. An offset
    // of (3, 0, 4) has length 5 and gives (0.6, 0, 0.8). A hit almost at the start gives a zero
    // vector instead of dividing by nearly nothing.
    const Vector3 ray = length < 0.0001f ? Vector3{} : d * (1.0f / length);
    ScriptValue table = world_queries_table(hit.physic, hit.unit, hit.position, hit.distance, ray, hit.normal);
    if (lines != nullptr) {
        lines->add_line(hit.from, hit.position, 0xFFFF0000u);
        lines->add_line(hit.position, hit.position + hit.normal * 100.0f, 0xFFFFFF00u);
        // A sphere cast shows its swept radius. A thin ray has none, so its hit gets a marker of
        // radius 10 instead.
        if (radius > 0.0f) {
            lines->add_cylinder(hit.from, hit.position, radius, 0xFFFF0000u, 20, 4, 10);
            lines->add_sphere(hit.position, radius, 0xFFFFFF00u, 20, 2);
        } else {
            lines->add_sphere(hit.position, 10.0f, 0xFFFFFF00u, 20, 2);
        }
        draw_shape(*hit.physic, 0xFFFF0000u, *lines);
    }
    return table;
}

} // namespace tvx
