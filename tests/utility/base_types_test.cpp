/*
 * Checks the lifetime rules of small base types: an error that carries a stack text, two kinds of
 * singleton, reference-counted objects released at the end of a frame, and lists that link every
 * live instance of a class. Much of the state is shared by the whole process, so tests empty the
 * release list before they start or delete the objects they made. Destruction is observed through
 * logs and list contents rather than by touching deleted objects.
 */
#include "utility/deferred_release_list.h"
#include "utility/error_with_c_stack.h"
#include "utility/instance_list.h"
#include "utility/reference_counted.h"
#include "utility/singleton.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tvx::DeferredReleaseList;

namespace {

TEST(ErrorWithCStack, MessageAndEmptyStack)
{
    const tvx::ErrorWithCStack error("Out of memory allocating 12 bytes");
    EXPECT_STREQ(error.what(), "Out of memory allocating 12 bytes");
    EXPECT_EQ(error.c_stack(), "");
    try {
        throw tvx::ErrorWithCStack(std::string("boom"));
    } catch (const std::runtime_error& e) {
        // Catching by the base class shows that existing handlers for std::runtime_error also
        // receive this type.
        EXPECT_STREQ(e.what(), "boom");
    }
}

struct Owned : tvx::Singleton<Owned>
{
    virtual ~Owned() = default;
    int value = 7;
};

TEST(Singleton, InstanceFollowsItsOwner)
{
    EXPECT_FALSE(Owned::exists());
    {
        // Construction registers the object as the instance, and leaving the block unregisters it.
        Owned owned;
        EXPECT_EQ(Owned::instance(), &owned);
        EXPECT_EQ(Owned::instance()->value, 7);
    }
    EXPECT_FALSE(Owned::exists());
}

TEST(SingletonDeathTest, SecondOrMissingInstanceAborts)
{
    // A death test runs its statement in a child process, so neither the abort nor the objects
    // made there affect the other tests. The message is a regular expression, hence the escaped
    // parentheses.
    EXPECT_DEATH({ Owned::instance(); }, "Singleton misuse: instance\\(\\) called while no instance exists");
    EXPECT_DEATH(
        {
            Owned first;
            Owned second;
        },
        "Singleton misuse: a second instance was created");
}

struct Lazy : tvx::AutoCreatedSingleton<Lazy>
{
    static inline int constructed = 0;
    Lazy() { ++constructed; }
};

TEST(AutoCreatedSingleton, CreatedOnceOnFirstUse)
{
    // The instance lives as long as the process: a repeated run finds the
    // one its first pass made.
    static const int before = Lazy::constructed;
    EXPECT_EQ(before, 0);
    Lazy* a = Lazy::instance();
    Lazy* b = Lazy::instance();
    EXPECT_EQ(a, b);
    EXPECT_EQ(Lazy::constructed, 1);
}

// ---- Reference counting and the deferred-release list ----

struct Counted : tvx::ReferenceCounted
{
    explicit Counted(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
    // The log entry is the proof of deletion, so the log must outlive every object that points to
    // it.
    ~Counted() override { log->push_back(name); }
    std::vector<std::string>* log;
    std::string name;
};

// Makes a new object from its destructor (it must wait for the next release).
struct Spawner : tvx::ReferenceCounted
{
    explicit Spawner(std::vector<std::string>* log) : log(log) {}
    ~Spawner() override
    {
        log->push_back("spawner");
        // The pointer is not kept: the constructor puts the child on the release list, and the
        // list's reference is what keeps it alive until then.
        new Counted(log, "child");
    }
    std::vector<std::string>* log;
};

TEST(ReferenceCounted, UnclaimedObjectsGoAtTheFrameEnd)
{
    // The list is shared by the whole process, so leftovers from elsewhere would upset the size
    // checks below.
    DeferredReleaseList::release_all();
    std::vector<std::string> log;
    auto* kept = new Counted(&log, "kept");
    // A new object starts with one reference, which belongs to the list. This makes 2, and the
    // release brings it back to 1, while "dropped" goes from 1 to 0 and is deleted.
    kept->add_reference();
    new Counted(&log, "dropped");
    EXPECT_EQ(DeferredReleaseList::size(), 2u);

    DeferredReleaseList::release_all();
    EXPECT_EQ(log, std::vector<std::string>{"dropped"});
    EXPECT_EQ(kept->reference_count(), 1);
    EXPECT_EQ(DeferredReleaseList::size(), 0u);

    DeferredReleaseList::release_all(); // an empty list does nothing
    EXPECT_EQ(kept->remove_reference(), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"dropped", "kept"}));
}

TEST(ReferenceCounted, ListedTwice)
{
    DeferredReleaseList::release_all();
    std::vector<std::string> log;
    auto* twice = new Counted(&log, "twice");
    twice->add_reference();
    // add() lists the object again without raising its count. Two listings take away two
    // references, so 2 becomes 0 and the object is deleted once.
    DeferredReleaseList::add(twice); // count 2, listed twice
    DeferredReleaseList::instance().release_script_value_list();
    EXPECT_EQ(log, std::vector<std::string>{"twice"});

    auto* survivor = new Counted(&log, "survivor");
    survivor->add_reference();
    survivor->add_reference();
    // One initial reference plus two added makes 3. The two listings take away 2, and the
    // remaining one is removed by hand below.
    DeferredReleaseList::add(survivor); // count 3, listed twice
    DeferredReleaseList::release_all();
    EXPECT_EQ(survivor->reference_count(), 1);
    survivor->remove_reference();
}

TEST(ReferenceCounted, ObjectsMadeDuringReleaseWait)
{
    DeferredReleaseList::release_all();
    std::vector<std::string> log;
    new Spawner(&log);
    DeferredReleaseList::release_all();
    EXPECT_EQ(log, std::vector<std::string>{"spawner"});
    // An object made while a release is running joins the next batch, so the child is listed but
    // not yet deleted.
    EXPECT_EQ(DeferredReleaseList::size(), 1u);
    DeferredReleaseList::release_all();
    EXPECT_EQ(log, (std::vector<std::string>{"spawner", "child"}));
}

// ---- Instance lists ----

struct Node : tvx::InstanceList<Node>
{
    explicit Node(int id) : id(id) {}
    virtual ~Node() = default;
    int id;
};

std::vector<int> ids()
{
    std::vector<int> out;
    // New instances are linked at the head, so the ids come out newest first.
    for (Node* n = Node::first_instance(); n != nullptr; n = n->next_instance())
        out.push_back(n->id);
    return out;
}

TEST(InstanceList, NewestFirstAndUnlinking)
{
    auto* a = new Node(1);
    auto* b = new Node(2);
    auto* c = new Node(3);
    EXPECT_EQ(ids(), (std::vector<int>{3, 2, 1}));
    // The three deletions cover a node in the middle, the head, and the last one left.
    delete b;
    EXPECT_EQ(ids(), (std::vector<int>{3, 1}));
    delete c;
    EXPECT_EQ(ids(), (std::vector<int>{1}));
    delete a;
    EXPECT_EQ(Node::first_instance(), nullptr);
}

TEST(InstanceList, WalkSurvivesDeletion)
{
    std::vector<Node*> nodes;
    for (int i = 1; i <= 5; ++i)
        nodes.push_back(new Node(i));
    std::vector<int> visited;
    // Visiting 4 deletes itself and 2; everything else is visited once.
    Node::walk([&](Node* n) {
        visited.push_back(n->id);
        if (n->id == 4) {
            // nodes[1] is the node with id 2, which the walk has not reached yet. The walk must
            // not hold on to a successor that a callback can delete.
            delete nodes[1];
            delete n;
        }
    });
    EXPECT_EQ(visited, (std::vector<int>{5, 4, 3, 1}));
    EXPECT_EQ(ids(), (std::vector<int>{5, 3, 1}));

    // Deleting every instance during the walk, the visited one included.
    visited.clear();
    Node::walk([&](Node* n) {
        visited.push_back(n->id);
        delete n;
    });
    EXPECT_EQ(visited, (std::vector<int>{5, 3, 1}));
    EXPECT_EQ(Node::first_instance(), nullptr);
}

TEST(InstanceList, CreationDuringWalkEndsIt)
{
    auto* a = new Node(1);
    auto* b = new Node(2);
    auto* c = new Node(3);
    std::vector<int> visited;
    Node* made = nullptr;
    Node::walk([&](Node* n) {
        visited.push_back(n->id);
        // The check limits this to one new node. It becomes the head of the list, and the walk
        // stops after the current visit, so 2 and 1 are not visited.
        if (made == nullptr)
            made = new Node(9);
    });
    EXPECT_EQ(visited, std::vector<int>{3});
    EXPECT_EQ(ids(), (std::vector<int>{9, 3, 2, 1}));
    delete made;
    delete a;
    delete b;
    delete c;
}

} // namespace
