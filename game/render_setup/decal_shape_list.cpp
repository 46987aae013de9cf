#include "render_setup/decal_shape_list.h"

#include "physics/collision_shapes.h"
#include "physics/mopp_cache.h"
#include "platform/physics/physics_shape.h"
#include "render/model.h"
#include "scene/object3d.h"

#include <cstring>
#include <map>
#include <tuple>

namespace tvx {

namespace {

// The collision tree of a shape's triangles as the physics layer keeps it:
// a mesh of the welded corners (16-bit indices) at the engine-to-physics
// scale, whose tree comes from the tree cache.
class DecalCollisionTree : public DecalSurfaceTree
{
  public:
    // Null when the triangles cannot make such a mesh (none, or more
    // distinct corners than 16-bit indices reach).
    static std::shared_ptr<DecalCollisionTree> build(const std::string& cache_path, const std::string& name,
                                                     const std::vector<decal_producer::Triangle>& triangles);

    void triangles_near_box(const Vector3& minimum, const Vector3& maximum,
                            std::vector<int>& out) const override
    {
        mesh_->triangles_in_box(physics_point(minimum), physics_point(maximum), out);
    }
    float first_hit(const Vector3& from, const Vector3& to) const override
    {
        const float fraction = mesh_->mesh_ray_fraction(physics_point(from), physics_point(to));
        return fraction < 1.0f ? fraction : FLT_MAX;
    }

  private:
    static plat::physics::Vec3 physics_point(const Vector3& p)
    {
        return {p.x * kEngineToPhysics, p.y * kEngineToPhysics, p.z * kEngineToPhysics};
    }

    // The mesh's arrays outlive its shape (members go in reverse order).
    std::vector<float> positions_;
    std::vector<std::uint16_t> indices_;
    plat::physics::ShapeRef mesh_;
};

std::shared_ptr<DecalCollisionTree>
DecalCollisionTree::build(const std::string& cache_path, const std::string& name,
                          const std::vector<decal_producer::Triangle>& triangles)
{
    if (triangles.empty())
        return nullptr;
    auto tree = std::make_shared<DecalCollisionTree>();
    // Corners are welded by their exact bits, in order of first use, so that
    // the same triangles always give the same mesh (and find their cache).
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint16_t> corners;
    tree->indices_.reserve(3 * triangles.size());
    for (const decal_producer::Triangle& triangle : triangles)
        for (const Vector3& p : triangle.points) {
            std::uint32_t bits[3];
            std::memcpy(&bits[0], &p.x, 4);
            std::memcpy(&bits[1], &p.y, 4);
            std::memcpy(&bits[2], &p.z, 4);
            const auto key = std::make_tuple(bits[0], bits[1], bits[2]);
            auto found = corners.find(key);
            if (found == corners.end()) {
                if (corners.size() > 0xFFFF)
                    return nullptr;
                found = corners.emplace(key, static_cast<std::uint16_t>(corners.size())).first;
                tree->positions_.insert(tree->positions_.end(), {p.x, p.y, p.z});
            }
            tree->indices_.push_back(found->second);
        }
    plat::physics::TriangleMeshView view;
    view.positions = reinterpret_cast<const std::uint8_t*>(tree->positions_.data());
    view.stride = 12;
    view.vertex_count = static_cast<int>(corners.size());
    view.indices = tree->indices_.data();
    view.triangle_count = static_cast<int>(triangles.size());
    if (!view.check().empty())
        return nullptr;
    const MoppCache cache(cache_path, name, view, kEngineToPhysics);
    MoppCode* code = cache.load_or_build();
    if (code == nullptr)
        return nullptr;
    tree->mesh_ =
        plat::physics::ShapeRef(plat::physics::make_mesh(view, nullptr, kEngineToPhysics, 0.0f, code->tree));
    code->release();
    return tree;
}

} // namespace

bool DecalShapeList::add_mesh(const std::string& cache_path, Model& model,
                              const std::vector<script::idstring>& mesh_names)
{
    std::vector<decal_producer::Triangle> triangles;
    std::string name = model.name.str();
    if (mesh_names.empty()) {
        for (const RenderAtom& atom : model.atoms)
            DecalSurfaceShape::append_atom_triangles(atom, triangles);
    } else {
        for (script::idstring mesh : mesh_names) {
            const RenderAtom* atom = model.find_atom(mesh);
            if (atom == nullptr)
                return false;
            DecalSurfaceShape::append_atom_triangles(*atom, triangles);
            name += "." + mesh.str();
        }
    }
    auto shape = std::make_shared<DecalSurfaceShape>(std::move(triangles));
    // The tree comes from the cache file beside the decal mesh's source
    // (read when current, else built and written back).
    shape->use_tree(DecalCollisionTree::build(cache_path, name, shape->triangles()));
    add_shape(std::move(name), std::move(shape));
    return true;
}

void DecalShapeList::add_shape(std::string name, std::shared_ptr<DecalSurfaceShape> shape)
{
    if (shape != nullptr)
        entries_.push_back({std::move(name), std::move(shape)});
}

void DecalShapeList::produce_triangles(const Vector3& minimum, const Vector3& maximum,
                                       Collector<decal_producer::Triangle>& collector,
                                       const Object3D& object) const
{
    for (const Entry& entry : entries_)
        entry.shape->query(minimum, maximum, object.world, collector);
}

float DecalShapeList::raycast(const Vector3& from, const Vector3& to, const Object3D& object) const
{
    float best = 1.0f;
    for (const Entry& entry : entries_) {
        const float t = entry.shape->ray_test(from, to, object.world);
        if (t < best)
            best = t;
    }
    return best;
}

} // namespace tvx
