// Remote procedure calls between two sessions that talk through an
// in-memory network, driven by scripts, with the session clock stepped by
// the test.
#include "network/network.h"
#include "network/rpc.h"
#include "network/support/memory_datagram_net.h"
#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/script_bound.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "script/script_vm.h"
#include "serialization/unpack_error.h"
#include "utility/deferred_release_list.h"
#include "utility/xml_document.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

namespace {

using tvx::Network;
using tvx::PeerAddress;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// A stand-in for a game unit: scripts pass it around, the wire carries its
// network id.
class RpcTestUnit : public tvx::script::ScriptBound<RpcTestUnit>
{
  public:
    // Scripts see this class through the id and name given here and the members added below.
    // RpcProbe uses a different id, and the two classes must not share one.
    static constexpr std::uint32_t script_class_id = 0x7E570001;
    static constexpr const char* script_class_name = "RpcTestUnit";
    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "id", [](RpcTestUnit& u) { return u.id; });
    }
    // The id is what travels: two different objects with the same id on the two sides stand for
    // one unit.
    explicit RpcTestUnit(int id_) : id(id_) {}
    int id;
};

// The game side of one session: units by network id, effect names by id.
class RpcTestObjects final : public tvx::RPCGameObjects
{
  public:
    // The pointers are borrowed. The tests put units from their own stack here, under the same id
    // on both sides, and an id that is missing here reads as nil.
    std::map<int, RpcTestUnit*> units;
    // An effect's wire id is its position in this list, so both sides need the same names in the
    // same order.
    std::vector<std::string> effects{"spark", "smoke"};

    // Handles units and effects itself. For the other types that reach it, an empty value is
    // written through a copy of the definition, so what the script passed does not travel. read
    // must consume exactly what is written here, or the parameters that follow in the same message
    // are read from the wrong bits.
    void write(const tvx::RPCParamDefinition& definition, tvx::BitWriter& writer, const ScriptValue& value,
               tvx::RPCValueScope& scope) override
    {
        using T = tvx::RPCParamDefinition;
        switch (definition.type) {
        case T::unit: {
            RpcTestUnit* unit = tvx::script::value_cast<RpcTestUnit*>(value);
            // A value that holds no unit is written as -1, an id the tests never register, so it
            // comes out as nil on the other side.
            tvx::RPCUnitReference{false, unit != nullptr ? unit->id : -1}.write(writer);
            // Writing and reading both leave the unit in the scope, so that later parameters
            // handled with the same scope can find it.
            scope.current_unit = value;
            break;
        }
        case T::effect: {
            const auto found = std::find(effects.begin(), effects.end(), value.to_string());
            // An unknown name is written as -1, which read turns into the empty string; "smoke" is
            // written as 1.
            tvx::RPCIndexFields::effect.write(writer,
                                              found == effects.end() ? -1 : int(found - effects.begin()));
            break;
        }
        default:
            tvx::RPCParamDefinition none = definition;
            none.write_value(writer, ScriptValue());
        }
    }
    ScriptValue read(const tvx::RPCParamDefinition& definition, tvx::BitReader& reader,
                     tvx::RPCValueScope& scope) override
    {
        using T = tvx::RPCParamDefinition;
        switch (definition.type) {
        case T::unit: {
            const tvx::RPCUnitReference reference = tvx::RPCUnitReference::read(reader);
            const auto found = units.find(reference.id);
            // The lookup is in this side's own map, so the receiver gets its own object and not
            // the sender's. An unknown id gives nil, and clears any unit left in the scope.
            scope.current_unit = found != units.end() ? ScriptValue(found->second) : ScriptValue();
            return scope.current_unit;
        }
        case T::effect: {
            const int id = tvx::RPCIndexFields::effect.read(reader);
            // Both ends are checked because the id comes off the wire: with two effects, 0 and 1
            // give a name, while -1 or 2 gives the empty string.
            return ScriptValue(id >= 0 && id < int(effects.size()) ? effects[std::size_t(id)]
                                                                   : std::string());
        }
        default:
            return definition.read_value(reader);
        }
    }
};

// Both sides load this same text. A message is known on the wire by its position, counted from 0:
// "everything" is 0 and "words" is 5. ReceivedRPCPacketsAreCheckedBeforeUse writes those numbers
// as raw bytes, so a message inserted before "words" means changing that test too. The parameters
// of "everything" must also keep step with the argument lists in the script below.
const char* const rpc_test_config = R"(<network><rpc>
  <message name="everything" delivery="reliable">
    <param name="b" type="bool"/>
    <param name="i" type="int" min="-10" max="10"/>
    <param name="f" type="float" min="0" max="10" step="0.5"/>
    <param name="raw" type="float" step="0"/>
    <param name="v" type="vector3" min="-100" max="100" step="0.25"/>
    <param name="r" type="rotation"/>
    <param name="s" type="string"/>
    <param name="ls" type="longstring"/>
    <param name="uv" type="unit_vector" bits="21"/>
    <param name="u" type="unit"/>
    <param name="o" type="object3d"/>
    <param name="a" type="animation_state"/>
    <param name="body" type="body"/>
    <param name="e" type="effect"/>
    <param name="pe" type="physic_effect"/>
    <param name="score" type="statsblock"/>
  </message>
  <message name="count" delivery="reliable"><param name="n" type="int"/></message>
  <message name="blip" delivery="unreliable"><param name="n" type="int"/></message>
  <message name="ask" check="client_to_server"><param name="n" type="int"/></message>
  <message name="boom" delivery="reliable"/>
  <message name="words" delivery="reliable"><param name="s" type="longstring"/></message>
  <message name="to_lobby" receiver="lobby"><param name="n" type="int"/></message>
  <statsblock name="score"><var name="points" type="int"/><var name="label" type="string"/></statsblock>
</rpc></network>)";

// The receivers hand what arrives to the probe; "boom" fails inside the
// receiver.
const char* const rpc_test_script = R"(import Network, Probe;
object receiver;
class Receiver {
  everything(b, i, f, raw, v, r, s, ls, uv, u, o, a, body, e, pe, score, sender) {
    Probe.record('everything', b, i, f, raw, v, r, s, ls, uv, u, o, a, body, e, pe, score, sender);
  }
  count(n, sender) { Probe.record('count', n, sender); }
  blip(n, sender) { Probe.record('blip', n, sender); }
  ask(n, sender) { Probe.record('ask', n, sender); }
  boom(sender) { return sender.no_such_member(); }
  words(s, sender) { Probe.record('words', s, sender); }
}
class Lobby { to_lobby(n, sender) { Probe.record('lobby', n, sender); } }
listen(port) { receiver := Receiver(); Network.bind(port, receiver); }
lobby() { Network.set_receiver('lobby', Lobby()); }
send_everything(peers, unit, score, v, r, uv) {
  object none;
  peers.everything(true, 3.9, 7.3, 0.1234567, v, r, 'hello', 'a longer text', uv, unit, none, 'walk', none, 'smoke',
                   'kick', score);
}
send(peers, name, n) {
  if (name = 'count') { peers.count(n); }
  if (name = 'blip') { peers.blip(n); }
  if (name = 'ask') { peers.ask(n); }
  if (name = 'boom') { peers.boom(); }
  if (name = 'to_lobby') { peers.to_lobby(n); }
  if (name = 'words') { peers.words(n); }
}
send_short(peers) { peers.count(); }
send_long(peers) { peers.count(1, 2); }
)";

// Collects what the script receivers pass on, so that a test can look at the values after the
// script has finished. Each Side has its own probe, which shows on which side a call arrived.
class RpcProbe : public tvx::script::ScriptBound<RpcProbe>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x7E570002;
    static constexpr const char* script_class_name = "RpcProbe";
    static void register_members(tvx::script::MemberTable& table)
    {
        // The lambda takes the whole argument list as one vector, so a single member serves
        // messages of different lengths: "count" records three values and "everything" eighteen.
        tvx::script::add_member(table, "record", [](RpcProbe& probe, const ScriptValueVector& arguments) {
            probe.calls.push_back(arguments);
        });
    }
    // One entry per recorded call, in order of arrival: the message name first, then its
    // parameters, and the sender last.
    std::vector<ScriptValueVector> calls;

    // Gives each call as its name and first parameter, a short form to compare whole sequences
    // with. With more than two values the second is a parameter, so 'count', 5, sender becomes
    // "count 5". With two values the second is the sender, and the name stands alone.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& call : calls)
            out.push_back(call.front().to_string() + (call.size() > 2 ? " " + call[1].to_string() : ""));
        return out;
    }
};

// The result is a reference to the peer set the value carries, so use it within the same
// expression or keep the value in a variable meanwhile.
const tvx::RPCCaller& rpc_caller_of(const ScriptValue& value)
{
    return tvx::script::value_cast<const tvx::RPCCaller&>(value);
}

// The compiled script, which SetUp replaces for each test. It is kept outside the fixture because
// ScriptVM::run is given just a pointer and a size; here the bytes outlive each Side and its VM.
std::vector<std::uint8_t> rpc_program;

// Holds two complete sessions, server and client, in one process. They share the clock and the
// in-memory wire, and nothing moves between them until step is called. The names give the intended
// roles, but neither side has a role until join or the test itself sets one.
class RpcSessionTest : public ::testing::Test
{
  protected:
    // The network, its callbacks and the VM keep pointers to members of this struct, so a Side
    // must not be moved once set up. Members are destroyed in reverse order, which would take the
    // probe before the VM that reaches it through globals; the VM therefore has to be reset by
    // hand first.
    struct Side
    {
        std::unique_ptr<Network> network;
        RpcTestObjects objects;
        tvx::script::CombinedLibrary globals;
        std::unique_ptr<tvx::script::ScriptVM> vm;
        std::vector<std::string> debug;
        RpcProbe probe;

        // Calls a top-level function of the test script by name. An error raised in the script
        // comes out as a C++ exception, which the tests of refused calls rely on.
        ScriptValue call(const char* function, ScriptValueVector args = {})
        {
            return vm->call_function(idstring(function), args);
        }
    };

    void SetUp() override
    {
        // The script is compiled once per test and both VMs run the same bytes.
        const auto compiled = tvx::script::test::compile(rpc_test_script, "rpc_test.tsf");
        ASSERT_TRUE(compiled.ok) << compiled.errors;
        rpc_program = compiled.code;
        tvx::XMLDocument templates_xml;
        // The block and variable names must match the statsblock in the rpc config, since the
        // values are looked up by name on arrival. The types differ, number here and int there,
        // and the 7 used by the test is whole, so it fits both.
        ASSERT_TRUE(templates_xml.parse_memory(
            "<blocks><block name='score'><var name='points' type='number'/><var name='label' type='string'/>"
            "</block></blocks>"));
        templates_ = std::make_unique<tvx::StatsBlockTemplateManager>(nullptr, "");
        templates_->read_templates(templates_xml, "test");
        make_side(server, {127, 0, 0, 2}, 4000);
        make_side(client, {127, 0, 0, 3}, 4001);
    }
    // Takes things down in order of use: the VMs first, since their globals point to the networks,
    // then the networks, then whatever both left on the deferred release list. The templates go
    // last because stats blocks are made from them.
    void TearDown() override
    {
        for (Side* side : {&server, &client}) {
            side->vm.reset();
            side->network.reset();
        }
        tvx::DeferredReleaseList::release_all();
        templates_.reset();
    }

    // Builds one session in the order it needs: the bind address, the callbacks and the message
    // definitions are all in place before "listen" binds the port, so the first packet to arrive
    // can already be decoded.
    void make_side(Side& side, std::array<std::uint8_t, 4> octets, int port)
    {
        side.network = std::make_unique<Network>(
            [this] { return now_; }, [this] { return std::make_unique<MemoryDatagramEndpoint>(wire_); });
        // Has to come before the bind in "listen". The wire files its inboxes under address and
        // port, and the other side sees this address as the sender.
        side.network->socket().set_bind_address(octets);
        // The lines are kept so that a test can search them for a reported error, or print them
        // when a call does not arrive.
        side.network->set_debug_output([&side](const std::string& line) { side.debug.push_back(line); });
        // A fixed text in place of a real stack, so that the error test can recognise it in the
        // debug output.
        side.network->set_script_stack([] { return std::string("script stack: Receiver.boom"); });
        side.network->set_rpc_objects(&side.objects);
        // Given as a callback that looks at templates_ when asked, so the network holds no pointer
        // of its own from here.
        side.network->set_statsblock_templates([this] { return templates_.get(); });
        tvx::XMLDocument config;
        ASSERT_TRUE(config.parse_memory(rpc_test_config));
        for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
            if (element->name_text() == "rpc")
                side.network->rpc_definitions().load(*element);
        // The library names have to match the script's "import Network, Probe".
        side.globals.add_library("Network", side.network.get());
        side.globals.add_library("Probe", &side.probe);
        side.vm = std::make_unique<tvx::script::ScriptVM>(&side.globals);
        // Running the program is what makes its functions callable, so it comes before the first
        // call.
        side.vm->run(rpc_program.data(), rpc_program.size());
        // Creates the script's Receiver and binds the port with it, which on the memory wire also
        // creates the inbox.
        side.call("listen", {ScriptValue(port)});
    }

    // Server at 127.0.0.2:4000, client at 127.0.0.3:4001, joined.
    void join()
    {
        // Each set is named after the peer it holds: server_set is made by the client and points
        // to the server, client_set the other way round. The two calls also use the two ways of
        // giving a port, inside the text and as a second argument.
        const ScriptValue server_set = client.network->handshake({ScriptValue("127.0.0.2:4000")});
        const ScriptValue client_set =
            server.network->handshake({ScriptValue("127.0.0.3"), ScriptValue(4001)});
        server.network->set_server();
        server.network->add_client(rpc_caller_of(client_set).addresses().front());
        client.network->set_client(rpc_caller_of(server_set).addresses().front());
    }

    // Advances the shared clock by a sixtieth of a second per frame and updates both sides. The
    // server goes first, so what the client sends during its update is seen by the server in the
    // next frame at the earliest. Tests therefore allow several frames for a call to arrive.
    void step(int frames = 1)
    {
        for (int i = 0; i < frames; ++i) {
            now_ += 1.0f / 60.0f;
            server.network->update();
            client.network->update();
            tvx::DeferredReleaseList::release_all();
        }
    }

    // Reads a member of the network and calls it without arguments, just as a script would with
    // Network.server() or Network.clients().
    ScriptValue peers_of(Side& side, const char* member)
    {
        return ScriptValue(side.network.get()).member(idstring(member)).invoke({});
    }

    // Both networks read this through their clock callback. It moves only when a test moves it, so
    // resends and timeouts do not depend on the speed of the machine.
    float now_ = 10.0f;
    // Declared before the sides, so it is destroyed after them: their endpoints hold a reference
    // to it.
    MemoryDatagramNet wire_;
    std::unique_ptr<tvx::StatsBlockTemplateManager> templates_;
    Side server;
    Side client;
};

} // namespace

TEST_F(RpcSessionTest, AScriptCallReachesTheOtherSideWithEveryParameterType)
{
    join();
    // Two separate objects with one id. The client sends its own and the server must receive the
    // other, which shows that the id travelled and not the pointer.
    RpcTestUnit server_unit(42), client_unit(42);
    server.objects.units[42] = &server_unit;
    client.objects.units[42] = &client_unit;
    tvx::StatsBlock score(templates_->find_template(idstring("score")));
    score.set_value(score.find_value(idstring("points")), ScriptValue(7));
    score.set_value(score.find_value(idstring("label")), ScriptValue("gold"));

    client.call("send_everything", {peers_of(client, "server"), ScriptValue(&client_unit),
                                    ScriptValue(&score), ScriptValue(tvx::Vector3{1.25f, -2.5f, 99.75f}),
                                    ScriptValue(tvx::GQuat{}), ScriptValue(tvx::Vector3{0.0f, 0.0f, 2.0f})});
    // Stops at the frame in which the call arrives, and gives up after 30 frames, half a second of
    // session time.
    for (int i = 0; i < 30 && server.probe.calls.empty(); ++i)
        step();
    ASSERT_EQ(server.probe.calls.size(), 1u) << testing::PrintToString(server.debug);
    const ScriptValueVector& got = server.probe.calls[0];
    // The name, sixteen parameters and the sender, so parameter number n of the config, counted
    // from 1, is at got[n].
    ASSERT_EQ(got.size(), 18u);
    EXPECT_TRUE(got[1].to_boolean());
    EXPECT_EQ(got[2].to_number(), 3.0f);       // truncated toward zero
    // The script sends 7.3, which is 14.6 steps of 0.5; the nearest whole step is 15, which gives
    // 7.5.
    EXPECT_EQ(got[3].to_number(), 7.5f);       // on the half-step grid
    EXPECT_EQ(got[4].to_number(), 0.1234567f); // raw float, exact
    const tvx::Vector3 v = tvx::script::ClassVector3::cast(got[5]);
    // The three components are multiples of the 0.25 step within the range -100 to 100, so they
    // come through the grid unchanged and can be compared exactly.
    EXPECT_EQ(v.x, 1.25f);
    EXPECT_EQ(v.y, -2.5f);
    EXPECT_EQ(v.z, 99.75f);
    const tvx::GQuat r = tvx::script::ClassQuaternion::cast(got[6]);
    EXPECT_NEAR(r.w, 1.0f, 1e-3f);
    EXPECT_EQ(got[7].to_string(), "hello");
    EXPECT_EQ(got[8].to_string(), "a longer text");
    const tvx::Vector3 uv = tvx::script::ClassVector3::cast(got[9]);
    // The vector sent was (0, 0, 2): a unit vector keeps the direction and drops the length. The
    // packing is not exact, hence the tolerance.
    EXPECT_NEAR(uv.z, 1.0f, 1e-3f);
    EXPECT_EQ(tvx::script::value_cast<RpcTestUnit*>(got[10]), &server_unit);
    EXPECT_TRUE(got[11].is_void());     // object3d nil
    EXPECT_EQ(got[13].to_string(), ""); // an unknown state arrives as the empty name
    EXPECT_TRUE(got[13].is_void() || got[13].to_string().empty());
    EXPECT_EQ(got[14].to_string(), "smoke");
    // The script passed 'kick', but RpcTestObjects has no case for physic_effect and writes an
    // empty value.
    EXPECT_EQ(got[15].to_string(), "");
    auto* block = tvx::script::value_cast<tvx::StatsBlock*>(got[16]);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->get_number_by_name(idstring("points")), 7.0f);
    EXPECT_EQ(block->get_string_by_name(idstring("label")), "gold");
    const tvx::RPCCaller& sender = rpc_caller_of(got[17]);
    ASSERT_EQ(sender.addresses().size(), 1u);
    // The sender is the address the client is bound to, which is also where an answer has to go.
    EXPECT_EQ(tvx::UDPSocket::address_to_string(sender.addresses()[0]), "127.0.0.3:4001");
}

TEST_F(RpcSessionTest, ACallToThisMachineArrivesBeforeTheCallReturnsWithItsValuesAsTheyAre)
{
    // There is no join and no step here, so the call can only have arrived within this line. The
    // parameter n is an int, and over the wire 3.9 would become 3; staying on this machine it is
    // never packed and keeps its fraction.
    client.call("send", {peers_of(client, "self"), ScriptValue("count"), ScriptValue(3.9f)});
    ASSERT_EQ(client.probe.calls.size(), 1u);
    EXPECT_EQ(client.probe.calls[0][1].to_number(), 3.9f);
}

TEST_F(RpcSessionTest, AReceiverErrorIsReportedWithTheScriptStackAndLaterCallsStillArrive)
{
    join();
    const ScriptValue to_server = peers_of(client, "server");
    // The receiver of "boom" asks the sender for a member it does not have, so the error arises on
    // the server while it handles the packet, not in the client's script.
    client.call("send", {to_server, ScriptValue("boom"), ScriptValue(0)});
    client.call("send", {to_server, ScriptValue("count"), ScriptValue(5)});
    step(20);
    // "boom" fails before anything is recorded, so the list holds just the call that came after
    // it.
    EXPECT_EQ(server.probe.names(), std::vector<std::string>{"count 5"});
    bool reported = false;
    for (const std::string& line : server.debug)
        if (line.find("boom") != std::string::npos &&
            line.find("script stack: Receiver.boom") != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported) << testing::PrintToString(server.debug);
}

TEST_F(RpcSessionTest, ReliableCallsWaitForAReceiverAndUnreliableOnesAreDropped)
{
    join();
    // Takes away the receiver that "listen" installed. The port stays bound, so the packets still
    // arrive but find nobody to take them.
    server.network->set_receiver(idstring(), ScriptValue());
    const ScriptValue to_server = peers_of(client, "server");
    client.call("send", {to_server, ScriptValue("count"), ScriptValue(1)});
    client.call("send", {to_server, ScriptValue("blip"), ScriptValue(2)});
    client.call("send", {to_server, ScriptValue("count"), ScriptValue(3)});
    step(20);
    EXPECT_TRUE(server.probe.calls.empty());
    // Installs a new Receiver. A single step is then enough, because the two reliable calls have
    // been waiting on the server; they come out in the order sent, and the "blip" between them is
    // gone.
    server.call("listen", {ScriptValue(4000)});
    step();
    EXPECT_EQ(server.probe.names(), (std::vector<std::string>{"count 1", "count 3"}));
}

TEST_F(RpcSessionTest, DirectionChecksAndNamedReceivers)
{
    join();
    // Registers the Lobby object on the server alone. "to_lobby" names it in its receiver
    // attribute, so that call goes there and not to the Receiver.
    server.call("lobby");
    // Server to client: a client_to_server call is refused there.
    server.call("send", {peers_of(server, "clients"), ScriptValue("ask"), ScriptValue(1)});
    // This machine always passes.
    client.call("send", {peers_of(client, "self"), ScriptValue("ask"), ScriptValue(2)});
    client.call("send", {peers_of(client, "server"), ScriptValue("ask"), ScriptValue(3)});
    client.call("send", {peers_of(client, "server"), ScriptValue("to_lobby"), ScriptValue(4)});
    step(20);
    // "ask 1" came from the server and is missing, while "ask 2", sent by the client to itself,
    // passes the check.
    EXPECT_EQ(client.probe.names(), std::vector<std::string>{"ask 2"});
    EXPECT_EQ(server.probe.names(), (std::vector<std::string>{"ask 3", "lobby 4"}));
}

TEST_F(RpcSessionTest, CallsThatCannotBeSentFailInTheCallingScript)
{
    join();
    const ScriptValue to_server = peers_of(client, "server");
    // Too few arguments, too many, text where a number is due and a text that is too long: each
    // must throw out of the calling script before anything is sent.
    EXPECT_THROW(client.call("send_short", {to_server}), std::exception);
    EXPECT_THROW(client.call("send_long", {to_server}), std::exception);
    EXPECT_THROW(client.call("send", {to_server, ScriptValue("count"), ScriptValue("text")}), std::exception);
    EXPECT_THROW(client.call("send", {to_server, ScriptValue("words"), ScriptValue(std::string(3000, 'x'))}),
                 std::exception);
    // The session goes on.
    client.call("send", {to_server, ScriptValue("words"), ScriptValue(std::string(1000, 'y'))});
    step(20);
    // One call and no more: the four refused ones left nothing behind that could reach the server.
    ASSERT_EQ(server.probe.calls.size(), 1u);
    EXPECT_EQ(server.probe.calls[0][1].to_string(), std::string(1000, 'y'));
}

TEST_F(RpcSessionTest, ReceivedRPCPacketsAreCheckedBeforeUse)
{
    struct Case
    {
        std::vector<std::uint8_t> bytes;
        bool index_error;
    };
    // Each row is the content of a packet from the message index on, so its first byte chooses the
    // message by its position in the config.
    const Case cases[] = {
        {{200}, true},            // no such message
        {{}, false},              // no index byte
        {{0, 0xFF}, false},       // "everything" cut short
        {{5}, false},             // "words" without its length
        {{5, 10, 0, 'a'}, false}, // a length past the bytes is cut to them: not an error
    };
    for (const Case& c : cases) {
        // The 5 selects the kind of packet and has nothing to do with the message index 5 in the
        // rows. A new packet for each row keeps a failed read from affecting the next one.
        tvx::Held<tvx::Packet> packet(server.network->make_packet(5));
        ASSERT_TRUE(packet);
        tvx::ByteCursor cursor(c.bytes.data(), c.bytes.size());
        if (c.index_error) {
            // An index without a message is a PacketError, whereas running out of bytes is an
            // UnpackError, so the two causes can be told apart.
            EXPECT_THROW(packet->read(cursor), tvx::PacketError);
        } else if (c.bytes.size() == 4) {
            // The row that must succeed is recognised by its four bytes. Another row of that
            // length would also be expected not to throw.
            EXPECT_NO_THROW(packet->read(cursor));
        } else {
            EXPECT_THROW(packet->read(cursor), tvx::UnpackError) << testing::PrintToString(c.bytes);
        }
    }
}

TEST_F(RpcSessionTest, PeerSetsOfTheRoles)
{
    Network& n = *server.network;
    const auto text_of = [this](const char* member) {
        return rpc_caller_of(peers_of(server, member)).to_string();
    };
    EXPECT_EQ(text_of("all"), "127.0.0.1:0");
    EXPECT_EQ(text_of("server"), "");
    // A port given as a second argument wins over the one in the text: 9 replaces 7.
    const ScriptValue a = n.handshake({ScriptValue("127.0.0.9:7"), ScriptValue(9)});
    EXPECT_EQ(rpc_caller_of(a).to_string(), "127.0.0.9:9");
    EXPECT_EQ(rpc_caller_of(n.handshake({ScriptValue("127.0.0.9: +9")})).to_string(), "127.0.0.9:9");
    EXPECT_EQ(rpc_caller_of(n.handshake({ScriptValue("127.0.0.9")})).to_string(), "127.0.0.9:0");
    EXPECT_THROW(n.handshake({ScriptValue(3)}), tvx::script::TSError);

    const ScriptValue self(&n);
    self.member(idstring("set_server")).invoke({});
    self.member(idstring("add_client")).invoke({a});
    // Adding the same client again is not filtered out, so it is listed twice; remove_client below
    // then takes away one of the two entries. The zero fake clients add nothing.
    self.member(idstring("add_client")).invoke({a});
    self.member(idstring("add_fake_clients")).invoke({ScriptValue(0), ScriptValue(false)});
    EXPECT_EQ(text_of("clients"), "127.0.0.9:9, 127.0.0.9:9");
    self.member(idstring("remove_client")).invoke({a});
    EXPECT_EQ(text_of("all"), "127.0.0.9:9, 127.0.0.1:0");
    // Excepting nil excepts nobody.
    EXPECT_EQ(rpc_caller_of(self.member(idstring("clients_except")).invoke({ScriptValue()})).to_string(),
              "127.0.0.9:9");
    EXPECT_TRUE(rpc_caller_of(peers_of(server, "clients")).num_peers() == 1);
    EXPECT_TRUE(ScriptValue(&n)
                    .member(idstring("all_except"))
                    .invoke({a})
                    .member(idstring("to_string"))
                    .invoke({})
                    .to_string() == "127.0.0.1:0");
    EXPECT_THROW(self.member(idstring("set_client")).invoke({ScriptValue()}), tvx::script::TSError);
    EXPECT_THROW(self.member(idstring("set_client")).invoke({ScriptValue(3)}), tvx::script::TSError);
    // Index members answer nil, "" and 0 out of range.
    const ScriptValue clients_value = peers_of(server, "clients");
    // clients_value keeps the peer set alive while this reference is used. The set holds one
    // client, so index 1 is already one past the end.
    auto& clients = const_cast<tvx::RPCCaller&>(rpc_caller_of(clients_value));
    EXPECT_EQ(clients.peer_at_index(1), nullptr);
    EXPECT_EQ(clients.ip_at_index(-1), "");
    EXPECT_EQ(clients.ping_at_index(5), 0);
}

// The port after the colon is read as the C library reads a decimal number
// into an int; the address keeps its low sixteen bits. Numbers too long for
// any integer are held at the end of the range, not wrapped.
TEST_F(RpcSessionTest, HandshakePortsAreReadAsTheCLibraryReadsThem)
{
    struct Case
    {
        std::string port;
        const char* address;
    };
    // Keeping the low sixteen bits turns -1 into 65535 and 65545 into 9, since 65545 is 65536 + 9.
    // The largest long ends in sixteen one bits and gives 65535, while the smallest ends in
    // sixteen zero bits and gives 0. Reading stops at the first character that is not a digit, so
    // "12ab" is 12.
    const Case cases[] = {
        {" +9", "127.0.0.9:9"},
        {"12ab", "127.0.0.9:12"},
        {"ab", "127.0.0.9:0"},
        {"-1", "127.0.0.9:65535"},
        {"65545", "127.0.0.9:9"},
        {"4294967305", "127.0.0.9:9"},          // 2^32 + 9
        {"1099511627785", "127.0.0.9:9"},       // 2^40 + 9
        {std::string(30, '9'), "127.0.0.9:65535"}, // held at the largest long
        {"-" + std::string(30, '9'), "127.0.0.9:0"},
        {std::string(5000, '7'), "127.0.0.9:65535"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rpc_caller_of(server.network->handshake({ScriptValue("127.0.0.9:" + c.port)})).to_string(),
                  c.address)
            << c.port.substr(0, 40);
}

// Peer sets order by their number of addresses, then address by address:
// two sets of the same peers are one key.
TEST_F(RpcSessionTest, PeerSetsOrderByTheirAddresses)
{
    Network& n = *server.network;
    const ScriptValue self_a = peers_of(server, "self");
    const ScriptValue self_b = peers_of(server, "self");
    const ScriptValue low = n.handshake({ScriptValue("127.0.0.9:9")});
    const ScriptValue high = n.handshake({ScriptValue("127.0.0.9:10")});
    const ScriptValue high_again = n.handshake({ScriptValue("127.0.0.9"), ScriptValue(10)});
    // Taken before the client is added and expected to stay empty afterwards: a peer set is a
    // snapshot, not a live view of the clients.
    const ScriptValue none = peers_of(server, "clients");
    ScriptValue(&n).member(idstring("set_server")).invoke({});
    ScriptValue(&n).member(idstring("add_client")).invoke({low});
    const ScriptValue two = peers_of(server, "all");
    ASSERT_EQ(rpc_caller_of(two).num_peers(), 2);

    struct Case
    {
        const char* what;
        ScriptValue a, b;
        bool a_less, b_less;
    };
    // Ports compare as numbers, as text "10" would come before "9". In the last row the
    // two-address set starts with port 9, lower than the single address with port 10, so it sorts
    // last because of its size alone.
    const Case cases[] = {
        {"same loopback set", self_a, self_b, false, false},
        {"same address, made two ways", high, high_again, false, false},
        {"port 9 before port 10", low, high, true, false},
        {"empty before one address", none, low, true, false},
        {"one address before two", high, two, true, false},
    };
    for (const Case& c : cases) {
        // Asking in both directions is what shows equality: equal sets are less than each other in
        // neither direction.
        EXPECT_EQ(c.a.less(c.b), c.a_less) << c.what;
        EXPECT_EQ(c.b.less(c.a), c.b_less) << c.what;
    }
    std::map<ScriptValue, int> keyed;
    keyed[self_a] = 1;
    // Finds the entry made through self_a and raises it from 1 to 2. Were the two sets different
    // keys, the map would hold three entries.
    keyed[self_b] += 1;
    keyed[high] = 5;
    EXPECT_EQ(keyed.size(), 2u);
    EXPECT_EQ(keyed[self_a], 2);
    EXPECT_EQ(keyed.count(high_again), 1u);
}

TEST_F(RpcSessionTest, AServerReachesACopyThatIsNotYetItsClient)
{
    // As the demo joins: the guest greets, the host takes it as a client and
    // answers with a reliable call before the guest has a role.
    server.network->set_server();
    const ScriptValue guest = server.network->handshake({ScriptValue("127.0.0.3:4001")});
    server.network->add_client(rpc_caller_of(guest).addresses().front());
    // The client never calls set_client here, so the call must be accepted from a sender it has no
    // role towards.
    server.call("send", {guest, ScriptValue("count"), ScriptValue(8)});
    step(30);
    EXPECT_EQ(client.probe.names(), std::vector<std::string>{"count 8"});
}

TEST_F(RpcSessionTest, SessionsOnRealLoopbackSocketsTalk)
{
    // Two further sessions over the machine's own UDP sockets, each on its
    // own loopback address, as two copies of the game run side by side.
    Side host, guest;
    const auto open = [this](Side& side, std::array<std::uint8_t, 4> octets) {
        // Without the second argument the network opens its own sockets in place of memory
        // endpoints. No game objects or stats templates are set, since the two messages sent here
        // carry plain ints.
        side.network = std::make_unique<Network>([this] { return now_; });
        side.network->socket().set_bind_address(octets);
        tvx::XMLDocument config;
        ASSERT_TRUE(config.parse_memory(rpc_test_config));
        for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
            if (element->name_text() == "rpc")
                side.network->rpc_definitions().load(*element);
        side.globals.add_library("Network", side.network.get());
        side.globals.add_library("Probe", &side.probe);
        side.vm = std::make_unique<tvx::script::ScriptVM>(&side.globals);
        side.vm->run(rpc_program.data(), rpc_program.size());
    };
    open(host, {127, 0, 0, 2});
    open(guest, {127, 0, 0, 3});
    int port = 0;
    // Tries even ports from 47300 to 47398 until one is free on both addresses. A failed bind
    // shows as a text in bind_error, not as an exception, so both are looked at after each try.
    // The last pair of binds stays in use.
    for (int candidate = 47300; candidate < 47400 && port == 0; candidate += 2) {
        host.call("listen", {ScriptValue(candidate)});
        guest.call("listen", {ScriptValue(candidate)});
        if (host.network->socket().bind_error().empty() && guest.network->socket().bind_error().empty())
            port = candidate;
    }
    ASSERT_NE(port, 0) << "no free port";
    host.network->set_server();
    const ScriptValue to_guest = host.network->handshake({ScriptValue("127.0.0.3"), ScriptValue(port)});
    host.network->add_client(rpc_caller_of(to_guest).addresses().front());
    host.call("send", {to_guest, ScriptValue("count"), ScriptValue(8)});
    const ScriptValue to_host = guest.network->handshake({ScriptValue("127.0.0.2"), ScriptValue(port)});
    guest.call("send", {to_host, ScriptValue("blip"), ScriptValue(9)});
    // Stops when both sides have received something, or after 200 rounds. The clock is stepped
    // without waiting, so the sessions see over three seconds pass in far less real time.
    for (int i = 0; i < 200 && (guest.probe.calls.empty() || host.probe.calls.empty()); ++i) {
        now_ += 1.0f / 60.0f;
        host.network->update();
        guest.network->update();
        tvx::DeferredReleaseList::release_all();
    }
    EXPECT_EQ(guest.probe.names(), std::vector<std::string>{"count 8"});
    EXPECT_EQ(host.probe.names(), std::vector<std::string>{"blip 9"});
    host.vm.reset();
    guest.vm.reset();
}
