// The containers of mass units in a real World: which container a `mass`
// element lands in, units handed out of and back into the pools as a
// viewer walks past, the spawn method and its distances, zone callbacks.
#include "support/mass_unit_world_fixture.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace {

using mass_unit_test::MassUnitWorldFixture;
using tvx::Vector3;
using tvx::script::idstring;

class MassUnitContainersTest : public MassUnitWorldFixture
{
};

TEST_F(MassUnitContainersTest, MassElementsLandInTheContainerTheirSettingsAskFor)
{
    make_world({{"bush", "<mass><spawn in='500' out='800'/></mass>"},
                {"rock", "<mass><spawn in='500' out='800' method='pool'/></mass>"},
                {"deer", "<mass><spawn in='500' out='800' method='spawn'/></mass>"},
                {"tree", "<mass class_name='mass'><spawn in='500' out='800' method='pool'/></mass>"},
                {"fern", "<mass><spawn in='500'/><drawers><billboard/></drawers></mass>"},
                {"bare", "<mass/>"},
                {"post", ""},
                // A method the game does not know asks for no other kind.
                {"moss", "<mass><spawn in='500' out='800' method='grow'/></mass>"},
                {"reed", "<mass><spawn in='500' method='grow'/><spawn method='pool'/></mass>"},
                // Method words are exact: "Enable" is no other kind's word.
                {"elk", "<mass><spawn in='500' out='800' method='Enable'/></mass>"}});
    struct Case
    {
        const char* type;
        bool enabled, pooled, full;
    };
    const Case cases[] = {
        {"bush", true, false, false},  {"rock", false, true, false}, {"deer", false, false, true},
        {"tree", false, false, true},  {"fern", false, false, true}, {"bare", false, false, false},
        {"post", false, false, false}, {"moss", true, false, false}, {"reed", false, true, false},
        {"elk", true, false, false},
    };
    for (const Case& c : cases) {
        const idstring name(c.type);
        EXPECT_EQ(manager->can_spawn_unit(name), c.enabled || c.pooled || c.full) << c.type;
        EXPECT_EQ(manager->enabled_types().knows(name), c.enabled) << c.type;
        EXPECT_EQ(manager->pooled_types().knows(name), c.pooled) << c.type;
        EXPECT_EQ(manager->type(name) != nullptr, c.full) << c.type;
    }
    EXPECT_EQ(manager->type(idstring("deer"))->method, tvx::MassUnitType::spawn_method);
    EXPECT_EQ(manager->type(idstring("tree"))->method, tvx::MassUnitType::pool);
}

// A pooled type: no unit until a viewer comes within 500; the units go back
// into the pool beyond 800 and are handed out again to the next records
// that come near, wherever those stand.
TEST_F(MassUnitContainersTest, PooledUnitsAreHandedOutNearAViewerAndBackFarFromIt)
{
    make_world({{"rock", "<mass><spawn in='500' out='800' method='pool'/></mass>"}});
    const idstring rock("rock");
    for (float x : {0.0f, 100.0f, 20000.0f, 20100.0f})
        EXPECT_EQ(manager->spawn_unit(rock, {x, 0, 0}, {}, {}), nullptr);
    EXPECT_TRUE(units_of("rock").empty());

    struct Step
    {
        Vector3 viewer;
        std::size_t units;   // real units of the type
        std::size_t enabled; // of which enabled
    };
    const Step steps[] = {
        {{5000, 0, 0}, 0, 0},  // far from all
        {{50, 300, 0}, 2, 2},  // near the first two
        {{50, 300, 0}, 2, 2},  // stays
        {{10000, 0, 0}, 2, 0}, // both go back to the pool (one per frame)
        {{10000, 0, 0}, 2, 0}, //
        {{20050, 0, 0}, 2, 2}, // the pool serves the far pair
        {{20050, 0, 0}, 2, 2}, //
    };
    int frame = 0;
    for (const Step& step : steps) {
        // The out-of-range check looks at one live unit per frame: walk a
        // few frames at each place.
        for (int i = 0; i < 3; ++i)
            step_at(step.viewer);
        EXPECT_EQ(units_of("rock").size(), step.units) << "step " << frame;
        EXPECT_EQ(enabled_count("rock"), step.enabled) << "step " << frame;
        ++frame;
    }
    for (tvx::Unit* unit : units_of("rock"))
        EXPECT_GT(unit->world_position().x, 19000.0f);
    std::vector<tvx::MassUnitRecord> records;
    manager->collect_records(rock, records);
    EXPECT_EQ(records.size(), 4u);

    manager->delete_units(rock);
    EXPECT_TRUE(units_of("rock").empty());
    records.clear();
    manager->collect_records(rock, records);
    EXPECT_TRUE(records.empty());
}

TEST_F(MassUnitContainersTest, EnabledUnitsExistDisabledUntilAViewerComesNear)
{
    make_world({{"bush", "<mass><spawn in='500' out='800'/></mass>"}});
    tvx::Unit* bush = manager->spawn_unit(idstring("bush"), {1000, 0, 0}, {}, {});
    ASSERT_NE(bush, nullptr);
    EXPECT_FALSE(bush->enabled());
    const std::pair<float, bool> steps[] = {{0.0f, false},    {600.0f, true},   {1500.0f, true},
                                            {1900.0f, false}, {2000.0f, false}, {1000.0f, true}};
    // The walk keeps approximate square roots: the edges are not sharp.
    for (const auto& [x, enabled] : steps) {
        for (int i = 0; i < 3; ++i)
            step_at({x, 0, 0});
        EXPECT_EQ(bush->enabled(), enabled) << "viewer at " << x;
    }
}

// A spawn-method type: the unit exists only while a viewer is within `in`
// (and not within `prevent`), and goes again beyond `out`.
TEST_F(MassUnitContainersTest, SpawnMethodUnitsComeAndGoWithTheViewer)
{
    make_world({{"deer", "<mass><spawn in='500' out='800' prevent='300' method='spawn'/></mass>"}});
    manager->spawn_unit(idstring("deer"), {0, 0, 0}, {}, {});
    ASSERT_EQ(manager->active_types().size(), 1u);
    struct Step
    {
        float viewer_x;
        std::size_t units;
    };
    // Approached quickly to inside `prevent`: nothing until the viewer
    // stands between prevent and in.
    const Step steps[] = {{5000, 0}, {200, 0}, {400, 1}, {700, 1}, {900, 0}, {499, 1}};
    for (const Step& step : steps) {
        step_at({step.viewer_x, 0, 0});
        EXPECT_EQ(units_of("deer").size(), step.units) << "viewer at " << step.viewer_x;
    }
}

// The check for live units that went out of range looks at a share of the
// live list each frame: a tenth for the types, a thirtieth for the light
// containers (plus one each), so that many live units leave over a few
// frames rather than all at once.
TEST_F(MassUnitContainersTest, EachFrameChecksAShareOfTheLiveUnitsForOnesThatLeft)
{
    make_world({{"bush", "<mass><spawn in='500' out='800'/></mass>"},
                {"rock", "<mass><spawn in='500' out='800' method='pool'/></mass>"},
                {"deer", "<mass><spawn in='500' out='800' method='spawn'/></mass>"}});
    struct Case
    {
        const char* type;
        std::size_t (*live)(tvx::MassUnitManager&);
        std::size_t after[3]; // live units after each frame far from all
    };
    const Case cases[] = {
        {"bush", [](tvx::MassUnitManager& m) { return m.enabled_types().live.size(); }, {58, 56, 54}},
        {"rock", [](tvx::MassUnitManager& m) { return m.pooled_types().live.size(); }, {58, 56, 54}},
        {"deer", [](tvx::MassUnitManager& m) { return m.type(idstring("deer"))->live.size(); }, {54, 48, 43}},
    };
    for (const Case& c : cases)
        for (int i = 0; i < 61; ++i)
            manager->spawn_unit(idstring(c.type), {float(i) * 5.0f, 0, 0}, {}, {});
    step_at({0, 0, 0});
    for (const Case& c : cases)
        ASSERT_EQ(c.live(*manager), 61u) << c.type;
    for (int frame = 0; frame < 3; ++frame) {
        step_at({100000, 0, 0});
        for (const Case& c : cases)
            EXPECT_EQ(c.live(*manager), c.after[frame]) << c.type << ", frame " << frame;
    }
}

TEST_F(MassUnitContainersTest, RecordsMoveBetweenBandsAsTheViewerMoves)
{
    make_world({{"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass>"}});
    tvx::MassUnitType& deer =
        *(manager->spawn_unit(idstring("deer"), {0, 0, 0}, {}, {}), manager->type(idstring("deer")));
    // Limits 100, 200, 200, 300, ..., 51200.
    ASSERT_EQ(deer.bands.bands().size(), 16u);
    EXPECT_EQ(deer.bands.bands()[2].min, 200.0f);
    EXPECT_EQ(deer.bands.bands()[2].max, 200.0f);
    auto band_of_record = [&]() -> int {
        for (std::size_t b = 0; b < deer.bands.bands().size(); ++b)
            if (!deer.bands.bands()[b].records.empty())
                return int(b);
        return -1;
    };
    const std::pair<float, int> steps[] = {{60000, 15}, {40000, 14}, {250, 3},  {350, 4},
                                           {150, 1},    {20000, 13}, {1000, 9}, {50, -1}};
    for (const auto& [x, band] : steps) {
        step_at({x, 0, 0});
        EXPECT_EQ(band_of_record(), band) << "viewer at " << x;
    }
    EXPECT_EQ(units_of("deer").size(), 1u);
}

TEST_F(MassUnitContainersTest, ScriptDataFollowsTheUnitThroughItsRecord)
{
    make_world({{"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass>"}});
    manager->spawn_unit(idstring("deer"), {0, 0, 0}, {}, tvx::script::ScriptValue(std::string("antlers")));
    step_at({10, 0, 0});
    ASSERT_EQ(units_of("deer").size(), 1u);
    EXPECT_EQ(tvx::mass_unit_data_of(*units_of("deer")[0]).to_string(), "antlers");
    tvx::set_mass_unit_data(*units_of("deer")[0], tvx::script::ScriptValue(std::string("shed")));
    step_at({1000, 0, 0});
    EXPECT_TRUE(units_of("deer").empty());
    step_at({10, 0, 0});
    ASSERT_EQ(units_of("deer").size(), 1u);
    EXPECT_EQ(tvx::mass_unit_data_of(*units_of("deer")[0]).to_string(), "shed");
}

TEST_F(MassUnitContainersTest, AJumpWaitsForACameraAndWithoutViewersNothingHappens)
{
    make_world({{"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass>"}});
    manager->spawn_unit(idstring("deer"), {5000, 0, 0}, {}, {});
    manager->jump({5000, 0, 0});
    manager->update(0.0f);
    EXPECT_TRUE(units_of("deer").empty());
    EXPECT_TRUE(manager->frame_viewers().empty());
    step_at({0, 0, 0});
    ASSERT_EQ(manager->frame_viewers().size(), 1u);
    EXPECT_EQ(manager->frame_viewers()[0].position().x, 5000.0f);
    EXPECT_EQ(units_of("deer").size(), 1u);
}

TEST_F(MassUnitContainersTest, ExternalViewersAreKeptOnceAndDroppedWithTheirUnit)
{
    make_world({{"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass>"}, {"walker", ""}});
    tvx::Unit* walker = world->spawn_unit(idstring("walker"), {3000, 0, 0}, {}, {});
    ASSERT_NE(walker, nullptr);
    manager->add_external_viewer(walker);
    manager->add_external_viewer(walker);
    manager->spawn_unit(idstring("deer"), {3050, 0, 0}, {}, {});
    step_at({0, 0, 0});
    EXPECT_EQ(manager->frame_viewers().size(), 2u);
    EXPECT_EQ(units_of("deer").size(), 1u);
    world->delete_unit(*walker);
    step_at({0, 0, 0});
    EXPECT_EQ(manager->frame_viewers().size(), 1u);
}

TEST_F(MassUnitContainersTest, TheWorldUpdateRunsTheManager)
{
    make_world({{"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass>"}});
    manager->spawn_unit(idstring("deer"), {0, 0, 0}, {}, {});
    manager->add_viewer(tvx::MassUnitViewer::at({10, 0, 0}));
    world->update(1.0f / 30.0f);
    EXPECT_EQ(units_of("deer").size(), 1u);
}

TEST_F(MassUnitContainersTest, DisabledManagersSpawnOrdinaryUnits)
{
    make_world({{"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass>"}});
    manager->set_enabled(false);
    tvx::Unit* deer = manager->spawn_unit(idstring("deer"), {5000, 0, 0}, {}, {});
    ASSERT_NE(deer, nullptr);
    EXPECT_TRUE(deer->enabled());
    EXPECT_TRUE(manager->active_types().empty());
}

} // namespace

namespace {

TEST_F(MassUnitContainersTest, CallbackDistancesSplitTheZones)
{
    make_world(
        {{"deer", "<mass class_name='herd'><spawn in='100' out='200' method='spawn'/>"
                  "<callback distance='100' enter='near' leave='far'/><callback distance='50' leave='go'/>"
                  "</mass>"}});
    const tvx::MassUnitType& deer = *manager->type(idstring("deer"));
    ASSERT_EQ(deer.zones.size(), 3u);
    const float bounds[4] = {-FLT_MAX, 2500.0f, 10000.0f, FLT_MAX};
    for (int z = 0; z < 3; ++z) {
        EXPECT_EQ(deer.zones[z].lo_sq, bounds[z]) << z;
        EXPECT_EQ(deer.zones[z].hi_sq, bounds[z + 1]) << z;
    }
    EXPECT_EQ(deer.zones[0].leave, idstring("go"));
    EXPECT_EQ(deer.zones[1].enter, idstring("near"));
    EXPECT_EQ(deer.zones[1].leave, idstring("far"));
}

} // namespace
