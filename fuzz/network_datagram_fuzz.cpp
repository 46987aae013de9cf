// Whole datagrams fed to a network session: whatever peers send, the session
// keeps running, opens connections only within its limits and never reads
// outside what arrived. The first byte chooses the session's role; the rest
// is a list of datagrams, each a u16 length (little-endian), a sender (one
// byte: which of four addresses, the first being the role's peer) and the
// bytes. A frame step follows every datagram.
#include "fuzz/support/network_fuzz_datagrams.h"
#include "network/network.h"
#include "utility/deferred_release_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    float time = 0.0f;
    {
        tvx::Network session([&time] { return time; },
                             [] { return std::make_unique<fuzz_support::SilentEndpoint>(); });
        session.socket().bind(4000);
        const auto& peers = fuzz_support::fuzz_peers;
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
        fuzz_support::queue_fuzz_datagrams(session, data, size, 1, [&] {
            time += 0.25f;
            session.update();
            tvx::DeferredReleaseList::release_all();
            if (session.connections().size() > tvx::Network::connection_limit + 2)
                std::abort();
        });
    }
    tvx::DeferredReleaseList::release_all();
    return 0;
}
