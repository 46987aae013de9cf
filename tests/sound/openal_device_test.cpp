// The OpenAL device (opened headless on OpenAL Soft's null output) and the
// renderer record that chooses what it opens: settings file, soundcard
// overrides, autodetection and the device parameters.
#include "sound/openal_device.h"
#include "support/engine_sound_device.h"

#include "application/system_info.h"
#include "platform/sound/openal.h"
#include "script/libraries/timer_manager.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using openal::DeviceInfo;
using openal::RendererInfo;
using tvx::script::idstring;

tvx::Object3D* object(int n)
{
    // Listener objects are only compared, never used.
    return reinterpret_cast<tvx::Object3D*>(static_cast<std::uintptr_t>(0x1000 * n));
}

RendererInfo renderer(const char* name, int kind, int voices, int eax = 0)
{
    RendererInfo record;
    record.name = idstring(name);
    record.kind = kind;
    record.voices = voices;
    record.eax_version = eax;
    record.mono_ima4_format = 0x10000;
    record.stereo_ima4_format = 0x10001;
    return record;
}

// The singleton outlives every test: each starts from the state of a fresh
// process with the renderers it names.
class SoundSettings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("ALSOFT_DRIVERS", "null", 0);
        reset();
    }
    void TearDown() override { reset(); }
    static void reset()
    {
        DeviceInfo& info = *DeviceInfo::instance();
        info.default_renderer = idstring();
        info.profiles.clear();
        info.renderers.clear();
        info.quality_levels.clear();
        info.set_settings(idstring(), false, idstring());
        info.disable_custom_device = info.disable_custom_device_eax = false;
        info.disable_hardware_device = info.disable_hardware_device_eax = false;
        info.clamp_custom_voices = info.clamp_hardware_voices = 10000;
    }
    DeviceInfo& info() { return *DeviceInfo::instance(); }
    void apply(const std::string& text)
    {
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text));
        info().apply_settings(document.root());
    }
};

TEST_F(SoundSettings, ChosenRendererIsKeptOnlyWhenListed)
{
    info().default_renderer = idstring("Generic Hardware");
    info().renderers = {renderer("Generic Hardware", 1, 4), renderer("Generic Software", 0, 64)};
    // A listed renderer is kept whatever its voice count.
    apply("<sound><devices><d name='Generic Hardware' min_voices='16'/></devices>"
          "<settings renderer='Generic Hardware' quality='high' eax='true'/></sound>");
    EXPECT_EQ(info().settings_renderer().str(), "Generic Hardware");
    EXPECT_EQ(info().settings_quality().str(), "high");
    EXPECT_TRUE(info().settings_eax());
    // An unlisted one is answered with autodetection; the default renderer
    // does not meet its profile's voices, so the hardware renderer is
    // skipped and the software one chosen.
    apply("<sound><devices><d name='Generic Hardware' min_voices='16'/></devices>"
          "<settings renderer='Missing Card'/></sound>");
    EXPECT_EQ(info().settings_renderer().str(), "Generic Software");
    EXPECT_FALSE(info().settings_eax());
    EXPECT_FALSE(info().is_nil_renderer());
    // Without a settings element autodetection always runs.
    info().set_settings(idstring("nil"), false, idstring());
    apply("<sound/>");
    EXPECT_EQ(info().settings_renderer().str(), "Generic Software");
    // "nil" is always usable.
    apply("<sound><settings renderer='nil'/></sound>");
    EXPECT_TRUE(info().is_nil_renderer());
}

TEST_F(SoundSettings, AutodetectionPicksTheLastQualityLevelTheVoicesAllow)
{
    struct Case
    {
        int voices;
        const char* max_voices;
        const char* quality;
    } cases[] = {{20, "32", "medium"}, {40, "24", "medium"}, {40, "32", "high"}, {8, "32", "low"}};
    for (const Case& c : cases) {
        reset();
        info().default_renderer = idstring("Card");
        info().renderers = {renderer("Card", 2, c.voices)};
        apply(std::string("<sound><devices><d name='Card' max_voices='") + c.max_voices +
              "'/></devices><quality_settings><q name='low'/><q name='medium' min_voices='16'/>"
              "<q name='high' min_voices='32'/></quality_settings></sound>");
        EXPECT_EQ(info().settings_renderer().str(), "Card") << c.voices;
        EXPECT_EQ(info().settings_quality().str(), c.quality) << c.voices << " " << c.max_voices;
        // The device never opens with more voices than the level and the
        // profile allow.
        openal::DeviceParameters parameters = info().device_parameters();
        EXPECT_LE(parameters.voices, std::atoi(c.max_voices));
        EXPECT_EQ(parameters.renderer.str(), "Card");
    }
}

TEST_F(SoundSettings, AutodetectAttributeRunsWithTheListsReadSoFar)
{
    info().default_renderer = idstring("Card");
    info().renderers = {renderer("Card", 2, 64)};
    apply("<sound><settings autodetect='true' quality='ignored'/>"
          "<quality_settings><q name='low'/></quality_settings></sound>");
    EXPECT_EQ(info().settings_renderer().str(), "Card");
    EXPECT_EQ(info().settings_quality().str(), "");
}

TEST_F(SoundSettings, EaxRequirementAndScriptAnswers)
{
    info().default_renderer = idstring("Card");
    info().renderers = {renderer("Card", 2, 64, 3), renderer("Generic Software", 0, 32)};
    apply("<sound><devices><d name='Card' require_eax='true'/></devices></sound>");
    // EAX 3 does not meet the requirement: the software renderer is chosen.
    EXPECT_EQ(info().settings_renderer().str(), "Generic Software");
    EXPECT_FALSE(info().supports_eax(idstring("Card")));
    EXPECT_EQ(info().script_eax_version(idstring("Card")), 1);
    EXPECT_EQ(info().script_eax_emulated_version(idstring("Card")), 0);
    // An unlisted name answers for the default renderer.
    EXPECT_TRUE(info().enabled(idstring("Unlisted")));
    EXPECT_EQ(info().find_renderer(idstring("custom")).name.str(), "Card");
    EXPECT_TRUE(info().has_renderer(idstring("custom")));
    EXPECT_FALSE(info().has_renderer(idstring("Unlisted")));
}

TEST_F(SoundSettings, SoundcardOverridesMatchTheDefaultPlaybackDevice)
{
    SystemProbe probe;
    probe.sound_description = "Acme Blaster 5.1";
    probe.sound_hardware_id = "PCI\\VEN_1102";
    SystemInfo system(0, 1024, probe);
    auto records = [] {
        return std::vector<RendererInfo>{renderer("Generic Hardware", 1, 128, 4),
                                         renderer("Generic Software", 0, 128), renderer("Acme", 2, 128, 4)};
    };
    struct Case
    {
        const char* entry;
        int hardware_voices; // -1: removed
        int custom_eax;      // -1: removed
    } cases[] = {
        {"<h match_name='Blaster' clamp_hardware_voices='16'/>", 16, 4},
        {"<h name='Other Card' match_name='Blaster' clamp_hardware_voices='16'/>", 128, 4},
        {"<h id='PCI\\VEN_1102' disable_custom_device_eax='true'/>", 128, 0},
        {"<h disable_hardware_device='true' disable_custom_device='true'/>", -1, -1},
        {"<h driver='x.sys' disable_hardware_device='true'/>", 128, 4},
    };
    for (const Case& c : cases) {
        reset();
        info().renderers = records();
        apply(std::string("<sound><soundcard_hacks>") + c.entry +
              "</soundcard_hacks><settings renderer='nil'/></sound>");
        RendererInfo hardware = info().find_renderer(idstring("Generic Hardware"));
        RendererInfo custom = info().find_renderer(idstring("Acme"));
        bool hardware_listed = info().has_renderer(idstring("Generic Hardware"));
        bool custom_listed = info().has_renderer(idstring("Acme"));
        EXPECT_EQ(hardware_listed ? hardware.voices : -1, c.hardware_voices) << c.entry;
        EXPECT_EQ(custom_listed ? custom.eax_version : -1, c.custom_eax) << c.entry;
        // The software renderer is never changed.
        EXPECT_EQ(info().find_renderer(idstring("Generic Software")).voices, 128) << c.entry;
    }
}

TEST_F(SoundSettings, LoadingEnumeratesTheOpenAlDevices)
{
    info().set_settings(idstring("Kept"), true, idstring("q"));
    // An empty path: the renderers are enumerated, the choice stays.
    info().load_settings("");
    EXPECT_FALSE(info().default_renderer.str().empty());
    ASSERT_FALSE(info().renderers.empty());
    EXPECT_GT(info().renderers.front().voices, 0);
    EXPECT_NE(info().renderers.front().mono_ima4_format, 0);
    EXPECT_EQ(info().settings_renderer().str(), "Kept");
    // The machine's default playback device, first in the list.
    openal::SoundCardTexts card = openal::default_sound_card();
    EXPECT_EQ(card.description, info().default_renderer.str());
    EXPECT_EQ(card.provider, "OpenAL Soft");
    ASSERT_FALSE(openal::playback_devices().empty());
    EXPECT_EQ(openal::playback_devices().front(), card.description);
}

TEST_F(SoundSettings, WithoutDeviceListingTheGenericRenderersAreProbedAndListed)
{
    // A driver that does not list its devices: "Generic Hardware", then
    // "Generic Software", are probed by name and listed whatever the probe
    // found (here the null output knows neither name; a loopback output
    // opens both).
    plat::sound::set_enumeration_hidden(true);
    struct Case
    {
        bool loopback;
        bool opened;
    };
    for (const Case& c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.loopback);
        plat::sound::set_loopback_mode(c.loopback);
        info().load_settings("");
        plat::sound::set_loopback_mode(false);
        ASSERT_EQ(info().renderers.size(), 2u);
        EXPECT_EQ(info().renderers[0].name.str(), "Generic Hardware");
        EXPECT_EQ(info().renderers[0].kind, 1);
        EXPECT_EQ(info().renderers[1].name.str(), "Generic Software");
        EXPECT_EQ(info().renderers[1].kind, 0);
        for (const RendererInfo& record : info().renderers) {
            EXPECT_TRUE(record.valid);
            EXPECT_EQ(record.voices > 0, c.opened);
        }
        EXPECT_TRUE(info().has_renderer(idstring("Generic Software")));
    }
    plat::sound::set_enumeration_hidden(false);
    // With the listing the generic names are not made up.
    info().load_settings("");
    for (const RendererInfo& record : info().renderers)
        EXPECT_EQ(record.kind, 2);
}

TEST_F(SoundSettings, DeviceOpensTheChosenRendererAndServesAsTheSoundDevice)
{
    info().load_settings("");
    ASSERT_EQ(tvx::SoundDevice::instance(), nullptr);
    const std::uint32_t generation = openal::Device::generation();
    {
        sound_test::EngineSoundDevice device("\\data\\settings\\sound_config.xml");
        EXPECT_EQ(openal::Device::generation(), generation + 1);
        EXPECT_EQ(tvx::SoundDevice::instance(), &device);
        EXPECT_NE(device.al_device(), nullptr);
        // 32 voices unless the settings say otherwise.
        EXPECT_EQ(device.voice_count(), 32u);
        EXPECT_EQ(device.num_free_voices(), 32);
        EXPECT_EQ(device.type_name(), "<Device>");
        EXPECT_TRUE(device.is_a(0x38FF8780));
        EXPECT_TRUE(device.is_a(tvx::SoundDevice::script_class_id));
        EXPECT_EQ(device.class_id(), 0x38FF8780u);
        device.set_listener(object(1));
        device.set_listener(object(2));
        EXPECT_EQ(device.listener(), object(2));
        device.remove_listener(object(1));
        EXPECT_EQ(device.listener(), object(2));
        device.clear_listener();
        EXPECT_EQ(device.listener(), nullptr);
        std::vector<tvx::Sound*> playing;
        device.collect_playing(playing);
        EXPECT_TRUE(playing.empty());
        // No sound bank has it.
        EXPECT_EQ(device.make(idstring("door")), nullptr);
    }
    EXPECT_EQ(tvx::SoundDevice::instance(), nullptr);
}

TEST_F(SoundSettings, UnopenableRendererThrowsInitErrorAndLeavesNoDevice)
{
    info().load_settings("");
    info().renderers.push_back(renderer("No Such Sound Card", 2, 32));
    info().set_settings(idstring("No Such Sound Card"), false, idstring());
    try {
        sound_test::EngineSoundDevice device("");
        FAIL() << "the device opened";
    } catch (const openal::InitError& error) {
        EXPECT_STREQ(error.what(), "Failed to initialize OpenAL");
    }
    EXPECT_EQ(tvx::SoundDevice::instance(), nullptr);
    // The next device opens normally.
    info().set_settings(idstring(), false, idstring());
    sound_test::EngineSoundDevice device("");
    EXPECT_EQ(tvx::SoundDevice::instance(), &device);
}

} // namespace

namespace {

// A device handed its timers and parameters takes its times and its voice
// count from them, not from the engine's timers and DeviceInfo.
TEST_F(SoundSettings, DeviceTakesTheTimersAndParametersItIsHanded)
{
    info().load_settings("");
    tvx::TimerManager timers;
    timers.main().update(2.0f);
    timers.wall().update(7.0f);
    openal::DeviceParameters parameters = info().device_parameters();
    parameters.voices = 5;
    tvx::AsyncFileReader reader{nullptr, false};
    openal::Device device("", timers, reader, parameters);
    EXPECT_EQ(device.voice_count(), 5u);
    device.update();
    EXPECT_EQ(device.now(), timers.game_animation().time());
    EXPECT_EQ(device.wall_now(), 7.0f);
    timers.wall().update(1.0f);
    EXPECT_EQ(device.wall_clock(), 8.0f);
}

} // namespace
