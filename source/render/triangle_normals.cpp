/*
 * Computes and caches one unnormalised face normal per triangle from a pair of producers. The
 * stored versions and a non-empty list mark the cache as current; normals() otherwise reads the
 * pair through the device's accessor and refills it. Cloning copies the producer pointers but not
 * the cache, and the pointers are then patched to the cloned producers.
 */
#include "render/triangle_normals.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "scene/clone_manager.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "scene/producers.h"
#include "utility/archive.h"

#include <cstring>

namespace tvx {

void TriangleNormals::load(Archive& archive, ReferenceMap& references)
{
    read_fields(*this, archive, references);
}

void TriangleNormals::save(Archive& archive, ReferenceMap& references) const
{
    write_fields(*this, archive, references);
}

const std::vector<Vector3>& TriangleNormals::normals()
{
    if (geometry_producer == nullptr || index_producer == nullptr)
        return normals_;
    if (geometry_producer->version == geometry_version && index_producer->version == index_version &&
        !normals_.empty())
        return normals_;
    RenderDevice* device = current_render_device();
    // Returning here leaves the stored versions alone, so a later call tries again.
    if (device == nullptr)
        return normals_;
    GeometryAccessor* accessor = device->shared_geometry_accessor(
        const_cast<GeometryProducer*>(geometry_producer), const_cast<IndexProducer*>(index_producer));
    if (accessor == nullptr)
        return normals_;
    const ChannelRecord position = accessor->channels().find_channel(vertex_channel::position);
    const GeometryAccessor::IndexData indices = accessor->index_data();
    // Integer division drops an incomplete last triangle: 7 indices give 2.
    const std::uint32_t triangles = indices.indices != nullptr ? indices.count / 3 : 0;
    normals_.assign(triangles, Vector3());
    // Needs at least three floats, 12 bytes, per position; otherwise the list keeps its zero
    // normals.
    if (position.present && position.base != nullptr && element_size(position.type) >= 12) {
        auto at = [&](std::uint16_t v) {
            Vector3 p;
            std::memcpy(&p, position.element(v), 12);
            return p;
        };
        for (std::uint32_t t = 0; t < triangles; ++t) {
            const std::uint16_t* i = indices.indices + 3 * t;
            // Skipping keeps entry t matched to triangle t.
            if (i[0] >= position.count || i[1] >= position.count || i[2] >= position.count)
                continue;
            const Vector3 a = at(i[0]);
            // The length is twice the triangle's area, and swapping two corners flips the sign:
            // (0,0,0), (1,0,0), (0,1,0) gives (0,0,1).
            normals_[t] = (at(i[1]) - a).cross(at(i[2]) - a);
        }
    }
    geometry_version = geometry_producer->version;
    index_version = index_producer->version;
    return normals_;
}

void TriangleNormals::swap_in_rebuilt_list()
{
    // clear() would keep the capacity; the swap frees it. The versions may stay, as an empty list
    // alone forces a recompute.
    std::vector<Vector3>().swap(normals_);
}

void TriangleNormals::collect_clone_dependencies(DependentSet& set)
{
    set.add(const_cast<GeometryProducer*>(geometry_producer));
    set.add(const_cast<IndexProducer*>(index_producer));
}

Clonable* TriangleNormals::clone() const
{
    // A missing producer counts as static.
    const bool static_pair = (geometry_producer == nullptr || geometry_producer->usage() == 0) &&
                             (index_producer == nullptr || index_producer->usage() == 0);
    if (static_pair)
        return nullptr;
    // The copy starts with an empty list, so its first normals() call cannot return stale values.
    auto* copy = new TriangleNormals();
    copy->name = name;
    copy->geometry_producer = geometry_producer;
    copy->index_producer = index_producer;
    return copy;
}

void TriangleNormals::patch_clone_references(const CloneMapping& mapping)
{
    mapping.patch(geometry_producer);
    mapping.patch(index_producer);
}

} // namespace tvx
