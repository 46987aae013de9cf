// Simple halo groups: ramps, colours, motion and the billboard records the
// manager's billboard group draws.
#include "effects/simple_halo_group.h"
#include "effects/support/effect_test_kit.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using effect_test::ManagerKit;
using tvx::Vector3;
using tvx::script::idstring;
using Billboard = tvx::BillboardGroup::Billboard;

// A manager drawing through the recording device with a camera at the
// origin.
class HaloTest : public ::testing::Test
{
  protected:
    HaloTest()
    {
        // Settings and camera are handed over by address, so they are fixture members and stay in
        // place for as long as the tests draw.
        device.set_render_settings(&settings);
        camera.update_tree();
        settings.camera = &camera;
    }
    // Plays the one halo group of `xml` (the element) and answers the
    // billboards drawn after `seconds`.
    std::vector<Billboard> drawn_after(const std::string& xml, float seconds,
                                       const tvx::EffectSpawn* spawn = nullptr)
    {
        // Callers pass the bare group element; the wrapper names its effect "h". The check on the
        // next line is EXPECT because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        kit.load("<effects><effect name=\"h\">" + xml + "</effect></effects>");
        EXPECT_GT(kit.play("h", spawn), 0) << kit.problems.text();
        kit.step(seconds);
        return draw();
    }
    // Renders one frame, then copies the billboards out of each group of the default group. The
    // result mixes all keys in the order of the container, so tests that index it keep a single
    // billboard alive.
    std::vector<Billboard> draw()
    {
        device.begin_scene();
        kit.manager.render(device);
        device.end_scene();
        std::vector<Billboard> all;
        for (const auto& [key, group] : kit.manager.default_group().billboard_groups)
            all.insert(all.end(), group->billboards.begin(), group->billboards.end());
        return all;
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    ManagerKit kit;
};

} // namespace

// The normal becomes the third row, and the first two rows cross to it, so the frame is
// right-handed: (0, -1, 0) x (0, 0, -1) = (1, 0, 0).
TEST(HaloFrame, FromNormal)
{
    const tvx::Matrix4 up = tvx::EffectClasses::frame_from_normal({0, 0, 1});
    EXPECT_EQ(up.row(0), (Vector3{1, 0, 0}));
    EXPECT_EQ(up.row(1), (Vector3{0, 1, 0}));
    EXPECT_EQ(up.row(2), (Vector3{0, 0, 1}));
    const tvx::Matrix4 side = tvx::EffectClasses::frame_from_normal({1, 0, 0});
    EXPECT_EQ(side.row(0), (Vector3{0, -1, 0}));
    EXPECT_EQ(side.row(1), (Vector3{0, 0, -1}));
    EXPECT_EQ(side.row(2), (Vector3{1, 0, 0}));
}

TEST_F(HaloTest, OpacityKeyframes)
{
    // Keyframe times are fractions of the halo's life. With a life of 2 the keyframe at 0.5 falls
    // at t = 1, so opacity climbs from 0 to 1 over the first second and is back at 0 at t = 2.
    const std::string xml =
        R"(<simple_halo_group image="a" blend="normal"><simple_halo time="2" color="ffffff">
        <sh_keyframe time="0" opacity="0"/><sh_keyframe time="0.5" opacity="1"/>
        <sh_keyframe time="0.5" opacity="0.2"/><sh_keyframe time="1" opacity="0"/>
        </simple_halo></simple_halo_group>)";
    kit.load("<effects><effect name=\"h\">" + xml + "</effect></effects>");
    auto* group = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(kit.manager.definition(0));
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->halos.size(), 1u);
    const tvx::EffectClasses::HaloRamps& o = group->halos[0].opacity;
    struct Case
    {
        float t;
        float opacity;
    };
    // The first and last cases lie outside the life, where the opacity is 0. At t = 0.5 and t =
    // 1.5 the value is halfway along the rising and the falling ramp.
    for (const Case& c : {Case{-0.5f, 0.0f}, Case{0.5f, 0.5f}, Case{1.0f, 1.0f}, Case{1.5f, 0.5f},
                          Case{2.0f, 0.0f}, Case{9.0f, 0.0f}})
        EXPECT_NEAR(o.at(c.t), c.opacity, 1e-6f) << "t " << c.t;
    // Three accepted keyframes make two ramps, in entries 0 and 1, so entry 2 must still carry the
    // unused marker. The second keyframe at 0.5 is the one left out, as its time does not lie
    // after the one before it.
    EXPECT_EQ(o.start[2], tvx::EffectClasses::HaloRamps::unused_start)
        << "the out-of-order keyframe is dropped";
}

TEST_F(HaloTest, WithoutKeyframesFullOpacityAndOwnSizeFromTheStart)
{
    kit.load(R"(<effects><effect name="h"><simple_halo_group image="a">
        <simple_halo time="1" start="0.5" width="4" height="6"/></simple_halo_group></effect></effects>)");
    auto* group = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(kit.manager.definition(0));
    ASSERT_NE(group, nullptr);
    const tvx::EffectClasses::HaloRecord& halo = group->halos[0];
    // The opacity is a step at the start time: 0 just before 0.5 and fully 1 at 0.5 itself, with
    // no fade in.
    EXPECT_EQ(halo.opacity.at(0.49f), 0.0f);
    EXPECT_EQ(halo.opacity.at(0.5f), 1.0f);
    EXPECT_EQ(halo.width.at(0.75f), 4.0f);
    EXPECT_EQ(halo.height.at(0.75f), 6.0f);
    // The length counts the delay as well as the life: 0.5 + 1 = 1.5.
    EXPECT_FLOAT_EQ(group->length, 1.5f);
}

TEST_F(HaloTest, SizeKeyframesRampBetweenPairs)
{
    // A size that cannot be read falls back to the halo's own size, then world_scale applies:
    // height "x" and size "junk" both become 10 x 2 = 20, while width 3 becomes 6.
    kit.load(R"(<effects><effect name="h"><simple_halo_group image="a" world_scale="2">
        <simple_halo time="1" size="10"><sh_keyframe time="0" size="1"/><sh_keyframe time="0.5" width="3" height="x"/>
        <sh_keyframe time="1" size="junk"/></simple_halo></simple_halo_group></effect></effects>)");
    auto* group = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(kit.manager.definition(0));
    ASSERT_NE(group, nullptr);
    const tvx::EffectClasses::HaloRecord& halo = group->halos[0];
    // Pairs: (2, 2) at 0, (6, 20) at 0.5, (20, 20) at 1.
    EXPECT_NEAR(halo.width.at(0.0f), 2.0f, 1e-5f);
    // A quarter of the life is halfway between the keyframes at 0 and 0.5, so the width is halfway
    // from 2 to 6.
    EXPECT_NEAR(halo.width.at(0.25f), 4.0f, 1e-5f);
    EXPECT_NEAR(halo.height.at(0.5f), 20.0f, 1e-5f);
    EXPECT_NEAR(halo.width.at(1.0f), 20.0f, 1e-5f);
}

TEST_F(HaloTest, ColoursByBlendMode)
{
    struct Case
    {
        const char* blend;
        std::uint32_t colour;
    };
    // Opacity 0.5 gives an alpha of 127.5, which comes out as 0x80 in the first two modes and 0x7f
    // in the last two. Those last two also scale the colour by the opacity: 0x10, 0x20, 0x30
    // become 0x08, 0x10, 0x18.
    const Case cases[] = {
        {"add", 0x80102030u},
        {"normal", 0x80102030u},
        {"premultiplied", 0x7f081018u},
        {"add_no_alpha", 0x7f081018u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blend);
        ManagerKit fresh;
        std::swap(kit.manager.game_timer, fresh.manager.game_timer);
        // Clearing before each load keeps the previous mode's billboards out of draw(), which
        // gathers from all groups; the check below expects exactly one.
        kit.manager.clear();
        const std::string xml =
            std::string("<simple_halo_group image=\"a\" blend=\"") + c.blend +
            "\"><simple_halo time=\"2\" color=\"102030\"><sh_keyframe time=\"0\" opacity=\"0.5\"/>"
            "</simple_halo></simple_halo_group>";
        kit.load("<effects><effect name=\"" + std::string(c.blend) + "\">" + xml + "</effect></effects>");
        ASSERT_GT(kit.play(c.blend), 0);
        kit.step(0.5f);
        std::vector<Billboard> drawn = draw();
        // The timer callback borrowed from fresh captures that kit's address, so it has to be
        // handed back before fresh goes out of scope, and before the assertion below can leave the
        // test early.
        std::swap(kit.manager.game_timer, fresh.manager.game_timer);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].colour, c.colour);
        kit.manager.clear();
    }
}

TEST_F(HaloTest, MotionGravityAndAlignment)
{
    tvx::EffectSpawn spawn;
    spawn.position = {100, 0, 0};
    spawn.normal = {1, 0, 0};
    const std::vector<Billboard> drawn = drawn_after(
        R"(<simple_halo_group image="a" align="normal" type="normal" gravity="0 0 -2" velocity_scale="2">
             <simple_halo time="5" position="1 0 0" velocity="0 0 1" normal="0 0 1"/></simple_halo_group>)",
        2.0f, &spawn);
    ASSERT_EQ(drawn.size(), 1u);
    // Local p = (1, 0, 0) + (0, 0, 2) x 2 = (1, 0, 4); rotated by the rows
    // (0, -1, 0), (0, 0, -1), (1, 0, 0) gives (4, -1, 0); gravity (0, 0, -1)
    // x 4 and the spawn position are added.
    EXPECT_NEAR(drawn[0].position.x, 104.0f, 1e-4f);
    EXPECT_NEAR(drawn[0].position.y, -1.0f, 1e-4f);
    // Gravity acts along the world's axes and is not turned by the frame: half of -2 times 2
    // squared is -4 in z. Turned with the frame it would have changed x instead.
    EXPECT_NEAR(drawn[0].position.z, -4.0f, 1e-4f);
    // The halo's local normal (0, 0, 1) picks out the third row of the frame, which is the spawn
    // normal.
    EXPECT_EQ(drawn[0].normal, (Vector3{1, 0, 0}));
    EXPECT_EQ(drawn[0].pivot[0], 0.5f);
    EXPECT_EQ(drawn[0].texture_end[1], 1.0f);
    // No size is written in the XML, so this is the default width.
    EXPECT_EQ(drawn[0].width, 50.0f);
}

TEST_F(HaloTest, LivesForItsLengthAndSharesOneGroupPerKey)
{
    kit.load(
        R"(<effects><effect name="h"><simple_halo_group image="a"><simple_halo time="3"/></simple_halo_group></effect>
        <effect name="same"><simple_halo_group image="a"><simple_halo time="1"/></simple_halo_group></effect></effects>)");
    kit.play("h");
    kit.play("h");
    kit.play("same");
    EXPECT_EQ(kit.manager.default_group().billboard_groups.size(), 1u);
    EXPECT_EQ(draw().size(), 0u) << "an instance draws the records of its latest update";
    // A step of zero ages nothing but still runs an update, which is what fills in the billboard
    // records.
    kit.step(0.0f);
    EXPECT_EQ(draw().size(), 3u);
    const auto& draws = device.last_frame_draws(tvx::render_layer::transparent);
    ASSERT_EQ(draws.size(), 1u) << "one draw for every instance of the key";
    // Three billboards of two triangles each.
    EXPECT_EQ(draws[0].primitive_count, 6u);
    // The "same" instance, with a length of 1, has ended by 1.5; the two of "h" have a length of 3
    // and go on.
    kit.step(1.5f);
    EXPECT_EQ(kit.manager.live_count(), 2u);
    kit.step(1.5f);
    EXPECT_EQ(kit.manager.live_count(), 2u) << "alive at exactly its length";
    kit.step(0.01f);
    EXPECT_EQ(kit.manager.live_count(), 0u);
    // Released instances and slots are used again.
    auto* group = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(
        kit.manager.definition(kit.manager.effect_id(idstring("h"))));
    ASSERT_NE(group, nullptr);
    // Both ended instances of "h" wait in the pool of their definition. The next play takes one of
    // them, leaving 1, and the slot count stays at 2 because a freed slot is filled again.
    EXPECT_EQ(group->pool.size(), 2u);
    kit.play("h");
    EXPECT_EQ(group->pool.size(), 1u);
    EXPECT_EQ(group->slots.size(), 2u);
}

// Only the halo visualizers of particle effects weigh in on the draw order
// of a billboard key: a halo group's own key keeps order 0, so its group
// draws at sort value 300 whatever weight its body gives, and a particle
// halo of the same key is not pulled by it.
TEST_F(HaloTest, HaloGroupsRegisterNoOrderWeight)
{
    kit.load(R"(<effects>
        <effect name="plain"><simple_halo_group image="a"><simple_halo time="1"/></simple_halo_group></effect>
        <effect name="weighted" visualizer_order_weight="0.5"><simple_halo_group image="a" blend="normal"><simple_halo time="1"/></simple_halo_group></effect>
        </effects>)");
    // The two bodies differ in blend, which gives them separate keys. Under a shared key the
    // weighted effect could not be checked apart from the plain one.
    for (const char* name : {"plain", "weighted"}) {
        auto* group = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(
            kit.manager.definition(kit.manager.effect_id(idstring(name))));
        ASSERT_NE(group, nullptr) << name;
        EXPECT_EQ(kit.manager.billboard_order(group->key), 0) << name;
        ASSERT_GT(kit.play(name), 0) << name;
    }
    ASSERT_EQ(kit.manager.default_group().billboard_groups.size(), 2u);
    for (const auto& [key, billboards] : kit.manager.default_group().billboard_groups)
        EXPECT_FLOAT_EQ(billboards->distance_override, 300.0f);
}

// The scale and the life are taken as written: a group whose halos all end
// at or before their clock's zero makes no effect, and a halo with a
// negative life still counts towards the group's length.
TEST_F(HaloTest, TimeScaleAndLifeAreTakenAsWritten)
{
    struct Case
    {
        const char* label;
        const char* group;
        bool plays;
        float length;
        std::size_t halos;
    };
    // A halo ends at (start + life) x scale, and the group's length is the latest end. A start of
    // -3 with life 1 and scale -1 ends at 2; start 3 with life -1 also ends at 2; lives of -1 and
    // 1 side by side give 1, with both halos kept.
    const Case cases[] = {
        {"scale 2",
         R"(<simple_halo_group image="a" time_scale="2"><simple_halo time="1.5"/></simple_halo_group>)", true,
         3.0f, 1},
        {"scale -1",
         R"(<simple_halo_group image="a" time_scale="-1"><simple_halo time="2"/></simple_halo_group>)", false,
         0.0f, 0},
        {"scale -1, late start",
         R"(<simple_halo_group image="a" time_scale="-1"><simple_halo start="-3" time="1"/></simple_halo_group>)",
         true, 2.0f, 1},
        {"scale not a number",
         R"(<simple_halo_group image="a" time_scale="fast"><simple_halo time="2"/></simple_halo_group>)",
         false, 0.0f, 0},
        {"negative life after a late start",
         R"(<simple_halo_group image="a"><simple_halo start="3" time="-1"/></simple_halo_group>)", true, 2.0f,
         1},
        {"negative life beside a plain halo",
         R"(<simple_halo_group image="a"><simple_halo time="-1"/><simple_halo time="1"/></simple_halo_group>)",
         true, 1.0f, 2},
        {"only a negative life",
         R"(<simple_halo_group image="a"><simple_halo time="-1"/></simple_halo_group>)", false, 0.0f, 0},
        // An overflowing life would make a group that never ends.
        {"an overflowing life",
         R"(<simple_halo_group image="a"><simple_halo time="1e99"/></simple_halo_group>)", false, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A kit for each case starts its timer at zero and lets the name "h" be defined afresh.
        effect_test::ManagerKit local;
        local.load(std::string("<effects><effect name=\"h\">") + c.group + "</effect></effects>");
        const std::int32_t id = local.play("h");
        auto* group = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(
            local.manager.definition(local.manager.effect_id(idstring("h"))));
        if (!c.plays) {
            // A group without a positive, finite length leaves no definition behind, so the play
            // answers -1 and the lookup finds nothing.
            EXPECT_EQ(id, -1);
            EXPECT_EQ(group, nullptr);
            continue;
        }
        EXPECT_GT(id, 0);
        ASSERT_NE(group, nullptr);
        EXPECT_FLOAT_EQ(group->length, c.length);
        EXPECT_EQ(group->halos.size(), c.halos);
        EXPECT_EQ(local.problems.count("time"), 0u) << local.problems.text();
        // Alive up to its length and no longer.
        local.step(c.length);
        // The end is inclusive: an age equal to the length is still alive, and the next hundredth
        // of a second ends it.
        EXPECT_EQ(local.manager.live_count(), 1u);
        local.step(0.01f);
        EXPECT_EQ(local.manager.live_count(), 0u);
    }
}
