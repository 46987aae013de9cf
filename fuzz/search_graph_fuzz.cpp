// Search graphs built from arbitrary bytes: each 13-byte record adds a link
// between two positions (small integer coordinates, some of them NaN or
// huge), then the graph is built and every query answers without a crash
// or a hang, and every path found follows the graph's links.
#include "navigation/search_graph.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

float search_graph_fuzz_coordinate(std::uint8_t byte)
{
    switch (byte) {
    case 0xFF:
        return std::numeric_limits<float>::quiet_NaN();
    case 0xFE:
        return 1e30f;
    case 0xFD:
        return -std::numeric_limits<float>::infinity();
    default:
        return static_cast<float>(byte % 32) * 10.0f;
    }
}

tvx::Vector3 search_graph_fuzz_point(const uint8_t* p)
{
    return {search_graph_fuzz_coordinate(p[0]), search_graph_fuzz_coordinate(p[1]),
            search_graph_fuzz_coordinate(p[2]) * 0.1f};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::SearchGraph graph;
    std::vector<tvx::Vector3> probes;
    std::size_t at = 0;
    for (; at + 7 <= size && at < 13 * 4000; at += 7) {
        const tvx::Vector3 a = search_graph_fuzz_point(data + at);
        const tvx::Vector3 b = search_graph_fuzz_point(data + at + 3);
        graph.add_link(a, b, (data[at + 6] & 1) != 0);
        probes.push_back(a);
    }
    graph.build();
    for (std::size_t i = 0; i + 1 < probes.size() && i < 64; i += 2) {
        graph.find_close(probes[i]);
        graph.sphere_query(probes[i], static_cast<float>(i));
        const std::vector<tvx::Vector3> path =
            graph.path_positions(probes[i], probes[i + 1], {probes[i + 1]});
        // Consecutive nodes of a path are linked.
        for (std::size_t k = 1; k + 2 < path.size(); ++k) {
            const std::int32_t from = graph.node_at(path[k]);
            const std::int32_t to = graph.node_at(path[k + 1]);
            if (from < 0 || to < 0)
                std::abort();
            const tvx::SearchGraph::Node& node = graph.nodes()[static_cast<std::size_t>(from)];
            bool linked = false;
            for (int l = 0; l < node.link_count; ++l)
                linked = linked || node.links[l] == to;
            if (!linked)
                std::abort();
        }
    }
    return 0;
}
