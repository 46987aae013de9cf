// Decal shape lists over a model: the shapes that add_mesh builds from all
// or named atoms (their collision trees through the tree cache), the
// triangles a world box finds on a moved object, and the nearest ray hit
// over several shapes.

#include "d3d9/support/test_producers.h"
#include "physics/mopp_cache.h"
#include "render/material.h"
#include "render/model.h"
#include "render_setup/decal_shape_list.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;
using tvx::decal_producer::Triangle;
using tvx::script::idstring;

struct ShapeListSink : tvx::Collector<Triangle>
{
    void take(const Triangle& triangle) override { kept.push_back(triangle); }
    std::vector<Triangle> kept;
};

// A model named "crate" with two parts of one vertex list: "floor", a
// square of side 2 round the origin at z = 0, and "wall", a square of side
// 2 in the plane x = 5 (two triangles each).
class DecalShapeListModel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        model.name = idstring("crate");
        floor_material.name = idstring("floor");
        wall_material.name = idstring("wall");
        add_atom(floor_material, 0);
        add_atom(wall_material, 6);
    }
    void add_atom(tvx::Material& material, std::uint32_t first_index)
    {
        tvx::RenderAtom atom;
        atom.geometry = {&vertices};
        atom.index_producer = &indices;
        atom.primitive_kind = 3;
        atom.primitive_count = 2;
        atom.first_index = first_index;
        atom.vertex_count = 8;
        model.atoms.push_back(atom);
        auto parameters = std::make_unique<tvx::Model::ShaderParameters>(&model);
        parameters->material = &material;
        model.parameters.push_back(std::move(parameters));
    }

    d3d9_test::ColouredVertices vertices{
        {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0, 5, -1, -1, 5, 1, -1, 5, 1, 1, 5, -1, 1}, 0xFFFFFFFF};
    d3d9_test::TestIndices indices{{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}};
    tvx::Material floor_material;
    tvx::Material wall_material;
    tvx::Model model;
};

TEST_F(DecalShapeListModel, AddMeshBuildsOneShapeOverTheNamedParts)
{
    struct Case
    {
        const char* what;
        std::vector<idstring> names;
        bool added;
        const char* name;
        std::size_t triangles;
    };
    const Case cases[] = {
        {"no names: every part", {}, true, "crate", 4},
        {"the floor", {idstring("floor")}, true, "crate.floor", 2},
        {"both in order", {idstring("wall"), idstring("floor")}, true, "crate.wall.floor", 4},
        {"a name the model lacks", {idstring("floor"), idstring("roof")}, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvx::DecalShapeList list;
        EXPECT_EQ(list.add_mesh("meshes/crate", model, c.names), c.added);
        ASSERT_EQ(list.entries().size(), c.added ? 1u : 0u);
        if (!c.added)
            continue;
        EXPECT_EQ(list.entries()[0].name, c.name);
        EXPECT_EQ(list.entries()[0].shape->triangles().size(), c.triangles);
    }
}

TEST_F(DecalShapeListModel, AtomTrianglesComeOnlyFromTheVerticesAndIndicesTheProducersHave)
{
    // The floor's two triangles, then a triangle naming vertex 9 of the
    // eight, then the wall's first triangle.
    d3d9_test::TestIndices stray{{0, 1, 2, 0, 2, 3, 4, 5, 9, 4, 5, 6}};
    struct Case
    {
        const char* what;
        std::uint32_t kind;
        tvx::IndexProducer* index_producer;
        std::uint32_t first_index;
        std::uint32_t primitive_count;
        std::size_t triangles;
    };
    const Case cases[] = {
        {"every triangle", 3, &indices, 0, 4, 4},
        {"more triangles than indices: the whole ones", 3, &indices, 6, 5, 2},
        {"starting past the indices", 3, &indices, 12, 1, 0},
        {"an index past the vertices: that triangle left out", 3, &stray, 0, 4, 3},
        {"a strip", 4, &indices, 0, 2, 0},
        {"no indices", 3, nullptr, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvx::RenderAtom atom = model.atoms[0];
        atom.primitive_kind = c.kind;
        atom.index_producer = c.index_producer;
        atom.first_index = c.first_index;
        atom.primitive_count = c.primitive_count;
        std::vector<Triangle> out;
        tvx::DecalSurfaceShape::append_atom_triangles(atom, out);
        ASSERT_EQ(out.size(), c.triangles);
        // Every corner is one of the model's vertices.
        for (const Triangle& t : out)
            for (const Vector3& p : t.points)
                EXPECT_TRUE(std::fabs(p.x) == 1.0f || p.x == 5.0f) << p.x;
    }
}

TEST_F(DecalShapeListModel, BoxesFindLocalTrianglesOfAMovedObject)
{
    tvx::DecalShapeList list;
    ASSERT_TRUE(list.add_mesh("meshes/crate", model, {idstring("floor")}));
    ASSERT_TRUE(list.add_mesh("meshes/crate", model, {idstring("wall")}));
    tvx::Object3D object;
    object.world = tvx::Matrix4::identity();
    object.world.set_translation({100, 0, 0});
    struct Case
    {
        const char* what;
        Vector3 minimum, maximum;
        std::size_t found;
    };
    const Case cases[] = {
        {"round the floor", {99.5f, -0.5f, -0.5f}, {100.5f, 0.5f, 0.5f}, 2},
        {"round the wall", {104.5f, -0.5f, -0.5f}, {105.5f, 0.5f, 0.5f}, 2},
        {"both", {98, -2, -2}, {106, 2, 2}, 4},
        {"past the floor along x only", {101.5f, -0.5f, -0.5f}, {102, 0.5f, 0.5f}, 0},
        {"above both along z only", {98, -2, 1.5f}, {106, 2, 3}, 0},
        {"where the object was", {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShapeListSink sink;
        list.produce_triangles(c.minimum, c.maximum, sink, object);
        EXPECT_EQ(sink.kept.size(), c.found);
        // Positions stay in the object's own frame.
        for (const Triangle& t : sink.kept)
            for (const Vector3& p : t.points)
                EXPECT_TRUE(p.x == 5.0f || (p.x >= -1.0f && p.x <= 1.0f)) << p.x;
    }
    list.clear();
    EXPECT_TRUE(list.empty());
    ShapeListSink none;
    list.produce_triangles({98, -2, -2}, {106, 2, 2}, none, object);
    EXPECT_TRUE(none.kept.empty());
}

TEST_F(DecalShapeListModel, RaycastAnswersTheNearestHitOfAllShapes)
{
    tvx::DecalShapeList list;
    ASSERT_TRUE(list.add_mesh("meshes/crate", model, {idstring("floor")}));
    // A second floor 6 units higher (a shape of its own).
    const Vector3 a{-1, -1, 6}, b{1, -1, 6}, c{1, 1, 6}, d{-1, 1, 6};
    list.add_shape("crate.upper",
                   std::make_shared<tvx::DecalSurfaceShape>(std::vector<Triangle>{{{a, b, c}}, {{a, c, d}}}));
    tvx::Object3D object;
    object.world = tvx::Matrix4::identity();
    object.world.set_translation({0, 0, 10});
    struct Case
    {
        const char* what;
        Vector3 from, to;
        float fraction;
    };
    const Case cases[] = {
        // Down from z = 20 to 5: the upper floor (world z 16) at 4/15, the
        // lower one (world z 10) at 10/15.
        {"two shapes hit: the nearer", {0.5f, 0.5f, 20}, {0.5f, 0.5f, 5}, 4.0f / 15.0f},
        {"only the lower shape in reach", {0.5f, 0.5f, 15}, {0.5f, 0.5f, 5}, 0.5f},
        {"beside both", {3, 3, 20}, {3, 3, 0}, 1.0f},
        {"short of both", {0.5f, 0.5f, 30}, {0.5f, 0.5f, 20}, 1.0f},
        {"a point", {0.5f, 0.5f, 16}, {0.5f, 0.5f, 16}, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(list.raycast(c.from, c.to, object), c.fraction, 1e-5f);
    }
    EXPECT_EQ(tvx::DecalShapeList().raycast({0, 0, 1}, {0, 0, -1}, object), 1.0f);
}

TEST(DecalSurfaceShapeRays, TheTreeVisitsOnlyBoxesOnTheSegment)
{
    // A floor of 40 x 40 squares: a short ray tries a few triangles only,
    // and the answer matches the test of every triangle.
    std::vector<Triangle> triangles;
    for (int y = -20; y < 20; ++y)
        for (int x = -20; x < 20; ++x) {
            const Vector3 a{float(x), float(y), 0}, b{float(x + 1), float(y), 0},
                c{float(x + 1), float(y + 1), 0}, d{float(x), float(y + 1), 0};
            triangles.push_back({{a, b, c}});
            triangles.push_back({{a, c, d}});
        }
    const tvx::DecalSurfaceShape shape(triangles);
    EXPECT_NEAR(shape.ray_test_local({3.3f, -7.6f, 4}, {3.3f, -7.6f, -4}), 0.5f, 1e-6f);
    EXPECT_LT(shape.last_ray_triangle_tests(), 40u);
    // Slanting across the floor from above to below.
    EXPECT_NEAR(shape.ray_test_local({-15, -15, 1}, {15, 15, -2}), 1.0f / 3.0f, 1e-5f);
    EXPECT_LT(shape.last_ray_triangle_tests(), triangles.size() / 4);
    EXPECT_GT(shape.ray_test_local({-15, -15, 1}, {15, 15, 0.5f}), 1.0f);
}

// The model of DecalShapeListModel with the file it comes from in a
// mounted folder: add_mesh keeps each shape's collision tree in a ".mopp"
// file beside it, named after the shape, and reads it back while current.
class DecalShapeListCache : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(root / "models");
        std::ofstream(root / "models" / "crate.tarvex") << "model";
        tvx::MoppCache::set_write_allowed(true);
    }
    void TearDown() override
    {
        tvx::MoppCache::set_write_allowed(true);
        TempFolderVfsTest::TearDown();
    }
    std::filesystem::file_time_type source_time() const
    {
        return std::filesystem::last_write_time(root / "models" / "crate.tarvex");
    }

    struct Model : DecalShapeListModel
    {
        void TestBody() override {}
        using DecalShapeListModel::model;
        using DecalShapeListModel::SetUp;
    } crate;
};

TEST_F(DecalShapeListCache, ShapesKeepTheirTreesInCacheFilesBesideTheSource)
{
    crate.SetUp();
    namespace fs = std::filesystem;
    const fs::path floor = root / "models" / "crate.crate.floor.mopp";
    const fs::path whole = root / "models" / "crate.crate.mopp";
    tvx::DecalShapeList list;
    ASSERT_TRUE(list.add_mesh("models/crate.tarvex", crate.model, {idstring("floor")}));
    ASSERT_TRUE(list.add_mesh("models/crate.tarvex", crate.model, {}));
    ASSERT_EQ(list.entries().size(), 2u);
    for (const auto& entry : list.entries())
        EXPECT_NE(entry.shape->tree(), nullptr) << entry.name;
    ASSERT_TRUE(fs::exists(floor));
    ASSERT_TRUE(fs::exists(whole));

    // A current file is read, not written again; a stale one is rebuilt and
    // written.
    const auto later = source_time() + std::chrono::hours(1);
    const auto earlier = source_time() - std::chrono::hours(1);
    fs::last_write_time(floor, later);
    fs::last_write_time(whole, earlier);
    tvx::DecalShapeList again;
    ASSERT_TRUE(again.add_mesh("models/crate.tarvex", crate.model, {idstring("floor")}));
    ASSERT_TRUE(again.add_mesh("models/crate.tarvex", crate.model, {}));
    EXPECT_EQ(fs::last_write_time(floor), later);
    EXPECT_NE(fs::last_write_time(whole), earlier);

    // The shapes answer through the trees: boxes find the local triangles
    // of the moved object, rays the nearest hit.
    tvx::Object3D object;
    object.world = tvx::Matrix4::identity();
    object.world.set_translation({100, 0, 0});
    ShapeListSink sink;
    again.entries()[0].shape->query({99.5f, -0.5f, -0.5f}, {100.5f, 0.5f, 0.5f}, object.world, sink);
    EXPECT_EQ(sink.kept.size(), 2u);
    ShapeListSink none;
    again.entries()[0].shape->query({104.5f, -0.5f, -0.5f}, {105.5f, 0.5f, 0.5f}, object.world, none);
    EXPECT_TRUE(none.kept.empty()) << "the wall is not part of the floor's shape";
    EXPECT_NEAR(again.raycast({100.5f, 0.5f, 4}, {100.5f, 0.5f, -4}, object), 0.5f, 1e-5f);
    EXPECT_NEAR(again.raycast({102, 0.5f, 0.5f}, {108, 0.5f, 0.5f}, object), 0.5f, 1e-5f);
    EXPECT_EQ(again.raycast({100.5f, 3, 4}, {100.5f, 3, -4}, object), 1.0f);

    // With writing switched off no file is made.
    tvx::MoppCache::set_write_allowed(false);
    tvx::DecalShapeList unwritten;
    ASSERT_TRUE(unwritten.add_mesh("models/crate.tarvex", crate.model, {idstring("wall")}));
    EXPECT_FALSE(fs::exists(root / "models" / "crate.crate.wall.mopp"));
    EXPECT_NE(unwritten.entries()[0].shape->tree(), nullptr);
}

} // namespace
