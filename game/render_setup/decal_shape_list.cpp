#include "render_setup/decal_shape_list.h"

#include "render/model.h"
#include "scene/object3d.h"

namespace tvx {

bool DecalShapeList::add_mesh(const std::string& /*cache_path*/, Model& model,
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
    add_shape(std::move(name), std::make_shared<DecalSurfaceShape>(std::move(triangles)));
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
