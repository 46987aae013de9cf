// The navigation graph file reader on arbitrary bytes, read with an offset
// as levels load their graphs: a graph reads or is refused with
// std::runtime_error, never reads outside the bytes given and keeps the
// previous graph when refused; what it reads answers searches and queries,
// has a node removed, saves, and what the engine saved always reads back and
// saves again to the same bytes.
#include "navigation/nav_graph.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

std::vector<std::uint8_t> nav_bytes(tvx::Archive& archive)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(archive.size()));
    archive.set_position(0, 0);
    if (!bytes.empty())
        archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::Archive store("fuzz.nav", new tvx::MemoryDataStore(), 0, 0, true);
    if (size > 0)
        store.checked_write(data, static_cast<std::uint32_t>(size));
    tvx::Archive input(store, 0, store.size(), false);
    input.set_name("fuzz.nav");
    tvx::NavGraph graph;
    graph.set_caster_source([]() -> tvx::SphereCaster* { return nullptr; });
    graph.set_game_clock([] { return 0.0f; });
    graph.add_link({1, 2, 3}, {4, 5, 6});
    // An offset moves the position keys away from the node positions.
    const tvx::Vector3 offset{100.0f, -50.0f, 0.0f};
    try {
        graph.read(input, offset);
    } catch (const std::runtime_error&) {
        // Refused: the previous graph is whole.
        if (graph.nodes().size() != 2 || graph.node_at({4, 5, 6}) != 1 || graph.nodes()[0].link_count != 1)
            std::abort();
        return 0;
    }
    if (graph.nodes().size() * 14 > size)
        std::abort();
    for (const tvx::NavNode& node : graph.nodes())
        for (int k = 0; k < node.link_count; ++k)
            if (node.links[k].target >= graph.nodes().size())
                std::abort();
    std::vector<tvx::Vector3> path;
    if (!graph.nodes().empty()) {
        const tvx::Vector3 first = graph.nodes().front().position;
        const tvx::Vector3 last = graph.nodes().back().position;
        graph.search(first, last, {0}, path);
        graph.find_start_node(last);
        // Named by its moved key; saving then moves the last node into its
        // place.
        graph.remove_node(first + offset);
    }
    const tvx::Vector3 corners[4] = {{-100, 100, 0}, {100, 100, 0}, {100, -100, 0}, {-100, -100, 0}};
    graph.queue_add_obstacle(1, {}, corners);
    graph.queue_remove_obstacles(1);
    for (int frame = 0; frame < 8; ++frame)
        graph.update();
    tvx::Archive again("again.nav", new tvx::MemoryDataStore(), 0, 0, true);
    graph.write(again);
    // Every moved node is still found by its key.
    for (std::uint32_t i = 0; i < graph.nodes().size(); ++i)
        if (graph.node_at(graph.nodes()[i].index_key) == tvx::NavGraph::no_node)
            std::abort();
    const std::vector<std::uint8_t> written = nav_bytes(again);
    tvx::Archive back(again, 0, again.size(), false);
    tvx::NavGraph reread;
    try {
        reread.read(back);
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "a graph the engine wrote was refused: %s\n", error.what());
        std::abort();
    }
    tvx::Archive rewritten("rewritten.nav", new tvx::MemoryDataStore(), 0, 0, true);
    reread.write(rewritten);
    if (reread.nodes().size() != graph.nodes().size() || nav_bytes(rewritten) != written)
        std::abort();
    return 0;
}
