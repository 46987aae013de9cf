/*
 * Gives scripts search maps, search graphs and navigation graphs by name, creating each on first
 * request and owning it until clear. update advances the maps and then the navigation graphs,
 * drawing the latter when a debug switch is on. Clustering is separate from these registries: it
 * turns a script list into positions, groups them by bearing and returns one record per group,
 * copied from a prototype that the constructor prepares.
 */
#include "navigation/script_search.h"

#include "navigation/clustering.h"
#include "physics/physic.h"
#include "physics/physic_debug.h"
#include "scene/debug_switches.h"
#include "scene/object3d.h"
#include "script/member_factory.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit.h"

namespace tvx {

ScriptSearch::ScriptSearch(const NavGraphServices& services)
    : services_(services), cluster_prototype_(std::make_unique<StatsBlock>())
{
    // The order of these fields matters: cluster fills its records by position, with n at 0, dir
    // at 1, distance at 2, items at 3 and pos at 4.
    cluster_prototype_->add_value(script::idstring("n"), StatsBlock::type_number);
    cluster_prototype_->add_value(script::idstring("dir"), StatsBlock::type_object);
    cluster_prototype_->add_value(script::idstring("distance"), StatsBlock::type_number);
    cluster_prototype_->add_value(script::idstring("items"), StatsBlock::type_object);
    cluster_prototype_->add_value(script::idstring("pos"), StatsBlock::type_object);
    cluster_prototype_->register_script_library();
}

ScriptSearch::~ScriptSearch()
{
    clear();
}

void ScriptSearch::register_members(script::MemberTable& table)
{
    script::add_member(table, "find", &ScriptSearch::find);
    script::add_member(table, "map", &ScriptSearch::map);
    script::add_member(table, "graph", &ScriptSearch::graph);
    script::add_member(table, "nav", &ScriptSearch::nav);
    script::add_member(table, "cluster", &ScriptSearch::cluster);
}

namespace {

// The slot is a reference into the registry, so filling it stores the new object there. make runs
// only when the name has no object yet. The registry keeps ownership, and the returned pointer
// stays good while other names are added.
template <class T, class Make>
T* get_or_create(std::map<std::uint32_t, std::unique_ptr<T>>& registry, script::idstring name, Make make)
{
    std::unique_ptr<T>& slot = registry[name.index()];
    if (!slot)
        slot = make();
    return slot.get();
}

} // namespace

SearchMap* ScriptSearch::map(script::idstring name)
{
    return get_or_create(maps_, name, [name] { return std::make_unique<SearchMap>(name); });
}

SearchGraph* ScriptSearch::graph(script::idstring name)
{
    return get_or_create(graphs_, name, [] { return std::make_unique<SearchGraph>(); });
}

NavGraph* ScriptSearch::nav(script::idstring name)
{
    return get_or_create(nav_graphs_, name, [this] { return std::make_unique<NavGraph>(services_); });
}

// The first argument names the map and the rest go to its own find. An unknown name creates a map,
// and no arguments at all give an empty value.
script::ScriptValue ScriptSearch::find(const script::ScriptValueVector& args)
{
    if (args.empty())
        return {};
    SearchMap* target = map(args[0].to_idstring());
    return target->find(script::ScriptValueVector(args.begin() + 1, args.end()));
}

void ScriptSearch::update(const Vector3& reference_position)
{
    for (auto& entry : maps_)
        entry.second->update();
    // Static, so the switch is set up on the first update and shared by later ones.
    static DebugSwitch show_nav_graphs("show_nav_graphs", DebugSwitch::Source::settings);
    DebugLines* lines = show_nav_graphs.on() ? physics_debug_lines() : nullptr;
    for (auto& entry : nav_graphs_) {
        NavGraph& graph = *entry.second;
        graph.update();
        // Without a line target the graph has still been updated; only the drawing is skipped.
        if (lines == nullptr)
            continue;
        graph.debug_draw(NavNodeKind::manual, nav_debug_colours::manual, reference_position, *lines);
        graph.debug_draw(NavNodeKind::placed, nav_debug_colours::placed, reference_position, *lines);
        graph.debug_draw(NavNodeKind::dynamic, nav_debug_colours::dynamic, reference_position, *lines);
    }
}

// Destroys the objects themselves, so pointers obtained earlier from map, graph or nav must not be
// used afterwards.
void ScriptSearch::clear()
{
    maps_.clear();
    graphs_.clear();
    nav_graphs_.clear();
}

// Tries the known kinds in turn and the first that fits gives the position. Vectors are tested
// first because they are not reached through a class cast, and empty values are turned away before
// their type is asked for. An item of no known kind still gets a default position.
Vector3 cluster_item_position(const script::ScriptValue& item)
{
    if (script::ClassVector3::is(item))
        return script::ClassVector3::cast(item);
    if (!item.to_boolean())
        return {};
    script::ScriptClass* type = item.type();
    if (auto* unit = static_cast<Unit*>(type->cast_to_class_id(item.payload(), Unit::script_class_id)))
        return unit->world_position();
    if (auto* object =
            static_cast<Object3D*>(type->cast_to_class_id(item.payload(), Object3D::script_class_id)))
        return object->world.translation();
    if (auto* entry = static_cast<SearchMapObject*>(
            type->cast_to_class_id(item.payload(), SearchMapObject::script_class_id)))
        return entry->position;
    if (auto* body = static_cast<Body*>(type->cast_to_class_id(item.payload(), Body::script_class_id)))
        return body->position();
    return {};
}

// The result is a new list owned by scripts, empty when there are no items to read.
script::ScriptVector* ScriptSearch::cluster(script::ScriptVector* items, const Vector3& centre, int max_count,
                                            float max_angle)
{
    auto* result = new script::ScriptVector(true);
    if (items == nullptr)
        return result;
    // The items are held by the list while they are read.
    const std::vector<script::ScriptValue> values = items->elements;
    std::vector<Vector3> positions;
    positions.reserve(values.size());
    // One position is stored per value, even for an item without a place, so the indices that
    // clustering returns fit both lists.
    for (const script::ScriptValue& value : values)
        positions.push_back(cluster_item_position(value));
    for (const Cluster& c : cluster_by_bearing(positions, centre, max_count, max_angle)) {
        auto* members = new script::ScriptVector(true);
        for (std::int32_t index : c.members)
            members->elements.push_back(values[static_cast<std::size_t>(index)]);
        // Copying the prototype brings its field layout along. The copy is then marked as owned by
        // scripts.
        auto* record = new StatsBlock(*cluster_prototype_);
        record->script_owned = true;
        // The member count goes in as a float, so a group of three items has n = 3.0.
        record->set_number(0, static_cast<float>(c.members.size()));
        record->set_value(1, script::ClassVector3::make_value(c.direction));
        record->set_number(2, c.distance);
        record->set_value(3, script::ScriptValue(static_cast<script::LibraryHelper*>(members)));
        record->set_value(4, script::ClassVector3::make_value(c.position));
        result->elements.push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(record)));
    }
    return result;
}

} // namespace tvx
