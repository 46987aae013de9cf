/*
 * Turns native values into script argument lists and runs queued calls one entry at a time,
 * choosing between a receiver's member, a callable value and a global function.
 */
#include "scene/callback_queue.h"

#include "utility/math/vector3.h"
#include "script/library.h"
#include "script/script_vm.h"

namespace tvx {

ScriptCall& ScriptCall::text(const std::string& value)
{
    arguments.emplace_back(value);
    return *this;
}

ScriptCall& ScriptCall::vector(const Vector3& value)
{
    arguments.emplace_back(value);
    return *this;
}

ScriptCall& ScriptCall::object(script::LibraryHelper* value)
{
    // Null still takes up an argument slot, so the arguments after it keep their positions.
    arguments.push_back(value != nullptr ? script::ScriptValue(value) : script::ScriptValue());
    return *this;
}

script::ScriptValue call_no_args(const script::ScriptValue& function)
{
    const script::ScriptValueVector none;
    return function.invoke(none);
}

void run_deferred_script_call(CallbackQueue::Entry& entry, const CallbackQueue::GlobalCaller& global_caller)
{
    // A live receiver wins: the member found replaces any callable the entry carried.
    if (entry.receiver.to_boolean()) {
        entry.callable = entry.receiver.member(entry.method_name, false);
        if (!entry.callable.to_boolean())
            return;
    }
    script::ScriptClass* native = script::LibraryHelper::cpp_class();
    // Only a false value of the native class stops the call; a false value of another type is
    // passed on.
    for (const script::ScriptValue& argument : entry.arguments)
        if (argument.type() == native && !argument.to_boolean())
            return;
    script::ScriptValue result;
    if (entry.callable.to_boolean())
        result = entry.callable.invoke(entry.arguments);
    else if (entry.call_global != 0 && global_caller)
        result = global_caller(entry.method_name, entry.arguments);
}

void CallbackQueue::flush()
{
    while (!entries_.empty()) {
        // The entry leaves the queue before it runs, so the callback may push or clear, and an
        // entry that throws is not run again.
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        run_deferred_script_call(entry, global_caller_);
    }
}

CallbackQueue::GlobalCaller global_caller_of(script::ScriptVM& vm)
{
    // The machine is captured by reference and must outlive the returned caller.
    return [&vm](script::idstring name, const script::ScriptValueVector& arguments) {
        return vm.call_function(name, arguments);
    };
}

} // namespace tvx
