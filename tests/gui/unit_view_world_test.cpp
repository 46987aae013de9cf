// A unit view over a real world: the view's unit type is spawned through
// the world's host with its scene-model instance, held detached from the
// unit manager while shown, and given back to the loader when a set action
// names another type.
#include "gui/set_action.h"
#include "gui/support/widget_owner.h"
#include "gui/unit_view.h"
#include "scene_models/support/scene_model_files.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using tvx::script::idstring;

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
        database.create("units");
        world = std::make_unique<tvx::World>("data\\textures\\");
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

} // namespace
