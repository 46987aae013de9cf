// What the effect tests share: a manager on a timer of the test's own, the
// definitions read from XML text, and a sound device that records what the
// sound effects ask of it.
#pragma once

#include "effects/effect_manager.h"
#include "script/libraries/timer.h"
#include "sound/sound_device.h"
#include "support/problem_capture.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace effect_test {

// One sound made by the recording device; its calls go to the device's log.
class RecordingEffectSound : public tvx::NilSound
{
  public:
    RecordingEffectSound(std::vector<std::string>& log, const bool& playing) : log_(log), playing_(playing) {}
    ~RecordingEffectSound() override { log_.push_back("deleted"); }
    int start(const std::vector<tvx::script::idstring>* keywords) override
    {
        log_.push_back(keywords == nullptr ? "start" : "start with keywords");
        return 0;
    }
    bool is_playing(int id) override { return id == -1 && playing_; }
    void set_transform(const tvx::Matrix4& m) override
    {
        transform = m;
        log_.push_back("set_transform");
    }
    void set_velocity(const tvx::Vector3& v) override
    {
        log_.push_back("set_velocity " + std::to_string(v.x) + " " + std::to_string(v.y) + " " +
                       std::to_string(v.z));
    }
    tvx::Matrix4 transform;

  private:
    std::vector<std::string>& log_;
    const bool& playing_;
};

// Registered while it lives. Banks it knows answer make_bank; every other
// bank answers nothing.
class RecordingEffectSoundDevice : public tvx::NilSoundDevice
{
  public:
    tvx::Sound* make_bank(tvx::script::idstring bank, tvx::script::idstring sound) override
    {
        log.push_back("make_bank " + bank.str() + " " + sound.str());
        if (bank.str() != known_bank)
            return nullptr;
        return keep(new RecordingEffectSound(log, playing));
    }
    tvx::Sound* make(tvx::script::idstring sound) override
    {
        log.push_back("make " + sound.str());
        if (!makes_sounds)
            return nullptr;
        return keep(new RecordingEffectSound(log, playing));
    }
    RecordingEffectSound* keep(RecordingEffectSound* sound)
    {
        last = sound;
        return sound;
    }
    std::vector<std::string> log;
    std::string known_bank = "bank";
    bool makes_sounds = true;
    bool playing = true;
    RecordingEffectSound* last = nullptr;
};

// A manager that plays on `timer` and loads no texture.
struct ManagerKit
{
    ManagerKit()
    {
        manager.game_timer = [this]() -> tvx::Timer* { return &timer; };
        manager.texture_loader = [](tvx::script::idstring) -> tvx::Texture* { return nullptr; };
    }
    // Reads definitions from XML text as the file "e_test.xml".
    void load(const std::string& text, const std::string& file = "e_test.xml")
    {
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text)) << text;
        manager.load_root(document.root(), file);
    }
    std::int32_t play(const char* name, const tvx::EffectSpawn* spawn = nullptr,
                      const tvx::EffectParameters* parameters = nullptr)
    {
        return manager.play_effect(tvx::script::idstring(name), spawn, parameters, 0.0f, 0, nullptr, nullptr);
    }
    // Steps the timer, then the manager.
    void step(float seconds)
    {
        timer.update(seconds);
        manager.update();
    }

    ProblemCapture problems;
    tvx::Timer timer;
    tvx::EffectManager manager;
};

} // namespace effect_test
