/*
 * Rebuilds a model's vertex positions so that they settle onto the physics surfaces found along a
 * fixed direction. Each update first copies the source into this geometry, then takes each vertex
 * into world space, casts a ray for those not fully weighted to stay, and blends the hit back in
 * model space. The result goes both to the output store and over the copied positions. The source
 * is only read, so repeated updates start from the original shape and do not build on earlier
 * results.
 */
#include "effects/geometry_raycaster.h"

#include "physics/ray_cast.h"
#include "scene/clone_manager.h"
#include "scene/object3d.h"

#include <cstring>

namespace tvx {

namespace {

constexpr std::uint32_t raycaster_position_id = 1;
constexpr std::uint32_t raycaster_colour_id = 5;
constexpr std::uint32_t raycaster_float3_type = 3;

// Whether channel i of a geometry holds data for every vertex.
bool raycaster_channel_filled(const Geometry& g, int i)
{
    if (i < 0 || std::size_t(i) >= g.channels.size() || std::size_t(i) >= g.channel_offsets.size())
        return false;
    // Worked out in 64 bits so that a large vertex count cannot wrap. A block at offset 400 with
    // 100 vertices of 12 bytes needs at least 1600 bytes of data.
    const std::uint64_t end = g.channel_offsets[std::size_t(i)] +
                              std::uint64_t(g.vertex_count) * element_size(g.channels[std::size_t(i)].type);
    return end <= g.data.size();
}

Vector3 raycaster_read3(const std::uint8_t* block, std::uint32_t i)
{
    Vector3 v;
    // Copied bytewise, so the block needs no particular alignment. Positions lie packed 12 bytes
    // apart within their channel.
    std::memcpy(&v, block + std::size_t(i) * 12, 12);
    return v;
}

void raycaster_write3(std::uint8_t* block, std::uint32_t i, const Vector3& v)
{
    std::memcpy(block + std::size_t(i) * 12, &v, 12);
}

} // namespace

GeometryRaycaster::GeometryRaycaster(Object3D* model, Geometry* source,
                                     const MergePatchParameters* parameters, const Vector3& down)
    : parameters_(parameters), source_(source), model_(model), down_(down)
{
    if (source_ != nullptr) {
        // The indices are found once and used by every later update, so the source must keep its
        // channel order. If an id occurs twice, the last one wins.
        for (std::size_t i = 0; i < source_->channels.size(); ++i) {
            if (source_->channels[i].channel == raycaster_position_id)
                position_channel_ = int(i);
            if (source_->channels[i].channel == raycaster_colour_id)
                colour_channel_ = int(i);
        }
    }
    output_.reformat(source_ != nullptr ? source_->vertex_count : 0,
                     {ChannelDescription{raycaster_float3_type, raycaster_position_id}});
    mirror_source();
}

// Guards the pointers and strides used by the main loop in update(). The colour needs at least 4
// bytes, the position exactly the three-float type.
bool GeometryRaycaster::source_usable() const
{
    if (source_ == nullptr || parameters_ == nullptr || model_ == nullptr)
        return false;
    if (!raycaster_channel_filled(*source_, position_channel_) ||
        !raycaster_channel_filled(*source_, colour_channel_))
        return false;
    return source_->channels[std::size_t(position_channel_)].type == raycaster_float3_type &&
           element_size(source_->channels[std::size_t(colour_channel_)].type) >= 4;
}

void GeometryRaycaster::mirror_source()
{
    if (source_ == nullptr) {
        reformat(0, {});
        return;
    }
    // The layout is taken over before the bytes. These are copied only when both stores have the
    // same size, so a source with incomplete data is not read past its end.
    reformat(source_->vertex_count, source_->channels);
    const std::size_t n = std::min(data.size(), source_->data.size());
    if (n != 0 && data.size() == source_->data.size())
        std::memcpy(data.data(), source_->data.data(), n);
}

void GeometryRaycaster::update()
{
    rays_cast_ = 0;
    mirror_source();
    const std::uint32_t count = source_ != nullptr ? source_->vertex_count : 0;
    // Laid out again on each update so that the output follows a changed vertex count.
    output_.reformat(count, {ChannelDescription{raycaster_float3_type, raycaster_position_id}});
    if (!source_usable()) {
        // Copied through: the source's positions, when it has any.
        if (source_ != nullptr && position_channel_ >= 0 &&
            raycaster_channel_filled(*source_, position_channel_) &&
            source_->channels[std::size_t(position_channel_)].type == raycaster_float3_type && count != 0)
            std::memcpy(output_.block(0), source_->block(std::size_t(position_channel_)),
                        std::size_t(count) * 12);
        return;
    }

    // The rigid inverse of the model's world matrix: transposed rotation,
    // translation -t R^T.
    const Matrix4& m = model_->world;
    // Needed to bring hits back into model space, where the source positions lie. With no rotation
    // and a translation of (10, 0, 0) the inverse translation is (-10, 0, 0).
    Matrix4 inverse;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inverse(r, c) = m(c, r);
    const Vector3 t = m.translation();
    inverse.set_translation({-(t.x * inverse(0, 0) + t.y * inverse(1, 0) + t.z * inverse(2, 0)),
                             -(t.x * inverse(0, 1) + t.y * inverse(1, 1) + t.z * inverse(2, 1)),
                             -(t.x * inverse(0, 2) + t.y * inverse(1, 2) + t.z * inverse(2, 2))});

    const float back = parameters_->traceback_distance;
    const float forward = parameters_->traceforward_distance;
    const float height = parameters_->floating_height;
    const Vector3 d = down_;
    const std::uint8_t* positions = source_->block(std::size_t(position_channel_));
    const std::uint8_t* colours = source_->block(std::size_t(colour_channel_));
    const std::uint32_t colour_stride = element_size(source_->channels[std::size_t(colour_channel_)].type);
    std::uint8_t* out = output_.block(0);
    // mirror_source() gave this geometry the source's layout, so the same channel index fits both.
    std::uint8_t* own = block(std::size_t(position_channel_));

    RayCast query;
    query.caster = caster;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Vector3 source = raycaster_read3(positions, i);
        // The lowest byte of the colour word, as it lies in memory.
        const float w = float(colours[std::size_t(i) * colour_stride]) * (1.0f / 255.0f);
        Vector3 result = source;
        if (w != 1.0f) {
            const Vector3 p = m.transform_point(source);
            const Vector3 from{p.x - d.x * back, p.y - d.y * back, p.z - d.z * back};
            // The far end is measured from the vertex, not from the start of the ray. With a unit
            // direction and both distances at 1000 the segment is 3000 long.
            const float reach = back + forward;
            const Vector3 to{p.x + d.x * reach, p.y + d.y * reach, p.z + d.z * reach};
            query.set_segment_points(from, to);
            ++rays_cast_;
            const RayCast::Hit hit = query.cast();
            // On a miss the result stays at the source position.
            if (hit.hit) {
                // Lifts the point against the ray direction. With down (0, 0, -1), a height of 20
                // and a hit at z = 5 the target is z = 25.
                const Vector3 q{hit.position.x - d.x * height, hit.position.y - d.y * height,
                                hit.position.z - d.z * height};
                const Vector3 l = inverse.transform_point(q);
                // With a weight of 0.2, a target at 10 and a source at 60 the vertex ends at 10 *
                // 0.8 + 60 * 0.2 = 20.
                result = {l.x * (1.0f - w) + source.x * w, l.y * (1.0f - w) + source.y * w,
                          l.z * (1.0f - w) + source.z * w};
            }
        }
        raycaster_write3(out, i, result);
        if (own != nullptr)
            raycaster_write3(own, i, result);
    }
}

void GeometryRaycaster::collect_clone_dependencies(DependentSet& set)
{
    set.add(source_);
}

void GeometryRaycaster::patch_clone_references(const CloneMapping& mapping)
{
    // The copy made by clone() still points at the original source until this runs.
    mapping.patch(source_);
}

} // namespace tvx
