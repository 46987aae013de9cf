// A unit's shadow in the running game: the scene-model loader gives the
// ".ShadowCaster" twin of an object its description marks shadow_caster
// the shader shadow method, and the World draws the unit's stencil shadow
// volume from the level's default shadow light. The demo's shader library,
// shadow templates, sun and floor (with its shadow-light quad) draw it with
// the software renderer; a unit type whose description does not mark the
// box casts none. The clock is driven by hand.
#include "application/application.h"
#include "application/support/screenshot.h"
#include "application/support/test_application.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/shader_shadow_method.h"
#include "render/shadow_caster.h"
#include "render/support/closed_meshes.h"
#include "render/triangle_normals.h"
#include "scene/camera.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "script/libraries/timer_manager.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/high_resolution_counter.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// A box 60 wide and deep and 150 high, centred on its origin, with its
// shadow caster, edge list and triangle normals.
std::string unit_shadow_block_file()
{
    tvx::ModelDescription d = render_test::cube("block");
    for (tvx::Vector3& p : d.positions)
        p = {p.x * 30.0f, p.y * 75.0f, p.z * 30.0f};
    tvx::BuiltModel built = tvx::build_model(d);
    const tvx::RenderAtom& atom = built.model->atoms.at(0);
    auto edges = std::make_unique<tvx::Edges>();
    edges->name = idstring("block.Edges");
    edges->edges = render_test::edges_of(d.indices);
    auto normals = std::make_unique<tvx::TriangleNormals>();
    normals->name = idstring("block.TriangleNormals");
    normals->geometry_producer = atom.geometry.at(0);
    normals->index_producer = atom.index_producer;
    auto caster = std::make_unique<tvx::ShadowCaster>();
    caster->name = idstring("block.ShadowCaster");
    caster->model = built.model;
    caster->edges = edges.get();
    caster->triangle_normals = normals.get();
    caster->geometry = atom.geometry.at(0);
    caster->indices = atom.index_producer;
    built.objects.push_back(std::move(edges));
    built.objects.push_back(std::move(normals));
    built.objects.push_back(std::move(caster));
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, built.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

struct UnitShadowCase
{
    const char* unit;
    // Whether the description marks the box shadow_caster.
    bool casts;
};
const UnitShadowCase unit_shadow_cases[] = {{"block", true}, {"plain_block", false}};

class UnitShadow : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        copy_demo("unit_shadow", 33000 + 2 * (getpid() % 10000));
        write("data/main.tsf", "import Application, World;\n"
                               "object port;\n"
                               "init()\n{\n"
                               "\tport := Application.create_world_viewport(0, 0, 1, 1);\n"
                               "\tApplication.load_shader_config('data/shaders/shadow.xml');\n"
                               "\tApplication.load_render_templates('data/settings/shadow_templates.xml');\n"
                               "\tWorld.load('data/worlds/shade.xml');\n"
                               "}\n"
                               "update(t, s) { }\n"
                               "render() { Application.render('World', port); }\n"
                               "shot(name) { Application.screenshot(name, 0, 0, 640, 480); }\n");
        // The stage's sun as the level's shadow light, and its floor.
        write("data/worlds/shade.xml",
              "<world>\n"
              "<load_scene file='data/models/stage_lights.tarvex'><default_shadow_light "
              "name='sun'/></load_scene>\n"
              "<load_scene file='data/models/floor.tarvex' materials='data/scenes/floor_materials.xml'/>\n"
              "</world>\n");
        write("data/models/block.tarvex", unit_shadow_block_file());
        write("data/scenes/block_materials.xml",
              "<materials><material name='stone' diffuse_color='90 90 200'/></materials>");
        for (const UnitShadowCase& c : unit_shadow_cases) {
            const std::string name = c.unit;
            write("data/units/u_" + name + ".xml",
                  "<unit name='" + name + "' type='demo' slot='3' radius='100'>" +
                      "<model file='data\\models\\" + name + ".xml'/></unit>");
            write("data/objects/data/models/" + name + ".xml",
                  std::string("<dynamic_object><tarvex file='data/models/block.tarvex' "
                              "materials='data/scenes/block_materials.xml' orientation_object='block'/>") +
                      (c.casts ? "<object name='block' shadow_caster='true'/>" : "<object name='block'/>") +
                      "</dynamic_object>");
        }
        ASSERT_TRUE(init_application(timers));
        start_main_script();
        ASSERT_EQ(app->viewports().size(), 1u);
        // Above and in front of the floor, looking down at the box's foot.
        tvx::Camera& camera = app->viewports()[0]->camera();
        camera.set_local_position({0.0f, 150.0f, 100.0f});
        camera.look_at({0.0f, -75.0f, -300.0f}, {0.0f, 1.0f, 0.0f});
        camera.update();
        step();
    }
    void TearDown() override { app.reset(); }

    void step()
    {
        clock.advance_seconds(0.02);
        EXPECT_FALSE(app->run_frame());
    }

    // The screenshot's pixels, top row first, as blue, green, red, alpha.
    Screenshot screenshot(const std::string& name)
    {
        call("shot", {tvx::script::ScriptValue(name)});
        std::ifstream in(root / name, std::ios::binary);
        return read_screenshot(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

TEST_F(UnitShadow, AUnitsShadowCasterTwinDarkensTheFloorBehindIt)
{
    for (const UnitShadowCase& c : unit_shadow_cases) {
        SCOPED_TRACE(c.unit);
        tvx::Unit* unit = app->world()->spawn_unit(idstring(c.unit), {0.0f, 0.0f, -300.0f}, {}, {});
        ASSERT_NE(unit, nullptr);
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
        ASSERT_NE(instance, nullptr);
        auto* caster =
            dynamic_cast<tvx::ShadowCaster*>(instance->find_object(idstring("block.ShadowCaster")));
        if (c.casts) {
            // The model file's twin got the shader method; the unit's copy
            // draws with a copy of it.
            ASSERT_NE(caster, nullptr);
            ASSERT_NE(caster->method, nullptr);
            EXPECT_EQ(caster->method->kind(), tvx::ShadowCaster::shader_kind);
            EXPECT_EQ(caster->method->caster, caster);
        } else {
            EXPECT_EQ(caster, nullptr);
        }
        for (int frame = 0; frame < 3; ++frame)
            step();
        const Screenshot shot = screenshot(std::string(c.unit) + ".tga");
        const std::size_t width = shot.width, height = shot.height;
        ASSERT_EQ(width, 640u);
        ASSERT_EQ(height, 480u);
        // The floor's grey, lit (all three channels close, bright) or in
        // shadow (the same hue at under 60 % of the lit floor's brightness).
        const auto grey = [](const std::uint8_t* p) {
            const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
            return hi - lo < 40;
        };
        double lit_sum = 0.0;
        std::size_t lit = 0;
        for (std::size_t y = height * 3 / 4; y < height; ++y)
            for (std::size_t x = 0; x < width / 5; ++x) {
                const std::uint8_t* p = shot.at(x, y);
                if (grey(p)) {
                    lit_sum += (p[0] + p[1] + p[2]) / 3.0;
                    ++lit;
                }
            }
        ASSERT_GT(lit, 100u) << "no lit floor at the bottom left";
        const double bright = lit_sum / double(lit);
        EXPECT_GT(bright, 60.0);
        // The sun shines from the upper left: the shadow runs from the box's
        // foot to the right, away from the camera, over the floor right of
        // the box (which keeps to the middle fifth of the picture).
        std::size_t shadowed = 0;
        for (std::size_t y = 0; y < height / 2; ++y)
            for (std::size_t x = width * 5 / 8; x < width; ++x) {
                const std::uint8_t* p = shot.at(x, y);
                if (grey(p) && (p[0] + p[1] + p[2]) / 3.0 < 0.6 * bright && (p[0] + p[1] + p[2]) > 30)
                    ++shadowed;
            }
        if (c.casts)
            EXPECT_GT(shadowed, 2000u) << "no shadow right of the box (lit floor " << bright << ")";
        else
            EXPECT_LT(shadowed, 200u) << "a shadow without caster (lit floor " << bright << ")";
        app->world()->delete_unit(*unit);
        step();
    }
}

} // namespace
