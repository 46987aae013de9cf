// Streamed and synthesized waves of wave banks, reverb environments, milieu
// points and occlusion, played by the OpenAL device through the loopback
// output and measured in the rendered samples. Every file is written by the
// test into a temporary folder mounted in the virtual file system.
#include "sound/openal_device.h"
#include "sound/openal_sound_object.h"

#include "scene/object3d.h"
#include "script/compiler/compile_helpers.h"
#include "script/libraries/timer_manager.h"
#include "script/script_errors.h"
#include "script/script_vm.h"
#include "support/loopback_signal.h"
#include "support/temp_folder_vfs_test.h"
#include "support/wav_files.h"
#include "utility/async_file_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace {

using namespace sound_test;
using openal::SoundObject;
using tvx::script::idstring;

constexpr float frame_step = 0.02f;

class SoundEffects : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        setenv("ALSOFT_DRIVERS", "null", 0);
        // 2 s of a 441 Hz tone: 5.4 chunks of 32768 bytes, a whole number
        // of periods so that a loop joins without a step.
        tree.write("music.wav", tone_wav(441.0, 2.0));
        tree.write("pack.bin", std::string(1000, 'z') + tone_wav(441.0, 1.0) + std::string(300, 'z'));
        tree.write("blip.wav", tone_wav(441.0, 0.05, 0.9));
        tree.write("tone.wav", tone_wav(441.0, 1.0));
        tree.write("high.wav", tone_wav(9000.0, 1.0));
    }
    void TearDown() override
    {
        device.reset();
        openal::DeviceInfo& info = *openal::DeviceInfo::instance();
        info.renderers.clear();
        info.quality_levels.clear();
        info.set_settings(idstring(), false, idstring());
        TempFolderVfsTest::TearDown();
    }

    // A device on a loopback output; `config` goes inside the configuration's
    // root after the wave and sound banks. With `eax` the renderer offers
    // reverb (EAX emulated over EFX) and the device uses it.
    void open(const std::string& sounds, const std::string& config = "", bool eax = true)
    {
        tree.write("waves.xml",
                   "<wavebank name='main'><wave name='music' file='music.wav' stream='true'/>"
                   "<wave name='packed' bank='pack.bin' offset='1000' size='88244' stream='true'/>"
                   "<wave name='gone' file='missing.wav' stream='true'/>"
                   "<wave name='tone_synth' synth='true'/><wave file='blip.wav'/><wave file='tone.wav'/>"
                   "<wave file='high.wav'/>"
                   "</wavebank>");
        tree.write("sounds.xml", "<soundbank name='bank' default_wavebank='main'>" + sounds + "</soundbank>");
        tree.write("sound.xml", "<sound><wavebanks><wavebank path='waves.xml'/></wavebanks>"
                                "<soundbanks><soundbank path='sounds.xml'/></soundbanks>" +
                                    config + "</sound>");
        openal::DeviceInfo& info = *openal::DeviceInfo::instance();
        openal::RendererInfo renderer;
        renderer.name = idstring("loopback test");
        renderer.kind = 2;
        renderer.voices = 32;
        renderer.eax_emulated_version = 4;
        info.renderers = {renderer};
        info.quality_levels = {openal::QualityLevel{idstring("test"), 0, 32}};
        info.set_settings(renderer.name, eax, idstring("test"));
        plat::sound::set_loopback_mode(true);
        device = sound_test::make_device("sound.xml");
        plat::sound::set_loopback_mode(false);
    }

    std::unique_ptr<SoundObject> make(const char* name)
    {
        return std::unique_ptr<SoundObject>(static_cast<SoundObject*>(device->make(idstring(name))));
    }

    // Hands over finished reads (the waves load on the main thread).
    static void pump() { sound_test::pump_reads(); }

    // One frame: the reads, the timers, the device; then the samples of
    // that frame's length.
    std::vector<float> frame(float seconds = frame_step)
    {
        return sound_test::render_frame(*device, seconds);
    }

    static double level(const std::vector<float>& samples)
    {
        Loudness l = loudness(samples);
        return std::sqrt((l.left * l.left + l.right * l.right) / 2.0);
    }

    // Compiles `source` with the device as the global "Device".
    std::unique_ptr<tvx::script::ScriptVM> script(const std::string& source)
    {
        globals = std::make_unique<tvx::script::CombinedLibrary>();
        globals->add_library("Device", device.get());
        compiled = tvx::script::test::compile("import Device;\n" + source, "effects.tsf");
        EXPECT_TRUE(compiled.ok) << compiled.errors;
        auto vm = std::make_unique<tvx::script::ScriptVM>(globals.get());
        vm->run(compiled.code.data(), compiled.code.size());
        return vm;
    }

    std::unique_ptr<openal::Device> device;
    std::unique_ptr<tvx::script::CombinedLibrary> globals;
    tvx::script::test::Compiled compiled;
};

TEST_F(SoundEffects, StreamedWavesPlayWithoutGapsAcrossRefillsAndLoops)
{
    // Without reverb, so that the rendered samples are the wave's own.
    open("<sound name='music' wave='music' loop='true'/><sound name='packed' wave='packed'/>", "", false);
    EXPECT_TRUE(device->content_errors().empty());
    std::unique_ptr<SoundObject> music = make("music");
    const int handle = music->start(nullptr);
    auto* queue = dynamic_cast<openal::QueueInstance*>(device->find_instance(handle));
    ASSERT_NE(queue, nullptr);
    // Until five chunks (or all of them) are ready nothing is heard; then
    // 5 s, two and a half passes over the 2 s file, play without a gap.
    int frames_before = 0;
    while (level(frame()) < 0.01 && frames_before < 50)
        ++frames_before;
    ASSERT_LT(frames_before, 50);
    std::vector<float> all;
    for (int i = 0; i < 250; ++i) {
        std::vector<float> part = frame();
        ASSERT_GT(level(part), 0.2) << "frame " << i;
        all.insert(all.end(), part.begin(), part.end());
    }
    // 441 periods a second; a lost or repeated chunk (0.37 s) would show.
    EXPECT_NEAR(periods(all), 441 * 5, 3);
    EXPECT_EQ(queue->underruns(), 0);
    // Only the chunks around the voice are held, never the whole file.
    EXPECT_GT(device->wavebank_memory(), 0u);
    EXPECT_LE(device->wavebank_memory(), 6u * 32768u);
    music->stop(-1);
    EXPECT_EQ(device->wavebank_memory(), 0u);

    // A wave packed at an offset of a bank file plays once and ends.
    std::unique_ptr<SoundObject> packed = make("packed");
    ASSERT_NE(packed->start(nullptr), 0);
    std::vector<float> once;
    for (int i = 0; i < 80; ++i) {
        std::vector<float> part = frame();
        once.insert(once.end(), part.begin(), part.end());
    }
    EXPECT_NEAR(periods(once), 441, 3);
    EXPECT_EQ(device->playing_sounds(), 0);
}

TEST_F(SoundEffects, MissingStreamIsNamedAndPlaysNothing)
{
    open("<sound name='gone' wave='gone' loop='true'/>");
    std::unique_ptr<SoundObject> gone = make("gone");
    gone->start(nullptr);
    double loudest = 0.0;
    for (int i = 0; i < 10; ++i)
        loudest = std::max(loudest, level(frame()));
    EXPECT_LT(loudest, 1e-6);
    EXPECT_EQ(device->playing_sounds(), 0);
    ASSERT_EQ(device->content_errors().size(), 1u);
    EXPECT_EQ(device->content_errors()[0],
              "Streaming WAV file from bank main not found at path: missing.wav");
}

TEST_F(SoundEffects, SynthesizedWavePlaysFiveSecondsOfItsSquareTone)
{
    open("<sound name='synth' wave='tone_synth'/>", "", false);
    std::unique_ptr<SoundObject> synth = make("synth");
    ASSERT_NE(synth->start(nullptr), 0);
    frame();
    std::vector<float> all;
    for (int i = 0; i < 200; ++i) {
        std::vector<float> part = frame();
        all.insert(all.end(), part.begin(), part.end());
    }
    // A square wave between 0 and -32640/32768 with a period of 128
    // samples at 22528 Hz: 176 falling edges a second, half the time low.
    int edges = 0;
    std::size_t low = 0;
    for (std::size_t i = 2; i < all.size(); i += 2) {
        if (all[i - 2] > -0.5f && all[i] <= -0.5f)
            ++edges;
        if (all[i] <= -0.5f)
            ++low;
    }
    EXPECT_NEAR(edges, 176 * 4, 4);
    EXPECT_NEAR(double(low) / double(all.size() / 2), 0.5, 0.02);
    // The tone lasts 5 s (28 chunks), then the instance ends.
    for (int i = 0; i < 60; ++i)
        frame();
    EXPECT_EQ(device->playing_sounds(), 0);
}

TEST_F(SoundEffects, EnvironmentsComeFromTheConfiguration)
{
    open("", "<environments include_eax_defaults='false'>"
             "<environment name='vault' decay_time='7' echo_distance='900' milieu_range='1500'/>"
             "<environment name='orphan' parent='nowhere' room='-500'/></environments>");
    EXPECT_EQ(device->num_environments(), 3);
    EXPECT_EQ(device->environment_name(0), idstring("generic"));
    EXPECT_EQ(device->environment_name(1), idstring("vault"));
    EXPECT_EQ(device->environment_name(3), idstring());
    EXPECT_EQ(device->environment_name(-1), idstring());
    EXPECT_FLOAT_EQ(device->environment_parameter(idstring("vault"), idstring("echo_distance")), 900.0f);
    EXPECT_FLOAT_EQ(device->environment_parameter(idstring("vault"), idstring("milieu_range")), 1500.0f);
    EXPECT_FLOAT_EQ(device->environment_parameter(idstring("vault"), idstring("room")), 0.0f);
    EXPECT_FLOAT_EQ(device->environment_parameter(idstring("city"), idstring("echo_gain")), 0.0f);
    // An unknown parent: the start values and only the attributes given.
    const openal::Environment* orphan = device->environments().find("orphan");
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->reverb.room, -500);
    EXPECT_FLOAT_EQ(orphan->reverb.decay_time, 0.0f);
    EXPECT_FLOAT_EQ(orphan->milieu_range, 1000.0f);
    // The device starts in the generic environment.
    EXPECT_EQ(device->environments().current.name, "generic");

    // With the standard environments: a child of "cave" keeps the cave's
    // values except those it gives, and is a custom environment.
    device.reset();
    open("", "<environments><environment name='vault' parent='cave' decay_time='7'/></environments>");
    EXPECT_EQ(device->num_environments(), 27);
    const openal::Environment* cave = device->environments().find("cave");
    const openal::Environment* vault = device->environments().find("vault");
    ASSERT_TRUE(cave && vault);
    EXPECT_EQ(vault->reverb.room, cave->reverb.room);
    EXPECT_EQ(vault->reverb.flags, cave->reverb.flags);
    EXPECT_FLOAT_EQ(vault->reverb.decay_time, 7.0f);
    EXPECT_EQ(vault->reverb.environment, 26u);
    EXPECT_FLOAT_EQ(device->environment_parameter(idstring("city"), idstring("milieu_range")), 500.0f);

    // A name defined again, a preset's or an earlier element's, replaces
    // that record in its place: the new values are the ones found.
    device.reset();
    open("", "<environments><environment name='cave' parent='cave' milieu_range='2500'/>"
             "<environment name='vault' echo_gain='3'/><environment name='vault' echo_gain='-4'/>"
             "</environments>");
    EXPECT_EQ(device->num_environments(), 27);
    EXPECT_EQ(device->environment_name(8), idstring("cave"));
    EXPECT_FLOAT_EQ(device->environment_parameter(idstring("cave"), idstring("milieu_range")), 2500.0f);
    EXPECT_FLOAT_EQ(device->environment_parameter(idstring("vault"), idstring("echo_gain")), -4.0f);

    // Without reverb the device starts in the generic environment too.
    device.reset();
    open("", "", false);
    EXPECT_FALSE(device->eax_enabled());
    EXPECT_EQ(device->environments().current.name, "generic");
    const openal::Environment* generic = device->environments().find("generic");
    ASSERT_NE(generic, nullptr);
    EXPECT_FLOAT_EQ(device->environments().current.reverb.decay_time, generic->reverb.decay_time);
}

TEST_F(SoundEffects, DefinitionsSetTheirOwnSendAndDirectPath)
{
    // With reverb each voice takes its definition's send level (its reverb
    // in decibels) and direct path: a sound without a direct path is heard
    // only through the reverb, and not at all with the send turned down.
    open("<sound name='plain' wave='tone' loop='true'/>"
         "<sound name='wet' wave='tone' loop='true' disable_direct_path='true'/>"
         "<sound name='muted' wave='tone' loop='true' disable_direct_path='true' reverb='-100'/>"
         "<sound name='quiet_send' wave='tone' loop='true' reverb='-100'/>");
    ASSERT_TRUE(device->eax_enabled());
    device->set_environment(idstring("hangar"));
    auto measure = [&](const char* name) {
        std::unique_ptr<SoundObject> sound = make(name);
        EXPECT_NE(sound->start(nullptr), 0) << name;
        for (int i = 0; i < 10; ++i)
            frame();
        std::vector<float> samples;
        for (int i = 0; i < 20; ++i) {
            std::vector<float> part = frame();
            samples.insert(samples.end(), part.begin(), part.end());
        }
        sound->stop(-1);
        // Let the reverb die away before the next sound.
        for (int i = 0; i < 400; ++i)
            frame();
        return level(samples);
    };
    const double plain = measure("plain");
    const double wet = measure("wet");
    const double muted = measure("muted");
    const double quiet_send = measure("quiet_send");
    ASSERT_GT(plain, 0.05);
    EXPECT_GT(wet, 0.002);
    EXPECT_LT(wet, 0.8 * plain);
    EXPECT_LT(muted, 0.01 * plain);
    // The direct path alone: below the sound with its send, but close.
    EXPECT_LT(quiet_send, plain);
    EXPECT_GT(quiet_send, 0.5 * plain);
}

TEST_F(SoundEffects, AnEnvironmentSetByScriptChangesTheRenderedTail)
{
    // The tail: what is heard from 0.1 s to 0.5 s after a 0.05 s blip.
    auto tail = [&](const char* environment) {
        std::unique_ptr<tvx::script::ScriptVM> vm = script("choose(name) { Device.set_environment(name); }");
        vm->call_function(idstring("choose"), {tvx::script::ScriptValue(std::string(environment))});
        // Without reverb only the current record changes.
        EXPECT_EQ(device->environments().current.name, environment);
        std::unique_ptr<SoundObject> blip = make("blip");
        EXPECT_NE(blip->start(nullptr), 0);
        for (int i = 0; i < 5; ++i)
            frame();
        std::vector<float> all;
        for (int i = 0; i < 20; ++i) {
            std::vector<float> part = frame();
            all.insert(all.end(), part.begin(), part.end());
        }
        // Let the tail die away before the next blip.
        for (int i = 0; i < 20; ++i)
            device->set_environment(idstring("padded_cell")), frame(0.5f);
        return level(all);
    };
    const std::string environments = "<environments><environment name='vault' parent='cave' decay_time='7' "
                                     "reverb='1000'/></environments>";
    open("<sound name='blip' wave='blip'/>", environments);
    ASSERT_TRUE(device->eax_enabled());
    const double padded = tail("padded_cell");
    const double hangar = tail("hangar");
    const double vault = tail("vault");
    EXPECT_GT(hangar, 4.0 * padded) << padded << " " << hangar;
    EXPECT_GT(vault, 4.0 * padded) << padded << " " << vault;
    EXPECT_GT(hangar, 1e-3);

    // Without reverb the environment is recorded but nothing is heard.
    device.reset();
    open("<sound name='blip' wave='blip'/>", environments, false);
    EXPECT_FALSE(device->eax_enabled());
    EXPECT_LT(tail("hangar"), 1e-5);
}

TEST_F(SoundEffects, OcclusionObstructsAnInstanceBehindAWall)
{
    // A reverb without a room, so that only the direct path is heard; a
    // 9 kHz tone, which the obstruction's low-pass filter cuts.
    const std::string dry = "<environments><environment name='dry' room='-10000'/></environments>";
    open("<sound name='high' wave='high' loop='true' has_custom_distances='true' zero_distance='100'/>"
         "<sound name='inverted' wave='high' loop='true' has_custom_distances='true' zero_distance='100' "
         "inverted_occlusion='true'/>",
         dry);
    device->set_environment(idstring("dry"));
    tvx::Object3D listener;
    device->set_listener(&listener);
    openal::PlaneWallRay walls;
    device->set_occlusion_ray(&walls);

    struct Case
    {
        const char* sound;
        float x;
        float wall; // 0: no wall
        int millibels;
    } cases[] = {
        {"high", 200.0f, 100.0f, 0},        // nearer than the near distance
        {"high", 1000.0f, 0.0f, 0},         // nothing in between
        {"high", 1000.0f, 300.0f, -3000},   // full occlusion at the far distance
        {"high", 650.0f, 300.0f, -465},     // raw 0.857, half way from near to far
        {"inverted", 1000.0f, 0.0f, -3000}, // inverted: open air counts as occluded
        {"inverted", 1000.0f, 300.0f, 0},
    };
    std::vector<double> levels;
    for (const Case& c : cases) {
        walls.walls.clear();
        if (c.wall > 0.0f)
            walls.walls.push_back({0, c.wall});
        std::unique_ptr<SoundObject> sound = make(c.sound);
        sound->set_position(tvx::Vector3{c.x, 0.0f, 0.0f});
        const int handle = sound->start(nullptr);
        ASSERT_NE(handle, 0);
        frame();
        auto* instance = dynamic_cast<openal::PlayingInstance*>(device->find_instance(handle));
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->voice->sent_obstruction, c.millibels) << c.sound << " at " << c.x;
        // Evaluated every fourth update: the countdown runs 3, 2, 1, 0.
        std::vector<int> countdowns;
        for (int i = 0; i < 8; ++i) {
            frame();
            countdowns.push_back(instance->occlusion_state().countdown);
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(countdowns[i], countdowns[i + 4]);
        EXPECT_EQ(*std::min_element(countdowns.begin(), countdowns.end()), 0);
        EXPECT_EQ(*std::max_element(countdowns.begin(), countdowns.end()), 3);
        levels.push_back(level(frame(0.1f)));
        sound->stop(-1);
    }
    // The wall at full occlusion takes most of the tone away.
    EXPECT_LT(levels[2], 0.3 * levels[1]) << levels[1] << " " << levels[2];
    EXPECT_GT(levels[3], levels[2]);
    device->clear_listener();
}

TEST_F(SoundEffects, MilieuPointsSwitchTheEnvironmentAroundTheListener)
{
    open("", "<environments><environment name='vault' parent='cave' echo_distance='900' "
             "milieu_range='1000'/></environments>");
    std::unique_ptr<tvx::script::ScriptVM> vm =
        script("points(origin, far, north) { Device.add_milieu_point(origin, 'vault');"
               " Device.add_milieu_point(origin, 'nowhere');"
               " Device.add_milieu_point(far, 'hangar', 300, 200, north, -3);"
               " Device.build_milieu(); Device.set_default_environment('plain'); }\n"
               "bad() { Device.add_milieu_point('here', 'vault'); }");
    using tvx::script::ScriptValue;
    vm->call_function(idstring("points"),
                      {ScriptValue(tvx::Vector3{}), ScriptValue(tvx::Vector3{9000.0f, 0.0f, 0.0f}),
                       ScriptValue(tvx::Vector3{0.0f, 1.0f, 0.0f})});
    ASSERT_NE(device->milieu_tree(), nullptr);
    EXPECT_EQ(device->milieu_tree()->size(), 2u);
    EXPECT_THROW(vm->call_function(idstring("bad"), {}), std::exception);

    tvx::Object3D listener;
    device->set_listener(&listener);
    struct Case
    {
        float x;
        const char* environment;
        float echo_distance;
    } cases[] = {
        {999.0f, "vault", 900.0f},   // inside the point's range
        {1000.0f, "plain", 500.0f},  // at its range: the default
        {9100.0f, "hangar", 300.0f}, // the given echo distance and range
        {9300.0f, "plain", 500.0f},
    };
    for (const Case& c : cases) {
        listener.world = tvx::Matrix4{};
        listener.world.set_translation(tvx::Vector3{c.x, 0.0f, 0.0f});
        const std::string before = device->environments().current.name;
        frame();
        // The first update blends toward the new environment...
        EXPECT_EQ(device->environments().current.name, c.environment) << c.x;
        if (before != c.environment) {
            EXPECT_EQ(device->environments().current.reverb.environment, 26u) << c.x;
        }
        // ... and the tenth selects it outright.
        for (int i = 0; i < 9; ++i)
            frame();
        const openal::Environment* target = device->environments().find(c.environment);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(device->environments().current.reverb.environment, target->reverb.environment) << c.x;
        EXPECT_EQ(device->environments().current.reverb.room, target->reverb.room) << c.x;
        for (int i = 0; i < 100; ++i)
            frame();
        EXPECT_NEAR(device->milieu().current.echo_distance, c.echo_distance, 1.0f) << c.x;
    }

    // A milieu file: a point of an unknown environment keeps the plain
    // defaults and still counts; a file that cannot be read changes nothing.
    tree.write("milieu.xml", "<milieu><point at='0 0 0' environment='vault' range='50'/>"
                             "<point at='10 0 0' environment='nowhere' range='50'/><other/></milieu>");
    tree.write("broken.xml", "<milieu><point at='0 0 0'");
    device->load_milieu("milieu.xml");
    ASSERT_NE(device->milieu_tree(), nullptr);
    EXPECT_EQ(device->milieu_tree()->size(), 2u);
    const openal::MilieuPoint* unknown = device->milieu_tree()->nearest(tvx::Vector3{10.0f, 0.0f, 0.0f});
    ASSERT_NE(unknown, nullptr);
    EXPECT_FLOAT_EQ(unknown->range, 1000.0f);
    const openal::MilieuPoint* vault = device->milieu_tree()->nearest(tvx::Vector3{});
    EXPECT_FLOAT_EQ(vault->range, 50.0f);
    EXPECT_FLOAT_EQ(vault->echo_distance, 900.0f);
    device->load_milieu("broken.xml");
    device->load_milieu("absent.xml");
    EXPECT_EQ(device->milieu_tree()->size(), 2u);
    EXPECT_EQ(device->milieu_path(), "absent.xml");
    device->clear_milieu();
    EXPECT_EQ(device->milieu_tree(), nullptr);
    device->clear_listener();
}

// A script's milieu point needs its position and environment: fewer
// arguments stop the script with that said. A point whose position is not
// finite, from a script or a file, is reported and left out of the tree
// (no listener could be near it, and its coordinates would stretch the
// tree's cells without end); the other points are found as before.
TEST_F(SoundEffects, MilieuPointsNeedAPlaceAndUnboundedOnesAreLeftOut)
{
    open("", "<environments><environment name='vault' parent='cave' milieu_range='1000'/></environments>");
    std::unique_ptr<tvx::script::ScriptVM> vm =
        script("none() { Device.add_milieu_point(); }\n"
               "one(p) { Device.add_milieu_point(p); }\n"
               "points(good, bad, far) { Device.add_milieu_point(good, 'vault');"
               " Device.add_milieu_point(bad, 'vault'); Device.add_milieu_point(far, 'vault');"
               " Device.build_milieu(); }");
    using tvx::script::ScriptValue;
    const struct
    {
        const char* function;
        std::vector<ScriptValue> arguments;
    } short_calls[] = {{"none", {}}, {"one", {ScriptValue(tvx::Vector3{})}}};
    for (const auto& c : short_calls) {
        std::string error;
        try {
            vm->call_function(idstring(c.function), c.arguments);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("add_milieu_point needs a position and an environment"), std::string::npos)
            << c.function << ": " << error;
        EXPECT_EQ(device->milieu_tree(), nullptr) << c.function;
    }

    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        const std::size_t errors = device->content_errors().size();
        vm->call_function(idstring("points"), {ScriptValue(tvx::Vector3{}), ScriptValue(tvx::Vector3{0.0f, bad, 0.0f}),
                                               ScriptValue(tvx::Vector3{5000.0f, 0.0f, 0.0f})});
        ASSERT_NE(device->milieu_tree(), nullptr) << bad;
        EXPECT_EQ(device->milieu_tree()->size(), 2u) << bad;
        ASSERT_EQ(device->content_errors().size(), errors + 1) << bad;
        EXPECT_NE(device->content_errors().back().find("not finite"), std::string::npos)
            << device->content_errors().back();
        float distance = -1.0f;
        const openal::MilieuPoint* found = device->milieu_tree()->nearest(tvx::Vector3{4900.0f, 0.0f, 0.0f}, &distance);
        ASSERT_NE(found, nullptr) << bad;
        EXPECT_FLOAT_EQ(found->position.x, 5000.0f) << bad;
        EXPECT_FLOAT_EQ(distance, 100.0f) << bad;
    }

    tree.write("unbounded.xml", "<milieu><point at='0 0 0' environment='vault'/>"
                                "<point at='0 1e39 0' environment='vault'/>"
                                "<point at='5000 0 0' environment='vault'/></milieu>");
    const std::size_t errors = device->content_errors().size();
    device->load_milieu("unbounded.xml");
    ASSERT_NE(device->milieu_tree(), nullptr);
    EXPECT_EQ(device->milieu_tree()->size(), 2u);
    ASSERT_EQ(device->content_errors().size(), errors + 1);
    EXPECT_NE(device->content_errors().back().find("unbounded.xml"), std::string::npos)
        << device->content_errors().back();
}

TEST_F(SoundEffects, EchoesArePlacedAroundTheListenerAndFollowTheirSound)
{
    open("<sound name='shot' wave='blip' echo='shot_echo' has_custom_distances='true' zero_distance='100'/>"
         "<sound name='hum' wave='tone' loop='true' echo='shot_echo' has_custom_distances='true' "
         "zero_distance='100'/><sound name='shot_echo' wave='tone' loop='true' echo='shot_echo'/>",
         "<environments><environment name='near' echo_distance='500'/>"
         "<environment name='far' echo_distance='2000'/></environments>");
    tvx::Object3D listener;
    device->set_listener(&listener);
    std::unique_ptr<SoundObject> shot = make("shot");
    shot->set_position(tvx::Vector3{1000.0f, 0.0f, 50.0f});

    struct Case
    {
        const char* environment;
        tvx::Vector3 echo_at;
        float delay;
    } cases[] = {
        {"near", {0.0f, 1500.0f, 50.0f}, 0.0293867f},
        {"far", {0.0f, 1500.0f, 50.0f}, 0.1175468f}, // placed at most 1500 away, delayed in full
    };
    using tvx::script::ScriptValue;
    for (const Case& c : cases) {
        // One milieu point around the listener with an echo direction.
        tvx::script::ScriptValueVector point{
            ScriptValue(tvx::Vector3{}), ScriptValue(std::string(c.environment)),
            ScriptValue(c.environment == std::string("near") ? 500.0f : 2000.0f), ScriptValue(5000.0f),
            ScriptValue(tvx::Vector3{0.0f, 1.0f, 0.0f})};
        device->add_milieu_point(point);
        device->build_milieu();
        for (int i = 0; i < 300; ++i)
            frame();
        const int handle = shot->start(nullptr);
        ASSERT_NE(handle, 0);
        openal::Instance* instance = device->find_instance(handle);
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(instance->has_echo);
        EXPECT_EQ(instance->echo_handle, -1);
        EXPECT_NEAR(instance->echo_delay, c.delay, 1e-6f) << c.environment;
        EXPECT_EQ(device->queued_events(), 1u);
        SoundObject* echo = shot->echo_object(idstring("shot_echo"));
        ASSERT_NE(echo->position_object(), nullptr);
        const tvx::Vector3 at = echo->position_object()->world.translation();
        EXPECT_NEAR(at.x, c.echo_at.x, 0.5f) << c.environment;
        EXPECT_NEAR(at.y, c.echo_at.y, 0.5f) << c.environment;
        EXPECT_NEAR(at.z, c.echo_at.z, 0.5f) << c.environment;
        // The echo starts once its delay has passed.
        float waited = 0.0f;
        while (device->queued_events() != 0 && waited < 1.0f) {
            frame();
            waited += frame_step;
        }
        EXPECT_GE(waited + 1e-4f, c.delay);
        EXPECT_LE(waited, c.delay + 2 * frame_step + 1e-4f);
        EXPECT_TRUE(device->has_instances(echo));
        // The echo sound names itself as its echo: it does not echo again.
        for (int i = 0; i < 20; ++i)
            frame();
        EXPECT_EQ(device->queued_events(), 0u);
        shot->stop(-1);
        echo->stop(-1);
    }

    // A moving emitter makes its first step before its echo is placed: the
    // echo is at the height the emitter has after that step.
    shot->set_velocity(tvx::Vector3{0.0f, 0.0f, 1000.0f});
    tvx::TimerManager::instance()->main().update(frame_step); // the game's step
    frame();
    ASSERT_NE(shot->start(nullptr), 0);
    const float moved_z = shot->position_object()->world.translation().z;
    EXPECT_NEAR(moved_z, 50.0f + 1000.0f * frame_step, 0.5f);
    EXPECT_NEAR(shot->echo_object(idstring("shot_echo"))->position_object()->world.translation().z, moved_z,
                0.01f);
    shot->stop(-1);
    shot->set_velocity(tvx::Vector3{});
    shot->set_position(tvx::Vector3{1000.0f, 0.0f, 50.0f});
    for (int i = 0; i < 10; ++i)
        frame();
    shot->echo_object(idstring("shot_echo"))->stop(-1);

    // A sound stopped before its echo started: the echo plays as long as
    // the sound did, here only the delay. One stopped after its echo
    // started: the echo stops one delay later.
    std::unique_ptr<SoundObject> hum = make("hum");
    hum->set_position(tvx::Vector3{1000.0f, 0.0f, 50.0f});
    for (bool echo_started : {false, true}) {
        const int handle = hum->start(nullptr);
        if (echo_started)
            for (int i = 0; i < 10; ++i)
                frame();
        SoundObject* echo = hum->echo_object(idstring("shot_echo"));
        if (echo_started) {
            ASSERT_NE(device->find_instance(handle), nullptr);
            EXPECT_GT(device->find_instance(handle)->echo_handle, 0);
        }
        device->remove_handle(handle);
        int frames_heard = 0;
        for (int i = 0; i < 30; ++i) {
            frame();
            if (device->has_instances(echo))
                ++frames_heard;
        }
        EXPECT_GE(frames_heard, 1) << echo_started;
        EXPECT_LE(frames_heard, 10) << echo_started;
        EXPECT_FALSE(device->has_instances(echo)) << echo_started;
    }
    // The emitter's echoes go with it.
    shot->start(nullptr);
    EXPECT_EQ(device->queued_events(), 1u);
    shot.reset();
    EXPECT_EQ(device->queued_events(), 0u);
    frame();
    device->clear_listener();
}

TEST_F(SoundEffects, EchoesEchoInTurnUntilASoundWouldRepeat)
{
    // An echo sound that names an echo of its own is followed by that echo,
    // and so on down the chain; the chain ends where a sound would come
    // again (a ring of sounds that name each other, or one that names
    // itself), so that no echo repeats for ever.
    open("<sound name='shot' wave='blip' echo='first' has_custom_distances='true' zero_distance='100'/>"
         "<sound name='first' wave='tone' loop='true' echo='second'/><sound name='second' wave='tone' loop='true'/>"
         "<sound name='ring' wave='tone' loop='true' echo='ring_a' has_custom_distances='true' "
         "zero_distance='100'/><sound name='ring_a' wave='tone' loop='true' echo='ring_b'/>"
         "<sound name='ring_b' wave='tone' loop='true' echo='ring_a'/>"
         "<sound name='self' wave='tone' loop='true' echo='self' has_custom_distances='true' "
         "zero_distance='100'/>");
    tvx::Object3D listener;
    device->set_listener(&listener);
    struct Case
    {
        const char* sound;
        std::vector<const char*> echoes; // the chain of echoes that play
        const char* repeated;            // the echo the last one would play again, or none
    } cases[] = {
        {"shot", {"first", "second"}, nullptr},
        {"ring", {"ring_a", "ring_b"}, "ring_a"},
        {"self", {"self"}, "self"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SoundObject> sound = make(c.sound);
        sound->set_position(tvx::Vector3{1000.0f, 0.0f, 50.0f});
        ASSERT_NE(sound->start(nullptr), 0) << c.sound;
        // Each echo starts one delay (about 0.03 s) after the one before.
        for (int i = 0; i < 50; ++i)
            frame();
        EXPECT_EQ(device->queued_events(), 0u) << c.sound;
        SoundObject* at = sound.get();
        for (const char* name : c.echoes) {
            at = at->echo_object(idstring(name));
            ASSERT_NE(at, nullptr);
            EXPECT_TRUE(device->has_instances(at)) << c.sound << " -> " << name;
        }
        if (c.repeated) {
            EXPECT_FALSE(device->has_instances(at->echo_object(idstring(c.repeated)))) << c.sound;
        }
        // The emitter takes its chain of echoes with it.
        sound.reset();
        EXPECT_EQ(device->playing_sounds(), 0) << c.sound;
        frame();
    }
    device->clear_listener();
}

TEST_F(SoundEffects, AmbientStartsSeeTheMilieuOfThePreviousUpdate)
{
    // The milieu moves toward the listener's point after the ambient
    // emitters of the same update have been started: an echo placed by an
    // ambient start uses the echo distance the milieu had before.
    open("<sound name='hum' wave='tone' loop='true' echo='hum_echo' has_custom_distances='true' "
         "zero_distance='100'/><sound name='hum_echo' wave='tone' loop='true'/>",
         "<environments><environment name='far' echo_distance='2000'/></environments>");
    tvx::Object3D listener;
    device->set_listener(&listener);
    using tvx::script::ScriptValue;
    device->add_milieu_point({ScriptValue(tvx::Vector3{}), ScriptValue(std::string("far")),
                              ScriptValue(2000.0f), ScriptValue(5000.0f),
                              ScriptValue(tvx::Vector3{0.0f, 1.0f, 0.0f})});
    device->build_milieu();
    std::unique_ptr<SoundObject> hum = make("hum");
    hum->set_position(tvx::Vector3{1000.0f, 0.0f, 50.0f});
    hum->set_ambient(true);
    EXPECT_EQ(hum->start(nullptr), 0);
    const float before = device->milieu().current.echo_distance;
    frame();
    ASSERT_EQ(device->ambient_emitters().size(), 1u);
    const int handle = device->ambient_emitters().front().handle;
    ASSERT_NE(handle, 0);
    openal::Instance* instance = device->find_instance(handle);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->has_echo);
    EXPECT_NE(device->milieu().current.echo_distance, before);
    EXPECT_NEAR(instance->echo_delay, before * 5.877340e-05f, 1e-6f);
    hum.reset();
    device->clear_listener();
}

// The occlusion slots the scripts give reach the ray, whether it is
// installed before or after them.
struct SoundEffectsSlotRecordingRay : openal::OcclusionRay
{
    std::optional<float> cast(const tvx::Vector3&, const tvx::Vector3&) override { return std::nullopt; }
    void set_slot_mask(const tvx::script::ScriptValueVector& slots) override
    {
        ++calls;
        last.clear();
        for (const tvx::script::ScriptValue& v : slots)
            last.push_back(v.to_number());
    }
    int calls = 0;
    std::vector<float> last;
};

TEST_F(SoundEffects, OcclusionSlotsReachTheRay)
{
    open("<sound name='high' wave='high'/>");
    device->set_occlusion_slot_mask({tvx::script::ScriptValue(3.0f), tvx::script::ScriptValue(7.0f)});
    SoundEffectsSlotRecordingRay ray;
    device->set_occlusion_ray(&ray);
    ASSERT_EQ(ray.calls, 1);
    EXPECT_EQ(ray.last, (std::vector<float>{3.0f, 7.0f}));
    device->set_occlusion_slot_mask({tvx::script::ScriptValue(12.0f)});
    EXPECT_EQ(ray.calls, 2);
    EXPECT_EQ(ray.last, (std::vector<float>{12.0f}));
    device->set_occlusion_ray(nullptr);
}

} // namespace
