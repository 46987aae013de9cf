#include "physics/collision_mesh_db.h"

#include "utility/deferred_release_list.h"
#include "utility/error_with_c_stack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tvx::CollisionMeshDB;
using tvx::CollisionMeshSource;
using tvx::Vector3;

struct SourceData
{
    std::vector<Vector3> positions;
    std::vector<std::uint16_t> indices;

    CollisionMeshSource source(const std::string& name = "crate") const
    {
        CollisionMeshSource s;
        s.name = name;
        s.indices = indices.data();
        s.index_count = static_cast<std::uint32_t>(indices.size());
        s.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
        s.stride = sizeof(Vector3);
        s.vertex_count = static_cast<std::uint32_t>(positions.size());
        return s;
    }
};

class CollisionMeshDBTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        CollisionMeshDB::shape_cache_instance().clear();
        tvx::DeferredReleaseList::release_all();
    }
};

TEST_F(CollisionMeshDBTest, SharedCornersAreWeldedInOrderOfFirstUse)
{
    // Two triangles sharing an edge, as six separate vertex entries.
    const SourceData data{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}},
                          {0, 1, 2, 3, 4, 5}};
    CollisionMeshDB::MeshGeometry* mesh = CollisionMeshDB::MeshGeometry::weld(data.source());
    EXPECT_EQ(mesh->positions().size(), 4u);
    EXPECT_EQ(mesh->indices(), (std::vector<std::uint16_t>{0, 1, 2, 2, 1, 3}));
    const plat::physics::TriangleMeshView view = mesh->view();
    EXPECT_EQ(view.triangle_count, 2);
    EXPECT_EQ(view.check(), "");
}

TEST_F(CollisionMeshDBTest, PositionsDifferingInTheLastBitStayApart)
{
    float nudged = 1.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &nudged, 4);
    ++bits;
    std::memcpy(&nudged, &bits, 4);
    const SourceData data{{{1, 0, 0}, {nudged, 0, 0}, {0, 1, 0}}, {0, 1, 2}};
    CollisionMeshDB::MeshGeometry* mesh = CollisionMeshDB::MeshGeometry::weld(data.source());
    EXPECT_EQ(mesh->positions().size(), 3u);
}

TEST_F(CollisionMeshDBTest, BadSourcesAreRefusedNamingTheModel)
{
    struct Case
    {
        const char* name;
        SourceData data;
        std::uint32_t stride;
        const char* expected;
    };
    const Case cases[] = {
        {"index past the end", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 3}}, 12, "names vertex 3 of 3"},
        {"no vertices", {{}, {0, 0, 0}}, 12, "position data is missing"},
        {"short stride", {{{0, 0, 0}}, {0, 0, 0}}, 8, "stride 8"},
    };
    for (const Case& c : cases) {
        CollisionMeshSource source = c.data.source("barrel");
        source.stride = c.stride;
        if (c.data.positions.empty())
            source.vertex_count = 3;
        try {
            CollisionMeshDB::MeshGeometry::weld(source);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const tvx::ErrorWithCStack& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("barrel"), std::string::npos) << c.name << ": " << text;
            EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        }
    }
    EXPECT_EQ(tvx::DeferredReleaseList::size(), 0u) << "a refused source makes no object";
}

TEST_F(CollisionMeshDBTest, OneMeshPerSourceUntilCleared)
{
    const SourceData data{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}};
    CollisionMeshDB& db = CollisionMeshDB::shape_cache_instance();
    int reads = 0;
    auto read = [&](CollisionMeshSource& out) {
        ++reads;
        out = data.source();
        return true;
    };
    int producer = 0, index_producer = 0;
    const CollisionMeshDB::Key key{&producer, &index_producer};
    CollisionMeshDB::MeshGeometry* first = db.get_mesh(key, read);
    EXPECT_EQ(db.get_mesh(key, read), first);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(first->reference_count(), 2);
    tvx::DeferredReleaseList::release_all();
    EXPECT_EQ(first->reference_count(), 1) << "the database's own reference";

    first->add_reference(); // a body keeps it
    db.clear();
    EXPECT_EQ(first->reference_count(), 1);
    EXPECT_NE(db.get_mesh(key, read), nullptr);
    EXPECT_EQ(reads, 2);
    first->remove_reference();

    EXPECT_EQ(db.get_mesh({&producer, nullptr}, [](CollisionMeshSource&) { return false; }), nullptr);
}

} // namespace
