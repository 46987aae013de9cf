/*
 * Tests a SceneManager through real files: databases and scene XML are written to a temporary
 * tree, loaded, and the resulting lists, settings and recorded draws are compared with expected
 * values. Most script behaviour is reached as a script would reach it, by looking a member up by
 * name and invoking it, so argument checks and conversions run too. Drawing is observed from a
 * recording device, and from small renderables that look at the render settings while the scene
 * draws. The order is usually write, load, then look objects up by name, because objects loaded
 * from a file are not the ones the test built.
 */
#include "world/scene/scene_manager.h"

#include "render/atom_batcher.h"
#include "render/edges.h"
#include "render/general_image_parser.h"
#include "render/line_object.h"
#include "render/render_facets.h"
#include "render/render_settings.h"
#include "render/shadow_caster.h"
#include "render/support/closed_meshes.h"
#include "render/triangle_normals.h"
#include "scene/rotation_controller.h"
#include "scene/texture.h"
#include "script/script_errors.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "support/script_error_text.h"
#include "utility/error_with_c_stack.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "world/scene_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

namespace {

// Looks the name up on the scene as script does. The result may be a callable, which call()
// invokes, or a property such as "ambient", which is a reference that can be assigned through or
// read with make_value.
ScriptValue member(tvx::SceneManager& scene, const char* name)
{
    return ScriptValue(static_cast<tvx::script::LibraryHelper*>(&scene)).member(idstring(name));
}

// Errors raised by the member come out as C++ exceptions, which is what the failure tests catch.
// Without arguments an empty vector is passed, so the member's own check of the argument count
// still runs.
ScriptValue call(tvx::SceneManager& scene, const char* name, ScriptValueVector args = {})
{
    return member(scene, name).invoke(args);
}

// Compares bare addresses, since the object arrives as const void*. With several base classes one
// object has several addresses, so callers cast to the list's element type first wherever the base
// is not at the start, as the Renderable and Animatable checks below do. An empty list gives
// false.
template <class T> bool holds(const std::vector<T*>& list, const void* object)
{
    return std::find(list.begin(), list.end(), object) != list.end();
}

// The objects of one database file, kept alive until written.
struct DatabaseObjects
{
    std::vector<tvx::BuiltModel> models;
    std::vector<std::unique_ptr<tvx::PersistentObject>> others;

    // The raw pointer is taken before the move, because the unique_ptr is null afterwards. It
    // stays valid while this struct lives: growth of the vector moves the owning pointers, not the
    // objects, so callers may link objects together with what add returned.
    template <class T> T* add(std::unique_ptr<T> object, const char* name)
    {
        object->name = idstring(name);
        T* raw = object.get();
        others.push_back(std::move(object));
        return raw;
    }
    // Gives non-owning pointers, the separate objects first and then those of each built model.
    // The result must be written while this struct is still alive.
    std::vector<tvx::PersistentObject*> list() const
    {
        std::vector<tvx::PersistentObject*> out;
        for (const auto& object : others)
            out.push_back(object.get());
        for (const tvx::BuiltModel& model : models)
            for (tvx::PersistentObject* object : model.object_list())
                out.push_back(object);
        return out;
    }
};

class SceneManagerTest : public scene_test::SceneFilesTest
{
  protected:
    // a.tarvex: the model "crate", the camera "cam_a", the node "marker",
    // the lights "lamp" (omni) and "cube" (ambient cube) in the light set
    // "LightSet:All Lights". b.tarvex: a second "crate", "barrel" and the
    // camera "cam_b".
    void write_databases()
    {
        // The objects built here last only until the function returns. Tests must therefore find
        // the loaded objects by name and cannot compare them with these.
        DatabaseObjects a;
        a.models.push_back(tvx::build_model(scene_test::quad("crate")));
        // In front of the cameras, which stand at the origin looking along -z.
        a.models.back().model->set_local_position(tvx::Vector3{0.0f, 0.0f, -100.0f});
        a.add(std::make_unique<tvx::Camera>(), "cam_a");
        a.add(std::make_unique<tvx::Object3D>(), "marker");
        auto* lamp = a.add(std::make_unique<tvx::Light>(), "lamp");
        auto* cube = a.add(std::make_unique<tvx::Light>(), "cube");
        cube->type = tvx::Light::ambient_cube;
        auto* set = a.add(std::make_unique<tvx::LightSet>(), "LightSet:All Lights");
        // The set refers to the same two light objects that go into the list, so the file holds
        // one copy of each light together with a set that names them.
        set->lights = {lamp, cube};
        write_database("data/models/a.tarvex", a.list());

        DatabaseObjects b;
        // Repeats a name from the first database on purpose, so that a test can tell which of the
        // two objects a lookup by name returns.
        b.models.push_back(tvx::build_model(scene_test::quad("crate")));
        b.models.push_back(tvx::build_model(scene_test::quad("barrel")));
        b.add(std::make_unique<tvx::Camera>(), "cam_b");
        write_database("data/models/b.tarvex", b.list());
    }

    // As a member of the derived fixture, the scene is destroyed before the base fixture's
    // members, the render device among them. The folder given here comes first in the texture
    // folders of each loaded database.
    tvx::SceneManager scene{"data\\textures\\menu\\"};
};

} // namespace

// Of the five elements only two yield a database: the first and the fourth. The second has no
// file, the third names a file that does not exist, and the fifth is not a load_scene element
// although its file does exist.
TEST_F(SceneManagerTest, EveryLoadSceneElementWithAFileLoadsItsDatabase)
{
    write_databases();
    write_text("data/scenes/two.xml",
               "<scene>\n"
               "  <load_scene file=\"data/models/a.tarvex\"/>\n"
               "  <load_scene materials=\"m.xml\"><object name=\"crate\" hidden=\"true\"/></load_scene>\n"
               "  <load_scene file=\"data/models/missing.tarvex\"/>\n"
               "  <load_scene file=\"data/models/b.tarvex\"/>\n"
               "  <other file=\"data/models/b.tarvex\"/>\n"
               "</scene>\n");
    scene.load_scene("data/scenes/two.xml");

    ASSERT_EQ(scene.object_databases.size(), 2u);
    tvx::Object3D* crate = scene.get_object(idstring("crate"));
    ASSERT_NE(crate, nullptr);
    // A name in both databases keeps the first database's object; the
    // element without `file` was skipped whole.
    EXPECT_TRUE(holds(scene.object_databases[0]->objects, crate));
    // The element without a file carried hidden="true" for the crate. The crate is still visible,
    // so the children of a skipped element are not applied either.
    EXPECT_TRUE(dynamic_cast<tvx::Model*>(crate)->is_visible());
    EXPECT_NE(scene.get_object(idstring("barrel")), nullptr);
    EXPECT_NE(scene.get_object(idstring("marker")), nullptr);
    EXPECT_EQ(scene.get_object(idstring("nothing")), nullptr);
    // The last camera of the last database is the scene camera.
    EXPECT_EQ(scene.camera, scene.get_object(idstring("cam_b")));
    // Lights by type; every model is lit by the scene's set.
    ASSERT_EQ(scene.lights.lights.size(), 1u);
    EXPECT_EQ(scene.lights.lights[0]->name, idstring("lamp"));
    ASSERT_EQ(scene.ambient_cube_lights.lights.size(), 1u);
    EXPECT_EQ(scene.light_sets.size(), 1u);
    EXPECT_EQ(dynamic_cast<tvx::Model*>(crate)->light_set, &scene.lights);
    // The folder is kept with backslashes, and with one at each end, although the scene file wrote
    // it with forward slashes.
    EXPECT_EQ(scene.database_folder, "\\data\\models\\");
    ASSERT_NE(scene.texture_folders, nullptr);
    EXPECT_EQ(*scene.texture_folders,
              (std::vector<std::string>{"data\\textures\\menu\\", "data\\models\\textures\\"}));
    // One list is kept for each loaded database, even though both files lie in the same folder.
    // The missing database adds none.
    EXPECT_EQ(scene.texture_folder_lists.size(), 2u);
    EXPECT_TRUE(holds(scene.updated_objects, crate));

    // Loading again starts from an empty scene; a missing scene file leaves
    // it empty, with no folder list.
    scene.load_scene("data/scenes/none.xml");
    EXPECT_TRUE(scene.object_databases.empty());
    EXPECT_TRUE(scene.objects.empty());
    EXPECT_TRUE(scene.lights.lights.empty());
    EXPECT_TRUE(scene.ambient_cube_lights.lights.empty());
    EXPECT_EQ(scene.camera, nullptr);
    EXPECT_EQ(scene.texture_folders, nullptr);
}

// The child elements act in file order on objects looked up by name. Names that match nothing, and
// a light element whose object is a plain node ("marker"), must pass without an error and without
// leaving anything behind.
TEST_F(SceneManagerTest, ElementsChangeTheNamedObjectsAndTheSceneSettings)
{
    write_databases();
    write_text("data/scenes/elements.xml",
               "<scene><load_scene file=\"data/models/a.tarvex\">\n"
               "  <object name=\"crate\" hidden=\"true\" force_sort_depth=\"12.5\" has_opacity=\"false\"/>\n"
               "  <ghost name=\"crate\" hidden=\"yes\"/>\n"
               "  <object name=\"nothing\" hidden=\"true\" shadow_caster=\"true\"/>\n"
               "  <object name=\"crate\" shadow_caster=\"shader\"/>\n"
               "  <light name=\"lamp\" type=\"spot|plane_projection\" texture=\"glow\"/>\n"
               "  <light name=\"marker\" type=\"spot\"/>\n"
               "  <default_shadow_light name=\"lamp\"/>\n"
               "  <global_ambient color=\"255 128 0\"/>\n"
               "  <fog_enable value=\"true\"/><fog_start value=\"5\"/><fog_end value=\"50\"/>\n"
               "  <fog_color color=\"red\"/>\n"
               "</load_scene></scene>\n");
    scene.load_scene("data/scenes/elements.xml");

    auto* crate = dynamic_cast<tvx::Model*>(scene.get_object(idstring("crate")));
    ASSERT_NE(crate, nullptr);
    // "yes" is not "true": the ghost element showed the crate again.
    EXPECT_TRUE(crate->is_visible());
    // The later elements for the crate do not mention the depth, and they leave the value set by
    // the first one alone.
    EXPECT_FLOAT_EQ(crate->sort_depth, 12.5f);
    // The attribute was given as "false", yet the flag is expected to be set. A change to how this
    // attribute is read would show here.
    EXPECT_EQ(crate->flags & tvx::Model::has_opacity_flag, tvx::Model::has_opacity_flag);
    EXPECT_EQ(crate->flags & tvx::Model::cast_shadows_flag, tvx::Model::cast_shadows_flag);
    // Requests for shadows are kept by name only until the casters are resolved at the end of the
    // load. The one for the unknown name "nothing" must not stay behind either.
    EXPECT_TRUE(scene.shadow_methods.empty());

    auto* lamp = dynamic_cast<tvx::Light*>(scene.get_object(idstring("lamp")));
    ASSERT_NE(lamp, nullptr);
    // The type text is a list split at the bar: "spot" chooses the light type and
    // "plane_projection" the kind of projection texture.
    EXPECT_EQ(lamp->type, tvx::Light::spot);
    ASSERT_NE(lamp->projection_texture, nullptr);
    EXPECT_TRUE(lamp->projection_texture->is_a(tvx::type_ids::simple_texture));
    EXPECT_EQ(scene.owned_objects.size(), 2u); // the parser and the texture
    EXPECT_EQ(scene.global_shadow_caster, lamp);
    // Colours are packed as alpha, red, green, blue with alpha at 255, so "255 128 0" becomes ff,
    // ff, 80, 00. The fog colour below shows that a colour name is accepted as well.
    EXPECT_EQ(scene.global_ambient, 0xffff8000u);
    EXPECT_TRUE(scene.fog_enabled);
    EXPECT_FLOAT_EQ(scene.fog_start, 5.0f);
    EXPECT_FLOAT_EQ(scene.fog_end, 50.0f);
    EXPECT_EQ(scene.fog_color, 0xffff0000u);

    // The script's unload clears everything back to the defaults.
    call(scene, "create_light");
    // The light made just before gives created_objects an entry. Without it the check that unload
    // empties that list would pass on a list that had been empty all along.
    call(scene, "unload");
    EXPECT_FALSE(scene.fog_enabled);
    EXPECT_FLOAT_EQ(scene.fog_start, 100.0f);
    EXPECT_FLOAT_EQ(scene.fog_end, 2000.0f);
    EXPECT_EQ(scene.fog_color, 0x00404040u);
    EXPECT_EQ(scene.global_ambient, 0u);
    EXPECT_EQ(scene.global_shadow_caster, nullptr);
    EXPECT_TRUE(scene.objects.empty());
    EXPECT_TRUE(scene.created_objects.empty());
    EXPECT_TRUE(scene.owned_objects.empty());
    EXPECT_TRUE(scene.lights.lights.empty());
}

// The two values differ in case alone, and the scene must end with fog off.
TEST_F(SceneManagerTest, FogEnableOtherThanTrueTurnsFogOff)
{
    write_text("data/scenes/fog.xml", "<scene><load_scene file=\"nothing.tarvex\">\n"
                                      "  <fog_enable value=\"true\"/><fog_enable value=\"TRUE\"/>\n"
                                      "</load_scene></scene>\n");
    scene.load_scene("data/scenes/fog.xml");
    EXPECT_FALSE(scene.fog_enabled);
}

// Rendering borrows the device's settings record: the scene writes its camera, fog and ambient
// colour into it, draws, and restores what was there. The record must therefore be looked at both
// during and after the draw.
TEST_F(SceneManagerTest, DrawingSubmitsTheModelsAtomsWithTheSceneSettingsAndPutsTheSettingsBack)
{
    write_databases();
    write_text("data/scenes/a.xml", "<scene><load_scene file=\"data/models/a.tarvex\">\n"
                                    "  <fog_enable value=\"true\"/><global_ambient color=\"white\"/>\n"
                                    "</load_scene></scene>\n");
    scene.load_scene("data/scenes/a.xml");
    // Starts without a camera, which is what makes the scene fall back on its own. It is also the
    // record that the checks after the render read.
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    // Settings seen while the model draws.
    struct Probe : tvx::Renderable
    {
        // The scene's values are in the record only while it draws, so they have to be copied out
        // from inside a render call.
        void render(tvx::RenderDevice& drawing) override
        {
            camera = drawing.render_settings()->camera;
            fog = drawing.render_settings()->fog_enabled;
            ambient = drawing.render_settings()->ambient;
        }
        tvx::Camera* camera = nullptr;
        bool fog = false;
        std::uint32_t ambient = 0;
    } probe;
    scene.culling_group->add_renderable(&probe);

    scene.render(device);
    const auto& draws = device.last_frame_draws(1);
    // The database's single model has one atom, and it stands at z = -100 in front of a camera
    // looking along -z. Were it left at the origin, culling could drop it and the count would say
    // nothing about submission.
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].name, idstring("crate:paint"));
    // Without a current camera the scene's camera is used; afterwards the
    // record is as it was.
    EXPECT_EQ(probe.camera, scene.camera);
    EXPECT_TRUE(probe.fog);
    // The colour name "white" packs to ff in all four bytes, alpha included.
    EXPECT_EQ(probe.ambient, 0xffffffffu);
    EXPECT_EQ(settings.camera, nullptr);
    EXPECT_FALSE(settings.fog_enabled);

    // A hidden scene draws nothing.
    scene.visible = false;
    // An empty frame takes the place of the previous one in the device's record. A hidden scene
    // may return before it starts a frame, and the crate's draw from the first render would then
    // still be counted as the last frame.
    device.begin_scene();
    device.end_scene();
    scene.render(device);
    EXPECT_TRUE(device.last_frame_draws(1).empty());
}

TEST_F(SceneManagerTest, LinesOfTheSecondPlaceDrawOverEverythingLikeTheRenderSystems)
{
    tvx::Camera camera;
    tvx::RenderSettings settings;
    settings.camera = &camera;
    device.set_render_settings(&settings);
    // Something the scene draws puts a line into each place it holds.
    struct Drawer : tvx::Renderable
    {
        void render(tvx::RenderDevice&) override
        {
            // The places are fetched during the draw, because at that time they lead to the
            // scene's own line objects. The check of debug_lines at the end relies on this.
            tvx::LineObject3D** places = tvx::debug_line_places();
            // The place number is added to the colour, so a recorded draw can be traced back to
            // the place it came from: place 4 gives 0xff000004. Place 3 is not written to.
            for (int place : {0, 1, 2, 4})
                places[place]->add_line({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0xff000000u + place);
        }
    } drawer;
    scene.culling_group->add_renderable(&drawer);

    scene.render(device);
    std::map<std::uint32_t, std::uint32_t> depth_by_colour;
    for (const auto& draw : device.last_frame_draws(tvx::LineObject3D::line_layer)) {
        ASSERT_EQ(draw.name, idstring("LineObject3D"));
        ASSERT_EQ(draw.dynamic_vertices.size(), 1u);
        std::uint32_t colour = 0;
        // A vertex begins with its position, three floats or 12 bytes, and the packed colour
        // follows. The bytes are copied out because the vertex data is a plain byte buffer with no
        // promise of alignment for a 32-bit read.
        std::memcpy(&colour, draw.dynamic_vertices[0].data() + 12, sizeof colour);
        depth_by_colour[colour] = draw.parameters->rasterizer()->depth_mode();
    }
    // Depth mode 0 draws without the depth test, 1 tests without writing;
    // the scene's own line objects are the ones drawn.
    const std::map<std::uint32_t, std::uint32_t> expected{
        {0xff000000u, 1}, {0xff000001u, 0}, {0xff000002u, 1}, {0xff000004u, 1}};
    // Comparing whole maps also fails when a place drew nothing or when an unexpected colour was
    // drawn, which checking the four entries one by one would miss.
    EXPECT_EQ(depth_by_colour, expected);
    // One line is two vertices, and they are still held after the render. This shows that the line
    // went into the scene's object and not into a global one.
    EXPECT_EQ(scene.debug_lines[1]->vertices().size(), 2u);
    // The global line object of the same place has depth 0 too, which matches the mode the scene's
    // place 1 was drawn with.
    EXPECT_EQ(tvx::global_line_object(1)->parameters().depth, 0u);
}

// A light's projection is a texture of its own over image parsers of the
// name: one for a plane projection, six faces for a cube projection, even
// where one file of the name could hold a whole cube.
TEST_F(SceneManagerTest, ProjectionTexturesReadImagesOfTheirName)
{
    // The content is not an image at all. The test is about which names the parsers are given, so
    // nothing here may depend on decoding a file.
    write_text("data/textures/menu/glow.tga", "not read here");
    // A single file with the bare name is put beside the six face files, so a loader that
    // preferred it would be caught by the face checks below.
    write_text("data/textures/menu/sky.dds", "not read here");
    for (const char* face : {"_xp", "_xn", "_yp", "_yn", "_zp", "_zn"})
        write_text(std::string("data/textures/menu/sky") + face + ".dds", "not read here");
    // A producer of another class, or none, gives a readable text instead of a null access. The
    // suffix check then fails and prints that text.
    auto parser_name = [](tvx::ImageProducer* producer) {
        auto* parser = dynamic_cast<tvx::GeneralImageParser*>(producer);
        return parser != nullptr ? parser->image_name : std::string("(no image parser)");
    };
    // The size comparison must come first: the sizes are unsigned, so subtracting a longer ending
    // from a shorter text would wrap round to a huge position.
    auto ends_with = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };

    tvx::Light* spot = scene.create_light({ScriptValue("spot|plane_projection"), ScriptValue("glow")});
    auto* plain = dynamic_cast<tvx::SimpleTexture*>(spot->projection_texture);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(ends_with(parser_name(plain->producer), "menu\\glow")) << parser_name(plain->producer);
    // The producer is cast to the parser class first and only then to PersistentObject. The two
    // base pointers of one parser can be different addresses, and owned_objects stores the
    // PersistentObject one.
    EXPECT_EQ(scene.owned_objects.at(0).get(),
              static_cast<tvx::PersistentObject*>(dynamic_cast<tvx::GeneralImageParser*>(plain->producer)));

    tvx::Light* omni = scene.create_light({ScriptValue("cube_projection"), ScriptValue("sky")});
    auto* cubic = dynamic_cast<tvx::CubicTexture*>(omni->projection_texture);
    ASSERT_NE(cubic, nullptr);
    // The order is part of the check: the entry at each index is compared with the texture's face
    // at the same index, so two swapped faces fail even when all six images are present.
    const char* const faces[6] = {"sky_xp", "sky_xn", "sky_yp", "sky_yn", "sky_zp", "sky_zn"};
    for (std::size_t face = 0; face < 6; ++face) {
        SCOPED_TRACE(faces[face]);
        ASSERT_NE(cubic->faces[face], nullptr);
        EXPECT_TRUE(ends_with(parser_name(cubic->faces[face]), std::string("menu\\") + faces[face]))
            << parser_name(cubic->faces[face]);
    }
    // Each texture follows its parsers in the scene's objects.
    ASSERT_EQ(scene.owned_objects.size(), 9u);
    // The indices follow from the order of creation: parser 0 and texture 1 belong to the spot
    // light, then come six face parsers at 2 to 7 and the cube texture at 8, nine objects in all.
    EXPECT_EQ(scene.owned_objects[1].get(), plain);
    EXPECT_EQ(scene.owned_objects[8].get(), cubic);
}

TEST_F(SceneManagerTest, ScriptLightsAndCameras)
{
    // Each case gives the script arguments and what the light must become. The last one passes
    // three arguments and gets a plain omni light although its first argument says "spot", so the
    // type text counts only when the number of arguments fits.
    struct Case
    {
        ScriptValueVector args;
        std::uint32_t type;
        float far_range;
        bool ambient_set;
        std::uint32_t texture_type; // 0: none
    } cases[] = {
        {{}, tvx::Light::omni, 5000.0f, false, 0},
        {{ScriptValue("ambient_cube")}, tvx::Light::ambient_cube, 1000.0f, true, 0},
        {{ScriptValue("spot|plane_projection"), ScriptValue("glow")},
         tvx::Light::spot,
         5000.0f,
         false,
         tvx::type_ids::simple_texture},
        {{ScriptValue("cube_projection"), ScriptValue("sky")},
         tvx::Light::omni,
         5000.0f,
         false,
         tvx::type_ids::cubic_texture},
        {{ScriptValue("spot"), ScriptValue("x"), ScriptValue("y")}, tvx::Light::omni, 5000.0f, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        tvx::Light* light = scene.create_light(c.args);
        EXPECT_EQ(light->type, c.type);
        EXPECT_FLOAT_EQ(light->far_range, c.far_range);
        // A light belongs to exactly one of the two sets, chosen by its type. The pair of checks
        // fails both for a light that is in neither and for one that is in both.
        EXPECT_EQ(holds(scene.ambient_cube_lights.lights, light), c.ambient_set);
        EXPECT_EQ(holds(scene.lights.lights, light), !c.ambient_set);
        EXPECT_TRUE(holds(scene.updated_objects, light));
        if (c.texture_type == 0)
            EXPECT_EQ(light->projection_texture, nullptr);
        else
            EXPECT_TRUE(light->projection_texture != nullptr &&
                        light->projection_texture->is_a(c.texture_type));
    }
    // The cube texture's six face parsers, the plain one's parser, and the
    // two textures.
    EXPECT_EQ(scene.owned_objects.size(), 9u);

    // A camera made by script does not start with identity axes: its first row is the y axis and
    // its third the x axis. It also does not become the scene's camera by itself.
    tvx::Camera* camera = scene.create_camera();
    EXPECT_EQ(camera->local.row(0), (tvx::Vector3{0, 1, 0}));
    EXPECT_EQ(camera->local.row(2), (tvx::Vector3{1, 0, 0}));
    EXPECT_NE(scene.camera, camera);

    // A deleted light stops being the global shadow caster.
    tvx::Light* caster = scene.create_light({});
    scene.set_global_shadow_caster(caster);
    // The version is read after the light was added, so the difference of one below comes from the
    // deletion alone.
    const std::uint32_t version = scene.lights.version;
    scene.delete_light(caster);
    EXPECT_EQ(scene.global_shadow_caster, nullptr);
    EXPECT_FALSE(holds(scene.lights.lights, caster));
    EXPECT_EQ(scene.lights.version, version + 1);
    scene.delete_camera(camera);
    EXPECT_FALSE(holds(scene.updated_objects, camera));
    // Five lights came from the cases, and the camera and the caster made seven. Deleting those
    // two leaves five.
    EXPECT_EQ(scene.created_objects.size(), 5u);

    // Null, and objects the scene did not make, are left alone.
    scene.delete_light(nullptr);
    scene.delete_camera(nullptr);
    scene.freeze(nullptr);
    // Lives on the stack, so a scene that deleted it would free memory it does not own. The scene
    // has to recognise that it never created this light.
    tvx::Light outside;
    scene.delete_light(&outside);
    EXPECT_EQ(scene.created_objects.size(), 5u);

    // Freezing takes an object off the update list and keeps the order.
    tvx::Light* first = scene.create_light({});
    tvx::Light* second = scene.create_light({});
    scene.freeze(first);
    EXPECT_FALSE(holds(scene.updated_objects, first));
    EXPECT_EQ(scene.updated_objects.back(), second);
}

// Both deletes are accepted without an error and simply change nothing: the database owns these
// objects, and deleting one from script would leave the database with a dangling pointer.
TEST_F(SceneManagerTest, DatabaseObjectsAreNeverDeletedByScript)
{
    write_databases();
    write_text("data/scenes/a.xml", "<scene><load_scene file=\"data/models/a.tarvex\"/></scene>\n");
    scene.load_scene("data/scenes/a.xml");
    auto* lamp = dynamic_cast<tvx::Light*>(scene.get_object(idstring("lamp")));
    auto* camera = dynamic_cast<tvx::Camera*>(scene.get_object(idstring("cam_a")));
    call(scene, "delete_light", {ScriptValue(static_cast<tvx::script::LibraryHelper*>(lamp))});
    call(scene, "delete_camera", {ScriptValue(static_cast<tvx::script::LibraryHelper*>(camera))});
    EXPECT_TRUE(holds(scene.lights.lights, lamp));
    EXPECT_EQ(scene.get_object(idstring("cam_a")), camera);
    EXPECT_TRUE(holds(scene.updated_objects, camera));
}

namespace {

// A node whose references are given by the test.
class Linked : public tvx::Object3D
{
  public:
    // Names the nodes that must come before this one. Appends to the output and leaves what is
    // already there, so lists from several sources can be gathered in one vector.
    void collect_references(std::vector<tvx::Object3D*>& out) override
    {
        out.insert(out.end(), before.begin(), before.end());
    }
    // The opposite direction: the nodes named here must come after this one.
    void collect_secondary_references(std::vector<tvx::Object3D*>& out) override
    {
        out.insert(out.end(), after.begin(), after.end());
    }
    std::vector<tvx::Object3D*> before;
    std::vector<tvx::Object3D*> after;
};

} // namespace

// The input e, c, b, d, a has to become a, b, c, d, e. The chain gives a, b, c, while d and e each
// ask for the other to be first, so for them only the order of creation is left to decide.
TEST(SortByDependencies, ObjectsFollowWhatTheyDependOnAndCyclesBreakAtTheFirstMade)
{
    // The order of declaration matters, because variables in one declaration are constructed from
    // left to right. It makes d older than e, and the expected break of their cycle rests on that.
    Linked a, b, c, d, e;
    // c after b (twice named, and stated from both sides), b after a; d and e
    // refer to each other.
    c.before = {&b, &b};
    b.after = {&c};
    b.before = {&a};
    d.before = {&e};
    e.before = {&d};
    // Here e stands before d, so the expected result cannot come about by merely keeping the input
    // order for objects in a cycle.
    std::vector<tvx::Animatable*> list = {&e, &c, &b, &d, &a};
    tvx::sort_by_dependencies(list.data(), list.data() + list.size());
    EXPECT_EQ(list, (std::vector<tvx::Animatable*>{&a, &b, &c, &d, &e}));
}

TEST_F(SceneManagerTest, AnimationGroupsPlayStopAndSeek)
{
    DatabaseObjects objects;
    auto turn = std::make_unique<tvx::QuatLinearRotationController>();
    // The last key sits at time 4, and this is where the group's expected length of 4 comes from.
    for (float t : {0.0f, 4.0f}) {
        tvx::QuatKey key;
        key.time = t;
        key.value.set_axis_angle(tvx::Vector3{0, 0, 1}, t);
        turn->track.add_key(t, key);
    }
    // Taken before ownership moves into the list. The controller is added without a name, so it
    // does not go through add().
    tvx::PersistentObject* controller = turn.get();
    objects.others.push_back(std::move(turn));
    auto* spinner = objects.add(std::make_unique<tvx::Object3D>(), "spinner");
    spinner->state.set_controller(tvx::Object3D::rotation_channel,
                                  dynamic_cast<tvx::Controller*>(controller));
    objects.add(std::make_unique<tvx::Object3D>(), "still");
    write_database("data/models/spin.tarvex", objects.list());
    // The group lists two real objects, one unknown name and one element without a name, and the
    // last two are passed over. The second group has an empty name and is not kept at all, so one
    // group is expected.
    write_text("data/scenes/spin.xml",
               "<scene><load_scene file=\"data/models/spin.tarvex\">\n"
               "  <animation_group name=\"turn\"><a name=\"still\"/><a name=\"spinner\"/>"
               "<a name=\"nothing\"/><a/></animation_group>\n"
               "  <animation_group name=\"\"><a name=\"still\"/></animation_group>\n"
               "</load_scene></scene>\n");
    scene.load_scene("data/scenes/spin.xml");

    const idstring group("turn");
    ASSERT_TRUE(scene.has_animation(group));
    EXPECT_EQ(scene.animation_groups.size(), 1u);
    // The length comes from the spinner's controller. The other member of the group, "still", has
    // no controller and adds nothing to it.
    EXPECT_FLOAT_EQ(scene.length(group), 4.0f);
    EXPECT_FLOAT_EQ(scene.time(group), 0.0f);
    EXPECT_FALSE(scene.is_playing(group));
    // Both objects read the group's record.
    tvx::AnimationTime* record = scene.animation_groups[group].time.get();
    // The object's timer is the group's own record, not a copy. Moving the group's time therefore
    // moves its objects without visiting them.
    EXPECT_EQ(dynamic_cast<tvx::Object3D*>(scene.get_object(idstring("spinner")))->state.timer, record);
    // The record follows a clock of the test's own.
    tvx::Timer clock;
    record->timer = &clock;
    // The record works with the difference from its last reading. The new clock starts at zero, so
    // the old reading must be cleared or the first step would be wrong by that amount.
    record->last_reading = 0.0f;

    scene.play(group, 1.0f);
    // The clock is advanced by a step, not set to a time: 1.5 here and 3.0 below bring the group
    // to 4.5.
    clock.update(1.5f);
    EXPECT_FLOAT_EQ(scene.time(group), 1.5f);
    EXPECT_TRUE(scene.is_playing(group));
    clock.update(3.0f);
    EXPECT_FLOAT_EQ(scene.time(group), 4.5f); // time goes on past the length
    // At 4.5 the group has passed its length of 4, so it no longer counts as playing although its
    // speed is still 1.
    EXPECT_FALSE(scene.is_playing(group));

    // Continues from the current position, 4.5, and one unit backwards gives 3.5. That lies inside
    // the length again, so the group counts as playing.
    scene.play(group, -1.0f);
    clock.update(1.0f);
    EXPECT_FLOAT_EQ(scene.time(group), 3.5f);
    EXPECT_TRUE(scene.is_playing(group));

    scene.play(group, 1.0f);
    scene.play_to(group, 2.0f, 0.0f); // below the position: reached at once
    EXPECT_FLOAT_EQ(scene.time(group), 2.0f);
    EXPECT_FALSE(scene.is_playing(group));
    // The speed of 1 given by play is still in force, so half a unit later the group stands at
    // 1.5. After a stop the same call holds its position instead, as the last steps of this test
    // show.
    scene.set_time(group, 1.0f); // clears the target and plays on from 1
    clock.update(0.5f);
    EXPECT_FLOAT_EQ(scene.time(group), 1.5f);

    scene.stop(group);
    EXPECT_FLOAT_EQ(scene.time(group), 0.0f);
    // Stop set the speed to zero as well as the time. Setting the time to 3 afterwards does not
    // start the group again, and a step of the clock leaves it at 3.
    scene.set_time(group, 3.0f);
    clock.update(1.0f);
    EXPECT_FLOAT_EQ(scene.time(group), 3.0f);
    EXPECT_FALSE(scene.is_playing(group));

    const idstring none("none");
    scene.play(none, 1.0f);
    scene.stop(none);
    scene.set_time(none, 2.0f);
    // Calls with an unknown name must also not create the group by looking it up. Time and length
    // then read as zero.
    EXPECT_FALSE(scene.has_animation(none));
    EXPECT_FALSE(scene.is_playing(none));
    EXPECT_EQ(scene.time(none), 0.0f);
    EXPECT_EQ(scene.length(none), 0.0f);
}

namespace {

// Lets callers pass a pointer to any class derived from LibraryHelper without writing the cast
// each time.
ScriptValue object_value(tvx::script::LibraryHelper* object)
{
    return ScriptValue(object);
}

// Makes an ambient cube light with recognisable contents. It goes through create_light, so the
// light is also listed in the scene's created objects, which the tests count.
tvx::Light* cube_light(tvx::SceneManager& scene, const tvx::Vector3& position, float far_range, float shade)
{
    tvx::Light* light = scene.create_light({ScriptValue("ambient_cube")});
    light->set_local_position(position);
    // Brings the world transform into line with the new local position before the light is saved.
    light->update();
    light->far_range = far_range;
    // The side's number goes into the second component, so all six colours differ and a swapped or
    // repeated side would show after loading.
    for (int side = 0; side < 6; ++side)
        light->ambient_cube_colors[side] = tvx::Color4{shade, float(side), 0.5f, 0.25f};
    return light;
}

} // namespace

TEST_F(SceneManagerTest, AmbientCubesAreSavedAndLoadedWithAnOffset)
{
    tvx::Light* first = cube_light(scene, {1, 2, 3}, 300.0f, 0.1f);
    tvx::Light* second = cube_light(scene, {-4, 5, 6}, 700.0f, 0.9f);
    tvx::script::ScriptVector lights({object_value(first), object_value(second)}, false);
    call(scene, "save_ambient_cubes", {object_value(&lights), ScriptValue("cubes.bin")});
    // Four bytes of count and 112 for each light, 228 in all. A position of three floats, one
    // range and six colours of four floats come to 12 + 4 + 96 = 112.
    EXPECT_EQ(read_bytes("cubes.bin").size(), 4u + 2u * 112u);

    // The two lights made above are in the list already. Loaded ones are appended, so the records
    // are found at made_before and the place after it.
    const std::size_t made_before = scene.created_objects.size();
    call(scene, "load_ambient_cubes", {ScriptValue("cubes.bin"), ScriptValue(tvx::Vector3{10, 0, -1})});
    ASSERT_EQ(scene.created_objects.size(), made_before + 2);
    // The second record is looked at: position (-4, 5, 6) with the offset (10, 0, -1) added gives
    // (6, 5, 5). Checking this one also proves that the reader steps correctly from one record to
    // the next.
    auto* loaded = dynamic_cast<tvx::Light*>(scene.created_objects[made_before + 1]);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->type, tvx::Light::ambient_cube);
    EXPECT_EQ(loaded->world.translation(), (tvx::Vector3{6, 5, 5}));
    EXPECT_FLOAT_EQ(loaded->far_range, 700.0f);
    EXPECT_EQ(loaded->ambient_cube_colors[5], (tvx::Color4{0.9f, 5.0f, 0.5f, 0.25f}));
    EXPECT_TRUE(holds(scene.ambient_cube_lights.lights, loaded));
    EXPECT_FALSE(holds(scene.updated_objects, loaded)); // frozen

    // Saved again and loaded without offset, the offset positions stay.
    tvx::script::ScriptVector again({object_value(loaded)}, false);
    // The loaded light had its offset added to its position, and that sum is what gets saved.
    // Applying an offset is therefore permanent once the lights are written again.
    call(scene, "save_ambient_cubes", {object_value(&again), ScriptValue("again.bin")});
    call(scene, "load_ambient_cubes", {ScriptValue("again.bin")});
    EXPECT_EQ(dynamic_cast<tvx::Light*>(scene.created_objects.back())->world.translation(),
              (tvx::Vector3{6, 5, 5}));

    // An empty list writes the count alone, and loads nothing.
    tvx::script::ScriptVector none(false);
    call(scene, "save_ambient_cubes", {object_value(&none), ScriptValue("none.bin")});
    // The count is a 32-bit number, so an empty list still makes a file of four zero bytes, and
    // such a file is valid input for loading.
    EXPECT_EQ(read_bytes("none.bin"), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    const std::size_t made = scene.created_objects.size();
    call(scene, "load_ambient_cubes", {ScriptValue("none.bin")});
    EXPECT_EQ(scene.created_objects.size(), made);
}

TEST_F(SceneManagerTest, BadAmbientCubeFilesAndArgumentsFailBeforeAnythingIsMade)
{
    // Three records announced, one present.
    std::vector<std::uint8_t> short_file = {3, 0, 0, 0};
    // Three records would need 4 + 3 * 112 = 340 bytes, while the file has 116. The first record
    // is complete, so a reader that checked only as it went along would already have made one
    // light.
    short_file.resize(4 + 112, 0);
    write_bytes("short.bin", short_file);
    // A count that would overflow 32 bits of bytes.
    write_bytes("huge.bin", {0xff, 0xff, 0xff, 0xff, 1, 2, 3});
    write_bytes("empty.bin", {});
    for (const char* file : {"short.bin", "huge.bin"})
        EXPECT_THROW(call(scene, "load_ambient_cubes", {ScriptValue(file)}), std::range_error) << file;
    // This file is too short even for the count. Only some standard exception is asked for, not a
    // particular type as with the two files above.
    EXPECT_THROW(call(scene, "load_ambient_cubes", {ScriptValue("empty.bin")}), std::exception);
    // The size must be checked against the count before the first light is created; otherwise a
    // bad file would leave lights in both of these lists.
    EXPECT_TRUE(scene.created_objects.empty());
    EXPECT_TRUE(scene.ambient_cube_lights.lights.empty());

    EXPECT_EQ(test_support::error_text<tvx::ErrorWithCStack>(
                  [&] { call(scene, "load_ambient_cubes", {ScriptValue("nothing.bin")}); }),
              "[SceneManager::load_ambient_cubes] Could not open file nothing.bin");
    tvx::script::ScriptVector with_nil({ScriptValue()}, false);
    EXPECT_EQ(test_support::error_text([&] {
                  call(scene, "save_ambient_cubes", {object_value(&with_nil), ScriptValue("nil.bin")});
              }),
              "Value is not of type <Light> it is of type <void>");
    // The list is converted to lights before the file is opened, so a wrong entry does not leave
    // an empty or half-written file.
    EXPECT_FALSE(std::filesystem::exists(root / "nil.bin"));
    for (const char* name : {"save_ambient_cubes", "load_ambient_cubes"})
        EXPECT_EQ(test_support::error_text([&] {
                      // Each member gets one argument fewer than it needs: save has one of its
                      // two, load has none. The offset of load is optional, so the file name alone
                      // would be enough for it. Searching backwards from position 0 tests whether
                      // the message begins with the text.
                      call(scene, name,
                           name[0] == 's' ? ScriptValueVector{ScriptValue("x")} : ScriptValueVector{});
                  }).rfind("To few arguments to: ", 0),
                  0u)
            << name;
    test_support::unwind_script_stacks();
}

TEST_F(SceneManagerTest, ScriptMembers)
{
    const std::vector<const char*> names = {"load",
                                            "unload",
                                            "save_ambient_cubes",
                                            "load_ambient_cubes",
                                            "get_object",
                                            "play",
                                            "play_to",
                                            "stop",
                                            "set_time",
                                            "time",
                                            "length",
                                            "has_animation",
                                            "is_playing",
                                            "gui",
                                            "clear_texture_set",
                                            "set_texture_set",
                                            "scene",
                                            "create_camera",
                                            "create_light",
                                            "delete_camera",
                                            "delete_light",
                                            "freeze",
                                            "material",
                                            "ambient",
                                            "set_global_shadow_caster",
                                            "global_shadow_caster",
                                            "lock_models",
                                            "unlock_models",
                                            "set_lock_enable",
                                            "make_camera",
                                            "make_light"};
    // The table holds these 31 members.
    std::vector<std::uint32_t> keys, expected;
    // Keys are compared by number after sorting, because the order of the table has no meaning
    // here. Comparing the whole lists catches a member that is lacking, one too many, or one
    // entered twice.
    for (const auto& entry : scene.member_set()->entries)
        keys.push_back(entry.key);
    for (const char* name : names)
        expected.push_back(idstring(name).index());
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);

    // play_to needs all three arguments, though the third does nothing.
    EXPECT_EQ(test_support::error_text([&] {
                  call(scene, "play_to", {ScriptValue("turn"), ScriptValue(1.0f)});
              }).rfind("To few arguments to: ", 0),
              0u);
    test_support::unwind_script_stacks();

    // The ambient colour: alpha 255, channels truncated.
    const ScriptValue ambient = member(scene, "ambient");
    // The looked-up value refers to the scene's property, so assigning through its type changes
    // the scene itself. 0.5 * 255 is 127.5 and is cut to 127, or 7f; 2.0 is limited to 255, or ff.
    ambient.type()->assign(ambient.payload(), ScriptValue(tvx::Vector3{0.5f, 0.5f, 2.0f}));
    EXPECT_EQ(scene.global_ambient, 0xff7f7fffu);
    // Reading gives the stored bytes divided by 255, not the value that was assigned: 0.5 comes
    // back as 127/255 and 2.0 as 1.
    const tvx::Vector3 read = tvx::script::value_cast<tvx::Vector3>(member(scene, "ambient").make_value());
    EXPECT_FLOAT_EQ(read.x, 127.0f / 255.0f);
    EXPECT_FLOAT_EQ(read.z, 1.0f);

    // Two script values are compared by payload to show that they refer to the same object, here
    // that scene() returns the scene manager itself.
    EXPECT_EQ(call(scene, "scene").payload(), object_value(&scene).payload());
    call(scene, "set_texture_set", {ScriptValue("winter")});
    call(scene, "clear_texture_set");
    EXPECT_TRUE(call(scene, "get_object", {ScriptValue("nothing")}).is_void());
    EXPECT_EQ(ScriptValue(static_cast<tvx::script::LibraryHelper*>(&scene)).type_name(), "<SceneManager>");

    // Model locks: nil entries are left out, -1 means unbounded.
    tvx::BuiltModel built = tvx::build_model(scene_test::quad("crate"));
    tvx::script::ScriptVector models({object_value(built.model), ScriptValue()}, false);
    call(scene, "lock_models",
         {ScriptValue("lock"), object_value(&models), ScriptValue(true), ScriptValue(-1.0f),
          ScriptValue(-1.0f)});
    // The cast to a reference throws if the scene has another kind of locker, so the test stops
    // here rather than reading through a wrong type.
    auto& kept = dynamic_cast<tvx::KeptModelLocker&>(*scene.model_locker);
    // Refers to the entry inside the map. It must not be used once unlock_models has removed the
    // lock, and the later checks go through the map again.
    const tvx::KeptModelLocker::Lock& lock = kept.locks.at(idstring("lock"));
    EXPECT_EQ(lock.models, (std::vector<tvx::Model*>{built.model}));
    // The same argument, -1, means the lowest float for the lower bound and the highest for the
    // upper one.
    EXPECT_EQ(lock.lower, -3.4028235e38f);
    EXPECT_EQ(lock.upper, 3.4028235e38f);
    call(scene, "set_lock_enable", {ScriptValue("lock"), ScriptValue(false)});
    EXPECT_FALSE(kept.locks.at(idstring("lock")).enabled);
    // A nil entry is skipped, but an entry of another type is an error. The message is compared
    // only up to the name of the actual type.
    tvx::script::ScriptVector wrong({ScriptValue(1.0f)}, false);
    EXPECT_EQ(test_support::error_text([&] {
                  call(scene, "lock_models",
                       {ScriptValue("bad"), object_value(&wrong), ScriptValue(true), ScriptValue(0.0f),
                        ScriptValue(1.0f)});
              }).rfind("Value is not of type <Model> it is of type ", 0),
              0u);
    test_support::unwind_script_stacks();
    call(scene, "unlock_models", {ScriptValue("lock")});
    // The map is empty after one unlock, so the failed attempt named "bad" did not leave a lock
    // behind.
    EXPECT_TRUE(kept.locks.empty());

    // A camera made by script, deleted by script: its value is gone.
    const ScriptValue camera = call(scene, "make_camera");
    // The script may still hold the value after the deletion. It has to turn false rather than
    // keep pointing at a freed camera.
    call(scene, "delete_camera", {camera});
    EXPECT_FALSE(camera.to_boolean());
}

namespace {

// A shadow caster of a database: it casts the shadow of `source` and owns
// the node `second`.
class TestCaster : public tvx::Object3D, public tvx::ShadowCasterLink, public tvx::Renderable
{
  public:
    tvx::Object3D* shadow_source() const override { return source; }
    tvx::PersistentObject* shadow_second_object() const override { return second; }
    void set_shadow_method(std::int32_t value) override { method = value; }
    tvx::Renderable* shadow_renderable() override { return this; }
    void render(tvx::RenderDevice&) override {}
    // Type ids answer as for a plain Object3D, so a check by id cannot tell this caster from an
    // ordinary node. It is recognisable through its ShadowCasterLink base.
    bool is_a(std::uint32_t id) const override { return tvx::Object3D::is_a(id); }
    std::uint32_t type_id() const override { return tvx::Object3D::type_id(); }

    tvx::Object3D* source = nullptr;
    tvx::PersistentObject* second = nullptr;
    // Starts at a value other than the 0 that the test requests, so the check proves that the
    // method was really set.
    std::int32_t method = -1;
};

} // namespace

// Works on a database put together by hand instead of a loaded file, so that cases such as a
// shared second node and an extra name can be set up directly.
TEST_F(SceneManagerTest, OnlyTheShadowCastersTheSceneFileAskedForStay)
{
    // The objects below are made with plain new because the database takes them over. Casters
    // removed during the test are freed by the scene, so the test must not delete any of them
    // itself.
    auto database = std::make_unique<tvx::ObjectDatabase>();
    auto* wanted = new tvx::Object3D(idstring("wanted"));
    auto* unwanted = new tvx::Object3D(idstring("unwanted"));
    auto* shared_node = new tvx::Object3D(idstring("shadow_node"));
    auto* kept = new TestCaster();
    kept->name = idstring("kept_caster");
    kept->source = wanted;
    auto* first = new TestCaster();
    first->name = idstring("first_caster");
    first->source = unwanted;
    first->second = shared_node;
    auto* second = new TestCaster();
    second->name = idstring("second_caster");
    second->source = unwanted;
    second->second = shared_node; // the same node: deleted once
    database->objects = {wanted, unwanted, shared_node, kept, first, second};
    for (tvx::PersistentObject* object : database->objects)
        scene.objects.emplace(object->name, dynamic_cast<tvx::Object3D*>(object));
    // A second name for the same node. Entries must be removed by the object they point to;
    // removing only the object's own name would leave this one dangling.
    scene.objects.emplace(idstring("alias"), shared_node);
    scene.object_databases.push_back(std::move(database));
    // Only "wanted" is asked for, with method 0. The absence of an entry for "unwanted" is what
    // condemns both of its casters.
    scene.shadow_methods[idstring("wanted")] = 0;

    // After this call first, second and shared_node point to freed objects. The checks that follow
    // use names and the database's list and do not follow those pointers.
    scene.resolve_shadow_casters();
    EXPECT_EQ(kept->method, 0);
    EXPECT_TRUE(holds(scene.culling_group->visible_members, static_cast<tvx::Renderable*>(kept)));
    // The model "unwanted" stays: losing its shadow removes the casters and their second node, not
    // the source. The remaining objects keep their order.
    EXPECT_EQ(scene.object_databases[0]->objects,
              (std::vector<tvx::PersistentObject*>{wanted, unwanted, kept}));
    // No entry names a deleted object.
    for (const char* name : {"first_caster", "second_caster", "shadow_node", "alias"})
        EXPECT_EQ(scene.get_object(idstring(name)), nullptr) << name;
    EXPECT_EQ(scene.get_object(idstring("kept_caster")), kept);
    EXPECT_TRUE(scene.shadow_methods.empty());
}

// All three elements share one scene file, and the order matters: the first loads a database
// without materials, the second has materials but no database, and the third has both.
TEST_F(SceneManagerTest, AMaterialsFileGoesOnlyToTheDatabaseItsElementLoaded)
{
    write_databases();
    write_text("data/scenes/m.xml", "<materials><material name=\"paint\" render_template=\"shiny\">"
                                    "<diffuse_texture file=\"flakes\"/></material></materials>\n");
    write_text("data/scenes/materials.xml",
               "<scene>\n"
               "  <load_scene file=\"data/models/a.tarvex\"/>\n"
               // The database does not exist: the materials reach no model.
               "  <load_scene file=\"data/models/missing.tarvex\" materials=\"data/scenes/m.xml\"/>\n"
               "  <load_scene file=\"data/models/b.tarvex\" materials=\"data/scenes/m.xml\"/>\n"
               "</scene>\n");
    scene.load_scene("data/scenes/materials.xml");

    auto* crate_a = dynamic_cast<tvx::Model*>(scene.get_object(idstring("crate")));
    auto* barrel = dynamic_cast<tvx::Model*>(scene.get_object(idstring("barrel")));
    ASSERT_NE(crate_a, nullptr);
    ASSERT_NE(barrel, nullptr);
    // The crate found by name is the one from the first database, whose element gave no materials.
    // Both databases use a material called "paint", so a change applied by name across the whole
    // scene would show here.
    EXPECT_NE(crate_a->atom_materials[0]->render_template, idstring("shiny"));
    EXPECT_EQ(barrel->atom_materials[0]->render_template, idstring("shiny"));
    const ScriptValue found = call(scene, "material", {ScriptValue("paint")});
    // Equal payloads mean that script gets the very material the model draws with, so a change
    // made through it reaches the barrel.
    EXPECT_EQ(found.payload(),
              ScriptValue(static_cast<tvx::script::LibraryHelper*>(barrel->atom_materials[0])).payload());
    EXPECT_TRUE(call(scene, "material", {ScriptValue("none")}).is_void());
    // The texture was searched in the database's folders and handed to the
    // device.
    tvx::Texture* texture = barrel->atom_materials[0]->textures[tvx::Material::diffuse_texture];
    ASSERT_NE(texture, nullptr);

    // Cleared with the scene.
    call(scene, "unload");
    EXPECT_TRUE(scene.materials->materials.empty());
}

// Objects that name an instance structure are drawn through the atom
// batcher: models of one instance group share one batch, an unknown
// structure leaves a plain model. Batches come back after the registry's
// batches are cleared, and after the registry is reset while the scene
// still holds its instances (they ask for new batchers).
TEST_F(SceneManagerTest, ObjectsWithAnInstanceStructureAreDrawnAsOneBatch)
{
    tvx::AtomBatcherRegistry registry;
    tvx::XMLDocument structures;
    // A batch can hold eight instances, so the three models of the group fit into one.
    ASSERT_TRUE(structures.parse_memory(R"(<structs><instance_struct name="crowd" instances_per_batch="8">
        <variable type="world_tm"/></instance_struct></structs>)"));
    registry.read_structures(structures.root());
    // Must be set before the scene is loaded, since the instances are made while the scene file is
    // read.
    scene.set_atom_batchers(&registry);
    device.set_atom_batchers(&registry);

    DatabaseObjects a;
    for (const char* name : {"a", "b", "c", "d"}) {
        a.models.push_back(tvx::build_model(scene_test::quad(name)));
        a.models.back().model->set_local_position(tvx::Vector3{0.0f, 0.0f, -100.0f});
    }
    a.add(std::make_unique<tvx::Camera>(), "cam_a");
    write_database("data/models/a.tarvex", a.list());
    // A batch is drawn with the template its material names.
    write_text("data/scenes/m.xml", "<materials><material name=\"paint\" render_template=\"Gouraud\"/>"
                                    "</materials>\n");
    write_text("data/scenes/a.xml", "<scene><load_scene file=\"data/models/a.tarvex\" "
                                    "materials=\"data/scenes/m.xml\">\n"
                                    "  <object name=\"a\" instance_struct=\"crowd\" instance_group=\"g\" "
                                    "shadow_caster=\"true\"/>\n"
                                    "  <object name=\"b\" instance_struct=\"crowd\" instance_group=\"g\"/>\n"
                                    "  <object name=\"c\" instance_struct=\"crowd\" instance_group=\"g\"/>\n"
                                    "  <object name=\"d\" instance_struct=\"unknown\"/>\n"
                                    "</load_scene></scene>\n");
    scene.load_scene("data/scenes/a.xml");

    // The object is still found under its old name but now has another class. Its position, its
    // place in the update list and the shadow flag are checked because they have to carry over to
    // it.
    auto* instance = dynamic_cast<tvx::atombatcher::ModelInstance*>(scene.get_object(idstring("a")));
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->world.translation().z, -100.0f);
    EXPECT_TRUE(holds(scene.updated_objects, static_cast<tvx::Animatable*>(instance)));
    EXPECT_NE(instance->flags & tvx::Model::cast_shadows_flag, 0u);
    auto* plain = dynamic_cast<tvx::atombatcher::ModelInstance*>(scene.get_object(idstring("d")));
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->batchers.empty());

    // Renders one frame and returns the names drawn in layer 1, sorted, since the order of
    // submission is not under test.
    const auto draw_names = [&] {
        scene.render(device);
        std::vector<std::string> names;
        for (const auto& draw : device.last_frame_draws(1)) {
            names.push_back(draw.name.str());
            if (draw.name == idstring("AtomBatcher::g::paint")) {
                // Each quad has two triangles and four vertices, so the three instances of the
                // group make 6 and 12. A model left out of the batch or counted twice would change
                // both numbers.
                EXPECT_EQ(draw.primitive_count, 6u);
                EXPECT_EQ(draw.vertex_count, 12u);
                EXPECT_EQ(draw.render_template, system->find_template(idstring("Gouraud")));
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> expected{"AtomBatcher::g::paint", "d:paint"};
    // The steps run in this order on the same scene and registry, each starting from what the one
    // before left. The first does nothing and gives the result the others must reach again.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"first frame", [] {}},
        {"batches cleared", [&] { registry.clear_batches(); }},
        {"registry reset", [&] { registry.reset(); }},
        {"scene loaded again", [&] { scene.load_scene("data/scenes/a.xml"); }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        // Loading again destroys the old instances, so the pointers fetched before the loop must
        // not be used from here on.
        step();
        EXPECT_EQ(draw_names(), expected);
        // One batcher after each step shows that old ones do not pile up, and the empty pending
        // list that nothing still waits to be put into a batch once a frame was drawn.
        EXPECT_EQ(registry.batchers.size(), 1u);
        EXPECT_TRUE(registry.pending.empty());
    }
}

// The engine's shadow casters in a loaded database: the caster of a model
// the scene file asks to cast shadows gets that method and draws its volume
// with the scene; the caster of any other model goes, with its edge list.
TEST_F(SceneManagerTest, ShadowCastersOfLoadedDatabasesGetTheirMethodAndDraw)
{
    // Supplies the template that shadow volumes are drawn with. It is loaded before the scene so
    // that the lookup by name at the end of the test has something to find.
    const char* const templates = R"(<tarvex_render_system><render_templates>
        <template name="shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
        </render_templates></tarvex_render_system>)";
    system->database().load_text(templates, "shadow_templates.xml", false);
    DatabaseObjects a;
    // Builds two identical sets that differ only in their names. Whatever happens to one and not
    // the other is then due to the scene file, which asks for a shadow from lit_cube alone.
    for (const std::string name : {"lit_cube", "plain_cube"}) {
        const tvx::ModelDescription description = render_test::cube(name);
        a.models.push_back(tvx::build_model(description));
        tvx::Model* model = a.models.back().model;
        model->set_local_position(tvx::Vector3{0.0f, 0.0f, -10.0f});
        auto* edges = a.add(std::make_unique<tvx::Edges>(), (name + ".Edges").c_str());
        // The edges are worked out from the same description as the model, so their indices fit
        // the model's own index list.
        edges->edges = render_test::edges_of(description.indices);
        auto* normals = a.add(std::make_unique<tvx::TriangleNormals>(), (name + ".TriangleNormals").c_str());
        normals->geometry_producer = model->atoms[0].geometry[0];
        normals->index_producer = model->atoms[0].index_producer;
        auto* caster = a.add(std::make_unique<tvx::ShadowCaster>(), (name + ".ShadowCaster").c_str());
        caster->model = model;
        caster->edges = edges;
        caster->triangle_normals = normals;
        // The caster and the triangle normals take the same producers, those of the model's first
        // atom, and so describe one and the same mesh.
        caster->geometry = model->atoms[0].geometry[0];
        caster->indices = model->atoms[0].index_producer;
    }
    a.add(std::make_unique<tvx::Camera>(), "cam");
    a.add(std::make_unique<tvx::Light>(), "sun")->set_local_position(tvx::Vector3{0.0f, 0.0f, -5.0f});
    write_database("data/models/casters.tarvex", a.list());
    write_text("data/scenes/casters.xml", "<scene><load_scene file=\"data/models/casters.tarvex\">\n"
                                          "  <object name=\"lit_cube\" shadow_caster=\"shader\"/>\n"
                                          "  <default_shadow_light name=\"sun\"/>\n"
                                          "</load_scene></scene>\n");
    scene.load_scene("data/scenes/casters.xml");

    auto* caster = dynamic_cast<tvx::ShadowCaster*>(scene.get_object(idstring("lit_cube.ShadowCaster")));
    ASSERT_NE(caster, nullptr);
    // Asking for the shadow must also have prepared the caster, not merely spared it from
    // deletion.
    EXPECT_TRUE(caster->ready);
    EXPECT_EQ(scene.get_object(idstring("plain_cube.ShadowCaster")), nullptr);
    std::vector<std::string> edge_lists;
    // Edge lists are searched in the database itself. A lookup by name could not show whether an
    // object was deleted or had only lost its entry.
    for (tvx::PersistentObject* object : scene.object_databases[0]->objects)
        if (auto* edges = dynamic_cast<tvx::Edges*>(object))
            edge_lists.push_back(edges->name.str());
    EXPECT_EQ(edge_lists, std::vector<std::string>{"lit_cube.Edges"});

    // The scene's shadow light reaches the caster through the render settings.
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    scene.render(device);
    const auto& volumes = device.last_frame_draws(tvx::render_layer::shadow_volume);
    // One volume, although two cubes were written: only the caster that stayed draws.
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].render_template, system->find_template(idstring("shadow_volume")));
}
