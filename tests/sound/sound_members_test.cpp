// Scripts reach the sound device through the global "Sound" (the proxy) and
// steer the sound objects it makes.
#include "sound/openal_device.h"
#include "sound/sound_device.h"
#include "support/engine_sound_device.h"

#include "platform/sound/openal.h"
#include "scene/object3d.h"
#include "script/compiler/compile_helpers.h"
#include "script/script_errors.h"
#include "script/script_vm.h"
#include "support/case_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// Turns a script result into text the case tables can compare. Strings get quotes so that '0' and
// the number 0 read differently, numbers go through "%g" so that 3.0 reads "3", and a kind with no
// branch of its own reads as its type name.
std::string describe(const ScriptValue& value)
{
    const std::string type = value.type_name();
    if (type == "<number>") {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value.to_number());
        return text;
    }
    if (type == "<string>")
        return "'" + value.to_string() + "'";
    if (type == "<boolean>")
        return value.to_boolean() ? "true" : "false";
    if (value.is_void())
        return "void";
    return type;
}

// A silent sound that records the instance ids and keywords it is given.
class LoggingSound : public tvx::NilSound
{
  public:
    // Keeps a reference to the caller's log, which must outlive the sound because the destructor
    // still writes to it.
    explicit LoggingSound(std::vector<std::string>& log) : log_(log) {}
    ~LoggingSound() override { log_.push_back("deleted"); }
    int play(const tvx::script::ScriptValueVector& keywords) override
    {
        std::string text = "play";
        // Keywords of either kind are logged as idstring text, so play('fast', 2) gives "play fast
        // 2".
        for (const ScriptValue& keyword : keywords)
            text += " " + keyword.to_idstring().str();
        log_.push_back(text);
        return 3;
    }
    void stop(int id) override { log_.push_back("stop " + std::to_string(id)); }
    // True for -1 alone, the id that arrives when a script passes none, so is_playing() and
    // is_playing(2) give different answers.
    bool is_playing(int id) override { return id == -1; }
    void set_output(tvx::Object3D* output) override { log_.push_back(output ? "output" : "no output"); }
    void set_control(idstring control, float value, int id) override
    {
        // Wrapping the float in a ScriptValue lets describe() format it: -3.0 is logged as "-3",
        // not "-3.000000".
        log_.push_back(control.str() + " " + describe(ScriptValue(value)) + " " + std::to_string(id));
    }
    void switch_sound(tvx::Sound* other, int id) override
    {
        log_.push_back(std::string(other ? "switch" : "switch nil") + " " + std::to_string(id));
    }

  private:
    std::vector<std::string>& log_;
};

// Hands out logging sounds that all write to this device's one log, so the order of calls across
// device and sounds is kept.
class RecordingDevice : public tvx::NilSoundDevice
{
  public:
    tvx::Sound* make(idstring sound) override
    {
        log.push_back("make " + sound.str());
        // The device keeps no pointer to the sound; whoever receives it has to delete it, and the
        // "deleted" entry shows when that happens.
        return new LoggingSound(log);
    }
    // The index is an int, so the script's 2.9 arrives as 2 and -0.5 as 0.
    idstring environment_name(int index) override { return idstring("room " + std::to_string(index)); }
    std::vector<std::string> log;
};

// Wraps a body in main(), compiles it and executes the compiled file once in the constructor;
// run() then calls main and returns its result or error as text.
struct SoundScript
{
    SoundScript(tvx::SoundDevice* device, const std::string& body) : proxy(device)
    {
        globals.add_library("Sound", &proxy);
        // The file-level variable "kept" lets a body hold a sound beyond the end of main, until
        // the VM goes.
        tvx::script::test::Compiled compiled =
            tvx::script::test::compile("import Sound;\nobject kept;\nmain() { " + body + " }", "sound.tsf");
        EXPECT_TRUE(compiled.ok) << body << "\n" << compiled.errors;
        code = compiled.code;
        vm = std::make_unique<tvx::script::ScriptVM>(&globals);
        if (compiled.ok)
            vm->run(code.data(), code.size());
    }
    std::string run()
    {
        try {
            return describe(vm->call_function(idstring("main"), {}));
        } catch (const tvx::script::TSBaseError& error) {
            // An exception leaves main halfway, with its entries still on stacks that are reached
            // statically and not through this VM. Emptying them drops the values left there and
            // gives the next script a clean start.
            tvx::script::ScriptVM::value_stack().resize(0);
            tvx::script::ScriptVM::call_positions().set_size(0);
            return std::string("error: ") + error.what();
        }
    }

    tvx::ProxySoundDevice proxy;
    tvx::script::CombinedLibrary globals;
    std::vector<std::uint8_t> code;
    // Declared last and so destroyed first, while the code, the library table and the proxy it was
    // given still exist.
    std::unique_ptr<tvx::script::ScriptVM> vm;
};

struct Case
{
    // Also the source of the test's name, through NumberAndText.
    const char* body;
    const char* result;
    const char* log; // the recorded calls, joined by "; "
};

class SoundMembers : public ::testing::TestWithParam<Case>
{
};

TEST_P(SoundMembers, CallTheDeviceAndTheSound)
{
    const Case& c = GetParam();
    RecordingDevice device;
    {
        // The inner scope destroys the script before the log is read, so the deletion of a sound
        // still held by "kept" is recorded too. The device stays outside because its log takes
        // that last entry.
        SoundScript script(&device, c.body);
        EXPECT_EQ(script.run(), c.result) << c.body;
    }
    std::string log;
    for (const std::string& entry : device.log)
        log += (log.empty() ? "" : "; ") + entry;
    EXPECT_EQ(log, c.log) << c.body;
}

// The expected logs pin the ids used when a script gives none: -1 for stop, set_control and
// switch_sound, -2 for set_control_for_new. Fractions are cut, 4.7 to 4, and 3000000000, too large
// for an int, is expected as -2147483648. Cases that never call make expect an empty log.
INSTANTIATE_TEST_SUITE_P(
    Table, SoundMembers,
    ::testing::Values(
        // A sound made by a script is deleted with its last reference.
        Case{"object s := Sound.make('door'); s.play(); s.play('fast', 2); return s.type_string;",
             "'<Sound>'", "make door; play; play fast 2; deleted"},
        Case{"object s := Sound.make('door'); s.stop(); s.stop(4.7); return s.is_playing();", "true",
             "make door; stop -1; stop 4; deleted"},
        Case{"object s := Sound.make('door'); s.set_control('gain', -3); s.set_control_for_new('gain', -6); "
             "s.set_control_for_new('pitch', 2, 5); s.set_control('gain', 0, 3000000000); return "
             "s.is_playing(2);",
             "false", "make door; gain -3 -1; gain -6 -2; pitch 2 5; gain 0 -2147483648; deleted"},
        Case{"object s := Sound.make('door'); s.set_output(void); s.switch_sound(void); "
             "s.switch_sound(s, 2); return void;",
             "void", "make door; no output; switch nil -1; switch 2; deleted"},
        Case{"object s := Sound.make('door'); kept := s; s.switch_sound(3); return 1;",
             "error: Value is not of type <Sound> it is of type <number>", "make door; deleted"},
        Case{"return Sound.make('door').set_output(3);",
             "error: Value is not of type <Object3D> it is of type <number>", "make door; deleted"},
        Case{"return Sound.environment_name(2.9) + Sound.environment_name(-0.5);", "'room 2room 0'", ""},
        Case{"return Sound.load('anything');", "void", ""},
        Case{"return Sound.load();", "error: To few arguments to: <SoundDevice>.<member(string)>", ""},
        Case{"return Sound.categories().size();", "0", ""},
        Case{"object p := Sound.listener_position(); return p.x + p.y + p.z;", "0", ""}),
    test_support::NumberAndText<&Case::body>());

// "set_output" hands a scene node (or nil) to the sound.
TEST(SoundMembers, SetOutputTakesASceneNodeOrNil)
{
    std::vector<std::string> log;
    tvx::Object3D node;
    {
        LoggingSound sound(log);
        // Goes through the script-facing call, which unpacks the value and reaches the set_output
        // override above; a default ScriptValue arrives there as a null pointer.
        sound.script_set_output(ScriptValue(&node));
        sound.script_set_output(ScriptValue());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"output", "no output", "deleted"}));
}

// The global "Sound" over the OpenAL device: categories and ramps by script.
TEST(SoundMembersOnOpenAl, CategoriesAndVolumesByScript)
{
    // Must come before the device is made, since its constructor reads device_parameters() from
    // these settings.
    openal::DeviceInfo::instance()->set_settings(idstring(), false, idstring());
    plat::sound::set_loopback_mode(true);
    sound_test::EngineSoundDevice device("");
    plat::sound::set_loopback_mode(false);
    SoundScript script(&device,
                       "Sound.set_volume('speech', -12); Sound.set_control('speech', 'pitch', 12); "
                       "Sound.set_control_ramp('speech', 'gain', -20, 0, 0); "
                       "object names := Sound.categories(); "
                       "return Sound.get_volume('speech').string + ' ' + names.size().string + ' ' + "
                       "names.get(names.size() - 1);");
    // The volume reads 0 and not the -12 set first, because the later ramp on 'gain' ends at 0 and
    // get_volume reports that same control.
    EXPECT_EQ(script.run(), "'0 1 speech'");
    EXPECT_NEAR(device.get_control(idstring("speech"), idstring("pitch")), 12.0f, 1e-4f);
}

} // namespace
