// Vehicles in the running game: a unit whose scene model holds a `vehicle`
// element gets a vehicle on its chassis body; the unit's `vehicle` member
// answers it, and scripts drive it through the World's fixed steps.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "platform/physics/dynamics_world.h"
#include "render/line_object.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "script/script_value.h"
#include "support/problem_capture.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/math/gquat.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// A model file of one box of the name with the half extents (engine units).
std::string vehicle_app_box_file(const std::string& name, float hx, float hy, float hz)
{
    tvx::ModelDescription d;
    d.name = name;
    for (int i = 0; i < 8; ++i)
        d.positions.push_back({i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? hz : -hz});
    d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    d.parts = {{0, 12, 0, 8, 0}};
    d.materials = {"paint"};
    tvx::BuiltModel model = tvx::build_model(d);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// A model file of the car's box (1.8 m by 4 m by 0.6 m) and a crate (0.6 m
// by 0.8 m by 0.4 m) on its back, off to the right: together a body of two
// parts whose centre of mass lies off the frame's origin and whose principal
// axes are turned from the frame's.
std::string vehicle_app_laden_file()
{
    std::vector<tvx::PersistentObject*> objects;
    std::vector<tvx::BuiltModel> models;
    const struct
    {
        const char* name;
        tvx::Vector3 half, at;
    } boxes[] = {{"laden", {90.0f, 200.0f, 30.0f}, {0.0f, 0.0f, 0.0f}},
                 {"laden_crate", {30.0f, 40.0f, 20.0f}, {55.0f, -140.0f, 50.0f}}};
    for (const auto& b : boxes) {
        tvx::ModelDescription d;
        d.name = b.name;
        for (int i = 0; i < 8; ++i)
            d.positions.push_back({i & 1 ? b.half.x : -b.half.x, i & 2 ? b.half.y : -b.half.y,
                                   i & 4 ? b.half.z : -b.half.z});
        d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                     2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
        d.parts = {{0, 12, 0, 8, 0}};
        d.materials = {"paint"};
        models.push_back(tvx::build_model(d));
        models.back().model->set_local_position(b.at);
    }
    for (const tvx::BuiltModel& m : models)
        for (tvx::PersistentObject* o : m.object_list())
            objects.push_back(o);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// A Targa height map of w x h pixels, every one at the height byte.
std::string vehicle_app_height_map(int w, int h, unsigned char height)
{
    std::string file(18, '\0');
    file[2] = 2;
    file[12] = char(w & 0xff);
    file[13] = char(w >> 8);
    file[14] = char(h & 0xff);
    file[15] = char(h >> 8);
    file[16] = 32;
    file[17] = 0x28;
    for (int i = 0; i < w * h; ++i)
        file += std::string{char(height), char(height), 0, char(0xff)};
    return file;
}

const char* const vehicle_app_script = "import World;\n"
                                       "init() { }\n"
                                       "vehicle_of(u) { return u.vehicle(); }\n"
                                       "drive(u, t) { u.vehicle().drive(0, t, false, false); }\n"
                                       "speed(u) { return u.vehicle().kmph(); }\n"
                                       "lean(u, a) { u.vehicle().set_tilt(a); }\n"
                                       "tilt_off(u) { u.vehicle().disable_tilt_controller(); }\n"
                                       "tilt_on(u) { u.vehicle().enable_tilt_controller(); }\n"
                                       "lock(u) { u.vehicle().drive(0, 0, true, false); }\n"
                                       "skids(u) { return u.skids().log; }\n"
                                       "flight(u) { return u.vehicle().flight_time(); }\n"
                                       "brake(u) { u.vehicle().drive(0, -1, false, false); }\n"
                                       "grounded(u) { return u.vehicle().ground_time(); }\n";

// The unit script class "Skids": its instance writes a letter for each skid
// callback it gets ("a" above, "d" during, "b" below).
const char* const vehicle_app_skid_factory =
    "import World;\n"
    "class SkidLog { object log; object owner; start(u) { log := ''; owner := u; return this; }\n"
    "  wreck(w, a) { World.delete_unit(owner); return 0; }\n"
    "  up(w, a) { log := log + 'a'; return 0; }\n"
    "  on(w, a) { log := log + 'd'; return 0; }\n"
    "  down(w) { log := log + 'b'; return 0; } }\n"
    "class Skids { init(xml, d) { return 0; } create_extension(e, u) { return SkidLog().start(u); } }\n"
    "init() { }\n"
    "create_descriptor(name) { if (name = 'Skids') { return Skids(); } return 0; }\n";

// A 1.8 m by 4 m chassis on four wheels over a fixed 100 m floor whose top
// is at height 0.
const char* const vehicle_app_car =
    "<dynamic_object><tarvex file='data/models/car.tarvex' orientation_object=''/>"
    "<object name='car'/>"
    "<body name='chassis' mass='1000'><part name='car' collision_type='box'/></body>"
    "<vehicle name='car'><chassis body='chassis' mass='1000'/><wheels>"
    "<wheel hardpoint='80 150 -20' is_steering='true'/><wheel hardpoint='-80 150 -20' is_steering='true'/>"
    "<wheel hardpoint='80 -150 -20' is_steering='false'/><wheel hardpoint='-80 -150 -20' "
    "is_steering='false'/>"
    "</wheels></vehicle></dynamic_object>";

class VehicleInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("vehicle_in_game");
        write_standard_files(vehicle_app_script);
        write("data/units/u_car.xml", "<unit name='car'><model file='data\\models\\car.xml'/></unit>");
        write("data/units/u_floor.xml", "<unit name='floor'><model file='data\\models\\floor.xml'/></unit>");
        write("data/objects/data/models/car.xml", vehicle_app_car);
        // The car with a chassis that names no body.
        std::string wreck = vehicle_app_car;
        wreck.replace(wreck.find("chassis body='chassis'"), 22, "chassis body='hull'");
        write("data/units/u_wreck.xml", "<unit name='wreck'><model file='data\\models\\wreck.xml'/></unit>");
        write("data/objects/data/models/wreck.xml", wreck);
        // The car with a tilt controller.
        std::string leaning = vehicle_app_car;
        leaning.insert(leaning.find("</vehicle>"), "<tilt_controller/>");
        write("data/units/u_leaning.xml",
              "<unit name='leaning'><model file='data\\models\\leaning.xml'/></unit>");
        write("data/objects/data/models/leaning.xml", leaning);
        // The car with skid callbacks: one that is heard, one that names no
        // method, one whose class name names no member of the unit and one
        // whose object lacks its method.
        std::string skidder = vehicle_app_car;
        skidder.insert(skidder.find("</vehicle>"),
                       "<skid_callback class_name='skids' above='up' below='down' during='on' repeat='2' "
                       "average_over='1'/>"
                       "<skid_callback class_name='skids' average_over='1'/>"
                       "<skid_callback class_name='nothing' above='up' below='down' during='on' "
                       "average_over='1'/>"
                       "<skid_callback class_name='skids' above='shout' average_over='1'/>");
        write("data/units/u_skidder.xml", "<unit name='skidder'><model file='data\\models\\skidder.xml'/>"
                                          "<script_class name='skids' class='Skids'/></unit>");
        write("data/objects/data/models/skidder.xml", skidder);
        write("data/unit_ext/factory.tsf", vehicle_app_skid_factory);
        // The car whose skid deletes it.
        std::string wrecker = vehicle_app_car;
        wrecker.insert(wrecker.find("</vehicle>"),
                       "<skid_callback class_name='skids' above='wreck' average_over='1'/>"
                       "<skid_callback class_name='skids' above='up' average_over='1'/>");
        write("data/units/u_wrecker.xml", "<unit name='wrecker'><model file='data\\models\\wrecker.xml'/>"
                                          "<script_class name='skids' class='Skids'/></unit>");
        write("data/objects/data/models/wrecker.xml", wrecker);
        // Cars that hear their wheels skid, whose brakes lock the wheels
        // after a tenth of a second or (by default) hardly ever.
        for (const char* name : {"quick_lock", "slow_lock"}) {
            std::string braker = vehicle_app_car;
            braker.insert(braker.find("</vehicle>"),
                          std::string("<skid_callback class_name='skids' above='up' energy='5000' "
                                      "average_over='1'/>") +
                              (name[0] == 'q' ? "<brake time_to_block='0.1'/>" : ""));
            write(std::string("data/units/u_") + name + ".xml",
                  std::string("<unit name='") + name + "'><model file='data\\models\\" + name +
                      ".xml'/><script_class name='skids' class='Skids'/></unit>");
            write(std::string("data/objects/data/models/") + name + ".xml", braker);
        }
        // Cars that cannot be built: no wheels, no top speed.
        std::string bare = vehicle_app_car;
        bare.erase(bare.find("<wheels>"), bare.find("</wheels>") + 9 - bare.find("<wheels>"));
        write("data/units/u_bare.xml", "<unit name='bare'><model file='data\\models\\bare.xml'/></unit>");
        write("data/objects/data/models/bare.xml", bare);
        std::string stalled = vehicle_app_car;
        stalled.insert(stalled.find("</vehicle>"), "<transmission top_speed='0'/>");
        write("data/units/u_stalled.xml",
              "<unit name='stalled'><model file='data\\models\\stalled.xml'/></unit>");
        write("data/objects/data/models/stalled.xml", stalled);
        write("data/objects/data/models/floor.xml",
              "<dynamic_object><tarvex file='data/models/floor.tarvex' orientation_object=''/>"
              "<object name='floor'/>"
              "<body name='ground' fixed='true'><part name='floor' collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/car.tarvex", vehicle_app_box_file("car", 90.0f, 200.0f, 30.0f));
        // The car with a crate on its back as a second part of its chassis,
        // and the same two parts as a body without a vehicle.
        write("data/models/laden.tarvex", vehicle_app_laden_file());
        std::string laden = vehicle_app_car;
        laden.replace(laden.find("car.tarvex"), 10, "laden.tarvex");
        laden.replace(laden.find("<object name='car'/>"), 20,
                      "<object name='laden'/><object name='laden_crate'/>");
        laden.replace(laden.find("<part name='car' collision_type='box'/>"), 39,
                      "<part name='laden' collision_type='box' mass='950'/>"
                      "<part name='laden_crate' collision_type='box' mass='50'/>");
        write("data/units/u_laden.xml", "<unit name='laden'><model file='data\\models\\laden.xml'/></unit>");
        write("data/objects/data/models/laden.xml", laden);
        std::string pair = laden;
        pair.erase(pair.find("<vehicle"), pair.find("</vehicle>") + 10 - pair.find("<vehicle"));
        write("data/units/u_pair.xml", "<unit name='pair'><model file='data\\models\\pair.xml'/></unit>");
        write("data/objects/data/models/pair.xml", pair);
        // The one-box car with its centre of mass moved to where the laden
        // car's parts put it.
        std::string shifted = vehicle_app_car;
        shifted.replace(shifted.find("<chassis body='chassis' mass='1000'/>"), 37,
                        "<chassis body='chassis' mass='1000' center_of_mass_offset='2.75 -7 2.5'/>");
        write("data/units/u_shifted.xml",
              "<unit name='shifted'><model file='data\\models\\shifted.xml'/></unit>");
        write("data/objects/data/models/shifted.xml", shifted);
        // A level of one slab (1000 units square, its top at 50) in a landscape
        // 12000 units square, flat at -30 (byte 17 of -130 + 1500).
        // A mast without a body on the slab raises the scene's box above the
        // cars that stand on the slab.
        write("data/models/slab.tarvex", vehicle_app_box_file("slab", 500.0f, 500.0f, 50.0f));
        write("data/models/mast.tarvex", vehicle_app_box_file("mast", 10.0f, 10.0f, 400.0f));
        write("data/textures/plain.tga", vehicle_app_height_map(65, 65, 17));
        write("data/worlds/plain.xml",
              "<world><load_scene file='data/models/slab.tarvex'>"
              "<body name='slab' fixed='true'><part name='slab' collision_type='box'/></body>"
              "<landscape name='plain' heightmap='data/textures/plain' size='12000' min_height='-130' "
              "max_height='1500' patch_resolution='16'/></load_scene>"
              "<load_scene file='data/models/mast.tarvex'/></world>");

        write("data/models/floor.tarvex", vehicle_app_box_file("floor", 5000.0f, 5000.0f, 50.0f));
        // Rubble: a fixed slab 1000 units square of a minor body, which
        // wheels do not collide with.
        write("data/units/u_rubble.xml",
              "<unit name='rubble'><model file='data\\models\\rubble.xml'/></unit>");
        write("data/objects/data/models/rubble.xml",
              "<dynamic_object><tarvex file='data/models/rubble.tarvex' orientation_object=''/>"
              "<object name='rubble'/>"
              "<body name='heap' fixed='true' minor_body='true'><part name='rubble' "
              "collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/rubble.tarvex", vehicle_app_box_file("rubble", 500.0f, 500.0f, 50.0f));
        // The demo's cart, whose wheels are objects of its model; the same
        // without wheel objects, and with its centre of mass moved.
        std::ifstream cart_model(std::string(PELM_SOURCE_DIR) + "/data/demo/data/models/cart.tarvex",
                                 std::ios::binary);
        std::ostringstream cart_bytes;
        cart_bytes << cart_model.rdbuf();
        write("data/models/cart.tarvex", cart_bytes.str());
        std::string cart =
            "<dynamic_object><tarvex file='data/models/cart.tarvex' orientation_object='cart'/>"
            "<object name='cart'/><object name='cart_wheel_0'/><object name='cart_wheel_1'/>"
            "<object name='cart_wheel_2'/><object name='cart_wheel_3'/>"
            "<body name='chassis' mass='100'><part name='cart' collision_type='box'/></body>"
            "<vehicle name='cart'><chassis body='chassis' mass='100'/><wheels>";
        for (int i = 0; i < 4; ++i)
            cart += std::string("<wheel hardpoint='") + (i % 2 ? "-25 " : "25 ") + (i < 2 ? "40" : "-40") +
                    " -5' is_steering='" + (i < 2 ? "true" : "false") +
                    "' radius='12' suspension_length='10' object='cart_wheel_" + std::to_string(i) + "'/>";
        cart += "</wheels></vehicle></dynamic_object>";
        write("data/units/u_cart.xml", "<unit name='cart'><model file='data\\models\\cart.xml'/></unit>");
        write("data/objects/data/models/cart.xml", cart);
        std::string bare_cart = cart;
        for (std::size_t at = bare_cart.find(" object='cart_wheel_"); at != std::string::npos;
             at = bare_cart.find(" object='cart_wheel_"))
            bare_cart.erase(at, bare_cart.find('\'', at + 9) + 1 - at);
        write("data/units/u_bare_cart.xml",
              "<unit name='bare_cart'><model file='data\\models\\bare_cart.xml'/></unit>");
        write("data/objects/data/models/bare_cart.xml", bare_cart);
        // Its wheel 0 well outside the chassis's box.
        std::string wide_cart = cart;
        wide_cart.replace(wide_cart.find("hardpoint='25 40 -5'"), 20, "hardpoint='60 40 -5'");
        write("data/units/u_wide_cart.xml",
              "<unit name='wide_cart'><model file='data\\models\\wide_cart.xml'/></unit>");
        write("data/objects/data/models/wide_cart.xml", wide_cart);
        std::string nose_heavy = cart;
        nose_heavy.replace(nose_heavy.find("mass='100'/>"), 12,
                           "mass='100' center_of_mass_offset='4 30 -6'/>");
        write("data/units/u_nose_heavy.xml",
              "<unit name='nose_heavy'><model file='data\\models\\nose_heavy.xml'/></unit>");
        write("data/objects/data/models/nose_heavy.xml", nose_heavy);
        // The cart with a steering turned round, an engine idling at 0 rpm
        // and a chassis of 2e9 kg.
        const char* odd_carts[][2] = {{"left_cart", "<steering max_angle='-35'/>"},
                                      {"idle_cart", "<engine min_rpm='0'/>"},
                                      {"heavy_cart", "<chassis body='chassis' mass='2e9'/>"}};
        for (const auto& [name, element] : odd_carts) {
            std::string odd = cart;
            odd.insert(odd.find("</vehicle>"), element);
            write(std::string("data/units/u_") + name + ".xml", std::string("<unit name='") + name +
                                                                    "'><model file='data\\models\\" + name +
                                                                    ".xml'/></unit>");
            write(std::string("data/objects/data/models/") + name + ".xml", odd);
        }
        // The debug switch of the wheels, off at first.
        write("data/sb_templates/sb_game.xml",
              "<templates><block name=\"global\"><var name=\"show_vehicles\" type=\"Boolean\" "
              "default=\"FALSE\"/></block></templates>");
        ASSERT_TRUE(init_application());
        start_main_script();
        app->world()->create_physics_world();
        ASSERT_NE(app->world()->spawn_unit(idstring("floor"), {0.0f, 0.0f, -50.0f}, {}, {}), nullptr);
        car = app->world()->spawn_unit(idstring("car"), {0.0f, 0.0f, 100.0f}, {}, {});
        ASSERT_NE(car, nullptr) << (app->world()->unit_manager().factory().problems().empty()
                                        ? std::string()
                                        : app->world()->unit_manager().factory().problems().back());
    }
    void run_frames(int frames)
    {
        for (int i = 0; i < frames; ++i)
            app->world()->update(1.0f / 60.0f);
    }

    tvx::Unit* car = nullptr;
};

TEST_F(VehicleInGame, ThrottleDrivesTheUnitForward)
{
    EXPECT_EQ(call("vehicle_of", {ScriptValue(car)}).type_name(), "<Vehicle>");
    // Settle on the wheels, then full throttle for two seconds of fixed
    // steps.
    run_frames(60);
    const tvx::Vector3 start = car->world_position();
    EXPECT_LT(std::fabs(call("speed", {ScriptValue(car)}).to_number()), 1.0f);
    call("drive", {ScriptValue(car), ScriptValue(1.0f)});
    run_frames(120);
    const tvx::Vector3 end = car->world_position();
    EXPECT_GT(end.y - start.y, 200.0f) << "from " << start.y << " to " << end.y;
    EXPECT_LT(std::fabs(end.x - start.x), 50.0f);
    EXPECT_GT(end.z, 0.0f);
    EXPECT_GT(call("speed", {ScriptValue(car)}).to_number(), 10.0f);
}

// The lean from the vertical of the unit's up axis, in degrees.
float vehicle_app_lean(const tvx::Unit& unit)
{
    const tvx::Vector3 up = unit.world_rotation().to_matrix().row(2);
    return std::acos(std::fmin(1.0f, up.z)) * 57.29578f;
}

TEST_F(VehicleInGame, ScriptsLeanTheTiltControlledCarAndSwitchTheControllerOff)
{
    tvx::Unit* leaning = app->world()->spawn_unit(idstring("leaning"), {0.0f, 1000.0f, 100.0f}, {}, {});
    ASSERT_NE(leaning, nullptr);
    run_frames(60);
    EXPECT_LT(vehicle_app_lean(*leaning), 1.0f);
    call("lean", {ScriptValue(leaning), ScriptValue(20.0f)});
    run_frames(180);
    EXPECT_NEAR(vehicle_app_lean(*leaning), 20.0f, 2.0f);
    // Off, the car drops back onto its four wheels.
    call("tilt_off", {ScriptValue(leaning)});
    run_frames(180);
    EXPECT_LT(vehicle_app_lean(*leaning), 3.0f);
    call("tilt_on", {ScriptValue(leaning)});
    run_frames(180);
    EXPECT_NEAR(vehicle_app_lean(*leaning), 20.0f, 2.0f);
}

TEST_F(VehicleInGame, TheGlobalShowVehiclesSwitchDrawsTheWheelsIntoTheDebugLines)
{
    run_frames(60);
    ASSERT_NE(app->global_block(), nullptr);
    bool* show = app->global_block()->bool_address_by_name(idstring("show_vehicles"));
    ASSERT_NE(show, nullptr);
    tvx::LineObject3D& lines = Application::line_object(Application::DebugLineList(0));
    lines.clear();
    run_frames(1);
    EXPECT_TRUE(lines.vertices().empty());
    *show = true;
    run_frames(1);
    const std::size_t drawn = lines.vertices().size();
    EXPECT_GT(drawn, 0u);
    // Four red cylinders, each the same number of segments.
    EXPECT_EQ(drawn % 4, 0u);
    for (const auto& vertex : lines.vertices())
        EXPECT_EQ(vertex.colour, 0xFFFF0000u);
    *show = false;
    lines.clear();
    run_frames(1);
    EXPECT_TRUE(lines.vertices().empty());
}

TEST_F(VehicleInGame, ACarOverTheLandscapeBeyondTheSceneSettlesOnItsWheels)
{
    // The level of the slab in the landscape (written with the data folder).
    tvx::World& world = *app->world();
    world.load_world("data/worlds/plain.xml");
    ASSERT_NE(world.get_object(idstring("plain")), nullptr);
    tvx::Unit* on_slab = world.spawn_unit(idstring("car"), {0.0f, 0.0f, 100.0f}, {}, {});
    ASSERT_NE(on_slab, nullptr);
    // Over the landscape, beyond the slab: 100 units above the ground.
    struct Case
    {
        tvx::Vector3 start;
    };
    std::vector<tvx::Unit*> cars;
    for (const Case c : {Case{{3000.0f, 0.0f, 70.0f}}, Case{{-1500.0f, 4500.0f, 70.0f}}}) {
        cars.push_back(world.spawn_unit(idstring("car"), c.start, {}, {}));
        ASSERT_NE(cars.back(), nullptr);
    }
    run_frames(180);
    ASSERT_TRUE(on_slab->enabled());
    // Above the ground by as much as the car on the slab stands above its
    // top (the slab's box is rounded by the part radius, 1 unit).
    const float clearance = on_slab->world_position().z - 51.0f;
    EXPECT_GT(clearance, 0.0f);
    for (tvx::Unit* car_on_land : cars) {
        EXPECT_TRUE(car_on_land->enabled());
        EXPECT_NEAR(car_on_land->world_position().z - -30.0f, clearance, 0.5f)
            << car_on_land->world_position().x << ", " << car_on_land->world_position().y;
        EXPECT_LT(vehicle_app_lean(*car_on_land), 1.0f);
        EXPECT_LT(std::fabs(call("speed", {ScriptValue(car_on_land)}).to_number()), 1.0f);
    }
}

// A vehicle keeps its unit updated: while the cart stands still on its
// wheels and its chassis sleeps, its ground time goes on counting; the
// floor, which has no vehicle, still needs no work.
TEST_F(VehicleInGame, AStandingVehicleKeepsCountingItsGroundTime)
{
    tvx::Unit* cart = app->world()->spawn_unit(idstring("cart"), {0.0f, 2000.0f, 30.0f}, {}, {});
    ASSERT_NE(cart, nullptr);
    tvx::Unit* floor = app->world()->spawn_unit(idstring("floor"), {0.0f, 0.0f, -500.0f}, {}, {});
    ASSERT_NE(floor, nullptr);
    run_frames(120);
    const float settled = call("grounded", {ScriptValue(cart)}).to_number();
    const tvx::Vector3 rest = cart->world_position();
    for (int second = 1; second <= 8; ++second) {
        run_frames(60);
        ASSERT_NE(cart->model_instance(), nullptr);
        EXPECT_TRUE(cart->model_instance()->active()) << second;
        EXPECT_NEAR(call("grounded", {ScriptValue(cart)}).to_number() - settled, float(second), 0.05f) << second;
    }
    // It still stands where it came to rest.
    EXPECT_NEAR((cart->world_position() - rest).length(), 0.0f, 0.5f);
    EXPECT_LT(std::fabs(call("speed", {ScriptValue(cart)}).to_number()), 1.0f);
    EXPECT_LT(vehicle_app_lean(*cart), 2.0f);
    ASSERT_NE(floor->model_instance(), nullptr);
    EXPECT_FALSE(floor->model_instance()->active());
}

// A hard point outside the chassis's box is taken as written: the cart
// spawns without a problem and stands on its four wheels, the far one
// included.
TEST_F(VehicleInGame, AHardPointOutsideTheChassisStillMakesTheVehicle)
{
    ProblemCapture capture;
    struct Case
    {
        const char* type;
        float x;
    };
    std::vector<std::pair<tvx::Unit*, const char*>> carts;
    for (const Case& c : {Case{"cart", 0.0f}, Case{"wide_cart", 600.0f}}) {
        tvx::Unit* made = app->world()->spawn_unit(idstring(c.type), {c.x, 2000.0f, 30.0f}, {}, {});
        ASSERT_NE(made, nullptr) << c.type << "\n" << capture.text();
        EXPECT_EQ(call("vehicle_of", {ScriptValue(made)}).type_name(), "<Vehicle>");
        carts.push_back({made, c.type});
    }
    EXPECT_TRUE(capture.reported.empty()) << capture.text();
    run_frames(180);
    for (const auto& [made, type] : carts) {
        const tvx::Vector3 at = made->world_position();
        EXPECT_TRUE(std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z)) << type;
        // On its wheels above the floor's top at 0, not on its belly.
        EXPECT_GT(at.z, 0.0f) << type;
        EXPECT_LT(at.z, 40.0f) << type;
        EXPECT_LT(std::fabs(call("speed", {ScriptValue(made)}).to_number()), 1.0f) << type;
        EXPECT_GT(call("grounded", {ScriptValue(made)}).to_number(), 1.0f) << type;
    }
}

// A chassis of two parts (the car's box and a crate of a twentieth of its
// mass on its back, off to the right) makes the vehicle: the car spawns
// without a problem, settles level on its wheels and, driven straight, goes
// straight ahead, as the one-box car with its centre of mass moved to the
// same point does. The same two parts without a vehicle show what the
// chassis is made of: a centre of mass off the frame's origin and principal
// axes turned from the frame's.
TEST_F(VehicleInGame, AChassisOfTwoPartsSpawnsStandsOnItsWheelsAndDrivesStraight)
{
    ProblemCapture capture;
    tvx::Unit* pair = app->world()->spawn_unit(idstring("pair"), {3000.0f, 0.0f, 100.0f}, {}, {});
    ASSERT_NE(pair, nullptr) << capture.text();
    const plat::physics::Transform parts =
        pair->model_instance()->body(idstring("chassis"))->rigid_body()->principal_frame();
    EXPECT_NEAR(parts.translation.x, 0.0275f, 1e-3f);
    EXPECT_NEAR(parts.translation.y, -0.07f, 1e-3f);
    EXPECT_NEAR(parts.translation.z, 0.025f, 1e-3f);
    float turned = 0.0f;
    for (int i : {1, 2, 3, 5, 6, 7})
        turned = std::fmax(turned, std::fabs(parts.rotation[i]));
    EXPECT_GT(turned, 0.01f) << "the parts' principal axes are the frame's";

    struct Run
    {
        const char* type;
        float x;
        tvx::Unit* unit = nullptr;
        tvx::Vector3 start, end;
    } runs[] = {{"laden", -3000.0f, nullptr, {}, {}}, {"shifted", -1500.0f, nullptr, {}, {}}};
    for (Run& r : runs) {
        r.unit = app->world()->spawn_unit(idstring(r.type), {r.x, 0.0f, 100.0f}, {}, {});
        ASSERT_NE(r.unit, nullptr) << r.type << "\n" << capture.text();
        EXPECT_EQ(call("vehicle_of", {ScriptValue(r.unit)}).type_name(), "<Vehicle>");
    }
    EXPECT_TRUE(capture.reported.empty()) << capture.text();
    run_frames(120);
    for (Run& r : runs) {
        SCOPED_TRACE(r.type);
        r.start = r.unit->world_position();
        // On its wheels (the hard points 20 below the frame, springs of 35,
        // wheels of radius 40) above the floor's top at 0, nearly level.
        EXPECT_NEAR(r.start.z, 88.6f, 3.0f);
        EXPECT_LT(vehicle_app_lean(*r.unit), 2.0f);
        EXPECT_LT(std::fabs(call("speed", {ScriptValue(r.unit)}).to_number()), 1.0f);
        call("drive", {ScriptValue(r.unit), ScriptValue(1.0f)});
    }
    run_frames(120);
    for (Run& r : runs) {
        SCOPED_TRACE(r.type);
        r.end = r.unit->world_position();
        EXPECT_TRUE(std::isfinite(r.end.x) && std::isfinite(r.end.y) && std::isfinite(r.end.z));
        EXPECT_GT(r.end.y - r.start.y, 2000.0f) << "from " << r.start.y << " to " << r.end.y;
        EXPECT_LT(std::fabs(r.end.x - r.start.x), 0.05f * (r.end.y - r.start.y));
        EXPECT_GT(r.unit->world_rotation().to_matrix().row(1).y, 0.995f);
        EXPECT_LT(vehicle_app_lean(*r.unit), 2.0f);
    }
    // The two cars went the same way.
    const tvx::Vector3 laden = runs[0].end - runs[0].start;
    const tvx::Vector3 shifted = runs[1].end - runs[1].start;
    EXPECT_NEAR(laden.x, shifted.x, 10.0f);
    EXPECT_NEAR(laden.y, shifted.y, 30.0f);
}

// Odd values nothing divides by are taken: a steering angle below 0, an
// engine idling at 0 rpm and a chassis of 2e9 kg each make a cart that
// drives for seconds without a number that is not finite, on its wheels.
TEST_F(VehicleInGame, CartsOfOddValuesSpawnAndDriveOnFiniteNumbers)
{
    const char* names[] = {"left_cart", "idle_cart", "heavy_cart"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        tvx::Unit* cart = app->world()->spawn_unit(idstring(names[i]),
                                                   {-1000.0f + 1000.0f * float(i), -4000.0f, 30.0f}, {}, {});
        ASSERT_NE(cart, nullptr) << (app->world()->unit_manager().factory().problems().empty()
                                         ? std::string()
                                         : app->world()->unit_manager().factory().problems().back());
        // Two seconds of throttle, then three of rolling on the floor.
        call("drive", {ScriptValue(cart), ScriptValue(1.0f)});
        run_frames(120);
        call("drive", {ScriptValue(cart), ScriptValue(0.0f)});
        run_frames(180);
        const tvx::Vector3 p = cart->world_position();
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
            << p.x << " " << p.y << " " << p.z;
        EXPECT_TRUE(std::isfinite(call("speed", {ScriptValue(cart)}).to_number()));
        EXPECT_GT(p.z, -50.0f) << "through the floor";
    }
}

TEST_F(VehicleInGame, UnitsWithoutAVehicleAnswerNil)
{
    tvx::Unit* floor = app->world()->spawn_unit(idstring("floor"), {0.0f, 0.0f, -500.0f}, {}, {});
    ASSERT_NE(floor, nullptr);
    EXPECT_TRUE(call("vehicle_of", {ScriptValue(floor)}).is_void());
}

// A vehicle that cannot be built fails its unit: the error passes out of
// the spawn to its caller, naming the scene model's file and line, every
// time the type is asked for, and no unit is left.
TEST_F(VehicleInGame, AVehicleThatCannotBeBuiltFailsTheSpawnWithFileAndLine)
{
    struct Case
    {
        const char* type;
        const char* why;
    };
    const Case cases[] = {
        {"wreck", "wreck.xml: line 1: vehicle: the chassis \"body\" 'hull' names no body"},
        {"bare", "bare.xml: line 1: vehicle"},
        {"bare", "it has no wheels"},
        {"stalled", "stalled.xml: line 1: vehicle"},
        {"stalled", "stalled.xml: line 1: vehicle: the transmission's \"top_speed\" must not be 0"},
    };
    const std::size_t units_before = app->world()->unit_manager().all_units().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                app->world()->spawn_unit(idstring(c.type), {0.0f, 0.0f, 100.0f}, {}, {});
                ADD_FAILURE() << c.type << " spawned";
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
            }
        }
        EXPECT_EQ(app->world()->unit_manager().all_units().size(), units_before);
    }
}

TEST_F(VehicleInGame, SkidCallbacksWithoutMethodsOrWithoutAnObjectLeaveTheGameRunning)
{
    ProblemCapture capture;
    tvx::Unit* skidder = app->world()->spawn_unit(idstring("skidder"), {0.0f, 1000.0f, 100.0f}, {}, {});
    ASSERT_NE(skidder, nullptr) << capture.text();
    run_frames(60);
    // Locked wheels sliding sideways skid, then the car comes to rest.
    call("lock", {ScriptValue(skidder)});
    tvx::Body* chassis = skidder->model_instance()->body(idstring("chassis"));
    ASSERT_NE(chassis, nullptr);
    ASSERT_TRUE(chassis->rigid_body()->set_linear_velocity({6.0f, 0.0f, 0.0f}));
    run_frames(5);
    ASSERT_TRUE(chassis->rigid_body()->set_linear_velocity({6.0f, 0.0f, 0.0f}));
    run_frames(180);
    // The callback with an object heard the whole skid.
    const std::string heard = call("skids", {ScriptValue(skidder)}).to_string();
    EXPECT_EQ(heard.rfind("ad", 0), 0u) << heard;
    EXPECT_EQ(heard.back(), 'b') << heard;
    // The one whose class name names nothing and the one whose object lacks
    // its method are reported once each, naming the file; the one without
    // methods calls nothing and says nothing.
    EXPECT_EQ(
        capture.count("skidder.xml: line 1: vehicle: skid_callback: class_name 'nothing' names no member"),
        1u)
        << capture.text();
    EXPECT_EQ(capture.count("skidder.xml: line 1: vehicle: skid_callback: the object of class_name 'skids' "
                            "has no method 'shout'"),
              1u)
        << capture.text();
    EXPECT_EQ(capture.reported.size(), 2u) << capture.text();
}

TEST_F(VehicleInGame, ASkidCallbackMayDeleteItsOwnUnit)
{
    ProblemCapture capture;
    tvx::Unit* wrecker = app->world()->spawn_unit(idstring("wrecker"), {0.0f, 1000.0f, 100.0f}, {}, {});
    ASSERT_NE(wrecker, nullptr) << capture.text();
    run_frames(60);
    call("lock", {ScriptValue(wrecker)});
    tvx::Body* chassis = wrecker->model_instance()->body(idstring("chassis"));
    ASSERT_NE(chassis, nullptr);
    const std::size_t before = app->world()->unit_manager().all_units().size();
    for (int i = 0; i < 10 && app->world()->unit_manager().all_units().size() == before; ++i) {
        ASSERT_TRUE(chassis->rigid_body()->set_linear_velocity({6.0f, 0.0f, 0.0f}));
        run_frames(1);
    }
    EXPECT_EQ(app->world()->unit_manager().all_units().size(), before - 1);
    run_frames(10);
    EXPECT_EQ(capture.reported.size(), 0u) << capture.text();
}

} // namespace

namespace {

// The chassis's centre of mass in its own frame (engine units).
tvx::Vector3 vehicle_app_centre(tvx::Unit& unit)
{
    const plat::physics::Vec3 c =
        unit.model_instance()->body(idstring("chassis"))->rigid_body()->principal_frame().translation;
    return {c.x * 100.0f, c.y * 100.0f, c.z * 100.0f};
}

TEST_F(VehicleInGame, TheChassisCentreOfMassMovesByTheDescriptionsOffset)
{
    tvx::Unit* plain = app->world()->spawn_unit(idstring("cart"), {0.0f, 1000.0f, 100.0f}, {}, {});
    tvx::Unit* heavy = app->world()->spawn_unit(idstring("nose_heavy"), {0.0f, 2000.0f, 100.0f}, {}, {});
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(heavy, nullptr);
    const tvx::Vector3 a = vehicle_app_centre(*plain);
    const tvx::Vector3 b = vehicle_app_centre(*heavy);
    EXPECT_NEAR(b.x - a.x, 4.0f, 1e-3f);
    EXPECT_NEAR(b.y - a.y, 30.0f, 1e-3f);
    EXPECT_NEAR(b.z - a.z, -6.0f, 1e-3f);
    // The body stays where it was put, and the cart still stands on its
    // wheels.
    run_frames(120);
    EXPECT_NEAR(heavy->world_position().x, 0.0f, 5.0f);
    EXPECT_NEAR(heavy->world_position().y, 2000.0f, 5.0f);
    EXPECT_LT(vehicle_app_lean(*heavy), 15.0f);
    const tvx::Vector3 world_centre = [&] {
        const plat::physics::Vec3 c =
            heavy->model_instance()->body(idstring("chassis"))->rigid_body()->centre_of_mass_world();
        return tvx::Vector3{c.x * 100.0f, c.y * 100.0f, c.z * 100.0f};
    }();
    EXPECT_GT(world_centre.y - heavy->world_position().y, 20.0f);
}

TEST_F(VehicleInGame, OnlyWheelsShownByObjectsTellTheGroundAndTheyWaitForTheFirstStep)
{
    struct Case
    {
        const char* type;
        bool shown; // wheel objects
    };
    const Case cases[] = {{"cart", true}, {"bare_cart", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        tvx::Unit* cart = app->world()->spawn_unit(idstring(c.type), {0.0f, 1000.0f, 30.0f}, {}, {});
        ASSERT_NE(cart, nullptr);
        tvx::Object3D* wheel = cart->model_instance()->find_object(idstring("cart_wheel_0"));
        ASSERT_NE(wheel, nullptr);
        // A frame shorter than a physics step: the vehicle waits and leaves
        // its wheel objects alone (a mark put there stays).
        tvx::Matrix4 mark = tvx::Matrix4::identity();
        mark.set_translation({0.0f, 0.0f, -999.0f});
        wheel->local = mark;
        app->world()->update(0.001f);
        EXPECT_EQ(call("grounded", {ScriptValue(cart)}).to_number(), 100000.0f);
        EXPECT_EQ(wheel->local.m[14], -999.0f);
        run_frames(120);
        // Settled on its wheels: on the ground when the wheels are shown,
        // flying all along when none is.
        EXPECT_LT(std::fabs(call("speed", {ScriptValue(cart)}).to_number()), 1.0f);
        if (c.shown) {
            EXPECT_EQ(call("flight", {ScriptValue(cart)}).to_number(), 0.0f);
            EXPECT_GT(call("grounded", {ScriptValue(cart)}).to_number(), 1.0f);
            EXPECT_NEAR(wheel->local.m[13], 1040.0f, 5.0f);
        } else {
            EXPECT_NEAR(call("flight", {ScriptValue(cart)}).to_number(), 120.0f / 60.0f, 0.05f);
            EXPECT_EQ(call("grounded", {ScriptValue(cart)}).to_number(), 0.0f);
        }
        app->world()->delete_unit(*cart);
        run_frames(1);
    }
}

// Wheels stand only on bodies that collide with wheels: over rubble of a
// minor body the cart rests on its chassis with its wheels in the air, on
// the floor beside it on its wheels.
TEST_F(VehicleInGame, WheelsStandOnlyOnBodiesThatCollideWithWheels)
{
    tvx::Unit* rubble = app->world()->spawn_unit(idstring("rubble"), {0.0f, 3000.0f, -10.0f}, {}, {});
    ASSERT_NE(rubble, nullptr);
    tvx::Body* heap = rubble->model_instance()->body(idstring("heap"));
    ASSERT_NE(heap, nullptr);
    ASSERT_FALSE(heap->body_template().has(tvx::body_flags::collides_with_wheels));
    struct Case
    {
        tvx::Vector3 start;
        bool on_wheels;
    };
    const Case cases[] = {{{0.0f, 3000.0f, 80.0f}, false}, {{0.0f, -3000.0f, 30.0f}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on_wheels ? "floor" : "rubble");
        tvx::Unit* cart = app->world()->spawn_unit(idstring("cart"), c.start, {}, {});
        ASSERT_NE(cart, nullptr);
        run_frames(120);
        if (c.on_wheels) {
            EXPECT_GT(call("grounded", {ScriptValue(cart)}).to_number(), 1.0f);
        } else {
            EXPECT_EQ(call("grounded", {ScriptValue(cart)}).to_number(), 0.0f);
            EXPECT_GT(call("flight", {ScriptValue(cart)}).to_number(), 1.0f);
        }
        app->world()->delete_unit(*cart);
        run_frames(1);
    }
}

} // namespace

namespace {

TEST_F(VehicleInGame, BrakesLockTheWheelsOnlyAfterTheirTimeToBlock)
{
    struct Case
    {
        const char* type;
        const char* heard; // what the skid callback heard while braking
    };
    const Case cases[] = {{"quick_lock", "a"}, {"slow_lock", ""}};
    float x = 0.0f;
    for (const Case& c : cases) {
        tvx::Unit* braker = app->world()->spawn_unit(idstring(c.type), {x, 1000.0f, 100.0f}, {}, {});
        x += 1000.0f;
        ASSERT_NE(braker, nullptr) << c.type;
        run_frames(60);
        call("drive", {ScriptValue(braker), ScriptValue(1.0f)});
        run_frames(90);
        ASSERT_GT(call("speed", {ScriptValue(braker)}).to_number(), 15.0f) << c.type;
        call("brake", {ScriptValue(braker)});
        run_frames(30);
        EXPECT_EQ(call("skids", {ScriptValue(braker)}).to_string(), c.heard) << c.type;
    }
}

} // namespace
