/*
 * Exercises signal delivery between gui objects: connect stores a signal, target and slot on the
 * sender, emit walks the connections of that signal, and a slot bound to a trigger runs it.
 * Delivery is observed through TestTrigger::action, a static hook that a test fills with a lambda
 * to count runs or to change objects in the middle of an emit. The hook outlives a single test
 * while its lambdas capture locals by reference, so the fixture clears it after every test.
 * Destroyed objects wait in the shared Graveyard until it is emptied, which the tests do only once
 * no emit is running.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/handle.h"
#include "gui/object.h"
#include "gui/support/gui_test_objects.h"

namespace {

using gui_test::TestOwner;
using gui_test::TestTrigger;
using gui_test::TestWidget;
using tvx::script::idstring;

// Widgets "sender" and "receiver" whose slot "ping" runs the trigger "t".
class GuiSignalTest : public ::testing::Test
{
  protected:
    GuiSignalTest()
    {
        // A definition does not make an object yet. get_object makes it the first time the name is
        // asked for, so plain and t do not exist when this constructor ends.
        owner.define("<rect name='sender'/>");
        owner.define("<rect name='receiver'><slot name='ping' trigger='t'/></rect>");
        owner.define("<rect name='plain'/>");
        owner.define_trigger("t");
        sender = owner.names.get_object("sender", nullptr);
        receiver = owner.names.get_object("receiver", nullptr);
    }
    void TearDown() override
    {
        // The lambda refers to locals of the test body, which has already returned, so it is
        // dropped before anything else can run it.
        TestTrigger::action = nullptr;
        gui::Graveyard::instance().empty();
    }

    // The cast is unchecked and holds only because the name t is defined through define_trigger.
    TestTrigger* trigger() { return static_cast<TestTrigger*>(owner.names.get_object("t", nullptr)); }
    idstring id(const char* text) { return idstring(text); }

    TestOwner owner;
    gui::Object* sender = nullptr;
    gui::Object* receiver = nullptr;
};

TEST_F(GuiSignalTest, EmitRunsEachMatchingConnection)
{
    int runs = 0;
    TestTrigger::action = [&](TestTrigger&, gui::NamespaceElement* argument) {
        // The trigger is handed the object that owns the slot, not the one that emitted.
        EXPECT_EQ(argument, receiver);
        ++runs;
    };
    sender->connect(id("go"), receiver, id("ping"));
    sender->connect(id("go"), receiver, id("ping"));
    sender->connect(id("other"), receiver, id("ping"));
    sender->connect(id("go"), nullptr, id("ping"));
    sender->emit(id("go"));
    EXPECT_EQ(runs, 2) << "duplicates run twice; a connection without target is skipped";
    sender->emit(id("nothing"));
    EXPECT_EQ(runs, 2);
    // The trigger was made once, hidden, under the root.
    ASSERT_NE(trigger(), nullptr);
    EXPECT_EQ(trigger()->parent(), &owner.root);
    EXPECT_FALSE(trigger()->is_visible());
    // Four names are defined but three objects made: sender, receiver and t. Nothing asked for
    // plain, and the second run reused the same trigger.
    EXPECT_EQ(owner.created, 3);
}

TEST_F(GuiSignalTest, DisconnectMatchesEmptyNamesAndNilAsAnything)
{
    gui::Object* plain = owner.names.get_object("plain", nullptr);
    struct Case
    {
        const char* what;
        const char* signal;
        bool target_plain; // else nil
        const char* slot;
        std::vector<std::string> left; // the slots of the remaining connections
    };
    // Each case starts from a->receiver.1, b->plain.2, a->plain.3, b->receiver.4. Disconnecting
    // signal a drops 1 and 3 and leaves 2, 4; disconnecting target plain drops 2 and 3 and leaves
    // 1, 4.
    const Case cases[] = {
        {"no match", "x", false, "", {"1", "2", "3", "4"}},
        {"by signal keeps the order", "a", false, "", {"2", "4"}},
        {"everything", "", false, "", {}},
        {"by target", "", true, "", {"1", "4"}},
        {"signal, target and slot", "a", true, "3", {"1", "2", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, so that every case begins with the same four
        // connections.
        sender->disconnect(idstring(), nullptr, idstring());
        sender->connect(id("a"), receiver, id("1"));
        sender->connect(id("b"), plain, id("2"));
        sender->connect(id("a"), plain, id("3"));
        sender->connect(id("b"), receiver, id("4"));
        sender->disconnect(idstring(c.signal), c.target_plain ? plain : nullptr, idstring(c.slot));
        std::vector<std::string> left;
        for (const gui::Connection& connection : sender->connections()) {
            left.push_back(connection.slot.str());
        }
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(GuiSignalTest, BuiltInSlotsAndBindings)
{
    receiver->show();
    // The result is false even though the built-in slot worked, the same answer as for an unknown
    // name below. Only the visibility shows that hide or show took effect.
    EXPECT_FALSE(receiver->trigger_slot(id("hide"), sender));
    EXPECT_FALSE(receiver->is_visible());
    EXPECT_FALSE(receiver->trigger_slot(id("show"), sender));
    EXPECT_TRUE(receiver->is_visible());
    EXPECT_FALSE(receiver->trigger_slot(id("unknown"), sender));

    // A binding named "hide" runs its trigger first, then hides.
    bool visible_during_run = false;
    TestTrigger::action = [&](TestTrigger&, gui::NamespaceElement*) { visible_during_run = receiver->is_visible(); };
    receiver->set_slot(id("hide"), id("t"));
    receiver->trigger_slot(id("hide"), sender);
    EXPECT_TRUE(visible_during_run);
    EXPECT_FALSE(receiver->is_visible());

    // A binding to something that is no trigger, or to nothing, runs nothing.
    receiver->set_slot(id("ping"), id("plain"));
    EXPECT_FALSE(receiver->trigger_slot(id("ping"), sender));
    receiver->set_slot(id("ping"), id("missing"));
    EXPECT_FALSE(receiver->trigger_slot(id("ping"), sender));
    // The single run came from hide. The receiver's definition had bound ping to t, so a second
    // run would mean that set_slot kept the old binding beside the new one.
    EXPECT_EQ(trigger()->runs.size(), 1u);
}

TEST_F(GuiSignalTest, SlotsMayDestroyTheEmitterOrTheTargets)
{
    struct Case
    {
        const char* what;
        const char* destroyed; // path destroyed by the first run
        int expected_runs;
    };
    // Connections: go -> receiver.ping, go -> other.ping, go -> receiver.ping.
    const Case cases[] = {
        {"the emitter: the walk stops", "/sender", 1},
        {"a later target: it is skipped", "/other", 2},
        {"the first target: its later connection is skipped", "/receiver", 2},
        {"nothing", "/nothing", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        owner.define("<rect name='other'><slot name='ping' trigger='t'/></rect>");
        // The previous case destroyed these objects, so the pointers are fetched anew and
        // get_object makes fresh ones without connections.
        sender = owner.names.get_object("sender", nullptr);
        receiver = owner.names.get_object("receiver", nullptr);
        gui::Object* other = owner.names.get_object("other", nullptr);
        sender->connect(id("go"), receiver, id("ping"));
        sender->connect(id("go"), other, id("ping"));
        sender->connect(id("go"), receiver, id("ping"));
        int runs = 0;
        TestTrigger::action = [&](TestTrigger& t, gui::NamespaceElement*) {
            if (++runs == 1) {
                owner.names.destroy(c.destroyed, &t);
            }
        };
        sender->emit(id("go"));
        EXPECT_EQ(runs, c.expected_runs);
        for (const char* name : {"/sender", "/receiver", "/other"}) {
            owner.names.destroy(name, nullptr);
        }
        // Emptied after the emit has returned, never from inside the slot, where the emitter and
        // target are still in use further up the stack.
        gui::Graveyard::instance().empty();
    }
}

TEST_F(GuiSignalTest, SlotsMayChangeConnectionsDuringEmit)
{
    int runs = 0;
    TestTrigger::action = [&](TestTrigger&, gui::NamespaceElement*) {
        ++runs;
        // The first run removes the second connection before it is reached, yet that one is still
        // delivered. Each run leaves exactly two new connections, so the list ends with 2 entries
        // and none of the new ones runs during this emit.
        sender->disconnect(idstring(), nullptr, idstring());
        sender->connect(id("go"), receiver, id("ping"));
        sender->connect(id("go"), receiver, id("ping"));
    };
    sender->connect(id("go"), receiver, id("ping"));
    sender->connect(id("go"), receiver, id("ping"));
    sender->emit(id("go"));
    EXPECT_EQ(runs, 2) << "the emit walks the connections it started with";
    EXPECT_EQ(sender->connections().size(), 2u);
}

TEST_F(GuiSignalTest, SignalsThatFeedThemselvesStopAtTheNestingBound)
{
    // The receiver's ping runs a trigger that emits the signal connected
    // back to the same slot.
    int runs = 0;
    TestTrigger::action = [&](TestTrigger&, gui::NamespaceElement*) {
        ++runs;
        // The emit runs inside the delivery of the previous one, so each round goes one level
        // deeper.
        receiver->emit(id("again"));
    };
    receiver->connect(id("again"), receiver, id("ping"));
    receiver->emit(id("again"));
    EXPECT_GT(runs, 1);
    EXPECT_LE(runs, gui::Object::max_signal_depth);
}

TEST_F(GuiSignalTest, SignalsThatFanOutIntoThemselvesStopAtTheDeliveryBound)
{
    // Two connections of the signal back to the slot: every delivery emits
    // two more, which the nesting bound alone would let grow as two to the
    // depth.
    long runs = 0;
    TestTrigger::action = [&](TestTrigger&, gui::NamespaceElement*) {
        ++runs;
        receiver->emit(id("again"));
    };
    receiver->connect(id("again"), receiver, id("ping"));
    receiver->connect(id("again"), receiver, id("ping"));
    receiver->emit(id("again"));
    // A single chain cannot pass the depth bound, so a larger count proves that the fan-out
    // happened. With a depth of 3, for example, two connections would already give 2 + 4 + 8 = 14
    // deliveries.
    EXPECT_GT(runs, gui::Object::max_signal_depth);
    EXPECT_LE(runs, gui::Object::max_signal_deliveries);

    // The bound holds for one outermost emit: the next one delivers again.
    runs = 0;
    receiver->disconnect(idstring(), nullptr, idstring());
    TestTrigger::action = [&](TestTrigger&, gui::NamespaceElement*) { ++runs; };
    receiver->connect(id("again"), receiver, id("ping"));
    receiver->emit(id("again"));
    EXPECT_EQ(runs, 1);
}

TEST_F(GuiSignalTest, ConnectionsToDestroyedTargetsAreSkipped)
{
    gui::Object* plain = owner.names.get_object("plain", nullptr);
    plain->show();
    sender->connect(id("go"), plain, id("hide"));
    owner.names.destroy("plain", nullptr);
    gui::Graveyard::instance().empty();
    sender->emit(id("go")); // must not reach the freed object
    // A dead connection stays in the list with a null target; emit passes over it without removing
    // it.
    ASSERT_EQ(sender->connections().size(), 1u);
    EXPECT_EQ(sender->connections()[0].target.get(), nullptr);
}

} // namespace
