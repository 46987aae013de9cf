// The World's own effect surfaces: a world file's `effect_surface`
// elements make surfaces over the models of the level's scene (their mesh
// read through the recording device); the World's step and drawing play
// their effects; elements that cannot make one are problems naming the
// file, the line and the element; the level's unload drops them.
#include "effects/effect_surface_system.h"
#include "effects/effect_system.h"
#include "render/render_settings.h"
#include "render_setup/decal_database.h"
#include "support/problem_capture.h"
#include "world/scene_test_support.h"
#include "world/systems/standard_world_systems.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// The World's render device: it counts the surfaces' requests for a
// model's mesh.
struct MeshCountingDevice : tvx::RecordingRenderDevice
{
    tvx::GeometryAccessor* shared_geometry_accessor(tvx::GeometryProducer* geometry,
                                                    tvx::IndexProducer* indices) override
    {
        ++mesh_requests;
        return no_meshes ? nullptr : RecordingRenderDevice::shared_geometry_accessor(geometry, indices);
    }
    int mesh_requests = 0;
    // Answers no vertex data, as the null device does.
    bool no_meshes = false;
};

class WorldEffectSurfaces : public scene_test::SceneFilesTest
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        if (IsSkipped())
            return;
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        tvx::install_effect_surface_system(systems);
        world = std::make_unique<tvx::World>(
            "", systems, tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, &world_device});
        world->set_wall_clock([] { return 0.0; });
        effects = world->system<tvx::EffectSystem>();
        surfaces = world->system<tvx::EffectSurfaceSystem>();
        ASSERT_NE(effects, nullptr);
        ASSERT_NE(surfaces, nullptr);
        effects->manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        effects->manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(R"(<effects><effect name="drip"><particle_effect num_particles="1"
            time="10"><visualizer type="halo"><assign_particle range="0 1"/></visualizer></particle_effect>
            </effect></effects>)"));
        effects->manager().load_root(document.root(), "e_world.xml");

        std::vector<tvx::BuiltModel> models;
        models.push_back(tvx::build_model(scene_test::cube("rock", 10.0f)));
        models.back().model->set_local_position({0, 0, 0});
        models.push_back(tvx::build_model(scene_test::quad("sheet")));
        models.back().model->set_local_position({1000, 0, 0});
        std::vector<tvx::PersistentObject*> list;
        for (const tvx::BuiltModel& m : models)
            for (tvx::PersistentObject* o : m.object_list())
                list.push_back(o);
        tvx::Object3D empty_node;
        empty_node.name = idstring("marker");
        list.push_back(&empty_node);
        write_database("data/models/level.tarvex", list);
    }
    void TearDown() override
    {
        world.reset();
        templates.reset();
        SceneFilesTest::TearDown();
    }
    void load(const std::string& elements)
    {
        write_text("data/levels/w.xml", "<world><load_scene file=\"data/models/level.tarvex\">\n" + elements +
                                            "</load_scene></world>");
        world->load_world("data/levels/w.xml");
    }

    // Draws two frames of 0.1 s through a camera that sees everything
    // within 1000 units of the origin, except beyond x = 500.
    void draw_two_frames()
    {
        tvx::Camera camera;
        const tvx::Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        for (int i = 0; i < 6; ++i)
            camera.view_volume[i] = {normals[i] * -1000.0f, normals[i]};
        camera.view_volume[1] = {{500, 0, 0}, {-1, 0, 0}};
        tvx::RenderSettings global;
        device.set_render_settings(&global);
        global.camera = &camera;
        for (int frame = 0; frame < 2; ++frame) {
            timer.update(0.1f);
            world->update(0.1f);
            static_cast<tvx::SceneManager&>(*world).render_overlays(device);
        }
        device.set_render_settings(nullptr);
    }

    ProblemCapture problems;
    MeshCountingDevice world_device;
    tvx::Timer timer;
    tvx::WorldSystemRegistry systems;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::World> world;
    tvx::EffectSystem* effects = nullptr;
    tvx::EffectSurfaceSystem* surfaces = nullptr;
};

} // namespace

TEST_F(WorldEffectSurfaces, ElementsMakeSurfacesThatPlayWhileTheWorldIsDrawn)
{
    load(
        R"(<effect_surface name="dripping" object="rock" effect="drip" spawn_rate="20" disable_culling="true"/>)");
    ASSERT_EQ(surfaces->surfaces().size(), 1u) << problems.text();
    tvx::EffectSurface* surface = surfaces->find(idstring("dripping"));
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->triangle_count(), 12);
    // The World's `effect_surface` member asks the systems.
    EXPECT_EQ(surfaces->script_object("effect_surface", idstring("dripping")).type_name(), "<EffectSurface>");
    EXPECT_TRUE(surfaces->script_object("effect_surface", idstring("drying")).is_void());
    EXPECT_TRUE(surfaces->script_object("water_surface", idstring("dripping")).is_void());
    EXPECT_FLOAT_EQ(surface->spawn_rate, 20.0f);

    tvx::Camera camera;
    tvx::RenderSettings global;
    device.set_render_settings(&global);
    global.camera = &camera;
    for (int frame = 0; frame < 2; ++frame) {
        timer.update(0.1f);
        world->update(0.1f);
        static_cast<tvx::SceneManager&>(*world).render_overlays(device);
    }
    device.set_render_settings(nullptr);
    EXPECT_EQ(effects->manager().live_count(), 4u) << "20 a second for two frames of 0.1 s";

    world->unload();
    EXPECT_TRUE(surfaces->surfaces().empty());
}

TEST_F(WorldEffectSurfaces, ElementsThatMakeNoSurfaceAreProblems)
{
    const struct
    {
        const char* element;
        const char* problem;
    } cases[] = {
        {R"(<effect_surface name="a" effect="drip"/>)", "<effect_surface name=\"a\">: no object"},
        {R"(<effect_surface name="b" object="boulder" effect="drip"/>)",
         "<effect_surface name=\"b\">: object 'boulder' is not in the scene"},
        {R"(<effect_surface name="c" object="marker" effect="drip"/>)",
         "<effect_surface name=\"c\">: object 'marker' is no model"},
        {R"(<effect_surface name="d" object="rock"/>)", "<effect_surface name=\"d\">: no effect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        problems.reported.clear();
        load(c.element);
        EXPECT_TRUE(surfaces->surfaces().empty());
        EXPECT_EQ(problems.count(std::string("data/levels/w.xml (line 2): ") + c.problem), 1u)
            << problems.text();
    }
}

// A surface over a model whose mesh cannot be had is made all the same,
// with a problem naming it: scripts find it by name, and it never spawns.
TEST_F(WorldEffectSurfaces, ASurfaceWithoutTrianglesIsKeptAndSpawnsNothing)
{
    world_device.no_meshes = true;
    load(R"(<effect_surface name="drips" object="rock" effect="drip" spawn_rate="50" disable_culling="true"/>)");
    ASSERT_EQ(surfaces->surfaces().size(), 1u) << problems.text();
    EXPECT_EQ(surfaces->find(idstring("drips")), surfaces->surfaces().front().get());
    EXPECT_EQ(surfaces->surfaces().front()->triangle_count(), 0);
    EXPECT_EQ(problems.count("data/levels/w.xml (line 2): <effect_surface name=\"drips\">: model 'rock': the "
                             "render device gives no vertex data; the surface spawns nothing"),
              1u)
        << problems.text();
    draw_two_frames();
    EXPECT_EQ(effects->manager().live_count(), 0u);
}

// A surface culls the object its `culling_object` names (the model when
// that names nothing in the scene), and is made once: its model's mesh is
// copied once whether or not it names one.
TEST_F(WorldEffectSurfaces, ASurfaceCullsItsCullingObjectAndIsMadeOnce)
{
    const struct
    {
        const char* culling;
        std::size_t played;
    } cases[] = {
        {"", 4},
        {R"( culling_object="sheet")", 0},
        {R"( culling_object="rock")", 4},
        {R"( culling_object="nowhere")", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.culling);
        world_device.mesh_requests = 0;
        load(std::string(R"(<effect_surface name="dripping" object="rock" effect="drip" spawn_rate="20")") +
             c.culling + "/>");
        ASSERT_EQ(surfaces->surfaces().size(), 1u) << problems.text();
        EXPECT_EQ(world_device.mesh_requests, 1);
        draw_two_frames();
        EXPECT_EQ(effects->manager().live_count(), c.played);
        world->unload();
        effects->manager().clear();
    }
}

// Effect decals: a decal type with an effect, laid on a mesh of the World's
// decal surface, spawns its effect over the decal while the World is drawn.
// The mesh is declared without a material: its decal material is that of
// the model's material in the scene's materials file.
TEST_F(WorldEffectSurfaces, EffectDecalsSpawnTheirEffectOverTheDecal)
{
    tvx::DecalDatabase& decals = tvx::DecalDatabase::instance();
    struct Forget
    {
        ~Forget() { tvx::DecalDatabase::instance().reset(); }
    } forget;
    tvx::XMLDocument definitions;
    ASSERT_TRUE(definitions.parse_memory(R"(<decals>
        <decal_type name="fx_drip_mark" effect="drip" spawn_rate="20" disable_culling="true" size="20 20 20"
                    sustain="10" release="1"/>
        <material name="fx_wet_rock"><effect name="fx_hit" decal_type="fx_drip_mark"/></material></decals>)"));
    decals.load_root(definitions.root(), "decals.xml");
    write_text("data/levels/m.xml",
               R"(<materials><material name="paint" decal_material="fx_wet_rock"/></materials>)");
    write_text("data/levels/w.xml",
               R"(<world><load_scene file="data/models/level.tarvex" materials="data/levels/m.xml">
        <decal_surfaces><ds_mesh object="rock"/></decal_surfaces></load_scene></world>)");
    world->load_world("data/levels/w.xml");
    ASSERT_NE(decals.world_surface(), nullptr);

    // A hit straight down onto the top of the rock, 20 x 20 like the decal.
    decals.project(idstring("fx_hit"), {0, 0, 10}, {0, 0, -1}, {1, 0, 0}, {0, 0, 1}, ~0ull);
    tvx::DecalType* type = decals.find_type(idstring("fx_drip_mark"));
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(type->producer->effect_decals().size(), 1u);
    EXPECT_EQ(surfaces->decal_surface_count(), 1u);
    draw_two_frames();
    EXPECT_EQ(effects->manager().live_count(), 4u) << "20 a second for two frames of 0.1 s";

    // The World's going stops the surface; the decal stays with the
    // database until it is cleared.
    world.reset();
    tvx::RecordingRenderDevice device;
    device.begin_scene();
    decals.update();
    decals.render(device);
    device.end_scene();
}
