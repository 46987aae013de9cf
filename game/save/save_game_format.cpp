/*
 * Turns saved units, global script data and an info value into archive bytes and back. Writing
 * puts the string table last, because texts gain their indices while the records are written;
 * reading jumps to the table first and then returns to the records. Writer and reader must handle
 * the same fields in the same order, since nothing in a bit block names them. The serializer's
 * string table is swapped for each body or trailer and the previous one put back. Bit blocks pass
 * through one static buffer, so two records cannot be coded at the same time.
 */
#include "save/save_game_format.h"

#include "script/script_value_serializer.h"
#include "utility/archive.h"
#include "utility/archive_string_table.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tvx::save_game {

// The range -1 to 4094 is 4096 values, which fit 12 bits; -1 is the value a SavedUnit starts with.
// Changing the range would change the layout that existing saves are read with.
const IntQuantizer& unit_id_quantizer()
{
    static const IntQuantizer q(-1, 4094);
    return q;
}
const IntQuantizer& editor_id_quantizer()
{
    static const IntQuantizer q(-1, 65534);
    return q;
}
// The upper end is max_listed, the same limit write_unit clamps to, so a clamped count is in
// range. 0 to 127 is 128 values, or 7 bits.
const IntQuantizer& count_quantizer()
{
    static const IntQuantizer q(0, max_listed);
    return q;
}
const IntQuantizer& motion_type_quantizer()
{
    static const IntQuantizer q(0, 3);
    return q;
}
// Used for dynamic bodies; the unit's own position is stored raw and is not held to this range.
const FloatQuantizer& position_quantizer()
{
    static const FloatQuantizer q(-100000.0f, 100000.0f, 1.0f);
    return q;
}
const RotationQuantizer& rotation_quantizer()
{
    static const RotationQuantizer q(26);
    return q;
}
const FloatQuantizer& linear_velocity_quantizer()
{
    static const FloatQuantizer q(-10000.0f, 10000.0f, 10.0f);
    return q;
}
const FloatQuantizer& angular_velocity_quantizer()
{
    static const FloatQuantizer q(-40.0f, 40.0f, 0.1f);
    return q;
}

namespace {

// The smallest unit record: id, type index and a bit block of the raw
// placement and the fixed fields (45 bits).
constexpr std::int64_t min_unit_record = 4 + 2 + 28 + 6;

// Attaches the string table to the serializer for one body.
struct StringTableScope
{
    // Remembers the table that was attached before, so the destructor can put it back even when a
    // read throws halfway. Otherwise the serializer would keep a pointer to a table that died with
    // the body.
    StringTableScope(script::ScriptValueSerializer& serializer, ArchiveStringTable& table)
        : serializer(serializer), previous(serializer.string_table())
    {
        serializer.set_string_table(&table);
    }
    ~StringTableScope() { serializer.set_string_table(previous); }
    script::ScriptValueSerializer& serializer;
    ArchiveStringTable* previous;
};

// The position is passed in rather than taken from the archive, because by the time a value is
// found bad the archive has already moved past it.
[[noreturn]] void refuse(const Archive& archive, std::int64_t at, const std::string& what)
{
    throw SaveGameError("Save game " + archive.name() + ": " + what + " at byte " + std::to_string(at));
}

bool finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool finite(const GQuat& q)
{
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// The contents last until the next unit is coded. write_unit copies them to the archive, and
// read_unit takes its last bit from them, before the unit's keyed data is handled.
std::uint8_t* scratch()
{
    static std::uint8_t buffer[scratch_size];
    return buffer;
}

} // namespace

void write_unit(const SavedUnit& unit, Archive& archive, ArchiveStringTable& table,
                script::ScriptValueSerializer& serializer)
{
    archive.write_u32(unit.id);
    // Adding the type here gives it an index now; the text itself reaches the archive when the
    // table is written after all records.
    table.write_index(archive, table.add(unit.type.str()));

    BitWriter writer(scratch(), scratch_size);
    writer.write_vector3_raw(unit.position);
    const float rotation[4] = {unit.rotation.x, unit.rotation.y, unit.rotation.z, unit.rotation.w};
    writer.write_raw(rotation, 16);
    writer.write_bool(unit.enabled);
    writer.write_bool(unit.mass_spawned);
    unit_id_quantizer().write(writer, unit.unit_id);
    editor_id_quantizer().write(writer, unit.editor_id);
    // Flags past the first 127 are dropped, so with 130 constraints the count says 127 and 127
    // bits follow. Count and loop must use the same clamped number or the reader loses its place.
    const auto constraints =
        static_cast<std::int32_t>(std::min<std::size_t>(unit.constraints.size(), max_listed));
    count_quantizer().write(writer, constraints);
    for (std::int32_t i = 0; i < constraints; ++i)
        writer.write_bool(unit.constraints[static_cast<std::size_t>(i)]);
    const auto bodies = static_cast<std::int32_t>(std::min<std::size_t>(unit.bodies.size(), max_listed));
    count_quantizer().write(writer, bodies);
    for (std::int32_t i = 0; i < bodies; ++i) {
        const SavedBody& body = unit.bodies[static_cast<std::size_t>(i)];
        writer.write_bool(body.enabled);
        writer.write_bool(body.active);
        motion_type_quantizer().write(writer, body.motion_type);
        // The placement and velocities are stored just for an enabled dynamic body. read_unit
        // tests the same two fields, which it has read by then, so both sides agree without an
        // extra flag.
        if (body.enabled && body.motion_type == 1) {
            position_quantizer().write_vector3(writer, body.position);
            rotation_quantizer().write(writer, body.rotation);
            linear_velocity_quantizer().write_vector3(writer, body.linear_velocity);
            angular_velocity_quantizer().write_vector3(writer, body.angular_velocity);
        }
    }
    // The last bit of the block tells the reader whether a keyed block follows, so a unit without
    // script data costs one bit for it.
    writer.write_bool(unit.data.empty());
    archive.checked_write(scratch(), static_cast<std::uint32_t>(writer.bytes_used()));
    if (!unit.data.empty())
        unit.data.write(archive, &table, serializer);
}

void read_unit(SavedUnit& unit, Archive& archive, ArchiveStringTable& table,
               script::ScriptValueSerializer& serializer)
{
    unit.id = archive.read_u32();
    // The script value is not stored, so any value left in the record is dropped.
    unit.unit = script::ScriptValue();
    const std::int64_t type_at = archive.position();
    const std::uint32_t type = table.read_index(archive);
    if (type >= table.size())
        refuse(archive, type_at,
               "[Save] string index out of range (" + std::to_string(type) + " of " +
                   std::to_string(table.size()) + ")");
    unit.type = table.idstring_at(type);

    const std::int64_t block_at = archive.position();
    // The length of the bit block is not stored. As much as the buffer holds is read ahead, or
    // whatever is left in the archive, and the surplus is given back below.
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(archive.size() - block_at, scratch_size));
    archive.checked_read(scratch(), static_cast<std::uint32_t>(n));
    BitReader reader(scratch(), n);
    unit.position = reader.read_vector3_raw();
    unit.rotation = reader.read_quaternion_raw();
    // Raw floats can hold any bit pattern, including NaN and infinity, so they are checked before
    // the record is used further.
    if (!finite(unit.position) || !finite(unit.rotation))
        refuse(archive, block_at, "unit placement is not finite");
    unit.enabled = reader.read_bool();
    unit.mass_spawned = reader.read_bool();
    unit.unit_id = unit_id_quantizer().read(reader);
    unit.editor_id = editor_id_quantizer().read(reader);
    const std::int32_t constraints = count_quantizer().read(reader);
    unit.constraints.clear();
    for (std::int32_t i = 0; i < constraints; ++i)
        unit.constraints.push_back(reader.read_bool());
    const std::int32_t bodies = count_quantizer().read(reader);
    unit.bodies.clear();
    for (std::int32_t i = 0; i < bodies; ++i) {
        SavedBody body;
        body.enabled = reader.read_bool();
        body.active = reader.read_bool();
        body.motion_type = motion_type_quantizer().read(reader);
        // For other bodies nothing was written here, and the SavedBody keeps its default placement
        // and velocities.
        if (body.enabled && body.motion_type == 1) {
            body.position = position_quantizer().read_vector3(reader);
            body.rotation = rotation_quantizer().read(reader);
            body.linear_velocity = linear_velocity_quantizer().read_vector3(reader);
            body.angular_velocity = angular_velocity_quantizer().read_vector3(reader);
        }
        unit.bodies.push_back(body);
    }
    const bool data_empty = reader.read_bool();
    // Steps back to the first byte after the block. A unit without constraints or bodies uses 28
    // bytes and 45 bits, 34 bytes in all, so a block at byte 100 continues at 134 however much was
    // read ahead.
    archive.set_position(block_at + reader.bytes_used(), 0);
    if (!data_empty)
        unit.data.read(archive, &table, serializer);
}

void write_units_and_data(const SaveData& save, Archive& archive, script::ScriptValueSerializer& serializer)
{
    archive.write_u32(version);
    // The table's position is unknown until all records are written, so a zero holds its place. In
    // a body starting at byte 0 this is byte 4.
    const std::int64_t placeholder = archive.position();
    archive.write_u32(0);
    ArchiveStringTable table(2);
    StringTableScope scope(serializer, table);
    archive.write_u32(static_cast<std::uint32_t>(save.units.size()));
    for (const auto& unit : save.units)
        write_unit(*unit, archive, table, serializer);
    // Must come before the table is written, since the global data may add texts to it.
    save.data.write(archive, &table, serializer);
    const std::int64_t table_at = archive.position();
    archive.set_position(placeholder, 0);
    archive.write_u32(static_cast<std::uint32_t>(table_at));
    // Returns to the end of the data after filling in the offset; otherwise the table would
    // overwrite the unit count and the first records.
    archive.set_position(table_at, 0);
    table.write(archive);
}

void read_units_and_data(SaveData& save, Archive& archive, script::ScriptValueSerializer& serializer)
{
    // The archive's own errors (a read or seek past its end) and the bit
    // reader's tvx::UnpackError (a unit's bit block cut short) pass as they
    // are; what this reader checks itself is said with the file and place.
    if (archive.read_u32() != version)
        return;
    const std::int64_t offset_at = archive.position();
    const std::uint32_t table_offset = archive.read_u32();
    const std::int64_t after_header = archive.position();
    // A table cannot start inside the header: for a body at byte 0, offsets below 8 are refused.
    if (static_cast<std::int64_t>(table_offset) < after_header || table_offset > archive.size())
        refuse(archive, offset_at,
               "string table offset " + std::to_string(table_offset) + " lies outside the body");
    archive.set_position(table_offset, 0);
    ArchiveStringTable table(2);
    table.read(archive);
    // The table's reader ends a text cut off by the end of the file; here
    // every text must have its zero byte.
    std::int64_t table_bytes = 4;
    for (std::uint32_t i = 0; i < table.size(); ++i)
        table_bytes += static_cast<std::int64_t>(table.entry(i).size()) + 1;
    // The expected size is 4 bytes for the count plus each text and its zero byte. The texts "ab"
    // and "c" give 4 + 3 + 2 = 9; without the last zero byte just 8 were consumed.
    if (archive.position() - static_cast<std::int64_t>(table_offset) != table_bytes)
        refuse(archive, table_offset, "string table ends early");
    archive.set_position(after_header, 0);

    StringTableScope scope(serializer, table);
    const std::int64_t count_at = archive.position();
    const std::uint32_t count = archive.read_u32();
    // Stops a corrupt count before the loop starts. At 40 bytes per record at least, 1000 units
    // need 40000 bytes left; the product is formed in 64 bits, so a large count cannot wrap
    // around.
    if (static_cast<std::int64_t>(count) * min_unit_record > archive.size() - archive.position())
        refuse(archive, count_at, "unit count " + std::to_string(count) + " is more than the bytes left hold");
    for (std::uint32_t i = 0; i < count; ++i) {
        auto unit = std::make_unique<SavedUnit>();
        read_unit(*unit, archive, table, serializer);
        // A unit is added after its record has been read in full, so a throw leaves no half-read
        // unit in the list.
        save.units.push_back(std::move(unit));
    }
    save.data.read(archive, &table, serializer);
}

void write_trailer(Archive& archive, const script::ScriptValue& info,
                   script::ScriptValueSerializer& serializer)
{
    const std::int64_t start = archive.position();
    KeyedScriptData block;
    block.save(serializer, script::idstring("info"), info);
    ArchiveStringTable* previous = serializer.string_table();
    // Without a table the texts are written in full, so the info can be read without loading the
    // body and its string table.
    serializer.set_string_table(nullptr);
    block.write(archive, nullptr, serializer);
    serializer.set_string_table(previous);
    // Offset and magic must be the last 8 bytes written, because read_trailer looks for them from
    // the end of the archive.
    archive.write_u32(static_cast<std::uint32_t>(start));
    archive.write_u32(trailer_magic);
}

script::ScriptValue read_trailer(Archive& archive, script::ScriptValueSerializer& serializer)
{
    // A file shorter than the 8 bytes gives the archive's seek error; the
    // archive's errors pass as they are.
    archive.set_position(archive.size() - 8, 0);
    const std::uint32_t offset = archive.read_u32();
    if (archive.read_u32() != trailer_magic)
        return {};
    // In a 100-byte file the last 8 bytes start at 92: offset 92 leaves an empty block, 93 is
    // refused. This also keeps the block length below from going negative.
    if (offset > archive.size() - 8)
        refuse(archive, archive.size() - 8, "trailer offset " + std::to_string(offset) + " lies outside the file");
    // The info block lies between its offset and the last 8 bytes.
    Archive info(archive, offset, archive.size() - 8 - offset, false);
    ArchiveStringTable* previous = serializer.string_table();
    serializer.set_string_table(nullptr);
    KeyedScriptData block;
    try {
        block.read(info, nullptr, serializer);
    } catch (...) {
        // The serializer outlives this call, so its table is restored before the error goes on to
        // the caller.
        serializer.set_string_table(previous);
        throw;
    }
    serializer.set_string_table(previous);
    return block.load(script::idstring("info"), {});
}

} // namespace tvx::save_game
