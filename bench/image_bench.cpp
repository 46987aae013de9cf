// Decoding a 2048 x 2048 DXT5 DDS file and a 2048 x 2048 32-bit Targa file
// (rows bottom-up, as most tools write them) into A8R8G8B8 pixels, read from
// a file each time, against SDL2_image loading the same Targa file into a
// surface. SDL2_image makes a new surface for every load, so the engine's
// side of that comparison decodes into a new pixel block from the C heap
// each time too (its other runs reuse one). The DDS decode is set against
// libsquish's DXT5 decoder reading the same file (left out when libsquish-dev
// is missing; its pixels may differ from the engine's by one step of
// rounding, no more). The Targa load is also set against the least a reader
// can do: the file read with POSIX calls in runs of rows of the engine's run
// size (256 KB), each run's rows flipped into the pixels as it arrives. Before
// the runs, each side's pixels are checked against the engine's (the run fails
// when they differ). The ratios (CPU time, medians of interleaved
// repetitions) are printed at the end; below 1 the engine is faster.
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

#include <algorithm>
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

template <class Parser> void decode_into(std::uint32_t* pixels, const char* name)
{
    Parser parser;
    parser.path = name;
    parser.file_system = files().files.get();
    parser.parse();
    parser.read_level(pixels, nullptr, {tvx::pixel_formats::a8r8g8b8, side, side});
    parser.finish();
}

template <class Parser> void decode(benchmark::State& state, const char* name)
{
    std::vector<std::uint32_t> pixels(std::size_t(side) * side);
    for (auto _ : state) {
        decode_into<Parser>(pixels.data(), name);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * side * side);
}

// The engine's Targa pixels, A8R8G8B8 top row first: what every Targa side
// must produce.
const std::vector<std::uint32_t>& engine_targa_pixels()
{
    static const std::vector<std::uint32_t> pixels = [] {
        std::vector<std::uint32_t> p(std::size_t(side) * side);
        decode_into<tvx::TargaImageParser>(p.data(), "image.tga");
        return p;
    }();
    return pixels;
}

// False (the run marked failed) when pixels differ from the engine's.
bool same_as_engine_targa(benchmark::State& state, const void* pixels, std::size_t pitch)
{
    const std::vector<std::uint32_t>& expected = engine_targa_pixels();
    const std::size_t row = std::size_t(side) * 4;
    for (std::size_t y = 0; y < side; ++y)
        if (std::memcmp(static_cast<const std::uint8_t*>(pixels) + y * pitch, expected.data() + y * side,
                        row) != 0) {
            state.SkipWithError(("pixels differ from the engine's in row " + std::to_string(y)).c_str());
            return false;
        }
    return true;
}

void BM_EngineTarga(benchmark::State& state)
{
    decode<tvx::TargaImageParser>(state, "image.tga");
}

// As SDL2_image does: a new pixel block for every load.
void BM_EngineTargaNewPixels(benchmark::State& state)
{
    const std::size_t bytes = std::size_t(side) * side * 4;
    for (auto _ : state) {
        auto* pixels = static_cast<std::uint32_t*>(std::malloc(bytes));
        if (pixels == nullptr) {
            state.SkipWithError("out of memory");
            break;
        }
        decode_into<tvx::TargaImageParser>(pixels, "image.tga");
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * side * side);
}

void BM_EngineDxt5(benchmark::State& state)
{
    decode<tvx::DDSImageParser>(state, "image.dds");
}

// Reads count bytes at offset; false on an error or a short read.
bool read_fully(int fd, std::uint8_t* out, std::size_t count, off_t offset)
{
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, out + got, count - got, offset + off_t(got));
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

// The floor of a Targa load: open, the file read in runs of whole rows of
// 256 KB (the engine's run), each run's bottom-up rows copied top first into
// the pixels, close.
bool plain_targa_read_and_flip(const std::string& path, std::vector<std::uint8_t>& run, std::uint32_t* pixels)
{
    const std::size_t row = std::size_t(side) * 4;
    const std::size_t rows_per_run = std::max<std::size_t>(1, (std::size_t(1) << 18) / row);
    run.resize(rows_per_run * row);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    auto* out = reinterpret_cast<std::uint8_t*>(pixels);
    bool ok = true;
    for (std::size_t file_row = 0; ok && file_row < side; file_row += rows_per_run) {
        const std::size_t rows = std::min<std::size_t>(rows_per_run, side - file_row);
        ok = read_fully(fd, run.data(), rows * row, off_t(18 + file_row * row));
        for (std::size_t r = 0; ok && r < rows; ++r)
            std::memcpy(out + (side - 1 - (file_row + r)) * row, run.data() + r * row, row);
    }
    ::close(fd);
    return ok;
}

void BM_PlainTargaReadAndFlip(benchmark::State& state)
{
    const std::string path = (files().root / "image.tga").string();
    std::vector<std::uint8_t> run;
    std::vector<std::uint32_t> pixels(std::size_t(side) * side);
    if (!plain_targa_read_and_flip(path, run, pixels.data())) {
        state.SkipWithError("cannot read image.tga");
        return;
    }
    if (!same_as_engine_targa(state, pixels.data(), std::size_t(side) * 4))
        return;
    for (auto _ : state) {
        if (!plain_targa_read_and_flip(path, run, pixels.data())) {
            state.SkipWithError("cannot read image.tga");
            break;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * side * side);
}

void BM_SdlImageTarga(benchmark::State& state)
{
    const std::string path = (files().root / "image.tga").string();
    {
        SDL_Surface* loaded = IMG_Load(path.c_str());
        if (loaded == nullptr) {
            state.SkipWithError(IMG_GetError());
            return;
        }
        // In the engine's layout (A8R8G8B8 in memory order B, G, R, A).
        SDL_Surface* surface = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
        SDL_FreeSurface(loaded);
        if (surface == nullptr) {
            state.SkipWithError(SDL_GetError());
            return;
        }
        const bool same = same_as_engine_targa(state, surface->pixels, std::size_t(surface->pitch));
        SDL_FreeSurface(surface);
        if (!same)
            return;
    }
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
    {
        // The same pixels as the engine's, channel by channel.
        std::FILE* file = std::fopen(path.c_str(), "rb");
        bytes.resize(128 + std::size_t(side / 4) * (side / 4) * 16);
        const bool read = file != nullptr && std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (file != nullptr)
            std::fclose(file);
        if (!read) {
            state.SkipWithError("cannot read image.dds");
            return;
        }
        squish::DecompressImage(pixels.data(), int(side), int(side), bytes.data() + 128, squish::kDxt5);
        std::vector<std::uint32_t> engine(std::size_t(side) * side);
        decode_into<tvx::DDSImageParser>(engine.data(), "image.dds");
        std::size_t differing = 0;
        int largest = 0;
        for (std::size_t i = 0; i < engine.size(); ++i) {
            const std::uint32_t e = engine[i];
            const int channels[4][2] = {{pixels[4 * i], int(e >> 16 & 0xFF)},
                                        {pixels[4 * i + 1], int(e >> 8 & 0xFF)},
                                        {pixels[4 * i + 2], int(e & 0xFF)},
                                        {pixels[4 * i + 3], int(e >> 24)}};
            for (const auto& c : channels) {
                const int d = c[0] > c[1] ? c[0] - c[1] : c[1] - c[0];
                differing += d != 0;
                largest = std::max(largest, d);
            }
        }
        static bool told = false;
        if (differing != 0 && !told) {
            told = true;
            std::printf("DXT5: %zu channels differ from the engine's, by %d at most (rounding)\n", differing,
                        largest);
        }
        if (differing != 0) {
            if (largest > 1) {
                state.SkipWithError("libsquish's DXT5 pixels differ from the engine's");
                return;
            }
        }
    }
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
BENCHMARK(BM_EngineTargaNewPixels)->Unit(benchmark::kMillisecond);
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
        print_ratio("engine Targa (new pixels each load) / SDL2_image Targa", "BM_EngineTargaNewPixels",
                    "BM_SdlImageTarga");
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
    engine_targa_pixels();
    RatioReporter reporter;
    const int status = bench_support::run_and_shut_down(reporter);
    IMG_Quit();
    return status;
}
