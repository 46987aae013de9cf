// Constraints of scene-model instances: built in the World between the
// instance's bodies, switched and removed by name through the unit, gone
// with the instance, and walked for connected bodies.
#include "physics/constraints.h"
#include "physics/physic.h"
#include "scene_models/scene_model_instance.h"
#include "support/scene_model_files.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tvx::Body;
using tvx::ConstraintManager;
using tvx::SceneModelInstance;
using tvx::script::idstring;

namespace {

// A fixture of one physics World and a loader handed to it. The tests read the ConstraintManager's
// slots to tell three states apart: a constraint that is gone, one that is held but switched off,
// and one that is in the physics world.
class SceneModelConstraintTest : public scene_model_test::SceneModelTest
{
  protected:
    void SetUp() override
    {
        // A skip raised in the base set-up only returns from the base. Without the check after it,
        // this body would go on and build a World for a test that is not going to run.
        SceneModelTest::SetUp();
        if (IsSkipped())
            return;
        write_tank();
        world_test::WorldSetup setup;
        setup.physics_world = true;
        make_world(setup);
        // Null for both services means the World's own culling manager and light list. The World
        // therefore has to be made before this call.
        set_scene_services(nullptr, nullptr);
        // Without this the loader would build its instances outside the World, and their
        // constraints could not be counted in it.
        loader->set_services({world.get(), world.get()});
    }
    void TearDown() override
    {
        // The loader was handed pointers to the World, so it goes first, while they still point at
        // something.
        loader.reset();
        release_world();
        SceneModelTest::TearDown();
    }
    // Writes the description under the given name and loads it at the origin. The constraints text
    // follows the bodies it names; an empty text gives an instance without constraints.
    std::unique_ptr<SceneModelInstance> load(const std::string& name, const std::string& constraints)
    {
        write_description(name, tarvex + bodies + constraints);
        auto instance = loader->load_instance(name, {}, {}, idstring("tank"));
        // A function that returns a value cannot use an ASSERT macro, so a failed load is only
        // recorded here. The callers assert on the result before they use it.
        EXPECT_NE(instance, nullptr) << loader->why();
        return instance;
    }
    static ConstraintManager& manager() { return *ConstraintManager::instance(); }
    // Constraints the manager holds, and those of them in the physics world.
    static std::size_t live_constraints()
    {
        // A slot whose constraint is gone answers null, so the slot count alone would be too high.
        // The comparison adds 1 for each slot that is filled.
        std::size_t n = 0;
        for (std::size_t slot = 0; slot < manager().slot_count(); ++slot)
            n += manager().constraint(static_cast<std::int32_t>(slot)) != nullptr;
        return n;
    }
    static std::size_t constraints_in_world()
    {
        // Counts a subset of live_constraints: a disabled constraint keeps its slot but adds 0
        // here.
        std::size_t n = 0;
        for (std::size_t slot = 0; slot < manager().slot_count(); ++slot)
            if (auto* c = manager().constraint(static_cast<std::int32_t>(slot)))
                n += c->in_world();
        return n;
    }
    static std::vector<std::string> names_of(const SceneModelInstance& instance)
    {
        std::vector<std::string> out;
        for (const auto& entry : instance.constraints())
            out.push_back(entry.name.str());
        return out;
    }
    // The bodies reached from one body, in the order they were found. The starting body is not
    // among them.
    static std::vector<Body*> connected(const SceneModelInstance& instance, Body* from)
    {
        std::vector<Body*> out;
        instance.collect_connected_bodies(from, out);
        return out;
    }

    const std::string tarvex = "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n";
    // Three dynamic boxes: "a" at "hull", "b" at "gun", "c" at "hull_far".
    const std::string bodies = "<object name=\"hull\" bounding_volume=\"2 2 2\"/>"
                               "<object name=\"gun\" bounding_volume=\"1 1 1\"/>"
                               "<object name=\"hull_far\" bounding_volume=\"1 1 1\"/>"
                               "<body name=\"a\"><p name=\"hull\" collision_type=\"box\"/></body>"
                               "<body name=\"b\"><p name=\"gun\" collision_type=\"box\"/></body>"
                               "<body name=\"c\"><p name=\"hull_far\" collision_type=\"box\"/></body>";
};

// Each case loads one description twice and releases both instances. The manager's count must go
// up by the description's constraints for each instance and come back to where it began.
TEST_F(SceneModelConstraintTest, DescribedConstraintsJoinTheInstanceBodiesAndGoWithIt)
{
    struct Case
    {
        const char* label;
        std::string constraints;
        std::vector<std::string> names;
        // Smaller than the number of names when a constraint starts switched off: the first case
        // names two but has only "ab" in the world.
        std::size_t in_world;
        // The bodies of the first constraint ("" for the world's fixed body).
        const char* first_a;
        const char* first_b;
    };
    const Case cases[] = {
        {"ball and socket plus a hinge that starts off",
         "<constraints><ball_and_socket name=\"ab\" body_a=\"a\" body_b=\"b\"/>"
         "<hinge name=\"bc\" body_a=\"b\" body_b=\"c\" enable=\"false\"/></constraints>",
         {"ab", "bc"},
         1,
         "a",
         "b"},
        {"a later element replaces an earlier one",
         "<constraints><fixed name=\"weld\" body_a=\"c\" body_b=\"a\"/></constraints>"
         "<constraints><hinge name=\"hinge\" body_a=\"b\" body_b=\"a\"/>"
         "<fixed name=\"pin\" body_a=\"c\"/></constraints>",
         {"hinge", "pin"},
         2,
         "b",
         "a"},
        {"a missing second body is the world",
         "<constraints><fixed name=\"pin\" body_a=\"a\"/></constraints>",
         {"pin"},
         1,
         "a",
         ""},
        {"no constraints element", "", {}, 0, nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The baseline each case is measured from. The last checks of the loop prove that the case
        // has returned to it.
        const std::size_t live_before = live_constraints();
        auto instance = load("joined" + std::to_string(n++) + ".xml", c.constraints);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(names_of(*instance), c.names);
        // Counts what the manager holds, not what is active. In the first case the hinge "bc" is
        // off and still counted, so this rises by 2 while the next check finds 1.
        EXPECT_EQ(live_constraints(), live_before + c.names.size());
        EXPECT_EQ(constraints_in_world(), c.in_world);
        if (c.first_a != nullptr) {
            Body* a = nullptr;
            Body* b = nullptr;
            // Fills both pointers by reference from the id kept in the instance's list. They start
            // as null, so a call that filled nothing would fail the comparison with a real body.
            manager().constrained_bodies(instance->constraints().front().id, a, b);
            EXPECT_EQ(a, instance->body(idstring(c.first_a)));
            // An empty name stands for an absent body_b, which must come out as the World's fixed
            // anchor body and not as null.
            Body* want_b = *c.first_b ? instance->body(idstring(c.first_b)) : world->anchor_body();
            EXPECT_EQ(b, want_b);
        }
        // The description keeps them for the next instance too.
        auto second = loader->load_instance("joined" + std::to_string(n - 1) + ".xml", {}, {}, idstring("tank"));
        ASSERT_NE(second, nullptr);
        // The second instance makes constraints of its own from the same description. With two
        // names that is 2 + 2 = 4 above the baseline.
        EXPECT_EQ(live_constraints(), live_before + 2 * c.names.size());
        // The loader takes the instances back one at a time. Only after both does the count reach
        // the baseline, since each release removes its own instance's constraints.
        loader->release(std::move(second));
        loader->release(std::move(instance));
        EXPECT_EQ(live_constraints(), live_before);
        EXPECT_EQ(constraints_in_world(), 0u);
    }
}

// A throw in the middle of construction must undo the bodies and constraints already made. Both
// ways into the loader are tried, load_instance and load, as both have to pass the exception on.
TEST_F(SceneModelConstraintTest, AFailedConstructionLeavesNoConstraintBehind)
{
    // A cloth part that refuses to be made fails the construction after the
    // constraints are made.
    tvx::SceneModelLoader::Settings settings = loader->settings();
    // The entry is keyed by the element's name, so a <cloth/> in the description calls this
    // function. It throws instead of returning a part.
    settings.parts["cloth"] = [](const tvx::XMLNode&, SceneModelInstance&,
                                  const std::string& file) -> std::unique_ptr<tvx::SceneModelPart> {
        throw std::runtime_error(file + ": refused");
    };
    // The settings were copied, changed and are now put back whole; changing the copy alone would
    // not reach the loader.
    loader->set_settings(std::move(settings));
    // Taken as a baseline because the World may hold rigid bodies that do not come from an
    // instance.
    const std::size_t bodies_before = world->kit_world()->rigid_body_count();
    const struct
    {
        const char* label;
        std::string description;
    } cases[] = {
        // Both constraints are made (the second joins a to the static
        // world) before the part fails.
        {"constraints made before a failing part",
         tarvex + bodies +
             "<constraints><fixed name=\"ok\" body_a=\"a\" body_b=\"b\"/>"
             "<hinge name=\"bad\" body_a=\"a\" body_b=\"nothing\"/></constraints><cloth/>"},
        // The later element replaces the first.
        {"a later element before a failing part",
         tarvex + bodies + "<constraints><fixed name=\"ok\" body_a=\"a\" body_b=\"b\"/></constraints>" +
             "<constraints><fixed name=\"ok2\" body_a=\"a\" body_b=\"b\"/>"
             "<hinge name=\"bad\" body_a=\"@world\" body_b=\"b\"/></constraints><cloth/>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "failed" + std::to_string(n++) + ".xml";
        write_description(name, c.description);
        // The file is written and parsed without trouble; the throw comes from building the
        // instance. The counts below therefore measure the clean-up of a half-built instance.
        EXPECT_ANY_THROW(loader->load_instance(name, {}, {}, idstring("tank")));
        // Compared with 0 and not with a baseline: no instance of this test is ever finished, so
        // the manager has nothing to hold.
        EXPECT_EQ(live_constraints(), 0u);
        EXPECT_EQ(constraints_in_world(), 0u);
        EXPECT_EQ(world->kit_world()->rigid_body_count(), bodies_before);
        // The unit factory's side passes the fault on and leaves nothing.
        EXPECT_ANY_THROW(loader->load(name, {}, {}, "tank", ""));
        EXPECT_EQ(live_constraints(), 0u);
        EXPECT_EQ(world->kit_world()->rigid_body_count(), bodies_before);
    }
}

// Connection runs through enabled constraints in either direction and over several links. The
// order of the result follows the order of the constraint list, which is why exact vectors are
// compared.
TEST_F(SceneModelConstraintTest, ConnectedBodiesFollowChainsOfEnabledConstraints)
{
    // Listed B-C before A-B: C is reached from A in the second pass.
    auto instance = load("chain.xml", "<constraints><ball_and_socket name=\"bc\" body_a=\"b\" body_b=\"c\"/>"
                                      "<ball_and_socket name=\"ab\" body_a=\"a\" body_b=\"b\"/></constraints>");
    ASSERT_NE(instance, nullptr);
    Body* a = instance->body(idstring("a"));
    Body* b = instance->body(idstring("b"));
    Body* c = instance->body(idstring("c"));
    // From a, the first pass over "bc", "ab" skips "bc", which does not touch a, and adds b
    // through "ab". The second pass adds c through "bc".
    EXPECT_EQ(connected(*instance, a), (std::vector<Body*>{b, c}));
    // From b both constraints match in the first pass, so the list order decides: c through "bc",
    // then a through "ab".
    EXPECT_EQ(connected(*instance, b), (std::vector<Body*>{c, a}));
    instance->disable_constraint(idstring("ab"));
    // With "ab" off, a stands alone, and c is out of reach as well because the only way to it led
    // through b.
    EXPECT_TRUE(connected(*instance, a).empty());
    EXPECT_EQ(connected(*instance, b), (std::vector<Body*>{c}));
    instance->enable_constraint(idstring("ab"));
    // A body held by a unit asks the unit's instance through the physics
    // events; its connected mass counts the chain.
    tvx::Unit unit(0);
    unit.set_model_instance(std::move(instance));
    // The unit owns the instance now and hands it out as its base class. This plain pointer is
    // good until take_model_instance.
    auto* held = static_cast<SceneModelInstance*>(unit.model_instance());
    held->update();
    held->post_update();
    std::vector<Body*> joined;
    a->collect_connected_bodies(joined);
    EXPECT_EQ(joined, (std::vector<Body*>{b, c}));
    // The body's own mass counts too, although the list of connected bodies leaves the body itself
    // out.
    EXPECT_FLOAT_EQ(a->connected_mass(), a->mass() + b->mass() + c->mass());
    // The instance is taken out of the unit and given back through the loader before the local
    // unit is destroyed, so the count of 0 can be checked here.
    loader->release_instance(unit.take_model_instance());
    EXPECT_EQ(live_constraints(), 0u);
}

// Three constraints in a triangle, driven through the script members of the unit. The counts are
// cumulative, so the order of the steps matters.
TEST_F(SceneModelConstraintTest, TheUnitSwitchesAndRemovesItsConstraintsByName)
{
    auto instance = load("named.xml", "<constraints><ball_and_socket name=\"ab\" body_a=\"a\" body_b=\"b\"/>"
                                      "<ball_and_socket name=\"bc\" body_a=\"b\" body_b=\"c\"/>"
                                      "<ball_and_socket name=\"ca\" body_a=\"c\" body_b=\"a\"/></constraints>");
    ASSERT_NE(instance, nullptr);
    Body* a = instance->body(idstring("a"));
    Body* c = instance->body(idstring("c"));
    tvx::Unit unit(0);
    unit.set_model_instance(std::move(instance));
    auto* held = static_cast<SceneModelInstance*>(unit.model_instance());
    // The unit's script members, as scripts call them.
    using tvx::script::ScriptValue;
    const ScriptValue unit_value = unit.script_value();
    // Looks the member up by name on the unit's script value and calls it with one string, the
    // constraint's name.
    const auto call = [&](const char* member, const char* name) {
        return unit_value.member(idstring(member)).invoke({ScriptValue(name)});
    };

    EXPECT_TRUE(call("has_constraint", "bc").to_boolean());
    EXPECT_FALSE(call("has_constraint", "nothing").to_boolean());
    EXPECT_TRUE(call("is_constraint_enabled", "bc").to_boolean());
    call("disable_constraint", "bc");
    EXPECT_FALSE(call("is_constraint_enabled", "bc").to_boolean());
    // Two of the three are left in the physics world. The disabled "bc" still exists, which is why
    // it can be switched on again by name.
    EXPECT_EQ(constraints_in_world(), 2u);
    call("enable_constraint", "bc");
    EXPECT_EQ(constraints_in_world(), 3u);
    // Names the instance lacks do nothing.
    call("disable_constraint", "nothing");
    call("remove_constraint", "nothing");
    // Neither call with an unknown name may remove or renumber an entry.
    EXPECT_EQ(held->num_constraints(), 3u);

    // Removing the second keeps the first and third in order.
    call("remove_constraint", "bc");
    EXPECT_EQ(names_of(*held), (std::vector<std::string>{"ab", "ca"}));
    EXPECT_EQ(live_constraints(), 2u);
    // Indices close up after a removal: "ca" was at 2 and is at 1 now. An index past the end, such
    // as 7, gives an empty name.
    EXPECT_EQ(held->constraint_name(1), idstring("ca"));
    EXPECT_TRUE(held->constraint_name(7).empty());

    // A scripted limited hinge joins the list under its first argument.
    const tvx::script::ScriptValueVector args{ScriptValue("door"),
                                              ScriptValue(static_cast<tvx::script::LibraryHelper*>(a)),
                                              ScriptValue(static_cast<tvx::script::LibraryHelper*>(c)),
                                              ScriptValue(tvx::Vector3{0, 0, 0}),
                                              ScriptValue(tvx::Vector3{0, 0, 1}),
                                              ScriptValue(-30.0f),
                                              ScriptValue(30.0f),
                                              ScriptValue(0.0f)};
    unit_value.member(idstring("make_limited_hinge")).invoke(args);
    EXPECT_TRUE(call("has_constraint", "door").to_boolean());
    // The two that were left, "ab" and "ca", and the new "door" make 3.
    EXPECT_EQ(live_constraints(), 3u);

    // Disabling the instance takes its bodies and so its constraints out of
    // the world; enabling brings both back.
    held->set_enabled(false);
    // The constraints leave the world through their bodies, without disable_constraint being
    // called. That is why all 3 return after enabling.
    EXPECT_EQ(constraints_in_world(), 0u);
    held->set_enabled(true);
    held->update();
    EXPECT_EQ(constraints_in_world(), 3u);

    // Releasing the animation takes everything out and puts the enabled
    // constraints back at the next update.
    call("disable_constraint", "ab");
    held->release_animation();
    // The release is only noted by the call; the update pair below finishes it and clears the
    // flag.
    EXPECT_TRUE(held->release_animation_pending());
    held->update();
    held->post_update();
    EXPECT_FALSE(held->release_animation_pending());
    // Of "ab", "ca" and "door", the disabled "ab" stays out, which leaves 2.
    EXPECT_EQ(constraints_in_world(), 2u);
    EXPECT_TRUE(a->enabled());

    loader->release_instance(unit.take_model_instance());
    EXPECT_EQ(live_constraints(), 0u);
}

} // namespace
