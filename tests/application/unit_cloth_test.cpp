// Cloth in the running game: a unit whose scene model has a `cloth` element
// gets a cloth over its clone of the named model, drawn in the model's
// place; every drawn frame moves the free vertices under gravity and wind
// while the fixed ones (mass byte 0) stay. The clock is driven by hand.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/cloth/cloth_scene_model_part.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/camera.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/high_resolution_counter.h"
#include "utility/problem_list.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// A flag of 4 x 3 vertices, 100 wide and 60 high in the x-z plane; the
// column at x = 0 (next to the pole) is fixed.
std::string unit_cloth_flag_model_file(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column) {
            d.positions.push_back({column * 100.0f / 3.0f, 0.0f, 200.0f + row * 30.0f});
            d.texcoords.push_back(column / 3.0f);
            d.texcoords.push_back(1.0f - row / 2.0f);
            d.colours.push_back(column == 0 ? 0xFFFFFF00u : 0xFFFFFFFFu);
        }
    for (std::uint16_t row = 0; row < 2; ++row)
        for (std::uint16_t column = 0; column < 3; ++column) {
            const std::uint16_t a = std::uint16_t(row * 4 + column);
            d.indices.insert(d.indices.end(), {a, std::uint16_t(a + 1), std::uint16_t(a + 5), a,
                                               std::uint16_t(a + 5), std::uint16_t(a + 4)});
        }
    d.parts = {{0, 12, 0, 12, 0}};
    d.materials = {"cloth"};
    tvx::BuiltModel model = tvx::build_model(d);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

struct UnitClothTornCase
{
    const char* unit;
    const char* element;
    const char* problem;
};
const UnitClothTornCase unit_cloth_torn_cases[] = {
    {"torn_sail", "<cloth model='sail'/>",
     "<cloth> names the model 'sail', which the scene model does not have"},
    {"torn_nameless", "<cloth wind='0 400 0'/>", "<cloth> has no \"model\""},
    {"torn_gale", "<cloth model='flag' wind='0 1e999 0'/>", "<cloth> cloth: wind is not finite"},
};

class UnitCloth : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        previous_reporter =
            tvx::set_problem_reporter([this](const std::string& p) { problems.push_back(p); });
        make_data_directory("unit_cloth");
        write_standard_files("import Application, World;\n"
                             "object port;\n"
                             "init() { port := Application.create_world_viewport(0, 0, 1, 1); }\n"
                             "update(t, s) { }\n"
                             "render() { Application.render('World', port); }\n",
                             640, 480, "", "<scenes><world/></scenes>");
        write("data/units/u_flag.xml", "<unit name='flag'><model file='data\\models\\flag.xml'/></unit>");
        write("data/objects/data/models/flag.xml",
              "<dynamic_object><tarvex file='data/models/flag.tarvex' orientation_object=''/>"
              "<object name='flag'/><cloth model='flag' wind='0 400 0'/></dynamic_object>");
        // Torn flags: cloth elements the cloth refuses.
        for (const UnitClothTornCase& torn : unit_cloth_torn_cases) {
            const std::string name = torn.unit;
            write("data/units/u_" + name + ".xml",
                  "<unit name='" + name + "'><model file='data\\models\\" + name + ".xml'/></unit>");
            write("data/objects/data/models/" + name + ".xml",
                  "<dynamic_object><tarvex file='data/models/flag.tarvex' orientation_object=''/>"
                  "<object name='flag'/>" +
                      std::string(torn.element) + "</dynamic_object>");
        }
        write("data/models/flag.tarvex", unit_cloth_flag_model_file("flag"));
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_EQ(app->viewports().size(), 1u);
        tvx::Camera& camera = app->viewports()[0]->camera();
        camera.set_local_position({50.0f, -400.0f, 230.0f});
        camera.look_at({50.0f, 0.0f, 230.0f}, {0.0f, 0.0f, 1.0f});
        camera.update();
        // Settle the clock on the hand-driven source.
        step();
        // What the start said (the device's memory estimate on a driver that
        // does not tell it) is not the cloth's.
        problems.clear();
    }
    void TearDown() override { tvx::set_problem_reporter(previous_reporter); }

    // One frame of a sixtieth of a second: half a cloth step.
    void step()
    {
        clock.advance_seconds(1.0 / 60.0);
        EXPECT_FALSE(app->run_frame());
    }

    tvx::ManualCounterSource clock;
    std::vector<std::string> problems;
    tvx::ProblemReporter previous_reporter;
};

TEST_F(UnitCloth, TheFlagsFreeVerticesMoveAndItsFixedOnesStay)
{
    tvx::Unit* unit = app->world()->spawn_unit(idstring("flag"), {0.0f, 0.0f, 0.0f}, {}, {});
    ASSERT_NE(unit, nullptr);
    auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->parts().size(), 1u);
    auto* part = dynamic_cast<tvx::ClothSceneModelPart*>(instance->parts()[0].part.get());
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(&part->model(), instance->find_object(idstring("flag")));
    // The cloth is drawn in the model's place.
    const auto& drawn = instance->renderables();
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), static_cast<tvx::Renderable*>(part)), drawn.end());
    EXPECT_EQ(std::find(drawn.begin(), drawn.end(), static_cast<tvx::Renderable*>(&part->model())),
              drawn.end());
    ASSERT_EQ(part->model().atoms[0].geometry.size(), 1u);
    EXPECT_EQ(part->model().atoms[0].geometry[0], &part->cloth().geometry);

    const tvx::Cloth& cloth = part->cloth();
    ASSERT_EQ(cloth.vertex_count(), 12u);
    std::vector<tvx::Vector3> start;
    for (const tvx::VerletParticle& p : cloth.simulator.particles)
        start.push_back(p.position);
    // Half a second at 60 frames a second: the frames' halves of a step add
    // up to fifteen steps.
    for (int frame = 0; frame < 30; ++frame)
        step();
    for (std::size_t i = 0; i < start.size(); ++i) {
        const tvx::Vector3 now = cloth.simulator.particles[i].position;
        if (i % 4 == 0) {
            EXPECT_EQ(now, start[i]) << "fixed vertex " << i;
        } else {
            EXPECT_LT(now.z, start[i].z - 1.0f) << "free vertex " << i << " sinks";
            EXPECT_GT(now.y, start[i].y + 1.0f) << "free vertex " << i << " blows along the wind";
        }
    }
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? std::string() : problems.front());
}

TEST_F(UnitCloth, ARefusedClothIsReportedAndTheUnitStandsWithItsModelDrawn)
{
    for (const UnitClothTornCase& torn : unit_cloth_torn_cases) {
        SCOPED_TRACE(torn.unit);
        problems.clear();
        tvx::Unit* unit = app->world()->spawn_unit(idstring(torn.unit), {0.0f, 0.0f, 0.0f}, {}, {});
        ASSERT_NE(unit, nullptr);
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(instance->parts().empty());
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find(std::string(torn.unit) + ".xml: "), std::string::npos) << problems[0];
        EXPECT_NE(problems[0].find(torn.problem), std::string::npos) << problems[0];
        step();
        // The model is drawn as it is.
        auto* model = dynamic_cast<tvx::Renderable*>(instance->find_object(idstring("flag")));
        ASSERT_NE(model, nullptr);
        const auto& drawn = instance->renderables();
        EXPECT_NE(std::find(drawn.begin(), drawn.end(), model), drawn.end());
    }
}

} // namespace
