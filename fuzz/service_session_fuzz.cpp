// What clients send the matchmaking service over their TLS sessions, fed to
// a service without sockets: three chat sessions that answered their
// challenge and one that has not, an account ("ann@example.com", password
// "pw", nick "Ann", unique nick "ann1"), a group room (7) and two hosted
// games. The input is a list of records (fuzz_mm::Records): the selector's
// low two bits choose the session, bit 7 ends it afterwards as a lost
// connection would, and the bytes are what arrived on its stream. Whatever
// arrives, the service writes only whole messages, and once every session
// ended none is left and nobody counts as connected.
#include "fuzz/support/matchmaking_fuzz.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<plat::mm::LoopbackService> service = fuzz_mm::make_service();
    if (service->control("account ann@example.com pw Ann ann1") != "ok" ||
        service->control("group 7 Lobby") != "ok" || service->control("add_games 2") != "ok 2")
        std::abort();
    int sessions[4];
    for (int i = 0; i < 3; ++i)
        sessions[i] = fuzz_mm::titled_chat_session(*service, 0x0100007Fu + (std::uint32_t(i) << 24));
    sessions[3] = service->open_detached(plat::mm::LoopbackService::Channel::chat, 0x0500007F);
    fuzz_mm::check_whole_messages(service->feed_detached(sessions[3], {}));

    fuzz_mm::Records records{data, size};
    std::uint8_t selector = 0;
    std::string_view bytes;
    while (records.next(selector, bytes)) {
        const int session = sessions[selector & 3];
        fuzz_mm::check_whole_messages(service->feed_detached(session, bytes));
        if ((selector & 0x80) != 0)
            service->close_detached(session);
    }
    // What the others heard meanwhile.
    for (const int session : sessions)
        fuzz_mm::check_whole_messages(service->feed_detached(session, {}));
    for (const int session : sessions)
        service->close_detached(session);
    if (service->control("sessions") != "ok 0" || service->control("clients") != "ok 0")
        std::abort();
    return 0;
}
