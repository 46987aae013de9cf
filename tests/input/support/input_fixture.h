#pragma once
// Helpers of the input tests: a controller the test drives by hand, a native
// callable that logs trigger calls, and an input manager over the scripted
// fake device layer.

#include "input/input.h"
#include "input/input_controller.h"
#include "platform/dinput/fake_dinput.h"
#include "script/library.h"
#include "script/static_member_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A controller with `buttons` buttons named "b0", "b1", ... and `axes` axes
// named "a0", ...; its state is whatever the test writes through set().
class TestController : public tvx::InputController
{
  public:
    TestController(int buttons, int axes);
    std::string type() override { return "test"; }
    std::string name() override { return "test controller"; }
    // One frame: the values given (index -> value) inside the frame
    // brackets, then the base update (recorder and triggers).
    void frame(const std::vector<std::pair<int, float>>& values,
               const std::vector<std::pair<int, tvx::Vector3>>& axis_values = {});
    // Keeps the current values for one frame.
    void idle_frame() { frame({}); }
};

// One logged trigger call.
struct TriggerCall
{
    int button = 0;
    std::string name;
    int controller_index = 0;
    int trigger_id = 0;
    std::string tag;
};

// A callable script object: every call appends to `calls`, with its tag.
class CallLog : public tvx::script::LibraryHelper, public tvx::script::StaticMemberSet<CallLog>
{
  public:
    explicit CallLog(std::vector<TriggerCall>& calls, std::string tag = "")
        : calls_(calls), tag_(std::move(tag))
    {}
    std::string type_name() override { return "<CallLog>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    static void register_members(tvx::script::MemberTable&) {}
    tvx::script::ScriptValue call(const tvx::script::ScriptValueVector& args) override;
    // Runs once, in the call, before it is logged.
    std::function<void()> action;

  private:
    std::vector<TriggerCall>& calls_;
    std::string tag_;
};

// An input manager over a fake device layer that the test scripts.
class InputFixture : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Makes the manager (after the test declared its fake devices).
    void make_input();
    // The keyboard shows exactly these keys down from the next update.
    void keys_down(const std::vector<int>& scan_codes);

    std::unique_ptr<plat::dinput::FakeInterface> owned_fake = std::make_unique<plat::dinput::FakeInterface>();
    plat::dinput::FakeInterface* fake = owned_fake.get();
    std::unique_ptr<tvx::Input> input;
};
