// Datagrams arriving on the matchmaking service's UDP port from four
// senders, taken without a socket: availability probes, host heartbeats and
// NAT negotiation datagrams. The input is a list of records
// (fuzz_mm::Records): the selector's low two bits choose the sender, bits 2
// and 3 the probe's answer set first (1, 2, 3 or silent), bit 7 lets a
// chat session that lists games hear the news. A probe is answered once,
// to its sender, with "pelm-mm available " and the digit set, or not at
// all when silent; other text gets no answer; what the list answers stays
// within a datagram's size; the listing hears only whole messages.
#include "fuzz/support/matchmaking_fuzz.h"

#include "platform/matchmaking/game_datagrams.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const settings[4] = {"availability 1", "availability 2", "availability 3",
                                            "availability silent"};
    static const plat::mm::UdpSource senders[4] = {
        {0x0200000A, 4000}, {0x0300000A, 4000}, {0x0200000A, 4001}, {0x0100007F, 6500}};
    std::unique_ptr<plat::mm::LoopbackService> service = fuzz_mm::make_service();
    const int listing = fuzz_mm::titled_chat_session(*service, 0x0100007F);
    plat::mm::ServiceMessage list;
    list.kind = plat::mm::msg_list_games;
    list.request = 5;
    list.fields = {"", "hostname", "mapname"};
    fuzz_mm::check_whole_messages(service->feed_detached(listing, plat::mm::encode_message(list)));

    fuzz_mm::Records records{data, size};
    std::uint8_t selector = 0;
    std::string_view bytes;
    while (records.next(selector, bytes)) {
        const int setting = (selector >> 2) & 3;
        if (service->control(settings[setting]) != "ok")
            std::abort();
        const plat::mm::UdpSource& sender = senders[selector & 3];
        const auto* datagram = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const std::vector<plat::mm::UdpReply> replies = service->take_probe(datagram, bytes.size(), sender);
        const bool service_datagram = bytes.size() >= 2 && ((datagram[0] == 0xFE && datagram[1] == 0xFD) ||
                                                            (datagram[0] == 0xFD && datagram[1] == 0xFC));
        if (service_datagram) {
            for (const plat::mm::UdpReply& reply : replies) {
                if (reply.bytes.empty() || reply.bytes.size() > plat::mm::max_report_size)
                    std::abort();
            }
        } else if (bytes.substr(0, plat::mm::probe_prefix.size()) == plat::mm::probe_prefix && setting != 3) {
            if (replies.size() != 1 || !(replies[0].to == sender) ||
                replies[0].bytes != std::string(plat::mm::answer_prefix) + char('1' + setting))
                std::abort();
        } else if (!replies.empty()) {
            std::abort();
        }
        if ((selector & 0x80) != 0)
            fuzz_mm::check_whole_messages(service->feed_detached(listing, {}));
    }
    fuzz_mm::check_whole_messages(service->feed_detached(listing, {}));
    service->close_detached(listing);
    return 0;
}
