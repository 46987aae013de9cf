// Starting the texture database with 10,000 texture names in 100 texture
// sets: from its cache file against scanning the folder tree and parsing
// the definition files. Each iteration builds a new database, scopes every
// set and looks every name up (the names asked for in mixed case, as
// content names them), which makes a texture for each; a second pair
// measures the build alone. The ratios (CPU time, medians of interleaved
// repetitions) are printed at the end.
//
// The start from the cache is also set against the plain limit of the same
// work: reading the same cache file whole into memory, filing the same
// 10,000 names in a hash map (lower-cased, as the database matches them)
// and looking every name up in its mixed case, making an object for each.
// Before the runs both are checked to find every name (the runs fail
// otherwise).
#include "bench/support/ratio_reporter.h"
#include "render_setup/texture_db.h"
#include "scene/texture.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <benchmark/benchmark.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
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

const std::string& texture_db_difference();

void run_texture_db_start(benchmark::State& state, bool from_cache, bool look_up)
{
    if (!texture_db_difference().empty()) {
        state.SkipWithError(texture_db_difference().c_str());
        return;
    }
    TextureDbBenchData& d = texture_db_data();
    tvx::VirtualFileSystem vfs;
    vfs.mount("", new tvx::DiskFileSystem(d.base), true);
    tvx::TextureDBSettings settings;
    settings.static_scope_file = "data/all.xml";
    settings.files = &vfs;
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

// The plain side's texture: its name and set.
struct PlainTexture
{
    std::string name;
    int set = 0;
};

std::string texture_db_lower(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Reads the cache file whole, files every name (lower-cased) and looks each
// up in its mixed case, making a texture for it: the names found, or -1
// when the file cannot be read.
long texture_db_plain_start(const std::string& cache_path, const std::vector<std::string>& names)
{
    std::FILE* file = std::fopen(cache_path.c_str(), "rb");
    if (file == nullptr)
        return -1;
    std::vector<char> bytes;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    benchmark::DoNotOptimize(bytes.data());
    std::unordered_map<std::string, int> sets;
    sets.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        sets.emplace(texture_db_lower(names[i]), static_cast<int>(i) / kTextureDbEntries);
    std::vector<std::unique_ptr<PlainTexture>> textures;
    for (const std::string& name : names) {
        const auto found = sets.find(texture_db_lower(name));
        if (found != sets.end())
            textures.push_back(std::make_unique<PlainTexture>(PlainTexture{name, found->second}));
    }
    return static_cast<long>(textures.size());
}

// The names as texts, and the cache file (written once).
struct TextureDbPlainData
{
    std::vector<std::string> names;
    std::string cache_path;
};

const TextureDbPlainData& texture_db_plain_data()
{
    static const TextureDbPlainData data = [] {
        TextureDbBenchData& d = texture_db_data();
        TextureDbPlainData made;
        for (int s = 0; s < kTextureDbSets; ++s)
            for (int e = 0; e < kTextureDbEntries; ++e)
                made.names.push_back("Surface_" + std::to_string(s) + "_" + std::to_string(e));
        made.cache_path = d.base + "/data/textures/texture_db.bin";
        return made;
    }();
    return data;
}

// Empty when the database from its cache and the plain side both find
// every name (checked once); otherwise what went wrong.
const std::string& texture_db_difference()
{
    static const std::string difference = []() -> std::string {
        TextureDbBenchData& d = texture_db_data();
        tvx::VirtualFileSystem vfs;
        vfs.mount("", new tvx::DiskFileSystem(d.base), true);
        tvx::TextureDBSettings settings;
        settings.static_scope_file = "data/all.xml";
        settings.files = &vfs;
        settings.compile_texture_db = true;
        {
            tvx::TextureDB first(settings);
            first.build("\\data\\textures\\");
        }
        tvx::TextureDB db(settings);
        db.build("\\data\\textures\\");
        if (!db.built_from_cache)
            return "the database was not built from its cache";
        long engine = 0;
        for (tvx::script::idstring name : d.names)
            engine += db.find_texture(name, 0, false) != nullptr;
        const TextureDbPlainData& plain = texture_db_plain_data();
        const long found = texture_db_plain_start(plain.cache_path, plain.names);
        if (found < 0)
            return "the cache file " + plain.cache_path + " cannot be read";
        if (engine != found || found != static_cast<long>(d.names.size()))
            return "the database finds " + std::to_string(engine) + " names, the plain side " +
                   std::to_string(found) + ", of " + std::to_string(d.names.size());
        std::printf("both sides find all %ld names\n", found);
        return {};
    }();
    return difference;
}

void BM_PlainCacheReadAndHashLookUp(benchmark::State& state)
{
    if (!texture_db_difference().empty()) {
        state.SkipWithError(texture_db_difference().c_str());
        return;
    }
    const TextureDbPlainData& plain = texture_db_plain_data();
    {
        // The cache file, which a run by parsing removes.
        TextureDbBenchData& d = texture_db_data();
        tvx::VirtualFileSystem vfs;
        vfs.mount("", new tvx::DiskFileSystem(d.base), true);
        tvx::TextureDBSettings settings;
        settings.static_scope_file = "data/all.xml";
        settings.files = &vfs;
        settings.compile_texture_db = true;
        tvx::TextureDB first(settings);
        first.build("\\data\\textures\\");
    }
    for (auto _ : state) {
        const long found = texture_db_plain_start(plain.cache_path, plain.names);
        if (found != static_cast<long>(plain.names.size())) {
            state.SkipWithError("the plain side did not find every name");
            break;
        }
    }
    state.counters["names/s"] =
        benchmark::Counter(double(plain.names.size() * state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TextureDbStartFromCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCacheReadAndHashLookUp)->Unit(benchmark::kMillisecond);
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
        print_ratio_with_noise(
            "texture database start from its cache / plain file read and hash map look-ups",
            "BM_TextureDbStartFromCache", "BM_PlainCacheReadAndHashLookUp");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    texture_db_data();
    texture_db_difference();
    TextureDbRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
