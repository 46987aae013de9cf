// A unit view over a real world: the view's unit type is spawned through
// the world's host with its scene-model instance, held detached from the
// unit manager while shown, and given back to the loader when a set action
// names another type.
#include "gui/set_action.h"
#include "gui/support/widget_owner.h"
#include "gui/unit_view.h"
#include "render/model.h"
#include "render/recording_render_device.h"
#include "render/renderable.h"
#include "scene_models/scene_model_parts.h"
#include "scene_models/support/scene_model_files.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_extension.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using tvx::script::idstring;

// A part drawn in place of a model (as cloth is), counting its draws.
class UnitViewStandInPart : public tvx::SceneModelPart, public tvx::Renderable
{
  public:
    explicit UnitViewStandInPart(tvx::Model& model) : model_(&model) {}
    void render(tvx::RenderDevice&) override { ++draws; }
    tvx::Renderable* renderable() override { return this; }
    tvx::Renderable* replaces() const override { return model_; }
    int draws = 0;

  private:
    tvx::Model* model_;
};

// An extension that draws, counting its draws.
class UnitViewDrawingExtension : public tvx::UnitExtension
{
  public:
    using UnitExtension::UnitExtension;
    bool accepts_value(tvx::RenderDevice&) override { return true; }
    void receive_value(tvx::RenderDevice&) override { ++draws; }
    std::uint32_t class_id() const override { return 0x7E57D4A3; }
    int draws = 0;
};

// A networked session's unit table: spawns on this peer and, as a server,
// deletes what it is asked to unspawn; as a client it deletes nothing.
class UnitViewSpawnRouter : public tvx::UnitSpawnRouter
{
  public:
    explicit UnitViewSpawnRouter(tvx::World& world) : world_(world) {}
    tvx::Unit* spawn_unit(idstring type, const tvx::Vector3& position, const tvx::GQuat& rotation,
                          const tvx::script::ScriptValue& script_data) override
    {
        return world_.unit_manager().spawn(type, position, rotation, script_data, 7);
    }
    void unspawn_unit(tvx::Unit& unit) override
    {
        unspawned.push_back(&unit);
        if (server)
            world_.destroy_unit(unit);
    }
    bool server = true;
    std::vector<tvx::Unit*> unspawned;

  private:
    tvx::World& world_;
};

class UnitViewWorldTest : public scene_model_test::SceneModelTest
{
  protected:
    void SetUp() override
    {
        SceneModelTest::SetUp();
        if (IsSkipped())
            return;
        write_tank();
        write_description("tank.xml", "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n"
                                      "<object name=\"hull\"/><object name=\"turret\"/>\n");
        write_text("units/u_tank.xml", "<unit name='tank' slot='2'><model file='tank.xml'/></unit>");
        write_text("units/u_ghost.xml", "<unit name='ghost' slot='2'><model file='ghost.xml'/></unit>");
        // A flag: the hull drawn through a stand-in part (as cloth draws it).
        write_description("flag.xml",
                          "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n"
                          "<object name=\"hull\"/><object name=\"turret\"/><cloth model=\"hull\"/>\n");
        write_text("units/u_flag.xml", "<unit name='flag' slot='2'><model file='flag.xml'/></unit>");
        database.create("units");
        world = std::make_unique<tvx::World>("data\\textures\\",
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_unit_database(&database);
        auto owned = std::make_unique<tvx::SceneModelLoader>(loader->settings());
        units_loader = owned.get();
        world->unit_manager().factory().set_loader(std::move(owned));
        host = gui::make_world_unit_view_host(world.get());
    }
    void TearDown() override
    {
        // The view lets its unit go through the host while the world lives.
        owner.reset();
        host.reset();
        world.reset();
        SceneModelTest::TearDown();
    }

    tvx::UnitDatabase database;
    std::unique_ptr<tvx::World> world;
    tvx::SceneModelLoader* units_loader = nullptr;
    std::unique_ptr<gui::UnitViewHost> host;
    std::unique_ptr<widget_test::WidgetOwner> owner = std::make_unique<widget_test::WidgetOwner>();
};

TEST_F(UnitViewWorldTest, ShownViewSpawnsItsTypeAndASetActionLetsItGo)
{
    ASSERT_NE(host, nullptr);
    owner->define(R"(<unit name="figure" unit="tank"/>)");
    gui::Unit& figure = owner->object<gui::Unit>("figure");
    figure.set_host(host.get());
    figure.update();
    EXPECT_EQ(figure.unit(), nullptr) << "a hidden view spawns nothing";

    figure.show();
    figure.update();
    tvx::Unit* const unit = figure.unit();
    ASSERT_NE(unit, nullptr) << (world->unit_manager().factory().problems().empty()
                                     ? std::string()
                                     : world->unit_manager().factory().problems().back());
    auto* const instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->unit_type(), idstring("tank"));
    EXPECT_TRUE(instance->enabled());
    EXPECT_EQ(host->models(*unit).size(), 2u);
    // Detached: the view owns the unit, the manager no longer lists it.
    EXPECT_TRUE(world->unit_manager().all_units().empty());
    EXPECT_EQ(units_loader->live_instance_count(), 1u);

    // Another type: the live unit goes back to the loader at once; a type
    // without a scene model spawns nothing on the next update.
    const auto element = widget_test::widget_element(R"(<set_unit object="figure" unit="ghost"/>)");
    const auto action = gui::make_set_action(element->name());
    action->parse(*element);
    action->apply(gui::ActionContext{}, figure);
    EXPECT_EQ(figure.unit(), nullptr);
    EXPECT_EQ(units_loader->live_instance_count(), 0u);
    figure.update();
    EXPECT_EQ(figure.unit(), nullptr);
    EXPECT_TRUE(world->unit_manager().all_units().empty());
}

TEST_F(UnitViewWorldTest, ModelsDrawnThroughAStandInAreTheViewsToo)
{
    // The `cloth` element's part draws the named model in its place.
    tvx::SceneModelLoader::Settings settings = units_loader->settings();
    settings.parts["cloth"] = [](const tvx::XMLNode& element, tvx::SceneModelInstance& instance,
                                 const std::string&) -> std::unique_ptr<tvx::SceneModelPart> {
        auto* model = dynamic_cast<tvx::Model*>(
            instance.find_object(idstring(element.parameter(tvx::XMLKey("model")).str())));
        return model != nullptr ? std::make_unique<UnitViewStandInPart>(*model) : nullptr;
    };
    units_loader->set_settings(std::move(settings));
    owner->define(R"(<unit name="figure" unit="flag"/>)");
    gui::Unit& figure = owner->object<gui::Unit>("figure");
    figure.set_host(host.get());
    figure.show();
    figure.update();
    tvx::Unit* const unit = figure.unit();
    ASSERT_NE(unit, nullptr);
    auto* const instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
    ASSERT_NE(instance, nullptr);
    auto* const hull = dynamic_cast<tvx::Model*>(instance->find_object(idstring("hull")));
    ASSERT_NE(hull, nullptr);
    ASSERT_EQ(instance->parts().size(), 1u);
    auto& stand_in = dynamic_cast<UnitViewStandInPart&>(*instance->parts().front().part);

    // The view's models (whose shader sources it patches) include the one
    // the stand-in draws, and its sort depth reaches that model too.
    const std::vector<tvx::Model*> models = host->models(*unit);
    EXPECT_EQ(models.size(), 2u);
    EXPECT_NE(std::find(models.begin(), models.end(), hull), models.end());
    tvx::RecordingRenderDevice device;
    host->draw_detached(*unit, 0.25f, device);
    EXPECT_EQ(hull->sort_depth, 0.25f);
    EXPECT_EQ(stand_in.draws, 1);
}

// A detached unit is drawn through the unit, which draws its extensions,
// whatever kind of instance it has (or none): the sort depth only needs a
// scene-model instance.
TEST_F(UnitViewWorldTest, DetachedDrawingReachesTheExtensionsOfUnitsWithoutASceneModelInstance)
{
    ASSERT_NE(host, nullptr);
    struct Case
    {
        const char* label;
        bool null_instance;
    };
    for (const Case c : {Case{"an instance that is no scene model", true}, Case{"no instance", false}}) {
        SCOPED_TRACE(c.label);
        tvx::Unit bare(0);
        if (c.null_instance)
            bare.set_model_instance(std::make_unique<tvx::NullUnitModel>(tvx::Vector3{}, tvx::GQuat{}));
        auto extension = std::make_unique<UnitViewDrawingExtension>(&bare, nullptr);
        UnitViewDrawingExtension* const drawing = extension.get();
        bare.set_extension(std::move(extension), 0);
        tvx::RecordingRenderDevice device;
        host->draw_detached(bare, 0.5f, device);
        EXPECT_EQ(drawing->draws, 1);
        // A hidden unit draws nothing.
        bare.set_visible(false);
        host->draw_detached(bare, 0.5f, device);
        EXPECT_EQ(drawing->draws, 1);
    }
}

// A detached unit the view lets go is deleted through the World, as every
// unit is: a networked session's table hears of it (a server deletes it, a
// client keeps it until the World deletes all units), and a unit that stays
// is no longer under the view.
TEST_F(UnitViewWorldTest, DetachedUnitsLetGoAreDeletedThroughTheWorld)
{
    ASSERT_NE(host, nullptr);
    UnitViewSpawnRouter router(*world);
    world->set_spawn_router(&router);
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "server" : "client");
        router.server = server;
        router.unspawned.clear();
        owner = std::make_unique<widget_test::WidgetOwner>();
        owner->define(R"(<unit name="figure" unit="tank"/>)");
        gui::Unit& figure = owner->object<gui::Unit>("figure");
        figure.set_host(host.get());
        figure.show();
        figure.update();
        tvx::Unit* const unit = figure.unit();
        ASSERT_NE(unit, nullptr);
        EXPECT_TRUE(world->unit_manager().all_units().empty());
        tvx::Object3D* const top = unit->model_instance()->root_object()->root();

        figure.set_unit(idstring("ghost"));
        EXPECT_EQ(figure.unit(), nullptr);
        EXPECT_EQ(router.unspawned, (std::vector<tvx::Unit*>{unit}));
        EXPECT_EQ(units_loader->live_instance_count(), server ? 0u : 1u);
        if (!server) {
            EXPECT_EQ(top->parent, nullptr) << "a unit the World keeps is not left under the view";
            EXPECT_TRUE(world->unit_manager().all_units().empty());
            world->delete_all_units();
            EXPECT_EQ(units_loader->live_instance_count(), 0u);
        }
    }
    world->set_spawn_router(nullptr);
}

} // namespace
