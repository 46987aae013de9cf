/*
 * Exercises the welding of indexed triangles into collision meshes and the cache that keeps one
 * mesh per source. Raw vertex and index arrays are described by a source, welded into a
 * reference-counted mesh, and stored under a pair of producer addresses; a model is reduced to
 * such a source through its atoms. The cache and the deferred release list are shared by the whole
 * process, so the fixture empties both after each test. Bad input has to raise an error that names
 * the model and must leave nothing behind in either place.
 */
#include "physics/collision_mesh_db.h"

#include "render/model.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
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

// Owns the arrays that a source only points into, so it must outlive each source made from it and
// its vectors must not be resized meanwhile.
struct MeshDbSourceData
{
    std::vector<Vector3> positions;
    std::vector<std::uint16_t> indices;

    CollisionMeshSource source(const std::string& name = "crate") const
    {
        CollisionMeshSource s;
        s.name = name;
        s.indices = indices.data();
        s.index_count = static_cast<std::uint32_t>(indices.size());
        // Positions are passed as bytes plus a stride, which lets the same interface read
        // interleaved vertex data.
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
        // The cache gives up its references first, then the list drops the ones it holds for
        // meshes handed out during the test.
        CollisionMeshDB::shape_cache_instance().clear();
        tvx::DeferredReleaseList::release_all();
    }
};

TEST_F(CollisionMeshDBTest, SharedCornersAreWeldedInOrderOfFirstUse)
{
    // Two triangles sharing an edge, as six separate vertex entries.
    const MeshDbSourceData data{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}},
                                {0, 1, 2, 3, 4, 5}};
    // Entries 0, 1 and 2 are new and keep their numbers. Entry 3 equals corner 2, entry 4 equals
    // corner 1, and entry 5 is new and becomes 3, hence 0 1 2 2 1 3.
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
    // Adding one to the bit pattern of 1.0f gives the next larger float. The weld keeps the two
    // apart, so it merges equal positions only and applies no tolerance.
    ++bits;
    std::memcpy(&nudged, &bits, 4);
    const MeshDbSourceData data{{{1, 0, 0}, {nudged, 0, 0}, {0, 1, 0}}, {0, 1, 2}};
    CollisionMeshDB::MeshGeometry* mesh = CollisionMeshDB::MeshGeometry::weld(data.source());
    EXPECT_EQ(mesh->positions().size(), 3u);
}

TEST_F(CollisionMeshDBTest, BadSourcesAreRefusedNamingTheModel)
{
    struct Case
    {
        const char* name;
        MeshDbSourceData data;
        std::uint32_t stride;
        const char* expected;
    };
    // With three vertices the valid indices are 0 to 2, so 3 is the first bad one. A stride of 8
    // is too short for a position of three 4-byte floats.
    const Case cases[] = {
        {"index past the end", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 3}}, 12, "names vertex 3 of 3"},
        {"no vertices", {{}, {0, 0, 0}}, 12, "position data is missing"},
        {"short stride", {{{0, 0, 0}}, {0, 0, 0}}, 8, "stride 8"},
    };
    for (const Case& c : cases) {
        CollisionMeshSource source = c.data.source("barrel");
        source.stride = c.stride;
        // Claims three vertices while the position array is empty; otherwise the source would
        // consistently describe zero vertices and the missing data would not be what is tested.
        if (c.data.positions.empty())
            source.vertex_count = 3;
        try {
            CollisionMeshDB::MeshGeometry::weld(source);
            // Reached only if weld returns. An exception of another type is not caught below and
            // fails the test as well.
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const tvx::ErrorWithCStack& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("barrel"), std::string::npos) << c.name << ": " << text;
            EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        }
    }
    // Counts on the list being empty when the test starts, which TearDown sees to between the
    // tests of this fixture.
    EXPECT_EQ(tvx::DeferredReleaseList::size(), 0u) << "a refused source makes no object";
}

TEST_F(CollisionMeshDBTest, OneMeshPerSourceUntilCleared)
{
    const MeshDbSourceData data{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}};
    CollisionMeshDB& db = CollisionMeshDB::shape_cache_instance();
    int reads = 0;
    auto read = [&](CollisionMeshSource& out) {
        ++reads;
        out = data.source();
        return true;
    };
    // Only the addresses matter to the key, so two local ints can stand for the producers.
    int producer = 0, index_producer = 0;
    const CollisionMeshDB::Key key{&producer, &index_producer};
    CollisionMeshDB::MeshGeometry* first = db.get_mesh(key, read);
    EXPECT_EQ(db.get_mesh(key, read), first);
    EXPECT_EQ(reads, 1);
    // One reference belongs to the database and one to the deferred list; the second lookup added
    // none.
    EXPECT_EQ(first->reference_count(), 2);
    tvx::DeferredReleaseList::release_all();
    EXPECT_EQ(first->reference_count(), 1) << "the database's own reference";

    first->add_reference(); // a body keeps it
    db.clear();
    // The count went from 1 to 2 with the body's reference and back to 1 when the database let go,
    // so a mesh in use survives clearing.
    EXPECT_EQ(first->reference_count(), 1);
    EXPECT_NE(db.get_mesh(key, read), nullptr);
    EXPECT_EQ(reads, 2);
    // Gives back the last reference, so the pointer must not be used after this.
    first->remove_reference();

    // A reader that returns false reports no source, and the result is null instead of an error.
    EXPECT_EQ(db.get_mesh({&producer, nullptr}, [](CollisionMeshSource&) { return false; }), nullptr);
}

// A model of two atoms: the first without positions, the second with a
// quad of two triangles over four shared vertices.
struct MeshDbTwoAtomModel
{
    tvx::Geometry colours;
    tvx::Geometry quad;
    tvx::Topology topology{3, 6}; // a triangle list of six indices
    tvx::NormalManagingGP colour_producer;
    tvx::NormalManagingGP quad_producer;
    tvx::TopologyIP indices;
    tvx::Model model;

    // The atoms and producers point at members of this same object, so a copy would still refer to
    // the original. The last index is a parameter so that a test can push it past the four
    // vertices.
    explicit MeshDbTwoAtomModel(std::uint16_t last_index = 3)
    {
        colours.reformat(4, {{5, tvx::vertex_channel::colour0}});
        quad.reformat(4, {{3, tvx::vertex_channel::position}});
        const float corners[12] = {0, 0, 0, 100, 0, 0, 0, 100, 0, 100, 100, 0};
        // Twelve floats fill four vertices of three, which relies on the position channel being
        // the only one in this geometry.
        std::memcpy(quad.data.data(), corners, sizeof corners);
        topology.indices = {0, 1, 2, 2, 1, last_index};
        colour_producer.geometry = &colours;
        colour_producer.topology = &topology;
        // Called once the geometry and topology pointers are set, as for the other producers
        // below.
        colour_producer.after_load();
        quad_producer.geometry = &quad;
        quad_producer.topology = &topology;
        quad_producer.after_load();
        indices.topology = &topology;
        indices.after_load();
        model.name = idstring_of("crate_model");
        tvx::RenderAtom first;
        first.geometry = {&colour_producer};
        first.index_producer = &indices;
        tvx::RenderAtom second;
        second.geometry = {&quad_producer};
        second.index_producer = &indices;
        model.atoms = {first, second};
    }
    static tvx::script::idstring idstring_of(const char* text) { return tvx::script::idstring(text); }
};

TEST_F(CollisionMeshDBTest, ModelsGiveTheMeshOfTheirFirstPositionChannel)
{
    CollisionMeshDB& db = CollisionMeshDB::shape_cache_instance();
    MeshDbTwoAtomModel source;
    CollisionMeshDB::MeshGeometry* mesh = db.get_mesh(&source.model);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->positions().size(), 4u);
    EXPECT_EQ(mesh->indices(), (std::vector<std::uint16_t>{0, 1, 2, 2, 1, 3}));
    // Corner 3 is (100, 100, 0) in the quad and arrives unscaled. Getting it at all shows that the
    // first atom, which has colours only, was passed over.
    EXPECT_EQ(mesh->positions()[3].x, 100.0f);
    EXPECT_EQ(db.get_mesh(&source.model), mesh) << "one mesh per producer pair";
    EXPECT_EQ(db.get_mesh(nullptr), nullptr);

    tvx::Model empty;
    // A model without atoms yields null, just as a null model does.
    EXPECT_EQ(db.get_mesh(&empty), nullptr);
}

TEST_F(CollisionMeshDBTest, ModelIndicesPastTheVerticesAreRefused)
{
    MeshDbTwoAtomModel source(9);
    try {
        CollisionMeshDB::shape_cache_instance().get_mesh(&source.model);
        ADD_FAILURE() << "an index past the vertices was welded";
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_NE(std::string(e.what()).find("crate_model"), std::string::npos) << e.what();
    }
    // The failed weld leaves no entry under the key, so no half-built mesh can be found by a later
    // lookup.
    EXPECT_EQ(CollisionMeshDB::shape_cache_instance().size(), 0u);
}

} // namespace
