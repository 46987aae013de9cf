// The packet table of one session: for every packet type, what makes the
// empty packet a received one is read into, and who handles the packet once
// it arrived or once the peer acknowledged it.
//
// Types without a maker here are made by Packet::create: their layouts read
// alike in every session. Types whose layout depends on the session (remote
// calls, statistics blocks) get a maker that binds the packet to it. A type
// without a handler acts by itself (the transport's own packets) or, like
// the game's unit packets, changes nothing. Whoever handles a type
// registers for it with the session it serves and takes its handlers back
// when it goes; a handler is told the session and the connection, so that
// nothing needs to know "the session being received" from elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace tvx {

class Network;
class Packet;
class PeerConnection;
class TransmissionPacket;

class PacketDispatch
{
  public:
    // connection: the sender of a received packet (the loopback sender for
    // one this peer sent itself), or the connection that sent an
    // acknowledged one.
    using Handler = std::function<void(Network& session, PeerConnection& connection, Packet& packet,
                                       TransmissionPacket& record)>;
    using Maker = std::function<Packet*()>;

    // Ids above 255 are ignored; an empty function removes the entry. A
    // handler may name its owner, which takes back all of its handlers at
    // once with forget (a later registration of the type replaces it, and
    // the owner then has nothing of that type to take back).
    void set_maker(std::uint32_t type_id, Maker maker);
    void on_received(std::uint32_t type_id, Handler handler, const void* owner = nullptr);
    void on_acknowledged(std::uint32_t type_id, Handler handler, const void* owner = nullptr);
    // Removes the handlers the owner registered and still holds (a null
    // owner removes nothing).
    void forget(const void* owner);

    // A new packet from the type's maker; null when the type has none here.
    Packet* make(std::uint32_t type_id) const;
    // The handlers of the type (empty functions when none).
    Handler received(std::uint32_t type_id) const;
    Handler acknowledged(std::uint32_t type_id) const;

  private:
    struct Entry
    {
        Maker maker;
        Handler received;
        Handler acknowledged;
        const void* received_owner = nullptr;
        const void* acknowledged_owner = nullptr;
    };
    std::array<Entry, 256> entries_;
};

} // namespace tvx
