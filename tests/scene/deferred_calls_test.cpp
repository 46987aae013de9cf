/*
 * Checks the machinery that puts work off or keeps it registered: the deferred release list, the
 * callback queue, and the debug options with their console registry. Small script objects count or
 * log the calls that reach them, so each test can compare what ran, and in which order, after a
 * flush. The release list and the registered instances are shared by the whole process, so tests
 * start by emptying the list or by asserting that no instance exists. Objects whose addresses are
 * put in queue entries stay alive until the flush, except where a destroyed one is the case under
 * test.
 */
#include "scene/callback_queue.h"
#include "scene/debug_options.h"
#include "utility/deferred_release_list.h"

#include "utility/math/vector3.h"
#include "script/class_number.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "utility/error_with_c_stack.h"
#include "utility/reference_counted.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using tvx::ConsoleCommandRegistry;
using tvx::DebugOptions;
using tvx::DeferredReleaseList;

namespace {

using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// Reports its destruction through a counter that the test owns, since the object itself can't be
// asked once it is gone.
struct Counted : tvx::ReferenceCounted
{
    explicit Counted(int* deletions) : deletions(deletions) {}
    ~Counted() override { ++*deletions; }
    int* deletions;
};

// A native object whose member "hit" and whose call both count.
class Target : public tvx::script::LibraryHelper, public tvx::script::StaticMemberSet<Target>
{
  public:
    static void register_members(tvx::script::MemberTable& table) { add_member(table, "hit", &Target::hit); }
    std::string type_name() override { return "<Target>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    // Runs when the object itself is called, not its member, so calls and hits tell the two routes
    // apart.
    ScriptValue call(const ScriptValueVector& args) override
    {
        ++calls;
        arguments = args.size();
        return ScriptValue();
    }
    void hit() { ++hits; }

    int hits = 0;
    int calls = 0;
    std::size_t arguments = 0;
};

// Stands in for the script's global functions: it records the names asked for in order, but only
// the argument count of the latest call.
struct GlobalLog
{
    std::vector<std::string> names;
    std::size_t arguments = 0;
    tvx::CallbackQueue::GlobalCaller caller()
    {
        // The lambda captures this, so the log must outlive the queue that holds the caller.
        return [this](tvx::script::idstring name, const ScriptValueVector& args) {
            names.push_back(name.str());
            arguments = args.size();
            return ScriptValue();
        };
    }
};

} // namespace

TEST(DeferredReleaseList, ObjectsListedMoreOftenThanCountedAreDeletedOnce)
{
    // Drops whatever earlier code in the process left on the list, so that the size check below
    // counts from empty.
    DeferredReleaseList::release_all();
    int deletions = 0;
    auto* object = new Counted(&deletions); // count 1, listed once
    DeferredReleaseList::add(object);
    DeferredReleaseList::add(object); // listed three times with count 1
    DeferredReleaseList::release_all();
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(DeferredReleaseList::size(), 0u);

    auto* kept = new Counted(&deletions);
    // The count goes from 1 to 2. The first release_all takes back the one listed reference and
    // leaves 1; the second finds nothing to take.
    kept->add_reference(); // a new owner
    DeferredReleaseList::release_all();
    EXPECT_EQ(kept->reference_count(), 1);
    DeferredReleaseList::release_all(); // no longer listed
    EXPECT_EQ(kept->reference_count(), 1);
    // This takes the count from 1 to 0 and deletes the object at once, without another
    // release_all.
    kept->remove_reference();
    EXPECT_EQ(deletions, 2);
}

TEST(CallbackQueue, WhatRunsForEachKindOfEntry)
{
    GlobalLog global;
    auto* gone_receiver = new Target();
    // The script value outlives the native object it refers to. It then reads as false, which is
    // how the assertion below confirms that the receiver is gone before it is queued.
    ScriptValue gone_value(gone_receiver);
    delete gone_receiver;
    ASSERT_FALSE(gone_value.to_boolean());

    Target receiver, callable, argument_owner;
    auto* gone_argument = new Target();
    ScriptValue gone_argument_value(gone_argument);
    delete gone_argument;

    // An entry lists the callable, the receiver, the global call flag, the name and the arguments.
    // The receiver is tried first, then the callable, then the global function of that name.
    tvx::CallbackQueue queue(global.caller());
    using Entry = tvx::CallbackQueue::Entry;
    const tvx::script::idstring hit("hit");
    const tvx::script::idstring missing("no_such_member");

    // 1. A receiver's member runs.
    queue.push(Entry{ScriptValue(), ScriptValue(&receiver), 1, hit, {}});
    // 2. A receiver without the member runs nothing, even with call_global.
    queue.push(Entry{ScriptValue(&callable), ScriptValue(&receiver), 1, missing, {}});
    // 3. A destroyed receiver counts as none: the callable runs.
    queue.push(
        Entry{ScriptValue(&callable), gone_value, 1, hit, {tvx::script::ClassNumber::make_value(1.0f)}});
    // 4. A destroyed receiver and no callable: the global function runs.
    queue.push(Entry{ScriptValue(), gone_value, 1, hit, {}});
    // 5. A destroyed native argument: nothing runs.
    queue.push(Entry{ScriptValue(&callable), ScriptValue(), 1, hit, {gone_argument_value}});
    // 6. Nothing to call and no global call: nothing runs.
    queue.push(Entry{ScriptValue(), ScriptValue(), 0, hit, {}});
    // 7. Only the global call, with its arguments.
    queue.push(Entry{ScriptValue(),
                     ScriptValue(),
                     1,
                     tvx::script::idstring("on_event"),
                     {ScriptValue(&argument_owner), tvx::script::ClassNumber::make_value(2.0f)}});
    queue.flush();

    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(receiver.hits, 1);
    // Only entry 3 reaches the callable. Entry 2 would add a call if a missing member fell back to
    // it, and entry 5 would if a destroyed argument were let through.
    EXPECT_EQ(callable.calls, 1);
    EXPECT_EQ(callable.arguments, 1u);
    // The names come from entries 4 and 7, in the order they were pushed.
    EXPECT_EQ(global.names, (std::vector<std::string>{"hit", "on_event"}));
    EXPECT_EQ(global.arguments, 2u);
}

TEST(DebugOptions, CommandsAreKeptUntilUnregisteredAndOneInstanceEach)
{
    using Commands = std::map<std::string, std::string>;
    // A second instance throws, so one left behind by another test would break the constructions
    // below.
    ASSERT_EQ(DebugOptions::instance(), nullptr);
    ASSERT_EQ(ConsoleCommandRegistry::instance(), nullptr);
    {
        // Without debug options a held command registers nowhere.
        const tvx::DebugCommand early("early", "Made before the options.");
        // Declared after early and so destroyed before it: early is both made and destroyed while
        // no options exist, and neither may fail.
        DebugOptions options("XCMD");
        EXPECT_EQ(DebugOptions::instance(), &options);
        // The failed construction must not replace or clear the registered instance, which is
        // checked again further down.
        EXPECT_THROW(DebugOptions("XCMD"), tvx::ErrorWithCStack);
        options.register_command("atombatcher", "Displays registered atom batchers.");
        {
            // The command is registered for as long as this object lives, so leaving the inner
            // block removes "network" and keeps "atombatcher".
            const tvx::DebugCommand held("network", "Control network settings");
            EXPECT_EQ(options.commands(), (Commands{{"atombatcher", "Displays registered atom batchers."},
                                                    {"network", "Control network settings"}}));
        }
        EXPECT_EQ(options.commands(), (Commands{{"atombatcher", "Displays registered atom batchers."}}));
        options.unregister_command("atombatcher");
        // Removing an unknown name is allowed and changes nothing.
        options.unregister_command("never registered");
        EXPECT_TRUE(options.commands().empty());
        DebugOptions::unregister_instance(nullptr); // not this one: nothing
        EXPECT_EQ(DebugOptions::instance(), &options);

        ConsoleCommandRegistry registry;
        EXPECT_EQ(ConsoleCommandRegistry::instance(), &registry);
        EXPECT_THROW(ConsoleCommandRegistry(), tvx::ErrorWithCStack);
        registry.run_command("network status");
    }
    // Leaving the block destroyed both objects, and each cleared its own instance pointer.
    EXPECT_EQ(DebugOptions::instance(), nullptr);
    EXPECT_EQ(ConsoleCommandRegistry::instance(), nullptr);
}

namespace {

// A callable whose call runs a hook with the queue it came from.
class Hook : public tvx::script::LibraryHelper, public tvx::script::StaticMemberSet<Hook>
{
  public:
    static void register_members(tvx::script::MemberTable&) {}
    std::string type_name() override { return "<Hook>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    ScriptValue call(const ScriptValueVector& args) override
    {
        // The label is logged before the action runs, so whatever the action causes comes later in
        // the log. The argument count is also stored first.
        log->push_back(label);
        arguments = args.size();
        if (action)
            action();
        return ScriptValue(label.c_str());
    }

    // Must be set before the hook is called, since call() writes through it without a check;
    // action may stay empty.
    std::vector<std::string>* log = nullptr;
    std::string label;
    std::function<void()> action;
    std::size_t arguments = 0;
};

} // namespace

TEST(CallbackQueue, CallsQueuedWhileFlushingRunInTheSameFlushAndAClearedQueueKeepsTheRunningCall)
{
    std::vector<std::string> log;
    Hook a, b, late, after_clear, dropped;
    for (auto [hook, label] : {std::pair{&a, "a"},
                               {&b, "b"},
                               {&late, "late"},
                               {&after_clear, "after_clear"},
                               {&dropped, "dropped"}}) {
        hook->log = &log;
        hook->label = label;
    }
    tvx::CallbackQueue queue;
    // Pushes while the queue is being flushed. The new call goes behind b, which was already
    // waiting, hence the order a, b, late.
    a.action = [&] { queue.push(ScriptValue(&late), {}); };
    // The chained calls add one argument each. The null object counts too, which makes three.
    queue.push(tvx::ScriptCall(ScriptValue(&a)).text("hit").vector(tvx::Vector3{1, 2, 3}).object(nullptr));
    queue.push(ScriptValue(&b), {ScriptValue(1.0f)});
    queue.flush();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "late"}));
    EXPECT_EQ(a.arguments, 3u);
    EXPECT_EQ(b.arguments, 1u);

    // A call that clears its queue and queues again: the calls behind it are
    // dropped, the new call runs.
    log.clear();
    // The running call is b itself, so the queue has to keep it alive through its own clear().
    b.action = [&] {
        queue.clear();
        queue.push(ScriptValue(&after_clear), {});
    };
    // Only b has the new action. The hook dropped sits behind it and must never reach the log.
    queue.push(ScriptValue(&b), {});
    queue.push(ScriptValue(&dropped), {});
    queue.flush();
    EXPECT_EQ(log, (std::vector<std::string>{"b", "after_clear"}));
    EXPECT_EQ(queue.size(), 0u);

    // Cleared without running.
    queue.push(ScriptValue(&dropped), {});
    queue.clear();
    queue.flush();
    // The two entries are those of the previous flush; the cleared call added none.
    EXPECT_EQ(log.size(), 2u);
    queue.flush(); // an empty queue does nothing

    // Calls directly, without a queue, and passes on the hook's return value, which is its label.
    EXPECT_EQ(tvx::call_no_args(ScriptValue(&late)).to_string(), "late");
    EXPECT_EQ(late.arguments, 0u);
}

TEST(CallbackQueue, TargetMemberCallsRunTheMemberLookedUpWhenTheyRun)
{
    Target target;
    tvx::CallbackQueue queue;
    queue.push(tvx::ScriptCall(ScriptValue(&target), tvx::script::idstring("hit"), {}));
    queue.push(tvx::ScriptCall(ScriptValue(&target), tvx::script::idstring("missing"), {}));
    queue.flush();
    EXPECT_EQ(target.hits, 1);
    // A missing member does not fall back to calling the target itself.
    EXPECT_EQ(target.calls, 0);
}
