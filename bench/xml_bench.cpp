// XML definition files: a generated file of a few megabytes parsed from its
// text by the engine's parser, loaded from its binary parse cache, and parsed
// by pugixml for comparison. The in-memory runs measure the parsers alone;
// the "Load" runs go through the virtual file system and the disk (the text
// parse of a file, the cached load of the same file). The last lines printed
// give the ratios (of CPU times, which a busy machine disturbs less), from
// the medians of thirty short interleaved repetitions of each side.
//
// Every parse is checked (outside the timed part) to have built the same
// count of elements and attributes on both sides; pugixml parses the text in
// place, as the engine's parser reads it without a copy. Every side reads
// its input from a buffer filled just before its timed part (in-place parsing
// writes into it), so that all of them start with the input equally warm.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/support/ratio_reporter.h"
#include "platform/system/c_heap.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

namespace
{

namespace fs = std::filesystem;

// A unit database of about 4 MB: attributes, nested elements, text with an
// entity, comments and a macro.
const std::string& definition_text()
{
    static const std::string text = [] {
        std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<units version=\"3\">\n"
                        "  <xdefine name=\"default_scale\" value=\"1.0 1.0 1.0\"/>\n";
        for (int i = 0; i < 12000; ++i) {
            const std::string n = std::to_string(i);
            t += "  <!-- unit " + n + " -->\n";
            t += "  <unit name=\"unit_" + n + "\" type=\"" + (i % 3 ? "infantry" : "vehicle") +
                 "\" speed=\"" + std::to_string(1.0 + (i % 17) * 0.25) + "\" health=\"" + std::to_string(100 + i % 50) +
                 "\">\n";
            t += "    <weapon name=\"rifle_" + std::to_string(i % 7) + "\" damage=\"12.5\" range=\"40\" reload=\"1.5\"/>\n";
            t += "    <weapon name=\"grenade\" damage=\"80\" range=\"15\" reload=\"6\"/>\n";
            t += "    <model file=\"data\\models\\unit_" + n + ".tarvex\" scale=\"1.0 1.0 1.0\" lod=\"0 40 120\"/>\n";
            t += "    <sound event=\"select\" file=\"data\\sound\\unit_select_" + std::to_string(i % 5) + ".wav\"/>\n";
            t += "    <description>Unit number " + n + " &amp; its squad, ready for orders.</description>\n";
            t += "  </unit>\n";
        }
        t += "</units>\n";
        return t;
    }();
    return text;
}

tvx::Archive memory_archive(const std::string& name, const std::string& bytes)
{
    return tvx::Archive(name, new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0,
                        static_cast<std::int64_t>(bytes.size()), false);
}

const std::string& cache_bytes()
{
    static const std::string bytes = [] {
        tvx::XMLDocument doc;
        tvx::Archive in = memory_archive("units.xml", definition_text());
        if (!doc.parse(in))
            std::abort();
        tvx::Archive out("units.xml.bin", new tvx::MemoryDataStore, 0, 0, true);
        doc.write_cache(out);
        const auto* store = static_cast<const tvx::MemoryDataStore*>(out.store());
        return std::string(reinterpret_cast<const char*>(store->data()), store->size());
    }();
    return bytes;
}

// Elements (macro definitions included, which pugixml sees as elements) and
// attributes of a tree. The attributes of macro definitions are left out: a
// definition read from the cache keeps its macro, not its attributes.
struct TreeCounts
{
    long elements = 0;
    long attributes = 0;
    bool operator==(const TreeCounts&) const = default;
};

void count_tree(const tvx::XMLNode& node, TreeCounts& counts)
{
    if (node.node_type() == tvx::XMLNode::text_node)
        return;
    ++counts.elements;
    if (node.node_type() == tvx::XMLNode::element)
        counts.attributes += static_cast<long>(node.parameters().size());
    for (int i = 0; i < node.num_children(); ++i)
        count_tree(*node.child(i), counts);
}

void count_tree(const pugi::xml_node& node, TreeCounts& counts)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        ++counts.elements;
        if (std::strcmp(child.name(), "xdefine") != 0)
            for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute())
                ++counts.attributes;
        count_tree(child, counts);
    }
}

// What every parse of the definition file must build: 6 elements per unit,
// the root and the macro definition; 4 + 4 + 4 + 3 + 2 attributes per unit
// and the root's one.
TreeCounts expected_counts()
{
    return TreeCounts{12000L * 6 + 2, 12000L * 17 + 1};
}

// False (the run marked failed) when a parse built other counts.
bool check_counts(benchmark::State& state, const TreeCounts& counts)
{
    if (counts == expected_counts())
        return true;
    state.SkipWithError(("built " + std::to_string(counts.elements) + " elements and " +
                         std::to_string(counts.attributes) + " attributes")
                            .c_str());
    return false;
}

void BM_ParseText(benchmark::State& state)
{
    const std::string& text = definition_text();
    std::string buffer = text;
    for (auto _ : state) {
        state.PauseTiming();
        buffer.assign(text);
        state.ResumeTiming();
        tvx::XMLDocument doc;
        tvx::Archive in = memory_archive("units.xml", buffer);
        benchmark::DoNotOptimize(doc.parse(in));
        state.PauseTiming();
        TreeCounts counts;
        count_tree(doc, counts);
        if (!check_counts(state, counts))
            break;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadCache(benchmark::State& state)
{
    const std::string& bytes = cache_bytes();
    std::string buffer = bytes;
    for (auto _ : state) {
        state.PauseTiming();
        buffer.assign(bytes);
        state.ResumeTiming();
        tvx::XMLDocument doc;
        tvx::Archive in = memory_archive("units.xml.bin", buffer);
        benchmark::DoNotOptimize(doc.read_cache(in));
        state.PauseTiming();
        TreeCounts counts;
        count_tree(doc, counts);
        if (!check_counts(state, counts))
            break;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * definition_text().size()));
}

void BM_Pugixml(benchmark::State& state)
{
    const std::string& text = definition_text();
    std::string buffer = text;
    for (auto _ : state) {
        state.PauseTiming();
        buffer.assign(text);
        state.ResumeTiming();
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer_inplace(buffer.data(), buffer.size()));
        state.PauseTiming();
        TreeCounts counts;
        count_tree(doc, counts);
        if (!check_counts(state, counts))
            break;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Loads through the virtual file system from a temporary folder.
struct DiskFixture
{
    fs::path root;
    std::unique_ptr<tvx::VirtualFileSystem> vfs;

    DiskFixture()
    {
        root = fs::temp_directory_path() / ("pelm_xml_bench_" + std::to_string(::getpid()));
        fs::create_directories(root);
        std::ofstream(root / "units.xml", std::ios::binary) << definition_text();
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        vfs->mount("", new tvx::DiskFileSystem(root.string()), true);
    }
    ~DiskFixture()
    {
        vfs.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_LoadText(benchmark::State& state)
{
    DiskFixture disk;
    tvx::XMLDocument::write_cache_enabled = false;
    for (auto _ : state) {
        tvx::XMLDocument doc;
        benchmark::DoNotOptimize(doc.load("units.xml"));
    }
}

void BM_LoadCached(benchmark::State& state)
{
    DiskFixture disk;
    tvx::XMLDocument::write_cache_enabled = true;
    {
        tvx::XMLDocument first;
        first.load("units.xml");
    }
    tvx::XMLDocument::write_cache_enabled = false;
    // The cache must be newer than the text.
    fs::last_write_time(disk.root / "units.xml", fs::file_time_type::clock::now() - std::chrono::hours(1));
    for (auto _ : state) {
        tvx::XMLDocument doc;
        benchmark::DoNotOptimize(doc.load("units.xml"));
    }
}

BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCached)->Unit(benchmark::kMillisecond);

class RatioReporter : public bench_support::TimeKeepingReporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("definition file: %zu bytes, cache: %zu bytes\n", definition_text().size(), cache_bytes().size());
        print_ratio("text parse / cached read (in memory)", "BM_ParseText", "BM_ReadCache");
        print_ratio("text load / cached load (disk)", "BM_LoadText", "BM_LoadCached");
        print_ratio("engine text parse / pugixml", "BM_ParseText", "BM_Pugixml");
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Thirty short repetitions of each side, interleaved: the parses take a
    // few milliseconds, and on a shared machine the speed of a core changes
    // from one second to the next, more often than five long repetitions
    // would follow.
    if (!bench_support::initialize_comparison(argc, argv,
                                              {"--benchmark_repetitions=30", "--benchmark_min_time=0.05"}))
        return 1;
    plat::keep_large_blocks_in_c_heap(); // as the executable starts
    definition_text();
    cache_bytes();
    RatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
