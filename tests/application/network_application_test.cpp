// The network session of a started application: made at start-up with the
// context's simulated network, stepped by the frame step.
#include "application/application.h"
#include "application/support/test_application.h"
#include "network/network.h"
#include "utility/high_resolution_counter.h"

#include <gtest/gtest.h>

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
