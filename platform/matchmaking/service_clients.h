// The chat client and the presence (account) connection of the matchmaking
// layer, each over its own session with the service.
//
// Both follow the session's rules: every request ends exactly once through
// its handler, also when the service drops the session or the caller
// disconnects, and handlers run only inside think() / process(). Strings
// from the service are cut to the sizes in service_protocol.h.
#pragma once

#include "platform/matchmaking/service_connection.h"

#include <cstdint>
#include <functional>
#include <map>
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

// A game of a listing as the service reported it.
struct ListedGame
{
    int handle = 0; // the service's handle of the game, nonzero
    std::string name;
    std::uint32_t public_address = 0; // network byte order
    std::uint16_t public_port = 0;
    std::uint32_t private_address = 0;
    std::uint16_t private_port = 0;
    bool has_private = false;
    bool direct = false;
    int ping = 0;
    std::map<std::string, std::string> keys; // full key name -> value
};

struct RoomPlayer
{
    std::string nick;
    int flags = 0;
    int ping = -1;
};

// Room news (msg_room_event) as the chat client passes it on: false for an
// event it does not know or a ping that is not a number of milliseconds;
// otherwise the event's name and exactly its arguments, missing ones empty,
// nicks and texts cut to their sizes.
bool decode_room_news(const ServiceMessage& message, std::string& event, std::vector<std::string>& arguments);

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

    // The games at the service, with the values of `key_names`: `game` for
    // each, then `done` once (false when the listing failed). The listing
    // goes on after that: `game` for each game that comes or changes and
    // `gone` for each that leaves. A new listing or stop_listing() ends the
    // one under way without further reports.
    void list_games(const std::string& filter, const std::vector<std::string>& key_names,
                    std::function<void(const ListedGame&)> game, std::function<void(bool ok)> done,
                    std::function<void(int handle)> gone = {});
    void stop_listing();
    // Every key the host reported for the game; the empty map when it failed.
    void game_keys(int handle, std::function<void(bool ok, const std::map<std::string, std::string>&)> done);
    // Asks the service to hand a NAT negotiation cookie to the game's host.
    void send_nat_cookie(int handle, std::uint32_t cookie);
    // This machine's public IPv4 address as the service sees it (network
    // byte order); 0 until a listing or connect told it.
    std::uint32_t public_address() const { return public_address_; }

    // Rooms: type 0 title, 1 group, 2 staging. Joins end with a result
    // code (0 success, 1 to 9 the service's refusals).
    static constexpr int room_types = 3;
    static constexpr std::size_t max_room_players = 1024;
    using JoinHandler = std::function<void(int result)>;
    void join_room(int type, int id, const std::string& password, JoinHandler done);
    void create_staging_room(const std::string& name, int max_players, const std::string& password,
                             int game_port, JoinHandler done);
    void leave_room(int type, const std::string& reason);
    bool in_room(int type) const { return type >= 0 && type < room_types && rooms_[type].in; }
    std::string room_name(int type) const { return in_room(type) ? rooms_[type].name : std::string(); }
    // The players of a room as the service last pushed them.
    const std::vector<RoomPlayer>& room_players(int type) const;
    const RoomPlayer* find_player(int type, const std::string& nick) const;
    void message_room(int type, const std::string& text);
    void message_player(const std::string& nick, const std::string& text);
    void set_ready(bool ready);
    void set_room_name(const std::string& name);
    void kick(int type, const std::string& nick, const std::string& reason);
    // Tells the players of the own staging room that the game starts; the
    // service adds the game's address.
    void start_game(const std::string& message);
    // Marks the player as playing in every room it is in, or clears the mark
    // when its game has stopped.
    void start_playing();
    void stop_game();
    // Set by start_game() and start_playing(), cleared by stop_game().
    bool playing() const { return playing_; }
    void
    group_list(std::function<void(bool ok, const std::vector<std::pair<int, std::string>>& groups)> done);
    // A room's news: its type, the event's name and arguments ("kicked"
    // after the room was left).
    std::function<void(int type, const std::string& event, const std::vector<std::string>& arguments)>
        on_room_event;

    void think();
    void shutdown() { disconnect(); }

    // The service ended the session after a connect.
    std::function<void(const std::string& reason)> on_disconnected;
    // The service pushed a new player list of a room (its type), inside
    // think().
    std::function<void(int type)> on_roster;

    // The session underneath, for fuzzing the client's handling of what the
    // service sends (ServiceConnection::open_detached()).
    ServiceConnection& session() { return session_; }

  private:
    struct Room
    {
        bool in = false;
        std::string name;
        std::vector<RoomPlayer> players;
    };
    void take_news(const ServiceMessage& message);
    void clear_rooms();

    Room rooms_[room_types];
    void start(std::uint8_t kind, std::vector<std::string> fields, NickErrorHandler nick_error,
               ConnectHandler done);

    ServiceConnection session_;
    std::uint32_t connect_request_ = 0;
    std::uint32_t public_address_ = 0;
    unsigned listing_ = 0;
    std::uint32_t listing_request_ = 0; // the running listing's request
    bool connected_ = false;
    bool playing_ = false;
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

    // Sets a value of the profile's information (1801: the country code);
    // the answer is not waited for.
    void set_profile_info(int type, const std::string& value);
    // Reports one use of the program.
    void track_usage(int product_id, const std::string& version);

    void process();
    void destroy() { session_.close(); }

    // The session underneath, for fuzzing (see ChatClient::session()).
    ServiceConnection& session() { return session_; }
    // The presence session failed or the service ended it (the reason, or
    // "disconnected" when the service gave none), inside process(). Not
    // called for destroy().
    std::function<void(const std::string& error)> on_error;

  private:
    ServiceConnection session_;
};

} // namespace plat::mm
