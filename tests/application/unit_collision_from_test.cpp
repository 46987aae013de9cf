// Collision-from records of a unit in the running game: they watch the
// collision listeners (point detectors) of the unit's scene model, keep the
// slots the script names and forget their partners when reset.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/model_builder.h"
#include "scene/object_database.h"
#include "script/script_value.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/units/unit.h"
#include "world/units/unit_script_state.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// One unit is spawned from a model with a single point detector, and its records are reached from
// two sides. Script functions add, reset and remove records through run(), while records() reads
// the unit's script state directly. The test is one running sequence: each step works on the
// records the steps before it left behind.
const char* const collision_from_script = "import World;\n"
                                          "init() { }\n"
                                          "add(u, name) { u.add_collision_from(name, 1, 0.5, 0, 3, 40); }\n"
                                          "add_all(u, name) { u.add_collision_from(name); }\n"
                                          "reset(u, name) { u.reset_collision_from(name); }\n"
                                          "remove(u, name) { u.remove_collision_from(name); }\n";

class CollisionFromInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("collision_from");
        write_standard_files(collision_from_script);
        write("data/units/u_cart.xml", "<unit name='cart'><model file='data\\models\\cart.xml'/></unit>");
        // The model offers two names to try: the object 'cart', which is no listener, and the
        // detector 'bumper', which is fixed to the body 'hull'.
        write("data/objects/data/models/cart.xml",
              "<dynamic_object><tarvex file='data/models/cart.tarvex' orientation_object=''/>"
              "<object name='cart'/>"
              "<body name='hull' fixed='true'><part name='cart' collision_type='box'/></body>"
              "<collision_detection><point_detector name='bumper' body='hull'/></collision_detection>"
              "</dynamic_object>");
        write("data/models/cart.tarvex", cube_model_file("cart"));
        ASSERT_TRUE(init_application());
        start_main_script();
        app->world()->create_physics_world();
        unit = app->world()->spawn_unit(idstring("cart"), {}, {}, {});
        // The message quotes the factory's latest problem; the emptiness check comes first because
        // back() on an empty container is undefined.
        ASSERT_NE(unit, nullptr) << (app->world()->unit_manager().factory().problems().empty()
                                         ? std::string()
                                         : app->world()->unit_manager().factory().problems().back());
    }
    // This is the unit's own list, not a copy, so the test can plant partners in it. Adding or
    // removing records may move the elements, so take a fresh reference after such a call.
    std::vector<tvx::UnitScriptState::CollisionFrom>& records()
    {
        return unit->script_state().collision_from;
    }
    void run(const char* function, const char* name)
    {
        call(function, {ScriptValue(unit), ScriptValue(name)});
    }

    tvx::Unit* unit = nullptr;
};

TEST_F(CollisionFromInGame, RecordsWatchListenersInTheSlotsNamed)
{
    // An object of the model that is no listener gets no record.
    run("add", "cart");
    EXPECT_TRUE(records().empty());
    run("add", "bumper");
    run("add_all", "bumper");
    ASSERT_EQ(records().size(), 2u);
    // The script's add passes 3 and 40 as its last arguments. Slot 40 lies beyond the first 32
    // bits, so a mask of a single 32-bit word could not hold it.
    tvx::SlotMask named;
    named.add_slot(3);
    named.add_slot(40);
    EXPECT_EQ(records()[0].slots, named);
    EXPECT_EQ(records()[0].minimum_speed, 1.0f);
    EXPECT_EQ(records()[0].quiet_time, 0.5f);
    EXPECT_EQ(records()[1].slots, tvx::SlotMask::all());

    // Resetting the first record of the listener lets every partner call
    // back again at once; the second keeps its partners.
    const std::uint64_t partner = 12;
    // Partners are planted by hand, so no collision has to be simulated before the reset.
    for (auto& record : records()) {
        record.body_partners.push_back({partner, 1.0});
        record.unit_partners.push_back({partner, 1.0});
    }
    run("reset", "bumper");
    EXPECT_TRUE(records()[0].body_partners.empty());
    EXPECT_TRUE(records()[0].unit_partners.empty());
    EXPECT_EQ(records()[1].body_partners.size(), 1u);
    run("reset", "nothing");
    // One call removes one record, the first with that name: two become one, and the survivor is
    // the record with all slots.
    run("remove", "bumper");
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].slots, tvx::SlotMask::all());
}

} // namespace
