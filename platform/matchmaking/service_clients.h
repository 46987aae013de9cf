// The chat client and the presence (account) connection of the matchmaking
// layer, each over its own session with the service.
//
// Both follow the session's rules: every request ends exactly once through
// its handler, also when the service drops the session or the caller
// disconnects, and handlers run only inside think() / process(). Strings
// from the service are cut to the sizes in service_protocol.h.
#pragma once

#include "platform/matchmaking/service_connection.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat::mm {

// Failure kinds of a connect.
enum ConnectFailure : int
{
    connect_disconnected = 0,
    connect_nick_error = 1,
    connect_login_failed = 2,
};

class ChatClient
{
  public:
    // kind 1 to 7, the nick refused and the service's suggestions.
    using NickErrorHandler =
        std::function<void(int kind, const std::string& nick, const std::vector<std::string>& suggestions)>;
    // ok, and when not, the failure kind.
    using ConnectHandler = std::function<void(bool ok, int failure)>;
    using ChangeNickHandler =
        std::function<void(bool ok, const std::string& old_nick, const std::string& new_nick)>;

    explicit ChatClient(ServiceEndpoint endpoint);

    void connect(const std::string& nick, NickErrorHandler nick_error, ConnectHandler done);
    // A new nick for the connect under way (after a nick error).
    void retry_nick(const std::string& nick);
    // The password is wiped once it is framed for the TLS stream.
    void connect_login(int namespace_id, const std::string& email, const std::string& profile_nick,
                       const std::string& unique_nick, std::string password, NickErrorHandler nick_error,
                       ConnectHandler done);
    void disconnect();
    bool connected() const { return connected_; }
    const std::string& nick() const { return nick_; }
    void change_nick(const std::string& nick, ChangeNickHandler done);

    void think();
    void shutdown() { disconnect(); }

    // The service ended the session after a connect.
    std::function<void(const std::string& reason)> on_disconnected;

  private:
    void start(std::uint8_t kind, std::vector<std::string> fields, NickErrorHandler nick_error,
               ConnectHandler done);

    ServiceConnection session_;
    std::uint32_t connect_request_ = 0;
    bool connected_ = false;
    std::string nick_;
};

class PresenceClient
{
  public:
    // (nick, unique nick or none)
    using NickList = std::vector<std::pair<std::string, std::optional<std::string>>>;

    static constexpr int result_ok = 0;
    static constexpr int result_network = 3;

    explicit PresenceClient(ServiceEndpoint endpoint);

    // result_network at once, and no callback, when the request cannot be
    // sent; otherwise result_ok.
    int is_valid_email(const std::string& email, std::function<void(int result, bool valid)> done);
    void user_nicks(const std::string& email, std::string password,
                    std::function<void(int result, const NickList& nicks)> done);
    // Matches are opaque account tokens, never addresses.
    void profile_search(const std::string& nick,
                        std::function<void(int result, const std::vector<std::string>& tokens)> done);
    void new_user(const std::string& nick, const std::string& unique_nick, const std::string& email,
                  std::string password, std::function<void(int code)> done);
    void suggest_unique_nicks(const std::string& nick,
                              std::function<void(int result, const std::vector<std::string>& nicks)> done);

    void process();
    void destroy() { session_.close(); }

  private:
    ServiceConnection session_;
};

} // namespace plat::mm
