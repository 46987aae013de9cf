/*
 * Builds the collision shapes and answers the geometric queries made on them. The make_ functions
 * test their input, create a counted Shape, record its plain description in ShapeData and attach a
 * Bullet shape; a welder shares the one of its mesh instead. A Shape holds references on its
 * children and its tree, because the Bullet shape points into them, and gives them back when it is
 * destroyed. Height fields take their heights from a callback, both in Bullet's own walks and in
 * the sphere query, and convert between the grid's space and Bullet's centred space by
 * grid_origin.
 */
#include "platform/physics/physics_shape.h"

#include "platform/physics/height_field_shape.h"
#include "platform/physics/physics_memory.h"
#include "platform/physics/triangle_tree.h"
#include "platform/physics/triangle_tree_internal.h"

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletCollision/CollisionShapes/btTriangleInfoMap.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <btBulletCollisionCommon.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace plat::physics {

// Rotates first and then translates, so the translation is in the outer space.
Vec3 Transform::apply(const Vec3& p) const
{
    Vec3 r = rotate(p);
    return {r.x + translation.x, r.y + translation.y, r.z + translation.z};
}

// The matrix is stored row by row and multiplies a column vector. With rows (0, 0, 1), (0, 1, 0),
// (-1, 0, 0), the vector (1, 0, 0) becomes (0, 0, -1).
Vec3 Transform::rotate(const Vec3& v) const
{
    const float* m = rotation;
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// The result applies local first and this transform second: compose(local).apply(p) equals
// apply(local.apply(p)), up to rounding. That is why local's translation goes through apply, which
// turns it as well as moving it.
Transform Transform::compose(const Transform& local) const
{
    Transform out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out.rotation[3 * r + c] = rotation[3 * r] * local.rotation[c] +
                                      rotation[3 * r + 1] * local.rotation[3 + c] +
                                      rotation[3 * r + 2] * local.rotation[6 + c];
    out.translation = apply(local.translation);
    return out;
}

// The stride counts bytes. The copy by memcpy lets the vertex data have any alignment, and
// widening both factors first keeps a large offset from overflowing int. The index is not tested
// here: check() does that once, before a mesh is accepted.
Vec3 TriangleMeshView::vertex(int i) const
{
    Vec3 v;
    std::memcpy(&v.x, positions + static_cast<std::size_t>(i) * static_cast<std::size_t>(stride), 12);
    return v;
}

// Returns the first fault found, or an empty string when there is none; make_mesh throws with the
// text. Counts, stride and pointers come first because the loop over the triangles relies on them.
// Only vertices that a triangle names are looked at, so an unused vertex may hold anything.
std::string TriangleMeshView::check() const
{
    if (vertex_count < 0 || triangle_count < 0)
        return "negative vertex or triangle count";
    if (stride < 12)
        return "vertex stride " + std::to_string(stride) + " is below 12 bytes";
    if (triangle_count > 0 && (!positions || !indices))
        return "triangles without vertex or index data";
    for (int t = 0; t < triangle_count; ++t)
        for (int k = 0; k < 3; ++k) {
            const int index = indices[3 * t + k];
            // Must come before the call to vertex(), which would read past the end of the
            // positions.
            if (index >= vertex_count)
                return "triangle " + std::to_string(t) + " names vertex " + std::to_string(index) + " of " +
                       std::to_string(vertex_count);
            const Vec3 v = vertex(index);
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
                return "vertex " + std::to_string(index) + " is not finite";
            // The tree quantises positions over the mesh's box: keep its
            // extent a finite float.
            constexpr float kFar = 1e12f;
            // With both ends within 1e12 an axis spans at most 2e12, and even its square, 4e24,
            // fits a float.
            if (std::fabs(v.x) > kFar || std::fabs(v.y) > kFar || std::fabs(v.z) > kFar)
                return "vertex " + std::to_string(index) + " lies too far out";
        }
    return "";
}

// Hashes the raw bytes of the counts, of the 12 position bytes of each vertex and of the indices.
// The stride and whatever else lies between positions are left out, so the same mesh packed at 12
// or at 32 bytes a vertex gives the same value. Being bytewise, it tells 0.0 from -0.0.
std::uint64_t TriangleMeshView::fingerprint() const
{
    // FNV-1a over the triangles' corner positions and the indices.
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void* data, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    };
    mix(&vertex_count, sizeof vertex_count);
    mix(&triangle_count, sizeof triangle_count);
    for (int v = 0; v < vertex_count; ++v)
        mix(positions + static_cast<std::size_t>(v) * static_cast<std::size_t>(stride), 12);
    // Three 16-bit indices make 6 bytes a triangle. The test keeps an empty mesh, whose index
    // pointer may be null, out of mix.
    if (triangle_count > 0)
        mix(indices, static_cast<std::size_t>(triangle_count) * 6);
    return h;
}

// What a shape owns besides its Bullet shape: the mesh interface, the
// internal-edge map, the height-field callback record.
struct Shape::BulletParts
{
    // The Bullet mesh shape keeps a plain pointer to this, so it has to outlive that shape.
    std::unique_ptr<btTriangleIndexVertexArray> mesh_interface;
    // Stays empty until the first welder is made over the mesh.
    std::unique_ptr<btTriangleInfoMap> edge_map;
};

namespace {
// Starts at 1, so no shape gets serial 0 unless the counter wraps. It is a plain variable without
// a lock: making shapes on several threads at once needs locking outside.
std::uint64_t physics_shape_next_serial = 1;
} // namespace

// The factories create the Shape before they allocate its Bullet shape, so the hooks are in place
// by then. A block from Bullet's default allocator must not end up in physics_free, which reads a
// distance word in front of it.
Shape::Shape(int kind) : kind_(kind), serial_(physics_shape_next_serial++)
{
    install_memory_hooks();
}

Shape::~Shape()
{
    // A welder shares its child's Bullet shape.
    if (kind_ != SHAPE_WELDER)
        delete bullet_;
    // The order matters: the Bullet shape goes first, then the mesh interface and edge map it
    // points to, then the tree whose nodes it walked, and last the children whose Bullet shapes a
    // compound refers to.
    parts_.reset();
    if (d_.tree)
        d_.tree->release();
    for (Shape* c : d_.children)
        c->release();
}

// The last release destroys the shape and, through the destructor, lets go of its children and
// tree, so the caller must not touch the pointer afterwards.
void Shape::release()
{
    if (--references_ <= 0)
        delete this;
}

namespace {

struct PhysicsShapeTriangleCounter : public btTriangleCallback
{
    int count = 0;
    void processTriangle(btVector3*, int, int) override { ++count; }
};

// Appends the triangle's index within the mesh and ignores its corners and part number.
struct PhysicsShapeTriangleLister : public btTriangleCallback
{
    explicit PhysicsShapeTriangleLister(std::vector<int>& found) : out(found) {}
    void processTriangle(btVector3*, int, int triangle) override { out.push_back(triangle); }
    std::vector<int>& out;
};

// Returning the best fraction so far tells Bullet to skip triangles whose plane lies farther along
// the ray, so the walk narrows as hits are found. Starting at 1, it reports the end of the ray
// when nothing is hit.
struct PhysicsShapeNearestHit : public btTriangleRaycastCallback
{
    PhysicsShapeNearestHit(const btVector3& from, const btVector3& to) : btTriangleRaycastCallback(from, to)
    {}
    btScalar reportHit(const btVector3&, btScalar fraction, int, int) override
    {
        if (fraction < best)
            best = fraction;
        return best;
    }
    btScalar best = 1.0f;
};

} // namespace

// Appends to out without clearing it, so several boxes can be gathered into one list. The walk
// compares the tree's boxes with the given one, so a triangle that only comes near the box may be
// listed too. Other kinds, the welder included, add nothing, since the cast below is valid for
// SHAPE_MOPP alone.
void Shape::triangles_in_box(const Vec3& min, const Vec3& max, std::vector<int>& out) const
{
    if (kind_ != SHAPE_MOPP)
        return;
    PhysicsShapeTriangleLister lister(out);
    static_cast<const btBvhTriangleMeshShape*>(bullet_)->processAllTriangles(
        &lister, btVector3(min.x, min.y, min.z), btVector3(max.x, max.y, max.z));
}

// Gives the nearest hit as a fraction of the way from from to to, and 1 when there is none: a ray
// from height 10 down to 0 over ground at 4 gives 0.6. No culling flag is passed, so a triangle is
// hit from either side.
float Shape::mesh_ray_fraction(const Vec3& from, const Vec3& to) const
{
    if (kind_ != SHAPE_MOPP)
        return 1.0f;
    const btVector3 a(from.x, from.y, from.z), b(to.x, to.y, to.z);
    PhysicsShapeNearestHit hit(a, b);
    // The ray walk changes nothing in the shape; Bullet's call is not const.
    static_cast<btBvhTriangleMeshShape*>(bullet_)->performRaycast(&hit, a, b);
    return hit.best;
}

// Uses the same walk as triangles_in_box without storing anything, so for the same box it equals
// the number of entries that call would add.
int Shape::count_triangles_in_box(const Vec3& min, const Vec3& max) const
{
    if (kind_ != SHAPE_MOPP)
        return 0;
    PhysicsShapeTriangleCounter counter;
    static_cast<const btBvhTriangleMeshShape*>(bullet_)->processAllTriangles(
        &counter, btVector3(min.x, min.y, min.z), btVector3(max.x, max.y, max.z));
    return counter.count;
}

ShapeRef& ShapeRef::operator=(const ShapeRef& o)
{
    // The new reference is taken before the old one is dropped. In a self-assignment both are the
    // same shape, and releasing first could destroy it while it is still needed.
    if (o.shape_)
        o.shape_->add_ref();
    if (shape_)
        shape_->release();
    shape_ = o.shape_;
    return *this;
}

namespace {

bool physics_shape_finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

btVector3 physics_shape_bt(const Vec3& v)
{
    return btVector3(v.x, v.y, v.z);
}

// The factories below finish these tests before they create a Shape or take a reference, so an
// input that is turned down leaves nothing half made to clean up.
void physics_shape_require(bool ok, const char* shape, const std::string& what)
{
    if (!ok)
        throw std::invalid_argument(std::string("Collision shape ") + shape + ": " + what);
}

// btMatrix3x3 takes its nine values row by row, the order Transform stores them in, so nothing is
// transposed.
btTransform physics_shape_bt_transform(const Transform& t)
{
    const float* m = t.rotation;
    btMatrix3x3 basis(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    return btTransform(basis, physics_shape_bt(t.translation));
}

// A height field whose heights come from the callback of its info.
class PelmHeightField : public btHeightfieldTerrainShape
{
  public:
    // The base class wants a pointer to height data, so it gets the address of a dummy that is
    // never read as a sample: heights come through getRawHeightFieldValue. The base is constructed
    // before dummy_height_ and info_, which works because it only stores the pointer and takes the
    // range from its arguments. Axis 1 makes Y up, and the final false selects the cell diagonal
    // that the sphere query assumes as well.
    PelmHeightField(const HeightFieldInfo& info)
        : btHeightfieldTerrainShape(info.x_resolution, info.z_resolution, &dummy_height_, 1.0f,
                                    info.min_height, info.max_height, 1, PHY_FLOAT, false),
          info_(info)
    {}

  protected:
    btScalar getRawHeightFieldValue(int x, int y) const override
    {
        // Bullet's walks stay on the grid; the clamp keeps the callback's
        // contract even if one does not.
        x = std::clamp(x, 0, info_.x_resolution - 1);
        // Bullet's second grid index runs along z, whatever its name here.
        y = std::clamp(y, 0, info_.z_resolution - 1);
        // Returned unscaled: the shape's local scaling, set in make_height_field, turns it into a
        // length.
        return info_.height(info_.context, x, y);
    }

  public:
    const HeightFieldInfo& info() const { return info_; }

  private:
    float dummy_height_ = 0.0f;
    // A copy of the record, but its context pointer is still the caller's: what it points to has
    // to outlive the shape.
    HeightFieldInfo info_;
};

} // namespace

// The make_ functions write a Shape's members through this struct, so the rules on who owns the
// Bullet shape are kept in one place.
struct ShapeFactory
{
    static Shape* make(int kind) { return new Shape(kind); }
    // Passes the Bullet shape to s, which deletes it later. The user pointer leads from a Bullet
    // shape back to its Shape; the height-field agent finds its field that way.
    static void set(Shape* s, btCollisionShape* b)
    {
        s->bullet_ = b;
        b->setUserIndex(s->kind_);
        b->setUserPointer(s);
    }
    // Made on first use, since only meshes need these parts.
    static Shape::BulletParts& parts(Shape* s)
    {
        if (!s->parts_)
            s->parts_ = std::make_unique<Shape::BulletParts>();
        return *s->parts_;
    }
    static ShapeData& edit(Shape* s) { return s->d_; }
    // Leaves the user index and pointer alone, so the shared Bullet shape still leads back to the
    // mesh and not to the welder. The destructor skips the delete for a welder to match.
    static void share(Shape* s, Shape* with) { s->bullet_ = with->bullet_; }
};

Shape* make_sphere(float radius)
{
    physics_shape_require(std::isfinite(radius) && radius >= 0.0f, "sphere",
                          "radius " + std::to_string(radius) + " is negative or not finite");
    Shape* s = ShapeFactory::make(SHAPE_SPHERE);
    ShapeFactory::edit(s).radius = radius;
    ShapeFactory::set(s, new btSphereShape(radius));
    return s;
}

Shape* make_triangle(const Vec3& a, const Vec3& b, const Vec3& c, float radius)
{
    physics_shape_require(physics_shape_finite(a) && physics_shape_finite(b) && physics_shape_finite(c),
                          "triangle", "a corner is not finite");
    physics_shape_require(std::isfinite(radius) && radius >= 0.0f, "triangle",
                          "negative or non-finite radius");
    Shape* s = ShapeFactory::make(SHAPE_TRIANGLE);
    ShapeData& e = ShapeFactory::edit(s);
    e.radius = radius;
    e.vertices = {a, b, c};
    auto* t = new btTriangleShape(physics_shape_bt(a), physics_shape_bt(b), physics_shape_bt(c));
    // The radius becomes Bullet's margin, which thickens the flat triangle by that much; 0 is
    // allowed.
    t->setMargin(radius);
    ShapeFactory::set(s, t);
    return s;
}

Shape* make_box(const Vec3& half_extents, float convex_radius)
{
    const Vec3& h = half_extents;
    physics_shape_require(physics_shape_finite(h) && h.x >= 0 && h.y >= 0 && h.z >= 0, "box",
                          "half extents are negative or not finite");
    physics_shape_require(std::isfinite(convex_radius) && convex_radius >= 0.0f, "box",
                          "convex radius is negative or not finite");
    Shape* s = ShapeFactory::make(SHAPE_BOX);
    ShapeData& e = ShapeFactory::edit(s);
    e.half_extents = h;
    e.radius = convex_radius;
    // Bullet keeps its margin inside the extents: the outer half extent is
    // h + r, the rounded corners have radius r, as with a convex radius.
    auto* box = new btBoxShape(btVector3(h.x + convex_radius, h.y + convex_radius, h.z + convex_radius));
    // Changing the margin keeps the outer size and moves the inner core. A half extent of 0.5 with
    // radius 0.05 makes an outer 0.55, and after this call the core is 0.5 again, whatever margin
    // the box was constructed with.
    box->setMargin(convex_radius);
    ShapeFactory::set(s, box);
    return s;
}

Shape* make_capsule(const Vec3& a, const Vec3& b, float radius)
{
    physics_shape_require(physics_shape_finite(a) && physics_shape_finite(b), "capsule",
                          "an end point is not finite");
    physics_shape_require(std::isfinite(radius) && radius >= 0.0f, "capsule",
                          "radius " + std::to_string(radius) + " is negative or not finite");
    Shape* s = ShapeFactory::make(SHAPE_CAPSULE);
    ShapeData& e = ShapeFactory::edit(s);
    e.vertex_a = a;
    e.vertex_b = b;
    e.radius = radius;
    // Two spheres and their hull: exact for any orientation of the axis.
    const btVector3 centres[2] = {physics_shape_bt(a), physics_shape_bt(b)};
    const btScalar radii[2] = {radius, radius};
    // Bullet copies both arrays, so the locals may go out of scope. Equal end points are accepted
    // and give a plain sphere.
    ShapeFactory::set(s, new btMultiSphereShape(centres, radii, 2));
    return s;
}

Shape* make_convex_vertices(const std::vector<Vec3>& vertices, const std::vector<Plane>& planes,
                            float convex_radius)
{
    physics_shape_require(vertices.size() >= 4, "convex vertices",
                          std::to_string(vertices.size()) + " vertices cannot enclose a volume");
    for (const Vec3& v : vertices)
        physics_shape_require(physics_shape_finite(v), "convex vertices", "a vertex is not finite");
    physics_shape_require(std::isfinite(convex_radius) && convex_radius >= 0.0f, "convex vertices",
                          "convex radius is negative or not finite");
    Shape* s = ShapeFactory::make(SHAPE_CONVEX_VERTICES);
    ShapeData& e = ShapeFactory::edit(s);
    e.vertices = vertices;
    // The planes are kept as given, without a test, and take no part in the Bullet hull, which is
    // made from the vertices alone.
    e.planes = planes;
    e.radius = convex_radius;
    auto* hull = new btConvexHullShape();
    // Passing false puts off the bounding box, which would otherwise be worked out again after
    // each point. The recalcLocalAabb call then does it once for them all; without it the box
    // would not cover the new points.
    for (const Vec3& v : vertices)
        hull->addPoint(physics_shape_bt(v), false);
    hull->recalcLocalAabb();
    hull->setMargin(convex_radius);
    ShapeFactory::set(s, hull);
    return s;
}

Shape* make_list(const std::vector<Shape*>& children)
{
    physics_shape_require(!children.empty(), "list", "no child shapes");
    // All children are tested before the first add_ref, so a missing one cannot leave references
    // behind on the others.
    for (Shape* c : children)
        physics_shape_require(c && c->bullet_shape(), "list", "a child shape is missing");
    Shape* s = ShapeFactory::make(SHAPE_LIST);
    ShapeData& e = ShapeFactory::edit(s);
    // Created without a tree over the children; the count only reserves room.
    auto* compound = new btCompoundShape(false, static_cast<int>(children.size()));
    for (Shape* c : children) {
        // The compound keeps a plain pointer to the child's Bullet shape, so the list must hold
        // the child. A child named twice is held twice and released twice. Entry i of children, of
        // child_transforms and of the compound belong together.
        c->add_ref();
        e.children.push_back(c);
        e.child_transforms.push_back(Transform::identity());
        compound->addChildShape(btTransform::getIdentity(), c->bullet_shape());
    }
    ShapeFactory::set(s, compound);
    return s;
}

Shape* make_transform(Shape* child, const Transform& placement)
{
    physics_shape_require(child && child->bullet_shape(), "transform", "the child shape is missing");
    // The rotation is tested for finite entries only, not for being a pure rotation; it reaches
    // Bullet as given.
    for (float f : placement.rotation)
        physics_shape_require(std::isfinite(f), "transform", "the rotation is not finite");
    physics_shape_require(physics_shape_finite(placement.translation), "transform",
                          "the translation is not finite");
    Shape* s = ShapeFactory::make(SHAPE_TRANSFORM);
    ShapeData& e = ShapeFactory::edit(s);
    child->add_ref();
    e.children.push_back(child);
    e.child_transforms.push_back(placement);
    // A compound with a single child gives the child its placement, and the child's own Bullet
    // shape stays unchanged for other users.
    auto* compound = new btCompoundShape(false, 1);
    compound->addChildShape(physics_shape_bt_transform(placement), child->bullet_shape());
    ShapeFactory::set(s, compound);
    return s;
}

// Stands for a mesh without triangles, and make_welder accepts it as a child for that reason.
Shape* make_empty()
{
    Shape* s = ShapeFactory::make(SHAPE_EMPTY);
    ShapeFactory::set(s, new btEmptyShape());
    return s;
}

Shape* make_mesh(const TriangleMeshView& mesh, std::shared_ptr<const void> owner, float scale,
                 float convex_radius, TriangleTree* tree)
{
    physics_shape_require(std::isfinite(scale) && scale > 0.0f, "mesh", "scale is not a positive number");
    physics_shape_require(std::isfinite(convex_radius) && convex_radius >= 0.0f, "mesh",
                          "convex radius is negative or not finite");
    const std::string fault = mesh.check();
    physics_shape_require(fault.empty(), "mesh", fault);
    // Comes before the tests of the tree, so an empty mesh may be passed with a null tree. The
    // owner is not kept in this case.
    if (mesh.triangle_count == 0)
        return make_empty();
    physics_shape_require(tree != nullptr, "mesh", "no collision tree");
    // The walks take triangle numbers from the tree's leaves, so a tree made for another mesh must
    // be stopped before Bullet gets it.
    physics_shape_require(tree_leaves_fit(*tree, mesh.triangle_count), "mesh",
                          "the collision tree was made for another mesh");
    Shape* s = ShapeFactory::make(SHAPE_MOPP);
    ShapeData& e = ShapeFactory::edit(s);
    e.has_mesh = true;
    e.mesh = mesh;
    e.mesh_scale = scale;
    // The mesh view only points at vertices and indices. Holding owner keeps whatever it manages
    // alive as long as the shape.
    e.mesh_owner = std::move(owner);
    e.radius = convex_radius;
    // The shape takes its own reference and the destructor gives it back; the caller's reference
    // stays with the caller.
    tree->add_ref();
    e.tree = tree;
    auto& parts = ShapeFactory::parts(s);
    parts.mesh_interface = make_mesh_interface(mesh, scale);
    // The last argument keeps Bullet from building a tree of its own. The shape therefore has none
    // until setOptimizedBvh, and it does not own the one it gets there: the reference on tree
    // keeps that alive.
    auto* bvh_shape = new btBvhTriangleMeshShape(parts.mesh_interface.get(), true, false);
    // The tree was built over the scaled mesh: the shape keeps that scale
    // (without it Bullet resets the mesh to scale 1, and the tree's boxes
    // no longer lie round their triangles).
    bvh_shape->setOptimizedBvh(tree_bvh(*tree), btVector3(scale, scale, scale));
    bvh_shape->setMargin(convex_radius);
    ShapeFactory::set(s, bvh_shape);
    return s;
}

Shape* make_welder(Shape* mesh)
{
    physics_shape_require(mesh && (mesh->kind() == SHAPE_MOPP || mesh->kind() == SHAPE_EMPTY), "welder",
                          "the child is not a mesh");
    Shape* s = ShapeFactory::make(SHAPE_WELDER);
    ShapeData& e = ShapeFactory::edit(s);
    mesh->add_ref();
    e.children.push_back(mesh);
    e.child_transforms.push_back(Transform::identity());
    e.radius = mesh->radius();
    if (mesh->kind() == SHAPE_MOPP) {
        auto* bvh_shape = static_cast<btBvhTriangleMeshShape*>(mesh->bullet_shape());
        // The edge data belongs to the mesh, so a second welder over the same mesh finds the map
        // and does not build it again.
        if (!bvh_shape->getTriangleInfoMap()) {
            auto map = std::make_unique<btTriangleInfoMap>();
            btGenerateInternalEdgeInfo(bvh_shape, map.get());
            // The map goes to the mesh's parts, not the welder's, because the shared Bullet shape
            // points to it and may outlive this welder. Moving the unique_ptr leaves the map at
            // its address, so the pointer Bullet stored stays valid.
            ShapeFactory::parts(mesh).edge_map = std::move(map);
        }
    }
    // The welder shares its child's Bullet shape; contacts on it are
    // adjusted through the child's edge map.
    ShapeFactory::share(s, mesh);
    return s;
}

Shape* make_height_field(const HeightFieldInfo& info)
{
    physics_shape_require(info.x_resolution >= 2 && info.z_resolution >= 2, "height field",
                          "resolution " + std::to_string(info.x_resolution) + " x " +
                              std::to_string(info.z_resolution) + " is below 2 x 2");
    // The spacing along x and z must be positive. The height scale only has to differ from zero,
    // because the sphere query divides by it.
    physics_shape_require(physics_shape_finite(info.scale) && info.scale.x > 0 && info.scale.z > 0 &&
                              info.scale.y != 0,
                          "height field", "sample spacing is not a positive number");
    physics_shape_require(std::isfinite(info.min_height) && std::isfinite(info.max_height), "height field",
                          "height range is not finite");
    physics_shape_require(info.height != nullptr, "height field", "no height callback");
    HeightFieldInfo known = info;
    if (known.min_height > known.max_height) {
        // An unknown range: scan every sample once.
        known.min_height = known.max_height = info.height(info.context, 0, 0);
        for (int x = 0; x < info.x_resolution; ++x)
            for (int z = 0; z < info.z_resolution; ++z) {
                // The scan calls the callback once more for sample (0, 0), which seeded the range.
                // It happens only here, at creation, and the range it finds is what
                // height_field_info reports later.
                const float h = info.height(info.context, x, z);
                physics_shape_require(std::isfinite(h), "height field", "a sample height is not finite");
                known.min_height = std::min(known.min_height, h);
                known.max_height = std::max(known.max_height, h);
            }
        physics_shape_require(std::isfinite(known.min_height) && std::isfinite(known.max_height),
                              "height field", "a sample height is not finite");
    }
    Shape* s = ShapeFactory::make(SHAPE_HEIGHT_FIELD);
    auto* field = new PelmHeightField(known);
    // The callback and the range are unscaled, so Bullet has to apply the spacing and height scale
    // itself.
    field->setLocalScaling(physics_shape_bt(info.scale));
    // Worked out from known, not info: with an unknown range, info's minimum and maximum say
    // nothing about the centre.
    const Vec3 offset = height_field_centre_offset(known);
    // The negated offset is where sample (0, 0) lies in Bullet's centred space: an offset of 4
    // along x puts it at x = -4.
    ShapeFactory::edit(s).grid_origin = {-offset.x, -offset.y, -offset.z};
    ShapeFactory::set(s, field);
    return s;
}

namespace {

// Keeps the nearest hit on a triangle that the ray enters from above.
class PhysicsShapeFieldRay : public btTriangleRaycastCallback
{
  public:
    PhysicsShapeFieldRay(const btVector3& from, const btVector3& to, float early_out)
        : btTriangleRaycastCallback(from, to, kF_KeepUnflippedNormal), direction_(to - from)
    {
        // The base class passes over triangles at or beyond this fraction, so hits no nearer than
        // the caller's limit are never reported.
        m_hitFraction = early_out;
    }

    void processTriangle(btVector3* triangle, int part, int index) override
    {
        // The normal is worked out from the corners and turned upwards, so the result does not
        // depend on the winding in which the triangle arrives.
        btVector3 up = (triangle[1] - triangle[0]).cross(triangle[2] - triangle[0]);
        if (up.y() < 0)
            up = -up;
        if (!(direction_.dot(up) < 0))
            return; // level or going up: the surface is one-sided
        // Has to be set before the base call below, which calls reportHit from inside and so reads
        // up_.
        up_ = up.length2() > 0 ? up.normalized() : btVector3(0, 1, 0);
        btTriangleRaycastCallback::processTriangle(triangle, part, index);
    }

    btScalar reportHit(const btVector3&, btScalar fraction, int part, int index) override
    {
        // The strict comparison keeps the first triangle when two give the same fraction, as on a
        // shared edge.
        if (fraction < best_fraction) {
            best_fraction = fraction;
            normal = up_;
            // Bullet's ray walk names the cell's column as the part, its row as
            // the triangle index.
            key = (static_cast<std::uint32_t>(index) << 16) | (static_cast<std::uint32_t>(part) & 0xFFFFu);
            found = true;
        }
        // The base class takes the returned value as its new limit, which shortens the ray for the
        // triangles that follow.
        return fraction;
    }

    bool found = false;
    float best_fraction = 1.0f;
    btVector3 normal;
    // An index of 3 and a part of 5 give 0x00030005.
    std::uint32_t key = 0;

  private:
    btVector3 direction_;
    btVector3 up_;
};

} // namespace

bool ray_cast_height_field(const Shape& field, const Vec3& from, const Vec3& to, HeightFieldHit& hit)
{
    if (field.kind() != SHAPE_HEIGHT_FIELD || !physics_shape_finite(from) || !physics_shape_finite(to))
        return false;
    const Vec3& origin = field.grid_origin();
    // From the grid's space to Bullet's centred space, the reverse of the subtraction the contact
    // agent makes: with an origin of x = -4, grid x = 5 becomes 1.
    const btVector3 a(from.x + origin.x, from.y + origin.y, from.z + origin.z);
    const btVector3 b(to.x + origin.x, to.y + origin.y, to.z + origin.z);
    PhysicsShapeFieldRay ray(a, b, hit.fraction);
    // The callback has two limits, the base class's and best_fraction, and both must start at the
    // caller's value.
    ray.best_fraction = hit.fraction;
    static_cast<const btHeightfieldTerrainShape*>(field.bullet_shape())->performRaycast(&ray, a, b);
    // On a miss hit stays untouched, so one record can be passed through several fields and ends
    // up with the nearest hit among them.
    if (!ray.found)
        return false;
    hit.fraction = ray.best_fraction;
    hit.normal = {ray.normal.x(), ray.normal.y(), ray.normal.z()};
    hit.key = ray.key;
    return true;
}

const HeightFieldInfo* height_field_info(const Shape& field)
{
    if (field.kind() != SHAPE_HEIGHT_FIELD || field.bullet_shape() == nullptr)
        return nullptr;
    // The cast holds because make_height_field is what gives a shape this kind, always with a
    // PelmHeightField. The pointer is valid only while the shape lives.
    return &static_cast<const PelmHeightField*>(field.bullet_shape())->info();
}

void collide_height_field_spheres(const HeightFieldInfo& info, const HeightFieldSphere* spheres,
                                  std::size_t count, HeightFieldSphereResult* results)
{
    const float inv_x = 1.0f / info.scale.x, inv_y = 1.0f / info.scale.y, inv_z = 1.0f / info.scale.z;
    const auto h = [&info](int x, int z) { return info.height(info.context, x, z); };
    for (std::size_t i = 0; i < count; ++i) {
        const HeightFieldSphere& q = spheres[i];
        HeightFieldSphereResult& r = results[i];
        // Starts from the no-contact answer, so the early exits below can simply go on to the next
        // sphere.
        r = HeightFieldSphereResult{};
        const float gx = q.x * inv_x, gz = q.z * inv_z;
        if (!(gx >= 0.0f) || !(gz >= 0.0f))
            continue; // negative (or NaN) cells lie outside
        const float fcx = std::floor(gx), fcz = std::floor(gz);
        // Compared as floats, before the conversion to int, which a very large position would
        // overflow. With 5 samples the cells are 0 to 3, so a centre exactly on the last sample
        // line, at 4, already counts as outside.
        if (fcx >= static_cast<float>(info.x_resolution - 1) ||
            fcz >= static_cast<float>(info.z_resolution - 1))
            continue;
        const int cx = static_cast<int>(fcx), cz = static_cast<int>(fcz);
        const float fx = gx - fcx, fz = gz - fcz;
        float dx, dz, height;
        // fx + fz = 1 is the cell's diagonal. A point on it takes the near triangle, though both
        // would give the same height there.
        if (fx + fz <= 1.0f) {
            // dx and dz are the rises across one whole cell, in unscaled heights. With corners 1,
            // 3 along x and 2 along z, fx = 0.25 and fz = 0.5 give 1 + 2 * 0.25 + 1 * 0.5 = 2.
            const float h00 = h(cx, cz);
            dx = h(cx + 1, cz) - h00;
            dz = h(cx, cz + 1) - h00;
            height = h00 + dx * fx + dz * fz;
        } else {
            // The far triangle does not contain sample (cx, cz), so its height is measured from
            // (cx + 1, cz), where fx = 1 and fz = 0. At fx = 0 and fz = 1 the formula comes back
            // to the height of (cx, cz + 1), as it should.
            const float h11 = h(cx + 1, cz + 1);
            dx = h11 - h(cx, cz + 1);
            dz = h11 - h(cx + 1, cz);
            height = h(cx + 1, cz) + dx * (fx - 1.0f) + dz * fz;
        }
        // The scaled slopes with every component divided by scale.y, which for a positive scale
        // leaves the direction unchanged. With unit scales, a rise of 1 along x gives (-1, 1, 0),
        // or (-0.707, 0.707, 0) once normalised.
        Vec3 n{-dx * inv_x, inv_y, -dz * inv_z};
        const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        if (length > 0.0f)
            n = {n.x / length, n.y / length, n.z / length};
        r.normal = n;
        // The subtraction is done in unscaled heights and then scaled back. With scale.y = 0.5, a
        // centre at 3 over a raw height of 4 gives (6 - 4) * 0.5 = 1, less a radius of 0.25 makes
        // 0.75. There is no lower limit, so a sphere far below the surface still gets an answer.
        r.distance = (q.y * inv_y - height) * info.scale.y - q.radius;
    }
}

// Half the grid's width and depth, and the middle of the height range. Five samples spaced 2 apart
// span 8 and give x = 4; heights from 0 to 10 with scale.y = 0.5 give y = 2.5.
Vec3 height_field_centre_offset(const HeightFieldInfo& info)
{
    return {(info.x_resolution - 1) * info.scale.x * 0.5f,
            (info.min_height + info.max_height) * 0.5f * info.scale.y,
            (info.z_resolution - 1) * info.scale.z * 0.5f};
}

} // namespace plat::physics
