// Water surfaces of scene models: the description reads each surface once,
// over no meshes, and every instance gets a copy over its own clones of the
// meshes, placed where the instance stands, updated with it and gone with
// it. Bad surfaces are reported naming the file and the element, and left
// out.
#include "render/general_image_parser.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene_models/scene_model_instance.h"
#include "support/problem_capture.h"
#include "support/scene_model_files.h"
#include "water/water_surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::SceneModelInstance;
using tvx::WaterSurface;
using tvx::script::idstring;

// A 1 x 1 Targa file of one 32-bit pixel.
std::vector<std::uint8_t> scene_water_targa(std::uint32_t argb)
{
    std::vector<std::uint8_t> bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 32, 0x28};
    // The lowest byte goes first, so 0xff406080 is appended as 80, 60, 40, ff.
    for (int b = 0; b < 4; ++b)
        bytes.push_back(std::uint8_t(argb >> (8 * b)));
    return bytes;
}

// Both states read the same two images written by SetUp. They differ in that "still" disables the
// physics, which lets a test tell which of them is current.
const char* const scene_water_states =
    "<state name=\"calm\" time=\"1\"><angle_map texture=\"data/textures/angles\" uv_channel=\"0\"/>"
    "<flow_map texture=\"data/textures/flow\" uv_channel=\"0\"/></state>"
    "<state name=\"still\" time=\"1\"><physics mode=\"disabled\"/>"
    "<angle_map texture=\"data/textures/angles\" uv_channel=\"0\"/>"
    "<flow_map texture=\"data/textures/flow\" uv_channel=\"0\"/></state>";

// This fixture writes one model file and its two map images, and lets each test add its own water
// elements to a description of that file.
class SceneModelWaterTest : public scene_model_test::SceneModelTest
{
  protected:
    void SetUp() override
    {
        SceneModelTest::SetUp();
        if (IsSkipped())
            return;
        tvx::register_standard_image_parsers();
        // "pool": a 100 x 100 square, 10 above the file's origin; "marker"
        // a plain node.
        scene_model_test::ModelFileObjects file;
        tvx::ModelDescription square = scene_test::quad("pool", "water");
        // Scaling the quad's corners by 100 gives the square the size that the height queries
        // count on: x = 50 lies on the water of an instance standing at x = 0.
        for (tvx::Vector3& p : square.positions)
            p = p * 100.0f;
        file.models.push_back(tvx::build_model(square));
        // This offset adds to the instance's own position, so an instance standing at height 100
        // has its water at 110.
        file.models.back().model->set_local_position(tvx::Vector3{0, 0, 10});
        file.add(std::make_unique<tvx::Object3D>(), "marker");
        write_database("data/models/pool.tarvex", file.list());
        // The images carry the .tga extension, while the states name them without it.
        write_bytes("data/textures/angles.tga", scene_water_targa(0xff406080u));
        write_bytes("data/textures/flow.tga", scene_water_targa(0xffffffffu));
    }
    // Both objects of the model file are declared ahead of the surfaces, so a case can refer to
    // the mesh "pool" or to the plain node "marker".
    void describe(const std::string& name, const std::string& surfaces)
    {
        write_description(name, "<tarvex file=\"data/models/pool.tarvex\" orientation_object=\"\"/>"
                                "<object name=\"pool\"/><object name=\"marker\"/>" +
                                    surfaces);
    }
    // Gives null when the instance has no surface of the name, which is how the tests see that a
    // surface was left out.
    static WaterSurface* surface_of(const SceneModelInstance& instance, const char* name)
    {
        const auto found = instance.water_surfaces().find(idstring(name));
        return found != instance.water_surfaces().end() ? found->second : nullptr;
    }
};

TEST_F(SceneModelWaterTest, EachInstanceHasItsOwnSurfaceOverItsOwnMesh)
{
    describe("pool.xml",
             std::string("<water_surface name=\"pond\" default_state=\"calm\" water_depth=\"20\">") +
                 scene_water_states + "<model name=\"pool\" material=\"water\"/></water_surface>");
    // The two instances differ in x and in height, so a surface placed by the wrong instance would
    // show up in the levels and bounds below.
    auto a = loader->load_instance("pool.xml", {0, 0, 100}, {}, idstring("pool"));
    auto b = loader->load_instance("pool.xml", {500, 0, 300}, {}, idstring("pool"));
    ASSERT_NE(a, nullptr) << loader->why();
    ASSERT_NE(b, nullptr) << loader->why();
    WaterSurface* wa = surface_of(*a, "pond");
    WaterSurface* wb = surface_of(*b, "pond");
    ASSERT_NE(wa, nullptr);
    ASSERT_NE(wb, nullptr);
    ASSERT_NE(wa, wb);
    EXPECT_EQ(a->water_surface(idstring("pond")), wa);
    EXPECT_EQ(a->water_surface(idstring("lake")), nullptr);
    // Scripts reach the surface as a part of the instance. The value must wrap the same object,
    // compared here through its LibraryHelper base.
    EXPECT_TRUE(a->part_value(idstring("water_surface"), idstring("pond"))
                    .same(tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(wa))));

    // Each wraps its instance's clone, at the height the instance stands.
    ASSERT_EQ(wa->surface_models.size(), 1u);
    ASSERT_EQ(wb->surface_models.size(), 1u);
    // The surface has to point at the mesh of its own instance. Sharing one mesh would let the
    // release of one instance disturb the other's water.
    EXPECT_EQ(&wa->surface_models[0]->model, a->find_object(idstring("pool")));
    EXPECT_EQ(&wb->surface_models[0]->model, b->find_object(idstring("pool")));
    // The level is the instance's height plus the mesh's offset: 100 + 10 = 110 here, and 300 + 10
    // = 310 for the other.
    EXPECT_EQ(wa->lowest_level, 110.0f);
    EXPECT_EQ(wb->lowest_level, 310.0f);
    // The description's own surface wraps no mesh.
    ASSERT_EQ(a->description().water_surfaces.size(), 1u);
    EXPECT_TRUE(a->description().water_surfaces[0].surface->surface_models.empty());

    // The instances update their surfaces after the physics step.
    EXPECT_TRUE(a->active());
    // Each instance runs update before post_update, the order of a frame with the physics step
    // between them. The bounds and heights below are read after both.
    a->update();
    a->post_update();
    b->update();
    b->post_update();
    // The lower bound is the water level less the depth of 20 from the description: 110 - 20 = 90,
    // and 310 - 20 = 290 for the other.
    EXPECT_EQ(wa->bounds_min, (tvx::Vector3{0, 0, 90}));
    EXPECT_EQ(wb->bounds_min, (tvx::Vector3{500, 0, 290}));
    float height = 0.0f;
    EXPECT_TRUE(wa->height_at({50, 50, 0}, height));
    EXPECT_EQ(height, 110.0f);
    // The second square spans x from 500 to 600, so the point at x = 50 misses it, while x = 550
    // below hits it.
    EXPECT_FALSE(wb->height_at({50, 50, 0}, height));
    EXPECT_TRUE(wb->height_at({550, 50, 0}, height));
    EXPECT_EQ(height, 310.0f);

    // A state change of one leaves the other.
    wa->set_state(idstring("still"));
    // The new state is played on by 1.0 before the physics is asked about. It then reads as
    // inactive, because "still" has its physics mode disabled.
    wa->current_state->play(1.0f);
    EXPECT_FALSE(wa->physics_active());
    EXPECT_EQ(wb->state(), idstring("calm"));
    EXPECT_TRUE(wb->physics_active());
    EXPECT_FALSE(wb->current_state->is_playing());

    // Releasing an instance takes its surface's producer out of its mesh;
    // the other instance's water stays.
    auto* mesh = static_cast<tvx::Model*>(a->find_object(idstring("pool")));
    // The producer's address is taken while the instance lives, and the count of 1 shows that the
    // surface entered it into the mesh's geometry exactly once.
    const tvx::GeometryProducer* producer = wa->surface_models[0]->producer.get();
    EXPECT_EQ(std::count(mesh->atoms.at(0).geometry.begin(), mesh->atoms.at(0).geometry.end(), producer), 1);
    // From here on wa, mesh and producer point into a destroyed instance, so only the second
    // surface may be used.
    a.reset();
    EXPECT_TRUE(wb->height_at({550, 50, 0}, height));
    // This instance goes through the loader's release, which takes over ownership, whereas the
    // first was simply destroyed.
    loader->release(std::move(b));
}

TEST_F(SceneModelWaterTest, BadSurfacesAreReportedNamingTheFileAndElementAndLeftOut)
{
    struct Case
    {
        const char* name;
        std::string element;
        const char* problem;
        std::size_t meshes; // of the surface "pond", or -1 when it is left out
    };
    const std::string pond = "<water_surface name=\"pond\" default_state=\"calm\">";
    // A bad model or map image costs only itself, so the surface stays with the meshes that are
    // left: "marker" is refused but "pool" after it still counts, giving 1. A surface without a
    // name or a default state is left out altogether.
    const Case cases[] = {
        {"a missing mesh",
         pond + scene_water_states + "<model name=\"nothing\" material=\"water\"/></water_surface>",
         "<model name=\"nothing\">: the model file has no object of the name", 0},
        {"a node that is no mesh",
         pond + scene_water_states + "<model name=\"marker\" material=\"water\"/>" +
             "<model name=\"pool\" material=\"water\"/></water_surface>",
         "<model name=\"marker\">: the object is not a model", 1},
        {"a missing map image",
         pond + "<state name=\"calm\" time=\"1\"><angle_map texture=\"data/textures/gone\" uv_channel=\"0\"/>"
                "</state></water_surface>",
         "no image file data/textures/gone is found; the map reads as the checker image", 0},
        {"no default state", "<water_surface name=\"pond\"/>", "has no default_state", std::size_t(-1)},
        {"no name",
         "<water_surface default_state=\"calm\">" + std::string(scene_water_states) + "</water_surface>",
         "has no name", std::size_t(-1)},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has a file name of its own, so the check for the name in the report cannot be
        // met by another case's file.
        const std::string file = "bad" + std::to_string(n++) + ".xml";
        describe(file, c.element);
        // The capture has to exist before the load, since the problems are reported while the
        // description is read. A new one for each case keeps the counts apart.
        ProblemCapture problems;
        auto instance = loader->load_instance(file, {}, {}, idstring("pool"));
        // A bad surface must not cost the whole instance, so the load has to succeed in every
        // case.
        ASSERT_NE(instance, nullptr) << c.name << ": " << loader->why();
        // Exactly one report may carry the file and line, so a problem that is reported twice
        // fails as well as one that is not reported.
        EXPECT_EQ(problems.count(file + ": line "), 1u) << c.name << ":\n" << problems.text();
        EXPECT_EQ(problems.count(c.problem), 1u) << c.name << ":\n" << problems.text();
        WaterSurface* surface = surface_of(*instance, "pond");
        // The count of -1, converted to the largest size_t, marks the cases where no surface may
        // exist. It has to be tested before the count is compared.
        if (c.meshes == std::size_t(-1)) {
            EXPECT_EQ(surface, nullptr) << c.name;
        } else {
            ASSERT_NE(surface, nullptr) << c.name;
            EXPECT_EQ(surface->surface_models.size(), c.meshes) << c.name;
            // An update must also work for a surface that has been left with no meshes.
            instance->post_update();
        }
        loader->release(std::move(instance));
    }
}

// A surface none of whose states can be made current, or whose values are
// refused, fails the scene model with the surface's error: the unit type's
// instance is not built, and nothing is kept for a later try.
TEST_F(SceneModelWaterTest, ASurfaceThatCannotBeReadFailsTheSceneModelWithItsError)
{
    struct Case
    {
        const char* name;
        std::string element;
        const char* error;
    };
    // The first case names the state "rough", while only "calm" and "still" are defined. The
    // second gives a time of 1e39, which is above the largest float of about 3.4e38.
    const Case cases[] = {
        {"a default state that is not there",
         "<water_surface name=\"pond\" default_state=\"rough\">" + std::string(scene_water_states) +
             "</water_surface>",
         "[WaterSurface] Failed setting new water state!"},
        {"a state time past the floats",
         "<water_surface name=\"pond\" default_state=\"calm\"><state name=\"calm\" time=\"1e39\"/>"
         "</water_surface>",
         "state \"calm\": \"time\" is not a finite number"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "failing" + std::to_string(n++) + ".xml";
        describe(file, c.element);
        // The second attempt has to fail with the same error. If the first had left a half-read
        // description behind, the second could return an instance built from it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                // The failure arrives as an exception and not as a null result, so reaching the
                // next line is already an error.
                auto instance = loader->load_instance(file, {}, {}, idstring("pool"));
                ADD_FAILURE() << "built";
                // ADD_FAILURE does not leave the function, so an instance built by mistake is
                // still handed back.
                loader->release(std::move(instance));
            } catch (const std::exception& error) {
                // Only a part of the message is looked for, so text around the surface's own error
                // does not matter.
                EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            }
        }
        // The unit factory's way in passes the same error on.
        try {
            auto instance = loader->load(file, {}, {}, "pool", "");
            ADD_FAILURE() << "built";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST_F(SceneModelWaterTest, ASecondSurfaceOfANameIsKeptAndTheNameFindsTheFirst)
{
    // The two surfaces share a name but differ in default state, "calm" for the first and "still"
    // for the second, so the state shows which of them a lookup found.
    describe("twice.xml",
             std::string("<water_surface name=\"pond\" default_state=\"calm\" water_depth=\"20\">") +
                 scene_water_states + "<model name=\"pool\" material=\"water\"/></water_surface>" +
                 "<water_surface name=\"pond\" default_state=\"still\">" + scene_water_states +
                 "</water_surface>");
    auto instance = loader->load_instance("twice.xml", {}, {}, idstring("pool"));
    ASSERT_NE(instance, nullptr) << loader->why();
    const tvx::SceneModelDescription& d = instance->description();
    ASSERT_EQ(d.water_surfaces.size(), 2u);
    // The index keeps the position of the first surface, and the second does not overwrite it.
    EXPECT_EQ(d.water_surface_index.at(idstring("pond")), 0u);
    // Both surfaces live with the instance; the name finds the first.
    const auto& parts = instance->parts();
    // The parts list holds both surfaces, while the map by name below has room for one.
    EXPECT_EQ(std::count_if(parts.begin(), parts.end(),
                            [](const auto& part) { return part.element == idstring("water_surface"); }),
              2);
    ASSERT_EQ(instance->water_surfaces().size(), 1u);
    // "calm" is the default state of the first surface, so the name did not move on to the second.
    EXPECT_EQ(surface_of(*instance, "pond")->state(), idstring("calm"));
}

} // namespace
