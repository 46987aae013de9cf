// tvx::NavGraph: the AI navigation graph the search registry keeps by name.
// Nodes stand in the world, each with up to 20 links; manual nodes come from
// add_link, static nodes from add_static and are linked by build_static
// after ray, sphere and walk tests through the physics world, and dynamic
// nodes surround units registered as obstacles (queued jobs, a few steps a
// frame). Units plan paths with a weighted A*; the graph saves to and loads
// from a binary file.
//
// Contract:
// - A node's index in nodes() is its identity; indices stay stable except
//   across compact (clear_manual, clear_static, save), which also renumbers
//   pending static nodes, obstacle records and queued jobs.
// - Links exist in pairs (each direction with its own flags); a link is open
//   when its flags are 0.
// - Positions name nodes exactly (no tolerance); the earliest created of
//   equal positions wins. A graph loaded with an offset names its nodes by
//   their stored positions plus the offset; each node keeps the key that
//   names it, so that removal and compaction find its entry.
// - Obstacle records and jobs hold unit handles, keyed by the unit's id: a
//   deleted unit never matches a new one.
// - read validates the whole file before it replaces anything: a short or
//   malformed file throws std::runtime_error naming the file and leaves the
//   graph as it was. A file is malformed where it breaks what the graph
//   keeps in memory: a link without its back link, a node named by no or by
//   two index entries or grid items.
// - Dynamic nodes and their obstacle blocks are saved, but not the units
//   that own them: remove obstacles before saving.
#pragma once

#include "navigation/position_grid.h"
#include "navigation/search_options.h"
#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace tvx::script {
class ScriptVector;
}

namespace tvx {

class Archive;
class BodyTemplateDatabase;
class DebugLines;
class TimerManager;
class Unit;

// What a graph is handed: the body templates that name its cast ray types,
// the timers whose "game" timer measures temporary blocks and where its
// casts go (the World's ray-cast service). Without templates (null) casts
// include ray type 1 and exclude none; without timers the game time is 0
// unless a game clock is set; without a caster source nothing is hit.
struct NavGraphServices
{
    BodyTemplateDatabase* body_templates = nullptr;
    TimerManager* timers = nullptr;
    SphereCasterSource sphere_caster;
};

enum class NavNodeKind : std::uint8_t
{
    free = 0,
    manual = 1,
    placed = 2, // static
    dynamic = 3,
};

namespace nav_link_flags {
constexpr std::uint8_t one_way_block = 1;
constexpr std::uint8_t temporary_block = 2;
constexpr std::uint8_t obstacle_block = 4;
} // namespace nav_link_flags

struct NavLink
{
    std::uint32_t target = 0;
    std::uint8_t flags = 0;
};

struct NavNode
{
    static constexpr int max_links = 20;
    NavNodeKind kind = NavNodeKind::free;
    Vector3 position;
    std::int8_t link_count = 0;
    NavLink links[max_links];
    std::uint8_t isolated = 0;
    std::uint32_t stamp = 0;
    std::uint32_t parent = 0xFFFFFFFFu;
    float cost = 0.0f;
    float estimate = 0.0f;
    std::uint8_t closed = 0;
    // The key of the node's position-index entry: its position, moved by
    // the offset of the load that read it.
    Vector3 index_key;

    bool live() const { return kind != NavNodeKind::free; }
    // The index of the link to target, or -1.
    int find_link(std::uint32_t target) const;
};

// One cast of the link tests: hit, hit position and normal, and the unit
// hit (null for a body of no unit).
struct NavCastHit
{
    bool hit = false;
    Vector3 position;
    Vector3 normal;
    const Unit* unit = nullptr;
};

class NavGraph : public script::ScriptBound<NavGraph>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x582ab0ac;
    static constexpr const char* script_class_name = "NavGraph";
    static constexpr const char* script_signature_name = "NavGraph";
    static constexpr std::uint32_t no_node = 0xFFFFFFFFu;
    static constexpr std::uint32_t file_version = 2;
    // The most samples one walk test takes.
    static constexpr std::int64_t max_walk_samples = 100000;

    struct TemporaryBlock
    {
        std::uint32_t a = 0, b = 0;
        float expiry = 0.0f;
    };
    struct UnitObstacle
    {
        Vector3 centre;
        float radius = 0.0f;
        std::uint32_t corner_nodes[4] = {no_node, no_node, no_node, no_node};
        // The unit's script value: it still names the unit once the unit
        // is deleted, so that its obstacles can be removed then.
        script::ScriptValue unit;
    };
    // An entry of the path search's open list.
    struct OpenEntry
    {
        float estimate;
        std::uint32_t node;
    };
    struct NavJob
    {
        std::uint32_t kind = 0; // 0 add an obstacle, 1 remove a unit's obstacles
        script::ScriptValue unit;
        std::int64_t unit_key = 0;
        Vector3 corners[4];
        std::uint32_t step = 0;
        std::vector<std::uint32_t> candidates;
        std::uint32_t corner_nodes[4] = {no_node, no_node, no_node, no_node};
        std::uint8_t corner_linked[4] = {0, 0, 0, 0};
        Vector3 centre;
        float radius = 0.0f;
    };

    explicit NavGraph(const NavGraphServices& services = {});
    static void register_members(script::MemberTable& table);

    // ---- Script members.
    void add_link(const Vector3& a, const Vector3& b);
    void remove_link(const Vector3& a, const Vector3& b);
    void remove_node(const Vector3& p);
    void set_one_way(const Vector3& a, const Vector3& b);
    void clear_manual();
    void add_static_member(const Vector3& p) { add_static(p); }
    void build_static(const Vector3& seed);
    void clear_static();
    void add_dynamic(const script::ScriptValue& unit, const Vector3& c0, const Vector3& c1, const Vector3& c2,
                     const Vector3& c3);
    void remove_dynamic(const script::ScriptValue& unit);
    void disable_temporary(const Vector3& a, const Vector3& b, float seconds);
    script::ScriptVector* manual_nodes();
    script::ScriptVector* neighbors(const Vector3& p);
    script::ScriptValue find_close(const Vector3& p, const script::ScriptValue& with_ray);
    script::ScriptVector* find_sphere(const Vector3& centre, float radius);
    script::ScriptVector* find_cylinder(const Vector3& base, float radius, float height);
    script::ScriptValue search_member(const script::ScriptValueVector& args);
    script::ScriptValue set_slot_mask(const script::ScriptValueVector& args);
    script::ScriptValue set_slam_slot_mask(const script::ScriptValueVector& args);
    void set_ray_type(const std::string& types);
    void set_ray_height(float low, float high, int count);
    void set_sphere_cast_radius(float radius) { sphere_cast_radius = radius; }
    void set_slam(float up, float down);
    void set_autolink(float distance, float max_cos);
    void set_walk_test_parameters(float step_length, float max_step, float max_drop, float sphere_radius);
    void set_max_search_nodes(int count) { max_search_nodes = count; }
    void save(const std::string& file);
    script::ScriptValue load(const script::ScriptValueVector& args);

    // ---- Nodes and links.
    std::uint32_t create_node(NavNodeKind kind, const Vector3& position);
    // The earliest created node at exactly p, or no_node.
    std::uint32_t node_at(const Vector3& p) const;
    void link_nodes(std::uint32_t a, std::uint32_t b);
    // Travel from a to b stays allowed, from b to a is blocked.
    void make_one_way(std::uint32_t a, std::uint32_t b);
    void remove_node_index(std::uint32_t i);
    void compact();
    bool has_big_component(std::uint32_t i);
    // Live, not isolated and in a component of at least 5 nodes.
    bool usable(std::uint32_t i);
    // Drops temporary blocks that have expired (one a call) and runs up to
    // 30 queued job steps.
    void update();
    void update_at(float game_time);
    // Draws the live, not isolated nodes of the kind within
    // debug_draw_distance of the reference position as spheres, in the
    // colour when they lie in a component of at least 5 nodes, else in half
    // of it (each ARGB channel halved); and their links once a pair, raised
    // by ray_height_low: in the colour when both directions are open, in
    // half of it when one is, not at all when neither is.
    void debug_draw(NavNodeKind kind, std::uint32_t colour, const Vector3& reference, DebugLines& lines);
    static std::uint32_t half_colour(std::uint32_t colour);
    static constexpr float debug_draw_distance = 5000.0f;

    // ---- Path search.
    void search(const Vector3& start, const Vector3& goal, const std::vector<std::uint32_t>& avoid,
                std::vector<Vector3>& out);
    bool astar(std::uint32_t s, std::uint32_t g, const std::vector<std::uint32_t>& avoid, float weight);
    std::uint32_t find_start_node(const Vector3& p);
    std::uint32_t best_in_ring(const Vector3& p, float inner, float outer, bool with_ray);
    static float nav_cost(const Vector3& p, const Vector3& q);

    // ---- Building and link tests.
    std::uint32_t add_static(const Vector3& p);
    void autolink(std::uint32_t i);
    void prune_unreachable(std::uint32_t seed);
    bool can_link(std::uint32_t a, std::uint32_t b);
    float link_alignment(std::uint32_t a, std::uint32_t b) const;
    // A cast with the graph's slot mask and ray types; radius 0 is a ray.
    NavCastHit nav_cast(const Vector3& from, const Vector3& to, float radius,
                        const Unit* ignore = nullptr) const;
    bool ray_heights_clear(float radius, const Vector3& a, const Vector3& b, bool both_ways) const;
    bool walk_test(const Vector3& a, const Vector3& b) const;
    // Where a slammed point lands: the ground below, or slam_down below.
    Vector3 slam(const Vector3& p) const;

    // ---- Unit obstacles.
    // The jobs add_dynamic and remove_dynamic queue, for a unit known by its
    // id (the unit value may be nil: casts then ignore no unit).
    void queue_add_obstacle(std::int64_t unit_key, const script::ScriptValue& unit, const Vector3 corners[4]);
    void queue_remove_obstacles(std::int64_t unit_key);
    // One step of the front job; true when the job is finished.
    bool run_job_step(NavJob& job);
    static bool crosses_footprint(const Vector3 corners[4], const Vector3& a, const Vector3& b);

    // ---- The graph file.
    void write(Archive& archive);
    void read(Archive& archive, const Vector3& offset = {});

    // ---- Inspection.
    const std::vector<NavNode>& nodes() const { return nodes_; }
    NavNode& node(std::uint32_t i) { return nodes_[i]; }
    const PositionGrid& grid() const { return grid_; }
    const std::vector<std::uint32_t>& free_slots() const { return free_slots_; }
    const std::vector<std::uint32_t>& pending_static() const { return pending_static_; }
    const std::deque<NavJob>& jobs() const { return jobs_; }
    const std::multimap<std::int64_t, UnitObstacle>& unit_obstacles() const { return unit_obstacles_; }
    std::size_t temporary_block_count() const { return temporary_blocks_.size(); }
    const Vector3& bounds_min() const { return bounds_min_; }
    const Vector3& bounds_max() const { return bounds_max_; }
    std::size_t live_count() const;

    // Where casts go; by default the caster source the graph was handed.
    void set_caster_source(SphereCasterSource source) { caster_source_ = std::move(source); }
    // The game time temporary blocks are measured in; by default the "game"
    // timer.
    void set_game_clock(std::function<float()> clock) { game_clock_ = std::move(clock); }

    // Settings.
    SlotMask slot_mask = SlotMask::all();
    SlotMask slam_slot_mask = SlotMask::all();
    std::uint32_t ray_type_include = 1;
    std::uint32_t ray_type_exclude = 0;
    float slam_up = 0.0f;
    float slam_down = 0.0f;
    float autolink_distance = 1600.0f;
    float autolink_max_cos = 0.8f;
    float ray_height_low = 50.0f;
    float ray_height_high = 180.0f;
    std::int32_t ray_count = 5;
    float sphere_cast_radius = 25.0f;
    float walk_max_step = 30.0f;
    float walk_max_drop = 100.0f;
    float walk_step_length = 20.0f;
    float walk_sphere_radius = 0.0f;
    std::int32_t max_search_nodes = 150;

  private:
    using PositionIndex = std::multimap<Vector3, std::uint32_t, PositionLess>;

    // Nodes created outside the grid's box would be missed by its queries:
    // the grid is rebuilt over the bounds before the next query.
    void cover_grid();
    void rebuild_grid();
    // The position-index entry of node i, or the index's end.
    PositionIndex::iterator index_entry(std::uint32_t i);
    void remove_link_index(std::uint32_t owner, std::uint32_t target);
    void unlink_back(std::uint32_t i);
    void renumber(std::uint32_t from, std::uint32_t to);
    float game_time() const;
    NavCastHit raw_cast(const Vector3& from, const Vector3& to, float radius, const SlotMask& mask,
                        std::uint32_t include, std::uint32_t exclude, const Unit* ignore) const;
    bool ray_and_sphere_clear(const Vector3& a, const Vector3& b, const Unit* ignore) const;
    bool walk_test_with(const Vector3& a, const Vector3& b) const;
    void job_add_step(NavJob& job);
    void job_remove(NavJob& job);
    std::vector<std::uint32_t> sorted_query(const std::vector<std::uint32_t>& ids, const Vector3& to) const;
    script::ScriptVector* positions_vector(const std::vector<std::uint32_t>& ids, bool skip_isolated);

    std::vector<NavNode> nodes_;
    PositionIndex position_index_;
    PositionGrid grid_;
    bool grid_stale_ = false;
    std::vector<std::uint32_t> free_slots_;
    std::vector<TemporaryBlock> temporary_blocks_;
    std::multimap<std::int64_t, UnitObstacle> unit_obstacles_;
    // The path search's open list, kept for its storage.
    std::vector<OpenEntry> open_list_;
    std::deque<NavJob> jobs_;
    Vector3 bounds_min_{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    Vector3 bounds_max_{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    std::vector<std::uint32_t> pending_static_;
    std::uint32_t generation_ = 0;
    std::vector<std::uint32_t> open_;
    NavGraphServices services_;
    SphereCasterSource caster_source_;
    std::function<float()> game_clock_;
};

} // namespace tvx
