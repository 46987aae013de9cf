// NetworkUnits: the networked-unit table of one session. It gives every
// networked unit a 16-bit network unit id, decides on which peer a unit a
// script spawns is really made (World spawns and deletions are routed
// here), executes the spawn, removal and state packets, lets a client spawn
// units of its own, records which client owns which unit, keeps the units'
// positions in step (unit and unit-position packets, smoothed on the
// receiving side) and hands a joining client the running game as a save.
//
// Rules for what peers send (one gate per packet type): spawn, removal and
// id packets count only from this client's server; client spawn and removal
// requests only from one of this server's clients, and a removal only for a
// unit that client owns; a server takes state entries only for units the
// sending client owns, and a peer never takes state for a unit it owns
// itself. A client spawn request for a type whose sync mode is not
// "client" is refused.
//
// A table is a session attached to a World's "network_units" world system.
// The table handles the session's unit packet types in the session's packet
// table, so that the packets of one session only ever reach that session's
// units. While the session has a role (server or client), the World's
// spawns and deletions go to its table (to the latest attached such table);
// otherwise the World spawns and deletes straight through its unit manager,
// as the table itself would.
//
// Every table that holds units lets go of a unit when it is destroyed by any
// path (script deletion, slot policies, World::destroy_unit, removal of all
// units): the World tells the tables through that world system.
//
// A transferred save is checked like a save file before anything of it is
// applied: a corrupt or cut transfer leaves the client's World as it was.
#pragma once

#include "network/network.h"
#include "network/unit_state_packets.h"
#include "world/world.h"
#include "world/world_system.h"

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tvx {

class Save;
class SaveGameSegmentPacket;
class SpawnUnitPacket;
class Unit;
namespace unit_database {
class UnitData;
}

// The smoothing state of a unit moved by received state packets.
struct RemoteUnitState
{
    bool has_sample = false;
    Vector3 received_position;
    GQuat received_rotation;
    float sample_time = 0.0f;
    std::int32_t frames_since_sample = 0;
    Vector3 velocity;
    Vector3 predicted_position;
    bool sync_rotation = false;
    // A large gap between the shown and the received position, tracked
    // along the line between them while it narrows.
    struct Divergence
    {
        bool valid = false;
        Vector3 start;
        Vector3 direction;
        float low = 0.0f;
        float high = 0.0f;
        float start_time = 0.0f;
    } divergence;

    void add_sample(const Vector3& position, const GQuat* rotation, float time);
};

// The running game's side of remote-call values: units travel by network
// id, or by editor id for a unit that is not networked, and bodies as their
// unit and their place in its body list. Scene objects travel as the index
// of their name in the current unit's object list and animation states as
// their number in its state machine, so that the receiver names the same
// object or state on its own copy of the unit; effects and physics effects
// as the World's definition ids. What the sender cannot name is sent as -1;
// anything the receiving side cannot find arrives as nil (a unit, body or
// object) or the empty name (a state or effect).
class NetworkUnitsSystem;

class NetworkUnits final : public UnitSpawnRouter, public NetworkHooks, public RPCGameObjects
{
  public:
    static constexpr std::int32_t id_count = 4094;

    // Attaches the session to the World's networked-units system (a World
    // without one keeps its own spawning and does not tell the table of
    // destroyed units) and handles the session's unit packets; the save (may
    // be null) writes and reads the transferred games.
    NetworkUnits(Network& session, World& world, Save* save = nullptr);
    ~NetworkUnits() override;
    NetworkUnits(const NetworkUnits&) = delete;
    NetworkUnits& operator=(const NetworkUnits&) = delete;

    // Hooks of other parts of the engine, called for what this table does
    // not handle.
    void set_next_hooks(NetworkHooks* next) { next_ = next != nullptr ? next : &no_hooks_; }

    // --- Spawning and removal ------------------------------------------
    Unit* spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                     const script::ScriptValue& script_data) override;
    void unspawn_unit(Unit& unit) override { unspawn(unit); }
    // False when a client may not remove the unit (it does not own it).
    bool unspawn(Unit& unit);
    // -1 when every id is in use.
    std::int32_t next_unit_id();
    Unit* spawn_for_client(const PeerAddress& client, script::idstring type, const Vector3& position,
                           const GQuat& rotation);
    // A unit of a transferred or loaded save, with its saved id.
    Unit* restore_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                       std::int32_t id);
    void remove_unit_locally(Unit& unit);
    void forget_unit(Unit& unit);
    // The client steering the unit, or 127.0.0.1 port 0 (this peer).
    PeerAddress owner(const Unit& unit) const;
    void clear();
    // The World is about to destroy the unit.
    void unit_destroying(Unit& unit);

    // --- State ------------------------------------------------------------
    void send_updates();
    void update();
    bool should_send_position(const Unit& unit, const Vector3& position);
    // Appends the states of the unit's synchronised, moving bodies; with a
    // counter, keeps it at the estimated bytes of the whole list. Returns
    // the number of states added.
    std::int32_t add_body_states(Unit& unit, std::vector<Held<Packet>>& packets, std::int32_t* counter);
    // The statistics-block packet of the unit's block of that name (a server
    // packet on a server, a client packet on a client); null when the
    // session has no layout of the name or the unit lacks the block. A block
    // that lacks a value the layout names raises TSError "[RPC] Value <name>
    // not found in statsblock.".
    StatsblockPacket* make_statsblock_packet(Unit& unit, script::idstring block_name);
    // True unless the peer acknowledged an identical packet for the unit and
    // block in the current epoch.
    bool should_send_statsblock(StatsblockPacket& packet, const PeerConnection& connection);
    float position_ack_age() const;

    // --- Save transfer ------------------------------------------------------
    // Writes the running game and sends it in segments; false without a
    // save or when it cannot be written.
    bool send_running_game(PeerConnection& connection);
    void receive_save_game_segment(std::uint16_t transfer_id, std::uint32_t total, std::uint16_t index,
                                   const std::uint8_t* bytes, std::uint32_t length);
    // Why the last transferred save was refused ("" after a good one).
    const std::string& last_transfer_error() const { return last_transfer_error_; }

    // --- Tables --------------------------------------------------------------
    const std::map<std::uint16_t, Unit*>& units() const { return units_; }
    Unit* unit(std::uint16_t id) const;
    bool owns(const Unit& unit) const;
    // The unit is registered here under its network unit id.
    bool holds(const Unit& unit) const;
    const std::map<std::uint16_t, Unit*>& pending_client_units() const { return pending_; }
    std::uint32_t statsblock_epoch() const { return statsblock_epoch_; }
    void bump_statsblock_epoch() { ++statsblock_epoch_; }
    int loading() const;
    Network& session() const { return session_; }
    World& world() const { return world_; }

    // Received unit packets and acknowledgements, from the session's
    // packet table. type_id tells the three spawn packets apart (7, 10, 21).
    void spawn_packet(PeerConnection& sender, const SpawnUnitPacket& packet);
    void unspawn_unit(PeerConnection& sender, std::uint16_t id);
    void client_unspawn_unit(PeerConnection& sender, std::uint16_t id);
    void assign_client_unit_id(PeerConnection& sender, std::uint16_t temporary_id, std::uint16_t id);
    void unit_spawned(PeerConnection& sender, std::uint32_t id);
    void save_game_segment(PeerConnection& sender, const SaveGameSegmentPacket& packet);
    void save_game_received(PeerConnection& sender);
    void unit_states(PeerConnection& sender, const UnitStatesPacket& packet);
    void unit_positions_acknowledged(PeerConnection& connection, const UnitPositionPacket& packet);
    void statsblock(PeerConnection& sender, const StatsblockPacket& packet);
    // sequence: the datagram the states arrived in.
    void body_states(PeerConnection& sender, const BodyPacket& packet, std::uint16_t sequence);
    void statsblock_acknowledged(PeerConnection& connection, StatsblockPacket& packet);

    // NetworkHooks.
    void load_rpc(const XMLNode& element) override { next_->load_rpc(element); }
    void load_matchmaking_keys(const XMLNode& element) override { next_->load_matchmaking_keys(element); }
    void matchmaking_configured() override { next_->matchmaking_configured(); }
    void deliver_queued_calls() override { next_->deliver_queued_calls(); }
    void matchmaking_query(const Datagram& datagram) override { next_->matchmaking_query(datagram); }
    void matchmaking_negotiation(const Datagram& datagram) override
    {
        next_->matchmaking_negotiation(datagram);
    }
    void update_units() override;
    void send_unit_updates() override;
    void update_downloads() override { next_->update_downloads(); }
    void lost(const std::string& event, const PeerAddress& address) override { next_->lost(event, address); }
    // The Network script members this table answers.
    Unit* spawn_unit_on_client(const PeerAddress& client, script::idstring type, const Vector3& position,
                               const GQuat& rotation) override;
    // Forgets the unit without telling any peer; it stays here as a local
    // unit without network id.
    void detach_unit(Unit& unit) override;
    bool owner(const Unit* unit, PeerAddress& address) override;
    void send_save_game(PeerConnection& client) override { send_running_game(client); }
    float time_since_position_ack() override { return position_ack_age(); }

    // RPCGameObjects.
    void write(const RPCParamDefinition& definition, BitWriter& writer, const script::ScriptValue& value,
               RPCValueScope& scope) override;
    script::ScriptValue read(const RPCParamDefinition& definition, BitReader& reader,
                             RPCValueScope& scope) override;

  private:
    friend class NetworkUnitsSystem;
    void handle_packets();
    void stop_handling_packets();

    Unit* make_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                    const script::ScriptValue& script_data, std::int32_t id);
    const unit_database::UnitData* type_data(script::idstring type) const;
    // Whether the name is a unit type of the database, found without
    // interning it; the type is set when it is.
    bool known_type(const std::string& name, script::idstring& type) const;
    script::idstring remote_type(script::idstring type) const;
    bool from_server(const PeerConnection& sender) const;
    bool from_client(const PeerConnection& sender) const;
    void add_unit_state(Unit& unit, std::vector<Held<Packet>>& unit_packets,
                        std::vector<Held<Packet>>& position_packets);
    bool should_send_position_to(const Unit& unit, const Vector3& position, const PeerAddress& address);
    void reset_reception();
    void send_statsblocks();
    void smooth(RemoteUnitState& state, Unit& unit, float dt, float time);
    // The World's game timer (state packets' send times, staleness,
    // smoothing and divergence) and whether the game is paused (no states
    // are sent or smoothed then).
    float game_time() const;
    bool game_paused() const;
    Unit* referenced_unit(const RPCUnitReference& reference) const;
    RPCUnitReference reference_of(const Unit* unit) const;
    void forget_acknowledged_statsblocks(const PeerAddress& address);

    Network& session_;
    World& world_;
    Save* save_;
    // The World's system this table is attached to (null: none, or the
    // World went first).
    NetworkUnitsSystem* system_ = nullptr;
    NetworkHooks no_hooks_;
    NetworkHooks* next_ = &no_hooks_;
    std::uint16_t next_unit_id_ = 0;
    std::uint16_t next_temporary_id_ = 0;
    std::map<std::uint16_t, Unit*> units_;
    std::map<std::uint16_t, Unit*> pending_;
    // In the order they were taken over: the order of a client's states.
    std::vector<Unit*> owned_;
    std::unordered_map<const Unit*, PeerAddress> owners_;
    // By network unit id.
    std::map<std::uint16_t, RemoteUnitState> remote_states_;
    std::map<std::pair<std::uint16_t, PeerAddress>, Vector3> acknowledged_positions_;
    std::uint32_t statsblock_epoch_ = 0;
    // Where the server's next body walk starts.
    std::size_t body_cursor_ = 0;
    // Per (peer, network unit id, layout index): the last statistics-block
    // packet the peer acknowledged.
    std::map<std::tuple<PeerAddress, std::uint16_t, std::uint32_t>, Held<Packet>> acknowledged_statsblocks_;
    float first_unacknowledged_position_time_ = 0.0f;
    int load_counter_ = 0;
    // The save being received.
    std::int32_t transfer_id_ = -1;
    std::uint32_t transfer_total_ = 0;
    std::vector<std::uint8_t> transfer_buffer_;
    std::vector<bool> transfer_received_;
    std::int32_t transfer_received_count_ = 0;
    std::string last_transfer_error_;
};

// The World's networked units: the tables of the sessions attached to the
// World. It lets them forget destroyed units and keeps the World's spawn
// hook pointed at the latest attached table whose session has a role
// (nowhere while none has).
class NetworkUnitsSystem : public WorldSystem
{
  public:
    using WorldSystem::WorldSystem;
    ~NetworkUnitsSystem() override;

    void attach(NetworkUnits& table);
    void detach(NetworkUnits& table);
    // In the order they were attached.
    const std::vector<NetworkUnits*>& tables() const { return tables_; }
    // Called when a table's session changes its role.
    void point_spawn_hook();

    void unit_destroying(Unit& unit) override;
    void deleting_all_units() override;

  private:
    std::vector<NetworkUnits*> tables_;
};

void install_network_units_system(WorldSystemRegistry& registry);

} // namespace tvx
