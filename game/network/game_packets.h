// The session's game packets with fixed layouts: spawning and removing
// networked units, client unit ids, save-game segments for a joining client
// and the acknowledgements of a transferred save and of spawned units.
//
// Positions and rotations travel as raw little-endian f32 values and must
// be finite; texts are a length byte and the bytes, so a unit type name is
// at most 255 bytes (a longer one cannot be sent). Save-game segments carry
// 1300 bytes each of a save of at most 64 MiB.
//
// What these packets do when they arrive belongs to the networked units
// and the save transfer, which handle their types in the session's packet
// table; without them they change nothing.
#pragma once

#include "network/packet.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

// The shared layout of the three spawn packets: type name, position (3 raw
// f32), rotation (x, y, z, w raw f32) and the u16 unit id.
class SpawnUnitPacket : public Packet
{
  public:
    SpawnUnitPacket() = default;
    SpawnUnitPacket(std::string type_name_, const Vector3& position_, const GQuat& rotation_,
                    std::uint16_t id_)
        : type_name(std::move(type_name_)), position(position_), rotation(rotation_), id(id_)
    {}

    std::uint32_t type_id() const override { return 7; }
    std::uint32_t delivery_class() const override { return ordered; }
    void write(ByteCursor& cursor) const override;
    void read(ByteCursor& cursor) override;
    void debug_name(std::ostream& out) const override { out << "[SpawnUnitPacket " << id << "]"; }

    std::string type_name;
    Vector3 position{};
    GQuat rotation{};
    std::uint16_t id = 0;
};

class ClientSpawnUnitPacket : public SpawnUnitPacket
{
  public:
    using SpawnUnitPacket::SpawnUnitPacket;
    std::uint32_t type_id() const override { return 10; }
    void debug_name(std::ostream& out) const override { out << "[ClientSpawnUnitPacket " << id << "]"; }
};

class SpawnUnitOnClientPacket : public SpawnUnitPacket
{
  public:
    using SpawnUnitPacket::SpawnUnitPacket;
    std::uint32_t type_id() const override { return 21; }
    void debug_name(std::ostream& out) const override { out << "[SpawnUnitOnClientPacket " << id << "]"; }
};

class UnspawnUnitPacket : public SimplePacket<8, std::uint16_t, Packet::ordered>
{
  public:
    using SimplePacket::SimplePacket;
    void debug_name(std::ostream& out) const override { out << "[UnspawnUnitPacket " << value << "]"; }
};

class ClientUnspawnUnitPacket : public SimplePacket<20, std::uint16_t, Packet::ordered>
{
  public:
    using SimplePacket::SimplePacket;
    void debug_name(std::ostream& out) const override { out << "[ClientUnspawnUnitPacket " << value << "]"; }
};

class AssignClientUnitIdPacket : public Packet
{
  public:
    AssignClientUnitIdPacket() = default;
    AssignClientUnitIdPacket(std::uint16_t temporary_id_, std::uint16_t id_)
        : temporary_id(temporary_id_), id(id_)
    {}
    std::uint32_t type_id() const override { return 11; }
    std::uint32_t delivery_class() const override { return ordered; }
    void write(ByteCursor& cursor) const override;
    void read(ByteCursor& cursor) override;
    void debug_name(std::ostream& out) const override
    {
        out << "[AssignClientUnitPacket " << temporary_id << " " << id << "]";
    }

    std::uint16_t temporary_id = 0;
    std::uint16_t id = 0;
};

class SaveGameSegmentPacket : public Packet
{
  public:
    static constexpr std::uint32_t segment_size = 1300;
    // The largest save a joining client takes.
    static constexpr std::uint32_t largest_total = 64u << 20;

    SaveGameSegmentPacket() = default;
    // Copies segment `index` of the save's bytes (total of them).
    SaveGameSegmentPacket(std::uint16_t transfer_id_, std::uint16_t index_, const std::uint8_t* save,
                          std::uint32_t total_);

    std::uint32_t type_id() const override { return 19; }
    std::uint32_t delivery_class() const override { return ordered; }
    void write(ByteCursor& cursor) const override;
    // Throws tvx::UnpackError for a total past the largest save or an index
    // beyond it.
    void read(ByteCursor& cursor) override;
    void debug_name(std::ostream& out) const override;
    // Bytes segment `index` of a save of `total` bytes holds (0 past its end).
    static std::uint32_t segment_length(std::uint32_t total, std::uint32_t index);

    std::uint16_t transfer_id = 0;
    std::uint16_t index = 0;
    std::uint32_t total = 0;
    std::vector<std::uint8_t> bytes;
};

class SaveGameReceivedPacket : public EmptyPacket<24, Packet::reliable, true>
{
  public:
    void debug_name(std::ostream& out) const override { out << "[SaveGameReceivedPacket]"; }
};

class UnitSpawnedPacket : public Packet
{
  public:
    UnitSpawnedPacket() = default;
    explicit UnitSpawnedPacket(std::uint32_t id_) : id(id_) {}
    std::uint32_t type_id() const override { return 25; }
    std::uint32_t delivery_class() const override { return reliable; }
    void write(ByteCursor& cursor) const override { cursor.put_u32(id); }
    void read(ByteCursor& cursor) override { id = cursor.take_u32(); }
    void debug_name(std::ostream& out) const override { out << "[UnitSpawnedPacket]"; }

    std::uint32_t id = 0;
};

} // namespace tvx
