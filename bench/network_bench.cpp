// Bit packing and save games.
//
// BM_BitPacker32 writes 100 MB as 32-bit fields through the bit writer and
// reads them back through the bit reader; BM_BitPacker13 does the same with
// 13-bit fields that straddle bytes (as quantised values do); BM_Memcpy
// copies the same 100 MB out and back with memcpy, the floor any packer is
// measured against. Each run checks that what was read equals what was
// written.
//
// BM_SaveWorld and BM_LoadWorld save a World of 1,000 synchronised units
// (with a keyed store each) into memory and apply such a save back (remove
// the units, spawn the saved ones); their counters give the time per unit.
// A load is checked to give back 1,000 units.
//
// The closing lines give the ratios of the packer to memcpy.
#include "bench/support/ratio_reporter.h"
#include "save/save_game.h"
#include "serialization/bit_packer.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

constexpr std::int32_t packed_bytes = 100 * 1000 * 1000;

// One static buffer serves both the packers and memcpy, so they work on the same memory. It is
// created before the timed loops.
std::vector<std::uint8_t>& packed_buffer()
{
    static std::vector<std::uint8_t> buffer(static_cast<std::size_t>(packed_bytes) + 8);
    return buffer;
}

// Compares sums modulo 2^32 of the fields written and read, which avoids keeping a second array of
// expected values inside the timed loop.
void run_packer(benchmark::State& state, std::int32_t width)
{
    std::vector<std::uint8_t>& buffer = packed_buffer();
    // Rounds down to whole fields: width 32 gives 25,000,000, and width 13 gives 61,538,461, which
    // fill 799,999,993 of the 800,000,000 bits.
    const std::int64_t fields = static_cast<std::int64_t>(packed_bytes) * 8 / width;
    // Shifting a 32-bit value by 32 is undefined, so the full width has its own case. Width 13
    // gives 0x1FFF.
    const std::uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
    for (auto _ : state) {
        tvx::BitWriter writer(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        std::uint32_t value = 0x9E3779B9u;
        std::uint32_t written = 0;
        for (std::int64_t i = 0; i < fields; ++i) {
            // Unsigned arithmetic wraps by definition, and the start value is reset in each
            // iteration, so the sequence repeats exactly. The writer receives the whole value,
            // while the sum takes just the low bits that can come back.
            value = value * 1664525u + 1013904223u;
            writer.write_bits(static_cast<std::int32_t>(value), width);
            written += value & mask;
        }
        tvx::BitReader reader(buffer.data(), writer.bytes_used());
        std::uint32_t read = 0;
        for (std::int64_t i = 0; i < fields; ++i)
            read += reader.read_bits(width);
        if (read != written) {
            state.SkipWithError("the bits read differ from the bits written");
            break;
        }
        benchmark::DoNotOptimize(read);
    }
    // Doubled because the data goes out and comes back.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packed_bytes) * 2);
}

void BM_BitPacker32(benchmark::State& state)
{
    run_packer(state, 32);
}
// The fixed iteration count becomes part of the reported name, as "/iterations:3", which
// NetworkRatioReporter uses; change both together.
BENCHMARK(BM_BitPacker32)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BitPacker13(benchmark::State& state)
{
    run_packer(state, 13);
}
BENCHMARK(BM_BitPacker13)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Memcpy(benchmark::State& state)
{
    std::vector<std::uint8_t> source(static_cast<std::size_t>(packed_bytes));
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(i * 131u);
    std::vector<std::uint8_t>& buffer = packed_buffer();
    std::vector<std::uint8_t> back(source.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), source.data(), source.size());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop or merge the
        // two copies.
        benchmark::ClobberMemory();
        std::memcpy(back.data(), buffer.data(), source.size());
        benchmark::ClobberMemory();
        // Looks at the middle and last byte alone, to keep the check's cost negligible beside the
        // copies.
        if (back[source.size() / 2] != source[source.size() / 2] || back.back() != source.back()) {
            state.SkipWithError("the bytes copied back differ");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packed_bytes) * 2);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Iterations(3);

// A World of synchronised units of one type, on a unit database read from
// a temporary folder.
struct SaveBenchWorld
{
    static constexpr int units = 1000;

    // The files are written before the file system is mounted and the database created from them.
    // The process id in the folder name keeps simultaneous runs apart.
    SaveBenchWorld()
    {
        root = std::filesystem::temp_directory_path() / ("pelm_network_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "units");
        std::filesystem::create_directories(root / "models");
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before anything reads it.
        std::ofstream(root / "models" / "box.xml") << "<model/>";
        std::ofstream(root / "units" / "u_crate.xml")
            << "<unit name='crate' slot='2'><model file='models\\box.xml'/><network sync='spawn'/></unit>";
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        vfs->mount("", new tvx::DiskFileSystem(root.string()), true);
        database.create("units");
        world = std::make_unique<tvx::World>("", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_unit_database(&database);
        // Lays the units out in rows of 40, 50 apart: unit 85 stands at (5 * 50, 2 * 50) = (250,
        // 100).
        for (int i = 0; i < units; ++i)
            world->spawn_unit(tvx::script::idstring("crate"),
                              {static_cast<float>(i % 40) * 50.0f, static_cast<float>(i / 40) * 50.0f, 0.0f},
                              {}, {});
        world->update_unit_manager();
        Save::Services services;
        // The callback captures this and looks the world up when called, so the object must stay
        // at its address while save exists.
        services.world = [this] { return world.get(); };
        save = std::make_unique<tvx::Save>(services);
    }
    // Save goes first because its callback reaches the world, then the world, which was given the
    // database's address; the database itself is destroyed after this body. The folder is removed
    // last, with an error code so that a failure does not throw from the destructor.
    ~SaveBenchWorld()
    {
        save.reset();
        world.reset();
        vfs.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // The bytes are copied into the returned vector before the archive is destroyed, so the raw
    // store pointer is not used after that.
    std::vector<std::uint8_t> body()
    {
        auto* store = new tvx::MemoryDataStore();
        tvx::Archive out("bench.sav", store, 0, 0, true);
        save->write_body(out);
        return std::vector<std::uint8_t>(store->data(), store->data() + store->size());
    }

    using Save = tvx::Save;
    std::filesystem::path root;
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
    tvx::UnitDatabase database;
    std::unique_ptr<tvx::World> world;
    std::unique_ptr<tvx::Save> save;
};

void BM_SaveWorld(benchmark::State& state)
{
    SaveBenchWorld bench;
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = bench.body().size();
    // A rate, inverted, gives seconds per unit: 10 iterations over 1,000 units in 0.2 s are 50,000
    // units per second, shown as 20 microseconds.
    state.counters["per_unit"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * SaveBenchWorld::units,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_unit"] = static_cast<double>(bytes) / SaveBenchWorld::units;
}
BENCHMARK(BM_SaveWorld)->Unit(benchmark::kMillisecond);

// Applies one save repeatedly to the world it came from. The saved bytes must outlive the loop,
// since each archive's store is given a pointer to them.
void BM_LoadWorld(benchmark::State& state)
{
    SaveBenchWorld bench;
    const std::vector<std::uint8_t> saved = bench.body();
    for (auto _ : state) {
        tvx::Archive in("bench.sav",
                        new tvx::ConstMemoryDataStore(saved.data(), static_cast<std::uint32_t>(saved.size())),
                        0, static_cast<std::int64_t>(saved.size()), false);
        bench.save->read_body(in);
        bench.world->update_unit_manager();
    }
    // Checked once, outside the timing. Units left over from an earlier load would push the count
    // above 1,000, and lost ones would bring it below.
    if (bench.world->unit_manager().collect_units(tvx::UnitManager::all_slots).size() !=
        SaveBenchWorld::units)
        state.SkipWithError("a load did not give back the saved units");
    state.counters["per_unit"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * SaveBenchWorld::units,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadWorld)->Unit(benchmark::kMillisecond);

class NetworkRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // The names carry the "/iterations:3" suffix that the fixed iteration count adds at
        // registration.
        print_ratio("bit packer 32-bit fields / memcpy (100 MB out and back)", "BM_BitPacker32/iterations:3",
                    "BM_Memcpy/iterations:3");
        print_ratio("bit packer 13-bit fields / memcpy (100 MB out and back)", "BM_BitPacker13/iterations:3",
                    "BM_Memcpy/iterations:3");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    NetworkRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
