// Deleting every unit of a networked World: the networked-unit tables are
// emptied first, so that the units the mass units' pools hold go without an
// unspawn announced to the clients, as the World's other units do.
#include "application/application.h"
#include "application/support/test_application.h"
#include "network/game_packets.h"
#include "network/network.h"
#include "network/peer_connection.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// "field" plants ten grass units 100 apart, from x = 0 to 900, through the mass unit manager.
// "jump" moves the place around which they are spawned, and "wipe" is the call under test.
const char* const networked_grass_main_script =
    "import Application, MassUnitManager, Math, World;\n"
    "object port;\n"
    "init() { port := Application.create_world_viewport(0, 0, 1, 1); }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "field() {\n"
    "  object i := 0;\n"
    "  while (i < 10) { MassUnitManager.spawn_unit('grass', Math.Vector3(i * 100, 0, 0)); i := i + 1; }\n"
    "}\n"
    "draw() { Application.render('World', port); }\n"
    "jump(x) { MassUnitManager.jump(Math.Vector3(x, 0, 0)); }\n"
    "wipe() { World.delete_all_units(); }\n";

// Runs a World with one kind of grass that is both networked and pooled, and counts units and
// queued packets from outside.
class WorldDeleteAllUnits : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("world_delete_all_units");
        write_standard_files(networked_grass_main_script);
        // Grass appears within 150 and goes beyond 300. The "pool" method keeps units that went
        // for later use, and the "spawn" sync makes them networked; the test needs both together.
        write("data/units/u_grass.xml", "<unit name='grass'><model file='data\\models\\tuft.xml'/>"
                                        "<network sync='spawn'/>"
                                        "<mass><spawn in='150' out='300' method='pool'/></mass></unit>");
        write("data/objects/data/models/tuft.xml",
              "<dynamic_object><tarvex file='data/models/tuft.tarvex' orientation_object=''/>"
              "<object name='tuft'/></dynamic_object>");
        write("data/models/tuft.tarvex", one_quad_model_file("tuft"));
        ASSERT_TRUE(init_application());
        start_main_script();
    }
    // The unspawn packets queued for the client.
    std::size_t unspawns_sent(tvx::PeerConnection& client)
    {
        // Walks the queue without taking anything out, so the count is a running total and two
        // calls can be compared. The cast gives null for packets of other kinds.
        std::size_t n = 0;
        for (const auto& queued : client.ordered_sender().queue())
            n += dynamic_cast<const tvx::UnspawnUnitPacket*>(queued->packet.get()) != nullptr;
        return n;
    }
    // Disabled units in the pool are still in the manager's list, so the flag tells grass in use
    // from grass put away.
    std::size_t grass_units(bool enabled)
    {
        std::size_t n = 0;
        for (tvx::Unit* unit : app->world()->unit_manager().all_units())
            n += unit->name == idstring("grass") && unit->enabled() == enabled;
        return n;
    }
    // Draws the World through the script's view port, then advances it by a tenth of a second.
    void frame()
    {
        call("draw");
        app->world()->update(0.1f);
    }
};

TEST_F(WorldDeleteAllUnits, PooledNetworkedUnitsGoWithoutAnUnspawnToTheClients)
{
    tvx::Network& network = *app->network();
    // The World has to belong to a server with a client connected before any grass appears, so
    // that there is a queue in which an unspawn would show.
    network.set_server();
    const tvx::PeerAddress client_address = tvx::PeerAddress::ipv4(10, 0, 0, 3, 4001);
    network.add_client(client_address);
    tvx::PeerConnection& client = network.connection(client_address);
    ASSERT_NE(app->world()->spawn_router(), nullptr);

    call("field");
    // Around x = 400 the grass at 300, 400 and 500 lies within 150; the next, at 200 and 600, is
    // 200 away. That gives the three units expected.
    call("jump", {ScriptValue(400.0f)});
    frame();
    ASSERT_EQ(grass_units(true), 3u);
    // Far away, the three go back to the pool, disabled but alive.
    for (int i = 0; i < 3; ++i) {
        call("jump", {ScriptValue(100000.0f)});
        frame();
    }
    ASSERT_EQ(grass_units(true), 0u);
    ASSERT_EQ(grass_units(false), 3u);
    // Counted after the units went back to the pool, so whatever that queued is already included
    // and only the wipe can change the number.
    const std::size_t unspawns_before = unspawns_sent(client);

    call("wipe");
    // The list holds disabled units too, so an empty one shows that the pooled grass is really
    // gone, not merely put away.
    EXPECT_TRUE(app->world()->unit_manager().all_units().empty());
    EXPECT_EQ(unspawns_sent(client), unspawns_before);
}

} // namespace
