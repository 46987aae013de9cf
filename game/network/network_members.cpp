// The script members of the session ("Network"), and the parts of the
// session only they use.
#include "network/network.h"

#include "platform/system/float_to_int.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "world/units/unit.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

// Used by handshake for an argument of the wrong script type. It always throws, so the lines after
// a call may rely on the type that was checked.
[[noreturn]] void network_variant_error()
{
    throw script::TSError("Unexpected type in variant call.");
}

// A peer set argument that must be given.
const RPCCaller& required_peer_set(const RPCCaller* peers, const char* member)
{
    if (peers == nullptr)
        throw script::TSError(std::string("Network.") + member + ": a peer set is needed, not nil.");
    return *peers;
}

// The first address of a peer set; false for an empty one.
bool first_address(const RPCCaller* peers, const char* member, PeerAddress& address)
{
    // A nil set raises a script error that names the member, while an empty set only gives false
    // and leaves the address untouched, so the callers can pass over an empty set quietly.
    const RPCCaller& set = required_peer_set(peers, member);
    if (set.addresses().empty())
        return false;
    address = set.addresses().front();
    return true;
}

// The C library's reading of a decimal port: leading blanks and a sign,
// then digits; 0 without any. A number past the range of a long is held at
// its end (as strtol does) before it is taken to an int.
int network_port_text(const std::string& text)
{
    // "80x" gives 80, since reading stops at the first non-digit. With a 64-bit long, a number
    // past its range is held at LONG_MAX, whose low 32 bits make the int -1.
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// The list comes in by value, so it is filtered in place without touching the caller's. A null set
// excludes nobody, which is why clients_except and all_except accept nil where most members taking
// peers raise an error.
std::vector<PeerAddress> without(std::vector<PeerAddress> addresses, const RPCCaller* excluded)
{
    if (excluded != nullptr)
        std::erase_if(addresses, [excluded](const PeerAddress& address) {
            const auto& listed = excluded->addresses();
            return std::find(listed.begin(), listed.end(), address) != listed.end();
        });
    return addresses;
}

} // namespace

// The scope is put together anew at each call, so it follows the present object and definition
// pointers. The templates come from a provider function that may not be set; the pointer is then
// null.
RPCValueScope Network::rpc_scope()
{
    RPCValueScope scope;
    scope.objects = rpc_objects_;
    scope.definitions = rpc_definitions_.get();
    scope.templates = statsblock_templates_ ? statsblock_templates_() : nullptr;
    return scope;
}

// Both settings are handed on to the dispatcher, so it must exist before this is called.
void Network::set_script_stack(std::function<std::string()> stack, bool rethrow)
{
    rpc_dispatcher_->script_stack = std::move(stack);
    rpc_dispatcher_->rethrow = rethrow;
}

// The receiver with an empty name is also kept in receiver_; one with a name goes to the
// dispatcher alone.
void Network::set_receiver(script::idstring name, const ScriptValue& receiver)
{
    if (name.str().empty())
        receiver_ = receiver;
    rpc_dispatcher_->set_receiver(name, receiver);
}

ScriptValue Network::peer_set(std::vector<PeerAddress> addresses)
{
    // The cast makes the script value from the LibraryHelper base pointer, not from the RPCCaller
    // type.
    return ScriptValue(static_cast<script::LibraryHelper*>(new_peer_set(std::move(addresses))));
}

// Each call allocates a new set that takes over the address list. Nothing here keeps or deletes
// the pointer that is returned.
RPCCaller* Network::new_peer_set(std::vector<PeerAddress> addresses)
{
    return new RPCCaller(*this, std::move(addresses));
}

std::string Network::host_name_of(const PeerAddress& address)
{
    // Reverse look-ups block: each address is asked once.
    const auto found = host_names_.find(address);
    if (found != host_names_.end())
        return found->second;
    // The right side is evaluated before the map entry is made, so a look-up that throws leaves no
    // blank entry. Whatever it returns is kept, and a later call gets the same text without asking
    // again.
    return host_names_[address] = UDPSocket::host_name(address);
}

// The manager is made at the first call and then shared by the script's download members, until
// set_download_files drops it.
DownloadManager& Network::downloads()
{
    if (!downloads_)
        downloads_ = std::make_unique<DownloadManager>(download_files_);
    return *downloads_;
}

void Network::set_download_files(DownloadManager::FilesProvider files)
{
    download_files_ = std::move(files);
    // The present manager was built with the former provider. Dropping it makes the next call of
    // downloads() build one with the new provider, and the old one's state goes with it.
    downloads_.reset();
}

// Takes a host text with an optional ":port" and an optional second argument for the port.
// "box:81" alone gives host "box" and port 81; with a second argument of 90 the host is still
// "box" but the port is 90. Without either the port is 0. Only the first colon splits the text.
RPCCaller* Network::handshake(const ScriptValueVector& arguments)
{
    if (arguments.empty() || !script::ClassString::is(arguments[0]))
        network_variant_error();
    const std::string text = arguments[0].to_string();
    const std::size_t colon = text.find(':');
    std::string host = text;
    int port = 0;
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = network_port_text(text.substr(colon + 1));
    }
    if (arguments.size() > 1) {
        if (!script::ClassNumber::is(arguments[1]))
            network_variant_error();
        port = plat::float_to_int32(arguments[1].to_number());
    }
    const PeerAddress address = UDPSocket::resolve(host, port);
    // A host that does not resolve gives null, not an empty set, so a script can tell the failure
    // from a set of peers.
    if (is_null_address(address))
        return nullptr;
    return new_peer_set({address});
}

// Only a server has clients to list, so in the other roles the result is empty whatever clients_
// holds.
std::vector<PeerAddress> Network::clients_set() const
{
    std::vector<PeerAddress> addresses;
    if (role_ == server)
        for (const ClientRecord& record : clients_)
            addresses.push_back(record.address);
    return addresses;
}

// A server names itself by the loopback address with port 0, the same address the "self" member
// gives. A client gives the address it was set up with, and a disconnected session has no server,
// so its list is empty.
std::vector<PeerAddress> Network::server_set() const
{
    switch (role_) {
    case server:
        return {loopback_address(0)};
    case client:
        return {server_address_};
    default:
        return {};
    }
}

// A server with two clients gives three addresses, its own loopback last. A client gets an empty
// list, and a disconnected session gets just itself.
std::vector<PeerAddress> Network::all_set() const
{
    switch (role_) {
    case server: {
        std::vector<PeerAddress> addresses = clients_set();
        addresses.push_back(loopback_address(0));
        return addresses;
    }
    case client:
        return {};
    default:
        return {loopback_address(0)};
    }
}

void Network::register_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "bind", [](Network& n, int port, ScriptValue receiver) {
        n.socket().bind(port);
        // A failed bind raises no script error: it goes to the debug line, and the receiver is set
        // in either case.
        if (!n.socket().bind_error().empty())
            n.debug_line("[Network] " + n.socket().bind_error());
        n.set_receiver(script::idstring(), receiver);
    });
    add_member(table, "unbind", [](Network& n) {
        n.socket().unbind();
        // A default script value replaces the receiver that bind stored under the same name.
        n.set_receiver(script::idstring(), ScriptValue());
    });
    add_member(table, "set_receiver", [](Network& n, script::idstring name, ScriptValue receiver) {
        n.set_receiver(name, receiver);
    });
    add_member(table, "handshake", &Network::handshake);
    add_member(table, "hostname", [](Network&) {
        char name[256] = {};
        // The buffer starts zeroed and one byte less than its size is offered, so the text ends in
        // a zero even if a long name is cut short without one. On failure the script gets an empty
        // string.
        if (gethostname(name, sizeof name - 1) != 0)
            return std::string();
        return std::string(name);
    });
    add_member(table, "send_debug_string", [](Network& n, RPCCaller* peers, std::string text) {
        // A packet's text holds at most 255 bytes: a longer one could not be
        // read back, so it is not sent.
        if (text.size() > 255)
            throw script::TSError("Network.send_debug_string: the text is longer than 255 bytes.");
        // Each address gets a packet object of its own, queued on that peer's connection. The
        // length was checked before this loop, so a text that is too long reaches none of them.
        for (const PeerAddress& address : required_peer_set(peers, "send_debug_string").addresses())
            n.connection(address).send(new DebugStringPacket(text));
    });
    add_member(table, "broadcast", [](Network& n, int port) {
        std::vector<PeerAddress> addresses;
        UDPSocket::broadcast_addresses(port, addresses);
        return n.new_peer_set(std::move(addresses));
    });
    add_member(table, "set_disconnected", [](Network& n) { n.set_disconnected(); });
    add_member(table, "set_server", [](Network& n, bool synchronise) { n.set_server(synchronise); },
               {ScriptValue(true)});
    add_member(table, "set_client",
               [](Network& n, RPCCaller* server, bool synchronise) {
                   PeerAddress address;
                   // Only the first address counts. An empty set leaves the session's role as it
                   // was.
                   if (first_address(server, "set_client", address))
                       n.set_client(address, synchronise);
               },
               {ScriptValue(true)});
    add_member(table, "is_disconnected", [](Network& n) { return n.role() == disconnected; });
    add_member(table, "is_server", [](Network& n) { return n.role() == server; });
    add_member(table, "is_client", [](Network& n) { return n.role() == client; });
    add_member(table, "add_client", [](Network& n, RPCCaller* peers) {
        PeerAddress address;
        // The peer set is looked at before the role, so nil raises an error in any role, while a
        // call with a proper set does nothing unless this session is the server.
        if (first_address(peers, "add_client", address) && n.role() == server)
            n.add_client(address);
    });
    add_member(table, "add_fake_clients", [](Network& n, int count, bool send_game) {
        if (count <= 0)
            return;
        for (int i = 0; i < count; ++i) {
            // The counter runs on across calls, so placeholder addresses do not repeat: with it at
            // 0, a count of 3 uses the numbers 1, 2 and 3, and the next call starts at 4. It moves
            // before the role check, so a call off the server uses up one number and stops.
            ++n.placeholder_count_;
            if (n.role() != server)
                return;
            const PeerAddress address = placeholder_address(n.placeholder_count_);
            n.add_client(address);
            // This relies on add_client having put the new record at the end of clients_.
            n.clients_.back().last_heard = 0.0f;
            if (send_game)
                n.hooks().send_save_game(n.connection(address));
        }
    });
    add_member(table, "remove_client", [](Network& n, RPCCaller* peers) {
        PeerAddress address;
        if (first_address(peers, "remove_client", address) && n.role() == server)
            n.remove_client(address);
    });
    add_member(table, "set_server_kbps", [](Network& n, int kbps) { n.set_server_kbps(kbps); });
    add_member(table, "drop_in", [](Network& n, RPCCaller* peers) {
        // Addresses that are not clients are passed over before a connection is asked for, so one
        // stranger in the set does not keep the others from getting the saved game.
        for (const PeerAddress& address : required_peer_set(peers, "drop_in").addresses())
            if (n.is_client_address(address))
                n.hooks().send_save_game(n.connection(address));
    });
    // The set is a snapshot: its addresses are gathered at the call, and clients that join or
    // leave later do not change it.
    add_member(table, "clients", [](Network& n) { return n.new_peer_set(n.clients_set()); });
    add_member(table, "server", [](Network& n) { return n.new_peer_set(n.server_set()); });
    add_member(table, "self", [](Network& n) { return n.new_peer_set({loopback_address(0)}); });
    add_member(table, "all", [](Network& n) { return n.new_peer_set(n.all_set()); });
    add_member(table, "clients_except", [](Network& n, RPCCaller* excluded) {
        return n.new_peer_set(without(n.clients_set(), excluded));
    });
    add_member(table, "all_except",
               [](Network& n, RPCCaller* excluded) { return n.new_peer_set(without(n.all_set(), excluded)); });
    add_member(table, "spawn_unit_on_client",
               [](Network& n, RPCCaller* peers, script::idstring type, Vector3 position, GQuat rotation) {
                   PeerAddress address;
                   // An empty set or an address that is no client gives null before the hook is
                   // reached. The cast makes both returns a Unit pointer, which the lambda's
                   // deduced return type needs.
                   if (!first_address(peers, "spawn_unit_on_client", address) ||
                       !n.is_client_address(address))
                       return static_cast<Unit*>(nullptr);
                   return n.hooks().spawn_unit_on_client(address, type, position, rotation);
               });
    add_member(table, "detach_unit", [](Network& n, Unit* unit) {
        if (unit == nullptr)
            throw script::TSError("Network.detach_unit: a unit is needed, not nil.");
        n.hooks().detach_unit(*unit);
    });
    add_member(table, "owner", [](Network& n, Unit* unit) {
        PeerAddress address;
        // The hook is asked in every role and may be given a null unit, so it has to cope with
        // both. Its answer is used only on a server and only when the owner is known; otherwise
        // the script gets null.
        const bool known = n.hooks().owner(unit, address);
        if (n.role() != server || !known)
            return static_cast<RPCCaller*>(nullptr);
        return n.new_peer_set({address});
    });
    add_member(table, "set_timeout", [](Network& n, RPCCaller* peers, int seconds) {
        for (const PeerAddress& address : required_peer_set(peers, "set_timeout").addresses()) {
            PeerConnection& c = n.connection(address);
            // Negative times count as 0. The time of setting is stored with the limit, so the two
            // must be changed together.
            c.time_out = std::max(seconds, 0);
            c.time_out_set_at = n.now();
        }
    });
    add_member(table, "reset_all_timeouts",
               [](Network& n, int seconds) {
                   // This reaches the connections that exist now; one made later keeps its own
                   // starting limit.
                   for (auto& [address, c] : n.connections_) {
                       c->time_out = std::max(seconds, 0);
                       c->time_out_set_at = n.now();
                   }
               },
               {ScriptValue(3000)});
    add_member(table, "time_since_position_ack",
               [](Network& n) { return n.hooks().time_since_position_ack(); });
    add_member(table, "download",
               [](Network& n, std::string url, std::string path) { return n.downloads().start(url, path); });
    add_member(table, "download_status", [](Network& n, int id) { return n.downloads().status(id); });
    add_member(table, "remove_download", [](Network& n, int id) { n.downloads().remove(id); });
    add_member(table, "download_read_bytes",
               [](Network& n, int id) { return n.downloads().bytes_received(id); });
}

} // namespace tvx
