// The mesh-crawling mover: a unit kept on the surface of one model's
// collision mesh, carried along by the model's motion.
#include "physics/collision_mesh_db.h"
#include "render/closest_point.h"
#include "render/model.h"
#include "script/script_errors.h"
#include "utility/error_with_c_stack.h"
#include "world/units/unit_mover.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

bool mesh_crawler_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool mesh_crawler_finite_matrix(const Matrix4& m)
{
    for (float value : m.m)
        if (!std::isfinite(value))
            return false;
    return true;
}

// The inverse of a model's world matrix; false when the matrix has none (a
// model scaled to nothing) or holds non-finite values.
bool mesh_crawler_inverse(const Matrix4& world, Matrix4& out)
{
    if (!mesh_crawler_finite_matrix(world))
        return false;
    out = world;
    out.invert();
    return mesh_crawler_finite_matrix(out);
}

// The rotation part of a matrix, its axes normalised first.
GQuat mesh_crawler_rotation_of(const Matrix4& m)
{
    GQuat q;
    q.set_from_matrix(m);
    return q;
}

// The rotation with its x axis laid into the plane across `up` and its z
// axis along `up`.
GQuat mesh_crawler_upright(const GQuat& q, const Vector3& up)
{
    const Vector3 u = up.normalized();
    if (u == Vector3{})
        return q;
    Vector3 x = q.to_matrix().row(0);
    x = (x - u * x.dot(u)).normalized();
    Matrix4 r;
    r.set_row(0, x);
    r.set_row(1, u.cross(x));
    r.set_row(2, u);
    GQuat out;
    out.set_from_rotation_matrix(r);
    return out;
}

float mesh_crawler_box_distance_squared(const Vector3& p, const Vector3& min, const Vector3& max)
{
    const auto axis = [](float v, float lo, float hi) {
        const float d = v < lo ? lo - v : (v > hi ? v - hi : 0.0f);
        return d * d;
    };
    return axis(p.x, min.x, max.x) + axis(p.y, min.y, max.y) + axis(p.z, min.z, max.z);
}

} // namespace

std::unique_ptr<Mover> MeshCrawlerMoverData::create_mover(Unit* unit, const Vector3& position,
                                                          PhysicsHost*) const
{
    return std::make_unique<MeshCrawlerMover>(*this, unit, position);
}

MeshCrawlerMover::MeshCrawlerMover(const MeshCrawlerMoverData& data, Unit* unit, const Vector3& start)
    : ScriptBound(data, unit, start)
{}

void MeshCrawlerMover::register_members(script::MemberTable& table)
{
    script::add_member(table, "set_mesh", &MeshCrawlerMover::script_set_mesh);
}

Model* MeshCrawlerMover::model() const
{
    return model_ != nullptr && model_reference_.to_boolean() ? model_ : nullptr;
}

bool MeshCrawlerMover::find_free_position(float, Vector3* out)
{
    if (out != nullptr)
        *out = position;
    return true;
}

void MeshCrawlerMover::copy_state(const Mover& other)
{
    Mover::copy_state(other);
    matrix_valid_ = false;
}

void MeshCrawlerMover::set_mesh(Model* new_model)
{
    // The triangles are gathered first, so that a refused mesh changes
    // nothing.
    std::vector<Triangle> gathered;
    if (new_model != nullptr) {
        const CollisionMeshDB::MeshGeometry* mesh =
            CollisionMeshDB::shape_cache_instance().get_mesh(new_model);
        if (mesh != nullptr) {
            const std::vector<std::uint16_t>& indices = mesh->indices();
            const std::vector<Vector3>& positions = mesh->positions();
            gathered.reserve(indices.size() / 3);
            for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
                if (indices[i] >= positions.size() || indices[i + 1] >= positions.size() ||
                    indices[i + 2] >= positions.size())
                    continue;
                const Triangle t{positions[indices[i]], positions[indices[i + 1]], positions[indices[i + 2]]};
                if (!mesh_crawler_finite(t[0]) || !mesh_crawler_finite(t[1]) || !mesh_crawler_finite(t[2]))
                    continue;
                if (triangle_normal(t.data()) == Vector3{})
                    continue;
                gathered.push_back(t);
            }
        }
    }
    std::vector<Bounds> boxes;
    boxes.reserve(gathered.size());
    for (const Triangle& t : gathered) {
        Bounds b{t[0], t[0]};
        for (const Vector3& v : t) {
            b.min = {std::min(b.min.x, v.x), std::min(b.min.y, v.y), std::min(b.min.z, v.z)};
            b.max = {std::max(b.max.x, v.x), std::max(b.max.y, v.y), std::max(b.max.z, v.z)};
        }
        boxes.push_back(b);
    }
    matrix_valid_ = false;
    model_ = new_model;
    model_reference_ = new_model != nullptr
                           ? script::ScriptValue(static_cast<script::LibraryHelper*>(new_model))
                           : script::ScriptValue();
    triangles_ = std::move(gathered);
    bounds_ = std::move(boxes);
    last_nearest_ = 0;
}

void MeshCrawlerMover::script_set_mesh(const script::ScriptValue& value)
{
    if (value.is_void()) {
        set_mesh(nullptr);
        return;
    }
    script::ScriptInterface* part = value.type()->cast_to_class_id(value.payload(), type_ids::model);
    if (part == nullptr)
        throw script::TSError("Value is not of type <Model> it is of type " + value.type_name());
    Model* found = static_cast<Model*>(static_cast<script::LibraryHelper*>(part));
    try {
        set_mesh(found);
    } catch (const ErrorWithCStack& e) {
        throw script::TSError(std::string("set_mesh: ") + e.what());
    }
}

void MeshCrawlerMover::update(float dt, const Vector3& displacement, const GQuat& wanted)
{
    rotation = wanted;
    if (dt == 0.0f || !std::isfinite(dt))
        return;
    const Vector3 a = pending_acceleration;
    pending_acceleration = Vector3{};
    // A crawler pushes nothing: a correction is displacement like any other.
    pending_correction = Vector3{};
    const float s = dt * dt * 0.5f;
    Vector3 target = position + displacement + velocity * dt + a * s + gravity * s;

    // A model whose placement holds non-finite values is not followed.
    Model* current = model();
    if (current != nullptr && !mesh_crawler_finite_matrix(current->world))
        current = nullptr;
    // The point the mover had on the model in the previous step goes where
    // the model took it; the rotation turns as the model turned.
    Matrix4 previous_inverse;
    if (current != nullptr && matrix_valid_ && mesh_crawler_inverse(model_world_, previous_inverse)) {
        const Vector3 carried = current->world.transform_point(previous_inverse.transform_point(position));
        if (mesh_crawler_finite(carried))
            target += carried - position;
        GQuat before = mesh_crawler_rotation_of(model_world_);
        before.invert();
        // The model's turn since the previous step, in world space, applied
        // after the unit's own rotation.
        const GQuat turned = (mesh_crawler_rotation_of(current->world) * before) * rotation;
        if (std::isfinite(turned.x) && std::isfinite(turned.y) && std::isfinite(turned.z) &&
            std::isfinite(turned.w))
            rotation = turned;
    }
    if (current != nullptr) {
        model_world_ = current->world;
        matrix_valid_ = true;
    } else {
        matrix_valid_ = false;
    }

    crawl(target);

    velocity = velocity * std::exp(-15.0f * dt) + a * dt;
    if (!mesh_crawler_finite(velocity))
        velocity = Vector3{};
    if (current != nullptr)
        rotation = mesh_crawler_upright(rotation, model_world_.row(2));
}

void MeshCrawlerMover::crawl(const Vector3& target)
{
    Model* current = model();
    if (current == nullptr)
        return;
    const Matrix4& world = current->world;
    Matrix4 inverse;
    if (!mesh_crawler_inverse(world, inverse))
        return;
    if (triangles_.empty()) {
        position = world.translation();
        return;
    }
    const Vector3 local = inverse.transform_point(target);
    if (!mesh_crawler_finite(local))
        return;
    // Strictly nearer wins: of equally near triangles the first stays. The
    // last step's nearest triangle gives the first bound; a triangle whose
    // box lies farther than the best so far cannot win (the bound is
    // widened a little so that rounding never skips a tie).
    std::size_t best_index = last_nearest_ < triangles_.size() ? last_nearest_ : 0;
    Vector3 nearest;
    closest_point_on_triangle(triangles_[best_index].data(), local, nearest);
    float best = (nearest - local).length_squared();
    if (!std::isfinite(best))
        return;
    for (std::size_t i = 0; i < triangles_.size(); ++i) {
        if (i == best_index ||
            mesh_crawler_box_distance_squared(local, bounds_[i].min, bounds_[i].max) > best * 1.0001f + 1e-6f)
            continue;
        Vector3 q;
        closest_point_on_triangle(triangles_[i].data(), local, q);
        const float d = (q - local).length_squared();
        if (d < best || (d == best && i < best_index)) {
            best = d;
            best_index = i;
            nearest = q;
        }
    }
    last_nearest_ = best_index;
    const Vector3 placed = world.transform_point(nearest);
    if (mesh_crawler_finite(placed))
        position = placed;
}

} // namespace tvx
