// Landscapes of scene models: a description's `landscape` element gives
// every instance a terrain of its own at the unit's placement, found by
// name, colliding through a height-field body while the instance is
// enabled; descriptions that cannot be read are problems naming the file,
// the line and the element, and leave the unit without that landscape.
#include "support/landscape_test_maps.h"
#include "support/problem_capture.h"

#include "landscape/landscape_scene_part.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "render/model_builder.h"
#include "render/render_system.h"
#include "render_setup/decal_database.h"
#include "render_setup/decal_surface.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"
#include "world/scene_test_support.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

namespace {

using landscape_test::height_pixel;
using tvx::Vector3;
using tvx::script::idstring;

class SceneModelLandscapes : public landscape_test::LandscapeFiles
{
  protected:
    void SetUp() override
    {
        LandscapeFiles::SetUp();
        if (IsSkipped())
            return;
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        world = std::make_unique<tvx::World>("data\\textures\\", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_wall_clock([] { return 0.0; });
        std::ofstream(root / "w.xml") << "<world><load_scene></load_scene></world>";
        world->load_world("w.xml");
        if (world->kit_world() == nullptr)
            world->create_physics_world();
        // The height rises along x, 10 bytes a column.
        write_map("hills", 9, 9, [](int x, int) { return height_pixel(std::uint8_t(40 + 10 * x)); });
        tvx::BuiltModel stone = tvx::build_model(scene_test::quad("stone"));
        tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::ObjectDatabaseWriter::save_content(out, stone.object_list());
        auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        std::ofstream(root / "stone.tarvex", std::ios::binary)
            .write(reinterpret_cast<const char*>(store->data()), std::streamsize(out.size()));
        tvx::SceneModelLoader::Settings settings;
        settings.objects_folder = "";
        tvx::install_landscape_scene_part(settings, *world);
        loader = std::make_unique<tvx::SceneModelLoader>(settings);
    }
    void TearDown() override
    {
        instance.reset();
        loader.reset();
        world.reset();
        templates.reset();
        LandscapeFiles::TearDown();
    }
    void load(const std::string& elements, const Vector3& at)
    {
        std::ofstream(root / "mound.xml")
            << "<dynamic_object><tarvex file='stone.tarvex' orientation_object=''/>"
               "<object name='stone'/>\n"
            << elements << "</dynamic_object>";
        instance = loader->load_instance("mound.xml", at, {}, idstring("mound"));
        ASSERT_NE(instance, nullptr) << loader->why();
    }
    // Where a vertical ray meets a body at (x, y); nothing: NaN.
    float ground_height(float x, float y)
    {
        tvx::RayCast ray;
        ray.caster = world->sphere_caster();
        ray.set_segment_points({x, y, 5000}, {x, y, -5000});
        const tvx::RayCastHit hit = ray.cast();
        return hit.hit ? hit.position.z : NAN;
    }

    // The model file's objects are read through the render system's
    // object factories.
    tvx::RenderSystem render_system;
    ProblemCapture problems;
    tvx::WorldSystemRegistry systems;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::World> world;
    std::unique_ptr<tvx::SceneModelLoader> loader;
    std::unique_ptr<tvx::SceneModelInstance> instance;
};

} // namespace

TEST_F(SceneModelLandscapes, ALandscapeStandsAtItsUnitAndCollidesWhileEnabled)
{
    load("<landscape name='ground' heightmap='hills' size='800' max_height='255' patch_resolution='4'/>\n"
         "<landscape heightmap='hills'/>\n"
         "<landscape name='broken' heightmap='hills' patch_resolution='300'/>\n",
         {2000, 0, 0});
    ASSERT_EQ(instance->parts().size(), 1u) << problems.text();
    const tvx::script::ScriptValue value = instance->part_value(idstring("landscape"), idstring("ground"));
    EXPECT_EQ(value.type_name(), "<Landscape>");
    auto& ground = tvx::script::value_cast_reference<tvx::Landscape>(value);
    EXPECT_EQ(ground.position(), (Vector3{2000, 0, 0}));
    EXPECT_EQ(problems.count("mound.xml: line 4: element <landscape name=\"broken\">: "
                             "\"patch_resolution\" must be whole numbers from 2 to 255"),
              1u)
        << problems.text();

    // Rays meet the surface the height map describes, at the unit.
    for (const float x : {1700.0f, 2000.0f, 2250.0f}) {
        const tvx::Vector2 pixel = ground.world_to_pixel({x, 30, 0});
        EXPECT_NEAR(ground_height(x, 30), ground.pixel_to_world(pixel.x, pixel.y).z, 0.05f) << x;
    }
    EXPECT_TRUE(std::isnan(ground_height(0, 30))) << "nothing stands at the origin";
    instance->set_enabled(false);
    EXPECT_TRUE(std::isnan(ground_height(2000, 30))) << "a disabled unit's landscape does not collide";
    instance->set_enabled(true);
    EXPECT_FALSE(std::isnan(ground_height(2000, 30)));
    instance.reset();
    EXPECT_TRUE(std::isnan(ground_height(2000, 30)));
}

// The landscape belongs to the unit as its model's objects do: found by its
// name (in every instance, each its own), its body listed with the unit's
// bodies, and decals landing on it through a surface among the unit's.
TEST_F(SceneModelLandscapes, TheLandscapeIsAmongTheUnitsObjectsBodiesAndDecalSurfaces)
{
    const std::string ground_element =
        "<landscape name='ground' heightmap='hills' size='800' max_height='255' patch_resolution='4'/>\n";
    load(ground_element, {2000, 0, 0});
    auto& ground = tvx::script::value_cast_reference<tvx::Landscape>(
        instance->part_value(idstring("landscape"), idstring("ground")));
    EXPECT_EQ(instance->find_object(idstring("ground")), &ground);
    EXPECT_NE(instance->find_object(idstring("stone")), nullptr)
        << "the model's own objects keep their places";
    ASSERT_EQ(instance->body_list().size(), 1u);
    tvx::Body* body = instance->body_list().front();
    EXPECT_EQ(body->name, idstring("landscape_body"));
    EXPECT_TRUE(body->enabled());
    EXPECT_NE(body->landscape_shape(), nullptr);

    // A second unit of the type has a landscape of its own under the name.
    auto second = loader->load_instance("mound.xml", {-2000, 0, 0}, {}, idstring("mound"));
    ASSERT_NE(second, nullptr) << loader->why();
    tvx::Object3D* other = second->find_object(idstring("ground"));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, &ground);
    EXPECT_EQ(other->world.translation(), (Vector3{-2000, 0, 0}));
    EXPECT_FALSE(std::isnan(ground_height(-2000, 30)));
    second.reset();
    EXPECT_TRUE(std::isnan(ground_height(-2000, 30)));

    // Decals: the unit's surfaces hold one over the landscape, whose hits
    // are of the material "landscape" and whose projections land on the
    // terrain's heights.
    const std::vector<tvx::DecalSurfaceBase*> surfaces = instance->decal_surfaces();
    ASSERT_EQ(surfaces.size(), 1u);
    ASSERT_NE(dynamic_cast<tvx::LandscapeDecalSurface*>(surfaces.front()), nullptr);
    tvx::DecalDatabase& decals = tvx::DecalDatabase::instance();
    tvx::XMLDocument definitions;
    ASSERT_TRUE(definitions.parse_memory("<decals><decal_type name='dent' limit='4' size='40 40 40'/>"
                                         "<material name='landscape'>"
                                         "<effect name='shot' decal_type='dent' redirect='dirt'/>"
                                         "</material></decals>"));
    decals.load_root(definitions.root(), "decals.xml");
    tvx::DecalUnit unit{surfaces};
    EXPECT_EQ(decals.pick_decal_effect(idstring("shot"), &unit, {2000, 30, 500}, {2000, 30, -500}, ~0ull),
              idstring("dirt"));
    const tvx::Vector2 pixel = ground.world_to_pixel({2000, 30, 0});
    const Vector3 surface_point = ground.pixel_to_world(pixel.x, pixel.y);
    tvx::DecalBestHit best;
    surfaces.front()->project(decals, idstring("shot"), surface_point, {0, 0, -1}, {1, 0, 0}, {0, 0, 1}, best);
    EXPECT_EQ(best.material, idstring("landscape"));
    EXPECT_LT(best.distance, 1.0f);
    decals.clear();
}

// The description reads its landscape once: the units of one type share
// its height map, so a crater through one unit's terrain shows on the
// other's, unless the element asks for unique data. A description that
// cannot be read is reported once, not at every unit.
TEST_F(SceneModelLandscapes, UnitsOfATypeShareTheMapsOfItsLandscapeUnlessTheirDataIsUnique)
{
    write_map("block", 3, 3, [](int, int) { return height_pixel(200); });
    for (const bool unique : {false, true}) {
        SCOPED_TRACE(unique ? "unique data" : "shared data");
        // A new description file each time: the loader keeps what it read.
        const std::string file = unique ? "mound_unique.xml" : "mound_shared.xml";
        std::ofstream(root / file) << "<dynamic_object><tarvex file='stone.tarvex' orientation_object=''/>"
                                      "<object name='stone'/>\n"
                                      "<landscape name='ground' heightmap='hills' size='800' max_height='255' "
                                      "patch_resolution='4'"
                                   << (unique ? " unique_data='true'" : "")
                                   << "><static_maps><map file='block'/></static_maps>"
                                      "<effects><crate name='block' heightmap='block' colormap='block'/>"
                                      "</effects></landscape>\n</dynamic_object>";
        auto first = loader->load_instance(file, {2000, 0, 0}, {}, idstring("mound"));
        auto second = loader->load_instance(file, {-2000, 0, 0}, {}, idstring("mound"));
        ASSERT_NE(first, nullptr) << loader->why();
        ASSERT_NE(second, nullptr) << loader->why();
        auto& a = tvx::script::value_cast_reference<tvx::Landscape>(
            first->part_value(idstring("landscape"), idstring("ground")));
        auto& b = tvx::script::value_cast_reference<tvx::Landscape>(
            second->part_value(idstring("landscape"), idstring("ground")));
        const std::uint8_t before = b.manager().heightmap_image()->pixels[(4 * 9 + 4) * 4];
        a.apply_crater(tvx::CrateEffect{idstring("block"), idstring("block")}, 4.0f, 4.0f, 128);
        EXPECT_NE(a.manager().heightmap_image()->pixels[(4 * 9 + 4) * 4], before);
        EXPECT_EQ(b.manager().heightmap_image()->pixels[(4 * 9 + 4) * 4] != before, !unique);
    }
    std::ofstream(root / "broken.xml") << "<dynamic_object><tarvex file='stone.tarvex' orientation_object=''/>"
                                          "<object name='stone'/>\n"
                                          "<landscape name='ground' heightmap='hills' patch_resolution='300'/>\n"
                                          "</dynamic_object>";
    for (int unit = 0; unit < 3; ++unit)
        EXPECT_NE(loader->load_instance("broken.xml", {0, 0, 0}, {}, idstring("mound")), nullptr);
    EXPECT_EQ(problems.count("\"patch_resolution\" must be whole numbers from 2 to 255"), 1u) << problems.text();
}
