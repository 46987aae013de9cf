// The billboard drawer: its settings from the drawer element, its vertices
// and atoms through the recording render device, and a type's draw lists
// made from its bands for the current camera.
#include "mass_units/mass_unit_drawers.h"
#include "render/general_image_parser.h"
#include "render/occluder_set.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "support/mass_unit_world_fixture.h"
#include "support/problem_capture.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

namespace {

using tvx::BillboardDrawer;
using tvx::MassUnitRecord;
using tvx::Vector3;
using tvx::script::idstring;

// Tests billboard drawing of distant mass units from the drawer's XML settings to the draws a
// recording device receives. Records are added to a drawer's list as pointers, and rendering picks
// a view for each, writes that choice back into the record and emits quads in one or more atoms.
// The first tests read the parsed settings, the next ones render a drawer directly, and the last
// ones let the manager of a real world choose which records its drawers get. There the order
// counts: a render makes the camera a viewer, a step sorts the records, and only a later render
// draws them.
struct DrawerVertexRead
{
    Vector3 position;
    float u, v;
    std::uint8_t colour[4];
};

DrawerVertexRead drawer_vertex_at(const std::vector<std::uint8_t>& bytes, std::size_t index)
{
    DrawerVertexRead out;
    // The struct mirrors the plain vertex byte for byte: 12 bytes of position, 8 of texture
    // coordinates and 4 of colour make 24. Vertices of custom render methods are 60 bytes long and
    // cannot be indexed with this helper.
    std::memcpy(&out, bytes.data() + index * 24, 24);
    return out;
}

std::unique_ptr<tvx::XMLDocument> drawer_element(const std::string& text)
{
    auto document = std::make_unique<tvx::XMLDocument>();
    // A fatal assertion needs a void function, so a parse failure is only recorded here and the
    // document is returned regardless. Callers dereference the temporary, so the document is gone
    // once the load_xml statement ends.
    EXPECT_TRUE(document->parse_memory(text)) << text;
    return document;
}

TEST(BillboardDrawerTest, SettingsFromTheDrawerElement)
{
    struct Case
    {
        const char* element;
        bool draw_on_unit;
        float start_draw, full_draw, max_distance, fade_in_at;
        std::size_t views;
    };
    // Two defaults depend on other settings: fade_in_at takes the value of max_distance when it is
    // absent, so there is no fade before the cut, and an element without projections still gets
    // one view.
    const Case cases[] = {
        {"<billboard/>", false, 1000, 1100, 1e20f, 1e20f, 1},
        {"<billboard max_distance='500'/>", false, 1000, 1100, 500, 500, 1},
        {"<billboard max_distance='500' fade_in_at='400' draw_on_unit='true' start_draw='10' "
         "full_draw='20'/>",
         true, 10, 20, 500, 400, 1},
        {"<billboard images='4 2'><projection/><projection/><projection/></billboard>", false, 1000, 1100,
         1e20f, 1e20f, 3},
    };
    for (const Case& c : cases) {
        BillboardDrawer drawer;
        drawer.load_xml(*drawer_element(c.element));
        EXPECT_EQ(drawer.draw_on_unit, c.draw_on_unit) << c.element;
        EXPECT_EQ(drawer.start_draw, c.start_draw) << c.element;
        EXPECT_EQ(drawer.full_draw, c.full_draw) << c.element;
        EXPECT_EQ(drawer.max_distance, c.max_distance) << c.element;
        EXPECT_EQ(drawer.fade_in_at, c.fade_in_at) << c.element;
        EXPECT_EQ(drawer.views.size(), c.views) << c.element;
    }
}

TEST(BillboardDrawerTest, ProjectionsTakeTheCellsOfTheAtlasInRows)
{
    BillboardDrawer drawer;
    // The sixth view has index 5, which in a grid of four columns and two rows is column 1, row 1:
    // u runs from 0.25 to 0.5 and v from 0.5 to 1. Its zero direction does not cost it its cell.
    drawer.load_xml(*drawer_element("<billboard images='4 2' size='20 40'>"
                                    "<projection direction='1 0 0'/><projection direction='0 1 0'/>"
                                    "<projection/><projection/><projection/><projection direction='0 0 0'/>"
                                    "</billboard>"));
    ASSERT_EQ(drawer.views.size(), 6u);
    const tvx::BillboardView& sixth = drawer.views[5];
    EXPECT_EQ(sixth.ua, 0.25f);
    EXPECT_EQ(sixth.va, 0.5f);
    EXPECT_EQ(sixth.ub, 0.5f);
    EXPECT_EQ(sixth.vb, 1.0f);
    EXPECT_EQ(drawer.views[1].direction.y, 1.0f);
    // The radius is half the diagonal of the quad: for 20 by 40 that is the root of 2000 halved,
    // about 22.4.
    EXPECT_FLOAT_EQ(drawer.bounding_radius(), std::sqrt(20.0f * 20.0f + 40.0f * 40.0f) * 0.5f);

    // A grid of no columns would divide by zero: it is one cell wide.
    BillboardDrawer none;
    none.load_xml(*drawer_element("<billboard images='0 0'><projection/><projection/></billboard>"));
    ASSERT_EQ(none.views.size(), 2u);
    EXPECT_EQ(none.views[1].ua, 0.0f);
    // With one cell per row the second view falls in row 1, whose top edge is already at 1.
    EXPECT_EQ(none.views[1].va, 1.0f);
}

TEST(BillboardDrawerTest, AlphaFadesInFromStartDrawAndOutFromFadeInAt)
{
    BillboardDrawer far;
    far.load_xml(*drawer_element("<billboard max_distance='500' fade_in_at='400'/>"));
    BillboardDrawer near;
    near.load_xml(*drawer_element("<billboard draw_on_unit='true'/>"));
    // Only a drawer with draw_on_unit fades in from start_draw: the far one is opaque at 100
    // although its start_draw is 1000 by default. Halfway through either fade the alpha is 127.5,
    // cut to 127.
    const std::tuple<const BillboardDrawer*, float, int> cases[] = {
        {&far, 100, 255}, {&far, 400, 255}, {&far, 450, 127},   {&far, 500, 0},     {&far, 900, 0},
        {&near, 900, 0},  {&near, 1000, 0}, {&near, 1050, 127}, {&near, 1100, 255}, {&near, 5000, 255},
    };
    for (const auto& [drawer, d, alpha] : cases)
        EXPECT_EQ(drawer->alpha_at(d), alpha) << "d " << d << (drawer == &far ? " far" : " near");
}

// A render system with the recording device and a camera at (0, 0, 1000)
// looking down -Z.
class BillboardDrawerDrawTest : public ::testing::Test
{
  protected:
    BillboardDrawerDrawTest()
    {
        // The device works from this settings object by pointer, so fields assigned later, such as
        // the camera below, still take effect.
        device.set_render_settings(&settings);
        camera.set_local_position({0, 0, 1000});
        // The camera's new position has to be carried into its world transform before a frame is
        // drawn from it.
        camera.update_tree();
        settings.camera = &camera;
    }
    // Draws one frame with a single drawer and returns the device's own list of solid draws. The
    // reference describes the last frame, so read it before drawing another.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& draw_frame(tvx::Drawer& drawer)
    {
        device.begin_scene();
        drawer.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::solids);
    }

    // Members are built in this order and destroyed in reverse, so the render system exists before
    // the device and outlives it.
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
};

TEST_F(BillboardDrawerDrawTest, EachRecordIsOneQuadFacingTheCameraWithItsView)
{
    BillboardDrawer drawer;
    drawer.load_xml(*drawer_element("<billboard size='10 20' offset='0 0 10' images='2 1'>"
                                    "<projection direction='-1 0 0'/><projection direction='1 0 0'/>"
                                    "</billboard>"));
    // One record west of the camera, one east: each shows the view that
    // points back at the camera.
    std::vector<MassUnitRecord> records = {MassUnitRecord({-100, 0, 0}, {}), MassUnitRecord({100, 0, 0}, {})};
    // The drawer keeps pointers, so the vector must neither grow nor die while they are in the
    // list.
    for (MassUnitRecord& record : records)
        drawer.add_to_draw_list(&record);
    const auto& draws = draw_frame(drawer);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].render_template, system.find_template(idstring("Halo")));
    EXPECT_EQ(draws[0].primitive_count, 4u);
    EXPECT_EQ(draws[0].vertex_count, 8u);
    ASSERT_EQ(draws[0].dynamic_vertices.size(), 1u);
    const std::vector<std::uint8_t>& bytes = draws[0].dynamic_vertices[0];
    ASSERT_EQ(bytes.size(), 8u * 24u);
    // The camera stands at x 0, so it lies towards +x from the record at -100, which takes the
    // view pointing along +x, and towards -x from the one at 100.
    EXPECT_EQ(records[0].view_index, 1);
    EXPECT_EQ(records[1].view_index, 0);
    // Top-left, top-right, bottom-left, bottom-right round the centre
    // raised by the offset; x along the camera's x axis.
    const Vector3 expected[4] = {{-105, 0, 20}, {-95, 0, 20}, {-105, 0, 0}, {-95, 0, 0}};
    // The centre is (-100, 0, 0) plus the offset of 10 in z; half the size, 5 and 10, gives x from
    // -105 to -95 and z from 0 to 20.
    for (int k = 0; k < 4; ++k) {
        const DrawerVertexRead v = drawer_vertex_at(bytes, k);
        EXPECT_NEAR(v.position.x, expected[k].x, 1e-4f) << k;
        EXPECT_NEAR(v.position.z, expected[k].z, 1e-4f) << k;
        EXPECT_EQ(v.colour[1], k < 2 ? 255 : 0) << k;
        EXPECT_EQ(v.colour[2], 255) << k;
        EXPECT_EQ(v.colour[3], 0) << k;
        // This byte comes from the record's position and not the corner's, so all four vertices
        // share it: -100 has the bits 0xC2C80000, whose top byte is 0xC2.
        EXPECT_EQ(v.colour[0], std::uint8_t((std::bit_cast<std::uint32_t>(-100.0f) >> 24) ^ 0)) << k;
    }
    // The atlas has two columns: view 1 of the first record spans u from 0.5 to 1, and view 0 of
    // the second starts at 0.
    EXPECT_EQ(drawer_vertex_at(bytes, 0).u, 0.5f);
    EXPECT_EQ(drawer_vertex_at(bytes, 3).u, 1.0f);
    EXPECT_EQ(drawer_vertex_at(bytes, 4).u, 0.0f);
    ASSERT_EQ(draws[0].dynamic_indices.size(), 12u);
    // Each quad is two triangles over its four corners, and the second quad repeats the pattern
    // with 4 added.
    EXPECT_EQ(draws[0].dynamic_indices, (std::vector<std::uint16_t>{0, 2, 1, 2, 3, 1, 4, 6, 5, 6, 7, 5}));

    // With flip_billboard the choice serves one fill only.
    BillboardDrawer flipping;
    flipping.load_xml(
        *drawer_element("<billboard flip_billboard='true'><projection/><projection/></billboard>"));
    MassUnitRecord record({-100, 0, 0}, {});
    flipping.add_to_draw_list(&record);
    draw_frame(flipping);
    // The fill leaves the record without a view, so the next fill has to choose again; without the
    // flag the index stayed in the record, as checked above.
    EXPECT_EQ(record.view_index, MassUnitRecord::no_view);
}

// The quads are drawn with the solids as an unnamed triangle list, and a
// template with methods by distance draws its farthest method whatever the
// camera's distance.
TEST_F(BillboardDrawerDrawTest, TheAtomIsAnUnnamedTriangleListOfTheSolidsDrawnWithTheFarthestMethod)
{
    system.database().load_text("<tarvex_render_system><render_templates><template name='by_distance'>"
                                "<technique name='default'><method name='Gouraud' lod_distance='50'/>"
                                "<method name='GouraudDiffuse' lod_distance='100'/>"
                                "<method name='GouraudDiffuseNoLight'/></technique></template>"
                                "</render_templates></tarvex_render_system>",
                                "by_distance.xml", false);
    BillboardDrawer drawer;
    drawer.load_xml(*drawer_element("<billboard size='10 20' rendertemplate='by_distance'/>"));
    // The record is 10 from the camera, well inside the first method's limit of 50, so choosing by
    // distance would give a different method from the one expected.
    MassUnitRecord record({0, 0, 990}, {});
    drawer.add_to_draw_list(&record);
    const auto& draws = draw_frame(drawer);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].layer, tvx::render_layer::solids);
    EXPECT_EQ(draws[0].primitive_kind, 3u);
    EXPECT_EQ(draws[0].sort_depth, std::numeric_limits<float>::max());
    EXPECT_EQ(draws[0].name, idstring());
    ASSERT_NE(draws[0].method, nullptr);
    const tvx::RenderTemplate* used = system.find_template(idstring("by_distance"));
    ASSERT_NE(used, nullptr);
    // The last entry is the method without a lod_distance, which serves everything beyond 100.
    EXPECT_EQ(draws[0].method, used->techniques[0].back().method);
    EXPECT_TRUE(device.last_frame_draws(tvx::render_layer::transparent).empty());
}

// Loading render templates rebuilds them all: the drawer takes its template
// anew instead of drawing with the one that is gone.
TEST_F(BillboardDrawerDrawTest, ACustomRenderMethodAddsTheNormalAndTheAxesToEachVertex)
{
    // A method the built-in shaders cannot draw is a custom one.
    system.database().load_text(
        "<tarvex_render_system><render_methods><method name='Glow'>sparkle</method>"
        "</render_methods><render_templates><template name='Glowing'><technique "
        "name='default'><method name='Glow'/></technique></template></render_templates>"
        "</tarvex_render_system>",
        "glow.xml", false);
    BillboardDrawer drawer;
    drawer.load_xml(*drawer_element("<billboard size='10 20' rendertemplate='Glowing'/>"));
    MassUnitRecord record({-100, 0, 0}, {});
    drawer.add_to_draw_list(&record);
    const auto& draws = draw_frame(drawer);
    ASSERT_EQ(draws.size(), 1u);
    ASSERT_EQ(draws[0].dynamic_vertices.size(), 1u);
    const std::vector<std::uint8_t>& bytes = draws[0].dynamic_vertices[0];
    // A custom method's vertex is the 24 plain bytes followed by nine floats, 36 bytes, which
    // makes 60.
    ASSERT_EQ(bytes.size(), 4u * 60u);
    // Side (1, 0, 0), up (0, 0, 1), normal side x up = (0, -1, 0).
    const float expected[9] = {0, -1, 0, 0, 0, 1, 1, 0, 0};
    for (int k = 0; k < 4; ++k) {
        float axes[9];
        // The nine floats follow the plain part in the order normal, up, side.
        std::memcpy(axes, bytes.data() + k * 60 + 24, sizeof axes);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(axes[i], expected[i], 1e-5f) << "vertex " << k << " float " << i;
        float z;
        // Byte 8 is the z of the position: with no offset, half the height of 20 puts the top
        // corners at 10 and the bottom ones at -10.
        std::memcpy(&z, bytes.data() + k * 60 + 8, 4);
        EXPECT_NEAR(z, k < 2 ? 10.0f : -10.0f, 1e-4f) << k;
    }
    system.database().unload_document("glow.xml");
}

TEST_F(BillboardDrawerDrawTest, TheTemplateIsTakenAgainWhenTheRenderTemplatesChange)
{
    const std::pair<const char*, const char*> cases[] = {{"<billboard/>", "Halo"},
                                                         {"<billboard rendertemplate='leafy'/>", "leafy"},
                                                         {"<billboard rendertemplate='unknown'/>", "Halo"}};
    // The render system outlives each case, so "leafy", first loaded by the Halo case, already
    // exists when the second case starts.
    for (const auto& [element, expected] : cases) {
        BillboardDrawer drawer;
        drawer.load_xml(*drawer_element(element));
        MassUnitRecord record({1, 2, 3}, {});
        drawer.add_to_draw_list(&record);
        // This first frame makes the drawer look up its template before the store is rebuilt;
        // without it the later frame would prove nothing about a kept pointer.
        draw_frame(drawer);
        // Enough templates that their store is made anew.
        std::string templates;
        for (int i = 0; i < 64; ++i)
            templates += "<template name=\"leafy" + (i == 0 ? std::string() : std::to_string(i)) +
                         "\"><technique name=\"default\"><method name=\"GouraudDiffuseNoLight\"/>"
                         "</technique></template>";
        system.database().load_text("<tarvex_render_system><render_templates>" + templates +
                                        "</render_templates></tarvex_render_system>",
                                    std::string("leaves_") + expected + ".xml", false);
        const auto& draws = draw_frame(drawer);
        ASSERT_EQ(draws.size(), 1u) << element;
        // Comparing with a fresh lookup catches a pointer into the old store. The null check is
        // needed as well, since two failed lookups would compare equal.
        EXPECT_EQ(draws[0].render_template, system.find_template(idstring(expected))) << element;
        EXPECT_NE(draws[0].render_template, nullptr) << element;
    }
}

TEST_F(BillboardDrawerDrawTest, LongDrawListsAreSplitIntoAtomsOfSixteenBitIndices)
{
    BillboardDrawer drawer;
    drawer.load_xml(*drawer_element("<billboard size='1 1'/>"));
    // Five records more than one atom holds force a second atom. The vector gets its full size
    // before any pointer into it is handed out.
    std::vector<MassUnitRecord> records(BillboardDrawer::records_per_atom + 5, MassUnitRecord({1, 2, 3}, {}));
    for (MassUnitRecord& record : records)
        drawer.add_to_draw_list(&record);
    const auto& draws = draw_frame(drawer);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].primitive_count, 2u * BillboardDrawer::records_per_atom);
    EXPECT_EQ(draws[1].primitive_count, 10u);
    EXPECT_EQ(draws[1].dynamic_vertices[0].size(), 20u * 24u);
    // Indices start again from zero in each atom: the fifth quad of the second one starts at
    // vertex 16, and the pattern ends on its corner 1, giving 17.
    EXPECT_EQ(draws[1].dynamic_indices.back(), 4 * 4 + 1);
}

// A texture file that is not there is not checked by the drawer: the slot
// still gets its texture over an image parser of the name, whose image is
// the checker image, and the records are drawn.
TEST_F(BillboardDrawerDrawTest, AMissingTextureFileStillMakesItsTextureAndTheRecordsDraw)
{
    // Only one virtual file system can be alive at a time, so the test gives way instead of
    // failing when another one exists.
    if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
        GTEST_SKIP() << "another virtual file system is alive";
    tvx::register_standard_image_parsers();
    tvx::VirtualFileSystem vfs;
    vfs.mount("", new tvx::DiskFileSystem(std::string(PELM_SOURCE_DIR) + "/data/demo"), true);
    BillboardDrawer drawer;
    std::vector<std::string> reports;
    // The reporter is set before loading so that anything reported while the textures are made
    // would be caught too.
    drawer.reporter = [&reports](const std::string& text) { reports.push_back(text); };
    drawer.load_xml(*drawer_element("<billboard size='2 2' texture='textures/nowhere.tga' "
                                    "opacity_texture='data/models/textures/reed.tga'/>"));
    ASSERT_NE(drawer.textures[0], nullptr);
    ASSERT_NE(drawer.textures[3], nullptr);
    auto* missing = dynamic_cast<tvx::GeneralImageParser*>(drawer.textures[0]->producer);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->image_name, "textures/nowhere.tga");
    EXPECT_FALSE(missing->finds_image());
    missing->parse();
    tvx::ImageInfo info;
    missing->image_info(info);
    EXPECT_EQ(info.width, 8u);
    std::vector<std::uint32_t> pixels(64);
    missing->read_level(pixels.data(), nullptr, {tvx::pixel_formats::a8r8g8b8, 8, 8});
    missing->finish();
    EXPECT_EQ(pixels[0], 0x00FFFF00u);
    EXPECT_EQ(pixels[7], 0x000000FFu);
    MassUnitRecord record({1, 2, 3}, {});
    drawer.add_to_draw_list(&record);
    // The record was added once and is drawn in both frames, so rendering does not empty the draw
    // list.
    for (int frame = 0; frame < 2; ++frame) {
        const auto& draws = draw_frame(drawer);
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].primitive_count, 2u);
    }
    EXPECT_TRUE(reports.empty());
}

// The texture a drawer element names, extension and all, is the file's
// image (the demo's sea-green reed billboard), not the checker image shown for
// a name without a file.
TEST(BillboardDrawerTest, TheNamedTextureFileIsTheImageShown)
{
    if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
        GTEST_SKIP() << "another virtual file system is alive";
    tvx::register_standard_image_parsers();
    tvx::VirtualFileSystem vfs;
    vfs.mount("", new tvx::DiskFileSystem(std::string(PELM_SOURCE_DIR) + "/data/demo"), true);
    BillboardDrawer drawer;
    drawer.load_xml(*drawer_element("<billboard texture='data/models/textures/reed.tga'/>"));
    ASSERT_NE(drawer.textures[0], nullptr);
    tvx::ImageProducer* image = drawer.textures[0]->producer;
    ASSERT_NE(image, nullptr);
    image->parse();
    tvx::ImageInfo info;
    image->image_info(info);
    ASSERT_EQ(info.width, 8u);
    ASSERT_EQ(info.height, 8u);
    std::vector<std::uint32_t> pixels(64);
    image->read_level(pixels.data(), nullptr, {tvx::pixel_formats::a8r8g8b8, 8, 8});
    image->finish();
    // The whole image is one opaque colour, red 70, green 200 and blue 120. The checker image's
    // pixels have zero alpha, so it could not pass.
    for (std::uint32_t pixel : pixels)
        EXPECT_EQ(pixel, 0xFF46C878u) << std::hex << pixel;
}

// A type's records are handed to its drawers by distance band for the
// camera, and the drawers' atoms reach the device.
class MassUnitTypeDrawTest : public mass_unit_test::MassUnitWorldFixture
{
  protected:
    // Draws through the manager, which fills the drawers' lists from the bands itself, instead of
    // rendering a drawer directly.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& render_frame(const tvx::Camera& camera)
    {
        device.begin_scene();
        manager->render(device, &camera);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::solids);
    }
};

TEST_F(MassUnitTypeDrawTest, FarRecordsAreDrawnAndNearOnesBecomeUnits)
{
    // The capture starts before the world is made, so the single report expected at the end covers
    // setup as well as drawing.
    ProblemCapture said;
    make_world({{"tree", "<mass><spawn in='100' out='200' method='pool'/>"
                         "<drawers><billboard max_distance='3000' size='10 10'/></drawers></mass>"},
                {"fern", "<mass><spawn in='100' out='200' method='spawn'/>"
                         "<drawers><model object='leaf' max_distance='3000'/></drawers></mass>"}});
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    tvx::Camera camera;
    camera.set_local_position({0, 0, 1000});
    camera.update_tree();
    settings.camera = &camera;
    for (float x : {0.0f, 50.0f, 500.0f, 900.0f, 5000.0f})
        manager->spawn_unit(idstring("tree"), {x, 0, 0}, {}, {});
    manager->spawn_unit(idstring("fern"), {600, 0, 0}, {}, {});
    // Nothing drawn before the first update; the camera becomes a viewer.
    EXPECT_TRUE(render_frame(camera).empty());
    // The step puts a viewer at the origin, within 100 of the trees at 0 and 50 only. The camera
    // is 1000 away and turns none into units.
    step_at({0, 0, 0});
    // The two near trees are live units; 500 and 900 are billboards; 5000 is
    // beyond the drawer.
    EXPECT_EQ(units_of("tree").size(), 2u);
    const auto& draws = render_frame(camera);
    ASSERT_EQ(draws.size(), 1u);
    // Two billboards of two triangles each: the trees at 500 and 900 are about 1118 and 1345 from
    // the camera, inside 3000, while the one at 5000 is about 5099 away.
    EXPECT_EQ(draws[0].primitive_count, 4u);
    // The fern's model has no object "leaf": it draws nothing and says so
    // once, on standard error as well.
    render_frame(camera);
    ASSERT_EQ(manager->problems().size(), 1u);
    EXPECT_NE(manager->problems()[0].find("fern"), std::string::npos) << manager->problems()[0];
    ASSERT_EQ(said.reported.size(), 1u);
    EXPECT_EQ(said.reported[0], manager->problems()[0]);
}

TEST_F(MassUnitTypeDrawTest, RecordsHiddenByTheOccludersAreNotDrawn)
{
    make_world({{"tree", "<mass><spawn in='100' out='200' method='pool'/>"
                         "<drawers><billboard max_distance='3000' size='10 10'/></drawers></mass>"}});
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    tvx::Camera camera;
    camera.set_local_position({0, 0, 1000});
    camera.update_tree();
    settings.camera = &camera;
    // No tree is within 100 of the origin, so all four stay records and give the eight triangles
    // of the unoccluded frame.
    for (float x : {500.0f, 600.0f, 645.0f, 900.0f})
        manager->spawn_unit(idstring("tree"), {x, 0, 0}, {}, {});
    render_frame(camera);
    step_at({0, 0, 0});
    ASSERT_EQ(render_frame(camera).at(0).primitive_count, 8u);
    // A volume holding x from 550 to 650: the billboard at 600 lies wholly
    // inside it, the one at 645 only partly.
    OccluderSet occluders;
    // A point is inside a plane when its dot product with the normal is at most the distance, so
    // -x up to -550 means x from 550. With a half diagonal of about 7.07, the billboard at 645
    // reaches past 650 and stays visible.
    occluders.volumes = {{OccluderPlane{{-1, 0, 0}, -550}, OccluderPlane{{1, 0, 0}, 650}}};
    // No further step is needed: the occluders are read while rendering, so the same records give
    // a different result at once.
    settings.occluder_set = &occluders;
    const auto& draws = render_frame(camera);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].primitive_count, 6u);
}

} // namespace
