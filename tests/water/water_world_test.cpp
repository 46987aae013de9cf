// Water surfaces of world files: the World's water system builds them over
// the scene's meshes, keeps the first of a name, updates them with the
// scene and lets them go with the level.
#include "support/water_test_scene.h"
#include "world/scene_test_support.h"

#include "physics/body_template.h"
#include "render/general_image_parser.h"
#include "script/libraries/timer_manager.h"
#include "water/water_surface_system.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using tvx::script::idstring;

// Returns an image file with a single 4-byte pixel, so a point of the mesh reads the same value
// whatever its uv. The word is copied as it lies in memory: on a little-endian machine 0xff406080
// becomes the bytes 80 60 40 ff.
std::string water_world_targa(std::uint32_t word)
{
    // The character list keeps the zero bytes; built from a C string, the header would end at its
    // first zero.
    std::string bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 32, 0x28};
    // The explicit count of 4 matters for the same reason: a zero byte inside the word must not
    // cut the pixel short.
    bytes.append(reinterpret_cast<const char*>(&word), 4);
    return bytes;
}

// Each test gets a fresh World over files written to disk: SetUp writes the mesh and its two maps,
// surface() composes the XML of one water surface, and load() wraps such elements into a level and
// loads it.
class WaterWorld : public scene_test::SceneFilesTest
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before the files and the World are made.
        if (IsSkipped())
            return;
        tvx::register_standard_image_parsers();
        tvx::BuiltModel pond = tvx::build_model(water_test::water_square("pond", 100.0f));
        write_database("data/models/pond.tarvex", pond.object_list());
        // The helper returns a string, while write_bytes is handed a vector of bytes; the lambda
        // converts one to the other.
        write_bytes("data/textures/angles.tga", [] {
            const std::string b = water_world_targa(0xff406080u);
            return std::vector<std::uint8_t>(b.begin(), b.end());
        }());
        write_bytes("data/textures/flow.tga", [] {
            const std::string b = water_world_targa(0xffffffffu);
            return std::vector<std::uint8_t>(b.begin(), b.end());
        }());
        // The water system goes into the registry before the World is built from it, so that
        // water_surface_system_of has a system to return.
        tvx::install_water_surface_system(registry);
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        world = std::make_unique<tvx::World>("data\\textures\\", registry,
                                             tvx::WorldSetup{{.timers = &timers}, &device});
        // A constant clock keeps results from depending on when the test runs.
        world->set_wall_clock([] { return 0.0; });
    }
    void TearDown() override
    {
        // The World goes first, while the registry, the timers and the base fixture's device it
        // was given still exist. After a skipped SetUp the pointers are null and resetting them
        // does nothing.
        world.reset();
        templates.reset();
        SceneFilesTest::TearDown();
    }
    // Declares two states: "calm" with both maps, and "still" with physics disabled. The state
    // argument becomes the default and need not name either of them, which the test of bad
    // definitions uses. The depth is written with six decimals, so 10 gives '10.000000'.
    static std::string surface(const char* name, const char* state, float depth)
    {
        return std::string("<water_surface name='") + name + "' default_state='" + state + "' water_depth='" +
               std::to_string(depth) + "'><state name='calm' time='1'>" +
               "<angle_map texture='data/textures/angles' uv_channel='0'/>" +
               "<flow_map texture='data/textures/flow' uv_channel='0'/></state>" +
               "<state name='still' time='1'><physics mode='disabled'/></state>" +
               "<model name='pond' material='water'/></water_surface>";
    }
    void load(const std::string& elements)
    {
        write_text("data/levels/w.xml",
                   "<world><load_scene file='data/models/pond.tarvex'>" + elements + "</load_scene></world>");
        world->load_world("data/levels/w.xml");
    }

    tvx::WorldSystemRegistry registry;
    tvx::TimerManager timers;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    // Declared after the registry and the timers, so that it is also destroyed before them.
    std::unique_ptr<tvx::World> world;
};

// Four elements are loaded but two surfaces result: the one without a name and the one without a
// default state are dropped without stopping the load.
TEST_F(WaterWorld, TheFirstSurfaceOfANameIsFoundAndEveryOneIsUpdated)
{
    load(surface("pond", "calm", 10) + surface("pond", "calm", 20) + "<water_surface default_state='calm'/>" +
         "<water_surface name='nameless_state'/>");
    tvx::WaterSurfaceSystem& water = *tvx::water_surface_system_of(*world);
    ASSERT_EQ(water.surfaces().size(), 2u);
    tvx::WaterSurface* pond = water.surface(idstring("pond"));
    ASSERT_NE(pond, nullptr);
    // The two surfaces of this name differ in depth, so 10 rather than 20 shows that the first was
    // found.
    EXPECT_EQ(pond->water_depth, 10.0f);
    for (const auto& made : water.surfaces())
        EXPECT_EQ(std::count(world->updated_objects.begin(), world->updated_objects.end(), made.get()), 1);
    // The bounds are read after an update. The mesh lies at z = 0, so the bottoms are 0 - 10 = -10
    // and 0 - 20 = -20.
    world->update(0.0f);
    EXPECT_EQ(pond->bounds_min.z, -10.0f);
    EXPECT_EQ(water.surfaces()[1]->bounds_min.z, -20.0f);
    // Both ponds cover (50, 50), and the first is the answer; x = 150 lies beyond the 100-unit
    // square.
    EXPECT_EQ(water.surface_at({50, 50, 0}), pond);
    EXPECT_EQ(water.surface_at({150, 50, 0}), nullptr);

    // A surface whose state turns physics off is not offered to physics;
    // resetting the level's objects brings the default state back.
    pond->set_state(idstring("still"));
    // The second pond still covers the point, so the answer is compared with the first pond and
    // not with null.
    EXPECT_NE(water.surface_at({50, 50, 0}), pond);
    world->reset_objects();
    EXPECT_EQ(pond->state(), idstring("calm"));

    // The surfaces go here, so the pond pointer must not be used below; the lookup goes by name
    // instead.
    world->unload();
    EXPECT_TRUE(water.surfaces().empty());
    EXPECT_EQ(water.surface(idstring("pond")), nullptr);
    // Other objects may stay in the update list, so it is searched by type and not expected to be
    // empty.
    for (tvx::Animatable* object : world->updated_objects)
        EXPECT_EQ(dynamic_cast<tvx::WaterSurface*>(object), nullptr);
}

TEST_F(WaterWorld, BadDefinitionsStopTheLevelNamingTheFileAndLine)
{
    // The first names a default state that it does not declare; the second has a height of 1e39,
    // above the largest float of about 3.4e38.
    const std::string bad[] = {
        surface("pond", "nothing", 10),
        "<water_surface name='pond' default_state='calm'><state name='calm' time='1'>"
        "<level_change height='1e39'/></state></water_surface>",
    };
    for (const std::string& element : bad) {
        try {
            load(element);
            // ADD_FAILURE records the failure without leaving the loop, so the other definition is
            // tried as well.
            ADD_FAILURE() << "loaded: " << element;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("data/levels/w.xml: line 1"), std::string::npos)
                << error.what();
        }
        // Both definitions are loaded into the same World, so a surface left by a failed load
        // would show here.
        EXPECT_TRUE(tvx::water_surface_system_of(*world)->surfaces().empty());
    }
}

// A depth below 0 and a map naming no image file load: the level's water
// then has its bounds' bottom above the mesh, and a map of the checker
// image, whose alpha of 0 leaves no water over the mesh.
TEST_F(WaterWorld, ANegativeDepthAndAMissingMapImageLoad)
{
    load(surface("pond", "calm", -1) +
         "<water_surface name='dry' default_state='calm'><state name='calm' time='1'>"
         "<angle_map texture='data/textures/missing' uv_channel='0'/>"
         "<flow_map texture='data/textures/flow' uv_channel='0'/></state>"
         "<model name='pond' material='water'/></water_surface>");
    tvx::WaterSurfaceSystem& water = *tvx::water_surface_system_of(*world);
    ASSERT_EQ(water.surfaces().size(), 2u);
    tvx::WaterSurface* pond = water.surface(idstring("pond"));
    tvx::WaterSurface* dry = water.surface(idstring("dry"));
    ASSERT_NE(pond, nullptr);
    ASSERT_NE(dry, nullptr);
    world->update(0.0f);
    EXPECT_EQ(pond->water_depth, -1.0f);
    // The bottom is the mesh height minus the depth: 0 - (-1) = 1.
    EXPECT_EQ(pond->bounds_min.z, 1.0f);
    EXPECT_TRUE(pond->in_water({50, 50, 0}));
    // This surface has the same mesh and flow map as the pond, so the missing angle image alone
    // makes the difference.
    EXPECT_FALSE(dry->in_water({50, 50, 0}));
}

} // namespace

namespace {

// A state that names only one of its two maps marks no water anywhere: the
// point that a state with both maps holds in water is neither in water nor
// has a height with the flow map or the angle map missing.
TEST_F(WaterWorld, AStateWithoutBothMapsMarksNoWater)
{
    const std::string angles = "<angle_map texture='data/textures/angles' uv_channel='0'/>";
    const std::string flow = "<flow_map texture='data/textures/flow' uv_channel='0'/>";
    // The three surfaces share the mesh and the state name, so they differ just in the maps they
    // are given.
    const auto surface_with = [](const char* name, const std::string& maps) {
        return std::string("<water_surface name='") + name + "' default_state='calm'><state name='calm' time='1'>" +
               maps + "</state><model name='pond' material='water'/></water_surface>";
    };
    load(surface_with("both", angles + flow) + surface_with("angles_only", angles) +
         surface_with("flow_only", flow));
    tvx::WaterSurfaceSystem& water = *tvx::water_surface_system_of(*world);
    world->update(0.0f);
    const tvx::Vector3 point{50, 50, 0};
    float height = 0.0f;
    tvx::WaterSurface* both = water.surface(idstring("both"));
    ASSERT_NE(both, nullptr);
    // The surface with both maps is the control: it proves that the point is over the mesh, so the
    // failures below come from the maps.
    EXPECT_TRUE(both->in_water(point));
    EXPECT_TRUE(both->height_at(point, height));
    for (const char* name : {"angles_only", "flow_only"}) {
        tvx::WaterSurface* surface = water.surface(idstring(name));
        ASSERT_NE(surface, nullptr) << name;
        EXPECT_FALSE(surface->in_water(point)) << name;
        EXPECT_FALSE(surface->height_at(point, height)) << name;
        // Without water height() returns 0, which is also a possible water height; a caller that
        // must tell the two apart needs the result of height_at().
        EXPECT_EQ(surface->height(point), 0.0f) << name;
    }
}

} // namespace
