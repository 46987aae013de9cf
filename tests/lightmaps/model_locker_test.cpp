/*
 * Tests LightmapModelLocker, which merges the geometry of several models into shared buffers and
 * hides the sources while the merged copy draws in their place. LockerTestMesh builds patterned
 * vertices and an index list, LockerTestModel places them in the world with materials and lightmap
 * variables, and create_lock receives pointers to those models. Results are read back from the
 * lock's merged models and from the buffers and draws that RecordingRenderDevice kept. The merged
 * vertices are produced when the device uploads them, not when the lock is made, so a test must
 * upload or enable before it looks at device buffers.
 */
#include "lightmaps/model_locker.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/material.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "world/scene/culling_manager.h"
#include "world/scene/scene_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using tvx::ChannelDescription;
using tvx::ChannelList;
using tvx::Material;
using tvx::Matrix4;
using tvx::Model;
using tvx::Vector3;
using tvx::lightmaps::LightmapModelLocker;
using tvx::lightmaps::MergedModel;
using tvx::script::idstring;

namespace {

// The lower bound is the negated maximum, because numeric_limits<float>::min() is the smallest
// positive normal value, not the most negative one. A lock made with this pair of limits reports
// has_range as false.
constexpr float lock_lowest = -std::numeric_limits<float>::max();
constexpr float lock_largest = std::numeric_limits<float>::max();

// The names here must match the ones the tests look up: "rock" and "moss" through the materials,
// "depth_only" through find_template for depth-only locks.
const char* const locker_templates = R"(<tarvex_render_system><render_templates>
<template name="rock"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="moss"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="depth_only"><technique name="default"><method name="Gouraud"/></technique></template>
</render_templates></tarvex_render_system>)";

// Interleaved vertices given as they stand.
class LockerTestProducer : public tvx::GeometryProducer
{
  public:
    void load(tvx::Archive&, tvx::ReferenceMap&) override {}
    void save(tvx::Archive&, tvx::ReferenceMap&) const override {}
    void description(ChannelList& out, std::uint32_t& count) const override
    {
        out = channels;
        count = vertex_count;
    }
    // Ignores the two numbers it is passed and copies the whole mesh, so the destination needs
    // room for vertex_count vertices at the stride of the channel list.
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t) override
    {
        std::memcpy(destination, bytes.data(), bytes.size());
    }

    ChannelList channels;
    std::uint32_t vertex_count = 0;
    std::vector<std::uint8_t> bytes;
};

// The lightmap variables a lightmap entry gives its model.
class LockerTestLightmapSP : public tvx::CustomSP
{
  public:
    // Returns a reference, so the fallback has to be a member: a temporary zero vector would be
    // gone before the caller read it.
    const Vector3& vector3_value(idstring name) const override
    {
        return name == idstring("lightmap_scale")    ? scale
               : name == idstring("lightmap_offset") ? offset
                                                     : zero;
    }
    tvx::Texture* texture_value(idstring name) const override
    {
        return name == idstring("lightmap_texture") ? texture : nullptr;
    }
    std::uint32_t variable_kind(idstring name) const override
    {
        return name == idstring("lightmap_texture") ? kind_texture : kind_vector3;
    }
    Vector3 scale{1, 1, 0}, offset, zero;
    // Stays null throughout these tests, so no two sources differ in their lightmap texture.
    tvx::Texture* texture = nullptr;
};

// One mesh: the channels given, vertex k holding floats that tell the
// vertex and the channel apart; a triangle list over its vertices.
struct LockerTestMesh
{
    LockerTestProducer producer;
    tvx::Topology topology{3, 0};
    tvx::TopologyIP indices;

    // Fills the producer and the topology and then links indices to the topology member. That link
    // is a pointer into this same object, so a copied or moved mesh would still refer to the old
    // one; code that needs a growing list of meshes holds them through unique_ptr.
    LockerTestMesh(const ChannelList& channels, std::uint32_t vertices, std::vector<std::uint16_t> list)
    {
        producer.channels = channels;
        producer.vertex_count = vertices;
        producer.bytes.resize(std::size_t(tvx::vertex_size(channels)) * vertices);
        float* f = reinterpret_cast<float*>(producer.bytes.data());
        std::size_t at = 0;
        // The floats are packed in channel order with no padding. Vertex 2 of channel 10 holds 2 +
        // 0.1 = 2.1 and then 2 + 0.25 + 0.1 = 2.35, so a value that lands in the wrong vertex,
        // channel or component shows up in a comparison.
        for (std::uint32_t v = 0; v < vertices; ++v)
            for (const ChannelDescription& c : channels)
                for (std::uint32_t k = 0; k < tvx::element_size(c.type) / 4; ++k)
                    f[at++] = float(v) + 0.25f * float(k) + 0.01f * float(c.channel);
        topology.indices = std::move(list);
        // Counted from the topology's own vector, since list has been moved from by now.
        topology.index_count = std::uint32_t(topology.indices.size());
        topology.drop_cpu_copy = 0;
        indices.topology = &topology;
    }
};

// A model drawing a mesh with one atom per (first index, triangles,
// material) part, placed by its world matrix.
struct LockerTestModel
{
    Model model;
    LockerTestLightmapSP lightmap;

    // Builds the model atom by atom. Entry i of materials belongs to entry i of parts, so
    // materials must be at least as long as parts. The model keeps pointers to the mesh, to the
    // materials and to this object's lightmap member, so the mesh and materials must outlive it
    // and the object must stay where it was built.
    LockerTestModel(LockerTestMesh& mesh, std::vector<std::pair<std::uint32_t, std::uint32_t>> parts,
                    std::vector<Material*> materials, const Matrix4& world)
    {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            tvx::RenderAtom atom;
            atom.layer = 1;
            atom.primitive_kind = 3;
            atom.geometry = {&mesh.producer};
            atom.index_producer = &mesh.indices;
            // Counted in indices, not triangles: the part {3, 1} is one triangle starting at index
            // 3, the second triangle of the list.
            atom.first_index = parts[i].first;
            atom.primitive_count = parts[i].second;
            atom.vertex_count = mesh.producer.vertex_count;
            model.atoms.push_back(atom);
            model.atom_materials.push_back(materials[i]);
            // The parameters are allocated one by one, so their addresses hold while the vector
            // grows and the atom can keep a raw pointer to its own entry.
            model.parameters.push_back(std::make_unique<Model::ShaderParameters>(&model));
            model.parameters[i]->material = materials[i];
            model.parameters[i]->atom_index = std::uint32_t(i);
            model.atoms[i].parameters = model.parameters[i].get();
        }
        model.material_indices.assign(parts.size(), 0);
        model.volume.min = {-1, -1, -1};
        model.volume.max = {1, 1, 1};
        // Half the diagonal of the box from -1 to 1, which is sqrt(1 + 1 + 1). The box is fixed
        // and does not follow the mesh's vertices; the depth range test relies on this radius.
        model.volume.radius = std::sqrt(3.0f);
        model.local = world;
        // The local matrix was written directly, so the model is marked dirty before update() for
        // its world matrix to be worked out from it.
        model.dirty = true;
        model.update();
        model.add_custom_sp(&lightmap);
    }
};

Matrix4 locker_place(float x, float y, float z, bool turned = false)
{
    Matrix4 m;
    if (turned) {
        // A quarter turn about z: x goes to y.
        m(0, 0) = 0;
        m(0, 1) = 1;
        m(1, 0) = -1;
        m(1, 1) = 0;
    }
    m.set_translation({x, y, z});
    return m;
}

// Pairs of element type and channel number. Types 3 and 2 are three and two floats, so the
// channels start at bytes 0, 12, 24, 32, 40, 52, 64 and 72 and a vertex takes 80 bytes. The fixed
// offsets in the merge test come from this order.
const ChannelList full_channels = {{3, 1}, {3, 2}, {2, 7}, {2, 10}, {3, 20}, {3, 21}, {2, 8}, {2, 11}};

class ModelLockerTest : public ::testing::Test
{
  protected:
    ModelLockerTest()
    {
        system.database().load_text(locker_templates, "locker_templates.xml", false);
        rock.render_template = idstring("rock");
        moss.render_template = idstring("moss");
    }

    // Uploads first, because the device has no buffer for the geometry until then. The reference
    // returned points into the device's storage, so a caller that needs the bytes past a release
    // must copy them.
    const tvx::RecordingRenderDevice::GeometryBuffer& merged_vertices(MergedModel& merged)
    {
        tvx::render_device_upload_geometry(merged.geometry.get());
        const auto* buffer = device.geometry_buffer(merged.geometry.get());
        EXPECT_NE(buffer, nullptr);
        // Gives the function something valid to refer to when the buffer is missing: EXPECT_NE
        // notes the failure but does not stop the test.
        static const tvx::RecordingRenderDevice::GeometryBuffer none;
        return buffer != nullptr ? *buffer : none;
    }

    // Members are built in this order and destroyed in reverse, so the render system exists before
    // the device and outlives it.
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::culling_manager::CullingManager culling;
    Material rock, moss;
};

// Copies the bytes out instead of casting, so at needs no float alignment. The caller must leave
// at least 12 bytes after it.
Vector3 locker_vector_at(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    Vector3 v;
    std::memcpy(&v, bytes.data() + at, 12);
    return v;
}

// The tolerance absorbs the rounding of a vertex that has been taken through a world matrix and
// then moved by the merged model's centre.
void expect_near(const Vector3& a, const Vector3& b)
{
    EXPECT_NEAR(a.x, b.x, 1e-4f);
    EXPECT_NEAR(a.y, b.y, 1e-4f);
    EXPECT_NEAR(a.z, b.z, 1e-4f);
}

} // namespace

// Two placements of one mesh and a second mesh: the merged vertices are each
// source's moved into the merged model's space (positions with translation,
// normals and the texture-space pair turned), lightmap coordinates mapped by
// each source's scale and offset, other channels copied byte for byte; the
// indices are the sources' moved by their vertex bases, grouped by material
// set.
TEST_F(ModelLockerTest, MergedVerticesAndIndicesFollowTheSources)
{
    // There is no Texture behind this address. The test needs a pointer that is not null, so that
    // rock keeps the channels tied to its bump and opacity textures; it must not be dereferenced.
    rock.textures[Material::bump_normal_texture] = reinterpret_cast<tvx::Texture*>(&rock);
    rock.textures[Material::opacity_texture] = reinterpret_cast<tvx::Texture*>(&rock);
    LockerTestMesh shared(full_channels, 4, {0, 1, 2, 0, 2, 3});
    LockerTestMesh other(full_channels, 3, {2, 1, 0});
    LockerTestModel a(shared, {{0, 1}, {3, 1}}, {&rock, &moss}, locker_place(10, 0, 0));
    // The turned placement tells a rotated direction from a copied one: vertex 0's normal (0.02,
    // 0.27, 0.52) has to come out as (-0.27, 0.02, 0.52).
    LockerTestModel b(shared, {{0, 1}, {3, 1}}, {&rock, &moss}, locker_place(0, 10, 0, true));
    LockerTestModel c(other, {{0, 1}}, {&moss}, locker_place(0, 0, 4));
    // Differs from b and c, which keep the scale of 1, so a mapping taken from the wrong source
    // would show.
    a.lightmap.scale = {0.5f, 0.25f, 0};
    a.lightmap.offset = {0.125f, 0.5f, 0};

    LightmapModelLocker locker(culling);
    locker.create_lock(idstring("yard"), {&a.model, &b.model, &c.model}, false, lock_lowest, lock_largest);
    LightmapModelLocker::Lock* lock = locker.find(idstring("yard"));
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(lock->merged_models.size(), 1u);
    MergedModel& merged = *lock->merged_models[0];
    for (LockerTestModel* m : {&a, &b, &c})
        EXPECT_FALSE(m->model.visible);
    // Shared producers share an accessor; every source keeps its pair.
    EXPECT_EQ(merged.geometry->accessors.size(), 2u);
    EXPECT_EQ(merged.geometry->sources.size(), 3u);
    EXPECT_EQ(merged.name, idstring("yard"));

    const auto& buffer = merged_vertices(merged);
    ASSERT_EQ(buffer.vertex_count, 11u);
    ASSERT_EQ(buffer.channels, full_channels);
    const std::size_t stride = tvx::vertex_size(full_channels);
    ASSERT_EQ(buffer.bytes.size(), stride * 11);
    // The merged model's placement is compared as a pure translation: a source vertex goes to
    // world space and then has this centre subtracted.
    const Vector3 centre = merged.world.translation();
    const LockerTestModel* order[] = {&a, &b, &c};
    const LockerTestMesh* meshes[] = {&shared, &shared, &other};
    // Runs on across the sources, so o is the vertex's place in the merged buffer while v starts
    // again at 0. The vertex bases are 0 for a, 4 for b and 8 for c.
    std::uint32_t o = 0;
    for (int s = 0; s < 3; ++s) {
        const LockerTestMesh& mesh = *meshes[s];
        const Matrix4& w = order[s]->model.world;
        for (std::uint32_t v = 0; v < mesh.producer.vertex_count; ++v, ++o) {
            SCOPED_TRACE(o);
            const std::uint8_t* in = mesh.producer.bytes.data() + v * stride;
            const std::uint8_t* out = buffer.bytes.data() + o * stride;
            Vector3 p, n;
            std::memcpy(&p, in, 12);
            std::memcpy(&n, in + 12, 12);
            expect_near(locker_vector_at(buffer.bytes, o * stride), w.transform_point(p) - centre);
            expect_near(locker_vector_at(buffer.bytes, o * stride + 12), w.transform_direction(n));
            // Set 0 is copied; lightmap coordinates are mapped.
            EXPECT_EQ(std::memcmp(out + 24, in + 24, 8), 0);
            float uv[2], mapped[2];
            std::memcpy(uv, in + 32, 8);
            std::memcpy(mapped, out + 32, 8);
            const LockerTestLightmapSP& l = order[s]->lightmap;
            // For a's vertex 2 the source pair (2.1, 2.35) becomes 0.5 * 2.1 + 0.125 = 1.175 and
            // 0.25 * 2.35 + 0.5 = 1.0875.
            EXPECT_FLOAT_EQ(mapped[0], l.scale.x * uv[0] + l.offset.x);
            EXPECT_FLOAT_EQ(mapped[1], l.scale.y * uv[1] + l.offset.y);
            Vector3 tangent;
            std::memcpy(&tangent, in + 52, 12);
            expect_near(locker_vector_at(buffer.bytes, o * stride + 52), w.transform_direction(tangent));
            EXPECT_EQ(std::memcmp(out + 64, in + 64, 16), 0);
        }
    }

    // rock's set first (created first), then moss's: a's and b's first
    // triangle, then the second triangles and c's.
    const auto* index_buffer = device.index_buffer(merged.indices.get());
    tvx::render_device_upload_indices(merged.indices.get());
    index_buffer = device.index_buffer(merged.indices.get());
    ASSERT_NE(index_buffer, nullptr);
    // With bases 0, 4 and 8, the first triangle {0, 1, 2} gives 0 1 2 and 4 5 6, the second {0, 2,
    // 3} gives 0 2 3 and 4 6 7, and c's {2, 1, 0} gives 10 9 8. The winding of each source is
    // kept.
    const std::vector<std::uint16_t> expected = {0, 1, 2, 4, 5, 6, 0, 2, 3, 4, 6, 7, 10, 9, 8};
    EXPECT_EQ(index_buffer->indices, expected);
    ASSERT_EQ(merged.atoms.size(), 2u);
    EXPECT_EQ(merged.atom_materials[0], &rock);
    EXPECT_EQ(merged.atoms[0].first_index, 0u);
    EXPECT_EQ(merged.atoms[0].primitive_count, 2u);
    EXPECT_EQ(merged.atoms[0].first_vertex, 0u);
    // One past the highest index the atom uses: rock's triangles reach vertex 6, so 7, while
    // moss's reach vertex 10, so 11 below.
    EXPECT_EQ(merged.atoms[0].vertex_count, 7u);
    EXPECT_EQ(merged.atoms[1].first_index, 6u);
    EXPECT_EQ(merged.atoms[1].primitive_count, 3u);
    EXPECT_EQ(merged.atoms[1].first_vertex, 0u);
    EXPECT_EQ(merged.atoms[1].vertex_count, 11u);

    // Given back and asked again, the device gets the same bytes.
    const std::vector<std::uint8_t> first = buffer.bytes;
    // Releasing also empties the accessors, so the next upload has to open the source producers
    // again. The bytes were copied beforehand because buffer refers to what the device is about to
    // drop.
    device.release_geometry(merged.geometry.get());
    EXPECT_TRUE(merged.geometry->accessors.empty());
    EXPECT_EQ(merged_vertices(merged).bytes, first);

    locker.remove_lock(idstring("yard"));
    for (LockerTestModel* m : {&a, &b, &c})
        EXPECT_TRUE(m->model.visible);
}

// Without a bump texture on any set's representative the merged geometry
// drops the texture-space pair and set 1; without an opacity texture, set 4.
TEST_F(ModelLockerTest, ChannelsArePrunedByTheRepresentativesTextures)
{
    struct Case
    {
        bool bump, opacity;
        ChannelList expected;
    };
    // The channels that stay keep the order they have in the source. The case with both textures
    // is covered by the merge test, where rock has the two of them.
    const Case cases[] = {
        {false, false, {{3, 1}, {3, 2}, {2, 7}, {2, 10}}},
        {true, false, {{3, 1}, {3, 2}, {2, 7}, {2, 10}, {3, 20}, {3, 21}, {2, 8}}},
        {false, true, {{3, 1}, {3, 2}, {2, 7}, {2, 10}, {2, 11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.bump) * 2 + int(c.opacity));
        Material material;
        material.render_template = idstring("rock");
        if (c.bump)
            material.textures[Material::bump_normal_texture] = reinterpret_cast<tvx::Texture*>(&material);
        if (c.opacity)
            material.textures[Material::opacity_texture] = reinterpret_cast<tvx::Texture*>(&material);
        LockerTestMesh mesh(full_channels, 3, {0, 1, 2});
        LockerTestModel model(mesh, {{0, 1}}, {&material}, locker_place(0, 0, 0));
        LightmapModelLocker locker(culling);
        locker.create_lock(idstring("l"), {&model.model}, false, lock_lowest, lock_largest);
        ASSERT_EQ(locker.find(idstring("l"))->merged_models.size(), 1u);
        EXPECT_EQ(locker.find(idstring("l"))->merged_models[0]->geometry->channels, c.expected);
        locker.delete_all();
    }
}

// Batches hold at most 65535 vertices, filled first fit; larger models, skinned
// models and null entries are left out and stay visible.
TEST_F(ModelLockerTest, BatchesKeepEveryIndexWithinSixteenBits)
{
    // left_visible runs parallel to vertices; the null entry added to each list has no place in
    // it.
    struct Case
    {
        std::vector<std::uint32_t> vertices;
        std::size_t merged;
        std::vector<bool> left_visible;
    };
    // 40000 + 40000 is over 65535, so two batches are needed; 20000 + 30000 + 15000 = 65000 fits
    // in one. A model of 65535 vertices has 65534 as its highest index and fills a batch alone,
    // while 65536 is one too many and the model stays visible.
    const Case cases[] = {
        {{40000, 40000}, 2, {false, false}},
        {{20000, 30000, 15000}, 1, {false, false, false}},
        {{65535}, 1, {false}},
        {{65536}, 0, {true}},
        {{}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vertices.size());
        // Held by pointer because both types contain addresses of their own members, which would
        // be wrong after a vector moved its elements.
        std::vector<std::unique_ptr<LockerTestMesh>> meshes;
        std::vector<std::unique_ptr<LockerTestModel>> models;
        std::vector<Model*> list;
        for (std::uint32_t n : c.vertices) {
            meshes.push_back(std::make_unique<LockerTestMesh>(ChannelList{{3, 1}}, n,
                                                              std::vector<std::uint16_t>{0, 1, 2}));
            models.push_back(std::make_unique<LockerTestModel>(
                *meshes.back(), std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}},
                std::vector<Material*>{&rock}, locker_place(0, 0, 0)));
            list.push_back(&models.back()->model);
        }
        // Added to each case, so the last one passes a list with nothing but a null. A lock is
        // still registered then, which is why the result of find() can be used directly below.
        list.push_back(nullptr);
        LightmapModelLocker locker(culling);
        locker.create_lock(idstring("l"), list, false, lock_lowest, lock_largest);
        EXPECT_EQ(locker.find(idstring("l"))->merged_models.size(), c.merged);
        for (std::size_t i = 0; i < models.size(); ++i)
            EXPECT_EQ(models[i]->model.visible, c.left_visible[i]);
    }
}

// A device that gives no vertex data builds nothing: the models keep
// drawing by themselves.
TEST_F(ModelLockerTest, ADeviceWithoutAccessorsLocksNothing)
{
    tvx::EmptyRenderDevice null_device;
    // Must come before create_lock, which needs the current device to read the sources' vertices.
    system.device_holder().set_device(&null_device);
    LockerTestMesh mesh(full_channels, 3, {0, 1, 2});
    LockerTestModel model(mesh, {{0, 1}}, {&rock}, locker_place(0, 0, 0));
    LightmapModelLocker locker(culling);
    locker.create_lock(idstring("l"), {&model.model}, false, lock_lowest, lock_largest);
    EXPECT_TRUE(locker.find(idstring("l"))->merged_models.empty());
    EXPECT_TRUE(model.model.visible);
    // The holder gets the fixture's device back before null_device goes out of scope, so it is not
    // left with the address of a dead local.
    system.device_holder().set_device(&device);
}

// A second lock under a name in use replaces the first, whose models are
// shown again; unloading deletes locks without showing their models.
TEST_F(ModelLockerTest, ANameInUseUnlocksTheOldLockFirst)
{
    LockerTestMesh mesh(full_channels, 3, {0, 1, 2});
    LockerTestModel first(mesh, {{0, 1}}, {&rock}, locker_place(0, 0, 0));
    LockerTestModel second(mesh, {{0, 1}}, {&rock}, locker_place(5, 0, 0));
    LightmapModelLocker locker(culling);
    locker.create_lock(idstring("l"), {&first.model}, false, lock_lowest, lock_largest);
    locker.create_lock(idstring("l"), {&second.model}, false, lock_lowest, lock_largest);
    EXPECT_EQ(locker.lock_count(), 1u);
    EXPECT_TRUE(first.model.visible);
    EXPECT_FALSE(second.model.visible);
    // Unlike remove_lock, this leaves the sources hidden, as the next check shows. It suits
    // unloading, where the models are going away too.
    locker.delete_all();
    EXPECT_FALSE(second.model.visible);
}

// New locks draw; disabling a new lock changes nothing; enabling then
// disabling switches the group off and gives the device buffers back.
TEST_F(ModelLockerTest, EnableSwitchesTheGroupAndTheDeviceBuffers)
{
    LockerTestMesh mesh(full_channels, 3, {0, 1, 2});
    LockerTestModel model(mesh, {{0, 1}}, {&rock}, locker_place(0, 0, 0));
    LightmapModelLocker locker(culling);
    locker.create_lock(idstring("l"), {&model.model}, false, lock_lowest, lock_largest);
    // Both references point to what the locker holds under this name, so they are not used again
    // after remove_lock.
    LightmapModelLocker::Lock& lock = *locker.find(idstring("l"));
    MergedModel& merged = *lock.merged_models[0];
    EXPECT_FALSE(lock.has_range);
    EXPECT_TRUE(lock.group->enabled);
    // A fresh lock already draws, so this call neither moves it to disabled nor switches its group
    // off.
    locker.set_enabled(idstring("l"), false);
    EXPECT_EQ(lock.state(), LightmapModelLocker::Lock::State::fresh);
    EXPECT_TRUE(lock.group->enabled);
    locker.set_enabled(idstring("l"), true);
    EXPECT_EQ(lock.state(), LightmapModelLocker::Lock::State::enabled);
    // Enabling uploads both the vertices and the indices; nothing before this line asked the
    // device for them.
    EXPECT_NE(device.geometry_buffer(merged.geometry.get()), nullptr);
    EXPECT_NE(device.index_buffer(merged.indices.get()), nullptr);
    locker.set_enabled(idstring("l"), false);
    EXPECT_EQ(lock.state(), LightmapModelLocker::Lock::State::disabled);
    EXPECT_FALSE(lock.group->enabled);
    EXPECT_EQ(device.geometry_buffer(merged.geometry.get()), nullptr);
    locker.remove_lock(idstring("l"));
    EXPECT_TRUE(model.model.visible);
    // A name with no lock is ignored.
    locker.set_enabled(idstring("gone"), true);
}

// The view-depth range: drawn while the sphere reaches [near, far] (a sphere
// just touching a limit counts); depth-only locks draw with "depth_only".
TEST_F(ModelLockerTest, TheDepthRangeAndDepthOnlyDecideTheDraws)
{
    struct Case
    {
        float near, far, depth;
        bool depth_only;
        std::size_t draws;
    };
    // The sources span x in [-1, 1]: the merged sphere's radius is sqrt(3).
    const float r = std::sqrt(3.0f);
    // The sphere counts as reaching the range when depth + r >= near and depth - r <= far. With r
    // about 1.732, a depth of 8.268 touches 10 and draws, while 8.258 reaches 9.99 and does not;
    // on the far side 21.732 touches 20 and 21.742 stops at 20.01.
    const Case cases[] = {
        {lock_lowest, lock_largest, 5, false, 1},
        {10, 20, 15, false, 1},
        {10, 20, 10 - r, false, 1},
        {10, 20, 10 - r - 0.01f, false, 0},
        {10, 20, 20 + r, false, 1},
        {10, 20, 20 + r + 0.01f, false, 0},
        {10, 20, 15, true, 1},
    };
    tvx::Camera camera;
    tvx::RenderSettings global_settings;
    tvx::RenderSettings* settings = tvx::RenderSettings::global();
    // Proves that the settings built above became the global ones, so the camera set next is the
    // one found through RenderSettings::global().
    ASSERT_EQ(settings, &global_settings);
    settings->camera = &camera;
    device.set_render_settings(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        LockerTestMesh mesh(ChannelList{{3, 1}}, 3, {0, 1, 2});
        LockerTestModel model(mesh, {{0, 1}}, {&rock}, locker_place(0, 0, 0));
        LightmapModelLocker locker(culling);
        locker.create_lock(idstring("l"), {&model.model}, c.depth_only, c.near, c.far);
        MergedModel& merged = *locker.find(idstring("l"))->merged_models[0];
        // The camera looks down z from the origin: view depth is z.
        camera.view = Matrix4();
        // The model stands at the world origin, so the view matrix's z translation alone is the
        // depth of the sphere's centre.
        camera.view.set_translation({0, 0, c.depth});
        device.begin_scene();
        merged.render(device);
        device.end_scene();
        const auto& draws = device.last_frame_draws(1);
        ASSERT_EQ(draws.size(), c.draws);
        if (c.draws != 0) {
            EXPECT_EQ(draws[0].render_template,
                      system.find_template(idstring(c.depth_only ? "depth_only" : "rock")));
        }
    }
    // Clears the pointer to the local camera once the last frame has been drawn.
    settings->camera = nullptr;
}

// A scene made after the locker is installed locks through its script
// member: nil entries are left out, -1 limits mean no range, and unlocking
// shows the models again.
TEST_F(ModelLockerTest, ScenesLockThroughTheInstalledLocker)
{
    // Must run before the SceneManager is built, since the scene already has its locker when its
    // constructor returns.
    tvx::lightmaps::install_model_locker();
    LockerTestMesh mesh(full_channels, 3, {0, 1, 2});
    LockerTestModel model(mesh, {{0, 1}}, {&rock}, locker_place(0, 0, 0));
    {
        // The block ends the scene, and the locker it owns, while the model and the mesh are still
        // alive and before the factory is cleared.
        tvx::SceneManager scene{""};
        auto* locker = dynamic_cast<LightmapModelLocker*>(scene.model_locker.get());
        ASSERT_NE(locker, nullptr);
        tvx::script::ScriptVector models(
            {tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&model.model)),
             tvx::script::ScriptValue()},
            false);
        scene.lock_models(idstring("yard"), tvx::script::ScriptValue(&models), false, -1.0f, -1.0f);
        LightmapModelLocker::Lock* lock = locker->find(idstring("yard"));
        ASSERT_NE(lock, nullptr);
        EXPECT_FALSE(lock->has_range);
        ASSERT_EQ(lock->merged_models.size(), 1u);
        EXPECT_EQ(lock->group->manager, scene.culling_manager.get());
        EXPECT_FALSE(model.model.visible);
        scene.unlock_models(idstring("yard"));
        EXPECT_TRUE(model.model.visible);
        EXPECT_EQ(locker->lock_count(), 0u);
    }
    // The factory is shared by the whole program; clearing it keeps scenes built by later tests
    // from getting this locker.
    tvx::set_model_locker_factory(nullptr);
}

// Triangles past a source's index list, or naming vertices past its vertex
// count, are left out of the merged indices.
TEST_F(ModelLockerTest, IndicesOutsideTheSourceAreLeftOut)
{
    LockerTestMesh mesh(ChannelList{{3, 1}}, 3, {0, 1, 2, 0, 1, 7});
    LockerTestMesh good(ChannelList{{3, 1}}, 3, {2, 1, 0});
    // Asks for three triangles, nine indices, from a list of six. The first is good, the second
    // names vertex 7 of a 3-vertex mesh, and the third starts at index 6, past the end.
    LockerTestModel damaged(mesh, {{0, 3}}, {&rock}, locker_place(0, 0, 0));
    LockerTestModel intact(good, {{0, 1}}, {&rock}, locker_place(3, 0, 0));
    LightmapModelLocker locker(culling);
    locker.create_lock(idstring("l"), {&damaged.model, &intact.model}, false, lock_lowest, lock_largest);
    MergedModel& merged = *locker.find(idstring("l"))->merged_models[0];
    // The damaged source still takes up its three vertices, so the intact one has base 3 and its
    // {2, 1, 0} becomes 5 4 3. Dropping a triangle closes the gap in the indices without moving
    // any vertex base.
    EXPECT_EQ(merged.topology->indices, (std::vector<std::uint16_t>{0, 1, 2, 5, 4, 3}));
    ASSERT_EQ(merged.atoms.size(), 1u);
    EXPECT_EQ(merged.atoms[0].primitive_count, 2u);
    EXPECT_EQ(merged.atoms[0].vertex_count, 6u);
}

// The scene may delete a locked source while its lock lives (a script
// deleting the object). The merged vertices written after that give the
// gone source's vertices as zeros, so its triangles draw nothing, and the
// other sources' as usual; unlocking shows only the sources still there.
TEST_F(ModelLockerTest, SourcesTheSceneDeletedAreLeftAlone)
{
    LockerTestMesh first_mesh(ChannelList{{3, 1}, {2, 10}}, 3, {0, 1, 2});
    LockerTestMesh second_mesh(ChannelList{{3, 1}, {2, 10}}, 3, {2, 1, 0});
    auto gone = std::make_unique<LockerTestModel>(
        first_mesh, std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}},
        std::vector<Material*>{&rock}, locker_place(0, 0, 0));
    LockerTestModel kept(second_mesh, {{0, 1}}, {&rock}, locker_place(4, 0, 0));
    LightmapModelLocker locker(culling);
    locker.create_lock(idstring("l"), {&gone->model, &kept.model}, false, lock_lowest, lock_largest);
    MergedModel& merged = *locker.find(idstring("l"))->merged_models[0];
    const Vector3 centre = merged.world.translation();
    // Destroys the model and its lightmap variables but not first_mesh. No upload has happened
    // yet, so the merged vertices are first written with this source already gone.
    gone.reset();

    locker.set_enabled(idstring("l"), true);
    const auto* buffer = device.geometry_buffer(merged.geometry.get());
    ASSERT_NE(buffer, nullptr);
    // The gone source keeps its three places; removing them would shift the vertices that the kept
    // source's indices name.
    ASSERT_EQ(buffer->vertex_count, 6u);
    // Both channels survive the merge, so this stride of 20 bytes also fits the source mesh's own
    // bytes read below.
    const std::size_t stride = tvx::vertex_size(buffer->channels);
    for (std::uint32_t v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(std::all_of(buffer->bytes.begin() + v * stride, buffer->bytes.begin() + (v + 1) * stride,
                                [](std::uint8_t b) { return b == 0; }));
        Vector3 p;
        std::memcpy(&p, second_mesh.producer.bytes.data() + v * stride, 12);
        // The kept source's vertices begin at 3, after the three zeroed ones, and position is the
        // first channel, so no offset within the vertex is needed.
        expect_near(locker_vector_at(buffer->bytes, (3 + v) * stride),
                    kept.model.world.transform_point(p) - centre);
    }

    locker.set_enabled(idstring("l"), false);
    // The lock was made with two sources and one no longer exists, so unlocking must skip it and
    // show the other.
    locker.remove_lock(idstring("l"));
    EXPECT_TRUE(kept.model.visible);
}
