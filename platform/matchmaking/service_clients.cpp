/*
 * Turns the calls of the chat and presence clients into requests on a ServiceConnection, and its
 * replies and news into callbacks. A reply handler gets null when the connection is lost; it
 * returns true when the request is finished and false to wait for more replies. Answers arrive
 * only while think() or process() is being called, so the owner has to keep calling them.
 * ChatClient also keeps a local copy of its rooms, filled from rosters and emptied on leaving,
 * kick, drop or disconnect. Received fields pass through the helpers below, which cut strings and
 * replace bad numbers.
 */
#include "platform/matchmaking/service_clients.h"

#include "platform/matchmaking/game_datagrams.h"
#include "platform/matchmaking/service_protocol.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

namespace plat::mm {

namespace {

// A number the service sent, or the fallback when the field is not one.
int number_field(const ServiceMessage& message, std::size_t index, int fallback)
{
    if (index >= message.fields.size())
        return fallback;
    const std::string& text = message.fields[index];
    int value = fallback;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end test refuses "12x".
    // Empty text and numbers too big for int come back as an error.
    if (error != std::errc() || end != text.data() + text.size())
        return fallback;
    return value;
}

// The size counts bytes, not characters.
std::string capped(const std::string& text, std::size_t size)
{
    return text.substr(0, std::min(text.size(), size));
}

// Fields from `first` on, each cut to `size`, at most max_list_size of them.
std::vector<std::string> capped_list(const ServiceMessage& message, std::size_t first, std::size_t size)
{
    std::vector<std::string> list;
    for (std::size_t i = first; i < message.fields.size() && list.size() < max_list_size; ++i)
        list.push_back(capped(message.fields[i], size));
    return list;
}

std::uint16_t port_field(const ServiceMessage& message, std::size_t index)
{
    const int port = number_field(message, index, 0);
    // The range is tested before the cast, which would otherwise wrap: "70000" gives 0 here and
    // not 4464.
    return static_cast<std::uint16_t>(port >= 0 && port <= 65535 ? port : 0);
}

// Returns 0 for a missing or malformed address, which start() takes as "none given". The reset
// makes that hold whatever a failed parse left in the variable.
std::uint32_t address_field(const ServiceMessage& message, std::size_t index)
{
    std::uint32_t address = 0;
    if (index < message.fields.size() && !parse_dotted_address(message.fields[index], address))
        address = 0;
    return address;
}

// The room news the client passes on and the kind of each argument: 'n' a
// nick, 't' a text, 'm' milliseconds. Missing arguments arrive empty.
struct RoomEventShape
{
    const char* name;
    // One letter for each argument: the letter at i describes field 2 + i of the message.
    std::string_view arguments;
};

// An exact search by name. The table is static, so the returned pointer stays valid; null means
// news the client does not know, which decode_room_news refuses.
const RoomEventShape* room_event_shape(const std::string& name)
{
    static const RoomEventShape shapes[] = {
        {"message", "nt"},
        {"utm_message", "nnt"},
        {"player_message", "nt"},
        {"player_utm_message", "nnt"},
        {"player_joined", "n"},
        {"player_left", "nt"},
        {"player_changed_nick", "nn"},
        {"player_flags_changed", "n"},
        {"ready_changed", "nt"},
        {"room_name_changed", "t"},
        {"room_mode_changed", ""},
        {"kicked", "nt"},
        {"game_started", "tt"},
        {"ping", "nm"},
        {"cross_ping", "nnm"},
        {"global_key_changed", "ntt"},
        {"room_key_changed", "ntt"},
    };
    for (const RoomEventShape& shape : shapes) {
        if (name == shape.name)
            return &shape;
    }
    return nullptr;
}

} // namespace

// Field 0 is the room type, which take_news reads, field 1 the event's name, and the arguments
// follow. For example {"1", "ping", "nick1", "45"} gives the event "ping" with {"nick1", "45"}.
// The outputs are written only on success.
bool decode_room_news(const ServiceMessage& message, std::string& event, std::vector<std::string>& arguments)
{
    if (message.kind != msg_room_event || message.fields.size() < 2)
        return false;
    const RoomEventShape* shape = room_event_shape(message.fields[1]);
    if (shape == nullptr)
        return false;
    std::vector<std::string> decoded;
    // The shape sets the number of arguments, not the message: extra fields are ignored, so a
    // callback can index the arguments of a known event without checking their count.
    for (std::size_t i = 0; i < shape->arguments.size(); ++i) {
        const std::size_t at = 2 + i;
        // The reference keeps the temporary string alive for the whole pass of the loop.
        const std::string& text = at < message.fields.size() ? message.fields[at] : std::string();
        if (shape->arguments[i] == 'n') {
            decoded.push_back(capped(text, max_nick_size));
        } else if (shape->arguments[i] == 't') {
            decoded.push_back(capped(text, max_text_size));
        } else {
            // A measured time is a number of milliseconds, or the news is
            // not believed.
            const int value = number_field(message, at, -1);
            if (value < 0)
                return false;
            // Written anew from the parsed number, so "007" is passed on as "7".
            decoded.push_back(std::to_string(value));
        }
    }
    event = shape->name;
    arguments = std::move(decoded);
    return true;
}

// Both callbacks hold a plain pointer to this client, so the object must stay at its address for
// as long as session_ can call them.
ChatClient::ChatClient(ServiceEndpoint endpoint) : session_(std::move(endpoint))
{
    session_.on_news = [this](const ServiceMessage& message) { take_news(message); };
    session_.on_dropped = [this](const std::string& reason) {
        // Remembered before the state is cleared, because on_disconnected should find the client
        // already offline. A drop before the login succeeded is not reported here: the attempt's
        // own done handler hears of it in start().
        const bool was_connected = connected_;
        connected_ = false;
        nick_.clear();
        clear_rooms();
        if (was_connected && on_disconnected)
            on_disconnected(reason);
    };
}

// Shared by connect and connect_login, which differ only in the message they send. nick_error may
// be called several times in one attempt, once for each refused nick; done is called once and ends
// it.
void ChatClient::start(std::uint8_t kind, std::vector<std::string> fields, NickErrorHandler nick_error,
                       ConnectHandler done)
{
    // Kept so that retry_nick can continue this same request; 0 means that no attempt is running.
    connect_request_ = session_.request(
        kind, std::move(fields),
        [this, nick_error = std::move(nick_error), done = std::move(done)](const ServiceMessage* reply) {
            if (reply == nullptr) {
                // Cleared before done, which may start a new attempt at once; clearing it
                // afterwards would wipe out the new request's number.
                connect_request_ = 0;
                done(false, connect_disconnected);
                return true;
            }
            if (reply->kind == msg_nick_error) {
                // Field 0 is the kind of refusal, field 1 the refused nick, and the suggestions
                // start at field 2.
                const int kind = number_field(*reply, 0, 0);
                const std::string refused =
                    reply->fields.size() > 1 ? capped(reply->fields[1], max_nick_size) : "";
                if (nick_error)
                    nick_error(kind, refused, capped_list(*reply, 2, max_nick_size));
                // Keeps the request open, so the answer to a retry_nick comes back to this same
                // handler.
                return false;
            }
            connect_request_ = 0;
            const int failure = number_field(*reply, 0, connect_disconnected);
            // Success takes the right kind of message, the code 0 and a nick. An unreadable code
            // falls back to connect_disconnected and so counts as a failure.
            if (reply->kind == msg_connect_result && failure == 0 && reply->fields.size() > 1) {
                connected_ = true;
                // The service's spelling of the nick counts, not the one asked for. The state is
                // set before done, so the handler can already use the client.
                nick_ = capped(reply->fields[1], max_nick_size);
                // An address of 0 means none was sent, and the earlier one is kept.
                if (const std::uint32_t address = address_field(*reply, 2))
                    public_address_ = address;
                done(true, 0);
            } else {
                done(false, reply->kind == msg_connect_result ? failure : connect_disconnected);
            }
            return true;
        });
}

void ChatClient::connect(const std::string& nick, NickErrorHandler nick_error, ConnectHandler done)
{
    start(msg_connect, {nick}, std::move(nick_error), std::move(done));
}

// Works only while an attempt waits in start(); at any other time the nick is dropped without a
// callback.
void ChatClient::retry_nick(const std::string& nick)
{
    if (connect_request_ != 0)
        session_.follow_up(connect_request_, msg_retry_nick, {nick});
}

// The service reads these fields by position: namespace, email, profile nick, unique nick,
// password. The replies are handled as for connect.
void ChatClient::connect_login(int namespace_id, const std::string& email, const std::string& profile_nick,
                               const std::string& unique_nick, std::string password,
                               NickErrorHandler nick_error, ConnectHandler done)
{
    std::vector<std::string> fields{std::to_string(namespace_id), email, profile_nick, unique_nick,
                                    std::move(password)};
    wipe(password);
    start(msg_login, std::move(fields), std::move(nick_error), std::move(done));
}

void ChatClient::disconnect()
{
    // The state is cleared before close(), so a drop reported from then on finds connected_ false
    // and on_disconnected is not called for a disconnect the caller asked for.
    clear_rooms();
    connected_ = false;
    nick_.clear();
    session_.close();
}

void ChatClient::change_nick(const std::string& nick, ChangeNickHandler done)
{
    if (!connected_) {
        // Nothing is sent; still answered inside think(), like every other
        // request.
        session_.fail_later([this, done = std::move(done)](const ServiceMessage*) {
            done(false, nick_, nick_);
            return true;
        });
        return;
    }
    // Copied now because nick_ may have changed by the time the answer arrives, and done should be
    // told the nick from before this request.
    const std::string old_nick = nick_;
    session_.request(
        msg_change_nick, {nick}, [this, old_nick, done = std::move(done)](const ServiceMessage* reply) {
            // The fallback 1 makes an answer without a readable code count as a refusal, which
            // leaves nick_ as it was.
            if (reply != nullptr && number_field(*reply, 0, 1) == 0 && reply->fields.size() > 1) {
                nick_ = capped(reply->fields[1], max_nick_size);
                done(true, old_nick, nick_);
            } else {
                done(false, old_nick, nick_);
            }
            return true;
        });
}

// Runs in two stages: games arrive until the service ends the first pass, then done(true) is
// called and the request may stay open to report changed and vanished games. done is called at
// most once, and not at all for a listing that was stopped or replaced before it.
void ChatClient::list_games(const std::string& filter, const std::vector<std::string>& key_names,
                            std::function<void(const ListedGame&)> game, std::function<void(bool ok)> done,
                            std::function<void(int handle)> gone)
{
    // Each listing remembers its own number. The next list_games or stop_listing raises listing_,
    // and late replies to the older one no longer match.
    const unsigned listing = ++listing_;
    std::vector<std::string> fields{filter};
    for (const std::string& name : key_names) {
        // fields also holds the filter, so the test lets exactly max_list_size key names through.
        if (fields.size() > max_list_size)
            break;
        fields.push_back(name);
    }
    // Shared because a lambda that is not mutable cannot change its own captures; copies of the
    // handler also see the same flag.
    auto passed = std::make_shared<bool>(false);
    listing_request_ = session_.request(
        msg_list_games, std::move(fields),
        [this, listing, passed, key_names, game = std::move(game), done = std::move(done),
         gone = std::move(gone)](const ServiceMessage* reply) {
            // A listing that was stopped or replaced ends quietly.
            const bool current = listing == listing_;
            if (reply == nullptr || reply->kind == msg_result) {
                if (current)
                    listing_request_ = 0;
                const bool ok = reply != nullptr && number_field(*reply, 0, -1) == 0;
                // Without a first pass message, the final result is what brings the public
                // address, in field 1.
                if (ok && !*passed)
                    public_address_ = address_field(*reply, 1);
                // After a pass, done has already been called, so the end of the request or a lost
                // connection stays quiet here.
                if (current && !*passed)
                    done(ok);
                return true;
            }
            // The replies of an old listing are skipped but its request stays open until its own
            // result arrives.
            if (!current)
                return false;
            if (reply->kind == msg_listing_pass) {
                public_address_ = address_field(*reply, 1);
                if (!*passed) {
                    *passed = true;
                    done(true);
                }
                return false;
            }
            if (reply->kind == msg_game_gone) {
                const int handle = number_field(*reply, 0, 0);
                if (handle > 0 && gone)
                    gone(handle);
                return false;
            }
            const int handle = number_field(*reply, 0, 0);
            // Handles are positive, and 0 is also the fallback for an unreadable one. The size
            // test allows the fixed fields below to be read without further checks.
            if (reply->kind != msg_game || handle <= 0 || reply->fields.size() < listed_game_fixed_fields)
                return false;
            ListedGame listed;
            listed.handle = handle;
            listed.name = capped(reply->fields[1], max_text_size);
            listed.public_address = address_field(*reply, 2);
            listed.public_port = port_field(*reply, 3);
            listed.private_address = address_field(*reply, 4);
            listed.private_port = port_field(*reply, 5);
            listed.has_private = reply->fields[6] == "1";
            listed.direct = reply->fields[7] == "1";
            // Negative and unreadable pings both become 0.
            listed.ping = std::max(0, number_field(*reply, 8, 0));
            // The values of the asked keys follow the fixed fields in the order they were asked
            // for. A name whose field did not arrive is absent from the map, while an empty field
            // gives an empty value.
            for (std::size_t i = 0; i < key_names.size(); ++i) {
                const std::size_t at = listed_game_fixed_fields + i;
                if (at < reply->fields.size())
                    listed.keys[key_names[i]] = capped(reply->fields[at], max_text_size);
            }
            game(listed);
            return false;
        });
}

void ChatClient::stop_listing()
{
    // Raised first, so games still on their way are ignored: a handler holding 3 no longer matches
    // 4. The stopped listing's done is not called by this.
    ++listing_;
    if (listing_request_ == 0)
        return;
    listing_request_ = 0;
    session_.request(msg_stop_listing, {}, [](const ServiceMessage*) { return true; });
}

void ChatClient::game_keys(int handle,
                           std::function<void(bool ok, const std::map<std::string, std::string>&)> done)
{
    session_.request(
        msg_game_keys, {std::to_string(handle)}, [done = std::move(done)](const ServiceMessage* reply) {
            std::map<std::string, std::string> keys;
            const bool ok = reply != nullptr && reply->kind == msg_result && number_field(*reply, 0, -1) == 0;
            if (ok) {
                // Field 0 is the result code and the name, value pairs start at 1; a last name
                // without a value is left out. After a failure done gets an empty map.
                for (std::size_t i = 1; i + 1 < reply->fields.size() && keys.size() < max_list_size; i += 2)
                    keys[capped(reply->fields[i], max_text_size)] =
                        capped(reply->fields[i + 1], max_text_size);
            }
            done(ok, keys);
            return true;
        });
}

// The handler ends the request on any answer, also on a lost connection, so the caller is not told
// whether the cookie got through.
void ChatClient::send_nat_cookie(int handle, std::uint32_t cookie)
{
    session_.request(msg_nat_cookie, {std::to_string(handle), std::to_string(cookie)},
                     [](const ServiceMessage*) { return true; });
}

// Works silently: on_room_event is not called for the rooms that are emptied.
void ChatClient::clear_rooms()
{
    for (Room& room : rooms_)
        room = Room();
}

void ChatClient::take_news(const ServiceMessage& message)
{
    const int type = number_field(message, 0, -1);
    // The type indexes rooms_, so it is checked before use; a missing or unreadable one becomes -1
    // and the news is dropped.
    if (type < 0 || type >= room_types)
        return;
    Room& room = rooms_[type];
    // A roster replaces the room's whole player list and is what marks the client as inside.
    // Events such as player_joined are only passed on; they do not edit the list.
    if (message.kind == msg_roster) {
        room.in = true;
        room.name = capped(message.fields.size() > 1 ? message.fields[1] : std::string(), max_text_size);
        room.players.clear();
        // Each player takes three fields, nick, flags and ping, after the type and the room name.
        // With eight fields the players at 2 and 5 are read; an incomplete last one is ignored.
        for (std::size_t i = 2; i + 2 < message.fields.size() && room.players.size() < max_room_players;
             i += 3) {
            RoomPlayer player;
            player.nick = capped(message.fields[i], max_nick_size);
            // Keeps the low seven bits only: 200 becomes 72.
            player.flags = number_field(message, i + 1, 0) & 0x7F;
            // A player without a readable ping gets -1, which sets it apart from a measured 0.
            player.ping = number_field(message, i + 2, -1);
            room.players.push_back(std::move(player));
        }
        if (on_roster)
            on_roster(type);
        return;
    }
    std::string event;
    std::vector<std::string> arguments;
    if (!decode_room_news(message, event, arguments))
        return;
    // Emptied before the callback runs, so the handler already finds the client outside the room.
    // The arguments are copies and are not affected.
    if (event == "kicked")
        room = Room();
    if (on_room_event)
        on_room_event(type, event, arguments);
}

// Returns the live list, or one shared empty list when the client is not in the room. The next
// roster changes it, so do not keep the reference across think().
const std::vector<RoomPlayer>& ChatClient::room_players(int type) const
{
    static const std::vector<RoomPlayer> none;
    return in_room(type) ? rooms_[type].players : none;
}

// Compares nicks exactly, including case. The pointer leads into the live list and lasts no longer
// than the reference from room_players.
const RoomPlayer* ChatClient::find_player(int type, const std::string& nick) const
{
    for (const RoomPlayer& player : room_players(type)) {
        if (player.nick == nick)
            return &player;
    }
    return nullptr;
}

namespace {

// Reduces every outcome to one code for the caller: 7 when the connection was lost, the service's
// own code from a result, and 9 for any other message or an unreadable code.
ServiceConnection::Handler join_answer(ChatClient::JoinHandler done)
{
    return [done = std::move(done)](const ServiceMessage* reply) {
        // The roster of the room arrives before the answer.
        done(reply == nullptr ? 7 : reply->kind == msg_result ? number_field(*reply, 0, 9) : 9);
        return true;
    };
}

// For requests whose outcome the caller does not hear: any answer, refusal or lost connection ends
// them silently.
ServiceConnection::Handler ignore_answer()
{
    return [](const ServiceMessage*) { return true; };
}

} // namespace

// Changes nothing locally. The room is filled by take_news when its roster arrives, so after a
// successful join done can already read room_players.
void ChatClient::join_room(int type, int id, const std::string& password, JoinHandler done)
{
    session_.request(msg_join_room, {std::to_string(type), std::to_string(id), password},
                     join_answer(std::move(done)));
}

void ChatClient::create_staging_room(const std::string& name, int max_players, const std::string& password,
                                     int game_port, JoinHandler done)
{
    session_.request(msg_create_staging,
                     {name, std::to_string(max_players), password, std::to_string(game_port)},
                     join_answer(std::move(done)));
}

void ChatClient::leave_room(int type, const std::string& reason)
{
    if (!in_room(type))
        return;
    // Emptied at once, without waiting for the service, so the room reads as left when this
    // returns. Outside the room nothing is sent.
    rooms_[type] = Room();
    session_.request(msg_leave_room, {std::to_string(type), reason}, ignore_answer());
}

void ChatClient::message_room(int type, const std::string& text)
{
    session_.request(msg_room_message, {std::to_string(type), text}, ignore_answer());
}

void ChatClient::message_player(const std::string& nick, const std::string& text)
{
    session_.request(msg_player_message, {nick, text}, ignore_answer());
}

// Sends the wish only; no local copy of the ready state is changed here.
void ChatClient::set_ready(bool ready)
{
    session_.request(msg_set_ready, {ready ? "1" : "0"}, ignore_answer());
}

void ChatClient::set_room_name(const std::string& name)
{
    session_.request(msg_set_room_name, {name}, ignore_answer());
}

void ChatClient::kick(int type, const std::string& nick, const std::string& reason)
{
    session_.request(msg_kick, {std::to_string(type), nick, reason}, ignore_answer());
}

// Goes over the presence client's own session_, which is separate from that of a ChatClient.
void PresenceClient::set_profile_info(int type, const std::string& value)
{
    session_.request(msg_profile_info, {std::to_string(type), value}, ignore_answer());
}

void PresenceClient::track_usage(int product_id, const std::string& version)
{
    session_.request(msg_track_usage, {std::to_string(product_id), version}, ignore_answer());
}

void ChatClient::start_game(const std::string& message)
{
    // Set without waiting for the answer and not taken back if the service refuses. stop_game
    // clears it in the same way.
    playing_ = true;
    session_.request(msg_start_game, {message}, ignore_answer());
}

void ChatClient::start_playing()
{
    playing_ = true;
    session_.request(msg_start_playing, {}, ignore_answer());
}

void ChatClient::stop_game()
{
    playing_ = false;
    session_.request(msg_stop_game, {}, ignore_answer());
}

void ChatClient::group_list(
    std::function<void(bool ok, const std::vector<std::pair<int, std::string>>& groups)> done)
{
    session_.request(msg_group_list, {}, [done = std::move(done)](const ServiceMessage* reply) {
        std::vector<std::pair<int, std::string>> groups;
        const bool ok = reply != nullptr && reply->kind == msg_result && number_field(*reply, 0, -1) == 0;
        if (ok) {
            for (std::size_t i = 1; i + 1 < reply->fields.size() && groups.size() < max_list_size; i += 2) {
                const int id = number_field(*reply, i, 0);
                // 0 is the fallback for an unreadable ID, so such a pair is skipped; the service's
                // --group option refuses 0 as an ID as well.
                if (id != 0)
                    groups.emplace_back(id, capped(reply->fields[i + 1], max_text_size));
            }
        }
        done(ok, groups);
        return true;
    });
}

// Drives the connection. The callbacks given to this client run from inside it, on the caller's
// thread.
void ChatClient::think()
{
    session_.think();
}

PresenceClient::PresenceClient(ServiceEndpoint endpoint) : session_(std::move(endpoint))
{
    // No login state is kept here, so every reported drop goes to on_error, and an empty reason is
    // replaced so that the handler has some text to show.
    session_.on_dropped = [this](const std::string& reason) {
        if (on_error)
            on_error(reason.empty() ? "disconnected" : reason);
    };
}

// The returned value tells only whether the question could be sent. When it is result_network,
// done is not called; otherwise the verdict comes later through done, from process().
int PresenceClient::is_valid_email(const std::string& email, std::function<void(int result, bool valid)> done)
{
    if (!session_.ensure_open())
        return result_network;
    session_.request(msg_valid_email, {email}, [done = std::move(done)](const ServiceMessage* reply) {
        if (reply == nullptr)
            done(result_network, false);
        else
            done(number_field(*reply, 0, 1), number_field(*reply, 1, 0) == 1);
        return true;
    });
    return result_ok;
}

void PresenceClient::user_nicks(const std::string& email, std::string password,
                                std::function<void(int result, const NickList& nicks)> done)
{
    std::vector<std::string> fields{email, std::move(password)};
    wipe(password);
    session_.request(
        msg_user_nicks, std::move(fields), [done = std::move(done)](const ServiceMessage* reply) {
            NickList nicks;
            if (reply == nullptr) {
                done(result_network, nicks);
                return true;
            }
            // Pairs of fields: the nick, then "=" and the unique nick, or "-" for none.
            for (std::size_t i = 1; i + 1 < reply->fields.size() && nicks.size() < max_list_size; i += 2) {
                const std::string& unique = reply->fields[i + 1];
                std::optional<std::string> unique_nick;
                // The mark keeps an empty unique nick apart from none: "=" gives an empty string,
                // "-" gives nullopt. It is removed before the cut, so it does not use up a byte of
                // the nick.
                if (!unique.empty() && unique[0] == '=')
                    unique_nick = capped(unique.substr(1), max_nick_size);
                nicks.emplace_back(capped(reply->fields[i], max_nick_size), std::move(unique_nick));
            }
            done(number_field(*reply, 0, 1), nicks);
            return true;
        });
}

// Field 0 of the answer is the result code and the tokens start at field 1. A lost connection
// gives result_network and an empty list.
void PresenceClient::profile_search(
    const std::string& nick, std::function<void(int result, const std::vector<std::string>& tokens)> done)
{
    session_.request(msg_profile_search, {nick}, [done = std::move(done)](const ServiceMessage* reply) {
        if (reply == nullptr)
            done(result_network, {});
        else
            done(number_field(*reply, 0, 1), capped_list(*reply, 1, max_nick_size));
        return true;
    });
}

void PresenceClient::new_user(const std::string& nick, const std::string& unique_nick,
                              const std::string& email, std::string password,
                              std::function<void(int code)> done)
{
    std::vector<std::string> fields{nick, unique_nick, email, std::move(password)};
    wipe(password);
    session_.request(msg_new_user, std::move(fields), [done = std::move(done)](const ServiceMessage* reply) {
        // An answer without a readable code is reported as 1.
        done(reply == nullptr ? result_network : number_field(*reply, 0, 1));
        return true;
    });
}

// The answer has the same layout as that of profile_search: the code first, then the suggested
// nicks, each cut to max_nick_size.
void PresenceClient::suggest_unique_nicks(
    const std::string& nick, std::function<void(int result, const std::vector<std::string>& nicks)> done)
{
    session_.request(msg_suggest_unique, {nick}, [done = std::move(done)](const ServiceMessage* reply) {
        if (reply == nullptr)
            done(result_network, {});
        else
            done(number_field(*reply, 0, 1), capped_list(*reply, 1, max_nick_size));
        return true;
    });
}

// Has to be called regularly, like ChatClient::think(): the done handlers above wait for it.
void PresenceClient::process()
{
    session_.think();
}

} // namespace plat::mm
