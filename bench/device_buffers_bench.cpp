// Per-frame upload of dynamic geometry: 1,000 dynamic producers of 1,000
// vertices (position, normal, texture coordinates: 32 bytes) appended to the
// device's dynamic vertex buffer every frame, on the recording layer (memory
// buffers) and on the OpenGL layer (mapped GL buffers), beside a plain
// memcpy of the same bytes (the floor). All report bytes per second.

#include "d3d9/geometry_buffers.h"
#include "platform/d3d9/layer.h"
#include "platform/d3d9/recording_layer.h"
#include "platform/d3d9/recording_resources.h"
#include "scene/producers.h"
#include "bench/support/ratio_reporter.h"
#include "platform/system/c_heap.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t producer_count = 1000;
constexpr std::uint32_t vertex_count = 1000;
const tvx::ChannelList layout = {{3, tvx::vertex_channel::position},
                                 {3, tvx::vertex_channel::normal},
                                 {2, tvx::vertex_channel::texcoord0}};
constexpr std::uint32_t stride = 32;
constexpr std::uint64_t frame_bytes = std::uint64_t(producer_count) * vertex_count * stride;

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

void upload_frames(benchmark::State& state, plat::d3d9::ResourceDevice& resources)
{
    tvx::wd3d::DynamicVertexBuffer buffer;
    std::uint32_t frame = 0;
    std::uint32_t used_stride = 0;
    for (auto _ : state) {
        ++frame;
        for (auto& producer : producers())
            benchmark::DoNotOptimize(buffer.append_vertices(resources, frame, *producer, used_stride, vertex_count));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame_bytes));
}

void BM_DynamicUploadRecording(benchmark::State& state)
{
    plat::d3d9::RecordingResources resources(plat::d3d9::make_recording_journal());
    resources.log_locks = false;
    upload_frames(state, resources);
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
    upload_frames(state, *device->resources());
}
BENCHMARK(BM_DynamicUploadOpenGL)->Unit(benchmark::kMillisecond);

void BM_PlainMemcpy(benchmark::State& state)
{
    std::vector<std::uint8_t> target(frame_bytes);
    for (auto _ : state) {
        std::uint8_t* at = target.data();
        for (auto& producer : producers()) {
            std::memcpy(at, producer->bytes.data(), producer->bytes.size());
            at += producer->bytes.size();
        }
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
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
