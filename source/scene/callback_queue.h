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

namespace tvx {

namespace script {
class ScriptVM;
}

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

// A global caller that runs functions of a virtual machine.
CallbackQueue::GlobalCaller global_caller_of(script::ScriptVM& vm);

} // namespace tvx
