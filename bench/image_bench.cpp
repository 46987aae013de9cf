// Decoding a 2048 x 2048 DXT5 DDS file and a 2048 x 2048 32-bit Targa file
// (rows bottom-up, as most tools write them) into A8R8G8B8 pixels, read from
// a file each time, against SDL2_image loading the same Targa file into a
// surface. The DDS decode is set against libsquish's DXT5 decoder reading
// the same file (left out when libsquish-dev is missing). The Targa load is
// also set against the least a reader can do: the file read whole with POSIX
// calls and its rows flipped into the pixels. The ratios (CPU time, medians
// of interleaved repetitions) are printed at the end; below 1 the engine is
// faster.
#include "bench/support/ratio_reporter.h"
#include "platform/system/c_heap.h"
#include "render/image/pixel_format.h"
#include "scene/dds_image.h"
#include "scene/targa_image.h"
#include "utility/disk_file_system.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(PELM_BENCH_SQUISH)
#include <squish.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t side = 2048;

struct Files
{
    Files()
    {
        char pattern[] = "/tmp/pelm_image_bench_XXXXXX";
        root = mkdtemp(pattern);
        std::uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 214013u + 2531011u;
            return seed >> 8;
        };
        // Targa: 18-byte header, bottom-up rows of B, G, R, A.
        std::vector<std::uint8_t> targa(18 + std::size_t(side) * side * 4);
        targa[2] = 2;
        targa[12] = side & 0xFF;
        targa[13] = side >> 8;
        targa[14] = side & 0xFF;
        targa[15] = side >> 8;
        targa[16] = 32;
        targa[17] = 0x08;
        for (std::size_t i = 18; i < targa.size(); i += 4) {
            const std::uint32_t v = next();
            std::memcpy(&targa[i], &v, 4);
        }
        std::ofstream(root / "image.tga", std::ios::binary)
            .write(reinterpret_cast<const char*>(targa.data()), std::streamsize(targa.size()));
        // DDS: DXT5, one level.
        std::vector<std::uint32_t> header(32, 0);
        header[0] = 0x20534444; // "DDS "
        header[1] = 124;
        header[2] = 0x1007;
        header[3] = side;
        header[4] = side;
        header[7] = 1;
        header[19] = 32;
        header[20] = 4;
        header[21] = 0x35545844; // "DXT5"
        header[27] = 0x1000;
        std::vector<std::uint8_t> dds(128 + std::size_t(side / 4) * (side / 4) * 16);
        std::memcpy(dds.data(), header.data(), 128);
        for (std::size_t i = 128; i < dds.size(); i += 4) {
            const std::uint32_t v = next();
            std::memcpy(&dds[i], &v, 4);
        }
        std::ofstream(root / "image.dds", std::ios::binary)
            .write(reinterpret_cast<const char*>(dds.data()), std::streamsize(dds.size()));
        files = std::make_unique<tvx::DiskFileSystem>(root.string());
    }
    ~Files() { std::filesystem::remove_all(root); }

    std::filesystem::path root;
    std::unique_ptr<tvx::DiskFileSystem> files;
};

Files& files()
{
    static Files f;
    return f;
}

template <class Parser> void decode(benchmark::State& state, const char* name)
{
    std::vector<std::uint32_t> pixels(std::size_t(side) * side);
    for (auto _ : state) {
        Parser parser;
        parser.path = name;
        parser.file_system = files().files.get();
        parser.parse();
        parser.read_level(pixels.data(), nullptr, {tvx::pixel_formats::a8r8g8b8, side, side});
        parser.finish();
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * side * side);
}

void BM_EngineTarga(benchmark::State& state)
{
    decode<tvx::TargaImageParser>(state, "image.tga");
}

void BM_EngineDxt5(benchmark::State& state)
{
    decode<tvx::DDSImageParser>(state, "image.dds");
}

// The floor of a Targa load: open, one read of the whole file, close, and
// the bottom-up rows copied top first into the pixels.
void BM_PlainTargaReadAndFlip(benchmark::State& state)
{
    const std::string path = (files().root / "image.tga").string();
    const std::size_t row = std::size_t(side) * 4;
    std::vector<std::uint8_t> file(18 + row * side);
    std::vector<std::uint32_t> pixels(std::size_t(side) * side);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("cannot open image.tga");
            break;
        }
        std::size_t got = 0;
        while (got < file.size()) {
            const ssize_t n = ::read(fd, file.data() + got, file.size() - got);
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        ::close(fd);
        if (got != file.size()) {
            state.SkipWithError("short read of image.tga");
            break;
        }
        auto* out = reinterpret_cast<std::uint8_t*>(pixels.data());
        for (std::size_t y = 0; y < side; ++y)
            std::memcpy(out + y * row, file.data() + 18 + (side - 1 - y) * row, row);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * side * side);
}

void BM_SdlImageTarga(benchmark::State& state)
{
    const std::string path = (files().root / "image.tga").string();
    for (auto _ : state) {
        SDL_Surface* surface = IMG_Load(path.c_str());
        if (surface == nullptr) {
            state.SkipWithError(IMG_GetError());
            break;
        }
        benchmark::DoNotOptimize(surface->pixels);
        SDL_FreeSurface(surface);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * side * side);
}

#if defined(PELM_BENCH_SQUISH)
// libsquish's DXT5 decoder: the file read whole, its blocks decoded into
// 8-bit RGBA pixels (the decoder's own order; the engine's output is
// A8R8G8B8).
void BM_SquishDxt5(benchmark::State& state)
{
    const std::string path = (files().root / "image.dds").string();
    std::vector<std::uint8_t> pixels(std::size_t(side) * side * 4);
    std::vector<std::uint8_t> bytes;
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            state.SkipWithError("cannot open image.dds");
            break;
        }
        bytes.resize(128 + std::size_t(side / 4) * (side / 4) * 16);
        const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        if (read != bytes.size()) {
            state.SkipWithError("image.dds is short");
            break;
        }
        squish::DecompressImage(pixels.data(), int(side), int(side), bytes.data() + 128, squish::kDxt5);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * side * side);
}
#endif

BENCHMARK(BM_EngineTarga)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTargaReadAndFlip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdlImageTarga)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineDxt5)->Unit(benchmark::kMillisecond);
#if defined(PELM_BENCH_SQUISH)
BENCHMARK(BM_SquishDxt5)->Unit(benchmark::kMillisecond);
#endif

class RatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("engine Targa / SDL2_image Targa", "BM_EngineTarga", "BM_SdlImageTarga");
        print_ratio("engine Targa / plain read and flip", "BM_EngineTarga", "BM_PlainTargaReadAndFlip");
#if defined(PELM_BENCH_SQUISH)
        print_ratio("engine DXT5 DDS / libsquish DXT5", "BM_EngineDxt5", "BM_SquishDxt5");
#else
        std::printf("engine DXT5 DDS: no ratio (libsquish-dev was not found at configure time)\n");
#endif
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    plat::keep_large_blocks_in_c_heap(); // as the executable starts
    IMG_Init(0);
    files();
    RatioReporter reporter;
    bench_support::run_and_shut_down(reporter);
    IMG_Quit();
    return 0;
}
