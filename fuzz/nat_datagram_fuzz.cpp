// A NAT negotiation datagram (FD FC) from the service, a peer or a stranger:
// the decoder refuses anything but a well-formed datagram of its kind's
// size, what decodes encodes back to the same bytes, the service's broker
// and a negotiation under way take it without leaving their limits.
#include "platform/matchmaking/game_datagrams.h"
#include "platform/matchmaking/game_socket_clients.h"
#include "platform/matchmaking/service/master_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    plat::mm::NatDatagram datagram;
    std::string error;
    if (plat::mm::decode_nat(data, size, datagram, error)) {
        const std::string again = plat::mm::encode_nat(datagram);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
            std::abort();
    } else if (error.empty()) {
        std::abort();
    }

    plat::mm::MasterList list;
    list.take_datagram(data, size, {0x0100007F, 4000}, 0.0);
    list.take_datagram(data, size, {0x0200007F, 4001}, 1.0);
    list.expire(100.0);
    if (list.negotiations() != 0)
        std::abort();

    int finished = 0;
    plat::mm::NatNegotiator negotiator(
        0x0300007F, 5000, [](std::uint32_t, std::uint16_t, const std::string&) {}, [] { return 0.0; });
    negotiator.begin(
        datagram.cookie, 0, [](int, int) {},
        [&finished](int, std::uint32_t, std::uint16_t, int) { ++finished; }, 7);
    negotiator.take_datagram(data, size, 0x0300007F, 5000);
    negotiator.take_datagram(data, size, datagram.address, datagram.port);
    if (finished > 1 || negotiator.under_way() + static_cast<std::size_t>(finished) != 1)
        std::abort();
    return 0;
}
