/*
 * Builds a shadow volume on the CPU from the silhouette the light sees. setup wires one record and
 * a cap atom to the caster's producers; without it render has nothing to draw. render moves the
 * light into model space, has Edges::find_silhouette refill the edges, apex and cap indices when
 * the light or a producer changed, then submits the sides and after them the cap. ShadowGeometry
 * and CapIP turn those results into vertices and indices on request, so they read state that
 * render writes.
 */
#include "render/silhouette_shadow_method.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/light_selection.h"
#include "render/model.h"
#include "render/render_facets.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/light.h"

#include <algorithm>
#include <cstring>

namespace tvx {

namespace {

std::uint32_t vertex_count_of(const GeometryProducer* producer)
{
    if (producer == nullptr)
        return 0;
    ChannelList channels;
    std::uint32_t count = 0;
    producer->description(channels, count);
    return count;
}

// The inverse of a rigid transform: the transposed rotation and the
// translation -t * R^T.
Matrix4 rigid_inverse(const Matrix4& m)
{
    Matrix4 out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out(r, c) = m(c, r);
    const Vector3 t = m.translation();
    // out already holds the transposed rotation here, so this loop must come second. With no
    // rotation, a translation of (4, 0, 0) becomes (-4, 0, 0); a scaled matrix would not be
    // inverted.
    for (int c = 0; c < 3; ++c)
        out(3, c) = -(t.x * out(0, c) + t.y * out(1, c) + t.z * out(2, c));
    return out;
}

} // namespace

// ShadowGeometry

void SilhouetteFindingShadowMethod::ShadowGeometry::description(ChannelList& channels,
                                                                std::uint32_t& vertex_count) const
{
    channels = {{4, vertex_channel::position}};
    vertex_count = 9 * std::uint32_t(silhouette.edges.size());
}

void SilhouetteFindingShadowMethod::ShadowGeometry::produce(std::uint8_t* destination, std::uint32_t,
                                                            std::uint32_t)
{
    // The full stream is written whatever range is asked for, so the destination must hold it all:
    // 10 edges make 90 vertices of four floats, 1440 bytes. Clearing first leaves zero-area
    // triangles when a return below comes before the positions are read.
    const std::size_t bytes = 9 * 16 * silhouette.edges.size();
    std::memset(destination, 0, bytes);
    RenderDevice* device = current_render_device();
    GeometryAccessor* accessor =
        device != nullptr
            ? device->shared_geometry_accessor(const_cast<GeometryProducer*>(source_geometry), nullptr)
            : nullptr;
    if (accessor == nullptr)
        return;
    const ChannelRecord position = accessor->channels().find_channel(vertex_channel::position);
    if (!position.present || position.base == nullptr || element_size(position.type) < 12)
        return;
    auto at = [&](std::uint32_t v) {
        Vector3 p;
        if (v < position.count)
            std::memcpy(&p, position.element(v), 12);
        return p;
    };
    float* out = reinterpret_cast<float*>(destination);
    auto put = [&](const Vector3& p, float w) {
        out[0] = p.x;
        out[1] = p.y;
        out[2] = p.z;
        out[3] = w;
        out += 4;
    };
    for (const Edges::Edge& edge : silhouette.edges) {
        Vector3 a = at(edge.vertex0);
        Vector3 b = at(edge.vertex1);
        // Swapping the ends reverses the winding of all three triangles below.
        if (edge.orientation != 0)
            std::swap(a, b);
        // The first two triangles form a quad between the w = 0 and w = 1 copies of the edge; the
        // third joins the w = 1 edge to the apex. Neighbours run along their shared side in
        // opposite directions, so the three have one winding.
        put(a, 0);
        put(b, 1);
        put(b, 0);
        put(a, 0);
        put(a, 1);
        put(b, 1);
        put(a, 1);
        put(apex, 1);
        put(b, 1);
    }
}

// CapIP

void SilhouetteFindingShadowMethod::CapIP::description(std::uint32_t& kind, std::uint32_t& count) const
{
    kind = 3;
    count = std::uint32_t(indices.size());
}

void SilhouetteFindingShadowMethod::CapIP::produce(std::uint16_t* destination, std::uint32_t first,
                                                   std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        // The sum is taken in 64 bits so that it cannot wrap. Requests past the list are padded
        // with index 0: with six indices, first 4 and count 4 give entries 4 and 5, then two
        // zeros.
        const std::uint64_t at = std::uint64_t(first) + i;
        destination[i] = at < indices.size() ? indices[std::size_t(at)] : 0;
    }
}

// The method

bool SilhouetteFindingShadowMethod::setup()
{
    parameters.caster = caster;
    parameters.model = caster->model;
    source.edges = caster->edges;
    source.geometry_producer = caster->geometry;
    source.index_producer = caster->indices;
    source.triangle_normals = caster->triangle_normals;

    records.clear();
    // The record lives on the heap because its atom points at the shadow_geometry beside it, and
    // that address has to survive the move into the vector.
    auto record = std::make_unique<Record>();
    record->atom.layer = render_layer::shadow_volume;
    record->atom.primitive_kind = 3;
    record->atom.parameters = &parameters;
    record->atom.geometry = {&record->shadow_geometry};
    record->atom.render_template = RenderSystem::template_named("silhouette_shadow_volume");
    record->shadow_geometry.source_geometry = caster->geometry;
    record->shadow_geometry.source_indices = caster->indices;
    records.push_back(std::move(record));

    Model* model = caster->model;
    if (model != nullptr && !model->atoms.empty())
        cap_atom = model->atoms[0];
    // The cap list starts at 0 and may use every vertex of the model.
    cap_atom.first_index = 0;
    cap_atom.first_vertex = 0;
    cap_atom.vertex_count = vertex_count_of(cap_atom.geometry.empty() ? nullptr : cap_atom.geometry[0]);
    cap_atom.primitive_count = 0;
    cap_atom.parameters = &parameters;
    cap_atom.primitive_kind = 3;
    cap_atom.render_template = RenderSystem::template_named("cap_shadow_volume");
    RenderSystem* system = RenderSystem::instance_or_null();
    template_revision_ = system != nullptr ? system->database().revision() : 0;
    return true;
}

void SilhouetteFindingShadowMethod::refresh_templates()
{
    RenderSystem* system = RenderSystem::instance_or_null();
    if (system == nullptr || system->database().revision() == template_revision_)
        return;
    template_revision_ = system->database().revision();
    for (const std::unique_ptr<Record>& record : records)
        record->atom.render_template = RenderSystem::template_named("silhouette_shadow_volume");
    cap_atom.render_template = RenderSystem::template_named("cap_shadow_volume");
}

void SilhouetteFindingShadowMethod::render(RenderDevice& device)
{
    Model* model = caster->model;
    const RenderSettings* settings = device.render_settings();
    const Light* light = ShadowCaster::shadow_light(*caster, settings);
    if (light == nullptr || model == nullptr)
        return;
    if (!ShadowCaster::shadow_volume_visible(*model, *light, settings))
        return;
    refresh_templates();
    const std::uint32_t current_geometry = caster->geometry != nullptr ? caster->geometry->version : 0;
    const std::uint32_t current_indices = caster->indices != nullptr ? caster->indices->version : 0;
    // Taken once before the loop, since the versions are stored inside it and a second record
    // would otherwise miss the change.
    const bool changed = geometry_version != current_geometry || indices_version != current_indices;
    const Matrix4 inverse = rigid_inverse(model->world);
    const Camera* camera = settings != nullptr ? settings->camera : nullptr;

    for (const std::unique_ptr<Record>& record : records) {
        // In model space only relative motion counts: a light at x = 10 and an unrotated model at
        // x = 4 give 6, and shifting both by 5 still gives 6, so the silhouette is kept.
        const Vector3 l = inverse.transform_point(light->world.translation());
        if (!(l == record->light_position) || changed) {
            Edges::find_silhouette(source, record->shadow_geometry.silhouette, &record->shadow_geometry.apex,
                                   record->cap_indices.indices, l);
            record->atom.first_vertex = 0;
            // Three triangles per edge, matching the nine vertices that description reports.
            record->atom.primitive_count = 3 * std::uint32_t(record->shadow_geometry.silhouette.edges.size());
            record->light_position = l;
            ++record->shadow_geometry.version;
            ++record->cap_indices.version;
            geometry_version = current_geometry;
            indices_version = current_indices;
        }
        if (record->shadow_geometry.silhouette.edges.empty())
            return;
        device.submit_atom(record->atom);
        if (camera != nullptr) {
            const Vector3 c = model->world.translation();
            const float r = model->bounding_volume().radius;
            // The sides are already submitted, since the volume may reach the view while the model
            // does not. Only the cap is skipped when the sphere is wholly beyond a plane: with
            // radius 2, a distance of -3 skips it and -1 draws it.
            const bool outside =
                std::any_of(std::begin(camera->view_volume), std::end(camera->view_volume),
                            [&](const Plane& p) { return (c - p.point).dot(p.normal) < -r; });
            if (outside)
                continue;
        }
        // One cap atom serves the records, so its index list and count are set anew before each
        // submission.
        cap_atom.index_producer = &record->cap_indices;
        cap_atom.primitive_count = std::uint32_t(record->cap_indices.indices.size() / 3);
        cap_atom.layer = render_layer::shadow_volume;
        device.submit_atom_indexed(cap_atom);
    }
}

} // namespace tvx
