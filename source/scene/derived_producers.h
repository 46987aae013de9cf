#pragma once
// Producers that compute per-vertex normals (NormalManagingGP) or tangent
// frames (TextureSpaceGP) from a geometry's positions, a topology's
// triangles and its weld markers, copy the other channels, and apply the
// texture-atlas transforms recorded in `uv_ranges`.
//
// Triangles whose indices lie outside the geometry are skipped, and a vertex
// without weld marker forms a run of its own, so bad files never make these
// producers read or write outside their buffers.

#include "scene/geometry.h"
#include "utility/math/vector3.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t uv_scale_offset_base = 0x11376e37;
inline constexpr std::uint32_t normal_managing_gp = 0x2c1f096f;
inline constexpr std::uint32_t texture_space_gp = 0x5ed2532f;
} // namespace type_ids

struct UVTransform
{
    std::uint32_t source_channel = 7;
    std::uint32_t target_channel = 7;
    float offset_u = 0.0f;
    float offset_v = 0.0f;
    float scale_u = 1.0f;
    float scale_v = 1.0f;
    std::uint8_t keep_u = 1;
    std::uint8_t keep_v = 1;
    // Degrees: 90, 180 and 270 rotate, anything else does not.
    std::int32_t rotation = 0;
    script::idstring texture_name;
    script::idstring model_name;
};

// The texture transforms of a stretch of triangles, up to the index
// position `last_index` (of the range's last triangle's last index).
struct UVRange
{
    std::uint32_t first_index = 0;
    std::uint32_t last_index = 0;
    std::vector<UVTransform> transforms;
};

class UVScaleOffsetBase : public WithTypeId<type_ids::uv_scale_offset_base, GeometryProducer>
{
  public:
    std::vector<UVRange> uv_ranges;

  protected:
    // Output channels: the geometry's, plus {2, target} for every transform
    // target not yet present.
    ChannelList base_channels() const;
    // The layout of the vertices produced at a destination, the geometry's
    // layout and the vertex count.
    struct ProducedLayouts
    {
        VertexChannelList out;
        VertexChannelList source;
        std::uint32_t vertex_count = 0;
    };
    // False when there is no geometry data to produce from.
    bool produced_layouts(std::uint8_t* destination, ProducedLayouts& layouts) const;
    // Writes the transformed coordinates of every triangle.
    void apply_uv_transforms(const VertexChannelList& source, const VertexChannelList& destination,
                             const Topology& topology, std::uint32_t vertex_count) const;
    // Copies every source channel present in the destination and not in
    // `handled`.
    static void copy_other_channels(const VertexChannelList& source, const VertexChannelList& destination,
                                    const std::vector<std::uint32_t>& handled);

  public:
    Geometry* geometry = nullptr;
    Topology* topology = nullptr;

    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // No name is stored.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.geometry);
        visit(self.topology);
    }
    void after_load() override;
    void release_source() override;
    Geometry* source_geometry() override { return geometry; }
    const Geometry* source_geometry() const override { return geometry; }
    void set_geometry(Geometry* g) override { geometry = g; }
    Topology* source_topology() override { return topology; }
    const Topology* source_topology() const override { return topology; }
    void set_topology(Topology* t) override { topology = t; }
};

class NormalManagingGP : public WithTypeId<type_ids::normal_managing_gp, UVScaleOffsetBase>
{
  public:
    // The geometry's channels (plus transform targets) with {3, 2} after
    // the last position before the first blend-weight channel.
    void description(ChannelList& out, std::uint32_t& count) const override;
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
};

class TextureSpaceGP : public WithTypeId<type_ids::texture_space_gp, UVScaleOffsetBase>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After the fields of UVScaleOffsetBase.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.texcoord_set);
    }
    // The geometry's channels (plus transform targets), then binormal,
    // tangent and normal.
    void description(ChannelList& out, std::uint32_t& count) const override;
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

    std::uint8_t texcoord_set = 1;
};

// Helpers shared with the skinning producers.
namespace geometry_detail {
inline Vector3 read_vector3(const ChannelRecord& r, std::uint32_t v)
{
    Vector3 out;
    const std::uint8_t* p = r.element(v);
    std::memcpy(&out, p, 12);
    return out;
}
inline void write_vector3(const ChannelRecord& r, std::uint32_t v, const Vector3& value)
{
    std::memcpy(const_cast<std::uint8_t*>(r.element(v)), &value, 12);
}
// True when every index of triangle t lies below the vertex count.
inline bool triangle_in_range(const std::uint16_t* indices, std::uint32_t vertex_count)
{
    return indices[0] < vertex_count && indices[1] < vertex_count && indices[2] < vertex_count;
}
} // namespace geometry_detail

} // namespace tvx
