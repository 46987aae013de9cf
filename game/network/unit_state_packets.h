// The bit-stream packets that keep the networked units' positions, bodies
// and statistics blocks in step.
//
// What these packets do when they arrive belongs to the networked units,
// which handle their types in the session's packet table; without them they
// change nothing.
//
// UnitPacket (12) and UnitPositionPacket (18) are one bit stream each: a
// raw f32 send time, then the entry count and per entry the network unit id
// (12 bits, -1 .. 4094), the position (18 bits a component, -100000 ..
// 100000 in steps of 1) and, for UnitPacket, the rotation (26 bits). A send
// time that is not finite is refused.
#pragma once

#include "network/packet.h"
#include "network/rpc_param_definition.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "serialization/bit_packer.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <vector>

namespace tvx {

class RPCDefinitions;

// The quantizers of the state packets.
namespace unit_state_coding {
const IntQuantizer& unit_id();
const FloatQuantizer& position();
const RotationQuantizer& rotation();
const IntQuantizer& body_index();
const FloatQuantizer& linear_velocity();
const FloatQuantizer& angular_velocity();
// Clamped to the position range first.
Vector3 clamped_position(const Vector3& p);
} // namespace unit_state_coding

// The common part of UnitPacket and UnitPositionPacket.
class UnitStatesPacket : public Packet
{
  public:
    struct Entry
    {
        std::uint32_t id = 0;
        Vector3 position;
        GQuat rotation;
    };
    static constexpr std::size_t largest_count = 256;

    void write(ByteCursor& cursor) const override;
    void read(ByteCursor& cursor) override;
    bool with_rotation() const { return type_id() == 12; }
    std::int32_t entry_bits() const { return with_rotation() ? 92 : 66; }
    std::int32_t count_bits() const { return with_rotation() ? 8 : 9; }
    // Full at 256 entries or past 11000 estimated bits.
    bool is_full() const;

    float send_time = 0.0f;
    std::vector<Entry> entries;
};

class UnitPacket : public UnitStatesPacket
{
  public:
    std::uint32_t type_id() const override { return 12; }
    void debug_name(std::ostream& out) const override { out << "[UnitPacket]"; }
};

class UnitPositionPacket : public UnitStatesPacket
{
  public:
    std::uint32_t type_id() const override { return 18; }
    bool wants_acknowledgement() const override { return true; }
    void debug_name(std::ostream& out) const override { out << "[UnitPositionPacket]"; }
};

class BodyPacket : public Packet
{
  public:
    struct BodyState
    {
        std::uint32_t index = 0;
        Vector3 position;
        GQuat rotation;
        Vector3 linear_velocity;
        Vector3 angular_velocity;
    };
    struct UnitEntry
    {
        std::uint32_t id = 0;
        std::vector<BodyState> states;
    };
    static constexpr std::size_t largest_entries = 64;
    static constexpr std::size_t largest_states = 16;

    std::uint32_t type_id() const override { return 9; }
    void write(ByteCursor& cursor) const override;
    void read(ByteCursor& cursor) override;
    void debug_name(std::ostream& out) const override { out << "[BodyPacket]"; }

    // Appends a state of the current unit: a new entry when the unit
    // changes or its entry holds 16 states already.
    void add_body_state(std::uint32_t index, const Vector3& position, const GQuat& rotation,
                        const Vector3& linear_velocity, const Vector3& angular_velocity);
    // 64 entries, or more than 11000 bits.
    bool is_full() const { return entries.size() >= largest_entries || bit_count > 11000; }
    std::int32_t size_estimate() const { return bit_count / 8; }

    std::vector<UnitEntry> entries;
    std::uint32_t current_unit_id = 0;
    std::int32_t bit_count = 6;
};

// ClientStatsblockPacket (13) and ServerStatsblockPacket (14): the values of
// one statistics block of a networked unit. The payload is the u8 index of
// the block's layout among the session's statistics-block layouts, then one
// bit stream: the unit reference and the layout's variables in order.
//
// The sending side encodes the stream when it builds the packet, so that
// packets built in later rounds compare equal while the values stay the
// same. A received packet is made by the receiving session, read against its
// layouts (a layout index past them is refused with tvx::UnpackError; a
// packet made without layouts has none) and keeps its stream; the values
// are decoded when it is handled.
class StatsblockPacket : public Packet
{
  public:
    StatsblockPacket() = default;
    explicit StatsblockPacket(const RPCDefinitions& receiving_layouts) : layouts(&receiving_layouts) {}
    // `stream` holds the unit reference and the values, `bits` long.
    StatsblockPacket(script::ScriptValue unit_, script::idstring block_name_, std::uint32_t definition_index_,
                     std::uint32_t epoch_, std::vector<std::uint8_t> stream_)
        : unit(std::move(unit_)), block_name(block_name_), definition_index(definition_index_), epoch(epoch_),
          stream(std::move(stream_))
    {}

    bool wants_acknowledgement() const override { return true; }
    void write(ByteCursor& cursor) const override;
    void read(ByteCursor& cursor) override;
    // False once the unit is gone.
    bool still_to_send() const override { return unit.is_void() || unit.to_boolean(); }

    // Sending side: the unit's script value.
    script::ScriptValue unit;
    script::idstring block_name;
    std::uint32_t definition_index = 0;
    std::uint32_t epoch = 0;
    // Receiving side: the session's layouts it is read against (null: none)
    // and the unit the stream names.
    const RPCDefinitions* layouts = nullptr;
    RPCUnitReference reference;
    // The bit stream: the unit reference, then the values.
    std::vector<std::uint8_t> stream;
};

class ClientStatsblockPacket : public StatsblockPacket
{
  public:
    using StatsblockPacket::StatsblockPacket;
    std::uint32_t type_id() const override { return 13; }
    void debug_name(std::ostream& out) const override
    {
        out << "[ClientStatsblockPacket " << block_name.str() << "]";
    }
};

class ServerStatsblockPacket : public StatsblockPacket
{
  public:
    using StatsblockPacket::StatsblockPacket;
    std::uint32_t type_id() const override { return 14; }
    void debug_name(std::ostream& out) const override
    {
        out << "[ServerStatsblockPacket " << block_name.str() << "]";
    }
};

} // namespace tvx
