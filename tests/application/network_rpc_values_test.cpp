// Remote-call values that name things of the running game, between two
// sessions that share the application's World: the server spawns a unit
// with a scene model, a state machine and the World's effects, the client
// gets its own copy, and a scene object, an animation state, an effect and
// a physics effect sent by the server arrive naming the same thing on the
// client's copy. What the receiver cannot find arrives as nil or the empty
// name. The sessions talk through an in-memory network on a stepped clock.
#include "application/application.h"
#include "application/support/test_application.h"
#include "network/network.h"
#include "network/rpc.h"
#include "network/units/network_units.h"
#include "render/model_builder.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "script/member_factory.h"
#include "script/script_bound.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/deferred_release_list.h"
#include "utility/xml_document.h"
#include "world/units/unit.h"
#include "world/world.h"
#include "network/support/memory_datagram_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>

namespace {

using tvx::PeerAddress;
using tvx::Unit;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// A quad skinned to two bones: the model file's objects are "chest_root",
// "lid", "latch" and the model "chest".
std::string chest_model_file()
{
    tvx::ModelDescription d;
    d.name = "chest";
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"paint"};
    // Each bone gives its name, the index of its parent in this list (-1 for none) and a position,
    // so "latch" hangs from "lid". The tests look both up by name later. "chest_root" is not given
    // here: build_model adds it.
    d.bones = {{"lid", -1, {0, 0, 1}}, {"latch", 0, {0, 1, 1}}};
    // One entry per vertex, so the count of 4 must follow the size of `positions`. With weights 1,
    // 0, 0, 0 each vertex follows bone 0, "lid", entirely.
    d.bone_indices.assign(4, {0, 0, 0, 0});
    d.bone_weights.assign(4, {1.0f, 0.0f, 0.0f, 0.0f});
    tvx::BuiltModel model = tvx::build_model(d);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    // The archive holds binary data that may contain zero bytes, so the string takes an explicit
    // size. It copies the bytes before `out` goes out of scope.
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// The client's receiver of the "mark" message.
class MarkReceiver : public tvx::script::ScriptBound<MarkReceiver>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x7E570031;
    static constexpr const char* script_class_name = "MarkReceiver";
    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "mark",
                                [](MarkReceiver& receiver, const tvx::script::ScriptValueVector& arguments) {
                                    // Keeps a copy of the whole argument list per call, so the
                                    // test can check both how often the message arrived and what
                                    // it carried after the call has returned.
                                    receiver.calls.push_back(arguments);
                                });
    }
    std::vector<tvx::script::ScriptValueVector> calls;
};

// The order matters: the unit comes before the object and the state, which are found through it,
// and the position of each parameter is the index (0 to 4) the tests use for its value. Messages
// are numbered from 0, so "mark" is message 0.
const char* const values_config = R"(<network><rpc><message name="mark">
  <param name="u" type="unit"/><param name="o" type="object3d"/><param name="a" type="animation_state"/>
  <param name="e" type="effect"/><param name="pe" type="physic_effect"/>
</message></rpc></network>)";

// Runs a server and a client session in one process over one World. Frames are stepped by hand, so
// nothing depends on real time. The same RPC definitions are loaded into both sessions, because
// the bytes carry no names or types that would let the reader recover from a different layout.
class NetworkRpcValues : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("network_rpc_values");
        write_standard_files("init() { }\n", 640, 480,
                             "<animations state_machine=\"/data/anims/machines.xml\"/>"
                             "<effects base=\"/data/effects/\"/>");
        // Three states in file order: shut is 0, open is 1, rattle is 2. Index 3 is therefore the
        // first that names nothing, and the index test relies on this count.
        write("data/anims/machines.xml", "<state_machines><state_machine name=\"chest\">"
                                         "<state name=\"shut\" type=\"empty\"/>"
                                         "<state name=\"open\" type=\"empty\"/>"
                                         "<state name=\"rattle\" type=\"emptyloop\"/>"
                                         "<default state=\"shut\"/></state_machine></state_machines>");
        write("data/units/u_chest.xml", "<unit name='chest'><model file='data\\models\\chest.xml'/>"
                                        "<anim_state_machine name='chest'/><network sync='spawn'/></unit>");
        // The unit file names this model as data\models\chest.xml; the file itself lies below
        // data/objects and in turn names the geometry file written next.
        write("data/objects/data/models/chest.xml",
              "<dynamic_object><tarvex file='data/models/chest.tarvex' orientation_object=''/>"
              "<object name='chest'/></dynamic_object>");
        write("data/models/chest.tarvex", chest_model_file());
        write("data/effects/e_lights.xml", R"(<effects>
            <effect name="glow"><simple_halo_group image="glow"><simple_halo time="100"/></simple_halo_group></effect>
            <effect name="spark"><simple_halo_group image="spark"><simple_halo time="50"/></simple_halo_group></effect>
            </effects>)");
        // The file holds four elements but two effects, blast (0) and nudge (1). The push and the
        // sphere are parts they refer to, so index 2 is already past the end of the effects.
        write("data/effects/p_pushes.xml", R"x(<effects>
            <push name="kick" velocity="vector(0,0,param1)" delay="1"/>
            <sphere name="round" radius="300"/>
            <effect name="blast"><world action="kick" shape="round"/></effect>
            <effect name="nudge"><world action="kick" shape="round"/></effect>
            </effects>)x");
        // The content files have to be on disk before this, since the application is started from
        // them.
        ASSERT_TRUE(init_application());
        start_main_script();
        tvx::World& world = *app->world();

        host = make_session(server_address);
        guest = make_session(client_address);
        server_units = std::make_unique<tvx::NetworkUnits>(*host, world);
        client_units = std::make_unique<tvx::NetworkUnits>(*guest, world);
        host->set_server();
        guest->set_client(server_address);
        host->add_client(client_address);
        tvx::XMLDocument config;
        ASSERT_TRUE(config.parse_memory(values_config));
        for (tvx::Network* session : {host.get(), guest.get()})
            for (const tvx::XMLNode* element : config.children_of(tvx::XMLNode::elements))
                if (element->name_text() == "rpc")
                    session->rpc_definitions().load(*element);
        // Later code takes messages()[0] without checking, so a configuration that failed to load
        // must stop the test here.
        ASSERT_EQ(host->rpc_definitions().messages().size(), 1u);
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of construction: the unit objects were built on the
        // sessions and go before them. The resets also work when SetUp stopped early, as resetting
        // an empty pointer does nothing.
        client_units.reset();
        server_units.reset();
        guest.reset();
        host.reset();
        tvx::DeferredReleaseList::release_all();
    }
    std::unique_ptr<tvx::Network> make_session(const PeerAddress& address)
    {
        // The lambda reads `time` at each call rather than capturing its value, so advancing the
        // member in frames() moves the clock of both sessions together.
        return make_memory_session(net, address, [this] { return time; });
    }
    // Steps both sessions by `count` frames of 1/60 s, the server first, and releases deferred
    // objects after each frame. Ten frames are about 0.17 s of session time.
    void frames(int count)
    {
        for (int i = 0; i < count; ++i) {
            time += 1.0f / 60.0f;
            host->update();
            guest->update();
            tvx::DeferredReleaseList::release_all();
        }
    }
    Unit* copy_on_client(const Unit* server_unit) const
    {
        // The client keeps its copies under the id of the server's unit, cut to 16 bits here. The
        // result is null while no copy has arrived.
        return client_units->unit(static_cast<std::uint16_t>(server_unit->id()));
    }
    static tvx::Object3D* object_of(const Unit* unit, const char* name)
    {
        // The cast gives null both for a unit without a model and for a model of another kind, so
        // either case ends as "no object". The unit itself must not be null.
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
        return instance != nullptr ? instance->find_object(idstring(name)) : nullptr;
    }
    static ScriptValue value_of(tvx::script::LibraryHelper* object)
    {
        // A null pointer becomes a void script value, which is how the cases below send nil.
        return object != nullptr ? ScriptValue(object) : ScriptValue();
    }
    // The message's values as the client reads them from the bytes.
    std::vector<ScriptValue> receive(const std::uint8_t* bytes, std::int32_t size) const
    {
        tvx::BitReader reader(bytes, size);
        // One scope serves the whole message: it carries the unit read first to the object and
        // state that follow. A fresh scope per parameter would lose it.
        tvx::RPCValueScope scope = guest->rpc_scope();
        std::vector<ScriptValue> values;
        for (const tvx::RPCParamDefinition& param : guest->rpc_definitions().messages()[0].parameters)
            values.push_back(param.read_value(reader, scope));
        return values;
    }

    float time = 0.0f;
    // Declared before the sessions that use it, so it is destroyed after them.
    MemoryDatagramNet net;
    const PeerAddress server_address = PeerAddress::ipv4(127, 0, 0, 2, 4200);
    const PeerAddress client_address = PeerAddress::ipv4(127, 0, 0, 3, 4201);
    std::unique_ptr<tvx::Network> host;
    std::unique_ptr<tvx::Network> guest;
    std::unique_ptr<tvx::NetworkUnits> server_units;
    std::unique_ptr<tvx::NetworkUnits> client_units;
};

} // namespace

TEST_F(NetworkRpcValues, ObjectsStatesAndEffectsArriveNamingTheSameThingOnTheClientsCopy)
{
    Unit* chest = server_units->spawn_unit(idstring("chest"), {0.0f, 0.0f, 0.0f}, {}, {});
    ASSERT_NE(chest, nullptr);
    ASSERT_NE(chest->state_machine(), nullptr);
    frames(10);
    Unit* copy = copy_on_client(chest);
    ASSERT_NE(copy, nullptr);
    // Both sessions share one World, so an equal pointer would mean that the client had found the
    // server's own unit and the checks below would prove nothing.
    ASSERT_NE(copy, chest);
    ASSERT_NE(object_of(copy, "latch"), nullptr);
    ASSERT_NE(object_of(copy, "latch"), object_of(chest, "latch"));
    // Belongs to no model, so its place among the chest's objects cannot be found when it is sent.
    tvx::Object3D stranger(idstring("stranger"));

    struct Case
    {
        const char* what;
        Unit* unit;
        tvx::Object3D* object;
        const char* state;
        const char* effect;
        const char* physic_effect;
        // On the client: the copy or nil, the copy's object of that name or
        // nil, and the names.
        Unit* unit_arrives;
        const char* object_arrives;
        const char* state_arrives;
        const char* effect_arrives;
        const char* physic_effect_arrives;
    };
    const Case cases[] = {
        {"last of each", chest, object_of(chest, "latch"), "rattle", "spark", "nudge", copy, "latch",
         "rattle", "spark", "nudge"},
        {"first of each", chest, object_of(chest, "chest_root"), "shut", "glow", "blast", copy, "chest_root",
         "shut", "glow", "blast"},
        {"the model", chest, object_of(chest, "chest"), "open", "glow", "blast", copy, "chest", "open",
         "glow", "blast"},
        {"names the receiver lacks", chest, &stranger, "fly", "fog", "gust", copy, nullptr, "", "", ""},
        // Objects and states need a unit; effects do not.
        {"no unit", nullptr, object_of(chest, "latch"), "open", "spark", "nudge", nullptr, nullptr, "",
         "spark", "nudge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScriptValue sent[] = {value_of(c.unit), value_of(c.object), ScriptValue(c.state),
                                    ScriptValue(c.effect), ScriptValue(c.physic_effect)};
        std::uint8_t bytes[32] = {};
        tvx::BitWriter writer(bytes, sizeof bytes);
        // Made anew for each case, so that the unit of one case cannot help to resolve the objects
        // of the next, above all in "no unit".
        tvx::RPCValueScope scope = host->rpc_scope();
        const auto& params = host->rpc_definitions().messages()[0].parameters;
        for (std::size_t i = 0; i < params.size(); ++i)
            params[i].write_value(writer, sent[i], scope);

        const std::vector<ScriptValue> got = receive(bytes, writer.bytes_used());
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(tvx::script::value_cast<Unit*>(got[0]), c.unit_arrives);
        // The expected object is looked up on the copy, not on the server's chest: "latch" sent
        // from the chest must arrive as the copy's "latch", a different object of the same name.
        EXPECT_EQ(tvx::script::value_cast<tvx::Object3D*>(got[1]),
                  c.object_arrives != nullptr ? object_of(copy, c.object_arrives) : nullptr);
        EXPECT_EQ(got[2].to_string(), c.state_arrives);
        EXPECT_EQ(got[3].to_string(), c.effect_arrives);
        EXPECT_EQ(got[4].to_string(), c.physic_effect_arrives);
    }

    // The same values sent as a call reach the client's receiver through
    // the wire.
    MarkReceiver receiver;
    guest->set_receiver(idstring(), ScriptValue(&receiver));
    tvx::RPCCaller to_client(*host, {client_address}, false);
    to_client.send_message(0, {value_of(chest), value_of(object_of(chest, "latch")), ScriptValue("rattle"),
                               ScriptValue("spark"), ScriptValue("nudge")});
    // Stops at the first call and gives up after 30 frames, half a second of session time, so a
    // lost message fails the next check instead of hanging the test.
    for (int i = 0; i < 30 && receiver.calls.empty(); ++i)
        frames(1);
    ASSERT_EQ(receiver.calls.size(), 1u);
    const tvx::script::ScriptValueVector& call = receiver.calls[0];
    ASSERT_EQ(call.size(), 6u); // the values and the sender
    EXPECT_EQ(tvx::script::value_cast<Unit*>(call[0]), copy);
    EXPECT_EQ(tvx::script::value_cast<tvx::Object3D*>(call[1]), object_of(copy, "latch"));
    EXPECT_EQ(call[2].to_string(), "rattle");
    EXPECT_EQ(call[3].to_string(), "spark");
    EXPECT_EQ(call[4].to_string(), "nudge");
    // The receiver is a local of this test while the client session lives until TearDown, so the
    // session has to let go of it here.
    guest->set_receiver(idstring(), ScriptValue());
}

// Indices from the wire that name nothing on the receiver (one past the
// last object, state and effect, and the largest the fields hold) arrive
// as nil and empty names.
TEST_F(NetworkRpcValues, IndicesPastTheReceiversListsArriveAsNilAndEmptyNames)
{
    Unit* chest = server_units->spawn_unit(idstring("chest"), {0.0f, 0.0f, 0.0f}, {}, {});
    ASSERT_NE(chest, nullptr);
    frames(10);
    ASSERT_NE(copy_on_client(chest), nullptr);
    const auto* objects = dynamic_cast<tvx::SceneModelInstance*>(copy_on_client(chest)->model_instance());
    ASSERT_NE(objects, nullptr);
    // Counted on the client's copy, because the receiver's list decides which index is out of
    // range. With n objects the valid indices are 0 to n - 1, so n itself is the first bad one.
    const auto object_count = static_cast<std::int32_t>(objects->objects().size());

    struct Case
    {
        std::int32_t object, state, effect, physic_effect;
    };
    const Case cases[] = {{object_count, 3, 2, 2}, {1022, 253, 2046, 2046}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        std::uint8_t bytes[32] = {};
        tvx::BitWriter writer(bytes, sizeof bytes);
        // The fields are written directly, since write_value starts from real objects and names
        // and could not produce these indices. Their order has to match the parameters of "mark".
        tvx::RPCUnitReference{false, chest->id()}.write(writer);
        tvx::RPCIndexFields::object.write(writer, c.object);
        tvx::RPCIndexFields::animation_state.write(writer, c.state);
        tvx::RPCIndexFields::effect.write(writer, c.effect);
        tvx::RPCIndexFields::physic_effect.write(writer, c.physic_effect);

        const std::vector<ScriptValue> got = receive(bytes, writer.bytes_used());
        ASSERT_EQ(got.size(), 5u);
        // The unit still resolves, which shows that the nil and empty names below come from the
        // indices and not from a missing unit.
        EXPECT_EQ(tvx::script::value_cast<Unit*>(got[0]), copy_on_client(chest));
        EXPECT_TRUE(got[1].is_void());
        EXPECT_EQ(got[2].to_string(), "");
        EXPECT_EQ(got[3].to_string(), "");
        EXPECT_EQ(got[4].to_string(), "");
    }
}
