// A World with the mass-unit system, on unit types the test writes: each
// type is a plain unit (one empty scene model) with the test's `mass`
// element. Viewers are handed to the manager directly, as the cameras of a
// drawn frame would be.
#pragma once

#include "mass_units/mass_unit_system.h"
#include "physics/body_template.h"
#include "render_setup/decal_database.h"
#include "world/scene_test_support.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mass_unit_test {

class MassUnitWorldFixture : public scene_test::SceneFilesTest
{
  protected:
    // (type name, mass element text) pairs.
    void make_world(const std::vector<std::pair<std::string, std::string>>& types)
    {
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        write_text("data/models/prop.xml", "<dynamic_object/>");
        for (const auto& [name, mass] : types)
            write_text("data/units/u_" + name + ".xml", "<unit name='" + name +
                                                            "' radius='10'>"
                                                            "<model file='data\\models\\prop.xml'/>" +
                                                            mass + "</unit>");
        database.create("data/units");
        tvx::WorldSystemRegistry registry;
        const tvx::WorldSystemRegistry standard = tvx::standard_world_systems(tvx::DecalDatabase::instance());
        for (const auto& kind : standard.kinds())
            registry.install(kind.name, kind.factory, kind.members);
        tvx::install_mass_unit_system(registry);
        install_more_systems(registry);
        world =
            std::make_unique<tvx::World>("data\\textures\\", registry,
                                         tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, &device});
        world->set_unit_database(&database);
        manager = tvx::mass_unit_manager_of(*world);
        ASSERT_NE(manager, nullptr);
    }
    // Systems a test's World has besides the standard ones and the
    // mass-unit system.
    virtual void install_more_systems(tvx::WorldSystemRegistry& /*registry*/) {}
    void TearDown() override
    {
        manager = nullptr;
        world.reset();
        templates.reset();
        SceneFilesTest::TearDown();
    }

    // One update with a single viewer at p.
    void step_at(const tvx::Vector3& p)
    {
        manager->add_viewer(tvx::MassUnitViewer::at(p));
        manager->update(1.0f / 30.0f);
    }
    // Every unit of the type that the World holds, enabled or not.
    std::vector<tvx::Unit*> units_of(const std::string& type)
    {
        std::vector<tvx::Unit*> out;
        for (tvx::Unit* unit : world->unit_manager().all_units())
            if (unit->name == tvx::script::idstring(type))
                out.push_back(unit);
        return out;
    }
    std::size_t enabled_count(const std::string& type)
    {
        std::size_t n = 0;
        for (tvx::Unit* unit : units_of(type))
            n += unit->enabled();
        return n;
    }

    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    tvx::UnitDatabase database;
    std::unique_ptr<tvx::World> world;
    tvx::MassUnitManager* manager = nullptr;
};

} // namespace mass_unit_test
