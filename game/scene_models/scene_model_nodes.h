#pragma once
// The class tests and matrix helpers that the scene-model loader and its
// instances share when they sort cloned objects.
#include "render/renderable.h"
#include "scene/animatable.h"
#include "scene/object3d.h"
#include "utility/math/matrix4.h"

#include <algorithm>
#include <vector>

namespace tvx {

// The node an animatable is, or null; the type test first, since a failing
// dynamic_cast walks the whole class tree.
inline Object3D* scene_model_node(Animatable* object)
{
    return object->is_a(type_ids::object3d) ? static_cast<Object3D*>(object) : nullptr;
}

inline Object3D* scene_model_node(Clonable* object)
{
    return object != nullptr && object->is_a(type_ids::object3d) ? static_cast<Object3D*>(object) : nullptr;
}

inline RenderableObject3D* scene_model_renderable(Object3D* object)
{
    return object != nullptr && object->is_a(type_ids::renderable_object3d)
               ? static_cast<RenderableObject3D*>(object)
               : nullptr;
}

// The inverse of a rotation-and-translation matrix.
inline Matrix4 scene_model_rigid_inverse(const Matrix4& m)
{
    Matrix4 out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out(r, c) = m(c, r);
    const Vector3 t = m.translation();
    out.set_translation(-(t.x * out.row(0) + t.y * out.row(1) + t.z * out.row(2)));
    return out;
}

inline void scene_model_remove_facet(std::vector<Renderable*>& list, Renderable* facet)
{
    const auto it = std::find(list.begin(), list.end(), facet);
    if (it == list.end())
        return;
    *it = list.back();
    list.pop_back();
}

} // namespace tvx
