/*
 * Builds shadow volume geometry from a caster's triangles and edge list and submits it for
 * drawing. Setup first makes a vertex producer whose triangles have corners of their own with the
 * face normal, in one form for plain models and another for models with bones. An index producer
 * then joins these corners into triangles and edge quads, and wire makes one atom per batch. With
 * bones, the vertex build must come before the index build, because it fills the corner numbers
 * and batch ends the latter reads. A clone keeps the producers when it shares the source mesh, and
 * is otherwise set up anew.
 */
#include "render/shader_shadow_method.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/light_selection.h"
#include "render/model.h"
#include "render/render_facets.h"
#include "render/render_system.h"
#include "render/triangle_normals.h"
#include "scene/bones.h"
#include "scene/camera.h"
#include "scene/clone_manager.h"
#include "scene/light.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace tvx {

namespace {

// The positions and triangle list of a caster's source, through the current
// device's accessor of the pair.
struct SourceView
{
    ChannelRecord position;
    const std::uint16_t* indices = nullptr;
    std::uint32_t triangles = 0;
    GeometryAccessor* accessor = nullptr;

    // Needs a current render device. Each early return leaves the index pointer null and the
    // triangle count zero, which is how valid() reports failure.
    SourceView(const GeometryProducer* geometry, const IndexProducer* index_producer)
    {
        RenderDevice* device = current_render_device();
        if (device == nullptr || geometry == nullptr || index_producer == nullptr)
            return;
        accessor = device->shared_geometry_accessor(const_cast<GeometryProducer*>(geometry),
                                                    const_cast<IndexProducer*>(index_producer));
        if (accessor == nullptr)
            return;
        std::uint32_t kind = 0;
        std::uint32_t count = 0;
        index_producer->description(kind, count);
        position = accessor->channels().find_channel(vertex_channel::position);
        const GeometryAccessor::IndexData data = accessor->index_data();
        // The element must hold at least the 12 bytes of three floats that at() copies.
        if (!position.present || position.base == nullptr || element_size(position.type) < 12 ||
            data.indices == nullptr)
            return;
        indices = data.indices;
        // The smaller of the two counts keeps reads inside the index data, and a remainder is
        // dropped: 8 indices give 2 triangles.
        triangles = std::min(count, data.count) / 3;
    }

    bool valid() const { return indices != nullptr; }
    std::uint32_t vertex_count() const { return position.count; }
    // Whether every corner of the triangle names a vertex.
    bool whole(std::uint32_t t) const
    {
        // The triangle number is tested first, so the index reads after it stay inside the list.
        return t < triangles && indices[3 * t] < position.count && indices[3 * t + 1] < position.count &&
               indices[3 * t + 2] < position.count;
    }
    Vector3 at(std::uint32_t v) const
    {
        Vector3 p;
        if (v < position.count)
            std::memcpy(&p, position.element(v), 12);
        return p;
    }
    // The last corner of t whose position equals that of vertex v, or -1.
    int matching_corner(std::uint32_t t, std::uint32_t v) const
    {
        // Compares positions instead of vertex numbers, because two triangles that meet at a seam
        // may name different vertices at the same place.
        const Vector3 p = at(v);
        int found = -1;
        for (int c = 0; c < 3; ++c)
            if (at(indices[3 * t + c]) == p)
                found = c;
        return found;
    }
    // An edge whose triangles and vertices lie inside the source.
    bool usable(const Edges::Edge& edge) const
    {
        // Both faces are required, so an edge whose second face number lies outside the triangle
        // list is left out of the volume.
        return whole(edge.face0) && whole(edge.face1) && edge.vertex0 < position.count &&
               edge.vertex1 < position.count;
    }
};

const std::vector<Vector3>& normals_of(TriangleNormals* normals)
{
    // A static empty list lets the function return a reference that stays valid when there are no
    // normals.
    static const std::vector<Vector3> none;
    return normals != nullptr ? normals->normals() : none;
}

Vector3 unit_normal(const std::vector<Vector3>& normals, std::uint32_t t)
{
    return t < normals.size() ? normals[t].normalized() : Vector3{};
}

template <class T> void put(std::uint8_t*& out, const T& value)
{
    // Copying bytes puts no alignment demand on the destination. The pointer moves past the value,
    // so the order of the calls is the layout of the vertex.
    std::memcpy(out, &value, sizeof value);
    out += sizeof value;
}

} // namespace

// EdgeGP

void ShaderShadowMethod::EdgeGP::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    // Position and normal are 12 bytes each, which gives the 24-byte vertex that produce writes.
    // Change both together.
    channels = {{3, vertex_channel::position}, {8, vertex_channel::normal}};
    std::uint32_t kind = 0;
    vertex_count = 0;
    // One output vertex per source index, not per source vertex, since a vertex shared by several
    // triangles needs a different face normal in each.
    if (source_indices != nullptr)
        source_indices->description(kind, vertex_count);
}

void ShaderShadowMethod::EdgeGP::release_source()
{
    if (triangle_normals != nullptr)
        triangle_normals->swap_in_rebuilt_list();
}

void ShaderShadowMethod::EdgeGP::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t)
{
    ChannelList channels;
    std::uint32_t count = 0;
    description(channels, count);
    // Cleared first, so the buffer has defined contents when the source cannot be read or has
    // fewer triangles than the index count promises.
    std::memset(destination, 0, std::size_t(count) * 24);
    const SourceView source(source_geometry, source_indices);
    if (!source.valid())
        return;
    const std::vector<Vector3>& normals = normals_of(triangle_normals);
    // Corner c of triangle t becomes vertex 3 * t + c. EdgeIP::build computes the same numbers for
    // models without bones, so the two must agree. The second condition keeps the writes inside
    // the described vertex count.
    for (std::uint32_t t = 0; t < source.triangles && 3 * t + 2 < count; ++t) {
        const Vector3 n = unit_normal(normals, t);
        for (std::uint32_t c = 0; c < 3; ++c) {
            std::uint8_t* out = destination + std::size_t(3 * t + c) * 24;
            put(out, source.at(source.indices[3 * t + c]));
            put(out, n);
        }
    }
}

// SkinnedEdgeGP

bool ShaderShadowMethod::SkinnedEdgeGP::CornerLess::operator()(const Corner& a, const Corner& b) const
{
    // The signed comparison affects only the order of the keys, not which corners count as equal.
    if (a.vertex != b.vertex)
        return std::int32_t(a.vertex) < std::int32_t(b.vertex);
    if (a.triangle != b.triangle)
        return std::int32_t(a.triangle) < std::int32_t(b.triangle);
    for (int k = 0; k < 2; ++k) {
        if (a.bones[k] != b.bones[k])
            return a.bones[k] < b.bones[k];
        if (a.weights[k] != b.weights[k])
            return a.weights[k] < b.weights[k];
    }
    for (int k = 0; k < 2; ++k) {
        if (a.face_bones[k] != b.face_bones[k])
            return a.face_bones[k] < b.face_bones[k];
        if (a.face_weights[k] != b.face_weights[k])
            return a.face_weights[k] < b.face_weights[k];
    }
    // Neither corner is less when all the compared fields match, and the record map then treats
    // them as one output vertex.
    return false;
}

// Walks the edges in order and packs them into batches whose bones fit one palette, giving each
// distinct corner an output vertex. It fills the corner numbers and batch ends that EdgeIP::build
// needs. When it returns false, the results have been cleared and nothing has been added to them.
bool ShaderShadowMethod::SkinnedEdgeGP::build(Model& model, const Edges& edges)
{
    batch_corners.clear();
    batch_bones.clear();
    vertices_.clear();
    if (corner_numbers != nullptr)
        corner_numbers->clear();
    if (batch_edge_ends != nullptr)
        batch_edge_ends->clear();
    Bones* bones = model.bones;
    const SourceView source(source_geometry, source_indices);
    if (bones == nullptr || corner_numbers == nullptr || batch_edge_ends == nullptr || !source.valid())
        return false;
    const ChannelRecord bone_channel =
        source.accessor->channels().find_channel(vertex_channel::blend_indices);
    const ChannelRecord weight_channel =
        source.accessor->channels().find_channel(vertex_channel::blend_weights);
    if (!bone_channel.present || !weight_channel.present || bone_channel.base == nullptr ||
        weight_channel.base == nullptr)
        return false;
    // Bone indices as four bytes (as the CPU skinning reads them) or four
    // 16-bit values whose low bytes are the indices.
    std::uint32_t bone_stride = 0;
    if (bone_channel.type == 5)
        bone_stride = 1;
    else if (bone_channel.type == 7)
        bone_stride = 2;
    else
        return false;
    // The number of weights stored per vertex. The weight lookup gives 0 beyond it, so with a
    // single float the second bone has no influence.
    std::uint32_t weight_floats = 0;
    if (weight_channel.type >= 1 && weight_channel.type <= 4)
        weight_floats = weight_channel.type;
    else if (weight_channel.type == 8)
        weight_floats = 3;
    else
        return false;
    // The shortest of the three channels sets the limit, so the lookups below never read past the
    // end of one of them.
    const std::uint32_t vertex_count =
        std::min({source.vertex_count(), bone_channel.count, weight_channel.count});

    // The atom (and so the palette group) of every triangle.
    std::vector<std::uint32_t> atom_ends;
    // Running totals of triangles: atoms of 10 and 5 triangles give ends 10 and 15. The
    // upper_bound search then puts triangle 9 in atom 0 and triangle 10 in atom 1.
    std::uint32_t end = 0;
    for (const RenderAtom& atom : model.atoms)
        atom_ends.push_back(end += atom.primitive_count);
    const std::uint32_t bone_count = bones->bone_count();
    // Turns a vertex's local bone index into a bone number of the whole skeleton. The same local
    // index can mean different bones in different atoms, so the triangle is needed as well as the
    // vertex. A number that cannot be resolved becomes bone 0.
    auto global_bone = [&](std::uint32_t t, std::uint32_t v, std::uint32_t j) -> std::uint8_t {
        if (v >= vertex_count)
            return 0;
        const std::uint32_t local = bone_channel.element(v)[bone_stride * j];
        const std::size_t atom =
            std::size_t(std::upper_bound(atom_ends.begin(), atom_ends.end(), t) - atom_ends.begin());
        if (atom >= bones->palette_groups.size() || local >= bones->palette_groups[atom].size())
            return 0;
        const std::uint32_t global = bones->palette_groups[atom][local] & 0xff;
        return global < bone_count ? std::uint8_t(global) : 0;
    };
    auto weight = [&](std::uint32_t v, std::uint32_t j) {
        float w = 0.0f;
        if (v < vertex_count && j < weight_floats)
            std::memcpy(&w, weight_channel.element(v) + 4 * j, 4);
        return w;
    };
    struct FaceBones
    {
        std::uint8_t bones[2];
        float weights[2];
    };
    // Finds the two bones that carry most of a triangle, by adding up the first two weights of its
    // three corners per bone. If bone 2 sums to 2.25 and bone 4 to 0.75, the result is bones 2 and
    // 4 with weights 0.75 and 0.25.
    auto face_bones = [&](std::uint32_t t) {
        std::map<std::uint8_t, float> sums;
        for (std::uint32_t c = 0; c < 3; ++c)
            for (std::uint32_t j = 0; j < 2; ++j) {
                const std::uint32_t v = source.indices[3 * t + c];
                sums[global_bone(t, v, j)] += weight(v, j);
            }
        int best = -1;
        int second = -1;
        float best_weight = 0.0f;
        float second_weight = 0.0f;
        for (const auto& [bone, sum] : sums) {
            // The map runs in rising bone order and the comparison is strict, so on a tie the
            // lower bone number stays ahead. A bone whose sum is zero is not chosen.
            if (sum > best_weight) {
                second = best;
                second_weight = best_weight;
                best = bone;
                best_weight = sum;
            } else if (sum > second_weight) {
                second = bone;
                second_weight = sum;
            }
        }
        FaceBones out{};
        if (best < 0) {
            // No bone carries weight: the first bone, evenly.
            out = {{0, 0}, {0.5f, 0.5f}};
        } else if (second >= 0 && second != 255) {
            // Dividing by the sum of the two chosen weights makes them add up to 1 after the other
            // bones are dropped.
            const float total = best_weight + second_weight;
            out = {{std::uint8_t(best), std::uint8_t(second)}, {best_weight / total, second_weight / total}};
        } else {
            // One bone is entered twice at half weight, which has the same effect as a single
            // weight of 1 and fills both places.
            out = {{std::uint8_t(best), std::uint8_t(best)}, {0.5f, 0.5f}};
        }
        return out;
    };

    std::map<std::uint8_t, std::uint8_t> slots;
    std::map<Corner, std::uint32_t, CornerLess> records;
    // Marks triangles whose three corners have been listed. They go with the first usable edge
    // that names the triangle; EdgeIP::build follows the same rule, so it looks for them in the
    // right batch.
    std::vector<std::uint8_t> emitted(source.triangles, 0);
    std::uint32_t next_vertex = 0;
    std::uint32_t batch = 0;
    batch_corners.emplace_back();
    // Turns the bone-to-slot map round, so that the position is the slot and the value the bone.
    // If the first edge uses bones 2 and 7 and a later one adds 3, the palette is 2, 7, 3.
    auto write_palette = [&]() {
        std::vector<std::uint8_t> palette(slots.size());
        for (const auto& [bone, slot] : slots)
            palette[slot] = bone;
        batch_bones.push_back(std::move(palette));
    };

    std::uint32_t k = 0;
    for (const Edges::Edge& edge : edges.edges) {
        // Skipped edges are counted too, because EdgeIP::build compares the batch ends with
        // positions in the full edge list.
        const std::uint32_t edge_index = k++;
        if (!source.usable(edge))
            continue;
        const std::uint32_t t0 = edge.face0;
        const std::uint32_t t1 = edge.face1;
        const int ca = source.matching_corner(t1, edge.vertex0);
        const int cb = source.matching_corner(t1, edge.vertex1);
        // The bones of both triangles, at most 12 from six corners with two influences each. They
        // are gathered before anything is stored, because an edge and its two triangles must go
        // into a single batch.
        std::set<std::uint8_t> edge_bones;
        for (const std::uint32_t t : {t0, t1})
            for (std::uint32_t c = 0; c < 3; ++c)
                for (std::uint32_t j = 0; j < 2; ++j)
                    edge_bones.insert(global_bone(t, source.indices[3 * t + c], j));
        const FaceBones faces[2] = {face_bones(t0), face_bones(t1)};

        struct Use
        {
            std::uint32_t triangle;
            std::uint32_t vertex;
            int face;
        };
        std::vector<Use> uses;
        for (int f = 0; f < 2; ++f) {
            const std::uint32_t t = f == 0 ? t0 : t1;
            if (emitted[t] != 0)
                continue;
            emitted[t] = 1;
            for (std::uint32_t c = 0; c < 3; ++c)
                uses.push_back({t, source.indices[3 * t + c], f});
        }
        // The ends of the edge are needed once for each face, as the two copies carry different
        // normals and face bones even though they share a position.
        uses.push_back({t0, edge.vertex0, 0});
        uses.push_back({t0, edge.vertex1, 0});
        // Uses the second triangle's own vertex number, which may differ from the edge's at a
        // seam. EdgeIP::build searches with the same number.
        if (ca >= 0)
            uses.push_back({t1, source.indices[3 * t1 + ca], 1});
        if (cb >= 0)
            uses.push_back({t1, source.indices[3 * t1 + cb], 1});

        // Only bones without a slot count against the limit. With a limit of 20 and 18 slots
        // taken, an edge that brings 3 new bones would make 21 and so starts a new batch.
        std::size_t new_bones = 0;
        for (std::uint8_t bone : edge_bones)
            new_bones += slots.count(bone) == 0 ? 1 : 0;
        if (slots.size() + new_bones > max_batch_bones) {
            // The current edge is the first of the new batch, so its number is the exclusive end
            // of the old one.
            batch_edge_ends->push_back(edge_index);
            write_palette();
            slots.clear();
            // Slot numbers mean other bones in the new batch, so corners are not reused across
            // batches. The vertex numbers go on counting, since all batches share one vertex
            // buffer.
            records.clear();
            batch_corners.emplace_back();
            ++batch;
        }
        for (std::uint8_t bone : edge_bones)
            if (slots.count(bone) == 0) {
                const std::uint8_t slot = std::uint8_t(slots.size());
                slots[bone] = slot;
            }
        for (const Use& use : uses) {
            Corner corner;
            corner.vertex = use.vertex;
            corner.triangle = use.triangle;
            for (std::uint32_t j = 0; j < 2; ++j) {
                // Stores the slot in the batch palette instead of the skeleton's bone number. This
                // works only after the slots of this edge have been assigned.
                corner.bones[j] = slots[global_bone(use.triangle, use.vertex, j)];
                corner.weights[j] = weight(use.vertex, j);
                corner.face_bones[j] = slots[faces[use.face].bones[j]];
                corner.face_weights[j] = faces[use.face].weights[j];
            }
            // For an equal corner emplace returns the existing entry, so its vertex number is used
            // again and nothing is added to the batch.
            auto [found, inserted] = records.emplace(corner, next_vertex);
            if (inserted) {
                batch_corners.back().push_back(corner);
                ++next_vertex;
            }
            (*corner_numbers)[{batch, use.triangle, use.vertex}] = found->second;
        }
    }
    // Closes the last batch. An empty edge list therefore still gives one batch, with end 0 and an
    // empty palette.
    batch_edge_ends->push_back(k);
    write_palette();

    // The output vertices.
    const std::vector<Vector3>& normals = normals_of(triangle_normals);
    // A vertex takes 56 bytes: position 12, normal 12, then twice 8 for the bone slots and 8 for
    // two weights. The description must list the channels in this same order.
    vertices_.assign(std::size_t(next_vertex) * 56, 0);
    std::uint8_t* out = vertices_.data();
    // Batches and their corners are written in the order they were numbered, so record n is the
    // vertex that the corner numbers call n.
    for (const std::vector<Corner>& corners : batch_corners)
        for (const Corner& corner : corners) {
            put(out, source.at(corner.vertex));
            put(out, unit_normal(normals, corner.triangle));
            put(out, std::uint16_t(corner.bones[0]));
            put(out, std::uint16_t(corner.bones[1]));
            // Each bone channel holds four 16-bit values but only two are used; the other two keep
            // the zeros from the assign.
            out += 4;
            put(out, corner.weights[0]);
            put(out, corner.weights[1]);
            put(out, std::uint16_t(corner.face_bones[0]));
            put(out, std::uint16_t(corner.face_bones[1]));
            out += 4;
            put(out, corner.face_weights[0]);
            put(out, corner.face_weights[1]);
        }
    return true;
}

// Makes one list of matrix pointers per batch, in slot order. A bone the skeleton lacks gets a
// null entry, so later slots keep their places. The pointers belong to the given skeleton, which
// is why a clone needs its own lists.
void ShaderShadowMethod::SkinnedEdgeGP::build_batch_palettes(std::vector<std::vector<Matrix4*>>& palettes,
                                                             Bones& bones) const
{
    palettes.assign(batch_bones.size(), {});
    for (std::size_t i = 0; i < batch_bones.size(); ++i)
        for (std::uint8_t bone : batch_bones[i])
            palettes[i].push_back(bone < bones.bone_count() ? bones.skin_matrix(bone) : nullptr);
}

void ShaderShadowMethod::SkinnedEdgeGP::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = {{3, vertex_channel::position},       {8, vertex_channel::normal},
                {7, vertex_channel::blend_indices},  {2, vertex_channel::blend_weights},
                {7, vertex_channel::blend_indices2}, {2, vertex_channel::blend_weights2}};
    // The count is zero until build has succeeded.
    vertex_count = std::uint32_t(vertices_.size() / 56);
}

void ShaderShadowMethod::SkinnedEdgeGP::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t)
{
    // Copies the whole geometry and ignores the requested range, so the destination must have room
    // for all the vertices described.
    if (!vertices_.empty())
        std::memcpy(destination, vertices_.data(), vertices_.size());
}

void ShaderShadowMethod::SkinnedEdgeGP::release_source()
{
    // Swapping with an empty vector releases the memory, which clear would keep. The finished
    // vertices stay, because description and produce still read them.
    std::vector<std::vector<Corner>>().swap(batch_corners);
    if (triangle_normals != nullptr)
        triangle_normals->swap_in_rebuilt_list();
}

// EdgeIP

void ShaderShadowMethod::EdgeIP::description(std::uint32_t& kind, std::uint32_t& count) const
{
    kind = 3;
    count = std::uint32_t(indices.size());
}

void ShaderShadowMethod::EdgeIP::produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        // The sum is taken in 64 bits so that it cannot wrap round; positions past the end of the
        // list give index 0.
        const std::uint64_t at = std::uint64_t(first) + i;
        destination[i] = at < indices.size() ? indices[std::size_t(at)] : 0;
    }
}

// Writes the index list batch by batch: each triangle once, at its first usable edge, and a quad
// for an edge between two faces. Without bones the corner numbers are null and the vertex numbers
// are computed; with bones they come from SkinnedEdgeGP::build, run on the same edges.
void ShaderShadowMethod::EdgeIP::build(const CornerNumbers* skinned_corners,
                                       const std::vector<std::uint32_t>& batch_edge_ends)
{
    indices.clear();
    batch_index_ends.clear();
    const SourceView source(source_geometry, source_indices);
    if (source.valid()) {
        const std::vector<Vector3>& normals = normals_of(triangle_normals);
        std::vector<std::uint8_t> emitted(source.triangles, 0);
        std::uint32_t batch = 0;
        // The output vertex of source vertex v as a corner of t; -1 when
        // there is none.
        auto out = [&](std::uint32_t t, std::uint32_t v) -> std::int64_t {
            if (skinned_corners != nullptr) {
                const auto found = skinned_corners->find({batch, t, v});
                return found != skinned_corners->end() ? std::int64_t(found->second) : -1;
            }
            // Follows the layout of EdgeGP::produce: a vertex at corner 1 of triangle 4 is output
            // vertex 13.
            std::int64_t number = -1;
            for (std::uint32_t c = 0; c < 3; ++c)
                if (source.indices[3 * t + c] == v)
                    number = 3 * std::int64_t(t) + c;
            return number;
        };
        // Adds a group of indices completely or not at all. A missing corner or a number above 16
        // bits drops the whole group, so the list keeps whole triangles.
        auto emit = [&](std::initializer_list<std::int64_t> numbers) {
            for (std::int64_t n : numbers)
                if (n < 0 || n > 0xffff)
                    return;
            for (std::int64_t n : numbers)
                indices.push_back(std::uint16_t(n));
        };
        for (std::uint32_t k = 0; k < edges.size(); ++k) {
            // Moves on when the edge number reaches the end of the batch. With ends 5 and 9, edge
            // 5 records the index count so far and opens batch 1. The last batch is closed after
            // the loop.
            while (batch + 1 < batch_edge_ends.size() && k >= batch_edge_ends[batch]) {
                batch_index_ends.push_back(std::uint32_t(indices.size()));
                ++batch;
            }
            const Edges::Edge& edge = edges[k];
            if (!source.usable(edge))
                continue;
            for (const std::uint32_t t : {edge.face0, edge.face1}) {
                if (emitted[t] != 0)
                    continue;
                emitted[t] = 1;
                emit({out(t, source.indices[3 * t]), out(t, source.indices[3 * t + 1]),
                      out(t, source.indices[3 * t + 2])});
            }
            const std::uint32_t t0 = edge.face0;
            const std::uint32_t t1 = edge.face1;
            const bool unskinned = skinned_corners == nullptr;
            // With equal normals and no bones, both copies of each edge end have the same position
            // and normal, so the quad would have no area. With bones it is kept, because the faces
            // may follow different bones.
            if (unskinned && t0 < normals.size() && t1 < normals.size() && normals[t0] == normals[t1])
                continue;
            const int ca = source.matching_corner(t1, edge.vertex0);
            const int cb = source.matching_corner(t1, edge.vertex1);
            if (ca < 0 || cb < 0)
                continue;
            // The first face finds the ends by vertex number and the second by position. The two
            // copies coincide in the source, so the quad opens only when the faces are moved
            // apart.
            const std::int64_t a0 = out(t0, edge.vertex0);
            const std::int64_t b0 = out(t0, edge.vertex1);
            const std::int64_t a1 = out(t1, source.indices[3 * t1 + ca]);
            const std::int64_t b1 = out(t1, source.indices[3 * t1 + cb]);
            // Two triangles that share the diagonal from b0 to a1. If the first face has the ends
            // at vertices 6 and 7 and the second at 17 and 15, the list gets 6, 17, 7 and 7, 17,
            // 15.
            emit({a0, a1, b0, b0, a1, b1});
        }
    }
    // Gives every batch an end, and at least one end in total, even when the source could not be
    // read. Batches without indices get an empty range.
    while (batch_index_ends.size() < std::max<std::size_t>(batch_edge_ends.size(), 1))
        batch_index_ends.push_back(std::uint32_t(indices.size()));
}

// The method

ShaderShadowMethod::ShaderShadowMethod(const ShaderShadowMethod& other)
    : ShadowMethod(other.caster), edge_indices(other.edge_indices), edge_geometry(other.edge_geometry)
{
    // The producers are shared with the source, but the parameter sets are copied. Their model,
    // caster and palette pointers still refer to the source until finish_clone replaces them.
    for (const auto& set : other.parameters)
        parameters.push_back(std::make_unique<ShaderParameters>(*set));
    for (std::size_t i = 0; i < other.atoms.size(); ++i) {
        atoms.push_back(std::make_unique<RenderAtom>(*other.atoms[i]));
        // The copied atom still points to the source's parameters, so it is directed to the copy
        // at the same position.
        atoms.back()->parameters = i < parameters.size() ? parameters[i].get() : nullptr;
    }
}

ShaderShadowMethod::~ShaderShadowMethod()
{
    // The atoms go before the producers they name.
    atoms.clear();
}

void ShaderShadowMethod::refresh_templates()
{
    RenderSystem* system = RenderSystem::instance_or_null();
    // The atoms hold plain template pointers, so they are looked up again when the database
    // revision changes. An unchanged revision costs just this comparison on each render.
    if (system == nullptr || system->database().revision() == template_revision_)
        return;
    template_revision_ = system->database().revision();
    const bool skinned = dynamic_cast<SkinnedEdgeGP*>(edge_geometry.get()) != nullptr;
    const RenderTemplate* render_template =
        RenderSystem::template_named(skinned ? "skinned_shadow_volume" : "shadow_volume");
    for (const std::unique_ptr<RenderAtom>& atom : atoms)
        atom->render_template = render_template;
}

// Makes one parameter set and one atom for each batch. The index ranges come from the batch ends,
// so the index build has to run first for the atoms to have anything to draw.
void ShaderShadowMethod::wire(std::size_t count, bool skinned)
{
    Model* model = caster->model;
    RenderSystem* system = RenderSystem::instance_or_null();
    template_revision_ = system != nullptr ? system->database().revision() : 0;
    atoms.clear();
    parameters.clear();
    const RenderTemplate* render_template =
        RenderSystem::template_named(skinned ? "skinned_shadow_volume" : "shadow_volume");
    // The device draws an indexed atom over the vertex range it names: the
    // atoms span the whole edge geometry.
    std::uint32_t vertex_count = 0;
    if (edge_geometry != nullptr) {
        ChannelList channels;
        edge_geometry->description(channels, vertex_count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto set = std::make_unique<ShaderParameters>();
        set->model = model;
        set->caster = caster;
        // Points into the palette vector, so the vector must not be resized afterwards without
        // setting these pointers again.
        set->palette = skinned && i < palettes.size() ? &palettes[i] : nullptr;
        // The material of the model's first atom, as its group holds it now.
        if (!skinned && model != nullptr && model->material_group != nullptr &&
            !model->material_indices.empty() &&
            model->material_indices[0] < model->material_group->materials.size())
            set->material = model->material_group->materials[model->material_indices[0]];
        auto atom = std::make_unique<RenderAtom>();
        atom->geometry = {edge_geometry.get()};
        atom->layer = render_layer::shadow_volume;
        atom->parameters = set.get();
        atom->primitive_kind = 3;
        atom->index_producer = edge_indices.get();
        atom->render_template = render_template;
        const auto& ends = edge_indices->batch_index_ends;
        // Ends 30 and 48 give batch 0 the indices 0 to 30, which is 10 triangles, and batch 1 the
        // indices 30 to 48, which is 6. When no ends exist, the range is empty.
        const std::uint32_t from = i == 0 || i > ends.size() ? 0 : ends[i - 1];
        const std::uint32_t to = i < ends.size() ? ends[i] : from;
        atom->first_index = from;
        atom->vertex_count = vertex_count;
        atom->primitive_count = (to - from) / 3;
        parameters.push_back(std::move(set));
        atoms.push_back(std::move(atom));
    }
}

// Needs a caster. It returns true once producers and atoms are ready, and false when the model or
// a producer is missing, the source is a strip, or the skinned build fails.
bool ShaderShadowMethod::setup()
{
    // The old atoms go first, because they hold plain pointers to the parameter sets and producers
    // that are replaced below.
    atoms.clear();
    parameters.clear();
    palettes.clear();
    corner_numbers.clear();
    Model* model = caster->model;
    auto indices = std::make_shared<EdgeIP>();
    if (caster->edges != nullptr)
        indices->edges = caster->edges->edges;
    indices->triangle_normals = caster->triangle_normals;
    indices->source_geometry = caster->geometry;
    indices->source_indices = caster->indices;
    edge_indices = indices;
    if (model == nullptr || caster->geometry == nullptr || caster->indices == nullptr)
        return false;

    if (model->bones == nullptr) {
        auto geometry = std::make_shared<EdgeGP>();
        geometry->triangle_normals = caster->triangle_normals;
        geometry->source_geometry = caster->geometry;
        geometry->source_indices = caster->indices;
        edge_geometry = geometry;
        // Without bones there is no palette limit, so a single batch covers all the edges.
        batch_edge_ends.assign(1, std::uint32_t(indices->edges.size()));
        std::uint32_t kind = 0;
        std::uint32_t count = 0;
        caster->indices->description(kind, count);
        if (kind == 4) {
            // Triangle strips are not read: the caster stays not ready.
            wire(1, false);
            return false;
        }
        indices->build(nullptr, batch_edge_ends);
        wire(1, false);
        return true;
    }

    auto geometry = std::make_shared<SkinnedEdgeGP>();
    geometry->triangle_normals = caster->triangle_normals;
    geometry->source_geometry = caster->geometry;
    geometry->source_indices = caster->indices;
    // The geometry writes its corner numbers and batch ends into members of this method, from
    // where the index build reads them.
    geometry->corner_numbers = &corner_numbers;
    geometry->batch_edge_ends = &batch_edge_ends;
    edge_geometry = geometry;
    // On failure wire is not reached, so the method has no atoms and render submits nothing.
    if (caster->edges == nullptr || !geometry->build(*model, *caster->edges))
        return false;
    geometry->build_batch_palettes(palettes, *model->bones);
    indices->build(&corner_numbers, batch_edge_ends);
    wire(batch_edge_ends.size(), true);
    return true;
}

void ShaderShadowMethod::render(RenderDevice& device)
{
    Model* model = caster->model;
    const RenderSettings* settings = device.render_settings();
    const Light* light = ShadowCaster::shadow_light(*caster, settings);
    if (light == nullptr || model == nullptr)
        return;
    if (!ShadowCaster::shadow_volume_visible(*model, *light, settings))
        return;
    refresh_templates();
    // The palettes point to matrices of these bones, so a model that is not visible has them
    // updated here, before its shadow is submitted.
    if (model->bones != nullptr && !model->visible)
        model->bones->update();
    float depth = 0.0f;
    if (settings != nullptr && settings->camera != nullptr) {
        const Matrix4& v = settings->camera->view;
        // The z coordinate of the light in view space, with the view's translation in row 3. With
        // v(2, 2) of 1, v(3, 2) of 10 and the light at (0, 0, 5), the depth is 15. Without a
        // camera it stays 0.
        const Vector3 p = light->world.translation();
        depth = p.x * v(0, 2) + p.y * v(1, 2) + p.z * v(2, 2) + v(3, 2);
    }
    for (const std::unique_ptr<RenderAtom>& atom : atoms) {
        atom->sort_depth = depth;
        device.submit_atom_indexed(*atom);
    }
}

void ShaderShadowMethod::collect_clone_dependencies(DependentSet& set)
{
    ShadowMethod::collect_clone_dependencies(set);
}

void ShaderShadowMethod::patch_clone_references(const CloneMapping& mapping)
{
    // Decided from the source caster's references, before they are patched.
    const ShadowCaster* source = caster;
    // A producer that maps to itself is still used by the clone, and one of the two is enough to
    // keep the shared edge data.
    shares_source =
        source != nullptr &&
        ((source->geometry != nullptr && mapping.clone_of(source->geometry) == source->geometry) ||
         (source->indices != nullptr && mapping.clone_of(source->indices) == source->indices));
    ShadowMethod::patch_clone_references(mapping);
}

void ShaderShadowMethod::finish_clone()
{
    if (caster == nullptr)
        return;
    // Relies on the flag set by patch_clone_references, which must have run before. When the mesh
    // is not shared, the producers still describe the source's mesh, so everything is built again
    // for the clone.
    if (!shares_source || edge_geometry == nullptr || edge_indices == nullptr) {
        setup();
        return;
    }
    Model* model = caster->model;
    auto* skinned = dynamic_cast<SkinnedEdgeGP*>(edge_geometry.get());
    // The batches and slots come with the shared geometry, but the matrices must be those of the
    // clone's own skeleton. This comes before the loop, which takes pointers into the new lists.
    if (skinned != nullptr && model != nullptr && model->bones != nullptr)
        skinned->build_batch_palettes(palettes, *model->bones);
    const RenderTemplate* render_template =
        RenderSystem::template_named(skinned != nullptr ? "skinned_shadow_volume" : "shadow_volume");
    for (std::size_t i = 0; i < atoms.size() && i < parameters.size(); ++i) {
        // The copied sets still name the source's objects, so each pointer is replaced with the
        // clone's. The index ranges stay as copied, since the index list is shared.
        ShaderParameters& set = *parameters[i];
        set.model = model;
        set.caster = caster;
        set.palette = skinned != nullptr && i < palettes.size() ? &palettes[i] : nullptr;
        set.material =
            model != nullptr && i < model->parameters.size() ? model->parameters[i]->material : nullptr;
        atoms[i]->parameters = &set;
        atoms[i]->render_template = render_template;
    }
}

} // namespace tvx
