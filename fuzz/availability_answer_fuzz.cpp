// A datagram from the matchmaking service's probe port read as the answer
// to the availability probe: an availability (1 to 3) only for exactly
// "pelm-mm available " and that digit, otherwise still waiting. The same
// bytes as a game's name in a probe to the service (its answer set by the
// first byte) get an answer that reads back as that availability.
#include "fuzz/support/matchmaking_fuzz.h"

#include "platform/matchmaking/availability.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const int answer = plat::mm::read_availability_answer(datagram);
    if (answer < plat::mm::availability_waiting || answer > plat::mm::availability_temporarily_unavailable)
        std::abort();
    if (answer != plat::mm::availability_waiting &&
        datagram != std::string(plat::mm::answer_prefix) + char('0' + answer))
        std::abort();

    static plat::mm::LoopbackService* const service = fuzz_mm::make_service().release();
    const int set = size > 0 ? 1 + data[0] % 3 : 1;
    if (service->control("availability " + std::to_string(set)) != "ok")
        std::abort();
    const std::string probe = std::string(plat::mm::probe_prefix) + std::string(datagram);
    const plat::mm::UdpSource sender{0x0100007F, 6500};
    const std::vector<plat::mm::UdpReply> replies =
        service->take_probe(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size(), sender);
    if (replies.size() != 1 || plat::mm::read_availability_answer(replies[0].bytes) != set)
        std::abort();
    return 0;
}
