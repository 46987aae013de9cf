/*
 * Drives input by hand for the tests, from either end. TestController writes button and axis
 * values straight into its records, while InputFixture writes key bytes into the fake keyboard,
 * which a real Input then reads on its next update. CallLog sits at the far end and turns each
 * trigger call into a TriggerCall. A fixture test declares its fake devices, then calls
 * make_input() once, then alternates keys_down() with updates.
 */
#include "input/support/input_fixture.h"

#include "input/input_recorder.h"
#include "script/libraries/timer_manager.h"
#include "script/number_conversion.h"

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

TestController::TestController(int buttons, int axes)
{
    for (int i = 0; i < buttons; ++i) {
        add_button_record();
        set_button_name(i, tvx::script::idstring("b" + std::to_string(i)));
    }
    for (int i = 0; i < axes; ++i) {
        add_axis_record();
        set_axis_name(i, tvx::script::idstring("a" + std::to_string(i)));
    }
}

void TestController::frame(const std::vector<std::pair<int, float>>& values,
                           const std::vector<std::pair<int, tvx::Vector3>>& axis_values)
{
    if (!enabled())
        return;
    {
        InputFrameBracket bracket(*this);
        // Writes each button's old value again, so buttons the caller leaves out are held, not
        // released.
        for (int i = 0; i < num_buttons(); ++i)
            button(i).set_value(button(i).value);
        for (const auto& [i, v] : values)
            button(i).set_value(v);
        for (const auto& [i, v] : axis_values)
            axis(i).current = v;
    }
    InputController::update();
}

tvx::script::ScriptValue CallLog::call(const tvx::script::ScriptValueVector& args)
{
    if (action) {
        // Cleared before it runs, so a nested call made by the action cannot start it again.
        auto once = std::move(action);
        action = nullptr;
        once();
    }
    TriggerCall c;
    // The fourth argument is not logged. Any other argument count still logs a record, with
    // default fields.
    if (args.size() == 5) {
        c.button = tvx::script::truncate_to_int(args[0].to_number());
        c.name = args[1].to_string();
        c.controller_index = tvx::script::truncate_to_int(args[2].to_number());
        c.trigger_id = tvx::script::truncate_to_int(args[4].to_number());
    }
    c.tag = tag_;
    calls_.push_back(c);
    return {};
}

void InputFixture::SetUp()
{
    if (Input::exists())
        GTEST_SKIP() << "another input manager is alive";
}

void InputFixture::TearDown()
{
    input.reset();
}

void InputFixture::make_input()
{
    // Ownership moves to the manager; the raw fake pointer stays usable while the manager lives.
    input = std::make_unique<Input>(std::move(owned_fake), false,
                                    InputRecorder::instance(tvx::TimerManager::instance()->game()));
}

void InputFixture::keys_down(const std::vector<int>& scan_codes)
{
    std::fill(fake->keyboard->state.begin(), fake->keyboard->state.end(), 0);
    for (int code : scan_codes)
        fake->keyboard->state[static_cast<std::size_t>(code)] = 0x80;
}
