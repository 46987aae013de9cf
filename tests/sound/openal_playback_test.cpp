// Sound configuration, wave banks, sound banks, sound objects and play-time
// instances, played through the loopback device and measured in the rendered
// samples. Every file is written by the test into a temporary folder mounted
// in the virtual file system.
#include "sound/openal_device.h"
#include "sound/openal_sound_object.h"

#include "render/line_object.h"
#include "scene/debug_lines.h"
#include "scene/object3d.h"
#include "script/compiler/compile_helpers.h"
#include "script/libraries/timer_manager.h"
#include "script/script_errors.h"
#include "script/script_vm.h"
#include "support/loopback_signal.h"
#include "support/temp_folder_vfs_test.h"
#include "support/wav_files.h"
#include "utility/async_file_reader.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace sound_test;
using openal::SoundObject;
using tvx::script::idstring;

constexpr float playback_frame_step = 0.02f;

class SoundPlayback : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        setenv("ALSOFT_DRIVERS", "null", 0);
        tree.write("tone441.wav", tone_wav(441.0, 1.0));
        tree.write("tone882.wav", tone_wav(882.0, 1.0));
        tree.write("short.wav", tone_wav(441.0, 0.1));
        tree.write("broken.wav", "RIFF....WAVEfmt \x04\0\0\0abcd");
        tree.write("waves.xml", "<wavebank name='main'>"
                                "<wave file='tone441.wav'/><wave file='tone882.wav'/>"
                                "<group><wave name='blip' file='short.wav'/></group>"
                                "<wave file='broken.wav'/><wave file='missing.wav'/></wavebank>");
    }
    void TearDown() override
    {
        device.reset();
        TempFolderVfsTest::TearDown();
    }

    // A device on a loopback output reading this configuration (the sound
    // banks text goes into a file of its own).
    void open(const std::string& banks, const std::string& config_order = "waves,sounds", int voices = 32)
    {
        tree.write("sounds.xml", "<soundbank name='bank' default_wavebank='main'>" + banks + "</soundbank>");
        // Groups first: definitions take defaults from the groups read before them.
        std::string config = "<sound><groups><group name='loud' category='fx' priority='3' "
                             "zero_distance='20'/></groups><echo max_angle='45'/>";
        const std::string waves = "<wavebanks><wavebank path='waves.xml'/></wavebanks>";
        const std::string sounds = "<soundbanks><soundbank path='sounds.xml'/></soundbanks>";
        config += config_order == "waves,sounds" ? waves + sounds : sounds + waves;
        config += "</sound>";
        tree.write("sound.xml", config);
        openal::DeviceInfo& info = *openal::DeviceInfo::instance();
        info.quality_levels = {openal::QualityLevel{idstring("test"), 0, voices}};
        info.set_settings(idstring(), false, idstring("test"));
        plat::sound::set_loopback_mode(true);
        device = sound_test::make_device("sound.xml");
        plat::sound::set_loopback_mode(false);
        info.quality_levels.clear();
        info.set_settings(idstring(), false, idstring());
    }

    std::unique_ptr<SoundObject> make(const char* name)
    {
        return std::unique_ptr<SoundObject>(static_cast<SoundObject*>(device->make(idstring(name))));
    }

    // Hands over finished reads (the waves load on the main thread).
    static void pump() { sound_test::pump_reads(); }

    // Wants the sound bank, which reads its wave bank, and hands the reads
    // over.
    void load_bank()
    {
        device->add_soundbank(idstring("bank"));
        device->flush_wavebanks();
        pump();
    }

    // One frame: the reads, the timers, the device; then the samples of
    // that frame's length.
    std::vector<float> frame(float seconds = playback_frame_step)
    {
        return sound_test::render_frame(*device, seconds);
    }

    // Runs frames for `seconds` and renders what they play, from the second
    // frame on (the first starts the waves).
    std::vector<float> play_for(float seconds)
    {
        frame();
        std::vector<float> all;
        for (float t = 0.0f; t < seconds; t += playback_frame_step) {
            std::vector<float> part = frame();
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    static double level(const std::vector<float>& samples)
    {
        Loudness l = loudness(samples);
        return std::sqrt((l.left * l.left + l.right * l.right) / 2.0);
    }

    std::unique_ptr<openal::Device> device;
};

TEST_F(SoundPlayback, GainAndPitchOfTheDefinitionReachTheRenderedSamples)
{
    open("<sound name='plain' wave='tone441'/>"
         "<sound name='quiet' wave='tone441' gain='-6'/>"
         "<sound name='octave' wave='tone441' pitch='12'/>");
    EXPECT_TRUE(device->content_errors().empty());
    struct Played
    {
        double level;
        int periods;
    };
    auto measure = [&](const char* name) {
        std::unique_ptr<SoundObject> sound = make(name);
        EXPECT_NE(sound->start(nullptr), 0) << name;
        std::vector<float> samples = play_for(0.4f);
        sound->stop(-1);
        return Played{level(samples), periods(samples)};
    };
    const Played plain = measure("plain");
    const Played quiet = measure("quiet");
    const Played octave = measure("octave");
    ASSERT_GT(plain.level, 0.05);
    EXPECT_NEAR(quiet.level / plain.level, std::pow(10.0, -6.0 / 20.0), 0.03);
    EXPECT_NEAR(static_cast<double>(octave.periods) / plain.periods, 2.0, 0.1);
}

TEST_F(SoundPlayback, SetControlGainIsInDecibelsForPlayingInstancesToo)
{
    open("<sound name='plain' wave='tone441' loop='true'/>");
    std::unique_ptr<SoundObject> sound = make("plain");
    ASSERT_NE(sound->start(nullptr), 0);
    const double full = level(play_for(0.2f));
    sound->set_control(idstring("gain"), -6.0f, -1);
    const double lowered = level(play_for(0.2f));
    ASSERT_GT(full, 0.05);
    EXPECT_NEAR(lowered / full, std::pow(10.0, -6.0 / 20.0), 0.03);
    // -2 sets the default only: the playing instance keeps its gain, a new
    // one starts with it.
    sound->set_control(idstring("gain"), -12.0f, -2);
    EXPECT_NEAR(level(play_for(0.2f)) / full, std::pow(10.0, -6.0 / 20.0), 0.03);
    EXPECT_FLOAT_EQ(sound->gain_control, std::pow(10.0f, -12.0f / 20.0f));
}

TEST_F(SoundPlayback, SequenceWaitsBeforeItsSecondSound)
{
    open("<sound name='blip' wave='blip'/>"
         "<sound name='seq'><sequence><sound name='blip'/><wait time='0.3'/><sound name='blip'/></sequence>"
         "</sound>");
    std::unique_ptr<SoundObject> sound = make("seq");
    ASSERT_NE(sound->start(nullptr), 0);
    // Loud while the first blip plays (0.1 s), silent in the wait, loud again
    // once more than 0.3 s have passed.
    std::vector<double> levels;
    for (int i = 0; i < 30; ++i)
        levels.push_back(level(frame()));
    EXPECT_GT(levels[1], 0.05);
    EXPECT_LT(levels[10], 0.001);
    bool second = false;
    for (int i = 12; i < 30; ++i)
        second = second || levels[i] > 0.05;
    EXPECT_TRUE(second);
    for (int i = 0; i < 30 && sound->is_playing(-1); ++i)
        frame();
    EXPECT_FALSE(sound->is_playing(-1));
}

TEST_F(SoundPlayback, CrossfadeControlMovesFromTheFirstSoundToTheSecond)
{
    open("<sound name='low' wave='tone441' loop='true'/><sound name='high' wave='tone882' loop='true'/>"
         "<sound name='fade'><crossfade><sound name='low'/><sound name='high'/></crossfade></sound>");
    std::unique_ptr<SoundObject> sound = make("fade");
    ASSERT_NE(sound->start(nullptr), 0);
    // The crossfade and its two children.
    EXPECT_EQ(device->playing_sounds(), 3);
    EXPECT_EQ(device->playing_voices(), 2);
    std::vector<float> first = play_for(0.4f);
    sound->set_control(idstring("crossfade"), 1.0f, -1);
    std::vector<float> second = play_for(0.4f);
    const double ratio = static_cast<double>(periods(second)) / periods(first);
    EXPECT_NEAR(ratio, 2.0, 0.1);
    sound->stop(-1);
    EXPECT_EQ(device->playing_sounds(), 0);
    EXPECT_EQ(device->num_free_voices(), 32);
}

TEST_F(SoundPlayback, CrossfadeNeverStealsItsOwnVoice)
{
    open("<sound name='other' wave='tone441' loop='true'/>"
         "<sound name='low' wave='tone441' loop='true'/><sound name='high' wave='tone882' loop='true'/>"
         "<sound name='fade'><crossfade><sound name='low'/><sound name='high'/></crossfade></sound>",
         "waves,sounds", 2);
    std::unique_ptr<SoundObject> other = make("other");
    std::unique_ptr<SoundObject> fade = make("fade");
    ASSERT_NE(other->start(nullptr), 0);
    // One voice free, one held by "other": the second voice of the crossfade
    // is stolen from "other", not from the crossfade being built.
    ASSERT_NE(fade->start(nullptr), 0);
    EXPECT_FALSE(other->is_playing(-1));
    EXPECT_EQ(device->playing_sounds(), 3);
    EXPECT_GT(level(play_for(0.1f)), 0.05);
    fade->stop(-1);

    // With one voice the crossfade cannot get its second: it plays nothing
    // and ends at the next update instead of staying registered.
    device.reset();
    open("<sound name='low' wave='tone441' loop='true'/><sound name='high' wave='tone882' loop='true'/>"
         "<sound name='fade'><crossfade><sound name='low'/><sound name='high'/></crossfade></sound>",
         "waves,sounds", 1);
    std::unique_ptr<SoundObject> lonely = make("fade");
    lonely->start(nullptr);
    frame();
    EXPECT_EQ(device->playing_sounds(), 0);
    EXPECT_EQ(device->num_free_voices(), 1);
}

TEST_F(SoundPlayback, HigherPriorityStealsTheOldestVoiceOfTheBusiestSound)
{
    open("<sound name='a' wave='tone441' loop='true' priority='1'/>"
         "<sound name='b' wave='tone441' loop='true' priority='1'/>"
         "<sound name='weak' wave='tone441' priority='0'/>",
         "waves,sounds", 3);
    std::unique_ptr<SoundObject> a = make("a");
    std::unique_ptr<SoundObject> b = make("b");
    const int a1 = a->start(nullptr);
    frame();
    const int a2 = a->start(nullptr);
    const int b1 = b->start(nullptr);
    ASSERT_NE(b1, 0);
    // Priority 0 finds no voice below its own priority.
    EXPECT_EQ(make("weak")->start(nullptr), 0);
    const int a3 = a->start(nullptr);
    ASSERT_NE(a3, 0);
    EXPECT_FALSE(a->is_playing(a1));
    EXPECT_TRUE(a->is_playing(a2));
    EXPECT_TRUE(b->is_playing(b1));
}

// A stereo wave takes a second voice when it starts, with the priority of
// the sound object's definition, queue entries as plain waves: a sequence
// of high priority that plays a low stereo sound steals the partner, the low
// sound on its own does not.
TEST_F(SoundPlayback, StereoPartnersAreTakenWithTheSoundObjectsPriority)
{
    std::string samples;
    for (int i = 0; i < 44100 / 2; ++i) {
        const auto value = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(16000.0 * std::sin(2.0 * 3.14159265358979 * 441.0 * i / 44100.0)));
        for (int channel = 0; channel < 2; ++channel) {
            samples.push_back(static_cast<char>(value & 0xFF));
            samples.push_back(static_cast<char>(value >> 8));
        }
    }
    tree.write("stereo.wav", riff(chunk("fmt ", fmt_content(1, 2, 44100, 16)) + chunk("data", samples)));
    tree.write("waves.xml", "<wavebank name='main'><wave file='tone441.wav'/>"
                            "<wave name='duo' file='stereo.wav'/></wavebank>");
    open("<sound name='held' wave='tone441' loop='true' priority='1'/>"
         "<sound name='duo_wave' wave='duo' priority='0'/>"
         "<sound name='duo_queue' priority='0'><queue><sound name='duo_wave'/></queue></sound>"
         "<sound name='urgent_queue' priority='5'><sequence><sound name='duo_queue'/></sequence></sound>"
         "<sound name='urgent_wave' priority='5'><sequence><sound name='duo_wave'/></sequence></sound>",
         "waves,sounds", 2);
    load_bank();
    struct Case
    {
        const char* sound;
        bool steals;
    };
    const Case cases[] = {
        {"duo_wave", false},
        {"duo_queue", false},
        {"urgent_wave", true},
        {"urgent_queue", true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SoundObject> held = make("held");
        std::unique_ptr<SoundObject> stereo = make(c.sound);
        const int held_handle = held->start(nullptr);
        ASSERT_NE(held_handle, 0) << c.sound;
        frame();
        ASSERT_NE(stereo->start(nullptr), 0) << c.sound;
        for (int i = 0; i < 5; ++i)
            frame();
        EXPECT_EQ(held->is_playing(held_handle), !c.steals) << c.sound;
        EXPECT_EQ(stereo->is_playing(-1), c.steals) << c.sound;
        stereo->stop(-1);
        held->stop(-1);
        frame();
        EXPECT_EQ(device->num_free_voices(), 2) << c.sound;
    }
}

TEST_F(SoundPlayback, QueuePlaysItsWavesBackToBackAndALoopingSilentEntryDoesNotHang)
{
    open("<sound name='blip' wave='blip'/><sound name='hush' loop='true'><silent/></sound>"
         "<sound name='q'><queue><sound name='blip'/><sound name='blip'/><sound name='blip'/></queue></sound>"
         "<sound name='stuck'><queue><sound name='hush'/></queue></sound>"
         "<sound name='stuck_loop' loop='true'><queue><sound name='hush'/></queue></sound>");
    std::unique_ptr<SoundObject> queue = make("q");
    ASSERT_NE(queue->start(nullptr), 0);
    std::vector<double> levels;
    for (int i = 0; i < 25; ++i)
        levels.push_back(level(frame()));
    // Three 0.1 s waves without a gap: 0.3 s of sound, then silence.
    for (int i = 2; i < 14; ++i)
        EXPECT_GT(levels[static_cast<std::size_t>(i)], 0.05) << i;
    EXPECT_LT(levels[22], 0.001);
    EXPECT_EQ(queue->last_queued_wave(-1), idstring());

    // A queue whose only entry loops without a wave, once and looping.
    for (const char* name : {"stuck", "stuck_loop"}) {
        std::unique_ptr<SoundObject> stuck = make(name);
        stuck->start(nullptr);
        for (int i = 0; i < 5; ++i)
            frame();
        stuck->stop(-1);
        EXPECT_EQ(device->playing_sounds(), 0);
    }
}

TEST_F(SoundPlayback, RegistryHandlesAmbientAndCollectedSounds)
{
    open("<sound name='loop' wave='tone441' loop='true'/><sound name='once' wave='blip'/>");
    std::unique_ptr<SoundObject> once = make("once");
    const int h1 = once->start(nullptr), h2 = once->start(nullptr), h3 = once->start(nullptr);
    EXPECT_TRUE(h1 > 0 && h2 > h1 && h3 > h2);
    EXPECT_EQ(device->instance_sound(h2), once.get());
    EXPECT_TRUE(once->is_playing(-1));
    once->stop(h1);
    EXPECT_FALSE(once->is_playing(h1));
    EXPECT_TRUE(once->is_playing(-1));
    once->stop(-1);
    EXPECT_FALSE(once->is_playing(-1));
    EXPECT_EQ(device->instance_sound(h2), nullptr);

    std::unique_ptr<SoundObject> looping = make("loop");
    std::unique_ptr<SoundObject> ambient = make("loop");
    ambient->set_ambient(true);
    ambient->set_position(tvx::Vector3{0.0f, 0.0f, 0.0f});
    once->start(nullptr);
    looping->start(nullptr);
    EXPECT_EQ(ambient->start(nullptr), 0);
    std::vector<tvx::Sound*> collected;
    device->collect_playing(collected);
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_EQ(collected[0], ambient.get());
    EXPECT_EQ(collected[1], looping.get());

    // With a listener the ambient sound starts within its zero distance.
    tvx::Object3D listener;
    device->set_listener(&listener);
    frame();
    EXPECT_TRUE(device->has_instances(ambient.get()));
    ambient->stop(-1);
    EXPECT_TRUE(device->ambient_emitters().empty());
    device->clear_listener();
}

// Ambient sounds start within 1.1 zero distances of the listener and stop
// beyond 1.3; between the two they keep their state. The ratio is the
// definition's own: a negative zero distance gives a negative ratio, which
// is always within reach.
TEST_F(SoundPlayback, AmbientSoundsStartAndStopByTheirDistanceInZeroDistances)
{
    open("<sound name='hum' wave='tone441' loop='true' has_custom_distances='true' zero_distance='10'/>"
         "<sound name='inverse' wave='tone441' loop='true' has_custom_distances='true' zero_distance='-10'/>");
    tvx::Object3D listener;
    device->set_listener(&listener);
    struct Case
    {
        const char* sound;
        float x; // engine units from the listener
        bool playing;
    } cases[] = {
        {"hum", 1500.0f, false}, // 1.5 zero distances
        {"hum", 1200.0f, false}, // 1.2: silent stays silent
        {"hum", 1050.0f, true},  // 1.05: starts
        {"hum", 1200.0f, true},  // 1.2: playing stays playing
        {"hum", 1400.0f, false}, // 1.4: stops
        {"inverse", 5000.0f, true},
        {"inverse", 100000.0f, true},
    };
    std::map<std::string, std::unique_ptr<SoundObject>> sounds;
    for (const Case& c : cases) {
        std::unique_ptr<SoundObject>& sound = sounds[c.sound];
        if (!sound) {
            sound = make(c.sound);
            sound->set_ambient(true);
            sound->set_position(tvx::Vector3{c.x, 0.0f, 0.0f});
            EXPECT_EQ(sound->start(nullptr), 0);
        }
        sound->set_position(tvx::Vector3{c.x, 0.0f, 0.0f});
        frame();
        EXPECT_EQ(device->has_instances(sound.get()), c.playing) << c.sound << " at " << c.x;
    }
    for (auto& entry : sounds)
        entry.second->stop(-1);
    EXPECT_EQ(device->playing_sounds(), 0);
    device->clear_listener();
}

// The lines of a line object, for comparing what two of them hold.
std::vector<std::string> sound_debug_line_dump(const tvx::LineObject3D& lines)
{
    std::vector<std::string> out;
    for (const tvx::LineObject3D::LineVertex& v : lines.vertices())
        out.push_back(std::to_string(std::lround(v.x)) + "," + std::to_string(std::lround(v.y)) + "," +
                      std::to_string(std::lround(v.z)) + ":" + std::to_string(v.colour));
    return out;
}

// The debug display draws only while its switch is set: ambient sounds
// nearer than 5000 units as yellow spheres, playing instances as their
// inner and zero-distance spheres.
TEST_F(SoundPlayback, DebugDisplayDrawsNearAmbientSoundsAndPlayingInstancesWhileSwitchedOn)
{
    open("<sound name='loop' wave='tone441' loop='true'/>");
    tvx::make_global_line_objects();
    tvx::LineObject3D& lines = *tvx::global_line_object(0);
    tvx::Object3D listener;
    device->set_listener(&listener);
    // Zero distance 10 (1000 units): neither ambient sound starts by
    // distance, so only their spheres are drawn.
    std::unique_ptr<SoundObject> near = make("loop");
    std::unique_ptr<SoundObject> far = make("loop");
    near->set_ambient(true);
    far->set_ambient(true);
    near->set_position(tvx::Vector3{4999.0f, 0.0f, 0.0f});
    far->set_position(tvx::Vector3{5000.0f, 0.0f, 0.0f});
    near->start(nullptr);
    far->start(nullptr);
    ASSERT_EQ(device->ambient_emitters().size(), 2u);
    std::unique_ptr<SoundObject> playing = make("loop");
    playing->set_position(tvx::Vector3{0.0f, 100.0f, 0.0f});
    ASSERT_GT(playing->start(nullptr), 0);

    tvx::LineObject3D expected;
    expected.add_sphere(tvx::Vector3{0.0f, 100.0f, 0.0f}, std::sqrt(0.02f) * 1000.0f, 0xFFFFFFFFu, 20, 2);
    expected.add_sphere(tvx::Vector3{0.0f, 100.0f, 0.0f}, 1000.0f, 0xFF555555u, 20, 2);
    expected.add_sphere(tvx::Vector3{4999.0f, 0.0f, 0.0f}, 1000.0f, 0xFFFFFF00u, 20, 2);

    bool on = false;
    struct Case
    {
        const char* label;
        const bool* switch_address;
        bool value;
        bool drawn;
    };
    for (const Case& c : {Case{"no switch", nullptr, true, false}, Case{"switched off", &on, false, false},
                          Case{"switched on", &on, true, true}}) {
        SCOPED_TRACE(c.label);
        on = c.value;
        lines.clear();
        device->set_show_sound_switch(c.switch_address);
        device->show_sound();
        if (c.drawn)
            EXPECT_EQ(sound_debug_line_dump(lines), sound_debug_line_dump(expected));
        else
            EXPECT_TRUE(lines.vertices().empty());
    }
    lines.clear();
    device->set_show_sound_switch(nullptr);
    device->clear_listener();
}

// Lines that only note the shapes asked of them.
class SoundNotedLines : public tvx::DebugLines
{
  public:
    void add_line(const tvx::Vector3& from, const tvx::Vector3&, std::uint32_t colour) override
    {
        note("line", from, 0.0f, colour);
    }
    void add_circle(const tvx::Vector3&, float, std::int32_t, std::uint32_t, const tvx::Vector3&) override {}
    void add_arc(const tvx::Vector3&, const tvx::Vector3&, float, std::int32_t, std::uint32_t,
                 const tvx::Vector3&) override
    {}
    void add_plane(const tvx::Vector3&, const tvx::Vector3&, float, std::uint32_t, std::int32_t) override {}
    void add_sphere(const tvx::Vector3& centre, float radius, std::uint32_t colour, std::int32_t,
                    std::int32_t) override
    {
        note("sphere", centre, radius, colour);
    }
    void add_hemisphere(const tvx::Vector3&, float, const tvx::Vector3&, std::uint32_t, std::int32_t,
                        std::int32_t) override
    {}
    void add_cylinder(const tvx::Vector3&, const tvx::Vector3&, float, std::uint32_t, std::int32_t,
                      std::int32_t, std::int32_t) override
    {}
    void add_cone(const tvx::Vector3& apex, const tvx::Vector3&, float radius, std::uint32_t colour,
                  std::int32_t, std::int32_t) override
    {
        note("cone", apex, radius, colour);
    }
    void clear() override { notes.clear(); }

    std::vector<std::string> notes;

  private:
    void note(const char* shape, const tvx::Vector3& at, float size, std::uint32_t colour)
    {
        notes.push_back(std::string(shape) + " " + std::to_string(std::lround(at.x)) + "," +
                        std::to_string(std::lround(at.y)) + "," + std::to_string(std::lround(at.z)) + " " +
                        std::to_string(std::lround(size)) + " " + std::to_string(colour));
    }
};

// The display draws into whatever lines are offered as the shared target,
// not only the renderer's own.
TEST_F(SoundPlayback, DebugDisplayDrawsIntoTheOfferedLines)
{
    open("<sound name='loop' wave='tone441' loop='true'/>");
    tvx::DebugLines* const before = tvx::debug_lines(0);
    SoundNotedLines noted;
    tvx::set_debug_lines(0, &noted);
    std::unique_ptr<SoundObject> playing = make("loop");
    playing->set_position(tvx::Vector3{0.0f, 100.0f, 0.0f});
    ASSERT_GT(playing->start(nullptr), 0);
    bool on = true;
    device->set_show_sound_switch(&on);
    device->show_sound();
    EXPECT_EQ(noted.notes,
              (std::vector<std::string>{"sphere 0,100,0 141 4294967295", "sphere 0,100,0 1000 4283782485"}));
    device->set_show_sound_switch(nullptr);
    tvx::set_debug_lines(0, before);
}

TEST_F(SoundPlayback, SoundBanksBeforeWaveBanksStillFindTheirWaves)
{
    open("<sound name='plain' wave='tone441'/>", "sounds,waves");
    std::unique_ptr<SoundObject> sound = make("plain");
    ASSERT_NE(sound, nullptr);
    ASSERT_NE(sound->start(nullptr), 0);
    EXPECT_GT(level(play_for(0.1f)), 0.05);
}

TEST_F(SoundPlayback, DamagedFilesAreNamedAndTheOtherSoundsPlay)
{
    tree.write("bad_bank.xml", "<soundbank name='bad'><sound name='x'");
    open("<sound name='broken' wave='broken'/><sound name='missing' wave='missing'/>"
         "<sound name='nowhere' wave='no_such_wave'/><sound name='plain' wave='tone441'/>");
    // Nothing is said about a wave before it is read.
    ASSERT_EQ(device->content_errors().size(), 1u);
    EXPECT_NE(device->content_errors()[0].find("no_such_wave"), std::string::npos);
    for (const char* name : {"broken", "missing"}) {
        std::unique_ptr<SoundObject> bad = make(name);
        bad->start(nullptr);
        frame();
        frame();
        EXPECT_FALSE(bad->is_playing(-1)) << name;
    }
    const std::vector<std::string>& errors = device->content_errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[1].find("broken.wav"), std::string::npos);
    EXPECT_NE(errors[1].find("Not enough WAV header data."), std::string::npos);
    EXPECT_NE(errors[2].find("missing.wav"), std::string::npos);
    std::unique_ptr<SoundObject> plain = make("plain");
    ASSERT_NE(plain->start(nullptr), 0);
    EXPECT_GT(level(play_for(0.1f)), 0.05);

    openal::SoundBank bank;
    bank.load("bad_bank.xml", *device);
    EXPECT_TRUE(bank.sounds.empty());
    EXPECT_NE(device->content_errors().back().find("bad_bank.xml"), std::string::npos);
}

TEST_F(SoundPlayback, DistanceFactorFollowsTheZeroDistance)
{
    open("<sound name='far' wave='tone441' loop='true' group='loud' has_custom_distances='true' "
         "zero_distance='10'/><sound name='grouped' wave='tone441' group='loud'/>");
    EXPECT_FLOAT_EQ(device->echo_quiet_time(), 2.0f);
    EXPECT_FLOAT_EQ(device->echo_min_angle(), 15.0f * 0.017453292f);
    EXPECT_NEAR(device->echo_max_angle(), 0.785398f, 1e-5f);
    tvx::Object3D listener;
    device->set_listener(&listener);
    std::unique_ptr<SoundObject> far = make("far");
    far->set_position(tvx::Vector3{1000.0f, 0.0f, 0.0f});
    const int handle = far->start(nullptr);
    auto* instance = dynamic_cast<openal::PlayingInstance*>(device->find_instance(handle));
    ASSERT_NE(instance, nullptr);
    EXPECT_NEAR(instance->distance_factor(), 0.02f, 1e-4f);
    far->set_position(tvx::Vector3{141.0f, 0.0f, 0.0f});
    EXPECT_FLOAT_EQ(instance->distance_factor(), 1.0f);
    far->set_position(tvx::Vector3{0.0f, 0.0f, 0.0f});
    EXPECT_FLOAT_EQ(instance->distance_factor(), 1.0f);
    // A one-shot sound beyond its zero distance does not start; the group
    // gives category, priority and zero distance.
    openal::SoundDefinition* grouped = device->find_sound(idstring(), idstring("grouped"));
    ASSERT_NE(grouped, nullptr);
    EXPECT_EQ(grouped->category, idstring("fx"));
    EXPECT_EQ(grouped->priority, 3);
    EXPECT_FLOAT_EQ(grouped->positioning.zero_distance, 20.0f);
    std::unique_ptr<SoundObject> one_shot = make("grouped");
    one_shot->set_position(tvx::Vector3{2050.0f, 0.0f, 0.0f});
    EXPECT_EQ(one_shot->start(nullptr), 0);
    device->clear_listener();
}

TEST_F(SoundPlayback, PlacedSoundsArePannedAroundAListenerAwayFromTheOrigin)
{
    // Listener and voices go to OpenAL in the same scale: a sound 200 units
    // to the listener's right is heard on the right wherever the listener
    // stands, and its level does not depend on where that is.
    open("<sound name='placed' wave='tone441' loop='true' group='loud'/>");
    tvx::Object3D listener;
    device->set_listener(&listener);
    struct Case
    {
        tvx::Vector3 listener;
        float side;
    };
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f}, 1.0f},         {{0.0f, 0.0f, 0.0f}, -1.0f},
        {{1000.0f, 0.0f, 0.0f}, 1.0f},      {{1000.0f, 0.0f, 0.0f}, -1.0f},
        {{-5000.0f, 3000.0f, 40.0f}, 1.0f}, {{-5000.0f, 3000.0f, 40.0f}, -1.0f},
        {{20000.0f, -8000.0f, 0.0f}, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.listener.x << "," << c.listener.y << " side " << c.side);
        listener.set_local_position(c.listener);
        listener.update_tree();
        std::unique_ptr<SoundObject> sound = make("placed");
        sound->set_position(c.listener + tvx::Vector3{200.0f * c.side, 0.0f, 0.0f});
        ASSERT_NE(sound->start(nullptr), 0);
        const Loudness heard = loudness(play_for(0.2f));
        sound->stop(-1);
        const double near_side = c.side > 0.0f ? heard.right : heard.left;
        const double far_side = c.side > 0.0f ? heard.left : heard.right;
        EXPECT_GT(near_side, 0.05);
        EXPECT_GT(near_side, 4.0 * far_side);
    }
    device->clear_listener();
}

TEST_F(SoundPlayback, WaveMemoryFreesTheOldestUnusedBuffersOnePerUpdate)
{
    open("<sound name='plain' wave='tone441'/><sound name='high' wave='tone882' loop='true'/>"
         "<sound name='blip' wave='blip'/>");
    // A machine with little memory: every buffer is counted and freed whole.
    device->wave_memory().large_memory = false;
    // Nothing is read before a sound bank wants its wave bank.
    EXPECT_EQ(device->wavebank_memory(), 0u);
    load_bank();
    // Two 1 s waves of 88200 bytes, one of 8820; the damaged and missing
    // ones hold nothing.
    EXPECT_EQ(device->wavebank_memory(), 2u * 88200u + 8820u);
    openal::WaveMemory& memory = device->wave_memory();
    EXPECT_EQ(memory.total, 2 * 88200 + 8820);
    // A playing wave is kept; the oldest unused one goes first, one per
    // update, until the total is within the budget.
    std::unique_ptr<SoundObject> high = make("high");
    ASSERT_NE(high->start(nullptr), 0);
    memory.budget = 90000;
    frame();
    frame();
    frame();
    EXPECT_LE(memory.total, 90000);
    openal::WaveBank* bank = device->wave_banks().find(idstring("main"));
    ASSERT_NE(bank, nullptr);
    EXPECT_TRUE(bank->find(idstring("tone882"))->loaded());
    EXPECT_FALSE(bank->find(idstring("tone441"))->loaded());
    EXPECT_GT(level(play_for(0.1f)), 0.05);
    // A freed wave is read again when a sound needs it.
    std::unique_ptr<SoundObject> plain = make("plain");
    ASSERT_NE(plain->start(nullptr), 0);
    frame();
    EXPECT_TRUE(bank->find(idstring("tone441"))->loaded());

    // clear: the bank is no longer wanted, and the next flush unloads it.
    device->clear();
    device->flush_wavebanks();
    EXPECT_EQ(device->wavebank_memory(), 0u);
}

TEST_F(SoundPlayback, MovingSoundsFollowTheGameTimerAndStopWhileItIsPaused)
{
    // A looping sound with a velocity moves by the game's step once per
    // device update, however many of its instances play; a paused game holds
    // it still, while the animation time runs on.
    open("<sound name='high' wave='tone882' loop='true'/>");
    load_bank();
    std::unique_ptr<SoundObject> moving = make("high");
    moving->set_position({0, 0, 0});
    moving->set_velocity({100, 0, 0});
    ASSERT_NE(moving->start(nullptr), 0);
    ASSERT_NE(moving->start(nullptr), 0);
    tvx::ChildTimer& game = tvx::TimerManager::instance()->game();
    const struct
    {
        bool paused;
        float x_after;
    } steps[] = {{false, 2.0f}, {false, 4.0f}, {true, 4.0f}, {true, 4.0f}, {false, 6.0f}};
    // The game timers follow the application's frame step (the "main"
    // timer); the device's own time follows the wall clock.
    tvx::Timer& main = tvx::TimerManager::instance()->main();
    main.update(playback_frame_step);
    frame(); // the first update starts the instances
    const float start = moving->position_object()->world.translation().x;
    for (const auto& step : steps) {
        game.set_paused(step.paused);
        main.update(playback_frame_step);
        frame();
        EXPECT_NEAR(moving->position_object()->world.translation().x - start, step.x_after, 1e-3)
            << step.paused;
    }
    game.set_paused(false);
}

TEST_F(SoundPlayback, AHandleNamesItsInstanceWhicheverSoundObjectIsAsked)
{
    open("<sound name='high' wave='tone882' loop='true'/>");
    load_bank();
    std::unique_ptr<SoundObject> first = make("high");
    std::unique_ptr<SoundObject> second = make("high");
    const int kept = first->start(nullptr);
    const int stopped = second->start(nullptr);
    ASSERT_NE(stopped, 0);
    EXPECT_TRUE(first->is_playing(stopped));
    first->stop(stopped);
    EXPECT_FALSE(second->is_playing(-1));
    EXPECT_TRUE(first->is_playing(kept));
}

TEST_F(SoundPlayback, WithPlentyOfMemorySmallIma4WavesKeepTheirBytesAndLoseOnlyTheirBuffers)
{
    tree.write("adpcm.wav", ima4_wav(1.0));
    const std::size_t adpcm_file_bytes = ima4_wav(1.0).size();
    tree.write("waves.xml",
               "<wavebank name='main'><wave file='tone441.wav'/><wave file='adpcm.wav'/></wavebank>");
    open("<sound name='plain' wave='tone441'/><sound name='packed' wave='adpcm'/>");
    // The renderer's IMA4 formats, as a probed renderer gives them.
    const openal::Ima4Formats saved = openal::ima4_formats();
    openal::ima4_formats() = {alGetEnumValue("AL_FORMAT_MONO_IMA4"), alGetEnumValue("AL_FORMAT_STEREO_IMA4")};
    ASSERT_NE(openal::ima4_formats().mono, 0);
    openal::WaveMemory& memory = device->wave_memory();
    memory.large_memory = true;
    load_bank();
    openal::WaveBank* bank = device->wave_banks().find(idstring("main"));
    ASSERT_NE(bank, nullptr);
    openal::Wave& adpcm = *bank->find(idstring("adpcm"));
    openal::Wave& pcm = *bank->find(idstring("tone441"));
    ASSERT_TRUE(adpcm.is_ima4());
    ASSERT_NE(adpcm.buffer(), 0u);
    ASSERT_NE(pcm.buffer(), 0u);
    // Only the IMA4 wave keeps its file bytes and is counted; the sum holds
    // both buffers and the kept bytes.
    EXPECT_TRUE(adpcm.keeps_bytes());
    EXPECT_FALSE(pcm.keeps_bytes());
    EXPECT_TRUE(memory.counted(adpcm));
    EXPECT_FALSE(memory.counted(pcm));
    EXPECT_EQ(memory.total, adpcm.buffer_bytes());
    EXPECT_EQ(device->wavebank_memory(),
              std::uint32_t(adpcm.buffer_bytes() + pcm.buffer_bytes()) + adpcm_file_bytes);

    // Over budget the IMA4 wave loses its buffer but keeps its bytes; the
    // uncounted PCM wave is never freed.
    memory.budget = 1;
    tree.write("adpcm.wav", "damaged: reading the file again would fail");
    for (int i = 0; i < 3; ++i)
        frame();
    EXPECT_FALSE(adpcm.loaded());
    EXPECT_EQ(adpcm.buffer(), 0u);
    EXPECT_TRUE(adpcm.requested());
    EXPECT_TRUE(adpcm.keeps_bytes());
    EXPECT_EQ(memory.total, 0);
    EXPECT_TRUE(pcm.loaded());
    EXPECT_EQ(device->wavebank_memory(), std::uint32_t(pcm.buffer_bytes()) + adpcm_file_bytes);

    // Wanted again, the buffer is made from the kept bytes at once and heard.
    memory.budget = 10485760;
    std::unique_ptr<SoundObject> packed = make("packed");
    ASSERT_NE(packed->start(nullptr), 0);
    EXPECT_TRUE(adpcm.loaded());
    EXPECT_NE(adpcm.buffer(), 0u);
    EXPECT_GT(level(play_for(0.1f)), 0.01);
    openal::ima4_formats() = saved;
}

// Scripts make sounds through the global "Sound", play them with keywords,
// switch looping and stop them; the device's own members count instances
// and voices.
TEST_F(SoundPlayback, ScriptsPlayLoopAndCount)
{
    open("<sound name='blip' wave='blip'/>"
         "<sound name='keyed'><wave name='blip' keyword='a'/><wave name='tone441' keyword='b'/></sound>");
    tvx::ProxySoundDevice proxy(device.get());
    tvx::script::CombinedLibrary globals;
    globals.add_library("Sound", &proxy);
    globals.add_library("Device", device.get());
    tvx::script::test::Compiled compiled = tvx::script::test::compile(
        "import Sound, Device;\nobject s;\n"
        "start() { s := Sound.make('keyed'); object h := s.play('b'); s.loop(true, h); "
        "return Device.playing_sounds() + Device.playing_voices() * 10; }\n"
        "stop() { s.stop(); return Device.playing_sounds(); }\n"
        "deaf() { Device.set_listener(void); }\nwrong() { Device.set_listener('here'); }",
        "sounds.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::ScriptVM vm(&globals);
    vm.run(compiled.code.data(), compiled.code.size());
    EXPECT_EQ(vm.call_function(idstring("start"), {}).to_number(), 11.0);
    // The keyword chose the one-second wave, and looping keeps it going.
    for (int i = 0; i < 60; ++i)
        frame();
    EXPECT_EQ(device->playing_sounds(), 1);
    EXPECT_GT(level(frame()), 0.05);
    EXPECT_EQ(vm.call_function(idstring("stop"), {}).to_number(), 0.0);
    // The device's own "set_listener" takes a scene object or nil.
    tvx::Object3D listener;
    device->set_listener(&listener);
    vm.call_function(idstring("deaf"), {});
    EXPECT_EQ(device->listener(), nullptr);
    EXPECT_THROW(vm.call_function(idstring("wrong"), {}), std::exception);
}

} // namespace
