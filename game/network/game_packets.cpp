/*
 * Turns the packets' fields into bytes and back, in the same order on both sides, so a change to a
 * write needs the same change in its read. The read methods check the remaining room before
 * touching the cursor's bytes and throw UnpackError on bad data; fields read before the throw keep
 * their new values.
 */
#include "network/game_packets.h"

#include "serialization/unpack_error.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tvx {
namespace {

float finite_f32(ByteCursor& cursor, const char* what)
{
    const float value = cursor.take_f32();
    if (!std::isfinite(value))
        throw UnpackError(std::string("a spawn packet's ") + what + " is not a finite number");
    return value;
}

} // namespace

void SpawnUnitPacket::write(ByteCursor& cursor) const
{
    // Checked before the first put, so a name whose length does not fit the single length byte
    // leaves the cursor untouched.
    if (type_name.size() > 255)
        throw std::length_error("unit type name \"" + type_name.substr(0, 40) +
                                "...\" is longer than 255 bytes");
    cursor.put_u8(static_cast<std::uint8_t>(type_name.size()));
    cursor.put(type_name.data(), type_name.size());
    cursor.put_f32(position.x);
    cursor.put_f32(position.y);
    cursor.put_f32(position.z);
    cursor.put_f32(rotation.x);
    cursor.put_f32(rotation.y);
    cursor.put_f32(rotation.z);
    cursor.put_f32(rotation.w);
    cursor.put_u16(id);
}

void SpawnUnitPacket::read(ByteCursor& cursor)
{
    const std::size_t length = cursor.take_u8();
    // The name is copied straight from the cursor's memory, past the checks in take, so the room
    // must be proven here first.
    cursor.need(length);
    type_name.assign(reinterpret_cast<const char*>(cursor.current), length);
    cursor.current += length;
    cursor.need(12);
    position.x = finite_f32(cursor, "position");
    position.y = finite_f32(cursor, "position");
    position.z = finite_f32(cursor, "position");
    cursor.need(16);
    rotation.x = finite_f32(cursor, "rotation");
    rotation.y = finite_f32(cursor, "rotation");
    rotation.z = finite_f32(cursor, "rotation");
    rotation.w = finite_f32(cursor, "rotation");
    id = cursor.take_u16();
}

void AssignClientUnitIdPacket::write(ByteCursor& cursor) const
{
    cursor.put_u16(temporary_id);
    cursor.put_u16(id);
}

void AssignClientUnitIdPacket::read(ByteCursor& cursor)
{
    cursor.need(4);
    temporary_id = cursor.take_u16();
    id = cursor.take_u16();
}

std::uint32_t SaveGameSegmentPacket::segment_length(std::uint32_t total, std::uint32_t index)
{
    // The product is taken in 64 bits so that a large index cannot wrap round to a valid offset.
    // For a total of 3000, segments 0 and 1 hold 1300 bytes, segment 2 starts at 2600 and holds
    // 400, and segment 3 holds 0.
    const std::uint64_t start = std::uint64_t(segment_size) * index;
    if (start >= total)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(segment_size, total - start));
}

SaveGameSegmentPacket::SaveGameSegmentPacket(std::uint16_t transfer_id_, std::uint16_t index_,
                                             const std::uint8_t* save, std::uint32_t total_)
    : transfer_id(transfer_id_), index(index_), total(total_)
{
    const std::uint32_t length = segment_length(total, index);
    const std::uint8_t* from = save + std::size_t(segment_size) * index;
    bytes.assign(from, from + length);
}

void SaveGameSegmentPacket::write(ByteCursor& cursor) const
{
    cursor.put_u16(transfer_id);
    cursor.put_u16(index);
    cursor.put_u32(total);
    cursor.put(bytes.data(), bytes.size());
}

void SaveGameSegmentPacket::read(ByteCursor& cursor)
{
    cursor.need(8);
    transfer_id = cursor.take_u16();
    index = cursor.take_u16();
    total = cursor.take_u32();
    if (total > largest_total)
        throw UnpackError("a save-game segment announces " + std::to_string(total) +
                          " bytes, more than the largest save a client takes");
    // The length is not sent but worked out from total and index, so sender and receiver must
    // agree on segment_size. A total of 0 gives length 0 for every index and is refused below.
    const std::uint32_t length = segment_length(total, index);
    if (length == 0)
        throw UnpackError("save-game segment " + std::to_string(index) + " lies beyond the save's " +
                          std::to_string(total) + " bytes");
    cursor.need(length);
    bytes.assign(cursor.current, cursor.current + length);
    cursor.current += length;
}

void SaveGameSegmentPacket::debug_name(std::ostream& out) const
{
    out << "[SaveGameSegmentPacket " << static_cast<std::int16_t>(index) << " of "
        << (std::uint64_t(total) + 1299) / 1300 << "]";
}

} // namespace tvx
