// The combined, random and rule-based effects.
#include "effects/effect_arrangers.h"
#include "effects/simple_halo_group.h"
#include "effects/support/effect_test_kit.h"
#include "platform/system/crt_random.h"
#include "render/view_port.h"
#include "scene/camera.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using effect_test::ManagerKit;
using tvx::EffectClasses::EffectCombiner;
using tvx::script::idstring;

// The name serves as both effect name and image, and the result has no <effects> root, so callers
// wrap one or several of these in it.
std::string halo_effect(const char* name, const char* time)
{
    return std::string("<effect name=\"") + name + "\"><simple_halo_group image=\"" + name +
           "\"><simple_halo time=\"" + time + "\"/></simple_halo_group></effect>";
}

// The test swaps the camera between cases, and a null one stands for a view port without a camera.
struct ArrangerViewPort : tvx::ViewPort
{
    tvx::Camera* camera() const override { return view_camera; }
    tvx::Camera* view_camera = nullptr;
};

} // namespace

// While the delay runs the children exist but are paused. When it runs out their clocks are
// rewound, so time spent waiting never shortens a child.
TEST(EffectCombinerTest, DelayHoldsTheChildrenThenStartsThemFromZero)
{
    ManagerKit kit;
    kit.load("<effects><effect name=\"late\" delay=\"0.5\">"
             "<simple_halo_group image=\"a\"><simple_halo time=\"1\"/></simple_halo_group>"
             "<simple_halo_group image=\"b\"><simple_halo time=\"1\"/></simple_halo_group>"
             "</effect></effects>");
    const std::int32_t id = kit.play("late");
    ASSERT_EQ(id, 1);
    auto* combined = dynamic_cast<EffectCombiner::Instance*>(kit.manager.instance(id));
    ASSERT_NE(combined, nullptr);
    ASSERT_EQ(combined->children.size(), 2u);
    // Four steps of 0.1 come to 0.4, still short of the 0.5 delay, so the children must be paused
    // after each of them.
    for (int frame = 0; frame < 4; ++frame) {
        kit.step(0.1f);
        EXPECT_TRUE(combined->children_paused) << frame;
    }
    kit.step(0.1f); // 0.5 reached
    EXPECT_FALSE(combined->children_paused);
    EXPECT_NEAR(combined->children[0]->clock.time(), 0.0f, 1e-6f) << "rewound on start";
    // The step that ended the delay added nothing to the child's clock, so this one alone accounts
    // for the 0.25 read below.
    kit.step(0.25f);
    EXPECT_NEAR(combined->children[0]->clock.time(), 0.25f, 1e-6f);
    // 0.25 + 0.8 = 1.05, past the one second both halos last, so the combined effect has nothing
    // left to run and must go as well.
    kit.step(0.8f);
    EXPECT_EQ(kit.manager.live_count(), 0u) << "both children ended";
}

// The selector makes no instance of its own but names another effect. The combiner then gives up
// what it has started and the named effect plays in place of the whole group.
TEST(EffectCombinerTest, ChildThatNamesAReplacementStandsForTheWhole)
{
    ManagerKit kit;
    kit.load("<effects>" + halo_effect("chosen", "1") +
             "<effect name=\"group\">"
             "<simple_halo_group image=\"first\"><simple_halo time=\"1\"/></simple_halo_group>"
             "<effect_selector><effect name=\"chosen\"/></effect_selector>"
             "<simple_halo_group image=\"never\"><simple_halo time=\"1\"/></simple_halo_group>"
             "</effect></effects>");
    // The caller still gets a usable id: 1 is the id under which the replacement is found below.
    EXPECT_EQ(kit.play("group"), 1);
    ASSERT_EQ(kit.manager.live_count(), 1u);
    auto* chosen = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup::Instance*>(kit.manager.instance(1));
    ASSERT_NE(chosen, nullptr);
    // Comparing producers tells the replacement from the group's own halos, which have the same
    // instance type.
    EXPECT_EQ(chosen->producer, kit.manager.definition(kit.manager.effect_id(idstring("chosen"))));
    auto* group =
        dynamic_cast<EffectCombiner*>(kit.manager.definition(kit.manager.effect_id(idstring("group"))));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->pool.size(), 1u) << "the combined instance was released at once";
    // These children are the child definitions, not running instances. Each definition has its own
    // pool, and a size of 1 shows that the instance started for the first child was handed back.
    auto* first = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(group->children[0].get());
    EXPECT_EQ(first->pool.size(), 1u) << "its first child too";
}

// The first play is left with three kinds of state that must not survive pooling: a delay partly
// used up, a pause and a replacement name.
TEST(EffectCombinerTest, ReusedInstanceStartsLikeANewOne)
{
    ManagerKit kit;
    kit.load("<effects><effect name=\"pair\" delay=\"0.5\">"
             "<simple_halo_group image=\"a\"><simple_halo time=\"1\"/></simple_halo_group>"
             "<simple_halo_group image=\"b\"><simple_halo time=\"1\"/></simple_halo_group>"
             "</effect></effects>");
    const std::int32_t id = kit.play("pair");
    EffectCombiner::Instance* combined = dynamic_cast<EffectCombiner::Instance*>(kit.manager.instance(id));
    ASSERT_NE(combined, nullptr);
    kit.step(0.1f);
    combined->pause();
    // No effect is called "stale". If the name outlived the release, the second play would follow
    // it instead of starting the pair.
    combined->set_replacement_effect(idstring("stale"));
    // Stopping returns the instance to its definition's pool instead of destroying it, so the
    // pointer can still be compared and read afterwards.
    kit.manager.stop_effect(id);
    const std::int32_t again = kit.play("pair");
    EXPECT_EQ(again, id + 1) << "no stale replacement is played";
    EXPECT_EQ(kit.manager.instance(again), combined) << "the pooled instance is used again";
    // Six steps come to 0.6, past the 0.5 delay. A pause left over from the first play would keep
    // the delay from running out.
    for (int i = 0; i < 6; ++i)
        kit.step(0.1f);
    EXPECT_FALSE(combined->children_paused) << "its delay runs out although it was paused when released";
}

TEST(EffectCombinerTest, ChildrenThatMakeNothingWithoutDelayPlayNothing)
{
    ManagerKit kit;
    // Two children are needed to get a combiner at all, since a lone child becomes the definition
    // itself. With no delay to wait for, the play can report at once, by -1, that there is nothing
    // to run.
    kit.load(R"(<effects><effect name="nothing"><empty_effect/><empty_effect/></effect></effects>)");
    EXPECT_EQ(kit.play("nothing"), -1);
}

// The child is picked by the generator's next value modulo the number of children, so equal seeds
// give equal choices.
TEST(EffectRandomizerTest, PicksByTheReproducibleGenerator)
{
    ManagerKit kit;
    kit.load("<effects>" + halo_effect("a", "1") + halo_effect("b", "2") + halo_effect("c", "3") +
             "<effect name=\"any\"><effect_randomizer>"
             "<effect_selector><effect name=\"a\"/></effect_selector>"
             "<effect_selector><effect name=\"b\"/></effect_selector>"
             "<effect_selector><effect name=\"c\"/></effect_selector>"
             "</effect_randomizer></effect></effects>");
    // The same seed is set twice: first to record the eight expected picks, then to let the
    // randomizer draw them. This holds only while each play takes exactly one value; an extra draw
    // anywhere in a play would shift all later picks.
    plat::crt_srand(1);
    std::vector<int> expected;
    for (int i = 0; i < 8; ++i)
        expected.push_back(plat::crt_rand() % 3);
    plat::crt_srand(1);
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 8; ++i) {
        const std::int32_t id = kit.play("any");
        auto* halo = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup::Instance*>(kit.manager.instance(id));
        ASSERT_NE(halo, nullptr);
        EXPECT_EQ(halo->producer, kit.manager.definition(kit.manager.effect_id(idstring(names[expected[i]]))))
            << "play " << i;
    }
}

// Rules are tried in document order and the first effect whose conditions all hold is chosen. At
// the camera, for example, both "near" and "low" would hold, and "near" wins because it stands
// first. A max_dist of -1 sets no limit, which makes "far" the fallback.
TEST(EffectSelectorTest, RulesByDistanceHardwareAndStatistics)
{
    ManagerKit kit;
    kit.load("<effects>" + halo_effect("near", "1") + halo_effect("far", "1") + halo_effect("physx", "1") +
             halo_effect("low", "1") +
             R"(<effect name="pick"><effect_selector>
                  <effect name="physx" physx="true"/>
                  <effect name="near" max_dist="0"/>
                  <effect name="low"><statsblock_rule statsblock="render_settings" var_name="quality" var_value="low"/></effect>
                  <effect name="far" max_dist="-1"/>
                </effect_selector></effect></effects>)");
    std::string quality;
    bool has_quality = false;
    // A null result means that the variable does not exist, which differs from one with another
    // value. The captures are by reference, so each case can change the answer, and the returned
    // pointer refers to the local string above.
    kit.manager.statsblock_text = [&](idstring block, idstring variable) -> const std::string* {
        return has_quality && block == idstring("render_settings") && variable == idstring("quality")
                   ? &quality
                   : nullptr;
    };
    tvx::Camera camera;
    // With the camera at x = 10, a spawn at the origin is 10 away and fails max_dist="0", while a
    // spawn at the camera's own position passes it.
    camera.set_local_position({10, 0, 0});
    camera.update_tree();
    ArrangerViewPort port;
    struct Case
    {
        const char* what;
        bool hardware;
        // When false, the lookup returns null and the quality text below plays no part.
        bool has_quality;
        const char* quality;
        tvx::Vector3 at;
        bool with_view_port;
        // Matters only with a view port: it decides whether that port has a camera to measure
        // from.
        bool camera;
        const char* expected;
    };
    // Without a view port or without a camera the distance counts as 0, so "near" is chosen
    // wherever the effect spawns. The hardware case also has distance 0, which shows that "physx"
    // is tried before "near".
    const Case cases[] = {
        {"no view port: distance 0", false, false, "", {5, 5, 5}, false, false, "near"},
        {"at the camera", false, false, "", {10, 0, 0}, true, true, "near"},
        {"away, no such variable: the rule holds", false, false, "", {0, 0, 0}, true, true, "low"},
        {"view port without camera", false, false, "", {0, 0, 0}, true, false, "near"},
        {"hardware", true, false, "", {0, 0, 0}, false, false, "physx"},
        {"statistics match", false, true, "low", {0, 0, 0}, true, true, "low"},
        {"statistics differ", false, true, "high", {0, 0, 0}, true, true, "far"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kit.manager.physx_hardware = c.hardware;
        has_quality = c.has_quality;
        quality = c.quality;
        port.view_camera = c.camera ? &camera : nullptr;
        tvx::EffectSpawn spawn;
        spawn.position = c.at;
        tvx::ViewPort* view_port = c.with_view_port ? &port : nullptr;
        const std::int32_t id = kit.manager.play_effect(idstring("pick"), &spawn, nullptr, 0.0f,
                                                        view_port ? 1 : 0, view_port, nullptr);
        auto* halo = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup::Instance*>(kit.manager.instance(id));
        ASSERT_NE(halo, nullptr);
        // The selector leaves no instance of its own, so the running halo's producer shows which
        // effect was named.
        EXPECT_EQ(halo->producer, kit.manager.definition(kit.manager.effect_id(idstring(c.expected))));
    }
}
