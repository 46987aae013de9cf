/*
 * Turns triangle meshes, convex point sets and fluid triangles into self-describing byte records,
 * and reads them back. A record starts with a tag, version, kind, flags and two counts, then holds
 * its data and ends with a checksum over everything before it. The cook functions validate their
 * input before appending to a MemoryWriteBuffer. The readers repeat those checks on the stored
 * bytes, test the claimed counts against the bytes left before allocating, and report the first
 * problem in error. read_cooked_mesh() then builds a Bullet shape, which for triangle meshes
 * points into arrays owned by the CookedMesh.
 */
#include "platform/particle_physics/cooked_mesh.h"

#include "platform/physics/convex_hull.h"
#include "platform/physics/physics_memory.h"

#include <btBulletCollisionCommon.h>

#include <cmath>
#include <cstring>

namespace plat::effects {

namespace {

// Eight characters without a closing zero, so it is written and compared by its size, not as a C
// string.
constexpr char kCookedTag[8] = {'P', 'E', 'L', 'M', 'C', 'O', 'O', 'K'};
// The readers accept exactly this number, so a change to the record layout needs a new one.
constexpr std::uint32_t kCookedVersion = 1;

std::uint32_t cooked_checksum(const std::uint8_t* bytes, std::size_t size)
{
    // This is 32-bit FNV-1a: xor in a byte, then multiply, with unsigned arithmetic wrapping
    // around. The order of the bytes matters as well as their values, and an empty range gives the
    // starting constant.
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

bool cooked_finite(const Vec3& v)
{
    // The size limit is stricter than being finite: a product of three such coordinates reaches at
    // most 1e36, which still fits a float. Cooking and reading share this test.
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::fabs(v.x) <= 1e12f &&
           std::fabs(v.y) <= 1e12f && std::fabs(v.z) <= 1e12f;
}

void cooked_write(MemoryWriteBuffer& out, std::uint32_t kind, std::uint32_t flags,
                  const std::vector<Vec3>& vertices, const std::vector<std::uint32_t>& indices)
{
    // The buffer may already hold earlier records, so the checksum has to start at this record and
    // not at the buffer's beginning.
    const std::size_t start = out.size();
    out.store_buffer(kCookedTag, sizeof kCookedTag);
    out.store_dword(kCookedVersion);
    out.store_dword(kind);
    out.store_dword(flags);
    out.store_dword(static_cast<std::uint32_t>(vertices.size()));
    // Stores triangles, not indices, so the index list must be a multiple of three long; the
    // remainder would be lost from the count.
    out.store_dword(static_cast<std::uint32_t>(indices.size() / 3));
    for (const Vec3& v : vertices) {
        out.store_float(v.x);
        out.store_float(v.y);
        out.store_float(v.z);
    }
    for (std::uint32_t i : indices)
        out.store_dword(i);
    // The size is taken before the checksum is appended, so the checksum does not cover itself.
    // One triangle with three vertices gives 28 header bytes, 36 for vertices, 12 for indices and
    // 4 here, 80 in all.
    out.store_dword(cooked_checksum(out.data() + start, out.size() - start));
}

// The 18 directions of the simplified hull: the axes, and the diagonals of
// the three axis planes.
void cooked_extreme_points(const std::vector<Vec3>& points, std::vector<Vec3>& out)
{
    // The diagonals are longer than the axes, which does no harm because values are compared only
    // within one direction.
    static const float d[18][3] = {{1, 0, 0},  {-1, 0, 0},  {0, 1, 0},  {0, -1, 0},  {0, 0, 1},  {0, 0, -1},
                                   {1, 1, 0},  {-1, -1, 0}, {1, -1, 0}, {-1, 1, 0},  {1, 0, 1},  {-1, 0, -1},
                                   {1, 0, -1}, {-1, 0, 1},  {0, 1, 1},  {0, -1, -1}, {0, 1, -1}, {0, -1, 1}};
    // Clearing comes before points is read, so the two arguments must not be the same vector.
    out.clear();
    for (const auto& dir : d) {
        std::size_t best = 0;
        float best_value = -INFINITY;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float value = points[i].x * dir[0] + points[i].y * dir[1] + points[i].z * dir[2];
            // The strict comparison keeps the earliest point on a tie, which makes the result
            // depend on input order but repeatable.
            if (value > best_value) {
                best_value = value;
                best = i;
            }
        }
        // One corner can be the furthest in several directions, so it is added once, by exact
        // comparison. The output has at most 18 points.
        bool known = false;
        for (const Vec3& p : out)
            known = known || (p.x == points[best].x && p.y == points[best].y && p.z == points[best].z);
        if (!known)
            out.push_back(points[best]);
    }
}

} // namespace

void MemoryWriteBuffer::store_buffer(const void* data, std::size_t size)
{
    if (size == 0)
        return;
    // Storage grows only when the write passes its end; otherwise existing bytes are overwritten.
    // The destination pointer is taken after the resize, which may move the storage.
    if (bytes_.size() < written_ + size)
        bytes_.resize(written_ + size);
    std::memcpy(bytes_.data() + written_, data, size);
    written_ += size;
}

bool MemoryReadBuffer::read_buffer(void* out, std::size_t size)
{
    // Comparing with the bytes left avoids the overflow that adding size to position_ could cause.
    // A failure sticks: later calls fail too, leaving the position and the output untouched, so a
    // caller can read many fields and check failed() once.
    if (failed_ || size > size_ - position_) {
        failed_ = true;
        return false;
    }
    if (size > 0)
        std::memcpy(out, data_ + position_, size);
    position_ += size;
    return true;
}

struct CookedMesh::Parts
{
    // Bullet's triangle shape refers to this object without owning it, so it must live as long as
    // the shape.
    std::unique_ptr<btTriangleIndexVertexArray> mesh_interface;
};

CookedMesh::~CookedMesh()
{
    // The shape goes first because it refers to the mesh interface, which in turn points into
    // vertices_ and indices_. Those arrays are members, so they are destroyed after this body has
    // run.
    shape_.reset();
    parts_.reset();
}

void CookedMesh::release()
{
    // Dropping the last reference destroys the object, so the caller must not touch it after this
    // call.
    if (--references_ <= 0)
        delete this;
}

int CookedMesh::count(int submesh, int code) const
{
    // There is one submesh, number 0; another number or an unknown code counts as 0.
    if (submesh != 0)
        return 0;
    if (code == COUNT_VERTICES)
        return static_cast<int>(vertices_.size());
    if (code == COUNT_TRIANGLES)
        return static_cast<int>(triangle_count());
    return 0;
}

bool cook_triangle_mesh(const std::vector<Vec3>& vertices, const std::vector<std::uint32_t>& indices,
                        std::uint32_t flags, MemoryWriteBuffer& out)
{
    if (indices.empty() || indices.size() % 3 != 0 || vertices.size() > kCookedMaxVertices ||
        indices.size() / 3 > kCookedMaxTriangles)
        return false;
    for (std::uint32_t i : indices)
        if (i >= vertices.size())
            return false;
    for (const Vec3& v : vertices)
        if (!cooked_finite(v))
            return false;
    // Nothing has been written before this point, so refused input leaves the buffer as it was.
    cooked_write(out, COOKED_TRIANGLE_MESH, flags, vertices, indices);
    return true;
}

bool cook_convex_mesh(const std::vector<Vec3>& points, std::uint32_t flags, MemoryWriteBuffer& out)
{
    if (points.size() > kCookedMaxVertices)
        return false;
    for (const Vec3& v : points)
        if (!cooked_finite(v))
            return false;
    std::vector<Vec3> input = points;
    // Simplifying replaces the hull's input with the extreme points, so interior detail is gone
    // before the hull is computed.
    if ((flags & COOK_FLAG_SIMPLIFY) != 0)
        cooked_extreme_points(points, input);
    plat::physics::ConvexHull hull;
    if (!plat::physics::compute_convex_hull(input, hull))
        return false;
    std::vector<std::uint32_t> indices;
    indices.reserve(hull.triangles.size() * 3);
    for (const auto& t : hull.triangles)
        for (int corner : t)
            indices.push_back(static_cast<std::uint32_t>(corner));
    // The hull's own vertices are stored, not the input points, because the triangle corners index
    // into them.
    cooked_write(out, COOKED_CONVEX_MESH, flags, hull.vertices, indices);
    return true;
}

CookedMesh* read_cooked_mesh(MemoryReadBuffer& in, std::string& error)
{
    const std::size_t start = in.position();
    char tag[8];
    std::uint32_t version = 0, kind = 0, flags = 0, vertex_count = 0, triangle_count = 0;
    if (!in.read_buffer(tag, sizeof tag) || !in.read_dword(version) || !in.read_dword(kind) ||
        !in.read_dword(flags) || !in.read_dword(vertex_count) || !in.read_dword(triangle_count)) {
        error = "cooked mesh is cut short in its header";
        return nullptr;
    }
    if (std::memcmp(tag, kCookedTag, sizeof tag) != 0) {
        error = "cooked mesh was not written by this engine";
        return nullptr;
    }
    if (version != kCookedVersion) {
        error = "cooked mesh has format version " + std::to_string(version) + ", expected " +
                std::to_string(kCookedVersion);
        return nullptr;
    }
    if (kind != COOKED_TRIANGLE_MESH && kind != COOKED_CONVEX_MESH) {
        error = "cooked mesh has unknown kind " + std::to_string(kind);
        return nullptr;
    }
    // The limits are tested before any size is computed from the counts. A convex body needs at
    // least four corners, as in a tetrahedron.
    if (vertex_count > kCookedMaxVertices || triangle_count > kCookedMaxTriangles || triangle_count == 0 ||
        (kind == COOKED_CONVEX_MESH && vertex_count < 4)) {
        error = "cooked mesh claims " + std::to_string(vertex_count) + " vertices and " +
                std::to_string(triangle_count) + " triangles";
        return nullptr;
    }
    // Twelve bytes per vertex for three floats, twelve per triangle for three indices, and four
    // for the checksum: 8 vertices and 12 triangles need 244. The sum is made in 64 bits so that
    // large counts cannot wrap it.
    const std::uint64_t body = std::uint64_t(vertex_count) * 12 + std::uint64_t(triangle_count) * 12 + 4;
    if (body > in.remaining()) {
        error = "cooked mesh claims " + std::to_string(vertex_count) + " vertices and " +
                std::to_string(triangle_count) + " triangles but holds " + std::to_string(in.remaining()) +
                " bytes for them";
        return nullptr;
    }
    // Enough bytes are known to remain, so the single reads below go unchecked; failed() is still
    // tested at the end.
    std::vector<Vec3> vertices(vertex_count);
    for (std::uint32_t i = 0; i < vertex_count; ++i) {
        in.read_float(vertices[i].x);
        in.read_float(vertices[i].y);
        in.read_float(vertices[i].z);
        if (!cooked_finite(vertices[i])) {
            error = "cooked mesh vertex " + std::to_string(i) + " is not a finite position";
            return nullptr;
        }
    }
    std::vector<std::uint32_t> indices(std::size_t(triangle_count) * 3);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        in.read_dword(indices[i]);
        // Checked before Bullet sees the index, since it would use it to address the vertex array.
        // The message counts triangles from 0, so entry 7 belongs to triangle 2.
        if (indices[i] >= vertex_count) {
            error = "cooked mesh triangle " + std::to_string(i / 3) + " names vertex " +
                    std::to_string(indices[i]) + " of " + std::to_string(vertex_count);
            return nullptr;
        }
    }
    // Computed before the stored checksum is read, because that read moves the position past the
    // covered bytes.
    const std::uint32_t expected = cooked_checksum(in.data() + start, in.position() - start);
    std::uint32_t checksum = 0;
    in.read_dword(checksum);
    if (in.failed() || checksum != expected) {
        error = "cooked mesh is damaged (checksum mismatch)";
        return nullptr;
    }

    plat::physics::install_memory_hooks();
    auto* mesh = new CookedMesh();
    mesh->kind_ = kind;
    mesh->flags_ = flags;
    // The arrays move into the mesh before a shape is built, since the triangle branch hands
    // Bullet pointers to them. They must not be resized while the shape exists.
    mesh->vertices_ = std::move(vertices);
    mesh->indices_ = std::move(indices);
    if (kind == COOKED_CONVEX_MESH) {
        auto hull = std::make_unique<btConvexHullShape>();
        // Passing false puts off the bounds update for each point; recalcLocalAabb() then does it
        // once for the whole hull.
        for (const Vec3& v : mesh->vertices_)
            hull->addPoint(btVector3(v.x, v.y, v.z), false);
        hull->recalcLocalAabb();
        // Bullet's default margin would make the hull collide slightly outside its real surface.
        hull->setMargin(0.0f);
        mesh->shape_ = std::move(hull);
    } else {
        mesh->parts_ = std::make_unique<CookedMesh::Parts>();
        btIndexedMesh part;
        part.m_numTriangles = static_cast<int>(mesh->triangle_count());
        part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(mesh->indices_.data());
        // Both strides are 12: three 32-bit indices per triangle and three packed floats per Vec3.
        // Padding added to Vec3 would break this.
        part.m_triangleIndexStride = 12;
        part.m_numVertices = static_cast<int>(mesh->vertices_.size());
        part.m_vertexBase = reinterpret_cast<const unsigned char*>(mesh->vertices_.data());
        part.m_vertexStride = 12;
        part.m_indexType = PHY_INTEGER;
        part.m_vertexType = PHY_FLOAT;
        mesh->parts_->mesh_interface = std::make_unique<btTriangleIndexVertexArray>();
        // Bullet copies this description, so the local may go out of scope, but the arrays it
        // points to are not copied.
        mesh->parts_->mesh_interface->addIndexedMesh(part, PHY_INTEGER);
        // The two flags ask for quantized bounds and for the tree to be built now.
        mesh->shape_ =
            std::make_unique<btBvhTriangleMeshShape>(mesh->parts_->mesh_interface.get(), true, true);
    }
    return mesh;
}

bool cook_fluid_triangles(const FluidCookingValues& values, const Vec3* vertices,
                          std::uint32_t triangle_count, MemoryWriteBuffer& out)
{
    // Also refuses NaN and infinity, which a plain comparison with zero would not both catch.
    const auto positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (!positive(values.particles_per_metre) || !positive(values.kernel_radius_multiplier) ||
        !positive(values.motion_limit_multiplier) || values.packet_size == 0 ||
        triangle_count > kCookedMaxTriangles || (triangle_count > 0 && vertices == nullptr))
        return false;
    // Triangles come without an index list, three vertices apiece, so two triangles read six
    // entries. Zero triangles are allowed, even with a null pointer, and give a record with no
    // vertices.
    const std::uint32_t vertex_count = triangle_count * 3;
    for (std::uint32_t i = 0; i < vertex_count; ++i)
        if (!cooked_finite(vertices[i]))
            return false;
    const std::size_t start = out.size();
    out.store_buffer(kCookedTag, sizeof kCookedTag);
    out.store_dword(kCookedVersion);
    out.store_dword(COOKED_FLUID_TRIANGLES);
    // No flags are defined for this kind, and the reader refuses a value other than 0.
    out.store_dword(0);
    out.store_dword(vertex_count);
    out.store_dword(triangle_count);
    out.store_float(values.particles_per_metre);
    out.store_float(values.kernel_radius_multiplier);
    out.store_float(values.motion_limit_multiplier);
    out.store_dword(values.packet_size);
    for (std::uint32_t i = 0; i < vertex_count; ++i) {
        out.store_float(vertices[i].x);
        out.store_float(vertices[i].y);
        out.store_float(vertices[i].z);
    }
    out.store_dword(cooked_checksum(out.data() + start, out.size() - start));
    return true;
}

bool read_cooked_fluid_triangles(MemoryReadBuffer& in, FluidCookingValues& values,
                                 std::vector<Vec3>& vertices, std::string& error)
{
    const std::size_t start = in.position();
    char tag[8];
    std::uint32_t version = 0, kind = 0, flags = 0, vertex_count = 0, triangle_count = 0;
    // Values and vertices are collected in locals, so a failed read leaves the caller's values and
    // vertices unchanged.
    FluidCookingValues read;
    if (!in.read_buffer(tag, sizeof tag) || !in.read_dword(version) || !in.read_dword(kind) ||
        !in.read_dword(flags) || !in.read_dword(vertex_count) || !in.read_dword(triangle_count) ||
        !in.read_float(read.particles_per_metre) || !in.read_float(read.kernel_radius_multiplier) ||
        !in.read_float(read.motion_limit_multiplier) || !in.read_dword(read.packet_size)) {
        error = "cooked fluid triangles are cut short in their header";
        return false;
    }
    if (std::memcmp(tag, kCookedTag, sizeof tag) != 0) {
        error = "cooked fluid triangles were not written by this engine";
        return false;
    }
    if (version != kCookedVersion) {
        error = "cooked fluid triangles have format version " + std::to_string(version) + ", expected " +
                std::to_string(kCookedVersion);
        return false;
    }
    if (kind != COOKED_FLUID_TRIANGLES) {
        error = "cooked bytes of kind " + std::to_string(kind) + " are not fluid triangles";
        return false;
    }
    if (flags != 0) {
        error = "cooked fluid triangles have unknown flags " + std::to_string(flags);
        return false;
    }
    // The vertex count is redundant here and must agree with the triangle count, as there are no
    // indices to relate them.
    if (triangle_count > kCookedMaxTriangles || vertex_count != triangle_count * 3) {
        error = "cooked fluid triangles claim " + std::to_string(vertex_count) + " vertices for " +
                std::to_string(triangle_count) + " triangles";
        return false;
    }
    const auto positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (!positive(read.particles_per_metre) || !positive(read.kernel_radius_multiplier) ||
        !positive(read.motion_limit_multiplier) || read.packet_size == 0) {
        error = "cooked fluid triangles hold cooking values that are not positive";
        return false;
    }
    // No index bytes are counted, unlike in read_cooked_mesh(): two triangles need 6 * 12 + 4 = 76
    // bytes.
    const std::uint64_t body = std::uint64_t(vertex_count) * 12 + 4;
    if (body > in.remaining()) {
        error = "cooked fluid triangles claim " + std::to_string(triangle_count) + " triangles but hold " +
                std::to_string(in.remaining()) + " bytes for them";
        return false;
    }
    std::vector<Vec3> out(vertex_count);
    for (std::uint32_t i = 0; i < vertex_count; ++i) {
        in.read_float(out[i].x);
        in.read_float(out[i].y);
        in.read_float(out[i].z);
        if (!cooked_finite(out[i])) {
            error = "cooked fluid triangle vertex " + std::to_string(i) + " is not a finite position";
            return false;
        }
    }
    // Covers the cooking values along with the header and vertices, so damage to them is noticed
    // as well.
    const std::uint32_t expected = cooked_checksum(in.data() + start, in.position() - start);
    std::uint32_t checksum = 0;
    in.read_dword(checksum);
    if (in.failed() || checksum != expected) {
        error = "cooked fluid triangles are damaged (checksum mismatch)";
        return false;
    }
    // Results are handed over after the last check has passed.
    values = read;
    vertices = std::move(out);
    return true;
}

} // namespace plat::effects
