/*
 * Pins the byte layout of a save body and its trailer, then checks that changed or shortened bytes
 * end in the expected error. The fixture's write turns a SaveData into bytes through an in-memory
 * archive and read turns bytes back, both with one shared serializer whose string table must be
 * detached after each call. Several tests depend on fixed offsets: a 12-byte header of version,
 * string table offset and unit count, then the unit records, the global data and, last, the string
 * table that the records index into. The trailer test puts an info value behind such a body.
 */
#include "save/save_game_format.h"

#include "script/script_value_serializer.h"
#include "serialization/unpack_error.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tvx::SaveData;
using tvx::SavedBody;
using tvx::SavedUnit;
using tvx::SaveGameError;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using Bytes = std::vector<std::uint8_t>;

class SaveGameFormatTest : public ::testing::Test
{
  protected:
    Bytes write(const SaveData& save)
    {
        auto* store = new tvx::MemoryDataStore();
        tvx::Archive out("out.sav", store, 0, 0, true);
        tvx::save_game::write_units_and_data(save, out, serializer);
        EXPECT_EQ(serializer.string_table(), nullptr);
        return Bytes(store->data(), store->data() + store->size());
    }

    void read(const Bytes& bytes, SaveData& save)
    {
        tvx::Archive in("in.sav",
                        new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                        0, static_cast<std::int64_t>(bytes.size()), false);
        tvx::save_game::read_units_and_data(save, in, serializer);
        // Reached only when the read succeeds. A throw skips this check, so the test of passed-on
        // errors repeats it after its catch blocks.
        EXPECT_EQ(serializer.string_table(), nullptr);
    }

    // The fields not set here keep their defaults, which the tests rely on: enabled is true,
    // unit_id is -1 and the rotation is written as three zeros and 1.0.
    static std::unique_ptr<SavedUnit> crate()
    {
        auto unit = std::make_unique<SavedUnit>();
        unit->id = 1;
        unit->type = idstring("crate");
        unit->position = {1.0f, 2.0f, 3.0f};
        unit->editor_id = 7;
        SavedBody body;
        body.enabled = true;
        body.active = true;
        body.motion_type = 2;
        unit->bodies.push_back(body);
        return unit;
    }

    // Adds the low byte first, so 1 becomes 1, 0, 0, 0.
    static void append_u32(Bytes& bytes, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    tvx::script::ScriptValueSerializer serializer;
};

TEST_F(SaveGameFormatTest, EmptySaveIsAnEighteenByteBody)
{
    // Version 1, table offset 14, no units, a 16-bit count of no data entries and, at byte 14, a
    // 32-bit count of no strings: 4 + 4 + 4 + 2 + 4 = 18.
    const Bytes expected = {1, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(write(SaveData{}), expected);
}

TEST_F(SaveGameFormatTest, SmallWorldBodyMatchesHandAssembledBytes)
{
    SaveData save;
    save.units.push_back(crate());
    save.data.set(idstring("score"), ScriptValue(5.0f));

    Bytes expected = {1, 0, 0, 0, 65, 0, 0, 0, 1, 0, 0, 0};
    // Unit: id 1, type string 0, then the bit block: raw position and
    // rotation, then enabled, unit id -1, editor id 7, no constraints, one
    // keyframed enabled active body, data empty.
    const Bytes unit = {1,    0,    0,    0,    0,    0,                                 // id, type
                        0,    0,    0x80, 0x3F, 0,    0,    0,   0x40, 0, 0, 0x40, 0x40, // position
                        0,    0,    0,    0,    0,    0,    0,   0,    0, 0, 0,    0,
                        0,    0,    0x80, 0x3F, // rotation
                        0x01, 0x00, 0x02, 0x00, 0x20, 0xB0, 0x01};
    // The last seven bytes are packed from the lowest bit up. Enabled is bit 0. The editor id
    // starts at bit 14 and is stored one higher: 7 becomes 8, which sets bit 17, the 0x02 in the
    // third byte. A unit id of -1 becomes 0 in the same way. The body count of 1 is bit 37, the
    // 0x20 in the fifth byte, and bit 48, the last one set, says that the data is empty.
    expected.insert(expected.end(), unit.begin(), unit.end());
    // Global data: one entry, key string 1, a number 5.
    const Bytes data = {1, 0, 1, 0, 0x2B, 0x91, 0xEE, 0xB2, 0, 0, 0xA0, 0x40};
    expected.insert(expected.end(), data.begin(), data.end());
    // Strings are numbered by first use. The unit's type is written before the data key, so crate
    // is 0 and score is 1.
    const Bytes table = {2, 0, 0, 0, 'c', 'r', 'a', 't', 'e', 0, 's', 'c', 'o', 'r', 'e', 0};
    expected.insert(expected.end(), table.begin(), table.end());
    EXPECT_EQ(write(save), expected);

    SaveData back;
    // Reads the hand-made bytes rather than the writer's output, so a mistake shared by writer and
    // reader would still show.
    read(expected, back);
    ASSERT_EQ(back.units.size(), 1u);
    const SavedUnit& u = *back.units[0];
    EXPECT_EQ(u.id, 1u);
    EXPECT_EQ(u.type, idstring("crate"));
    EXPECT_EQ(u.position.y, 2.0f);
    EXPECT_EQ(u.editor_id, 7);
    EXPECT_EQ(u.unit_id, -1);
    EXPECT_TRUE(u.enabled);
    EXPECT_FALSE(u.mass_spawned);
    ASSERT_EQ(u.bodies.size(), 1u);
    EXPECT_EQ(u.bodies[0].motion_type, 2);
    EXPECT_TRUE(u.data.empty());
    EXPECT_EQ(back.data.load(idstring("score"), ScriptValue()).to_number(), 5.0f);
}

TEST_F(SaveGameFormatTest, BodiesConstraintsAndDataRoundTripOnTheQuantizerGrids)
{
    SaveData save;
    auto unit = crate();
    unit->bodies.clear();
    SavedBody dynamic;
    dynamic.enabled = true;
    dynamic.active = true;
    dynamic.motion_type = 1;
    dynamic.position = {0.4f, -0.6f, 100000.7f};
    dynamic.linear_velocity = {4.9f, 5.0f, -20000.0f};
    dynamic.angular_velocity = {0.04f, 0.06f, 100.0f};
    dynamic.rotation = {0.0f, 0.0f, 0.6f, 0.8f};
    SavedBody keyframed;
    keyframed.enabled = true;
    keyframed.motion_type = 2;
    // Same placement and velocities as the first body with only enabled turned off, so a position
    // of 0 after reading shows that a disabled body's state does not come back.
    SavedBody disabled_dynamic = dynamic;
    disabled_dynamic.enabled = false;
    // The body with full state comes first, so the later bodies, the data and the second unit
    // would read wrongly if writer and reader disagreed on its length.
    unit->bodies = {dynamic, keyframed, disabled_dynamic};
    unit->constraints = {true, false, true};
    unit->mass_spawned = true;
    unit->unit_id = 5000;
    unit->data.set(idstring("name"), ScriptValue(std::string("box")));
    save.units.push_back(std::move(unit));
    auto second = crate();
    second->id = 2;
    save.units.push_back(std::move(second));

    SaveData back;
    read(write(save), back);
    ASSERT_EQ(back.units.size(), 2u);
    const SavedUnit& u = *back.units[0];
    EXPECT_TRUE(u.mass_spawned);
    // The id has 12 bits and is stored one higher, so the largest that fits is 4094, stored as
    // 4095. 5000 is cut down to it.
    EXPECT_EQ(u.unit_id, 4094);
    EXPECT_EQ(u.constraints, (std::vector<bool>{true, false, true}));
    ASSERT_EQ(u.bodies.size(), 3u);
    const SavedBody& b = u.bodies[0];
    // Positions come back in whole units: 0.4 as 0, -0.6 as -1 and 100000.7 as 100000.
    EXPECT_EQ(b.position.x, 0.0f);
    EXPECT_EQ(b.position.y, -1.0f);
    EXPECT_EQ(b.position.z, 100000.0f);
    // Linear velocity goes to the nearest step of 10 and stops at a limit: 4.9 gives 0, 5.0 gives
    // 10 and -20000 gives -10000.
    EXPECT_EQ(b.linear_velocity.x, 0.0f);
    EXPECT_EQ(b.linear_velocity.y, 10.0f);
    EXPECT_EQ(b.linear_velocity.z, -10000.0f);
    // Angular velocity has steps of 0.1 and stops at 40. A tenth has no exact float form, hence
    // the small tolerance.
    EXPECT_NEAR(b.angular_velocity.x, 0.0f, 1e-4f);
    EXPECT_NEAR(b.angular_velocity.y, 0.1f, 1e-4f);
    EXPECT_NEAR(b.angular_velocity.z, 40.0f, 1e-4f);
    EXPECT_NEAR(b.rotation.z, 0.6f, 0.006f);
    EXPECT_NEAR(b.rotation.w, 0.8f, 0.006f);
    // Bodies without full state keep the defaults.
    EXPECT_EQ(u.bodies[1].motion_type, 2);
    EXPECT_EQ(u.bodies[1].position.z, 0.0f);
    EXPECT_FALSE(u.bodies[2].enabled);
    EXPECT_EQ(u.bodies[2].position.z, 0.0f);
    EXPECT_EQ(u.data.load(idstring("name"), ScriptValue()).to_string(), "box");
    EXPECT_EQ(back.units[1]->id, 2u);
}

TEST_F(SaveGameFormatTest, UnitsListAtMost127BodiesAndConstraintsAndShareTypeStrings)
{
    SaveData save;
    auto unit = crate();
    // Both counts have seven bits, so 127 is the largest they can hold. Counts that wrapped round
    // instead of being capped would read back as 2 and 72.
    unit->bodies.assign(130, SavedBody{});
    unit->constraints.assign(200, true);
    save.units.push_back(std::move(unit));
    save.units.push_back(crate());
    const Bytes bytes = write(save);
    // One table entry for the shared type.
    const std::uint32_t table_at = bytes[4] | (bytes[5] << 8);
    EXPECT_EQ(bytes[table_at], 1);
    SaveData back;
    read(bytes, back);
    EXPECT_EQ(back.units[0]->bodies.size(), 127u);
    EXPECT_EQ(back.units[0]->constraints.size(), 127u);
}

TEST_F(SaveGameFormatTest, OtherVersionsReadAsAnEmptySave)
{
    SaveData back;
    // Only two bytes follow the version, too few for a table offset, so a reader that went on past
    // version 2 would throw instead of returning an empty save.
    read({2, 0, 0, 0, 99, 99}, back);
    EXPECT_TRUE(back.units.empty());
    EXPECT_TRUE(back.data.empty());
}

TEST_F(SaveGameFormatTest, ABodyCutAtAnyByteIsRefusedNamingTheFile)
{
    SaveData save;
    save.units.push_back(crate());
    auto with_data = crate();
    with_data->data.set(idstring("name"), ScriptValue(std::string("box")));
    save.units.push_back(std::move(with_data));
    save.data.set(idstring("score"), ScriptValue(5.0f));
    const Bytes bytes = write(save);
    // Starts at 4 so that the version is whole. The string table ends the body, so even the
    // longest piece, one byte short, lacks the zero that closes the last string.
    for (std::size_t cut = 4; cut < bytes.size(); ++cut) {
        SaveData back;
        try {
            read(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)), back);
            ADD_FAILURE() << "a body cut at byte " << cut << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("in.sav"), std::string::npos) << error.what();
        }
    }
}

// The archive's errors and the bit reader's pass as they are; the reader's
// own refusals name the file and the place.
TEST_F(SaveGameFormatTest, ArchiveAndBitBlockErrorsPassAsTheyAre)
{
    // Header with its string table at byte 8, where its count (1) is also
    // the unit count; the table's one text "AAAA" is the record's id, and
    // its zero and the next byte the record's type index (0). The record's
    // bit block starts at byte 18 with 28 bytes of zero placement.
    const auto body_with_block = [](std::uint8_t constraint_bits_lo, std::uint8_t constraint_bits_hi) {
        Bytes bytes = {1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 'A', 'A', 'A', 'A', 0, 0};
        bytes.resize(bytes.size() + 28, 0);
        // enabled, mass_spawned, unit id, editor id (30 bits), then the
        // constraint count's 7 bits, the body count and the data flag.
        const Bytes bits = {0, 0, 0, constraint_bits_lo, constraint_bits_hi, 0};
        // The constraint count covers bits 30 to 36: the top two of the fourth byte and the low
        // five of the fifth. 0xC0 and 0x1F set all seven, giving 127, and leave 48 - 37 = 11 bits.
        // With both zero, bit 44 is the data flag, and 0 there means that keyed data follows.
        bytes.insert(bytes.end(), bits.begin(), bits.end());
        return bytes;
    };
    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* kind;
        const char* text;
    };
    const Case cases[] = {
        {"header cut in its table offset", {1, 0, 0, 0, 5, 0}, "archive",
         "Archive::checked_read() Attempt to read past end of archive 'in.sav'"},
        // 127 constraint flags announced, 11 bits left.
        {"bit block cut in its constraint flags", body_with_block(0xC0, 0x1F), "unpack",
         "Unexpected end of packed data"},
        // No constraints, no bodies, data follows: the file ends there.
        {"keyed block missing after its flag", body_with_block(0, 0), "archive",
         "Archive::checked_read() Attempt to read past end of archive 'in.sav'"},
        {"table offset past the end", {1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, "save",
         "Save game in.sav: string table offset 65535 lies outside the body at byte 4"},
    };
    for (const Case& c : cases) {
        SaveData back;
        // Stays "none" when the read throws nothing, which no case expects.
        std::string kind = "none", text;
        try {
            read(c.bytes, back);
        } catch (const SaveGameError& error) {
            kind = "save";
            text = error.what();
        } catch (const tvx::UnpackError& error) {
            kind = "unpack";
            text = error.what();
        } catch (const std::range_error& error) {
            kind = "archive";
            text = error.what();
        }
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(serializer.string_table(), nullptr) << c.name;
    }
}

TEST_F(SaveGameFormatTest, HostileFieldsAreRefused)
{
    SaveData save;
    save.units.push_back(crate());
    save.data.set(idstring("score"), ScriptValue(5.0f));
    // These are the 81 bytes assembled by hand in the small world test. The patch positions below
    // depend on that layout: type index at 16, position at 18, rotation at 30, entry count at 53,
    // first key at 55 and string table at 65.
    const Bytes good = write(save);

    struct Case
    {
        const char* name;
        std::size_t at;
        Bytes patch;
        const char* message;
    };
    // The numbers in the messages follow from the patched bytes. FF FF FF 0F, low byte first, is
    // 268435455. The entry count ends at byte 55, which leaves 81 - 55 = 26 bytes. Position and
    // rotation are refused as one placement, so an infinite rotation at 30 is still reported at
    // 18.
    const Case cases[] = {
        {"table offset past the end", 4, {0xFF, 0xFF, 0, 0},
         "Save game in.sav: string table offset 65535 lies outside the body at byte 4"},
        {"table offset inside the header", 4, {2, 0, 0, 0},
         "Save game in.sav: string table offset 2 lies outside the body at byte 4"},
        {"unit count past the bytes left", 8, {0xFF, 0xFF, 0xFF, 0x0F},
         "Save game in.sav: unit count 268435455 is more than the bytes left hold at byte 8"},
        {"type index out of range", 16, {9, 0},
         "Save game in.sav: [Save] string index out of range (9 of 2) at byte 16"},
        {"NaN position", 18, {0, 0, 0xC0, 0x7F}, "Save game in.sav: unit placement is not finite at byte 18"},
        {"infinite rotation", 30, {0, 0, 0x80, 0x7F}, "Save game in.sav: unit placement is not finite at byte 18"},
        {"key index out of range", 55, {7, 0}, "[Save] string index out of range: 7 of 2 in in.sav at byte 55"},
        {"entry count past the bytes left", 53, {0xFF, 0xFF},
         "Keyed data of in.sav claims 65535 entries, more than the 26 bytes left"},
        {"string table count past the end", 65, {0xFF, 0xFF, 0xFF, 0x7F},
         "String table of in.sav claims 2147483647 strings, more than its bytes can hold"},
    };
    for (const Case& c : cases) {
        Bytes bytes = good;
        std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.at));
        SaveData back;
        try {
            read(bytes, back);
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

TEST_F(SaveGameFormatTest, NestingPastTheCapIsRefused)
{
    Bytes bytes = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // One entry: key index 0, then vectors nested far past the cap.
    bytes.push_back(0);
    bytes.push_back(0);
    // Each round adds a vector of one element, and that element is the next vector: four bytes of
    // type id and a 16-bit count of 1.
    for (int i = 0; i < 300; ++i) {
        append_u32(bytes, tvx::script::ScriptValueSerializer::script_vector_id);
        bytes.push_back(1);
        bytes.push_back(0);
    }
    // The 16 bytes so far plus 300 times 6 make 1816, or 0x0718, so bytes 4 and 5 become 0x18 and
    // 0x07 and the upper two stay zero.
    const auto table_at = static_cast<std::uint32_t>(bytes.size());
    bytes[4] = static_cast<std::uint8_t>(table_at);
    bytes[5] = static_cast<std::uint8_t>(table_at >> 8);
    append_u32(bytes, 1);
    bytes.push_back('k');
    bytes.push_back(0);
    SaveData back;
    try {
        read(bytes, back);
        ADD_FAILURE() << "nesting past the cap was read";
    } catch (const std::range_error& error) {
        // The innermost vector is followed by the string table instead of an element, so this
        // exact text shows that the depth was refused before the reader got there.
        EXPECT_EQ(std::string(error.what()), "Script value stream nested too deeply");
    }
}

TEST_F(SaveGameFormatTest, TrailerCarriesTheInfoValueAfterTheBody)
{
    auto* store = new tvx::MemoryDataStore();
    tvx::Archive out("out.sav", store, 0, 0, true);
    tvx::save_game::write_units_and_data(SaveData{}, out, serializer);
    tvx::save_game::write_trailer(out, ScriptValue(std::string("Level 2")), serializer);
    Bytes bytes(store->data(), store->data() + store->size());
    // Keys and texts in full: count, "info", the string kind and its text.
    const Bytes tail = {1, 0, 'i', 'n', 'f', 'o', 0};
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.begin() + 18));
    // Without the 18-byte body and the 8 bytes of offset and magic there remain 7 for count and
    // key, 4 for the kind and 8 for the text with its zero.
    EXPECT_EQ(bytes.size() - 8 - 18, 7u + 4u + 8u);
    EXPECT_EQ(bytes[bytes.size() - 8], 18);

    auto read_info = [&](const Bytes& from) {
        tvx::Archive in("in.sav",
                        new tvx::ConstMemoryDataStore(from.data(), static_cast<std::uint32_t>(from.size())),
                        0, static_cast<std::int64_t>(from.size()), false);
        return tvx::save_game::read_trailer(in, serializer);
    };
    EXPECT_EQ(read_info(bytes).to_string(), "Level 2");

    Bytes no_magic = bytes;
    // Without its magic the file counts as having no trailer, which gives void and no error.
    no_magic.back() ^= 0xFF;
    EXPECT_TRUE(read_info(no_magic).is_void());
    Bytes far_offset = bytes;
    // Changes the offset's second byte, so 0x0012 becomes 0x7F12, or 32530. The file has 45 bytes,
    // and the message names the offset field at 45 - 8 = 37.
    far_offset[bytes.size() - 7] = 0x7F;
    const auto refusal = [&](const Bytes& from) {
        try {
            read_info(from);
        } catch (const SaveGameError& error) {
            return std::string("save: ") + error.what();
        } catch (const std::range_error& error) {
            return std::string("archive: ") + error.what();
        }
        return std::string("read");
    };
    EXPECT_EQ(refusal(far_offset), "save: Save game in.sav: trailer offset 32530 lies outside the file at byte 37");
    // Three bytes are fewer than the eight at the end that hold offset and magic, so the seek
    // itself fails.
    EXPECT_EQ(refusal(Bytes{1, 2, 3}),
              "archive: Archive::set_position() Attempt to seek past end of archive 'in.sav'");
    // The info block cut short before the offset and magic.
    Bytes cut_info(bytes.begin(), bytes.begin() + 18 + 9);
    // Nine bytes of the block remain: count, key and two of the kind's four bytes. The offset 18
    // still lies inside the shorter file, so the failure comes from reading the block.
    cut_info.insert(cut_info.end(), bytes.end() - 8, bytes.end());
    EXPECT_EQ(refusal(cut_info), "archive: Archive::checked_read() Attempt to read past end of archive 'in.sav'");
}

TEST(KeyedScriptDataTest, LoadDefaultsSaveReplacesAndRefusesWhatCannotBeWritten)
{
    tvx::script::ScriptValueSerializer serializer;
    tvx::KeyedScriptData data;
    EXPECT_TRUE(data.load(idstring("missing"), ScriptValue()).is_void());
    EXPECT_EQ(data.load(idstring("missing"), ScriptValue(3.0f)).to_number(), 3.0f);
    EXPECT_TRUE(data.save(serializer, idstring("k"), ScriptValue(1.0f)));
    EXPECT_TRUE(data.save(serializer, idstring("k"), ScriptValue(2.0f)));
    EXPECT_EQ(data.load(idstring("k"), ScriptValue()).to_number(), 2.0f);
    EXPECT_EQ(data.size(), 1u);
}

TEST(KeyedScriptDataTest, TheStoreHoldsAtMostWhatA16BitCountCanTell)
{
    tvx::script::ScriptValueSerializer serializer;
    tvx::KeyedScriptData data;
    for (std::uint32_t i = 0; i < tvx::KeyedScriptData::max_entries; ++i)
        data.set(idstring::from_index(0x40000000u + i), ScriptValue(1.0f));
    EXPECT_FALSE(data.save(serializer, idstring("one_too_many_keys"), ScriptValue(1.0f)));
    EXPECT_EQ(data.size(), tvx::KeyedScriptData::max_entries);
    // This key was set above with i = 3, so the save replaces a value and needs no new entry,
    // which works even in a full store.
    EXPECT_TRUE(data.save(serializer, idstring::from_index(0x40000003u), ScriptValue(2.0f)));
}

} // namespace
