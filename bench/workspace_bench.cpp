// One GUI frame of workspace objects: 2,000 text glyphs (40 texts of 50
// characters) and 500 bitmaps on a screen workspace, rendered into the
// GUI's atom batcher, which batches them onto the recording render device.
//
// BM_WorkspaceFrameUnchanged draws the same scene frame after frame (the
// batcher copies cached vertices or keeps whole batches); BM_WorkspaceFrame
// Changing lays every text out again and moves every bitmap each frame (all
// vertices written and transformed anew). The reporter prints the time per
// frame of each and their ratio.
//
// BM_PlainQuadLoop is the plain limit of the changing frame: the same 2,500
// quads (glyphs laid out from the same font, bitmaps at the same places)
// written as six vertices each, in the same vertex format and screen
// transform, straight into one flat array. Before the runs both are checked
// to make the same vertices (the runs fail otherwise).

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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Measures what the workspace layer costs to batch a GUI frame, against a loop that writes the
// same quads by hand. BenchScene owns the device, batcher, screen and objects; change() edits
// texts and positions, then draw_frame() takes them through the batcher to the device.
// PlainQuadFrame repeats the same layout arithmetic without any of those objects.
// workspace_bench_difference() runs both for a few frames, and its cached verdict decides whether
// the changing and plain benchmarks run at all. The two sides share only the constants, BenchFont
// and line(), so a layout change in one must be made in the other.
constexpr int bench_texts = 40;
constexpr int bench_characters = 50;
constexpr int bench_bitmaps = 500;

class BenchFont : public tvx::Font
{
  public:
    tvx::Texture* texture() override { return &texture_; }
    void glyph(tvx::Glyph& out, std::uint32_t code) override
    {
        // The code picks a cell in a 16 by 16 grid: 'a' is 97, so column 1 and row 6, giving u =
        // 0.0625 and v = 0.375. The result depends on the code alone, so separate BenchFont
        // instances agree.
        const float u = float(code % 16) / 16.0f, v = float(code / 16 % 16) / 16.0f;
        out = {u, v, u + 1.0f / 16, v + 1.0f / 16, 1.0f, 1.0f};
    }
    float scale() override { return 1.0f; }

  private:
    tvx::SimpleTexture texture_;
};

// Texts and bitmaps hold plain pointers to the font, textures and screen, and the batcher to the
// device. Members are destroyed in reverse order of declaration, so the two vectors, declared
// last, go before what they point to. Keep that order when adding members.
struct BenchScene
{
    BenchScene()
    {
        device.set_render_settings(&settings);
        // PlainQuadFrame::quad() assumes this 0..1 rectangle in its clip space formula.
        screen.set_screen_rect(0, 0, 1, 1);
        batcher.target = &device;
        for (int i = 0; i < bench_texts; ++i) {
            auto text = std::make_unique<tvx::WorkspaceText>();
            text->font = &font;
            text->size = {0.01f, 0.02f};
            text->link(&screen);
            // Rows are one glyph height apart, and 50 glyphs of width 0.01 end at x = 0.5, where
            // the bitmaps begin.
            text->set_local_position({0.0f, 0.02f * float(i), 0.0f});
            text->set_text(line(i, 0));
            texts.push_back(std::move(text));
        }
        for (int i = 0; i < bench_bitmaps; ++i) {
            auto bitmap = std::make_unique<tvx::WorkspaceBitmap>(tvx::Vector2{0.02f, 0.02f});
            bitmap->link(&screen);
            // 25 bitmaps to a row: number 499 falls in column 24 of row 19, at (0.98, 0.38).
            bitmap->set_local_position({0.5f + 0.02f * float(i % 25), 0.02f * float(i / 25), 0.0f});
            // Neighbouring bitmaps get different textures, since the four are dealt out in turn.
            bitmap->set_texture(&textures[i % 4]);
            bitmap->update_render_template();
            bitmaps.push_back(std::move(bitmap));
        }
    }

    static std::string line(int row, int frame)
    {
        // Row 0 of frame 0 reads "abc...", and each later frame starts one letter further on, so
        // every character differs from the frame before. The text repeats after 26 frames. Row and
        // frame must not be negative, or the remainder could fall outside the letters.
        std::string s;
        for (int k = 0; k < bench_characters; ++k)
            s.push_back(char('a' + (row + k + frame) % 26));
        return s;
    }

    void change(int frame)
    {
        for (int i = 0; i < bench_texts; ++i)
            texts[std::size_t(i)]->set_text(line(i, frame));
        // The shift alternates between 0.001 and 0, so calls with consecutive frame numbers move
        // every bitmap without letting it drift away.
        const float dx = frame % 2 ? 0.001f : 0.0f;
        for (int i = 0; i < bench_bitmaps; ++i)
            bitmaps[std::size_t(i)]->set_local_position(
                {0.5f + dx + 0.02f * float(i % 25), 0.02f * float(i / 25), 0.0f});
    }

    void draw_frame()
    {
        // The tree is updated before anything renders, so that positions set since the last frame
        // are taken in. Objects then only fill the batcher; batcher.render() hands the result to
        // the device and so has to stay between begin_scene() and end_scene().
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

// The plain side: the frame's quads as six vertices each, in clip space
// (the screen's 0..1 rectangle to -1..1, y down), written anew each frame.
struct PlainQuadFrame
{
    // (40 * 50 + 500) * 6 = 15,000 vertices, sized once so that frame() overwrites them without
    // growing the array.
    PlainQuadFrame() : vertices(std::size_t(bench_texts * bench_characters + bench_bitmaps) * 6) {}

    static void quad(tvx::WorkspaceTexturedVertex* out, float x, float y, float w, float h, float u0,
                     float v0, float u1, float v1)
    {
        // x = 0.5 with w = 0.02 becomes 0 to 0.04. In the next line y is negated as well, so the
        // screen's top, y = 0, becomes +1.
        const float x0 = 2.0f * x - 1.0f, x1 = 2.0f * (x + w) - 1.0f;
        const float y0 = 1.0f - 2.0f * y, y1 = 1.0f - 2.0f * (y + h);
        const tvx::WorkspaceTexturedVertex corners[4] = {{x0, y0, 0.0f, 0xFFFFFFFF, u0, v0},
                                                         {x1, y0, 0.0f, 0xFFFFFFFF, u1, v0},
                                                         {x0, y1, 0.0f, 0xFFFFFFFF, u0, v1},
                                                         {x1, y1, 0.0f, 0xFFFFFFFF, u1, v1}};
        // Two triangles, 0-1-2 and 2-1-3, share the diagonal and wind the same way.
        out[0] = corners[0];
        out[1] = corners[1];
        out[2] = corners[2];
        out[3] = corners[2];
        out[4] = corners[1];
        out[5] = corners[3];
    }

    void frame(int frame)
    {
        tvx::WorkspaceTexturedVertex* out = vertices.data();
        for (int i = 0; i < bench_texts; ++i) {
            const std::string text = BenchScene::line(i, frame);
            for (int k = 0; k < bench_characters; ++k, out += 6) {
                tvx::Glyph glyph;
                font.glyph(glyph, std::uint32_t(static_cast<unsigned char>(text[std::size_t(k)])));
                quad(out, 0.01f * float(k), 0.02f * float(i), 0.01f, 0.02f, glyph.left, glyph.top,
                     glyph.right, glyph.bottom);
            }
        }
        // The shift and grid must match BenchScene::change() for the same frame number, or the
        // comparison reports different corners.
        const float dx = frame % 2 ? 0.001f : 0.0f;
        for (int i = 0; i < bench_bitmaps; ++i, out += 6)
            quad(out, 0.5f + dx + 0.02f * float(i % 25), 0.02f * float(i / 25), 0.02f, 0.02f, 0.0f, 0.0f,
                 1.0f, 1.0f);
    }

    BenchFont font;
    std::vector<tvx::WorkspaceTexturedVertex> vertices;
};

// A vertex as compared: position and texture coordinates to 1/10,000.
using WorkspaceBenchCorner = std::tuple<long, long, long, long>;

WorkspaceBenchCorner workspace_bench_corner(const tvx::WorkspaceTexturedVertex& v)
{
    // Rounding to whole numbers absorbs small float differences and gives values that can be
    // sorted and compared exactly: 0.04 becomes 400. The bitmaps' shift of 0.001 is 0.002 in clip
    // space, or 20 units, so a missed move still shows. Depth and colour are left out.
    const auto q = [](float f) { return std::lround(double(f) * 10000.0); };
    return {q(v.x), q(v.y), q(v.u), q(v.v)};
}

// Empty when the batcher's vertices of a changing frame and the plain
// loop's are the same quads (checked once, over a few frames); otherwise
// where they part.
const std::string& workspace_bench_difference()
{
    // A function-local static runs the lambda on the first call only; later callers get the stored
    // string.
    static const std::string difference = []() -> std::string {
        BenchScene scene;
        PlainQuadFrame plain;
        // Starting at 1 makes the first change differ from the frame 0 text laid out by the
        // constructor, and three frames cover both values of the bitmap shift.
        for (int frame = 1; frame <= 3; ++frame) {
            scene.change(frame);
            scene.draw_frame();
            plain.frame(frame);
            std::vector<WorkspaceBenchCorner> engine;
            std::size_t engine_vertices = 0;
            for (const auto& [layer, draws] : scene.device.last_frame())
                for (const auto& draw : draws) {
                    if (draw.geometry.empty() || draw.geometry[0] == nullptr)
                        return "a draw without geometry";
                    tvx::ChannelList channels;
                    std::uint32_t count = 0;
                    draw.geometry[0]->description(channels, count);
                    // produce() fills this array as raw bytes, so the geometry's vertex layout has
                    // to be that of WorkspaceTexturedVertex.
                    std::vector<tvx::WorkspaceTexturedVertex> produced(count);
                    draw.geometry[0]->produce(reinterpret_cast<std::uint8_t*>(produced.data()), 0, count);
                    // Draws are read as triangle lists: first_vertex 6 with 2 primitives covers
                    // vertices 6 to 11.
                    const std::size_t first = draw.first_vertex, used = std::size_t(draw.primitive_count) * 3;
                    if (first + used > produced.size())
                        return "a draw past its vertices";
                    for (std::size_t i = first; i < first + used; ++i)
                        engine.push_back(workspace_bench_corner(produced[i]));
                    engine_vertices += used;
                }
            std::vector<WorkspaceBenchCorner> expected;
            for (const auto& v : plain.vertices)
                expected.push_back(workspace_bench_corner(v));
            // Totals are compared before duplicates are removed, because afterwards a quad drawn
            // twice would go unnoticed.
            if (engine_vertices != plain.vertices.size())
                return "frame " + std::to_string(frame) + ": the batcher draws " +
                       std::to_string(engine_vertices) + " vertices, the plain loop writes " +
                       std::to_string(plain.vertices.size());
            // The batcher may emit quads in another order than the plain loop, so both sides are
            // reduced to sorted sets of distinct corners.
            for (auto* corners : {&engine, &expected}) {
                std::sort(corners->begin(), corners->end());
                corners->erase(std::unique(corners->begin(), corners->end()), corners->end());
            }
            if (engine != expected)
                return "frame " + std::to_string(frame) + ": the batcher's quads (" +
                       std::to_string(engine.size()) + " distinct corners) are not the plain loop's (" +
                       std::to_string(expected.size()) + ")";
        }
        std::printf("both sides: the same %zu vertices of 2500 quads in each changing frame\n",
                    plain.vertices.size());
        return {};
    }();
    return difference;
}

void BM_WorkspaceFrameUnchanged(benchmark::State& state)
{
    BenchScene scene;
    // One frame is drawn before timing, so the loop measures repeats and not the first build of
    // the batches.
    scene.draw_frame();
    for (auto _ : state)
        scene.draw_frame();
    state.counters["batches"] = double(scene.batcher.used_batches);
}
BENCHMARK(BM_WorkspaceFrameUnchanged)->Unit(benchmark::kMicrosecond);

void BM_WorkspaceFrameChanging(benchmark::State& state)
{
    if (!workspace_bench_difference().empty()) {
        // The stored string outlives this call, and returning here keeps the timing loop from
        // running after the error.
        state.SkipWithError(workspace_bench_difference().c_str());
        return;
    }
    BenchScene scene;
    int frame = 0;
    for (auto _ : state) {
        // Counting from 1 makes even the first timed frame differ from the constructed scene.
        scene.change(++frame);
        scene.draw_frame();
    }
    state.counters["batches"] = double(scene.batcher.used_batches);
}
BENCHMARK(BM_WorkspaceFrameChanging)->Unit(benchmark::kMicrosecond);

void BM_PlainQuadLoop(benchmark::State& state)
{
    if (!workspace_bench_difference().empty()) {
        state.SkipWithError(workspace_bench_difference().c_str());
        return;
    }
    PlainQuadFrame plain;
    int frame = 0;
    for (auto _ : state) {
        plain.frame(++frame);
        // Together with the memory clobber this keeps the compiler from dropping vertex writes
        // that nothing reads.
        benchmark::DoNotOptimize(plain.vertices.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainQuadLoop)->Unit(benchmark::kMicrosecond);

class WorkspaceFrameReporter : public bench_support::TimeKeepingReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        // With repetitions, the median is printed besides the single runs, while other aggregates
        // are passed over. Times come in each benchmark's own unit, microseconds here, so 2,500
        // prints as 2.500 ms; registering one in another unit would break the division.
        for (const Run& run : runs)
            if (!run.error_occurred &&
                (run.run_type == Run::RT_Iteration ||
                 (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")))
                std::printf("time per frame %s (2000 glyphs, 500 bitmaps): %.3f ms\n",
                            run.run_name.function_name.c_str(), run.GetAdjustedCPUTime() / 1000.0);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // The names must match the registered benchmarks, as they select the times to divide.
        print_ratio_with_noise("changing / unchanged frame", "BM_WorkspaceFrameChanging",
                               "BM_WorkspaceFrameUnchanged");
        print_ratio_with_noise("changing frame / plain loop writing the same quads",
                               "BM_WorkspaceFrameChanging", "BM_PlainQuadLoop");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Running the check here keeps its work and its printed line ahead of the benchmarks. The
    // result is not used at this point, as the benchmarks that depend on it ask again.
    workspace_bench_difference();
    WorkspaceFrameReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
