// Per-frame upload of dynamic geometry: 1,000 dynamic producers of 1,000
// vertices (position, normal, texture coordinates: 32 bytes) appended to the
// device's dynamic vertex buffer every frame, on the recording layer (memory
// buffers) and on the OpenGL layer (mapped GL buffers), beside a plain
// memcpy of the same bytes into memory the size of the device's buffer
// (65,535 vertices), started again at its beginning where the next
// producer's vertices do not fit, as the device's buffer is (the floor).
// All report bytes per second. Before each side's runs, one frame of it is
// checked: every producer's bytes read back from where they went (a
// read-only lock of the device's buffer; the copy's memory) must be the
// producer's; the side fails otherwise.

#include "bench/support/ratio_reporter.h"
#include "d3d9/geometry_buffers.h"
#include "platform/d3d9/layer.h"
#include "platform/d3d9/recording_layer.h"
#include "platform/d3d9/recording_resources.h"
#include "platform/system/c_heap.h"
#include "scene/producers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t producer_count = 1000;
constexpr std::uint32_t vertex_count = 1000;
const tvx::ChannelList layout = {{3, tvx::vertex_channel::position},
                                 {3, tvx::vertex_channel::normal},
                                 {2, tvx::vertex_channel::texcoord0}};
constexpr std::uint32_t stride = 32;
constexpr std::uint64_t frame_bytes = std::uint64_t(producer_count) * vertex_count * stride;
// The most bytes the device's dynamic vertex buffer holds.
constexpr std::size_t device_buffer_bytes = std::size_t(0xFFFF) * stride;

// A dynamic producer that copies its vertices out of memory of its own.
class CopyingProducer : public tvx::GeometryProducer
{
  public:
    explicit CopyingProducer(std::uint8_t seed) : bytes(std::size_t(vertex_count) * stride, seed) {}
    std::uint32_t usage() const override { return tvx::producer_usage::dynamic_data; }
    void description(tvx::ChannelList& channels, std::uint32_t& count) const override
    {
        channels = layout;
        count = vertex_count;
    }
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        std::memcpy(destination, bytes.data() + std::size_t(first) * stride, std::size_t(count) * stride);
    }
    std::vector<std::uint8_t> bytes;
};

std::vector<std::unique_ptr<CopyingProducer>>& producers()
{
    static std::vector<std::unique_ptr<CopyingProducer>> all = [] {
        std::vector<std::unique_ptr<CopyingProducer>> made;
        for (std::uint32_t i = 0; i < producer_count; ++i)
            made.push_back(std::make_unique<CopyingProducer>(std::uint8_t(i)));
        return made;
    }();
    return all;
}

// Uploads one frame and reads every producer's vertices back from the
// buffer right after its append; empty when all arrived, else the first
// that did not.
std::string check_uploaded_bytes(plat::d3d9::ResourceDevice& resources, const char* side)
{
    tvx::wd3d::DynamicVertexBuffer buffer;
    std::uint32_t used_stride = 0;
    std::uint32_t index = 0;
    std::vector<std::uint8_t> read_back(std::size_t(vertex_count) * stride);
    for (auto& producer : producers()) {
        const std::uint32_t first =
            buffer.append_vertices(resources, 1, *producer, used_stride, vertex_count);
        void* memory = nullptr;
        if (used_stride != stride || !buffer.buffer ||
            plat::d3d9::failed(buffer.buffer->lock(first * stride, std::uint32_t(read_back.size()),
                                                   plat::d3d9::lock_read_only, &memory)))
            return std::string(side) + ": producer " + std::to_string(index) +
                   "'s vertices cannot be read back";
        std::memcpy(read_back.data(), memory, read_back.size());
        buffer.buffer->unlock();
        if (read_back != producer->bytes)
            return std::string(side) + ": the buffer does not hold producer " + std::to_string(index) +
                   "'s bytes";
        ++index;
    }
    static std::set<std::string> reported;
    if (reported.insert(side).second)
        std::printf("%s: the buffer held every producer's %u bytes after its append\n", side,
                    vertex_count * stride);
    return {};
}

void upload_frames(benchmark::State& state, plat::d3d9::ResourceDevice& resources, const char* side)
{
    const std::string difference = check_uploaded_bytes(resources, side);
    if (!difference.empty()) {
        state.SkipWithError(difference.c_str());
        return;
    }
    tvx::wd3d::DynamicVertexBuffer buffer;
    std::uint32_t frame = 0;
    std::uint32_t used_stride = 0;
    for (auto _ : state) {
        ++frame;
        for (auto& producer : producers())
            benchmark::DoNotOptimize(
                buffer.append_vertices(resources, frame, *producer, used_stride, vertex_count));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame_bytes));
}

void BM_DynamicUploadRecording(benchmark::State& state)
{
    plat::d3d9::RecordingResources resources(plat::d3d9::make_recording_journal());
    resources.log_locks = false;
    upload_frames(state, resources, "recording layer");
}
BENCHMARK(BM_DynamicUploadRecording)->Unit(benchmark::kMillisecond);

void BM_DynamicUploadOpenGL(benchmark::State& state)
{
    auto direct3d = plat::d3d9::create_gl_direct3d();
    std::unique_ptr<plat::d3d9::GraphicsDevice> device;
    plat::d3d9::PresentParameters parameters;
    parameters.back_buffer_width = 64;
    parameters.back_buffer_height = 64;
    if (!direct3d || plat::d3d9::failed(direct3d->create_device(0, plat::d3d9::device_type_hal, nullptr,
                                                                plat::d3d9::create_hardware_vertex_processing,
                                                                parameters, &device))) {
        state.SkipWithError("no OpenGL 3.3 context");
        return;
    }
    upload_frames(state, *device->resources(), "OpenGL layer");
}
BENCHMARK(BM_DynamicUploadOpenGL)->Unit(benchmark::kMillisecond);

// Copies one frame's producers into `target`, starting again at its
// beginning where the next does not fit; calls `copied` with each copy.
template <typename Copied> void plain_copy_frame(std::vector<std::uint8_t>& target, Copied&& copied)
{
    std::size_t at = 0;
    for (auto& producer : producers()) {
        if (at + producer->bytes.size() > target.size())
            at = 0;
        std::memcpy(target.data() + at, producer->bytes.data(), producer->bytes.size());
        copied(*producer, target.data() + at);
        at += producer->bytes.size();
    }
}

void BM_PlainMemcpy(benchmark::State& state)
{
    std::vector<std::uint8_t> target(device_buffer_bytes);
    bool same = true;
    plain_copy_frame(target, [&same](const CopyingProducer& producer, const std::uint8_t* copy) {
        same = same && std::memcmp(copy, producer.bytes.data(), producer.bytes.size()) == 0;
    });
    if (!same) {
        state.SkipWithError("memcpy: the copy does not hold a producer's bytes");
        return;
    }
    for (auto _ : state) {
        plain_copy_frame(target, [](const CopyingProducer&, const std::uint8_t*) {});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame_bytes));
}
BENCHMARK(BM_PlainMemcpy)->Unit(benchmark::kMillisecond);

class Reporter : public bench_support::TimeKeepingReporter
{
  public:
    // Other threads (the driver's, the mixer's) and the disk count.
    Reporter() : TimeKeepingReporter(Clock::wall) {}
    void Finalize() override
    {
        TimeKeepingReporter::Finalize();
        print_ratio("recording upload / memcpy", "BM_DynamicUploadRecording", "BM_PlainMemcpy");
        print_ratio("OpenGL upload / memcpy", "BM_DynamicUploadOpenGL", "BM_PlainMemcpy");
    }
};

} // namespace

int main(int argc, char** argv)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    plat::keep_large_blocks_in_c_heap(); // as the executable starts
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    Reporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
