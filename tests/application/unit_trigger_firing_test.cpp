// Trigger keys of a real unit's state machine in the running game: a fired
// record changes the unit's statistics block, draws its debug sphere on the
// shared debug lines, hands its decal to the World's decals and plays its
// effect and physics effect through the World.
#include "animation/state_machine_instance.h"
#include "animation/trigger_keys.h"
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "physics_effects/physic_effect_manager.h"
#include "physics_effects/physic_effect_system.h"
#include "render/line_object.h"
#include "render_setup/decal_database.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::idstring;

// Writes a small data directory, starts the application on it and spawns one unit whose state
// machine has a single empty state, so the trigger records come from the tests themselves. Each
// test fills in the record field it is about, passes it to fire() and then checks the system that
// should have received it. SetUp must write the files before the application starts and load the
// level before it spawns the unit. The debug lines and the decal database are global, so the tests
// clear them or compare against a count taken beforehand.
class UnitTriggerFiring : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_trigger_firing");
        // The settings passed here point at the files written below, so a path changed in one
        // place must change in the other.
        write_standard_files("init() { }\n", 640, 480,
                             "<statsblock_templates file=\"/data/sb_templates/\"/>"
                             "<animations state_machine=\"/data/anims/machines.xml\"/>"
                             "<decals file=\"/data/settings/decals.xml\"/>"
                             "<effects base=\"/data/effects/\"/>",
                             "<scenes><world/></scenes>");
        // One variable of each type, since the text a record carries is converted by the type of
        // the variable it lands in.
        write("data/sb_templates/sb_marks.xml",
              "<templates><block name=\"marks\"><var name=\"count\" type=\"number\" default=\"0\"/>"
              "<var name=\"lit\" type=\"boolean\" default=\"false\"/>"
              "<var name=\"title\" type=\"string\" default=\"none\"/></block></templates>");
        write("data/anims/machines.xml",
              "<state_machines><state_machine name=\"marker\">"
              "<state name=\"idle\" type=\"empty\"/></state_machine></state_machines>");
        write("data/settings/decals.xml",
              "<decals><decal_type name=\"scorch\" limit=\"4\" size=\"60 60 30\" color=\"0.3 0.3 0.3\" "
              "sustain=\"100\" release=\"1\"/></decals>");
        write("data/effects/e_glow.xml", R"(<effects>
            <effect name="glow"><simple_halo_group image="glow"><simple_halo time="100"/></simple_halo_group></effect>
            </effects>)");
        // The raw string needs its own delimiter x: the text holds a parenthesis followed by a
        // quote, in vector(0,0,1)", which would end a plain raw string there. The effect finds its
        // push and its sphere by the names kick and round.
        write("data/effects/p_blast.xml", R"x(<effects>
            <push name="kick" velocity="vector(0,0,1)" delay="1"/>
            <sphere name="round" radius="300"/>
            <effect name="blast"><world action="kick" shape="round"/></effect>
            </effects>)x");
        // The names tie the unit to the files above: marker is the state machine, marks the
        // statistics block that the tests look up.
        write("data/units/u_marker.xml", "<unit name='marker'><model file='data\\models\\box.xml'/>"
                                         "<anim_state_machine name='marker'/>"
                                         "<stats name='marks' block='marks'/></unit>");
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        // A level whose ground (a unit square at the origin) takes decals.
        write("data/models/ground.tarvex", one_quad_model_file("ground"));
        write("data/worlds/ground.xml", "<world><load_scene file=\"data/models/ground.tarvex\">"
                                        "<decal_surfaces><ds_mesh object=\"ground\"/></decal_surfaces>"
                                        "</load_scene></world>");
        ASSERT_TRUE(init_application());
        start_main_script();
        app->world()->load_world("data/worlds/ground.xml");
        // At height 0 over the ground square, the level's one decal surface, so that a fired decal
        // has something to land on. The fatal checks below keep a test body from running without a
        // unit or a state machine.
        unit = app->world()->spawn_unit(idstring("marker"), {0.5f, 0.5f, 0.0f}, {}, {});
        ASSERT_NE(unit, nullptr);
        ASSERT_NE(unit->state_machine(), nullptr);
    }
    // Looks the block up by name on each call. The check is non-fatal because gtest's fatal
    // assertions need a function returning void.
    tvx::StatsBlock& marks()
    {
        tvx::StatsBlock* block = unit->statsblock(unit->find_statsblock(idstring("marks")));
        EXPECT_NE(block, nullptr);
        return *block;
    }
    // Queues the record and flushes at once, so the tests can check the result right after the
    // call without running a frame.
    void fire(const tvx::animation::TriggerRecord& record)
    {
        unit->state_machine()->unit_trigger.trigger(record);
        unit->state_machine()->flush_triggers();
    }

    tvx::Unit* unit = nullptr;
};

TEST_F(UnitTriggerFiring, StatisticsBlockValuesChangeByTheirType)
{
    ASSERT_NE(unit->find_statsblock(idstring("marks")), -1);
    struct Case
    {
        const char* key;
        const char* text;
        const char* expected;
    };
    // The cases share one unit, so their order matters. "7.5 marks" stores its leading number;
    // "many" then has to overwrite that 7.5 with 0, which a record that was ignored would not do.
    // Likewise "True" has to turn the earlier true back to false. An empty expected text means the
    // block has no such variable.
    const Case cases[] = {
        {"count", "7.5 marks", "7.5"}, {"count", "many", "0"},  {"lit", "true", "true"},
        {"lit", "True", "false"},      {"title", "ace", "ace"}, {"missing", "3", ""},
    };
    for (const Case& c : cases) {
        tvx::animation::TriggerRecord record;
        record.set_statsblock = idstring("marks");
        record.statsblock_key = idstring(c.key);
        record.statsblock_value = c.text;
        fire(record);
        const std::int32_t index = marks().find_value(idstring(c.key));
        // Firing at an unknown key must not add a variable, so the lookup still gives -1.
        if (*c.expected == 0) {
            EXPECT_EQ(index, -1) << c.key;
            continue;
        }
        EXPECT_EQ(marks().get_value(index).to_string(), c.expected) << c.key << " " << c.text;
    }
}

TEST_F(UnitTriggerFiring, ATestRecordDrawsASphereAtTheUnit)
{
    tvx::LineObject3D* lines = tvx::global_line_object(0);
    ASSERT_NE(lines, nullptr);
    // Lines left by earlier drawing would fail the distance check below, so the shared object
    // starts empty.
    lines->clear();
    tvx::animation::TriggerRecord record;
    record.test = true;
    fire(record);
    // Without this check an empty list would pass the loop below untested.
    ASSERT_FALSE(lines->vertices().empty());
    // Every point of the sphere lies 200 units from the unit.
    const tvx::Vector3 at = unit->world_matrix().translation();
    for (const auto& vertex : lines->vertices())
        EXPECT_NEAR((tvx::Vector3{vertex.x, vertex.y, vertex.z} - at).length(), 200.0f, 0.5f);
    lines->clear();
}

TEST_F(UnitTriggerFiring, ADecalRecordReachesTheWorldsDecals)
{
    tvx::DecalDatabase& decals = tvx::DecalDatabase::instance();
    // The database outlives a single test, so growth is measured rather than an absolute count.
    const std::size_t before = decals.active_list().size();
    tvx::animation::TriggerRecord record;
    record.decal = idstring("scorch");
    fire(record);
    EXPECT_GT(decals.active_list().size(), before);
}

TEST_F(UnitTriggerFiring, EffectAndPhysicsEffectRecordsPlayThroughTheWorld)
{
    auto* effects = app->world()->system<tvx::EffectSystem>();
    ASSERT_NE(effects, nullptr);
    tvx::physics_effects::PhysicEffectManager* physic_effects = tvx::physic_effect_manager_of(*app->world());
    ASSERT_NE(physic_effects, nullptr);
    const std::size_t before = effects->manager().live_count();
    tvx::animation::TriggerRecord record;
    record.effect = idstring("glow");
    fire(record);
    // Exactly one more live effect; the same total after the unknown name below shows that nothing
    // was added.
    EXPECT_EQ(effects->manager().live_count(), before + 1);
    // An effect the manager does not know plays nothing.
    record.effect = idstring("nothing");
    fire(record);
    EXPECT_EQ(effects->manager().live_count(), before + 1);

    tvx::animation::TriggerRecord blast;
    blast.physic_effect = idstring("blast");
    // Checked before firing, so that the later true can be put down to this record.
    EXPECT_FALSE(physic_effects->is_playing(idstring("blast")));
    fire(blast);
    EXPECT_TRUE(physic_effects->is_playing(idstring("blast")));
}

} // namespace
