// The demo played, run in-process on a copy of its data with a clock driven by
// hand and a keyboard the test presses (the input layer's scripted devices):
// W held for ten seconds walks the player the whole time (a wall or the
// slab's edge turns it, never stops it), and the context play_context.xml
// keeps the demo open until Escape, where its own context quits three
// seconds after the last input.
#include "application/application.h"
#include "application/support/test_application.h"
#include "input/input.h"
#include "platform/dinput/fake_dinput.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tvx::Vector3;

class DemoPlay : public ::testing::Test, protected TestApplication
{
  protected:
    // Starts the demo on a copy of its data with the context file `context`
    // of the demo folder; `name` keeps the copies of the cases apart.
    void start(const std::string& name, int port_offset, const std::string& context = "context.xml")
    {
        ASSERT_FALSE(tvx::Input::exists()) << "another input manager is alive";
        copy_demo("demo_play_" + name, 50000 + 8 * (getpid() % 1500) + port_offset);
        auto devices = std::make_unique<plat::dinput::FakeInterface>();
        keyboard = devices->keyboard;
        plat::dinput::install_fake_interface(std::move(devices));
        std::filesystem::copy_file(std::filesystem::path(PELM_SOURCE_DIR) / "data" / "demo" / context,
                                   root / "context.xml", std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(init_application(timers));
        // The World's physics budget reads a clock that stands still here.
        app->world()->set_wall_clock([] { return 0.0; });
        start_main_script();
    }
    void TearDown() override
    {
        app.reset();
        plat::dinput::set_interface_factory(nullptr);
    }

    // One frame of `step` seconds with the keys of these scan codes held
    // down and every other key up; answers whether the demo quit.
    bool frame(double step, std::vector<int> held = {})
    {
        std::fill(keyboard->state.begin(), keyboard->state.end(), 0);
        for (int key : held)
            keyboard->state.at(std::size_t(key)) = 0x80;
        clock.advance_seconds(step);
        return app->run_frame();
    }
    double game_time() const { return app->timers()->game().time(); }

    std::string read(const std::string& relative) const
    {
        std::ifstream in(root / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static constexpr int scan_esc = 0x01, scan_w = 0x11;

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
    std::shared_ptr<plat::dinput::FakeDeviceState> keyboard;
};

// The player walks 150 units a second. Held for ten seconds, W takes it up
// to the front wall (after about three), then along it and round the slab:
// in each whole second of game time it gets well away from where it stood at
// the second's start. At twelve frames a second (long steps) and at sixty.
class DemoPlayerWalk : public DemoPlay, public ::testing::WithParamInterface<int>
{
};

TEST_P(DemoPlayerWalk, TenSecondsOfWKeepThePlayerWalking)
{
    const int rate = GetParam();
    start("walk_" + std::to_string(rate), rate == 12 ? 0 : 1);
    ASSERT_FALSE(frame(1.0 / rate, {scan_w}));
    // The player's unit is the one where the script spawns it.
    tvx::Unit* player = nullptr;
    for (tvx::Unit* unit : app->world()->unit_manager().all_units()) {
        const Vector3 at = unit->world_position();
        if (std::hypot(at.x - 20320.0f, at.y + 300.0f) < 20.0f)
            player = unit;
    }
    ASSERT_NE(player, nullptr);
    // Where the player stood as each whole second of game time began.
    std::vector<Vector3> at_second = {player->world_position()};
    std::string way;
    while (at_second.size() <= 10) {
        ASSERT_FALSE(frame(1.0 / rate, {scan_w})) << "the demo quit at game time " << game_time() << way;
        if (game_time() >= double(at_second.size())) {
            const Vector3 p = player->world_position();
            at_second.push_back(p);
            way += "\n  " + std::to_string(game_time()) + " s: (" + std::to_string(p.x) + ", " +
                   std::to_string(p.y) + ")";
        }
    }
    for (std::size_t second = 1; second < at_second.size(); ++second) {
        const Vector3 from = at_second[second - 1], to = at_second[second];
        EXPECT_GT(std::hypot(to.x - from.x, to.y - from.y), 60.0f)
            << rate << " frames a second: the player stood still in second " << second << way;
    }
    // It got past the front wall's line (y 150) or walked along it; it
    // never left the slab.
    for (const Vector3& p : at_second) {
        EXPECT_GT(p.x, 19600.0f) << way;
        EXPECT_LT(p.x, 20400.0f) << way;
        EXPECT_GT(p.y, -400.0f) << way;
        EXPECT_LT(p.y, 400.0f) << way;
    }
}

INSTANTIATE_TEST_SUITE_P(FrameRates, DemoPlayerWalk, ::testing::Values(12, 60));

// Escape pressed at fifteen seconds of game time, nothing before it: the
// demo's own context quits three seconds in, the context for playing in a
// window stays open until Escape and then writes its report.
TEST_F(DemoPlay, ThePlayContextStaysOpenUntilEscape)
{
    const struct
    {
        const char* context;
        double quits_after;
        double quits_before;
    } cases[] = {{"context.xml", 3.0, 4.0}, {"play_context.xml", 15.0, 16.0}};
    int offset = 2;
    for (const auto& c : cases) {
        start(std::string("escape_") + std::to_string(offset), offset, c.context);
        ++offset;
        bool quit = false;
        for (int i = 0; i < 12 * 20 && !quit; ++i)
            quit = game_time() >= 15.0 ? frame(1.0 / 12, {scan_esc}) : frame(1.0 / 12);
        EXPECT_TRUE(quit) << c.context << ": still open at game time " << game_time();
        EXPECT_GE(game_time(), c.quits_after) << c.context;
        EXPECT_LT(game_time(), c.quits_before) << c.context;
        EXPECT_EQ(read("report.txt").rfind("frames: ", 0), 0u) << c.context << ": no report";
        app.reset();
        plat::dinput::set_interface_factory(nullptr);
        std::filesystem::remove_all(root);
    }
}

} // namespace
