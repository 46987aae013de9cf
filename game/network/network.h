// The networked session of the program (script global "Network").
//
// It owns the UDP socket and one peer connection per remote address, keeps
// the session's role (disconnected, server or client), a server's client
// list and a client's server address, and once a frame drives them in a
// fixed order: acknowledgement expiry, rate settings, queued remote calls,
// the socket, keep-alives and time-outs, received datagrams, connection
// clean-up, networked units, a send round when the token bucket allows it,
// the socket again, and downloads.
//
// The engine has no join protocol of its own: scripts address peers, agree
// on roles and declare them; from then on the session keeps peers alive,
// notices lost ones and shares the bandwidth among a server's clients.
// Nothing a peer sends may end the run: any error raised while one datagram
// is handled drops the rest of that datagram with a debug line.
//
// Every packet the session reads, executes or hears acknowledged goes
// through its packet table (PacketDispatch): the session reads remote calls
// and statistics blocks against its own definitions, and whoever handles a
// packet type (the networked units) registers for it there.
//
// Remote calls, networked units, downloads and the matchmaking client plug
// in through NetworkHooks; without them those steps do nothing.
#pragma once

#include "network/download_manager.h"
#include "network/packet_dispatch.h"
#include "network/peer_connection.h"
#include "network/rpc.h"
#include "scene/debug_options.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class StatsBlockTemplateManager;
class Unit;
class XMLNode;

// What other parts of the engine plug into the session.
class NetworkHooks
{
  public:
    virtual ~NetworkHooks() = default;
    // Configuration elements "rpc" and "gamespy", in document order.
    virtual void load_rpc(const XMLNode&) {}
    virtual void load_matchmaking_keys(const XMLNode&) {}
    // A configuration file was read: the matchmaking service may start.
    virtual void matchmaking_configured() {}
    virtual void deliver_queued_calls() {}
    // Datagrams of the matchmaking service, which shares the socket.
    virtual void matchmaking_query(const Datagram&) {}
    virtual void matchmaking_negotiation(const Datagram&) {}
    virtual void update_units() {}
    virtual void send_unit_updates() {}
    virtual void update_downloads() {}
    // "lost_peer", "lost_server" or "lost_client" for the address.
    virtual void lost(const std::string& /*event*/, const PeerAddress& /*address*/) {}

    // Script members the networked units answer (null where there is no
    // unit).
    virtual Unit* spawn_unit_on_client(const PeerAddress& /*client*/, script::idstring /*type*/,
                                       const Vector3& /*position*/, const GQuat& /*rotation*/)
    {
        return nullptr;
    }
    virtual void detach_unit(Unit& /*unit*/) {}
    // The address of the client owning the unit (loopback port 0 when none
    // does, and for no unit); false when the unit is not known.
    virtual bool owner(const Unit* /*unit*/, PeerAddress& /*address*/) { return false; }
    // Sends the running game to a client as a save game.
    virtual void send_save_game(PeerConnection& /*client*/) {}
    virtual float time_since_position_ack() { return 0.0f; }
};

class Network : public script::LibraryHelper, public script::StaticMemberSet<Network>, public PeerHost
{
  public:
    enum Role : std::int32_t
    {
        disconnected = 0,
        server = 1,
        client = 2,
    };
    struct ClientRecord
    {
        PeerAddress address;
        float last_heard = 0.0f;
        PeerConnection* connection = nullptr; // in the connection map
    };
    using Clock = std::function<float()>;

    static constexpr std::uint32_t script_type_id = 0xEEC89088;
    static constexpr float keep_alive_interval = 2.0f;
    // Above this many connections the idlest stranger is dropped.
    static constexpr std::size_t connection_limit = 50;
    // Connections a frame's datagrams may open for addresses never seen.
    static constexpr int new_connections_per_frame = 16;
    static constexpr std::int32_t largest_server_kbps = 2000000;

    // Time is the clock's, in seconds (the timer manager's real time in the
    // game); without one, seconds since the session was made.
    explicit Network(Clock clock = {}, UDPSocket::EndpointFactory open_endpoint = plat::open_udp_endpoint);
    ~Network() override;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    std::string type_name() override { return "<Network>"; }
    bool is_a(std::uint32_t class_id) override;
    script::ScriptInterface* cast(std::uint32_t class_id) override;
    script::MemberTable* member_set() override { return member_table(); }
    static void register_members(script::MemberTable& table);

    void set_hooks(NetworkHooks* hooks);
    // Where lines about dropped datagrams, refused transfers and binds go (none: kept
    // only in the count of debug lines).
    void set_debug_output(std::function<void(const std::string&)> output)
    {
        debug_output_ = std::move(output);
    }
    std::size_t debug_line_count() const { return debug_lines_; }
    // Says a line on the debug output; the session's tables use it for what
    // peers sent that they refuse.
    void debug_line(const std::string& line);

    // Reads the network configuration; a file that cannot be loaded (or an
    // empty path) is skipped.
    void load_config(const std::string& path);
    void set_simulation(float minimum_latency_ms, float maximum_latency_ms, float packet_loss_percent,
                        bool out_of_order);
    void update();

    PeerConnection& connection(const PeerAddress& address);
    PeerConnection* find_connection(const PeerAddress& address);
    std::vector<ClientRecord>::iterator find_client(const PeerAddress& address);
    bool is_server_address(const PeerAddress& address) const;
    bool is_client_address(const PeerAddress& address);
    void send_to_clients(Packet* packet);
    void send_to_clients_except(Packet* packet, const PeerAddress& address);
    void send_packets_to_clients(const std::vector<Packet*>& packets);
    void process_received();

    // Roles and clients.
    void set_server(bool synchronise_units = true);
    void set_client(const PeerAddress& server_address, bool synchronise_units = true);
    void set_disconnected();
    // Calls `changed` after every setting of the role (set_server,
    // set_client, set_disconnected), until the owner stops watching (a
    // second watch of the same owner replaces the first).
    void watch_role(const void* owner, std::function<void()> changed);
    void stop_watching_role(const void* owner);
    void add_client(const PeerAddress& address);
    void remove_client(const PeerAddress& address);
    // Kilobits per second a server shares among its clients; 0 or less is
    // the default, more than 2,000,000 counts as 2,000,000.
    void set_server_kbps(std::int32_t kbps);

    // Keep-alives, time-outs and lost peers.
    void keep_alive();
    void on_i_am_server(const PeerAddress& sender) override;
    void on_i_am_client(const PeerAddress& sender) override;
    void clean_up_connections();

    // Traffic shaping.
    void update_rate_settings();
    static void compute_rate_settings(NetworkRateSettings& settings, std::int32_t bandwidth,
                                      std::int32_t clients);
    void send_round();
    void send_round_to_clients();

    // PeerHost.
    float now() const override;
    void send_datagram(const PeerAddress& address, const std::uint8_t* bytes, std::uint32_t size) override;
    PeerConnection& loopback_sender() override { return connection(loopback_address(0)); }
    const NetworkRateSettings& rate_settings() const override { return rates_; }
    Packet* make_packet(std::uint32_t type_id) override;
    void packet_received(PeerConnection& sender, TransmissionPacket& record) override;
    void packet_acknowledged(PeerConnection& connection, TransmissionPacket& record) override;

    // The session's packet table: its makers and handlers by packet type.
    PacketDispatch& packet_dispatch() { return dispatch_; }

    UDPSocket& socket() { return socket_; }
    Role role() const { return role_; }
    bool synchronise_units() const { return synchronise_units_; }
    const PeerAddress& server_address() const { return server_address_; }
    const std::vector<ClientRecord>& clients() const { return clients_; }
    const std::map<PeerAddress, std::unique_ptr<PeerConnection>>& connections() const { return connections_; }
    std::int64_t send_budget() const { return send_budget_; }
    std::int32_t server_kbps() const { return server_kbps_; }

    // Remote procedure calls, the script receivers and downloads.
    RPCDefinitions& rpc_definitions() { return *rpc_definitions_; }
    RPCDispatcher& rpc_dispatcher() { return *rpc_dispatcher_; }
    // What one call's values share: the game objects and the layouts.
    RPCValueScope rpc_scope();
    // How unit, body and other game-object values are named (none: they
    // travel as "none").
    void set_rpc_objects(RPCGameObjects* objects) { rpc_objects_ = objects; }
    // The statistics-block templates of the moment that received statsblock
    // values are made from (none, or null answered: they are made empty).
    void set_statsblock_templates(std::function<const StatsBlockTemplateManager*()> templates)
    {
        statsblock_templates_ = std::move(templates);
    }
    // Receiver errors are reported with this stack text; with `rethrow` set
    // they are thrown on (unit-testing runs).
    void set_script_stack(std::function<std::string()> stack, bool rethrow = false);
    const script::ScriptValue& receiver() const { return receiver_; }
    void set_receiver(script::idstring name, const script::ScriptValue& receiver);
    // A new script-owned peer set.
    script::ScriptValue peer_set(std::vector<PeerAddress> addresses);
    // A new peer set owned by the script side.
    RPCCaller* new_peer_set(std::vector<PeerAddress> addresses);
    std::string host_name_of(const PeerAddress& address);
    DownloadManager& downloads();
    void set_download_files(DownloadManager::FilesProvider files);
    // Script members.
    RPCCaller* handshake(const script::ScriptValueVector& arguments);
    std::vector<PeerAddress> clients_set() const;
    std::vector<PeerAddress> server_set() const;
    std::vector<PeerAddress> all_set() const;
    int placeholder_count() const { return placeholder_count_; }
    NetworkHooks& hooks() { return *hooks_; }

  private:
    void role_changed();
    // Calls the receiver's member of the event's name ("lost_peer",
    // "lost_server" or "lost_client") with a peer set of the address.
    void tell_receiver_of_loss(const std::string& event, const PeerAddress& address);
    void lost_connection(std::unique_ptr<PeerConnection> lost);
    std::unique_ptr<PeerConnection> take_connection(const PeerAddress& address);
    bool is_role_address(const PeerAddress& address);

    DebugCommand debug_command_{"network", "Control network settings"};
    Clock clock_;
    double start_seconds_ = 0.0;
    PacketDispatch dispatch_;
    UDPSocket socket_;
    std::map<PeerAddress, std::unique_ptr<PeerConnection>> connections_;
    NetworkHooks default_hooks_;
    NetworkHooks* hooks_ = &default_hooks_;
    std::function<void(const std::string&)> debug_output_;
    std::size_t debug_lines_ = 0;
    Role role_ = disconnected;
    bool synchronise_units_ = false;
    std::vector<std::pair<const void*, std::function<void()>>> role_watchers_;
    std::vector<ClientRecord> clients_;
    PeerAddress server_address_;
    float last_keep_alive_ = 0.0f;
    float last_heard_from_server_ = 0.0f;
    NetworkRateSettings rates_;
    std::int64_t send_budget_ = 2133;
    std::int32_t server_kbps_ = 0;
    float last_send_round_ = -1000.0f;
    float last_update_ = 0.0f;
    int placeholder_count_ = 0;
    int new_connections_this_frame_ = 0;

    std::unique_ptr<RPCDefinitions> rpc_definitions_;
    std::unique_ptr<RPCDispatcher> rpc_dispatcher_;
    RPCGameObjects* rpc_objects_ = nullptr;
    std::function<const StatsBlockTemplateManager*()> statsblock_templates_;
    script::ScriptValue receiver_;
    std::map<PeerAddress, std::string> host_names_;
    std::unique_ptr<DownloadManager> downloads_;
    DownloadManager::FilesProvider download_files_;
};

} // namespace tvx
