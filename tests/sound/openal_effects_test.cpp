// Streamed and synthesized waves of wave banks, reverb environments, milieu
// points and occlusion, played by the OpenAL device through the loopback
// output and measured in the rendered samples. Every file is written by the
// test into a temporary folder mounted in the virtual file system.
#include "sound/openal_device.h"
#include "sound/openal_sound_object.h"

#include "scene/object3d.h"
#include "support/loopback_signal.h"
#include "support/temp_folder_vfs_test.h"
#include "support/wav_files.h"
#include "utility/async_file_reader.h"
#include "utility/script_libraries/timer_manager.h"

#include <gtest/gtest.h>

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
        device = std::make_unique<openal::Device>("sound.xml");
        plat::sound::set_loopback_mode(false);
    }

    std::unique_ptr<SoundObject> make(const char* name)
    {
        return std::unique_ptr<SoundObject>(static_cast<SoundObject*>(device->make(idstring(name))));
    }

    static void pump()
    {
        tvx::AsyncFileReader* reader = tvx::AsyncFileReader::instance();
        for (int i = 0; i < 4; ++i) {
            reader->update();
            reader->wait_until_idle();
        }
        reader->update();
    }

    // One frame: the reads, the timers, the device; then the samples of
    // that frame's length.
    std::vector<float> frame(float seconds = frame_step)
    {
        pump();
        tvx::TimerManager::instance()->wall().update(seconds);
        device->update();
        return plat::sound::render(static_cast<ALCdevice*>(device->al_device()),
                                   static_cast<std::size_t>(seconds * plat::sound::loopback_rate));
    }

    static double level(const std::vector<float>& samples)
    {
        Loudness l = loudness(samples);
        return std::sqrt((l.left * l.left + l.right * l.right) / 2.0);
    }

    std::unique_ptr<openal::Device> device;
};

TEST_F(SoundEffects, StreamedWavesPlayWithoutGapsAcrossRefillsAndLoops)
{
    open("<sound name='music' wave='music' loop='true'/><sound name='packed' wave='packed'/>");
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
    EXPECT_EQ(device->content_errors()[0], "Streaming WAV file from bank main not found at path: missing.wav");
}

TEST_F(SoundEffects, SynthesizedWavePlaysFiveSecondsOfItsSquareTone)
{
    open("<sound name='synth' wave='tone_synth'/>");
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

} // namespace
