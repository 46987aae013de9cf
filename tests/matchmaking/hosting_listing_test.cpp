/*
 * Tests game hosting from the datagram bytes up to whole sessions. The first tests feed bytes and
 * explicit times straight to the codecs and to MasterList, without sockets. The key tests load a
 * configuration into a Gamespy object whose service does not answer, and check ids, defaults and
 * the heartbeat built from them. The rest run HostingEngine objects against a service thread on
 * loopback: the fixture steps the engines with a shared simulated time until a condition holds,
 * and the tests then read the queued events. Those events stay queued until update(true), so a
 * test that waits for the same event twice has to count, take the last one or empty the queue.
 */
#include "matchmaking/matchmaking.h"
#include "network/network.h"
#include "platform/matchmaking/game_datagrams.h"
#include "platform/matchmaking/game_socket_clients.h"
#include "platform/matchmaking/service/master_list.h"
#include "platform/matchmaking/service_protocol.h"
#include "platform/system/crt_random.h"
#include "support/matchmaking_service_rig.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/deferred_release_list.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using plat::mm::MasterList;
using plat::mm::NatDatagram;
using plat::mm::NatKind;
using plat::mm::ReportDatagram;
using plat::mm::ReportKind;
using plat::mm::UdpSource;
using tvx::Gamespy;
using tvx::Network;
using tvx::PeerAddress;

// Copies by length, so zero bytes inside the text survive; the datagrams here contain them.
std::vector<std::uint8_t> hosting_bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// The result of the parse is not looked at, so callers have to pass well-formed literals.
std::uint32_t hosting_ip(const char* dotted)
{
    std::uint32_t address = 0;
    plat::mm::parse_dotted_address(dotted, address);
    return address;
}

// Datagrams --------------------------------------------------------------------

TEST(GameDatagrams, MalformedDatagramsAreRefusedWithWhatWasWrong)
{
    // A report opens with two mark bytes, the kind and a two-byte field count, so the first
    // field's length sits at byte 5. Lengths take two bytes: "hostname" fills bytes 7 to 14 and
    // the length of "Ridge" is read up to byte 15, where its text begins. The whole datagram has
    // 22 bytes.
    ReportDatagram heartbeat;
    heartbeat.fields = {"hostname", "Ridge"};
    const std::string good = plat::mm::encode_report(heartbeat);
    std::string claims_past_end = good;
    claims_past_end[5] = '\x40'; // the first field claims 64 bytes
    std::string too_many = good;
    // Bytes 3 and 4 are the field count; both set to 0xFF they claim 65535 fields, far more than
    // the bytes that follow could hold.
    too_many[3] = '\xFF';
    too_many[4] = '\xFF';
    NatDatagram connect;
    connect.kind = NatKind::connect;
    connect.address = hosting_ip("10.0.0.1");
    connect.port = 4000;
    const std::string good_nat = plat::mm::encode_nat(connect);
    struct Case
    {
        std::string bytes;
        bool nat;
        const char* error;
    };
    // Cutting the last byte off the good report leaves 4 bytes for a field that claims 5 at byte
    // 15. An explicit length beside a literal keeps its zero bytes, as std::string would otherwise
    // stop at the first one. Each expected text is a fragment of the decoder's message, so the
    // wording around it may change.
    const Case cases[] = {
        {"\xFE\xFD", false, "shorter than its header"},
        {good.substr(0, good.size() - 1), false, "claims 5 bytes at byte 15"},
        {claims_past_end, false, "claims 64 bytes at byte 5"},
        {too_many, false, "claims 65535 fields"},
        {good + "x", false, "1 bytes after its fields"},
        {std::string("\xFE\xFD\x09\x00\x00", 5), false, "unknown kind 9"},
        {"\xFD\xFC\x01\x00\x00", true, "shorter than its header"},
        {good_nat.substr(0, 10), true, "has 10 bytes instead of 14"},
        {std::string("\xFD\xFC\x04\x01\x00\x00\x00\x07", 8), true, "names side 7 at byte 7"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto bytes = hosting_bytes(c.bytes);
        bool decoded = false;
        if (c.nat) {
            NatDatagram datagram;
            decoded = plat::mm::decode_nat(bytes.data(), bytes.size(), datagram, error);
        } else {
            ReportDatagram datagram;
            decoded = plat::mm::decode_report(bytes.data(), bytes.size(), datagram, error);
        }
        EXPECT_FALSE(decoded) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << "\"" << error << "\" should say " << c.error;
    }
    // The same encoder output that was refused when cut to 10 bytes has to decode whole, which
    // shows that the refusals come from the damage and not from the format.
    NatDatagram back;
    std::string error;
    const auto bytes = hosting_bytes(good_nat);
    ASSERT_TRUE(plat::mm::decode_nat(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_EQ(back.address, connect.address);
    EXPECT_EQ(back.port, 4000);
}

// The service's list and broker ------------------------------------------------

std::string hosting_heartbeat(std::vector<std::string> fields)
{
    ReportDatagram datagram;
    datagram.fields = std::move(fields);
    return plat::mm::encode_report(datagram);
}

// Time is an argument and not a clock reading, so the timeout tests can jump ahead without
// waiting.
std::vector<plat::mm::UdpReply> hosting_take(MasterList& list, const std::string& text, UdpSource from,
                                             double now)
{
    const auto bytes = hosting_bytes(text);
    return list.take_datagram(bytes.data(), bytes.size(), from, now);
}

// Covers a host's entry from first heartbeat to removal, by silence and by an explicit stop. The
// source address and port identify the host: the later heartbeat from the same source renews Ridge
// and adds no second entry.
TEST(MasterListService, HostsAreListedByFilterAndLeaveWhenTheyStopReporting)
{
    MasterList list;
    const UdpSource ridge{hosting_ip("10.0.0.1"), 4000};
    const UdpSource marsh{hosting_ip("10.0.0.2"), 4001};
    const auto replies =
        hosting_take(list, hosting_heartbeat({"hostname", "Ridge", "mapname", "north"}), ridge, 0.0);
    ASSERT_EQ(replies.size(), 1u) << "the host is told its public address";
    hosting_take(list, hosting_heartbeat({"hostname", "Marsh", "mapname", "south"}), marsh, 0.0);

    const auto all = list.list("", {"mapname", "nokey"});
    // Each row starts with fixed fields, among them name, address and port at 1 to 3. The values
    // of the requested keys follow in the order asked for, and a key the host did not report gives
    // an empty string, so that the columns stay aligned.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0][1], "Ridge");
    EXPECT_EQ(all[0][2], "10.0.0.1");
    EXPECT_EQ(all[0][3], "4000");
    EXPECT_EQ(all[0][plat::mm::listed_game_fixed_fields], "north");
    EXPECT_EQ(all[0][plat::mm::listed_game_fixed_fields + 1], "");
    const auto south = list.list("mapname=south", {});
    ASSERT_EQ(south.size(), 1u);
    EXPECT_EQ(south[0][1], "Marsh");
    EXPECT_TRUE(list.list("mapname", {}).empty()) << "a filter without a value matches nothing";

    // Ridge keeps reporting, Marsh falls silent.
    hosting_take(list, hosting_heartbeat({"hostname", "Ridge", "mapname", "north"}), ridge, 20.0);
    // Marsh was last heard at 0.0, so half a second before the timeout it still counts. At exactly
    // host_timeout its silence has reached the limit and it goes, while Ridge, heard at 20.0, has
    // 20 seconds more.
    list.expire(MasterList::host_timeout - 0.5);
    EXPECT_EQ(list.games().size(), 2u);
    list.expire(MasterList::host_timeout);
    ASSERT_EQ(list.games().size(), 1u);
    EXPECT_EQ(list.games().begin()->second.keys.at("hostname"), "Ridge");
    // A host that stops says so and leaves at once.
    ReportDatagram stopped;
    stopped.kind = ReportKind::stopped;
    hosting_take(list, plat::mm::encode_report(stopped), ridge, 21.0);
    EXPECT_TRUE(list.games().empty());
}

// Two sides of a negotiation find each other by a shared cookie, and the side number tells them
// apart. The first source to claim a side keeps it.
TEST(MasterListService, TheBrokerPairsSidesByCookieAndIgnoresStrangers)
{
    MasterList list;
    const UdpSource joiner{hosting_ip("10.0.0.5"), 5000};
    const UdpSource host{hosting_ip("10.0.0.6"), 6000};
    const UdpSource stranger{hosting_ip("10.0.0.7"), 7000};
    // The kind is left at its default, which the broker takes as the opening request. Cookie 77 is
    // the same for all three sources, so only side and source decide the outcome.
    const auto init = [](std::uint8_t side) {
        NatDatagram datagram;
        datagram.cookie = 77;
        datagram.side = side;
        return plat::mm::encode_nat(datagram);
    };
    EXPECT_EQ(hosting_take(list, init(0), joiner, 0.0).size(), 1u) << "an acknowledgement";
    // No answer at all, not even a refusal, goes to a source that asks for a side already held by
    // another one.
    EXPECT_TRUE(hosting_take(list, init(0), stranger, 0.0).empty()) << "the joining side is taken";
    const auto paired = hosting_take(list, init(1), host, 0.5);
    // The second side's arrival completes the pair, so one datagram yields three replies. The
    // second of them goes to the joiner and carries the host's address and port, as the broker saw
    // them.
    ASSERT_EQ(paired.size(), 3u);
    NatDatagram to_joiner;
    std::string error;
    const auto bytes = hosting_bytes(paired[1].bytes);
    ASSERT_TRUE(plat::mm::decode_nat(bytes.data(), bytes.size(), to_joiner, error)) << error;
    EXPECT_EQ(paired[1].to, joiner);
    EXPECT_EQ(to_joiner.kind, NatKind::connect);
    EXPECT_EQ(to_joiner.address, host.address);
    EXPECT_EQ(to_joiner.port, host.port);
    // A completed pair is forgotten at once, which is what lets the next step open a new
    // negotiation with the same cookie.
    EXPECT_EQ(list.negotiations(), 0u);

    // A side whose partner never comes is told so.
    hosting_take(list, init(0), joiner, 1.0);
    // The wait is measured from the request at 1.0. Half a second short of the limit nothing is
    // sent; at the limit itself the lonely side gets one reply, whose last byte carries the
    // result.
    EXPECT_TRUE(list.expire(1.0 + MasterList::nat_partner_timeout - 0.5).empty());
    const auto failed = list.expire(1.0 + MasterList::nat_partner_timeout);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].bytes.back(), 1) << "deadbeat partner";
}

// The host's keys ----------------------------------------------------------------

class HostingKeysTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself before it uses what the base did not prepare.
        if (IsSkipped())
            return;
        Gamespy::Setup setup;
        setup.config.endpoint.host = "127.0.0.3";
        setup.config.endpoint.port = 1; // nothing answers: never running
        // Waits that go through this hook take no real time.
        setup.sleep = [](int) {};
        gamespy = std::make_unique<Gamespy>(setup);
        // The keys mix names that have standard ids (hostname, password, score) with names that do
        // not (region, rank). The team list calls its element k, which shows that the key is read
        // from the attributes, whatever the element is called.
        tree.write("network.xml", "<network>\n"
                                  "<gamespy>\n"
                                  "  <server_keys><key name=\"hostname\" default=\"Untitled\"/>"
                                  "<key name=\"password\" default=\"\"/><key name=\"region\" default=\"eu\"/>"
                                  "</server_keys>\n"
                                  "  <player_keys><key name=\"score\" default=\"0\"/>"
                                  "<key name=\"rank\" default=\"cadet\"/></player_keys>\n"
                                  "  <team_keys><k name=\"score\" default=\"5\"/></team_keys>\n"
                                  "</gamespy>\n"
                                  "</network>\n");
        network = std::make_unique<Network>([] { return 0.0f; });
        // The hooks have to be in place before the configuration is loaded, as the Gamespy object
        // gets its part of the file through them.
        network->set_hooks(&gamespy->network_hooks());
        network->load_config("network.xml");
    }
    void TearDown() override
    {
        // The network holds a pointer to hooks owned by the Gamespy object, so it goes first. The
        // declaration order of the members gives the same order if they are destroyed without
        // this.
        network.reset();
        gamespy.reset();
        TempFolderVfsTest::TearDown();
    }

    std::unique_ptr<Gamespy> gamespy;
    std::unique_ptr<Network> network;
};

// An id belongs to a name together with its kind: "score" is 22 for players and 29 for teams.
// "team" has ids although the configuration does not list it, since standard keys exist
// regardless; it is then missing from the reported keys. Own keys share one counter across kinds,
// so region takes 50 as a server key and rank 51 as a player key.
TEST_F(HostingKeysTest, ConfiguredKeysReuseStandardIdsAndOwnKeysStartAt50)
{
    EXPECT_TRUE(gamespy->configured());
    EXPECT_EQ(gamespy->key_id("score", Gamespy::player_key), 22);
    EXPECT_EQ(gamespy->key_id("score", Gamespy::team_key), 29);
    EXPECT_EQ(gamespy->key_id("team", Gamespy::player_key), 25);
    EXPECT_EQ(gamespy->key_id("team", Gamespy::team_key), 28);
    EXPECT_EQ(gamespy->key_id("region", Gamespy::server_key), 50);
    EXPECT_EQ(gamespy->key_id("rank", Gamespy::player_key), 51);
    EXPECT_EQ(gamespy->key_full_name(51), "rank_");
    EXPECT_EQ(gamespy->reported_keys(Gamespy::server_key), (std::vector<int>{1, 19, 50}));
    EXPECT_EQ(gamespy->reported_keys(Gamespy::team_key), (std::vector<int>{29}));

    // The player question grows the list with copies of the defaults.
    EXPECT_EQ(gamespy->player_value(3, 22), "0");
    EXPECT_EQ(gamespy->player_entries(), 4u);
    gamespy->set_server_key("score", "9"); // a player key's name: nothing
    EXPECT_EQ(gamespy->server_value(22), "");
}

// Ids end at last_own_key, and names that find no id left are dropped while the keys before them
// keep working.
TEST_F(HostingKeysTest, OwnKeysPastTheLastIdAreLeftOut)
{
    std::string keys;
    // Counting from 52, extra202 gets 52 + 202 = 254 and extra203 finds nothing left. Running on
    // to extra209 matters for the check of id 1: in a single byte extra205 would be 257 - 256 = 1
    // and would overwrite hostname.
    for (int i = 0; i < 210; ++i)
        keys += "<key name=\"extra" + std::to_string(i) + "\" default=\"x\"/>";
    tree.write("many_keys.xml",
               "<network><gamespy><server_keys>" + keys + "</server_keys></gamespy></network>\n");
    // This load adds to the keys of SetUp and does not replace them, so region and rank keep their
    // ids and hostname keeps its default.
    network->load_config("many_keys.xml");
    // region (50) and rank (51) came first: 203 ids remain up to 254.
    EXPECT_EQ(gamespy->key_id("extra202", Gamespy::server_key), Gamespy::last_own_key);
    EXPECT_EQ(gamespy->key_id("extra203", Gamespy::server_key), 0);
    EXPECT_EQ(gamespy->key_full_name(1), "hostname") << "no id wrapped onto a standard key";
    EXPECT_EQ(gamespy->server_value(1), "Untitled");
}

// A question can come from another machine with any index, so growth is bounded by the player
// count plus an allowance, and by an absolute maximum.
TEST_F(HostingKeysTest, RemoteQuestionsAndNegativeIndicesGrowNothing)
{
    gamespy->set_num_game_players(2);
    gamespy->set_player_key(-1, "score", "5");
    EXPECT_EQ(gamespy->player_entries(), 0u);
    EXPECT_EQ(gamespy->player_value(1000000, 22), "");
    // One past the allowance: with two players the highest index that may still be asked is 2 +
    // value_entries_over_count. Refused questions answer with an empty string.
    EXPECT_EQ(gamespy->player_value(2 + Gamespy::value_entries_over_count + 1, 22), "");
    EXPECT_EQ(gamespy->team_value(Gamespy::max_value_entries, 29), "");
    EXPECT_EQ(gamespy->player_entries(), 0u);
    EXPECT_EQ(gamespy->team_entries(), 0u);
    // The highest accepted index comes last because it grows the list, and the checks for zero
    // entries above would fail after it.
    EXPECT_EQ(gamespy->player_value(2 + Gamespy::value_entries_over_count, 22), "0");
}

// Wires the reporting object to the key tables by callbacks, as it holds no values of its own, and
// reads the fields it would send.
TEST_F(HostingKeysTest, TheHeartbeatSaysOnlyWhetherThereIsAPassword)
{
    plat::mm::ReportingQuestions questions;
    questions.server_value = [this](int id) { return gamespy->server_value(id); };
    questions.player_value = [this](int player, int id) { return gamespy->player_value(player, id); };
    questions.team_value = [this](int team, int id) { return gamespy->team_value(team, id); };
    questions.key_list = [this](int kind) { return gamespy->reported_keys(kind); };
    // Kinds 1 and 2 count one entry each, which gives the heartbeat one player and one team, both
    // with index 0.
    questions.count = [](int kind) { return kind == 1 ? 1 : kind == 2 ? 1 : 0; };
    questions.key_name = [this](int id) { return gamespy->key_full_name(id); };
    plat::mm::ServerReporting reporting(
        0, 0, {}, [] { return 0.0; }, questions);
    // Names and values alternate in the list, so the search steps by two and does not mistake a
    // value for a name. The fields are built anew on each call, which lets the same question show
    // the change after the password is set.
    const auto value_of = [&](const std::string& name) {
        const std::vector<std::string> fields = reporting.heartbeat_fields();
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            if (fields[i] == name)
                return fields[i + 1];
        }
        return std::string("(none)");
    };
    // An empty password is reported as "0" and any text as "1", so "swordfish" itself does not
    // appear under the key.
    EXPECT_EQ(value_of("password"), "0");
    gamespy->set_server_key("password", "swordfish");
    EXPECT_EQ(value_of("password"), "1");
    // The index is appended to the key's full name: "rank_" becomes "rank_0" for a player, while a
    // team's score appears as "score_t0".
    EXPECT_EQ(value_of("score_0"), "0");
    EXPECT_EQ(value_of("rank_0"), "cadet");
    EXPECT_EQ(value_of("score_t0"), "5");
    EXPECT_EQ(value_of("score_1"), "(none)") << "one player counted";
}

// Hosts, lists and joins on loopback -----------------------------------------------

// A port that was free on the address a moment ago.
std::uint16_t hosting_free_port(std::uint32_t octets)
{
    // Port 0 in the zeroed address lets the system choose, and getsockname reads back its choice.
    // The socket is closed before returning because the network session has to bind the same port
    // itself.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = octets;
    ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    socklen_t size = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    ::close(fd);
    // The socket address keeps its port in network byte order; the callers work with host order.
    return ntohs(where.sin_port);
}

// One engine: a network session on a loopback address of its own and its
// matchmaking object on the service.
struct HostingEngine
{
    // The order matters: the bind address is set before the port is bound, and the hooks and the
    // network are connected before the configuration is loaded. The closing update lets the
    // matchmaking object start, so it can be running when the constructor returns. Both clocks are
    // captured by reference and have to outlive the engine, which the fixture's members do for
    // engines local to a test.
    HostingEngine(pelm_test::MatchmakingServiceThread& service, const char* address,
                  const std::string& config, float& time, double& clock)
    {
        Gamespy::Setup setup;
        setup.config.endpoint = service.endpoint();
        setup.clock = [&clock] { return clock; };
        gamespy = std::make_unique<Gamespy>(setup);
        network = std::make_unique<Network>([&time] { return time; });
        std::uint32_t octets = 0;
        plat::mm::parse_dotted_address(address, octets);
        // The parsed address is in network byte order, so its bytes in memory are the four numbers
        // as written, whatever the byte order of the machine.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&octets);
        network->socket().set_bind_address({b[0], b[1], b[2], b[3]});
        const std::uint16_t port = hosting_free_port(octets);
        network->socket().bind(port);
        at = PeerAddress::ipv4(b[0], b[1], b[2], b[3], port);
        network->set_hooks(&gamespy->network_hooks());
        gamespy->set_network(network.get());
        network->load_config(config);
        gamespy->update(false);
    }
    // The network is declared after the Gamespy object and so is destroyed before it; detaching it
    // here keeps the object from holding a pointer to a destroyed session.
    ~HostingEngine() { gamespy->set_network(nullptr); }

    // Incoming traffic is taken before the matchmaking object runs. Passing false leaves the
    // events queued, which is what the lookups below read.
    void step()
    {
        network->update();
        gamespy->update(false);
    }

    // Gives the arguments of the oldest queued event of that name. The marker "(none)" stands for
    // no such event and stays distinct from an event without arguments, which gives an empty list.
    std::vector<std::string> event(const char* name) const
    {
        for (const tvx::MatchmakingEvent& event : gamespy->queued_events()) {
            if (event.name == tvx::script::idstring(name))
                return event.arguments;
        }
        return {"(none)"};
    }
    bool has_event(const char* name) const { return event(name) != std::vector<std::string>{"(none)"}; }
    // Walks the whole queue and keeps the newest match, for events that repeat: after "true" and
    // then "false" have arrived, event() would still answer "true".
    std::vector<std::string> last_event(const char* name) const
    {
        std::vector<std::string> found{"(none)"};
        for (const tvx::MatchmakingEvent& event : gamespy->queued_events()) {
            if (event.name == tvx::script::idstring(name))
                found = event.arguments;
        }
        return found;
    }
    std::size_t count(const char* name) const
    {
        return static_cast<std::size_t>(std::count_if(
            gamespy->queued_events().begin(), gamespy->queued_events().end(),
            [&](const tvx::MatchmakingEvent& event) { return event.name == tvx::script::idstring(name); }));
    }

    std::unique_ptr<Gamespy> gamespy;
    std::unique_ptr<Network> network;
    PeerAddress at;
};

class HostingListingTest : public test_support::TempFolderVfsTest
{
  protected:
    // The base class is built first, so its folder exists when the service is given the path of
    // its file there.
    HostingListingTest() : service(tree.host("service.pem"))
    {
        // Deliberately small: one player key and three server keys, with no team keys, are enough
        // for listing and joining.
        tree.write("network.xml", "<network><gamespy>"
                                  "<server_keys><key name=\"hostname\" default=\"Untitled\"/>"
                                  "<key name=\"mapname\" default=\"\"/><key name=\"password\" default=\"\"/>"
                                  "</server_keys>"
                                  "<player_keys><key name=\"score\" default=\"0\"/></player_keys>"
                                  "</gamespy></network>\n");
    }

    // One frame for all engines, with both clocks advanced alike before any of them steps.
    // Deferred objects are released only after the last engine has run, and the short sleep gives
    // the service's thread time to answer.
    void step_all()
    {
        time += 0.02f;
        clock += 0.02;
        for (HostingEngine* engine : engines)
            engine->step();
        tvx::DeferredReleaseList::release_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Frame steps until `done`; the service answers on its own thread, so
    // this is bounded polling of sockets.
    bool until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            step_all();
        }
        return true;
    }

    int hosted_handle()
    {
        const std::string games = service.control("games");
        // The answer is "ok", followed by a space and the handles when there are games. Skipping
        // three characters leaves the digits, and atoi stops after the first number, so "ok 5"
        // gives 5 and a bare "ok" gives 0 for no game.
        return games.size() > 3 ? std::atoi(games.c_str() + 3) : 0;
    }

    pelm_test::MatchmakingServiceThread service;
    float time = 0.0f;
    double clock = 0.0;
    // Points to engines local to the test. A test fills it before the first call of until(), which
    // steps no engine that is missing here.
    std::vector<HostingEngine*> engines;
};

// Follows one game through the whole path: report, list, direct keys, negotiation, and at last a
// network session at the negotiated address.
TEST_F(HostingListingTest, AHostReportsAClientListsItAndJoinsThroughNatNegotiation)
{
    HostingEngine host(service, "127.0.0.21", "network.xml", time, clock);
    HostingEngine guest(service, "127.0.0.22", "network.xml", time, clock);
    engines = {&host, &guest};
    ASSERT_EQ(host.gamespy->state(), Gamespy::running);
    ASSERT_NE(host.network->socket().port(), -1);

    host.gamespy->set_server_key("hostname", "Ridge Run");
    host.gamespy->set_server_key("mapname", "north_ridge");
    host.gamespy->set_server_key("password", "swordfish");
    host.gamespy->set_num_game_players(2);
    host.gamespy->set_player_key(1, "score", "17");
    EXPECT_EQ(host.gamespy->public_address(), "");
    host.gamespy->start_reporting();
    // Both signs are needed: the service has the game, and its answer with the public address has
    // come back to the host.
    ASSERT_TRUE(until([&] { return hosted_handle() != 0 && !host.gamespy->public_address().empty(); }));
    EXPECT_EQ(host.gamespy->public_address(), tvx::UDPSocket::address_to_string(host.at));
    const int handle = hosted_handle();
    EXPECT_EQ(service.control("game_key " + std::to_string(handle) + " password"), "ok 1")
        << "the service never sees the password itself";
    // The ping is set on the service before the listing starts, so the guest's first record
    // already carries 42.
    EXPECT_EQ(service.control("game_ping " + std::to_string(handle) + " 42"), "ok");

    guest.gamespy->start_listing_games("mapname=north_ridge");
    ASSERT_TRUE(until([&] { return guest.gamespy->listing_games_progress() == 100; }));
    ASSERT_EQ(guest.gamespy->game_ids().size(), 1u);
    const int id = guest.gamespy->game_ids()[0];
    EXPECT_EQ(guest.gamespy->listed_game_name(id), "Ridge Run");
    EXPECT_EQ(guest.gamespy->game_name_to_id("Ridge Run"), id);
    EXPECT_EQ(guest.gamespy->game_key(id, "mapname"), "north_ridge");
    EXPECT_EQ(guest.gamespy->game_key(id, "password"), "1");
    EXPECT_EQ(guest.gamespy->game_ping(id), 42);
    EXPECT_TRUE(guest.has_event("game_list_changed"));
    guest.gamespy->game_update_keys(id);
    // Player values are not part of the list. They arrive some time after game_update_keys, and
    // until then the question gives an empty string.
    ASSERT_TRUE(until([&] { return !guest.gamespy->game_player_key(id, 1, "score").empty(); }));
    EXPECT_EQ(guest.gamespy->game_player_key(id, 1, "score"), "17");
    // Player 0 was not set by the host; it shows the configured default next to the 17 of player
    // 1.
    EXPECT_EQ(guest.gamespy->game_player_key(id, 0, "score"), "0");

    // Behind a NAT that lets nothing in: the guest negotiates.
    ASSERT_EQ(service.control("game_nat " + std::to_string(handle) + " 192.168.7.7:9999 indirect"), "ok");
    // The guest lists again so that its record shows the changed NAT state. The game then has a
    // new id, and the old one is no longer used.
    guest.gamespy->start_listing_games("");
    ASSERT_TRUE(until([&] { return guest.gamespy->listing_games_progress() == 100; }));
    const int behind = guest.gamespy->game_ids().at(0);
    EXPECT_GT(behind, id) << "ids are never reused";
    // Starting a negotiation takes one draw from the game's shared random
    // sequence, as scripts expect; an answered address takes none.
    plat::crt_srand(77);
    const int first_draw = plat::crt_rand();
    const int second_draw = plat::crt_rand();
    plat::crt_srand(77);
    EXPECT_EQ(guest.gamespy->game_address(behind), "") << "negotiation starts";
    EXPECT_EQ(guest.gamespy->game_address(behind), "") << "only the first call starts it";
    EXPECT_EQ(plat::crt_rand(), second_draw) << "one draw, " << first_draw << ", was taken";
    // Both sides have to finish, since each one learns the other's address from its own event.
    ASSERT_TRUE(until([&] {
        return guest.has_event("nat_negotiate_succeeded") && host.has_event("nat_negotiate_succeeded");
    }));
    EXPECT_TRUE(guest.has_event("nat_negotiate_init_ack"));
    EXPECT_TRUE(guest.has_event("nat_negotiate_connectping"));
    const std::vector<std::string> joined = guest.event("nat_negotiate_succeeded");
    EXPECT_EQ(joined,
              (std::vector<std::string>{std::to_string(behind), tvx::UDPSocket::address_to_string(host.at)}));
    const std::vector<std::string> hosted = host.event("nat_negotiate_succeeded");
    // The host has no listed game for the guest, so its id is 0, while the guest gets the id it
    // asked with.
    EXPECT_EQ(hosted, (std::vector<std::string>{"0", tvx::UDPSocket::address_to_string(guest.at)}));
    EXPECT_EQ(guest.gamespy->game_address(behind), tvx::UDPSocket::address_to_string(host.at));

    // The guest joins the host's session at the negotiated address.
    host.network->set_server();
    host.network->add_client(guest.at);
    guest.network->set_client(host.at);
    // Remembers the time at which the client was added. Only a last_heard later than this proves
    // that something arrived from the guest, as the entry itself exists from the start.
    const float added = time;
    ASSERT_TRUE(until([&] {
        const auto client = host.network->find_client(guest.at);
        // The comparison with end() has to come first, because the iterator is read right after
        // it.
        return client != host.network->clients().end() && client->last_heard > added;
    })) << "the host hears its client";
}

// Failures reach the script as events with a short name: report error 4 becomes "nat" beside the
// service's text, and negotiation failure 1 becomes "deadbeatpartner".
TEST_F(HostingListingTest, NatFailuresAndReportingErrorsArriveAsEvents)
{
    HostingEngine host(service, "127.0.0.23", "network.xml", time, clock);
    HostingEngine guest(service, "127.0.0.24", "network.xml", time, clock);
    engines = {&host, &guest};
    // Ordered before the reporting starts, so that the host's first contact already runs into it.
    // The game is hosted all the same, which the wait below checks.
    ASSERT_EQ(service.control("report_error 4 no way through"), "ok");
    host.gamespy->start_reporting();
    ASSERT_TRUE(until([&] { return host.has_event("qr_error") && hosted_handle() != 0; }));
    EXPECT_EQ(host.event("qr_error"), (std::vector<std::string>{"nat", "no way through"}));

    // Reachable from outside: the public address at once, no negotiation.
    ASSERT_EQ(service.control("game_nat " + std::to_string(hosted_handle()) + " 192.168.7.7:9999 direct"),
              "ok");
    guest.gamespy->start_listing_games("");
    ASSERT_TRUE(until([&] { return guest.gamespy->listing_games_progress() == 100; }));
    // The first call already returns an address, in contrast to the indirect case, where it
    // returns an empty string and starts a negotiation.
    EXPECT_EQ(guest.gamespy->game_address(guest.gamespy->game_ids().at(0)),
              tvx::UDPSocket::address_to_string(host.at));
    EXPECT_FALSE(guest.has_event("nat_negotiate_init_ack"));

    ASSERT_EQ(service.control("game_nat " + std::to_string(hosted_handle()) + " 192.168.7.7:9999 indirect"),
              "ok");
    ASSERT_EQ(service.control("nat_failure 1"), "ok");
    guest.gamespy->start_listing_games("");
    ASSERT_TRUE(until([&] { return guest.gamespy->listing_games_progress() == 100; }));
    const int id = guest.gamespy->game_ids().at(0);
    // Called for its effect: asking for the address of an indirect game starts the negotiation
    // that is set to fail.
    guest.gamespy->game_address(id);
    ASSERT_TRUE(until([&] { return guest.has_event("nat_negotiate_failed"); }));
    EXPECT_EQ(guest.event("nat_negotiate_failed"),
              (std::vector<std::string>{std::to_string(id), "deadbeatpartner"}));
    EXPECT_EQ(guest.gamespy->game_address(id), "") << "a failed negotiation leaves the address empty";
}

// Checks what is sent besides the games: the usage with its version text, and the country code.
TEST_F(HostingListingTest, CountryCodesAndUsesReachTheService)
{
    HostingEngine host(service, "127.0.0.27", "network.xml", time, clock);
    engines = {&host};
    // Longer than the service receives: the text arrives as its first 30 characters, up to the
    // word "long".
    host.gamespy->set_version_text("pelm 0.9.1 (built for the long road north)");
    host.gamespy->set_country_code("NO");
    host.gamespy->track_usage();
    // The country code was set before the usage was tracked, so waiting for the usage covers both.
    ASSERT_TRUE(until([&] { return service.control("usages") != "ok"; }));
    EXPECT_EQ(service.control("usages"), "ok 1811 pelm 0.9.1 (built for the long;");
    EXPECT_EQ(service.control("profile_infos"), "ok 1801 NO;");
}

// Walks two players through title, staging and group rooms in one session. The steps build on each
// other, so many waits compare counts or the last event: an earlier event of the same name is
// still in the queue.
TEST_F(HostingListingTest, RoomsShowPlayersFlagsAndReadyStatesAsTheyChange)
{
    HostingEngine host(service, "127.0.0.25", "network.xml", time, clock);
    HostingEngine guest(service, "127.0.0.26", "network.xml", time, clock);
    engines = {&host, &guest};
    using Args = std::vector<std::string>;
    EXPECT_EQ(host.gamespy->main_room(), "none");
    EXPECT_EQ(host.gamespy->room_name(), "");
    EXPECT_EQ(host.gamespy->num_players(), 0);
    host.gamespy->connect("Aldric");
    guest.gamespy->connect("Brenna");
    ASSERT_TRUE(
        until([&] { return host.has_event("connect_succeeded") && guest.has_event("connect_succeeded"); }));

    // The object asked for the group list itself when the service started.
    ASSERT_TRUE(until([&] { return guest.has_event("group_list_refreshed"); }));
    EXPECT_EQ(guest.gamespy->num_groups(), 0);
    ASSERT_EQ(service.control("group 7 Veterans of the Ridge"), "ok");
    guest.gamespy->refresh_group_list();
    guest.gamespy->refresh_group_list(); // ignored while the first runs
    // One refresh came at the start and one from the two calls above. If the second call had not
    // been ignored, a third event could follow.
    ASSERT_TRUE(until([&] { return guest.count("group_list_refreshed") >= 2; }));
    EXPECT_EQ(guest.count("group_list_refreshed"), 2u);
    ASSERT_EQ(guest.gamespy->num_groups(), 1);
    EXPECT_EQ(guest.gamespy->group_id(0), 7);
    EXPECT_EQ(guest.gamespy->group_name(0), "Veterans of the Ridge");
    // Indices outside the list, above or below it, give -1 or an empty name and no error.
    EXPECT_EQ(guest.gamespy->group_id(1), -1);
    EXPECT_EQ(guest.gamespy->group_name(-1), "");

    // The host sits in the title room and opens a staging room for its game.
    host.gamespy->join_title_room();
    ASSERT_TRUE(until([&] { return host.count("join_room_succeeded") == 1; }));
    EXPECT_EQ(host.gamespy->main_room(), "title");
    host.gamespy->set_server_key("hostname", "Ridge Run");
    host.gamespy->set_room_name("ignored"); // only a staging room is renamed
    host.gamespy->start_reporting();
    // Without a bound socket there is no port to announce the room on: the
    // service refuses the room, the script hears of it as a failed join, and
    // the title room stays the current one. The group list's answer comes
    // after anything asked before it.
    const int port = host.network->socket().port();
    host.network->socket().unbind();
    host.gamespy->create_staging_room("Unreachable", 4, "");
    // Counted before the request, so the wait ends only on an answer to this refresh. By then the
    // refusal of the room has arrived too.
    const std::size_t refreshed = host.count("group_list_refreshed");
    host.gamespy->refresh_group_list();
    ASSERT_TRUE(until([&] { return host.count("group_list_refreshed") > refreshed; }));
    EXPECT_EQ(host.event("join_room_failed"), Args{"join_failed"});
    EXPECT_EQ(hosted_handle(), 0);
    EXPECT_EQ(host.gamespy->main_room(), "title");
    EXPECT_EQ(host.count("join_room_succeeded"), 1u);
    host.network->socket().bind(port);
    ASSERT_EQ(host.network->socket().port(), port);
    host.gamespy->create_staging_room("Ridge Lobby", 4, "");
    // The title room was the first success, so the staging room is the second. The handle shows
    // that the game is now announced as well.
    ASSERT_TRUE(until([&] { return host.count("join_room_succeeded") == 2 && hosted_handle() != 0; }));
    EXPECT_EQ(host.gamespy->main_room(), "staging");
    EXPECT_EQ(host.gamespy->room_name(), "Ridge Lobby");

    // The guest finds the game in the list and joins its staging room by id.
    guest.gamespy->start_listing_games("");
    ASSERT_TRUE(until([&] { return guest.gamespy->listing_games_progress() == 100; }));
    const int id = guest.gamespy->game_ids().at(0);
    // Script numbers are floats, and the fraction is cut off, not rounded: id + 0.7 still means
    // the game id.
    guest.gamespy->join_staging_room(tvx::script::ScriptValue(static_cast<float>(id) + 0.7f), "");
    ASSERT_TRUE(
        until([&] { return guest.has_event("join_room_succeeded") && host.has_event("player_joined"); }));
    EXPECT_EQ(host.event("player_joined"), Args{"Brenna"});
    EXPECT_EQ(guest.gamespy->main_room(), "staging");
    // The player count and names come from the last enumeration, so the list has to be refreshed
    // before it is read.
    guest.gamespy->refresh_player_list();
    ASSERT_EQ(guest.gamespy->num_players(), 2);
    EXPECT_EQ(guest.gamespy->player(0), "Aldric");
    EXPECT_EQ(guest.gamespy->player(1), "Brenna");
    EXPECT_EQ(guest.gamespy->player(2), "");
    EXPECT_TRUE(guest.gamespy->is_player_host("Aldric"));
    EXPECT_FALSE(guest.gamespy->is_player_host("Brenna"));
    EXPECT_TRUE(guest.gamespy->player_flag("Brenna", tvx::script::idstring("staging")));
    EXPECT_FALSE(guest.gamespy->player_flag("Brenna", tvx::script::idstring("ready")));
    // A flag name that does not exist reads as false, like a flag that is not set.
    EXPECT_FALSE(guest.gamespy->player_flag("Aldric", tvx::script::idstring("flying")));

    // Ready states and pings as they change.
    guest.gamespy->set_ready(true);
    ASSERT_TRUE(until([&] { return host.has_event("ready_changed"); }));
    EXPECT_EQ(host.event("ready_changed"), (Args{"Brenna", "true"}));
    EXPECT_TRUE(host.gamespy->player_flag("Brenna", tvx::script::idstring("ready")));
    // One of the two players is ready, which is not enough; the next wait needs both engines to
    // see both marks.
    EXPECT_FALSE(host.gamespy->are_all_ready());
    host.gamespy->set_ready(true);
    ASSERT_TRUE(until([&] { return host.gamespy->are_all_ready() && guest.gamespy->are_all_ready(); }));
    guest.gamespy->set_ready(false);
    // The queue still holds the earlier change to "true", so only the last event can show the new
    // state.
    ASSERT_TRUE(until([&] { return host.last_event("ready_changed") == Args{"Brenna", "false"}; }));
    EXPECT_FALSE(host.gamespy->are_all_ready());
    // -1 means that no ping is known, which holds for a member not yet measured and for a name in
    // no room.
    EXPECT_EQ(host.gamespy->player_ping("Brenna"), -1);
    ASSERT_EQ(service.control("ping Brenna 33"), "ok");
    ASSERT_TRUE(until([&] { return host.gamespy->player_ping("Brenna") == 33; }));
    EXPECT_EQ(host.gamespy->player_ping("Nobody"), -1);

    // Messages, a new name and a kick.
    guest.gamespy->message_room("ready when you are");
    ASSERT_TRUE(until([&] { return host.has_event("message"); }));
    EXPECT_EQ(host.event("message"), (Args{"Brenna", "ready when you are"}));
    host.gamespy->set_room_name("Ridge Run Lobby");
    ASSERT_TRUE(until([&] { return guest.has_event("room_name_changed"); }));
    EXPECT_EQ(guest.event("room_name_changed"), Args{"Ridge Run Lobby"});
    // Were this call to start anything, the count of game_started below would be more than 1.
    guest.gamespy->start_game(); // not the host: nothing starts
    host.gamespy->start_game();
    ASSERT_TRUE(until([&] { return guest.has_event("game_started"); }));
    EXPECT_EQ(guest.count("game_started"), 1u);
    const std::string game_address = tvx::UDPSocket::address_to_string(host.at);
    const Args started = guest.event("game_started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0], game_address) << "the address is the one the service knows";
    // Only the part from the colon on is compared, as the address before it may differ from the
    // one the host is bound to.
    EXPECT_EQ(started[1].substr(started[1].find(':')), ":" + std::to_string(host.at.port()))
        << "the host's message: its address as the chat service sees it";
    EXPECT_TRUE(host.gamespy->is_playing());
    ASSERT_TRUE(
        until([&] { return guest.gamespy->player_flag("Aldric", tvx::script::idstring("playing")); }));
    // Stopping the game clears the host's playing mark for everyone, and a
    // guest that starts playing is marked for the host to see.
    host.gamespy->stop_game();
    EXPECT_FALSE(host.gamespy->is_playing());
    ASSERT_TRUE(
        until([&] { return !guest.gamespy->player_flag("Aldric", tvx::script::idstring("playing")); }));
    // The host hears of its own mark through the service too, in its own time.
    ASSERT_TRUE(
        until([&] { return !host.gamespy->player_flag("Aldric", tvx::script::idstring("playing")); }));
    guest.gamespy->start_playing();
    EXPECT_TRUE(guest.gamespy->is_playing());
    ASSERT_TRUE(until([&] { return host.gamespy->player_flag("Brenna", tvx::script::idstring("playing")); }));
    EXPECT_EQ(host.last_event("player_flags_changed"), Args{"Brenna"});
    host.gamespy->kick_player("Brenna", "too slow");
    // The guest's event names who kicked it, the host's names who left; both carry the reason.
    ASSERT_TRUE(until([&] { return guest.has_event("kicked") && host.has_event("player_left"); }));
    EXPECT_EQ(guest.event("kicked"), (Args{"Aldric", "too slow"}));
    EXPECT_EQ(guest.gamespy->main_room(), "none");
    EXPECT_EQ(host.event("player_left"), (Args{"Brenna", "too slow"}));
    // Leaving the room does not clear the enumeration; the two names stay until the list is
    // refreshed.
    EXPECT_EQ(guest.gamespy->num_players(), 2) << "the last enumeration stays";

    // Back in the title room at once, without a wait, as the host did not leave it when it opened
    // the staging room.
    host.gamespy->leave_staging_room("closing");
    EXPECT_EQ(host.gamespy->main_room(), "title");

    // Refused joins.
    ASSERT_EQ(service.control("join_result 4"), "ok");
    guest.gamespy->join_title_room();
    ASSERT_TRUE(until([&] { return guest.has_event("join_room_failed"); }));
    EXPECT_EQ(guest.event("join_room_failed"), Args{"bad_password"});
    ASSERT_EQ(service.control("join_result 10"), "ok");
    guest.gamespy->join_group_room(7);
    ASSERT_TRUE(until([&] { return guest.count("join_room_failed") == 2; }));
    EXPECT_EQ(guest.last_event("join_room_failed"), Args{""});
    // If this had sent a request, its answer would come before that of the group room. The second
    // success, after the staging room, is therefore the group's.
    guest.gamespy->join_staging_room(tvx::script::ScriptValue(9999.0f), "");
    guest.gamespy->join_group_room(7);
    ASSERT_TRUE(until([&] { return guest.count("join_room_succeeded") == 2; }));
    EXPECT_EQ(guest.gamespy->main_room(), "group") << "an unknown game asks nothing";
}

// A new nick is announced to those who share a room with the player, while the player itself gets
// only the answer to its request. The third player is in no room and serves as the silent case.
TEST_F(HostingListingTest, ANickChangeReachesTheOthersInTheRoomAndItsPlayerList)
{
    HostingEngine host(service, "127.0.0.32", "network.xml", time, clock);
    HostingEngine guest(service, "127.0.0.33", "network.xml", time, clock);
    HostingEngine loner(service, "127.0.0.34", "network.xml", time, clock);
    engines = {&host, &guest, &loner};
    using Args = std::vector<std::string>;
    host.gamespy->connect("Aldric");
    guest.gamespy->connect("Brenna");
    loner.gamespy->connect("Cadoc");
    ASSERT_TRUE(until([&] {
        return host.has_event("connect_succeeded") && guest.has_event("connect_succeeded") &&
               loner.has_event("connect_succeeded");
    }));
    host.gamespy->join_title_room();
    guest.gamespy->join_title_room();
    ASSERT_TRUE(until(
        [&] { return host.has_event("join_room_succeeded") && guest.has_event("join_room_succeeded"); }));

    // A player in no room changes nick: nobody hears of it. The guest's
    // message goes out after the change was answered, so by the time it
    // arrives any news of the change would have arrived before it.
    loner.gamespy->change_nick("Cadwal");
    ASSERT_TRUE(until([&] { return loner.has_event("change_nick_succeeded"); }));
    guest.gamespy->message_room("anyone here");
    ASSERT_TRUE(until([&] { return host.has_event("message"); }));
    EXPECT_FALSE(host.has_event("player_changed_nick"));
    EXPECT_FALSE(guest.has_event("player_changed_nick"));

    guest.gamespy->change_nick("Branwen");
    ASSERT_TRUE(until(
        [&] { return guest.has_event("change_nick_succeeded") && host.has_event("player_changed_nick"); }));
    EXPECT_EQ(host.event("player_changed_nick"), (Args{"Brenna", "Branwen"}));
    EXPECT_EQ(guest.gamespy->nick(), "Branwen");
    // The room's member list follows right behind the news.
    for (HostingEngine* engine : {&host, &guest}) {
        // The refresh is part of the condition because the enumeration is a copy. The news can
        // arrive before the member list has changed, so each try has to take a new one.
        ASSERT_TRUE(until([&] {
            engine->gamespy->refresh_player_list();
            return engine->gamespy->player(1) == "Branwen";
        }));
        ASSERT_EQ(engine->gamespy->num_players(), 2);
        EXPECT_EQ(engine->gamespy->player(0), "Aldric");
        EXPECT_EQ(engine->gamespy->player(1), "Branwen");
    }
    EXPECT_FALSE(guest.has_event("player_changed_nick"))
        << "the player who changed hears only its own answer";
    EXPECT_FALSE(loner.has_event("player_changed_nick"));
    EXPECT_EQ(host.count("player_changed_nick"), 1u);
}

// The service is told to act for a player, and the test checks who hears of it and how the text is
// split into arguments.
TEST_F(HostingListingTest, CommandMessagesPingsKeysAndModesArriveAsEvents)
{
    HostingEngine host(service, "127.0.0.27", "network.xml", time, clock);
    HostingEngine guest(service, "127.0.0.28", "network.xml", time, clock);
    HostingEngine third(service, "127.0.0.29", "network.xml", time, clock);
    engines = {&host, &guest, &third};
    using Args = std::vector<std::string>;
    host.gamespy->connect("Aldric");
    guest.gamespy->connect("Brenna");
    third.gamespy->connect("Cadoc");
    ASSERT_TRUE(until([&] {
        return host.has_event("connect_succeeded") && guest.has_event("connect_succeeded") &&
               third.has_event("connect_succeeded");
    }));
    for (HostingEngine* engine : engines)
        engine->gamespy->join_title_room();
    ASSERT_TRUE(until([&] {
        return host.has_event("join_room_succeeded") && guest.has_event("join_room_succeeded") &&
               third.has_event("join_room_succeeded");
    }));

    // Command messages in the room and to one player.
    ASSERT_EQ(service.control("utm Brenna 0 SCORE 12 3"), "ok");
    ASSERT_EQ(service.control("player_utm Aldric Brenna INVITE lobby 7"), "ok");
    ASSERT_TRUE(
        until([&] { return host.has_event("utm_message") && guest.has_event("player_utm_message"); }));
    EXPECT_EQ(host.event("utm_message"), (Args{"Brenna", "SCORE", "12 3"}));
    EXPECT_EQ(guest.event("player_utm_message"), (Args{"Aldric", "INVITE", "lobby 7"}));
    EXPECT_FALSE(third.has_event("player_utm_message"));

    // Pings: to a player, and between two others.
    ASSERT_EQ(service.control("ping Brenna 0"), "ok");
    ASSERT_EQ(service.control("cross_ping Aldric Brenna 41"), "ok");
    ASSERT_TRUE(until([&] { return host.has_event("ping") && third.has_event("cross_ping"); }));
    EXPECT_EQ(host.event("ping"), (Args{"Brenna", "0"}));
    EXPECT_EQ(third.event("cross_ping"), (Args{"Aldric", "Brenna", "41"}));
    EXPECT_FALSE(host.has_event("cross_ping")) << "the two players measured hear nothing of it";

    // Keys and the room's mode.
    ASSERT_EQ(service.control("global_key Brenna b_rank veteran"), "ok");
    ASSERT_EQ(service.control("room_key Brenna 0 b_team red"), "ok");
    // With neither key nor value given, the event still has three arguments, two of them empty, so
    // a script can read them by position.
    ASSERT_EQ(service.control("room_key Cadoc 0"), "ok");
    ASSERT_EQ(service.control("room_mode Aldric 0"), "ok");
    // The host's count of 2 covers both key changes. The guest is awaited by the mode change,
    // which was ordered last, so the key news asked for earlier has reached it too.
    ASSERT_TRUE(until([&] {
        return guest.has_event("room_mode_changed") && host.count("room_key_changed") == 2 &&
               host.has_event("global_key_changed");
    }));
    EXPECT_EQ(guest.event("global_key_changed"), (Args{"Brenna", "b_rank", "veteran"}));
    EXPECT_EQ(host.event("room_key_changed"), (Args{"Brenna", "b_team", "red"}));
    EXPECT_EQ(host.last_event("room_key_changed"), (Args{"Cadoc", "", ""}));
    // An empty list means that the event came without arguments; a missing event would give
    // "(none)".
    EXPECT_EQ(guest.event("room_mode_changed"), Args{});
    EXPECT_EQ(service.control("room_mode Aldric 2"), "error \"Aldric\" is in no room of type 2");
}

// A finished listing stays open, and the service sends it each change. After each step
// update(true) empties the queue, so the next game_list_changed can only come from the next
// change.
TEST_F(HostingListingTest, ARunningListingHearsOfGamesThatComeChangeAndLeave)
{
    HostingEngine host(service, "127.0.0.30", "network.xml", time, clock);
    HostingEngine guest(service, "127.0.0.31", "network.xml", time, clock);
    engines = {&host, &guest};
    guest.gamespy->start_listing_games("");
    ASSERT_TRUE(until([&] { return guest.gamespy->listing_games_progress() == 100; }));
    EXPECT_TRUE(guest.gamespy->game_ids().empty());
    guest.gamespy->update(true); // hands the queued events over (to no one)

    host.gamespy->set_server_key("hostname", "Late Arrival");
    host.gamespy->start_reporting();
    // No second listing is started here; the game has to come in through the running one.
    ASSERT_TRUE(until([&] { return guest.gamespy->game_ids().size() == 1; }));
    EXPECT_TRUE(guest.has_event("game_list_changed"));
    const int id = guest.gamespy->game_ids()[0];
    EXPECT_EQ(guest.gamespy->listed_game_name(id), "Late Arrival");
    guest.gamespy->update(true);

    ASSERT_EQ(service.control("game_ping " + std::to_string(hosted_handle()) + " 57"), "ok");
    ASSERT_TRUE(until([&] { return guest.gamespy->game_ping(id) == 57; }));
    EXPECT_TRUE(guest.has_event("game_list_changed"));
    // The id stays the same through a change, so a script can go on using the one it holds.
    EXPECT_EQ(guest.gamespy->game_ids(), std::vector<std::int32_t>{id}) << "an update keeps the record";
    guest.gamespy->update(true);

    host.gamespy->stop_game();
    ASSERT_TRUE(until([&] { return guest.gamespy->game_ids().empty(); }));
    EXPECT_TRUE(guest.has_event("game_list_changed"));
    // Losing its last game does not set the listing back; it stays complete and is merely empty.
    EXPECT_EQ(guest.gamespy->listing_games_progress(), 100);

    // A stopped listing hears nothing more: two round trips on the same
    // session pass any news the service would still send.
    guest.gamespy->stop_listing_games();
    ASSERT_EQ(service.control("add_games 1"), "ok 1");
    guest.gamespy->refresh_group_list();
    ASSERT_TRUE(until([&] { return guest.has_event("group_list_refreshed"); }));
    // Empties the queue so that the second wait needs a new answer. It also removes the
    // game_list_changed left from the host's departure, which would otherwise fail the last check.
    guest.gamespy->update(true);
    guest.gamespy->refresh_group_list();
    ASSERT_TRUE(until([&] { return guest.has_event("group_list_refreshed"); }));
    EXPECT_TRUE(guest.gamespy->game_ids().empty());
    EXPECT_FALSE(guest.has_event("game_list_changed"));
}

} // namespace
