// The collision shapes of the rigid-body layer.
//
// A Shape is a reference-counted record of one collision shape: its kind
// (the kit's shape type numbers that the game code switches on), the
// parameters it was made from (radius, half extents, end points, hull
// vertices, children and their transforms, the triangle mesh and its tree)
// and the Bullet shape built from them. The game code reads the parameters
// (mass properties, debug drawing) and never sees a Bullet type; only the
// layer's own .cpp files include Bullet.
//
// Lengths are physics units (metres). Every factory checks its arguments:
// a non-finite or negative size throws std::invalid_argument naming the
// shape and what was wrong, so that Bullet never sees one. A size of 0 is
// taken: an object with an empty bounding volume and no part radius gives
// a sphere, box or capsule of no extent, which collides as a point or a
// segment, and a hull has at least the four corners of a volume (the hull
// builder fails on fewer points). A new shape holds one reference, owned by
// the caller; a shape that takes children holds a reference to each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class btCollisionShape;

namespace plat::physics {

struct Vec3
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// p' = rotation * p + translation; rotation is row-major (rotation[3 * r + c]).
struct Transform
{
    float rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Vec3 translation;

    static Transform identity() { return Transform{}; }
    Vec3 apply(const Vec3& p) const;
    Vec3 rotate(const Vec3& v) const;
    // This transform applied after local: (R R_l, R t_l + t).
    Transform compose(const Transform& local) const;
};

// A plane n . p + d = 0 with the normal pointing out of the hull.
struct Plane
{
    Vec3 normal;
    float d = 0.0f;
};

// Kinds of shape, numbered as the kit numbers its shape types.
enum ShapeKind : int
{
    SHAPE_EMPTY = 0, // no geometry (a mesh without valid triangles)
    SHAPE_SPHERE = 4,
    SHAPE_TRIANGLE = 5,
    SHAPE_BOX = 6,
    SHAPE_CAPSULE = 7,
    SHAPE_CONVEX_VERTICES = 8,
    SHAPE_LIST = 10,
    SHAPE_TRIANGLE_COLLECTION = 11,
    SHAPE_HEIGHT_FIELD = 14,
    SHAPE_MOPP = 19,
    SHAPE_WELDER = 20,
    SHAPE_TRANSFORM = 21,
};

// A triangle mesh as its owner keeps it: positions of three floats every
// stride bytes, and 16-bit indices, three per triangle. The layer never
// copies it: the shape keeps the owner alive.
struct TriangleMeshView
{
    const std::uint8_t* positions = nullptr;
    int stride = 12;
    int vertex_count = 0;
    const std::uint16_t* indices = nullptr;
    int triangle_count = 0;

    Vec3 vertex(int i) const;
    // Checks every index against the vertex count and every vertex for
    // finite coordinates of at most 1e12; "" when the mesh is sound, else
    // what is wrong.
    std::string check() const;
    // 64-bit hash of the positions and indices (the triangles as used).
    std::uint64_t fingerprint() const;
};

class TriangleTree;
class Shape;

// What a shape was made from.
struct ShapeData
{
    float radius = 0.0f;
    Vec3 half_extents;
    Vec3 vertex_a, vertex_b;
    std::vector<Vec3> vertices;
    std::vector<Plane> planes;
    std::vector<Shape*> children;
    std::vector<Transform> child_transforms;
    bool has_mesh = false;
    TriangleMeshView mesh;
    float mesh_scale = 1.0f;
    std::shared_ptr<const void> mesh_owner;
    TriangleTree* tree = nullptr;
    // A height field's grid origin in the Bullet shape's (centred) space.
    Vec3 grid_origin;
};

class Shape
{
  public:
    Shape(const Shape&) = delete;
    Shape& operator=(const Shape&) = delete;

    void add_ref() { ++references_; }
    // Drops one reference; the shape is deleted with the last one.
    void release();
    int references() const { return references_; }

    int kind() const { return kind_; }
    // Unique and increasing in creation order: caches keyed by shape stay
    // right when a new shape takes a dead one's address.
    std::uint64_t serial() const { return serial_; }
    // Sphere, capsule and triangle radius; the convex radius of a box, a
    // hull or a mesh.
    float radius() const { return d_.radius; }
    // Box half extents, the convex radius not included.
    const Vec3& half_extents() const { return d_.half_extents; }
    // Capsule end points; the three corners of a triangle are vertices().
    const Vec3& vertex_a() const { return d_.vertex_a; }
    const Vec3& vertex_b() const { return d_.vertex_b; }
    // Hull vertices and outward planes; triangle corners.
    const std::vector<Vec3>& vertices() const { return d_.vertices; }
    const std::vector<Plane>& planes() const { return d_.planes; }
    // Children of a list, transform or welder, and each one's placement.
    std::size_t child_count() const { return d_.children.size(); }
    Shape* child(std::size_t i) const { return d_.children[i]; }
    const Transform& child_transform(std::size_t i) const { return d_.child_transforms[i]; }
    // The mesh and tree of a mesh shape (kind SHAPE_MOPP); null otherwise.
    const TriangleMeshView* mesh() const { return d_.has_mesh ? &d_.mesh : nullptr; }
    float mesh_scale() const { return d_.mesh_scale; }
    TriangleTree* tree() const { return d_.tree; }
    // A height field's grid origin in its Bullet shape's centred space.
    const Vec3& grid_origin() const { return d_.grid_origin; }

    btCollisionShape* bullet_shape() const { return bullet_; }

    // Triangles of a mesh shape whose boxes overlap the box (physics
    // units), found through its collision tree; 0 for other shapes.
    int count_triangles_in_box(const Vec3& min, const Vec3& max) const;
    // Appends the index in the mesh of every such triangle; nothing for
    // other shapes.
    void triangles_in_box(const Vec3& min, const Vec3& max, std::vector<int>& out) const;
    // The smallest fraction of the segment (physics units, the shape's own
    // frame) at which it meets a triangle of a mesh shape, through its
    // collision tree; 1.0 when it meets none or the shape is no mesh.
    float mesh_ray_fraction(const Vec3& from, const Vec3& to) const;

  private:
    friend struct ShapeFactory;
    explicit Shape(int kind);
    ~Shape();

    int references_ = 1;
    int kind_;
    std::uint64_t serial_;
    ShapeData d_;
    // Bullet objects this shape owns (the shape, a mesh interface, an
    // internal-edge map), deleted in reverse order.
    btCollisionShape* bullet_ = nullptr;
    struct BulletParts;
    std::unique_ptr<BulletParts> parts_;
};

// Holds one reference to a shape for a scope.
class ShapeRef
{
  public:
    ShapeRef() = default;
    // Takes over the reference the caller holds.
    explicit ShapeRef(Shape* adopted) : shape_(adopted) {}
    ShapeRef(const ShapeRef& o) : shape_(o.shape_)
    {
        if (shape_)
            shape_->add_ref();
    }
    ShapeRef& operator=(const ShapeRef& o);
    ~ShapeRef()
    {
        if (shape_)
            shape_->release();
    }
    Shape* get() const { return shape_; }
    Shape* operator->() const { return shape_; }
    // Hands the reference to the caller.
    Shape* take()
    {
        Shape* s = shape_;
        shape_ = nullptr;
        return s;
    }
    explicit operator bool() const { return shape_ != nullptr; }

  private:
    Shape* shape_ = nullptr;
};

Shape* make_sphere(float radius);
Shape* make_triangle(const Vec3& a, const Vec3& b, const Vec3& c, float radius);
// The outer half extent on each axis is half + convex radius.
Shape* make_box(const Vec3& half_extents, float convex_radius);
Shape* make_capsule(const Vec3& a, const Vec3& b, float radius);
// A convex hull of its vertices (with its outward planes) inflated by the
// convex radius; at least four vertices.
Shape* make_convex_vertices(const std::vector<Vec3>& vertices, const std::vector<Plane>& planes,
                            float convex_radius);
// Children at their own origins; takes a reference to each.
Shape* make_list(const std::vector<Shape*>& children);
Shape* make_transform(Shape* child, const Transform& placement);
// A triangle mesh (positions scaled by scale) with its tree, inflated by the
// convex radius. The mesh must pass TriangleMeshView::check(), and the tree
// must have been built or read for this mesh. A mesh with no triangles
// gives an empty shape.
Shape* make_mesh(const TriangleMeshView& mesh, std::shared_ptr<const void> owner, float scale,
                 float convex_radius, TriangleTree* tree);
// Welds the internal edges of a mesh shape, so that bodies slide over them.
Shape* make_welder(Shape* mesh);
// An empty shape: no geometry, no volume.
Shape* make_empty();

} // namespace plat::physics
