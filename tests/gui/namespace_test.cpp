/*
 * Exercises path lookups on a tree of named GUI objects, and the ways those objects are made,
 * renamed and destroyed. Looking up a missing name creates an object from the definition of that
 * name, so the tests build their trees by asking for paths. A destroyed object leaves the tree at
 * once but waits in the shared Graveyard until empty() frees it. Weak references therefore show
 * the death, and the destroyed counter shows the later freeing.
 */
#include "gui/namespace.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/handle.h"
#include "gui/object.h"
#include "gui/support/gui_test_objects.h"
#include "script/script_vector.h"

namespace {

using gui::NamespaceElement;
using gui_test::TestOwner;
using gui_test::TestWidget;
using tvx::script::idstring;

class GuiNamespaceTest : public ::testing::Test
{
  protected:
    GuiNamespaceTest()
    {
        for (const char* name : {"a", "b", "c", "B", "a10", "a2"}) {
            owner.define(std::string("<rect name='") + name + "'/>");
        }
    }
    // The Graveyard is shared between tests; objects left waiting would be freed during a later
    // one and upset its destroyed count.
    void TearDown() override { gui::Graveyard::instance().empty(); }

    // A null start resolves from the root. This is no pure query: missing parts of the path that
    // have a definition are created on the way.
    NamespaceElement* find(const std::string& path, NamespaceElement* start = nullptr)
    {
        return owner.names.find(path, start);
    }
    // The names of start's descendants in collection order.
    std::vector<std::string> collected(NamespaceElement* start)
    {
        class Names : public tvx::Collector<gui::Object*>
        {
          public:
            void take(gui::Object* const& object) override { names.push_back(object->name().str()); }
            std::vector<std::string> names;
        } names;
        owner.names.collect_descendants(start, names);
        return names.names;
    }

    TestOwner owner;
};

TEST_F(GuiNamespaceTest, PathsFromAnElement)
{
    // These calls create a, a b below it, and a second b below the root; the table relies on the
    // two b elements being distinct.
    NamespaceElement* a = find("a");
    NamespaceElement* ab = find("a/b");
    NamespaceElement* b = find("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(ab, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(ab->parent(), a);
    struct Case
    {
        const char* path;
        NamespaceElement* start;
        NamespaceElement* expected;
    };
    // An empty path or a dot answers start itself, a leading slash ignores start, and a trailing
    // slash is dropped. From a/b, "../b" goes up to a and down again, so it ends at a/b and not at
    // the root's b. Climbing above the root gives null.
    const Case cases[] = {
        {"", ab, ab},           {".", ab, ab},           {"./", ab, ab},
        {"..", ab, a},          {"../b", ab, ab},         {"/", ab, &owner.root},
        {"/a", ab, a},          {"/a/b", b, ab},         {"../b", ab, ab},
        {"a/", nullptr, a},     {"..", nullptr, nullptr}, {"../..", a, nullptr},
        {"zz", ab, nullptr},    {"zz/a", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(find(c.path, c.start), c.expected);
    }
}

TEST_F(GuiNamespaceTest, LookupCreatesHiddenObjectsOnce)
{
    NamespaceElement* first = find("a/c");
    ASSERT_NE(first, nullptr);
    gui::Object* object = first->object();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->type(), idstring("c"));
    EXPECT_EQ(object->name(), idstring("c"));
    EXPECT_FALSE(object->is_visible());
    EXPECT_EQ(find("a/c"), first);
    // Two objects were made, a and the c below it; the repeated lookup reused both.
    EXPECT_EQ(owner.created, 2);

    // A name that no definition has creates nothing, and is not interned.
    const std::int32_t interned = tvx::script::IdStringTable::instance().count();
    EXPECT_EQ(find("a/no_such_definition_7f3a"), nullptr);
    EXPECT_EQ(tvx::script::IdStringTable::instance().count(), interned);
    EXPECT_EQ(owner.created, 2);
}

TEST_F(GuiNamespaceTest, CloneMakesOrAnswersTheNamedObject)
{
    gui::Object* a = owner.names.get_object("a", nullptr);
    gui::Object* copy = owner.names.clone(idstring("b"), "copy", a);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type(), idstring("b"));
    EXPECT_EQ(copy->parent(), a);
    EXPECT_FALSE(copy->is_visible());
    // The existing object wins although another definition is asked for, so a caller cannot assume
    // the type of what it gets back.
    EXPECT_EQ(owner.names.clone(idstring("c"), "copy", a), copy) << "a taken name answers its object";

    // Directories split at the last '/'; one that cannot be found gives null.
    gui::Object* deep = owner.names.clone(idstring("c"), "/a/copy/deep", nullptr);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->parent(), copy);
    EXPECT_EQ(owner.names.get_object("a/copy/deep", nullptr), deep);
    EXPECT_EQ(owner.names.clone(idstring("c"), "nowhere/x", nullptr), nullptr);
    EXPECT_EQ(owner.names.clone(idstring("no_definition"), "x", nullptr), nullptr);
}

TEST_F(GuiNamespaceTest, DestroyRemovesTheSubtreeAndFreesItLater)
{
    gui::Object* a = owner.names.get_object("a", nullptr);
    gui::Object* inner = owner.names.get_object("a/b/c", nullptr);
    ASSERT_NE(inner, nullptr);
    const gui::WeakRef<gui::Object> weak_a(a);
    const gui::WeakRef<gui::Object> weak_inner(inner);
    // The counter is static and carries over from earlier tests, so only the difference counts.
    const int destroyed = TestWidget::destroyed;

    owner.names.destroy("nothing/here", nullptr);
    owner.names.destroy("/", nullptr); // the root is no object
    // find_child only looks; find would create a again from its definition and hide a wrong
    // removal.
    EXPECT_EQ(owner.root.find_child("a"), a);

    owner.names.destroy("a", nullptr);
    EXPECT_EQ(owner.root.find_child("a"), nullptr);
    EXPECT_FALSE(weak_a);
    EXPECT_FALSE(weak_inner) << "descendants read dead at once";
    EXPECT_EQ(TestWidget::destroyed, destroyed);
    gui::Graveyard::instance().empty();
    EXPECT_EQ(TestWidget::destroyed, destroyed + 3);
}

TEST(GuiNamespaceLifetime, ObjectsWaitingInTheGraveyardOutliveTheirMovie)
{
    // Held by pointer so that the owner can go in mid-test while a and its child still wait in the
    // Graveyard.
    auto owner = std::make_unique<TestOwner>();
    owner->define("<rect name='a'/>");
    gui::Object* a = owner->names.get_object("a/a", nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->object_namespace(), nullptr);
    owner->names.destroy("a", nullptr);
    owner.reset();
    // Preset to the opposite value, so a false afterwards must come from the widgets freed by
    // empty().
    TestWidget::last_saw_namespace = true;
    gui::Graveyard::instance().empty();
    EXPECT_FALSE(TestWidget::last_saw_namespace) << "the movie went first: its namespace reads null";
}

TEST_F(GuiNamespaceTest, ChildrenInByteOrderAndStackOrder)
{
    for (const char* path : {"a2", "a10", "a", "B", "a/c", "a/b", "a10/b"}) {
        ASSERT_NE(find(path), nullptr) << path;
    }
    // Siblings sort by byte value: B comes before a, and a10 before a2 because '1' is less than
    // '2'. The four top-level names precede the nested ones. A stack then takes a10 before a,
    // giving a10's b first, then a's b and c.
    EXPECT_EQ(collected(nullptr), (std::vector<std::string>{"B", "a", "a10", "a2", "b", "b", "c"}));
    EXPECT_TRUE(collected(find("a/b")).empty());

    tvx::script::ScriptVector* all = owner.names.children(nullptr);
    EXPECT_EQ(all->size(), 7u);
    delete all;
}

TEST_F(GuiNamespaceTest, RenamingOntoASiblingKeepsTheSiblingOwned)
{
    gui::Object* a = owner.names.get_object("a", nullptr);
    gui::Object* b = owner.names.get_object("b", nullptr);
    const gui::WeakRef<gui::Object> weak_b(b);
    // The name b is already taken under the root. The renamed object gets the name, and the old
    // holder moves to the displaced list with the root still as its parent.
    a->set_name(idstring("b"));
    EXPECT_EQ(owner.root.find_child("b"), a);
    EXPECT_EQ(owner.root.find_child("a"), nullptr);
    EXPECT_EQ(b->parent(), &owner.root);
    ASSERT_EQ(owner.root.displaced().size(), 1u);

    // The displaced sibling's own destroy still works and leaves the other.
    b->script_destroy(".");
    // The dot means the object itself; a lookup by name would have reached the other object, which
    // now answers to b.
    EXPECT_FALSE(weak_b);
    EXPECT_TRUE(owner.root.displaced().empty());
    EXPECT_EQ(owner.root.find_child("b"), a);
    gui::Graveyard::instance().empty();
}

TEST_F(GuiNamespaceTest, DefinitionsThatNameEachOtherStopCreating)
{
    // Two siblings connected to each other find each other; a definition
    // whose connection names a child of its own name nests until the bound.
    owner.define("<rect name='left'><connect signal='s' to='../right' slot='show'/></rect>");
    owner.define("<rect name='right'><connect signal='s' to='../left' slot='show'/></rect>");
    owner.define("<rect name='self'><connect signal='s' to='..' slot='show'/></rect>");
    // Each new object looks for a child named deep, finds none, and so creates one with the same
    // connection.
    owner.define("<rect name='deep'><connect signal='s' to='deep' slot='show'/></rect>");
    // Making left resolves its connection, which makes right, whose connection looks up left in
    // turn. The cycle ends because left is already in the tree by then and is found, not made
    // again.
    gui::Object* left = owner.names.get_object("left", nullptr);
    gui::Object* right = owner.names.get_object("right", nullptr);
    ASSERT_NE(left, nullptr);
    ASSERT_EQ(left->connections().size(), 1u);
    EXPECT_EQ(left->connections()[0].target.get(), right);
    EXPECT_EQ(right->connections()[0].target.get(), left);

    // The movie's error names the object and the bound; what was made stays.
    const int before = owner.created;
    try {
        owner.names.get_object("deep", nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what())
                      .find("making object 'deep' from definition 'deep' nested objects more than " +
                            std::to_string(gui::Namespace::max_tree_depth) + " deep"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(owner.created - before, gui::Namespace::max_creation_depth);
    NamespaceElement* deep = owner.root.find_child("deep");
    ASSERT_NE(deep, nullptr);
    // This counts links, not objects, so a chain of n objects gives n - 1.
    int depth = 0;
    for (NamespaceElement* e = deep; e->find_child("deep") != nullptr; e = e->find_child("deep")) {
        ++depth;
    }
    EXPECT_EQ(depth, gui::Namespace::max_creation_depth - 1);
    // A lookup that makes nothing new still answers at once, and a name
    // without a definition deep down is only a failed lookup.
    EXPECT_EQ(owner.names.get_object("deep", nullptr), deep);
    NamespaceElement* deepest = deep;
    while (deepest->find_child("deep") != nullptr)
        deepest = deepest->find_child("deep");
    // Interning the name first means the lookup must fail for lack of a definition, not because
    // the text is unknown to the table. It answers null without an error even at the deepest
    // element.
    const idstring interned("gnt_not_a_definition");
    EXPECT_EQ(owner.names.get_object(interned.str(), deepest), nullptr);
}

} // namespace
