// One GUI frame of workspace objects: 2,000 text glyphs (40 texts of 50
// characters) and 500 bitmaps on a screen workspace, rendered into the
// GUI's atom batcher, which batches them onto the recording render device.
//
// BM_WorkspaceFrameUnchanged draws the same scene frame after frame (the
// batcher copies cached vertices or keeps whole batches); BM_WorkspaceFrame
// Changing lays every text out again and moves every bitmap each frame (all
// vertices written and transformed anew). The reporter prints the time per
// frame of each and their ratio.

#include "render/font_maker_font.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/workspace.h"
#include "render/workspace_batcher.h"
#include "render/workspace_bitmap.h"
#include "render/workspace_text.h"
#include "scene/texture.h"
#include "support/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int bench_texts = 40;
constexpr int bench_characters = 50;
constexpr int bench_bitmaps = 500;

class BenchFont : public tvx::Font
{
  public:
    tvx::Texture* texture() override { return &texture_; }
    void glyph(tvx::Glyph& out, std::uint32_t code) override
    {
        const float u = float(code % 16) / 16.0f, v = float(code / 16 % 16) / 16.0f;
        out = {u, v, u + 1.0f / 16, v + 1.0f / 16, 1.0f, 1.0f};
    }
    float scale() override { return 1.0f; }

  private:
    tvx::SimpleTexture texture_;
};

struct BenchScene
{
    BenchScene()
    {
        screen.set_screen_rect(0, 0, 1, 1);
        batcher.target = &device;
        for (int i = 0; i < bench_texts; ++i) {
            auto text = std::make_unique<tvx::WorkspaceText>();
            text->font = &font;
            text->size = {0.01f, 0.02f};
            text->link(&screen);
            text->set_local_position({0.0f, 0.02f * float(i), 0.0f});
            text->set_text(line(i, 0));
            texts.push_back(std::move(text));
        }
        for (int i = 0; i < bench_bitmaps; ++i) {
            auto bitmap = std::make_unique<tvx::WorkspaceBitmap>(tvx::Vector2{0.02f, 0.02f});
            bitmap->link(&screen);
            bitmap->set_local_position({0.5f + 0.02f * float(i % 25), 0.02f * float(i / 25), 0.0f});
            bitmap->set_texture(&textures[i % 4]);
            bitmap->update_render_template();
            bitmaps.push_back(std::move(bitmap));
        }
    }

    static std::string line(int row, int frame)
    {
        std::string s;
        for (int k = 0; k < bench_characters; ++k)
            s.push_back(char('a' + (row + k + frame) % 26));
        return s;
    }

    void change(int frame)
    {
        for (int i = 0; i < bench_texts; ++i)
            texts[std::size_t(i)]->set_text(line(i, frame));
        const float dx = frame % 2 ? 0.001f : 0.0f;
        for (int i = 0; i < bench_bitmaps; ++i)
            bitmaps[std::size_t(i)]->set_local_position(
                {0.5f + dx + 0.02f * float(i % 25), 0.02f * float(i / 25), 0.0f});
    }

    void draw_frame()
    {
        screen.update_tree();
        device.begin_scene();
        for (auto& text : texts)
            text->render(batcher);
        for (auto& bitmap : bitmaps)
            bitmap->render(batcher);
        batcher.render(device);
        device.end_scene();
        device.present();
    }

    tvx::RenderSystem system;
    tvx::RenderSettings settings;
    tvx::RecordingRenderDevice device;
    tvx::AtomBatcher batcher;
    tvx::Workspace screen;
    BenchFont font;
    tvx::SimpleTexture textures[4];
    std::vector<std::unique_ptr<tvx::WorkspaceText>> texts;
    std::vector<std::unique_ptr<tvx::WorkspaceBitmap>> bitmaps;
};

void BM_WorkspaceFrameUnchanged(benchmark::State& state)
{
    BenchScene scene;
    scene.draw_frame();
    for (auto _ : state)
        scene.draw_frame();
    state.counters["batches"] = double(scene.batcher.used_batches);
}
BENCHMARK(BM_WorkspaceFrameUnchanged)->Unit(benchmark::kMicrosecond);

void BM_WorkspaceFrameChanging(benchmark::State& state)
{
    BenchScene scene;
    int frame = 0;
    for (auto _ : state) {
        scene.change(++frame);
        scene.draw_frame();
    }
    state.counters["batches"] = double(scene.batcher.used_batches);
}
BENCHMARK(BM_WorkspaceFrameChanging)->Unit(benchmark::kMicrosecond);

class WorkspaceFrameReporter : public bench_support::TimeKeepingReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                std::printf("time per frame %s (2000 glyphs, 500 bitmaps): %.3f ms\n",
                            run.run_name.function_name.c_str(), run.GetAdjustedCPUTime() / 1000.0);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("changing / unchanged frame", "BM_WorkspaceFrameChanging",
                               "BM_WorkspaceFrameUnchanged");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    WorkspaceFrameReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
