#include "network/unit_state_packets.h"

#include "network/peer_connection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

namespace tvx {
namespace {

std::map<const PeerHost*, UnitPacketHandler*>& handlers()
{
    static std::map<const PeerHost*, UnitPacketHandler*> table;
    return table;
}

const IntQuantizer& state_count_quantizer(bool with_rotation)
{
    static const IntQuantizer units(1, 256);
    static const IntQuantizer positions(1, 512);
    return with_rotation ? units : positions;
}

} // namespace

void UnitPacketHandler::install(const PeerHost* host, UnitPacketHandler* handler)
{
    if (handler != nullptr)
        handlers()[host] = handler;
    else
        handlers().erase(host);
}

UnitPacketHandler* UnitPacketHandler::of(const PeerHost& host)
{
    const auto found = handlers().find(&host);
    return found != handlers().end() ? found->second : nullptr;
}

namespace unit_state_coding {

const IntQuantizer& unit_id()
{
    static const IntQuantizer quantizer(-1, 4094);
    return quantizer;
}

const FloatQuantizer& position()
{
    static const FloatQuantizer quantizer(-100000.0f, 100000.0f, 1.0f);
    return quantizer;
}

const RotationQuantizer& rotation()
{
    static const RotationQuantizer quantizer(26);
    return quantizer;
}

Vector3 clamped_position(const Vector3& p)
{
    const auto clamp = [](float v) { return std::isnan(v) ? v : std::clamp(v, -100000.0f, 100000.0f); };
    return {clamp(p.x), clamp(p.y), clamp(p.z)};
}

} // namespace unit_state_coding

bool UnitStatesPacket::is_full() const
{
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

void UnitStatesPacket::execute(PeerConnection& sender, TransmissionPacket&)
{
    if (UnitPacketHandler* handler = UnitPacketHandler::of(sender.host()))
        handler->unit_states(sender, *this);
}

void UnitPositionPacket::acknowledged(PeerConnection& connection, TransmissionPacket&)
{
    if (UnitPacketHandler* handler = UnitPacketHandler::of(connection.host()))
        handler->unit_positions_acknowledged(connection, *this);
}

} // namespace tvx
