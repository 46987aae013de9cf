// The demo's fluid, run in-process on a copy of the demo data with the
// context that turns the effects kit's hardware paths on
// (context_sparks.xml) and a clock driven by hand: the fluid the script
// pours half a second in falls onto the tray left of the player and comes
// to rest on its top (not below it, not still falling, not off its edges),
// the crates' sparks hop on the level's slab instead of falling through it,
// and the demo ends by itself with its report, the fluid named there and no
// problem in the effect definitions.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "effects/fluid_effect.h"
#include "effects/particles/novodex_fluid_world.h"
#include "effects/particles/novodex_particle_world.h"
#include "effects/particles/particle_effect.h"
#include "platform/particle_physics/effects_sdk.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

// Where the demo's script puts the tray (data/main.tsf): its middle, its
// half width and the height of its top (data/units/u_tray.xml, 8 units
// high on the slab's top at z = 0).
constexpr float demo_tray_x = 20170.0f, demo_tray_y = -250.0f;
constexpr float demo_tray_half = 80.0f, demo_tray_top = 8.0f;

class DemoFluid : public ::testing::TestWithParam<int>, protected TestApplication
{
  protected:
    void SetUp() override
    {
        copy_demo("demo_fluid_" + std::to_string(GetParam()),
                  62100 + 2 * (getpid() % 1500) + (GetParam() == 15 ? 0 : 1));
        std::filesystem::copy_file(std::filesystem::path(PELM_SOURCE_DIR) / "data" / "demo" /
                                       "context_sparks.xml",
                                   root / "context.xml", std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(init_application(timers));
        // The World's physics budget reads a clock that stands still here.
        app->world()->set_wall_clock([] { return 0.0; });
        start_main_script();
    }
    // The application goes before the timers it was given; the context
    // claimed the kit's hardware for the whole process.
    void TearDown() override
    {
        app.reset();
        plat::effects::Sdk::set_hardware_claimed(false);
    }

    std::string read(const std::string& relative) const
    {
        std::ifstream in(root / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    tvx::NovodexFluidWorld* tray_fluid() const
    {
        auto* effects = app->world()->system<tvx::EffectSystem>();
        if (effects == nullptr)
            return nullptr;
        auto* pool = dynamic_cast<tvx::EffectClasses::FluidEffect*>(
            effects->manager().definition(effects->manager().effect_id(idstring("tray_pool"))));
        return pool != nullptr ? dynamic_cast<tvx::NovodexFluidWorld*>(pool->world.get()) : nullptr;
    }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

TEST_P(DemoFluid, TheFluidRestsOnTheTrayAndTheSparksOnTheSlab)
{
    const int rate = GetParam();
    tvx::World* world = app->world();
    ASSERT_NE(world, nullptr);
    auto* effects = world->system<tvx::EffectSystem>();
    ASSERT_NE(effects, nullptr);
    EXPECT_TRUE(effects->manager().problems().empty());
    clock.advance_seconds(1.0 / rate);
    ASSERT_FALSE(app->run_frame());
    bool tray = false;
    std::string units;
    for (tvx::Unit* unit : world->unit_manager().all_units()) {
        const Vector3 at = unit->world_position();
        units += " " + unit->type.str() + " (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ")";
        tray = tray || std::hypot(at.x - demo_tray_x, at.y - demo_tray_y) < 1.0f;
    }
    ASSERT_TRUE(tray) << "no tray where the script puts it among" << units;

    bool quit = false;
    bool checked = false;
    int frames = 0;
    // The lowest spark once the crates' sparks fly (two seconds in), and
    // how many were seen.
    float lowest_spark = 1e9f;
    std::size_t sparks_seen = 0;
    while (!quit && frames < 8 * rate) {
        clock.advance_seconds(1.0 / rate);
        quit = app->run_frame();
        ++frames;
        for (tvx::NovodexWorld* w : tvx::NovodexWorld::worlds())
            if (auto* sparks = dynamic_cast<tvx::NovodexParticleWorld*>(w))
                for (const auto& record : sparks->live()) {
                    lowest_spark = std::min(lowest_spark, record.particle->world_position.z);
                    ++sparks_seen;
                }
        // Two seconds and a half in the drops have long landed; the demo
        // quits at three.
        if (quit || checked || app->timers()->game().time() < 2.5)
            continue;
        checked = true;
        tvx::NovodexFluidWorld* fluid = tray_fluid();
        ASSERT_NE(fluid, nullptr) << "the fluid was not poured";
        ASSERT_EQ(fluid->particle_count(), 300u);
        for (std::size_t i = 0; i < fluid->particle_count(); ++i) {
            const tvx::FluidParticle& p = fluid->particles()[i];
            const Vector3 at = p.position * 100.0f;
            const Vector3 v = p.velocity * 100.0f;
            EXPECT_GE(at.z, demo_tray_top - 0.5f) << i << ": not through the tray";
            EXPECT_LT(at.z, demo_tray_top + 12.0f) << i << ": on the tray, not above it";
            EXPECT_LT(std::abs(at.x - demo_tray_x), demo_tray_half) << i;
            EXPECT_LT(std::abs(at.y - demo_tray_y), demo_tray_half) << i;
            EXPECT_LT(v.length(), 30.0f) << i << ": at rest";
        }
    }
    EXPECT_TRUE(checked) << "the demo quit before two seconds and a half";
    EXPECT_GT(sparks_seen, 0u);
    // The slab's top is at 0 and it is 40 units thick; a fast spark may
    // sink a few units into it for a step before it is pushed out, one that
    // falls through is far below within a few frames.
    EXPECT_GT(lowest_spark, -10.0f) << "a spark fell through the slab";
    EXPECT_TRUE(quit) << "the demo did not end after " << frames << " frames";
    const std::string report = read("report.txt");
    ASSERT_FALSE(report.empty()) << "no report";
    EXPECT_NE(report.find("fluid poured on the tray: true"), std::string::npos) << report;
    EXPECT_NE(report.find("particle effects played: 3"), std::string::npos) << report;
    EXPECT_TRUE(effects->manager().problems().empty());
}

// Fifteen frames a second (long steps) and sixty.
INSTANTIATE_TEST_SUITE_P(FrameRates, DemoFluid, ::testing::Values(15, 60));

} // namespace
