// Cooked meshes of the effect scenes: convex hulls and triangle meshes in a
// byte layout of our own, written through a MemoryWriteBuffer and made into
// Bullet shapes from a MemoryReadBuffer over the same bytes.
//
// The layout is little-endian: the tag "PELMCOOK", u32 format version, u32
// kind (1 triangle mesh, 2 convex mesh, 3 fluid triangles), u32 cooking
// flags, u32 vertex count V, u32 triangle count T, V vertices of three f32,
// T triangles of three u32 indices, and a u32 checksum of every byte before
// it. Fluid triangles have no indices (V = 3 T, three vertices a triangle)
// and hold the four values they were cooked with (f32, f32, f32, u32)
// between the counts and the vertices. Bytes that
// are cut short, damaged, of another format or with an index or a vertex out
// of range are refused with the reason; the reader never trusts a count
// before it has checked that the bytes hold it.
#pragma once

#include "platform/physics/physics_shape.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class btCollisionShape;

namespace plat::effects {

using plat::physics::Vec3;

// A growable byte vector that values are appended to in memory order.
class MemoryWriteBuffer
{
  public:
    void store_byte(std::uint8_t v) { store_buffer(&v, 1); }
    void store_word(std::uint16_t v) { store_buffer(&v, 2); }
    void store_dword(std::uint32_t v) { store_buffer(&v, 4); }
    void store_float(float v) { store_buffer(&v, 4); }
    void store_double(double v) { store_buffer(&v, 8); }
    void store_buffer(const void* data, std::size_t size);
    // Empties the buffer, keeping its storage.
    void clear() { written_ = 0; }

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return written_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t written_ = 0;
};

// Reads from bytes it does not own. A read past the end reads nothing,
// answers false and marks the buffer failed.
class MemoryReadBuffer
{
  public:
    MemoryReadBuffer(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit MemoryReadBuffer(const MemoryWriteBuffer& written) : data_(written.data()), size_(written.size())
    {}

    bool read_byte(std::uint8_t& v) { return read_buffer(&v, 1); }
    bool read_word(std::uint16_t& v) { return read_buffer(&v, 2); }
    bool read_dword(std::uint32_t& v) { return read_buffer(&v, 4); }
    bool read_float(float& v) { return read_buffer(&v, 4); }
    bool read_double(double& v) { return read_buffer(&v, 8); }
    bool read_buffer(void* out, std::size_t size);

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return size_ - position_; }
    bool failed() const { return failed_; }
    // The bytes read so far (for the checksum).
    const std::uint8_t* data() const { return data_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

enum CookedKind : std::uint32_t
{
    COOKED_TRIANGLE_MESH = 1,
    COOKED_CONVEX_MESH = 2,
    COOKED_FLUID_TRIANGLES = 3,
};

// Cooking flags as the game passes them.
constexpr std::uint32_t COOK_FLAG_HARDWARE = 4;
// With COOK_FLAG_HARDWARE on a convex mesh: a simpler hull (the extreme
// points along 18 fixed directions).
constexpr std::uint32_t COOK_FLAG_SIMPLIFY = 16;

// Count codes of CookedMesh::count.
constexpr int COUNT_TRIANGLES = 3;
constexpr int COUNT_VERTICES = 4;

// The largest counts a cooked mesh may hold.
constexpr std::uint32_t kCookedMaxVertices = 1u << 20;
constexpr std::uint32_t kCookedMaxTriangles = 1u << 20;

// A cooked mesh made into a Bullet shape. Reference-counted; a new one holds
// one reference for its caller.
class CookedMesh
{
  public:
    CookedMesh(const CookedMesh&) = delete;
    CookedMesh& operator=(const CookedMesh&) = delete;

    void add_ref() { ++references_; }
    void release();

    std::uint32_t kind() const { return kind_; }
    std::uint32_t flags() const { return flags_; }
    const std::vector<Vec3>& vertices() const { return vertices_; }
    const std::vector<std::uint32_t>& indices() const { return indices_; }
    std::size_t triangle_count() const { return indices_.size() / 3; }
    // Sub-mesh 0 only: COUNT_VERTICES or COUNT_TRIANGLES; 0 for anything else.
    int count(int submesh, int code) const;

    // Collision entries a hardware scene maps for this mesh (1 unless set).
    int hardware_entries() const { return hardware_entries_; }
    void set_hardware_entries(int n) { hardware_entries_ = n; }

    btCollisionShape* bullet_shape() const { return shape_.get(); }

  private:
    friend CookedMesh* read_cooked_mesh(MemoryReadBuffer&, std::string&);
    CookedMesh() = default;
    ~CookedMesh();

    int references_ = 1;
    std::uint32_t kind_ = 0;
    std::uint32_t flags_ = 0;
    int hardware_entries_ = 1;
    std::vector<Vec3> vertices_;
    std::vector<std::uint32_t> indices_;
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::unique_ptr<btCollisionShape> shape_;
};

// Writes the triangle mesh (indices three per triangle into vertices) in the
// cooked layout; false (nothing written) when it has no triangle, too many
// vertices or triangles, an index out of range or a non-finite vertex.
bool cook_triangle_mesh(const std::vector<Vec3>& vertices, const std::vector<std::uint32_t>& indices,
                        std::uint32_t flags, MemoryWriteBuffer& out);
// Writes the convex hull of the points (of the extreme points along 18
// directions with COOK_FLAG_SIMPLIFY); false when they have no hull.
bool cook_convex_mesh(const std::vector<Vec3>& points, std::uint32_t flags, MemoryWriteBuffer& out);
// Reads one cooked mesh from the buffer's position; null with the reason in
// error when the bytes hold none.
CookedMesh* read_cooked_mesh(MemoryReadBuffer& in, std::string& error);

// What the static triangles of a fluid scene are cooked with: particles per
// metre at rest, the kernel radius in rest spacings, the reach of a step in
// kernel radii and the triangles of one packet. The game always passes
// 50, 1.2, 3.6 and 256. Our fluids cast their particles' paths against the
// triangles themselves, so the values are kept with them, checked, and
// change nothing else.
struct FluidCookingValues
{
    float particles_per_metre = 50.0f;
    float kernel_radius_multiplier = 1.2f;
    float motion_limit_multiplier = 3.6f;
    std::uint32_t packet_size = 256;
};

// Writes triangle_count triangles (three vertices each) as fluid
// triangles; false (nothing written) when a value is not finite and
// positive, a vertex is not finite or there are too many. No triangle is
// allowed: the fluid then has nothing of its own to hit.
bool cook_fluid_triangles(const FluidCookingValues& values, const Vec3* vertices,
                          std::uint32_t triangle_count, MemoryWriteBuffer& out);
// Reads fluid triangles from the buffer's position; false with the reason
// in error when the bytes hold none.
bool read_cooked_fluid_triangles(MemoryReadBuffer& in, FluidCookingValues& values,
                                 std::vector<Vec3>& vertices, std::string& error);

} // namespace plat::effects
