// The landscape through the recording render device: the patch grid, the
// vertices the device receives, heights sampled against the height map,
// levels of detail and their seams, craters and map reloads.
#include "support/landscape_test_maps.h"

#include "render/light_selection.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/light.h"

#include <gtest/gtest.h>

#include <set>

#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

using landscape_test::height_pixel;
using tvx::Landscape;
using tvx::RecordingRenderDevice;
using tvx::Vector3;
using tvx::script::idstring;

// A height that varies over the map: column and row both matter.
std::uint8_t landscape_test_height(int x, int y)
{
    return std::uint8_t((x * 7 + y * 13) % 251);
}

class LandscapeDraw : public landscape_test::LandscapeFiles
{
  protected:
    void SetUp() override
    {
        LandscapeFiles::SetUp();
        if (IsSkipped())
            return;
        camera.set_local_position({0, 0, 0});
        camera.update_tree();
        // No view volume: every patch is in view, wherever the tests put
        // the view matrix.
        for (tvx::Plane& plane : camera.view_volume)
            plane = {};
        settings.camera = &camera;
    }

    std::unique_ptr<Landscape> make(const std::string& xml)
    {
        parameters = read(xml);
        return std::make_unique<Landscape>(*parameters, tvx::Matrix4::identity());
    }

    // A camera whose view depth is the distance along +x from x = at.
    void look_along_x(float at)
    {
        tvx::Matrix4 view = tvx::Matrix4::identity();
        view(0, 2) = 1.0f;
        view(2, 2) = 0.0f;
        view(3, 2) = -at;
        camera.view = view;
    }

    const std::vector<RecordingRenderDevice::RecordedDraw>& draw(Landscape& landscape)
    {
        device.begin_scene();
        landscape.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::solids);
    }

    tvx::RenderSystem system;
    RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    std::unique_ptr<tvx::LandscapeParameters> parameters;
};

TEST_F(LandscapeDraw, PatchesCoverTheMapAndReadTheirPixels)
{
    write_map("map", 9, 5, [](int x, int y) { return height_pixel(landscape_test_height(x, y), 3); });
    write_map("tint", 9, 5, [](int x, int y) { return 0xff000000u | std::uint32_t(x * 16 + y); });
    auto landscape = make("<landscape heightmap='map' colormap='tint' size='800 400' patch_resolution='4'/>");
    // ceil(9 / 4) x ceil(5 / 4): the last column and row reach past the map.
    EXPECT_EQ(landscape->patches_x(), 3);
    EXPECT_EQ(landscape->patches_y(), 2);
    EXPECT_EQ(landscape->levels(), 2);
    const auto& draws = draw(*landscape);
    ASSERT_EQ(draws.size(), 6u);
    for (const auto& d : draws) {
        EXPECT_EQ(d.name, idstring("LandscapePatch"));
        EXPECT_EQ(d.primitive_kind, 4u);
        EXPECT_EQ(d.render_template, system.find_template(idstring("Landscape")));
        EXPECT_EQ(d.index_producer, &landscape->index_list(0, 0));
        EXPECT_EQ(d.primitive_count, landscape->index_list(0, 0).draw_count() - 2);
    }
    // Patch (2, 1) reads columns 8..12 and rows 4..8, clamped to 8 and 4.
    const Landscape::Patch& patch = *landscape->patch(2, 1);
    const auto* buffer = device.geometry_buffer(&patch.unique_geometry);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->bytes.size(), 25u * 12u);
    struct Case
    {
        int i, j, column, row;
    };
    for (const Case c : {Case{0, 0, 8, 4}, Case{3, 0, 8, 4}, Case{0, 2, 8, 4}}) {
        const std::uint8_t* v = buffer->bytes.data() + (c.j * 5 + c.i) * 12;
        EXPECT_EQ(v[0], landscape_test_height(c.column, c.row));
        EXPECT_EQ(v[2], 3);
        // Neighbours above, below, left and right; the map's edge repeats.
        EXPECT_EQ(v[4], landscape_test_height(c.column, c.row - 1));
        EXPECT_EQ(v[5], landscape_test_height(c.column, c.row));
        EXPECT_EQ(v[6], landscape_test_height(c.column - 1, c.row));
        EXPECT_EQ(v[7], landscape_test_height(c.column, c.row));
        EXPECT_EQ(v[8], std::uint8_t(c.column * 16 + c.row));
    }
    // Patch (0, 0): vertex (1, 2) reads pixel (1, 2) and all its neighbours.
    const auto* first = device.geometry_buffer(&landscape->patch(0, 0)->unique_geometry);
    ASSERT_NE(first, nullptr);
    const std::uint8_t* v = first->bytes.data() + (2 * 5 + 1) * 12;
    EXPECT_EQ(v[0], landscape_test_height(1, 2));
    EXPECT_EQ(v[4], landscape_test_height(1, 1));
    EXPECT_EQ(v[5], landscape_test_height(1, 3));
    EXPECT_EQ(v[6], landscape_test_height(0, 2));
    EXPECT_EQ(v[7], landscape_test_height(2, 2));
    // The common positions: the patch's grid round its centre, top row first.
    const auto* positions = device.geometry_buffer(&landscape->common_geometry());
    ASSERT_NE(positions, nullptr);
    float xy[2];
    std::memcpy(xy, positions->bytes.data() + (2 * 5 + 1) * 8, 8);
    EXPECT_FLOAT_EQ(xy[0], -200.0f + 100.0f);
    EXPECT_FLOAT_EQ(xy[1], 200.0f - 2 * 100.0f);
    // The patch's centre: size / 2 in from the map's top-left corner.
    EXPECT_FLOAT_EQ(landscape->patch(0, 0)->world_matrix().translation().x, -400.0f + 200.0f);
    EXPECT_FLOAT_EQ(landscape->patch(0, 0)->world_matrix().translation().y, 200.0f - 200.0f);
}

TEST_F(LandscapeDraw, HeightsAreSampledFromTheMap)
{
    write_map("map", 5, 5, [](int x, int y) { return height_pixel(landscape_test_height(x, y)); });
    auto landscape = make("<landscape heightmap='map' size='400' min_height='-100' max_height='510'/>");
    const auto height_at = [](int column, int row) {
        return landscape_test_height(column, row) / 255.0f * 510 - 100;
    };
    struct Case
    {
        float x, y;
        Vector3 expected;
    };
    // y counts from the bottom row: (2, 3) is image row 5 - 3 - 1 = 1.
    const float h21 = height_at(2, 1), h31 = height_at(3, 1), h20 = height_at(2, 0), h30 = height_at(3, 0);
    const Case cases[] = {
        {2, 3, {0, 100, h21}},
        {0, 0, {-200, -200, height_at(0, 4)}},
        {4, 4, {200, 200, height_at(4, 0)}},
        // Inside a cell: below the diagonal (fx > fy), then above it.
        {2.5f, 3.25f, {50, 125, (1 - 0.5f) * (h21 - h31) + 0.25f * (h30 - h31) + h31}},
        {2.25f, 3.5f, {25, 150, (1 - 0.5f) * (h21 - h20) + 0.25f * (h30 - h20) + h20}},
        // Off the map: the nearest edge's heights.
        {-3, 9, {-200, 200, height_at(0, 0)}},
        {NAN, 1e30f, {-200, 200, height_at(0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        const Vector3 p = landscape->pixel_to_world(c.x, c.y);
        EXPECT_NEAR(p.x, c.expected.x, 1e-3f);
        EXPECT_NEAR(p.y, c.expected.y, 1e-3f);
        EXPECT_NEAR(p.z, c.expected.z, 1e-3f);
    }
    const tvx::Vector2 back = landscape->world_to_pixel({50, 125, 0});
    EXPECT_FLOAT_EQ(back.x, 2.5f);
    EXPECT_FLOAT_EQ(back.y, 3.25f);
    // The sampler the physics reads: the map's own bytes.
    tvx::LandscapeSampler sampler;
    landscape->register_sampler(sampler, tvx::LandscapeInterface::follow_height_map);
    EXPECT_EQ(sampler.heights, landscape->manager().heightmap_image()->pixels.data());
    EXPECT_EQ(sampler.element_size, 4);
    EXPECT_EQ(sampler.samples_per_row, 5);
    EXPECT_EQ(sampler.height_offset, -100.0f);
    EXPECT_EQ(sampler.height_scale, 510.0f);
    landscape->unregister_sampler(sampler);
}

TEST_F(LandscapeDraw, AFlatMapIsLevelEverywhere)
{
    write_map("flat", 4, 4, [](int, int) { return height_pixel(90); });
    auto landscape = make("<landscape heightmap='flat' patch_resolution='2'/>");
    for (float x : {0.0f, 1.5f, 2.9f, 3.0f})
        for (float y : {0.0f, 0.2f, 3.0f}) {
            const Vector3 n = landscape->normal_at(x, y);
            EXPECT_FLOAT_EQ(n.z, 1.0f);
            EXPECT_FLOAT_EQ(n.x, 0.0f);
        }
}

TEST_F(LandscapeDraw, WithoutLodEveryPatchDrawsTheFinestList)
{
    write_map("map", 17, 17, [](int x, int y) { return height_pixel(landscape_test_height(x, y)); });
    auto landscape = make("<landscape heightmap='map' patch_resolution='4'/>");
    look_along_x(-1e6f);
    for (const auto& d : draw(*landscape))
        EXPECT_EQ(d.index_producer, &landscape->index_list(0, 0));
}

// A camera standing on the map's middle at x = 0 draws the patches in
// front of it only: looking along +x, the three columns from x = 0 on
// (those behind, and the one that ends at its eye, stay out); looking
// along -x the other way round. Without a view volume every patch draws.
TEST_F(LandscapeDraw, OnlyPatchesInsideTheCamerasViewVolumeDraw)
{
    write_map("map", 33, 33, [](int x, int y) { return height_pixel(landscape_test_height(x, y)); });
    auto landscape = make("<landscape heightmap='map' size='3200' patch_resolution='8' max_height='100'/>");
    ASSERT_EQ(landscape->patches_x(), 5);
    const auto drawn_columns = [&](float towards) {
        camera.set_local_position({0, 0, 300});
        camera.look_at({towards, 0, 300}, {0, 0, 1});
        camera.fov = 1.2f;
        camera.far_range = 1e5f;
        camera.update_tree();
        std::set<int> columns;
        std::size_t count = 0;
        for (const auto& d : draw(*landscape)) {
            for (const auto& patch : landscape->patches())
                if (&patch->atom == d.atom)
                    columns.insert(patch->column);
            ++count;
        }
        return std::make_pair(columns, count);
    };
    const auto [ahead, ahead_count] = drawn_columns(1000.0f);
    EXPECT_EQ(ahead, (std::set<int>{2, 3, 4}));
    EXPECT_LT(ahead_count, landscape->patches().size());
    const auto [behind, behind_count] = drawn_columns(-1000.0f);
    EXPECT_EQ(behind, (std::set<int>{0, 1}));
    // A camera that never updated has no view volume.
    tvx::Camera fresh;
    settings.camera = &fresh;
    EXPECT_EQ(draw(*landscape).size(), landscape->patches().size());
}

// Levels by distance from a camera looking along +x: near patches fine,
// far ones coarse; neighbours end at most one level apart, and the finer
// of two stitches the side they share.
TEST_F(LandscapeDraw, LevelsFollowTheDistanceAndStitchTheirSeams)
{
    write_map("map", 33, 9,
              [](int x, int y) { return height_pixel(std::uint8_t(((x * 37 + y * 11) % 7) * 30)); });
    auto landscape = make("<landscape heightmap='map' size='3200 800' patch_resolution='8' max_height='255' "
                          "lod='true' lod_threshold='1'/>");
    ASSERT_EQ(landscape->patches_x(), 5);
    ASSERT_EQ(landscape->levels(), 3);
    // The camera over the first patch's centre.
    look_along_x(-1280.0f);
    draw(*landscape);
    std::vector<int> levels;
    for (int column = 0; column < landscape->patches_x(); ++column)
        levels.push_back(landscape->patch(column, 0)->level());
    EXPECT_EQ(levels.front(), 0);
    EXPECT_GT(levels.back(), 0);
    for (int row = 0; row < landscape->patches_y(); ++row)
        for (int column = 0; column < landscape->patches_x(); ++column) {
            const Landscape::Patch& patch = *landscape->patch(column, row);
            for (int side = 0; side < 4; ++side) {
                const Landscape::Patch* other = patch.neighbours[std::size_t(side)];
                if (other == nullptr)
                    continue;
                EXPECT_LE(std::abs(other->level() - patch.level()), 1);
                EXPECT_EQ((patch.variant() >> side) & 1, other->level() > patch.level() ? 1 : 0);
            }
            EXPECT_EQ(patch.atom.index_producer, &landscape->index_list(patch.level(), patch.variant()));
        }
    // Far away, everything is coarse; behind the camera, everything is fine.
    look_along_x(-1e7f);
    draw(*landscape);
    EXPECT_EQ(landscape->patch(0, 0)->level(), 2);
    look_along_x(1e7f);
    draw(*landscape);
    EXPECT_EQ(landscape->patch(4, 0)->level(), 0);
}

// A threshold below 0 is read as it is: no distance in front of the camera
// is small enough for a finer level, so every patch there is coarsest.
TEST_F(LandscapeDraw, ANegativeThresholdLoadsAndDrawsThePatchesInFrontCoarsest)
{
    write_map("map", 33, 9,
              [](int x, int y) { return height_pixel(std::uint8_t(((x * 37 + y * 11) % 7) * 30)); });
    for (const char* threshold : {"-1", "-0.5"}) {
        SCOPED_TRACE(threshold);
        auto landscape = make(std::string("<landscape heightmap='map' size='3200 800' patch_resolution='8' "
                                          "max_height='255' lod='true' lod_threshold='") +
                              threshold + "'/>");
        ASSERT_EQ(landscape->levels(), 3);
        look_along_x(-1e7f);
        draw(*landscape);
        for (const auto& patch : landscape->patches())
            EXPECT_EQ(patch->level(), 2);
    }
    // A threshold of 0 still loads and draws as before.
    auto zero = make("<landscape heightmap='map' size='3200 800' patch_resolution='8' max_height='255' "
                     "lod='true' lod_threshold='0'/>");
    look_along_x(-1e7f);
    draw(*zero);
    EXPECT_EQ(zero->patch(0, 0)->level(), 2);
}

TEST_F(LandscapeDraw, CratersStampTheMapsAndRefreshOnlyThePatchesUnderThem)
{
    write_map("map", 17, 17, [](int x, int) { return height_pixel(100, x == 16 ? 80 : 0); });
    write_map("tint", 17, 17, [](int, int) { return 0xff808080u; });
    // A 3 x 3 pit: 0 lowers by the depth, 127 leaves the height, 255 raises it.
    write_map("pit", 3, 3, [](int x, int y) {
        return x == 1 && y == 1 ? 0x11000000u : x == 0 ? 0x220000ffu : 0x3300007fu;
    });
    write_map("pit_colour", 3, 3, [](int x, int) { return x == 2 ? 0x00ffffffu : 0xff204060u; });
    auto landscape =
        make("<landscape heightmap='map' colormap='tint' size='1600' max_height='255' "
             "patch_resolution='4'><static_maps><map file='pit'/><map file='pit_colour'/></static_maps>"
             "<effects><crate name='boom' heightmap='pit' colormap='pit_colour'/></effects></landscape>");
    draw(*landscape);
    std::vector<std::uint32_t> versions;
    for (const auto& patch : landscape->patches())
        versions.push_back(patch->unique_geometry.version);
    const auto pixel = [&](int x, int y) {
        return landscape->manager().heightmap_image()->pixels.data() + (y * 17 + x) * 4;
    };
    const auto colour = [&](int x, int y) {
        return landscape->manager().colormap_image()->pixels.data() + (y * 17 + x) * 4;
    };
    EXPECT_FALSE(landscape->play_landscape_effect(idstring("fizz"), {0, 0, 0}, 50));
    // World (0, 0) is pixel (8, 8); depth 50 of a range of 255 is 50 bytes.
    ASSERT_TRUE(landscape->play_landscape_effect(idstring("boom"), {0, 0, 0}, 50));
    EXPECT_EQ(pixel(8, 8)[0], 100 - 50);
    EXPECT_EQ(pixel(8, 8)[3], 0x11);
    EXPECT_EQ(pixel(7, 7)[0], 100 + (128 * 50 >> 7));
    EXPECT_EQ(pixel(9, 7)[0], 100);
    EXPECT_EQ(pixel(9, 7)[2], 0);
    EXPECT_EQ(pixel(10, 8)[0], 100);
    EXPECT_EQ(colour(8, 8)[0], (0x80 * 0 + 0x60 * 255) >> 8);
    EXPECT_EQ(colour(8, 8)[3], 0);
    // Opacity 0 scales the colour by 255 / 256.
    EXPECT_EQ(colour(9, 8)[0], (0x80 * 255) >> 8);
    EXPECT_EQ(colour(10, 8)[0], 0x80);
    // Pixels 7..9 (up to 10): patches floor(7 / 4) to ceil(10 / 4) each way.
    for (int row = 0; row < 5; ++row)
        for (int column = 0; column < 5; ++column) {
            const bool under = column >= 1 && column <= 3 && row >= 1 && row <= 3;
            EXPECT_EQ(landscape->patch(column, row)->unique_geometry.version !=
                          versions[std::size_t(row * 5 + column)],
                      under)
                << column << ", " << row;
        }
    // The device fetches the changed geometry at the next draw.
    draw(*landscape);
    const auto* buffer = device.geometry_buffer(&landscape->patch(2, 2)->unique_geometry);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->bytes[0], 100 - 50);

    // At the map's right edge: the dig floor (80) holds, a raise never
    // wraps past 255, and what lies beyond the map is left alone.
    for (int k = 0; k < 4; ++k)
        landscape->play_landscape_effect(idstring("boom"), {800, 0, 0}, 50);
    EXPECT_EQ(pixel(16, 8)[0], 80);
    EXPECT_EQ(pixel(15, 7)[0], 255);
    // Wholly off the map, or at no place at all: nothing changes.
    const std::vector<std::uint8_t> before = landscape->manager().heightmap_image()->pixels;
    EXPECT_TRUE(landscape->play_landscape_effect(idstring("boom"), {5000, 0, 0}, 50));
    EXPECT_TRUE(landscape->play_landscape_effect(idstring("boom"), {NAN, 0, 0}, 50));
    EXPECT_TRUE(landscape->play_landscape_effect(idstring("boom"), {0, 0, 0}, INFINITY));
    EXPECT_EQ(landscape->manager().heightmap_image()->pixels, before);
}

TEST_F(LandscapeDraw, AStampClippedAtTheMapsTopSkipsItsFirstRows)
{
    write_map("map", 20, 12, [](int, int) { return height_pixel(100); });
    write_map("block", 9, 9,
              [](int x, int y) { return 0xff000000u | std::uint32_t(127 + y * 10 + (x == 0)); });
    auto landscape =
        make("<landscape heightmap='map' max_height='255' patch_resolution='4'>"
             "<static_maps><map file='block'/></static_maps>"
             "<effects><crate name='block' heightmap='block' colormap='block'/></effects></landscape>");
    // Image point (10.7, 3.2): columns 6..14, rows -1..7 clipped to 0..7.
    tvx::CrateEffect effect{idstring("block"), idstring("block")};
    landscape->apply_crater(effect, 10.7f, 3.2f, 128);
    const auto pixel = [&](int x, int y) {
        return landscape->manager().heightmap_image()->pixels.data() + (y * 20 + x) * 4;
    };
    EXPECT_EQ(pixel(5, 0)[0], 100);
    EXPECT_EQ(pixel(6, 0)[0], 100 + ((10 + 1) * 128 >> 7)); // stamp row 1, column 0
    EXPECT_EQ(pixel(7, 0)[0], 100 + (10 * 128 >> 7));
    EXPECT_EQ(pixel(7, 7)[0], 100 + (80 * 128 >> 7));
    EXPECT_EQ(pixel(7, 8)[0], 100);
    EXPECT_EQ(pixel(15, 3)[0], 100);
}

TEST_F(LandscapeDraw, ReloadingTheMapsUndoesCratersOfSharedMaps)
{
    write_map("map", 9, 9, [](int, int) { return height_pixel(100); });
    write_map("pit", 1, 1, [](int, int) { return 0xff000000u; });
    const char* description =
        "<landscape heightmap='map' max_height='255' patch_resolution='4' %s>"
        "<static_maps><map file='pit'/></static_maps>"
        "<effects><crate name='pit' heightmap='pit' colormap='pit'/></effects></landscape>";
    for (const bool unique : {false, true}) {
        SCOPED_TRACE(unique ? "unique data" : "shared data");
        char xml[512];
        std::snprintf(xml, sizeof xml, description, unique ? "unique_data='true'" : "");
        auto landscape = make(xml);
        auto other = std::make_unique<Landscape>(*parameters, tvx::Matrix4::identity());
        tvx::LandscapeSampler sampler;
        landscape->register_sampler(sampler, tvx::LandscapeInterface::follow_height_map);
        landscape->play_landscape_effect(idstring("pit"), {0, 0, 0}, 50);
        const auto height = [](const Landscape& l) {
            return l.manager().heightmap_image()->pixels[(4 * 9 + 4) * 4];
        };
        EXPECT_EQ(height(*landscape), 50);
        EXPECT_EQ(height(*other), unique ? 100 : 50);
        const std::uint32_t version = landscape->patch(0, 0)->unique_geometry.version;
        landscape->manager().reload_dynamic_maps();
        EXPECT_EQ(height(*landscape), unique ? 50 : 100);
        EXPECT_NE(landscape->patch(0, 0)->unique_geometry.version, version);
        EXPECT_EQ(sampler.heights, landscape->manager().heightmap_image()->pixels.data());
        EXPECT_EQ(sampler.heights[(4 * 9 + 4) * 4], height(*landscape));
        landscape->unregister_sampler(sampler);
    }
}

TEST_F(LandscapeDraw, AReloadThatLosesTheMapKeepsItsPixels)
{
    write_map("map", 9, 9, [](int, int) { return height_pixel(100); });
    auto landscape = make("<landscape heightmap='map' patch_resolution='4'/>");
    const std::uint8_t* pixels = landscape->manager().heightmap_image()->pixels.data();
    // The file now holds a map of another size, then no map at all.
    write_map("map", 3, 3, [](int, int) { return height_pixel(7); });
    landscape->manager().reload_dynamic_maps();
    EXPECT_EQ(landscape->manager().heightmap_image()->pixels.data(), pixels);
    EXPECT_EQ(pixels[0], 100);
    std::ofstream(root / "map.tga", std::ios::binary | std::ios::trunc) << "cut";
    landscape->manager().reload_dynamic_maps();
    EXPECT_EQ(pixels[0], 100);
}

TEST_F(LandscapeDraw, PatchesAnswerTheLightsCulledForTheLandscape)
{
    write_map("map", 5, 5, [](int x, int y) { return height_pixel(landscape_test_height(x, y), 0); });
    auto landscape = make("<landscape heightmap='map' size='400 400' patch_resolution='4'/>");
    Landscape::Patch& patch = *landscape->patch(0, 0);
    tvx::LightSP* light = static_cast<tvx::ShaderParameterSource&>(patch).light();
    ASSERT_NE(light, nullptr);
    EXPECT_TRUE(light->lights().empty());
    const float* colour = light->diffuse_color();
    EXPECT_EQ(std::vector<float>(colour, colour + 4), (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(light->selected_light(0, false), nullptr) << "no selection before culling";

    tvx::Light sun;
    tvx::Light lamp;
    tvx::LightSelection selection;
    selection.lights[0] = &sun;
    selection.light_count = 1;
    selection.second_lights[0] = &lamp;
    selection.second_light_count = 1;
    landscape->set_render_word(reinterpret_cast<std::uintptr_t>(&selection));
    const struct
    {
        std::uint32_t index;
        bool second;
        const tvx::Light* expected;
    } cases[] = {{0, false, &sun}, {1, false, nullptr}, {0, true, &lamp}, {1, true, nullptr}};
    for (const auto& c : cases)
        EXPECT_EQ(light->selected_light(c.index, c.second), c.expected) << c.index << " " << c.second;
    landscape->set_render_word(0);
}

} // namespace
