// Scatter layers of a landscape inside a scene model populate the terrain
// where the unit stands, through the World's mass units, as the level's
// own landscapes do.
#include "support/landscape_test_maps.h"
#include "support/problem_capture.h"

#include "landscape/landscape_scene_part.h"
#include "landscape/landscape_system.h"
#include "mass_units/mass_unit_system.h"
#include "physics/body_template.h"
#include "render/model_builder.h"
#include "render/render_system.h"
#include "render_setup/decal_database.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/scene_test_support.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using landscape_test::height_pixel;
using tvx::Vector3;
using tvx::script::idstring;

// A scatter layer over the whole terrain placing the pool-method mass unit
// "rock".
const char* const scattered_ground =
    "<landscape name='ground' heightmap='hills' size='800' max_height='255' patch_resolution='4'>"
    "<static_maps><map file='field'/></static_maps>"
    "<scatter map='field'><palette start='0' end='255' density_scale_start='1' density_scale_end='1'>"
    "<unit name='rock' density='1'/></palette>"
    "</scatter></landscape>";

// Builds a world with the standard, landscape and mass unit systems, a unit database holding
// "rock" and the files a scene model needs. No world file is loaded and no loader made here; the
// test does both, because it must count the level's rocks before a unit adds its own.
class ScatteredSceneModelLandscapes : public landscape_test::LandscapeFiles
{
  protected:
    void SetUp() override
    {
        LandscapeFiles::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(root / "data" / "units");
        // The unit's file is written before the database is created from its folder, and "rock" is
        // the name the scatter layer asks for.
        std::ofstream(root / "data" / "units" / "u_rock.xml")
            << "<unit name='rock' radius='10'><mass><spawn in='500' out='800' method='pool'/></mass></unit>";
        database.create("data/units");
        // The systems go into the registry before the world is constructed with it.
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_landscape_system(systems);
        tvx::install_mass_unit_system(systems);
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        world = std::make_unique<tvx::World>("data\\textures\\", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_wall_clock([] { return 0.0; });
        // The world gets only a pointer, so the database has to outlive it; TearDown resets the
        // world while the database member still exists.
        world->set_unit_database(&database);
        write_map("hills", 9, 9, [](int x, int) { return height_pixel(std::uint8_t(40 + 10 * x)); });
        // One value everywhere, and since the palette runs from 0 to 255 it takes in whatever byte
        // is read, so the whole terrain can carry rocks.
        write_map("field", 3, 3, [](int, int) { return 0xff800000u; });
        tvx::BuiltModel stone = tvx::build_model(scene_test::quad("stone"));
        tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
        // The model is saved to memory first and then copied to disk. Binary mode matters, as a
        // text stream may alter line-end bytes on some platforms.
        tvx::ObjectDatabaseWriter::save_content(out, stone.object_list());
        auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        std::ofstream(root / "stone.tarvex", std::ios::binary)
            .write(reinterpret_cast<const char*>(store->data()), std::streamsize(out.size()));
    }
    void TearDown() override
    {
        // From the dependent to what it depends on: the instance goes before its loader, and both
        // before the world that the loader's landscape part was installed with.
        instance.reset();
        loader.reset();
        world.reset();
        templates.reset();
        LandscapeFiles::TearDown();
    }
    // The x of every rock the mass units hold.
    std::vector<float> rock_xs()
    {
        std::vector<tvx::MassUnitRecord> records;
        // Takes in the rocks of all landscapes together, the level's and the unit's. The manager
        // is dereferenced unchecked, so the test asserts that it exists before the first call.
        tvx::mass_unit_manager_of(*world)->collect_records(idstring("rock"), records);
        std::vector<float> xs;
        for (const tvx::MassUnitRecord& record : records)
            xs.push_back(record.position.x);
        return xs;
    }

    tvx::RenderSystem render_system;
    ProblemCapture problems;
    tvx::UnitDatabase database;
    tvx::WorldSystemRegistry systems;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::World> world;
    std::unique_ptr<tvx::SceneModelLoader> loader;
    std::unique_ptr<tvx::SceneModelInstance> instance;
};

TEST_F(ScatteredSceneModelLandscapes, AUnitsLandscapePlacesItsScatterWhereTheUnitStands)
{
    // The level's own landscape scatters: the same layer in a world file.
    std::ofstream(root / "w.xml") << "<world><load_scene>" << scattered_ground << "</load_scene></world>";
    world->load_world("w.xml");
    ASSERT_NE(tvx::mass_unit_manager_of(*world), nullptr);
    // The baseline, taken while the level's landscape is the only one. It must be above zero, or
    // the layer itself would be placing nothing and the later comparison would prove little.
    const std::size_t level_rocks = rock_xs().size();
    ASSERT_GT(level_rocks, 0u) << problems.text();

    tvx::SceneModelLoader::Settings settings;
    settings.objects_folder = "";
    // The part has to be in the settings before the loader is constructed from them, and it ties
    // the landscapes to this world, whose mass units receive the rocks.
    tvx::install_landscape_scene_part(settings, *world);
    loader = std::make_unique<tvx::SceneModelLoader>(settings);
    std::ofstream(root / "mound.xml") << "<dynamic_object><tarvex file='stone.tarvex' orientation_object=''/>"
                                         "<object name='stone'/>\n"
                                      << scattered_ground << "</dynamic_object>";
    instance = loader->load_instance("mound.xml", {5000, 0, 0}, {}, idstring("mound"));
    ASSERT_NE(instance, nullptr) << loader->why();
    ASSERT_EQ(instance->parts().size(), 1u) << problems.text();
    std::size_t at_unit = 0;
    // The terrain is 800 wide and centred on the unit, so its rocks lie from 4600 to 5400; the
    // window of 450 each way leaves 50 to spare. The level's terrain ends at 400, far outside it.
    for (const float x : rock_xs())
        at_unit += x > 5000.0f - 450.0f && x < 5000.0f + 450.0f;
    EXPECT_GT(at_unit, 0u) << "the unit's landscape placed no rocks";
    // Every added rock lies near the unit and none of the level's were lost: a rock placed at the
    // origin by mistake would raise the total but not at_unit.
    EXPECT_EQ(rock_xs().size(), level_rocks + at_unit);
}

} // namespace
