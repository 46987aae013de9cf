/*
 * Ties a caster node to the method that draws its shadow volume and carries the pair through
 * loading and cloning. set_shadow_method installs a method and sets it up, and render forwards the
 * device to it. A cloned caster starts with the source's pointers, patching maps them, and
 * finish_clone then replaces a method that still names another caster. Two static helpers, which
 * the silhouette method calls before drawing, pick the light and reject volumes that cannot reach
 * the view.
 */
#include "render/shadow_caster.h"

#include "render/edges.h"
#include "render/light_selection.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render/shader_shadow_method.h"
#include "render/silhouette_shadow_method.h"
#include "render/triangle_normals.h"
#include "scene/camera.h"
#include "scene/clone_manager.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "scene/producers.h"
#include "utility/archive.h"

#include <algorithm>

namespace tvx {

void ShadowMethod::collect_clone_dependencies(DependentSet& set)
{
    set.add(caster);
}

void ShadowMethod::patch_clone_references(const CloneMapping& mapping)
{
    mapping.patch(caster);
}

// ready and owns_method keep their false defaults, so destroying the copy leaves the source's
// method alone.
ShadowCaster::ShadowCaster(const ShadowCaster& other)
    : RenderableObject3D(other), Renderable(other), model(other.model), edges(other.edges),
      triangle_normals(other.triangle_normals), geometry(other.geometry), indices(other.indices),
      method(other.method)
{}

ShadowCaster::~ShadowCaster()
{
    if (owns_method)
        delete method;
}

bool ShadowCaster::set_shadow_method(const std::int32_t& kind)
{
    ShadowMethod* made = nullptr;
    if (kind == silhouette_kind)
        made = new SilhouetteFindingShadowMethod(this);
    else if (kind == shader_kind)
        made = new ShaderShadowMethod(this);
    else
        // Any other kind sets the current method up again.
        return ready = method != nullptr && method->setup();
    if (owns_method)
        delete method;
    method = made;
    owns_method = true;
    // The new method stays installed even when its setup fails; ready records the answer.
    ready = method->setup();
    return ready;
}

void ShadowCaster::render(RenderDevice& device)
{
    if (visible && method != nullptr)
        method->render(device);
}

void ShadowCaster::load(Archive& archive, ReferenceMap& references)
{
    RenderableObject3D::load(archive, references);
    read_fields(*this, archive, references);
}

void ShadowCaster::after_load()
{
    // Reading the node's parent reference listed the caster in the parent's
    // children; it keeps the parent slot alone, and the parent keeps only a
    // private note of it, so that the slot empties when the parent goes first.
    if (!parent)
        return;
    auto& siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), static_cast<Object3D*>(this)), siblings.end());
    note_unlisted_parent(parent);
}

void ShadowCaster::save(Archive& archive, ReferenceMap& references) const
{
    RenderableObject3D::save(archive, references);
    write_fields(*this, archive, references);
}

void ShadowCaster::collect_clone_dependencies(DependentSet& set)
{
    RenderableObject3D::collect_clone_dependencies(set);
    set.add(model);
    set.add(geometry);
    set.add(indices);
    set.add(edges);
    set.add(triangle_normals);
    set.add(method);
}

void ShadowCaster::patch_clone_references(const CloneMapping& mapping)
{
    RenderableObject3D::patch_clone_references(mapping);
    mapping.patch(model);
    mapping.patch(method);
    mapping.patch(edges);
    mapping.patch(triangle_normals);
    mapping.patch(geometry);
    mapping.patch(indices);
}

void ShadowCaster::finish_clone()
{
    RenderableObject3D::finish_clone();
    // A method shared with the source caster would keep drawing the
    // source's volume: the copy makes its own of the same kind.
    if (method != nullptr && method->caster != this) {
        // The kind is read while the source's method is still reachable, and the pointer is
        // cleared before the call so that set_shadow_method cannot delete a method belonging to
        // the source.
        const std::int32_t kind = method->kind();
        method = nullptr;
        owns_method = false;
        set_shadow_method(kind);
    }
}

void ShadowCaster::collect_references(std::vector<Object3D*>& out)
{
    out.push_back(model);
}

bool ShadowCaster::shadow_volume_visible(const Model& model, const Light& light,
                                         const RenderSettings* settings)
{
    const BoundingVolume& volume = model.bounding_volume();
    const float radius = volume.radius;
    const Vector3 c = model.world.translation();
    const Vector3 p = light.world.translation();
    // The distances are compared squared to spare a root: radius 2 and light range 10 let a light
    // up to 12 units from the model's origin pass.
    const float reach = radius + light.far_range;
    if ((p - c).length_squared() > reach * reach)
        return false;
    const Camera* camera = settings != nullptr ? settings->camera : nullptr;
    if (camera == nullptr)
        return true;
    const Plane* planes = camera->view_volume;
    bool sphere_inside = true;
    bool light_inside = true;
    for (int i = 0; i < Camera::plane_count; ++i) {
        // Plane normals point into the view, so a distance below -radius puts the whole sphere
        // beyond that plane.
        if ((c - planes[i].point).dot(planes[i].normal) < -radius)
            sphere_inside = false;
        if ((p - planes[i].point).dot(planes[i].normal) < 0.0f)
            light_inside = false;
    }
    if (sphere_inside)
        return true;
    // The shadow runs away from the light. With the light inside the convex view and the caster
    // outside, it cannot come back in.
    if (light_inside)
        return false;
    if (volume.inside_sphere(c - p))
        return true;
    const Vector3 f = (-camera->world.row(2)).normalized();
    const float far_range = camera->far_range;
    const Vector3 u = c - p;
    const float length = u.length();
    // Similar triangles give the widening of the shadow over far_range: radius 2 at distance 10
    // with range 100 gives s = 20, so r is 22 when the shadow runs straight along the view
    // direction. A light at the model's origin leaves n zero, so end equals c and r stays the
    // radius.
    const float s = length > 0.0f ? far_range * radius / length : 0.0f;
    const Vector3 n = length < 0.0001f ? Vector3{} : u / length;
    const Vector3 end = c + n * far_range;
    const float r = radius + s * std::max(0.0f, f.dot(n));
    return Camera::frustum_intersects_sphere(planes, c, end, r);
}

Light* ShadowCaster::shadow_light(const ShadowCaster& caster, const RenderSettings* settings)
{
    if (settings != nullptr && settings->global_light != nullptr)
        return const_cast<Light*>(static_cast<const Light*>(settings->global_light));
    // render_word is read as the address of a LightSelection, so nothing else may be stored there
    // for a caster; zero means no selection.
    const auto* selection = reinterpret_cast<const LightSelection*>(caster.render_word);
    if (selection != nullptr && selection->light_count > 0 && selection->lights[0] != nullptr)
        return selection->lights[0];
    return nullptr;
}

void register_shadow_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::shadow_caster, &persistent_factory<ShadowCaster>);
    register_edge_types(registry);
}

} // namespace tvx
