/*
 * Maps wire type ids to functions that make empty packets, and keeps each packet's payload in a
 * byte cache so that sizing, comparing and sending use the same bytes. To send, byte_size or
 * encoded_bytes encodes on first need; to read, create makes the object and read_counted fills it
 * and notes its size. The last part holds the reactions of the transport's own packets, which pass
 * the event on to the connection or its host.
 */
#include "network/packet.h"

#include "network/game_packets.h"
#include "network/peer_connection.h"
#include "network/unit_state_packets.h"

#include <array>
#include <sstream>

namespace tvx {
namespace {

template <class T> Packet* make()
{
    return new T();
}

std::array<Packet::Maker, 256>& makers()
{
    // The table is filled at first use, so types may register from static initialisers in other
    // files whatever their order. Ids without a maker hold null.
    static std::array<Packet::Maker, 256> table = [] {
        std::array<Packet::Maker, 256> t{};
        t[0] = &make<AcknowledgePacket>;
        t[1] = &make<ReliableIdPacket>;
        t[2] = &make<OrderedSeqnoPacket>;
        t[3] = &make<DebugStringPacket>;
        t[7] = &make<SpawnUnitPacket>;
        t[8] = &make<UnspawnUnitPacket>;
        t[9] = &make<BodyPacket>;
        t[10] = &make<ClientSpawnUnitPacket>;
        t[11] = &make<AssignClientUnitIdPacket>;
        t[12] = &make<UnitPacket>;
        t[13] = &make<ClientStatsblockPacket>;
        t[14] = &make<ServerStatsblockPacket>;
        t[15] = &make<PingPacket>;
        t[16] = &make<IAmServerPacket>;
        t[17] = &make<IAmClientPacket>;
        t[18] = &make<UnitPositionPacket>;
        t[19] = &make<SaveGameSegmentPacket>;
        t[20] = &make<ClientUnspawnUnitPacket>;
        t[21] = &make<SpawnUnitOnClientPacket>;
        t[22] = &make<WantsToSendOrderedPacket>;
        t[23] = &make<CannotReceiveOrderedPacket>;
        t[24] = &make<SaveGameReceivedPacket>;
        t[25] = &make<UnitSpawnedPacket>;
        return t;
    }();
    return table;
}

} // namespace

TransmissionPacket::TransmissionPacket(Packet* packet_) : packet(packet_) {}

void Packet::execute(PeerConnection&, TransmissionPacket&) {}
void Packet::acknowledged(PeerConnection&, TransmissionPacket&) {}
void Packet::lost(PeerConnection&, TransmissionPacket&) {}

void Packet::debug_name(std::ostream& out) const
{
    out << "[Unknown packet, type: " << type_id() << "]";
}

void Packet::encode()
{
    // The buffer is shared by all packets, so encode must not run on two threads at once, nor may
    // a type's write encode another packet.
    static std::uint8_t scratch[scratch_size];
    ByteCursor cursor(scratch, sizeof scratch);
    write(cursor);
    encoded_size_ = static_cast<std::int32_t>(cursor.used());
    // Tells a payload of no bytes from one not encoded yet; both have an empty cache.
    empty_ = encoded_size_ == 0;
    encoded_.assign(scratch, scratch + cursor.used());
}

std::int32_t Packet::byte_size()
{
    if (encoded_size_ < 0)
        encode();
    return encoded_size_;
}

const std::uint8_t* Packet::encoded_bytes()
{
    // After read_counted the size is known but no bytes are cached, so they are made here.
    if (encoded_.empty() && !empty_)
        encode();
    return encoded_.data();
}

void Packet::write_encoded(ByteCursor& cursor)
{
    const std::uint8_t* bytes = encoded_bytes();
    cursor.put(bytes, encoded_.size());
}

std::int32_t Packet::read_counted(ByteCursor& cursor)
{
    const std::size_t before = cursor.used();
    read(cursor);
    // The text "abc" counts 4 bytes: one for its length and three for the text. The type id is not
    // included.
    encoded_size_ = static_cast<std::int32_t>(cursor.used() - before);
    empty_ = encoded_size_ == 0;
    return encoded_size_;
}

// Compares payloads only; the type ids are not looked at, so packets of two types can match.
bool Packet::same_encoding(Packet& other)
{
    const std::int32_t size = byte_size();
    if (size != other.byte_size())
        return false;
    if (size == 0)
        return true;
    const std::uint8_t* mine = encoded_bytes();
    const std::uint8_t* theirs = other.encoded_bytes();
    return std::equal(mine, mine + size, theirs);
}

Packet* Packet::create(std::uint32_t type_id)
{
    if (type_id > 255)
        return nullptr;
    const Maker maker = makers()[type_id];
    return maker != nullptr ? maker() : nullptr;
}

void Packet::register_type(std::uint32_t type_id, Maker maker)
{
    if (type_id <= 255)
        makers()[type_id] = maker;
}

std::string debug_name_of(const Packet& packet)
{
    std::ostringstream out;
    packet.debug_name(out);
    return out.str();
}

void WantsToSendOrderedPacket::execute(PeerConnection& sender, TransmissionPacket&)
{
    sender.accept_ordered_channel();
}

void WantsToSendOrderedPacket::acknowledged(PeerConnection& connection, TransmissionPacket&)
{
    // The acknowledgement itself is the answer that opens the channel, so no reply packet is
    // needed.
    connection.ordered_channel_opened();
}

void IAmServerPacket::execute(PeerConnection& sender, TransmissionPacket&)
{
    sender.host().on_i_am_server(sender.address());
}

void IAmClientPacket::execute(PeerConnection& sender, TransmissionPacket&)
{
    sender.host().on_i_am_client(sender.address());
}

void CannotReceiveOrderedPacket::execute(PeerConnection& sender, TransmissionPacket&)
{
    sender.restart_ordered_channel();
}

} // namespace tvx
