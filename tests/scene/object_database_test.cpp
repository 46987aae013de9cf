/*
 * Drives persistent objects, their factory registry, the reference map and the stream reader and
 * writer with byte streams built by hand. A stream is a u32 record count followed by records, each
 * a header of type, reference id and payload size, then the payload. The fixture keeps a test
 * registry alive while load() turns such bytes into objects in db, and the tests then inspect
 * db.objects. TestNode::log is shared by all nodes and collects their names as after_load runs, so
 * the tests count on it being empty when they begin.
 */
#include "scene/object_database.h"
#include "scene/support/test_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace scene_test;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// An index past the end throws from at(), while an object of another class gives null. Callers
// therefore assert the object count before they follow the pointer.
TestNode* node_at(tvx::ObjectDatabase& db, std::size_t i)
{
    return dynamic_cast<TestNode*>(db.objects.at(i));
}

} // namespace

TEST(PersistentObject, TypeTestsAndDefaults)
{
    tvx::PersistentObject object;
    // The base class answers to two ids, yet type_id() reports just the second of them.
    EXPECT_TRUE(object.is_a(0x63be3013));
    EXPECT_TRUE(object.is_a(0x2eb43c77));
    EXPECT_FALSE(object.is_a(0x74f7363f));
    EXPECT_FALSE(object.is_a(0));
    EXPECT_EQ(object.type_id(), 0x2eb43c77u);
    // The base class has no copy to offer through clone() and answers null, so a caller has to
    // test the result.
    EXPECT_EQ(object.clone(), nullptr);
    EXPECT_TRUE(object.name.empty());

    // Later objects have larger serials; a copy takes a new one.
    tvx::PersistentObject later;
    tvx::PersistentObject copy(object);
    // Had the copy kept the serial of its source, it would tie with object and the second
    // comparison would fail, because object is older than later.
    EXPECT_LT(object.creation_serial(), later.creation_serial());
    EXPECT_LT(later.creation_serial(), copy.creation_serial());
}

TEST(PersistentObject, NameLoadAndSave)
{
    for (std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(300), std::size_t(1500)}) {
        const std::string name(length, 'n');
        Bytes bytes;
        // The word behind the name is a marker: it reads back intact only if load() stopped
        // exactly at the end of the text.
        bytes.text(name).u32(0xabcdef01);
        tvx::Archive archive = read_archive(bytes.data);
        tvx::ReferenceMap references;
        tvx::PersistentObject object;
        object.load(archive, references);
        EXPECT_EQ(object.name.str(), name);
        EXPECT_EQ(object.name.empty(), length == 0);
        // Text is stored as its characters and one closing byte, so a name of 300 characters
        // leaves the archive at 301 and an empty one at 1.
        EXPECT_EQ(archive.position(), std::int64_t(length + 1));
        EXPECT_EQ(archive.read_u32(), 0xabcdef01u);

        tvx::Archive out = write_archive();
        object.save(out, references);
        // The expected bytes stop before the marker, since save() writes the name and nothing
        // else.
        EXPECT_EQ(bytes_of(out),
                  std::vector<std::uint8_t>(bytes.data.begin(), bytes.data.begin() + length + 1));
    }
}

TEST(ObjectFactoryRegistry, RegistrationRules)
{
    EXPECT_EQ(tvx::ObjectFactoryRegistry::instance(), nullptr);
    {
        tvx::ObjectFactoryRegistry registry;
        EXPECT_EQ(tvx::ObjectFactoryRegistry::instance(), &registry);
        // The temporary is constructed while registry is still alive, and a second live registry
        // is refused by an exception.
        EXPECT_THROW(tvx::ObjectFactoryRegistry(), tvx::ErrorWithCStack);

        // The casts give both lambdas the same return type, a pointer to the persistent base,
        // although they build different classes.
        auto make_node = [] { return static_cast<tvx::PersistentObject*>(new TestNode()); };
        auto make_leaf = [] { return static_cast<tvx::PersistentObject*>(new TestLeaf()); };
        registry.register_type(7, make_node);
        registry.register_type(7, make_leaf); // the first factory stays
        // create() hands out a raw pointer that the caller owns, hence the unique_ptr.
        std::unique_ptr<tvx::PersistentObject> made(registry.create(7));
        EXPECT_EQ(made->type_id(), node_type);

        {
            // Registering again cannot replace a factory, so a temporary swap goes through this
            // guard, which puts the earlier factory back when its scope ends.
            tvx::ScopedFactoryOverride swap(registry, 7, make_leaf);
            made.reset(registry.create(7));
            EXPECT_EQ(made->type_id(), leaf_type);
        }
        made.reset(registry.create(7));
        EXPECT_EQ(made->type_id(), node_type);

        registry.unregister_type(7);
        EXPECT_EQ(registry.create(7), nullptr);
        // Once the type is unregistered its place is free, so make_leaf, which was ignored above,
        // now takes effect.
        registry.register_type(7, make_leaf);
        made.reset(registry.create(7));
        EXPECT_EQ(made->type_id(), leaf_type);
        registry.unregister_type(12345); // unknown: nothing
    }
    EXPECT_EQ(tvx::ObjectFactoryRegistry::instance(), nullptr);
}

class ObjectDatabaseTest : public testing::Test
{
  protected:
    // Members are destroyed in reverse order, so with the registry declared first it exists before
    // db is built and outlives it.
    TestRegistry registry;
    tvx::ObjectDatabase db;

    // The name is given to the archive, which is where the error texts get it from. The archive is
    // gone when this returns, and an exception from load_content passes through to the test.
    void load(const Bytes& bytes, const std::string& name = "stream")
    {
        tvx::Archive archive = read_archive(bytes.data, name);
        db.load_content(archive);
    }
};

TEST_F(ObjectDatabaseTest, EmptyStream)
{
    load(Bytes().u32(0));
    EXPECT_TRUE(db.objects.empty());
    EXPECT_TRUE(TestNode::log.empty());
}

TEST_F(ObjectDatabaseTest, ForwardSelfAndBackwardReferences)
{
    Bytes bytes;
    // The arguments of record are the type, the record's own id and the payload; those of
    // node_payload are the name, the id referred to and the value. Id 20 is still unknown when
    // "first" is read, so that slot is filled once the second record registers it.
    bytes.u32(4)
        .record(node_type, 10, node_payload("first", 20, 1))  // refers forward
        .record(node_type, 20, node_payload("second", 10, 2)) // refers back
        .record(node_type, 30, node_payload("self", 30, 3))   // refers to itself
        .record(node_type, 40, node_payload("none", 0, 4));   // no reference
    load(bytes);
    ASSERT_EQ(db.objects.size(), 4u);
    TestNode* first = node_at(db, 0);
    TestNode* second = node_at(db, 1);
    TestNode* self = node_at(db, 2);
    EXPECT_EQ(first->other, second);
    EXPECT_EQ(second->other, first);
    EXPECT_EQ(self->other, self);
    EXPECT_EQ(node_at(db, 3)->other, nullptr);
    // References have to be in place before after_load runs, even those that point forward,
    // because a node may use them there.
    EXPECT_TRUE(first->other_seen_in_after_load);
    EXPECT_TRUE(self->other_seen_in_after_load);
    EXPECT_EQ(TestNode::log, (std::vector<std::string>{"first", "second", "self", "none"}));
    EXPECT_EQ(second->value, 2u);
}

TEST_F(ObjectDatabaseTest, ShortReadsStillFindTheNextRecord)
{
    Bytes padded = node_payload("a", 0, 5);
    // The padding counts towards the size in the record header. The loader must find the next
    // record from that size and not from where the node stopped reading, or it would take
    // 0xdeadbeef for a type.
    padded.u32(0xdeadbeef).u32(0xdeadbeef); // the node reads none of these
    Bytes bytes;
    bytes.u32(2).record(node_type, 1, padded).record(node_type, 2, node_payload("b", 1, 6));
    load(bytes);
    ASSERT_EQ(db.objects.size(), 2u);
    EXPECT_EQ(node_at(db, 1)->name.str(), "b");
    EXPECT_EQ(node_at(db, 1)->other, node_at(db, 0));
}

TEST_F(ObjectDatabaseTest, ReferenceToAnotherClassLeavesTheSlotNull)
{
    Bytes leaf;
    // Id 1 is registered, but with a leaf, while the slot in the node wants a TestNode. The id
    // counts as resolved, so the load succeeds and the slot stays null instead of holding a
    // pointer of the wrong class.
    leaf.text("leaf").u32(9);
    Bytes bytes;
    bytes.u32(2).record(leaf_type, 1, leaf).record(node_type, 2, node_payload("n", 1, 0));
    load(bytes);
    ASSERT_EQ(db.objects.size(), 2u);
    EXPECT_EQ(node_at(db, 1)->other, nullptr);
}

TEST_F(ObjectDatabaseTest, SecondLoadRunsAfterLoadOnEveryObject)
{
    load(Bytes().u32(1).record(node_type, 1, node_payload("a", 0, 0)));
    // Id 1 is used again without a clash, because reference ids hold for one load. The objects of
    // the first load stay in db, so "a" is logged a second time and after_load has to bear being
    // repeated.
    load(Bytes().u32(1).record(node_type, 1, node_payload("b", 0, 0)));
    EXPECT_EQ(TestNode::log, (std::vector<std::string>{"a", "a", "b"}));
}

// Bad streams: each gives its error, names the stream, keeps the objects of
// complete records (without after_load) and never crashes or over-allocates.
struct BadStream
{
    const char* label;
    std::function<Bytes()> build;
    // 0 ErrorWithCStack, 1 std::range_error, 2 std::length_error
    int kind;
    // Just the start is compared, as details such as the stream's name may follow; the name is
    // checked separately.
    const char* message_start;
    // Counts the records read completely before the error, which remain in db.objects.
    std::size_t objects_kept;
};

class BadStreamTest : public ObjectDatabaseTest, public testing::WithParamInterface<BadStream>
{
};

TEST_P(BadStreamTest, GivesItsErrorAndKeepsCompleteRecords)
{
    const BadStream& c = GetParam();
    Bytes bytes = c.build();
    std::string message;
    // Stays -1 if the load succeeds, which matches no case and so fails the test. An exception of
    // some other type is not caught here and fails it too.
    int kind = -1;
    try {
        load(bytes, "models/bad.tarvex");
    } catch (const tvx::ErrorWithCStack& e) {
        kind = 0;
        message = e.what();
    } catch (const std::range_error& e) {
        kind = 1;
        message = e.what();
    } catch (const std::length_error& e) {
        kind = 2;
        message = e.what();
    }
    EXPECT_EQ(kind, c.kind) << message;
    EXPECT_THAT(message, StartsWith(c.message_start));
    EXPECT_THAT(message, HasSubstr("models/bad.tarvex"));
    EXPECT_EQ(db.objects.size(), c.objects_kept);
    EXPECT_TRUE(TestNode::log.empty()); // no after_load
}

// The cases follow the reader through a stream: count, header, type, payload size, payload, ids
// and finally references. The two large counts sit on either side of the limit: 0x40000000 is
// refused at once as a length error, whereas 0x3fffffff is accepted and fails only when the second
// header is missing, with one object kept.
INSTANTIATE_TEST_SUITE_P(
    Streams, BadStreamTest,
    testing::Values(
        BadStream{"empty", [] { return Bytes(); }, 1, "Archive::checked_read() Attempt to read past end", 0},
        BadStream{"count_cut",
                  [] {
                      // Two of the four bytes of the count.
                      return Bytes().raw({1, 0});
                  },
                  1, "Archive::checked_read()", 0},
        BadStream{"huge_count", [] { return Bytes().u32(0x40000000); }, 2, "vector<T> too long", 0},
        // A count beyond the records present reads those that are there; the
        // first missing header fails as a read past the end.
        BadStream{"count_beyond_bytes",
                  [] { return Bytes().u32(1000).record(node_type, 1, node_payload("a", 0, 0)); }, 1,
                  "Archive::checked_read() Attempt to read past end of archive 'models/bad.tarvex'", 1},
        BadStream{"largest_count_in_a_short_stream",
                  [] { return Bytes().u32(0x3fffffff).record(node_type, 1, node_payload("a", 0, 0)); }, 1,
                  "Archive::checked_read() Attempt to read past end of archive 'models/bad.tarvex'", 1},
        BadStream{
            "header_cut",
            [] {
                // The count check passes; the second header has 5 of its 12 bytes.
                return Bytes().u32(2).record(node_type, 1, node_payload("a", 0, 0)).raw({1, 2, 3, 4, 5});
            },
            1, "Archive::checked_read()", 1},
        BadStream{"unknown_type",
                  [] {
                      return Bytes()
                          .u32(2)
                          .record(node_type, 1, node_payload("a", 0, 0))
                          .record(0x12345678, 2, node_payload("b", 0, 0));
                  },
                  0, "ObjectDatabase::load_content() unknown object type", 1},
        BadStream{"payload_beyond_stream",
                  [] {
                      // The header is written by hand because record would store the true size;
                      // here it claims 0xfffffff0 bytes while just a small payload follows.
                      Bytes b;
                      b.u32(1).u32(node_type).u32(1).u32(0xfffffff0).raw(node_payload("a", 0, 0).data);
                      return b;
                  },
                  1, "Attempt to grow archive models/bad.tarvex beyond limits", 0},
        BadStream{"object_reads_past_payload",
                  [] {
                      // The payload has 6 bytes, two for "a" and its closing byte and four for the
                      // id. A whole record follows in the stream, but reading the value must fail
                      // at the payload's end instead of taking the next header's type for it.
                      Bytes short_payload;
                      short_payload.text("a").u32(0); // the value is missing
                      return Bytes()
                          .u32(2)
                          .record(node_type, 1, short_payload)
                          .record(node_type, 2, node_payload("b", 0, 0));
                  },
                  1, "Archive::checked_read() Attempt to read past end of archive 'models/bad.tarvex'", 0},
        BadStream{"duplicate_reference_id",
                  [] {
                      // The first record keeps id 5, and the second object is refused when it
                      // tries to register under the same id, so one object remains.
                      return Bytes()
                          .u32(2)
                          .record(node_type, 5, node_payload("a", 0, 0))
                          .record(node_type, 5, node_payload("b", 0, 0));
                  },
                  0, "ReferenceMap::register_ref() a reference is already registered with a different object",
                  1},
        BadStream{"unresolved_reference",
                  [] {
                      // Id 9 belongs to no record. This shows only after both records have been
                      // read, so both objects are kept, but the check comes before after_load.
                      return Bytes()
                          .u32(2)
                          .record(node_type, 1, node_payload("a", 9, 0))
                          .record(node_type, 2, node_payload("b", 1, 0));
                  },
                  0, "ReferenceMap::check_unresolved() The reference map contains unresolved references", 2}),
    [](const testing::TestParamInfo<BadStream>& info) { return std::string(info.param.label); });

TEST(ReferenceMap, SaveSideLookup)
{
    tvx::ReferenceMap references;
    TestNode a, b;
    // When saving, the map runs from object to id. Null becomes 0, the id that loading reads back
    // as no reference, and an object without an id is an error.
    references.assign(&a, 7);
    EXPECT_EQ(references.lookup(&a), 7u);
    EXPECT_EQ(references.lookup(nullptr), 0u);
    try {
        references.lookup(&b);
        FAIL() << "no error";
    } catch (const tvx::UnkownReferenceError& e) {
        EXPECT_STREQ(e.what(), "Unkown reference target!");
    }
}

TEST(ReferenceMap, UnresolvedCountDiscardsWaitingPatchers)
{
    tvx::ReferenceMap references;
    TestNode* slot_a = nullptr;
    TestNode* slot_b = nullptr;
    references.request(3, slot_a);
    references.request(3, slot_b);
    references.request(0, slot_b); // id 0: null, nothing asked
    // The count is per waiting slot and not per id, so two requests for id 3 give 2. Asking also
    // empties the list, which is why the second call answers 0.
    EXPECT_EQ(references.unresolved_count(), 2u);
    EXPECT_EQ(references.unresolved_count(), 0u);
    TestNode target;
    references.register_ref(3, &target);
    EXPECT_EQ(slot_a, nullptr);          // discarded patchers never run
    references.register_ref(3, &target); // the same object again: nothing
}

TEST_F(ObjectDatabaseTest, WrittenStreamsRoundTrip)
{
    TestNode a, b, c;
    a.name = tvx::script::idstring("alpha");
    b.name = tvx::script::idstring("beta");
    a.other = &c; // forward
    b.other = &b; // self
    c.other = &a; // backward
    a.value = 1;
    b.value = 2;
    c.value = 0xffffffff;
    TestLeaf leaf;
    leaf.name = tvx::script::idstring("leaf");
    leaf.value = 42;

    tvx::Archive out = write_archive();
    // The link from a to c points forward, so ids must be given out before the first payload is
    // written. They follow the list from 1, and the second mention of a gets no id of its own.
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<tvx::PersistentObject*>{&a, &b, &c, &leaf, &a});
    const std::vector<std::uint8_t> bytes = bytes_of(out);

    // The container: count 4 (a listed twice is written once), unique
    // non-zero ids, payload sizes that match the bytes.
    tvx::Archive check = read_archive(bytes);
    ASSERT_EQ(check.read_u32(), 4u);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        check.read_u32();
        ids.push_back(check.read_u32());
        const std::uint32_t size = check.read_u32();
        // Origin 1 moves from the current position, so this skips the payload. A wrong size would
        // put the next header read out of step or miss the end checked below.
        check.set_position(size, 1);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(check.at_end());

    tvx::Archive in = read_archive(bytes);
    db.load_content(in);
    ASSERT_EQ(db.objects.size(), 4u);
    TestNode* ra = node_at(db, 0);
    TestNode* rb = node_at(db, 1);
    TestNode* rc = node_at(db, 2);
    auto* rleaf = dynamic_cast<TestLeaf*>(db.objects[3]);
    // The casts give null for a wrong class, so this has to stop the test before the pointers are
    // followed.
    ASSERT_TRUE(ra && rb && rc && rleaf);
    EXPECT_EQ(ra->name.str(), "alpha");
    EXPECT_TRUE(rc->name.empty());
    EXPECT_EQ(ra->other, rc);
    EXPECT_EQ(rb->other, rb);
    EXPECT_EQ(rc->other, ra);
    EXPECT_EQ(rc->value, 0xffffffffu);
    EXPECT_EQ(rleaf->value, 42u);

    // Writing what was read gives the same bytes.
    tvx::Archive again = write_archive();
    // The loaded objects stand in stream order and so receive the same ids again, without which
    // the reference words would differ.
    tvx::ObjectDatabaseWriter::save_content(again, db.objects);
    EXPECT_EQ(bytes_of(again), bytes);
}

TEST(ObjectDatabaseWriter, ReferenceOutsideTheStreamFails)
{
    TestNode a, outside;
    // The target is not in the list and so has no id. The writer must throw here, as writing 0
    // would quietly drop the link.
    a.other = &outside;
    tvx::Archive out = write_archive();
    EXPECT_THROW(tvx::ObjectDatabaseWriter::save_content(out, std::vector<tvx::PersistentObject*>{&a}),
                 tvx::UnkownReferenceError);
}

namespace {
// Its virtual destructor and its field take up room ahead of the persistent base in the class
// below, so the address of the whole object and that of its persistent part differ.
struct Drawable
{
    virtual ~Drawable() = default;
    int drawn = 0;
};
// A loadable class whose persistent part is its second base.
class DrawableLeaf : public Drawable, public TestLeaf
{
  public:
    // Answers its own id and leaves the rest to TestLeaf, so the object still passes as its
    // persistent bases.
    bool is_a(std::uint32_t id) const override { return id == 0x5e5e0004 || TestLeaf::is_a(id); }
    std::uint32_t type_id() const override { return 0x5e5e0004; }
};
} // namespace

TEST_F(ObjectDatabaseTest, FactoriesAnswerThePersistentPart)
{
    // The factory has to convert to the persistent base and not merely pass on the object's
    // address; otherwise load would work on the Drawable part.
    registry.registry.register_type(0x5e5e0004, &tvx::persistent_factory<DrawableLeaf>);
    Bytes leaf;
    leaf.text("lamp").u32(77);
    load(Bytes().u32(1).record(0x5e5e0004, 1, leaf));
    ASSERT_EQ(db.objects.size(), 1u);
    // Crosses from the persistent part back to the whole object, which works only if the stored
    // pointer was adjusted correctly.
    auto* loaded = dynamic_cast<DrawableLeaf*>(db.objects[0]);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->value, 77u);
    EXPECT_EQ(loaded->name.str(), "lamp");
}
