// Landscapes of world files: the World's landscape system builds the
// terrain and its physics body; rays through the
// physics world hit the height map's surface, craters included; a bad
// description leaves its landscape out, naming the file and line.
#include "support/landscape_test_maps.h"
#include "support/problem_capture.h"

#include "landscape/landscape_system.h"
#include "physics/body_template.h"
#include "physics/mass_properties.h"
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
        tvx::install_landscape_system(systems);
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        world = std::make_unique<tvx::World>("data\\textures\\", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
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
    EXPECT_EQ(world->get_object(idstring("ground")), nullptr);
}

// The demo's ground at its scale: 187.5 units a cell, heights from -130 to
// 1370, flat at -30 (byte 17).
const char* const landscape_world_plain =
    "<landscape name='plain' heightmap='plain' size='12000' min_height='-130' max_height='1500' "
    "patch_resolution='16'/>";

// Bodies dropped on a landscape of a world file, stepped by the World at its
// own physics rate.
class LandscapeWorldDrop : public LandscapeWorld
{
  protected:
    void SetUp() override
    {
        LandscapeWorld::SetUp();
        if (IsSkipped())
            return;
        write_map("plain", 65, 65, [](int, int) { return height_pixel(17); });
        write_world(landscape_world_plain);
        world->load_world("w.xml");
    }
    void TearDown() override
    {
        bodies.clear();
        objects.clear();
        LandscapeWorld::TearDown();
    }
    // A dynamic box of 20 kg with the given outer half extent (engine units).
    tvx::Body* add_crate(const Vector3& position, float half)
    {
        auto object = std::make_unique<tvx::Object3D>(idstring("crate"));
        object->local.set_translation(position);
        object->update_world_transform();
        tvx::BodyTemplate t;
        t.name = idstring("crate");
        const float h = half * 0.01f, radius = 0.005f;
        plat::physics::ShapeRef shape(plat::physics::make_box({h - radius, h - radius, h - radius}, radius));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({h, h, h}, 20.0f, m);
        auto body =
            std::make_unique<tvx::Body>(shape.get(), 20.0f, m.centre_of_mass, m.inertia, t, object.get());
        tvx::Body* b = body.get();
        world->updated_objects.push_back(b);
        bodies.push_back(std::move(body));
        objects.push_back(std::move(object));
        b->set_enabled(true, true);
        return b;
    }
    void run_frames(int frames)
    {
        for (int i = 0; i < frames; ++i)
            world->update(1.0f / 60.0f);
    }

    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
};

TEST_F(LandscapeWorldDrop, CratesDroppedOnTheLandscapeComeToRestOnItsSurface)
{
    // The ground lies at -30: a crate rests with its centre one half extent
    // above it. Small crates meet the surface at speeds that carry them half
    // their size into it within one step.
    struct Case
    {
        Vector3 start;
        float half;
    };
    const Case cases[] = {
        {{1000, 500, 0}, 12}, {{-2000, -1500, 300}, 12}, {{300, 2500, 60}, 5}, {{-700, 900, 100}, 40}};
    std::vector<tvx::Body*> crates;
    for (const Case& c : cases)
        crates.push_back(add_crate(c.start, c.half));
    run_frames(600);
    for (std::size_t i = 0; i < crates.size(); ++i) {
        SCOPED_TRACE("crate " + std::to_string(i));
        ASSERT_TRUE(crates[i]->enabled());
        const Vector3 p = crates[i]->object()->world.translation();
        EXPECT_NEAR(p.z, -30 + cases[i].half, 0.5f);
        // A crate may tip over as it lands, but it does not slide away.
        EXPECT_NEAR(p.x, cases[i].start.x, 30.0f);
        EXPECT_NEAR(p.y, cases[i].start.y, 30.0f);
        EXPECT_FALSE(crates[i]->rigid_body()->is_active()) << "still moving";
    }
}

TEST_F(LandscapeWorld, TwoElementsOfOneNameMakeOneLandscapeWithTwoBodies)
{
    write_world(std::string(landscape_world_ground) + "<landscape name='ground' heightmap='nothing'/>" +
                "<landscape heightmap='hills'/>");
    world->load_world("w.xml");
    EXPECT_EQ(system().landscapes().size(), 1u);
    EXPECT_EQ(system().body_count(), 2u);
}

// A landscape that cannot be read is left out with a problem naming the file
// and line; the level loads everything else, another landscape included.
TEST_F(LandscapeWorld, ABadDescriptionLeavesOnlyItsLandscapeOutNamingFileAndLine)
{
    write_map("speck", 1, 1, [](int, int) { return height_pixel(50); });
    struct Case
    {
        const char* element;
        const char* problem;
    };
    const Case cases[] = {
        {"<landscape name='bad' heightmap='hills' patch_resolution='300'/>",
         "w.xml: line 2: element <landscape name=\"bad\">: \"patch_resolution\" must be whole numbers from 2 "
         "to "
         "255"},
        {"<landscape name='bad' heightmap='hills'>\n<texture channel='diffuse_texture' type='' file='a'/>"
         "</landscape>",
         "w.xml: line 3: element <texture>: the \"tiling\" attribute is missing"},
        {"<landscape name='bad' heightmap='hills'><texture channel='diffuse' type='' file='a' tiling='1'/>"
         "</landscape>",
         "\"diffuse\" is no texture channel"},
        {"<landscape name='bad' size='100'/>",
         "w.xml: line 2: element <landscape name=\"bad\">: the \"heightmap\" attribute is missing"},
        {"<landscape name='bad' heightmap='speck'/>", "is 1 x 1 pixels; it needs at least 2 x 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        world.reset();
        world = std::make_unique<tvx::World>("data\\textures\\", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_wall_clock([] { return 0.0; });
        write_world(std::string("\n") + c.element + landscape_world_ground);
        ProblemCapture problems;
        ASSERT_NO_THROW(world->load_world("w.xml"));
        EXPECT_EQ(problems.count(c.problem), 1u) << problems.text();
        EXPECT_EQ(system().landscape(idstring("bad")), nullptr);
        EXPECT_EQ(world->objects.count(idstring("bad")), 0u);
        ASSERT_NE(system().landscape(idstring("ground")), nullptr);
        EXPECT_EQ(system().landscapes().size(), 1u);
        EXPECT_EQ(system().body_count(), 1u);
        EXPECT_FALSE(std::isnan(ground_height(0, 0))) << "the other landscape has no body";
    }
}

} // namespace
