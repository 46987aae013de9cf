/*
 * Checks how the scene model loader turns XML descriptions into SceneModelDescription objects and
 * how it adjusts the model files they name. The fixture writes a tank model file; a test then
 * writes a description, has the loader parse or preload it, and inspects the description, the
 * shared model file from load_model_file, or both. A description that cannot be read gives null
 * with the reason in why(), or an exception, and is not cached either way. Since good descriptions
 * and model files stay in the loader, a test that needs a fresh read uses another name or calls
 * clear() first.
 */
#include "scene_models/scene_model_loader.h"

#include "render/atom_batcher.h"
#include "render/general_image_parser.h"
#include "render/model.h"
#include "render/shadow_caster.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/texture.h"
#include "support/scene_model_files.h"
#include "utility/error_with_c_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

using tvx::GraphicObjectSettings;
using tvx::SceneModelDescription;
using tvx::script::idstring;

namespace {

// Adds the tank model file and a write-and-parse shortcut to the shared scene model fixture, which
// supplies the loader and the helpers that write files.
class SceneModelLoaderTest : public scene_model_test::SceneModelTest
{
  protected:
    void SetUp() override
    {
        SceneModelTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the tank
        // would still be written for a test that is not going to run.
        if (IsSkipped())
            return;
        write_tank();
    }
    // Takes only the elements below the root. Returns null when the loader refuses the
    // description, with the reason in loader->why(); some errors come out as exceptions instead.
    // The pointer is the loader's own cached entry, not a copy for the caller.
    SceneModelDescription* parse(const std::string& name, const std::string& body)
    {
        write_description(name, body);
        return loader->parse(name, true, 0);
    }
    // Goes first in a description, because an object element ahead of it fails the parse, and
    // carries both of the attributes that the loader insists on.
    const char* tarvex = "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n";
};

TEST_F(SceneModelLoaderTest, ReadsEveryKindOfElementIntoTheDescription)
{
    // One description with a sample of each element, including incomplete and repeated ones, so
    // that the counts below also show which elements are dropped.
    SceneModelDescription* d = parse(
        "tank.xml",
        std::string(tarvex) +
            "<animation_set name=\"tank_anims\"/>\n"
            "<object name=\"hull\" shadow_caster=\"true\"/>\n"
            "<ghost object=\"gun\" hidden=\"true\" max_distance=\"300\"/>\n"
            "<effect_surface name=\"dust\" effect=\"e\" object=\"hull\"/>\n"
            "<effect_surface name=\"dust\" effect=\"e2\" object=\"gun\"/>\n"
            "<effect_surface name=\"nothing\" object=\"gun\"/>\n"
            "<sweepers><s group_name=\"trail\" object=\"gun\" from_local=\"0 0 0\" "
            "to_local=\"0 0 4\" aspect=\"2\" alpha=\"0.5\" color=\"12345678\" life=\"1.5\"/>"
            "<s object=\"gun\"/>"
            "<s group_name=\"flat\" from_local=\"1 1 1\" to_local=\"1 1 1\"/></sweepers>\n"
            "<animation_group name=\"tracks\" start_time=\"random\"><o name=\"hull\"/></animation_group>\n"
            "<animation_group name=\"flag\" playing=\"false\" start_time=\"2.5\"><o name=\"hull\"/>"
            "</animation_group>\n"
            "<occluder name=\"col_box\"/>\n"
            "<map name=\"targets\"><object name=\"hull\"/><object/><other name=\"x\"/></map>\n"
            "<ambient source=\"hull\" cue=\"engine\"/>\n"
            "<my_settings speed=\"3\"><inner/></my_settings>\n"
            "<body name=\"chassis\"><object name=\"turret\"/></body>\n"
            "<water_surface name=\"pond\"/>\n");
    // Fatal, unlike most checks here, because the lines below dereference the pointer. The same
    // split between ASSERT and EXPECT holds in the other tests.
    ASSERT_NE(d, nullptr) << loader->why();
    EXPECT_EQ(d->name, "tank.xml");
    // The path is stored with backslashes whatever the description used, since it later serves as
    // part of the model file's cache key.
    EXPECT_EQ(d->model_file, "data\\models\\tank.tarvex");
    EXPECT_EQ(d->viewports, 1u);
    EXPECT_EQ(d->animation_set, idstring("tank_anims"));
    EXPECT_TRUE(d->object_settings.at(idstring("hull")).shadow_caster);
    // A ghost element names its target in the object attribute rather than in name, yet its
    // settings land in the same map as those of object elements.
    EXPECT_TRUE(d->object_settings.at(idstring("gun")).hidden);
    EXPECT_FLOAT_EQ(d->object_settings.at(idstring("gun")).max_distance, 300.0f);
    // Children of body elements are graphic objects too.
    EXPECT_EQ(d->object_settings.count(idstring("turret")), 1u);

    // Three effect_surface elements leave two entries, as the one without an effect is dropped.
    // Both others are called dust and both stay in the list, but the index by name points to the
    // later one, at position 1.
    ASSERT_EQ(d->effect_surfaces.size(), 2u);
    EXPECT_EQ(d->effect_surface_index.at(idstring("dust")), 1u);
    // Their models' first vertex and index data stay in memory after
    // upload, one use each however many surfaces name the model.
    const auto* file = loader->load_model_file(*d, true, 0);
    for (const char* name : {"hull", "gun"}) {
        const auto& atom = dynamic_cast<tvx::Model*>(file->find(idstring(name)))->atoms.front();
        const tvx::HwUploadableResource* geometry = atom.geometry.front()->source_geometry();
        const tvx::HwUploadableResource* topology = atom.index_producer->source_topology();
        EXPECT_TRUE(file->kept_sources.count(geometry)) << name;
        EXPECT_TRUE(file->kept_sources.count(topology)) << name;
    }
    // Two models with one geometry and one topology each make four entries, so no other model's
    // data is held back.
    EXPECT_EQ(file->kept_sources.size(), 4u);

    // The element without a group_name is left out, which makes the flat one number 1 instead of
    // 2.
    ASSERT_EQ(d->sweepers.size(), 2u);
    const tvx::SweeperDescription& trail = d->sweepers[0];
    // The top byte comes from alpha and replaces the 12 of the color text: 0.5 * 255 is 127.5, cut
    // down to 127. The other three bytes are read as hexadecimal and kept.
    EXPECT_EQ(trail.color >> 24, 127u);
    EXPECT_EQ(trail.color & 0xFFFFFFu, 0x345678u);
    // The aspect divided by the distance between the two ends: 2 / 4 = 0.5.
    EXPECT_FLOAT_EQ(trail.width_factor, 0.5f);
    EXPECT_FLOAT_EQ(trail.life, 1.5f);
    // Coinciding ends give width 0, not an infinity.
    EXPECT_EQ(d->sweepers[1].width_factor, 0.0f);
    // Without color and alpha attributes all bits are set, which is full alpha and white.
    EXPECT_EQ(d->sweepers[1].color, 0xFFFFFFFFu);

    ASSERT_EQ(d->animation_groups.size(), 2u);
    // The word random sets the flag and leaves the time at 0, while a number such as 2.5 sets the
    // time and leaves the flag off.
    EXPECT_TRUE(d->animation_groups[0].random);
    EXPECT_EQ(d->animation_groups[0].start_time, 0.0f);
    EXPECT_FALSE(d->animation_groups[1].random);
    EXPECT_FALSE(d->animation_groups[1].playing);
    EXPECT_FLOAT_EQ(d->animation_groups[1].start_time, 2.5f);
    // A later group takes the object.
    EXPECT_EQ(d->animation_group_objects.at(idstring("hull")), idstring("flag"));

    EXPECT_EQ(d->occluders, std::vector<idstring>{idstring("col_box")});
    ASSERT_EQ(d->search_maps.size(), 1u);
    // An object child without a name still takes a place, as an empty id, but a child with another
    // tag is ignored. Three children therefore give two entries.
    EXPECT_EQ(d->search_maps[0].objects, (std::vector<idstring>{idstring("hull"), idstring()}));
    ASSERT_EQ(d->ambient_sounds.size(), 1u);
    // The element has no bank attribute; that gives the empty id and does not drop the sound.
    EXPECT_EQ(d->ambient_sounds[0].bank, idstring());

    // Unknown elements go to the script data, which is read-only.
    ASSERT_EQ(d->script_data.num_children(), 1);
    EXPECT_EQ(d->script_data.child(0)->name_text(), "my_settings");
    EXPECT_EQ(d->script_data.child(0)->num_children(), 1);
    EXPECT_TRUE(d->script_data.is_read_only());
    EXPECT_TRUE(d->script_data.child(0)->is_read_only());
    // Elements of subsystems that build them later are kept as copies.
    ASSERT_EQ(d->deferred.size(), 4u);
    // The last element of the text is also the last in the list.
    EXPECT_EQ(d->deferred[3]->name_text(), "water_surface");

    // Looking the name up must give the very object that parse returned, and the script data is a
    // member of it, so both checks compare addresses.
    EXPECT_EQ(loader->find_description("tank.xml"), d);
    EXPECT_EQ(loader->model_script_data("tank.xml"), &d->script_data);
}

TEST_F(SceneModelLoaderTest, ViewportWordsAndTextureReleaseFlag)
{
    struct Case
    {
        const char* attributes;
        std::uint32_t viewports;
        bool release;
    };
    // Each viewport word stands for one bit: default is 1, stelvane is 2 and both together are 3.
    // Without the attribute the result is default alone. The release flag needs the word true; yes
    // leaves it off.
    const Case cases[] = {
        {"", 1, false},
        {"viewports=\"default|stelvane\"", 3, false},
        {"viewports=\"stelvane\" unreferenced_texture_release=\"true\"", 2, true},
        {"unreferenced_texture_release=\"yes\"", 1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Every case gets its own file name, so none can meet the description that an earlier case
        // left in the loader.
        const std::string name = "v" + std::to_string(n++) + ".xml";
        SceneModelDescription* d =
            parse(name, std::string("<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\" ") +
                            c.attributes + "/>\n");
        ASSERT_NE(d, nullptr) << c.attributes;
        EXPECT_EQ(d->viewports, c.viewports) << c.attributes;
        EXPECT_EQ(d->unreferenced_texture_release, c.release) << c.attributes;
    }
}

TEST_F(SceneModelLoaderTest, LevelOfDetailRangesOfGraphicObjects)
{
    struct Case
    {
        const char* attributes;
        std::int32_t min_update, max_update, min_draw, max_draw;
    };
    // The upper bound of a range that the description does not restrict.
    constexpr std::int32_t whole = GraphicObjectSettings::no_limit;
    // A plain lod fixes all four bounds and wins over max_draw_lod, so 2 with 5 gives 2
    // throughout. The draw range is kept inside the update range: an update maximum of 1 cuts a
    // draw maximum of 4 to 1, and an update minimum of 2 lifts a draw minimum of 1 to 2. lod_root
    // sets the draw maximum to 0 and leaves updating unlimited; with min_lod 1 the draw minimum
    // then lies above the maximum, and the loader keeps it that way.
    const Case cases[] = {
        {"", 0, whole, 0, whole},
        {"lod=\"2\" max_draw_lod=\"5\"", 2, 2, 2, 2},
        {"lod_root=\"true\"", 0, whole, 0, 0},
        {"lod_root=\"true\" min_lod=\"1\"", 1, whole, 1, 0},
        {"min_lod=\"1\" max_lod=\"3\"", 1, 3, 1, 3},
        {"max_update_lod=\"1\" max_draw_lod=\"4\"", 0, 1, 0, 1},
        {"min_update_lod=\"2\" min_draw_lod=\"1\"", 2, whole, 2, whole},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "lod" + std::to_string(n++) + ".xml";
        SceneModelDescription* d =
            parse(name, std::string(tarvex) + "<object name=\"gun\" " + c.attributes + "/>\n");
        ASSERT_NE(d, nullptr);
        const GraphicObjectSettings& s = d->object_settings.at(idstring("gun"));
        EXPECT_EQ(s.min_update_lod, c.min_update) << c.attributes;
        EXPECT_EQ(s.max_update_lod, c.max_update) << c.attributes;
        EXPECT_EQ(s.min_draw_lod, c.min_draw) << c.attributes;
        EXPECT_EQ(s.max_draw_lod, c.max_draw) << c.attributes;
    }
}

TEST_F(SceneModelLoaderTest, GraphicObjectsChangeTheSharedModelsAndAccumulateSettings)
{
    // The elements work on the objects of the cached model file as well as on the description, so
    // the checks below look at both.
    SceneModelDescription* d =
        parse("g.xml", std::string(tarvex) +
                           "<object name=\"hull*\" bounding_volume=\"2 4 6\" has_opacity=\"true\" "
                           "force_sort_depth=\"7\"/>\n"
                           "<object name=\"gun\" shadow_caster=\"true\"/>\n"
                           "<object name=\"gun\" hidden=\"true\" shadow_caster=\"false\"/>\n"
                           "<object hidden=\"true\"/>\n"
                           "<lod_object name=\"far\" orientation_object=\"root\"><a name=\"hull\"/>"
                           "<b name=\"hull_far\" max_distance=\"100\"/></lod_object>\n"
                           "<graphic_group name=\"body\" start_active=\"false\" culling_object=\"hull\">"
                           "<a name=\"hull\"/><a name=\"hull\"/><a/><a/></graphic_group>\n"
                           "<light name=\"lamp\" type=\"directional|omni|shadow_caster|specular|other\"/>\n"
                           "<light name=\"hull\" type=\"omni\"/>\n");
    // Two elements have no usable target: the object without a name, and the light called hull,
    // which is a model in the file. Neither may fail the parse.
    ASSERT_NE(d, nullptr) << loader->why();
    const auto* file = loader->load_model_file(*d, true, 0);
    ASSERT_NE(file, nullptr);
    // The pattern reaches "hull" and "hull_far" under their own names.
    for (const char* name : {"hull", "hull_far"}) {
        auto* model = dynamic_cast<tvx::Model*>(file->find(idstring(name)));
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(model->has_opacity()) << name;
        EXPECT_FLOAT_EQ(model->sort_depth, 7.0f);
        // The bounding_volume attribute gives full edge lengths centred on the origin. 2 4 6
        // becomes half sizes 1, 2 and 3, so min.y is -2, max.z is 3 and the radius is sqrt(1 + 4 +
        // 9) = sqrt(14).
        EXPECT_FLOAT_EQ(model->volume.min.y, -2.0f);
        EXPECT_FLOAT_EQ(model->volume.max.z, 3.0f);
        EXPECT_FLOAT_EQ(model->volume.radius, std::sqrt(14.0f));
        EXPECT_EQ(d->object_settings.count(idstring(name)), 1u);
    }
    // A false flag never clears one set before; hidden objects start hidden.
    EXPECT_TRUE(d->object_settings.at(idstring("gun")).shadow_caster);
    EXPECT_TRUE(d->object_settings.at(idstring("gun")).hidden);
    EXPECT_FALSE(dynamic_cast<tvx::Model*>(file->find(idstring("gun")))->visible);
    EXPECT_TRUE(dynamic_cast<tvx::Model*>(file->find(idstring("gun")))->cast_shadows());

    const tvx::LodObjectDescription& far = d->lod_objects.at(idstring("far"));
    EXPECT_EQ(far.orientation_object, idstring("root"));
    // Children count by their name attribute whatever their tag, and keep the order of the text.
    EXPECT_EQ(far.objects, (std::vector<idstring>{idstring("hull"), idstring("hull_far")}));
    ASSERT_EQ(d->graphic_groups.size(), 1u);
    EXPECT_FALSE(d->graphic_groups[0].start_active);
    EXPECT_EQ(d->graphic_groups[0].culling_object, idstring("hull"));
    // Repeated names are stored once. That covers the children without a name too: hull, hull and
    // two nameless ones give hull and a single empty id.
    EXPECT_EQ(d->graphic_groups[0].objects, (std::vector<idstring>{idstring("hull"), idstring()}));

    auto* lamp = dynamic_cast<tvx::Light*>(file->find(idstring("lamp")));
    ASSERT_NE(lamp, nullptr);
    // With both directional and omni given, the light ends up as omni. The words shadow_caster and
    // specular add their bits to the default flags, and the unknown word other changes nothing.
    EXPECT_EQ(lamp->type, tvx::Light::omni);
    EXPECT_EQ(lamp->flags,
              tvx::Light::default_flags | tvx::Light::shadow_caster_flag | tvx::Light::specular_flag);
}

TEST_F(SceneModelLoaderTest, BadDescriptionsNameTheFileAndLeaveNothingCached)
{
    struct Case
    {
        const char* name;
        // Null means that the test writes no such file.
        const char* text;
        // A piece of the expected reason. Null marks input that makes the parse throw instead of
        // returning null.
        const char* why;
    };
    // An object element ahead of the tarvex is refused on the spot, whereas an unknown element is
    // passed over and the lack of a tarvex is reported instead. A missing model file fails the
    // description too, because the model is read during the parse. For ../up.xml the reason must
    // be the path, although this test does not create that file either.
    const Case cases[] = {
        {"missing.xml", nullptr, "not found"},
        {"root.xml", "<model><tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/></model>",
         "root element"},
        {"none.xml", "<dynamic_object><object name=\"hull\"/></dynamic_object>", "before the tarvex"},
        {"empty.xml", "<dynamic_object><unknown/></dynamic_object>", "no tarvex"},
        {"nofile.xml", "<dynamic_object><tarvex orientation_object=\"\"/></dynamic_object>",
         "needs file and orientation_object"},
        {"noorient.xml", "<dynamic_object><tarvex file=\"data/models/tank.tarvex\"/></dynamic_object>",
         "needs file and orientation_object"},
        {"nomodel.xml",
         "<dynamic_object><tarvex file=\"data/models/gone.tarvex\" orientation_object=\"\"/>"
         "</dynamic_object>",
         "gone.tarvex"},
        {"escape.xml",
         "<dynamic_object><tarvex file=\"../../etc/x.tarvex\" orientation_object=\"\"/>"
         "</dynamic_object>",
         "leaves the data folders"},
        {"../up.xml", nullptr, "leaves the data folders"},
        {"notxml.xml", "<dynamic_object><tarvex", nullptr},
    };
    for (const Case& c : cases) {
        if (c.text != nullptr)
            write_text(std::string("data/objects/") + c.name, c.text);
        if (c.why == nullptr) {
            EXPECT_ANY_THROW(loader->parse(c.name, true, 0)) << c.name;
        } else {
            EXPECT_EQ(loader->parse(c.name, true, 0), nullptr) << c.name;
            // The reason has to hold both the name of the description and the cause, since a cause
            // alone would not tell which of many files is at fault.
            EXPECT_NE(loader->why().find(c.name), std::string::npos) << loader->why();
            EXPECT_NE(loader->why().find(c.why), std::string::npos) << loader->why();
        }
        EXPECT_EQ(loader->find_description(c.name), nullptr) << c.name;
    }
    EXPECT_EQ(loader->description_count(), 0u);
}

TEST_F(SceneModelLoaderTest, ElementsThatThrowNameTheProblem)
{
    write_description("twice.xml", std::string(tarvex) + tarvex);
    // Caught by hand instead of with EXPECT_THROW because the exact text is compared. The
    // ADD_FAILURE after the call reports the case where nothing is thrown.
    try {
        loader->parse("twice.xml", true, 0);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "[SceneModelLoader] Encountered tarvex tag more than once for file twice.xml");
    }
    EXPECT_EQ(loader->find_description("twice.xml"), nullptr);
    // The first tarvex element's model file stays cached.
    EXPECT_EQ(loader->model_file_count(), 1u);

    // A second tarvex without its attributes fails the parse quietly.
    write_description("twice_bad.xml", std::string(tarvex) + "<tarvex file=\"x\"/>");
    // The attributes of a tarvex element are checked ahead of the check for a repeat, so this
    // gives null and not the exception above.
    EXPECT_EQ(loader->parse("twice_bad.xml", true, 0), nullptr);

    // None of these names belongs to a body in the description, and @world gets no special
    // treatment. The file name can be used again on each pass because a failed parse leaves
    // nothing behind that would hide the rewritten file.
    for (const char* body : {"wheel", "@world", ""}) {
        write_description("detector.xml", std::string(tarvex) +
                                              "<body name=\"chassis\"><p name=\"hull\" "
                                              "collision_type=\"box\"/></body>"
                                              "<collision_detection><point_detector name=\"p\" body=\"" +
                                              body + "\"/></collision_detection>");
        try {
            loader->parse("detector.xml", true, 0);
            ADD_FAILURE() << "no error for " << body;
        } catch (const tvx::ErrorWithCStack& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("[SceneModelLoader:PointSweep]Cant find body \"") + body + "\"");
        }
        EXPECT_EQ(loader->find_description("detector.xml"), nullptr);
    }
    // The detector's body is now declared, as hull below bodies, so the same file name that failed
    // three times parses.
    write_description("detector.xml", std::string(tarvex) +
                                          "<bodies><x name=\"hull\" collision_type=\"box\"/></bodies>"
                                          "<collision_detection><point_detector name=\"p\" body=\"hull\"/>"
                                          "</collision_detection>");
    EXPECT_NE(loader->parse("detector.xml", true, 0), nullptr) << loader->why();
}

TEST_F(SceneModelLoaderTest, ModelFilesAreSharedByModelAndMaterialsPath)
{
    // A second tank in a folder of its own, so that d.xml has a different path but the same file
    // name.
    write_tank("data/models/Tank/tank.tarvex");
    write_text("data/models/m.xml", "<materials/>");
    struct Case
    {
        const char* name;
        const char* attributes;
    };
    const Case cases[] = {
        {"a.xml", "file=\"data/models/tank.tarvex\""},
        {"b.xml", "file=\"data\\MODELS\\tank.tarvex\""},
        {"c.xml", "file=\"data/models/tank.tarvex\" materials=\"data/models/m.xml\""},
        {"d.xml", "file=\"data/Models/Tank/tank.tarvex\""},
    };
    for (const Case& c : cases)
        ASSERT_NE(parse(c.name, std::string("<tarvex orientation_object=\"\" ") + c.attributes + "/>"),
                  nullptr)
            << loader->why();
    // a and b share a file; c (other materials) and d (another path) read
    // their own.
    EXPECT_EQ(loader->model_file_count(), 3u);
    // The model files are cached by now, so these calls hand back the existing objects, and
    // comparing pointers shows which descriptions share one.
    auto* a = loader->load_model_file(*loader->find_description("a.xml"), true, 0);
    EXPECT_EQ(a, loader->load_model_file(*loader->find_description("b.xml"), true, 0));
    EXPECT_NE(a, loader->load_model_file(*loader->find_description("c.xml"), true, 0));
    EXPECT_EQ(SceneModelDescription("x").materials, "");
    // The key is the model path followed directly by the materials path, with no separator, both
    // in lower case and with backslashes. That is why the spellings in a.xml and b.xml meet in one
    // entry.
    EXPECT_EQ(tvx::SceneModelLoader::model_file_key(*loader->find_description("c.xml")),
              "data\\models\\tank.tarvexdata\\models\\m.xml");

    auto* d = loader->load_model_file(*loader->find_description("d.xml"), true, 0);
    // The common texture folder comes first, then the textures folder beside the model, then the
    // model's own folder.
    EXPECT_EQ(d->texture_folders,
              (std::vector<std::string>{"data\\textures\\", "data\\models\\tank\\textures\\",
                                        "data\\models\\tank\\"}));
    EXPECT_GT(d->data_size, 0u);
    // The description carries the size of its model file.
    EXPECT_EQ(loader->find_description("d.xml")->data_size, d->data_size);

    // After clear both the description and its model file are read again.
    loader->clear();
    EXPECT_EQ(loader->model_file_count(), 0u);
    EXPECT_EQ(loader->description_count(), 0u);
    // Asking for script data parses the description if it is not cached, which in turn reads the
    // model file. That explains the count of 1 below.
    EXPECT_NE(loader->model_script_data("a.xml"), nullptr);
    EXPECT_EQ(loader->model_file_count(), 1u);
}

} // namespace

namespace {

TEST_F(SceneModelLoaderTest, InstancedModelsBecomeBatchedInstancesOnce)
{
    // Used for two descriptions that differ only in name, so both lead to the same cached model
    // file.
    const std::string body = std::string(tarvex) +
                             "<object name=\"turret\" instance_struct=\"crates\" instance_group=\"yard\"/>"
                             "<object name=\"gun\"/>";
    SceneModelDescription* d = parse("batched.xml", body);
    ASSERT_NE(d, nullptr) << loader->why();
    auto* file = loader->load_model_file(*d, true, 0);
    auto* turret = dynamic_cast<tvx::atombatcher::ModelInstance*>(file->find(idstring("turret")));
    ASSERT_NE(turret, nullptr);
    EXPECT_EQ(turret->structure_name, idstring("crates"));
    EXPECT_EQ(turret->group_name, idstring("yard"));
    // It took the model's place below the hull.
    EXPECT_EQ(turret->parent, file->find(idstring("hull")));
    // The batched copy is listed exactly once among the file's objects. A second entry would mean
    // that it had been added without taking over the model's place.
    EXPECT_EQ(std::count(file->objects.begin(), file->objects.end(), turret), 1);
    // The model it stands in for is kept in this separate list, so its size tells how many models
    // were batched.
    EXPECT_EQ(file->replaced_models.size(), 1u);
    // Without an instance_struct the model stays as it was.
    EXPECT_EQ(dynamic_cast<tvx::atombatcher::ModelInstance*>(file->find(idstring("gun"))), nullptr);

    // A second description of the same file does not batch it again.
    ASSERT_NE(parse("batched_again.xml", body), nullptr);
    // The same address as before shows that the instance was left alone, not built anew.
    EXPECT_EQ(file->find(idstring("turret")), turret);
    EXPECT_EQ(file->replaced_models.size(), 1u);

    // Instances clone the batched copy.
    auto instance = loader->load_instance("batched.xml", {}, {}, idstring("tank"));
    ASSERT_NE(instance, nullptr) << loader->why();
    EXPECT_NE(dynamic_cast<tvx::atombatcher::ModelInstance*>(instance->find_object(idstring("turret"))),
              nullptr);
    // The instance is handed back to the loader by move, so it must not be used after this.
    loader->release(std::move(instance));
}

} // namespace

namespace {

TEST_F(SceneModelLoaderTest, LightsTakeProjectionTexturesThroughTheModelFilesMaterials)
{
    struct Case
    {
        const char* label;
        const char* attributes;
        std::uint32_t texture_type; // 0: no texture
    };
    // The projection word decides the kind of texture: cube_projection gives a cubic one,
    // plane_projection a simple one. Both the word and a texture attribute are needed; either one
    // alone leaves the light without a texture.
    const Case cases[] = {
        {"a cube projection", "type=\"omni|cube_projection\" texture=\"sky\"", tvx::type_ids::cubic_texture},
        {"a plane projection", "type=\"plane_projection|specular\" texture=\"spot\"",
         tvx::type_ids::simple_texture},
        {"a projection without a texture", "type=\"cube_projection\"", 0},
        {"no projection word", "type=\"omni\" texture=\"sky\"", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case reads the model file anew, with its light untouched.
        loader->clear();
        SceneModelDescription* d =
            parse("projected" + std::to_string(n++) + ".xml",
                  std::string(tarvex) + "<light name=\"lamp\" " + c.attributes + "/>\n");
        ASSERT_NE(d, nullptr) << loader->why();
        auto* file = loader->load_model_file(*d, true, 0);
        auto* lamp = dynamic_cast<tvx::Light*>(file->find(idstring("lamp")));
        ASSERT_NE(lamp, nullptr);
        if (c.texture_type == 0) {
            EXPECT_EQ(lamp->projection_texture, nullptr);
            continue;
        }
        ASSERT_NE(lamp->projection_texture, nullptr);
        EXPECT_EQ(lamp->projection_texture->type_id(), c.texture_type);
        // The model file's material manager made it and keeps it.
        const auto& made = file->materials->texture_loader.objects();
        // Compared by address: the light must point at the very object that the manager's texture
        // loader holds, not at an equal one.
        EXPECT_TRUE(std::any_of(made.begin(), made.end(), [&](const auto& object) {
            return object.get() == lamp->projection_texture;
        }));
    }
}

TEST_F(SceneModelLoaderTest, ShadowCasterTwinsThatCannotDrawGetTheShaderMethod)
{
    scene_model_test::ModelFileObjects file_objects;
    file_objects.add_model("hull");
    file_objects.add_model("gun");
    // The twin is tied to its model by name alone: the model's name with .ShadowCaster added. Both
    // twins start without a method, so one found later was set by the loader.
    file_objects.add(std::make_unique<tvx::ShadowCaster>(), "hull.ShadowCaster");
    file_objects.add(std::make_unique<tvx::ShadowCaster>(), "gun.ShadowCaster");
    write_database("data/models/casters.tarvex", file_objects.list());
    SceneModelDescription* d = parse("casters.xml", "<tarvex file=\"data/models/casters.tarvex\" "
                                                    "orientation_object=\"\"/>\n"
                                                    "<object name=\"hull\" shadow_caster=\"true\"/>\n"
                                                    "<object name=\"gun\"/>\n");
    ASSERT_NE(d, nullptr) << loader->why();
    auto* file = loader->load_model_file(*d, true, 0);
    auto* hull = dynamic_cast<tvx::ShadowCaster*>(file->find(idstring("hull.ShadowCaster")));
    auto* gun = dynamic_cast<tvx::ShadowCaster*>(file->find(idstring("gun.ShadowCaster")));
    ASSERT_TRUE(hull && gun);
    // Fatal because the next line calls through the pointer.
    ASSERT_NE(hull->method, nullptr);
    EXPECT_EQ(hull->method->kind(), tvx::ShadowCaster::shader_kind);
    // Only objects that cast shadows have their twins changed; the twins
    // get no settings of their own.
    EXPECT_EQ(gun->method, nullptr);
    EXPECT_EQ(d->object_settings.count(idstring("hull.ShadowCaster")), 0u);
}

// Runs the same steps with the editor setting off and on, and expects the arrays to survive
// release_source only when it is on.
TEST_F(SceneModelLoaderTest, TheEditorKeepsEveryGeometrysDataAfterUpload)
{
    for (const bool editor : {false, true}) {
        SCOPED_TRACE(editor ? "editor" : "game");
        // The choice takes effect when a model file is read, so the file cached by the first pass
        // has to go before the second.
        loader->clear();
        // Copied, changed and set back, so that the fixture's other settings stay as they are.
        tvx::SceneModelLoader::Settings settings = loader->settings();
        settings.editor = editor;
        loader->set_settings(std::move(settings));
        // The description has no effect_surface, because such an element keeps the data of the
        // model it names in the game as well and would spoil the comparison.
        SceneModelDescription* d = parse("kept.xml", std::string(tarvex) + "<object name=\"hull\"/>\n");
        ASSERT_NE(d, nullptr) << loader->why();
        auto* hull = dynamic_cast<tvx::Model*>(loader->load_model_file(*d, true, 0)->find(idstring("hull")));
        ASSERT_NE(hull, nullptr);
        tvx::RenderAtom& atom = hull->atoms.front();
        // Both pointers are fetched ahead of release_source and read after it. The objects
        // themselves remain; only their arrays may be emptied.
        const auto* geometry = dynamic_cast<const tvx::Geometry*>(atom.geometry.front()->source_geometry());
        const tvx::Topology* topology = atom.index_producer->source_topology();
        ASSERT_TRUE(geometry && topology);
        // What the render device does once the data is uploaded.
        atom.geometry.front()->release_source();
        atom.index_producer->release_source();
        // One comparison covers both passes: data is present exactly when editor is true.
        EXPECT_EQ(!geometry->data.empty(), editor);
        EXPECT_EQ(!topology->indices.empty(), editor);
    }
}

TEST_F(SceneModelLoaderTest, PreloadingReadsTheModelFileForTheUnitType)
{
    // Only written, not parsed, so that preload is the first to read it.
    write_description("preloaded.xml", std::string(tarvex));
    int runs = 0;
    tvx::SceneModelLoader::Settings settings = loader->settings();
    // The callback refers to a local variable, so it must not be run once the test body has
    // returned.
    settings.between_loads = [&runs] { ++runs; };
    loader->set_settings(std::move(settings));
    loader->preload("preloaded.xml", "", true, "tank");
    SceneModelDescription* d = loader->find_description("preloaded.xml");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(runs, 1);
    // The file comes from the cache here and still bears the tag it got during preload, the index
    // of the unit type's id.
    EXPECT_EQ(loader->load_model_file(*d, true, 0)->owner_tag, idstring("tank").index());
    // A cached description is not read again.
    loader->preload("preloaded.xml", "", true, "tank");
    EXPECT_EQ(runs, 1);
    // Every instance built runs them once more.
    auto instance = loader->load_instance("preloaded.xml", {}, {}, idstring("tank"));
    ASSERT_NE(instance, nullptr) << loader->why();
    EXPECT_EQ(runs, 2);
    loader->release(std::move(instance));
}

// A description that throws while it is read throws out of preloading too,
// every time (nothing is cached); one that cannot be read preloads nothing.
TEST_F(SceneModelLoaderTest, PreloadingPassesOnTheErrorsOfTheDescription)
{
    write_description("twice.xml", std::string(tarvex) + tarvex);
    int runs = 0;
    tvx::SceneModelLoader::Settings settings = loader->settings();
    // Counts whether a preload that failed still ran the callback.
    settings.between_loads = [&runs] { ++runs; };
    loader->set_settings(std::move(settings));
    // The second attempt shows that the failure is not remembered: the file is read again and
    // throws the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            loader->preload("twice.xml", "", true, "tank");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "[SceneModelLoader] Encountered tarvex tag more than once for file twice.xml");
        }
        EXPECT_EQ(loader->find_description("twice.xml"), nullptr);
    }
    loader->preload("not_there.xml", "", true, "tank");
    EXPECT_EQ(loader->find_description("not_there.xml"), nullptr);
    // Neither the two throwing calls nor the quiet one ran the callback, which belongs to loads
    // that succeed.
    EXPECT_EQ(runs, 0);
}

TEST_F(SceneModelLoaderTest, TheModelFilesImagesAreLookedForInItsTextureFolders)
{
    // The parsers are registered before the model file is read, because the image names below have
    // no extension and skin has to be matched with skin.tga.
    tvx::register_standard_image_parsers();
    write_text("data/models/textures/skin.tga", "not read here");
    scene_model_test::ModelFileObjects file_objects;
    file_objects.add_model("hull");
    // One name with a file in the textures folder beside the model and one without any file, to
    // show both outcomes.
    file_objects.others.push_back(std::make_unique<tvx::GeneralImageParser>("skin"));
    file_objects.others.push_back(std::make_unique<tvx::GeneralImageParser>("nowhere"));
    write_database("data/models/skinned.tarvex", file_objects.list());
    SceneModelDescription* d =
        parse("skinned.xml", "<tarvex file=\"data/models/skinned.tarvex\" orientation_object=\"\"/>\n");
    ASSERT_NE(d, nullptr) << loader->why();
    std::vector<std::string> names;
    for (tvx::PersistentObject* object : loader->load_model_file(*d, true, 0)->objects)
        if (auto* parser = dynamic_cast<tvx::GeneralImageParser*>(object))
            names.push_back(parser->image_name);
    // An image that is found has its folder put before its name, still without an extension. One
    // that is not found keeps the name it had, and the parse goes on.
    EXPECT_EQ(names, (std::vector<std::string>{"data\\models\\textures\\skin", "nowhere"}));
}

TEST_F(SceneModelLoaderTest, ALaterVehicleReplacesAnEarlierOneAndTheFirstLandscapeOfANameStays)
{
    // The two landscapes called ground differ in size, and the vehicles in chassis, so the result
    // shows which of them was kept.
    SceneModelDescription* d =
        parse("parts.xml", std::string(tarvex) + "<vehicle chassis=\"first\"/>\n"
                                                 "<landscape name=\"ground\" size=\"1\"/>\n"
                                                 "<landscape name=\"ground\" size=\"2\"/>\n"
                                                 "<landscape size=\"3\"/>\n"
                                                 "<landscape name=\"hills\" size=\"4\"/>\n"
                                                 "<vehicle chassis=\"second\"/>\n");
    ASSERT_NE(d, nullptr) << loader->why();
    std::vector<std::string> kept;
    for (const auto& element : d->deferred)
        kept.push_back(element->name_text() + " " + element->parameter_or_default("chassis", "").str() +
                       element->parameter_or_default("size", "").str());
    // Six elements leave three. The second ground and the landscape without a name are dropped,
    // and the first vehicle goes when the second arrives, which takes its place at the end rather
    // than at the front.
    EXPECT_EQ(kept, (std::vector<std::string>{"landscape 1", "landscape 4", "vehicle second"}));
}

} // namespace
