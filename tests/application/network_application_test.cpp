// The network session of a started application: made at start-up with the
// context's simulated network, stepped by the frame step.
#include "application/application.h"
#include "application/support/test_application.h"
#include "network/network.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/deferred_release_list.h"
#include "utility/high_resolution_counter.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

class ApplicationNetwork : public ::testing::Test, protected TestApplication
{
};

TEST_F(ApplicationNetwork, TheContextsNetworkShapesTheSessionAndEachFrameStepsIt)
{
    make_data_directory("application_network");
    write_standard_files(
        "import Application;\ninit() { }\nupdate(t, s) { }\nrender() { }\n", 640, 480,
        "<network settings=\"data/settings/network.xml\" simulate_latency_min=\"10\" "
        "simulate_latency_max=\"30\" simulate_packet_loss=\"5\" simulate_out_of_order=\"true\"/>");
    write("data/settings/network.xml", "<network><rpc/><gamespy/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    tvx::Network* network = app->network();
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->type_name(), "<Network>");
    tvx::UDPSocket& socket = network->socket();
    EXPECT_FLOAT_EQ(socket.minimum_latency(), 0.010f);
    EXPECT_FLOAT_EQ(socket.maximum_latency(), 0.030f);
    EXPECT_FLOAT_EQ(socket.loss(), 0.05f);
    EXPECT_TRUE(socket.out_of_order());
    EXPECT_EQ(network->role(), tvx::Network::disconnected);
    // A disconnected session steps the connection of its (null) server
    // address each frame, made in the first.
    EXPECT_TRUE(network->connections().empty());
    ASSERT_FALSE(app->run_frame());
    EXPECT_NE(network->find_connection(tvx::PeerAddress{}), nullptr);
    EXPECT_EQ(network->connections().size(), 1u);
}

// The session's clock is the real time of the frame step: it stands still
// between frames, whatever time passes, and takes the whole of that time at
// the next frame.
TEST_F(ApplicationNetwork, TheSessionClockStepsOnceAFrame)
{
    tvx::ManualCounterSource clock;
    make_data_directory("application_network_clock");
    write_standard_files("import Application;\ninit() { }\nupdate(t, s) { }\nrender() { }\n", 640, 480,
                         "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    clock.advance_seconds(1.0 / 30.0);
    ASSERT_FALSE(app->run_frame());
    tvx::Network* network = app->network();
    const float frame_time = network->now();
    clock.advance_seconds(2.0);
    EXPECT_EQ(network->now(), frame_time);
    ASSERT_FALSE(app->run_frame());
    EXPECT_NEAR(network->now(), frame_time + 2.0f, 1e-3f);
}

// What the start script sends leaves in the game's first frame: the first
// frame of a session always has a send round.
TEST_F(ApplicationNetwork, WhatTheStartScriptSendsLeavesInTheFirstFrame)
{
    tvx::ManualCounterSource clock;
    make_data_directory("application_network_first_round");
    write_standard_files("import Application, Network;\n"
                         "init() { Network.handshake('127.0.0.9:4001').hello(); }\n"
                         "update(t, s) { }\n"
                         "render() { }\n",
                         640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc><message name=\"hello\" delivery=\"unreliable\"/>"
                                       "</rpc></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    tvx::UDPSocket& socket = app->network()->socket();
    const std::uint32_t before = socket.bytes_queued();
    clock.advance_seconds(0.01);
    ASSERT_FALSE(app->run_frame());
    EXPECT_GT(socket.bytes_queued(), before);
}

} // namespace

namespace {

// Remote calls of the application's scripts: a call to this machine reaches
// the receiver at once; a receiver that fails is reported with the script
// stack, and the game goes on.
TEST_F(ApplicationNetwork, ScriptsCallThemselvesAndAFailingReceiverDoesNotStopTheGame)
{
    make_data_directory("application_network_rpc");
    write_standard_files(
        "import Application, Network;\n"
        "object got;\n"
        "class Calls { ping(n, sender) { got := got + n; } boom(sender) { return sender.nosuch(); } }\n"
        "init() { got := 0; Network.set_receiver('', Calls()); }\n"
        "update(t, s) { Network.self().ping(2); Network.self().boom(); Network.self().ping(3); }\n"
        "render() { }\n"
        "total() { return got; }\n",
        640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc><message name=\"ping\"><param name=\"n\" type=\"int\"/>"
                                       "</message><message name=\"boom\"/></rpc></network>");
    ASSERT_TRUE(init_application());
    std::vector<std::string> lines;
    app->network()->set_debug_output([&lines](const std::string& line) { lines.push_back(line); });
    start_main_script();
    ASSERT_FALSE(app->run_frame());
    ASSERT_FALSE(app->run_frame());
    EXPECT_EQ(call("total").to_number(), 10.0f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[RPC] boom from 127.0.0.1:0 failed in its receiver"), std::string::npos)
        << lines[0];
    // The script stack of the call follows the message.
    EXPECT_NE(lines[0].find("\n\tdata\\main.tsf(5)"), std::string::npos) << lines[0];
}

} // namespace

namespace {

// Peer sets compare by their addresses: a script can tell whether a sender
// is its server or a peer it already knows, whichever member made the sets.
// Network.owner converts its argument first, whatever the role; on a
// server nil answers as a unit no client owns (the server itself).
TEST_F(ApplicationNetwork, OwnerConvertsItsUnitBeforeItLooksAtTheRole)
{
    make_data_directory("application_network_owner");
    write_standard_files("import Application, Network;\n"
                         "init() { }\n"
                         "update(t, s) { }\n"
                         "render() { }\n"
                         "of_number() { return Network.owner(5); }\n"
                         "of_text() { return Network.owner('cart'); }\n"
                         "of_nil() {\n"
                         "  object owner := Network.owner(void);\n"
                         "  if (owner = void) { return void; }\n"
                         "  return owner.to_string();\n"
                         "}\n"
                         "serve() { Network.set_server(true); }\n",
                         640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    struct Case
    {
        const char* function;
        const char* alone;  // before the session serves
        const char* served; // once it serves
    };
    const Case cases[] = {
        {"of_number", "error: Value is not of type <Unit> it is of type <number>",
         "error: Value is not of type <Unit> it is of type <number>"},
        {"of_text", "error: Value is not of type <Unit> it is of type <string>",
         "error: Value is not of type <Unit> it is of type <string>"},
        {"of_nil", "nil", "127.0.0.1:0"},
    };
    // An error is told with the script's place before it.
    const auto expect = [&](const char* function, const std::string& expected) {
        const std::string got = outcome(function);
        if (expected.rfind("error: ", 0) == 0)
            EXPECT_TRUE(got.rfind("error: ", 0) == 0 && got.ends_with(expected.substr(7))) << function << ": " << got;
        else
            EXPECT_EQ(got, expected) << function;
    };
    for (const Case& c : cases)
        expect(c.function, c.alone);
    call("serve");
    for (const Case& c : cases)
        expect(c.function, c.served);
}

// A debug string travels in one packet whose length is one byte: a text of
// up to 255 bytes is sent whole, a longer one is a script error and sends
// nothing (cutting it would send another text).
TEST_F(ApplicationNetwork, DebugStringsLongerThanAPacketHoldsAreRefused)
{
    make_data_directory("application_network_debug_string");
    write_standard_files("import Application, Network;\n"
                         "init() { Network.set_server(true); }\n"
                         "update(t, s) { }\n"
                         "render() { }\n"
                         "tell(text) { Network.send_debug_string(Network.clients(), text); return 'sent'; }\n",
                         640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    tvx::Network* network = app->network();
    ASSERT_NE(network, nullptr);
    network->add_client(tvx::PeerAddress::ipv4(127, 0, 0, 2, 4001));
    struct Case
    {
        std::size_t length;
        const char* said;
    } cases[] = {{0, "sent"}, {255, "sent"}, {256, nullptr}, {300, nullptr}};
    for (const Case& c : cases) {
        const std::string got = outcome("tell", {tvx::script::ScriptValue(std::string(c.length, 'd'))});
        if (c.said != nullptr)
            EXPECT_EQ(got, c.said) << c.length;
        else
            EXPECT_TRUE(got.rfind("error: ", 0) == 0 &&
                        got.ends_with("Network.send_debug_string: the text is longer than 255 bytes."))
                << c.length << ": " << got;
    }
}

// Each member of Network prints its signature in the words of its
// argument and result types: peer sets as RPCCaller, units as Unit. A call
// with too few arguments names it so.
TEST_F(ApplicationNetwork, EveryMemberNamesItsArgumentAndResultTypes)
{
    make_data_directory("application_network_signatures");
    write_standard_files(
        "import Application, Network, Math;\n"
        "init() { }\n"
        "update(t, s) { }\n"
        "render() { }\n"
        "sig_bind() { return Network.bind.string; }\n"
        "few_bind() { Network.bind(); }\n"
        "sig_unbind() { return Network.unbind.string; }\n"
        "sig_set_receiver() { return Network.set_receiver.string; }\n"
        "few_set_receiver() { Network.set_receiver(); }\n"
        "sig_handshake() { return Network.handshake.string; }\n"
        "sig_hostname() { return Network.hostname.string; }\n"
        "sig_send_debug_string() { return Network.send_debug_string.string; }\n"
        "few_send_debug_string() { Network.send_debug_string(); }\n"
        "sig_broadcast() { return Network.broadcast.string; }\n"
        "few_broadcast() { Network.broadcast(); }\n"
        "sig_set_disconnected() { return Network.set_disconnected.string; }\n"
        "sig_set_server() { return Network.set_server.string; }\n"
        "sig_set_client() { return Network.set_client.string; }\n"
        "few_set_client() { Network.set_client(); }\n"
        "sig_is_disconnected() { return Network.is_disconnected.string; }\n"
        "sig_is_server() { return Network.is_server.string; }\n"
        "sig_is_client() { return Network.is_client.string; }\n"
        "sig_add_client() { return Network.add_client.string; }\n"
        "few_add_client() { Network.add_client(); }\n"
        "sig_add_fake_clients() { return Network.add_fake_clients.string; }\n"
        "few_add_fake_clients() { Network.add_fake_clients(3); }\n"
        "sig_remove_client() { return Network.remove_client.string; }\n"
        "few_remove_client() { Network.remove_client(); }\n"
        "sig_set_server_kbps() { return Network.set_server_kbps.string; }\n"
        "few_set_server_kbps() { Network.set_server_kbps(); }\n"
        "sig_drop_in() { return Network.drop_in.string; }\n"
        "few_drop_in() { Network.drop_in(); }\n"
        "sig_clients() { return Network.clients.string; }\n"
        "sig_server() { return Network.server.string; }\n"
        "sig_self() { return Network.self.string; }\n"
        "sig_all() { return Network.all.string; }\n"
        "sig_clients_except() { return Network.clients_except.string; }\n"
        "few_clients_except() { Network.clients_except(); }\n"
        "sig_all_except() { return Network.all_except.string; }\n"
        "few_all_except() { Network.all_except(); }\n"
        "sig_spawn_unit_on_client() { return Network.spawn_unit_on_client.string; }\n"
        "few_spawn_unit_on_client() { Network.spawn_unit_on_client(Network.self(), 'cart', Math.Vector3(0, 0, 0)); }\n"
        "sig_detach_unit() { return Network.detach_unit.string; }\n"
        "few_detach_unit() { Network.detach_unit(); }\n"
        "sig_owner() { return Network.owner.string; }\n"
        "few_owner() { Network.owner(); }\n"
        "sig_set_timeout() { return Network.set_timeout.string; }\n"
        "few_set_timeout() { Network.set_timeout(Network.self()); }\n"
        "sig_reset_all_timeouts() { return Network.reset_all_timeouts.string; }\n"
        "sig_time_since_position_ack() { return Network.time_since_position_ack.string; }\n"
        "sig_download() { return Network.download.string; }\n"
        "few_download() { Network.download('http://127.0.0.1:1/x'); }\n"
        "sig_download_status() { return Network.download_status.string; }\n"
        "few_download_status() { Network.download_status(); }\n"
        "sig_remove_download() { return Network.remove_download.string; }\n"
        "few_remove_download() { Network.remove_download(); }\n"
        "sig_download_read_bytes() { return Network.download_read_bytes.string; }\n"
        "few_download_read_bytes() { Network.download_read_bytes(); }\n",
        640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    struct Case
    {
        const char* member;
        bool takes_arguments; // a call without them is too short
        const char* signature;
    };
    const Case cases[] = {
        {"bind", true, "<member(number, object)>"},
        {"unbind", false, "<member()>"},
        {"set_receiver", true, "<member(object, object)>"},
        {"handshake", false, "<member(...):RPCCaller>"},
        {"hostname", false, "<member():string>"},
        {"send_debug_string", true, "<member(RPCCaller, string)>"},
        {"broadcast", true, "<member(number):RPCCaller>"},
        {"set_disconnected", false, "<member()>"},
        {"set_server", false, "<member(object)>"},
        {"set_client", true, "<member(RPCCaller, object)>"},
        {"is_disconnected", false, "<member():object>"},
        {"is_server", false, "<member():object>"},
        {"is_client", false, "<member():object>"},
        {"add_client", true, "<member(RPCCaller)>"},
        {"add_fake_clients", true, "<member(number, object)>"},
        {"remove_client", true, "<member(RPCCaller)>"},
        {"set_server_kbps", true, "<member(number)>"},
        {"drop_in", true, "<member(RPCCaller)>"},
        {"clients", false, "<member():RPCCaller>"},
        {"server", false, "<member():RPCCaller>"},
        {"self", false, "<member():RPCCaller>"},
        {"all", false, "<member():RPCCaller>"},
        {"clients_except", true, "<member(RPCCaller):RPCCaller>"},
        {"all_except", true, "<member(RPCCaller):RPCCaller>"},
        {"spawn_unit_on_client", true, "<member(RPCCaller, object, Vector3, Rotation):Unit>"},
        {"detach_unit", true, "<member(Unit)>"},
        {"owner", true, "<member(Unit):RPCCaller>"},
        {"set_timeout", true, "<member(RPCCaller, number)>"},
        {"reset_all_timeouts", false, "<member(number)>"},
        {"time_since_position_ack", false, "<member():number>"},
        {"download", true, "<member(string, string):number>"},
        {"download_status", true, "<member(number):string>"},
        {"remove_download", true, "<member(number)>"},
        {"download_read_bytes", true, "<member(number):number>"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("<Network>.") + c.signature;
        EXPECT_EQ(outcome(std::string("sig_") + c.member), text) << c.member;
        if (!c.takes_arguments)
            continue;
        const std::string got = outcome(std::string("few_") + c.member);
        EXPECT_TRUE(got.rfind("error: ", 0) == 0 && got.ends_with("To few arguments to: " + text))
            << c.member << ": " << got;
    }
}

TEST_F(ApplicationNetwork, PeerSetsOfTheSameAddressesAreEqualInScripts)
{
    make_data_directory("application_network_peer_sets");
    write_standard_files(
        "import Application, Network;\n"
        "init() { }\n"
        "update(t, s) { }\n"
        "render() { }\n"
        "same_self() { return Network.self() = Network.self(); }\n"
        "same_host() { return Network.handshake('127.0.0.9:9') = Network.handshake('127.0.0.9', 9); }\n"
        "other_port() { return Network.handshake('127.0.0.9:9') = Network.handshake('127.0.0.9:10'); }\n"
        "port_order() { return Network.handshake('127.0.0.9:9') < Network.handshake('127.0.0.9:10'); }\n"
        "fewer_first() { return Network.clients() < Network.self(); }\n"
        "all_is_self() { return Network.all() = Network.self(); }\n",
        640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    const std::pair<const char*, bool> cases[] = {
        {"same_self", true},  {"same_host", true},   {"other_port", false},
        {"port_order", true}, {"fewer_first", true}, {"all_is_self", true},
    };
    for (const auto& [function, expected] : cases)
        EXPECT_EQ(call(function).to_boolean(), expected) << function;
}

} // namespace

namespace {

// A client that stays silent past the time-out the script gave it reaches
// the script's receiver as "lost_client", with a peer set of its address;
// the client stays listed until the script removes it. Time is a hand
// clock, a frame at a time.
TEST_F(ApplicationNetwork, AScriptHearsOfALostClient)
{
    tvx::ManualCounterSource clock;
    make_data_directory("application_network_lost");
    write_standard_files("import Application, Network;\n"
                         "object lost;\n"
                         "class Losses { lost_client(peers) { lost := lost + peers.to_string() + ';'; } }\n"
                         "init() {\n"
                         "  lost := '';\n"
                         "  Network.set_receiver('', Losses());\n"
                         "  Network.set_server(true);\n"
                         "  object quiet := Network.handshake('127.0.0.9:4001');\n"
                         "  Network.add_client(quiet);\n"
                         "  Network.set_timeout(quiet, 3);\n"
                         "}\n"
                         "update(t, s) { }\n"
                         "render() { }\n"
                         "losses() { return lost; }\n"
                         "clients() { return Network.clients().num_peers(); }\n",
                         640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    const auto run_seconds = [&](double seconds) {
        for (int frame = 0; frame < int(seconds * 30.0); ++frame) {
            clock.advance_seconds(1.0 / 30.0);
            ASSERT_FALSE(app->run_frame());
        }
    };
    run_seconds(2.5);
    EXPECT_EQ(call("losses").to_string(), "");
    run_seconds(3.0);
    EXPECT_EQ(call("losses").to_string(), "127.0.0.9:4001;");
    EXPECT_EQ(call("clients").to_number(), 1.0f);
}

} // namespace

namespace {

// A client whose server stays silent past the time-out the script gave it
// hears "lost_server" once per time-out, not once a frame or once a
// keep-alive; it stays a client of the same server. The script arms the
// time-out again each time it hears of the loss.
TEST_F(ApplicationNetwork, AScriptHearsOfALostServerOncePerTimeOut)
{
    tvx::ManualCounterSource clock;
    make_data_directory("application_network_lost_server");
    write_standard_files(
        "import Application, Network;\n"
        "object lost;\n"
        "class Losses {\n"
        "  lost_server(peers) {\n"
        "    lost := lost + peers.to_string() + ';';\n"
        "    Network.set_timeout(peers, 3);\n"
        "  }\n"
        "}\n"
        "init() {\n"
        "  lost := '';\n"
        "  Network.set_receiver('', Losses());\n"
        "  object silent := Network.handshake('127.0.0.9:4000');\n"
        "  Network.set_client(silent);\n"
        "  Network.set_timeout(silent, 3);\n"
        "}\n"
        "update(t, s) { }\n"
        "render() { }\n"
        "losses() { return lost; }\n"
        "role() { if (Network.is_client()) { return 'client ' + Network.server().to_string(); }"
        " return 'other'; }\n",
        640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    const auto run_seconds = [&](double seconds) {
        for (int frame = 0; frame < int(seconds * 30.0); ++frame) {
            clock.advance_seconds(1.0 / 30.0);
            ASSERT_FALSE(app->run_frame());
        }
    };
    // Keep-alives go out every two seconds; the loss is noticed at the
    // first of them past the three seconds.
    run_seconds(3.5);
    EXPECT_EQ(call("losses").to_string(), "");
    run_seconds(2.0);
    EXPECT_EQ(call("losses").to_string(), "127.0.0.9:4000;");
    EXPECT_EQ(call("role").to_string(), "client 127.0.0.9:4000");
    run_seconds(2.0);
    EXPECT_EQ(call("losses").to_string(), "127.0.0.9:4000;");
    run_seconds(2.0);
    EXPECT_EQ(call("losses").to_string(), "127.0.0.9:4000;127.0.0.9:4000;");
    EXPECT_EQ(call("role").to_string(), "client 127.0.0.9:4000");
    EXPECT_EQ(app->network()->role(), tvx::Network::client);
}

// Datagrams from addresses the server's script never named each open a
// connection; past the connection limit the idlest of those strangers goes
// and the script hears "lost_peer" for it alone. The client, though it has
// been quiet longest, stays. A stranger that spoke again is not the idlest.
TEST_F(ApplicationNetwork, AScriptHearsOfTheIdlestStrangerLostOverTheConnectionLimit)
{
    tvx::ManualCounterSource clock;
    make_data_directory("application_network_lost_peer");
    write_standard_files("import Application, Network;\n"
                         "object lost;\n"
                         "class Losses {\n"
                         "  lost_peer(peers) { lost := lost + peers.to_string() + ';'; }\n"
                         "  lost_client(peers) { lost := lost + 'client ' + peers.to_string() + ';'; }\n"
                         "}\n"
                         "init() {\n"
                         "  lost := '';\n"
                         "  Network.set_receiver('', Losses());\n"
                         "  Network.set_server(true);\n"
                         "  Network.add_client(Network.handshake('127.0.0.8:4001'));\n"
                         "}\n"
                         "update(t, s) { }\n"
                         "render() { }\n"
                         "losses() { return lost; }\n",
                         640, 480, "<network settings=\"data/settings/network.xml\"/>");
    write("data/settings/network.xml", "<network><rpc/></network>");
    ASSERT_TRUE(init_application());
    start_main_script();
    tvx::Network* network = app->network();
    const auto stranger = [](int i) {
        return tvx::PeerAddress::ipv4(10, 1, 0, static_cast<std::uint8_t>(i), 7);
    };
    // One frame in which a datagram (a bare sequence number) arrives from
    // the address.
    const auto frame_hearing = [&](const tvx::PeerAddress& from) {
        auto datagram = std::make_unique<tvx::Datagram>();
        datagram->address = from;
        datagram->bytes = {0, 0, 0};
        datagram->size = 2;
        network->socket().receive_queue().push_back(std::move(datagram));
        clock.advance_seconds(1.0 / 30.0);
        ASSERT_FALSE(app->run_frame());
    };
    const std::size_t limit = tvx::Network::connection_limit;
    for (int i = 0; i + 1 < int(limit); ++i)
        frame_hearing(stranger(i));
    // The first stranger speaks again: the second is now the idlest.
    frame_hearing(stranger(0));
    EXPECT_EQ(network->connections().size(), limit);
    EXPECT_EQ(call("losses").to_string(), "");

    frame_hearing(stranger(int(limit) - 1));
    EXPECT_EQ(call("losses").to_string(), "10.1.0.1:7;");
    EXPECT_EQ(network->connections().size(), limit);
    EXPECT_NE(network->find_connection(tvx::PeerAddress::ipv4(127, 0, 0, 8, 4001)), nullptr);
    EXPECT_NE(network->find_connection(stranger(0)), nullptr);
    EXPECT_EQ(network->find_connection(stranger(1)), nullptr);
    EXPECT_EQ(network->clients().size(), 1u);

    // A quiet frame loses nobody; the next newcomer pushes out the next
    // idlest.
    clock.advance_seconds(1.0 / 30.0);
    ASSERT_FALSE(app->run_frame());
    EXPECT_EQ(call("losses").to_string(), "10.1.0.1:7;");
    frame_hearing(stranger(int(limit)));
    EXPECT_EQ(call("losses").to_string(), "10.1.0.1:7;10.1.0.2:7;");
}

} // namespace

namespace {

// The demo as host, run in-process with a hand clock on its own loopback
// address, and a guest session on another: the guest greets, is welcomed
// and kept alive, then goes away; within the time-out the host's script
// hears "lost_client" and its report says so.
class DemoHostLosesItsGuest : public ::testing::Test, protected TestApplication
{
  protected:
    void TearDown() override
    {
        guest.reset();
        app.reset();
        unsetenv("PELM_NETWORK_BIND");
    }
    std::string read(const std::string& relative) const
    {
        std::ifstream in(root / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A frame of the host, and of the guest while it is there.
    bool frame()
    {
        clock.advance_seconds(1.0 / 30.0);
        guest_time += 1.0f / 30.0f;
        if (guest) {
            guest->update();
            tvx::DeferredReleaseList::release_all();
        }
        return app->run_frame();
    }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
    float guest_time = 0.0f;
    std::unique_ptr<tvx::Network> guest;
};

TEST_F(DemoHostLosesItsGuest, TheHostsReportSaysSoWithinTheTimeOut)
{
    const int port = 20000 + 4 * (getpid() % 5000) + 3;
    copy_demo("demo_network_lost_guest", port);
    const tvx::PeerAddress host_at = tvx::PeerAddress::ipv4(127, 0, 0, 2, static_cast<std::uint16_t>(port));
    const tvx::PeerAddress guest_at = tvx::PeerAddress::ipv4(127, 0, 0, 3, static_cast<std::uint16_t>(port));
    setenv("PELM_NETWORK_BIND", "127.0.0.2", 1);
    ASSERT_TRUE(init_application(timers));
    app->world()->set_wall_clock([] { return 0.0; });
    start_main_script();
    ASSERT_EQ(app->network()->socket().port(), port) << app->network()->socket().bind_error();

    guest = std::make_unique<tvx::Network>([this] { return guest_time; });
    guest->socket().set_bind_address({127, 0, 0, 3});
    guest->socket().bind(port);
    ASSERT_EQ(guest->socket().port(), port) << guest->socket().bind_error();
    guest->load_config("/data/settings/network.xml");
    const tvx::script::ScriptValue host_peer = guest->peer_set({host_at});

    // The guest greets every tenth frame until the host lists it.
    int frames = 0;
    for (; frames < 60 && app->network()->clients().empty(); ++frames) {
        if (frames % 10 == 0)
            host_peer.member(tvx::script::idstring("hello"), false).invoke({});
        ASSERT_FALSE(frame());
    }
    ASSERT_EQ(app->network()->role(), tvx::Network::server);
    ASSERT_EQ(app->network()->clients().size(), 1u);
    EXPECT_TRUE(app->network()->clients()[0].address == guest_at);
    guest->set_client(host_at);
    // Two seconds together: the host spawns its networked crates for the
    // guest and hears its keep-alives.
    for (int i = 0; i < 60; ++i)
        ASSERT_FALSE(frame());
    ASSERT_EQ(app->network()->clients().size(), 1u);

    // The guest quits.
    guest.reset();
    const float quit_at = guest_time;
    bool host_quit = false;
    for (int i = 0; i < 30 * 12 && !host_quit; ++i)
        host_quit = frame();
    ASSERT_TRUE(host_quit) << "the host did not hear of its guest's loss";
    // Silence is noticed at the first keep-alive (every two seconds) after
    // the three seconds of the time-out, counted from the last keep-alive
    // the guest sent.
    EXPECT_GT(guest_time - quit_at, 1.0f);
    EXPECT_LT(guest_time - quit_at, 5.5f);
    const std::string report = read("report.txt");
    EXPECT_NE(report.find("\r\nnetwork: host, clients 1\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nnetwork: lost client 127.0.0.3:" + std::to_string(port) + "\r\n"),
              std::string::npos)
        << report;
}

} // namespace

namespace {

// A remote call is encoded when the script makes it, whoever is connected:
// a value its message cannot take fails in the calling script also for a
// peer set without peers (nobody connected), with the text a call to this
// machine gives; a good call to nobody sends nothing and answers nil.
TEST_F(ApplicationNetwork, ACallToNobodyChecksItsArgumentsAsACallToSomebodyDoes)
{
    make_data_directory("application_network_rpc_nobody");
    write_standard_files("import Application, Network;\n"
                         "class Calls { crates(a, b, c, sender) { } score(s, sender) { } }\n"
                         "init() { Network.set_receiver('', Calls()); }\n"
                         "update(t, s) { }\n"
                         "render() { }\n"
                         "crates_to(who, a, b, c) { return who.crates(a, b, c); }\n"
                         "score_to(who) { return who.score(Application.make_statsblock('tally', 'tally')); }\n"
                         "nobody() { return Network.clients(); }\n"
                         "me() { return Network.self(); }\n",
                         640, 480,
                         "<network settings=\"data/settings/network.xml\"/>"
                         "<statsblock_templates file=\"/data/sb_templates/\"/>");
    write("data/settings/network.xml",
          "<network><rpc><message name=\"crates\"><param name=\"a\" type=\"int\"/><param name=\"b\" "
          "type=\"int\"/><param name=\"c\" type=\"int\"/></message>"
          "<message name=\"score\"><param name=\"tally\" type=\"statsblock\"/></message>"
          "<statsblock name=\"tally\"><var name=\"points\" type=\"int\"/><var name=\"label\" "
          "type=\"string\"/></statsblock></rpc></network>");
    write("data/sb_templates/sb_tally.xml",
          "<templates><block name=\"tally\"><var name=\"points\" type=\"number\" default=\"3\"/>"
          "</block></templates>");
    ASSERT_TRUE(init_application());
    start_main_script();
    const tvx::script::ScriptValue nobody = call("nobody");
    const tvx::script::ScriptValue me = call("me");
    const tvx::script::ScriptValue text("a");
    for (const tvx::script::ScriptValue& who : {me, nobody}) {
        EXPECT_EQ(outcome("crates_to", {who, text, text, text}),
                  "error: data\\main.tsf(6): Unexpected type in variant call.");
        EXPECT_EQ(outcome("score_to", {who}), "error: data\\main.tsf(7): [RPC] Value label not found in statsblock.");
    }
    tvx::UDPSocket& socket = app->network()->socket();
    const std::uint32_t before = socket.bytes_queued();
    const tvx::script::ScriptValue one(1.0f);
    EXPECT_EQ(outcome("crates_to", {nobody, one, one, one}), "nil");
    ASSERT_FALSE(app->run_frame());
    EXPECT_EQ(socket.bytes_queued(), before);
}

} // namespace
