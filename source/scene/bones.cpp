#include "scene/bones.h"

#include "scene/clone_manager.h"
#include "scene/derived_producers.h"
#include "utility/math/gquat.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tvx {

using geometry_detail::read_vector3;
using geometry_detail::triangle_in_range;
using geometry_detail::write_vector3;

namespace {

Matrix4 read_matrix(Archive& archive)
{
    Matrix4 m;
    for (float& f : m.m)
        f = archive.read_f32();
    return m;
}

void write_matrix(Archive& archive, const Matrix4& m)
{
    for (float f : m.m)
        archive.write_f32(f);
}

// The normalised vector, or zero below the length 0.0001 (a run whose
// normals cancel must not become non-finite). Inlined into the per-vertex
// loops.
[[gnu::always_inline]] inline Vector3 normalized_fast(const Vector3& v)
{
    const float l2 = v.length_squared();
    if (!(l2 >= 1e-8f))
        return {};
    return v * (1.0f / fast_sqrt(l2));
}

const std::vector<Matrix4*> no_palette;

// The layout loop: a path of its own for every skinning producer without
// tangent frames whose geometry holds one float3 position channel, skinned
// against a palette over a topology. It reads the blend channels straight
// from their blocks, with the per-vertex choices of the general path made
// once per produce (how many weights, whether there are bone bytes, which
// matrix a bone byte selects), and writes each output position and normal
// once. Its results are the general path's bytes: the same float
// operations in the same order.
struct SkinningLayoutPlan
{
    const std::uint8_t* positions = nullptr;
    // The position's output offset; the normal follows it.
    std::uint32_t position_offset = 0;
    // Four bone bytes per vertex; a stride of 0 reads one shared element.
    const std::uint8_t* bone_bytes = nullptr;
    std::uint32_t bone_byte_stride = 0;
    // weight_count floats per vertex (1 to 4); stride 0 as above.
    const std::uint8_t* weights = nullptr;
    std::uint32_t weight_stride = 0;
    std::uint32_t weight_count = 1;
};

// Read for every vertex of a geometry without bone bytes (bone 0 four
// times) or without usable weights (weight 1 on the first bone).
constexpr std::uint8_t skinning_absent_bone_bytes[4] = {0, 0, 0, 0};
constexpr float skinning_absent_weight = 1.0f;

// Fills the plan when the layout loop takes the geometry: exactly one
// position channel, of element type 3. The blend channels are the first of
// their ids, read as the general path reads them.
bool plan_skinning_layout_loop(const Geometry& geometry, SkinningLayoutPlan& plan)
{
    bool have_position = false, have_bone_bytes = false, have_weights = false;
    std::uint32_t offset = 0;
    for (std::size_t c = 0; c < geometry.channels.size(); ++c) {
        const ChannelDescription& channel = geometry.channels[c];
        const std::uint32_t size = element_size(channel.type);
        if (channel.channel == vertex_channel::blend_indices) {
            if (!have_bone_bytes && size >= 4) {
                plan.bone_bytes = geometry.block(c);
                plan.bone_byte_stride = size;
            }
            have_bone_bytes = true;
            continue;
        }
        if (channel.channel == vertex_channel::blend_weights) {
            const std::uint32_t count = channel.type >= 1 && channel.type <= 4 ? channel.type : 0;
            if (!have_weights && count != 0) {
                plan.weights = geometry.block(c);
                plan.weight_stride = size;
                plan.weight_count = count;
            }
            have_weights = true;
            continue;
        }
        if (channel.channel == vertex_channel::position) {
            if (have_position || channel.type != 3)
                return false;
            have_position = true;
            plan.positions = geometry.block(c);
            plan.position_offset = offset;
            offset += 12;
        }
        offset += size;
    }
    if (plan.bone_bytes == nullptr) {
        plan.bone_bytes = skinning_absent_bone_bytes;
        plan.bone_byte_stride = 0;
    }
    if (plan.weights == nullptr) {
        plan.weights = reinterpret_cast<const std::uint8_t*>(&skinning_absent_weight);
        plan.weight_stride = 0;
        plan.weight_count = 1;
    }
    return have_position && plan.positions != nullptr;
}

// Four floats worked on together: the x, y and z of a point or direction
// and a fourth lane whose value no result uses. Each lane takes exactly the
// float operations of the scalar code, in the same order.
typedef float SkinningLanes __attribute__((vector_size(16)));
typedef std::int32_t SkinningLaneMask __attribute__((vector_size(16)));

// A scratch entry of the layout loop (x, y, z and the spare lane), read and
// written whole.
struct SkinningPoint
{
    float f[4];
};

[[gnu::always_inline]] inline SkinningLanes load_skinning_lanes(const float* f)
{
    SkinningLanes lanes;
    std::memcpy(&lanes, f, 16);
    return lanes;
}

[[gnu::always_inline]] inline void store_skinning_lanes(SkinningPoint& point, SkinningLanes lanes)
{
    std::memcpy(point.f, &lanes, 16);
}

// Adds w (p x M) to r for the matrix rows m, leaving r as it is for a zero
// weight (a zero weight adds +0, which leaves a sum that is never -0 as
// skipping the bone does, whatever the bone holds).
[[gnu::always_inline]] inline void add_weighted_bone(SkinningLanes& r, SkinningLanes px, SkinningLanes py,
                                                     SkinningLanes pz, float w, const float* m)
{
    const SkinningLanes point = px * load_skinning_lanes(m) + py * load_skinning_lanes(m + 4) +
                                pz * load_skinning_lanes(m + 8) + load_skinning_lanes(m + 12);
    const SkinningLanes weights = {w, w, w, w};
    const SkinningLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const SkinningLaneMask used = weights != zero;
    r += SkinningLanes(SkinningLaneMask(weights * point) & used);
}

// Step 1 of the layout loop for N weights per vertex: each vertex's skinned
// position into the scratch list, its normal sum set to zero. bone_rows
// holds the matrix of every bone byte (bone 0 for a byte past the palette).
template <std::uint32_t N>
void skin_layout_positions(const SkinningLayoutPlan& plan, const float* const* bone_rows,
                           std::uint32_t vertex_count, SkinningPoint* skinned, SkinningPoint* normal_sums)
{
    const SkinningLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::uint32_t v = 0; v < vertex_count; ++v) {
        float p[3];
        std::memcpy(p, plan.positions + std::size_t(v) * 12, 12);
        std::uint8_t j[4];
        std::memcpy(j, plan.bone_bytes + std::size_t(v) * plan.bone_byte_stride, 4);
        float w[N];
        std::memcpy(w, plan.weights + std::size_t(v) * plan.weight_stride, 4 * N);
        const SkinningLanes px = {p[0], p[0], p[0], p[0]};
        const SkinningLanes py = {p[1], p[1], p[1], p[1]};
        const SkinningLanes pz = {p[2], p[2], p[2], p[2]};
        SkinningLanes r = zero;
        add_weighted_bone(r, px, py, pz, w[0], bone_rows[j[0]]);
        if constexpr (N > 1)
            add_weighted_bone(r, px, py, pz, w[1], bone_rows[j[1]]);
        if constexpr (N > 2)
            add_weighted_bone(r, px, py, pz, w[2], bone_rows[j[2]]);
        if constexpr (N > 3)
            add_weighted_bone(r, px, py, pz, w[3], bone_rows[j[3]]);
        store_skinning_lanes(skinned[v], r);
        store_skinning_lanes(normal_sums[v], zero);
    }
}

// Step 3 of the layout loop: the face normal of every triangle whose
// corners are all vertices, added to its corners' sums in corner order.
void sum_layout_face_normals(const std::vector<std::uint16_t>& indices, std::uint32_t vertex_count,
                             const SkinningPoint* skinned, SkinningPoint* normal_sums)
{
    const std::size_t end = indices.size() - indices.size() % 3;
    const std::uint16_t* t = indices.data();
    for (std::size_t i = 0; i < end; i += 3) {
        const std::uint32_t a = t[i], b = t[i + 1], c = t[i + 2];
        if ((a >= vertex_count) | (b >= vertex_count) | (c >= vertex_count))
            continue;
        const SkinningLanes pa = load_skinning_lanes(skinned[a].f);
        const SkinningLanes e1 = load_skinning_lanes(skinned[b].f) - pa;
        const SkinningLanes e2 = load_skinning_lanes(skinned[c].f) - pa;
        // (y1 z2 - z1 y2, z1 x2 - x1 z2, x1 y2 - y1 x2)
        const SkinningLanes n =
            __builtin_shufflevector(e1, e1, 1, 2, 0, 3) * __builtin_shufflevector(e2, e2, 2, 0, 1, 3) -
            __builtin_shufflevector(e1, e1, 2, 0, 1, 3) * __builtin_shufflevector(e2, e2, 1, 2, 0, 3);
        store_skinning_lanes(normal_sums[a], load_skinning_lanes(normal_sums[a].f) + n);
        store_skinning_lanes(normal_sums[b], load_skinning_lanes(normal_sums[b].f) + n);
        store_skinning_lanes(normal_sums[c], load_skinning_lanes(normal_sums[c].f) + n);
    }
}

// Step 4 of the layout loop: every weld run's normalised sum, written with
// the skinned positions; vertices from `count` on get their position and a
// zero normal.
void write_layout_vertices(std::uint8_t* destination, std::uint32_t stride, std::uint32_t position_offset,
                           const Topology& topology, std::uint32_t vertex_count, std::uint32_t count,
                           const SkinningPoint* skinned, const SkinningPoint* normal_sums)
{
    const std::uint8_t* markers = topology.weld_markers.data();
    const std::uint32_t marked =
        std::uint32_t(std::min<std::size_t>(vertex_count, topology.weld_markers.size()));
    const SkinningLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
    std::uint8_t* out = destination + position_offset;
    std::uint32_t start = 0;
    while (start < count) {
        std::uint32_t end = start + 1;
        if (start < marked)
            while (end < marked && markers[end] == markers[start])
                ++end;
        SkinningLanes sum = zero;
        for (std::uint32_t v = start; v < end; ++v)
            sum += load_skinning_lanes(normal_sums[v].f);
        // normalized_fast over the lanes.
        const float l2 = sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2];
        const SkinningLanes n = l2 >= 1e-8f ? sum * (1.0f / fast_sqrt(l2)) : zero;
        const std::uint32_t last = std::min(end, count);
        for (std::uint32_t v = start; v < last; ++v) {
            std::uint8_t* vertex = out + std::size_t(v) * stride;
            std::memcpy(vertex, skinned[v].f, 12);
            std::memcpy(vertex + 12, &n, 12);
        }
        start = end;
    }
    for (std::uint32_t v = count; v < vertex_count; ++v) {
        std::uint8_t* vertex = out + std::size_t(v) * stride;
        std::memcpy(vertex, skinned[v].f, 12);
        std::memcpy(vertex + 12, &zero, 12);
    }
}

// The layout loop's produce: steps 1 to 4 over the plan's geometry, into
// output vertices of `stride` bytes.
void produce_with_layout_loop(const SkinningLayoutPlan& plan, const Geometry& geometry,
                              const Topology& topology, const std::vector<Matrix4>& matrices,
                              std::uint8_t* destination, std::uint32_t stride, std::uint32_t count)
{
    const std::uint32_t vertex_count = geometry.vertex_count;
    // Every entry of both lists is written by step 1.
    static thread_local std::vector<SkinningPoint> skinned;
    static thread_local std::vector<SkinningPoint> normal_sums;
    skinned.resize(vertex_count);
    normal_sums.resize(vertex_count);
    const std::uint32_t bone_total = std::uint32_t(matrices.size());
    const float* bone_rows[256];
    for (std::uint32_t j = 0; j < 256; ++j)
        bone_rows[j] = matrices[j < bone_total ? j : 0].m;
    switch (plan.weight_count) {
    case 1:
        skin_layout_positions<1>(plan, bone_rows, vertex_count, skinned.data(), normal_sums.data());
        break;
    case 2:
        skin_layout_positions<2>(plan, bone_rows, vertex_count, skinned.data(), normal_sums.data());
        break;
    case 3:
        skin_layout_positions<3>(plan, bone_rows, vertex_count, skinned.data(), normal_sums.data());
        break;
    default:
        skin_layout_positions<4>(plan, bone_rows, vertex_count, skinned.data(), normal_sums.data());
        break;
    }
    // The other channels, copied as the general path copies them.
    std::uint32_t offset = 0;
    for (std::size_t c = 0; c < geometry.channels.size(); ++c) {
        const ChannelDescription& channel = geometry.channels[c];
        if (channel.channel == vertex_channel::blend_indices ||
            channel.channel == vertex_channel::blend_weights)
            continue;
        const std::uint32_t size = element_size(channel.type);
        if (channel.channel == vertex_channel::position) {
            offset += size + 12;
            continue;
        }
        const std::uint8_t* from = geometry.block(c);
        if (size != 0 && channel.type != 8)
            for (std::uint32_t v = 0; v < vertex_count; ++v)
                std::memcpy(destination + std::uint64_t(v) * stride + offset, from + std::uint64_t(v) * size,
                            size);
        offset += size;
    }
    sum_layout_face_normals(topology.indices, vertex_count, skinned.data(), normal_sums.data());
    write_layout_vertices(destination, stride, plan.position_offset, topology, vertex_count, count,
                          skinned.data(), normal_sums.data());
}

} // namespace

Matrix4 affine_product(const Matrix4& a, const Matrix4& b)
{
    Matrix4 r;
    for (int i = 0; i < 4; ++i) {
        const float w = i == 3 ? 1.0f : 0.0f;
        for (int j = 0; j < 3; ++j)
            r.m[4 * i + j] = a.m[4 * i] * b.m[j] + a.m[4 * i + 1] * b.m[4 + j] + a.m[4 * i + 2] * b.m[8 + j] +
                             w * b.m[12 + j];
        r.m[4 * i + 3] = w;
    }
    return r;
}

// Bones

void Bones::build_palettes()
{
    const std::uint32_t count = bone_count();
    // Stored palettes have no name; one made in code may.
    for (std::size_t g = 0; g < palette_groups.size(); ++g)
        for (std::uint32_t bone : palette_groups[g])
            if (bone >= count)
                throw InvalidContentError("[Bones] palette group " + std::to_string(g) + " names bone " +
                                          std::to_string(bone) + " of " + std::to_string(count) +
                                          (name.empty() ? std::string() : " in '" + name.str() + "'"));
    palettes.assign(palette_groups.size(), {});
    for (std::size_t g = 0; g < palette_groups.size(); ++g)
        for (std::uint32_t bone : palette_groups[g])
            palettes[g].push_back(skin_matrix(bone));
}

const std::vector<Matrix4*>& Bones::palette(std::uint32_t i) const
{
    return i < palettes.size() ? palettes[i] : no_palette;
}

void Bones::load_groups(Archive& archive)
{
    const std::uint32_t groups = archive.read_u32();
    check_payload_count(archive, groups, 4, "[Bones] palette group count");
    palette_groups.assign(groups, {});
    for (std::vector<std::uint32_t>& group : palette_groups) {
        const std::uint32_t n = archive.read_u32();
        check_payload_count(archive, n, 4, "[Bones] palette group size");
        group.resize(n);
        for (std::uint32_t& bone : group)
            bone = archive.read_u32();
    }
}

void Bones::save_groups(Archive& archive) const
{
    archive.write_u32(std::uint32_t(palette_groups.size()));
    for (const std::vector<std::uint32_t>& group : palette_groups) {
        archive.write_u32(std::uint32_t(group.size()));
        for (std::uint32_t bone : group)
            archive.write_u32(bone);
    }
}

// BonePalette

void BonePalette::set_bones(Object3D* root_node, std::vector<Object3D*> nodes, std::vector<Matrix4> binds)
{
    root = root_node;
    bone_objects = std::move(nodes);
    bind_matrices = std::move(binds);
    bind_matrices.resize(bone_objects.size());
    skin_matrices_.assign(bone_objects.size(), Matrix4());
    bone_versions.assign(bone_objects.size(), 0);
}

void BonePalette::load_bones(Archive& archive, ReferenceMap& references)
{
    load_groups(archive);
    references.request(archive.read_u32(), root);
    const std::uint32_t count = archive.read_u32();
    check_payload_count(archive, count, 4 + 64, "[Bones] bone count");
    bone_objects.assign(count, nullptr);
    for (Object3D*& bone : bone_objects)
        references.request(archive.read_u32(), bone);
    bind_matrices.clear();
    bind_matrices.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        bind_matrices.push_back(read_matrix(archive));
    skin_matrices_.assign(count, Matrix4());
    bone_versions.assign(count, 0);
}

void BonePalette::save_bones(Archive& archive, ReferenceMap& references) const
{
    save_groups(archive);
    archive.write_u32(references.lookup(root));
    archive.write_u32(std::uint32_t(bone_objects.size()));
    for (const Object3D* bone : bone_objects)
        archive.write_u32(references.lookup(bone));
    for (const Matrix4& m : bind_matrices)
        write_matrix(archive, m);
}

void BonePalette::collect_clone_dependencies(DependentSet& set)
{
    set.add(root);
    for (Object3D* bone : bone_objects)
        set.add(bone);
}

void BonePalette::patch_clone_references(const CloneMapping& mapping)
{
    mapping.patch(root);
    for (Object3D*& bone : bone_objects)
        mapping.patch(bone);
    build_palettes();
}

void BonePalette::copy_for_clone(BonePalette& copy) const
{
    copy.name = name;
    copy.palette_groups = palette_groups;
    copy.root = root;
    copy.bone_objects = bone_objects;
    copy.bind_matrices = bind_matrices;
    copy.skin_matrices_ = skin_matrices_;
    copy.bone_versions.assign(bone_objects.size(), 0);
    copy.version = 0;
}

// SkinBones

void SkinBones::load(Archive& archive, ReferenceMap& references)
{
    load_bones(archive, references);
    read_fields(*this, archive, references);
}

void SkinBones::save(Archive& archive, ReferenceMap& references) const
{
    save_bones(archive, references);
    write_fields(*this, archive, references);
}

void SkinBones::compute(std::uint32_t i, const Matrix4& root_inverse)
{
    const Object3D* bone = bone_objects[i];
    const Matrix4& world = bone != nullptr ? bone->world : Matrix4::identity();
    skin_matrices_[i] =
        affine_product(affine_product(affine_product(bind_matrices[i], world), root_inverse), offset_matrix);
    bone_versions[i] = bone != nullptr ? bone->world_version : 0;
}

// The skin matrices include the root's inverse from the start, as every
// later update computes them: a still model whose root is not at the origin
// is skinned right before anything moves.
void SkinBones::after_load()
{
    Bones::after_load();
    Matrix4 r;
    if (root != nullptr) {
        r = root->world;
        r.invert();
        root_version = root->world_version;
    }
    for (std::uint32_t i = 0; i < bone_objects.size(); ++i)
        compute(i, r);
}

void SkinBones::update()
{
    Matrix4 r;
    bool root_moved = false;
    if (root != nullptr) {
        r = root->world;
        r.invert();
        if (root->world_version != root_version) {
            root_moved = true;
            root_version = root->world_version;
        }
    }
    bool changed = false;
    for (std::uint32_t i = 0; i < bone_objects.size(); ++i) {
        const Object3D* bone = bone_objects[i];
        if (root_moved || (bone != nullptr && bone->world_version != bone_versions[i])) {
            compute(i, r);
            changed = true;
        }
    }
    if (changed)
        ++version;
}

Clonable* SkinBones::clone() const
{
    auto* copy = new SkinBones();
    copy_for_clone(*copy);
    copy->offset_matrix = offset_matrix;
    copy->root_version = 0;
    return copy;
}

// PhysiqueBones

void PhysiqueBones::load(Archive& archive, ReferenceMap& references)
{
    load_bones(archive, references);
}

void PhysiqueBones::save(Archive& archive, ReferenceMap& references) const
{
    save_bones(archive, references);
}

void PhysiqueBones::after_load()
{
    Bones::after_load();
    Matrix4 r;
    if (root != nullptr) {
        r = root->world;
        r.invert();
    }
    for (std::uint32_t i = 0; i < bone_objects.size(); ++i) {
        const Object3D* bone = bone_objects[i];
        const Matrix4& world = bone != nullptr ? bone->world : Matrix4::identity();
        skin_matrices_[i] = affine_product(affine_product(bind_matrices[i], world), r);
        bone_versions[i] = bone != nullptr ? bone->world_version : 0;
    }
}

void PhysiqueBones::update()
{
    Matrix4 r;
    if (root != nullptr) {
        const Matrix4& w = root->world;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r(i, j) = w(j, i);
        const Vector3 t = w.row(3);
        r.set_row(3, {-t.dot(w.row(0)), -t.dot(w.row(1)), -t.dot(w.row(2))});
    }
    bool changed = false;
    for (std::uint32_t i = 0; i < bone_objects.size(); ++i) {
        const Object3D* bone = bone_objects[i];
        if (bone == nullptr || bone->world_version == bone_versions[i])
            continue;
        skin_matrices_[i] = affine_product(affine_product(bind_matrices[i], bone->world), r);
        bone_versions[i] = bone->world_version;
        changed = true;
    }
    if (changed)
        ++version;
}

Clonable* PhysiqueBones::clone() const
{
    auto* copy = new PhysiqueBones();
    copy_for_clone(*copy);
    return copy;
}

// BoneBlendingGP

void BoneBlendingGP::load(Archive& archive, ReferenceMap& references)
{
    read_name_and_fields(*this, archive, references);
}

void BoneBlendingGP::save(Archive& archive, ReferenceMap& references) const
{
    write_name_and_fields(*this, archive, references);
}

// The skinning producer reads its geometry and topology at every produce,
// so it holds a use of both for good: the index producer's release after
// upload must not free the triangles the normals are computed from.
void BoneBlendingGP::after_load()
{
    bones_version = bones != nullptr ? bones->version : 0;
    if (!holds_sources_) {
        if (geometry != nullptr)
            geometry->add_use();
        if (topology != nullptr)
            topology->add_use();
        holds_sources_ = true;
    }
}

void BoneBlendingGP::collect_clone_dependencies(DependentSet& set)
{
    set.add(geometry);
    set.add(topology);
    set.add(bones);
}

void BoneBlendingGP::patch_clone_references(const CloneMapping& mapping)
{
    mapping.patch(geometry);
    mapping.patch(topology);
    mapping.patch(bones);
}

void BoneBlendingGP::sync_version()
{
    if (bones != nullptr && bones->version != bones_version) {
        bones_version = bones->version;
        ++version;
    }
}

void BoneBlendingGP::description(ChannelList& out, std::uint32_t& count) const
{
    out.clear();
    count = 0;
    if (geometry == nullptr)
        return;
    bool normal_placed = false;
    for (const ChannelDescription& c : geometry->channels) {
        if (c.channel == vertex_channel::blend_indices || c.channel == vertex_channel::blend_weights)
            continue;
        out.push_back(c);
        if (c.channel == vertex_channel::position && !normal_placed) {
            out.push_back({3, vertex_channel::normal});
            normal_placed = true;
        }
    }
    if (!normal_placed)
        out.insert(out.begin(), {3, vertex_channel::normal});
    if (tangent_frames_) {
        out.push_back({3, vertex_channel::binormal});
        out.push_back({3, vertex_channel::tangent});
    }
    count = geometry->vertex_count;
}

bool BoneBlendingGP::takes_layout_loop() const
{
    SkinningLayoutPlan plan;
    return !general_path_only_ && !tangent_frames_ && bones != nullptr && !bones->skin_matrices().empty() &&
           topology != nullptr && geometry != nullptr && !geometry->data.empty() &&
           plan_skinning_layout_loop(*geometry, plan);
}

void BoneBlendingGP::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count)
{
    if (geometry == nullptr || geometry->data.empty())
        return;
    ChannelList channels;
    std::uint32_t vertex_count = 0;
    description(channels, vertex_count);
    count = std::min(count, vertex_count);
    const std::uint32_t stride = vertex_size(channels);
    if (takes_layout_loop()) {
        SkinningLayoutPlan plan;
        plan_skinning_layout_loop(*geometry, plan);
        produce_with_layout_loop(plan, *geometry, *topology, bones->skin_matrices(), destination, stride,
                                 count);
        return;
    }
    const VertexChannelList out = VertexLayout::from_channel_types(channels, destination, vertex_count);
    // The normal (and tangent frame) this producer computes, not a copied
    // channel of the same id that may come before it.
    const std::size_t first_position = std::size_t(
        std::find_if(channels.begin(), channels.end(),
                     [](const ChannelDescription& c) { return c.channel == vertex_channel::position; }) -
        channels.begin());
    const bool normal_in_front = first_position == channels.size();
    ChannelRecord normal = out.records[normal_in_front ? 0 : first_position + 1];
    normal.present = true;
    const VertexChannelList source = VertexLayout::from_geometry(*geometry);
    const ChannelRecord blend_indices = source.find_channel(vertex_channel::blend_indices);
    const ChannelRecord blend_weights = source.find_channel(vertex_channel::blend_weights);
    const std::uint32_t bone_total = bones != nullptr ? std::uint32_t(bones->skin_matrices().size()) : 0;
    const Matrix4* matrices = bone_total != 0 ? bones->skin_matrices().data() : nullptr;

    // The skinned positions and the summed face normals are also kept in
    // contiguous scratch lists (process-wide, so no frame allocates): the
    // normal passes then run over flat arrays.
    static thread_local std::vector<Vector3> skinned;
    static thread_local std::vector<Vector3> normal_sums;

    skinned.assign(vertex_count, Vector3());
    normal_sums.assign(vertex_count, Vector3());
    bool have_positions = false;

    // Step 1: skinned positions and the other channels, in source order.
    std::uint32_t offset = 0;
    bool normal_done = false;
    auto place_normal = [&] {
        for (std::uint32_t v = 0; v < vertex_count; ++v)
            std::memset(destination + std::uint64_t(v) * stride + offset, 0, 12);
        offset += 12;
        normal_done = true;
    };
    if (normal_in_front)
        place_normal();
    for (std::size_t c = 0; c < geometry->channels.size(); ++c) {
        const ChannelDescription& channel = geometry->channels[c];
        if (channel.channel == vertex_channel::blend_indices ||
            channel.channel == vertex_channel::blend_weights)
            continue;
        const std::uint32_t size = element_size(channel.type);
        const std::uint8_t* from = geometry->block(c);
        if (channel.channel == vertex_channel::position && size >= 12) {
            std::uint32_t weights = 0;
            if (blend_weights.present)
                weights = blend_weights.type >= 2 && blend_weights.type <= 4 ? blend_weights.type
                          : blend_weights.type == 1                          ? 1
                                                                             : 0;
            for (std::uint32_t v = 0; v < vertex_count; ++v) {
                float p[3];
                std::memcpy(p, from + std::uint64_t(v) * size, 12);
                std::uint8_t j[4] = {0, 0, 0, 0};
                if (blend_indices.present && element_size(blend_indices.type) >= 4)
                    std::memcpy(j, blend_indices.element(v), 4);
                float w[4] = {1.0f, 0.0f, 0.0f, 0.0f};
                std::uint32_t n = 1;
                if (weights != 0) {
                    std::memcpy(w, blend_weights.element(v), 4 * weights);
                    n = weights;
                }
                float r[3] = {0.0f, 0.0f, 0.0f};
                if (bone_total == 0) {
                    r[0] = p[0];
                    r[1] = p[1];
                    r[2] = p[2];
                } else {
                    for (std::uint32_t k = 0; k < n; ++k) {
                        if (w[k] == 0.0f)
                            continue;
                        const std::uint32_t bone = j[k] < bone_total ? j[k] : 0;
                        const float* m = matrices[bone].m;
                        r[0] += w[k] * (p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12]);
                        r[1] += w[k] * (p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13]);
                        r[2] += w[k] * (p[0] * m[2] + p[1] * m[6] + p[2] * m[10] + m[14]);
                    }
                }
                std::memcpy(destination + std::uint64_t(v) * stride + offset, r, 12);
                if (!have_positions)
                    skinned[v] = {r[0], r[1], r[2]};
            }
        } else if (size != 0 && channel.type != 8) {
            for (std::uint32_t v = 0; v < vertex_count; ++v)
                std::memcpy(destination + std::uint64_t(v) * stride + offset, from + std::uint64_t(v) * size,
                            size);
        }
        if (channel.channel == vertex_channel::position && size >= 12)
            have_positions = true;
        offset += size;
        if (!normal_done && channel.channel == vertex_channel::position)
            place_normal();
    }

    const ChannelRecord position = out.find_channel(vertex_channel::position);
    // The tangent frame is the last two channels.
    const ChannelRecord binormal = tangent_frames_ ? out.records[out.records.size() - 2] : ChannelRecord{};
    const ChannelRecord tangent = tangent_frames_ ? out.records.back() : ChannelRecord{};
    if (tangent_frames_) {
        for (std::uint32_t v = 0; v < vertex_count; ++v) {
            write_vector3(binormal, v, {});
            write_vector3(tangent, v, {});
        }
    }
    if (!have_positions || !position.present || topology == nullptr)
        return;

    // Step 3: face normals (and tangent estimates) of the skinned triangles.
    std::vector<Vector3> face_sums;
    ChannelRecord uv;
    if (tangent_frames_) {
        face_sums.assign(vertex_count, Vector3());
        uv = source.find_channel(vertex_channel::texcoord0 + texcoord_set);
        if (!starts_with_two_floats(uv.type))
            uv.present = false;
    }
    const std::vector<std::uint16_t>& indices = topology->indices;
    for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
        const std::uint16_t* t = &indices[i];
        if (!triangle_in_range(t, vertex_count))
            continue;
        const Vector3& pa = skinned[t[0]];
        const Vector3 e1 = skinned[t[1]] - pa;
        const Vector3 e2 = skinned[t[2]] - pa;
        const Vector3 n = e1.cross(e2);
        if (!tangent_frames_) {
            for (int k = 0; k < 3; ++k)
                normal_sums[t[k]] += n;
            continue;
        }
        for (int k = 0; k < 3; ++k)
            face_sums[t[k]] += n;
        if (!uv.present)
            continue;
        float ta[2], tb[2], tc[2];
        std::memcpy(ta, uv.element(t[0]), 8);
        std::memcpy(tb, uv.element(t[1]), 8);
        std::memcpy(tc, uv.element(t[2]), 8);
        const float du1 = tb[0] - ta[0], dv1 = tb[1] - ta[1], du2 = tc[0] - ta[0], dv2 = tc[1] - ta[1];
        const float d = du2 * dv1 - dv2 * du1;
        Vector3 a, b;
        if (d != 0.0f) {
            a = (e2 * dv1 - e1 * dv2) / d;
            b = (e2 * du1 - e1 * du2) / d;
        } else {
            a = du1 != 0.0f ? e1 / du1 : (du2 != 0.0f ? e2 / du2 : Vector3());
            b = dv1 != 0.0f ? e1 / dv1 : (dv2 != 0.0f ? e2 / dv2 : Vector3());
        }
        for (int k = 0; k < 3; ++k) {
            write_vector3(binormal, t[k], read_vector3(binormal, t[k]) + a);
            write_vector3(tangent, t[k], read_vector3(tangent, t[k]) + b);
        }
    }

    // Step 4: average over weld runs (whole-byte markers).
    auto same = [&](std::uint32_t a, std::uint32_t b) {
        return a < topology->weld_markers.size() && b < topology->weld_markers.size() &&
               topology->weld_markers[a] == topology->weld_markers[b];
    };
    if (!tangent_frames_) {
        // The normals alone: the same runs and sums over flat arrays.
        const std::uint8_t* markers = topology->weld_markers.data();
        const std::size_t marker_count = topology->weld_markers.size();
        const std::uint32_t marked = std::uint32_t(std::min<std::size_t>(vertex_count, marker_count));
        std::uint8_t* normals = destination + (normal.base - destination) + normal.offset;
        const std::uint32_t normal_stride = normal.stride;
        std::uint32_t start = 0;
        while (start < count) {
            std::uint32_t end = start + 1;
            if (start < marked)
                while (end < marked && markers[end] == markers[start])
                    ++end;
            Vector3 sum;
            for (std::uint32_t v = start; v < end; ++v)
                sum += normal_sums[v];
            const Vector3 n = normalized_fast(sum);
            for (std::uint32_t v = start; v < std::min(end, count); ++v)
                std::memcpy(normals + std::size_t(v) * normal_stride, &n, 12);
            start = end;
        }
        return;
    }
    std::uint32_t start = 0;
    while (start < count) {
        std::uint32_t end = start + 1;
        while (end < vertex_count && same(start, end))
            ++end;
        Vector3 a_sum, b_sum;
        for (std::uint32_t v = start; v < end; ++v) {
            a_sum += read_vector3(binormal, v);
            b_sum += read_vector3(tangent, v);
        }
        const Vector3 a = normalized_fast(a_sum);
        const Vector3 b = normalized_fast(b_sum);
        const Vector3 c = normalized_fast(a.cross(b));
        for (std::uint32_t v = start; v < std::min(end, count); ++v) {
            write_vector3(binormal, v, a);
            write_vector3(tangent, v, b);
            write_vector3(normal, v, c.dot(face_sums[v]) < 0.0f ? -c : c);
        }
        start = end;
    }
}

// BoneBlendingTSGP

void BoneBlendingTSGP::load(Archive& archive, ReferenceMap& references)
{
    BoneBlendingGP::load(archive, references);
    read_fields(*this, archive, references);
}

void BoneBlendingTSGP::save(Archive& archive, ReferenceMap& references) const
{
    BoneBlendingGP::save(archive, references);
    write_fields(*this, archive, references);
}

} // namespace tvx
