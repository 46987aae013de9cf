/*
 * Packs the states of units and their bodies, and statistics blocks, into network packets and
 * unpacks them. The body and unit packets quantise their fields into a scratch buffer and then
 * copy the used bytes to the cursor; their readers take the same fields in the same order through
 * the same shared quantizers, so a changed range must reach both ends. The statistics-block packet
 * instead carries an already encoded stream, which its reader walks only to find where it ends.
 * The readers move the cursor only after everything has been read, so a read that throws leaves it
 * in place.
 */
#include "network/unit_state_packets.h"

#include "network/rpc.h"
#include "serialization/unpack_error.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace tvx {
namespace {

// The packet kind picks the width, 8 bits for up to 256 units and 9 for up to 512 positions, so
// both ends must agree on with_rotation. Counts start at 1: an empty packet has no encoding.
const IntQuantizer& state_count_quantizer(bool with_rotation)
{
    static const IntQuantizer units(1, 256);
    static const IntQuantizer positions(1, 512);
    return with_rotation ? units : positions;
}

} // namespace

namespace unit_state_coding {

const IntQuantizer& unit_id()
{
    static const IntQuantizer quantizer(-1, 4094);
    return quantizer;
}

const FloatQuantizer& position()
{
    // 200000 steps of 1 need 18 bits an axis, 54 for a position, so positions arrive rounded to
    // whole units.
    static const FloatQuantizer quantizer(-100000.0f, 100000.0f, 1.0f);
    return quantizer;
}

const RotationQuantizer& rotation()
{
    static const RotationQuantizer quantizer(26);
    return quantizer;
}

const IntQuantizer& body_index()
{
    static const IntQuantizer quantizer(-1, 126);
    return quantizer;
}

const FloatQuantizer& linear_velocity()
{
    static const FloatQuantizer quantizer(-10000.0f, 10000.0f, 10.0f);
    return quantizer;
}

const FloatQuantizer& angular_velocity()
{
    static const FloatQuantizer quantizer(-40.0f, 40.0f, 0.1f);
    return quantizer;
}

Vector3 clamped_position(const Vector3& p)
{
    // std::clamp is not defined for NaN, so a NaN is handed on unchanged and the quantizer has to
    // deal with it.
    const auto clamp = [](float v) { return std::isnan(v) ? v : std::clamp(v, -100000.0f, 100000.0f); };
    return {clamp(p.x), clamp(p.y), clamp(p.z)};
}

} // namespace unit_state_coding

namespace {

Vector3 clamped_to(const Vector3& v, float limit)
{
    const auto clamp = [limit](float c) { return std::isnan(c) ? c : std::clamp(c, -limit, limit); };
    return {clamp(v.x), clamp(v.y), clamp(v.z)};
}

const IntQuantizer& body_entry_count()
{
    // The range starts at 1, so a BodyPacket must hold at least one entry, and at most 64, when it
    // is written.
    static const IntQuantizer quantizer(1, 64);
    return quantizer;
}

const IntQuantizer& body_state_count()
{
    static const IntQuantizer quantizer(1, 16);
    return quantizer;
}

} // namespace

void BodyPacket::add_body_state(std::uint32_t index, const Vector3& position, const GQuat& rotation,
                                const Vector3& linear_velocity, const Vector3& angular_velocity)
{
    // States are grouped only with the entry just before them, so callers should add a unit's
    // bodies in one run after setting current_unit_id. Coming back to an earlier unit, or filling
    // an entry, opens a new entry with its own header. largest_states must not exceed the 16 that
    // the count field can hold.
    if (entries.empty() || entries.back().id != current_unit_id ||
        entries.back().states.size() >= largest_states) {
        entries.push_back({current_unit_id, {}});
        // An entry's header is a 12-bit unit id and a 4-bit state count.
        bit_count += 12 + 4;
    }
    entries.back().states.push_back({index, position, rotation, linear_velocity, angular_velocity});
    // One state is 7 bits of index, 3 * 18 of position, 26 of rotation, 3 * 11 of linear and 3 *
    // 10 of angular velocity: 7 + 54 + 26 + 33 + 30 = 150. A changed quantizer needs this sum
    // changed too. Two states of one unit in the same entry add 16 + 300 = 316.
    bit_count += 150;
}

void BodyPacket::write(ByteCursor& cursor) const
{
    using namespace unit_state_coding;
    // The buffer is static and shared by all calls, so two writes must not run at the same time.
    static std::array<std::uint8_t, Packet::scratch_size> scratch;
    BitWriter writer(scratch.data(), static_cast<std::int32_t>(scratch.size()));
    body_entry_count().write(writer, static_cast<std::int32_t>(entries.size()));
    for (const UnitEntry& entry : entries) {
        unit_id().write(writer, static_cast<std::int32_t>(entry.id));
        body_state_count().write(writer, static_cast<std::int32_t>(entry.states.size()));
        for (const BodyState& state : entry.states) {
            body_index().write(writer, static_cast<std::int32_t>(state.index));
            position().write_vector3(writer, clamped_position(state.position));
            rotation().write(writer, state.rotation);
            // These limits repeat the ranges of the velocity quantizers and must change with them.
            // Faster bodies are sent at the limit, each axis on its own, which can turn the
            // direction.
            linear_velocity().write_vector3(writer, clamped_to(state.linear_velocity, 10000.0f));
            angular_velocity().write_vector3(writer, clamped_to(state.angular_velocity, 40.0f));
        }
    }
    cursor.put(scratch.data(), static_cast<std::size_t>(writer.bytes_used()));
}

void BodyPacket::read(ByteCursor& cursor)
{
    using namespace unit_state_coding;
    // The cap of 1 << 20 bytes keeps the size well within the signed 32-bit length that the reader
    // takes.
    BitReader reader(cursor.current,
                     static_cast<std::int32_t>(std::min<std::size_t>(cursor.room(), 1 << 20)));
    const std::int32_t count = body_entry_count().read(reader);
    entries.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        UnitEntry entry;
        entry.id = static_cast<std::uint32_t>(unit_id().read(reader));
        const std::int32_t states = body_state_count().read(reader);
        for (std::int32_t j = 0; j < states; ++j) {
            BodyState state;
            // An index of -1 becomes 0xFFFFFFFF in the unsigned field; the cast in write turns it
            // back into -1.
            state.index = static_cast<std::uint32_t>(body_index().read(reader));
            state.position = position().read_vector3(reader);
            state.rotation = rotation().read(reader);
            state.linear_velocity = linear_velocity().read_vector3(reader);
            state.angular_velocity = angular_velocity().read_vector3(reader);
            entry.states.push_back(state);
        }
        entries.push_back(std::move(entry));
    }
    cursor.current += reader.bytes_used();
}

bool UnitStatesPacket::is_full() const
{
    // The 32 is the raw send time. The test looks at the entries already added, so the one that
    // makes it true may itself have carried the packet past 11000 bits.
    return entries.size() >= largest_count ||
           32 + count_bits() + entry_bits() * std::int64_t(entries.size()) > 11000;
}

void UnitStatesPacket::write(ByteCursor& cursor) const
{
    static std::array<std::uint8_t, Packet::scratch_size> scratch;
    BitWriter writer(scratch.data(), static_cast<std::int32_t>(scratch.size()));
    writer.write_raw_float(send_time);
    state_count_quantizer(with_rotation()).write(writer, static_cast<std::int32_t>(entries.size()));
    for (const Entry& entry : entries) {
        unit_state_coding::unit_id().write(writer, static_cast<std::int32_t>(entry.id));
        unit_state_coding::position().write_vector3(writer,
                                                    unit_state_coding::clamped_position(entry.position));
        if (with_rotation())
            unit_state_coding::rotation().write(writer, entry.rotation);
    }
    cursor.put(scratch.data(), static_cast<std::size_t>(writer.bytes_used()));
}

void UnitStatesPacket::read(ByteCursor& cursor)
{
    BitReader reader(cursor.current,
                     static_cast<std::int32_t>(std::min<std::size_t>(cursor.room(), 1 << 20)));
    send_time = reader.read_raw_float();
    // The send time is the one field sent as a raw float, so any bit pattern can arrive; NaN and
    // infinity are refused before the entries are touched.
    if (!std::isfinite(send_time))
        throw UnpackError(std::string(with_rotation() ? "a unit" : "a unit-position") +
                          " packet's send time is not a finite number");
    const std::int32_t count = state_count_quantizer(with_rotation()).read(reader);
    entries.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        Entry entry;
        entry.id = static_cast<std::uint32_t>(unit_state_coding::unit_id().read(reader));
        entry.position = unit_state_coding::position().read_vector3(reader);
        if (with_rotation())
            entry.rotation = unit_state_coding::rotation().read(reader);
        entries.push_back(entry);
    }
    cursor.current += reader.bytes_used();
}

void StatsblockPacket::write(ByteCursor& cursor) const
{
    // The index has one byte, so only layouts 0 to 255 can be named. The stream must already hold
    // the unit reference followed by the layout's values, as read expects.
    cursor.put_u8(static_cast<std::uint8_t>(definition_index & 0xFF));
    cursor.put(stream.data(), stream.size());
}

void StatsblockPacket::read(ByteCursor& cursor)
{
    definition_index = cursor.take_u8();
    // layouts must be set before reading. Without it the count is 0 and any index is refused,
    // which also guards the lookup below.
    const std::size_t count = layouts != nullptr ? layouts->statsblocks().size() : 0;
    if (definition_index >= count)
        throw UnpackError("a statistics-block packet names layout " + std::to_string(definition_index) +
                          " of " + std::to_string(count));
    const RPCStatsblockDefinition& layout = layouts->statsblocks()[definition_index];
    block_name = layout.name;
    BitReader reader(cursor.current,
                     static_cast<std::int32_t>(std::min<std::size_t>(cursor.room(), 1 << 20)));
    reference = RPCUnitReference::read(reader);
    // The packet holds no length, so the values are skipped just to learn where they end.
    layout.skip_values(reader, layouts);
    const auto used = static_cast<std::size_t>(reader.bytes_used());
    // The copy starts at the unit reference, not after it, so the stream can be written out again
    // or decoded from its beginning.
    stream.assign(cursor.current, cursor.current + used);
    cursor.current += used;
}

} // namespace tvx
