// tvx::SearchGraph: a script-built graph of positions joined by one-way
// links, with an A* path search over the links and a coarse grid that snaps
// any point to a nearby node by reading a single cell. Scripts add links,
// build once, then ask for paths, neighbours, the nearest node and the
// nodes within a sphere. Positions are exact keys; links and node indices
// are 16-bit, so a graph holds at most 32768 nodes.
#pragma once

#include "navigation/search_options.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace tvx::script {
class ScriptVector;
}

namespace tvx {

class SearchGraph : public script::ScriptBound<SearchGraph>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x9cdd5d38;
    static constexpr const char* script_class_name = "SearchGraph";
    static constexpr const char* script_signature_name = "SearchGraph";

    static constexpr int max_links = 12;
    static constexpr std::int32_t max_nodes = 32768;

    struct Node
    {
        Vector3 position;
        std::int16_t links[max_links] = {};
        std::int16_t link_count = 0;
        std::uint32_t stamp = 0xFFFFFFFFu;
        // The node reached from during a search; the group number in build.
        std::int32_t parent = -1;
        float g = 0.0f;
        float f = 0.0f;
        bool closed = false;
    };
    struct GridEntry
    {
        Vector3 position;
        std::uint32_t node = 0;
    };

    SearchGraph() = default;
    static void register_members(script::MemberTable& table);

    // Script members.
    void add_link(const Vector3& from, const Vector3& to, bool both_ways);
    void build();
    script::ScriptValue search(const script::ScriptValueVector& args);
    script::ScriptValue neighbors(const Vector3& p);
    Vector3 find_close(const Vector3& p);
    script::ScriptVector* find_sphere(const Vector3& centre, float radius);

    // Native operations.
    // The node of the exact position, or -1.
    std::int32_t node_at(const Vector3& p) const;
    // A new node, or -1 when the graph is full or p is not finite.
    std::int32_t add_node(const Vector3& p);
    void keep_largest_component();
    void build_grid();
    // The nearest node that the point's cell knows; -1 before a build or
    // for an empty cell.
    std::int32_t nearest_node(const Vector3& p) const;
    // Ascending node indices strictly within the radius; none for a NaN or
    // negative radius.
    std::vector<std::int32_t> sphere_query(const Vector3& centre, float radius) const;
    // The A* search from s to t that never enters the nodes at the avoided
    // positions; on success `path` holds s .. t.
    bool find_path(std::int32_t s, std::int32_t t, const std::vector<Vector3>& avoided,
                   std::vector<std::int32_t>& path);
    // The positions of the path from start to goal (start and goal
    // included), empty when there is none.
    std::vector<Vector3> path_positions(const Vector3& start, const Vector3& goal,
                                        const std::vector<Vector3>& avoided);

    const std::vector<Node>& nodes() const { return nodes_; }
    std::int32_t columns() const { return columns_; }
    std::int32_t rows() const { return rows_; }
    const std::vector<std::vector<GridEntry>>& cells() const { return cells_; }

  private:
    std::uint32_t take_pass() { return pass_counter_++; }
    GridEntry corner_search(std::int32_t ix, std::int32_t iy) const;
    void add_to_cells_around(std::int32_t ix, std::int32_t iy, const GridEntry& entry);
    void heap_push(std::int16_t node);
    std::int16_t heap_pop();

    std::vector<Node> nodes_;
    std::map<Vector3, std::int32_t, PositionLess> node_by_position_;
    std::vector<GridEntry> pending_;
    Vector3 bounds_min_{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    Vector3 bounds_max_{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    Vector3 grid_min_;
    Vector3 grid_max_;
    std::int32_t columns_ = 0;
    std::int32_t rows_ = 0;
    std::vector<std::vector<GridEntry>> cells_;
    std::uint32_t pass_counter_ = 0;
    struct OpenEntry
    {
        float f;
        std::int16_t node;
    };
    std::vector<OpenEntry> open_;
};

} // namespace tvx
