// The culling manager's view pass over a scene of 10,000 objects and 200
// lights: the plane tests, the per-frame light assignment of 8 lights per
// object (a quarter of the objects want per-frame lights) and the ambient
// pass after every object moved. The time per pass is printed. Beside it,
// box pruning of the same object and light boxes against a brute-force
// pair test, and against Bullet's bounding-volume tree (btDbvt) of the light
// boxes, built again each pass as the pruning sorts its boxes each pass, with
// every object box queried against it. Before the runs the three are checked
// to find the same pairs (the runs fail otherwise); the ratios are printed
// last.

#include "render/model.h"
#include "render/renderable.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "world/scene/box_pruning.h"
#include "world/scene/culling_manager.h"

#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Light;
using tvx::Model;
using tvx::Vector3;
using namespace tvx::culling_manager;

constexpr int culling_bench_objects = 10000;
constexpr int culling_bench_lights = 200;

// A deterministic spread over a 2000 x 2000 x 200 field.
Vector3 culling_bench_point(int i, float salt)
{
    // The salt shifts the index, so objects (0) and lights (0.5) with the same number land on
    // different points, yet every run gives the same ones.
    const float f = static_cast<float>(i) + salt;
    return {std::sin(f * 12.9898f) * 1000.0f, std::cos(f * 78.233f) * 1000.0f, std::sin(f * 3.7f) * 100.0f};
}

// The scene for the view pass. The group is given plain pointers to the models and the manager
// plain pointers to the lights, while the two vectors here own them.
struct CullingBenchScene
{
    CullingBenchScene()
    {
        camera = std::make_unique<tvx::Camera>();
        // A view volume holding about half of the field.
        const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        // Distance of each plane from the origin against its normal, the normals pointing inward.
        // The second entry, 0 for the normal -x, keeps only x from -1000 to 0; the y and z planes
        // take in the whole field.
        const float reach[6] = {1000, 0, 1000, 1000, 150, 150};
        for (int i = 0; i < 6; ++i)
            camera->view_volume[i] = tvx::Plane{-reach[i] * normals[i], normals[i]};
        group = manager.create_group(nullptr, 1, true);
        for (int i = 0; i < culling_bench_objects; ++i) {
            auto model = std::make_unique<Model>();
            model->world.set_translation(culling_bench_point(i, 0.0f));
            ++model->world_version;
            // Radii run from 2 to 8. culling_bench_boxes repeats the formula, so the pair tests
            // use boxes of the same size as these models.
            const float r = 2.0f + static_cast<float>(i % 7);
            model->volume.min = {-r, -r, -r};
            model->volume.max = {r, r, r};
            model->volume.radius = r;
            model->volume.flags = tvx::BoundingVolume::box_valid | tvx::BoundingVolume::sphere_valid;
            // Every fourth model, 2,500 in all, gets the flag; these are the objects that want
            // per-frame lights.
            model->flags = i % 4 == 0 ? Model::has_opacity_flag : 0;
            // The address stays good when the unique_ptr moves into the vector, since only the
            // pointer moves and not the model.
            group->add_renderable(model.get());
            models.push_back(std::move(model));
        }
        for (int i = 0; i < culling_bench_lights; ++i) {
            auto light = std::make_unique<Light>();
            // One light in ten is an ambient cube: 20 go into the ambient list and 180 into the
            // per-frame list.
            light->type = i % 10 == 0 ? Light::ambient_cube : Light::clipped_omni;
            light->world.set_translation(culling_bench_point(i, 0.5f));
            light->world.m[10] = 0.0f; // no forward axis: every object is in front
            light->far_range = 120.0f;
            // The square is a separate field and has to be set along with far_range.
            light->far_range_sq = light->far_range * light->far_range;
            light->final_color = {1.0f, 0.8f, 0.6f, 1.0f};
            (light->type == Light::ambient_cube ? ambient : frame).push_back(light.get());
            lights.push_back(std::move(light));
        }
        manager.update_groups(frame, 1, ambient);
    }
    // Members are destroyed in reverse order, which would free the models before the group that
    // was given pointers to them. Resetting the group first turns that round.
    ~CullingBenchScene()
    {
        group.reset();
        models.clear();
    }

    CullingManager manager;
    std::unique_ptr<Group> group;
    std::unique_ptr<tvx::Camera> camera;
    std::vector<std::unique_ptr<Model>> models;
    std::vector<std::unique_ptr<Light>> lights;
    std::vector<Light*> frame;
    std::vector<Light*> ambient;
};

// One scene serves both cases of the view pass, so it is set up once and outside the timing.
CullingBenchScene& culling_bench_scene()
{
    static CullingBenchScene scene;
    return scene;
}

// The argument selects the case: 0 leaves the models as they are, 1 marks all of them as moved
// before each pass. The timed part is updating the groups and culling with light assignment.
void BM_CullingViewPass(benchmark::State& state)
{
    CullingBenchScene& scene = culling_bench_scene();
    const bool moved = state.range(0) != 0;
    std::vector<tvx::Renderable*> out;
    // Room for every object up front, and clear() keeps it, so the list does not have to grow
    // during the timing.
    out.reserve(culling_bench_objects);
    std::size_t visible = 0;
    for (auto _ : state) {
        if (moved) {
            // Every object moved: the ambient pass runs for all of them.
            state.PauseTiming();
            // Only the version changes, not the position, so both cases see the same objects and
            // differ just in the work the change causes. The loop over 10,000 models is kept out
            // of the time.
            for (auto& model : scene.models)
                ++model->world_version;
            state.ResumeTiming();
        }
        scene.manager.update_groups(scene.frame, 1, scene.ambient);
        out.clear();
        scene.manager.cull(out, scene.camera.get(), assign_lights_flag);
        visible = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(moved ? "every object moved" : "still scene");
    state.counters["visible"] = static_cast<double>(visible);
}
BENCHMARK(BM_CullingViewPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The larger corner comes first, so a braced list must give max before min.
struct CullingBenchBox
{
    Vector3 max;
    Vector3 min;
};

// A positive reach gives every box that half-size, as for the lights at 120; a reach of 0 picks
// the models' sizes of 2 to 8 instead.
std::vector<CullingBenchBox> culling_bench_boxes(int n, float salt, float reach)
{
    std::vector<CullingBenchBox> out;
    for (int i = 0; i < n; ++i) {
        const Vector3 p = culling_bench_point(i, salt);
        const float r = reach > 0 ? reach : 2.0f + static_cast<float>(i % 7);
        out.push_back({p + Vector3{r, r, r}, p - Vector3{r, r, r}});
    }
    return out;
}

// Clears the result first, so pairs hold one pass only. The two sorters belong to the caller and
// can be used again for the next pass.
void culling_bench_prune(tvx::RadixSorter& a, tvx::RadixSorter& b,
                         const std::vector<CullingBenchBox>& objects,
                         const std::vector<CullingBenchBox>& lights, std::vector<tvx::BoxPair>& pairs)
{
    pairs.clear();
    tvx::bipartite_box_pruning(a, b, std::span<const CullingBenchBox>(objects),
                               std::span<const CullingBenchBox>(lights), pairs);
}

// Tests every object against every light, 2,000,000 tests for the full scene, and so gives the
// reference the other two methods are held to.
void culling_bench_brute_force(const std::vector<CullingBenchBox>& objects,
                               const std::vector<CullingBenchBox>& lights, std::vector<tvx::BoxPair>& pairs)
{
    pairs.clear();
    for (std::uint32_t i = 0; i < objects.size(); ++i) {
        const CullingBenchBox& o = objects[i];
        for (std::uint32_t j = 0; j < lights.size(); ++j) {
            const CullingBenchBox& l = lights[j];
            // Boxes that merely touch count as a pair along x but not along y or z: an object
            // ending at x = 5 meets a light starting at 5, while the same contact in y is no
            // overlap.
            if (l.min.x <= o.max.x && o.min.x <= l.max.x && l.max.y > o.min.y && l.min.y < o.max.y &&
                l.max.z > o.min.z && l.min.z < o.max.z)
                pairs.push_back({i, j});
        }
    }
}

btDbvtVolume culling_bench_volume(const CullingBenchBox& box)
{
    // FromMM takes the smaller corner first, the reverse of the order in CullingBenchBox.
    return btDbvtVolume::FromMM(btVector3(box.min.x, box.min.y, box.min.z),
                                btVector3(box.max.x, box.max.y, box.max.z));
}

// Bullet's pairing: the light boxes in a bounding-volume tree (leaf data:
// the light's index), each object box queried against it.
struct CullingBenchDbvtPairs : btDbvt::ICollide
{
    // Where Process() appends, owned by the caller; it must be set before the tree is queried.
    std::vector<tvx::BoxPair>* pairs = nullptr;
    // The object being queried. A leaf knows only its light, so the caller sets this before each
    // query.
    std::uint32_t object = 0;
    void Process(const btDbvtNode* leaf) override
    {
        pairs->push_back({object, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(leaf->data))});
    }
};

// Rebuilds the tree from the light boxes and queries it with each object in turn. Clearing both
// the tree and the pairs first lets the same ones be passed in again and again.
void culling_bench_dbvt(btDbvt& tree, const std::vector<CullingBenchBox>& objects,
                        const std::vector<CullingBenchBox>& lights, std::vector<tvx::BoxPair>& pairs)
{
    pairs.clear();
    tree.clear();
    // The index itself is stored in the pointer-sized data field, so no memory has to be kept for
    // it. Light 0 becomes a null pointer, which is fine because Process() only turns it back into
    // a number.
    for (std::size_t j = 0; j < lights.size(); ++j)
        tree.insert(culling_bench_volume(lights[j]), reinterpret_cast<void*>(static_cast<std::uintptr_t>(j)));
    CullingBenchDbvtPairs collector;
    collector.pairs = &pairs;
    for (std::uint32_t i = 0; i < objects.size(); ++i) {
        collector.object = i;
        tree.collideTV(tree.m_root, culling_bench_volume(objects[i]), collector);
    }
}

// Empty when pruning, brute force and Bullet's tree found the same pairs;
// else which differed.
const std::string& culling_bench_pair_difference()
{
    // The lambda runs once, on the first call, and later calls return the stored text. Its boxes
    // are made with the same arguments as in the benchmarks, so it checks the very data that is
    // timed.
    static const std::string difference = []() -> std::string {
        const auto objects = culling_bench_boxes(culling_bench_objects, 0.0f, 0.0f);
        const auto lights = culling_bench_boxes(culling_bench_lights, 0.5f, 120.0f);
        tvx::RadixSorter a, b;
        btDbvt tree;
        std::vector<tvx::BoxPair> pruned, brute, bullet;
        culling_bench_prune(a, b, objects, lights, pruned);
        culling_bench_brute_force(objects, lights, brute);
        culling_bench_dbvt(tree, objects, lights, bullet);
        // The three methods find their pairs in different orders, so each list is sorted by object
        // and then light before comparing.
        auto sorted = [](std::vector<tvx::BoxPair> p) {
            std::sort(p.begin(), p.end(), [](const tvx::BoxPair& x, const tvx::BoxPair& y) {
                return x.a != y.a ? x.a < y.a : x.b < y.b;
            });
            return p;
        };
        auto same = [](const std::vector<tvx::BoxPair>& x, const std::vector<tvx::BoxPair>& y) {
            // With both end iterators given, std::equal also fails on lists of different length,
            // so a missing or doubled pair is noticed.
            return std::equal(
                x.begin(), x.end(), y.begin(), y.end(),
                [](const tvx::BoxPair& p, const tvx::BoxPair& q) { return p.a == q.a && p.b == q.b; });
        };
        const auto p = sorted(pruned), f = sorted(brute), t = sorted(bullet);
        std::printf("pairs: %zu pruning, %zu brute force, %zu Bullet's tree\n", p.size(), f.size(), t.size());
        if (!same(p, f))
            return "box pruning and brute force found different pairs";
        // Pruning has already matched brute force here, so this one comparison is enough to tie
        // all three together.
        if (!same(p, t))
            return "box pruning and Bullet's tree found different pairs";
        return {};
    }();
    return difference;
}

// Times the pruning alone: the boxes are made before the loop, and the sorters and the pair list
// live across iterations.
void BM_BoxPruning(benchmark::State& state)
{
    if (!culling_bench_pair_difference().empty()) {
        state.SkipWithError(culling_bench_pair_difference().c_str());
        return;
    }
    const auto objects = culling_bench_boxes(culling_bench_objects, 0.0f, 0.0f);
    const auto lights = culling_bench_boxes(culling_bench_lights, 0.5f, 120.0f);
    tvx::RadixSorter a, b;
    std::vector<tvx::BoxPair> pairs;
    for (auto _ : state) {
        // The list is emptied each time so that the counter below shows the pairs of one pass, not
        // of all iterations.
        pairs.clear();
        tvx::bipartite_box_pruning(a, b, std::span<const CullingBenchBox>(objects),
                                   std::span<const CullingBenchBox>(lights), pairs);
        benchmark::DoNotOptimize(pairs.data());
    }
    state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_BoxPruning)->Unit(benchmark::kMicrosecond);

void BM_BulletDbvtPairs(benchmark::State& state)
{
    if (!culling_bench_pair_difference().empty()) {
        state.SkipWithError(culling_bench_pair_difference().c_str());
        return;
    }
    const auto objects = culling_bench_boxes(culling_bench_objects, 0.0f, 0.0f);
    const auto lights = culling_bench_boxes(culling_bench_lights, 0.5f, 120.0f);
    // Kept across iterations, but culling_bench_dbvt clears and refills it, so building the tree
    // is part of every timed pass.
    btDbvt tree;
    std::vector<tvx::BoxPair> pairs;
    for (auto _ : state) {
        culling_bench_dbvt(tree, objects, lights, pairs);
        benchmark::DoNotOptimize(pairs.data());
    }
    state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_BulletDbvtPairs)->Unit(benchmark::kMicrosecond);

// Times the loops written out in place; the overlap test must stay the same as in
// culling_bench_brute_force, since the check before the run covers that function and not this
// copy.
void BM_BruteForcePairs(benchmark::State& state)
{
    if (!culling_bench_pair_difference().empty()) {
        state.SkipWithError(culling_bench_pair_difference().c_str());
        return;
    }
    const auto objects = culling_bench_boxes(culling_bench_objects, 0.0f, 0.0f);
    const auto lights = culling_bench_boxes(culling_bench_lights, 0.5f, 120.0f);
    std::vector<tvx::BoxPair> pairs;
    for (auto _ : state) {
        pairs.clear();
        for (std::uint32_t i = 0; i < objects.size(); ++i) {
            const CullingBenchBox& o = objects[i];
            for (std::uint32_t j = 0; j < lights.size(); ++j) {
                const CullingBenchBox& l = lights[j];
                if (l.min.x <= o.max.x && o.min.x <= l.max.x && l.max.y > o.min.y && l.min.y < o.max.y &&
                    l.max.z > o.min.z && l.min.z < o.max.z)
                    pairs.push_back({i, j});
            }
        }
        benchmark::DoNotOptimize(pairs.data());
    }
    state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_BruteForcePairs)->Unit(benchmark::kMicrosecond);

// Keeps the view pass times by run name, besides what its base class keeps for the ratios, and
// prints both at the end.
class CullingRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        // Single runs are stored as they come and a median overwrites them under the same name. So
        // the median is shown with repetitions, and the plain time without.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                pass_times_[run.run_name.str()] = run.GetAdjustedCPUTime();
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // The names carry the benchmark's argument after the slash, so they must follow the Arg
        // values it is registered with.
        const char* const cases[2][2] = {{"BM_CullingViewPass/0", "still scene"},
                                         {"BM_CullingViewPass/1", "every object moved"}};
        for (const auto& c : cases) {
            // A benchmark left out by a filter has no entry, and its line is then left out too.
            const auto found = pass_times_.find(c[0]);
            if (found != pass_times_.end())
                std::printf("view pass with light assignment (%d objects, %d lights, %s): %.1f us per pass\n",
                            culling_bench_objects, culling_bench_lights, c[1], found->second);
        }
        print_ratio_with_noise("brute force / box pruning", "BM_BruteForcePairs", "BM_BoxPruning");
        print_ratio_with_noise("box pruning / Bullet's btDbvt", "BM_BoxPruning", "BM_BulletDbvtPairs");
    }

  private:
    // CPU time per pass in the unit the benchmark was registered with. That is microseconds, which
    // the printed "us" depends on.
    std::map<std::string, double> pass_times_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Called for its effects: the comparison is done and the pair counts are printed before the
    // timing output. A difference does not stop the program here; each pair benchmark asks again
    // and reports it as an error.
    culling_bench_pair_difference();
    CullingRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
