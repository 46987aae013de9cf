#pragma once
// What the matchmaking service fuzz targets share: a service without
// sockets, a chat session past its challenge, and a check that bytes the
// service wrote are whole messages.

#include "fuzz/support/fuzz_records.h"
#include "platform/matchmaking/service/loopback_service.h"
#include "platform/matchmaking/service_message.h"
#include "platform/matchmaking/service_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace fuzz_mm {

inline constexpr const char* fuzz_secret = "Qx7pLm";
inline constexpr const char* fuzz_game = "vornsheld";

// A fresh service that opens no sockets: accounts in memory, one-round
// password hashes, a clock standing still.
inline std::unique_ptr<plat::mm::LoopbackService> make_service()
{
    plat::mm::ServiceOptions options;
    options.listen = false;
    options.secret = fuzz_secret;
    options.game_name = fuzz_game;
    options.hash_iterations = 1;
    options.clock = [] { return 100.0; };
    return std::make_unique<plat::mm::LoopbackService>(options);
}

// The bytes are whole messages as the framing allows: never a broken one,
// nothing left over. Answers how many there were.
inline std::size_t check_whole_messages(const std::string& bytes)
{
    plat::mm::MessageDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    plat::mm::ServiceMessage message;
    std::size_t count = 0;
    plat::mm::DecodeStatus status;
    while ((status = decoder.next(message)) == plat::mm::DecodeStatus::message)
        ++count;
    if (status == plat::mm::DecodeStatus::bad || decoder.buffered() != 0)
        std::abort();
    return count;
}

// A detached chat session that has answered its challenge: the first as a
// game does (so that the title check runs once per process), the rest
// opened so, sparing each input the HMACs.
inline int titled_chat_session(plat::mm::LoopbackService& service, std::uint32_t peer_address)
{
    static bool checked = false;
    if (checked)
        return service.open_detached(plat::mm::LoopbackService::Channel::chat, peer_address, true);
    checked = true;
    const int session = service.open_detached(plat::mm::LoopbackService::Channel::chat, peer_address);
    const std::string greeting = service.feed_detached(session, {});
    plat::mm::MessageDecoder decoder;
    decoder.feed(greeting.data(), greeting.size());
    plat::mm::ServiceMessage challenge;
    if (decoder.next(challenge) != plat::mm::DecodeStatus::message ||
        challenge.kind != plat::mm::msg_challenge || challenge.fields.size() != 1)
        std::abort();
    plat::mm::ServiceMessage title;
    title.kind = plat::mm::msg_title;
    title.fields = {fuzz_game, plat::mm::challenge_response(fuzz_secret, challenge.fields[0])};
    if (!service.feed_detached(session, plat::mm::encode_message(title)).empty() ||
        !service.detached_open(session))
        std::abort();
    return session;
}

} // namespace fuzz_mm
