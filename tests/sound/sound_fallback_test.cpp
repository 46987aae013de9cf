// Start-up without a usable sound output: OpenAL opens nothing, the settings
// choose "nil" and the device cannot be made, and the audio libraries print
// nothing. OpenAL Soft reads its driver list once per process, so each case
// runs this test binary again with its own environment.
#include "sound/openal_device.h"
#include "support/engine_sound_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using tvx::script::idstring;

std::string self_path()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Runs one test of this binary with `drivers` as OpenAL Soft's driver list;
// answers its exit status and what it wrote to the error stream.
int run_child(const char* test, const char* drivers, std::string& errors)
{
    const std::string log = ::testing::TempDir() + "sound_fallback_" + test + ".txt";
    const std::string command =
        "env -u ALSOFT_LOGLEVEL PELM_SOUND_CHILD=1 ALSOFT_DRIVERS=" + std::string(drivers) + " '" +
        self_path() + "' --gtest_filter=SoundFallbackChild." + test + " >/dev/null 2>'" + log + "'";
    int status = std::system(command.c_str());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    errors = text.str();
    return status;
}

bool in_child()
{
    return std::getenv("PELM_SOUND_CHILD") != nullptr;
}

TEST(SoundFallbackChild, NoDriverChoosesNilAndTheDeviceCannotStart)
{
    if (!in_child())
        GTEST_SKIP() << "runs in a child process";
    openal::DeviceInfo& info = *openal::DeviceInfo::instance();
    info.load_settings("");
    EXPECT_TRUE(info.renderers.empty());
    info.autodetect_settings();
    EXPECT_TRUE(info.is_nil_renderer());
    EXPECT_EQ(info.device_parameters().renderer, idstring("nil"));
    EXPECT_THROW(sound_test::EngineSoundDevice device(""), openal::InitError);
    EXPECT_EQ(tvx::SoundDevice::instance(), nullptr);
    tvx::NilSoundDevice nil;
    EXPECT_EQ(tvx::SoundDevice::instance(), &nil);
}

TEST(SoundFallbackChild, OpeningTheSystemOutputPrintsNothing)
{
    if (!in_child())
        GTEST_SKIP() << "runs in a child process";
    openal::DeviceInfo::instance()->load_settings("");
    try {
        sound_test::EngineSoundDevice device("");
    } catch (const openal::InitError&) {
        // No sound card: the silent device takes over.
    }
}

TEST(SoundFallback, WithoutADriverTheSettingsChooseNilAndNothingIsPrinted)
{
    if (in_child())
        GTEST_SKIP();
    std::string errors;
    EXPECT_EQ(run_child("NoDriverChoosesNilAndTheDeviceCannotStart", "no-such-driver", errors), 0) << errors;
    EXPECT_EQ(errors, "");
    // ALSA on a machine without a sound card complains at length unless
    // quieted; with a card it opens silently.
    EXPECT_EQ(run_child("OpeningTheSystemOutputPrintsNothing", "alsa", errors), 0) << errors;
    EXPECT_EQ(errors, "");
}

} // namespace
