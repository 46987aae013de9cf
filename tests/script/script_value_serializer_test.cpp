/*
 * Checks ScriptValueSerializer, which writes a script value as a kind id and a payload and picks
 * the reader by that id. The fixture's write() leaves its output in bytes, and read() notes in
 * consumed how far it got, so tests can compare both the value and the length. Vectors and maps
 * hold further values and go through the same steps for each one. A false result from write() does
 * not mean that the output is useless: values without a kind become void markers and oversized
 * containers are cut, yet the stream still reads back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_int64.h"
#include "script/script_map.h"
#include "script/script_polar.h"
#include "script/script_rotation.h"
#include "script/script_value_serializer.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "utility/archive_string_table.h"
#include "utility/data_store.h"
#include "support/serializer_round_trip.h"

using tvx::script::ScriptValueSerializer;

namespace {

using namespace tvx::script;
using Bytes = std::vector<std::uint8_t>;

class SerializerTest : public test_support::SerializerRoundTripTest
{
};

TEST_F(SerializerTest, BuiltInKindsHaveTheirBytes)
{
    EXPECT_TRUE(write(ScriptValue(1.0f)));
    EXPECT_EQ(bytes, (Bytes{0x2B, 0x91, 0xEE, 0xB2, 0x00, 0x00, 0x80, 0x3F}));
    EXPECT_TRUE(write(ScriptValue("abc")));
    // A string has no length field; the zero after its characters ends it.
    EXPECT_EQ(bytes, (Bytes{0x26, 0x83, 0x11, 0x27, 0x61, 0x62, 0x63, 0x00}));
    EXPECT_TRUE(write(ScriptValue()));
    EXPECT_EQ(bytes, (Bytes{0x1F, 0x11, 0xB8, 0xCA}));
    EXPECT_TRUE(write(ClassBoolean::make_value(true)));
    EXPECT_EQ(bytes, (Bytes{0xE8, 0x15, 0x6F, 0xC2, 0x01}));
    EXPECT_TRUE(write(ClassVector3::make_value({1, 0, 0})));
    EXPECT_EQ(bytes, (Bytes{0xB5, 0xDA, 0xB4, 0x02, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read(Bytes{0xE8, 0x15, 0x6F, 0xC2, 0x02}).to_boolean(), true);
}

TEST_F(SerializerTest, RoundTripsOfEverySerializableKind)
{
    EXPECT_TRUE(round_trip(ScriptValue()).is_void());
    // The type is compared rather than the truth value, because void or the number 0 might also
    // count as false.
    EXPECT_EQ(round_trip(ClassBoolean::make_value(false)).type(), ClassBoolean::instance());
    EXPECT_EQ(round_trip(ScriptValue(-2.5f)).to_number(), -2.5f);
    EXPECT_EQ(round_trip(ScriptValue("hello world")).to_string(), "hello world");
    EXPECT_EQ(ClassVector3::cast(round_trip(ClassVector3::make_value({1, -2, 3}))), (tvx::Vector3{1, -2, 3}));
    tvx::GQuat q{0.1f, 0.2f, 0.3f, 0.9f};
    EXPECT_EQ(ClassQuaternion::cast(round_trip(ClassQuaternion::make_value(q))), q);
}

TEST_F(SerializerTest, ValuesWithoutAKindAreMarkedAndReadAsVoid)
{
    for (const ScriptValue& v : {ClassPolar::make_value({1, 0, 0}), ClassInt64::make_value(5)}) {
        EXPECT_FALSE(serializer.is_serializable(v));
        EXPECT_FALSE(write(v));
        // The four zero bytes stand for the id 0, which no kind has. They keep the value's place
        // in the stream, so what follows can still be read.
        EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0}));
    }
    EXPECT_TRUE(serializer.is_serializable(ScriptValue("x")));

    // An id no kind has: void, and nothing more is read.
    read(Bytes{1, 2, 3, 4, 9, 9});
    // Only the id is consumed. With an unknown kind the length of its payload is unknown too, so
    // the two 9s stay unread.
    EXPECT_EQ(consumed, 4);
}

TEST_F(SerializerTest, ScriptVectorsAndMapsNestAndRoundTrip)
{
    // An empty map: its id and a zero count; it reads back as a new, empty,
    // script-owned map.
    ScriptValue empty(new ScriptMap(true));
    EXPECT_TRUE(write(empty));
    EXPECT_EQ(bytes, (Bytes{0x13, 0x3D, 0x78, 0x04, 0, 0}));
    // The value has to be kept in a variable: the raw pointer below is valid only while something
    // refers to the new map.
    ScriptValue empty_back_held = read(bytes);
    auto* empty_back = value_cast<ScriptMap*>(empty_back_held);
    ASSERT_NE(empty_back, nullptr);
    EXPECT_TRUE(empty_back->entries.empty());
    EXPECT_TRUE(empty_back->script_owned);

    // A map whose values are a vector and a string, keyed by a number and a
    // string.
    auto* inner = new ScriptVector(ScriptValueVector{ScriptValue(1.0f), ScriptValue("two")}, true);
    auto* map = new ScriptMap(true);
    ScriptValue held(map);
    map->insert(ScriptValue(3.0f), ScriptValue(inner));
    map->insert(ScriptValue("k"), ScriptValue("v"));
    ScriptValue back = round_trip(held);
    auto* map_back = value_cast<ScriptMap*>(back);
    ASSERT_NE(map_back, nullptr);
    ASSERT_EQ(map_back->entries.size(), 2u);
    EXPECT_EQ(map_back->get_value(ScriptValue("k")).to_string(), "v");
    // The temporary returned by get_value ends here, but the entry in map_back still refers to the
    // vector, so the pointer stays good.
    auto* inner_back = value_cast<ScriptVector*>(map_back->get_value(ScriptValue(3.0f)));
    ASSERT_NE(inner_back, nullptr);
    ASSERT_EQ(inner_back->elements.size(), 2u);
    EXPECT_EQ(inner_back->elements[0].to_number(), 1.0f);
    EXPECT_EQ(inner_back->elements[1].to_string(), "two");
    // Both vectors are alive at this point, so different addresses prove that reading made a new
    // one.
    EXPECT_NE(inner_back, inner);
}

TEST_F(SerializerTest, ScriptVectorWithAValueWithoutAKind)
{
    // The polar value is written as the id 0 alone; the write answers false
    // and the vector reads back with void in the middle.
    ScriptValue held(new ScriptVector(
        ScriptValueVector{ScriptValue(1.0f), ClassPolar::make_value({1, 0, 0}), ScriptValue("s")}, true));
    EXPECT_FALSE(write(held));
    ScriptValue back_held = read(bytes);
    auto* back = value_cast<ScriptVector*>(back_held);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->elements.size(), 3u);
    EXPECT_EQ(back->elements[0].to_number(), 1.0f);
    EXPECT_TRUE(back->elements[1].is_void());
    EXPECT_EQ(back->elements[2].to_string(), "s");
    // Everything written was read, so the marker in the middle did not shift the string after it.
    EXPECT_EQ(consumed, static_cast<std::int64_t>(bytes.size()));

    // A vector that holds itself is cut where it repeats.
    auto* self = new ScriptVector(true);
    ScriptValue self_held(self);
    self->elements.push_back(self_held);
    // Just the query is made on the cyclic vector; it has to end and answer false instead of
    // following the element for ever.
    EXPECT_FALSE(serializer.is_serializable(self_held));
    self->elements.clear(); // break the cycle so the vector can go
}

TEST_F(SerializerTest, ContainersBeyondTheirCountAreCut)
{
    // The count is 16 bits: the first 65535 elements are written and the
    // write answers false; what was written reads back whole.
    auto* big = new ScriptVector(true);
    ScriptValue held(big);
    // 70000 is 4465 more than the count can hold. Simply dropping the high bits would store 4464,
    // and the reader would stop far too early.
    big->elements.assign(70000, ScriptValue(true));
    EXPECT_FALSE(write(held));
    ScriptValue back_held = read(bytes);
    auto* back = value_cast<ScriptVector*>(back_held);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->elements.size(), 65535u);
    // Equal lengths show that none of the elements left out were written behind the counted ones.
    EXPECT_EQ(consumed, static_cast<std::int64_t>(bytes.size()));

    auto* map = new ScriptMap(true);
    ScriptValue map_held(map);
    // Whole numbers up to 69999 are exact in a float, so each key is distinct and the map really
    // gets 70000 entries.
    for (int i = 0; i < 70000; ++i)
        map->entries[ScriptValue(static_cast<float>(i))] = ScriptValue(true);
    EXPECT_FALSE(write(map_held));
    ScriptValue map_back_held = read(bytes);
    auto* map_back = value_cast<ScriptMap*>(map_back_held);
    ASSERT_NE(map_back, nullptr);
    EXPECT_EQ(map_back->entries.size(), 65535u);
    EXPECT_EQ(consumed, static_cast<std::int64_t>(bytes.size()));
}

TEST_F(SerializerTest, StringTableMode)
{
    tvx::ArchiveStringTable table(2);
    serializer.set_string_table(&table);
    EXPECT_TRUE(write(ScriptValue("abc")));
    // With a table set, the string's id is followed by a two-byte index instead of its characters.
    // New strings are numbered in order, so "abc" gets 0 and "def" gets 1.
    EXPECT_EQ(bytes, (Bytes{0x26, 0x83, 0x11, 0x27, 0x00, 0x00}));
    EXPECT_TRUE(write(ScriptValue("def")));
    EXPECT_EQ(bytes, (Bytes{0x26, 0x83, 0x11, 0x27, 0x01, 0x00}));
    EXPECT_EQ(read(bytes).to_string(), "def");
    // An index outside the table is refused.
    EXPECT_THROW(read(Bytes{0x26, 0x83, 0x11, 0x27, 0x07, 0x00}), std::range_error);
    // The table is a local that dies before the fixture's serializer, which must not be left
    // pointing to it.
    serializer.set_string_table(nullptr);
}

TEST_F(SerializerTest, HostileStreamsFailCleanly)
{
    // Cut short anywhere: the archive's range error.
    EXPECT_TRUE(write(ScriptValue("abcdef")));
    // Three bytes are not even a whole kind id.
    Bytes cut(bytes.begin(), bytes.begin() + 3);
    EXPECT_THROW(read(cut), std::range_error);
}

// A payload cut short throws before any of it is taken: the position stays
// where the payload starts, right after the kind id, on a fixed archive.
TEST_F(SerializerTest, CutPayloadsLeaveThePositionAfterTheKindId)
{
    struct Case
    {
        const char* what;
        std::uint32_t id;
        std::size_t payload;
    };
    const Case cases[] = {
        {"vector3, 11 of 12 bytes", ScriptValueSerializer::vector3_id, 11},
        {"vector3, 4 of 12 bytes", ScriptValueSerializer::vector3_id, 4},
        {"quaternion, 15 of 16 bytes", ScriptValueSerializer::rotation_id, 15},
        {"quaternion, 8 of 16 bytes", ScriptValueSerializer::rotation_id, 8},
        {"number, 3 of 4 bytes", ScriptValueSerializer::number_id, 3},
        {"boolean, no byte", ScriptValueSerializer::boolean_id, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes from{std::uint8_t(c.id), std::uint8_t(c.id >> 8), std::uint8_t(c.id >> 16),
                   std::uint8_t(c.id >> 24)};
        // The size is the four bytes of the id plus the shortened payload; for the boolean that
        // leaves the id alone.
        from.resize(4 + c.payload, 0x40);
        tvx::Archive in("cut.sav",
                        new tvx::ConstMemoryDataStore(from.data(), static_cast<std::uint32_t>(from.size())), 0,
                        static_cast<std::int64_t>(from.size()), false);
        EXPECT_THROW(serializer.read(in), std::range_error);
        // Unlike read_builtin_value, which returns to the start of the value, the serializer
        // leaves the id consumed.
        EXPECT_EQ(in.position(), 4);
    }
}

TEST_F(SerializerTest, RegisteredKindsAndLookups)
{
    EXPECT_EQ(serializer.find_kind(ScriptValue(1.0f)).id, ScriptValueSerializer::number_id);
    // A failed lookup does not throw; it answers with a kind whose id is 0.
    EXPECT_EQ(serializer.find_kind(ClassPolar::make_value(tvx::Polar{})).id, 0u);
    EXPECT_EQ(serializer.find_kind_by_id(0x12345678).id, 0u);
    // The two callbacks deal with the payload alone, first the writer and then the reader. They
    // must agree on its length, here one float of four bytes, or the next value in a stream would
    // be read from the wrong place.
    serializer.register_kind(
        0x362752E8, ClassPolar::instance(),
        [](ScriptValueSerializer&, tvx::Archive& a, const ScriptValue& v) {
            a.write_f32(ClassPolar::cast(v).r);
            return true;
        },
        [](ScriptValueSerializer&, tvx::Archive& a) {
            return ClassPolar::make_value({a.read_f32(), 0, 0});
        });
    serializer.register_kind(0x362752E8, nullptr, nullptr, nullptr); // duplicate: the first one wins
    // Had the second registration replaced the first, there would be no functions to call here.
    // Only r is compared, since the writer stores nothing else and the reader fills the other two
    // with 0.
    EXPECT_EQ(ClassPolar::cast(round_trip(ClassPolar::make_value({2, 1, 1}))).r, 2.0f);
}

} // namespace
