// The effect manager: ids, live-id limits, replacement effects, render
// groups per view port, the record loop, depth order and billboard keys.
#include "effects/effect_arrangers.h"
#include "effects/effect_manager.h"
#include "effects/support/effect_test_kit.h"
#include "render/billboard_group.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "script/class_number.h"
#include "script/script_errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using effect_test::ManagerKit;
using tvx::EffectSpawn;
using tvx::Vector3;
using tvx::EffectClasses::EffectInstance;
using tvx::script::idstring;

// A producer whose instances log what the manager does with them.
struct ProbeProducer : tvx::EffectClasses::EffectProducer
{
    struct Probe : EffectInstance
    {
        Probe(ProbeProducer& owner, tvx::Timer* timer, int number)
            : EffectInstance(timer), owner(owner), number(number)
        {}
        void render(tvx::RenderDevice&) override { owner.log.push_back("render " + std::to_string(number)); }
        void update() override
        {
            owner.log.push_back("update " + std::to_string(number));
            if (owner.on_update)
                owner.on_update(*this);
        }
        bool is_alive() override { return alive; }
        void release() override
        {
            // The line is logged before the delete because owner and number go with the probe. The
            // producer's last pointer is not reset here, so it dangles once the newest probe is
            // released.
            owner.log.push_back("release " + std::to_string(number));
            delete this;
        }
        bool depth_sorted(Vector3& position) const override
        {
            position = at;
            return sorted;
        }
        ProbeProducer& owner;
        int number;
        bool alive = true;
        bool sorted = false;
        Vector3 at;
    };

    // The producer's settings are copied into the probe here, so changing them later affects the
    // next probes and not those already made. A refused creation returns before the counter moves:
    // after one refusal the next probe is still number 1.
    EffectInstance* create_instance(const EffectSpawn& spawn, const tvx::EffectParameters&, float,
                                    tvx::Timer* timer, tvx::ViewPort*) override
    {
        if (makes_nothing)
            return nullptr;
        auto* made = new Probe(*this, timer, ++made_count);
        made->replacement = replacement;
        made->alive = born_alive;
        made->sorted = sorted;
        made->at = spawn.position;
        last = made;
        return made;
    }
    std::vector<std::string> log;
    std::function<void(Probe&)> on_update;
    int made_count = 0;
    bool makes_nothing = false;
    bool born_alive = true;
    bool sorted = false;
    idstring replacement;
    Probe* last = nullptr;
};

class EffectManagerTest : public ::testing::Test
{
  protected:
    std::int32_t spawn(ProbeProducer& producer, const EffectSpawn* spawn = nullptr, std::int32_t mode = 0,
                       tvx::ViewPort* view_port = nullptr)
    {
        return kit.manager.spawn(&producer, spawn, nullptr, 0.0f, mode, view_port, nullptr);
    }
    // The producer outlives the manager, which releases its instances.
    ProbeProducer probe;
    // Members are destroyed in reverse order of declaration, so the kit has to stay below the
    // probe: its manager then releases the remaining instances while the producer and its log
    // still exist.
    ManagerKit kit;
};

// A view port that draws nothing but is the current one while a test says.
struct TestViewPort : tvx::ViewPort
{
    tvx::Camera* camera() const override { return nullptr; }
};

} // namespace

// Clearing releases the newest instance first and does not turn the id counter back, so the next
// play gets 3. The third probe is still alive when the log is compared and therefore leaves no
// line.
TEST_F(EffectManagerTest, IdsStartAtOneAndKeepRisingAfterClear)
{
    EXPECT_EQ(spawn(probe), 1);
    EXPECT_EQ(spawn(probe), 2);
    kit.manager.clear();
    EXPECT_EQ(kit.manager.live_count(), 0u);
    EXPECT_EQ(spawn(probe), 3);
    EXPECT_EQ(probe.log, (std::vector<std::string>{"release 2", "release 1"}));
}

// Each failure has to leave the id counter untouched, which the check of last_id proves for the
// whole sequence. The null instance takes no probe number, so the one born dead logs as number 1
// although it never got an id.
TEST_F(EffectManagerTest, FailedPlaysAnswerMinusOne)
{
    EXPECT_EQ(kit.play("anything"), -1) << "no definitions at all";
    EXPECT_EQ(kit.manager.play_effect_id(0, nullptr, nullptr, 0.0f, 0, nullptr, nullptr), -1);
    EXPECT_EQ(kit.manager.play_effect_id(-1, nullptr, nullptr, 0.0f, 0, nullptr, nullptr), -1);
    EXPECT_EQ(kit.manager.spawn(nullptr, nullptr, nullptr, 0.0f, 0, nullptr, nullptr), -1);
    probe.makes_nothing = true;
    EXPECT_EQ(spawn(probe), -1);
    probe.makes_nothing = false;
    probe.born_alive = false;
    EXPECT_EQ(spawn(probe), -1);
    EXPECT_EQ(probe.log, (std::vector<std::string>{"release 1"})) << "an instance dead at once is released";
    EXPECT_EQ(kit.manager.last_id(), 0) << "no id was handed out";
    EXPECT_FALSE(kit.manager.stop_effect(5));
}

// When a play would exceed the producer's limit, the oldest id is stopped and the new one still
// plays. With limit 2 the plays get 1, 2 and 3; the third pushes out 1 and leaves 2 and 3. Both 0
// and -1 switch the rule off.
TEST_F(EffectManagerTest, LiveIdLimitStopsTheOldest)
{
    struct Case
    {
        const char* what;
        std::int32_t limit;
        int plays;
        std::vector<std::int32_t> live_after;
    };
    const Case cases[] = {
        {"no limit", -1, 3, {1, 2, 3}},
        {"limit 2, three plays", 2, 3, {2, 3}},
        {"limit 1, five plays", 1, 5, {5}},
        {"limit 0 is no limit", 0, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeProducer producer;
        ManagerKit fresh;
        producer.max_nr_instances = c.limit;
        std::int32_t last = 0;
        for (int i = 0; i < c.plays; ++i)
            last = fresh.manager.spawn(&producer, nullptr, nullptr, 0.0f, 0, nullptr, nullptr);
        EXPECT_EQ(last, c.plays) << "the last play still gets a new id";
        std::vector<std::int32_t> live;
        for (const auto& record : fresh.manager.default_group().records)
            live.push_back(record.id);
        std::sort(live.begin(), live.end());
        EXPECT_EQ(live, c.live_after);
    }
}

// An instance that ends by itself loses its record but not its place in the producer's id set.
// With limit 1 the set {1} is already full at the second play, so id 1 is dropped from it,
// although no record is left to stop, and id 2 takes its place.
TEST_F(EffectManagerTest, EndedInstanceKeepsItsIdInTheLimitSet)
{
    probe.max_nr_instances = 1;
    EXPECT_EQ(spawn(probe), 1);
    probe.last->alive = false;
    kit.step(0.1f);
    EXPECT_EQ(kit.manager.live_count(), 0u);
    ASSERT_NE(kit.manager.live_ids(&probe), nullptr);
    EXPECT_EQ(*kit.manager.live_ids(&probe), (std::set<std::int32_t>{1}));
    EXPECT_EQ(spawn(probe), 2) << "stopping the ended id finds nothing and the play goes on";
    EXPECT_EQ(*kit.manager.live_ids(&probe), (std::set<std::int32_t>{2}));
}

// The probes stay alive by themselves, so nothing but the limit holds the numbers down. Records
// and id set are checked separately because an id can stay in the set after its record is gone.
TEST_F(EffectManagerTest, PlayingEveryFrameKeepsTheLimit)
{
    probe.max_nr_instances = 3;
    for (int frame = 0; frame < 500; ++frame) {
        spawn(probe);
        kit.step(1.0f / 60.0f);
        ASSERT_LE(kit.manager.live_count(), 3u);
        ASSERT_LE(kit.manager.live_ids(&probe)->size(), 3u);
    }
}

TEST_F(EffectManagerTest, ReplacementEffectsPlayInstead)
{
    kit.load(R"(<effects>
        <effect name="choose"><effect_selector><effect name="target"/></effect_selector></effect>
        <effect name="target"><effect_selector><effect name="missing"/></effect_selector></effect>
        <effect name="ping"><effect_selector><effect name="pong"/></effect_selector></effect>
        <effect name="pong"><effect_selector><effect name="ping"/></effect_selector></effect>
        <effect name="unnamed"><effect_selector><effect/></effect_selector></effect>
        </effects>)");
    EXPECT_EQ(kit.play("choose"), -1) << "the replacement's own replacement has no definition";
    EXPECT_EQ(kit.play("ping"), -1) << "a cycle ends at the depth limit";
    EXPECT_EQ(kit.play("unnamed"), -1) << "a rule without a name plays nothing";
    // Playing ping alone gets both members of the cycle reported, once each and not once per round
    // of the loop.
    EXPECT_EQ(kit.problems.count("'ping' plays itself"), 1u) << kit.problems.text();
    EXPECT_EQ(kit.problems.count("'pong' plays itself"), 1u) << kit.problems.text();
    EXPECT_EQ(kit.problems.count("e_test.xml"), 2u) << kit.problems.text();
}

// The selector hands over without using up an id, so the first play gets 1 for the halo itself and
// the direct play gets 2. A live count of 2 shows that no extra record stays behind for the
// selector.
TEST_F(EffectManagerTest, ReplacementAnswersTheReplacementsId)
{
    kit.load(R"(<effects>
        <effect name="choose"><effect_selector><effect name="halo"/></effect_selector></effect>
        <effect name="halo"><simple_halo_group image="a"><simple_halo time="1"/></simple_halo_group></effect>
        </effects>)");
    EXPECT_EQ(kit.play("choose"), 1);
    EXPECT_EQ(kit.play("halo"), 2);
    EXPECT_EQ(kit.manager.live_count(), 2u);
}

// A chain of replacements plays its last effect up to 16 replacements deep;
// one more answers -1, as a cycle does.
TEST_F(EffectManagerTest, ReplacementChainsEndAtSixteenReplacements)
{
    for (const int replacements : {16, 17}) {
        ManagerKit chain;
        std::string xml = "<effects>";
        // Makes e0 up to e(n-1), each handing over to the next number; the halo added after the
        // loop is e(n). Starting at e0 therefore takes n replacements and starting at e1 takes n -
        // 1.
        for (int i = 0; i < replacements; ++i)
            xml += "<effect name=\"e" + std::to_string(i) + "\"><effect_selector><effect name=\"e" +
                   std::to_string(i + 1) + "\"/></effect_selector></effect>";
        xml += "<effect name=\"e" + std::to_string(replacements) +
               "\"><simple_halo_group image=\"a\"><simple_halo time=\"1\"/></simple_halo_group></effect>";
        xml += "</effects>";
        chain.load(xml);
        EXPECT_EQ(chain.play("e0"), replacements <= tvx::EffectManager::max_replacement_depth ? 1 : -1)
            << replacements;
        // In the chain of 17 this play needs 16 replacements and succeeds, with id 1 because the
        // failed play before it took none. In the chain of 16 it is the second success and gets 2.
        EXPECT_EQ(chain.play("e1"), replacements <= tvx::EffectManager::max_replacement_depth ? 2 : 1)
            << replacements;
    }
}

TEST_F(EffectManagerTest, RecordLoopHonoursOwnerFlagsAndTimers)
{
    auto disabled = std::make_shared<tvx::EffectOwnerFlags>();
    disabled->enabled = false;
    auto killed = std::make_shared<tvx::EffectOwnerFlags>();
    EffectSpawn with_disabled;
    with_disabled.owner_flags = disabled;
    EffectSpawn with_killed;
    with_killed.owner_flags = killed;
    auto own_timer = std::make_unique<tvx::Timer>();

    spawn(probe);                 // 1: plain
    spawn(probe, &with_disabled); // 2: neither updated nor drawn, stays
    spawn(probe, &with_killed);   // 3: killed before the update
    kit.manager.spawn(&probe, nullptr, nullptr, 0.0f, 0, nullptr, own_timer.get()); // 4
    // The flags are shared with the record, so this change reaches the manager at its next step.
    // That step meets four records: the killed one and the one whose timer is gone are released
    // without an update, the one with the disabled owner is passed over, and probes 1 and 2 make
    // up the count of 2.
    killed->killed = true;
    own_timer.reset();
    probe.log.clear();
    kit.step(0.1f);
    EXPECT_EQ(probe.log, (std::vector<std::string>{"update 1", "release 3", "release 4"}));
    EXPECT_EQ(kit.manager.live_count(), 2u);

    probe.log.clear();
    tvx::RecordingRenderDevice device;
    kit.manager.render(device);
    EXPECT_EQ(probe.log, (std::vector<std::string>{"render 1"}));
    kit.manager.visible = false;
    probe.log.clear();
    kit.manager.render(device);
    EXPECT_TRUE(probe.log.empty());
}

TEST_F(EffectManagerTest, UpdateThatStopsAndPlaysEffectsIsSafe)
{
    ProbeProducer other;
    std::int32_t victim = -1;
    // `other` goes before the fixture's manager: release what it made first.
    struct ClearFirst
    {
        tvx::EffectManager& manager;
        ~ClearFirst() { manager.clear(); }
    } clear_first{kit.manager};
    // The hook changes the manager's records while the manager is in the middle of updating them:
    // it takes one away and adds fifty.
    probe.on_update = [&](ProbeProducer::Probe&) {
        kit.manager.stop_effect(victim);
        for (int i = 0; i < 50; ++i)
            kit.manager.spawn(&other, nullptr, nullptr, 0.0f, 0, nullptr, nullptr);
    };
    spawn(probe);
    victim = kit.manager.spawn(&other, nullptr, nullptr, 0.0f, 0, nullptr, nullptr);
    kit.step(0.1f);
    // This is the updating probe plus the 50 spawned by its hook. The victim was the first
    // instance of other, so it logs as "release 1", and exactly one such line means it was not
    // released twice.
    EXPECT_EQ(kit.manager.live_count(), 51u);
    EXPECT_EQ(std::count(other.log.begin(), other.log.end(), "release 1"), 1);
}

// Effects tied to a view port are grouped by port and mode, so ids 1 and 3 share a group and id 2
// has its own. A step leaves these groups alone; their update waits for the first draw of the
// frame in a fitting view port. With no current view port, "only in first" stays silent and "all
// but first" plays.
TEST_F(EffectManagerTest, ViewPortGroupsUpdateOnlyWhenTheirViewPortDraws)
{
    tvx::RenderSettings settings;
    tvx::RecordingRenderDevice device;
    device.set_render_settings(&settings);
    TestViewPort first;
    TestViewPort second;
    EXPECT_EQ(spawn(probe, nullptr, 1, &first), 1); // only in first
    EXPECT_EQ(spawn(probe, nullptr, 2, &first), 2); // all but first
    EXPECT_EQ(spawn(probe, nullptr, 1, &first), 3); // joins the group of 1
    EXPECT_EQ(kit.manager.view_port_groups().size(), 2u);

    struct Frame
    {
        tvx::ViewPort* drawn;
        std::vector<std::string> log;
    };
    const Frame frames[] = {
        {&first, {"update 1", "update 3", "render 1", "render 3"}},
        {&second, {"update 2", "render 2"}},
        {nullptr, {"update 2", "render 2"}},
    };
    for (const Frame& frame : frames) {
        probe.log.clear();
        kit.step(0.1f);
        settings.view_port = frame.drawn;
        kit.manager.render(device);
        kit.manager.render(device); // a second draw in the frame updates nothing
        std::vector<std::string> expected = frame.log;
        // The second draw repeats the render lines alone. The full log of the first frame is
        // update 1, update 3, render 1, render 3, render 1, render 3.
        for (const std::string& line : frame.log)
            if (line.rfind("render", 0) == 0)
                expected.push_back(line);
        EXPECT_EQ(probe.log, expected);
    }
    probe.log.clear();
    // Both groups refer to first, even the one that draws everywhere else, so forgetting that port
    // releases all three effects, newest first inside a group: 3 and 1, then 2.
    kit.manager.forget_view_port(first.serial());
    EXPECT_EQ(probe.log, (std::vector<std::string>{"release 3", "release 1", "release 2"}));
    EXPECT_TRUE(kit.manager.view_port_groups().empty());
    EXPECT_NE(first.serial(), second.serial());
}

TEST_F(EffectManagerTest, DepthSortedInstancesDrawFarthestFirstInRecordOrderOnTies)
{
    tvx::RenderSettings settings;
    tvx::Camera camera;
    camera.set_local_position({0, 0, 0});
    camera.update_tree();
    settings.camera = &camera;
    tvx::RecordingRenderDevice device;
    device.set_render_settings(&settings);
    probe.sorted = true;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Probe numbers follow this list from 1. Entries 1 and 4 tie and show that equal depths keep
    // record order. The third has no usable depth because of the NaN and has to come last without
    // upsetting the others.
    const Vector3 places[] = {{0, 0, -5}, {0, 0, -20}, {nan, 0, 0}, {0, 0, -5}, {0, 0, -50}};
    for (const Vector3& at : places) {
        EffectSpawn where;
        where.position = at;
        spawn(probe, &where);
    }
    // One that is not sorted draws at once, before the sorted ones.
    probe.sorted = false;
    spawn(probe);
    probe.log.clear();
    kit.manager.render(device);
    // The sign of a depth is left to view_depth_of: the test asks which of z = -5 and z = -50
    // counts as farther and builds the expected order from that. Probe 3 ends last in both.
    const float d1 = tvx::view_depth_of(places[0]);
    const float d5 = tvx::view_depth_of(places[4]);
    ASSERT_NE(d1, d5);
    std::vector<std::string> expected{"render 6"};
    if (d5 > d1)
        expected.insert(expected.end(), {"render 5", "render 2", "render 1", "render 4", "render 3"});
    else
        expected.insert(expected.end(), {"render 1", "render 4", "render 2", "render 5", "render 3"});
    EXPECT_EQ(probe.log, expected);
}

TEST_F(EffectManagerTest, BillboardOrderWeights)
{
    tvx::EffectManager& m = kit.manager;
    const tvx::BillboardKey a = m.billboard_key(idstring("a"), 2, 0, idstring());
    const tvx::BillboardKey b = m.billboard_key(idstring("a"), 1, 0, idstring());
    EXPECT_EQ(a.render_template, idstring("Halo")) << "no template means Halo";
    EXPECT_TRUE(b < a) << "blend 1 before blend 2 on the same texture";
    EXPECT_EQ(m.billboard_order(a), 0) << "not registered";
    // A body of weight 2: the first key gets n = 0, the next n = 1.
    m.push_order_weight(2.0f);
    m.register_billboard_weight(a); // 150 - 100 + 0 = 50
    m.register_billboard_weight(b); // 150 - 100 + 0.1 = 50.1
    m.pop_order_weight();
    // A body of weight 0 (raised to 0.01): n = 0.
    m.push_order_weight(0.0f);
    m.register_billboard_weight(a); // 150 - 0.5 = 149.5
    m.pop_order_weight();
    // The order of a key is the mean over its registrations. For a that is 199.5 / 2 = 99.75, cut
    // to 99; b was registered once, so its 50.1 is cut to 50.
    EXPECT_EQ(m.billboard_order(a), 99) << "(50 + 149.5) / 2, truncated";
    EXPECT_EQ(m.billboard_order(b), 50);

    tvx::RenderSystem system;
    tvx::BillboardGroup* group = m.billboard_group(a);
    EXPECT_EQ(group, m.billboard_group(a)) << "one group per key and render group";
    EXPECT_NE(group, m.billboard_group(b));
    // Subtracting the order from 300 gives 201 here, so a higher order means a smaller distance.
    EXPECT_FLOAT_EQ(group->distance_override, 300.0f - 99.0f);
    EXPECT_EQ(group->algorithm(), 0u);
}

// A null answer from the loader is not remembered, so a second request for the same key calls it
// again.
TEST_F(EffectManagerTest, TextureThatDidNotLoadIsAskedForAgain)
{
    int loads = 0;
    kit.manager.texture_loader = [&](idstring) -> tvx::Texture* {
        ++loads;
        return nullptr;
    };
    kit.manager.billboard_key(idstring("gone"), 2, 0, idstring());
    kit.manager.billboard_key(idstring("gone"), 2, 0, idstring());
    EXPECT_EQ(loads, 2);
}

// A number is spread over all three components, a vector is taken as it is and leaves the object
// null, and a text is refused with a script error.
TEST_F(EffectManagerTest, SpawnParametersFromScriptValues)
{
    const tvx::EffectParameter number = kit.manager.read_spawn_parameter(tvx::script::ScriptValue(2.5f));
    EXPECT_EQ(number.value, (Vector3{2.5f, 2.5f, 2.5f}));
    const tvx::EffectParameter vector =
        kit.manager.read_spawn_parameter(tvx::script::ScriptValue(Vector3{1, 2, 3}));
    EXPECT_EQ(vector.value, (Vector3{1, 2, 3}));
    EXPECT_EQ(vector.object, nullptr);
    EXPECT_THROW(kit.manager.read_spawn_parameter(tvx::script::ScriptValue("text")), tvx::script::TSError);
}

// Billboard groups of one render group draw in the order of their keys, and
// a key's texture counts by when it was made, not where it lies in memory:
// the same content draws in the same order on every run.
TEST_F(EffectManagerTest, BillboardKeysOrderTexturesByCreation)
{
    // The texture made first lies at the higher address.
    std::optional<tvx::SimpleTexture> textures[2];
    // Array elements lie in index order, so filling slot 1 before slot 0 makes creation order and
    // address order opposite, and ordering by pointer would fail here. The optionals allow the
    // elements to be constructed in that order.
    textures[1].emplace();
    textures[0].emplace();
    tvx::Texture* made_first = &*textures[1];
    tvx::Texture* made_second = &*textures[0];
    ASSERT_LT(made_second, made_first);
    kit.manager.texture_loader = [&](idstring name) -> tvx::Texture* {
        return name == idstring("first") ? made_first : made_second;
    };
    // The later texture's key is requested first, and its group is made first below, so neither
    // the order of requests nor that of the groups can pass for the texture's age.
    const tvx::BillboardKey second = kit.manager.billboard_key(idstring("second"), 2, 0, idstring());
    const tvx::BillboardKey first = kit.manager.billboard_key(idstring("first"), 2, 0, idstring());
    // This key has the higher blend and still sorts first, so the texture is compared before the
    // blend.
    const tvx::BillboardKey none = kit.manager.billboard_key(idstring(), 3, 0, idstring());
    EXPECT_TRUE(first < second);
    EXPECT_FALSE(second < first);
    EXPECT_TRUE(none < first) << "no texture orders first";
    tvx::RenderSystem system;
    kit.manager.billboard_group(second);
    kit.manager.billboard_group(first);
    std::vector<tvx::Texture*> order;
    for (const auto& [key, group] : kit.manager.default_group().billboard_groups)
        order.push_back(group->texture);
    EXPECT_EQ(order, (std::vector<tvx::Texture*>{made_first, made_second}));
}
