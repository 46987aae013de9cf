// The navigation graph file reader on arbitrary bytes: a graph reads or is
// refused with std::runtime_error, never reads outside the bytes given and
// keeps the previous graph when refused; what it reads answers searches and
// queries, saves and reads back.
#include "navigation/nav_graph.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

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
    try {
        graph.read(input);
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
        graph.remove_node_index(0);
    }
    const tvx::Vector3 corners[4] = {{-100, 100, 0}, {100, 100, 0}, {100, -100, 0}, {-100, -100, 0}};
    graph.queue_add_obstacle(1, {}, corners);
    graph.queue_remove_obstacles(1);
    for (int frame = 0; frame < 8; ++frame)
        graph.update();
    tvx::Archive again("again.nav", new tvx::MemoryDataStore(), 0, 0, true);
    graph.write(again);
    tvx::Archive back(again, 0, again.size(), false);
    tvx::NavGraph reread;
    reread.read(back);
    if (reread.nodes().size() != graph.nodes().size())
        std::abort();
    return 0;
}
