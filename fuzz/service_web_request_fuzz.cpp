// An HTTP request to the matchmaking service's password-reminder pages,
// arriving in pieces (the first byte chooses their size) on a session
// without a socket. The service answers at most once, with a whole reply
// whose Content-Length is its body's, and ends the session with it; a
// request it never finishes reading is ended by the connection.
#include "fuzz/support/matchmaking_fuzz.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::unique_ptr<plat::mm::LoopbackService> service = fuzz_mm::make_service();
    const int session = service->open_detached(plat::mm::LoopbackService::Channel::web, 0x0100007F);
    const std::size_t piece = std::size_t(data[0]) + 1;
    std::string reply;
    for (std::size_t at = 1; at < size; at += piece) {
        const bool was_open = service->detached_open(session);
        const std::string written = service->feed_detached(
            session, std::string_view(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at)));
        if (!written.empty() && (!was_open || !reply.empty()))
            std::abort(); // one reply, and only while the session was open
        reply += written;
        if (!reply.empty() && service->detached_open(session))
            std::abort(); // the reply ends the session
    }
    if (!reply.empty()) {
        const std::size_t head_end = reply.find("\r\n\r\n");
        const std::string length_name = "\r\nContent-Length: ";
        const std::size_t length_at = reply.find(length_name);
        if (reply.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos ||
            length_at == std::string::npos || length_at > head_end)
            std::abort();
        const std::size_t length = std::strtoul(reply.c_str() + length_at + length_name.size(), nullptr, 10);
        if (reply.size() - head_end - 4 != length)
            std::abort();
    }
    service->close_detached(session);
    if (service->detached_open(session))
        std::abort();
    return 0;
}
