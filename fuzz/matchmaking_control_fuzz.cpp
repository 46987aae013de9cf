// Lines of the matchmaking service's control channel: whatever a line
// holds, the service answers it with one line that starts "ok" or "error"
// and keeps serving.
#include "platform/matchmaking/service/loopback_service.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

plat::mm::LoopbackService& fuzz_service()
{
    static const std::unique_ptr<plat::mm::LoopbackService> service = [] {
        plat::mm::ServiceOptions options;
        options.secret = "Qx7pLm";
        options.hash_iterations = 1; // accounts are made by the thousand here
        return std::make_unique<plat::mm::LoopbackService>(options);
    }();
    return *service;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The channel closes connections whose line grows past 4096 bytes.
    if (size > 4096)
        return 0;
    plat::mm::LoopbackService& service = fuzz_service();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // Load-test commands are not what this target is about.
        if (line.rfind("add_games", 0) != 0) {
            const std::string answer = service.control(line);
            if (answer.rfind("ok", 0) != 0 && answer.rfind("error", 0) != 0)
                std::abort();
            if (answer.find('\n') != std::string::npos)
                std::abort();
        }
        start = end + 1;
    }
    service.step(0);
    return 0;
}
