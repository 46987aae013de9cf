/*
 * Exercises the link between native objects and script values: a shared table gives an object a
 * handle when a value first refers to it, counts the references, and takes the handle back when
 * the last value goes. Values hold the handle and not the pointer, which lets them outlive the
 * object and answer as a destroyed one. The later tests look members up through libraries that are
 * combined by name or searched in order. The object table is shared by all tests, so counts of
 * live entries are compared with an earlier reading instead of a fixed number.
 */
#include "script/library.h"

#include <gtest/gtest.h>

#include "script/class_string.h"
#include "script/static_member_set.h"
#include "support/script_error_text.h"

namespace tvx::script {
namespace {

using test_support::error_text;

// A minimal script object with one member, value, and counters that show when the first and last
// reference callbacks run.
class Probe : public LibraryHelper, public StaticMemberSet<Probe>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x50524F42;
    static void register_members(MemberTable& table) { add_member(table, "value", &Probe::value); }

    std::string type_name() override { return "<Probe>"; }
    MemberTable* member_set() override { return member_table(); }
    // Answers its own id and hands other ids to the base, so casts to the base types keep working.
    ScriptInterface* cast(std::uint32_t id) override
    {
        return id == script_class_id ? this : LibraryHelper::cast(id);
    }
    void on_first_reference() override { ++first_references; }
    // The counter is raised before the deletion, because no member may be touched once the object
    // has deleted itself.
    void on_last_reference() override
    {
        ++last_references;
        if (delete_on_last) {
            delete this;
        }
    }
    float value() { return 42.0f; }

    int first_references = 0;
    int last_references = 0;
    // May be set only on a probe made with new; on a local one the deletion would hit the stack.
    bool delete_on_last = false;
};

TEST(LibraryHelperTest, HandlesComeAndGoWithTheValues)
{
    Probe probe;
    // A handle of -1 means that the object has no entry in the table yet.
    EXPECT_EQ(probe.handle, -1);
    {
        const ScriptValue a(&probe);
        const ScriptValue b(probe);
        EXPECT_EQ(a.payload(), b.payload());
        EXPECT_EQ(probe.handle, static_cast<std::int32_t>(a.payload()));
        // The callback marks the change from no value to one, so the second value does not raise
        // it.
        EXPECT_EQ(probe.first_references, 1);
        // Three counts: one for the table's own reference and one each for a and b.
        EXPECT_EQ(LibraryHelper::object_table().count(a.payload()), 3u);
        EXPECT_EQ(a.type_name(), "<Probe>");
        EXPECT_EQ(a.to_string(), "<Probe>");
        EXPECT_EQ(a.to_number(), -1.0f);
        EXPECT_TRUE(a.to_boolean());
        EXPECT_TRUE(a.equals(b));
    }
    // With both values gone the entry is given up, so a later value starts over and the first
    // reference callback runs a second time.
    EXPECT_EQ(probe.handle, -1);
    EXPECT_EQ(probe.last_references, 1);
    {
        const ScriptValue again(&probe);
        EXPECT_EQ(probe.first_references, 2);
    }
    EXPECT_EQ(probe.last_references, 2);
    EXPECT_TRUE(ScriptValue(static_cast<LibraryHelper*>(nullptr)).is_void());
}

TEST(LibraryHelperTest, AnObjectMayDeleteItselfOnItsLastReference)
{
    auto* probe = new Probe();
    probe->delete_on_last = true;
    {
        const ScriptValue v(probe);
        // The member value refers to the probe as well, so the object lives until both values have
        // left the block.
        const ScriptValue member = v.member(idstring("value"));
        EXPECT_EQ(member.invoke({}).to_number(), 42.0f);
    }
    // Deleted by now; nothing to check but that ASan sees no use after free.
    SUCCEED();
}

TEST(LibraryHelperTest, ValuesOfDestroyedObjectsStayHarmless)
{
    auto* probe = new Probe();
    const ScriptValue kept(probe);
    const ScriptValue kept_member = kept.member(idstring("value"));
    auto* live = new Probe();
    const ScriptValue live_value(live);
    // The tag is stored in the object and read back through a value's type and payload, so it is
    // lost with the object, as checked below.
    probe->tag = ScriptValue(7);
    EXPECT_EQ(kept.type()->get_tag(kept.payload()).to_number(), 7.0f);
    // Two values still refer to the probe here. Their table entry has to survive the deletion, or
    // the handle could be given to another object and the old values would come alive again.
    delete probe;

    EXPECT_FALSE(kept.to_boolean());
    EXPECT_EQ(kept.to_number(), 0.0f);
    EXPECT_EQ(kept.to_string(), "");
    EXPECT_EQ(kept.type_name(), "<destroyed c++class>");
    EXPECT_EQ(kept.member(idstring("type_string")).to_string(), "<destroyed c++class>");
    EXPECT_EQ(error_text([&] { kept.member(idstring("value")); }),
              "cant find member: value in type <destroyed c++class>");
    EXPECT_EQ(error_text([&] { kept.invoke({}); }), "Can't call this thing <destroyed c++class>");
    EXPECT_TRUE(kept.type()->get_tag(kept.payload()).is_void());
    EXPECT_EQ(error_text([&] { kept.type()->set_tag(kept.payload(), ScriptValue(1)); }),
              "Object already destroyed");

    // The member value kept before the object died.
    EXPECT_EQ(error_text([&] { kept_member.invoke({}); }), "Object already destroyed");
    EXPECT_FALSE(kept_member.to_boolean());
    EXPECT_EQ(kept_member.to_number(), 0.0f);
    // This name is spelled with a space, c++ class, unlike the name of the object value above;
    // both spellings are compared exactly.
    EXPECT_EQ(kept_member.type_name(), "<destroyed c++ class>.<member():number>");

    auto* other = new Probe();
    const ScriptValue other_kept(other);
    delete other;
    // Destroyed objects count as equal even with different handles, and they sort before live
    // ones. The two less checks make sure that this order holds in one direction only.
    EXPECT_TRUE(kept.equals(other_kept));
    EXPECT_TRUE(kept.less(live_value));
    EXPECT_FALSE(live_value.less(kept));
    // The value live_value is still in scope, so its destructor also runs on an object that is
    // gone.
    delete live;
}

TEST(LibraryHelperTest, CallingAnObjectWithoutCallFails)
{
    Probe probe;
    const ScriptValue v(&probe);
    EXPECT_EQ(error_text([&] { v.invoke({}); }), "Can't call this thing <Probe>");
}

TEST(LibraryHelperTest, AssigningAnObjectGivesUpItsHandle)
{
    Probe a;
    Probe b;
    const ScriptValue va(&a);
    // The values that referred to a do not carry over to its new content: the handle is dropped
    // and va reads as destroyed.
    a = b;
    EXPECT_EQ(a.handle, -1);
    EXPECT_FALSE(va.to_boolean());
    Probe copy(b);
    EXPECT_EQ(copy.handle, -1);
}

TEST(LibraryHelperTest, AssignmentCountsTheHandleDownAndFreesItWithItsLastReference)
{
    SlotTable<LibraryHelper*>& table = LibraryHelper::object_table();
    Probe source;
    // Only the table's own reference: the entry goes to the free list.
    Probe alone;
    // Asking for a handle directly creates the entry without a value, so the count is just the
    // table's own.
    const auto alone_slot = alone.ensure_handle();
    const std::uint32_t live = table.live_count();
    alone = source;
    EXPECT_EQ(alone.handle, -1);
    EXPECT_EQ(table.live_count(), live - 1);
    // The freed slot is at the front of the free list, so it is the next one to be given out.
    EXPECT_EQ(table.free_head(), std::int32_t(alone_slot));

    // Held by a value as well: the entry stays, cleared, with one count.
    Probe held;
    {
        const ScriptValue value(&held);
        const auto held_slot = std::uint32_t(held.handle);
        // One count is the table's and one the value's. The assignment takes away the first and
        // clears the pointer, which leaves 1.
        EXPECT_EQ(table.count(held_slot), 2u);
        held = source;
        EXPECT_EQ(table[held_slot], nullptr);
        EXPECT_EQ(table.count(held_slot), 1u);
        EXPECT_FALSE(value.to_boolean());
    }
    // Held added one entry and its value released it on leaving the block, so the total is back to
    // what it was after the first half.
    EXPECT_EQ(table.live_count(), live - 1);

    // A copy of an object that scripts hold is a new object: it gets a
    // handle of its own on first use, and the source keeps its one.
    const ScriptValue source_value(&source);
    const std::int32_t source_handle = source.handle;
    Probe copy(source);
    EXPECT_EQ(copy.handle, -1);
    const ScriptValue copy_value(&copy);
    EXPECT_NE(copy.handle, source_handle);
    EXPECT_EQ(source.handle, source_handle);
}

TEST(LibraryTest, CombinedLibrarySplitsAtTheFirstDot)
{
    Probe math;
    CombinedLibrary inner;
    inner.add_library("Probe", &math);
    CombinedLibrary globals;
    globals.add_library("Math", &math);
    // Nesting a combined library lets a longer name resolve step by step: Outer.Probe.value goes
    // to inner as Probe.value, and from there to the probe as value.
    globals.add_library("Outer", &inner);

    EXPECT_TRUE(globals.has(idstring("Math")));
    EXPECT_TRUE(globals.has(idstring("Math.value")));
    EXPECT_FALSE(globals.has(idstring("Math.nothing")));
    EXPECT_FALSE(globals.has(idstring("Nope.value")));
    EXPECT_EQ(globals.get(idstring("Math.value")).invoke({}).to_number(), 42.0f);
    EXPECT_EQ(globals.get(idstring("Outer.Probe.value")).invoke({}).to_number(), 42.0f);
    // Asking the library for an unknown name gives void, whereas asking its script value below
    // raises an error.
    EXPECT_TRUE(globals.get(idstring("Nope.value")).is_void());
    EXPECT_EQ(globals.get(idstring("Math")).type_name(), "<Probe>");

    const ScriptValue lib = globals.script_value();
    EXPECT_EQ(lib.type_name(), "<combined_library>");
    EXPECT_EQ(lib.to_number(), -1.0f);
    EXPECT_EQ(lib.member(idstring("Math")).type_name(), "<Probe>");
    // Member access on the script value takes the whole text as one name, so a dotted name is not
    // split here.
    EXPECT_EQ(error_text([&] { lib.member(idstring("Math.value")); }),
              "cant find member: Math.value in type <combined_library>");

    Probe replacement;
    // Adding a library under a name already in use replaces the earlier entry.
    globals.add_library("Math", &replacement);
    EXPECT_EQ(globals.get(idstring("Math")).payload(), ScriptValue(&replacement).payload());
}

TEST(LibraryTest, UnionLibraryAsksInOrder)
{
    Probe first;
    Probe second;
    UnionLibrary both({&first, &second});
    EXPECT_TRUE(both.has(idstring("value")));
    const ScriptValue got = both.get(idstring("value"));
    // Both probes have the member, so the payload tells which one answered: a bound member carries
    // the handle of its object, here that of the first.
    EXPECT_EQ(got.payload(), static_cast<std::uint32_t>(first.handle));
    EXPECT_TRUE(both.get(idstring("absent")).is_void());
    EXPECT_EQ(both.script_value().type_name(), "<union_library>");
    EXPECT_EQ(both.script_value().member(idstring("value")).invoke({}).to_number(), 42.0f);
}

} // namespace
} // namespace tvx::script
