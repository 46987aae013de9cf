// The matchmaking object (script global "Gamespy"): availability of the
// matchmaking service, chat login and nicks, accounts, the password
// reminder, and the queue of events it hands to the scripts' callback
// object.
//
// The object asks the service whether it is there when it is made; the
// first update waits for the answer (in 10 ms steps, at most 4.5 s) and,
// once the network configuration has been read, starts the chat client and
// the presence connection. Every result of the service becomes a named
// event with text arguments; events wait in a queue until the frame step
// delivers them, each one taken out of the queue before its callback runs,
// so an event is never delivered twice and events posted by callbacks wait
// for the next delivery. Outside the running state every member answers a
// neutral value and asks the service nothing.
#pragma once

#include "network/network.h"
#include "platform/matchmaking/availability.h"
#include "platform/matchmaking/game_socket_clients.h"
#include "platform/matchmaking/http_client.h"
#include "platform/matchmaking/service_clients.h"
#include "platform/matchmaking/service_config.h"
#include "scene/debug_options.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

struct MatchmakingEvent
{
    script::idstring name;
    std::vector<std::string> arguments;
};

class Gamespy;

// What the session hands the matchmaking object; everything else goes on to
// the hooks that were there before.
class MatchmakingNetworkHooks : public NetworkHooks
{
  public:
    explicit MatchmakingNetworkHooks(Gamespy& owner) : owner_(owner) {}
    void set_next_hooks(NetworkHooks* next) { next_ = next != nullptr ? next : &nothing_; }

    void load_rpc(const XMLNode& node) override { next_->load_rpc(node); }
    void load_matchmaking_keys(const XMLNode& node) override;
    void matchmaking_configured() override;
    void deliver_queued_calls() override { next_->deliver_queued_calls(); }
    void matchmaking_query(const Datagram& datagram) override;
    void matchmaking_negotiation(const Datagram& datagram) override;
    void update_units() override { next_->update_units(); }
    void send_unit_updates() override { next_->send_unit_updates(); }
    void update_downloads() override { next_->update_downloads(); }
    void lost(const std::string& event, const PeerAddress& address) override { next_->lost(event, address); }

  private:
    Gamespy& owner_;
    NetworkHooks nothing_;
    NetworkHooks* next_ = &nothing_;
};

class Gamespy : public script::ScriptBound<Gamespy>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x73D6060B;
    static constexpr const char* script_class_name = "Gamespy";
    static void register_members(script::MemberTable& table);

    enum ServiceState : std::int32_t
    {
        undecided = 0,
        unavailable = 1,
        starting = 2,
        running = 3,
    };

    // What the object reaches outside itself; tests replace any of it.
    struct Setup
    {
        plat::mm::ServiceConfig config; // default: from the environment
        std::function<double()> clock;  // monotonic seconds
        // Waits about the milliseconds (the first update's availability wait).
        std::function<void(int)> sleep;
        // Called between the rounds of a blocking request (the reminder's
        // profile search); default: a short sleep.
        std::function<void()> blocking_round;
        std::function<std::unique_ptr<plat::mm::HttpClient>()> http;
    };

    static constexpr const char* game_name = "vornsheld";
    static constexpr int login_namespace = 19;
    static constexpr double first_wait_seconds = 4.5;
    static constexpr double blocking_timeout_seconds = 10.0;
    static constexpr std::size_t max_suggestions = 64;
    // The game's product at the presence service.
    static constexpr int product_id = 1811;
    static constexpr int country_code_info = 1801;
    static constexpr std::size_t max_version_size = 30;

    Gamespy();
    explicit Gamespy(Setup setup);
    ~Gamespy() override;
    Gamespy(const Gamespy&) = delete;
    Gamespy& operator=(const Gamespy&) = delete;

    void update(bool deliver);
    // Keeps the service going during long loads: an update without
    // delivery when more than a second passed since the last one.
    void keep_alive();
    void set_configured() { configured_ = true; }
    bool configured() const { return configured_; }
    ServiceState state() const { return state_; }
    MatchmakingNetworkHooks& network_hooks() { return hooks_; }

    void post_event(const char* name, std::vector<std::string> arguments = {});
    const std::deque<MatchmakingEvent>& queued_events() const { return events_; }

    // Script members.
    bool available() const { return state_ == running; }
    void connect(const std::string& nick);
    void connect_user(const std::string& email, const std::string& nick, std::string password);
    void disconnect();
    bool is_connected() const;
    std::string nick() const;
    static std::string fix_nick(const std::string& nick);
    void change_nick(const std::string& nick);
    void suggest_unique_nick(const std::string& nick);
    void new_user(const std::string& email, const std::string& nick, std::string password);
    void set_callback_object(const script::ScriptValue& object) { callback_ = object; }
    void send_password_reminder(const std::string& template_name, const std::string& email,
                                const std::string& nick);

    static bool is_valid_nick(const std::string& nick);
    static bool is_valid_email(const std::string& email);

    // Hosting and reporting. Key kinds: 0 server, 1 player, 2 team.
    enum KeyKind : int
    {
        server_key = 0,
        player_key = 1,
        team_key = 2,
    };
    static constexpr int first_own_key = 50;
    static constexpr int last_own_key = 254;
    // Remote questions for players or teams past these get "" and grow
    // nothing.
    static constexpr int max_value_entries = 256;
    static constexpr int value_entries_over_count = 64;

    // The network session whose UDP socket carries reporting and NAT
    // negotiation.
    void set_network(Network* network) { network_ = network; }
    // A "gamespy" element of the network configuration.
    void load_key_definitions(const XMLNode& element);
    // The key's id, or 0 when it is not registered.
    int key_id(const std::string& base_name, int kind) const;
    std::string key_full_name(int id) const;
    const std::vector<int>& reported_keys(int kind) const { return reported_keys_[kind]; }
    // Server reporting's questions.
    std::string server_value(int id);
    std::string player_value(int player, int id);
    std::string team_value(int team, int id);
    std::size_t player_entries() const { return player_values_.size(); }
    std::size_t team_entries() const { return team_values_.size(); }

    void set_server_key(const std::string& key, const std::string& value);
    void set_player_key(int index, const std::string& key, const std::string& value);
    void set_team_key(int index, const std::string& key, const std::string& value);
    void set_num_game_players(int count);
    void set_num_game_teams(int count);
    void start_reporting();
    void start_game();
    void start_playing();
    void stop_game();
    // The service's playing state; false outside `running`.
    bool is_playing() const;
    std::string public_address() const;
    void set_country_code(const std::string& code);
    // The application's version text, which track_usage reports.
    void set_version_text(std::string text) { version_text_ = std::move(text); }
    void track_usage();
    static std::string address_text(std::uint32_t address, std::uint16_t port);

    // Game listing and joining.
    struct GameRecord
    {
        std::string name;
        plat::mm::ListedGame server;
        std::string address;
        bool resolved = false;
        std::int32_t id = 0;
    };
    void start_listing_games(const std::string& filter);
    void stop_listing_games();
    int listing_games_progress() const { return listing_progress_; }
    std::vector<std::int32_t> game_ids() const;
    bool game_exists(int id) const { return find_game(id) != nullptr; }
    std::string listed_game_name(int id) const;
    int game_name_to_id(const std::string& name) const;
    std::string game_address(int id);
    void game_update_keys(int id);
    std::string game_key(int id, const std::string& key) const;
    std::string game_player_key(int id, int player, const std::string& key) const;
    std::string game_team_key(int id, int team, const std::string& key) const;
    int game_ping(int id) const;
    const std::vector<GameRecord>& games() const { return games_; }

    // Chat rooms. The current room: none, title, group or staging.
    enum Room : int
    {
        no_room = -1,
        title_room = 0,
        group_room = 1,
        staging_room = 2,
    };
    struct GroupRecord
    {
        std::int32_t id = 0;
        std::string name;
    };
    std::string main_room() const;
    std::string room_name() const;
    void join_title_room();
    void leave_title_room(const std::string& reason) { leave_room(title_room, reason); }
    void join_group_room(int group_id);
    void leave_group_room(const std::string& reason) { leave_room(group_room, reason); }
    void create_staging_room(const std::string& name, int max_players, const std::string& password);
    void join_staging_room(const script::ScriptValue& game, const std::string& password);
    void leave_staging_room(const std::string& reason) { leave_room(staging_room, reason); }
    void set_room_name(const std::string& name);
    void message_room(const std::string& message);
    void message_player(const std::string& nick, const std::string& message);
    void refresh_group_list();
    int num_groups() const { return static_cast<int>(groups_.size()); }
    int group_id(int index) const;
    std::string group_name(int index) const;
    void refresh_player_list();
    int num_players() const { return static_cast<int>(players_.size()); }
    std::string player(int index) const;
    void kick_player(const std::string& nick, const std::string& reason);
    bool is_player_host(const std::string& nick) const;
    bool player_flag(const std::string& nick, script::idstring flag) const;
    int player_ping(const std::string& nick) const;
    void set_ready(bool ready);
    bool are_all_ready() const;

    // Datagrams the network session routes here.
    void take_query_datagram(const Datagram& datagram);
    void take_negotiation_datagram(const Datagram& datagram);

  private:
    struct NewUserChain;

    void decide();
    void start_service();
    void deliver();
    void connect_with(bool login, const std::string& nick, std::string password);
    void new_user_nicks(const std::shared_ptr<NewUserChain>& chain);
    void new_user_search(const std::shared_ptr<NewUserChain>& chain);
    void new_user_create(const std::shared_ptr<NewUserChain>& chain);
    static void keep_alive_callback();
    void register_standard_keys();
    bool ensure_game_socket();
    void send_on_game_socket(std::uint32_t address, std::uint16_t port, const std::string& bytes);
    std::string& value_entry(std::vector<std::map<int, std::string>>& values,
                             const std::map<int, std::string>& defaults, int index, int id);
    void on_listed(int kind, const plat::mm::ListedGame& game);
    void post_game_list_changed();
    void negotiate(std::uint32_t cookie, int side, std::int32_t game_id);
    const GameRecord* find_game(int id) const;
    GameRecord* find_game(int id);
    void think_game_socket();
    void leave_room(Room room, const std::string& reason);
    void recompute_room();
    void join_with(const std::function<void(plat::mm::ChatClient::JoinHandler)>& ask);
    void on_room_event(int type, const std::string& event, const std::vector<std::string>& arguments);

    DebugCommand debug_command_{"gamespy", "Debug gamespy connection"};
    Setup setup_;
    MatchmakingNetworkHooks hooks_{*this};
    plat::mm::AvailabilityCheck availability_;
    std::unique_ptr<plat::mm::ChatClient> chat_;
    std::unique_ptr<plat::mm::PresenceClient> presence_;
    ServiceState state_ = undecided;
    bool configured_ = false;
    bool connecting_ = false;
    bool first_update_ = true;
    std::deque<MatchmakingEvent> events_;
    script::ScriptValue callback_;
    double last_update_ = 0.0;

    Network* network_ = nullptr;
    std::string version_text_;
    std::map<std::pair<std::string, int>, int> key_ids_;
    std::map<int, std::pair<std::string, int>> keys_by_id_;
    int next_key_id_ = first_own_key;
    std::map<int, std::string> server_values_;
    std::map<int, std::string> player_defaults_;
    std::map<int, std::string> team_defaults_;
    std::vector<std::map<int, std::string>> player_values_;
    std::vector<std::map<int, std::string>> team_values_;
    std::vector<int> reported_keys_[3];
    int player_count_ = 0;
    int team_count_ = 0;
    bool reporting_ = false;
    bool public_known_ = false;
    std::uint32_t public_ip_ = 0;
    std::uint16_t public_port_ = 0;
    std::unique_ptr<plat::mm::ServerReporting> server_reporting_;
    std::unique_ptr<plat::mm::NatNegotiator> nat_;

    Room room_ = no_room;
    std::vector<std::string> players_;
    std::vector<GroupRecord> groups_;
    bool refreshing_groups_ = false;

    std::vector<GameRecord> games_;
    bool listing_ = false;
    int listing_progress_ = 0;
    static std::int32_t game_id_counter_;

    static Gamespy* current_;
};

} // namespace tvx
