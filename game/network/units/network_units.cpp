/*
 * Keeps a session's table of units by 16-bit network id and moves their spawns, removals,
 * positions, physics bodies, statistics blocks and whole saved games between server and clients.
 * The server hands out the ids and records which client steers a unit; a client's own spawn stays
 * in a pending list until the server names its id. Incoming packets pass a check of the sender's
 * role before they touch the table. Received positions become samples that the per-frame update
 * blends into the shown units, while the sending round builds packets from units driven here. A
 * world system links the table to the World, so that destroyed units leave the lists before their
 * pointers go stale.
 */
#include "network/units/network_units.h"

#include "animation/state_machine.h"
#include "animation/state_machine_instance.h"
#include "effects/effect_system.h"
#include "network/game_packets.h"
#include "network/rpc.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics_effects/physic_effect_system.h"
#include "platform/physics/dynamics_world.h"
#include "platform/system/crt_random.h"
#include "save/save_game.h"
#include "save/save_game_format.h"
#include "scene/object3d.h"
#include "scene_models/scene_model_instance.h"
#include "script/libraries/timer_manager.h"
#include "script/member_factory.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_mover.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tvx {

using unit_database::SyncMode;
using unit_database::UnitData;

namespace {

// The mode `spawn` counts as networked here: such a unit gets an id and is announced, though
// send_updates and the server's statistics round pass it over.
bool networked_mode(SyncMode mode)
{
    return mode != SyncMode::none && mode != SyncMode::husk;
}

// A transfer id is the engine's next pseudo-random draw (0 .. 32767), taken
// from the same sequence the scripts' draws come from.
std::uint16_t next_transfer_id()
{
    return static_cast<std::uint16_t>(plat::crt_rand());
}

} // namespace

// --- RemoteUnitState --------------------------------------------------------

void RemoteUnitState::add_sample(const Vector3& position, const GQuat* rotation, float time)
{
    // Written as a negated comparison so that equal, older and NaN times are all dropped. It also
    // keeps the divisor below above zero.
    if (has_sample && !(time > sample_time))
        return;
    // The first sample has no predecessor and leaves the velocity alone. Later ones take the
    // average speed between two samples: 100 units further on after 0.5 seconds gives a velocity
    // of 200 units a second.
    if (has_sample)
        velocity = (position - received_position) * (1.0f / (time - sample_time));
    received_position = position;
    // Null means the packet carried no rotation; the last one received stays in force.
    if (rotation != nullptr)
        received_rotation = *rotation;
    sample_time = time;
    // smooth() counts this up once a frame. The count drives the rotation blend and lets update()
    // give up on a unit whose samples stop.
    frames_since_sample = 0;
    // A new sample throws away what smooth() had extrapolated, so prediction errors do not add up
    // from one sample to the next.
    predicted_position = position;
    has_sample = true;
}

// --- The table ------------------------------------------------------------------

NetworkUnits::NetworkUnits(Network& session, World& world, Save* save)
    : session_(session), world_(world), save_(save)
{
    // Packet handlers go in first. The role watcher below tests system_ because the World may hold
    // no NetworkUnitsSystem, in which case attach() is never reached and there is no spawn hook to
    // move.
    handle_packets();
    session_.watch_role(this, [this] {
        if (system_ != nullptr)
            system_->point_spawn_hook();
    });
    if (NetworkUnitsSystem* system = world_.system<NetworkUnitsSystem>())
        system->attach(*this);
    session_.set_hooks(this);
    session_.set_rpc_objects(this);
    if (save_ != nullptr) {
        // A client's loaded units keep the server's ids; elsewhere a load
        // spawns as scripts do.
        save_->set_unit_restorer([this](script::idstring type, const Vector3& position, const GQuat& rotation,
                                        std::int32_t id) -> std::optional<Unit*> {
            // A null unit inside the optional still means that the table dealt with the request,
            // for instance for a type that does not synchronise. Only nullopt hands the spawn back
            // to the loader.
            if (session_.role() == Network::client && session_.synchronise_units())
                return restore_unit(type, position, rotation, id);
            return std::nullopt;
        });
        // ... and the table alone removes the units such a load replaces.
        save_->set_unit_remover([this](Unit& unit) {
            // False leaves the removal to the loader, true says that the unit is already gone.
            if (session_.role() != Network::client || !session_.synchronise_units())
                return false;
            remove_unit_locally(unit);
            return true;
        });
    }
}

// Undoes the constructor's registrations. Each of those callbacks holds `this`, so one left behind
// would run on a destroyed table.
NetworkUnits::~NetworkUnits()
{
    if (save_ != nullptr) {
        save_->set_unit_restorer(nullptr);
        save_->set_unit_remover(nullptr);
    }
    // The hooks behind this table in the chain are put back. The table's own placeholder no_hooks_
    // dies with it and so is replaced by null.
    session_.set_hooks(next_ != &no_hooks_ ? next_ : nullptr);
    session_.set_rpc_objects(nullptr);
    session_.stop_watching_role(this);
    if (system_ != nullptr)
        system_->detach(*this);
    stop_handling_packets();
}

namespace {

// A handler that takes the packet as the class of its type; a packet of
// another class (a maker of the type made something else) is left alone.
template <class P, class F> PacketDispatch::Handler typed(F handle)
{
    // The packet table chooses by type number and this cast checks the class. A base class works
    // as well, which lets one handler take both 12 and 18 as UnitStatesPacket.
    return [handle](Network&, PeerConnection& connection, Packet& packet, TransmissionPacket& record) {
        if (auto* typed_packet = dynamic_cast<P*>(&packet))
            handle(connection, *typed_packet, record);
    };
}

} // namespace

// Every handler is registered with `this` as its key, which is what lets stop_handling_packets()
// withdraw them in a single call. A handler added without the key would outlive the table.
void NetworkUnits::handle_packets()
{
    PacketDispatch& table = session_.packet_dispatch();
    const auto received = [this, &table](std::uint32_t type, PacketDispatch::Handler handler) {
        table.on_received(type, std::move(handler), this);
    };
    // These three types share one class; spawn_packet() tells them apart by type_id().
    for (const std::uint32_t type : {7u, 10u, 21u})
        received(type,
                 typed<SpawnUnitPacket>([this](auto& sender, auto& p, auto&) { spawn_packet(sender, p); }));
    received(
        8, typed<UnspawnUnitPacket>([this](auto& sender, auto& p, auto&) { unspawn_unit(sender, p.value); }));
    received(20, typed<ClientUnspawnUnitPacket>(
                     [this](auto& sender, auto& p, auto&) { client_unspawn_unit(sender, p.value); }));
    received(11, typed<AssignClientUnitIdPacket>([this](auto& sender, auto& p, auto&) {
                 assign_client_unit_id(sender, p.temporary_id, p.id);
             }));
    received(25,
             typed<UnitSpawnedPacket>([this](auto& sender, auto& p, auto&) { unit_spawned(sender, p.id); }));
    received(19, typed<SaveGameSegmentPacket>(
                     [this](auto& sender, auto& p, auto&) { save_game_segment(sender, p); }));
    received(24, typed<SaveGameReceivedPacket>(
                     [this](auto& sender, auto&, auto&) { save_game_received(sender); }));
    for (const std::uint32_t type : {12u, 18u})
        received(type,
                 typed<UnitStatesPacket>([this](auto& sender, auto& p, auto&) { unit_states(sender, p); }));
    // Body states also need the sequence number of their datagram, since body_states() uses it to
    // drop those that arrive late.
    received(9, typed<BodyPacket>([this](auto& sender, auto& p, auto& record) {
                 body_states(sender, p, record.sequence_number);
             }));
    // Acknowledgements of type 18 tell add_unit_state() which positions a peer already has, so
    // that units at rest cost nothing.
    table.on_acknowledged(18, typed<UnitPositionPacket>([this](auto& connection, auto& p, auto&) {
                              unit_positions_acknowledged(connection, p);
                          }),
                          this);
    for (const std::uint32_t type : {13u, 14u}) {
        received(type,
                 typed<StatsblockPacket>([this](auto& sender, auto& p, auto&) { statsblock(sender, p); }));
        // An acknowledged block is remembered for its connection; should_send_statsblock()
        // compares later encodings with it.
        table.on_acknowledged(type, typed<StatsblockPacket>([this](auto& connection, auto& p, auto&) {
                                  statsblock_acknowledged(connection, p);
                              }),
                              this);
    }
}

void NetworkUnits::stop_handling_packets()
{
    session_.packet_dispatch().forget(this);
}

// Above zero while a transferred save is being read here or the save object loads by itself.
// spawn_unit() and unspawn() then announce nothing, because the units come from the save and not
// from play.
int NetworkUnits::loading() const
{
    return load_counter_ + (save_ != nullptr ? save_->loading() : 0);
}

const UnitData* NetworkUnits::type_data(script::idstring type) const
{
    // Null both for a World without a unit database and for a type the database does not know;
    // callers treat the two alike.
    UnitDatabase* database = world_.unit_manager().factory().database();
    return database != nullptr ? database->get_unit_data(type) : nullptr;
}

script::idstring NetworkUnits::remote_type(script::idstring type) const
{
    const UnitData* data = type_data(type);
    return data != nullptr && data->remote_unit != script::idstring() ? data->remote_unit : type;
}

// An id of -1 is passed on as the unsigned value 4294967295. Such a unit is not entered in the
// table by this method; the caller does that once the unit exists.
Unit* NetworkUnits::make_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                              const script::ScriptValue& script_data, std::int32_t id)
{
    return world_.unit_manager().spawn(type, position, rotation, script_data, static_cast<std::uint32_t>(id));
}

Unit* NetworkUnits::unit(std::uint16_t id) const
{
    const auto found = units_.find(id);
    return found != units_.end() ? found->second : nullptr;
}

bool NetworkUnits::owns(const Unit& unit) const
{
    return std::find(owned_.begin(), owned_.end(), &unit) != owned_.end();
}

// The range is tested before the narrowing cast, since 65541 would otherwise be looked up as 5.
// The entry must also be this very unit, because an id can pass to another one.
bool NetworkUnits::holds(const Unit& unit) const
{
    return unit.id() >= 0 && unit.id() < 65536 && this->unit(static_cast<std::uint16_t>(unit.id())) == &unit;
}

bool NetworkUnits::from_server(const PeerConnection& sender) const
{
    return session_.is_server_address(sender.address());
}

// Holds only on the server, so a client that asks gets false for every sender. Handlers use the
// result to decide whether ownership must be checked.
bool NetworkUnits::from_client(const PeerConnection& sender) const
{
    return session_.role() == Network::server && session_.is_client_address(sender.address());
}

// Hands out ids in a circle from 0 to id_count - 1, so a freed id comes back only after the others
// have had their turn. After one full circle without a free id the result is -1, and callers then
// make no unit.
std::int32_t NetworkUnits::next_unit_id()
{
    for (std::int32_t tries = 0; tries < id_count; ++tries) {
        const std::uint16_t id = next_unit_id_;
        // The cursor moves on whether or not the id was free. A unit spawned while another is
        // still being made therefore gets a different id, though the first is not in the table
        // yet.
        next_unit_id_ = static_cast<std::uint16_t>((next_unit_id_ + 1) % id_count);
        if (units_.find(id) == units_.end())
            return id;
    }
    return -1;
}

// Without a synchronised session, or for a type that does not travel, the unit is made locally
// with no id. A client makes it at once and asks the server for an id; the server picks the id
// itself and tells its clients.
Unit* NetworkUnits::spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                               const script::ScriptValue& script_data)
{
    const Network::Role role = session_.role();
    if (role == Network::disconnected || !session_.synchronise_units())
        return make_unit(type, position, rotation, script_data, -1);
    const UnitData* data = type_data(type);
    // Null is returned for an unknown type only within a synchronised session; the branch above
    // passes it on to the World's unit manager without looking.
    if (data == nullptr)
        return nullptr;
    if (!networked_mode(data->sync))
        return make_unit(type, position, rotation, script_data, -1);
    if (role == Network::client) {
        // The server alone spawns the other networked types, so a script that tries it on a client
        // gets null.
        if (data->sync != SyncMode::client)
            return nullptr;
        // The temporary number comes back in AssignClientUnitIdPacket and is the only link between
        // the server's answer and the unit made below.
        const std::uint16_t temporary = next_temporary_id_++;
        session_.connection(session_.server_address())
            .send(new ClientSpawnUnitPacket(type.str(), position, rotation, temporary));
        // Until that answer arrives the unit has id -1, holds() is false and send_updates() skips
        // it.
        Unit* unit = make_unit(type, position, rotation, script_data, -1);
        if (unit != nullptr)
            pending_[temporary] = unit;
        return unit;
    }
    const std::int32_t id = next_unit_id();
    if (id < 0)
        return nullptr;
    // Units that appear while a save loads are not announced one by one.
    if (loading() == 0)
        session_.send_to_clients(
            new SpawnUnitPacket(type.str(), position, rotation, static_cast<std::uint16_t>(id)));
    Unit* unit = make_unit(type, position, rotation, script_data, id);
    if (unit == nullptr)
        return nullptr;
    // A client-steered type spawned by the server itself is steered by the server. Being in owned_
    // makes unit_states(), body_states() and statsblock() ignore what peers say about it.
    if (data->sync == SyncMode::client)
        owned_.push_back(unit);
    units_[static_cast<std::uint16_t>(id)] = unit;
    return unit;
}

// Spawns a unit that the given client is to steer. Only the server may do so, and only for types
// whose mode is `client`; otherwise the result is null.
Unit* NetworkUnits::spawn_for_client(const PeerAddress& client, script::idstring type,
                                     const Vector3& position, const GQuat& rotation)
{
    if (session_.role() != Network::server)
        return nullptr;
    // Any port of the loopback address is this very peer.
    if (is_loopback_address(client))
        return world_.spawn_unit(type, position, rotation, {});
    const UnitData* data = type_data(type);
    if (data == nullptr || data->sync != SyncMode::client)
        return nullptr;
    const std::int32_t id = next_unit_id();
    if (id < 0)
        return nullptr;
    const auto id16 = static_cast<std::uint16_t>(id);
    session_.connection(client).send(new SpawnUnitOnClientPacket(type.str(), position, rotation, id16));
    session_.send_to_clients_except(new SpawnUnitPacket(type.str(), position, rotation, id16), client);
    Unit* unit = make_unit(remote_type(type), position, rotation, {}, id);
    if (unit == nullptr)
        return nullptr;
    units_[id16] = unit;
    owners_[unit] = client;
    return unit;
}

// Rebuilds a unit from a save under the id it had on the server. Only the mode `none` is refused,
// so a husk is restored although spawn_unit() gives husks no network id.
Unit* NetworkUnits::restore_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                                 std::int32_t id)
{
    const UnitData* data = type_data(type);
    if (data == nullptr || data->sync == SyncMode::none)
        return nullptr;
    Unit* unit = make_unit(remote_type(type), position, rotation, {}, id);
    if (unit != nullptr && id >= 0) {
        const auto id16 = static_cast<std::uint16_t>(id);
        // The old holder of the id is removed while the table still names it, so that
        // forget_unit() also drops its samples and acknowledgements. Entering the new unit first
        // would leave those behind for it to inherit.
        if (Unit* previous = this->unit(id16); previous != nullptr && previous != unit)
            remove_unit_locally(*previous);
        units_[id16] = unit;
    }
    return unit;
}

// True means the removal was done or asked for, not that the unit is gone: on a client it stands
// until the server's UnspawnUnitPacket arrives. False means that a client tried to remove a unit
// it does not own.
bool NetworkUnits::unspawn(Unit& unit)
{
    // Units without a network id, and removals during a load, skip the packets and are removed
    // here directly.
    if (holds(unit) && loading() == 0) {
        const auto id = static_cast<std::uint16_t>(unit.id());
        if (session_.role() == Network::server) {
            session_.send_to_clients(new UnspawnUnitPacket(id));
        } else if (session_.role() == Network::client) {
            // A client removes only its own units, once the server agrees.
            if (!owns(unit))
                return false;
            session_.connection(session_.server_address()).send(new ClientUnspawnUnitPacket(id));
            return true;
        }
    }
    remove_unit_locally(unit);
    return true;
}

// The lists let go of the unit before the World destroys it. forget_unit() may run again through
// unit_destroying(), where it finds nothing left to erase.
void NetworkUnits::remove_unit_locally(Unit& unit)
{
    forget_unit(unit);
    world_.destroy_unit(unit);
}

// Drops what the table knows of a unit without destroying it. What is stored by id goes only if
// the unit still holds that id, otherwise the entries of the id's next holder would be lost; what
// is stored by pointer goes in any case.
void NetworkUnits::forget_unit(Unit& unit)
{
    if (holds(unit)) {
        const auto id = static_cast<std::uint16_t>(unit.id());
        units_.erase(id);
        remote_states_.erase(id);
        // The key is the pair of id and peer address, so one unit can have an entry for each peer
        // and the whole map is walked.
        for (auto it = acknowledged_positions_.begin(); it != acknowledged_positions_.end();)
            it = it->first.first == id ? acknowledged_positions_.erase(it) : std::next(it);
        // Here the id is the second part of the key, after the address and before the layout
        // index.
        for (auto it = acknowledged_statsblocks_.begin(); it != acknowledged_statsblocks_.end();)
            it = std::get<1>(it->first) == id ? acknowledged_statsblocks_.erase(it) : std::next(it);
    }
    owned_.erase(std::remove(owned_.begin(), owned_.end(), &unit), owned_.end());
    owners_.erase(&unit);
}

void NetworkUnits::unit_destroying(Unit& unit)
{
    forget_unit(unit);
    // A client's unit can be destroyed before its id arrives. Left in pending_, it would be a
    // dangling pointer when assign_client_unit_id() looks it up.
    for (auto it = pending_.begin(); it != pending_.end();)
        it = it->second == &unit ? pending_.erase(it) : std::next(it);
}

Unit* NetworkUnits::spawn_unit_on_client(const PeerAddress& client, script::idstring type,
                                         const Vector3& position, const GQuat& rotation)
{
    return spawn_for_client(client, type, position, rotation);
}

void NetworkUnits::detach_unit(Unit& unit)
{
    // Any unit: one this table never held (no session, or a type that does
    // not travel) is marked all the same, so that save games leave it out.
    forget_unit(unit);
    // Comes after forget_unit(), which finds the unit's entries through this id.
    unit.set_id(-1);
    unit.detached = true;
}

// The answer goes into `address` and the result is true in every case, with port 0 of the loopback
// address standing for this peer.
bool NetworkUnits::owner(const Unit* unit, PeerAddress& address)
{
    // A unit no client owns, networked or not, and nil are steered here.
    address = unit != nullptr ? owner(*unit) : loopback_address(0);
    return true;
}

PeerAddress NetworkUnits::owner(const Unit& unit) const
{
    const auto found = owners_.find(&unit);
    return found != owners_.end() ? found->second : loopback_address(0);
}

// Empties the lists without destroying units. The id counters keep running, so ids go on from
// where they were instead of starting at 0 again.
void NetworkUnits::clear()
{
    units_.clear();
    owned_.clear();
    owners_.clear();
    remote_states_.clear();
    acknowledged_positions_.clear();
    acknowledged_statsblocks_.clear();
    // The units are about to go: pending entries must not outlive them.
    pending_.clear();
}

// --- Packets --------------------------------------------------------------------------

bool NetworkUnits::known_type(const std::string& name, script::idstring& type) const
{
    // Looked up without interning: a peer must not grow the process's name
    // table with names of its choosing.
    const std::int32_t index = script::IdStringTable::instance().find(name);
    if (index < 0)
        return false;
    // `type` is written before the database is asked, so it may be set even when the result is
    // false. Callers may use it only after a true result.
    type = script::idstring::from_index(static_cast<std::uint32_t>(index));
    return type_data(type) != nullptr;
}

// Type 10 is a client's request and is handled on the server. Types 7 and 21 come from the server:
// 21 gives this client a unit to steer, 7 shows it one that is steered elsewhere.
void NetworkUnits::spawn_packet(PeerConnection& sender, const SpawnUnitPacket& packet)
{
    // The sender's role is checked before the packet's type name is looked
    // at; names the unit database does not know are never interned.
    if (packet.type_id() == 10) {
        if (!from_client(sender))
            return;
        script::idstring type;
        const UnitData* data = known_type(packet.type_name, type) ? type_data(type) : nullptr;
        // Only types a client may spawn; an unknown type is announced all
        // the same, and nothing is made here.
        if (data != nullptr && data->sync != SyncMode::client)
            return;
        const std::int32_t id = next_unit_id();
        if (id < 0)
            return;
        const auto id16 = static_cast<std::uint16_t>(id);
        // If a client asks with temporary number 3 and the free id is 120, the other clients get a
        // spawn under 120 and the sender gets the pair (3, 120), because it already has its unit.
        session_.send_to_clients_except(
            new SpawnUnitPacket(packet.type_name, packet.position, packet.rotation, id16), sender.address());
        sender.send(new AssignClientUnitIdPacket(packet.id, id16));
        if (data != nullptr) {
            if (Unit* unit = make_unit(remote_type(type), packet.position, packet.rotation, {}, id)) {
                units_[id16] = unit;
                owners_[unit] = sender.address();
            }
        }
        // When this arrives, unit_spawned() on the client makes statistics blocks go out afresh if
        // the unit's type has some.
        sender.send(new UnitSpawnedPacket(id16));
        return;
    }
    if (!from_server(sender))
        return;
    script::idstring type;
    const bool known = known_type(packet.type_name, type);
    if (packet.type_id() == 21) {
        if (!known)
            return;
        if (Unit* unit = make_unit(type, packet.position, packet.rotation, {}, packet.id)) {
            // The earlier holder goes before the table entry is overwritten, so that its samples
            // and acknowledgements go with it.
            if (Unit* previous = this->unit(packet.id); previous != nullptr && previous != unit)
                remove_unit_locally(*previous);
            units_[packet.id] = unit;
            // From here on send_updates() reports this unit to the server, and states received for
            // it are ignored.
            owned_.push_back(unit);
        }
        return;
    }
    // A type that is unknown or does not travel makes no unit, yet the server still gets its
    // answer below.
    const UnitData* data = known ? type_data(type) : nullptr;
    if (data != nullptr && networked_mode(data->sync)) {
        if (Unit* unit = make_unit(remote_type(type), packet.position, packet.rotation, {}, packet.id)) {
            if (Unit* previous = this->unit(packet.id); previous != nullptr && previous != unit)
                remove_unit_locally(*previous);
            units_[packet.id] = unit;
        }
    }
    sender.send(new UnitSpawnedPacket(packet.id));
}

void NetworkUnits::unspawn_unit(PeerConnection& sender, std::uint16_t id)
{
    if (!from_server(sender))
        return;
    if (Unit* found = unit(id))
        remove_unit_locally(*found);
}

// A client may remove only units it is recorded as owning. The work goes through unspawn(), so
// each client is told, the one that asked included; that message is what finally removes the unit
// there.
void NetworkUnits::client_unspawn_unit(PeerConnection& sender, std::uint16_t id)
{
    if (!from_client(sender))
        return;
    Unit* found = unit(id);
    if (found == nullptr)
        return;
    const auto owner = owners_.find(found);
    if (owner != owners_.end() && owner->second == sender.address())
        unspawn(*found);
}

// Completes a client's own spawn: the pending unit takes its real id, enters the table and counts
// as owned. A temporary number no longer pending, because its unit was destroyed meanwhile,
// changes nothing.
void NetworkUnits::assign_client_unit_id(PeerConnection& sender, std::uint16_t temporary_id, std::uint16_t id)
{
    if (!from_server(sender))
        return;
    const auto pending = pending_.find(temporary_id);
    if (pending == pending_.end())
        return;
    Unit* found = pending->second;
    pending_.erase(pending);
    // The server hands out only free ids: a unit still here under this one
    // is stale and goes, rather than staying in the World unaccounted for.
    if (Unit* previous = unit(id); previous != nullptr && previous != found)
        remove_unit_locally(*previous);
    // The id is set along with the table entry because holds() needs both to agree. Once they do,
    // the unit's states start to go out.
    found->set_id(id);
    units_[id] = found;
    owned_.push_back(found);
}

// A peer has just made its copy of a unit. If that type synchronises statistics blocks, a new
// epoch makes those already acknowledged count as out of date, so they are sent again.
void NetworkUnits::unit_spawned(PeerConnection& sender, std::uint32_t id)
{
    if (!from_client(sender) && !from_server(sender))
        return;
    // The packet carries 32 bits; without this test 65536 would be cut down to unit 0.
    if (id > 0xFFFF)
        return;
    Unit* found = unit(static_cast<std::uint16_t>(id));
    if (found != nullptr && found->unit_data != nullptr && !found->unit_data->sync_statsblocks.empty())
        bump_statsblock_epoch();
}

void NetworkUnits::save_game_received(PeerConnection& sender)
{
    // The client has rebuilt its units from the save, so blocks it acknowledged earlier may no
    // longer match what it holds.
    if (from_client(sender))
        bump_statsblock_epoch();
}

// Turns each entry into a sample for smoothing; nothing is moved here, update() does that. Entries
// for unknown units and for units driven by this peer are skipped one at a time, and the rest of
// the packet still counts.
void NetworkUnits::unit_states(PeerConnection& sender, const UnitStatesPacket& packet)
{
    const bool server_side = from_client(sender);
    if (!server_side && !from_server(sender))
        return;
    for (const UnitStatesPacket::Entry& entry : packet.entries) {
        // Also catches -1, which is 4294967295 in this unsigned field.
        if (entry.id > 0xFFFF)
            continue;
        const auto id = static_cast<std::uint16_t>(entry.id);
        Unit* found = unit(id);
        if (found == nullptr || owns(*found))
            continue;
        // A client moves only the units it owns.
        if (server_side && !(owner(*found) == sender.address()))
            continue;
        // The first packet for a unit settles whether smooth() turns it as well. Later packets
        // reuse the state and do not change that choice.
        auto [state, made] = remote_states_.try_emplace(id);
        if (made)
            state->second.sync_rotation = packet.with_rotation();
        state->second.add_sample(entry.position, packet.with_rotation() ? &entry.rotation : nullptr,
                                 packet.send_time);
    }
}

void NetworkUnits::unit_positions_acknowledged(PeerConnection& connection, const UnitPositionPacket& packet)
{
    // Zero means that no position waits for an answer. The next one sent starts the clock again,
    // which position_ack_age() reads.
    first_unacknowledged_position_time_ = 0.0f;
    for (const UnitStatesPacket::Entry& entry : packet.entries)
        if (entry.id <= 0xFFFF)
            acknowledged_positions_[{static_cast<std::uint16_t>(entry.id), connection.address()}] =
                entry.position;
}

// --- Sending states ---------------------------------------------------------------

void NetworkUnits::send_unit_updates()
{
    send_updates();
    next_->send_unit_updates();
}

void NetworkUnits::update_units()
{
    update();
    next_->update_units();
}

float NetworkUnits::game_time() const
{
    return world_.timers().game().time();
}

bool NetworkUnits::game_paused() const
{
    return world_.timers().pausable().is_paused();
}

// Builds one round of packets from the current state. The server reports on units in its table,
// with a byte budget for physics bodies; a client reports only on units it owns. Nothing goes out
// while the game is paused.
void NetworkUnits::send_updates()
{
    const Network::Role role = session_.role();
    if (role == Network::disconnected || !session_.synchronise_units() || game_paused())
        return;
    std::vector<Held<Packet>> unit_packets;
    std::vector<Held<Packet>> position_packets;
    // The send calls take plain pointers; the Held lists keep the packets alive until this method
    // returns.
    const auto as_list = [](const std::vector<Held<Packet>>& held) {
        std::vector<Packet*> list;
        for (const Held<Packet>& packet : held)
            list.push_back(packet.get());
        return list;
    };
    std::vector<Held<Packet>> body_packets;
    if (role == Network::server) {
        if (session_.clients().empty())
            return;
        std::vector<Unit*> body_units;
        for (const auto& [id, unit] : units_) {
            // The mode `spawn` shares only a unit's appearance and removal.
            if (unit->unit_data == nullptr || unit->unit_data->sync == SyncMode::spawn)
                continue;
            // Units whose instance idles have nothing new to tell.
            if (unit->parent() != nullptr || unit->model_instance() == nullptr ||
                !unit->model_instance()->active())
                continue;
            // Physics-driven units travel as body states.
            if (unit->orientation_source == Unit::orientation_object)
                body_units.push_back(unit);
            else
                add_unit_state(*unit, unit_packets, position_packets);
        }
        // Round robin within the round's byte budget: at least one unit.
        std::int32_t bytes = 0;
        // The budget is tested after a unit has been added, so a round may run over it but is
        // never stuck on one large unit.
        const std::int32_t budget = session_.rate_settings().unit_bytes_per_round;
        for (std::size_t visited = 0; visited < body_units.size(); ++visited) {
            // The cursor carries over between rounds. With 5 units, the cursor at 3 and the budget
            // used up after three, units 3, 4 and 0 are visited and the cursor ends at 6, which
            // wraps to 1.
            add_body_states(*body_units[body_cursor_++ % body_units.size()], body_packets, &bytes);
            if (bytes >= budget)
                break;
        }
        // Guarded because the remainder by zero is undefined when no body unit is listed.
        if (!body_units.empty())
            body_cursor_ %= body_units.size();
        session_.send_packets_to_clients(as_list(body_packets));
        session_.send_packets_to_clients(as_list(unit_packets));
        session_.send_packets_to_clients(as_list(position_packets));
        send_statsblocks();
        return;
    }
    const std::vector<Unit*> owned = owned_;
    for (Unit* unit : owned) {
        // Linked units are left out, and so are units whose id has not arrived yet.
        if (unit->parent() != nullptr || !holds(*unit))
            continue;
        // A client passes no counter: its bodies are not held to the server's byte budget.
        if (unit->orientation_source == Unit::orientation_object)
            add_body_states(*unit, body_packets, nullptr);
        else
            add_unit_state(*unit, unit_packets, position_packets);
    }
    PeerConnection& server = session_.connection(session_.server_address());
    server.send_all(as_list(body_packets));
    server.send_all(as_list(unit_packets));
    server.send_all(as_list(position_packets));
    send_statsblocks();
}

// --- Statistics blocks ---------------------------------------------------------------

StatsblockPacket* NetworkUnits::make_statsblock_packet(Unit& unit, script::idstring block_name)
{
    const RPCDefinitions& definitions = session_.rpc_definitions();
    const std::int32_t index = definitions.statsblock_index(block_name);
    const std::int32_t block_index = unit.find_statsblock(block_name);
    StatsBlock* block = block_index >= 0 ? unit.statsblock(block_index) : nullptr;
    // The layout index travels as one byte, hence the limit of 255. Null here makes
    // send_statsblocks() pass over the block.
    if (index < 0 || index > 255 || block == nullptr)
        return nullptr;
    const RPCStatsblockDefinition& layout = definitions.statsblocks()[static_cast<std::size_t>(index)];
    // Shared between calls to spare a large stack buffer. The bytes used are copied into a vector
    // below, before another call can overwrite them.
    static std::array<std::uint8_t, Packet::scratch_size> scratch;
    BitWriter writer(scratch.data(), static_cast<std::int32_t>(scratch.size()));
    // The reference comes first because the receiver reads it to find the unit, and statsblock()
    // steps over it again before the values.
    RPCUnitReference{false, unit.id()}.write(writer);
    RPCValueScope scope = session_.rpc_scope();
    // A block that lacks a value the layout names raises "[RPC] Value <name>
    // not found in statsblock.": the unit type and the network configuration
    // disagree. Both are this peer's own files (what peers send only changes
    // values, never which values a block has), so the error goes to the
    // game like any other error in them.
    layout.write_values(writer, *block, scope);
    std::vector<std::uint8_t> stream(scratch.data(), scratch.data() + writer.bytes_used());
    const script::ScriptValue value(static_cast<script::LibraryHelper*>(&unit));
    const auto definition = static_cast<std::uint32_t>(index);
    if (session_.role() == Network::client)
        return new ClientStatsblockPacket(value, block_name, definition, statsblock_epoch_,
                                          std::move(stream));
    return new ServerStatsblockPacket(value, block_name, definition, statsblock_epoch_, std::move(stream));
}

// Decides for one peer whether a block is news. A block never acknowledged goes out; otherwise it
// goes out only if its unit, epoch or encoding differs from the acknowledged packet.
bool NetworkUnits::should_send_statsblock(StatsblockPacket& packet, const PeerConnection& connection)
{
    const Unit* unit = script::value_cast<Unit*>(packet.unit);
    if (unit == nullptr || !holds(*unit))
        return false;
    const auto found = acknowledged_statsblocks_.find(
        {connection.address(), static_cast<std::uint16_t>(unit->id()), packet.definition_index});
    if (found == acknowledged_statsblocks_.end())
        return true;
    auto& stored = static_cast<StatsblockPacket&>(*found->second);
    // The unit itself is compared because an id can be given to a new unit, whose values might
    // happen to encode the same way.
    return script::value_cast<Unit*>(stored.unit) != unit || stored.epoch != packet.epoch ||
           !stored.same_encoding(packet);
}

void NetworkUnits::statsblock_acknowledged(PeerConnection& connection, StatsblockPacket& packet)
{
    const Unit* unit = packet.unit.is_void() ? nullptr : script::value_cast<Unit*>(packet.unit);
    if (unit == nullptr || !holds(*unit))
        return;
    // Keeps the packet itself, since its stream is what later encodings are compared with. A newer
    // acknowledgement replaces the older one and releases it.
    acknowledged_statsblocks_[{connection.address(), static_cast<std::uint16_t>(unit->id()),
                               packet.definition_index}] = Held<Packet>(&packet);
}

void NetworkUnits::forget_acknowledged_statsblocks(const PeerAddress& address)
{
    for (auto it = acknowledged_statsblocks_.begin(); it != acknowledged_statsblocks_.end();)
        it = std::get<0>(it->first) == address ? acknowledged_statsblocks_.erase(it) : std::next(it);
}

// Each block is encoded once a round and then offered to the peers, so further clients cost a
// comparison and not another encoding.
void NetworkUnits::send_statsblocks()
{
    const auto send_blocks = [this](Unit& unit, const auto& send) {
        if (unit.unit_data == nullptr)
            return;
        for (const script::idstring name : unit.unit_data->sync_statsblocks) {
            const Held<Packet> packet(make_statsblock_packet(unit, name));
            if (packet)
                send(static_cast<StatsblockPacket&>(*packet));
        }
    };
    if (session_.role() == Network::server) {
        // The table may change while packets go out: walk a copy.
        std::vector<Unit*> listed;
        for (const auto& [id, unit] : units_)
            if (unit->unit_data != nullptr && unit->unit_data->sync != SyncMode::spawn &&
                !unit->unit_data->sync_statsblocks.empty())
                listed.push_back(unit);
        for (Unit* unit : listed) {
            const PeerAddress unit_owner = owner(*unit);
            send_blocks(*unit, [&](StatsblockPacket& packet) {
                // The owning client is skipped, because the values of its unit come from there.
                // Records without a connection are skipped too.
                for (const Network::ClientRecord& record : session_.clients())
                    if (record.connection != nullptr && !(record.address == unit_owner) &&
                        should_send_statsblock(packet, *record.connection))
                        record.connection->send(&packet);
            });
        }
        return;
    }
    PeerConnection& server = session_.connection(session_.server_address());
    const std::vector<Unit*> owned = owned_;
    for (Unit* unit : owned) {
        if (!holds(*unit))
            continue;
        send_blocks(*unit, [&](StatsblockPacket& packet) {
            if (should_send_statsblock(packet, server))
                server.send(&packet);
        });
    }
}

// A negative id names no unit, in either numbering. Otherwise the flag decides between the
// editor's ids and the network table.
Unit* NetworkUnits::referenced_unit(const RPCUnitReference& reference) const
{
    if (reference.by_editor_id)
        return reference.id >= 0 ? Unit::find_by_editor_id(reference.id) : nullptr;
    return reference.id >= 0 ? unit(static_cast<std::uint16_t>(reference.id)) : nullptr;
}

// The network id is preferred. A unit outside the table can still be named by its editor id, and
// one with neither gives the default reference.
RPCUnitReference NetworkUnits::reference_of(const Unit* unit) const
{
    if (unit == nullptr)
        return {};
    if (holds(*unit))
        return {false, unit->id()};
    if (unit->editor_id != -1)
        return {true, unit->editor_id};
    return {};
}

// --- Remote-call values ---------------------------------------------------------------

namespace {

// An index the field cannot hold names nothing rather than the wrong thing.
void write_index(const IntQuantizer& field, BitWriter& writer, std::int32_t index)
{
    field.write(writer, index >= field.min() && index <= field.max() ? index : -1);
}

Unit* current_unit_of(const RPCValueScope& scope)
{
    return script::value_cast<Unit*>(scope.current_unit);
}

// The scene-model instance whose object list names the unit's objects; null
// for a unit whose model has none.
SceneModelInstance* object_table_of(const Unit* unit)
{
    // The cast gives null for models of another class, and also when the unit has no model.
    return unit != nullptr ? dynamic_cast<SceneModelInstance*>(unit->model_instance()) : nullptr;
}

const animation::StateMachine* state_machine_of(const Unit* unit)
{
    const animation::StateMachineInstance* instance = unit != nullptr ? unit->state_machine() : nullptr;
    return instance != nullptr ? instance->definition : nullptr;
}

} // namespace

// Writes what this table can name as references or indices into lists. A unit parameter also
// becomes the scope's current unit, and the objects and animation states after it are looked up on
// that unit, so the order of parameters matters.
void NetworkUnits::write(const RPCParamDefinition& definition, BitWriter& writer,
                         const script::ScriptValue& value, RPCValueScope& scope)
{
    switch (definition.type) {
    case RPCParamDefinition::unit: {
        Unit* unit = script::value_cast<Unit*>(value);
        // A null unit clears the scope, so that a following object or state is not looked up on
        // the unit before it.
        scope.current_unit = unit != nullptr ? value : script::ScriptValue();
        reference_of(unit).write(writer);
        return;
    }
    case RPCParamDefinition::body: {
        Body* body = script::value_cast<Body*>(value);
        const Unit* unit = body != nullptr ? body->unit() : nullptr;
        std::int32_t index = -1;
        if (unit != nullptr && unit->model_instance() != nullptr) {
            const std::vector<Body*> bodies = unit->model_instance()->body_list();
            const auto found = std::find(bodies.begin(), bodies.end(), body);
            if (found != bodies.end())
                index = static_cast<std::int32_t>(found - bodies.begin());
        }
        // A body carries its own unit reference and leaves the current unit of the scope as it
        // was. Its place in the unit's body list says which body it is, or -1 if it is not listed.
        reference_of(unit).write(writer);
        write_index(RPCIndexFields::body, writer, index);
        return;
    }
    case RPCParamDefinition::object3d: {
        // By name among the current unit's objects, so that the receiver
        // finds the object of that name on its own copy of the unit.
        const Object3D* object = script::value_cast<Object3D*>(value);
        const SceneModelInstance* objects = object_table_of(current_unit_of(scope));
        const std::int32_t index =
            object != nullptr && objects != nullptr ? objects->object_index(object->name) : -1;
        write_index(RPCIndexFields::object, writer, index);
        return;
    }
    case RPCParamDefinition::animation_state: {
        const animation::StateMachine* machine = state_machine_of(current_unit_of(scope));
        const std::int32_t index =
            machine != nullptr ? machine->state_index(script::idstring(value.to_string())) : -1;
        write_index(RPCIndexFields::animation_state, writer, index);
        return;
    }
    case RPCParamDefinition::effect: {
        EffectSystem* effects = world_.system<EffectSystem>();
        // Effects travel as the manager's number for the name, which read() turns back into a name
        // on the other side.
        const std::int32_t id =
            effects != nullptr ? effects->manager().effect_id(script::idstring(value.to_string())) : -1;
        write_index(RPCIndexFields::effect, writer, id);
        return;
    }
    case RPCParamDefinition::physic_effect: {
        const physics_effects::PhysicEffectManager* effects = physic_effect_manager_of(world_);
        const std::int32_t id =
            effects != nullptr ? effects->effect_id(script::idstring(value.to_string())) : -1;
        write_index(RPCIndexFields::physic_effect, writer, id);
        return;
    }
    default: {
        // Named by nothing this table knows: travels as none.
        const script::ScriptValue none;
        definition.write_value(writer, none);
        return;
    }
    }
}

// The counterpart of write(): each case takes the same fields from the stream in the same order. A
// value that cannot be found here still uses up its bits, otherwise the parameters after it would
// be read from the wrong place.
script::ScriptValue NetworkUnits::read(const RPCParamDefinition& definition, BitReader& reader,
                                       RPCValueScope& scope)
{
    const auto value_of = [](script::LibraryHelper* object) {
        return object != nullptr ? script::ScriptValue(object) : script::ScriptValue();
    };
    switch (definition.type) {
    case RPCParamDefinition::unit: {
        Unit* unit = referenced_unit(RPCUnitReference::read(reader));
        scope.current_unit = value_of(unit);
        return scope.current_unit;
    }
    case RPCParamDefinition::body: {
        Unit* unit = referenced_unit(RPCUnitReference::read(reader));
        // Read before the unit is tested, so that a missing unit does not shift the rest of the
        // stream.
        const std::int32_t index = RPCIndexFields::body.read(reader);
        Body* body = unit != nullptr && index >= 0 && unit->model_instance() != nullptr
                         ? unit->model_instance()->body_at(static_cast<std::size_t>(index))
                         : nullptr;
        return value_of(body);
    }
    case RPCParamDefinition::object3d: {
        // Indices past the object list (a stream can hold up to 1022) name
        // nothing.
        const std::int32_t index = RPCIndexFields::object.read(reader);
        const SceneModelInstance* objects = object_table_of(current_unit_of(scope));
        return value_of(objects != nullptr ? objects->object_at(index) : nullptr);
    }
    case RPCParamDefinition::animation_state: {
        const std::int32_t index = RPCIndexFields::animation_state.read(reader);
        const animation::StateMachine* machine = state_machine_of(current_unit_of(scope));
        // Without a state machine the result is an empty string rather than nil, so the parameter
        // stays a string.
        return script::ScriptValue(machine != nullptr ? machine->state_name(index).str() : std::string());
    }
    case RPCParamDefinition::effect: {
        const std::int32_t id = RPCIndexFields::effect.read(reader);
        EffectSystem* effects = world_.system<EffectSystem>();
        std::string name;
        if (effects != nullptr && id >= 0) {
            const std::vector<script::idstring>& names = effects->manager().producer_names();
            // The number comes from a peer and may lie past this peer's list; the name then stays
            // empty.
            if (static_cast<std::size_t>(id) < names.size())
                name = names[static_cast<std::size_t>(id)].str();
        }
        return script::ScriptValue(name);
    }
    case RPCParamDefinition::physic_effect: {
        const std::int32_t id = RPCIndexFields::physic_effect.read(reader);
        const physics_effects::PhysicEffectManager* effects = physic_effect_manager_of(world_);
        return script::ScriptValue(effects != nullptr ? effects->effect_name(id).str() : std::string());
    }
    default:
        return definition.read_value(reader);
    }
}

// Applies received values to the unit's block. Type 13 counts only from the client that owns the
// unit and type 14 only from the server, and a unit driven by this peer keeps its own values.
void NetworkUnits::statsblock(PeerConnection& sender, const StatsblockPacket& packet)
{
    // Server values come from the server; a client's only for the units it
    // steers.
    const bool from_its_client = packet.type_id() == 13 && from_client(sender);
    if (!from_its_client && !(packet.type_id() == 14 && from_server(sender)))
        return;
    Unit* found = referenced_unit(packet.reference);
    if (found == nullptr || owns(*found))
        return;
    if (from_its_client && !(owner(*found) == sender.address()))
        return;
    const std::int32_t block_index = found->find_statsblock(packet.block_name);
    StatsBlock* block = block_index >= 0 ? found->statsblock(block_index) : nullptr;
    const RPCStatsblockDefinition* layout =
        packet.definition_index < session_.rpc_definitions().statsblocks().size()
            ? &session_.rpc_definitions().statsblocks()[packet.definition_index]
            : nullptr;
    if (block == nullptr || layout == nullptr)
        return;
    // Decoded into a copy first: a stream that does not fit the block
    // changes nothing.
    StatsBlock copy(*block);
    BitReader reader(packet.stream.data(), static_cast<std::int32_t>(packet.stream.size()));
    // The reference was already taken from the stream as packet.reference. It is read again only
    // to bring the reader to the first value.
    RPCUnitReference::read(reader);
    RPCValueScope scope = session_.rpc_scope();
    // If this throws, the assignment below is not reached and the block keeps its old values.
    layout->read_values(reader, &copy, scope);
    *block = copy;
}

// A unit whose type synchronises rotation is added every round, without looking at
// acknowledgements. Any other goes into a position packet, and only if some peer has not
// acknowledged where it stands.
void NetworkUnits::add_unit_state(Unit& unit, std::vector<Held<Packet>>& unit_packets,
                                  std::vector<Held<Packet>>& position_packets)
{
    const Vector3 position = unit.world_position();
    UnitStatesPacket::Entry entry;
    entry.id = static_cast<std::uint32_t>(unit.id());
    entry.position = position;
    if (unit.unit_data != nullptr && unit.unit_data->sync_rotation) {
        // The newest packet is filled until is_full(), then another is started, so a round may
        // yield several packets of each kind.
        if (unit_packets.empty() || static_cast<UnitPacket*>(unit_packets.back().get())->is_full()) {
            auto* packet = new UnitPacket();
            packet->send_time = game_time();
            unit_packets.emplace_back(packet);
        }
        entry.rotation = unit.world_rotation();
        static_cast<UnitPacket*>(unit_packets.back().get())->entries.push_back(entry);
        return;
    }
    if (!should_send_position(unit, position))
        return;
    // Set only when no position is waiting, so it keeps the time of the oldest one sent since the
    // last acknowledgement.
    if (first_unacknowledged_position_time_ == 0.0f)
        first_unacknowledged_position_time_ = session_.now();
    if (position_packets.empty() ||
        static_cast<UnitPositionPacket*>(position_packets.back().get())->is_full()) {
        auto* packet = new UnitPositionPacket();
        packet->send_time = game_time();
        position_packets.emplace_back(packet);
    }
    static_cast<UnitPositionPacket*>(position_packets.back().get())->entries.push_back(entry);
}

// Appends the bodies worth sending and returns how many there were. The counter, if given, is kept
// equal to the estimated bytes of the packets filled so far, although several units may share the
// last packet.
std::int32_t NetworkUnits::add_body_states(Unit& unit, std::vector<Held<Packet>>& packets,
                                           std::int32_t* counter)
{
    UnitModel* model = unit.model_instance();
    if (model == nullptr)
        return 0;
    const NetworkRateSettings& rates = session_.rate_settings();
    const auto last = [&packets] { return static_cast<BodyPacket*>(packets.back().get()); };
    std::int32_t added = 0;
    const std::vector<Body*> bodies = model->body_list();
    for (std::size_t index = 0; index < bodies.size(); ++index) {
        Body* body = bodies[index];
        // Only dynamic, awake bodies whose template asks for it are sent. Skipped ones still use
        // up their index, because the receiver finds the body by its place in the full list.
        if (body == nullptr || body->motion_type() != motion_types::dynamic ||
            body->rigid_body() == nullptr || !body->rigid_body()->is_active() ||
            !body->body_template().has(body_flags::synchronized))
            continue;
        const Vector3 position = body->position();
        const Vector3 velocity = body->velocity();
        const Vector3 angular = body->angular_velocity();
        // All three must be small for a body to be passed over. One that creeps slowly is thus
        // sent once it has moved a threshold away from the last sent position.
        if ((position - body->last_sent_position()).length() < rates.unit_position_threshold &&
            velocity.length() < rates.unit_velocity_threshold &&
            angular.length() < rates.unit_angular_velocity_threshold)
            continue;
        // A body that left the World's bounds is switched off, not sent.
        if (!world_.inside_world_bounds(position)) {
            body->set_enabled(false, true);
            continue;
        }
        // The shared packet is already in the count, so it is taken out before it grows and put
        // back at its new size below. If 100 bytes grow to 160, the count goes 100, 0, 160.
        if (added == 0 && !packets.empty() && counter != nullptr)
            *counter -= last()->size_estimate();
        if (packets.empty() || last()->is_full()) {
            // The filled packet gets its final size added here, because from now on last() is the
            // new one. A packet that grows from 1300 to 1380 and spills 90 bytes into the next
            // brings the count from 1300 to 1470.
            if (counter != nullptr && !packets.empty())
                *counter += last()->size_estimate();
            packets.emplace_back(new BodyPacket());
        }
        // Must be set before the state is added, since add_body_state() files the state under this
        // unit.
        last()->current_unit_id = static_cast<std::uint32_t>(unit.id());
        last()->add_body_state(static_cast<std::uint32_t>(index), position, body->rotation(), velocity,
                               angular);
        // Noted at sending, not at acknowledgement, and once for the body rather than for each
        // peer.
        body->set_last_sent_position(position);
        ++added;
    }
    if (added > 0 && counter != nullptr)
        *counter += last()->size_estimate();
    return added;
}

// Hands received states to the matching bodies, with the time and sequence number that the next
// packet is judged by. A client's states count only for units it owns.
void NetworkUnits::body_states(PeerConnection& sender, const BodyPacket& packet, std::uint16_t sequence)
{
    const bool server_side = from_client(sender);
    if (!server_side && !from_server(sender))
        return;
    const float now = game_time();
    for (const BodyPacket::UnitEntry& entry : packet.entries) {
        Unit* found = entry.id <= 0xFFFF ? unit(static_cast<std::uint16_t>(entry.id)) : nullptr;
        if (found == nullptr || owns(*found) || found->model_instance() == nullptr)
            continue;
        // A client moves only the units it steers.
        if (server_side && !(owner(*found) == sender.address()))
            continue;
        UnitModel* model = found->model_instance();
        for (const BodyPacket::BodyState& state : entry.states) {
            Body* body = model->body_at(state.index);
            if (body == nullptr || body->motion_type() != motion_types::dynamic ||
                body->rigid_body() == nullptr)
                continue;
            // A state from an older datagram than the last one applied.
            const float last = body->remote_time();
            // The 16-bit difference copes with wrapping: 4 after 65530 gives 10 and is applied, 98
            // after 100 gives 65534 and is dropped. A difference of 0 passes, as states of one
            // datagram share a number. After 300 seconds without news any number is accepted, and
            // so is the first state.
            if (last > 0.0f && static_cast<std::uint16_t>(sequence - body->remote_sequence()) >= 10000 &&
                std::fabs(now - last) < 300.0f)
                continue;
            body->set_remote_state(state.position, state.rotation, state.linear_velocity,
                                   state.angular_velocity, now, sequence);
            model->request_update(1);
        }
    }
}

bool NetworkUnits::should_send_position_to(const Unit& unit, const Vector3& position,
                                           const PeerAddress& address)
{
    // The owner is where the position comes from and is not told its own news.
    if (owner(unit) == address)
        return false;
    const auto found = acknowledged_positions_.find({static_cast<std::uint16_t>(unit.id()), address});
    if (found == acknowledged_positions_.end())
        return true;
    const FloatQuantizer& q = unit_state_coding::position();
    const Vector3 a = unit_state_coding::clamped_position(position);
    const Vector3 b = unit_state_coding::clamped_position(found->second);
    // Compares quantized steps, so a movement too small to change what would be sent does not
    // count. Both positions are clamped first: 100500 and 120000 both become 100000 and are equal.
    return q.index_of(a.x) != q.index_of(b.x) || q.index_of(a.y) != q.index_of(b.y) ||
           q.index_of(a.z) != q.index_of(b.z);
}

// On the server one client that lacks the position is enough, since the position packets of a
// round go to the clients together.
bool NetworkUnits::should_send_position(const Unit& unit, const Vector3& position)
{
    if (session_.role() == Network::client)
        return should_send_position_to(unit, position, session_.server_address());
    for (const Network::ClientRecord& record : session_.clients())
        if (record.connection != nullptr && should_send_position_to(unit, position, record.address))
            return true;
    return false;
}

// Zero when nothing waits; otherwise the time since the oldest unanswered position was sent, on
// the session's clock and not on game time.
float NetworkUnits::position_ack_age() const
{
    return first_unacknowledged_position_time_ == 0.0f ? 0.0f
                                                       : session_.now() - first_unacknowledged_position_time_;
}

// --- Smoothing -------------------------------------------------------------------

void NetworkUnits::update()
{
    if (session_.role() == Network::disconnected || !session_.synchronise_units() || game_paused())
        return;
    // Smoothing runs on game time: it stands still while the game is paused
    // and follows the game's speed.
    const Timer& game = world_.timers().game();
    const float time = game.time();
    const float dt = game.delta_time();
    for (auto& [id, state] : remote_states_) {
        Unit* found = unit(id);
        if (found == nullptr)
            continue;
        // Handed back to the unit's own driving: no sample yet, linked or
        // physics-driven, at rest where it should be, or long without news.
        const Vector3 shown = found->world_position();
        // The frame count rises only in smooth(), so it stands still once a unit is handed back.
        // The next sample sets it to 0 and smoothing takes over again.
        if (!state.has_sample || found->parent() != nullptr ||
            found->orientation_source == Unit::orientation_object ||
            (state.velocity.length_squared() == 0.0f && state.frames_since_sample > 5 &&
             (shown - state.received_position).length() < 50.0f) ||
            state.frames_since_sample > 100) {
            if (!found->driving())
                found->set_driving_flag(true);
            continue;
        }
        smooth(state, *found, dt, time);
    }
}

// Moves the shown unit part of the way to a predicted position. The prediction runs on with a
// fading velocity, and a unit with a mover that cannot follow has its own driving switched off
// until it is near again.
void NetworkUnits::smooth(RemoteUnitState& state, Unit& unit, float dt, float time)
{
    // Fades with time and not with frames: after one second about 22 percent of the velocity is
    // left, whatever the frame rate.
    state.velocity *= std::exp(-1.5f * dt);
    // Set to exactly zero below 10, because update() tests for zero when it decides that a unit is
    // at rest.
    if (state.velocity.length() < 10.0f)
        state.velocity = Vector3{};
    state.predicted_position += state.velocity * dt;
    // Without an active mover nothing is extrapolated and the unit heads for the last received
    // position.
    if (!unit.has_active_mover())
        state.predicted_position = state.received_position;
    state.frames_since_sample += 1;
    // Grows by a fifth each frame since the sample: 0.2 in the first, 1 from the fifth on, when
    // the received rotation is taken in full.
    const float blend = std::clamp(float(state.frames_since_sample) * 0.2f, 0.0f, 1.0f);
    const Vector3 shown = unit.world_position();
    const float distance = (state.received_position - shown).length();

    // A unit with a mover that stays far from where it should be for 1.5
    // seconds stops driving itself and jumps its prediction there.
    RemoteUnitState::Divergence& gap = state.divergence;
    // Being within 80 units, or having no active mover, ends the watch; the next time the unit
    // strays the 1.5 seconds start afresh.
    if (distance <= 80.0f || !unit.has_active_mover()) {
        gap.valid = false;
    } else {
        if (!gap.valid) {
            gap.valid = true;
            gap.start = state.received_position;
            // Points from the received position towards the shown one, so along the line the unit
            // should be at 0 and is seen at `distance`.
            gap.direction =
                distance < 0.0001f ? Vector3{} : (shown - state.received_position) * (1.0f / distance);
            gap.low = 0.0f;
            gap.high = distance;
            gap.start_time = time;
        } else {
            const auto along = [&gap](const Vector3& point) {
                return (point - gap.start).dot(gap.direction);
            };
            // `low` only rises and `high` only falls, so ground once gained by either side stays
            // counted. From 0 and 200, a received position at 50 and a shown one at 180 leave 130;
            // a later received position at 120 leaves 60.
            gap.low = std::max(gap.low, along(state.received_position));
            gap.high = std::min(gap.high, along(shown));
        }
        // Under 80 the two have come close enough for this watch to end. If the unit is still
        // further off in the next frame, a new watch starts from there.
        if (gap.high - gap.low < 80.0f)
            gap.valid = false;
        if (gap.valid && time - gap.start_time > 1.5f) {
            gap.valid = false;
            // The mover no longer drives the unit, and the blend below pulls it along instead.
            unit.set_driving_flag(false);
            state.predicted_position = state.received_position;
        }
    }

    // Close to where it should be: the unit drives itself again where its
    // mover may stand.
    if (distance < 30.0f && !unit.driving()) {
        // With no mover selected the first in the list is tried. A unit without movers has nothing
        // that could be blocked and drives itself again at once.
        const Mover* mover = unit.selected_mover();
        if (mover == nullptr && !unit.movers().empty())
            mover = unit.movers().front().mover.get();
        Vector3 free_position;
        if (mover == nullptr || unit.can_activate_mover(mover->name, 0.1f, free_position))
            unit.set_driving_flag(true);
    }

    // Covers a fifth of the remaining way each frame: from 0 towards a fixed 100 the unit shows
    // 20, then 36, then 48.8.
    unit.apply_position(unit.world_position() * 0.8f + state.predicted_position * 0.2f);
    if (state.sync_rotation) {
        GQuat rotation;
        rotation.slerp(unit.world_rotation(), state.received_rotation, blend);
        unit.apply_rotation(rotation);
    }
}

// --- Save transfer ------------------------------------------------------------------

bool NetworkUnits::send_running_game(PeerConnection& connection)
{
    // False tells the caller that nothing was sent.
    if (save_ == nullptr)
        return false;
    // The peer starts again from the save: every block goes to it anew.
    forget_acknowledged_statsblocks(connection.address());
    auto* store = new MemoryDataStore();
    Archive archive("memory", store, 0, 0, true);
    save_->write_body(archive);
    const std::uint32_t total = store->size();
    const std::uint16_t transfer = next_transfer_id();
    // Rounds up, so a last partial segment counts as one. With segments of 1000 bytes, 2001 bytes
    // would need 3.
    const std::uint32_t count =
        (total + SaveGameSegmentPacket::segment_size - 1) / SaveGameSegmentPacket::segment_size;
    // Each segment carries the transfer's id and total size, so the receiver can set up its buffer
    // from whichever arrives first.
    for (std::uint32_t index = 0; index < count; ++index)
        connection.send(
            new SaveGameSegmentPacket(transfer, static_cast<std::uint16_t>(index), store->data(), total));
    return true;
}

void NetworkUnits::save_game_segment(PeerConnection& sender, const SaveGameSegmentPacket& packet)
{
    if (!from_server(sender))
        return;
    receive_save_game_segment(packet.transfer_id, packet.total, packet.index, packet.bytes.data(),
                              static_cast<std::uint32_t>(packet.bytes.size()));
}

void NetworkUnits::reset_reception()
{
    // No 16-bit transfer id equals -1, so the next segment is sure to start a new reception.
    transfer_id_ = -1;
    transfer_total_ = 0;
    transfer_buffer_.clear();
    transfer_buffer_.shrink_to_fit();
    transfer_received_.clear();
    transfer_received_count_ = 0;
}

// Collects segments in any order and loads the save when the last gap is filled. Segments that do
// not fit the transfer are dropped without disturbing those already held.
void NetworkUnits::receive_save_game_segment(std::uint16_t transfer_id, std::uint32_t total,
                                             std::uint16_t index, const std::uint8_t* bytes,
                                             std::uint32_t length)
{
    constexpr std::uint32_t size = SaveGameSegmentPacket::segment_size;
    // Tested before anything is allocated, as the buffer below gets whatever size the packet
    // names.
    if (total == 0 || total > SaveGameSegmentPacket::largest_total)
        return;
    // A different id or total starts over and gives up a half-received transfer; only one is
    // collected at a time.
    if (transfer_id != transfer_id_ || total != transfer_total_) {
        reset_reception();
        transfer_id_ = transfer_id;
        transfer_total_ = total;
        transfer_buffer_.assign(total, 0);
        transfer_received_.assign((total + size - 1) / size, false);
    }
    // A repeated segment must not be counted, or the count would reach the end while some parts
    // were still zero.
    if (index >= transfer_received_.size() || transfer_received_[index])
        return;
    // Checked before the copy, which relies on it to stay within the buffer.
    if (length != SaveGameSegmentPacket::segment_length(total, index))
        return;
    // Segment 2 starts at twice the segment size, whatever came before it. The signed type widens
    // the product beyond the 16-bit index.
    std::copy(bytes, bytes + length, transfer_buffer_.begin() + std::ptrdiff_t(size) * index);
    transfer_received_[index] = true;
    if (++transfer_received_count_ < static_cast<std::int32_t>(transfer_received_.size()))
        return;

    // The bytes are moved out and the reception reset before loading, so the table is ready for
    // another transfer even if this save is refused.
    const std::vector<std::uint8_t> body = std::move(transfer_buffer_);
    reset_reception();
    last_transfer_error_.clear();
    if (save_ != nullptr) {
        // Keeps loading() above zero while the save is read, so the units it makes and removes are
        // not announced. The destructor lowers the count again even when read_body() throws.
        struct LoadScope
        {
            int& counter;
            explicit LoadScope(int& c) : counter(c) { ++counter; }
            ~LoadScope() { --counter; }
        } scope(load_counter_);
        try {
            Archive archive("memory",
                            new ConstMemoryDataStore(body.data(), static_cast<std::uint32_t>(body.size())), 0,
                            static_cast<std::int64_t>(body.size()), false);
            save_->read_body(archive);
        } catch (const std::exception& error) {
            // Nothing of a refused save was applied; the session goes on,
            // and the refusal is said on the session's debug output.
            last_transfer_error_ = std::string("transferred save game refused: ") + error.what();
            session_.debug_line("[Network] " + last_transfer_error_);
            return;
        }
    }
    // Reached after a load that succeeded, or when there is no save object to load into, but not
    // after a refusal. On the server it starts a new epoch for the statistics blocks.
    session_.connection(session_.server_address()).send(new SaveGameReceivedPacket());
}

// --- World system ----------------------------------------------------------------------

NetworkUnitsSystem::~NetworkUnitsSystem()
{
    // Tables that outlive the World forget it.
    for (NetworkUnits* table : tables_)
        table->system_ = nullptr;
}

// A table belongs to one system at a time. Detaching first also keeps it from being listed twice
// when it is attached to the same system again.
void NetworkUnitsSystem::attach(NetworkUnits& table)
{
    if (table.system_ != nullptr)
        table.system_->detach(table);
    tables_.push_back(&table);
    table.system_ = this;
    point_spawn_hook();
}

void NetworkUnitsSystem::detach(NetworkUnits& table)
{
    tables_.erase(std::remove(tables_.begin(), tables_.end(), &table), tables_.end());
    // The pointer is cleared only if it still names this system, so a detach from an earlier one
    // cannot undo a later attach.
    if (table.system_ == this)
        table.system_ = nullptr;
    point_spawn_hook();
}

// Run again when a table attaches, detaches or its session changes role, so that the World's
// router does not point at a table that has left. The search runs backwards: of several tables
// with a role, the one attached last is asked.
void NetworkUnitsSystem::point_spawn_hook()
{
    // A table of a session without a role makes and removes units just as
    // the World does: the World need not ask it.
    const auto found = std::find_if(tables_.rbegin(), tables_.rend(), [](const NetworkUnits* table) {
        return table->session().role() != Network::disconnected;
    });
    // Null leaves spawning to the World itself.
    world().set_spawn_router(found != tables_.rend() ? *found : nullptr);
}

void NetworkUnitsSystem::unit_destroying(Unit& unit)
{
    // Walks a copy: a table may attach or detach meanwhile.
    const std::vector<NetworkUnits*> attached = tables_;
    for (NetworkUnits* table : attached)
        table->unit_destroying(unit);
}

// Clears the tables in one go before the units disappear, rather than letting each unit be
// searched for in every list.
void NetworkUnitsSystem::deleting_all_units()
{
    const std::vector<NetworkUnits*> attached = tables_;
    for (NetworkUnits* table : attached)
        table->clear();
}

void install_network_units_system(WorldSystemRegistry& registry)
{
    // Makes a second call harmless: the system already registered under this name stays.
    if (!registry.has("network_units"))
        registry.install("network_units", [](const WorldSystemServices& services) {
            return std::make_unique<NetworkUnitsSystem>(services);
        });
}

} // namespace tvx
