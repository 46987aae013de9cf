/*
 * Mirrors the game's rigid bodies into the effect kit's scenes, so that particles and fluids meet
 * the same world. mirror_collidable flattens a body's shape tree with the scene kind's own
 * convert_shape, makes one or more actors through create_actor and records them. sync_actors later
 * drops the records of dead bodies and sends the moving ones their new pose. The effects scene
 * gives the kit a shape of the matching kind, while the fluid scene makes convex hulls or appends
 * triangles to a list shared by the fluid scenes, which add_effect bakes once. Creating or
 * releasing an actor and changing pair flags first take the results of a step still running.
 */
#include "physics/novodex_scenes.h"

#include "physics/physic.h"
#include "platform/physics/convex_hull.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tvx {

namespace {

using plat::effects::ShapeDescriptor;
using plat::physics::Shape;

// The highest sum of mesh entries that the actors of one hardware scene may map. The limit itself
// is allowed: with 150 mapped, a mesh of 50 entries still fits and one of 51 is refused.
constexpr std::int32_t kNovodexMappedEntryLimit = 200;

// Bodies are remembered by this serial and not by address, so a new body at a dead one's address
// does not count as mirrored. Zero stands for a body without a rigid body, which mirror_collidable
// turns away first.
std::uint64_t novodex_body_serial(const Body& body)
{
    return body.rigid_body() ? body.rigid_body()->serial() : 0;
}

Vector3 novodex_engine(const plat::physics::Vec3& v)
{
    return novodex_to_engine(v);
}

// The capsule's frame: d along its axis, u and w across it.
struct NovodexCapsuleAxes
{
    Vector3 d, u, w;
};

// The helper h must not be parallel to d, or u would have no direction. A component of d near zero
// is therefore set to 1, and otherwise x is zeroed. For d = (0, 1, 0), h is (1, 1, 0); taking out
// its part along d leaves u = (1, 0, 0), and w = d x u = (0, 0, -1).
NovodexCapsuleAxes novodex_capsule_axes(const Vector3& a, const Vector3& b)
{
    NovodexCapsuleAxes axes;
    axes.d = normalised(b - a);
    const Vector3& d = axes.d;
    Vector3 h;
    if (std::fabs(d.x) < 0.01f)
        h = {1.0f, d.y, d.z};
    else if (std::fabs(d.y) < 0.01f)
        h = {d.x, 1.0f, d.z};
    else
        h = {0.0f, d.y, d.z};
    axes.u = normalised(h - d * d.dot(h));
    axes.w = d.cross(axes.u);
    return axes;
}

std::unique_ptr<ShapeDescriptor> novodex_descriptor(int type, const Matrix4& m)
{
    auto d = std::make_unique<ShapeDescriptor>(type);
    d->local_pose = engine_to_novodex_pose(m);
    return d;
}

// Walks the containers every scene kind walks the same way; answers true
// when the shape was one of them.
template <class Visit> bool novodex_walk_containers(const Shape* shape, const Matrix4& m, Visit&& visit)
{
    switch (shape->kind()) {
    case plat::physics::SHAPE_TRANSFORM:
        // The left factor applies first: the child's own transform places it in this shape, then m
        // places that in the body. Swapping the two would turn the child's offset wrongly whenever
        // m rotates.
        if (shape->child_count() > 0)
            visit(shape->child(0), novodex_engine_matrix(shape->child_transform(0)) * m);
        return true;
    case plat::physics::SHAPE_LIST:
    case plat::physics::SHAPE_TRIANGLE_COLLECTION:
    case plat::physics::SHAPE_WELDER:
        // The children of these containers have no transform of their own, so they share the
        // parent's matrix.
        for (std::size_t i = 0; i < shape->child_count(); ++i)
            visit(shape->child(i), m);
        return true;
    default:
        return false;
    }
}

// Gives 14 points: a tip r beyond each end and a ring of six, 60 degrees apart, round each end.
// That stays below kConvexVertexLimit (32). The caps become six-sided cones, so the hull lies
// inside the true capsule.
void novodex_capsule_points(const Vector3& a, const Vector3& b, float r, std::vector<Vector3>& points)
{
    const NovodexCapsuleAxes axes = novodex_capsule_axes(a, b);
    points.clear();
    points.push_back(a - axes.d * r);
    for (int end = 0; end < 2; ++end) {
        const Vector3 base = end == 0 ? a : b;
        for (int k = 0; k < 6; ++k) {
            const float angle = static_cast<float>(k) * 3.14159265358979f / 3.0f;
            points.push_back(base + (axes.u * std::cos(angle) + axes.w * std::sin(angle)) * r);
        }
    }
    points.push_back(b + axes.d * r);
}

} // namespace

// One list for the whole process, in kit units with three entries per triangle. Its size also
// steers the fluid scene's convert_shape, which compares it with the bake limits.
std::vector<plat::physics::Vec3>& fluid_bake_vertices()
{
    static std::vector<plat::physics::Vec3> vertices;
    return vertices;
}

// The inverse of engine_to_novodex_pose: the kit's row-major rotation is transposed, so its
// columns become the engine's axis rows, and the position goes back to engine units.
Matrix4 novodex_engine_matrix(const plat::physics::Transform& t)
{
    Matrix4 m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(c, r) = t.rotation[3 * r + c];
    m.set_translation(novodex_engine(t.translation));
    return m;
}

// Predicts how many entries a shape adds to the bake list, so the fluid scene can refuse a mesh
// before copying any of it. A list holding a mesh of 10 triangles and a single triangle gives 30 +
// 3 = 33. Null and other kinds count as 0.
std::int32_t count_triangle_vertices(const Shape* shape)
{
    if (!shape)
        return 0;
    switch (shape->kind()) {
    case plat::physics::SHAPE_TRIANGLE:
        return 3;
    case plat::physics::SHAPE_MOPP:
        return shape->mesh() ? 3 * shape->mesh()->triangle_count : 0;
    case plat::physics::SHAPE_TRIANGLE_COLLECTION:
        return static_cast<std::int32_t>(3 * shape->child_count());
    case plat::physics::SHAPE_LIST: {
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < shape->child_count(); ++i)
            sum += count_triangle_vertices(shape->child(i));
        return sum;
    }
    case plat::physics::SHAPE_TRANSFORM:
        return shape->child_count() > 0 ? count_triangle_vertices(shape->child(0)) : 0;
    default:
        return 0;
    }
}

// Appends to out and never clears it. Points go from kit to engine units, through m, and back to
// kit units, because m's translation is in engine units.
void collect_triangles(std::vector<plat::physics::Vec3>& out, const Shape* shape, const Matrix4& m)
{
    if (!shape)
        return;
    auto put = [&](const Vector3& p) { out.push_back(engine_to_novodex(m.transform_point(p))); };
    switch (shape->kind()) {
    case plat::physics::SHAPE_TRANSFORM:
        if (shape->child_count() > 0)
            collect_triangles(out, shape->child(0), novodex_engine_matrix(shape->child_transform(0)) * m);
        return;
    case plat::physics::SHAPE_LIST:
    case plat::physics::SHAPE_TRIANGLE_COLLECTION:
        for (std::size_t i = 0; i < shape->child_count(); ++i)
            collect_triangles(out, shape->child(i), m);
        return;
    case plat::physics::SHAPE_TRIANGLE:
        for (const plat::physics::Vec3& v : shape->vertices())
            put(novodex_engine(v));
        return;
    case plat::physics::SHAPE_MOPP: {
        const plat::physics::TriangleMeshView* mesh = shape->mesh();
        if (!mesh)
            return;
        // The mesh view holds unscaled vertices, so the shape's scale has to be applied before the
        // placement; applied afterwards it would scale the offset too.
        const float scale = shape->mesh_scale();
        for (int t = 0; t < mesh->triangle_count; ++t) {
            for (int corner = 0; corner < 3; ++corner) {
                const plat::physics::Vec3 v = mesh->vertex(mesh->indices[3 * t + corner]);
                put(novodex_engine({v.x * scale, v.y * scale, v.z * scale}));
            }
        }
        return;
    }
    default:
        return;
    }
}

NovodexMirrorScene::NovodexMirrorScene(NovodexInterface& owner, plat::effects::Scene* scene, bool hardware)
    : owner_(owner), scene_(scene), hardware_(hardware)
{}

// Releasing the mirrors calls into the kit scene, so that scene must outlive this object while
// records remain.
NovodexMirrorScene::~NovodexMirrorScene()
{
    release_all_mirrors();
}

std::int32_t NovodexMirrorScene::actor_count() const
{
    return scene_ ? scene_->actor_count() : 0;
}

// Does nothing when no step is running, so callers may use it freely before they touch the scene.
// A fault only marks the restart as pending; restarting here would destroy the scene under the
// caller.
void NovodexMirrorScene::fetch_results()
{
    if (!running_)
        return;
    running_ = false;
    if (scene_->fetch_results() != 0)
        owner_.set_restart_pending();
}

bool NovodexMirrorScene::is_mirrored(const Body& body) const
{
    return mirrored_bodies_.count(novodex_body_serial(body)) != 0;
}

// The descriptor holds plain pointers to the shapes and to the local kinematic body, so both must
// live until create_actor returns. Only the moving mode gets a body; the others leave it unset.
plat::effects::Actor* NovodexMirrorScene::create_single_actor(Body& body, std::int32_t mode,
                                                              NovodexShapeList& shapes)
{
    plat::effects::ActorDescriptor descriptor;
    for (const auto& s : shapes)
        descriptor.shapes.push_back(s.get());
    plat::effects::BodyDescriptor kinematic;
    kinematic.mass = 1.0f;
    kinematic.flags = plat::effects::BODY_FLAG_KINEMATIC;
    kinematic.solver_iterations = 1;
    if (mode == mirror_modes::moving)
        descriptor.body = &kinematic;
    descriptor.global_pose = scene_pose(body.transform());
    return create_actor(descriptor);
}

// The origin is subtracted in engine units, before scaling. With the body at x = 1200 and the
// origin at x = 1000, the kit gets 200 * 0.01 = 2.
plat::effects::Transform NovodexMirrorScene::scene_pose(const Matrix4& m) const
{
    plat::effects::Transform pose = engine_to_novodex_pose(m);
    pose.translation = engine_to_novodex(m.translation() - origin);
    return pose;
}

// Returns the actor when the body became a single one. Null does not always mean failure: a body
// split over several hardware actors also gives null, though its actors are recorded.
plat::effects::Actor* NovodexMirrorScene::mirror_collidable(Body& body, std::int32_t mode)
{
    if (!body.rigid_body() || is_mirrored(body))
        return nullptr;
    const std::uint64_t serial = novodex_body_serial(body);
    NovodexShapeList shapes;
    // Shapes are converted in body space, as the body's transform goes into the actor's pose. The
    // result is also empty when the fluid scene sent everything to its bake list. In that case the
    // body is not marked as mirrored.
    convert_shape(body, mode, shapes, body.rigid_body()->shape(), Matrix4::identity());
    if (shapes.empty())
        return nullptr;
    const script::ScriptValue reference(static_cast<script::LibraryHelper*>(&body));
    if (!hardware_ || shapes.size() == 1) {
        // On hardware a triangle mesh gets no kinematic body. Changing the mode here also makes
        // the record non-moving, so sync_actors never sends this actor a target.
        if (hardware_ && mode == mirror_modes::moving &&
            shapes.front()->type == plat::effects::SHAPE_DESC_TRIANGLE_MESH)
            mode = 1;
        plat::effects::Actor* actor = create_single_actor(body, mode, shapes);
        // Marked even when the actor was refused, so a full scene does not convert the same body
        // again on later calls.
        mirrored_bodies_.insert(serial);
        if (!actor)
            return nullptr;
        actor->set_group(actor_group);
        records_.push_back({reference, &body, serial, actor, mode == mirror_modes::moving});
        return actor;
    }
    // Several shapes on hardware become separate actors without a body. The first conversion was
    // made for a moving body, where the fluid scene turns primitives into hulls, so it is repeated
    // in mode 1, which lets them be baked instead. The list may then be empty, and the loop makes
    // nothing.
    if (mode == mirror_modes::moving) {
        shapes.clear();
        convert_shape(body, 1, shapes, body.rigid_body()->shape(), Matrix4::identity());
    }
    for (auto& shape : shapes) {
        NovodexShapeList one;
        one.push_back(std::move(shape));
        plat::effects::Actor* actor = create_single_actor(body, 1, one);
        // A refusal ends the loop but keeps the actors already made: if the second of three shapes
        // is refused, one record remains.
        if (!actor)
            break;
        actor->set_group(actor_group);
        records_.push_back({reference, &body, serial, actor, false});
    }
    mirrored_bodies_.insert(serial);
    return nullptr;
}

void NovodexMirrorScene::drop_record(std::size_t index)
{
    // Copied because the erase destroys the element, and the serial and actor are still needed
    // after it.
    MirroredActor record = records_[index];
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
    mirrored_bodies_.erase(record.body_serial);
    release_actor(record.actor);
}

void NovodexMirrorScene::sync_actors()
{
    // The oldest mirrors go first: five records with a limit of 3 lose the first two. A negative
    // limit counts as 0 and drops them all.
    while (records_.size() > static_cast<std::size_t>(std::max(record_limit, 0)))
        drop_record(0);
    // The index advances only past a kept record, since dropping one moves the next into its
    // place.
    for (std::size_t i = 0; i < records_.size();) {
        MirroredActor& record = records_[i];
        // A false reference means the body is gone: its pointer is not read.
        if (!record.reference.to_boolean() || !record.body->world()) {
            drop_record(i);
            continue;
        }
        if (record.moving)
            record.actor->set_kinematic_target(scene_pose(record.body->transform()));
        ++i;
    }
}

plat::effects::Actor* NovodexMirrorScene::create_actor(const plat::effects::ActorDescriptor& descriptor)
{
    fetch_results();
    // The cap counts every actor in the kit scene, not just recorded ones. With hw_actors at 900,
    // the 900th is made and the next is refused.
    if (hardware_ && scene_->actor_count() >= owner_.hw_actors)
        return nullptr;
    plat::effects::Actor* actor = scene_->create_actor(descriptor);
    if (!actor)
        return nullptr;
    if (hardware_ && actor->first_shape_type() == plat::effects::SHAPE_DESC_TRIANGLE_MESH &&
        actor->first_shape_mesh()) {
        // The entry count is read from the finished actor's mesh, so the limit can be checked only
        // after creation. A mesh that does not fit is given back straight to the scene, because
        // its entries were never added to the sum.
        const int n = actor->first_shape_mesh()->hardware_entries();
        if (mapped_mesh_entries + n > kNovodexMappedEntryLimit) {
            scene_->release_actor(actor);
            return nullptr;
        }
        // The actor remembers its share, so release_actor later subtracts exactly what was added
        // here.
        actor->map_entries(n);
        mapped_mesh_entries += n;
    }
    return actor;
}

void NovodexMirrorScene::release_actor(plat::effects::Actor* actor)
{
    if (!actor)
        return;
    fetch_results();
    // Must come before the release, after which the actor can no longer be asked for its entries.
    if (hardware_ && actor->first_shape_type() == plat::effects::SHAPE_DESC_TRIANGLE_MESH)
        mapped_mesh_entries -= actor->mapped_entries();
    scene_->release_actor(actor);
}

void NovodexMirrorScene::release_all_mirrors()
{
    while (!records_.empty()) {
        MirroredActor record = records_.front();
        records_.pop_front();
        release_actor(record.actor);
    }
    // Also forgets bodies that were marked without getting an actor, so they can be tried again.
    mirrored_bodies_.clear();
}

// Replaces what set_group_pair_flags set for the same group: the pair's flags become 1 and
// contacts with the group no longer find a receiver.
void NovodexMirrorScene::add_collision_group(std::uint16_t group)
{
    fetch_results();
    scene_->set_group_pair_flags(actor_group, group, 1);
    receivers_.erase(group);
}

// The receiver is a plain pointer and is not owned. It must stay valid until it is replaced,
// add_collision_group is called for the group, or the scene is destroyed.
void NovodexMirrorScene::set_group_pair_flags(std::uint16_t group, plat::effects::ContactReport* receiver)
{
    fetch_results();
    scene_->set_group_pair_flags(actor_group, group, 2);
    receivers_[group] = receiver;
}

plat::effects::ContactReport* NovodexMirrorScene::receiver_of(std::uint16_t group) const
{
    auto it = receivers_.find(group);
    return it != receivers_.end() ? it->second : nullptr;
}

NovodexFXScene::NovodexFXScene(NovodexInterface& owner, plat::effects::Scene* scene, bool hardware)
    : NovodexMirrorScene(owner, scene, hardware)
{
    scene->set_group_collision(31, 31, false);
    scene->set_group_collision(31, 30, false);
    scene->set_contact_report(this);
}

NovodexFXScene::~NovodexFXScene()
{
    receivers_.clear();
    // Taken off here because the base destructor still fetches results and releases actors, when
    // this part of the object no longer exists to receive a contact.
    scene()->set_contact_report(nullptr);
}

// The mirrored actor may come first or second, so a first group below 2 hands the choice to the
// second: groups 0 and 5 look up 5, as do 5 and 0. A contact whose group has no receiver is
// dropped.
void NovodexFXScene::on_contact_notify(plat::effects::Actor& first, plat::effects::Actor& second,
                                       std::uint32_t events)
{
    std::uint16_t group = first.group();
    if (group < 2)
        group = second.group();
    if (plat::effects::ContactReport* receiver = receiver_of(group))
        receiver->on_contact_notify(first, second, events);
}

// The mode plays no part here: moving and fixed bodies get the same descriptors. An unsupported
// kind, or a mesh that cannot be cooked, adds nothing, and the body's other shapes are still
// converted.
void NovodexFXScene::convert_shape(Body& body, std::int32_t mode, NovodexShapeList& out, const Shape* shape,
                                   const Matrix4& m)
{
    if (!shape)
        return;
    if (novodex_walk_containers(shape, m, [&](const Shape* child, const Matrix4& placed) {
            convert_shape(body, mode, out, child, placed);
        }))
        return;
    switch (shape->kind()) {
    case plat::physics::SHAPE_BOX: {
        auto d = novodex_descriptor(plat::effects::SHAPE_DESC_BOX, m);
        const Vector3 h = novodex_engine(shape->half_extents());
        d->half_extents = engine_to_novodex(h);
        out.push_back(std::move(d));
        return;
    }
    case plat::physics::SHAPE_SPHERE: {
        auto d = novodex_descriptor(plat::effects::SHAPE_DESC_SPHERE, m);
        // The radius is in kit units already; the trip through engine units changes it by rounding
        // at most.
        d->radius = shape->radius() / kNovodexScale * kNovodexScale;
        out.push_back(std::move(d));
        return;
    }
    case plat::physics::SHAPE_CAPSULE: {
        // The end points are taken through m at once, so the pose below is built from them and m
        // must not be applied again.
        const Vector3 a = m.transform_point(novodex_engine(shape->vertex_a()));
        const Vector3 b = m.transform_point(novodex_engine(shape->vertex_b()));
        auto d = std::make_unique<ShapeDescriptor>(plat::effects::SHAPE_DESC_CAPSULE);
        // The height is the distance between the end points, without the caps. Ends at (0, 0, 0)
        // and (0, 100, 0) give height 1 and a centre at (0, 0.5, 0).
        d->height = (b - a).length() * kNovodexScale;
        d->radius = shape->radius() / kNovodexScale * kNovodexScale;
        const NovodexCapsuleAxes axes = novodex_capsule_axes(a, b);
        // The capsule's axis d is the middle column, so it lies along the descriptor's local y.
        // The order w, d, u keeps the frame right-handed, since w x d = u.
        const Vector3 columns[3] = {axes.w, axes.d, axes.u};
        for (int c = 0; c < 3; ++c) {
            d->local_pose.rotation[c] = columns[c].x;
            d->local_pose.rotation[3 + c] = columns[c].y;
            d->local_pose.rotation[6 + c] = columns[c].z;
        }
        d->local_pose.translation = engine_to_novodex((a + b) * 0.5f);
        out.push_back(std::move(d));
        return;
    }
    case plat::physics::SHAPE_CONVEX_VERTICES: {
        plat::effects::CookedMesh* mesh = owner().get_convex_vertices_mesh(shape);
        if (!mesh)
            return;
        auto d = novodex_descriptor(plat::effects::SHAPE_DESC_CONVEX, m);
        d->mesh = mesh;
        out.push_back(std::move(d));
        return;
    }
    case plat::physics::SHAPE_MOPP: {
        // The hardware flag is part of the cache key, so a shape used in both kinds of scene has a
        // mesh for each.
        plat::effects::CookedMesh* mesh = owner().get_triangle_mesh(shape, hardware());
        if (!mesh)
            return;
        auto d = novodex_descriptor(plat::effects::SHAPE_DESC_TRIANGLE_MESH, m);
        d->mesh = mesh;
        out.push_back(std::move(d));
        return;
    }
    default:
        return;
    }
}

NovodexFluidScene::NovodexFluidScene(NovodexInterface& owner, plat::effects::Scene* scene, bool hardware)
    : NovodexMirrorScene(owner, scene, hardware)
{}

// The key holds only the size and the placement goes into the pose, so equal primitives share one
// cooked mesh. The cache owns it, and the descriptor just points to it.
void NovodexFluidScene::add_convex(NovodexShapeList& out, const ConvexPrimitiveKey& key,
                                   const std::vector<Vector3>& points, const Matrix4& m)
{
    plat::effects::CookedMesh* mesh = owner().get_convex_mesh(key, points);
    if (!mesh)
        return;
    auto d = novodex_descriptor(plat::effects::SHAPE_DESC_CONVEX, m);
    d->mesh = mesh;
    out.push_back(std::move(d));
}

// Turns a fixed primitive into world triangles in the shared list. The hull supplies the faces: a
// box's eight corners give 12 triangles, hence 36 entries. Nothing is added once the scene is
// baked or when no hull can be built.
void NovodexFluidScene::bake(const std::vector<Vector3>& corners, const Matrix4& placed)
{
    if (baked)
        return;
    std::vector<plat::physics::Vec3> points;
    points.reserve(corners.size());
    for (const Vector3& c : corners)
        points.push_back({c.x, c.y, c.z});
    plat::physics::ConvexHull hull;
    if (!plat::physics::compute_convex_hull(points, hull))
        return;
    std::vector<plat::physics::Vec3>& list = fluid_bake_vertices();
    for (const auto& t : hull.triangles) {
        for (int corner : t) {
            const plat::physics::Vec3& v = hull.vertices[static_cast<std::size_t>(corner)];
            list.push_back(engine_to_novodex(placed.transform_point({v.x, v.y, v.z})));
        }
    }
}

void NovodexFluidScene::convert_shape(Body& body, std::int32_t mode, NovodexShapeList& out,
                                      const Shape* shape, const Matrix4& m)
{
    if (!shape)
        return;
    if (novodex_walk_containers(shape, m, [&](const Shape* child, const Matrix4& placed) {
            convert_shape(body, mode, out, child, placed);
        }))
        return;
    // The size is checked before adding, so a primitive may carry the list past the limit and the
    // next one becomes a hull. Even with a limit of 0 the first is baked, as 0 > 0 is false. A
    // moving body always takes hulls, since baked triangles stay where they are.
    const bool as_convex =
        fluid_bake_vertices().size() > static_cast<std::size_t>(std::max(primitive_bake_limit, 0)) ||
        mode == mirror_modes::moving;
    std::vector<Vector3> points;
    ConvexPrimitiveKey key;
    switch (shape->kind()) {
    case plat::physics::SHAPE_BOX: {
        const Vector3 h = novodex_engine(shape->half_extents());
        // Bits 0, 1 and 2 of i choose the signs of x, y and z: i = 5 gives (h.x, -h.y, h.z).
        for (int i = 0; i < 8; ++i)
            points.push_back({(i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z});
        key.kind = 0;
        key.values[0] = h.x;
        key.values[1] = h.y;
        key.values[2] = h.z;
        break;
    }
    case plat::physics::SHAPE_SPHERE: {
        const float r = shape->radius() / kNovodexScale;
        // The 12 corners of an icosahedron, with r / a the golden ratio. They lie outside the
        // sphere, at about 1.18 r, while the faces lie slightly inside it. For r = 10, a is about
        // 6.18 and the corners are about 11.8 from the centre.
        const float a = r / 1.618034f;
        points = {{-a, 0, r}, {a, 0, r},  {0, r, a},   {-r, a, 0},  {-r, -a, 0}, {0, -r, a},
                  {r, a, 0},  {0, r, -a}, {-a, 0, -r}, {0, -r, -a}, {r, -a, 0},  {a, 0, -r}};
        key.kind = 1;
        key.values[6] = r;
        break;
    }
    case plat::physics::SHAPE_CAPSULE: {
        const Vector3 a = novodex_engine(shape->vertex_a());
        const Vector3 b = novodex_engine(shape->vertex_b());
        const float r = shape->radius() / kNovodexScale;
        novodex_capsule_points(a, b, r, points);
        key.kind = 2;
        // The end points belong to the key because the hull is built around them: capsules of
        // equal length at different offsets in their shapes need different meshes.
        const float values[7] = {a.x, a.y, a.z, b.x, b.y, b.z, r};
        std::copy(std::begin(values), std::end(values), key.values);
        break;
    }
    case plat::physics::SHAPE_CONVEX_VERTICES: {
        // A hull shape is never baked as triangles, whatever the mode or the list's size.
        plat::effects::CookedMesh* mesh = owner().get_convex_vertices_mesh(shape);
        if (!mesh)
            return;
        auto d = novodex_descriptor(plat::effects::SHAPE_DESC_CONVEX, m);
        d->mesh = mesh;
        out.push_back(std::move(d));
        return;
    }
    case plat::physics::SHAPE_MOPP: {
        const std::size_t have = fluid_bake_vertices().size();
        const auto limit = static_cast<std::size_t>(std::max(mesh_bake_limit, 0));
        // A mesh goes in whole or not at all. With a limit of 3000 and 2400 entries present, 200
        // triangles (600) just fit, while 300 (900) are left out. The first test keeps the count
        // from being made when the list is already over.
        if (have <= limit && !baked &&
            have + static_cast<std::size_t>(count_triangle_vertices(shape)) <= limit)
            collect_triangles(fluid_bake_vertices(), shape, m * body.transform());
        return;
    }
    default:
        return;
    }
    if (as_convex)
        add_convex(out, key, points, m);
    else
        bake(points, m * body.transform());
}

// Bodies must be mirrored before the first effect, since setting baked stops further collecting
// for this scene. A software scene returns early and leaves the list as it is. The list is cleared
// only after baking has read it, so the next scene starts empty.
void NovodexFluidScene::add_effect()
{
    if (baked || !hardware())
        return;
    owner().bake_fluid_triangles(fluid_bake_vertices(), *this);
    baked = true;
    fluid_bake_vertices().clear();
}

} // namespace tvx
