// The matchmaking object's hosting (key registry, values and server
// reporting over the game socket) and its game listing with addresses and
// NAT negotiation.
#include "matchmaking/matchmaking.h"

#include "platform/matchmaking/game_datagrams.h"
#include "platform/system/crt_random.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cstring>

namespace tvx {

// Hosts a game and lists other people's games over one shared game socket. Key definitions fill a
// registry that maps names to small ids, scripts store values under those ids, and the reporting
// object reads them back through callbacks when it is asked. The chat client's listing callbacks
// pass through on_listed, which maintains games_ and posts events for scripts. Addresses are
// worked out on demand, by NAT negotiation when no direct route is known. Reporting and
// negotiation come into being together in ensure_game_socket, so code that needs either has to get
// true from it first.
std::int32_t Gamespy::game_id_counter_ = 1;

namespace {

// The keys the service knows by themselves, ids 1 to 29.
const char* const standard_key_names[] = {
    "hostname",    "gamename",      "gamever",     "hostport",   "mapname",   "gametype",
    "gamevariant", "numplayers",    "numteams",    "maxplayers", "gamemode",  "teamplay",
    "fraglimit",   "teamfraglimit", "timeelapsed", "timelimit",  "roundtime", "roundelapsed",
    "password",    "groupid",       "player_",     "score_",     "skill_",    "ping_",
    "team_",       "deaths_",       "pid_",        "team_t",     "score_t"};

// (base name, kind) of a full key name.
std::pair<std::string, int> split_full_name(const std::string& name)
{
    // The suffix decides the kind: "score_" gives ("score", player_key), "score_t" gives ("score",
    // team_key) and "hostname" stays a server key. The size checks keep the base name from
    // becoming empty, so a lone "_" or "_t" counts as a server key.
    if (name.size() >= 2 && name.back() == '_')
        return {name.substr(0, name.size() - 1), Gamespy::player_key};
    if (name.size() >= 3 && name.compare(name.size() - 2, 2, "_t") == 0)
        return {name.substr(0, name.size() - 2), Gamespy::team_key};
    return {name, Gamespy::server_key};
}

// Inverse of split_full_name, so ("team", team_key) becomes "team_t" again.
std::string full_name(const std::string& base, int kind)
{
    return kind == Gamespy::player_key ? base + "_" : kind == Gamespy::team_key ? base + "_t" : base;
}

// Copies the four address octets in memory order, with no byte swap. peer_address_of reads them
// back in the same order, so the pair round-trips on a machine of either endianness.
std::uint32_t octets_of(const PeerAddress& address)
{
    std::uint32_t octets = 0;
    std::memcpy(&octets, &address.bytes[4], 4);
    return octets;
}

PeerAddress peer_address_of(std::uint32_t octets, std::uint16_t port)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&octets);
    return PeerAddress::ipv4(bytes[0], bytes[1], bytes[2], bytes[3], port);
}

} // namespace

// Ids follow the position in the table, from 1 for "hostname" to 29 for "score_t". Reordering or
// inserting names would therefore change the ids sent to the service. Id 0 stays free because
// key_id returns it for an unknown key.
void Gamespy::register_standard_keys()
{
    int id = 1;
    for (const char* name : standard_key_names) {
        const auto key = split_full_name(name);
        key_ids_[key] = id;
        keys_by_id_[id] = key;
        ++id;
    }
}

// Looks up the base name together with its kind, since one base name can exist in several kinds:
// "team" has one id as a player key and another as a team key. Returns 0 when the pair is not
// registered.
int Gamespy::key_id(const std::string& base_name, int kind) const
{
    const auto found = key_ids_.find({base_name, kind});
    return found != key_ids_.end() ? found->second : 0;
}

std::string Gamespy::key_full_name(int id) const
{
    const auto found = keys_by_id_.find(id);
    return found != keys_by_id_.end() ? full_name(found->second.first, found->second.second) : std::string();
}

// Reads the server, player and team key groups from the element. A name that is already registered
// keeps its id, so defining a standard key only sets its default and has it reported; a new name
// takes the next free id.
void Gamespy::load_key_definitions(const XMLNode& element)
{
    static const std::pair<const char*, int> groups[] = {
        {"server_keys", server_key}, {"player_keys", player_key}, {"team_keys", team_key}};
    for (const XMLNode* group : element.children_of(XMLNode::elements)) {
        // No key kind is negative, so -1 marks a group element with an unknown name, which is
        // skipped whole.
        int kind = -1;
        for (const auto& [name, group_kind] : groups) {
            if (group->name_text() == name)
                kind = group_kind;
        }
        if (kind < 0)
            continue;
        for (const XMLNode* definition : group->children_of(XMLNode::elements)) {
            std::string name;
            std::string value;
            definition->read_string_parameter(name, "name");
            definition->read_string_parameter(value, "default");
            int id = key_id(name, kind);
            if (id == 0) {
                // Ids are one byte on the wire: keys past the last id are
                // left out rather than wrapped onto the standard ones.
                if (next_key_id_ > last_own_key)
                    continue;
                id = next_key_id_++;
                key_ids_[{name, kind}] = id;
                keys_by_id_[id] = {name, kind};
            }
            // A server key has a single value, so its default becomes the current value at once.
            // Player and team defaults are templates that value_entry copies when it creates an
            // entry, so entries that already exist don't pick up a later default.
            if (kind == server_key)
                server_values_[id] = value;
            else if (kind == player_key)
                player_defaults_[id] = value;
            else
                team_defaults_[id] = value;
            // Definition order is kept here, and both the reporting key list and the names asked
            // for in a game listing follow it.
            reported_keys_[kind].push_back(id);
        }
    }
}

// Returns the stored value for one player or team, growing the vector up to that index with copies
// of the defaults: index 3 on an empty vector creates entries 0 to 3. The caller must have ruled
// out a negative index, which the cast would turn into a huge size. The reference lasts only until
// the vector grows again.
std::string& Gamespy::value_entry(std::vector<std::map<int, std::string>>& values,
                                  const std::map<int, std::string>& defaults, int index, int id)
{
    // The cast keeps the comparison unsigned on both sides.
    while (values.size() <= static_cast<std::size_t>(index))
        values.push_back(defaults);
    return values[static_cast<std::size_t>(index)][id];
}

// An id with no value yet reads as an empty string, and the lookup adds that empty entry to the
// map.
std::string Gamespy::server_value(int id)
{
    return server_values_[id];
}

// Reading can create entries, so the index is bounded twice: by the fixed maximum, and by the
// current player count plus a small allowance. A query for a far-off player gets an empty string
// and allocates nothing.
std::string Gamespy::player_value(int player, int id)
{
    if (player < 0 || player >= max_value_entries || player > player_count_ + value_entries_over_count)
        return {};
    return value_entry(player_values_, player_defaults_, player, id);
}

std::string Gamespy::team_value(int team, int id)
{
    if (team < 0 || team >= max_value_entries || team > team_count_ + value_entries_over_count)
        return {};
    return value_entry(team_values_, team_defaults_, team, id);
}

// A key that was never registered has id 0 and is ignored. Values may be set before reporting
// exists; the reporting object reads them through its callbacks later, so changed() is needed only
// once it is there.
void Gamespy::set_server_key(const std::string& key, const std::string& value)
{
    if (const int id = key_id(key, server_key)) {
        server_values_[id] = value;
        if (server_reporting_)
            server_reporting_->changed();
    }
}

// Unlike player_value, this checks the index against the fixed maximum alone, so a player's values
// can be set before the player count is raised.
void Gamespy::set_player_key(int index, const std::string& key, const std::string& value)
{
    const int id = key_id(key, player_key);
    if (id == 0 || index < 0 || index >= max_value_entries)
        return;
    value_entry(player_values_, player_defaults_, index, id) = value;
    if (server_reporting_)
        server_reporting_->changed();
}

void Gamespy::set_team_key(int index, const std::string& key, const std::string& value)
{
    const int id = key_id(key, team_key);
    if (id == 0 || index < 0 || index >= max_value_entries)
        return;
    value_entry(team_values_, team_defaults_, index, id) = value;
    if (server_reporting_)
        server_reporting_->changed();
}

void Gamespy::set_num_game_players(int count)
{
    player_count_ = count;
    if (server_reporting_)
        server_reporting_->changed();
}

void Gamespy::set_num_game_teams(int count)
{
    team_count_ = count;
    if (server_reporting_)
        server_reporting_->changed();
}

std::string Gamespy::address_text(std::uint32_t address, std::uint16_t port)
{
    return plat::mm::dotted_address(address) + ":" + std::to_string(port);
}

std::string Gamespy::public_address() const
{
    return public_known_ ? address_text(public_ip_, public_port_) : std::string();
}

// Creates the reporting and negotiation objects on first use and returns true once they exist. It
// returns false while the object is not running, the socket is missing or unbound, or the
// configured host is not a dotted address. Callers use server_reporting_ or nat_ without a null
// check after a true result.
bool Gamespy::ensure_game_socket()
{
    if (state_ != running || network_ == nullptr || network_->socket().port() < 0)
        return false;
    // Later calls stop here, so reporting state and negotiations under way are not thrown away by
    // a second construction.
    if (server_reporting_)
        return true;
    std::uint32_t service = 0;
    if (!plat::mm::parse_dotted_address(setup_.config.endpoint.host, service))
        return false;
    const auto service_port = static_cast<std::uint16_t>(setup_.config.endpoint.port);
    // Both objects send through the game's own socket, so the service and the other players see
    // the port the game itself uses.
    auto send = [this](std::uint32_t address, std::uint16_t port, const std::string& bytes) {
        send_on_game_socket(address, port, bytes);
    };
    // The callbacks read the live values through this object at the time of each question, so
    // nothing has to be copied when a key changes.
    plat::mm::ReportingQuestions questions;
    questions.server_value = [this](int id) { return server_value(id); };
    questions.player_value = [this](int player, int id) { return player_value(player, id); };
    questions.team_value = [this](int team, int id) { return team_value(team, id); };
    questions.key_list = [this](int kind) {
        return kind >= 0 && kind <= 2 ? reported_keys_[kind] : std::vector<int>();
    };
    questions.count = [this](int kind) { return kind == 1 ? player_count_ : kind == 2 ? team_count_ : 0; };
    questions.key_name = [this](int id) { return key_full_name(id); };
    // The public address is learned from the reporting exchange; until this callback runs,
    // public_address() returns an empty string.
    questions.public_address = [this](std::uint32_t address, std::uint16_t port) {
        public_known_ = true;
        public_ip_ = address;
        public_port_ = port;
    };
    questions.error = [this](int code, const std::string& message) {
        static const char* const names[] = {"none", "socket", "bind", "dns", "nat", "nochallenge"};
        post_event("qr_error", {code >= 0 && code <= 5 ? names[code] : "unknown", message});
    };
    // A request that arrives here makes this machine side 1 of the negotiation. Game id 0 means no
    // listed record is waiting for the address.
    questions.nat_request = [this](std::uint32_t cookie) { negotiate(cookie, 1, 0); };
    server_reporting_ = std::make_unique<plat::mm::ServerReporting>(service, service_port, send, setup_.clock,
                                                                    std::move(questions));
    nat_ = std::make_unique<plat::mm::NatNegotiator>(service, service_port, send, setup_.clock);
    return true;
}

void Gamespy::send_on_game_socket(std::uint32_t address, std::uint16_t port, const std::string& bytes)
{
    if (network_ != nullptr)
        network_->socket().send(peer_address_of(address, port), bytes.data(),
                                static_cast<std::uint32_t>(bytes.size()));
}

// Drives both objects' timed work; each is skipped until ensure_game_socket has created it.
void Gamespy::think_game_socket()
{
    if (server_reporting_)
        server_reporting_->think();
    if (nat_)
        nat_->think();
}

void Gamespy::take_query_datagram(const Datagram& datagram)
{
    if (server_reporting_)
        server_reporting_->take_datagram(datagram.bytes.data(), datagram.size, octets_of(datagram.address),
                                         datagram.address.port());
}

void Gamespy::take_negotiation_datagram(const Datagram& datagram)
{
    if (nat_)
        nat_->take_datagram(datagram.bytes.data(), datagram.size, octets_of(datagram.address),
                            datagram.address.port());
}

void Gamespy::set_country_code(const std::string& code)
{
    if (state_ == running)
        presence_->set_profile_info(country_code_info, code);
}

void Gamespy::track_usage()
{
    // The version text is cut to max_version_size characters before it is passed on; a shorter one
    // goes unchanged.
    if (state_ == running)
        presence_->track_usage(product_id, version_text_.substr(0, max_version_size));
}

void Gamespy::start_reporting()
{
    // Repeated calls do nothing until stop_game clears the flag.
    if (reporting_)
        return;
    reporting_ = true;
    if (ensure_game_socket())
        server_reporting_->start();
}

// Announces the game to the room with the public address the chat client knows and the local port
// of the game socket. An unbound port, -1, is sent as 0, since the cast alone would turn it into
// 65535.
void Gamespy::start_game()
{
    if (state_ != running || network_ == nullptr)
        return;
    const int port = network_->socket().port();
    chat_->start_game(address_text(chat_->public_address(), static_cast<std::uint16_t>(port < 0 ? 0 : port)));
}

void Gamespy::start_playing()
{
    if (state_ == running)
        chat_->start_playing();
}

bool Gamespy::is_playing() const
{
    return state_ == running && chat_ && chat_->playing();
}

// Reporting stops even when the object is no longer running. The reporting object itself is kept,
// so a later start_reporting uses it again.
void Gamespy::stop_game()
{
    if (state_ == running)
        chat_->stop_game();
    if (server_reporting_)
        server_reporting_->stop();
    reporting_ = false;
}

// Listing ------------------------------------------------------------------

const Gamespy::GameRecord* Gamespy::find_game(int id) const
{
    for (const GameRecord& record : games_) {
        if (record.id == id)
            return &record;
    }
    return nullptr;
}

Gamespy::GameRecord* Gamespy::find_game(int id)
{
    // Shares the const search. Casting the const away is valid because this overload is called on
    // a non-const object, whose records are not const either.
    return const_cast<GameRecord*>(static_cast<const Gamespy*>(this)->find_game(id));
}

// Posts the event only if none is waiting in the queue. A listing that adds fifty games before
// scripts read their events thus gives them one notice, after which they read the whole list.
void Gamespy::post_game_list_changed()
{
    const script::idstring name("game_list_changed");
    for (const MatchmakingEvent& event : events_) {
        if (event.name == name)
            return;
    }
    post_event("game_list_changed");
}

// Applies one change to the list: kind 0 adds a game, 1 updates it, 2 removes it and 3 clears
// everything. Games are matched by the service's handle, while scripts see the record's own id. An
// update or removal of an unknown handle is dropped without an event.
void Gamespy::on_listed(int kind, const plat::mm::ListedGame& game)
{
    const auto same_server = [&](const GameRecord& record) { return record.server.handle == game.handle; };
    switch (kind) {
    case 0: {
        GameRecord record;
        record.name = game.name;
        record.server = game;
        // The counter is raised before use, so the first game gets id 2 and 0 is left to mean no
        // game. It is static and is not reset when the list is cleared, so an old id does not come
        // to name a newly listed game.
        record.id = ++game_id_counter_;
        games_.push_back(std::move(record));
        post_game_list_changed();
        break;
    }
    case 1: {
        const auto found = std::find_if(games_.begin(), games_.end(), same_server);
        if (found == games_.end())
            break;
        found->name = game.name;
        found->server.ping = game.ping;
        // Keys are merged, not replaced: if the record has mapname and numplayers and the update
        // brings only numplayers, mapname keeps its old value. The record's id and resolved
        // address also survive an update.
        for (const auto& [key, value] : game.keys)
            found->server.keys[key] = value;
        post_game_list_changed();
        break;
    }
    case 2: {
        const auto found = std::find_if(games_.begin(), games_.end(), same_server);
        if (found == games_.end())
            break;
        games_.erase(found);
        post_game_list_changed();
        break;
    }
    case 3:
        games_.clear();
        post_game_list_changed();
        break;
    default:
        break;
    }
}

// Restarts the listing with a new filter, stopping one that is still running first. The reported
// server keys are the ones asked for about each game.
void Gamespy::start_listing_games(const std::string& filter)
{
    if (state_ != running)
        return;
    if (listing_) {
        chat_->stop_listing();
        listing_ = false;
    }
    listing_ = true;
    std::vector<std::string> names;
    for (int id : reported_keys_[server_key])
        names.push_back(key_full_name(id));
    // A listing begins by clearing the list, as each pass does.
    on_listed(3, {});
    listing_progress_ = 0;
    chat_->list_games(
        filter, names,
        [this](const plat::mm::ListedGame& game) {
            // A game listed again is an update of the record it has.
            const bool known = std::any_of(games_.begin(), games_.end(), [&](const GameRecord& record) {
                return record.server.handle == game.handle;
            });
            on_listed(known ? 1 : 0, game);
        },
        [this](bool ok) {
            // On failure the progress stays at 0 and the games received so far stay in the list.
            if (!ok) {
                post_event("list_games_failed");
                return;
            }
            listing_progress_ = 100;
        },
        [this](int handle) {
            plat::mm::ListedGame gone;
            // Removal matches on the handle alone, so the other fields can keep their defaults.
            gone.handle = handle;
            on_listed(2, gone);
        });
}

void Gamespy::stop_listing_games()
{
    if (listing_ && chat_)
        chat_->stop_listing();
    listing_ = false;
}

std::vector<std::int32_t> Gamespy::game_ids() const
{
    std::vector<std::int32_t> ids;
    for (const GameRecord& record : games_)
        ids.push_back(record.id);
    return ids;
}

std::string Gamespy::listed_game_name(int id) const
{
    const GameRecord* record = find_game(id);
    return record != nullptr ? record->name : std::string();
}

// Names need not be unique: the first game in list order wins. Returns -1 when none matches.
int Gamespy::game_name_to_id(const std::string& name) const
{
    for (const GameRecord& record : games_) {
        if (record.name == name)
            return record.id;
    }
    return -1;
}

std::string Gamespy::game_key(int id, const std::string& key) const
{
    const GameRecord* record = find_game(id);
    if (record == nullptr)
        return {};
    const auto found = record->server.keys.find(key);
    return found != record->server.keys.end() ? found->second : std::string();
}

// Builds the key in the form the listing uses for a player's value: "score" for player 2 is looked
// up as "score_2".
std::string Gamespy::game_player_key(int id, int player, const std::string& key) const
{
    return game_key(id, key + "_" + std::to_string(player));
}

// Team values have a "t" before the number, so "score" for team 1 is looked up as "score_t1".
std::string Gamespy::game_team_key(int id, int team, const std::string& key) const
{
    return game_key(id, key + "_t" + std::to_string(team));
}

int Gamespy::game_ping(int id) const
{
    const GameRecord* record = find_game(id);
    return record != nullptr ? record->server.ping : 0;
}

void Gamespy::game_update_keys(int id)
{
    const GameRecord* record = find_game(id);
    if (record == nullptr || state_ != running)
        return;
    // The callback keeps the handle rather than the record pointer, because games_ may grow,
    // shrink or be cleared before the answer comes.
    const int handle = record->server.handle;
    chat_->game_keys(handle, [this, handle](bool ok, const std::map<std::string, std::string>& keys) {
        const auto found = std::find_if(games_.begin(), games_.end(),
                                        [&](const GameRecord& game) { return game.server.handle == handle; });
        if (!ok || found == games_.end())
            return;
        // Works on a copy of the listed data, so on_listed finds the same handle and ping and
        // merges only the keys that came back.
        plat::mm::ListedGame update = found->server;
        update.keys = keys;
        on_listed(1, update);
    });
}

// Returns the address to connect to, working it out on the first call. When negotiation is needed
// the result is empty at first; a later call returns the address once negotiate has stored it.
std::string Gamespy::game_address(int id)
{
    GameRecord* record = find_game(id);
    if (record == nullptr)
        return {};
    if (record->address.empty() && !record->resolved) {
        // Marked before the route is chosen, so a script that polls for the address doesn't start
        // a new negotiation on each call.
        record->resolved = true;
        const plat::mm::ListedGame& game = record->server;
        const std::string public_text = address_text(game.public_address, game.public_port);
        // The order matters. A game without a private address is reached at its public one. If its
        // public address equals ours, both are behind the same router and the private address is
        // used. Otherwise a direct game uses the public address, and the rest must negotiate.
        if (!game.has_private)
            record->address = public_text;
        else if (chat_ && game.public_address == chat_->public_address())
            record->address = address_text(game.private_address, game.private_port);
        else if (game.direct)
            record->address = public_text;
        else if (ensure_game_socket()) {
            // The draw keeps the game's shared random sequence where scripts
            // expect it; the cookie itself comes from the system's random
            // source, so that no stranger can guess it.
            static_cast<void>(plat::crt_rand());
            const std::uint32_t cookie = plat::mm::random_cookie();
            // The host needs this cookie to join the same negotiation, so it is sent before our
            // own side, 0, begins.
            chat_->send_nat_cookie(game.handle, cookie);
            negotiate(cookie, 0, record->id);
        }
    }
    return record->address;
}

// Starts one side of a NAT negotiation and turns its progress and result into events. The game id
// travels through the negotiator as the user value and comes back with the result; 0 means there
// is no record to update.
void Gamespy::negotiate(std::uint32_t cookie, int side, std::int32_t game_id)
{
    if (!ensure_game_socket())
        return;
    nat_->begin(
        cookie, side,
        [this](int state, int) {
            if (state == 1)
                post_event("nat_negotiate_init_ack");
            else if (state == 2)
                post_event("nat_negotiate_connectping");
        },
        [this](int result, std::uint32_t address, std::uint16_t port, int user) {
            const std::string id_text = std::to_string(user);
            if (result != 0) {
                post_event("nat_negotiate_failed", {id_text, result == 1   ? "deadbeatpartner"
                                                             : result == 2 ? "inittimeout"
                                                                           : "unknown"});
                return;
            }
            const std::string text = UDPSocket::address_to_string(peer_address_of(address, port));
            post_event("nat_negotiate_succeeded", {id_text, text});
            if (user != 0) {
                // The record is looked up again by id because the game may have left the list
                // meanwhile. The success event goes out in either case.
                if (GameRecord* record = find_game(user))
                    record->address = text;
            }
        },
        game_id);
}

} // namespace tvx
