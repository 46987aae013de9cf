// Reading 10,000 small files through the virtual file system: packed in
// one bundle against loose in a disk folder. Both sets hold the same files
// at the same virtual paths; each iteration opens and reads all of them.
// Then the questions the script loader asks about each file (does it exist,
// its full path, its time, does the compiled file beside it exist, its
// bytes): one search per question against one search per file. The loose
// files are also set against plain POSIX calls (open, read, close) on the
// same files by their real names; the ratio (wall time, medians of
// interleaved repetitions) is printed at the end.
#include "utility/bundle_file_system.h"
#include "utility/bundle_format.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "bench/support/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

struct BenchData
{
    std::string disk_root;   // Data/Bench/Dxx/Fxxxx.txt loose
    std::string bundle_root; // bundles/bench.bundle only
    std::vector<std::string> paths;
    std::vector<std::string> host_paths; // the same files by their names on disk
    size_t total_bytes = 0;

    BenchData()
    {
        std::string pattern = (fs::temp_directory_path() / "pelm_vfs_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        disk_root = base + "/disk";
        bundle_root = base + "/packed";
        tvx::BundleWriter writer;
        for (int d = 0; d < kDirs; ++d) {
            std::string dir = "Data/Bench/D" + std::to_string(d);
            fs::create_directories(disk_root + "/" + dir);
            for (int f = 0; f < kFilesPerDir; ++f) {
                std::string name = "F" + std::to_string(d * kFilesPerDir + f) + ".txt";
                std::string content(200 + (d * 37 + f * 101) % 1800, char('a' + f % 26));
                std::ofstream(disk_root + "/" + dir + "/" + name, std::ios::binary) << content;
                host_paths.push_back(disk_root + "/" + dir + "/" + name);
                std::string virtual_path = "data\\bench\\d" + std::to_string(d) + "\\" + "f" +
                                           std::to_string(d * kFilesPerDir + f) + ".txt";
                writer.add_file(virtual_path, content);
                paths.push_back(virtual_path);
                total_bytes += content.size();
            }
        }
        fs::create_directories(bundle_root + "/bundles");
        std::string bundle = writer.build(2);
        std::ofstream(bundle_root + "/bundles/bench.bundle", std::ios::binary) << bundle;
    }

    ~BenchData()
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    std::string base;
};

BenchData& data()
{
    static BenchData instance;
    return instance;
}

size_t read_everything(tvx::VirtualFileSystem& vfs, const std::vector<std::string>& paths,
                       std::string& buffer)
{
    size_t bytes = 0;
    for (const std::string& path : paths) {
        tvx::Archive file = vfs.open(path, "r");
        if (!file.has_store())
            std::abort();
        buffer.resize(size_t(file.size()));
        file.checked_read(buffer.data(), uint32_t(buffer.size()));
        bytes += buffer.size();
    }
    return bytes;
}

void report(benchmark::State& state, size_t files, size_t bytes)
{
    state.counters["files/s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
}

void BM_ReadSmallFilesFromDiskFolder(benchmark::State& state)
{
    BenchData& d = data();
    tvx::VirtualFileSystem vfs;
    vfs.mount("/", new tvx::DiskFileSystemWithFileTree(d.disk_root), true);
    std::string buffer;
    size_t files = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes += read_everything(vfs, d.paths, buffer);
        files += d.paths.size();
    }
    report(state, files, bytes);
}

// The floor: each file opened, read whole and closed with POSIX calls.
void BM_ReadSmallFilesWithPosixCalls(benchmark::State& state)
{
    BenchData& d = data();
    std::string buffer(4096, '\0');
    size_t files = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& path : d.host_paths) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0)
                std::abort();
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            ::close(fd);
            if (n <= 0)
                std::abort();
            bytes += size_t(n);
        }
        files += d.host_paths.size();
    }
    report(state, files, bytes);
}

void BM_ReadSmallFilesFromBundle(benchmark::State& state)
{
    BenchData& d = data();
    tvx::VirtualFileSystem vfs;
    auto* disk = new tvx::DiskFileSystemWithFileTree(d.bundle_root);
    vfs.mount("/", disk, true);
    tvx::BundleFileSystem level(disk, &vfs);
    if (!level.open_level("bench"))
        std::abort();
    vfs.mount("/", &level, false);
    std::string buffer;
    size_t files = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes += read_everything(vfs, d.paths, buffer);
        files += d.paths.size();
    }
    report(state, files, bytes);
    vfs.clear_mounts();
}

// The loader's questions about a source file and the (missing) compiled file
// beside it, asked by path: every question searches the mounts again.
void BM_ScriptFileQuestionsByPath(benchmark::State& state)
{
    BenchData& d = data();
    tvx::VirtualFileSystem vfs;
    vfs.mount("/", new tvx::DiskFileSystemWithFileTree(d.disk_root), true);
    std::string buffer;
    size_t files = 0;
    for (auto _ : state) {
        for (const std::string& path : d.paths) {
            if (!vfs.exists(path))
                std::abort();
            const std::string compiled = vfs.full_path(path) + ".txe";
            if (vfs.exists(compiled))
                std::abort();
            benchmark::DoNotOptimize(vfs.file_time(path));
            tvx::Archive file = vfs.open(path, "r");
            buffer.resize(size_t(file.size()));
            file.checked_read(buffer.data(), uint32_t(buffer.size()));
        }
        files += d.paths.size();
    }
    state.counters["files/s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
}

// The same questions answered from one search per file.
void BM_ScriptFileQuestionsFoundOnce(benchmark::State& state)
{
    BenchData& d = data();
    tvx::VirtualFileSystem vfs;
    vfs.mount("/", new tvx::DiskFileSystemWithFileTree(d.disk_root), true);
    std::string buffer;
    size_t files = 0;
    for (auto _ : state) {
        for (const std::string& path : d.paths) {
            const tvx::VirtualFileSystem::FoundFile source = vfs.find(path);
            if (!source.found())
                std::abort();
            if (vfs.find(source.full_path() + ".txe").found())
                std::abort();
            benchmark::DoNotOptimize(source.time());
            tvx::Archive file = vfs.open(source, "r");
            buffer.resize(size_t(file.size()));
            file.checked_read(buffer.data(), uint32_t(buffer.size()));
        }
        files += d.paths.size();
    }
    state.counters["files/s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadSmallFilesFromDiskFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSmallFilesWithPosixCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSmallFilesFromBundle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptFileQuestionsByPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptFileQuestionsFoundOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

class VfsRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    // Other threads (the driver's, the mixer's) and the disk count.
    VfsRatioReporter() : TimeKeepingReporter(Clock::wall) {}
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("loose files / POSIX open-read-close", "BM_ReadSmallFilesFromDiskFolder/real_time",
                    "BM_ReadSmallFilesWithPosixCalls/real_time");
        print_ratio("bundle / POSIX open-read-close", "BM_ReadSmallFilesFromBundle/real_time",
                    "BM_ReadSmallFilesWithPosixCalls/real_time");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    data();
    VfsRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
