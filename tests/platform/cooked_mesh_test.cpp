// Cooked meshes of the effect scenes: written, read back into Bullet shapes,
// and refused, with a reason, when cut short, damaged or foreign.
#include "platform/particle_physics/cooked_mesh.h"
#include "platform/particle_physics/effects_sdk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using plat::effects::CookedMesh;
using plat::effects::MemoryReadBuffer;
using plat::effects::MemoryWriteBuffer;
using plat::physics::Vec3;

// One input for the cookers, with the counts that the mesh read back must report. A row passes
// through cook_bytes into a byte vector and through read_bytes into a mesh again, so a new row is
// picked up by the tests that loop over the list.
struct CookedMeshBytes
{
    const char* name;
    // Picks the cooker. The hull cooker takes no indices, so convex rows leave their list empty.
    bool convex;
    std::vector<Vec3> vertices;
    std::vector<std::uint32_t> indices;
    int expected_vertices;
    int expected_triangles;
};

std::vector<CookedMeshBytes> cooked_mesh_cases()
{
    // All eight corners lie on the hull. A closed surface of triangles over V points has 2V - 4
    // faces, here 2 * 8 - 4 = 12, two for each side.
    const std::vector<Vec3> cube = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                                    {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
    std::vector<Vec3> cube_with_inside = cube;
    // A ninth point inside the cube: the row still expects 8 vertices, so the count must come from
    // the hull and not from the input.
    cube_with_inside.push_back({0.1f, 0.2f, 0.3f});
    return {
        {"one triangle", false, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, 3, 1},
        {"two triangles sharing an edge",
         false,
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},
         {0, 1, 2, 2, 1, 3},
         4,
         2},
        {"cube hull", true, cube, {}, 8, 12},
        {"inner point left out", true, cube_with_inside, {}, 8, 12},
    };
}

// A failed cook is only recorded, and the caller goes on with whatever was written. The bytes are
// copied because the buffer dies on return.
std::vector<std::uint8_t> cook_bytes(const CookedMeshBytes& c)
{
    MemoryWriteBuffer out;
    const bool cooked = c.convex ? plat::effects::cook_convex_mesh(c.vertices, 4, out)
                                 : plat::effects::cook_triangle_mesh(c.vertices, c.indices, 0, out);
    EXPECT_TRUE(cooked);
    return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
}

// The length is apart from the vector so that a caller can present just the first bytes; it must
// not exceed bytes.size(). A mesh returned is the caller's to release.
CookedMesh* read_bytes(const std::vector<std::uint8_t>& bytes, std::size_t size, std::string& error)
{
    MemoryReadBuffer in(bytes.data(), size);
    return plat::effects::read_cooked_mesh(in, error);
}

TEST(CookedMesh, WrittenMeshesReadBackAsBulletShapes)
{
    for (const CookedMeshBytes& c : cooked_mesh_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = cook_bytes(c);
        std::string error;
        CookedMesh* mesh = read_bytes(bytes, bytes.size(), error);
        ASSERT_NE(mesh, nullptr) << error;
        EXPECT_EQ(mesh->kind(),
                  c.convex ? plat::effects::COOKED_CONVEX_MESH : plat::effects::COOKED_TRIANGLE_MESH);
        EXPECT_EQ(mesh->count(0, plat::effects::COUNT_VERTICES), c.expected_vertices);
        EXPECT_EQ(mesh->count(0, plat::effects::COUNT_TRIANGLES), c.expected_triangles);
        // Each row makes one submesh, number 0; asking for number 1 gives a count of 0.
        EXPECT_EQ(mesh->count(1, plat::effects::COUNT_VERTICES), 0);
        EXPECT_NE(mesh->bullet_shape(), nullptr);
        if (!c.convex) {
            EXPECT_EQ(mesh->indices(), c.indices);
        }
        mesh->release();
    }
}

TEST(CookedMesh, BytesCutAtAnyLengthAreRefused)
{
    for (const CookedMeshBytes& c : cooked_mesh_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = cook_bytes(c);
        // The full length is left out, as it is valid. The single triangle takes 80 bytes, so its
        // cuts run from 0 to 79 and fall in the header, vertices, indices and checksum in turn.
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            std::string error;
            CookedMesh* mesh = read_bytes(bytes, size, error);
            EXPECT_EQ(mesh, nullptr) << "cut at " << size;
            EXPECT_FALSE(error.empty()) << "cut at " << size;
            if (mesh)
                mesh->release();
        }
    }
}

TEST(CookedMesh, DamagedOrForeignBytesAreRefusedWithTheReason)
{
    // The offsets below fit this row only: 28 header bytes, 3 vertices of 12 bytes, 3 indices of 4
    // and a checksum of 4. Another row put first in the list would move them.
    const CookedMeshBytes c = cooked_mesh_cases().front();
    const std::vector<std::uint8_t> good = cook_bytes(c);
    // Four bytes to overwrite and a part of the message they must cause. The NaN row changes
    // vertex bytes just as the flipped vertex row does, yet expects its own reason, so the reader
    // has to look at the vertices before it compares the checksum.
    struct Damage
    {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        const char* reason;
    } damages[] = {
        {"another tag", 0, 0x4b4f4f43, "not written by this engine"},
        {"another format version", 8, 7, "format version 7"},
        {"unknown kind", 12, 9, "unknown kind 9"},
        {"more vertices than bytes", 20, 1000, "claims 1000 vertices"},
        {"huge triangle count", 24, 0xffffffffu, "claims 3 vertices and 4294967295 triangles"},
        {"no triangles", 24, 0, "claims 3 vertices and 0 triangles"},
        {"vertex not a number", 28, 0x7fc00000u, "vertex 0 is not a finite position"},
        {"index out of range", 28 + 36 + 4, 3, "names vertex 3 of 3"},
        {"flipped vertex bit", 32, 0x3f000000u, "checksum"},
        {"flipped checksum", 28 + 36 + 12, 0, "checksum"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<std::uint8_t> bytes = good;
        ASSERT_LE(d.offset + 4, bytes.size());
        std::memcpy(bytes.data() + d.offset, &d.value, 4);
        std::string error;
        CookedMesh* mesh = read_bytes(bytes, bytes.size(), error);
        EXPECT_EQ(mesh, nullptr);
        EXPECT_NE(error.find(d.reason), std::string::npos) << error;
        if (mesh)
            mesh->release();
    }
}

TEST(CookedMesh, CookingRefusesWhatHasNoMesh)
{
    // Shared by all the refusals, so that a partial write by any of them shows in the size checked
    // at the end.
    MemoryWriteBuffer out;
    EXPECT_FALSE(plat::effects::cook_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 3}, 0, out));
    EXPECT_FALSE(plat::effects::cook_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, 0, out));
    EXPECT_FALSE(plat::effects::cook_triangle_mesh({{0, 0, 0}, {NAN, 0, 0}, {0, 1, 0}}, {0, 1, 2}, 0, out));
    // Points in one plane have no hull.
    EXPECT_FALSE(plat::effects::cook_convex_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, 4, out));
    EXPECT_EQ(out.size(), 0u);
}

TEST(CookedMesh, SimplifiedHullKeepsAtMostEighteenPoints)
{
    // A sphere of many points: its full hull has far more than 32 faces.
    std::vector<Vec3> points;
    for (int i = 0; i < 20; ++i)
        for (int j = 1; j < 10; ++j) {
            // The step is about pi / 10: 20 values of i make one turn, and 9 of j give the rings
            // between the poles. The poles are added once each below, since there every i would
            // give the same point; 20 * 9 + 2 = 182 points.
            const float a = float(i) * 0.314159f, b = float(j) * 0.314159f;
            points.push_back({std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), std::cos(b)});
        }
    points.push_back({0, 0, 1});
    points.push_back({0, 0, -1});
    MemoryWriteBuffer full, simple;
    ASSERT_TRUE(plat::effects::cook_convex_mesh(points, 4, full));
    // Only the added 16 differs from the full hull. Its two limits agree: 18 points close with at
    // most 2 * 18 - 4 = 32 triangles.
    ASSERT_TRUE(plat::effects::cook_convex_mesh(points, 4 | 16, simple));
    std::string error;
    MemoryReadBuffer full_in(full), simple_in(simple);
    CookedMesh* a = plat::effects::read_cooked_mesh(full_in, error);
    CookedMesh* b = plat::effects::read_cooked_mesh(simple_in, error);
    ASSERT_TRUE(a && b) << error;
    EXPECT_GT(a->count(0, plat::effects::COUNT_TRIANGLES), 32);
    EXPECT_LE(b->count(0, plat::effects::COUNT_VERTICES), 18);
    EXPECT_LE(b->count(0, plat::effects::COUNT_TRIANGLES), 32);
    a->release();
    b->release();
}

TEST(CookedMesh, FluidTrianglesReadBackWithTheirValuesAndDamageIsRefused)
{
    const plat::effects::FluidCookingValues values{50.0f, 1.2f, 3.6f, 256};
    // Three vertices a triangle and no index list, so the two shared corners are written twice.
    const std::vector<Vec3> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    MemoryWriteBuffer out;
    ASSERT_TRUE(plat::effects::cook_fluid_triangles(values, square.data(), 2, out));
    const std::vector<std::uint8_t> good(out.data(), out.data() + out.size());
    // 28 header bytes, four values, six vertices and the checksum: 120. The offsets below rely on
    // it, with the values from 28 and the vertices from 44.
    ASSERT_EQ(good.size(), 8u + 5 * 4 + 4 * 4 + 6 * 12 + 4);
    {
        MemoryReadBuffer in(out);
        // Starts at ones so that no expected value can be left over from before the read.
        plat::effects::FluidCookingValues read{1, 1, 1, 1};
        std::vector<Vec3> vertices;
        std::string error;
        ASSERT_TRUE(plat::effects::read_cooked_fluid_triangles(in, read, vertices, error)) << error;
        EXPECT_EQ(read.particles_per_metre, 50.0f);
        EXPECT_EQ(read.kernel_radius_multiplier, 1.2f);
        EXPECT_EQ(read.motion_limit_multiplier, 3.6f);
        EXPECT_EQ(read.packet_size, 256u);
        ASSERT_EQ(vertices.size(), 6u);
        EXPECT_EQ(vertices[5].y, 1.0f);
        EXPECT_EQ(in.remaining(), 0u);
    }
    // Offsets 20 and 24 hold the vertex and triangle counts. 1431655766 * 3 is 4294967298, which
    // would wrap to 2 in 32 bits. The value 0x7f800000 is infinity, refused like a NaN.
    struct Damage
    {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        const char* reason;
    } damages[] = {
        {"a mesh's kind", 12, plat::effects::COOKED_TRIANGLE_MESH, "are not fluid triangles"},
        {"flags", 16, 4, "unknown flags 4"},
        {"vertices not three a triangle", 20, 7, "claim 7 vertices for 2 triangles"},
        {"huge triangle count", 24, 0x55555556u, "vertices for 1431655766 triangles"},
        {"more triangles than bytes", 20, 3000, "claim 1000 triangles but hold"},
        {"kernel radius not a number", 32, 0x7fc00000u, "not positive"},
        {"no packet", 40, 0, "not positive"},
        {"vertex not a number", 44, 0x7f800000u, "vertex 0 is not a finite position"},
        {"flipped vertex bit", 48, 0x3f000000u, "checksum"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<std::uint8_t> bytes = good;
        std::memcpy(bytes.data() + d.offset, &d.value, 4);
        // Needs a second overwrite: 3000 vertices for 2 triangles would be refused as a mismatch.
        // With 1000 triangles the counts agree and only the length is wrong.
        if (std::string(d.name) == "more triangles than bytes") {
            const std::uint32_t triangles = 1000;
            std::memcpy(bytes.data() + 24, &triangles, 4);
        }
        MemoryReadBuffer in(bytes.data(), bytes.size());
        plat::effects::FluidCookingValues read;
        std::vector<Vec3> vertices;
        std::string error;
        EXPECT_FALSE(plat::effects::read_cooked_fluid_triangles(in, read, vertices, error));
        EXPECT_NE(error.find(d.reason), std::string::npos) << error;
        EXPECT_TRUE(vertices.empty());
    }
    // Cut at any length.
    for (std::size_t n = 0; n < good.size(); ++n) {
        MemoryReadBuffer in(good.data(), n);
        plat::effects::FluidCookingValues read;
        std::vector<Vec3> vertices;
        std::string error;
        EXPECT_FALSE(plat::effects::read_cooked_fluid_triangles(in, read, vertices, error)) << n;
        EXPECT_FALSE(error.empty()) << n;
    }
    // What cannot be cooked writes nothing; no triangle at all is cooked.
    MemoryWriteBuffer refused;
    const std::vector<Vec3> bad = {{0, 0, 0}, {NAN, 0, 0}, {0, 1, 0}};
    EXPECT_FALSE(plat::effects::cook_fluid_triangles(values, bad.data(), 1, refused));
    EXPECT_FALSE(plat::effects::cook_fluid_triangles({50.0f, 0.0f, 3.6f, 256}, square.data(), 2, refused));
    EXPECT_EQ(refused.size(), 0u);
    // Comes after the size check because it succeeds into the same buffer. A null pointer is
    // accepted with a count of 0.
    EXPECT_TRUE(plat::effects::cook_fluid_triangles(values, nullptr, 0, refused));
}

TEST(CookedMesh, ReadBufferStopsAtItsEnd)
{
    const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    MemoryReadBuffer in(bytes, sizeof bytes);
    std::uint32_t word = 0;
    std::uint16_t half = 0;
    double wide = 0;
    EXPECT_TRUE(in.read_dword(word));
    EXPECT_EQ(word, 0x04030201u);
    // Two bytes are left and a double needs eight. The position checked below is still 4, so a
    // failed read takes nothing.
    EXPECT_FALSE(in.read_double(wide));
    EXPECT_TRUE(in.failed());
    // Once failed it reads nothing more, not even what would fit.
    EXPECT_FALSE(in.read_word(half));
    EXPECT_EQ(in.position(), 4u);
}

} // namespace
