// A 1,025 x 1,025 landscape of rolling hills:
// - one frame's choice of levels of detail and index lists for all 1,089
//   patches (33 x 33 vertices each) while the camera flies across the
//   terrain, checked afterwards to leave neighbours at most one level apart
//   with the finer one stitching their side;
// - 10,000 vertical and slanted ray casts against the landscape's physics
//   shape, which samples the height map in place, against the same casts on
//   Bullet's btHeightfieldTerrainShape over a float copy of the heights, as
//   a program using Bullet alone would make it. Both are checked to hit the
//   same points first. The ratio (CPU time, medians of interleaved
//   repetitions) is printed at the end.
#include "bench/support/ratio_reporter.h"
#include "landscape/landscape.h"
#include "physics/landscape_shape.h"
#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "scene/camera.h"

#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int landscape_bench_side = 1025;

struct LandscapeBenchData
{
    tvx::RenderSettings settings;
    tvx::Camera camera;
    std::unique_ptr<tvx::Landscape> landscape;
    std::unique_ptr<tvx::LandscapeShape> shape;

    LandscapeBenchData()
    {
        tvx::LandscapeParameters parameters;
        parameters.size = {102400.0f, 102400.0f};
        parameters.max_height = 3000.0f;
        parameters.lod = true;
        parameters.lod_threshold = 40.0f;
        parameters.create_maps(landscape_bench_side, landscape_bench_side);
        std::vector<std::uint8_t>& pixels = parameters.heightmap_image()->pixels;
        for (int y = 0; y < landscape_bench_side; ++y)
            for (int x = 0; x < landscape_bench_side; ++x) {
                const double h = 127.5 + 60 * std::sin(x * 0.021) * std::cos(y * 0.017) +
                                 40 * std::sin((x + 2 * y) * 0.05) + 20 * std::sin(x * 0.37 + y * 0.23);
                pixels[(std::size_t(y) * landscape_bench_side + x) * 4] =
                    std::uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, h))));
            }
        landscape = std::make_unique<tvx::Landscape>(parameters, tvx::Matrix4::identity());
        shape.reset(tvx::create_landscape_shape(landscape.get()));
        settings.camera = &camera;
    }
};

LandscapeBenchData& landscape_bench_data()
{
    static LandscapeBenchData data;
    return data;
}

// The camera of frame k: flying along a diagonal, looking along it.
void landscape_bench_place_camera(tvx::Camera& camera, int frame)
{
    const float t = float(frame % 400) / 400.0f;
    const float x = -50000.0f + 100000.0f * t, y = -30000.0f + 60000.0f * t;
    const float dx = 0.857f, dy = 0.514f; // the flight's direction
    tvx::Matrix4 view = tvx::Matrix4::identity();
    view(0, 2) = dx;
    view(1, 2) = dy;
    view(2, 2) = 0.0f;
    view(3, 2) = -(x * dx + y * dy);
    camera.view = view;
}

// Empty when every patch's level and stitching fits its neighbours.
std::string landscape_bench_seam_fault(const tvx::Landscape& landscape)
{
    int used_levels = 0;
    for (const auto& patch : landscape.patches()) {
        used_levels = std::max(used_levels, patch->level());
        for (int side = 0; side < 4; ++side) {
            const tvx::Landscape::Patch* other = patch->neighbours[std::size_t(side)];
            if (other == nullptr)
                continue;
            if (std::abs(other->level() - patch->level()) > 1)
                return "neighbours more than one level apart";
            if (((patch->variant() >> side) & 1) != (other->level() > patch->level() ? 1 : 0))
                return "a side is stitched wrongly";
        }
        if (patch->atom.index_producer != &landscape.index_list(patch->level(), patch->variant()))
            return "a patch draws another level's list";
    }
    return used_levels > 0 ? std::string() : "every patch stayed at level 0";
}

void BM_LandscapeLevelsPerFrame(benchmark::State& state)
{
    LandscapeBenchData& d = landscape_bench_data();
    tvx::EmptyRenderDevice device;
    int frame = 0;
    for (auto _ : state) {
        landscape_bench_place_camera(d.camera, frame++);
        d.landscape->render(device);
    }
    const std::string fault = landscape_bench_seam_fault(*d.landscape);
    if (!fault.empty())
        state.SkipWithError(fault.c_str());
    state.counters["patches"] = double(d.landscape->patches().size());
}

// Rays in the shape's space (physics units, Y up, sample (0, 0) at the
// origin): half straight down, half slanted, from above the highest hill.
struct LandscapeBenchRay
{
    plat::physics::Vec3 from, to;
};

const std::vector<LandscapeBenchRay>& landscape_bench_rays()
{
    static const std::vector<LandscapeBenchRay> rays = [] {
        std::vector<LandscapeBenchRay> made;
        const float extent = 1024.0f;
        unsigned state = 12345;
        const auto next = [&] {
            state = state * 214013u + 2531011u;
            return float((state >> 16) & 0x7fff) / 32767.0f;
        };
        for (int k = 0; k < 10000; ++k) {
            const float x = 10 + next() * (extent - 20), z = 10 + next() * (extent - 20);
            const float dx = k % 2 ? (next() - 0.5f) * 20 : 0.0f, dz = k % 2 ? (next() - 0.5f) * 20 : 0.0f;
            made.push_back({{x, 40.0f, z}, {x + dx, -5.0f, z + dz}});
        }
        return made;
    }();
    return rays;
}

// Bullet's own height field of the same heights, centred on its box as
// Bullet places it.
struct LandscapeBenchBullet
{
    std::vector<float> heights;
    std::unique_ptr<btHeightfieldTerrainShape> field;
    btVector3 offset;

    explicit LandscapeBenchBullet(const tvx::LandscapeShape& shape)
    {
        const plat::physics::HeightFieldInfo& info = shape.info();
        heights.resize(std::size_t(info.x_resolution) * info.z_resolution);
        for (int z = 0; z < info.z_resolution; ++z)
            for (int x = 0; x < info.x_resolution; ++x)
                heights[std::size_t(z) * info.x_resolution + x] = shape.height_at(x, z);
        field = std::make_unique<btHeightfieldTerrainShape>(info.x_resolution, info.z_resolution,
                                                            heights.data(), 1.0f, info.min_height,
                                                            info.max_height, 1, PHY_FLOAT, false);
        field->setLocalScaling(btVector3(info.scale.x, info.scale.y, info.scale.z));
        const plat::physics::Vec3 centre = plat::physics::height_field_centre_offset(info);
        offset = btVector3(-centre.x, -centre.y, -centre.z);
    }

    // The nearest hit's fraction, or 1 for none.
    float cast(const LandscapeBenchRay& ray) const
    {
        const btVector3 from = btVector3(ray.from.x, ray.from.y, ray.from.z) + offset;
        const btVector3 to = btVector3(ray.to.x, ray.to.y, ray.to.z) + offset;
        struct Nearest : btTriangleRaycastCallback
        {
            Nearest(const btVector3& a, const btVector3& b) : btTriangleRaycastCallback(a, b) {}
            btScalar reportHit(const btVector3&, btScalar fraction, int, int) override
            {
                if (fraction < m_hitFraction)
                    m_hitFraction = fraction;
                return m_hitFraction;
            }
        } nearest(from, to);
        field->performRaycast(&nearest, from, to);
        return nearest.m_hitFraction;
    }
};

LandscapeBenchBullet& landscape_bench_bullet()
{
    static LandscapeBenchBullet bullet(*landscape_bench_data().shape);
    return bullet;
}

float landscape_bench_engine_cast(const tvx::LandscapeShape& shape, const LandscapeBenchRay& ray)
{
    plat::physics::HeightFieldHit hit;
    return shape.cast_ray(ray.from, ray.to, hit) ? hit.fraction : 1.0f;
}

// Empty when both sides hit every ray at the same place.
std::string landscape_bench_ray_difference()
{
    const tvx::LandscapeShape& shape = *landscape_bench_data().shape;
    int hits = 0;
    for (const LandscapeBenchRay& ray : landscape_bench_rays()) {
        const float a = landscape_bench_engine_cast(shape, ray), b = landscape_bench_bullet().cast(ray);
        if (std::fabs(a - b) > 1e-4f)
            return "a ray hits at fraction " + std::to_string(a) + " here and " + std::to_string(b) +
                   " in Bullet";
        hits += a < 1.0f;
    }
    return hits == int(landscape_bench_rays().size()) ? std::string() : "some rays missed the terrain";
}

const std::string& landscape_bench_checked_difference()
{
    static const std::string difference = landscape_bench_ray_difference();
    return difference;
}

void BM_LandscapeShapeRays(benchmark::State& state)
{
    if (!landscape_bench_checked_difference().empty()) {
        state.SkipWithError(landscape_bench_checked_difference().c_str());
        return;
    }
    const tvx::LandscapeShape& shape = *landscape_bench_data().shape;
    for (auto _ : state)
        for (const LandscapeBenchRay& ray : landscape_bench_rays())
            benchmark::DoNotOptimize(landscape_bench_engine_cast(shape, ray));
}

void BM_BulletHeightFieldRays(benchmark::State& state)
{
    if (!landscape_bench_checked_difference().empty()) {
        state.SkipWithError(landscape_bench_checked_difference().c_str());
        return;
    }
    const LandscapeBenchBullet& bullet = landscape_bench_bullet();
    for (auto _ : state)
        for (const LandscapeBenchRay& ray : landscape_bench_rays())
            benchmark::DoNotOptimize(bullet.cast(ray));
}

BENCHMARK(BM_LandscapeLevelsPerFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LandscapeShapeRays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulletHeightFieldRays)->Unit(benchmark::kMillisecond);

class LandscapeRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise(
            "10,000 rays on a 1,025 x 1,025 terrain, landscape shape / Bullet's height field",
            "BM_LandscapeShapeRays", "BM_BulletHeightFieldRays");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    if (!landscape_bench_checked_difference().empty())
        std::printf("the casts differ: %s\n", landscape_bench_checked_difference().c_str());
    else
        std::printf("the landscape shape and Bullet's height field hit every ray at the same place\n");
    LandscapeRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
