// Patch placement on the OpenGL device (Mesa's software renderer) with the
// demo's render data: a model's triangles drawn in lightmap space with the
// template "find_patch_locations" give one patch per texel whose centre
// they cover, at the surface point (moved 2 units along the unit normal)
// that the texel's lightmap coordinates name.
//
// On a grid of 8 x 8 the centre of texel (i, j) lies at lightmap
// coordinates u = (i + 0.5) / 8 and v = (j + 0.5) / 8 - 1 (v is stored
// negated; row 0 is the top row). The fixtures' surfaces are linear in
// (u, v), so each patch's position follows from its texel by hand.

#include "d3d9/support/gl_pixel_rig.h"
#include "lightmaps/radiosity_generator.h"
#include "lightmaps/support/radiosity_render_data.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/geometry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using tvx::lightmaps::RadiosityGenerator;
using tvx::script::idstring;

namespace {

constexpr std::int32_t placement_set = 3;

// A model of the triangles, its lightmap coordinates (u, v per vertex) in
// the texture-coordinate set `set` (0: the builder's own texture
// coordinates), every vertex's normal `normal` (the model's data keeps
// them: the mesh view reads its geometry as stored).
tvx::BuiltModel placement_model(const char* name, std::vector<tvx::Vector3> positions,
                                const std::vector<float>& uv, std::vector<std::uint16_t> indices,
                                const tvx::Vector3& normal, std::int32_t set = placement_set)
{
    tvx::ModelDescription d;
    d.name = name;
    const auto vertices = std::uint32_t(positions.size());
    const auto triangles = std::uint32_t(indices.size() / 3);
    d.positions = std::move(positions);
    d.indices = std::move(indices);
    d.materials = {"stone"};
    d.parts = {{0, triangles, 0, vertices, 0}};
    if (set == 0)
        d.texcoords = uv;
    tvx::BuiltModel built = tvx::build_model(d);
    tvx::ChannelList channels = built.geometry->channels;
    if (set != 0)
        channels.push_back({2, tvx::vertex_channel::texcoord0 + std::uint32_t(set)});
    channels.push_back({3, tvx::vertex_channel::normal});
    built.geometry->reformat(vertices, channels);
    if (set != 0)
        std::memcpy(built.geometry->block(channels.size() - 2), uv.data(), uv.size() * sizeof(float));
    for (std::uint32_t v = 0; v < vertices; ++v)
        std::memcpy(built.geometry->block(channels.size() - 1) + 12 * v, &normal, 12);
    built.model->name = idstring(name);
    return built;
}

struct ExpectedPatch
{
    int x, y;
    tvx::Vector3 position;
};

void expect_patches(const std::vector<RadiosityGenerator::Patch>& patches,
                    const std::vector<ExpectedPatch>& expected, const tvx::Vector3& normal)
{
    ASSERT_EQ(patches.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const RadiosityGenerator::Patch& patch = patches[k];
        const ExpectedPatch& want = expected[k];
        SCOPED_TRACE("texel " + std::to_string(want.x) + ", " + std::to_string(want.y));
        EXPECT_EQ(patch.texel_x, float(want.x));
        EXPECT_EQ(patch.texel_y, float(want.y));
        EXPECT_NEAR(patch.position.x, want.position.x, 1e-3f);
        EXPECT_NEAR(patch.position.y, want.position.y, 1e-3f);
        EXPECT_NEAR(patch.position.z, want.position.z, 1e-3f);
        EXPECT_NEAR(patch.normal.x, normal.x, 1e-5f);
        EXPECT_NEAR(patch.normal.y, normal.y, 1e-5f);
        EXPECT_NEAR(patch.normal.z, normal.z, 1e-5f);
        EXPECT_EQ(patch.weight, 1.0f);
    }
}

class PatchPlacementGpu : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!rig.open_device())
            GTEST_SKIP() << "no OpenGL 3.3 context";
        if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
            GTEST_SKIP() << "another virtual file system is alive";
        rig.device.build_render_passes();
        ASSERT_TRUE(data.load(rig.system, rig.device)) << "the demo's radiosity render data";
        ASSERT_NE(rig.system.find_template(idstring("find_patch_locations")), nullptr);
    }

    RadiosityGenerator::ModelRequest request(tvx::Model* model, bool place_patches,
                                             std::int32_t set = placement_set)
    {
        RadiosityGenerator::ModelRequest made;
        made.model = model;
        made.coordinate_set = set;
        made.width = made.height = 8;
        made.place_patches = place_patches;
        return made;
    }

    // The quad of the test below with its lightmap coordinates in `set`.
    void place_quad(std::int32_t set)
    {
        SCOPED_TRACE("set " + std::to_string(set));
        tvx::BuiltModel quad = placement_model(
            "placement_quad", {{101, 200, 30}, {108, 200, 30}, {108, 207, 30}, {101, 207, 30}},
            {0.125f, 0.0f, 1.0f, 0.0f, 1.0f, -0.875f, 0.125f, -0.875f}, {0, 1, 2, 0, 2, 3}, {0, 0, 1}, set);
        RadiosityGenerator generator(&rig.device);
        ASSERT_NE(generator.add_model(request(quad.model, true, set)), nullptr);
        std::vector<ExpectedPatch> expected;
        for (int y = 1; y < 8; ++y)
            for (int x = 1; x < 8; ++x)
                expected.push_back({x, y, {100.5f + float(x), 207.5f - float(y), 32.0f}});
        expect_patches(generator.patches, expected, {0, 0, 1});
        RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
        for (const RadiosityGenerator::Patch& patch : generator.patches)
            EXPECT_EQ(patch.baked_model, &baked);
        EXPECT_EQ(baked.patch_image, baked.energy_image);
        EXPECT_NE(baked.mesh_view, nullptr);
        EXPECT_EQ(baked.index_count, 6u);

        // Placed again, the model's patches replace the list.
        generator.patches.clear();
        ASSERT_TRUE(generator.setup_model(0, false));
        expect_patches(generator.patches, expected, {0, 0, 1});
    }

    d3d9_test::GlPixelRig rig;
    RadiosityRenderData data;
};

// A quad over u from 0.125 to 1 and v from -0.875 to 0 at z = 30, facing
// up: texels 1 to 7 of rows 1 to 7 are covered (the centres of column 0 and
// row 0 lie outside it), and texel (i, j) lies at (100.5 + i, 207.5 - j,
// 30). (A coordinate of 0 would be clamped to the lightmap's edge once
// shifted by the half texel.) The same whichever set holds the coordinates,
// the builder's own set 0 included.
TEST_F(PatchPlacementGpu, QuadAddedWithPatchPlacementGetsOnePatchPerCoveredTexel)
{
    for (const std::int32_t set : {placement_set, 0})
        place_quad(set);
}

// A right triangle (u from 0.125 to 0.9375 along its top edge, v down to
// -0.875 on its left edge) standing upright in a model moved to (10, 20,
// 30), facing -y: texel (i, j) with i and j at least 1 is covered where its
// centre lies left of the hypotenuse, 14 i - 13 j <= 0.5 (no centre lies
// on it), and lies at (10.5 + i, 20, 37.5 - j).
TEST_F(PatchPlacementGpu, TriangleSetUpGetsThePatchesOfTheTexelsItCovers)
{
    tvx::BuiltModel triangle =
        placement_model("placement_triangle", {{1, 0, 0}, {7.5f, 0, 0}, {1, 0, 7}},
                        {0.125f, 0.0f, 0.9375f, 0.0f, 0.125f, -0.875f}, {0, 1, 2}, {0, -3, 0});
    triangle.model->set_local_position({10, 20, 30});
    RadiosityGenerator generator(&rig.device);
    ASSERT_NE(generator.add_model(request(triangle.model, false)), nullptr);
    EXPECT_TRUE(generator.patches.empty());
    ASSERT_TRUE(generator.setup_model(0, false));
    std::vector<ExpectedPatch> expected;
    for (int y = 1; y < 8; ++y)
        for (int x = 1; x < 8; ++x)
            if (14 * x - 13 * y <= 0)
                expected.push_back({x, y, {10.5f + float(x), 18.0f, 37.5f - float(y)}});
    ASSERT_EQ(expected.size(), 21u);
    expect_patches(generator.patches, expected, {0, -1, 0});

    // Super-sampled, the grid doubles: a patch image of 16 x 16 texels whose
    // centres (x + 0.5) / 16 and (y + 0.5) / 16 - 1 lie in the triangle for
    // x and y from 2 with 14 x - 13 y <= 1.5.
    generator.set_super_sample_mode(true);
    ASSERT_TRUE(generator.setup_model(0, true));
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    ASSERT_NE(baked.patch_image, baked.energy_image);
    EXPECT_EQ(baked.patch_image->width, 16u);
    EXPECT_EQ(baked.patch_image->height, 16u);
    std::size_t doubled = 0;
    for (int y = 2; y < 16; ++y)
        for (int x = 2; x < 16; ++x)
            if (14 * x - 13 * y <= 1)
                ++doubled;
    EXPECT_EQ(generator.patches.size(), doubled);
}

// A sliver a quarter texel wide covers no texel centre: pass 0 draws
// nothing, and the widening passes stretch it about its centroid to one,
// two and three texels, the last of which covers columns 3 to 5 within
// the rows of its centres' v range (rows 1 to 5).
TEST_F(PatchPlacementGpu, SliverNarrowerThanATexelIsWidenedToGetPatches)
{
    tvx::BuiltModel sliver =
        placement_model("placement_sliver", {{50, 0, 0}, {50.25f, 0, 0}, {50, 5, 0}},
                        {0.5f, -0.25f, 0.53125f, -0.25f, 0.5f, -0.875f}, {0, 1, 2}, {0, 0, 1});
    RadiosityGenerator generator(&rig.device);
    ASSERT_NE(generator.add_model(request(sliver.model, true)), nullptr);
    ASSERT_FALSE(generator.patches.empty());
    std::set<float> columns;
    for (const RadiosityGenerator::Patch& patch : generator.patches) {
        columns.insert(patch.texel_x);
        SCOPED_TRACE(std::to_string(patch.texel_x) + ", " + std::to_string(patch.texel_y));
        EXPECT_GE(patch.texel_x, 3.0f);
        EXPECT_LE(patch.texel_x, 5.0f);
        EXPECT_GE(patch.texel_y, 1.0f);
        EXPECT_LE(patch.texel_y, 5.0f);
        EXPECT_NEAR(patch.normal.z, 1.0f, 1e-5f);
    }
    EXPECT_EQ(columns, (std::set<float>{3.0f, 4.0f, 5.0f}));
}

// A floor mapped over the whole lightmap, u from 0 to 1 and v from 0 to -1,
// on a grid of 16 x 16: its far edge (v = -1, beyond the lightmap once
// shifted by the half texel) stays on the last row instead of wrapping
// round to the first, so every texel of the grid gets its patch, each
// once. Texel (i, j) lies within the floor's unit square at (i, j) (row 0
// is v near -1; the edges, clamped after the half-texel shift, squeeze the
// outermost texels' positions towards the floor's edge).
TEST_F(PatchPlacementGpu, FloorMappedOverTheWholeLightmapGetsEveryTexel)
{
    tvx::BuiltModel floor = placement_model("placement_full_floor", {{0, 0, 5}, {16, 0, 5}, {16, 16, 5}, {0, 16, 5}},
                                            {0.0f, -1.0f, 1.0f, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f}, {0, 1, 2, 0, 2, 3},
                                            {0, 0, 1});
    RadiosityGenerator generator(&rig.device);
    RadiosityGenerator::ModelRequest made = request(floor.model, true);
    made.width = made.height = 16;
    ASSERT_NE(generator.add_model(made), nullptr);
    ASSERT_EQ(generator.patches.size(), 256u);
    std::set<std::pair<float, float>> texels;
    for (const RadiosityGenerator::Patch& patch : generator.patches) {
        texels.insert({patch.texel_x, patch.texel_y});
        SCOPED_TRACE(std::to_string(patch.texel_x) + ", " + std::to_string(patch.texel_y));
        EXPECT_GE(patch.position.x, patch.texel_x - 1e-3f);
        EXPECT_LE(patch.position.x, patch.texel_x + 1.001f);
        EXPECT_GE(patch.position.y, patch.texel_y - 1e-3f);
        EXPECT_LE(patch.position.y, patch.texel_y + 1.001f);
        EXPECT_NEAR(patch.position.z, 7.0f, 1e-3f);
    }
    EXPECT_EQ(texels.size(), 256u);
}

// Placement refuses a model without the lightmap coordinate set it names,
// and the model with it.
TEST_F(PatchPlacementGpu, ModelWithoutItsLightmapCoordinatesIsRefused)
{
    tvx::BuiltModel quad = placement_model("placement_no_set", {{1, 1, 0}, {2, 1, 0}, {2, 2, 0}},
                                           {0.0f, 0.0f, 1.0f, 0.0f, 1.0f, -0.875f}, {0, 1, 2}, {0, 0, 1});
    RadiosityGenerator generator(&rig.device);
    RadiosityGenerator::ModelRequest made = request(quad.model, true);
    made.coordinate_set = 1;
    EXPECT_EQ(generator.add_model(made), nullptr);
    EXPECT_EQ(generator.num_models(), 0);
    EXPECT_TRUE(generator.patches.empty());
}

} // namespace
