/*
 * Fills a vertex buffer with normals, or with normals, tangents and binormals, worked out from a
 * source geometry's positions and a topology's triangles. Both produce() methods take the same
 * path: produced_layouts() describes source and destination, triangle contributions are summed
 * straight into the output channels, runs of welded vertices are averaged, and then texture
 * coordinates are transformed and the remaining channels copied. The output buffer doubles as the
 * accumulator, so it must be readable as well as writable. Channels written by the earlier steps
 * are listed so that the final copy leaves them alone.
 */
#include "scene/derived_producers.h"

#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "utility/archive.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace tvx {

using geometry_detail::read_vector3;
using geometry_detail::triangle_in_range;
using geometry_detail::write_vector3;

namespace {

// Threshold handed to normalized() for every summed normal, tangent and binormal, in both
// producers.
constexpr float min_normal_length = 0.0001f;

// Whether two vertices belong to one run: both have markers and the masked
// bits agree. A vertex without marker is a run of its own.
bool same_run(const Topology& topology, std::uint32_t a, std::uint32_t b, std::uint32_t mask)
{
    const std::size_t n = topology.weld_markers.size();
    if (a >= n || b >= n)
        return false;
    // Markers 1 and 3 agree under mask 1 but differ under mask 3, so a coarse run can contain
    // several finer ones.
    return ((topology.weld_markers[a] ^ topology.weld_markers[b]) & mask) == 0;
}

// The triangle loops add to what a channel already holds, so it has to start from zero whatever
// the destination memory contained.
void zero_channel(const ChannelRecord& r, std::uint32_t count)
{
    if (!r.present)
        return;
    for (std::uint32_t v = 0; v < count; ++v)
        write_vector3(r, v, {});
}

} // namespace

// UVScaleOffsetBase

void UVScaleOffsetBase::load(Archive& archive, ReferenceMap& references)
{
    read_fields(*this, archive, references);
}

void UVScaleOffsetBase::save(Archive& archive, ReferenceMap& references) const
{
    write_fields(*this, archive, references);
}

void UVScaleOffsetBase::after_load()
{
    // This use is given back in release_source(). Once the last use is gone the geometry may free
    // its vertex bytes, and produced_layouts() then reports that there is nothing to produce from.
    if (geometry != nullptr)
        geometry->add_use();
}

void UVScaleOffsetBase::release_source()
{
    if (geometry != nullptr)
        geometry->drop_use();
}

ChannelList UVScaleOffsetBase::base_channels() const
{
    ChannelList out = geometry != nullptr ? geometry->channels : ChannelList();
    // The search runs over the growing list itself, so two transforms with the same target add one
    // channel, and a target the geometry already has keeps its own element type.
    for (const UVRange& range : uv_ranges)
        for (const UVTransform& transform : range.transforms)
            if (std::none_of(out.begin(), out.end(), [&](const ChannelDescription& c) {
                    return c.channel == transform.target_channel;
                }))
                out.push_back({2, transform.target_channel});
    return out;
}

void UVScaleOffsetBase::apply_uv_transforms(const VertexChannelList& source,
                                            const VertexChannelList& destination, const Topology& topology,
                                            std::uint32_t vertex_count) const
{
    struct Target
    {
        ChannelRecord destination;
        ChannelRecord source;
    };
    // Resolves each target channel once, before the triangle loop, instead of searching the
    // layouts for every corner.
    std::map<std::uint32_t, Target> table;
    for (const UVRange& range : uv_ranges)
        for (const UVTransform& transform : range.transforms) {
            // The first usable transform of a target fixes its source channel for all ranges;
            // later transforms of that target still apply their own rotation, scale and offset,
            // but read from this source.
            if (table.count(transform.target_channel) != 0)
                continue;
            const ChannelRecord from = source.find_channel(transform.source_channel);
            const ChannelRecord to = destination.find_channel(transform.target_channel);
            // The first two floats of each coordinate are read and written;
            // a channel of fewer floats is left out.
            if (from.present && to.present && starts_with_two_floats(from.type) &&
                starts_with_two_floats(to.type))
                table[transform.target_channel] = {to, from};
        }
    if (table.empty())
        return;

    // Cursor into uv_ranges that moves forward only, so the ranges must be stored in triangle
    // order. first_index is not consulted here, and triangles after the last range are left
    // untransformed.
    std::size_t current = 0;
    const std::vector<std::uint16_t>& indices = topology.indices;
    for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
        const std::uint16_t* triangle = &indices[i];
        if (current < uv_ranges.size() && triangle_in_range(triangle, vertex_count)) {
            for (const UVTransform& transform : uv_ranges[current].transforms) {
                auto found = table.find(transform.target_channel);
                if (found == table.end())
                    continue;
                float u[3];
                float v[3];
                for (int k = 0; k < 3; ++k) {
                    float uv[2];
                    // Reading from the source and not from the destination keeps a vertex shared
                    // by several triangles from being transformed twice; the last triangle to
                    // write it wins.
                    std::memcpy(uv, found->second.source.element(triangle[k]), 8);
                    // Quarter turns about the origin: 90 takes (0.25, 0.5) to (-0.5, 0.25), 180 to
                    // (-0.25, -0.5) and 270 to (0.5, -0.25). The negative results are brought back
                    // into one tile below unless the keep flags are set.
                    switch (transform.rotation) {
                    case 90:
                        u[k] = -uv[1];
                        v[k] = uv[0];
                        break;
                    case 180:
                        u[k] = -uv[0];
                        v[k] = -uv[1];
                        break;
                    case 270:
                        u[k] = uv[1];
                        v[k] = -uv[0];
                        break;
                    default:
                        u[k] = uv[0];
                        v[k] = uv[1];
                        break;
                    }
                }
                // Shifts the triangle by whole tiles so its lowest u falls in the first tile: 3.2,
                // 3.7, 4.1 become 0.2, 0.7, 1.1. One shift for all three corners preserves the
                // mapping's shape.
                if (transform.keep_u == 0) {
                    const float low = std::floor(std::min({u[0], u[1], u[2]}));
                    for (float& x : u)
                        x -= low;
                    // If the triangle's centre still lies beyond the first tile, it moves again by
                    // whole tiles before clamping: 0.5, 2.0, 2.0 has mean 1.5, shifts by 1 and
                    // ends as 0, 1, 1. The clamp cuts off whatever reaches past the tile.
                    const float mean = std::floor((u[0] + u[1] + u[2]) * 0.33333334f);
                    for (float& x : u)
                        x = std::clamp(x - mean, 0.0f, 1.0f);
                }
                // The same for v, but into the tile from -1 to 0, hence ceil and the maximum:
                // -0.3, 0.4, 0.6 shift by 1 to -1.3, -0.6, -0.4, and the clamp makes the first one
                // -1.
                if (transform.keep_v == 0) {
                    const float high = std::ceil(std::max({v[0], v[1], v[2]}));
                    for (float& x : v)
                        x -= high;
                    const float mean = std::ceil((v[0] + v[1] + v[2]) * 0.33333334f);
                    for (float& x : v)
                        x = std::clamp(x - mean, -1.0f, 0.0f);
                }
                for (int k = 0; k < 3; ++k) {
                    // Scale and offset come after the wrapping, so they act on a coordinate
                    // already confined to one tile: with scale 0.5 and offset 0.25, u from 0 to 1
                    // lands between 0.25 and 0.75.
                    const float out[2] = {u[k] * transform.scale_u + transform.offset_u,
                                          v[k] * transform.scale_v + transform.offset_v};
                    // ChannelRecord hands out const pointers because it describes source and
                    // destination alike; the cast is applied to destination records only.
                    std::memcpy(const_cast<std::uint8_t*>(found->second.destination.element(triangle[k])),
                                out, 8);
                }
            }
        }
        // Stands outside the range test so that a skipped triangle still ends its range. The match
        // is exact: last_index 5 is reached at i = 3, and the triangle at 6 uses the next range. A
        // last_index that is no triangle's final position would hold the cursor where it is.
        if (current < uv_ranges.size() && uv_ranges[current].last_index == i + 2)
            ++current;
    }
}

void UVScaleOffsetBase::copy_other_channels(const VertexChannelList& source,
                                            const VertexChannelList& destination,
                                            const std::vector<std::uint32_t>& handled)
{
    for (const ChannelRecord& from : source.records) {
        // Without this test a normal or coordinate channel present in the source would overwrite
        // the values just computed.
        if (std::find(handled.begin(), handled.end(), from.channel) != handled.end())
            continue;
        const ChannelRecord to = destination.find_channel(from.channel);
        if (!to.present || from.base == nullptr)
            continue;
        // Elements are copied as raw bytes with no conversion, so both sides must have the same
        // size; a channel of any other size is left unwritten.
        const std::uint32_t size = element_size(from.type);
        if (size != element_size(to.type) || (size != 4 && size != 8 && size != 12 && size != 16))
            continue;
        const std::uint32_t count = std::min(from.count, to.count);
        for (std::uint32_t v = 0; v < count; ++v)
            std::memcpy(const_cast<std::uint8_t*>(to.element(v)), from.element(v), size);
    }
}

// NormalManagingGP

bool UVScaleOffsetBase::produced_layouts(std::uint8_t* destination, ProducedLayouts& layouts) const
{
    // An empty geometry makes produce() return before touching the destination.
    if (geometry == nullptr || geometry->data.empty())
        return false;
    ChannelList channels;
    // A virtual call: the derived producer's channel order decides the output layout. It also
    // fills in vertex_count, which the next line needs, so the two cannot be swapped.
    description(channels, layouts.vertex_count);
    layouts.out = VertexLayout::from_channel_types(channels, destination, layouts.vertex_count);
    layouts.source = VertexLayout::from_geometry(*geometry);
    return true;
}

// Puts the normal directly after the first blend-weight channel, or after the last position when
// there are no weights, or at the front with neither. Position, blend weights, texcoord therefore
// becomes position, blend weights, normal, texcoord.
void NormalManagingGP::description(ChannelList& out, std::uint32_t& count) const
{
    out = base_channels();
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].channel == vertex_channel::position)
            at = i + 1;
        if (out[i].channel == vertex_channel::blend_weights) {
            at = i + 1;
            break;
        }
    }
    out.insert(out.begin() + std::ptrdiff_t(at), {3, vertex_channel::normal});
    count = geometry != nullptr ? geometry->vertex_count : 0;
}

// Sums face normals per vertex, then gives each run of welded vertices one common direction. The
// starting vertex is ignored and the summing spans the geometry's full vertex count, so the
// destination needs room for all its vertices even when count is smaller. Without a topology or a
// position of element type 3 the normals stay zero.
void NormalManagingGP::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count)
{
    ProducedLayouts layouts;
    if (!produced_layouts(destination, layouts))
        return;
    const VertexChannelList& out = layouts.out;
    const VertexChannelList& source = layouts.source;
    const std::uint32_t vertex_count = layouts.vertex_count;
    const ChannelRecord normal = out.find_channel(vertex_channel::normal);
    const ChannelRecord position = source.find_channel(vertex_channel::position);
    count = std::min(count, vertex_count);

    zero_channel(normal, vertex_count);
    if (position.present && position.type == 3 && topology != nullptr) {
        const std::vector<std::uint16_t>& indices = topology->indices;
        for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
            const std::uint16_t* t = &indices[i];
            if (!triangle_in_range(t, vertex_count))
                continue;
            const Vector3 a = read_vector3(position, t[0]);
            // Left unnormalised on purpose of the sum: the cross product's length is twice the
            // triangle's area, so larger triangles weigh more in the shared normal.
            const Vector3 n = (read_vector3(position, t[1]) - a).cross(read_vector3(position, t[2]) - a);
            for (int k = 0; k < 3; ++k)
                write_vector3(normal, t[k], read_vector3(normal, t[k]) + n);
        }
        // A run is a stretch of consecutive vertices whose marker bit 0 matches that of its first
        // vertex. Markers 0, 0, 1, 1, 0 give the runs 0-1, 2-3 and 4; equal bits further apart do
        // not join.
        std::uint32_t start = 0;
        while (start < count) {
            std::uint32_t end = start + 1;
            while (end < count && same_run(*topology, start, end, 1))
                ++end;
            Vector3 sum;
            for (std::uint32_t v = start; v < end; ++v)
                sum += read_vector3(normal, v);
            const Vector3 n = sum.normalized(min_normal_length);
            for (std::uint32_t v = start; v < end; ++v)
                write_vector3(normal, v, n);
            start = end;
        }
    }
    std::vector<std::uint32_t> handled{vertex_channel::normal};
    // Without a topology the transforms cannot run, so their targets stay off the list and are
    // copied like ordinary channels.
    if (!uv_ranges.empty() && topology != nullptr) {
        apply_uv_transforms(source, out, *topology, vertex_count);
        for (const UVRange& range : uv_ranges)
            for (const UVTransform& transform : range.transforms)
                handled.push_back(transform.target_channel);
    }
    copy_other_channels(source, out, handled);
}

// TextureSpaceGP

void TextureSpaceGP::load(Archive& archive, ReferenceMap& references)
{
    // The base part comes first, in the same order as save(); the second call reads just the field
    // this class adds.
    UVScaleOffsetBase::load(archive, references);
    read_fields(*this, archive, references);
}

void TextureSpaceGP::save(Archive& archive, ReferenceMap& references) const
{
    UVScaleOffsetBase::save(archive, references);
    write_fields(*this, archive, references);
}

void TextureSpaceGP::description(ChannelList& out, std::uint32_t& count) const
{
    out = base_channels();
    out.push_back({3, vertex_channel::binormal});
    out.push_back({3, vertex_channel::tangent});
    out.push_back({3, vertex_channel::normal});
    count = geometry != nullptr ? geometry->vertex_count : 0;
}

// Sums each triangle's normal, tangent and binormal into its vertices, then settles them in one
// pass over two nested kinds of run. As in NormalManagingGP, the destination must hold all the
// geometry's vertices. If positions, the chosen texture coordinates or the topology are unusable,
// the three channels stay zero and the rest is still copied.
void TextureSpaceGP::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count)
{
    ProducedLayouts layouts;
    if (!produced_layouts(destination, layouts))
        return;
    const VertexChannelList& out = layouts.out;
    const VertexChannelList& source = layouts.source;
    const std::uint32_t vertex_count = layouts.vertex_count;
    const ChannelRecord normal = out.find_channel(vertex_channel::normal);
    const ChannelRecord binormal = out.find_channel(vertex_channel::binormal);
    const ChannelRecord tangent = out.find_channel(vertex_channel::tangent);
    const ChannelRecord position = source.find_channel(vertex_channel::position);
    const ChannelRecord uv = source.find_channel(vertex_channel::texcoord0 + texcoord_set);
    count = std::min(count, vertex_count);

    zero_channel(normal, vertex_count);
    zero_channel(binormal, vertex_count);
    zero_channel(tangent, vertex_count);
    if (position.present && position.type == 3 && uv.present && starts_with_two_floats(uv.type) && topology != nullptr) {
        auto add = [](const ChannelRecord& r, std::uint32_t v, const Vector3& x) {
            write_vector3(r, v, read_vector3(r, v) + x);
        };
        auto coordinate = [&](std::uint32_t v, float& u, float& w) {
            float t[2];
            std::memcpy(t, uv.element(v), 8);
            u = t[0];
            w = t[1];
        };
        const std::vector<std::uint16_t>& indices = topology->indices;
        for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
            const std::uint16_t* t = &indices[i];
            if (!triangle_in_range(t, vertex_count))
                continue;
            const Vector3 pa = read_vector3(position, t[0]);
            const Vector3 e1 = read_vector3(position, t[1]) - pa;
            const Vector3 e2 = read_vector3(position, t[2]) - pa;
            const Vector3 n = e1.cross(e2);
            float ua, va, ub, vb, uc, vc;
            coordinate(t[0], ua, va);
            coordinate(t[1], ub, vb);
            coordinate(t[2], uc, vc);
            const float du1 = ub - ua, dv1 = vb - va, du2 = uc - ua, dv2 = vc - va;
            // Twice the signed area of the triangle in texture space; zero means the coordinates
            // collapse to a line or point and the division below is impossible.
            const float det = du1 * dv2 - du2 * dv1;
            // Added before the determinant is tested, so a triangle with a collapsed mapping still
            // contributes its normal.
            for (int k = 0; k < 3; ++k)
                add(normal, t[k], n);
            if (det != 0.0f) {
                // Solves e1 = tan * du1 + bin * dv1 and e2 = tan * du2 + bin * dv2. With e1 =
                // (2,0,0), e2 = (0,2,0) and coordinates (0,0), (1,0), (0,1), det is 1, tan is
                // (2,0,0) and bin is (0,2,0).
                const Vector3 tan = (e1 * dv2 - e2 * dv1) / det;
                const Vector3 bin = (e2 * du1 - e1 * du2) / det;
                for (int k = 0; k < 3; ++k) {
                    add(tangent, t[k], tan);
                    add(binormal, t[k], bin);
                }
            } else {
                const bool has_b = du1 != 0.0f || du2 != 0.0f;
                const Vector3 bin = du1 != 0.0f ? e1 / du1 : (du2 != 0.0f ? e2 / du2 : Vector3());
                const bool has_t = dv1 != 0.0f || dv2 != 0.0f;
                const Vector3 tan = dv1 != 0.0f ? e1 / dv1 : (dv2 != 0.0f ? e2 / dv2 : Vector3());
                for (int k = 0; k < 3; ++k) {
                    if (has_b)
                        add(binormal, t[k], bin);
                    if (has_t)
                        add(tangent, t[k], tan);
                }
            }
        }

        // Tangent frames over inner runs (bits 0 and 1 of the markers),
        // normals over outer runs (bit 0).
        std::uint32_t inner_start = 0;
        std::uint32_t outer_start = 0;
        Vector3 tangent_sum;
        Vector3 binormal_sum;
        Vector3 outer_sum;
        // Closes the inner run ending before `end`: writes one tangent and binormal to its
        // vertices and adds its normal to the outer sum.
        auto end_inner = [&](std::uint32_t end) {
            const Vector3 t = tangent_sum.normalized(min_normal_length);
            const Vector3 b = binormal_sum.normalized(min_normal_length);
            Vector3 c = b.cross(t).normalized(min_normal_length);
            // The cross product's sign depends on whether the mapping is mirrored. Tangent (1,0,0)
            // and binormal (0,1,0) give (0,0,-1); if the summed face normal points to +z, it is
            // turned to (0,0,1). The normal channel must still hold the raw sums here, so it is
            // overwritten in end_outer alone.
            if (c.dot(read_vector3(normal, inner_start)) < 0.0f)
                c = -c;
            // Each inner run adds one unit-length normal, so its weight does not depend on how
            // many vertices it has.
            outer_sum += c;
            for (std::uint32_t w = inner_start; w < end; ++w) {
                write_vector3(tangent, w, t);
                write_vector3(binormal, w, b);
            }
            tangent_sum = {};
            binormal_sum = {};
            inner_start = end;
        };
        auto end_outer = [&](std::uint32_t end) {
            const Vector3 n = outer_sum.normalized(min_normal_length);
            // The vertex's own face-normal sum picks the side, so vertices of one run that face
            // opposite ways get opposite normals. It is read before being overwritten.
            for (std::uint32_t w = outer_start; w < end; ++w)
                write_vector3(normal, w, n.dot(read_vector3(normal, w)) < 0.0f ? -n : n);
            outer_sum = {};
            outer_start = end;
        };
        for (std::uint32_t v = 0; v < count; ++v) {
            if (v != 0) {
                // Inner before outer: a change in bit 0 ends both runs, and the closing inner run
                // must reach outer_sum before that is normalised and reset.
                if (!same_run(*topology, inner_start, v, 3))
                    end_inner(v);
                if (!same_run(*topology, outer_start, v, 1))
                    end_outer(v);
            }
            // Vertex v belongs to the runs still open, so its raw sums are read before any closing
            // call overwrites them.
            tangent_sum += read_vector3(tangent, v);
            binormal_sum += read_vector3(binormal, v);
        }
        // The loop closes a run only on meeting the next one, so the last pair is closed here;
        // with no vertices there is none.
        if (count != 0) {
            end_inner(count);
            end_outer(count);
        }
    }
    std::vector<std::uint32_t> handled{vertex_channel::normal, vertex_channel::binormal,
                                       vertex_channel::tangent};
    if (!uv_ranges.empty() && topology != nullptr) {
        apply_uv_transforms(source, out, *topology, vertex_count);
        for (const UVRange& range : uv_ranges)
            for (const UVTransform& transform : range.transforms)
                handled.push_back(transform.target_channel);
    }
    copy_other_channels(source, out, handled);
}

} // namespace tvx
