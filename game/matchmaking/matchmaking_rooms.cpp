// The matchmaking object's chat rooms: the current room, joins and leaves,
// the player and group lists, per-player flags and pings, the staging
// room's name, kicks and ready flags, and the rooms' news as events.
#include "matchmaking/matchmaking.h"

#include "platform/matchmaking/service_protocol.h"

#include <algorithm>

namespace tvx {

namespace {

// Tracks which chat room the player is in and turns room actions and news into script events.
// Joins share join_with, which checks the running state and reports the result, and room_ is
// worked out again from the chat client after a successful join, a leave or a kick. Many other
// calls act only while room_ names a room. The group and player lists are snapshots that change
// only on a refresh.
const char* join_failure_reason(int result)
{
    static const char* const reasons[] = {"full",          "invite_only",     "banned",
                                          "bad_password",  "already_in_room", "no_title_set",
                                          "no_connection", "auto_matching",   "join_failed"};
    // Results 1 to 9 index the table from its start, so 1 gives "full" and 9 gives "join_failed".
    // Other values give an empty reason.
    return result >= 1 && result <= 9 ? reasons[result - 1] : "";
}

} // namespace

std::string Gamespy::main_room() const
{
    // Indexed by the room value, so the order must match title, group and staging as 0, 1 and 2.
    static const char* const names[] = {"title", "group", "staging"};
    return room_ == no_room ? "none" : names[room_];
}

std::string Gamespy::room_name() const
{
    return room_ != no_room && chat_ ? chat_->room_name(room_) : std::string();
}

// Asks the chat client about each room in turn and lets the last match win. A player in both the
// title and the staging room is thus reported as in staging; reordering the list would change that
// priority.
void Gamespy::recompute_room()
{
    room_ = no_room;
    if (!chat_)
        return;
    for (Room room : {title_room, group_room, staging_room}) {
        if (chat_->in_room(room))
            room_ = room;
    }
}

// Runs a join request and reports its outcome. The request function is called before this returns,
// which is why callers may capture their locals by reference in it; the result handler may run
// later and captures only this object. When not running, nothing is asked and no event is posted.
void Gamespy::join_with(const std::function<void(plat::mm::ChatClient::JoinHandler)>& ask)
{
    if (state_ != running)
        return;
    ask([this](int result) {
        if (result == 0) {
            // The room is updated before the event is posted, so a script handling the event finds
            // the new room in main_room().
            recompute_room();
            post_event("join_room_succeeded");
        } else {
            post_event("join_room_failed", {join_failure_reason(result)});
        }
    });
}

void Gamespy::join_title_room()
{
    join_with([this](plat::mm::ChatClient::JoinHandler done) { chat_->join_room(title_room, 0, "", done); });
}

void Gamespy::join_group_room(int group)
{
    join_with([this, group](plat::mm::ChatClient::JoinHandler done) {
        chat_->join_room(group_room, group, "", done);
    });
}

void Gamespy::create_staging_room(const std::string& name, int max_players, const std::string& password)
{
    // An unbound socket's port (-1) is passed on as it is: the service
    // refuses it, and the script hears of it as a failed join.
    if (network_ == nullptr)
        return;
    const int port = network_->socket().port();
    join_with([&](plat::mm::ChatClient::JoinHandler done) {
        chat_->create_staging_room(name, max_players, password, port, done);
    });
}

// Accepts a game id as a number or a game name as a string. A name picks the first listed game
// that has it, as game_name_to_id does. If the value has another type or matches no game, nothing
// is asked and no failure event is posted.
void Gamespy::join_staging_room(const script::ScriptValue& game, const std::string& password)
{
    const GameRecord* record = nullptr;
    // The type is compared with that of a sample number, and below with that of a sample string.
    if (game.type() == script::ScriptValue(0.0f).type()) {
        record = find_game(static_cast<int>(game.to_number()));
    } else if (game.type() == script::ScriptValue(std::string()).type()) {
        const std::string name = game.to_string();
        for (const GameRecord& candidate : games_) {
            if (candidate.name == name) {
                record = &candidate;
                break;
            }
        }
    }
    if (record == nullptr)
        return;
    // Only the handle is needed from the record, so the request doesn't depend on the record
    // staying in the list.
    const int handle = record->server.handle;
    join_with([&](plat::mm::ChatClient::JoinHandler done) {
        chat_->join_room(staging_room, handle, password, done);
    });
}

void Gamespy::leave_room(Room room, const std::string& reason)
{
    if (state_ != running)
        return;
    chat_->leave_room(room, reason);
    // The player may still be in another room: leaving staging while the title room is still
    // joined makes title the current room again.
    recompute_room();
}

void Gamespy::set_room_name(const std::string& name)
{
    // Only the staging room can be renamed; the call is ignored in other rooms.
    if (room_ == staging_room)
        chat_->set_room_name(name);
}

void Gamespy::message_room(const std::string& message)
{
    if (room_ != no_room)
        chat_->message_room(room_, message);
}

void Gamespy::message_player(const std::string& nick, const std::string& message)
{
    if (room_ != no_room)
        chat_->message_player(nick, message);
}

// Only one request runs at a time; calls made while it is pending are ignored.
void Gamespy::refresh_group_list()
{
    if (state_ != running || refreshing_groups_)
        return;
    refreshing_groups_ = true;
    chat_->group_list([this](bool ok, const std::vector<std::pair<int, std::string>>& groups) {
        // Cleared before the result is checked, so a failed request doesn't block later refreshes.
        // On failure the old list stays and no event is posted.
        refreshing_groups_ = false;
        if (!ok)
            return;
        groups_.clear();
        for (const auto& [id, name] : groups)
            groups_.push_back({id, name});
        post_event("group_list_refreshed");
    });
}

int Gamespy::group_id(int index) const
{
    // An index outside the list gives -1, so scripts can tell it from a real id.
    return index >= 0 && index < num_groups() ? groups_[static_cast<std::size_t>(index)].id : -1;
}

std::string Gamespy::group_name(int index) const
{
    return index >= 0 && index < num_groups() ? groups_[static_cast<std::size_t>(index)].name : std::string();
}

void Gamespy::refresh_player_list()
{
    if (room_ == no_room)
        return;
    // A room the player is no longer in has no players to list: the last
    // list stays and nothing is posted.
    if (!chat_ || !chat_->in_room(room_))
        return;
    // The service pushes every change of a room's players, so the list is
    // complete at once.
    players_.clear();
    // Only nicks are copied. Flags and pings are read from the chat client when asked, so they can
    // be newer than this list.
    for (const plat::mm::RoomPlayer& player : chat_->room_players(room_))
        players_.push_back(player.nick);
    post_event("player_list_refreshed");
}

std::string Gamespy::player(int index) const
{
    return index >= 0 && index < num_players() ? players_[static_cast<std::size_t>(index)] : std::string();
}

void Gamespy::kick_player(const std::string& nick, const std::string& reason)
{
    if (room_ != no_room)
        chat_->kick(room_, nick, reason);
}

bool Gamespy::is_player_host(const std::string& nick) const
{
    return player_flag(nick, script::idstring("host"));
}

// Tests one named flag of a player in the current room. An unknown player has no flags set, and an
// unknown flag name gives false.
bool Gamespy::player_flag(const std::string& nick, script::idstring flag) const
{
    if (room_ == no_room)
        return false;
    // The position of a name is its bit number. Flags of 18, which is 2 + 16, have bits 1 and 4
    // set, so "ready" and "host" are true and the rest false.
    static const char* const names[] = {"staging", "ready", "playing", "away", "host", "op", "voice"};
    const plat::mm::RoomPlayer* found = chat_->find_player(room_, nick);
    const int flags = found != nullptr ? found->flags : 0;
    for (int bit = 0; bit < 7; ++bit) {
        if (flag == script::idstring(names[bit]))
            return (flags >> bit & 1) != 0;
    }
    return false;
}

// Returns -1 both outside a room and for a nick that isn't in it, which keeps a ping of 0
// distinct.
int Gamespy::player_ping(const std::string& nick) const
{
    if (room_ == no_room)
        return -1;
    const plat::mm::RoomPlayer* found = chat_->find_player(room_, nick);
    return found != nullptr ? found->ping : -1;
}

void Gamespy::set_ready(bool ready)
{
    if (state_ == running)
        chat_->set_ready(ready);
}

// Looks at the staging room itself rather than at room_, and reads live flags rather than the
// refreshed player list. It is true for a staging room with no listed players, as all_of is for an
// empty range.
bool Gamespy::are_all_ready() const
{
    if (!chat_ || !chat_->in_room(staging_room))
        return false;
    const auto& players = chat_->room_players(staging_room);
    return std::all_of(players.begin(), players.end(), [](const plat::mm::RoomPlayer& player) {
        return (player.flags & plat::mm::flag_ready) != 0;
    });
}

// Passes on the chat client's news under the same event name; a name that is not in the table is
// dropped.
void Gamespy::on_room_event(int, const std::string& event, const std::vector<std::string>& arguments)
{
    // The room news that reaches scripts, with the number of arguments each
    // event has.
    static const std::pair<const char*, std::size_t> relayed[] = {{"message", 2},
                                                                  {"utm_message", 3},
                                                                  {"player_message", 2},
                                                                  {"player_utm_message", 3},
                                                                  {"player_joined", 1},
                                                                  {"player_left", 2},
                                                                  {"player_changed_nick", 2},
                                                                  {"ready_changed", 2},
                                                                  {"player_flags_changed", 1},
                                                                  {"room_name_changed", 1},
                                                                  {"room_mode_changed", 0},
                                                                  {"kicked", 2},
                                                                  {"game_started", 2},
                                                                  {"ping", 2},
                                                                  {"cross_ping", 3},
                                                                  {"global_key_changed", 3},
                                                                  {"room_key_changed", 3}};
    const auto known = std::find_if(std::begin(relayed), std::end(relayed),
                                    [&](const auto& entry) { return event == entry.first; });
    if (known == std::end(relayed))
        return;
    std::vector<std::string> texts = arguments;
    // A kick changes the current room without a leave_room call, so the room is worked out again
    // before the event goes out.
    if (event == "kicked")
        recompute_room();
    // The arguments that came with the event are replaced by the name the chat client now holds
    // for the current room.
    if (event == "room_name_changed")
        texts = {room_name()};
    // Gives scripts a fixed number of arguments: "ping" with one argument gets an empty second
    // one, and "room_mode_changed" loses whatever it came with.
    texts.resize(known->second);
    post_event(known->first, std::move(texts));
}

} // namespace tvx
