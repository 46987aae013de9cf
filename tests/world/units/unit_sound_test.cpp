// A unit's sound playback: the sounds it makes for its cues from its banks,
// kept by cue and source object, and the members that play, control and stop
// them, against a sound device that records what it is asked.
#include "scene/object3d.h"
#include "script/libraries/timer_manager.h"
#include "script/script_value.h"
#include "sound/sound_device.h"
#include "world/units/unit.h"
#include "world/units/unit_animation.h"
#include "world/units/unit_model.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// A sound that numbers its instances and remembers what it was told.
struct UnitSoundRecordingSound : tvx::NilSound
{
    int start(const std::vector<idstring>* keywords) override
    {
        parameters = keywords != nullptr ? *keywords : std::vector<idstring>{};
        playing = true;
        return handle;
    }
    void stop(int id) override
    {
        stops.push_back(id);
        playing = false;
    }
    bool is_playing(int) override { return playing; }
    void set_output(tvx::Object3D* object) override { output = object; }
    void set_ambient(bool on) override { ambient = on; }
    void set_control(idstring control, float value, int id) override
    {
        controls.push_back(control.str() + "=" + std::to_string(static_cast<int>(value)) + "@" +
                           std::to_string(id));
    }

    int handle = 0;
    bool playing = false;
    bool ambient = false;
    tvx::Object3D* output = nullptr;
    std::vector<idstring> parameters;
    std::vector<int> stops;
    std::vector<std::string> controls;
};

// A silent device whose "effects" bank holds the cues "door" and "creak".
struct UnitSoundRecordingDevice : tvx::NilSoundDevice
{
    tvx::Sound* make_bank(idstring bank, idstring cue) override
    {
        if (bank != idstring("effects") || (cue != idstring("door") && cue != idstring("creak")))
            return nullptr;
        auto* sound = new UnitSoundRecordingSound();
        sound->handle = 100 + static_cast<int>(made.size());
        made.push_back(sound);
        return sound;
    }
    tvx::Sound* instance_sound(int id) override
    {
        for (UnitSoundRecordingSound* sound : made)
            if (sound->handle == id)
                return sound;
        return nullptr;
    }
    std::vector<UnitSoundRecordingSound*> made;
};

// An instance with the objects "hinge" and "latch".
struct UnitSoundModel : tvx::UnitModel
{
    UnitSoundModel() : hinge(idstring("hinge")), latch(idstring("latch")) {}
    tvx::Object3D* find_object(idstring name) override
    {
        if (name == hinge.name)
            return &hinge;
        if (name == latch.name)
            return &latch;
        return nullptr;
    }
    tvx::Object3D hinge;
    tvx::Object3D latch;
};

class UnitSound : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto model = std::make_unique<UnitSoundModel>();
        objects = model.get();
        unit.set_model_instance(std::move(model));
        unit.add_sound_bank(idstring("effects"));
        unit.default_sound_source = idstring("hinge");
        sources[idstring("creak")] = idstring("missing");
        unit.cue_sources = &sources;
    }
    // A member of the unit's, called as scripts call it.
    static ScriptValue call(tvx::Unit& target, const char* member, std::vector<ScriptValue> args = {})
    {
        return target.script_value().member(idstring(member)).invoke(args);
    }
    int play(std::vector<ScriptValue> args)
    {
        return static_cast<int>(call(unit, "play", std::move(args)).to_number());
    }
    int play_at(std::vector<ScriptValue> args)
    {
        return static_cast<int>(call(unit, "play_at", std::move(args)).to_number());
    }

    UnitSoundRecordingDevice device;
    std::map<idstring, idstring> sources;
    // Units in no World whose cues play on the recording device.
    tvx::UnitServices services{nullptr, nullptr, tvx::TimerManager::instance(), nullptr,
                               [this]() -> tvx::SoundDevice* { return &device; }};
    tvx::Unit unit{1, services};
    UnitSoundModel* objects = nullptr;
};

TEST_F(UnitSound, PlayStartsTheCueAtItsSourceObjectWithItsParameters)
{
    EXPECT_EQ(play({ScriptValue("door"), ScriptValue("loud"), ScriptValue("near")}), 100);
    ASSERT_EQ(device.made.size(), 1u);
    EXPECT_EQ(device.made[0]->output, &objects->hinge);
    EXPECT_EQ(device.made[0]->parameters, (std::vector<idstring>{idstring("loud"), idstring("near")}));
    EXPECT_TRUE(call(unit, "is_playing", {ScriptValue("door")}).to_boolean());
    // The sound is kept: a second play makes no new one.
    play({ScriptValue("door")});
    EXPECT_EQ(device.made.size(), 1u);
}

TEST_F(UnitSound, CuesNoBankHoldsOrWhoseSourceIsMissingStartNothing)
{
    // No bank holds "bell": nothing is made or kept, so the next call asks again.
    EXPECT_EQ(play({ScriptValue("bell")}), 0);
    EXPECT_FALSE(call(unit, "is_playing", {ScriptValue("bell")}).to_boolean());
    // "creak" plays at "missing", which the model lacks: the sound is kept,
    // nothing starts.
    EXPECT_EQ(play({ScriptValue("creak")}), 0);
    ASSERT_EQ(device.made.size(), 1u);
    EXPECT_FALSE(device.made[0]->playing);
    EXPECT_EQ(play({}), 0);
}

TEST_F(UnitSound, PlayAtTwoObjectsMakesTwoSoundsThatStopTogether)
{
    EXPECT_EQ(play_at({ScriptValue("door"), ScriptValue("hinge")}), 100);
    EXPECT_EQ(play_at({ScriptValue("door"), ScriptValue("latch")}), 101);
    ASSERT_EQ(device.made.size(), 2u);
    EXPECT_EQ(device.made[1]->output, &objects->latch);
    call(unit, "set_control", {ScriptValue("door"), ScriptValue("volume"), ScriptValue(3.0f)});
    call(unit, "stop", {ScriptValue("door")});
    for (UnitSoundRecordingSound* sound : device.made) {
        EXPECT_EQ(sound->controls, (std::vector<std::string>{"volume=3@-1"}));
        EXPECT_EQ(sound->stops, (std::vector<int>{-1}));
    }
    EXPECT_FALSE(call(unit, "is_playing", {ScriptValue("door")}).to_boolean());
}

TEST_F(UnitSound, ControlsForNewInstancesGoToTheSoundOfNoObject)
{
    play({ScriptValue("door")});
    call(unit, "set_control_for_new", {ScriptValue("door"), ScriptValue("pitch"), ScriptValue(2.0f)});
    // A second sound, under no object, takes the control; the playing one does not.
    ASSERT_EQ(device.made.size(), 2u);
    EXPECT_TRUE(device.made[0]->controls.empty());
    EXPECT_EQ(device.made[1]->controls, (std::vector<std::string>{"pitch=2@-2"}));
    call(unit, "set_ambient", {ScriptValue("door"), ScriptValue(true)});
    EXPECT_TRUE(device.made[0]->ambient);
}

TEST_F(UnitSound, HandleMembersActOnAnySoundOfTheDevice)
{
    play({ScriptValue("door")});
    EXPECT_TRUE(call(unit, "is_playing_id", {ScriptValue(100)}).to_boolean());
    EXPECT_FALSE(call(unit, "is_playing_id", {ScriptValue(555)}).to_boolean());
    call(unit, "set_control_id", {ScriptValue(555), ScriptValue("volume"), ScriptValue(1.0f)});
    call(unit, "stop_id", {ScriptValue(555)});
    EXPECT_TRUE(device.made[0]->stops.empty());
    // Another unit's members reach this unit's instance by its handle.
    tvx::Unit other(2, services);
    call(other, "set_control_id", {ScriptValue(100), ScriptValue("volume"), ScriptValue(4.0f)});
    call(other, "stop_id", {ScriptValue(100)});
    EXPECT_EQ(device.made[0]->controls, (std::vector<std::string>{"volume=4@100"}));
    EXPECT_EQ(device.made[0]->stops, (std::vector<int>{100}));
}

TEST_F(UnitSound, StopAllStopsEverySoundTheUnitMadeAndRenderingLeavesTheObjects)
{
    call(unit, "stop_all");
    play({ScriptValue("door")});
    play_at({ScriptValue("door"), ScriptValue("latch")});
    call(unit, "stop_all");
    for (UnitSoundRecordingSound* sound : device.made)
        EXPECT_EQ(sound->stops, (std::vector<int>{-1}));
    // Sounds leave the instance's objects before they are deleted for good.
    call(unit, "disable_rendering_permanent");
    for (UnitSoundRecordingSound* sound : device.made)
        EXPECT_EQ(sound->output, nullptr);
    EXPECT_FALSE(unit.visible());
}

// Sound triggers of the unit's animation state machine (a key with `sound`
// and `source`, or `sound` alone) play through the unit's playing step.
TEST_F(UnitSound, AnimationTriggersStartNothingAtAnObjectTheModelLacks)
{
    tvx::UnitAnimation triggers(unit);
    struct Case
    {
        const char* name;
        const char* cue;
        const char* source; // null: the key names no source
        tvx::Object3D* started_at; // null: nothing starts
    };
    const Case cases[] = {
        {"a source the model lacks", "door", "gate", nullptr},
        {"a source the model holds", "door", "latch", &objects->latch},
        {"the cue's listed source, which the model lacks", "creak", nullptr, nullptr},
        {"the default source", "door", nullptr, &objects->hinge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (UnitSoundRecordingSound* sound : device.made)
            sound->playing = false;
        const std::size_t made_before = device.made.size();
        if (c.source != nullptr)
            triggers.set_control_by_id(idstring(c.cue), idstring(c.source), 0.0f);
        else
            triggers.set_control_for(idstring(c.cue), 0.0f);
        // A sound is made (or found) for the cue and kept either way.
        ASSERT_GE(device.made.size(), made_before);
        ASSERT_FALSE(device.made.empty());
        UnitSoundRecordingSound* latest = device.made.back();
        if (c.started_at == nullptr) {
            for (UnitSoundRecordingSound* sound : device.made)
                EXPECT_FALSE(sound->playing);
        } else {
            EXPECT_TRUE(latest->playing);
            EXPECT_EQ(latest->output, c.started_at);
            EXPECT_TRUE(latest->parameters.empty());
        }
        EXPECT_EQ(call(unit, "is_playing", {ScriptValue(c.cue)}).to_boolean(), c.started_at != nullptr);
    }
    // One sound per (cue, object): "gate", "latch", "missing" and "hinge".
    EXPECT_EQ(device.made.size(), 4u);
}

} // namespace
