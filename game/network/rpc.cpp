/*
 * Turns a script's call on a peer set into an RPC packet, and a received RPC packet back into a
 * call on a script object. The definitions loaded from XML drive both directions: a message's
 * position in their list is the index byte on the wire and the number bound to its script member,
 * so both peers need the same messages in the same order. Going out, send_message builds and
 * measures one packet and gives it to each address's connection. Coming in, read cuts out the
 * argument bytes, execute decodes them and the dispatcher invokes the receiver. Definitions must
 * be loaded before the first caller is made.
 */
#include "network/rpc.h"

#include "network/network.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/static_member_set.h"
#include "serialization/unpack_error.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"
#include "world/stats_blocks/stats_block.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

// A call is encoded here once; what does not fit cannot be sent.
constexpr std::int32_t rpc_scratch_size = static_cast<std::int32_t>(Packet::scratch_size);

// The delivery class is part of the packet's type, so it is chosen here by choosing the template
// instance. Ordered is the default, as it is in load. The packet is returned bare and the caller
// has to take hold of it.
RPCParentPacket* make_rpc_packet(std::uint32_t delivery, Network& session, std::int32_t index,
                                 ScriptValueVector arguments)
{
    switch (delivery) {
    case Packet::unreliable:
        return new RPCUnreliablePacket(session, index, std::move(arguments));
    case Packet::reliable:
        return new RPCReliablePacket(session, index, std::move(arguments));
    default:
        return new RPCOrderedPacket(session, index, std::move(arguments));
    }
}

// Layouts may hold statsblock values of other layouts; a chain that comes
// back to itself would never end.
constexpr int rpc_layout_depth_limit = 8;
// Counts the layouts now open on this thread. Writing, reading and skipping share it, and it is
// back at 0 once the outermost layout is done, also after an exception.
thread_local int rpc_layout_depth = 0;

// Scope guard for one level of layout nesting. Each of the three layout walks creates one before
// it touches a variable.
class RPCLayoutDepth
{
  public:
    // `reading` chooses the error type: a bad datagram raises UnpackError, a bad call raises
    // TSError in the calling script.
    RPCLayoutDepth(const script::idstring& name, bool reading)
    {
        if (++rpc_layout_depth > rpc_layout_depth_limit) {
            // A constructor that throws gets no destructor call, so the step is undone here. The
            // ninth nested layout raises the count to 9, puts it back to 8 and throws; the eight
            // guards outside it then bring it to 0.
            --rpc_layout_depth;
            const std::string text = "[RPC] Statsblock layout " + name.str() + " nests too deep.";
            if (reading)
                throw UnpackError(text);
            throw script::TSError(text);
        }
    }
    ~RPCLayoutDepth() { --rpc_layout_depth; }
    RPCLayoutDepth(const RPCLayoutDepth&) = delete;
    RPCLayoutDepth& operator=(const RPCLayoutDepth&) = delete;
};

} // namespace

// ---------------------------------------------------------------- layouts

void RPCStatsblockDefinition::write_values(BitWriter& writer, StatsBlock& block, RPCValueScope& outer) const
{
    const RPCLayoutDepth depth(name, false);
    // The nested layout works in a scope of its own that takes these three members from the outer
    // one; changes its variables make to the scope itself end with this call.
    RPCValueScope scope;
    scope.objects = outer.objects;
    scope.definitions = outer.definitions;
    scope.templates = outer.templates;
    for (const RPCParamDefinition& variable : variables) {
        // Variables are looked up by name but written in the layout's order, so the block may keep
        // its values in another order. The reader relies on the layout's order alone, as no names
        // are sent.
        const std::int32_t index = block.find_value(variable.name);
        if (index < 0)
            throw script::TSError("[RPC] Value " + variable.name.str() + " not found in statsblock.");
        variable.write_value(writer, block.get_value(index), scope);
    }
}

// Mirror of write_values: the same variables in the same order, or every later bit is misread.
void RPCStatsblockDefinition::read_values(BitReader& reader, StatsBlock* block, RPCValueScope& outer) const
{
    const RPCLayoutDepth depth(name, true);
    RPCValueScope scope;
    scope.objects = outer.objects;
    scope.definitions = outer.definitions;
    scope.templates = outer.templates;
    for (const RPCParamDefinition& variable : variables) {
        if (block == nullptr) {
            // Without a block the bits must still be consumed, so that the value after this
            // statsblock starts at the right place.
            variable.skip_value(reader, scope.definitions);
            continue;
        }
        const std::int32_t index = block->find_value(variable.name);
        if (index < 0)
            throw UnpackError("[RPC] Value " + variable.name.str() + " not found in statsblock.");
        // Values go into the block as they are read; if a later variable throws, the earlier ones
        // stay set.
        block->set_value(index, variable.read_value(reader, scope));
    }
}

// Has to consume exactly the bits read_values would. RPCParentPacket::read finds the end of a call
// by skipping, and execute later decodes the bytes found that way.
void RPCStatsblockDefinition::skip_values(BitReader& reader, const RPCDefinitions* definitions) const
{
    const RPCLayoutDepth depth(name, true);
    for (const RPCParamDefinition& variable : variables)
        variable.skip_value(reader, definitions);
}

// ---------------------------------------------------------------- definitions

std::vector<std::string> RPCDefinitions::load(const XMLNode& rpc)
{
    // Repeated loads append, so a message keeps the index it got first.
    std::vector<std::string> refused;
    for (const XMLNode* element : rpc.children_of(XMLNode::elements)) {
        if (element->name_text() == "message") {
            RPCMessageDefinition message;
            element->read_idstring_parameter(message.name, XMLKey("name"));
            element->read_idstring_parameter(message.receiver, XMLKey("receiver"));
            std::string delivery, check;
            element->read_string_parameter(delivery, XMLKey("delivery"));
            element->read_string_parameter(check, XMLKey("check"));
            // Any text other than the two tested here gives ordered delivery, and likewise no
            // check below; a misspelt value is not reported.
            message.delivery = delivery == "unreliable" ? Packet::unreliable
                               : delivery == "reliable" ? Packet::reliable
                                                        : Packet::ordered;
            message.check = check == "client_to_server"   ? RPCMessageDefinition::client_to_server
                            : check == "server_to_client" ? RPCMessageDefinition::server_to_client
                                                          : RPCMessageDefinition::no_check;
            for (const XMLNode* param : element->children_of(XMLNode::elements))
                if (param->name_text() == "param")
                    message.parameters.push_back(RPCParamDefinition::parse(*param));
            // The 257th message would get index 256, which becomes 0 in a byte and would arrive as
            // the first message. Refusing it leaves the indices before it untouched.
            if (messages_.size() >= message_limit) {
                refused.push_back(line_place("[RPC] Message " + message.name.str(), element->line()) +
                                  ": refused: only " + std::to_string(message_limit) +
                                  " messages can be told apart.");
                continue;
            }
            messages_.push_back(std::move(message));
        } else if (element->name_text() == "statsblock") {
            RPCStatsblockDefinition layout;
            element->read_idstring_parameter(layout.name, XMLKey("name"));
            for (const XMLNode* var : element->children_of(XMLNode::elements))
                if (var->name_text() == "var")
                    layout.variables.push_back(RPCParamDefinition::parse(*var));
            const auto position = static_cast<std::int32_t>(statsblocks_.size());
            statsblocks_.push_back(std::move(layout));
            // Taken from the stored layout, because `layout` has just been moved from.
            const script::idstring name = statsblocks_.back().name;
            const auto found = std::find_if(statsblock_index_.begin(), statsblock_index_.end(),
                                            [name](const auto& entry) { return entry.first == name; });
            // A name declared again is pointed at the newer layout, while the older one keeps its
            // place in the list. If "a" is loaded at position 0 and again at 2, the lookup gives 2
            // and positions 0 and 1 do not shift.
            if (found != statsblock_index_.end())
                found->second = position;
            else
                statsblock_index_.emplace_back(name, position);
        }
    }
    return refused;
}

std::int32_t RPCDefinitions::statsblock_index(script::idstring name) const
{
    for (const auto& [entry_name, position] : statsblock_index_)
        if (entry_name == name)
            return position;
    return -1;
}

// The pointer goes into the vector of layouts, so it must not be kept across a load, which may
// move them.
const RPCStatsblockDefinition* RPCDefinitions::statsblock(script::idstring name) const
{
    const std::int32_t index = statsblock_index(name);
    return index >= 0 ? &statsblocks_[static_cast<std::size_t>(index)] : nullptr;
}

// Built once and then returned as it is: a message loaded after the first caller exists has an
// index and can be received, but has no member to call it by.
script::MemberTable* RPCDefinitions::caller_members()
{
    if (caller_members_ == nullptr) {
        caller_members_ = new script::MemberTable(0);
        // Each factory carries the message's position, which call_member gets back as its index
        // when a script calls that member.
        for (std::size_t i = 0; i < messages_.size(); ++i)
            caller_members_->push_back(
                messages_[i].name,
                static_cast<script::MemberFactory*>(
                    new script::TMIDMethodFactory<RPCCaller>(&RPCCaller::call_member, static_cast<int>(i))));
        RPCCaller::add_members(*caller_members_);
    }
    return caller_members_;
}

// ---------------------------------------------------------------- callers

RPCCaller::RPCCaller(Network& session, std::vector<PeerAddress> addresses, bool owned_)
    : owned(owned_), session_(session), addresses_(std::move(addresses))
{
    // The member set is fixed by the first caller.
    session_.rpc_definitions().caller_members();
}

bool RPCCaller::is_a(std::uint32_t class_id)
{
    return class_id == script_class_id || LibraryHelper::is_a(class_id);
}

script::ScriptInterface* RPCCaller::cast(std::uint32_t class_id)
{
    if (class_id == script_class_id)
        return this;
    return LibraryHelper::cast(class_id);
}

script::MemberTable* RPCCaller::member_set()
{
    return session_.rpc_definitions().caller_members();
}

void RPCCaller::on_last_reference()
{
    // The object may be gone after this line, so nothing here may use it afterwards. A caller made
    // with `owned` false belongs to whoever made it.
    if (owned)
        delete this;
}

// A strict "comes before" test, not equality: for sets of 2 and 1 addresses it gives false, the
// other way round true. Sets with the same addresses in the same order give false both ways, which
// makes them one key. The order of addresses counts.
bool RPCCaller::compare(LibraryHelper* other_object)
{
    auto* other =
        other_object != nullptr ? static_cast<RPCCaller*>(other_object->cast(script_class_id)) : nullptr;
    if (other == nullptr)
        return LibraryHelper::compare(other_object);
    if (addresses_.size() != other->addresses_.size())
        return addresses_.size() < other->addresses_.size();
    return std::lexicographical_compare(addresses_.begin(), addresses_.end(), other->addresses_.begin(),
                                        other->addresses_.end());
}

void RPCCaller::add_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "num_peers", &RPCCaller::num_peers);
    // An index out of range must reach the script as an empty value, not as a value wrapping a
    // null helper.
    add_member(table, "peer_at_index", [](RPCCaller& c, int i) -> ScriptValue {
        RPCCaller* peer = c.peer_at_index(i);
        return peer != nullptr ? ScriptValue(static_cast<script::LibraryHelper*>(peer)) : ScriptValue();
    });
    add_member(table, "ip_at_index", [](RPCCaller& c, int i) { return c.ip_at_index(i); });
    add_member(table, "name_at_index", [](RPCCaller& c, int i) { return c.name_at_index(i); });
    add_member(table, "to_string", [](RPCCaller& c) { return c.to_string(); });
    add_member(table, "ping_at_index", [](RPCCaller& c, int i) { return c.ping_at_index(i); });
    add_member(table, "is_client", [](RPCCaller& c) { return c.is_client(); });
}

ScriptValue RPCCaller::call_member(int index, const ScriptValueVector& arguments)
{
    send_message(index, arguments);
    return {};
}

// Checks run before anything is sent, so a call that fails here has reached no peer.
void RPCCaller::send_message(std::int32_t index, const ScriptValueVector& arguments)
{
    const auto& messages = session_.rpc_definitions().messages();
    if (index < 0 || static_cast<std::size_t>(index) >= messages.size())
        return;
    const RPCMessageDefinition& message = messages[static_cast<std::size_t>(index)];
    if (arguments.size() < message.parameters.size())
        throw script::TSError("To few arguments to: " + message.name.str());
    if (arguments.size() > message.parameters.size())
        throw script::TSError("[RPC] Wrong number of arguments.");
    // All addresses share this one packet; the holder keeps it alive through the loop below, and
    // each connection is handed the same object.
    Held<Packet> packet(make_rpc_packet(message.delivery, session_, index, arguments));
    // Encoded once, here, also for a caller without peers, so that a bad
    // value fails in the calling script whoever is connected.
    std::int32_t size = 0;
    try {
        size = packet->byte_size();
    } catch (const std::length_error&) {
        // An encoding that outgrew its buffer has no true size; it counts as a full scratch
        // buffer, and the test below deals with both cases.
        size = rpc_scratch_size;
    }
    // The limit is 1470 - 3 - 1 - 1 = 1465 bytes. The index byte counts towards it, which leaves
    // 1464 for the arguments.
    if (size > PeerConnection::largest_payload)
        throw script::TSError("[RPC] " + message.name.str() + ": the arguments do not fit a datagram.");
    // The callers' addresses may change while a loopback call runs.
    const std::vector<PeerAddress> addresses = addresses_;
    for (const PeerAddress& address : addresses)
        session_.connection(address).send(packet.get());
}

// The addresses that remain keep their order, but those behind a removed one move to lower
// indices.
void RPCCaller::remove_addresses(const RPCCaller& other)
{
    std::erase_if(addresses_, [&other](const PeerAddress& address) {
        return std::find(other.addresses_.begin(), other.addresses_.end(), address) != other.addresses_.end();
    });
}

RPCCaller* RPCCaller::peer_at_index(std::int32_t index)
{
    if (index < 0 || index >= num_peers())
        return nullptr;
    // A new caller on each call, owned by its script references: code that does not hand it to a
    // script has to delete it.
    return new RPCCaller(session_, {addresses_[static_cast<std::size_t>(index)]});
}

std::string RPCCaller::ip_at_index(std::int32_t index) const
{
    if (index < 0 || index >= num_peers())
        return {};
    return UDPSocket::address_to_string(addresses_[static_cast<std::size_t>(index)]);
}

std::string RPCCaller::name_at_index(std::int32_t index) const
{
    if (index < 0 || index >= num_peers())
        return {};
    return session_.host_name_of(addresses_[static_cast<std::size_t>(index)]);
}

std::string RPCCaller::to_string() const
{
    std::string text;
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
        if (i != 0)
            text += ", ";
        text += UDPSocket::address_to_string(addresses_[i]);
    }
    return text;
}

std::int32_t RPCCaller::ping_at_index(std::int32_t index)
{
    if (index < 0 || index >= num_peers())
        return 0;
    return static_cast<std::int32_t>(
        session_.connection(addresses_[static_cast<std::size_t>(index)]).average_ping());
}

// On a server this asks whether every address is a client's; in any other role only the empty set
// qualifies. The empty set therefore gives true in every role.
bool RPCCaller::is_client()
{
    if (session_.role() != Network::server)
        return addresses_.empty();
    return std::all_of(addresses_.begin(), addresses_.end(),
                       [this](const PeerAddress& address) { return session_.is_client_address(address); });
}

// ---------------------------------------------------------------- packets

RPCParentPacket::RPCParentPacket(Network& session, std::int32_t index_, ScriptValueVector arguments_)
    : index(index_), arguments(std::move(arguments_)), made_here(true), session_(&session)
{}

void RPCParentPacket::write(ByteCursor& cursor) const
{
    // Fits a byte because load takes no more than 256 messages, giving indices 0 to 255.
    cursor.put_u8(static_cast<std::uint8_t>(index));
    // Without a session there are no definitions to encode by, so the argument bytes are copied as
    // they are.
    if (session_ == nullptr) {
        cursor.put(argument_bytes.data(), argument_bytes.size());
        return;
    }
    const auto& message = session_->rpc_definitions().messages().at(static_cast<std::size_t>(index));
    if (arguments.size() != message.parameters.size())
        return;
    // The bit writer works directly in the cursor's remaining room and does not move the cursor.
    // That happens at the end, by whole bytes: 11 bits of arguments move it by 2.
    BitWriter writer(cursor.current, static_cast<std::int32_t>(cursor.room()));
    RPCValueScope scope = session_->rpc_scope();
    for (std::size_t i = 0; i < arguments.size(); ++i)
        message.parameters[i].write_value(writer, arguments[i], scope);
    cursor.current += writer.bytes_used();
}

// Takes the call out of the datagram without decoding it. Packets lie back to back with no length,
// so the end is found by skipping each parameter in turn.
void RPCParentPacket::read(ByteCursor& cursor)
{
    index = cursor.take_u8();
    const std::vector<RPCMessageDefinition>* messages =
        session_ != nullptr ? &session_->rpc_definitions().messages() : nullptr;
    // Must come before the lookup below, since the index is whatever byte the sender wrote. A
    // packet made without a session stops here too.
    if (messages == nullptr || static_cast<std::size_t>(index) >= messages->size())
        throw PacketError("RPC message index out of range");
    BitReader reader(cursor.current, static_cast<std::int32_t>(cursor.room()));
    for (const RPCParamDefinition& parameter : (*messages)[static_cast<std::size_t>(index)].parameters)
        parameter.skip_value(reader, &session_->rpc_definitions());
    const auto used = static_cast<std::size_t>(reader.bytes_used());
    // Copied, so that execute does not depend on the datagram's buffer still being there.
    argument_bytes.assign(cursor.current, cursor.current + used);
    cursor.current += used;
}

// Runs the call by one of two routes: a packet made by a local call passes its arguments on
// unencoded, a received one decodes its bytes first.
void RPCParentPacket::execute(PeerConnection& sender, TransmissionPacket&)
{
    if (session_ == nullptr)
        return;
    if (made_here) {
        session_->rpc_dispatcher().dispatch(index, arguments, sender.address());
        return;
    }
    const auto& messages = session_->rpc_definitions().messages();
    if (index < 0 || static_cast<std::size_t>(index) >= messages.size())
        return;
    BitReader reader(argument_bytes.data(), static_cast<std::int32_t>(argument_bytes.size()));
    // The scope is taken now, not on arrival, so values are resolved against the session as it
    // stands when the call runs. An error while decoding leaves from here and nothing is
    // dispatched.
    RPCValueScope scope = session_->rpc_scope();
    ScriptValueVector decoded;
    for (const RPCParamDefinition& parameter : messages[static_cast<std::size_t>(index)].parameters)
        decoded.push_back(parameter.read_value(reader, scope));
    session_->rpc_dispatcher().dispatch(index, decoded, sender.address());
}

void RPCParentPacket::debug_name(std::ostream& out) const
{
    out << "[RPCPacket " << index << " (";
    if (session_ != nullptr && index >= 0 &&
        static_cast<std::size_t>(index) < session_->rpc_definitions().messages().size())
        out << session_->rpc_definitions().messages()[static_cast<std::size_t>(index)].name.str() << ")]";
    else
        out << "]]";
}

// The ids must match those in the RPCPacket aliases and in make_received_rpc_packet. Packets from
// these makers have no session, so their read always throws PacketError.
void register_rpc_packets()
{
    Packet::register_type(4, []() -> Packet* { return new RPCUnreliablePacket(); });
    Packet::register_type(5, []() -> Packet* { return new RPCReliablePacket(); });
    Packet::register_type(6, []() -> Packet* { return new RPCOrderedPacket(); });
}

// Binds the session, which read needs to find the message. made_here stays false, so execute
// decodes the argument bytes.
RPCParentPacket* make_received_rpc_packet(std::uint32_t type_id, Network& session)
{
    switch (type_id) {
    case 4:
        return new RPCUnreliablePacket(session);
    case 5:
        return new RPCReliablePacket(session);
    case 6:
        return new RPCOrderedPacket(session);
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------- dispatch

RPCDispatcher::RPCDispatcher(Network& session, RPCDefinitions& definitions)
    : session_(session), definitions_(definitions)
{}

// Replaces the entry of a known name, so each name has one receiver. An empty value set for a name
// does not remove it; dispatch then drops that name's calls.
void RPCDispatcher::set_receiver(script::idstring name, const ScriptValue& receiver)
{
    if (name.str().empty()) {
        default_receiver_ = receiver;
        return;
    }
    for (auto& entry : named_)
        if (entry.first == name) {
            entry.second = receiver;
            return;
        }
    named_.emplace_back(name, receiver);
}

bool RPCDispatcher::passes_check(const RPCMessageDefinition& message, const PeerAddress& sender) const
{
    // Calls this machine sent to itself pass whatever the direction, so a host can use both kinds
    // of message locally.
    if (message.check == RPCMessageDefinition::no_check || is_loopback_address(sender))
        return true;
    if (message.check == RPCMessageDefinition::client_to_server)
        return session_.is_client_address(sender);
    return session_.is_server_address(sender);
}

void RPCDispatcher::dispatch(std::int32_t index, const ScriptValueVector& arguments,
                             const PeerAddress& sender)
{
    const auto& messages = definitions_.messages();
    if (index < 0 || static_cast<std::size_t>(index) >= messages.size())
        return;
    const RPCMessageDefinition& message = messages[static_cast<std::size_t>(index)];
    // The default receiver gates every call, also one for a named receiver. With 256 calls
    // waiting, further ones are dropped whatever their class. The direction check comes later, so
    // a queued call is judged by the peers' roles at delivery.
    if (!default_receiver_.to_boolean()) {
        if (message.delivery != Packet::unreliable && queue_.size() < queue_limit)
            queue_.push_back({index, arguments, sender});
        return;
    }
    if (!passes_check(message, sender))
        return;
    ScriptValue target = default_receiver_;
    if (!message.receiver.str().empty()) {
        // A named message never falls back to the default receiver: if the name is unknown the
        // target stays empty and the call is dropped.
        target = ScriptValue();
        for (const auto& entry : named_)
            if (entry.first == message.receiver)
                target = entry.second;
    }
    if (!target.to_boolean())
        return;
    // The arguments are const and shared with the packet or queue entry, so the sender is appended
    // to a copy. A message with 2 parameters calls its method with 3 arguments.
    ScriptValueVector call_arguments = arguments;
    call_arguments.push_back(
        ScriptValue(static_cast<script::LibraryHelper*>(new RPCCaller(session_, {sender}))));
    try {
        const ScriptValue method = target.member(message.name, false);
        // A receiver need not have a method for every message; the call is then ignored without a
        // report.
        if (!method.to_boolean())
            return;
        method.invoke(call_arguments);
    } catch (const std::exception& error) {
        // Otherwise the error ends here, so one failing receiver does not stop the packets or
        // queued calls after it.
        if (rethrow)
            throw;
        std::string line = "[RPC] " + message.name.str() + " from " + UDPSocket::address_to_string(sender) +
                           " failed in its receiver: " + error.what();
        // Both hooks are optional and have to be tested, since calling an empty std::function
        // throws.
        if (script_stack) {
            const std::string stack = script_stack();
            if (!stack.empty())
                line += "\n" + stack;
        }
        if (report)
            report(line);
    }
}

// Setting a receiver does not start delivery; this has to be called afterwards. Until there is a
// default receiver it leaves the queue as it is.
void RPCDispatcher::deliver_queued()
{
    if (queue_.empty() || !default_receiver_.to_boolean())
        return;
    std::deque<Queued> queued;
    // Emptied before the loop, because a call may clear the default receiver, and dispatch then
    // appends the remaining calls to queue_ again, in their order. Looping over queue_ itself
    // would break when it grows.
    queued.swap(queue_);
    for (const Queued& call : queued)
        dispatch(call.index, call.arguments, call.sender);
}

} // namespace tvx
