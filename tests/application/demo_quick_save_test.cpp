// The demo's quick save through the real pelm: a played-back F5 writes
// quick.sav in the data folder and a later F9 loads it, which calls the
// main script's "load" with the saved data; the report counts both.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// A keyboard recording of several keys in the input recorder's format, each
// down at one game time and up `held` seconds later (long enough for a slow
// machine's frames to see it); the presses must be in time order and not
// overlap.
std::string quick_save_key_recording(const std::vector<std::pair<std::int32_t, float>>& presses, float held)
{
    std::string bytes;
    const auto u32 = [&bytes](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    const auto f32 = [&bytes](float v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u8 = [&bytes](std::uint8_t v) { bytes.push_back(char(v)); };
    u32(1);
    bytes.append("win32_keyboard", 15);
    const auto frame = [&](std::int32_t scan_code, float time, bool down) {
        f32(time);
        u32(std::uint32_t(-1));
        u32(std::uint32_t(scan_code));
        f32(down ? 1.0f : 0.0f);
        f32(down ? 0.0f : 1.0f);
        u8(1);
        u8(0);
        u8(0);
        u8(0);
        f32(0.5f);
        u8(down);
        u8(!down);
        u8(down);
        u8(!down);
        u32(std::uint32_t(-1));
        for (float f : {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f})
            f32(f);
    };
    for (const auto& [scan_code, at] : presses) {
        frame(scan_code, at, true);
        frame(scan_code, at + held, false);
    }
    f32(-1.0f);
    return bytes;
}

constexpr std::int32_t quick_save_scan_f5 = 0x3F;
constexpr std::int32_t quick_save_scan_f9 = 0x43;

TEST(DemoQuickSave, F5SavesAndF9LoadsTheGame)
{
    ScratchDir dir("demo_quick_save");
    copy_demo_to(dir);
    std::filesystem::remove(dir.path() + "/demo/report.txt");
    dir.write("demo/input.rec",
              quick_save_key_recording({{quick_save_scan_f5, 0.6f}, {quick_save_scan_f9, 1.8f}}, 0.8f));
    PelmResult result = run_pelm({"-d", dir.path() + "/demo"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    ASSERT_TRUE(dir.exists("demo/report.txt"));
    const std::string report = dir.read("demo/report.txt");
    EXPECT_NE(report.find("quick saves: 1, quick loads: 1"), std::string::npos) << report;
    // The load stopped the pond's water with the World's other physics
    // effects; the demo's "load" starts it again and its crates float on
    // (the water at z 0; sunk, they lie near z -19).
    EXPECT_NE(report.find("pond water playing: true"), std::string::npos) << report;
    for (const char* name : {"float_1", "float_2"}) {
        const std::size_t line = report.find(std::string("pond: ") + name);
        ASSERT_NE(line, std::string::npos) << report;
        const std::size_t z = report.find(" z:", line);
        ASSERT_NE(z, std::string::npos) << report;
        EXPECT_GT(std::stof(report.substr(z + 3)), -8.0f) << name << " sank: " << report;
    }
    ASSERT_TRUE(dir.exists("demo/quick.sav"));
    // The file ends in the information trailer's magic.
    const std::string saved = dir.read("demo/quick.sav");
    ASSERT_GE(saved.size(), 26u);
    EXPECT_EQ(saved.substr(saved.size() - 4), std::string("\x26\x6B\x84\xF2", 4));
    EXPECT_FALSE(dir.exists("demo/quick.sav.tmp"));
}

} // namespace
