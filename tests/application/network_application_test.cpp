// The network session of a started application: made at start-up with the
// context's simulated network, stepped by the frame step.
#include "application/application.h"
#include "application/support/test_application.h"
#include "network/network.h"

#include <gtest/gtest.h>

namespace {

class ApplicationNetwork : public ::testing::Test, protected TestApplication
{
};

TEST_F(ApplicationNetwork, TheContextsNetworkShapesTheSessionAndEachFrameStepsIt)
{
    make_data_directory("application_network");
    write_standard_files("import Application;\ninit() { }\nupdate(t, s) { }\nrender() { }\n", 640, 480,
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
