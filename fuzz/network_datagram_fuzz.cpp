// Whole datagrams fed to a network session: whatever peers send, the session
// keeps running, opens connections only within its limits and never reads
// outside what arrived. The first byte chooses the session's role; the rest
// is a list of datagrams, each a u16 length (little-endian), a sender (one
// byte: which of four addresses, the first being the role's peer) and the
// bytes. A frame step follows every datagram.
#include "network/network.h"
#include "utility/deferred_release_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A socket that sends nothing anywhere and never has anything waiting.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    float time = 0.0f;
    {
        tvx::Network session([&time] { return time; }, [] { return std::make_unique<SilentEndpoint>(); });
        session.socket().bind(4000);
        const tvx::PeerAddress peers[4] = {
            tvx::PeerAddress::ipv4(10, 0, 0, 2, 4001), tvx::PeerAddress::ipv4(10, 0, 0, 3, 4001),
            tvx::PeerAddress::ipv4(10, 0, 0, 255, 4001), tvx::PeerAddress::ipv4(127, 0, 0, 1, 4001)};
        switch (data[0] % 3) {
        case 1:
            session.set_server();
            session.add_client(peers[0]);
            break;
        case 2:
            session.set_client(peers[0]);
            break;
        default:
            break;
        }
        std::size_t at = 1;
        while (at + 3 <= size) {
            std::size_t length = std::size_t(data[at]) | std::size_t(data[at + 1]) << 8;
            const std::uint8_t sender = data[at + 2];
            at += 3;
            if (length > size - at)
                length = size - at;
            auto datagram = std::make_unique<tvx::Datagram>();
            datagram->address = peers[sender % 4];
            datagram->size = static_cast<std::uint32_t>(length);
            // Exactly the bytes that arrived, and the zero the socket adds.
            datagram->bytes.assign(data + at, data + at + length);
            datagram->bytes.push_back(0);
            at += length;
            session.socket().receive_queue().push_back(std::move(datagram));
            time += 0.25f;
            session.update();
            tvx::DeferredReleaseList::release_all();
            if (session.connections().size() > tvx::Network::connection_limit + 2)
                std::abort();
        }
    }
    tvx::DeferredReleaseList::release_all();
    return 0;
}
