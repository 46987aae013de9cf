// tvx::ScriptSearch: the registry of the spatial search structures that
// scripts (global "Search") and scene models share by name: search maps,
// search graphs and navigation graphs, each name space separate, ordered by
// the names' interned indices. A structure comes into being the first time
// its name is asked for and lives until `clear`, which the application
// calls at every main-script start. The registry steps the maps and the
// navigation graphs every frame and owns the record `cluster` copies.
#pragma once

#include "navigation/nav_graph.h"
#include "navigation/search_graph.h"
#include "navigation/search_map.h"
#include "scene/debug_options.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>

namespace tvx::script {
class ScriptVector;
}

namespace tvx {

class StatsBlock;

// The colours the navigation graphs are drawn in, by node kind.
namespace nav_debug_colours {
constexpr std::uint32_t manual = 0xFFFFFF00u;
constexpr std::uint32_t placed = 0xFF00FF00u;
constexpr std::uint32_t dynamic = 0xFFFF8000u;
} // namespace nav_debug_colours

class ScriptSearch : public script::ScriptBound<ScriptSearch>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xf2fd4145;
    static constexpr const char* script_class_name = "ScriptSearch";
    static constexpr const char* script_signature_name = "ScriptSearch";

    // The nav graphs it makes are handed the services.
    explicit ScriptSearch(const NavGraphServices& services = {});
    ~ScriptSearch() override;
    static void register_members(script::MemberTable& table);

    // Script members.
    script::ScriptValue find(const script::ScriptValueVector& args);
    SearchMap* map(script::idstring name);
    SearchGraph* graph(script::idstring name);
    NavGraph* nav(script::idstring name);
    // A nil list gives an empty vector.
    script::ScriptVector* cluster(script::ScriptVector* items, const Vector3& centre, int max_count,
                                  float max_angle);

    // The frame step: the maps' scans, then the navigation graphs. While
    // the settings switch "show_nav_graphs" is on, every navigation graph
    // then draws its nodes near the reference position into the physics
    // debug lines, each node kind in its own colour (nav_debug_colours).
    void update(const Vector3& reference_position = {});
    // Deletes every map, graph and navigation graph; the cluster record
    // stays.
    void clear();

    std::size_t map_count() const { return maps_.size(); }
    const StatsBlock& cluster_prototype() const { return *cluster_prototype_; }

  private:
    DebugCommand debug_command_{"search", "Controls debug output for search maps and graphs."};
    NavGraphServices services_;
    std::map<std::uint32_t, std::unique_ptr<SearchMap>> maps_;
    std::map<std::uint32_t, std::unique_ptr<SearchGraph>> graphs_;
    std::map<std::uint32_t, std::unique_ptr<NavGraph>> nav_graphs_;
    std::unique_ptr<StatsBlock> cluster_prototype_;
};

// The position an item to cluster stands for: a vector, a unit's or scene
// object's world position, a search-map entry's stored position or a body's
// position; anything else is (0, 0, 0).
Vector3 cluster_item_position(const script::ScriptValue& item);

} // namespace tvx
