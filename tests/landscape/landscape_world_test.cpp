// Landscapes of world files: the World's landscape system builds the
// terrain, its physics body and its decal surface; rays through the
// physics world hit the height map's surface, craters included; bad
// descriptions stop the level with an error naming the file and line.
#include "support/landscape_test_maps.h"

#include "landscape/landscape_system.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "render_setup/decal_database.h"
#include "world/systems/standard_world_systems.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using landscape_test::height_pixel;
using tvx::Landscape;
using tvx::LandscapeSystem;
using tvx::Vector3;
using tvx::script::idstring;

class LandscapeWorld : public landscape_test::LandscapeFiles
{
  protected:
    void SetUp() override
    {
        LandscapeFiles::SetUp();
        if (IsSkipped())
            return;
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_landscape_system(systems, &tvx::DecalDatabase::instance());
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        world = std::make_unique<tvx::World>("data\\textures\\", systems,
                                             tvx::WorldSetup{*tvx::TimerManager::instance()});
        world->set_wall_clock([] { return 0.0; });
        // Hills: the height rises along x, 10 bytes a column, 0 the dig floor.
        write_map("hills", 9, 9, [](int x, int) { return height_pixel(std::uint8_t(40 + 10 * x)); });
        write_map("pit", 3, 3, [](int, int) { return 0xff000000u; });
    }
    void TearDown() override
    {
        world.reset();
        templates.reset();
        LandscapeFiles::TearDown();
    }
    void write_world(const std::string& elements)
    {
        std::ofstream(root / "w.xml") << "<world><load_scene>" << elements << "</load_scene></world>";
    }
    LandscapeSystem& system() { return *tvx::landscape_system_of(*world); }
    // Where a vertical ray meets the ground at (x, y); nothing: NaN.
    float ground_height(float x, float y)
    {
        tvx::RayCast ray;
        ray.caster = world->sphere_caster();
        ray.set_segment_points({x, y, 5000}, {x, y, -5000});
        const tvx::RayCastHit hit = ray.cast();
        return hit.hit ? hit.position.z : NAN;
    }

    tvx::WorldSystemRegistry systems;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::World> world;
};

const char* const landscape_world_ground =
    "<landscape name='ground' heightmap='hills' size='800' max_height='255' patch_resolution='4'>"
    "<static_maps><map file='pit'/></static_maps>"
    "<effects><crate name='pit' heightmap='pit' colormap='pit'/></effects></landscape>";

TEST_F(LandscapeWorld, AWorldFileLandscapeStandsInTheSceneWithItsBody)
{
    write_world(landscape_world_ground);
    world->load_world("w.xml");
    Landscape* ground = system().landscape(idstring("ground"));
    ASSERT_NE(ground, nullptr);
    EXPECT_EQ(world->get_object(idstring("ground")), ground);
    ASSERT_EQ(system().body_count(), 1u);
    tvx::Body* body = system().body(0);
    EXPECT_EQ(body->name, idstring("landscape_body"));
    EXPECT_TRUE(body->enabled());
    EXPECT_EQ(body->object(), nullptr);
    ASSERT_EQ(tvx::DecalDatabase::instance().level_surfaces().size(), 1u);

    // Rays through the physics world meet the surface the height map
    // describes: grid points and points inside cells alike.
    struct Case
    {
        float x, y;
    };
    for (const Case c :
         {Case{0, 0}, Case{-399.5f, 399.5f}, Case{250, -130}, Case{-399, -399}, Case{120, 310}}) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        const tvx::Vector2 pixel = ground->world_to_pixel({c.x, c.y, 0});
        EXPECT_NEAR(ground_height(c.x, c.y), ground->pixel_to_world(pixel.x, pixel.y).z, 0.05f);
    }
    // A crater at the centre: the physics shape sees the new heights.
    const float before = ground_height(0, 0);
    ASSERT_TRUE(ground->play_landscape_effect(idstring("pit"), {0, 0, before}, 30));
    EXPECT_NEAR(ground_height(0, 0), before - 30, 0.05f);
    EXPECT_NEAR(ground_height(100, 0), before - 30 + 10, 0.05f);
    EXPECT_NEAR(ground_height(200, 0), before + 20, 0.05f);
    // The map read again: the crater is gone from the physics too.
    ground->manager().reload_dynamic_maps();
    EXPECT_NEAR(ground_height(0, 0), before, 0.05f);

    world->unload();
    EXPECT_EQ(system().landscape(idstring("ground")), nullptr);
    EXPECT_EQ(system().body_count(), 0u);
    EXPECT_TRUE(tvx::DecalDatabase::instance().level_surfaces().empty());
    EXPECT_EQ(world->get_object(idstring("ground")), nullptr);
}

TEST_F(LandscapeWorld, TwoElementsOfOneNameMakeOneLandscapeWithTwoBodies)
{
    write_world(std::string(landscape_world_ground) + "<landscape name='ground' heightmap='nothing'/>" +
                "<landscape heightmap='hills'/>");
    world->load_world("w.xml");
    EXPECT_EQ(system().landscapes().size(), 1u);
    EXPECT_EQ(system().body_count(), 2u);
}

TEST_F(LandscapeWorld, ABadDescriptionStopsTheLevelNamingFileAndLine)
{
    write_world("\n<landscape name='ground' heightmap='hills' patch_resolution='300'/>");
    try {
        world->load_world("w.xml");
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what())
                      .find("w.xml: line 2: element <landscape name=\"ground\">: "
                            "\"patch_resolution\" must be whole numbers from 2 to 255"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(system().landscapes().empty());
    EXPECT_EQ(system().body_count(), 0u);
}

} // namespace
