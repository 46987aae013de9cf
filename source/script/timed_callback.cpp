/*
 * Sets up one timed-callback entry from its given timing, callback and serial, and releases the
 * callback on destruction.
 */
#include "script/timed_callback.h"

#include <utility>

namespace tvx::script {

ScriptTimedCallback::ScriptTimedCallback(float interval_in, float last_fired_in, ScriptValue callback_in,
                                         std::int32_t repeat_count_in, std::uint64_t serial_in)
    : interval(interval_in), last_fired(last_fired_in), callback(std::move(callback_in)),
      repeat_count(repeat_count_in), serial(serial_in)
{}

ScriptTimedCallback::~ScriptTimedCallback()
{
    // The local dies at the end of this body, while the entry's other fields still exist.
    ScriptValue old = std::move(callback);
}

void ScriptTimedCallback::register_members(MemberTable&) {}

} // namespace tvx::script
