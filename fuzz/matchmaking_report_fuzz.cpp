// A reporting datagram (FE FD) from a host or from someone claiming to be
// the service: the decoder keeps within what arrived and its limits, what
// decodes encodes back to the same fields, the service's list takes it as a
// heartbeat within its caps, and the host's reporting reads it as an answer
// of the service.
#include "platform/matchmaking/game_datagrams.h"
#include "platform/matchmaking/game_socket_clients.h"
#include "platform/matchmaking/service/master_list.h"
#include "platform/matchmaking/service_protocol.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    plat::mm::ReportDatagram datagram;
    std::string error;
    if (plat::mm::decode_report(data, size, datagram, error)) {
        if (datagram.fields.size() > plat::mm::max_report_fields)
            std::abort();
        for (const std::string& field : datagram.fields) {
            if (field.size() > plat::mm::max_report_field_size)
                std::abort();
        }
        const std::string again = plat::mm::encode_report(datagram);
        plat::mm::ReportDatagram copy;
        if (!plat::mm::decode_report(reinterpret_cast<const std::uint8_t*>(again.data()), again.size(), copy,
                                     error) ||
            copy.fields != datagram.fields || copy.kind != datagram.kind)
            std::abort();
    } else if (error.empty()) {
        std::abort();
    }

    plat::mm::MasterList list;
    const plat::mm::UdpSource host{0x0100007F, 4000};
    list.take_datagram(data, size, host, 0.0);
    for (const auto& game : list.list("", {"hostname", "mapname"})) {
        if (game.size() != plat::mm::listed_game_fixed_fields + 2)
            std::abort();
    }
    if (const auto& games = list.games();
        !games.empty() && games.begin()->second.keys.size() > plat::mm::MasterList::max_keys)
        std::abort();

    plat::mm::ReportingQuestions questions;
    questions.public_address = [](std::uint32_t, std::uint16_t) {};
    questions.error = [](int, const std::string&) {};
    questions.nat_request = [](std::uint32_t) {};
    plat::mm::ServerReporting reporting(
        0x0300007F, 5000, [](std::uint32_t, std::uint16_t, const std::string&) {}, [] { return 0.0; },
        questions);
    reporting.take_datagram(data, size, 0x0300007F, 5000);
    return 0;
}
