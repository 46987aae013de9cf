// The matchmaking client's read loop above TLS: bytes handed to a session
// as if TLS had read them, in pieces (the first byte chooses their size),
// with a think() after each. Four requests are under way (ids 1 to 4); a
// request's answers end it when their kind is a final one (result, connect
// result) and a nick error asks again with a follow-up. Whatever arrives,
// news reaches on_news only with id 0 and never as a challenge, each
// request ends exactly once (with its final answer or a null one, once the
// session is closed at the latest), and a failed session says why once.
#include "platform/matchmaking/service_connection.h"
#include "platform/matchmaking/service_protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    plat::mm::ServiceEndpoint endpoint; // no address: a session that closes never opens again
    endpoint.secret = "Qx7pLm";
    endpoint.game_name = "vornsheld";
    endpoint.clock = [] { return 0.0; };
    plat::mm::ServiceConnection session(endpoint);
    session.open_detached();
    int dropped = 0;
    session.on_dropped = [&dropped](const std::string& reason) {
        if (reason.size() > 4096)
            std::abort();
        ++dropped;
    };
    session.on_news = [](const plat::mm::ServiceMessage& message) {
        if (message.request != 0 || message.kind == plat::mm::msg_challenge)
            std::abort();
    };
    int ended[5] = {};
    for (std::uint32_t i = 1; i <= 4; ++i) {
        const std::uint32_t id =
            session.request(std::uint8_t(plat::mm::msg_connect + i - 1), {"Ann"},
                            [&session, &ended, i](const plat::mm::ServiceMessage* reply) {
                                if (ended[i] != 0)
                                    std::abort(); // after its end a request hears nothing
                                if (reply != nullptr && reply->request != i)
                                    std::abort();
                                if (reply == nullptr || reply->kind == plat::mm::msg_result ||
                                    reply->kind == plat::mm::msg_connect_result) {
                                    ++ended[i];
                                    return true;
                                }
                                if (reply->kind == plat::mm::msg_nick_error)
                                    session.follow_up(i, plat::mm::msg_retry_nick, {"Ann2"});
                                return false;
                            });
        if (id != i)
            std::abort();
    }
    const std::size_t piece = std::size_t(data[0]) + 1;
    for (std::size_t at = 1; at < size; at += piece) {
        session.take_stream(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
        session.think();
    }
    session.close();
    session.think();
    for (int i = 1; i <= 4; ++i) {
        if (ended[i] != 1)
            std::abort();
    }
    if (dropped > 1 || session.is_open())
        std::abort();
    return 0;
}
