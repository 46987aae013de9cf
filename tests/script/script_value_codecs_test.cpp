/*
 * Checks the free functions that turn built-in script values into bytes and back.
 * write_builtin_value and read_builtin_value handle a whole value, a four-byte kind id followed by
 * its payload, while functions such as read_vector3_value handle the payload alone and expect the
 * id to be consumed already. The tests compare exact bytes, then feed in short or unknown input
 * and look at the archive's position, because a failed call must leave it where it began. Small
 * helpers build the archives over memory stores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "script/script_value_codecs.h"
#include "script/class_number.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "utility/archive.h"
#include "utility/data_store.h"

using tvx::Archive;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueSerializer;

namespace {

using CodecBytes = std::vector<std::uint8_t>;

// The archive's store keeps its own copy of the bytes.
Archive fixed_archive(const CodecBytes& bytes)
{
    auto* store = new tvx::MemoryDataStore();
    // An empty vector may have a null data(), so nothing is written for it and the archive simply
    // has size 0.
    if (!bytes.empty())
        store->write(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return Archive("values.bin", store, 0, static_cast<std::int64_t>(bytes.size()), false);
}

// Differs from fixed_archive in the last argument, which lets the archive grow, so reading past
// the end can be tried on both sorts.
Archive growable_archive(const CodecBytes& bytes)
{
    auto* store = new tvx::MemoryDataStore();
    if (!bytes.empty())
        store->write(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return Archive("growable.bin", store, 0, static_cast<std::int64_t>(bytes.size()), true);
}

// Writes into an empty archive that may grow and returns what landed in its store. The bytes are
// copied out while the archive still exists, since the return value is built before the locals are
// destroyed.
CodecBytes written_bytes(const ScriptValue& value)
{
    auto* store = new tvx::MemoryDataStore();
    Archive out("out", store, 0, 0, true);
    EXPECT_TRUE(tvx::write_builtin_value(out, value));
    return CodecBytes(store->data(), store->data() + store->size());
}

// Gives the float's exact bit pattern. Comparing floats would not do: -0.0f equals 0.0f, and a NaN
// does not even equal itself.
std::uint32_t bits_of(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Puts the id in front of the payload, lowest byte first. The void id 0xCAB8111F, for example,
// becomes 1F 11 B8 CA.
CodecBytes with_id(std::uint32_t id, CodecBytes payload)
{
    CodecBytes out{std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(id >> 16), std::uint8_t(id >> 24)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace

TEST(ScriptValueCodecs, WrittenBytes)
{
    struct Case
    {
        const char* what;
        ScriptValue value;
        CodecBytes bytes;
    };
    // Floats are stored lowest byte first as well: 1.0f is 0x3F800000 and gives 00 00 80 3F. The
    // vector takes 4 + 12 = 16 bytes and the quaternion 4 + 16 = 20, with its components in the
    // order x, y, z, w.
    const Case cases[] = {
        {"void", ScriptValue(), {0x1F, 0x11, 0xB8, 0xCA}},
        {"true", tvx::script::ClassBoolean::make_value(true), {0xE8, 0x15, 0x6F, 0xC2, 0x01}},
        {"false", tvx::script::ClassBoolean::make_value(false), {0xE8, 0x15, 0x6F, 0xC2, 0x00}},
        {"one", tvx::script::ClassNumber::make_value(1.0f), {0x2B, 0x91, 0xEE, 0xB2, 0x00, 0x00, 0x80, 0x3F}},
        {"vector3",
         tvx::script::ClassVector3::make_value({1, 2, 3}),
         {0xB5, 0xDA, 0xB4, 0x02, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40}},
        {"quaternion",
         tvx::script::ClassQuaternion::make_value(tvx::GQuat{0, 0, 0, 1}),
         {0x68, 0x36, 0xA6, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(written_bytes(c.value), c.bytes);
    }
    // A value of no built-in kind writes nothing.
    auto* store = new tvx::MemoryDataStore();
    Archive out("out", store, 0, 0, true);
    // This differs from the serializer, which marks a value it has no kind for with four zero
    // bytes.
    EXPECT_FALSE(tvx::write_builtin_value(out, ScriptValue("text")));
    EXPECT_EQ(store->size(), 0u);
}

TEST(ScriptValueCodecs, ReadsEachKind)
{
    // Non-zero boolean bytes read as true.
    for (std::uint8_t byte : {0x01, 0x02, 0x80, 0xFF}) {
        Archive in = fixed_archive(with_id(ScriptValueSerializer::boolean_id, {byte}));
        ScriptValue v = tvx::read_builtin_value(in);
        EXPECT_EQ(v.type(), tvx::script::ClassBoolean::instance());
        // The payload is exactly 1 whatever the byte was, so 0x80 and 0xFF give the same value as
        // 0x01.
        EXPECT_EQ(v.payload(), 1u) << int(byte);
    }
    {
        Archive in = fixed_archive(with_id(ScriptValueSerializer::boolean_id, {0x00}));
        EXPECT_EQ(tvx::read_builtin_value(in).payload(), 0u);
    }
    {
        const CodecBytes bytes =
            with_id(ScriptValueSerializer::vector3_id, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40});
        Archive in = fixed_archive(bytes);
        const tvx::Vector3 v = tvx::script::ClassVector3::cast(tvx::read_builtin_value(in));
        EXPECT_EQ(v.x, 1.0f);
        EXPECT_EQ(v.y, 2.0f);
        EXPECT_EQ(v.z, 3.0f);
        // Four bytes of id and three floats of four bytes each.
        EXPECT_EQ(in.position(), 16);
    }
    {
        // The void kind reads nothing after its id.
        Archive in = fixed_archive(with_id(ScriptValueSerializer::void_id, {0xAA}));
        EXPECT_TRUE(tvx::read_builtin_value(in).is_void());
        EXPECT_EQ(in.position(), 4);
    }
}

TEST(ScriptValueCodecs, NumbersKeepTheirBits)
{
    // These are values that a conversion or a piece of arithmetic on the way could change or that
    // == cannot judge, so the payload is compared as bits.
    const float specials[] = {-0.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::quiet_NaN()};
    for (float f : specials) {
        const CodecBytes bytes = written_bytes(tvx::script::ClassNumber::make_value(f));
        Archive in = fixed_archive(bytes);
        ScriptValue back = tvx::read_builtin_value(in);
        EXPECT_EQ(back.payload(), bits_of(f));
    }
    // Round trips of the other kinds through the codecs alone.
    const tvx::GQuat q{0.5f, -0.25f, 0.125f, -1.0f};
    Archive in = fixed_archive(written_bytes(tvx::script::ClassQuaternion::make_value(q)));
    EXPECT_EQ(tvx::script::ClassQuaternion::cast(tvx::read_builtin_value(in)), q);
}

// A short payload or an unknown id throws std::range_error and leaves the
// position where the value (or, for a codec alone, the payload) starts.
TEST(ScriptValueCodecs, BadInputLeavesThePositionAlone)
{
    struct Case
    {
        const char* what;
        CodecBytes bytes;
    };
    // Each payload is one or more bytes too short for its kind, or the id itself is cut or has no
    // built-in codec. Strings belong to the last group: a string id is refused here although the
    // serializer can read it.
    const Case cases[] = {
        {"vector3 with 11 bytes", with_id(ScriptValueSerializer::vector3_id, CodecBytes(11, 0x11))},
        {"quaternion with 15 bytes", with_id(ScriptValueSerializer::rotation_id, CodecBytes(15, 0x11))},
        {"number with 3 bytes", with_id(ScriptValueSerializer::number_id, {1, 2, 3})},
        {"boolean without its byte", with_id(ScriptValueSerializer::boolean_id, {})},
        {"string kind", with_id(ScriptValueSerializer::string_id, {'a', 0})},
        {"unknown id", with_id(0x12345678, CodecBytes(20, 0))},
        {"half an id", {0x1F, 0x11}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool growable : {false, true}) {
            Archive in = growable ? growable_archive(c.bytes) : fixed_archive(c.bytes);
            EXPECT_THROW(tvx::read_builtin_value(in), std::range_error);
            // The id had been read in most of these cases, so the reader must go back over it to
            // reach 0 again.
            EXPECT_EQ(in.position(), 0);
        }
    }
    // The codec alone, after the serializer read the id.
    ScriptValueSerializer serializer;
    const CodecBytes bytes = with_id(ScriptValueSerializer::vector3_id, CodecBytes(11, 0x11));
    Archive in = fixed_archive(bytes);
    // Steps over the id, as a caller of a payload codec has to. The codec cannot know about those
    // four bytes, so after the failure the position is 4 and not 0.
    in.set_position(4, 0);
    EXPECT_THROW(tvx::read_vector3_value(serializer, in), std::range_error);
    EXPECT_EQ(in.position(), 4);
    try {
        Archive unknown = fixed_archive(with_id(0xDEADBEEF, {}));
        tvx::read_builtin_value(unknown);
    } catch (const std::range_error& e) {
        // The message names the archive, here the name given by fixed_archive, and shows the id in
        // hexadecimal.
        EXPECT_STREQ(e.what(), "Script value archive 'values.bin': unknown value kind id 0xDEADBEEF");
    }
}

TEST(ScriptValueCodecs, WritersRefuseAFullArchiveBeforeWriting)
{
    // Three bytes that cannot grow: too few for a number's four, enough for a boolean's one. The
    // 9s reveal a partial write.
    std::uint8_t room[3] = {9, 9, 9};
    auto* store = new tvx::MemoryDataStore();
    store->write(0, room, 3);
    Archive out("full.bin", store, 0, 3, false);
    ScriptValueSerializer serializer;
    EXPECT_THROW(tvx::write_number_value(serializer, out, ScriptValue(2.0f)), std::range_error);
    EXPECT_EQ(out.position(), 0);
    EXPECT_EQ(store->data()[0], 9);
    // The same archive still accepts a value that fits. The codec writes no id, so the boolean
    // lands in byte 0.
    EXPECT_TRUE(tvx::write_boolean_value(serializer, out, tvx::script::ClassBoolean::make_value(true)));
    EXPECT_EQ(store->data()[0], 1);
}

TEST(ScriptValueCodecs, CodecsServeTheSerializer)
{
    // Kinds registered from these codecs read what the serializer's own
    // writers write.
    ScriptValueSerializer serializer;
    auto* store = new tvx::MemoryDataStore();
    Archive out("out", store, 0, 0, true);
    ASSERT_TRUE(serializer.write(out, tvx::script::ClassVector3::make_value({4, 5, 6})));
    Archive in = growable_archive(CodecBytes(store->data(), store->data() + store->size()));
    // Reading the id moves the position to the payload, where read_vector3_value has to start.
    EXPECT_EQ(in.read_u32(), ScriptValueSerializer::vector3_id);
    const tvx::Vector3 v = tvx::script::ClassVector3::cast(tvx::read_vector3_value(serializer, in));
    EXPECT_EQ(v.z, 6.0f);
}
