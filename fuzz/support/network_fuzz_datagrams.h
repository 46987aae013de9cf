#pragma once
// What the network fuzz targets share: a socket that sends nothing anywhere
// and never has anything waiting, and the input's list of datagrams queued
// on a session one at a time.

#include "network/network.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace fuzz_support {

class SilentEndpoint final : public plat::DatagramEndpoint
{
  public:
    bool bind(const plat::Ipv4Endpoint&, std::string&) override { return true; }
    plat::DatagramResult send_to(const plat::Ipv4Endpoint&, const void*, std::size_t size) override
    {
        plat::DatagramResult result;
        result.status = plat::DatagramStatus::done;
        result.size = size;
        return result;
    }
    plat::DatagramResult receive(void*, std::size_t) override
    {
        plat::DatagramResult result;
        result.status = plat::DatagramStatus::would_block;
        return result;
    }
};

// The senders the inputs choose from: the role's peer, a stranger, a
// broadcast address and this machine.
inline const tvx::PeerAddress fuzz_peers[4] = {
    tvx::PeerAddress::ipv4(10, 0, 0, 2, 4001), tvx::PeerAddress::ipv4(10, 0, 0, 3, 4001),
    tvx::PeerAddress::ipv4(10, 0, 0, 255, 4001), tvx::PeerAddress::ipv4(127, 0, 0, 1, 4001)};

// The input from `at` on is a list of datagrams, each a u16 length
// (little-endian, cut to what is left), a sender (one byte: which of the
// four `fuzz_peers`) and the bytes. Each is queued on the session's socket as
// the socket would have received it (exactly the bytes that arrived, and
// the zero the socket adds), then `step` runs.
template <class Step>
void queue_fuzz_datagrams(tvx::Network& session, const std::uint8_t* data, std::size_t size, std::size_t at,
                          Step step)
{
    while (at + 3 <= size) {
        std::size_t length = std::size_t(data[at]) | std::size_t(data[at + 1]) << 8;
        const std::uint8_t sender = data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        auto datagram = std::make_unique<tvx::Datagram>();
        datagram->address = fuzz_peers[sender % 4];
        datagram->size = static_cast<std::uint32_t>(length);
        datagram->bytes.assign(data + at, data + at + length);
        datagram->bytes.push_back(0);
        at += length;
        session.socket().receive_queue().push_back(std::move(datagram));
        step();
    }
}

} // namespace fuzz_support
