/*
 * Turns a plain description of a mesh into a linked set of scene and render objects. The
 * description is checked first, because the later steps copy and index its arrays by count without
 * testing them again. Each object goes into the result's owning list as soon as it is made, and
 * that creation order is the order the list keeps. The skeleton comes first when there is one,
 * then vertex data, topology, materials and producers, and the model last, since later objects
 * point at earlier ones. Raw pointers wire the objects together, so they must live as long as the
 * list that owns them.
 */
#include "render/model_builder.h"

#include "render/material.h"
#include "render/model.h"
#include "scene/bones.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "scene/object3d.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tvx {

namespace {

[[noreturn]] void refuse(const ModelDescription& d, const std::string& what)
{
    throw ErrorWithCStack("[build_model] model '" + d.name + "': " + what);
}

// Hands ownership to built.objects and returns a plain pointer for wiring. Growing the vector
// moves only the unique_ptrs and not the objects, so pointers returned earlier stay valid.
template <class T> T* keep(BuiltModel& built, std::unique_ptr<T> object)
{
    T* raw = object.get();
    built.objects.push_back(std::move(object));
    return raw;
}

void check(const ModelDescription& d)
{
    // The upper bound matches the 16-bit indices: 65536 vertices are numbered 0 to 65535, the full
    // range of a uint16_t.
    const std::size_t n = d.positions.size();
    if (n == 0 || n > 0x10000)
        refuse(d, "needs 1 to 65536 vertices");
    if (!d.texcoords.empty() && d.texcoords.size() != 2 * n)
        refuse(d, "needs two texture coordinates per vertex");
    if (!d.colours.empty() && d.colours.size() != n)
        refuse(d, "needs one colour per vertex");
    if (!d.weld_markers.empty() && d.weld_markers.size() != n)
        refuse(d, "needs one weld marker per vertex");
    // Zero indices pass this test, so a part may then have only a triangle count of 0.
    if (d.indices.size() % 3 != 0)
        refuse(d, "index count is not a multiple of 3");
    for (std::uint16_t i : d.indices)
        if (i >= n)
            refuse(d, "index " + std::to_string(i) + " past the vertices");
    if (d.parts.empty())
        refuse(d, "has no parts");
    // The sums are made in 64 bits because 32-bit ones could wrap and pass. A first_index of
    // 0xffffffff with one triangle would wrap to 2, but here it gives 4294967298 and is refused.
    for (const ModelDescription::Part& part : d.parts) {
        if (std::uint64_t(part.first_index) + 3ull * part.triangle_count > d.indices.size())
            refuse(d, "a part runs past the index list");
        if (std::uint64_t(part.first_vertex) + part.vertex_count > n)
            refuse(d, "a part runs past the vertices");
        if (part.material >= d.materials.size())
            refuse(d, "a part names a missing material");
    }
    // Without bones the skinning arrays are not looked at, and build_model ignores them too.
    if (!d.bones.empty()) {
        if (d.bone_indices.size() != n || d.bone_weights.size() != n)
            refuse(d, "needs bone indices and weights for every vertex");
        // The weights play no part in this test, so a slot with weight 0 must still name an
        // existing bone, such as 0.
        for (const auto& indices : d.bone_indices)
            for (std::uint8_t b : indices)
                if (b >= d.bones.size())
                    refuse(d, "a vertex names a missing bone");
        // Parents must precede children because build_model looks the parent up among the nodes
        // made so far. Bone 2 may have parent 0, 1 or a negative number, but not 2 or 3. The rule
        // also excludes cycles.
        for (std::size_t b = 0; b < d.bones.size(); ++b)
            if (d.bones[b].parent >= std::int32_t(b))
                refuse(d, "a bone's parent must come before it");
    }
}

} // namespace

// Gives borrowed pointers in the stored order. They are valid only while the objects are still
// owned by this list.
std::vector<PersistentObject*> BuiltModel::object_list() const
{
    std::vector<PersistentObject*> list;
    for (const auto& object : objects)
        list.push_back(object.get());
    return list;
}

BuiltModel build_model(const ModelDescription& d)
{
    // Has to run before any copying: the memcpy sizes below come from the vertex count and not
    // from the length of each source array.
    check(d);
    BuiltModel built;
    const std::uint32_t n = std::uint32_t(d.positions.size());
    const bool skinned = !d.bones.empty();

    // The skeleton: a root and its bones, placed by position only, so the
    // bind matrices are the inverse translations of the bind pose.
    std::vector<Object3D*> bone_nodes;
    std::vector<Matrix4> binds;
    if (skinned) {
        built.root = keep(built, std::make_unique<Object3D>(script::idstring(d.name + "_root")));
        for (const ModelDescription::Bone& bone : d.bones) {
            auto* node = keep(built, std::make_unique<Object3D>(script::idstring(bone.name)));
            // Any negative parent means the root. Otherwise the parent's node is already in
            // bone_nodes, as check has made sure.
            node->link(bone.parent < 0 ? built.root : bone_nodes[std::size_t(bone.parent)]);
            node->set_local_position(bone.position);
            bone_nodes.push_back(node);
        }
        // The world translations are read in the next loop, so the tree has to be updated after
        // the links and local positions are set.
        built.root->update_tree();
        for (Object3D* node : bone_nodes) {
            Matrix4 bind;
            // Measured relative to the root. A bone at (0, 1, 0) with a child at (0, 2, 0) puts
            // the child at (0, 3, 0) in the world, so the child's bind translation is (0, -3, 0).
            bind.set_translation(-(node->world.translation() - built.root->world.translation()));
            binds.push_back(bind);
        }
    }

    auto* geometry = keep(built, std::make_unique<Geometry>());
    // The order of this list fixes the block numbers used by the copies below: 0 for positions, 1
    // for texture coordinates, then 2 and 3 for the skinning data. A new channel put in between
    // would shift them.
    ChannelList channels{{3, vertex_channel::position}, {2, vertex_channel::texcoord0}};
    if (skinned) {
        channels.push_back({5, vertex_channel::blend_indices});
        channels.push_back({4, vertex_channel::blend_weights});
    }
    if (!d.colours.empty())
        channels.push_back({5, vertex_channel::colour0});
    geometry->reformat(n, channels);
    std::memcpy(geometry->block(0), d.positions.data(), std::size_t(n) * 12);
    // The texture coordinate channel exists either way, so an empty list still has its block
    // filled, with zeros.
    if (!d.texcoords.empty())
        std::memcpy(geometry->block(1), d.texcoords.data(), std::size_t(n) * 8);
    else
        std::memset(geometry->block(1), 0, std::size_t(n) * 8);
    if (skinned) {
        std::memcpy(geometry->block(2), d.bone_indices.data(), std::size_t(n) * 4);
        std::memcpy(geometry->block(3), d.bone_weights.data(), std::size_t(n) * 16);
    }
    // Colours are appended last, so their block number depends on the skinning channels: block 2
    // of 3 for a rigid model, block 4 of 5 for a skinned one.
    if (!d.colours.empty())
        std::memcpy(geometry->block(channels.size() - 1), d.colours.data(), std::size_t(n) * 4);
    built.geometry = geometry;

    auto* topology = keep(built, std::make_unique<Topology>(3, std::uint32_t(d.indices.size())));
    topology->indices = d.indices;
    topology->weld_markers = d.weld_markers;
    // The low bit of v gives 0, 1, 0, 1 and so on, so two consecutive vertices never share a
    // marker and the list still holds one entry per vertex.
    if (topology->weld_markers.empty())
        for (std::uint32_t v = 0; v < n; ++v)
            topology->weld_markers.push_back(std::uint8_t(v & 1));
    built.topology = topology;

    std::vector<Material*> materials;
    // One material per entry and in the same order, so a part's material number is also its index
    // in the group. Equal names still give separate materials.
    for (const std::string& material_name : d.materials) {
        auto* material = keep(built, std::make_unique<Material>());
        material->name = script::idstring(material_name);
        materials.push_back(material);
    }
    auto* group = keep(built, std::make_unique<MaterialGroup>());
    group->materials = materials;

    GeometryProducer* producer = nullptr;
    SkinBones* bones = nullptr;
    if (skinned) {
        bones = keep(built, std::make_unique<SkinBones>());
        bones->name = script::idstring(d.name + "_bones");
        bones->set_bones(built.root, bone_nodes, binds);
        // Every part uses the whole skeleton.
        std::vector<std::uint32_t> all;
        // The palette maps each bone number to itself, so the vertices' bone indices need no
        // renumbering per part. With 3 bones and 2 parts, palette_groups holds {0, 1, 2} twice.
        for (std::uint32_t b = 0; b < d.bones.size(); ++b)
            all.push_back(b);
        bones->palette_groups.assign(d.parts.size(), all);
        auto* skinning = keep(built, std::make_unique<BoneBlendingGP>());
        skinning->name = script::idstring(d.name + "_skin");
        skinning->geometry = geometry;
        skinning->topology = topology;
        skinning->bones = bones;
        producer = skinning;
    } else {
        auto* normals = keep(built, std::make_unique<NormalManagingGP>());
        normals->geometry = geometry;
        normals->topology = topology;
        producer = normals;
    }
    // Null for a rigid model, and the model's own bones pointer is null then as well.
    built.bones = bones;
    auto* indices = keep(built, std::make_unique<TopologyIP>());
    indices->topology = topology;

    auto* model = keep(built, std::make_unique<Model>());
    model->name = script::idstring(d.name);
    model->material_group = group;
    model->bones = bones;
    // The atoms, material indices, atom materials and parameters are parallel lists, so each part
    // must append exactly one entry to each of them. The atoms share one vertex producer and one
    // index producer and differ in their ranges.
    for (const ModelDescription::Part& part : d.parts) {
        RenderAtom atom;
        atom.layer = part.layer;
        atom.primitive_kind = 3;
        atom.geometry = {producer};
        atom.first_vertex = part.first_vertex;
        atom.primitive_count = part.triangle_count;
        atom.index_producer = indices;
        atom.first_index = part.first_index;
        atom.vertex_count = part.vertex_count;
        model->atoms.push_back(atom);
        model->material_indices.push_back(part.material);
        model->atom_materials.push_back(nullptr);
        model->parameters.push_back(std::make_unique<Model::ShaderParameters>(model));
    }
    model->compute_bounding_volume(model->volume);
    if ((model->volume.flags & BoundingVolume::box_valid) == 0 && n != 0) {
        // A skinned model's producer keeps no geometry of its own to measure:
        // the stored volume is the box round the bind-pose positions.
        Vector3 low = d.positions[0], high = d.positions[0];
        // The box starts at the first position and not at zero, so a mesh far from the origin does
        // not get a box stretched to include it.
        for (const Vector3& p : d.positions) {
            low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
            high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
        }
        model->volume.min = low;
        model->volume.max = high;
        // Half the box diagonal, which reaches every corner from the centre: a box from (0, 0, 0)
        // to (2, 4, 4) has a diagonal of 6 and a radius of 3.
        model->volume.radius = 0.5f * (high - low).length();
        model->volume.flags = BoundingVolume::box_valid | BoundingVolume::sphere_valid;
    }
    built.model = model;

    // The objects are complete: finish them as a load would.
    if (bones != nullptr)
        bones->after_load();
    // Objects are finished before those that refer to them: bones before the skinning producer,
    // both producers before the model whose atoms use them.
    indices->after_load();
    producer->after_load();
    model->after_load();
    return built;
}

} // namespace tvx
