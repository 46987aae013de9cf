// Received remote-call packets over any bytes: the first byte picks the
// packet type (unreliable, reliable or ordered call), the rest is the
// packet's payload as a peer would send it. Reading must end in
// tvx::UnpackError or tvx::PacketError or take at most the bytes given; a
// packet read is then decoded and dispatched, which may fail only with an
// exception the session contains, never a read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "network/network.h"
#include "network/rpc.h"
#include "utility/deferred_release_list.h"
#include "utility/xml_document.h"

namespace {

const char* const rpc_packet_fuzz_config = R"(<network><rpc>
  <message name="everything" delivery="reliable">
    <param name="b" type="bool"/><param name="i" type="int" min="-10" max="10"/>
    <param name="f" type="float" min="0" max="10" step="0.5"/><param name="raw" type="float" step="0"/>
    <param name="v" type="vector3"/><param name="r" type="rotation"/><param name="s" type="string"/>
    <param name="ls" type="longstring"/><param name="uv" type="unit_vector"/><param name="u" type="unit"/>
    <param name="o" type="object3d"/><param name="a" type="animation_state"/><param name="body" type="body"/>
    <param name="e" type="effect"/><param name="pe" type="physic_effect"/><param name="score" type="statsblock"/>
    <param name="x" type="nosuch"/>
  </message>
  <message name="short" delivery="unreliable"><param name="s" type="string"/></message>
  <message name="nested"><param name="inner" type="statsblock"/></message>
  <statsblock name="score"><var name="points" type="int"/><var name="label" type="string"/></statsblock>
  <statsblock name="inner"><var name="score" type="statsblock"/><var name="inner" type="statsblock"/></statsblock>
</rpc></network>)";

tvx::Network& rpc_packet_fuzz_session()
{
    static tvx::Network* session = [] {
        auto* network = new tvx::Network([] { return 1.0f; });
        tvx::XMLDocument config;
        if (config.parse_memory(rpc_packet_fuzz_config))
            for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
                if (element->name_text() == "rpc")
                    network->rpc_definitions().load(*element);
        return network;
    }();
    return *session;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    tvx::Network& session = rpc_packet_fuzz_session();
    tvx::Held<tvx::Packet> packet(session.make_packet(4 + data[0] % 3));
    if (!packet)
        std::abort();
    tvx::ByteCursor cursor(data + 1, size - 1);
    try {
        packet->read_counted(cursor);
    } catch (const tvx::UnpackError&) {
        tvx::DeferredReleaseList::release_all();
        return 0;
    } catch (const tvx::PacketError&) {
        tvx::DeferredReleaseList::release_all();
        return 0;
    }
    if (cursor.used() > size - 1)
        std::abort();
    tvx::Held<tvx::TransmissionPacket> record(new tvx::TransmissionPacket(packet.get()));
    try {
        session.packet_received(session.connection(tvx::PeerAddress::ipv4(127, 0, 0, 2, 4000)), *record);
    } catch (const std::exception&) {
        // The session drops the rest of such a datagram.
    }
    record.reset();
    packet.reset();
    tvx::DeferredReleaseList::release_all();
    return 0;
}
