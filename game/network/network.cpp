/*
 * Runs one networked session, with update() as the frame step that drives it. Received datagrams
 * go from the socket's queue through process_received to the sender's PeerConnection, and the
 * packets read from them pass through the session's dispatch table. connections_ owns the peer
 * connections and connection() makes a missing one on demand, while clients_ and server_address_
 * say which of them matter to the current role. A lost connection is first taken out of the map
 * and then handed to lost_connection, which tells the hooks and the script receiver. Callbacks can
 * change connections and clients in the middle of a step, so many loops walk copies or indexes.
 */
#include "network/network.h"

#include "network/unit_state_packets.h"
#include "platform/system/clock.h"
#include "utility/xml_document.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tvx {
namespace {

// Bytes each reliable datagram of a server's round keeps back from its
// budget.
constexpr std::int32_t round_reserve = 20;
// One sixtieth of a second. update() tests for strictly more than this, so there are at most about
// 60 send rounds a second however fast the frames come.
constexpr float send_round_interval = 0.016666668f;

} // namespace

// The socket's time callback uses clock_ and start_seconds_, so both must stay declared before
// socket_ in the class: members are initialised in declaration order.
Network::Network(Clock clock, UDPSocket::EndpointFactory open_endpoint)
    : clock_(std::move(clock)), start_seconds_(plat::clock_seconds()),
      socket_(std::move(open_endpoint), [this] { return now(); })
{
    register_rpc_packets();
    // Must exist before the dispatcher below, which is given a reference to it. The packet makers
    // only capture the session and look the definitions up when a packet is made.
    rpc_definitions_ = std::make_unique<RPCDefinitions>();
    // Calls and statistics blocks read alike only against the same
    // definitions: this session reads them against its own.
    for (const std::uint32_t type : {4u, 5u, 6u})
        dispatch_.set_maker(type,
                            [this, type]() -> Packet* { return make_received_rpc_packet(type, *this); });
    dispatch_.set_maker(13, [this]() -> Packet* { return new ClientStatsblockPacket(*rpc_definitions_); });
    dispatch_.set_maker(14, [this]() -> Packet* { return new ServerStatsblockPacket(*rpc_definitions_); });
    rpc_dispatcher_ = std::make_unique<RPCDispatcher>(*this, *rpc_definitions_);
    rpc_dispatcher_->report = [this](const std::string& line) { debug_line(line); };
    last_keep_alive_ = now();
    last_update_ = now();
}

Network::~Network()
{
    // Left to the implicit member destruction, connections_ would go after rpc_dispatcher_ and
    // rpc_definitions_, which are declared later. Clearing here lets the connections go while the
    // whole session still stands.
    downloads_.reset();
    // Connections first: their packets may refer to the session.
    connections_.clear();
    clients_.clear();
}

bool Network::is_a(std::uint32_t class_id)
{
    return class_id == script_type_id || LibraryHelper::is_a(class_id);
}

script::ScriptInterface* Network::cast(std::uint32_t class_id)
{
    if (class_id == script_type_id)
        return this;
    return LibraryHelper::cast(class_id);
}

void Network::set_hooks(NetworkHooks* hooks)
{
    // Null brings back the do-nothing defaults, so hooks_ is never null and the steps call it
    // unchecked. The hooks are not owned: they must outlive the session or be unset first.
    hooks_ = hooks != nullptr ? hooks : &default_hooks_;
}

float Network::now() const
{
    if (clock_)
        return clock_();
    // The subtraction is done in double and only the small difference is narrowed, so a large
    // system clock value does not cost the result its fractions of a second.
    return static_cast<float>(plat::clock_seconds() - start_seconds_);
}

Packet* Network::make_packet(std::uint32_t type_id)
{
    if (Packet* made = dispatch_.make(type_id))
        return made;
    return Packet::create(type_id);
}

void Network::packet_received(PeerConnection& sender, TransmissionPacket& record)
{
    // A registered handler runs instead of the packet's own execute, not in addition to it.
    // Acknowledgements below follow the same rule.
    if (const PacketDispatch::Handler handler = dispatch_.received(record.packet->type_id()))
        handler(*this, sender, *record.packet, record);
    else
        record.packet->execute(sender, record);
}

void Network::packet_acknowledged(PeerConnection& connection, TransmissionPacket& record)
{
    if (const PacketDispatch::Handler handler = dispatch_.acknowledged(record.packet->type_id()))
        handler(*this, connection, *record.packet, record);
    else
        record.packet->acknowledged(connection, record);
}

void Network::debug_line(const std::string& line)
{
    ++debug_lines_;
    if (debug_output_)
        debug_output_(line);
}

void Network::load_config(const std::string& path)
{
    if (path.empty())
        return;
    XMLDocument document;
    // Both early returns also skip matchmaking_configured, so that hook runs only after a file was
    // really loaded.
    if (!document.load(path))
        return;
    for (const XMLNode* element : document.children_of(XMLNode::elements)) {
        if (element->name_text() == "rpc") {
            for (const std::string& line : rpc_definitions_->load(*element))
                debug_line(line);
            hooks_->load_rpc(*element);
        } else if (element->name_text() == "gamespy")
            hooks_->load_matchmaking_keys(*element);
    }
    hooks_->matchmaking_configured();
}

void Network::set_simulation(float minimum_latency_ms, float maximum_latency_ms, float packet_loss_percent,
                             bool out_of_order)
{
    socket_.set_latency(minimum_latency_ms, maximum_latency_ms);
    socket_.set_packet_loss(packet_loss_percent);
    socket_.set_out_of_order(out_of_order);
}

PeerConnection& Network::connection(const PeerAddress& address)
{
    // The map holds pointers, so a returned reference stays good while other connections come and
    // go. It ends when this address is taken out of the map.
    std::unique_ptr<PeerConnection>& slot = connections_[address];
    if (!slot)
        slot = std::make_unique<PeerConnection>(*this, address);
    return *slot;
}

PeerConnection* Network::find_connection(const PeerAddress& address)
{
    const auto found = connections_.find(address);
    return found != connections_.end() ? found->second.get() : nullptr;
}

std::vector<Network::ClientRecord>::iterator Network::find_client(const PeerAddress& address)
{
    // Finds the first record only. add_client does not refuse duplicates, so an address can have
    // several records.
    return std::find_if(clients_.begin(), clients_.end(),
                        [&address](const ClientRecord& record) { return record.address == address; });
}

bool Network::is_server_address(const PeerAddress& address) const
{
    return role_ == client && address == server_address_;
}

bool Network::is_client_address(const PeerAddress& address)
{
    return role_ == server && find_client(address) != clients_.end();
}

bool Network::is_role_address(const PeerAddress& address)
{
    // Looks at the client list whatever the role is. set_client and set_disconnected leave the
    // list in place, so clients kept from an earlier server role still count here, unlike in
    // is_client_address.
    return is_server_address(address) || find_client(address) != clients_.end();
}

void Network::send_to_clients(Packet* packet)
{
    for (std::size_t i = 0; i < clients_.size(); ++i)
        connection(clients_[i].address).send(packet);
}

void Network::send_to_clients_except(Packet* packet, const PeerAddress& address)
{
    for (std::size_t i = 0; i < clients_.size(); ++i)
        if (!(clients_[i].address == address))
            connection(clients_[i].address).send(packet);
}

void Network::send_packets_to_clients(const std::vector<Packet*>& packets)
{
    for (std::size_t i = 0; i < clients_.size(); ++i)
        connection(clients_[i].address).send_all(packets);
}

void Network::set_server(bool synchronise_units)
{
    role_ = server;
    synchronise_units_ = synchronise_units;
    // Clients have to be added after this call: declaring the server role again also empties the
    // list. Their connections stay in connections_.
    clients_.clear();
    role_changed();
}

void Network::set_client(const PeerAddress& server_address, bool synchronise_units)
{
    role_ = client;
    synchronise_units_ = synchronise_units;
    server_address_ = server_address;
    // Starts the silence count afresh, so a newly declared server is not measured by an older
    // server's last sign of life. Set before the watchers run, as is the address, so they see the
    // finished state.
    last_heard_from_server_ = now();
    role_changed();
}

void Network::set_disconnected()
{
    role_ = disconnected;
    role_changed();
}

void Network::watch_role(const void* owner, std::function<void()> changed)
{
    // Runs before the check, so passing an empty function for an owner simply ends its watch.
    stop_watching_role(owner);
    if (owner != nullptr && changed)
        role_watchers_.emplace_back(owner, std::move(changed));
}

void Network::stop_watching_role(const void* owner)
{
    std::erase_if(role_watchers_, [owner](const auto& watcher) { return watcher.first == owner; });
}

void Network::role_changed()
{
    // A watcher may stop watching while it is told: walk a copy.
    const auto watchers = role_watchers_;
    // Because a copy is walked, a watcher removed during this loop is still called this time, and
    // one added during it waits for the next change of role.
    for (const auto& watcher : watchers)
        watcher.second();
}

void Network::add_client(const PeerAddress& address)
{
    ClientRecord record;
    record.address = address;
    // The zero is never weighed against a time-out, because keep_alive passes over placeholder
    // addresses.
    record.last_heard = is_placeholder_address(address) ? 0.0f : now();
    record.connection = &connection(address);
    clients_.push_back(record);
}

void Network::remove_client(const PeerAddress& address)
{
    // Drops one record per call, so a client added twice needs two removals. The connection itself
    // stays open.
    const auto found = find_client(address);
    if (found != clients_.end())
        clients_.erase(found);
}

void Network::set_server_kbps(std::int32_t kbps)
{
    // Zero selects the defaults in update_rate_settings. The upper bound also keeps the results of
    // compute_rate_settings within 32 bits: 2,000,000 kilobits give about 8.3 million bytes per
    // round.
    server_kbps_ = kbps <= 0 ? 0 : std::min(kbps, largest_server_kbps);
}

void Network::send_datagram(const PeerAddress& address, const std::uint8_t* bytes, std::uint32_t size)
{
    socket_.send(address, bytes, size);
}

void Network::update()
{
    const float time = now();
    // The first frame's length runs from the session's construction.
    const float frame_length = std::max(0.0f, time - last_update_);
    last_update_ = time;
    new_connections_this_frame_ = 0;

    // Callbacks may change connections and clients: walk copies of the keys.
    std::vector<PeerAddress> addresses;
    for (const auto& [address, connection] : connections_)
        addresses.push_back(address);
    // Looks each address up again instead of using connection(), so a peer removed by an earlier
    // callback is skipped and not created anew.
    for (const PeerAddress& address : addresses)
        if (PeerConnection* found = find_connection(address))
            found->expire_acknowledgements();
    if (role_ == server) {
        for (std::size_t i = 0; i < clients_.size(); ++i)
            connection(clients_[i].address).expire_acknowledgements();
    } else {
        // Also reached while disconnected. Since connection() creates what is missing, the server
        // address has a connection from here on in either role.
        connection(server_address_).expire_acknowledgements();
    }
    // Comes before the token bucket, which reads the bandwidth computed here from the current role
    // and client count.
    update_rate_settings();
    rpc_dispatcher_->deliver_queued();
    hooks_->deliver_queued_calls();
    socket_.update();
    keep_alive();
    process_received();
    clean_up_connections();
    hooks_->update_units();

    // The token bucket.
    const std::int64_t bandwidth = rates_.bandwidth;
    // Kilobits per second times seconds, turned into bytes. At 10000 kilobits a frame of 1/60
    // second earns 20833 bytes.
    const auto frame_bytes =
        static_cast<std::int64_t>(double(bandwidth) * double(frame_length) * 1000.0 * 0.125);
    // Unused credit is capped before this frame's share is added, so at most four frames' worth
    // can pile up: 62499 + 20833 = 83332 bytes in the example above. A frame of zero length leaves
    // no positive credit and so sends nothing.
    send_budget_ = std::min(send_budget_, 3 * frame_bytes);
    // Debt is limited to one second of bandwidth, 1,250,000 bytes at 10000 kilobits, so one huge
    // round cannot silence the session for longer than about that.
    send_budget_ = std::max(send_budget_, -(bandwidth * 1000 / 8));
    send_budget_ += frame_bytes;
    if (send_budget_ > 0 && time - last_send_round_ > send_round_interval) {
        last_send_round_ = time;
        hooks_->send_unit_updates();
        send_round();
    }
    socket_.update();
    if (downloads_)
        downloads_->update();
    hooks_->update_downloads();
}

void Network::process_received()
{
    auto& queue = socket_.receive_queue();
    while (!queue.empty()) {
        // Taken off the queue before it is handled, so a datagram that throws is not met again and
        // the queue may change meanwhile.
        std::unique_ptr<Datagram> datagram = std::move(queue.front());
        queue.pop_front();
        const std::uint8_t* bytes = datagram->bytes.data();
        try {
            // The size is tested before the bytes are read. A datagram starting FD FC but shorter
            // than 6 bytes falls through to the peer branch.
            if (datagram->size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFD) {
                hooks_->matchmaking_query(*datagram);
            } else if (datagram->size >= 6 && bytes[0] == 0xFD && bytes[1] == 0xFC) {
                hooks_->matchmaking_negotiation(*datagram);
            } else {
                // Known addresses do not count towards the limit. With 16 connections already
                // opened this frame, a datagram from a 17th new address is discarded, since it has
                // already left the queue.
                PeerConnection* sender = find_connection(datagram->address);
                if (sender == nullptr) {
                    // A flood from forged addresses must not push out the
                    // connections of this session's peers.
                    if (new_connections_this_frame_ >= new_connections_per_frame)
                        continue;
                    ++new_connections_this_frame_;
                    sender = &connection(datagram->address);
                }
                sender->receive_datagram(bytes, datagram->size);
            }
        } catch (const std::exception& error) {
            debug_line("[Network] datagram from " + UDPSocket::address_to_string(datagram->address) +
                       " dropped: " + error.what());
        }
    }
}

void Network::keep_alive()
{
    if (role_ == disconnected)
        return;
    const float time = now();
    // Time-outs are checked on the same beat as the keep-alives are sent, so a loss may be noticed
    // some two seconds after the time-out has run out.
    if (!(time - last_keep_alive_ > keep_alive_interval))
        return;
    last_keep_alive_ = time;
    if (role_ == client)
        connection(server_address_).send(new IAmClientPacket());
    else
        send_to_clients(new IAmServerPacket());

    // Silence alone is not enough: a full time-out must also have passed since the time-out was
    // set. With 10 seconds set at 100 and the peer last heard at 85, it is still alive at 105
    // despite 20 seconds of silence, and expires just after 110.
    const auto expired = [time](float last_heard, const PeerConnection& c) {
        return time - last_heard > float(c.time_out) && float(c.time_out) + c.time_out_set_at < time;
    };
    if (role_ == client) {
        PeerConnection& c = connection(server_address_);
        if (expired(last_heard_from_server_, c)) {
            // Destroys the connection, so c must not be used after this line.
            lost_connection(take_connection(server_address_));
            // Without this the same silence would still be on record at the next beat.
            last_heard_from_server_ = time;
        }
        return;
    }
    // A lost-client callback may remove records: walk by index and check
    // the bounds again after each loss.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        // A copy, because the record may be gone once the loss has been reported.
        const PeerAddress address = clients_[i].address;
        if (is_placeholder_address(address))
            continue;
        PeerConnection& c = connection(address);
        if (!expired(clients_[i].last_heard, c))
            continue;
        lost_connection(take_connection(address));
        if (i < clients_.size() && clients_[i].address == address)
            clients_[i].last_heard = time;
    }
}

void Network::on_i_am_server(const PeerAddress& sender)
{
    if (role_ == client && sender == server_address_)
        last_heard_from_server_ = now();
}

void Network::on_i_am_client(const PeerAddress& sender)
{
    if (role_ != server)
        return;
    // A keep-alive only refreshes a listed client; it does not enrol the sender. That is left to
    // add_client.
    const auto found = find_client(sender);
    if (found != clients_.end())
        found->last_heard = now();
}

std::unique_ptr<PeerConnection> Network::take_connection(const PeerAddress& address)
{
    const auto found = connections_.find(address);
    if (found == connections_.end())
        return nullptr;
    std::unique_ptr<PeerConnection> taken = std::move(found->second);
    connections_.erase(found);
    return taken;
}

void Network::clean_up_connections()
{
    // Losses are gathered first and reported at the end, because the callbacks may change
    // connections_ while it is being walked.
    std::vector<std::unique_ptr<PeerConnection>> lost;
    auto& errors = socket_.error_addresses();
    while (!errors.empty()) {
        const PeerAddress address = errors.back();
        errors.pop_back();
        // An address listed twice among the errors finds nothing the second time and is reported
        // once.
        if (auto taken = take_connection(address))
            lost.push_back(std::move(taken));
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
        // connection() leaves an empty slot behind if making the PeerConnection throws; such slots
        // go without a report.
        if (!it->second) {
            it = connections_.erase(it);
        } else if (it->second->timed_out()) {
            lost.push_back(std::move(it->second));
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
    // Over the limit, the idlest connection that is neither the server's nor
    // a client's goes.
    while (connections_.size() > connection_limit) {
        auto idlest = connections_.end();
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (is_role_address(it->first))
                continue;
            if (idlest == connections_.end() || it->second->idle_time() > idlest->second->idle_time())
                idlest = it;
        }
        // Only the server's and clients' connections are left, so the map may stay above the
        // limit.
        if (idlest == connections_.end())
            break;
        lost.push_back(std::move(idlest->second));
        connections_.erase(idlest);
    }
    for (std::unique_ptr<PeerConnection>& connection : lost)
        lost_connection(std::move(connection));
}

void Network::lost_connection(std::unique_ptr<PeerConnection> lost)
{
    // The caller must already have taken the connection out of connections_. Otherwise
    // connection(address) below would return the lost one instead of making a fresh one.
    if (!lost)
        return;
    const PeerAddress address = lost->address();
    std::string event = "lost_peer";
    if (role_ == client && address == server_address_) {
        event = "lost_server";
    } else if (role_ == server) {
        const auto record = find_client(address);
        if (record != clients_.end()) {
            // The client stays listed after its loss and goes on with a new connection until
            // remove_client is called.
            record->connection = &connection(address);
            event = "lost_client";
        }
    }
    // A client added more than once has a record per addition, all on the
    // lost connection: each goes on with the fresh one. Records kept after
    // serving stopped name no connection.
    for (ClientRecord& other : clients_)
        if (other.connection == lost.get())
            other.connection = role_ == server ? &connection(address) : nullptr;
    // Packets of the lost connection may be held until the end of the frame;
    // the connection itself goes after the receiver heard of it.
    hooks_->lost(event, address);
    tell_receiver_of_loss(event, address);
}

void Network::tell_receiver_of_loss(const std::string& event, const PeerAddress& address)
{
    if (!receiver_.to_boolean())
        return;
    // A failing callback is reported like a failing remote call: the game
    // and the session's step go on.
    try {
        const script::ScriptValue method = receiver_.member(script::idstring(event), false);
        // A receiver need not define all three events; a missing one is passed over without a
        // debug line.
        if (!method.to_boolean())
            return;
        method.invoke({peer_set({address})});
    } catch (const std::exception& error) {
        if (rpc_dispatcher_->rethrow)
            throw;
        std::string line = "[Network] " + event + " " + UDPSocket::address_to_string(address) +
                           " failed in its receiver: " + error.what();
        if (rpc_dispatcher_->script_stack) {
            const std::string stack = rpc_dispatcher_->script_stack();
            if (!stack.empty())
                line += "\n" + stack;
        }
        debug_line(line);
    }
}

void Network::update_rate_settings()
{
    // Kept aside because assigning default settings below would reset it, and the turn order must
    // carry on from frame to frame.
    const std::int32_t position = rates_.round_robin_position;
    if (role_ != server) {
        rates_ = NetworkRateSettings{};
    } else if (server_kbps_ == 0) {
        // The overrides must follow this call, which sets the thresholds and the resend credit
        // itself. An explicit limit of 10000 therefore differs from the default: it keeps the
        // thresholds and a credit of 1.
        compute_rate_settings(rates_, 10000, static_cast<std::int32_t>(clients_.size()));
        rates_.unit_position_threshold = 0.0f;
        rates_.unit_velocity_threshold = 0.0f;
        rates_.unit_angular_velocity_threshold = 0.0f;
        rates_.resend_credit = 10000;
    } else {
        compute_rate_settings(rates_, server_kbps_, static_cast<std::int32_t>(clients_.size()));
    }
    rates_.round_robin_position = position;
}

void Network::compute_rate_settings(NetworkRateSettings& settings, std::int32_t bandwidth,
                                    std::int32_t clients)
{
    const std::int64_t b = bandwidth;
    // Counts below one become one, which keeps the division by n further down valid.
    const std::int64_t n = clients < 1 ? 1 : clients;
    // Ten kilobits per client are set aside first. With 10000 kilobits and 4 clients: 9960 * 1000
    // / 8 / 30 = 41500 bytes. With 100 kilobits the result would be 250, so the floor of 1500
    // applies; it also catches a negative result from many clients.
    settings.bytes_per_round =
        static_cast<std::int32_t>(std::max<std::int64_t>(((b - 10 * n) * 1000 / 8) / 30, 1500));
    settings.reliable_bytes = 500;
    settings.resend_delay = 4;
    settings.bandwidth = bandwidth;
    settings.unit_position_threshold = 5.0f;
    settings.unit_velocity_threshold = 10.0f;
    settings.unit_angular_velocity_threshold = 0.3f;
    // One client's share less 5 kilobits per client: 10000 / 4 - 20 = 2480 kilobits, or 10333
    // bytes. The floor of 8 kilobits keeps it at 33 bytes or more.
    settings.unit_bytes_per_round =
        static_cast<std::int32_t>((std::max<std::int64_t>(b / n - 5 * n, 8) * 1000 / 8) / 30);
    settings.resend_credit = 1;
}

void Network::send_round()
{
    std::vector<PeerAddress> addresses;
    for (const auto& [address, connection] : connections_)
        addresses.push_back(address);
    if (role_ == server) {
        for (const PeerAddress& address : addresses) {
            // Clients are left to send_round_to_clients, where they share one allowance; updating
            // them here as well would bypass it.
            if (find_client(address) != clients_.end())
                continue;
            if (PeerConnection* found = find_connection(address))
                found->update();
        }
        send_round_to_clients();
        return;
    }
    for (const PeerAddress& address : addresses)
        if (PeerConnection* found = find_connection(address))
            found->update();
}

void Network::send_round_to_clients()
{
    std::vector<PeerConnection*> listed;
    for (std::size_t i = 0; i < clients_.size(); ++i)
        listed.push_back(&connection(clients_[i].address));
    // Starts the count at the clients' traffic, so what was just queued for other peers is not
    // charged to send_budget_ below.
    socket_.reset_bytes_queued();
    for (PeerConnection* c : listed) {
        c->request_ordered_channel();
        c->send_unreliable_datagrams();
    }
    // Set after the unreliable datagrams have gone out, so they do not shrink the reliable
    // allowance, though they are charged to send_budget_ at the end.
    std::int64_t remaining = rates_.bytes_per_round;
    std::size_t stalls = 0;
    // Ends when the allowance is used up or when a whole lap in a row queued nothing. With three
    // clients of which one has data, that one keeps getting turns until three stalls follow each
    // other.
    while (!listed.empty() && remaining > round_reserve && stalls < listed.size()) {
        // Starts with the client after the last one served, so a round cut short does not favour
        // the front of the list. The modulo also copes with a list that has shrunk: position 5
        // with two clients left gives 0.
        const auto position = static_cast<std::size_t>(rates_.round_robin_position + 1) % listed.size();
        rates_.round_robin_position = static_cast<std::int32_t>(position);
        const std::uint32_t before = socket_.bytes_queued();
        listed[position]->send_reliable_datagram(static_cast<std::int32_t>(remaining - round_reserve));
        const std::uint32_t after = socket_.bytes_queued();
        if (after == before) {
            ++stalls;
        } else {
            remaining -= after - before;
            stalls = 0;
        }
    }
    // May push the budget below zero, which holds back later rounds. A budget of 20833 less a
    // round of 41500 leaves -20667, and one frame earning 20833 brings it back to 166.
    send_budget_ -= socket_.bytes_queued();
}

} // namespace tvx
