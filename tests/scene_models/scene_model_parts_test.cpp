// Parts of scene-model instances built from deferred elements by the
// factories of the loader's settings: made once the bodies exist, switched
// with the instance, updated after the physics step, answered by element
// name and deleted before the bodies; parts that draw take the place of the
// drawable they stand in for.
#include "physics/physic.h"
#include "render/model.h"
#include "scene_models/lod_renderable.h"
#include "scene_models/scene_model_instance.h"
#include "support/scene_model_files.h"
#include "utility/xml_node.h"
#include "world/scene/culling_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tvx::SceneModelInstance;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// The fixture and each part it makes share one log through a shared_ptr, so the lines a part
// writes from its destructor can still be read after the instance and its parts are gone.
struct PartsTestLog
{
    std::vector<std::string> lines;
};

// Writes one line per call it receives, so a test can compare a whole sequence of calls with a
// list of expected strings. It keeps a plain reference to its instance and uses it until its own
// destructor, so the instance must outlive the part.
class PartsTestPart : public tvx::SceneModelPart
{
  public:
    PartsTestPart(std::shared_ptr<PartsTestLog> log, SceneModelInstance& instance)
        : log_(std::move(log)), instance_(instance)
    {}
    ~PartsTestPart() override
    {
        // Looks body "a" up at the moment of deletion, so the line itself shows the order: "there"
        // if the part goes first, "gone" if the bodies did.
        log_->lines.push_back(std::string("deleted, body ") +
                              (instance_.body(idstring("a")) ? "there" : "gone"));
    }
    void update() override { log_->lines.push_back("update"); }
    void set_active(bool on) override { log_->lines.push_back(on ? "on" : "off"); }
    // A fixed number that cannot be mistaken for the void value an element without a part gives.
    ScriptValue script_value() override { return ScriptValue(7.0f); }

  private:
    std::shared_ptr<PartsTestLog> log_;
    SceneModelInstance& instance_;
};

// Loads instances into a world with physics, so that bodies are really created, and registers a
// factory for "vehicle" elements only.
class SceneModelPartsTest : public scene_model_test::SceneModelTest
{
  protected:
    void SetUp() override
    {
        SceneModelTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the rest
        // would run on a fixture that was not set up.
        if (IsSkipped())
            return;
        write_tank();
        world_test::WorldSetup setup;
        setup.physics_world = true;
        // Must come before the services are set, because they take the raw pointer of the world
        // made here.
        make_world(setup);
        set_scene_services(nullptr, nullptr);
        loader->set_services({world.get(), world.get()});
        tvx::SceneModelLoader::Settings settings = loader->settings();
        // The key is the element name the factory answers to. The lambda captures the fixture, so
        // the loader must not run it once the fixture is gone.
        settings.parts["vehicle"] = [this](const tvx::XMLNode& element, SceneModelInstance& instance,
                                           const std::string& file) -> std::unique_ptr<tvx::SceneModelPart> {
            // Throws before anything is logged or made. The message starts with the file name,
            // which lets the test see that the factory was given the right one.
            if (element.has_parameter("fail"))
                throw std::runtime_error(file + ": refused");
            // Records whether body "a" can already be found while the factory runs, the
            // counterpart of the line the part writes when deleted.
            log->lines.push_back("made from " + file + ", body " +
                                 (instance.body(idstring("a")) ? "there" : "gone"));
            return std::make_unique<PartsTestPart>(log, instance);
        };
        loader->set_settings(std::move(settings));
    }
    void TearDown() override
    {
        // The loader was given raw pointers to the world in SetUp, so it goes before the world
        // does.
        loader.reset();
        release_world();
        SceneModelTest::TearDown();
    }

    std::shared_ptr<PartsTestLog> log = std::make_shared<PartsTestLog>();
    // Common start of the descriptions in these tests: one object with a box body named "a", the
    // name that the factory and the part look up. Each test appends its own elements.
    const std::string model = "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n"
                              "<object name=\"hull\" bounding_volume=\"2 2 2\"/>"
                              "<body name=\"a\"><p name=\"hull\" collision_type=\"box\"/></body>";
};

TEST_F(SceneModelPartsTest, PartsFollowTheInstanceAndGoBeforeItsBodies)
{
    // No factory is registered here for the cloth element. The load must still succeed, with one
    // part in total and a void value for "cloth".
    write_description("car.xml", model + "<vehicle name=\"car\"/><cloth/>");
    auto instance = loader->load_instance("car.xml", {}, {}, idstring("car"));
    ASSERT_NE(instance, nullptr) << loader->why();
    ASSERT_EQ(instance->parts().size(), 1u);
    EXPECT_EQ(instance->part_value(idstring("vehicle")).to_number(), 7.0f);
    EXPECT_TRUE(instance->part_value(idstring("cloth")).is_void());
    // Only the first two lines are checked, made and then switched on during the load. The log is
    // then cleared so that the later comparison can be exact.
    ASSERT_GE(log->lines.size(), 2u);
    EXPECT_EQ(log->lines[0], "made from car.xml, body there");
    EXPECT_EQ(log->lines[1], "on");
    log->lines.clear();
    instance->post_update();
    instance->set_enabled(false);
    instance->post_update(); // disabled: no update
    instance->set_enabled(true);
    instance.reset();
    // First post_update gives "update", disabling gives "off", the second post_update adds
    // nothing, enabling gives "on", and the reset deletes the part while body "a" can still be
    // found.
    const std::vector<std::string> expected = {"update", "off", "on", "deleted, body there"};
    EXPECT_EQ(log->lines, expected);
}

TEST_F(SceneModelPartsTest, AFactoryErrorFailsTheLoadAndLeavesNothingBehind)
{
    write_description("broken.xml", model + "<vehicle fail=\"1\"/>");
    // Taken before the load. The description has a body, which exists by the time a factory runs,
    // so an equal count afterwards means the failed load removed it again.
    const std::size_t bodies_before = world->kit_world()->rigid_body_count();
    try {
        loader->load_instance("broken.xml", {}, {}, idstring("car"));
        // Reached only if the load returns without throwing; an exception of another type is not
        // caught here and fails the test by itself.
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broken.xml: refused");
    }
    // The description itself stays loaded after the failure, but with a use count of zero: the
    // half-built instance no longer holds it.
    ASSERT_NE(loader->find_description("broken.xml"), nullptr);
    EXPECT_EQ(loader->find_description("broken.xml")->use_count, 0u);
    EXPECT_EQ(world->kit_world()->rigid_body_count(), bodies_before);
}

// Draws in place of the model its element names (or beside the others
// without one); its going is logged with that model's name, which must
// still be alive then.
class DrawingTestPart : public tvx::SceneModelPart, public tvx::Renderable
{
  public:
    DrawingTestPart(tvx::Model* model, std::shared_ptr<PartsTestLog> log)
        : model_(model), log_(std::move(log))
    {}
    // Reads the model's name through a raw pointer, so deleting the models first would break this.
    // Without a model the line is "gone " with nothing after the space.
    ~DrawingTestPart() override { log_->lines.push_back("gone " + (model_ ? model_->name.str() : "")); }
    void render(tvx::RenderDevice&) override { log_->lines.push_back("drawn"); }
    tvx::Renderable* renderable() override { return this; }
    // Null for a part without a model, which is then drawn in addition to the rest.
    tvx::Renderable* replaces() const override { return model_; }

  private:
    tvx::Model* model_;
    std::shared_ptr<PartsTestLog> log_;
};

// Needs no world: it gives the loader a culling manager and lights instead, so that instances get
// culling groups to inspect.
class SceneModelDrawingPartsTest : public scene_model_test::SceneModelTest
{
  protected:
    void SetUp() override
    {
        SceneModelTest::SetUp();
        if (IsSkipped())
            return;
        write_tank();
        set_scene_services(&culling, &scene_lights);
        tvx::SceneModelLoader::Settings settings = loader->settings();
        settings.parts["cloth"] = [this](const tvx::XMLNode& element, SceneModelInstance& instance,
                                         const std::string&) -> std::unique_ptr<tvx::SceneModelPart> {
            std::string name;
            element.read_string_parameter(name, tvx::XMLKey("model"));
            // dynamic_cast passes a null pointer through and also gives null for an object that is
            // not a model, so the part may be built without one.
            return std::make_unique<DrawingTestPart>(
                dynamic_cast<tvx::Model*>(instance.find_object(idstring(name))), log);
        };
        loader->set_settings(std::move(settings));
    }
    // Returns the model as a Renderable so that it can be compared directly with the entries of
    // the draw lists and groups.
    tvx::Renderable* model(const SceneModelInstance& instance, const char* name) const
    {
        return dynamic_cast<tvx::Model*>(instance.find_object(idstring(name)));
    }
    static long count(const std::vector<tvx::Renderable*>& list, const tvx::Renderable* r)
    {
        return static_cast<long>(std::count(list.begin(), list.end(), r));
    }
    // Adds both lists, so the result does not depend on whether culling currently counts the
    // object as visible.
    static long members(const tvx::culling_manager::Group& group, const tvx::Renderable* r)
    {
        return count(group.visible_members, r) + count(group.hidden_members, r);
    }

    tvx::culling_manager::CullingManager culling;
    std::shared_ptr<PartsTestLog> log = std::make_shared<PartsTestLog>();
};

TEST_F(SceneModelDrawingPartsTest, ADrawingPartTakesItsModelsPlaceInTheListAndInTheModelsGroup)
{
    // Three cases in one description: a part for a model outside any named group, one for a model
    // in the group "top", and one without a model.
    write_description("sails.xml", "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n"
                                   "<object name=\"hull\"/><object name=\"gun\"/><object name=\"turret\"/>"
                                   "<graphic_group name=\"top\"><a name=\"turret\"/></graphic_group>"
                                   "<cloth model=\"gun\"/><cloth model=\"turret\"/><cloth/>");
    auto instance = loader->load_instance("sails.xml", {}, {}, idstring("tank"));
    ASSERT_NE(instance, nullptr) << loader->why();
    ASSERT_EQ(instance->parts().size(), 3u);
    // Parts keep the order of their elements, so indices 0, 1 and 2 are the gun, the turret and
    // the one without a model.
    tvx::Renderable* gun_part = instance->parts()[0].part->renderable();
    tvx::Renderable* turret_part = instance->parts()[1].part->renderable();
    tvx::Renderable* extra_part = instance->parts()[2].part->renderable();
    const std::vector<tvx::Renderable*>& drawn = instance->renderables();

    // In the list, each part where its model was; one without a model last.
    tvx::Renderable* gun = model(*instance, "gun");
    tvx::Renderable* turret = model(*instance, "turret");
    // A null pointer would be counted zero times in the lists, and the checks that the models are
    // absent would pass without proving anything.
    ASSERT_TRUE(gun && turret);
    EXPECT_EQ(count(drawn, gun), 0);
    EXPECT_EQ(count(drawn, turret), 0);
    EXPECT_EQ(count(drawn, gun_part), 1);
    EXPECT_EQ(count(drawn, turret_part), 1);
    EXPECT_EQ(drawn.back(), extra_part);
    EXPECT_EQ(count(drawn, model(*instance, "hull")), 1);

    // The turret's group draws the turret's part; the default group the rest.
    const auto& groups = instance->culling_groups();
    // Index 0 is the default group and index 1 the group "top".
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(members(*groups[1].group, turret_part), 1);
    EXPECT_EQ(members(*groups[1].group, turret), 0);
    EXPECT_EQ(members(*groups[0].group, turret_part), 0);
    EXPECT_EQ(members(*groups[0].group, gun_part), 1);
    EXPECT_EQ(members(*groups[0].group, extra_part), 1);
    EXPECT_EQ(members(*groups[0].group, gun), 0);

    // Drawn by the instance, and gone while the models still stand.
    instance->delete_render_objects(true);
    instance->render(device);
    // One line from each of the three parts.
    EXPECT_EQ(std::count(log->lines.begin(), log->lines.end(), "drawn"), 3);
    log->lines.clear();
    loader->release(std::move(instance));
    // The parts go in the order they were made; the last has no model and so no name.
    const std::vector<std::string> expected = {"gone gun", "gone turret", "gone "};
    EXPECT_EQ(log->lines, expected);
}

TEST_F(SceneModelDrawingPartsTest, APartOnALevelOfDetailMemberIsDrawnWhereTheMemberWouldBe)
{
    const std::string lod = "<lod_object name=\"hull_lod\">"
                            "<a name=\"hull\" max_distance=\"100\"/><a name=\"hull_far\"/></lod_object>";
    struct Case
    {
        // Shown when a check fails, and also used below to choose the file name.
        const char* name;
        std::string groups;
        // The culling group the part of hull_far lands in.
        std::size_t group;
    };
    // The second case puts the set hull_lod in a group, not its member hull_far, so the part can
    // reach group 1 only through the set.
    const Case cases[] = {
        {"default group", "", 0},
        {"graphic group of the set", "<graphic_group name=\"far\"><a name=\"hull_lod\"/></graphic_group>", 1},
    };
    for (const Case& c : cases) {
        // Descriptions are looked up by file name, so each case writes its own file rather than
        // reusing a name already loaded.
        const std::string file = std::string(c.name) == "default group" ? "lod_a.xml" : "lod_b.xml";
        write_description(file, "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n" + lod +
                                    "<object name=\"gun\"/>" + c.groups + "<cloth model=\"hull_far\"/>");
        auto instance = loader->load_instance(file, {}, {}, idstring("tank"));
        ASSERT_NE(instance, nullptr) << loader->why();
        ASSERT_EQ(instance->parts().size(), 1u) << c.name;
        tvx::Renderable* part = instance->parts()[0].part->renderable();
        tvx::Renderable* far_model = model(*instance, "hull_far");
        ASSERT_NE(far_model, nullptr);
        const auto& groups = instance->culling_groups();
        // Guards the indexing below: the second case needs at least two groups.
        ASSERT_GT(groups.size(), c.group) << c.name;
        ASSERT_EQ(instance->lod_renderables().size(), 1u) << c.name;
        tvx::LodRenderable* set = instance->lod_renderables().begin()->second;
        long parts = 0;
        long models = 0;
        // Sums over every group, so a stray entry in a group other than the expected one is found
        // too.
        for (const auto& entry : groups) {
            parts += members(*entry.group, part);
            models += members(*entry.group, far_model);
        }
        // The set draws the part where it drew the member, in the set's
        // group; neither draws by itself beside the set.
        EXPECT_EQ(parts, 0) << c.name;
        EXPECT_EQ(models, 0) << c.name;
        EXPECT_EQ(members(*groups[c.group].group, static_cast<tvx::Renderable*>(set)), 1) << c.name;
        long set_parts = 0;
        long set_models = 0;
        for (const tvx::LodRenderable::Entry& entry : set->entries()) {
            // Each comparison adds 0 or 1, so the sums count how often the set holds the part and
            // the model it replaces.
            set_parts += entry.object == part;
            set_models += entry.object == far_model;
        }
        EXPECT_EQ(set_parts, 1) << c.name;
        EXPECT_EQ(set_models, 0) << c.name;
        // The part must not be in the instance's own list either, or it would be drawn a second
        // time beside the set.
        EXPECT_EQ(count(instance->renderables(), part), 0) << c.name;
        loader->release(std::move(instance));
    }
}

} // namespace
