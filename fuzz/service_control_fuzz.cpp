// The matchmaking service's test control protocol: lines arriving on a
// control session without a socket, between what three chat sessions (past
// their challenge; an account "ann@example.com" / "pw" with unique nick
// "ann1" exists) send, so that commands find players, rooms and held
// requests. The input is a list of records (fuzz_mm::Records): selector 0
// (low two bits) feeds the control session, 1 to 3 a chat session; bit 7
// ends the chosen session afterwards. Every finished line gets one answer
// line, "ok..." or "error...", the chat sessions hear only whole messages,
// and a control session sent an endless line is ended.
#include "fuzz/support/matchmaking_fuzz.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<plat::mm::LoopbackService> service = fuzz_mm::make_service();
    if (service->control("account ann@example.com pw Ann ann1") != "ok")
        std::abort();
    int sessions[4];
    sessions[0] = service->open_detached(plat::mm::LoopbackService::Channel::control, 0x0100007F);
    // The channel serves only after the game's key.
    if (service->feed_detached(sessions[0], std::string("secret ") + fuzz_mm::fuzz_secret + "\n") != "ok\n")
        std::abort();
    for (int i = 1; i < 4; ++i)
        sessions[i] = fuzz_mm::titled_chat_session(*service, 0x0100007Fu + (std::uint32_t(i) << 24));

    std::size_t pending = 0; // bytes of the control session's unfinished line
    fuzz_mm::Records records{data, size};
    std::uint8_t selector = 0;
    std::string_view bytes;
    while (records.next(selector, bytes)) {
        const int session = sessions[selector & 3];
        const bool was_open = service->detached_open(session);
        const std::string written = service->feed_detached(session, bytes);
        if ((selector & 3) != 0) {
            fuzz_mm::check_whole_messages(written);
        } else if (was_open) {
            const std::size_t last = bytes.rfind('\n');
            pending = last == std::string_view::npos ? pending + bytes.size() : bytes.size() - last - 1;
            if (pending > 4096) {
                // The endless line ends the session, answers and all.
                if (service->detached_open(session) || !written.empty())
                    std::abort();
                continue;
            }
            const std::size_t lines = std::size_t(std::count(bytes.begin(), bytes.end(), '\n'));
            if (std::size_t(std::count(written.begin(), written.end(), '\n')) != lines ||
                (!written.empty() && written.back() != '\n'))
                std::abort();
            for (std::size_t at = 0; at < written.size(); at = written.find('\n', at) + 1) {
                if (written.compare(at, 2, "ok") != 0 && written.compare(at, 5, "error") != 0)
                    std::abort();
            }
        } else if (!written.empty()) {
            std::abort();
        }
        if ((selector & 0x80) != 0)
            service->close_detached(session);
    }
    for (const int session : sessions)
        service->close_detached(session);
    if (service->control("sessions") != "ok 0" || service->control("clients") != "ok 0")
        std::abort();
    return 0;
}
