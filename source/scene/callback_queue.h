#pragma once
// Queued script callbacks: collision, activation and trigger callbacks, unit
// controller and GUI callbacks are collected while physics and input run and
// are called later, in order, at a safe point of the frame.
//
// An entry calls a member of a receiver (looked up when the entry runs), or
// a callable value, or, when neither is there and call_global is set, the
// global script function of the entry's name. An entry whose receiver is
// gone counts as one without receiver; an entry whose receiver answers a
// false member, or one of whose native-object arguments is gone, runs
// nothing. Errors of the called script pass to the caller of flush.

#include "script/strings/id_string.h"
#include "script/script_value.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace tvx {

namespace script {
class ScriptVM;
class LibraryHelper;
} // namespace script

struct Vector3;

// One pending call built by native code: a function value, or a member
// `name` of a target object looked up when the call runs, with its
// arguments. The argument builders append one value and return the call, so
// that they chain: ScriptCall(f).text("hit").vector(position).
class ScriptCall
{
  public:
    explicit ScriptCall(script::ScriptValue function) : function(std::move(function)) {}
    ScriptCall(script::ScriptValue function, const script::ScriptValueVector& arguments)
        : function(std::move(function)), arguments(arguments)
    {}
    // A call of the target's member `name` (the gui's callback actions).
    ScriptCall(script::ScriptValue target, script::idstring name, const script::ScriptValueVector& arguments)
        : target(std::move(target)), name(name), arguments(arguments)
    {}

    ScriptCall& text(const std::string& value);
    ScriptCall& vector(const Vector3& value);
    // A script object, or nil for null.
    ScriptCall& object(script::LibraryHelper* value);
    // A unit or a body, as its script object (nil for null). Whatever is
    // bound to scripts serves, so the queue needs neither class.
    ScriptCall& unit(script::LibraryHelper* value) { return object(value); }
    ScriptCall& body(script::LibraryHelper* value) { return object(value); }

    script::ScriptValue function;
    script::ScriptValue target;
    script::idstring name;
    script::ScriptValueVector arguments;
};

class CallbackQueue
{
  public:
    struct Entry
    {
        script::ScriptValue callable;
        script::ScriptValue receiver;
        std::uint32_t call_global = 0;
        script::idstring method_name;
        script::ScriptValueVector arguments;
    };

    // Runs the global script function of a name with arguments.
    using GlobalCaller =
        std::function<script::ScriptValue(script::idstring, const script::ScriptValueVector&)>;

    // The global calls go to the caller; without one they do nothing.
    explicit CallbackQueue(GlobalCaller global_caller = {}) : global_caller_(std::move(global_caller)) {}

    void push(Entry entry) { entries_.push_back(std::move(entry)); }
    void push(const ScriptCall& call)
    {
        entries_.push_back(Entry{call.function, call.target, 0, call.name, call.arguments});
    }
    void push(const script::ScriptValue& function, const script::ScriptValueVector& arguments)
    {
        push(ScriptCall(function, arguments));
    }
    // Drops every queued entry without running it. A call that is running
    // (it clears its own queue) stays valid until it returns.
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    // Runs and releases the entries from the oldest until the queue is
    // empty, entries queued meanwhile included. An error leaves the entries
    // after the failing one queued.
    void flush();

  private:
    std::deque<Entry> entries_;
    GlobalCaller global_caller_;
};

// Runs one queued entry (see above); global calls go to global_caller, and
// do nothing when it is empty.
void run_deferred_script_call(CallbackQueue::Entry& entry, const CallbackQueue::GlobalCaller& global_caller);

// Calls a function value without arguments and answers its result.
script::ScriptValue call_no_args(const script::ScriptValue& function);

// A global caller that runs functions of a virtual machine.
CallbackQueue::GlobalCaller global_caller_of(script::ScriptVM& vm);

} // namespace tvx
