// The project's matchmaking service: a single-threaded poll loop serving,
// on one address,
//   - TLS sessions for chat login, nicks and accounts (service_protocol.h),
//   - the UDP availability probe on the same port number,
//   - the password-reminder pages over HTTPS ("password/Enc.aspx" and
//     "password/Send.aspx"),
//   - when asked for, a plain line protocol for tests on its own port
//     (control() lists the commands), on a loopback address only and only
//     for clients that first send the game's secret key.
// Accounts live in an SQLite file, so a restarted service keeps them;
// passwords are stored only as salted PBKDF2 hashes and never logged.
#pragma once

#include "platform/matchmaking/service/master_list.h"
#include "platform/matchmaking/tls_support.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::mm {

struct ServiceOptions
{
    std::string address = "127.0.0.3";
    int port = 0; // 0: an ephemeral port
    std::string database = ":memory:";
    // The game's secret key, shared by the game's copies and the service:
    // it answers the title challenge and unlocks the control channel.
    std::string secret;
    std::string game_name = "vornsheld";
    // PBKDF2-HMAC-SHA256 rounds for new hashes; older rows keep their own
    // count and are hashed again with this one at their next good login.
    int hash_iterations = 600000;
    // The control channel: closed unless asked for. It listens on the
    // service's address when that is a loopback one, else on 127.0.0.1.
    bool control_channel = false;
    // Group rooms that exist from the start (id, name).
    std::vector<std::pair<int, std::string>> groups;
    // The reminder pages' keys: at most this many are kept, each for this
    // long.
    std::size_t reminder_key_limit = 256;
    double reminder_key_seconds = 600.0;
    std::optional<Certificate> certificate; // none: a fresh self-signed one
    // Monotonic seconds for the time-outs of hosts and negotiations
    // (default: the steady clock).
    std::function<double()> clock;
    // false: no sockets and no TLS at all; only detached sessions and
    // take_probe() reach the service (fuzzing feeds it bytes that way).
    bool listen = true;
};

class LoopbackService
{
  public:
    // Throws std::runtime_error naming what could not be set up.
    explicit LoopbackService(ServiceOptions options);
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    const std::string& address() const;
    int port() const;
    int web_port() const;
    int control_port() const; // 0 when the channel is closed
    const std::string& certificate_pem() const;

    // One round of the loop: waits at most timeout_ms for traffic, then
    // serves everything that is ready.
    void step(int timeout_ms);

    // Test control, one command a line; answers "ok ..." or "error ...".
    // Over the control channel the first line must be "secret KEY" with the
    // game's secret key; anything else ends the connection.
    //   availability 1|2|3|silent      the probe's answer
    //   account EMAIL PASSWORD NICK [UNIQUE]
    //   nick_error KIND [SUGGESTION...] the next connect's nick is refused
    //   connect_failure KIND           the next connect or login fails
    //   new_user_code CODE             the next new user gets this code
    //   hold on|off                    requests wait unanswered
    //   drop all|NICK [REASON...]      ends sessions with a reason
    //   cut all                        closes sessions without a word
    //   clients / sessions / accounts / held   counts
    //   mails                          "TEMPLATE EMAIL" of each reminder sent
    //   games                          "HANDLE NAME ADDRESS:PORT" of each hosted game
    //   game_key HANDLE KEY            a key the host reported
    //   game_nat HANDLE none|ADDRESS:PORT direct|indirect
    //                                  the game's private address and reach
    //   game_ping HANDLE MS            the ping listings give the game
    //   report_error CODE [MESSAGE...] the next heartbeat is answered with it
    //   nat_failure 1|2                the next paired negotiation fails so
    //   add_games COUNT                hosts that reported once, for load tests
    //   group ID NAME...               a group room
    //   profile_infos / usages         "TYPE VALUE" / "PRODUCT VERSION" of each
    //   join_result CODE               the next join gets this result
    //   ping NICK MS                   the ping rosters give the player; the
    //                                  others in its rooms hear it measured
    //   cross_ping NICK OTHER MS       a ping between two players, for the rest
    //   utm NICK TYPE COMMAND [PARAMETERS...]   a command message in a room
    //   player_utm FROM TO COMMAND [PARAMETERS...]   one to a player
    //   global_key NICK KEY [VALUE...] a player's global key changed
    //   room_key NICK TYPE [KEY [VALUE...]]   a key in the player's room changed
    //   room_mode NICK TYPE            the mode of the player's room changed
    //   reminder_keys                  how many reminder page keys are kept
    //   hash_iterations EMAIL          the rounds of the account's hash
    std::string control(const std::string& line);

    // Sessions without a socket, for fuzzing what clients send: a detached
    // session is past its TLS handshake (a chat session has been sent its
    // challenge) and takes bytes as if they were read from its stream.
    // feed_detached() answers what the service wrote to the session since
    // it last asked; a session the service ends (a drop, a web reply, a
    // control line too long) is closed once that is handed out, and later
    // feeds answer "". close_detached() ends it as a lost connection does.
    enum class Channel
    {
        chat,
        web,
        control,
    };
    // peer_address: the client's IPv4 address, network byte order; titled:
    // a chat session that has answered its challenge already (none is sent).
    int open_detached(Channel channel, std::uint32_t peer_address, bool titled = false);
    std::string feed_detached(int session, std::string_view bytes);
    bool detached_open(int session) const;
    void close_detached(int session);

    // A datagram that arrived on the service's UDP port (an availability
    // probe, a heartbeat or a NAT negotiation datagram) and the datagrams
    // the service answers it with; none are sent.
    std::vector<UdpReply> take_probe(const std::uint8_t* bytes, std::size_t size, const UdpSource& sender);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat::mm
