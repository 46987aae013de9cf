// Two sessions on loopback addresses share one World: the server's units
// appear on the client, move there and die there; a client changes only
// what it owns; a late joiner gets the running game as a save; and over a
// lossy network both sides end alike. Time is the test's clock, stepped a
// frame at a time.
#include "network/units/network_units.h"

#include "network/game_packets.h"
#include "network/rpc.h"
#include "network/support/memory_datagram_net.h"
#include "network/support/one_body_model.h"
#include "physics/body_template.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "platform/system/crt_random.h"
#include "save/save_game.h"
#include "scene/object3d.h"
#include "script/libraries/timer_manager.h"
#include "script/script_errors.h"
#include "serialization/unpack_error.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/deferred_release_list.h"
#include "utility/xml_document.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

namespace {

using tvx::Network;
using tvx::NetworkUnits;
using tvx::PeerAddress;
using tvx::Unit;
using tvx::Vector3;
using tvx::script::idstring;

// A model with one dynamic body, counting the updates it is asked for.
class UnitsTestBodyModel final : public test_support::OneBodyModel
{
  public:
    void request_update(int frames) override { updates += frames; }

    int updates = 0;
};

// The instance of a unit that moves: it works every frame.
class WorkingModel final : public tvx::UnitModel
{
  public:
    explicit WorkingModel(const Vector3& position) { position_ = position; }
    bool active() const override { return true; }
};

class NetworkUnitsTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        write("models/box.xml", "<model/>");
        write("sb/sb_t.xml", "<t><block name='health'><var name='hp' type='number'/></block></t>");
        templates = std::make_unique<tvx::StatsBlockTemplateManager>(vfs.get(), "sb");
        body_templates = std::make_unique<tvx::BodyTemplateDatabase>();
        write("units/u_net.xml", R"(<units>
  <unit name='crate' slot='2'><model file='models\box.xml'/><network sync='bodies'/>
    <stats name='health' block='health'/></unit>
  <unit name='buggy' slot='3'><model file='models\box.xml'/><network sync='client'/></unit>
  <unit name='flag' slot='4'><model file='models\box.xml'/><network sync='spawn'/></unit>
  <unit name='rock' slot='5'><model file='models\box.xml'/></unit>
  <unit name='barrel' slot='6'><model file='models\box.xml'/>
    <network sync='bodies'><sync_statsblock name='health'/></network><stats name='health' block='health'/></unit>
  <unit name='kart' slot='7'><model file='models\box.xml'/>
    <network sync='client'><sync_statsblock name='health'/></network><stats name='health' block='health'/></unit>
</units>)");
        database = std::make_unique<tvx::UnitDatabase>();
        database->set_statsblock_templates(templates.get());
        database->create("units");
        tvx::WorldSystemRegistry registry;
        tvx::install_network_units_system(registry);
        world = std::make_unique<tvx::World>("", registry, tvx::WorldSetup{{.timers = &timers}});
        world->set_unit_database(database.get());

        host = make_session(server_address);
        guest = make_session(client_address);
        // Each save holds the units of its own side of the shared World.
        tvx::Save::Services server_services;
        server_services.world = [this] { return world.get(); };
        server_services.covers = [this](const Unit& unit) { return server_units->holds(unit); };
        server_save = std::make_unique<tvx::Save>(server_services);
        tvx::Save::Services client_services;
        client_services.world = [this] { return world.get(); };
        client_services.covers = [this](const Unit& unit) { return client_units->holds(unit); };
        client_save = std::make_unique<tvx::Save>(client_services);
        server_units = std::make_unique<NetworkUnits>(*host, *world, server_save.get());
        client_units = std::make_unique<NetworkUnits>(*guest, *world, client_save.get());
        host->set_server();
        guest->set_client(server_address);
    }
    void TearDown() override
    {
        client_units.reset();
        server_units.reset();
        world.reset();
        client_save.reset();
        server_save.reset();
        guest.reset();
        host.reset();
        tvx::DeferredReleaseList::release_all();
        database.reset();
        templates.reset();
        body_templates.reset();
        TempFolderVfsTest::TearDown();
    }
    void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << text;
    }
    std::unique_ptr<Network> make_session(const PeerAddress& address)
    {
        auto session = make_memory_session(net, address, [this] { return time; });
        session->set_statsblock_templates([this] { return templates.get(); });
        return session;
    }
    void join() { host->add_client(client_address); }
    // Both sides learn how the "health" block travels.
    void load_statsblock_layouts()
    {
        tvx::XMLDocument config;
        ASSERT_TRUE(config.parse_memory(
            "<network><rpc><statsblock name='health'><var name='hp' type='int' min='0' max='1000'/>"
            "</statsblock></rpc></network>"));
        for (Network* session : {host.get(), guest.get()})
            for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
                if (element->name_text() == "rpc")
                    session->rpc_definitions().load(*element);
    }
    static float hit_points(const Unit* unit)
    {
        tvx::StatsBlock* block = unit->statsblock(unit->find_statsblock(idstring("health")));
        return block->get_value(block->find_value(idstring("hp"))).to_number();
    }
    static void set_hit_points(Unit* unit, float value)
    {
        tvx::StatsBlock* block = unit->statsblock(unit->find_statsblock(idstring("health")));
        block->set_value(block->find_value(idstring("hp")), ScriptValue(value));
    }
    // Units that arrive by packet are steered by states, not by physics.
    static void drive_by_script(NetworkUnits& table)
    {
        for (const auto& [id, unit] : table.units())
            unit->set_driving("script");
    }
    void frames(int count)
    {
        for (int i = 0; i < count; ++i) {
            advance(1.0f / 60.0f);
            drive_by_script(*server_units);
            drive_by_script(*client_units);
            host->update();
            guest->update();
            tvx::DeferredReleaseList::release_all();
        }
    }
    Unit* spawn_on_server(const char* type, const Vector3& at)
    {
        Unit* unit = server_units->spawn_unit(idstring(type), at, {}, {});
        EXPECT_NE(unit, nullptr) << type;
        if (unit != nullptr) {
            unit->set_driving("script");
            unit->set_model_instance(std::make_unique<WorkingModel>(at));
        }
        return unit;
    }
    Unit* copy_on_client(const Unit* server_unit) const
    {
        return server_unit != nullptr ? client_units->unit(static_cast<std::uint16_t>(server_unit->id()))
                                      : nullptr;
    }
    int units_named(const char* name) const
    {
        int count = 0;
        for (Unit* unit : world->unit_manager().collect_units(tvx::UnitManager::all_slots))
            count += unit->name == idstring(name) ? 1 : 0;
        return count;
    }
    static void expect_near(const Vector3& actual, const Vector3& expected, float tolerance)
    {
        EXPECT_NEAR(actual.x, expected.x, tolerance);
        EXPECT_NEAR(actual.y, expected.y, tolerance);
        EXPECT_NEAR(actual.z, expected.z, tolerance);
    }

    // The sessions' clock and the World's timers move together; pausing
    // the game stops only the latter's game timer.
    void advance(float seconds)
    {
        time += seconds;
        timers.main().update(seconds);
    }

    float time = 0.0f;
    tvx::TimerManager timers;
    MemoryDatagramNet net;
    const PeerAddress server_address = PeerAddress::ipv4(127, 0, 0, 2, 4100);
    const PeerAddress client_address = PeerAddress::ipv4(127, 0, 0, 3, 4101);
    std::unique_ptr<tvx::StatsBlockTemplateManager> templates;
    std::unique_ptr<tvx::BodyTemplateDatabase> body_templates;
    std::unique_ptr<tvx::UnitDatabase> database;
    std::unique_ptr<tvx::World> world;
    std::unique_ptr<Network> host;
    std::unique_ptr<Network> guest;
    std::unique_ptr<tvx::Save> server_save;
    std::unique_ptr<tvx::Save> client_save;
    std::unique_ptr<NetworkUnits> server_units;
    std::unique_ptr<NetworkUnits> client_units;
};

TEST_F(NetworkUnitsTest, AServerUnitAppearsOnTheClientMovesThereAndDiesThere)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    Unit* rock = spawn_on_server("rock", {0.0f, 0.0f, 0.0f});
    ASSERT_NE(crate, nullptr);
    EXPECT_EQ(crate->id(), 0);
    EXPECT_EQ(rock->id(), -1); // not networked: made here only
    frames(30);

    Unit* copy = copy_on_client(crate);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, crate);
    EXPECT_EQ(copy->name, idstring("crate"));
    EXPECT_EQ(copy->num_statsblocks(), 1);
    EXPECT_EQ(units_named("rock"), 1);
    expect_near(copy->world_position(), {100.0f, 0.0f, 0.0f}, 0.01f);

    crate->apply_position({500.0f, 200.0f, -40.0f});
    frames(60);
    expect_near(copy->world_position(), {500.0f, 200.0f, -40.0f}, 1.0f);

    EXPECT_TRUE(server_units->unspawn(*crate));
    frames(30);
    EXPECT_TRUE(client_units->units().empty());
    EXPECT_TRUE(server_units->units().empty());
    EXPECT_EQ(units_named("crate"), 0);
}

TEST_F(NetworkUnitsTest, AClientChangesOnlyWhatItOwns)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    frames(30);
    Unit* copy = copy_on_client(crate);
    ASSERT_NE(copy, nullptr);

    // A server unit: the client may neither remove nor move it.
    EXPECT_FALSE(client_units->unspawn(*copy));
    EXPECT_EQ(client_units->spawn_unit(idstring("crate"), {}, {}, {}), nullptr);
    tvx::PeerConnection& to_server = guest->connection(server_address);
    to_server.send(new tvx::ClientUnspawnUnitPacket(static_cast<std::uint16_t>(crate->id())));
    auto* forged = new tvx::UnitPacket();
    forged->send_time = timers.game().time();
    forged->entries.push_back({static_cast<std::uint32_t>(crate->id()), {-900.0f, 0.0f, 0.0f}, {}});
    to_server.send(forged);
    to_server.send(new tvx::UnspawnUnitPacket(static_cast<std::uint16_t>(crate->id())));
    frames(30);
    EXPECT_EQ(server_units->unit(static_cast<std::uint16_t>(crate->id())), crate);
    expect_near(crate->world_position(), {100.0f, 0.0f, 0.0f}, 0.01f);
    EXPECT_EQ(copy_on_client(crate), copy);

    // Its own unit: made at once, numbered by the server, steered by the
    // client and removed when the client asks.
    Unit* buggy = client_units->spawn_unit(idstring("buggy"), {10.0f, 20.0f, 0.0f}, {}, {});
    ASSERT_NE(buggy, nullptr);
    EXPECT_EQ(buggy->id(), -1);
    EXPECT_EQ(client_units->pending_client_units().size(), 1u);
    frames(30);
    ASSERT_GE(buggy->id(), 0);
    EXPECT_TRUE(client_units->owns(*buggy));
    EXPECT_TRUE(client_units->pending_client_units().empty());
    Unit* server_buggy = server_units->unit(static_cast<std::uint16_t>(buggy->id()));
    ASSERT_NE(server_buggy, nullptr);
    EXPECT_TRUE(server_units->owner(*server_buggy) == client_address);

    buggy->apply_position({300.0f, 20.0f, 0.0f});
    server_buggy->apply_position({-5000.0f, 0.0f, 0.0f}); // the server's idea never reaches its owner
    frames(60);
    expect_near(server_buggy->world_position(), {300.0f, 20.0f, 0.0f}, 1.0f);
    expect_near(buggy->world_position(), {300.0f, 20.0f, 0.0f}, 0.01f);

    EXPECT_TRUE(client_units->unspawn(*buggy));
    EXPECT_EQ(units_named("buggy"), 2); // until the server agrees
    frames(30);
    EXPECT_EQ(units_named("buggy"), 0);
    EXPECT_TRUE(client_units->owns(*copy) == false);
}

// A client's own unit that its script drives goes to the server every send
// round (a frame of 1/30 s is one round): each round the client sends a
// datagram and the server's copy follows. Left to its default driving (by
// its orientation object, that is, by its physics bodies) a unit without
// moving bodies sends no states at all: the client then sends only its
// keep-alives, and the server's copy stays where it was made.
TEST_F(NetworkUnitsTest, AClientsScriptDrivenUnitIsSentEveryRound)
{
    struct Case
    {
        bool script_driven;
        bool sent_every_round;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.script_driven ? "driven by script" : "default driving");
        join();
        Unit* buggy = client_units->spawn_unit(idstring("buggy"), {10.0f, 20.0f, 0.0f}, {}, {});
        ASSERT_NE(buggy, nullptr);
        ASSERT_TRUE(buggy->unit_data->sync_rotation);
        if (c.script_driven)
            buggy->set_driving("script");
        const auto round = [&] {
            advance(1.0f / 30.0f);
            guest->update();
            const std::size_t sent = net.inboxes[{{127, 0, 0, 2}, 4100}].size();
            drive_by_script(*server_units);
            host->update();
            tvx::DeferredReleaseList::release_all();
            return sent;
        };
        for (int i = 0; i < 15 && buggy->id() < 0; ++i)
            round();
        ASSERT_GE(buggy->id(), 0);
        Unit* server_buggy = server_units->unit(static_cast<std::uint16_t>(buggy->id()));
        ASSERT_NE(server_buggy, nullptr);
        for (int i = 0; i < 5; ++i)
            round();

        constexpr int rounds = 90;
        int rounds_sending = 0;
        int datagrams = 0;
        for (int i = 1; i <= rounds; ++i) {
            buggy->apply_position({10.0f + 4.0f * float(i), 20.0f, 0.0f});
            const std::size_t sent = round();
            datagrams += static_cast<int>(sent);
            rounds_sending += sent > 0 ? 1 : 0;
        }
        // The copy catches up once the unit stands still.
        for (int i = 0; i < 30; ++i)
            round();
        if (c.sent_every_round) {
            EXPECT_EQ(rounds_sending, rounds);
            expect_near(server_buggy->world_position(), buggy->world_position(), 1.0f);
        } else {
            // Keep-alives every two seconds, and acknowledgements.
            EXPECT_LT(datagrams, 10);
            expect_near(server_buggy->world_position(), {10.0f, 20.0f, 0.0f}, 0.01f);
        }
        EXPECT_TRUE(client_units->unspawn(*buggy));
        for (int i = 0; i < 15; ++i)
            round();
        EXPECT_EQ(units_named("buggy"), 0);
        host->remove_client(client_address);
    }
}

// The seeds of the hostile-peer fuzz target for networked units (a role
// byte, then datagrams each with a length and a sender: 0 the role's peer,
// 1 a stranger) reach the spawn gates from both senders: the peer's spawn
// packets make units, the stranger's make none, and the same datagrams of
// the stranger's sent by the peer do.
TEST_F(NetworkUnitsTest, TheFuzzSeedsSpawnFromTheRolesPeerAndNotFromAStranger)
{
    const PeerAddress peers[2] = {PeerAddress::ipv4(10, 0, 0, 2, 4001), PeerAddress::ipv4(10, 0, 0, 3, 4001)};
    struct Datagram
    {
        int sender;
        std::vector<std::uint8_t> bytes;
    };
    for (const char* seed :
         {"client_spawns_from_a_stranger.bin", "server_requests_from_client_and_a_stranger.bin"}) {
        SCOPED_TRACE(seed);
        std::ifstream in(std::string(PELM_SOURCE_DIR) + "/fuzz/corpus/network_units/" + seed,
                         std::ios::binary);
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        ASSERT_GE(data.size(), 1u);
        const bool server = data[0] % 3 == 1;
        ASSERT_TRUE(server || data[0] % 3 == 2);
        std::vector<Datagram> datagrams;
        for (std::size_t at = 1; at + 3 <= data.size();) {
            const std::size_t length =
                std::min(std::size_t(data[at]) | std::size_t(data[at + 1]) << 8, data.size() - at - 3);
            datagrams.push_back(
                {data[at + 2] % 4, {data.begin() + long(at + 3), data.begin() + long(at + 3 + length)}});
            at += 3 + length;
        }
        // Units each sender's datagrams added to a fresh session's table;
        // with `as_peer` every datagram comes from the role's peer.
        const auto replay = [&](bool strangers_only, bool as_peer) {
            std::map<int, std::size_t> added;
            auto session = make_session(PeerAddress::ipv4(10, 0, 0, 1, 4000));
            auto table = std::make_unique<NetworkUnits>(*session, *world, nullptr);
            if (server) {
                session->set_server();
                session->add_client(peers[0]);
            } else {
                session->set_client(peers[0]);
            }
            for (const Datagram& d : datagrams) {
                if (strangers_only && d.sender != 1)
                    continue;
                auto datagram = std::make_unique<tvx::Datagram>();
                datagram->address = peers[as_peer ? 0 : d.sender % 2];
                datagram->bytes = d.bytes;
                datagram->bytes.push_back(0);
                datagram->size = static_cast<std::uint32_t>(d.bytes.size());
                session->socket().receive_queue().push_back(std::move(datagram));
                const std::size_t before = table->units().size();
                advance(0.25f);
                session->update();
                world->update_unit_manager();
                tvx::DeferredReleaseList::release_all();
                added[d.sender] += table->units().size() - before;
            }
            world->delete_all_units();
            world->update_unit_manager();
            table.reset();
            session.reset();
            tvx::DeferredReleaseList::release_all();
            return added;
        };
        const std::size_t from_stranger = std::count_if(datagrams.begin(), datagrams.end(),
                                                        [](const Datagram& d) { return d.sender == 1; });
        ASSERT_GE(from_stranger, 2u);
        ASSERT_GE(datagrams.size() - from_stranger, 1u);
        std::map<int, std::size_t> added = replay(false, false);
        EXPECT_GE(added[0], 1u) << "the peer's spawns";
        EXPECT_EQ(added[1], 0u) << "the stranger's spawns";
        added = replay(true, true);
        EXPECT_GE(added[1], 1u) << "the stranger's datagrams sent by the peer";
    }
}

// The Network script members reach the table through the session's hooks:
// a unit spawned for a client belongs to it, one of the server's own to
// nobody, and a unit the table does not hold is not answered for.
TEST_F(NetworkUnitsTest, TheSessionsScriptHooksSpawnForClientsAndAnswerOwners)
{
    join();
    Unit* buggy = host->hooks().spawn_unit_on_client(client_address, idstring("buggy"), {}, {});
    ASSERT_NE(buggy, nullptr);
    PeerAddress owner;
    ASSERT_TRUE(host->hooks().owner(buggy, owner));
    EXPECT_EQ(owner, client_address);

    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    ASSERT_TRUE(host->hooks().owner(crate, owner));
    EXPECT_EQ(owner, tvx::loopback_address(0));

    EXPECT_EQ(host->hooks().spawn_unit_on_client(client_address, idstring("crate"), {}, {}), nullptr)
        << "a type the client may not own";
    frames(30);
    EXPECT_NE(copy_on_client(buggy), nullptr);
}

TEST_F(NetworkUnitsTest, EveryTableLetsGoOfAUnitThatDiesByAnyPath)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    Unit* buggy_for_client = server_units->spawn_for_client(client_address, idstring("buggy"), {}, {});
    ASSERT_NE(buggy_for_client, nullptr);
    frames(30);
    Unit* copy = copy_on_client(crate);
    ASSERT_NE(copy, nullptr);
    Unit* owned = copy_on_client(buggy_for_client);
    ASSERT_NE(owned, nullptr);
    EXPECT_TRUE(client_units->owns(*owned));
    frames(5); // state samples of the crate are kept for it

    // Destroyed behind the tables' backs.
    world->destroy_unit(*copy);
    world->destroy_unit(*owned);
    world->destroy_unit(*buggy_for_client);
    EXPECT_EQ(copy_on_client(crate), nullptr);
    EXPECT_TRUE(client_units->units().empty());
    EXPECT_EQ(server_units->units().size(), 1u);
    frames(10); // the crate's next states find no unit

    // A unit waiting for its id dies before the id arrives.
    Unit* early = client_units->spawn_unit(idstring("buggy"), {}, {}, {});
    ASSERT_NE(early, nullptr);
    world->destroy_unit(*early);
    EXPECT_TRUE(client_units->pending_client_units().empty());
    frames(30);
    EXPECT_EQ(units_named("buggy"), 1); // the server's copy of it
    EXPECT_TRUE(client_units->units().empty());

    world->delete_all_units();
    EXPECT_TRUE(server_units->units().empty());
    EXPECT_TRUE(client_units->units().empty());
    frames(10);
}

TEST_F(NetworkUnitsTest, ALateJoinerGetsTheRunningGameThroughTheSaveTransfer)
{
    Unit* crates[3] = {spawn_on_server("crate", {100.0f, 0.0f, 0.0f}),
                       spawn_on_server("crate", {0.0f, 2000.0f, 0.0f}),
                       spawn_on_server("crate", {0.0f, 0.0f, -300.0f})};
    spawn_on_server("flag", {5.0f, 5.0f, 5.0f});
    frames(10);
    EXPECT_TRUE(client_units->units().empty()); // nobody was told

    join();
    const std::uint32_t epoch = server_units->statsblock_epoch();
    ASSERT_TRUE(server_units->send_running_game(host->connection(client_address)));
    frames(30);
    EXPECT_EQ(client_units->units().size(), 4u);
    for (Unit* crate : crates) {
        Unit* copy = copy_on_client(crate);
        ASSERT_NE(copy, nullptr);
        expect_near(copy->world_position(), crate->world_position(), 0.01f);
    }
    EXPECT_EQ(server_units->statsblock_epoch(), epoch + 1);
    EXPECT_TRUE(client_units->last_transfer_error().empty());

    // The ids line up: states and removals reach the loaded units.
    crates[1]->apply_position({0.0f, 2500.0f, 0.0f});
    frames(60);
    expect_near(copy_on_client(crates[1])->world_position(), {0.0f, 2500.0f, 0.0f}, 1.0f);
    const auto gone = static_cast<std::uint16_t>(crates[0]->id());
    server_units->unspawn(*crates[0]);
    frames(30);
    EXPECT_EQ(client_units->unit(gone), nullptr);
    EXPECT_EQ(units_named("crate"), 4);
}

TEST_F(NetworkUnitsTest, ASaveTransferIsCheckedBeforeAnythingIsLoaded)
{
    join();
    spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    frames(30);
    ASSERT_EQ(client_units->units().size(), 1u);

    // A body announcing a string table past its end, in two segments, the
    // second received twice.
    std::vector<std::uint8_t> body(1400, 0);
    body[0] = 1;
    body[4] = 0xFF;
    body[5] = 0xFF;
    std::vector<std::string> said;
    guest->set_debug_output([&said](const std::string& line) { said.push_back(line); });
    client_units->receive_save_game_segment(77, 1400, 1, body.data() + 1300, 100);
    client_units->receive_save_game_segment(77, 1400, 1, body.data() + 1300, 100);
    EXPECT_TRUE(client_units->last_transfer_error().empty()); // still waiting
    EXPECT_TRUE(said.empty());
    client_units->receive_save_game_segment(77, 1400, 0, body.data(), 1300);
    EXPECT_NE(client_units->last_transfer_error().find("memory"), std::string::npos)
        << client_units->last_transfer_error();
    // The refusal is said where the session's problems go.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "[Network] " + client_units->last_transfer_error());
    EXPECT_EQ(client_units->units().size(), 1u);
    EXPECT_EQ(units_named("crate"), 2);

    // Segments that do not fit their transfer change nothing.
    client_units->receive_save_game_segment(78, 10, 3, body.data(), 10);
    client_units->receive_save_game_segment(79, 2000, 0, body.data(), 5);
    EXPECT_EQ(units_named("crate"), 2);

    // A body whose one unit record's bit block is cut short (the string
    // table at byte 8 doubles as the unit count and names the record; the
    // block announces 127 constraint flags and ends 11 bits later), and one
    // cut inside its header: each refusal says what the reader said.
    std::vector<std::uint8_t> cut_block = {1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 'A', 'A', 'A', 'A', 0, 0};
    cut_block.resize(cut_block.size() + 28, 0);
    for (std::uint8_t bits : {0, 0, 0, 0xC0, 0x1F, 0})
        cut_block.push_back(bits);
    const std::vector<std::uint8_t> cut_header = {1, 0, 0, 0, 5, 0};
    said.clear();
    client_units->receive_save_game_segment(80, static_cast<std::uint32_t>(cut_block.size()), 0, cut_block.data(),
                                            static_cast<std::uint32_t>(cut_block.size()));
    EXPECT_EQ(client_units->last_transfer_error(), "transferred save game refused: Unexpected end of packed data");
    client_units->receive_save_game_segment(81, static_cast<std::uint32_t>(cut_header.size()), 0,
                                            cut_header.data(), static_cast<std::uint32_t>(cut_header.size()));
    EXPECT_EQ(client_units->last_transfer_error(),
              "transferred save game refused: Archive::checked_read() Attempt to read past end of archive 'memory'");
    EXPECT_EQ(said, (std::vector<std::string>{"[Network] transferred save game refused: Unexpected end of packed data",
                                              "[Network] transferred save game refused: Archive::checked_read() "
                                              "Attempt to read past end of archive 'memory'"}));
    EXPECT_EQ(client_units->units().size(), 1u);
    EXPECT_EQ(units_named("crate"), 2);
}

TEST_F(NetworkUnitsTest, UnderTwentyPercentLossBothSidesEndAlike)
{
    join();
    for (Network* session : {host.get(), guest.get()})
        session->set_simulation(0.0f, 80.0f, 20.0f, true);
    std::vector<Unit*> crates;
    for (int i = 0; i < 6; ++i)
        crates.push_back(spawn_on_server("crate", {100.0f * float(i), 0.0f, 0.0f}));
    frames(20);
    Unit* buggy = client_units->spawn_unit(idstring("buggy"), {0.0f, -100.0f, 0.0f}, {}, {});
    ASSERT_NE(buggy, nullptr);
    for (int step = 0; step < 120; ++step) {
        for (std::size_t i = 0; i < crates.size(); ++i)
            if (crates[i] != nullptr)
                crates[i]->apply_position(crates[i]->world_position() +
                                          Vector3{0.0f, 3.0f * float(i + 1), 0.0f});
        buggy->apply_position(buggy->world_position() + Vector3{2.0f, 0.0f, 0.0f});
        for (std::size_t gone : {std::size_t(2), std::size_t(4)}) {
            if (step == int(gone) * 20) {
                server_units->unspawn(*crates[gone]);
                crates[gone] = nullptr;
            }
        }
        frames(1);
    }
    frames(600);

    ASSERT_EQ(server_units->units().size(), 5u);
    ASSERT_EQ(client_units->units().size(), 5u);
    for (const auto& [id, unit] : server_units->units()) {
        Unit* other = client_units->unit(id);
        ASSERT_NE(other, nullptr) << id;
        EXPECT_EQ(other->name, unit->name);
        expect_near(other->world_position(), unit->world_position(), 1.0f);
    }
    EXPECT_TRUE(client_units->owns(*buggy));
    EXPECT_EQ(units_named("crate"), 8);
}

// Statistics blocks a unit type names go to the peers that do not steer the
// unit, once per change (or per epoch), and a peer takes values only from
// the one steering the unit.
TEST_F(NetworkUnitsTest, StatisticsBlocksTravelFromTheSteeringPeerOnly)
{
    load_statsblock_layouts();
    join();
    Unit* barrel = spawn_on_server("barrel", {10.0f, 0.0f, 0.0f});
    set_hit_points(barrel, 50.0f);
    frames(30);
    Unit* copy = copy_on_client(barrel);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(hit_points(copy), 50.0f);

    // Acknowledged and unchanged: nothing goes out until the values or the
    // epoch change.
    tvx::PeerConnection& to_client = host->connection(client_address);
    const tvx::Held<tvx::Packet> same(server_units->make_statsblock_packet(*barrel, idstring("health")));
    ASSERT_TRUE(same);
    EXPECT_FALSE(server_units->should_send_statsblock(static_cast<tvx::StatsblockPacket&>(*same), to_client));
    server_units->bump_statsblock_epoch();
    const tvx::Held<tvx::Packet> next_epoch(
        server_units->make_statsblock_packet(*barrel, idstring("health")));
    EXPECT_TRUE(
        server_units->should_send_statsblock(static_cast<tvx::StatsblockPacket&>(*next_epoch), to_client));
    frames(10);
    set_hit_points(barrel, 75.0f);
    const tvx::Held<tvx::Packet> changed(server_units->make_statsblock_packet(*barrel, idstring("health")));
    EXPECT_TRUE(
        server_units->should_send_statsblock(static_cast<tvx::StatsblockPacket&>(*changed), to_client));
    frames(10);
    EXPECT_EQ(hit_points(copy), 75.0f);

    // The client does not steer the barrel: its values, whether it changes
    // its copy or forges packets of either kind, never reach the server.
    set_hit_points(copy, 1.0f);
    tvx::PeerConnection& to_server = guest->connection(server_address);
    const auto forged = [&](tvx::StatsblockPacket* packet) {
        const tvx::Held<tvx::Packet> held(packet);
        to_server.send(packet);
    };
    std::vector<std::uint8_t> stream;
    set_hit_points(barrel, 1.0f);
    {
        const tvx::Held<tvx::Packet> made(server_units->make_statsblock_packet(*barrel, idstring("health")));
        stream = static_cast<tvx::StatsblockPacket&>(*made).stream; // names the barrel, hp 1
    }
    forged(new tvx::ClientStatsblockPacket({}, idstring("health"), 0, 0, stream));
    forged(new tvx::ServerStatsblockPacket({}, idstring("health"), 0, 0, stream));
    set_hit_points(barrel, 60.0f);
    frames(20);
    EXPECT_EQ(hit_points(barrel), 60.0f);
    EXPECT_EQ(hit_points(copy), 60.0f);

    // A unit the client steers: its values go to the server and are not
    // sent back to it.
    Unit* kart = client_units->spawn_unit(idstring("kart"), {0.0f, 0.0f, 0.0f}, {}, {});
    ASSERT_NE(kart, nullptr);
    set_hit_points(kart, 9.0f);
    frames(30);
    Unit* server_kart = server_units->unit(static_cast<std::uint16_t>(kart->id()));
    ASSERT_NE(server_kart, nullptr);
    EXPECT_EQ(hit_points(server_kart), 9.0f);
    set_hit_points(server_kart, 500.0f);
    frames(30);
    EXPECT_EQ(hit_points(kart), 9.0f);
    set_hit_points(kart, 10.0f);
    frames(30);
    EXPECT_EQ(hit_points(server_kart), 10.0f);
}

// The server's layout of "health" names only "hp"; the client's also names
// "armour", which the blocks of the unit types lack.
void load_uneven_layouts(Network& server, Network& client)
{
    const auto load = [](Network& session, const std::string& variables) {
        tvx::XMLDocument config;
        ASSERT_TRUE(config.parse_memory("<network><rpc><statsblock name='health'>" + variables +
                                        "</statsblock></rpc></network>"));
        for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
            if (element->name_text() == "rpc")
                session.rpc_definitions().load(*element);
    };
    const std::string hp = "<var name='hp' type='int' min='0' max='1000'/>";
    load(server, hp);
    load(client, hp + "<var name='armour' type='int' min='0' max='10'/>");
}

std::string error_of(const std::function<void()>& run)
{
    try {
        run();
    } catch (const tvx::script::TSError& error) {
        return error.what();
    }
    return "no error";
}

// A block that lacks a value its layout names cannot be sent: building the
// packet raises the layout's error, and so does the send round that builds
// it, so the game hears of it. Which values a block has comes from the unit
// type and the layout from the network configuration, both this peer's
// own; the server's blocks, which its layout fits, still go out.
TEST_F(NetworkUnitsTest, ABlockLackingAValueOfItsLayoutRaisesTheLayoutsErrorWhenSent)
{
    load_uneven_layouts(*host, *guest);
    join();
    const std::string missing = "[RPC] Value armour not found in statsblock.";
    Unit* kart = client_units->spawn_unit(idstring("kart"), {0.0f, 0.0f, 0.0f}, {}, {});
    ASSERT_NE(kart, nullptr);
    EXPECT_EQ(error_of([&] {
                  const tvx::Held<tvx::Packet> made(client_units->make_statsblock_packet(*kart, idstring("health")));
              }),
              missing);
    // Once the server has given the kart its id, the client's send round
    // takes its block.
    std::string raised = "no error";
    for (int i = 0; i < 60 && raised == "no error"; ++i) {
        advance(1.0f / 60.0f);
        drive_by_script(*server_units);
        drive_by_script(*client_units);
        host->update();
        raised = error_of([&] { guest->update(); });
        tvx::DeferredReleaseList::release_all();
    }
    EXPECT_EQ(raised, missing);
    EXPECT_TRUE(client_units->holds(*kart));
    Unit* barrel = spawn_on_server("barrel", {10.0f, 0.0f, 0.0f});
    const tvx::Held<tvx::Packet> fits(server_units->make_statsblock_packet(*barrel, idstring("health")));
    EXPECT_TRUE(fits);
}

// What a peer sends never raises it: a received block that the receiver's
// layout cannot read into its own block drops that datagram with a debug
// line, and the game goes on.
TEST_F(NetworkUnitsTest, AReceivedBlockTheLayoutCannotReadIsDropped)
{
    load_uneven_layouts(*host, *guest);
    join();
    Unit* barrel = spawn_on_server("barrel", {10.0f, 0.0f, 0.0f});
    set_hit_points(barrel, 50.0f);
    const std::size_t lines = guest->debug_line_count();
    EXPECT_EQ(error_of([&] { frames(30); }), "no error");
    Unit* copy = copy_on_client(barrel);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(hit_points(copy), 50.0f);
    EXPECT_GT(guest->debug_line_count(), lines);
}

// Only the low byte of a layout's index travels: a block whose layout comes
// after the first 256 cannot be named to the peers and is not sent, rather
// than read there with the layout whose index shares its low byte.
TEST_F(NetworkUnitsTest, ABlockWhoseLayoutIndexDoesNotFitAByteIsNotSent)
{
    std::string layouts = "<network><rpc>";
    for (int i = 0; i < 256; ++i)
        layouts += "<statsblock name='filler" + std::to_string(i) + "'><var name='hp' type='bool'/></statsblock>";
    layouts += "<statsblock name='health'><var name='hp' type='int' min='0' max='1000'/></statsblock></rpc></network>";
    tvx::XMLDocument config;
    ASSERT_TRUE(config.parse_memory(layouts));
    for (Network* session : {host.get(), guest.get()})
        for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
            if (element->name_text() == "rpc")
                session->rpc_definitions().load(*element);
    ASSERT_EQ(host->rpc_definitions().statsblock_index(idstring("health")), 256);
    join();
    Unit* barrel = spawn_on_server("barrel", {10.0f, 0.0f, 0.0f});
    set_hit_points(barrel, 50.0f);
    EXPECT_FALSE(tvx::Held<tvx::Packet>(server_units->make_statsblock_packet(*barrel, idstring("health"))));
    frames(30);
    Unit* copy = copy_on_client(barrel);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(hit_points(copy), 0.0f);
    EXPECT_EQ(hit_points(barrel), 50.0f);
}

// A layout index past the receiving session's layouts is malformed: the
// rest of the datagram is dropped and nothing changes.
TEST_F(NetworkUnitsTest, AStatisticsBlockPacketNamingNoLayoutIsRefused)
{
    load_statsblock_layouts();
    join();
    Unit* barrel = spawn_on_server("barrel", {10.0f, 0.0f, 0.0f});
    set_hit_points(barrel, 50.0f);
    frames(30);
    Unit* copy = copy_on_client(barrel);
    ASSERT_NE(copy, nullptr);

    std::vector<std::uint8_t> stream;
    set_hit_points(barrel, 7.0f);
    {
        const tvx::Held<tvx::Packet> made(server_units->make_statsblock_packet(*barrel, idstring("health")));
        stream = static_cast<tvx::StatsblockPacket&>(*made).stream;
    }
    std::vector<std::uint8_t> bytes{1};
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    // Read as the client's session reads it: against its own layouts.
    const tvx::Held<tvx::ServerStatsblockPacket> read(
        dynamic_cast<tvx::ServerStatsblockPacket*>(guest->make_packet(14)));
    ASSERT_TRUE(read);
    tvx::ByteCursor cursor(bytes.data(), bytes.size());
    EXPECT_THROW(read->read(cursor), tvx::UnpackError);
    bytes[0] = 0;
    tvx::ByteCursor good(bytes.data(), bytes.size());
    read->read(good);
    EXPECT_EQ(read->block_name, idstring("health"));
    EXPECT_EQ(read->reference.id, barrel->id());
    EXPECT_EQ(good.used(), bytes.size());
}

// A detached unit stays where it is as a local unit: no peer is told, its
// states stop and a save transfer leaves it out.
TEST_F(NetworkUnitsTest, ADetachedUnitStaysLocalAndIsNoLongerSent)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    Unit* kept = spawn_on_server("crate", {0.0f, 100.0f, 0.0f});
    frames(30);
    Unit* copy = copy_on_client(crate);
    ASSERT_NE(copy, nullptr);

    host->hooks().detach_unit(*crate);
    EXPECT_EQ(crate->id(), -1);
    EXPECT_TRUE(crate->detached);
    EXPECT_EQ(server_units->units().size(), 1u);
    crate->apply_position({900.0f, 0.0f, 0.0f});
    frames(60);
    EXPECT_EQ(client_units->units().size(), 2u);
    expect_near(copy->world_position(), {100.0f, 0.0f, 0.0f}, 1.0f);
    EXPECT_TRUE(server_units->unspawn(*crate)); // a local unit now: removed here only
    frames(10);
    EXPECT_EQ(client_units->units().size(), 2u);
    EXPECT_NE(copy_on_client(kept), nullptr);
}

// Unit values of remote calls name units by network id, or by editor id
// for units that are not networked; the receiving side finds its own unit
// of that id, and a value naming nothing it has arrives as nil.
TEST_F(NetworkUnitsTest, RemoteCallUnitValuesNameUnitsByTheirIds)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    Unit* rock = spawn_on_server("rock", {0.0f, 0.0f, 0.0f});
    rock->script_value().member(idstring("set_editor_id")).invoke({ScriptValue(500)});
    Unit* lone = spawn_on_server("rock", {0.0f, 5.0f, 0.0f});
    Unit* forgotten = spawn_on_server("crate", {0.0f, 9.0f, 0.0f});
    frames(30);
    ASSERT_NE(copy_on_client(crate), nullptr);
    // The client never learns of this one.
    client_units->forget_unit(*copy_on_client(forgotten));

    tvx::XMLDocument config;
    ASSERT_TRUE(
        config.parse_memory("<network><rpc><message name='hit'><param name='u' type='unit'/></message>"
                            "</rpc></network>"));
    for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
        if (element->name_text() == "rpc")
            host->rpc_definitions().load(*element);
    ASSERT_EQ(host->rpc_definitions().messages().size(), 1u);
    const tvx::RPCParamDefinition unit_value = host->rpc_definitions().messages()[0].parameters.at(0);
    const auto as_value = [](Unit* unit) {
        return unit != nullptr ? ScriptValue(static_cast<tvx::script::LibraryHelper*>(unit)) : ScriptValue();
    };
    struct Case
    {
        Unit* sent;
        Unit* arrives;
    };
    const Case cases[] = {{crate, copy_on_client(crate)},
                          {rock, rock},
                          {lone, nullptr},
                          {forgotten, nullptr},
                          {nullptr, nullptr}};
    for (const Case& c : cases) {
        std::uint8_t bytes[16] = {};
        tvx::BitWriter writer(bytes, sizeof bytes);
        tvx::RPCValueScope sending = host->rpc_scope();
        unit_value.write_value(writer, as_value(c.sent), sending);
        EXPECT_EQ(tvx::script::value_cast<Unit*>(sending.current_unit), c.sent);
        tvx::BitReader reader(bytes, writer.bytes_used());
        tvx::RPCValueScope receiving = guest->rpc_scope();
        const ScriptValue arrived = unit_value.read_value(reader, receiving);
        EXPECT_EQ(arrived.is_void() ? nullptr : tvx::script::value_cast<Unit*>(arrived), c.arrives)
            << (c.sent != nullptr ? c.sent->name.str() : "none");
        EXPECT_EQ(reader.bytes_used(), writer.bytes_used());
    }
}

// Scene objects, animation states and effects are named through the
// unit's scene model, its state machine and the World's effect systems;
// where there are none the sender writes -1 and the receiver, whatever index
// arrives, answers nil or the empty name.
TEST_F(NetworkUnitsTest, RemoteCallObjectStateAndEffectValuesWithoutAnythingToNameArriveAsNone)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    frames(30);
    ASSERT_NE(copy_on_client(crate), nullptr);
    tvx::XMLDocument config;
    ASSERT_TRUE(config.parse_memory(
        "<network><rpc><message name='mark'><param name='u' type='unit'/><param name='o' type='object3d'/>"
        "<param name='a' type='animation_state'/><param name='e' type='effect'/>"
        "<param name='pe' type='physic_effect'/></message></rpc></network>"));
    for (Network* session : {host.get(), guest.get()})
        for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
            if (element->name_text() == "rpc")
                session->rpc_definitions().load(*element);
    const auto& params = host->rpc_definitions().messages().at(0).parameters;
    ASSERT_EQ(params.size(), 5u);
    const auto receive = [&](const std::uint8_t* bytes, std::int32_t size) {
        tvx::BitReader reader(bytes, size);
        tvx::RPCValueScope scope = guest->rpc_scope();
        std::vector<ScriptValue> got;
        for (const tvx::RPCParamDefinition& param : params)
            got.push_back(param.read_value(reader, scope));
        EXPECT_EQ(reader.bytes_used(), size);
        return got;
    };
    const auto write_fields = [&](tvx::BitWriter& writer, std::int32_t object, std::int32_t state,
                                  std::int32_t effect, std::int32_t physic_effect) {
        tvx::RPCUnitReference{false, crate->id()}.write(writer);
        tvx::RPCIndexFields::object.write(writer, object);
        tvx::RPCIndexFields::animation_state.write(writer, state);
        tvx::RPCIndexFields::effect.write(writer, effect);
        tvx::RPCIndexFields::physic_effect.write(writer, physic_effect);
    };

    // The sender names nothing: every field is -1.
    tvx::Object3D lid(idstring("lid"));
    const ScriptValue sent[] = {crate->script_value(), ScriptValue(&lid), ScriptValue("open"),
                                ScriptValue("spark"), ScriptValue("kick")};
    std::uint8_t written[16] = {};
    tvx::BitWriter writer(written, sizeof written);
    tvx::RPCValueScope scope = host->rpc_scope();
    for (std::size_t i = 0; i < params.size(); ++i)
        params[i].write_value(writer, sent[i], scope);
    std::uint8_t expected[16] = {};
    tvx::BitWriter expected_writer(expected, sizeof expected);
    write_fields(expected_writer, -1, -1, -1, -1);
    ASSERT_EQ(writer.bytes_used(), expected_writer.bytes_used());
    EXPECT_EQ(std::memcmp(written, expected, sizeof written), 0);

    // Hand-made indices: none of them names anything here.
    const std::int32_t indices[][4] = {{-1, -1, -1, -1}, {0, 0, 0, 0}, {1022, 253, 2046, 2046}};
    for (const auto& index : indices) {
        std::uint8_t bytes[16] = {};
        tvx::BitWriter hand(bytes, sizeof bytes);
        write_fields(hand, index[0], index[1], index[2], index[3]);
        const std::vector<ScriptValue> got = receive(bytes, hand.bytes_used());
        EXPECT_EQ(tvx::script::value_cast<Unit*>(got[0]), copy_on_client(crate)) << index[0];
        EXPECT_TRUE(got[1].is_void()) << index[0];
        for (std::size_t i = 2; i < got.size(); ++i)
            EXPECT_EQ(got[i].to_string(), "") << index[0] << " value " << i;
    }
}

// Body states reach the bodies of units the receiver does not steer; a
// state from a datagram older than the last one applied is dropped unless
// that was long ago.
TEST_F(NetworkUnitsTest, BodyStatesFromOlderDatagramsAreDropped)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    frames(30);
    Unit* copy = copy_on_client(crate);
    ASSERT_NE(copy, nullptr);
    copy->set_model_instance(std::make_unique<UnitsTestBodyModel>());
    auto* model = static_cast<UnitsTestBodyModel*>(copy->model_instance());
    tvx::Body& body = *model->body;

    tvx::PeerConnection& from_server = guest->connection(server_address);
    const auto receive = [&](std::uint16_t sequence, float x, std::uint32_t index = 0) {
        const tvx::Held<tvx::BodyPacket> packet(new tvx::BodyPacket());
        packet->current_unit_id = static_cast<std::uint32_t>(crate->id());
        packet->add_body_state(index, {x, 0.0f, 0.0f}, {}, {}, {});
        client_units->body_states(from_server, *packet, sequence);
    };
    struct Step
    {
        float advance;
        std::uint16_t sequence;
        bool applied;
    };
    const Step steps[] = {
        {0.0f, 100, true},                           // the first
        {1.0f, 99, false},                           // one datagram older
        {1.0f, 100, true},                           // the same datagram again
        {1.0f, 60000, false},                        // far behind
        {1.0f, 101, true},    {400.0f, 65530, true}, // the last state is long gone: taken
        {1.0f, 5, true},                             // counts on past 65535
        {1.0f, 10004, true},                         // 9999 on: newer
        {1.0f, 20004, false},                        // 10000 on: taken as older
        {298.0f, 20004, false},                      // the last state 299 s old
        {1.0f, 20004, true},                         // 300 s old: taken
    };
    float last_time = body.remote_time();
    for (const Step& step : steps) {
        advance(step.advance);
        const int updates = model->updates;
        receive(step.sequence, float(step.sequence));
        EXPECT_EQ(model->updates > updates, step.applied) << step.sequence;
        EXPECT_EQ(body.remote_time() != last_time, step.applied) << step.sequence;
        last_time = body.remote_time();
        if (step.applied) {
            EXPECT_EQ(body.remote_sequence(), step.sequence);
        }
    }
    // An index past the body list, and any state from a stranger, change
    // nothing.
    const int updates = model->updates;
    receive(102, 5.0f, 3);
    tvx::PeerConnection& stranger = guest->connection(PeerAddress::ipv4(127, 0, 0, 9, 4000));
    const tvx::Held<tvx::BodyPacket> forged(new tvx::BodyPacket());
    forged->current_unit_id = static_cast<std::uint32_t>(crate->id());
    forged->add_body_state(0, {1.0f, 2.0f, 3.0f}, {}, {}, {});
    client_units->body_states(stranger, *forged, 103);
    EXPECT_EQ(model->updates, updates);
}

// A moving unit without a mover that its states bring close to where it
// should be drives itself again (its driving flag is set), while it moves.
TEST_F(NetworkUnitsTest, AMovingCopyCloseToItsStatesDrivesAgain)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    frames(30);
    Unit* copy = copy_on_client(crate);
    ASSERT_NE(copy, nullptr);
    copy->set_driving_flag(false);
    for (int i = 0; i < 20; ++i) {
        crate->apply_position(crate->world_position() + Vector3{3.0f, 0.0f, 0.0f});
        frames(1);
    }
    EXPECT_TRUE(copy->driving());
    expect_near(copy->world_position(), crate->world_position(), 30.0f);
}

// Spawn packets carry a unit type name of the sender's choosing: a stranger's
// are dropped before the name is looked at, and a peer of the right role
// naming a type the unit database does not know makes nothing. Neither
// adds the name to the process's name table.
TEST_F(NetworkUnitsTest, SpawnPacketsFromStrangersOrOfUnknownTypesAddNoNames)
{
    join();
    const PeerAddress stranger_address = PeerAddress::ipv4(127, 0, 0, 9, 4200);
    std::unique_ptr<Network> stranger = make_session(stranger_address);
    stranger->set_server();
    stranger->add_client(client_address);
    stranger->add_client(server_address);
    const auto interned = [](const std::string& name) {
        return tvx::script::IdStringTable::instance().find(name) >= 0;
    };
    struct Sent
    {
        Network* from;
        PeerAddress to;
        bool client_request; // ClientSpawnUnitPacket, else SpawnUnitPacket
        std::string type;
    };
    const Sent sent[] = {
        {stranger.get(), client_address, false, "stranger-spawn-name-1"},
        {stranger.get(), server_address, true, "stranger-request-name-2"},
        {stranger.get(), client_address, false, "crate"},
        {stranger.get(), server_address, true, "buggy"},
        {host.get(), client_address, false, "server-unknown-name-3"},
        {guest.get(), server_address, true, "client-unknown-name-4"},
    };
    for (const Sent& s : sent) {
        tvx::PeerConnection& connection = s.from->connection(s.to);
        if (s.client_request) {
            connection.send(new tvx::ClientSpawnUnitPacket(s.type, {1.0f, 2.0f, 3.0f}, {}, 7));
        } else {
            connection.send(new tvx::SpawnUnitPacket(s.type, {1.0f, 2.0f, 3.0f}, {}, 40));
        }
    }
    for (int i = 0; i < 30; ++i) {
        time += 1.0f / 60.0f;
        stranger->update();
        host->update();
        guest->update();
        tvx::DeferredReleaseList::release_all();
    }
    for (const Sent& s : sent) {
        if (s.type != "crate" && s.type != "buggy") {
            EXPECT_FALSE(interned(s.type)) << s.type;
        }
    }
    EXPECT_EQ(units_named("crate"), 0);
    EXPECT_EQ(units_named("buggy"), 0);
    EXPECT_TRUE(client_units->units().empty());
    EXPECT_TRUE(server_units->units().empty());
}

// While the game is paused no state goes out and the copies stand still,
// also half-way through smoothing towards a state that came in just before;
// once the game runs again they catch up.
TEST_F(NetworkUnitsTest, APausedGameNeitherSendsNorSmoothsStates)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    frames(30);
    Unit* copy = copy_on_client(crate);
    ASSERT_NE(copy, nullptr);

    crate->apply_position({500.0f, 0.0f, 0.0f});
    frames(3); // the state is on its way or just arrived
    timers.pausable().set_paused(true);
    const Vector3 held = copy->world_position();
    crate->apply_position({900.0f, 0.0f, 0.0f});
    frames(60);
    EXPECT_EQ(copy->world_position().x, held.x);
    EXPECT_EQ(copy->world_position().y, held.y);

    timers.pausable().set_paused(false);
    frames(60);
    expect_near(copy->world_position(), {900.0f, 0.0f, 0.0f}, 1.0f);
}

// A spawn packet for a network id already in use replaces the unit there:
// the old one leaves the World too, not only the table.
TEST_F(NetworkUnitsTest, ASpawnForAnIdInUseReplacesTheUnitThere)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    frames(30);
    ASSERT_NE(copy_on_client(crate), nullptr);
    EXPECT_EQ(units_named("crate"), 2);

    const auto id = static_cast<std::uint16_t>(crate->id());
    host->connection(client_address).send(new tvx::SpawnUnitPacket("crate", {7.0f, 0.0f, 0.0f}, {}, id));
    host->connection(client_address)
        .send(new tvx::SpawnUnitOnClientPacket("buggy", {8.0f, 0.0f, 0.0f}, {}, id));
    frames(30);
    EXPECT_EQ(units_named("crate"), 1); // the server's own
    EXPECT_EQ(units_named("buggy"), 1);
    Unit* replaced = client_units->unit(id);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->name, idstring("buggy"));
    EXPECT_TRUE(client_units->owns(*replaced));
}

// Two client sessions in one process, each with its own table on the shared
// World: the server's spawn reaches each as its own copy, and a state packet
// that only one of them receives moves only that session's copy.
TEST_F(NetworkUnitsTest, TwoSessionsInOneProcessHandTheirPacketsOnlyToTheirOwnUnits)
{
    const PeerAddress other_address = PeerAddress::ipv4(127, 0, 0, 4, 4102);
    std::unique_ptr<Network> other = make_session(other_address);
    auto other_units = std::make_unique<NetworkUnits>(*other, *world);
    other->set_client(server_address);
    join();
    host->add_client(other_address);
    const auto step = [&](int count) {
        for (int i = 0; i < count; ++i) {
            advance(1.0f / 60.0f);
            for (NetworkUnits* table : {server_units.get(), client_units.get(), other_units.get()})
                drive_by_script(*table);
            for (Network* session : {host.get(), guest.get(), other.get()})
                session->update();
            tvx::DeferredReleaseList::release_all();
        }
    };
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    ASSERT_NE(crate, nullptr);
    step(30);
    const auto id = static_cast<std::uint16_t>(crate->id());
    Unit* guest_copy = client_units->unit(id);
    Unit* other_copy = other_units->unit(id);
    ASSERT_NE(guest_copy, nullptr);
    ASSERT_NE(other_copy, nullptr);
    EXPECT_NE(guest_copy, other_copy);
    EXPECT_EQ(units_named("crate"), 3);

    // A position that only the other session hears of, as its server sent it.
    const tvx::Held<tvx::UnitPositionPacket> state(new tvx::UnitPositionPacket());
    // Later than anything the server sends meanwhile.
    state->send_time = timers.game().time() + 100.0f;
    state->entries.push_back({id, {100.0f, 700.0f, 0.0f}, {}});
    std::vector<std::uint8_t> datagram{0x00, 0x40, 18};
    datagram.insert(datagram.end(), state->encoded_bytes(), state->encoded_bytes() + state->byte_size());
    other->connection(server_address)
        .receive_datagram(datagram.data(), static_cast<std::uint32_t>(datagram.size()));
    step(60);
    // Smoothing hands a copy at rest back to its own driving within 50 of
    // its state.
    expect_near(other_copy->world_position(), {100.0f, 700.0f, 0.0f}, 50.0f);
    expect_near(guest_copy->world_position(), {100.0f, 0.0f, 0.0f}, 0.01f);
    expect_near(crate->world_position(), {100.0f, 0.0f, 0.0f}, 0.01f);

    other_units.reset();
    other.reset();
}

// The World's spawns and deletions go to the latest table still attached,
// whichever of the tables goes first; with none attached the World makes
// its units itself, not networked.
TEST_F(NetworkUnitsTest, TheWorldSpawnsThroughTheTablesStillAttached)
{
    struct Case
    {
        const char* first_gone;
        const char* type;
        bool server_table_takes_it;
    };
    const Case cases[] = {
        {"client", "crate", true},  // the server's table: a networked unit with an id
        {"server", "buggy", false}, // the client's table: a unit waiting for its id
    };
    join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_gone);
        client_units.reset();
        server_units.reset();
        server_units = std::make_unique<NetworkUnits>(*host, *world, server_save.get());
        client_units = std::make_unique<NetworkUnits>(*guest, *world, client_save.get());
        (std::string(c.first_gone) == "client" ? client_units : server_units).reset();
        Unit* made = world->spawn_unit(idstring(c.type), {1.0f, 0.0f, 0.0f}, {}, {});
        ASSERT_NE(made, nullptr);
        if (c.server_table_takes_it) {
            EXPECT_EQ(made->id(), 0);
            EXPECT_TRUE(server_units->holds(*made));
        } else {
            EXPECT_EQ(made->id(), -1);
            EXPECT_EQ(client_units->pending_client_units().size(), 1u);
        }
        world->delete_unit(*made);
        world->update_unit_manager();
        EXPECT_EQ(units_named(c.type), 0);
        if (c.server_table_takes_it) {
            EXPECT_TRUE(server_units->units().empty());
        }

        client_units.reset();
        server_units.reset();
        Unit* local = world->spawn_unit(idstring("crate"), {2.0f, 0.0f, 0.0f}, {}, {});
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(local->id(), -1) << "made without a session: not networked";
        world->delete_unit(*local);
        world->update_unit_manager();
        EXPECT_EQ(units_named("crate"), 0);
    }
}

// The World asks a table only while the table's session has a role; without
// one a table would make and remove units just as the World does.
TEST_F(NetworkUnitsTest, TheWorldsSpawnHookFollowsTheSessionsRoles)
{
    const auto hook = [](const std::unique_ptr<NetworkUnits>& table) -> tvx::UnitSpawnRouter* {
        return table.get();
    };
    struct Step
    {
        const char* what;
        std::function<void()> act;
        tvx::UnitSpawnRouter* expected;
    };
    const Step steps[] = {
        {"both with roles: the latest attached", [] {}, hook(client_units)},
        {"the client disconnects", [this] { guest->set_disconnected(); }, hook(server_units)},
        {"the server disconnects", [this] { host->set_disconnected(); }, nullptr},
        {"a server again", [this] { host->set_server(); }, hook(server_units)},
        {"a client not in step", [this] { guest->set_client(server_address, false); }, hook(client_units)},
        {"both disconnect",
         [this] {
             host->set_disconnected();
             guest->set_disconnected();
         },
         nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(world->spawn_router(), step.expected);
        Unit* made = world->spawn_unit(idstring("rock"), {}, {}, {});
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->id(), -1);
        world->delete_unit(*made);
        world->update_unit_manager();
        EXPECT_EQ(units_named("rock"), 0);
    }
}

} // namespace

namespace {

// A model whose instance works or idles as the test says.
class IdleOrWorkingModel final : public test_support::OneBodyModel
{
  public:
    using OneBodyModel::OneBodyModel;
    bool active() const override { return working; }

    bool working = true;
};

// Units the table never held: on a server their owner is the server
// itself, and detaching marks them for the save games all the same; a
// session without a role does the same for its units.
TEST_F(NetworkUnitsTest, UnitsOutsideTheTableAreOwnedByTheServerAndDetachAlike)
{
    join();
    Unit* rock = spawn_on_server("rock", {1.0f, 0.0f, 0.0f}); // never networked
    ASSERT_EQ(rock->id(), -1);
    auto solo = make_session(PeerAddress::ipv4(127, 0, 0, 5, 4102));
    auto solo_units = std::make_unique<NetworkUnits>(*solo, *world, nullptr);
    Unit* solo_crate = solo_units->spawn_unit(idstring("crate"), {2.0f, 0.0f, 0.0f}, {}, {});
    ASSERT_NE(solo_crate, nullptr);
    ASSERT_EQ(solo_crate->id(), -1);
    Unit* crate = spawn_on_server("crate", {3.0f, 0.0f, 0.0f});

    struct Case
    {
        const char* what;
        Network* session;
        Unit* unit;
    };
    const Case cases[] = {{"server, local unit", host.get(), rock},
                          {"server, networked unit", host.get(), crate},
                          {"no role, unit of a networked type", solo.get(), solo_crate}};
    for (const Case& c : cases) {
        PeerAddress owner;
        if (c.session == host.get()) {
            ASSERT_TRUE(host->hooks().owner(c.unit, owner)) << c.what;
            EXPECT_EQ(owner, tvx::loopback_address(0)) << c.what;
        }
        c.session->hooks().detach_unit(*c.unit);
        EXPECT_TRUE(c.unit->detached) << c.what;
        EXPECT_EQ(c.unit->id(), -1) << c.what;
    }
    EXPECT_TRUE(server_units->units().empty());
    solo_units.reset();

    // A unit spawned for the loopback peer, whatever its port, is this
    // peer's own.
    Unit* mine =
        server_units->spawn_for_client(PeerAddress::ipv4(127, 0, 0, 1, 27960), idstring("buggy"), {}, {});
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(server_units->owner(*mine), tvx::loopback_address(0));
}

// The server's send round leaves out units whose instance idles, and a
// body that left the World's bounds is switched off instead of sent.
TEST_F(NetworkUnitsTest, IdleUnitsAndBodiesOutOfBoundsAreNotSent)
{
    join();
    Unit* idle = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    Unit* working = spawn_on_server("crate", {200.0f, 0.0f, 0.0f});
    frames(30);
    Unit* idle_copy = copy_on_client(idle);
    Unit* working_copy = copy_on_client(working);
    ASSERT_NE(idle_copy, nullptr);
    ASSERT_NE(working_copy, nullptr);
    auto idle_model = std::make_unique<IdleOrWorkingModel>();
    idle_model->working = false;
    idle->set_model_instance(std::move(idle_model));
    idle->apply_position({150.0f, 0.0f, 0.0f});
    working->apply_position({250.0f, 0.0f, 0.0f});
    frames(60);
    expect_near(idle_copy->world_position(), {100.0f, 0.0f, 0.0f}, 1.0f);
    expect_near(working_copy->world_position(), {250.0f, 0.0f, 0.0f}, 1.0f);

    // Bodies: the World's bounds reach 1000 past its scene (one point here).
    world->create_physics_world();
    tvx::Object3D origin;
    world->include_in_scene_bounds(origin);
    struct Case
    {
        Vector3 at;
        int sent;
    };
    const Case cases[] = {{{5.0f, 0.0f, 0.0f}, 1}, {{5000.0f, 0.0f, 0.0f}, 0}, {{0.0f, 0.0f, -1200.0f}, 0}};
    for (const Case& c : cases) {
        auto model =
            std::make_unique<IdleOrWorkingModel>(tvx::body_flags::initial | tvx::body_flags::synchronized);
        tvx::Body& body = *model->body;
        body.set_enabled(true, false);
        ASSERT_NE(body.world(), nullptr);
        body.set_position(c.at);
        working->set_model_instance(std::move(model));
        std::vector<tvx::Held<tvx::Packet>> packets;
        EXPECT_EQ(server_units->add_body_states(*working, packets, nullptr), c.sent) << c.at.z;
        EXPECT_EQ(body.world() != nullptr, c.sent == 1) << "switched off outside the bounds";
    }
}

// A server that hands out an id still held here replaces the stale unit;
// a save transfer draws its id from the engine's generator.
TEST_F(NetworkUnitsTest, AnAssignedIdInUseRemovesTheStaleUnitAndTransfersDrawFromTheEngine)
{
    join();
    Unit* crate = spawn_on_server("crate", {100.0f, 0.0f, 0.0f});
    frames(30);
    ASSERT_NE(copy_on_client(crate), nullptr);
    ASSERT_EQ(units_named("crate"), 2);
    Unit* mine = client_units->spawn_unit(idstring("buggy"), {}, {}, {});
    ASSERT_NE(mine, nullptr);
    const auto id = static_cast<std::uint16_t>(crate->id());
    client_units->assign_client_unit_id(guest->connection(server_address), 0, id);
    EXPECT_EQ(client_units->unit(id), mine);
    EXPECT_EQ(units_named("crate"), 1); // the server's own: the stale copy went

    plat::crt_srand(7);
    ASSERT_TRUE(server_units->send_running_game(host->connection(client_address)));
    EXPECT_EQ(plat::crt_random_state(), 7u * 214013u + 2531011u);
}

} // namespace
