// The message kinds of the matchmaking client's TLS stream (framed as
// service_message.h describes) and the few rules both ends share.
//
// On accepting a client the service sends `challenge` with a random nonce.
// The client answers with `title`: the game name and the hex HMAC-SHA256 of
// the nonce under the game's secret key, so the key itself never travels.
// Requests sent before that are held back by the client until it has
// answered. Every request carries a nonzero id; the service's answers carry
// the same id, and a request ends with exactly one final answer. Messages
// with id 0 are the service's own news (`dropped`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat::mm {

enum MessageKind : std::uint8_t
{
    // service to client, id 0
    msg_challenge = 1,  // nonce
    msg_dropped = 2,    // reason: the service ends the session
    msg_roster = 3,     // room type, room name, then nick, flag word, ping for each player
    msg_room_event = 4, // room type, event name, its arguments

    // client to service
    msg_title = 10,          // game name, hex HMAC of the nonce
    msg_connect = 11,        // nick
    msg_retry_nick = 12,     // nick; the id of the connect under way
    msg_login = 13,          // namespace id, e-mail, profile nick, unique nick, password
    msg_change_nick = 14,    // new nick
    msg_valid_email = 20,    // e-mail
    msg_user_nicks = 21,     // e-mail, password
    msg_profile_search = 22, // nick
    msg_new_user = 23,       // nick, unique nick, e-mail, password
    msg_suggest_unique = 24, // nick
    msg_profile_info = 25,   // info type, value
    msg_track_usage = 26,    // product id, version text
    msg_list_games = 30,     // filter ("" or "key=value"), then the server key names to fetch
    msg_game_keys = 31,      // game handle: every key the host reported
    msg_nat_cookie = 32,     // game handle, cookie (decimal): handed to the host
    msg_stop_listing = 33,   // none: ends the session's listing
    msg_join_room = 50,      // room type (0 title, 1 group, 2 staging), group id or game handle, password
    msg_create_staging = 51, // name, maximum players, password, game socket port
    msg_leave_room = 52,     // room type, reason
    msg_room_message = 53,   // room type, text
    msg_player_message = 54, // nick, text
    msg_set_ready = 55,      // "0" or "1"
    msg_set_room_name = 56,  // new name of the own staging room
    msg_kick = 57,           // room type, nick, reason
    msg_group_list = 58,     // none: answered with group id, name pairs
    msg_start_game = 59,     // message for the players of the own staging room
    msg_start_playing = 60,  // none: the player is now playing
    msg_stop_game = 61,      // none: the player's game has stopped

    // service to client, answering a request
    msg_nick_error = 40,     // not final: kind, then the suggested nicks
    msg_connect_result = 41, // final: "0" and the nick, or the failure kind
    msg_result = 42,         // final: result code, then the request's values
    msg_game = 43,           // not final: one listed game (ListedGame field order), new or changed
    msg_listing_pass = 44,   // not final: the first pass of a listing is complete; the public address
    msg_game_gone = 45,      // not final: the handle of a listed game that left the list
};

// Strings the client keeps from the service are cut to these sizes.
inline constexpr std::size_t max_nick_size = 64;
inline constexpr std::size_t max_text_size = 1024;
inline constexpr std::size_t max_list_size = 1024;

// A listing runs until it is stopped or replaced by the session's next one:
// the service sends every game that passes the filter, then
// msg_listing_pass, then msg_game and msg_game_gone as games come, change
// and leave. The listing's final answer comes only when it ends.
//
// A listed game as msg_game carries it: handle, name, public address and
// port, private address and port, has-private and direct-reach flags ("0" or
// "1"), ping in milliseconds, then the values of the asked keys in order.
inline constexpr std::size_t listed_game_fixed_fields = 9;

// Bits of a player's flag word in a room.
enum PlayerFlag : int
{
    flag_staging = 1 << 0,
    flag_ready = 1 << 1,
    flag_playing = 1 << 2,
    flag_away = 1 << 3,
    flag_host = 1 << 4,
    flag_op = 1 << 5,
    flag_voice = 1 << 6,
};

// The UDP availability probe: the client sends probe_prefix followed by the
// game name; the service answers answer_prefix followed by one digit.
inline constexpr std::string_view probe_prefix = "pelm-mm probe ";
inline constexpr std::string_view answer_prefix = "pelm-mm available ";

// Hex HMAC-SHA256 of the nonce under the key.
std::string challenge_response(std::string_view secret, std::string_view nonce);

// Writes zero bytes over the text's characters, then empties it.
void wipe(std::string& text);

} // namespace plat::mm
