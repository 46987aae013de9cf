// Remote procedure calls between the scripts of a session's peers.
//
// The network configuration declares the messages in "rpc" elements: a
// name, the name of the receiving script object (empty: the default
// receiver), a delivery class (ordered unless "unreliable" or "reliable"),
// a direction check ("client_to_server", "server_to_client", none
// otherwise) and typed parameters; the same elements declare the
// statistics-block layouts that statsblock values carry.
//
// A script sends a message by calling the member of its name on an
// RPCCaller, a script object holding a set of peer addresses (a "peer
// set"). The arguments are encoded once into one RPC packet, which every
// address's connection sends; a packet sent to this machine (127.0.0.1) is
// dispatched at once with its arguments as they are. On the receiving side
// the dispatcher calls the receiver's method of the message's name with the
// decoded arguments and a caller for the sender appended. Reliable and
// ordered calls that arrive before there is a default receiver wait in a
// bounded queue; unreliable ones are dropped.
//
// Message indices travel in one byte, so at most 256 messages are taken;
// later ones are refused when loaded. A call with the wrong number of
// arguments, or one too large for a datagram, fails in the calling script.
// An error raised by a receiver is reported with the script stack, and the
// session goes on.
#pragma once

#include "network/packet.h"
#include "network/rpc_param_definition.h"
#include "platform/net/udp_socket.h"
#include "script/library.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

class Network;
class StatsBlock;
class XMLNode;

// The variables of one statistics-block layout, written and read in order.
struct RPCStatsblockDefinition
{
    script::idstring name;
    std::vector<RPCParamDefinition> variables;

    // "[RPC] Value <name> not found in statsblock." for a variable the block
    // lacks.
    void write_values(BitWriter& writer, StatsBlock& block, RPCValueScope& outer) const;
    // Into the block, or read and dropped when there is none.
    void read_values(BitReader& reader, StatsBlock* block, RPCValueScope& outer) const;
    void skip_values(BitReader& reader, const RPCDefinitions* definitions) const;
};

struct RPCMessageDefinition
{
    enum Check : std::uint32_t
    {
        no_check = 0,
        client_to_server = 1,
        server_to_client = 2,
    };

    script::idstring name;
    script::idstring receiver;
    std::vector<RPCParamDefinition> parameters;
    std::uint32_t delivery = Packet::ordered;
    std::uint32_t check = no_check;
};

class RPCDefinitions
{
  public:
    // The message index travels in one byte.
    static constexpr std::size_t message_limit = 256;

    RPCDefinitions() = default;
    RPCDefinitions(const RPCDefinitions&) = delete;
    RPCDefinitions& operator=(const RPCDefinitions&) = delete;

    // Appends the messages and layouts of an "rpc" element. Returns a line
    // for every message refused (past the limit).
    std::vector<std::string> load(const XMLNode& rpc);

    const std::vector<RPCMessageDefinition>& messages() const { return messages_; }
    const std::vector<RPCStatsblockDefinition>& statsblocks() const { return statsblocks_; }
    // The layout registered under the name (the latest of that name), or
    // null.
    const RPCStatsblockDefinition* statsblock(script::idstring name) const;
    std::int32_t statsblock_index(script::idstring name) const;

    // The callers' members: one per message known when the first caller is
    // made, then the caller's own; fixed from then on.
    script::MemberTable* caller_members();

  private:
    std::vector<RPCMessageDefinition> messages_;
    std::vector<RPCStatsblockDefinition> statsblocks_;
    std::vector<std::pair<script::idstring, std::int32_t>> statsblock_index_;
    script::MemberTable* caller_members_ = nullptr; // never freed: member values use it
};

// A set of peer addresses as scripts see it.
class RPCCaller : public script::LibraryHelper
{
  public:
    static constexpr std::uint32_t script_class_id = 0x05227D0A;
    static constexpr const char* script_class_name = "RPCCaller";
    static constexpr const char* script_signature_name = "RPCCaller";

    // A caller of the session; `owned` callers are deleted with their last
    // script reference.
    RPCCaller(Network& session, std::vector<PeerAddress> addresses, bool owned = true);

    std::string type_name() override { return "<RPCCaller>"; }
    bool is_a(std::uint32_t class_id) override;
    script::ScriptInterface* cast(std::uint32_t class_id) override;
    script::MemberTable* member_set() override;
    void on_last_reference() override;
    // Peer sets order by their number of addresses, then address by address;
    // two sets of the same addresses are the same key.
    bool compare(LibraryHelper* other) override;

    // Encodes the message once and sends it to every address. Raises
    // TSError for a wrong argument count, a value of the wrong kind, or an
    // encoding too large for a datagram.
    void send_message(std::int32_t index, const script::ScriptValueVector& arguments);
    script::ScriptValue call_member(int index, const script::ScriptValueVector& arguments);
    void remove_addresses(const RPCCaller& other);

    std::int32_t num_peers() const { return static_cast<std::int32_t>(addresses_.size()); }
    // Null, "", "" and 0 for an index out of range.
    RPCCaller* peer_at_index(std::int32_t index);
    std::string ip_at_index(std::int32_t index) const;
    std::string name_at_index(std::int32_t index) const;
    std::string to_string() const;
    std::int32_t ping_at_index(std::int32_t index);
    bool is_client();

    const std::vector<PeerAddress>& addresses() const { return addresses_; }
    Network& session() const { return session_; }
    bool owned = true;

    static void add_members(script::MemberTable& table);

  private:
    Network& session_;
    std::vector<PeerAddress> addresses_;
};

// RPC packets: the message index byte, then the arguments bit-packed in
// parameter order, ending on a whole byte.
class RPCParentPacket : public Packet
{
  public:
    // A packet made by a call holds the session and its arguments; a
    // received one is made by the receiving session (which reads it against
    // its messages) and keeps only its argument bytes. One made without a
    // session reads no message.
    RPCParentPacket() = default;
    explicit RPCParentPacket(Network& receiving_session) : session_(&receiving_session) {}
    RPCParentPacket(Network& session, std::int32_t index, script::ScriptValueVector arguments);

    void write(ByteCursor& cursor) const override;
    // PacketError "RPC message index out of range" for an index past the
    // messages.
    void read(ByteCursor& cursor) override;
    bool still_to_send() const override { return true; }
    void execute(PeerConnection& sender, TransmissionPacket& record) override;
    void debug_name(std::ostream& out) const override;

    std::int32_t index = -1;
    script::ScriptValueVector arguments;
    std::vector<std::uint8_t> argument_bytes;
    bool made_here = false;

  private:
    Network* session_ = nullptr;
};

template <std::uint32_t Id, std::uint32_t Class> class RPCPacket : public RPCParentPacket
{
  public:
    using RPCParentPacket::RPCParentPacket;
    std::uint32_t type_id() const override { return Id; }
    std::uint32_t delivery_class() const override { return Class; }
};

using RPCUnreliablePacket = RPCPacket<4, Packet::unreliable>;
using RPCReliablePacket = RPCPacket<5, Packet::reliable>;
using RPCOrderedPacket = RPCPacket<6, Packet::ordered>;

// Gives the RPC packet types their session-less makers (done once by every
// session); a session reads its received calls with makers of its own.
void register_rpc_packets();
// A received RPC packet of the type (4, 5 or 6) bound to the session; null
// for another type.
RPCParentPacket* make_received_rpc_packet(std::uint32_t type_id, Network& session);

class RPCDispatcher
{
  public:
    // Calls waiting for a default receiver.
    static constexpr std::size_t queue_limit = 256;

    RPCDispatcher(Network& session, RPCDefinitions& definitions);

    void set_default_receiver(const script::ScriptValue& receiver) { default_receiver_ = receiver; }
    const script::ScriptValue& default_receiver() const { return default_receiver_; }
    // The empty name sets the default receiver.
    void set_receiver(script::idstring name, const script::ScriptValue& receiver);
    void dispatch(std::int32_t index, const script::ScriptValueVector& arguments, const PeerAddress& sender);
    void deliver_queued();
    std::size_t queued() const { return queue_.size(); }

    // Where an error of a receiver is reported (with the script stack);
    // with `rethrow` set it is thrown on instead.
    std::function<void(const std::string&)> report;
    std::function<std::string()> script_stack;
    bool rethrow = false;

  private:
    struct Queued
    {
        std::int32_t index;
        script::ScriptValueVector arguments;
        PeerAddress sender;
    };
    bool passes_check(const RPCMessageDefinition& message, const PeerAddress& sender) const;

    Network& session_;
    RPCDefinitions& definitions_;
    script::ScriptValue default_receiver_;
    std::vector<std::pair<script::idstring, script::ScriptValue>> named_;
    std::deque<Queued> queue_;
};

} // namespace tvx
