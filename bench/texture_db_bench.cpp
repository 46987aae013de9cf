// Starting the texture database with 10,000 texture names in 100 texture
// sets: from its cache file against scanning the folder tree and parsing
// the definition files. Each iteration builds a new database, scopes every
// set and looks every name up (the names asked for in mixed case, as
// content names them), which makes a texture for each; a second pair
// measures the build alone. The ratios (CPU time, medians of interleaved
// repetitions) are printed at the end.
#include "bench/support/ratio_reporter.h"
#include "render_setup/texture_db.h"
#include "scene/texture.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kTextureDbSets = 100;
constexpr int kTextureDbEntries = 100;

struct TextureDbBenchData
{
    std::string base;
    std::vector<tvx::script::idstring> names;

    TextureDbBenchData()
    {
        std::string pattern = (fs::temp_directory_path() / "pelm_texture_db_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        for (int s = 0; s < kTextureDbSets; ++s) {
            const std::string set = "level" + std::to_string(s / 10) + "/set" + std::to_string(s);
            fs::create_directories(base + "/data/textures/" + set);
            std::ofstream file(base + "/data/textures/" + set + "/tdb_texture_set.xml");
            file << "<texture_set name=\"" << set << "\">\n";
            for (int e = 0; e < kTextureDbEntries; ++e) {
                const std::string name = "Surface_" + std::to_string(s) + "_" + std::to_string(e);
                file << "  <texture name=\"" << name << "\" category=\"group" << e % 4 << "\"/>\n";
                names.emplace_back(name);
            }
            file << "</texture_set>\n";
        }
        std::ofstream(base + "/data/all.xml") << "<scope><texture_set/></scope>\n";
    }

    ~TextureDbBenchData()
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

TextureDbBenchData& texture_db_data()
{
    static TextureDbBenchData instance;
    return instance;
}

void run_texture_db_start(benchmark::State& state, bool from_cache, bool look_up)
{
    TextureDbBenchData& d = texture_db_data();
    tvx::VirtualFileSystem vfs;
    vfs.mount("", new tvx::DiskFileSystem(d.base), true);
    tvx::TextureDBSettings settings;
    settings.static_scope_file = "data/all.xml";
    settings.compile_texture_db = from_cache;
    {
        // Writes the cache, or removes it so that every start scans.
        tvx::TextureDB first(settings);
        first.build("\\data\\textures\\");
        if (!from_cache)
            fs::remove(d.base + "/data/textures/texture_db.bin");
    }
    for (auto _ : state) {
        tvx::TextureDB db(settings);
        db.build("\\data\\textures\\");
        if (db.built_from_cache != from_cache)
            state.SkipWithError("the database was not built the way measured");
        if (!look_up) {
            benchmark::DoNotOptimize(db.sets.size());
            continue;
        }
        std::size_t found = 0;
        for (tvx::script::idstring name : d.names)
            found += db.find_texture(name, 0, false) != nullptr;
        if (found != d.names.size())
            state.SkipWithError("a texture name was not found");
        benchmark::DoNotOptimize(found);
    }
    state.counters["names/s"] =
        benchmark::Counter(double(d.names.size() * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TextureDbStartFromCache(benchmark::State& state)
{
    run_texture_db_start(state, true, true);
}

void BM_TextureDbStartByParsing(benchmark::State& state)
{
    run_texture_db_start(state, false, true);
}

// The build alone: what the cache saves before any texture is made.
void BM_TextureDbBuildFromCache(benchmark::State& state)
{
    run_texture_db_start(state, true, false);
}

void BM_TextureDbBuildByParsing(benchmark::State& state)
{
    run_texture_db_start(state, false, false);
}

BENCHMARK(BM_TextureDbStartFromCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextureDbStartByParsing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextureDbBuildFromCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextureDbBuildByParsing)->Unit(benchmark::kMillisecond);

class TextureDbRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("texture database start, cache / parsing definition files",
                               "BM_TextureDbStartFromCache", "BM_TextureDbStartByParsing");
        print_ratio_with_noise("texture database build alone, cache / parsing definition files",
                               "BM_TextureDbBuildFromCache", "BM_TextureDbBuildByParsing");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    texture_db_data();
    TextureDbRatioReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
