#include "platform/d3d9/shader_translation.h"
#include "render/edges.h"
#include "render/light_selection.h"
#include "render/model.h"
#include "render/recording_render_device.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/shader_shadow_method.h"
#include "render/shadow_caster.h"
#include "render/silhouette_shadow_method.h"
#include "render/support/closed_meshes.h"
#include "render/triangle_normals.h"
#include "scene/bones.h"
#include "scene/camera.h"
#include "scene/clone_manager.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/support/test_objects.h"

#include <gtest/gtest.h>
#include <mojoshader/mojoshader.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

using render_test::edges_of;
using tvx::Edges;
using tvx::RecordingRenderDevice;
using tvx::ShadowCaster;
using tvx::Vector3;
using tvx::script::idstring;

namespace {

const char* const shadow_templates = R"(<tarvex_render_system><render_templates>
<template name="silhouette_shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="cap_shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="skinned_shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
</render_templates></tarvex_render_system>)";

Vector3 position_at(const std::vector<std::uint8_t>& bytes, std::size_t stride, std::size_t offset,
                    std::size_t v)
{
    Vector3 out;
    std::memcpy(&out, bytes.data() + v * stride + offset, 12);
    return out;
}

// A caster over a model built in code, lit by one light through the
// caster's light selection, drawn by the recording device.
class ShadowTest : public ::testing::Test
{
  protected:
    ShadowTest() { system.database().load_text(shadow_templates, "shadow_templates.xml", false); }

    void make_caster(const tvx::ModelDescription& description)
    {
        built = tvx::build_model(description);
        // The shadow code reads the vertices after the model was uploaded.
        built.geometry->drop_cpu_copy = 0;
        built.topology->drop_cpu_copy = 0;
        model = built.model;
        normals.geometry_producer = model->atoms[0].geometry[0];
        normals.index_producer = model->atoms[0].index_producer;
        edges.edges = edges_of(description.indices);
        caster.model = model;
        caster.edges = &edges;
        caster.triangle_normals = &normals;
        caster.geometry = model->atoms[0].geometry[0];
        caster.indices = model->atoms[0].index_producer;
        light.world.set_translation({0, 0, 5});
        selection.lights[0] = &light;
        selection.light_count = 1;
        caster.render_word = reinterpret_cast<std::uintptr_t>(&selection);
    }

    const std::vector<RecordingRenderDevice::RecordedDraw>& frame()
    {
        device.begin_scene();
        caster.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::shadow_volume);
    }

    tvx::RenderSystem system;
    RecordingRenderDevice device;
    tvx::BuiltModel built;
    tvx::Model* model = nullptr;
    tvx::TriangleNormals normals;
    Edges edges;
    tvx::Light light;
    tvx::LightSelection selection;
    ShadowCaster caster;
};

std::set<std::pair<int, int>> vertex_pairs(const std::vector<Edges::Edge>& edges)
{
    std::set<std::pair<int, int>> out;
    for (const Edges::Edge& e : edges)
        out.insert(std::minmax<int>(e.vertex0, e.vertex1));
    return out;
}

} // namespace

TEST(EdgesTest, SaveWritesTheStoredFieldsAndLoadKeepsTheirOrder)
{
    Edges empty;
    tvx::Archive out = scene_test::write_archive();
    tvx::ReferenceMap references("written");
    empty.save(out, references);
    EXPECT_EQ(scene_test::bytes_of(out), (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));

    Edges edges;
    edges.name = idstring("ring");
    // Deliberately out of any sorted order: the stored order is kept.
    edges.edges = {{7, 2, 9, 1, 1}, {1, 5, 3, 4, 0}, {7, 1, 9, 0, 1}};
    tvx::Archive written = scene_test::write_archive();
    edges.save(written, references);
    const std::vector<std::uint8_t> bytes = scene_test::bytes_of(written);
    ASSERT_EQ(bytes.size(), 5u + 4 + 3 * 12);
    Edges loaded;
    tvx::Archive in = scene_test::read_archive(bytes, "edges");
    tvx::ReferenceMap read_map("edges");
    loaded.load(in, read_map);
    loaded.after_load();
    EXPECT_EQ(loaded.name, idstring("ring"));
    ASSERT_EQ(loaded.edges.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        Edges::Edge expected = edges.edges[i];
        expected.orientation = 0;
        EXPECT_EQ(loaded.edges[i], expected);
    }

    // A count that the record cannot hold is refused before allocating.
    std::vector<std::uint8_t> truncated = {0, 0xff, 0xff, 0xff, 0x0f, 1, 2, 3};
    Edges bad;
    tvx::Archive bad_in = scene_test::read_archive(truncated, "bad_edges");
    EXPECT_THROW(bad.load(bad_in, read_map), std::exception);
    EXPECT_TRUE(bad.edges.empty());
}

TEST_F(ShadowTest, SilhouetteOfACubeLitFromTheFrontOfOneFace)
{
    make_caster(render_test::cube());
    ASSERT_EQ(edges.edges.size(), 18u);
    struct Case
    {
        const char* what;
        Vector3 light;
        std::size_t silhouette;
        std::size_t cap;
    };
    const Case cases[] = {
        {"in front of +z", {0, 0, 5}, 4, 30},
        {"inside the cube", {0.1f, 0.2f, 0.3f}, 0, 36},
        // In the plane of the +x face: that face still counts as facing.
        {"in the +x plane", {1, 0, 5}, 6, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Edges silhouette;
        std::vector<std::uint16_t> cap = {99};
        Vector3 apex{7, 7, 7};
        tvx::SilhouetteInput input{&edges, caster.geometry, caster.indices, &normals};
        Edges::find_silhouette(input, silhouette, &apex, cap, c.light);
        EXPECT_EQ(silhouette.edges.size(), c.silhouette);
        EXPECT_EQ(cap.size(), c.cap);
        if (c.silhouette == 0) {
            EXPECT_EQ(apex, (Vector3{7, 7, 7}));
        }
    }

    // The front case in detail: the four outer edges of the +z face (not
    // its diagonal), orientation 1 exactly where face0 is lit, the cap the
    // other ten triangles in source order.
    Edges silhouette;
    std::vector<std::uint16_t> cap;
    tvx::SilhouetteInput input{&edges, caster.geometry, caster.indices, &normals};
    Edges::find_silhouette(input, silhouette, nullptr, cap, {0, 0, 5});
    EXPECT_EQ(vertex_pairs(silhouette.edges),
              (std::set<std::pair<int, int>>{{4, 5}, {5, 7}, {6, 7}, {4, 6}}));
    for (const Edges::Edge& e : silhouette.edges)
        EXPECT_EQ(e.orientation, e.face0 < 2 ? 1u : 0u);
    const std::vector<std::uint16_t> indices = render_test::cube().indices;
    EXPECT_EQ(cap, std::vector<std::uint16_t>(indices.begin() + 6, indices.end()));

    // Edges naming triangles or vertices past the mesh are skipped.
    Edges broken = edges;
    broken.edges.push_back({0, 40, 4, 5, 0});
    broken.edges.push_back({0, 2, 4, 900, 0});
    Edges again;
    tvx::SilhouetteInput broken_input{&broken, caster.geometry, caster.indices, &normals};
    Edges::find_silhouette(broken_input, again, nullptr, cap, {0, 0, 5});
    EXPECT_EQ(again.edges.size(), 4u);
}

TEST_F(ShadowTest, SilhouetteMethodDrawsTheSidesAndTheCapOfTheCube)
{
    make_caster(render_test::cube());
    const std::int32_t kind = ShadowCaster::silhouette_kind;
    ASSERT_TRUE(caster.set_shadow_method(kind));
    const auto& draws = frame();
    ASSERT_EQ(draws.size(), 2u);
    const auto& sides = draws[0];
    EXPECT_FALSE(sides.indexed);
    EXPECT_EQ(sides.primitive_count, 12u);
    EXPECT_EQ(sides.render_template, system.find_template(idstring("silhouette_shadow_volume")));
    const auto* buffer = device.geometry_buffer(sides.geometry.at(0));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->channels, (tvx::ChannelList{{4, 1}}));
    ASSERT_EQ(buffer->bytes.size(), 36u * 16);

    // Every edge gives its quad to infinity and its triangle to the apex,
    // with A and B exchanged when face0 faces the light; the apex is the
    // mean of the vertex0 ends.
    auto* method = static_cast<tvx::SilhouetteFindingShadowMethod*>(caster.method);
    const auto& silhouette = method->records.at(0)->shadow_geometry.silhouette.edges;
    ASSERT_EQ(silhouette.size(), 4u);
    const std::vector<Vector3> positions = render_test::cube().positions;
    Vector3 apex;
    for (const Edges::Edge& e : silhouette)
        apex += positions[e.vertex0];
    apex = apex * 0.25f;
    const float* v = reinterpret_cast<const float*>(buffer->bytes.data());
    for (const Edges::Edge& e : silhouette) {
        Vector3 a = positions[e.vertex0], b = positions[e.vertex1];
        if (e.orientation != 0)
            std::swap(a, b);
        const std::pair<Vector3, float> expected[9] = {{a, 0}, {b, 1}, {b, 0},    {a, 0}, {a, 1},
                                                       {b, 1}, {a, 1}, {apex, 1}, {b, 1}};
        for (const auto& [p, w] : expected) {
            EXPECT_EQ((Vector3{v[0], v[1], v[2]}), p);
            EXPECT_EQ(v[3], w);
            v += 4;
        }
    }
    const auto& cap = draws[1];
    EXPECT_TRUE(cap.indexed);
    EXPECT_EQ(cap.render_template, system.find_template(idstring("cap_shadow_volume")));
    EXPECT_EQ(cap.primitive_count, 10u);
    EXPECT_EQ(cap.first_index, 0u);
    EXPECT_EQ(cap.first_vertex, 0u);
    EXPECT_EQ(cap.vertex_count, 8u);
    EXPECT_EQ(cap.geometry, model->atoms[0].geometry);
    const auto* cap_indices = device.index_buffer(cap.index_producer);
    ASSERT_NE(cap_indices, nullptr);
    const std::vector<std::uint16_t> indices = render_test::cube().indices;
    EXPECT_EQ(cap_indices->indices, std::vector<std::uint16_t>(indices.begin() + 6, indices.end()));
}

// Whichever triangle of a silhouette edge is lit, every side triangle of
// the volume is wound like the mesh's own faces: its normal points out of
// the volume.
TEST_F(ShadowTest, SilhouetteSidesFaceOutOfTheVolume)
{
    make_caster(render_test::cube());
    const std::int32_t kind = ShadowCaster::silhouette_kind;
    caster.set_shadow_method(kind);
    auto* method = static_cast<tvx::SilhouetteFindingShadowMethod*>(caster.method);
    const tvx::GeometryProducer* sides = &method->records.at(0)->shadow_geometry;
    std::set<std::uint32_t> orientations;
    for (const Vector3 l : {Vector3{0, 0, 5}, Vector3{5, 0, 0}, Vector3{0, -5, 0}, Vector3{3, 4, 5}}) {
        SCOPED_TRACE(l.x + 10 * l.y + 100 * l.z);
        light.world.set_translation(l);
        frame();
        const auto& edges_found = method->records[0]->shadow_geometry.silhouette.edges;
        for (const Edges::Edge& e : edges_found)
            orientations.insert(e.orientation);
        const auto& bytes = device.geometry_buffer(sides)->bytes;
        ASSERT_EQ(bytes.size(), edges_found.size() * 9 * 16);
        const float* v = reinterpret_cast<const float*>(bytes.data());
        const Vector3 axis = (Vector3{} - l).normalized();
        for (std::size_t t = 0; t < edges_found.size() * 2; ++t) {
            // The two side triangles, w = 0 points pushed far from the light.
            Vector3 p[3];
            for (int k = 0; k < 3; ++k) {
                const float* q = v + 4 * (9 * (t / 2) + 3 * (t % 2) + k);
                p[k] = {q[0], q[1], q[2]};
                if (q[3] == 0.0f)
                    p[k] = p[k] + (p[k] - l) * 10.0f;
            }
            const Vector3 n = (p[1] - p[0]).cross(p[2] - p[0]);
            const Vector3 mid = (p[0] + p[1] + p[2]) / 3.0f - l;
            const Vector3 radial = mid - axis * mid.dot(axis);
            EXPECT_GT(n.dot(radial), 0.0f);
        }
    }
    EXPECT_EQ(orientations.size(), 2u);
}

TEST_F(ShadowTest, SilhouetteIsRebuiltOnlyWhenTheLightMovesRelativeToTheModel)
{
    make_caster(render_test::cube());
    const std::int32_t kind = ShadowCaster::silhouette_kind;
    caster.set_shadow_method(kind);
    auto* method = static_cast<tvx::SilhouetteFindingShadowMethod*>(caster.method);
    const tvx::GeometryProducer* sides = &method->records.at(0)->shadow_geometry;
    auto produced = [&] { return device.geometry_buffer(sides)->produce_count; };
    frame();
    ASSERT_NE(device.geometry_buffer(sides), nullptr);
    const std::uint32_t first = produced();
    // Model and light move together: the same volume is only drawn again.
    model->world.set_translation({10, 0, 0});
    light.world.set_translation({10, 0, 5});
    EXPECT_EQ(frame().size(), 2u);
    EXPECT_EQ(produced(), first);
    // The light moves: rebuilt.
    light.world.set_translation({10, 3, 5});
    frame();
    EXPECT_EQ(produced(), first + 1);
    // A new version of the source geometry: rebuilt although nothing moved.
    ++caster.geometry->version;
    frame();
    EXPECT_EQ(produced(), first + 2);
    // From inside the cube nothing is drawn, the cap included.
    light.world.set_translation({10, 0, 0});
    EXPECT_TRUE(frame().empty());
    // Without a light, or while hidden, nothing either.
    light.world.set_translation({10, 0, 5});
    caster.visible = false;
    EXPECT_TRUE(frame().empty());
    caster.visible = true;
    selection.light_count = 0;
    EXPECT_TRUE(frame().empty());
}

TEST_F(ShadowTest, ShadowVolumeVisibility)
{
    make_caster(render_test::cube());
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    tvx::Camera camera;
    camera.near_range = 1;
    camera.far_range = 100;
    camera.aspect = 1;
    camera.local.set_translation({0, 0, 20});
    camera.update();
    settings.camera = &camera;
    struct Case
    {
        const char* what;
        Vector3 model;
        Vector3 light;
        float light_range;
        bool visible;
    };
    const Case cases[] = {
        {"model in view", {0, 0, 0}, {0, 0, 5}, 100, true},
        {"light exactly at reach", {0, 0, 0}, {0, 0, 10 + std::sqrt(3.0f)}, 10, true},
        {"light out of reach", {0, 0, 0}, {0, 0, 12 + std::sqrt(3.0f)}, 10, false},
        {"model aside, light in view", {60, 0, 0}, {0, 0, 0}, 100, false},
        {"model aside, shadow thrown away from view", {60, 0, 0}, {30, 0, 0}, 100, false},
        {"model aside, shadow thrown into view", {30, 0, 0}, {60, 0, 0}, 100, true},
        {"light inside the model's sphere", {60, 0, 0}, {60.5f, 0, 0}, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model->world.set_translation(c.model);
        light.world.set_translation(c.light);
        light.far_range = c.light_range;
        EXPECT_EQ(ShadowCaster::shadow_volume_visible(*model, light, &settings), c.visible);
    }
    // The global light wins over the selection.
    tvx::Light global;
    settings.global_light = &global;
    EXPECT_EQ(ShadowCaster::shadow_light(caster, &settings), &global);
    settings.global_light = nullptr;
    EXPECT_EQ(ShadowCaster::shadow_light(caster, &settings), &light);

    // The model outside the view while its shadow falls into it: the sides
    // are drawn, the cap is not.
    const std::int32_t kind = ShadowCaster::silhouette_kind;
    caster.set_shadow_method(kind);
    model->world.set_translation({30, 0, 0});
    light.world.set_translation({60, 0, 0});
    light.far_range = 100;
    const auto& draws = frame();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_FALSE(draws[0].indexed);
}

TEST_F(ShadowTest, ReplacingAndCopyingMethodsKeepsOneOwnerEach)
{
    make_caster(render_test::cube());
    const std::int32_t shader = ShadowCaster::shader_kind, silhouette = ShadowCaster::silhouette_kind,
                       unknown = 7;
    // An unknown kind on a caster without method installs nothing.
    EXPECT_FALSE(caster.set_shadow_method(unknown));
    EXPECT_EQ(caster.method, nullptr);
    EXPECT_TRUE(frame().empty());
    ASSERT_TRUE(caster.set_shadow_method(shader));
    ASSERT_TRUE(caster.set_shadow_method(silhouette));
    EXPECT_EQ(caster.method->kind(), silhouette);
    EXPECT_TRUE(caster.set_shadow_method(unknown));
    EXPECT_EQ(caster.method->kind(), silhouette);
    EXPECT_TRUE(caster.owns_method);

    // A copy never draws its source's volume: the silhouette method, which
    // is not copied, is replaced by one of the copy's own.
    for (const std::int32_t kind : {silhouette, shader}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(caster.set_shadow_method(kind));
        tvx::CloneManager clones;
        const std::uint32_t batch = clones.clone({&caster});
        std::vector<tvx::Clonable*> copies;
        clones.batch_objects_of_type(copies, batch, tvx::type_ids::shadow_caster);
        ASSERT_EQ(copies.size(), 1u);
        auto* copy = static_cast<ShadowCaster*>(copies[0]);
        ASSERT_NE(copy->method, nullptr);
        EXPECT_NE(copy->method, caster.method);
        EXPECT_EQ(copy->method->caster, copy);
        EXPECT_EQ(caster.method->caster, &caster);
        EXPECT_EQ(copy->edges, caster.edges);
        copy->render_word = caster.render_word;
        device.begin_scene();
        copy->render(device);
        device.end_scene();
        const auto& draws = device.last_frame_draws(tvx::render_layer::shadow_volume);
        ASSERT_FALSE(draws.empty());
        for (const auto& draw : draws) {
            const tvx::ShaderParameterSource* source = draw.parameters;
            if (kind == silhouette)
                EXPECT_EQ(
                    static_cast<const tvx::SilhouetteFindingShadowMethod::ShaderParameters*>(source)->caster,
                    copy);
            else
                EXPECT_EQ(static_cast<const tvx::ShaderShadowMethod::ShaderParameters*>(source)->caster,
                          copy);
        }
    }
}

// A copy of a drawable node starts without a render word: the source's word
// is the light record its culling group owns and frees when it lets the
// source go, and a copy still holding it would light and shadow itself
// from freed lights. The copy counts the source's current world transform
// as announced.
TEST_F(ShadowTest, CopiesStartWithoutTheSourcesLightRecord)
{
    make_caster(render_test::cube());
    for (tvx::RenderableObject3D* node : std::vector<tvx::RenderableObject3D*>{&caster, model}) {
        SCOPED_TRACE(node->type_id());
        auto record = std::make_unique<tvx::LightSelection>();
        record->lights[0] = &light;
        record->light_count = 1;
        node->set_render_word(reinterpret_cast<std::uintptr_t>(record.get()));
        node->local.set_translation({1, 2, 3});
        node->dirty = true;
        node->Object3D::update();
        ASSERT_NE(node->world_version, node->published_version);

        tvx::CloneManager clones;
        const std::uint32_t batch = clones.clone({node});
        std::vector<tvx::Clonable*> copies;
        clones.batch_objects_of_type(copies, batch, node->type_id());
        ASSERT_EQ(copies.size(), 1u);
        auto* copy = static_cast<tvx::RenderableObject3D*>(copies[0]);
        // The group lets the source go.
        record.reset();
        node->set_render_word(0);
        EXPECT_EQ(copy->render_word, 0u);
        EXPECT_EQ(copy->published_version, node->world_version);
        if (node == &caster) {
            EXPECT_EQ(ShadowCaster::shadow_light(*static_cast<ShadowCaster*>(copy), nullptr), nullptr);
        }
    }
}

TEST_F(ShadowTest, ShaderMethodJoinsTheFacesOfAFlatCubeWithQuads)
{
    make_caster(render_test::cube());
    // Edges the mesh cannot hold, and one whose second triangle has no
    // corner at its ends, add nothing.
    edges.edges.push_back({0, 77, 4, 5, 0});
    edges.edges.push_back({0, 3, 4, 5, 0});
    const std::int32_t kind = ShadowCaster::shader_kind;
    ASSERT_TRUE(caster.set_shadow_method(kind));
    const auto& draws = frame();
    ASSERT_EQ(draws.size(), 1u);
    const auto& draw = draws[0];
    EXPECT_EQ(draw.render_template, system.find_template(idstring("shadow_volume")));
    EXPECT_EQ(draw.primitive_count, 36u);
    EXPECT_EQ(draw.first_index, 0u);
    const auto* vertices = device.geometry_buffer(draw.geometry.at(0));
    const auto* indices = device.index_buffer(draw.index_producer);
    ASSERT_NE(vertices, nullptr);
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(vertices->channels, (tvx::ChannelList{{3, 1}, {8, 2}}));
    ASSERT_EQ(vertices->bytes.size(), 36u * 24);
    ASSERT_EQ(indices->indices.size(), 108u);

    // Twelve triangles of their own corners and twelve degenerate quads,
    // each joining two copies of one edge between faces of different
    // normals.
    const std::vector<std::uint16_t> source = render_test::cube().indices;
    const std::vector<Vector3> positions = render_test::cube().positions;
    auto position = [&](std::uint16_t i) { return position_at(vertices->bytes, 24, 0, i); };
    auto normal = [&](std::uint16_t i) { return position_at(vertices->bytes, 24, 12, i); };
    for (std::uint16_t i = 0; i < 36; ++i) {
        EXPECT_EQ(position(i), positions[source[i]]);
        EXPECT_FLOAT_EQ(normal(i).length(), 1.0f);
    }
    std::size_t triangles = 0, quads = 0;
    const std::vector<std::uint16_t>& list = indices->indices;
    for (std::size_t at = 0; at < list.size();) {
        if (list[at] % 3 == 0 && list[at + 1] == list[at] + 1 && list[at + 2] == list[at] + 2) {
            ++triangles;
            at += 3;
            continue;
        }
        ASSERT_LE(at + 6, list.size());
        const std::uint16_t a0 = list[at], a1 = list[at + 1], b0 = list[at + 2], b1 = list[at + 5];
        EXPECT_EQ(list[at + 3], b0);
        EXPECT_EQ(list[at + 4], a1);
        EXPECT_EQ(position(a0), position(a1));
        EXPECT_EQ(position(b0), position(b1));
        EXPECT_NE(position(a0), position(b0));
        EXPECT_NE(normal(a0), normal(a1));
        ++quads;
        at += 6;
    }
    EXPECT_EQ(triangles, 12u);
    EXPECT_EQ(quads, 12u);

    // The caster's edge list, shared by its copies, outlives the upload: a
    // second set-up builds the same volume.
    EXPECT_EQ(edges.edges.size(), 20u);
    ASSERT_TRUE(caster.set_shadow_method(kind));
    EXPECT_EQ(frame().at(0).primitive_count, 36u);
}

TEST_F(ShadowTest, SkinnedTwoBoneBarGivesOneBatchWithFaceBones)
{
    make_caster(render_test::bar(2, 2, true));
    ASSERT_EQ(edges.edges.size(), 30u);
    const std::int32_t kind = ShadowCaster::shader_kind;
    ASSERT_TRUE(caster.set_shadow_method(kind));
    auto* method = static_cast<tvx::ShaderShadowMethod*>(caster.method);
    EXPECT_EQ(method->batch_edge_ends, std::vector<std::uint32_t>{30});
    ASSERT_EQ(method->palettes.size(), 1u);
    ASSERT_EQ(method->palettes[0].size(), 2u);
    auto* skinned = static_cast<tvx::ShaderShadowMethod::SkinnedEdgeGP*>(method->edge_geometry.get());
    // The corner records go once the vertices are uploaded.
    const std::vector<std::vector<tvx::ShaderShadowMethod::SkinnedEdgeGP::Corner>> corners =
        skinned->batch_corners;
    ASSERT_EQ(corners.size(), 1u);
    const std::vector<Vector3> face_normals = normals.normals();

    // The atom draws all 20 triangles and a quad for each of the 30 edges.
    const auto& draws = frame();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].render_template, system.find_template(idstring("skinned_shadow_volume")));
    EXPECT_EQ(draws[0].primitive_count, (20u * 3 + 30 * 6) / 3);
    const auto* vertices = device.geometry_buffer(draws[0].geometry.at(0));
    ASSERT_NE(vertices, nullptr);
    EXPECT_EQ(vertices->channels, (tvx::ChannelList{{3, 1}, {8, 2}, {7, 15}, {2, 17}, {7, 16}, {2, 18}}));
    ASSERT_EQ(vertices->bytes.size(), 56u * corners[0].size());
    EXPECT_TRUE(skinned->batch_corners.empty());
    // The triangle normals' list went with them: asked again, it is
    // computed from the vertices as they are now.
    float* first_vertex = reinterpret_cast<float*>(built.geometry->block(0));
    first_vertex[0] += 0.5f;
    first_vertex[1] += 0.25f;
    EXPECT_NE(normals.normals(), face_normals);

    // Face bones: a triangle of ring 0 alone has bone 0 twice, evenly; a
    // side triangle with two corners on ring 0 and one on the shared ring
    // sums bone 0 to 2.5 and bone 1 to 0.5.
    const std::vector<std::uint16_t> source = render_test::bar(2, 2, true).indices;
    auto ring = [](std::uint16_t v) { return v / 4; };
    std::size_t checked = 0;
    for (const auto& corner : corners[0]) {
        const std::uint32_t t = corner.triangle;
        int on_ring[3] = {};
        for (int c = 0; c < 3; ++c)
            ++on_ring[ring(source[3 * t + c])];
        const std::uint8_t slot0 = skinned->batch_bones[0][corner.face_bones[0]];
        if (on_ring[0] == 3) {
            EXPECT_EQ(corner.face_bones[0], corner.face_bones[1]);
            EXPECT_EQ(slot0, 0);
            EXPECT_EQ(corner.face_weights[0], 0.5f);
            ++checked;
        } else if (on_ring[0] == 2 && on_ring[1] == 1) {
            EXPECT_EQ(slot0, 0);
            EXPECT_EQ(skinned->batch_bones[0][corner.face_bones[1]], 1);
            EXPECT_FLOAT_EQ(corner.face_weights[0], 2.5f / 3.0f);
            EXPECT_FLOAT_EQ(corner.face_weights[1], 0.5f / 3.0f);
            ++checked;
        }
        // The vertex's own influences keep their bones and weights.
        const std::uint8_t bone0 = skinned->batch_bones[0][corner.bones[0]];
        EXPECT_EQ(bone0, ring(std::uint16_t(corner.vertex)) == 2 ? 1 : 0);
    }
    EXPECT_GT(checked, 0u);
    // The palette points at the bones' own skin matrices.
    EXPECT_EQ(method->palettes[0][1], model->bones->skin_matrix(1));
}

// Bars of one bone per ring: the edges are packed into batches of at most
// 29 bones, every triangle is drawn once, and each batch's indices use only
// that batch's vertices.
TEST_F(ShadowTest, SkinnedBatchesHoldAtMost29Bones)
{
    for (const std::uint16_t segments : {std::uint16_t(3), std::uint16_t(40), std::uint16_t(90)}) {
        SCOPED_TRACE(segments);
        make_caster(render_test::bar(segments, segments + 1u));
        const std::int32_t kind = ShadowCaster::shader_kind;
        ASSERT_TRUE(caster.set_shadow_method(kind));
        auto* method = static_cast<tvx::ShaderShadowMethod*>(caster.method);
        auto* skinned = static_cast<tvx::ShaderShadowMethod::SkinnedEdgeGP*>(method->edge_geometry.get());
        const std::size_t batches = method->batch_edge_ends.size();
        EXPECT_EQ(batches, segments < 28 ? 1u : std::size_t(segments / 27 + 1));
        EXPECT_EQ(method->batch_edge_ends.back(), edges.edges.size());
        ASSERT_EQ(method->atoms.size(), batches);
        const auto* index_list = static_cast<tvx::ShaderShadowMethod::EdgeIP*>(method->edge_indices.get());
        std::uint32_t first_vertex = 0, next_index = 0;
        for (std::size_t b = 0; b < batches; ++b) {
            EXPECT_LE(skinned->batch_bones[b].size(), 29u);
            const tvx::RenderAtom& atom = *method->atoms[b];
            EXPECT_EQ(atom.first_index, next_index);
            const std::uint32_t end_vertex = first_vertex + std::uint32_t(skinned->batch_corners[b].size());
            for (std::uint32_t i = atom.first_index; i < atom.first_index + 3 * atom.primitive_count; ++i) {
                ASSERT_GE(index_list->indices[i], first_vertex);
                ASSERT_LT(index_list->indices[i], end_vertex);
            }
            next_index = atom.first_index + 3 * atom.primitive_count;
            first_vertex = end_vertex;
        }
        const std::uint32_t triangles = std::uint32_t(render_test::bar(segments, 0).indices.size() / 3);
        EXPECT_EQ(next_index, 3 * triangles + 6 * std::uint32_t(edges.edges.size()));
        EXPECT_EQ(index_list->indices.size(), next_index);
        caster.set_shadow_method(ShadowCaster::silhouette_kind);
    }
}

// The render-method database moves its template records when it is
// rebuilt: the methods take the templates again.
TEST_F(ShadowTest, MethodsFollowARebuiltRenderMethodDatabase)
{
    make_caster(render_test::cube());
    for (const std::int32_t kind : {ShadowCaster::silhouette_kind, ShadowCaster::shader_kind}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(caster.set_shadow_method(kind));
        system.database().load_text(
            R"(<tarvex_render_system><render_templates><template name="Extra"><technique name="default"><method name="Gouraud"/></technique></template></render_templates></tarvex_render_system>)",
            "extra" + std::to_string(kind) + ".xml", false);
        const auto& draws = frame();
        ASSERT_FALSE(draws.empty());
        EXPECT_EQ(draws[0].render_template,
                  system.find_template(idstring(kind == 0 ? "silhouette_shadow_volume" : "shadow_volume")));
    }
}

// A caster and its edge list go through a model file: the five references
// come back in the order geometry, indices, model, edges, triangle normals,
// and the loaded caster has no method until one is set.
TEST_F(ShadowTest, CastersAndEdgeListsLoadFromModelFiles)
{
    make_caster(render_test::cube());
    caster.name = idstring("cube.ShadowCaster");
    edges.name = idstring("cube.Edges");
    std::vector<tvx::PersistentObject*> list = built.object_list();
    for (tvx::PersistentObject* o : std::initializer_list<tvx::PersistentObject*>{&normals, &edges, &caster})
        list.push_back(o);
    tvx::Archive out = scene_test::write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, list);
    tvx::ObjectDatabase database;
    tvx::Archive in = scene_test::read_archive(scene_test::bytes_of(out), "cube.tarvex");
    database.load_content(in);
    ShadowCaster* loaded = nullptr;
    Edges* loaded_edges = nullptr;
    for (tvx::PersistentObject* object : database.objects) {
        if (object->name == idstring("cube.ShadowCaster"))
            loaded = dynamic_cast<ShadowCaster*>(object);
        if (object->name == idstring("cube.Edges"))
            loaded_edges = dynamic_cast<Edges*>(object);
    }
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded_edges, nullptr);
    EXPECT_EQ(loaded->edges, loaded_edges);
    EXPECT_EQ(loaded_edges->edges, edges.edges);
    ASSERT_NE(loaded->model, nullptr);
    EXPECT_EQ(loaded->model->name, idstring("cube"));
    ASSERT_NE(loaded->triangle_normals, nullptr);
    EXPECT_EQ(loaded->geometry, loaded->model->atoms[0].geometry[0]);
    EXPECT_EQ(loaded->indices, loaded->model->atoms[0].index_producer);
    EXPECT_EQ(loaded->triangle_normals->geometry_producer, loaded->geometry);
    EXPECT_EQ(loaded->method, nullptr);
    EXPECT_FALSE(loaded->ready);
    EXPECT_TRUE(loaded->is_a(tvx::type_ids::renderable_object3d));

    // Saved again, the caster's own payload ends with the five ids in order.
    tvx::Archive again = scene_test::write_archive();
    tvx::ReferenceMap references("again");
    references.assign(loaded->geometry, 1);
    references.assign(loaded->indices, 2);
    references.assign(loaded->model, 3);
    references.assign(loaded->edges, 4);
    references.assign(loaded->triangle_normals, 5);
    loaded->save(again, references);
    const std::vector<std::uint8_t> bytes = scene_test::bytes_of(again);
    ASSERT_GE(bytes.size(), 20u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        std::uint32_t id = 0;
        std::memcpy(&id, bytes.data() + bytes.size() - 20 + 4 * i, 4);
        EXPECT_EQ(id, i + 1);
    }
}

// A caster stored below its model keeps only its parent slot when loaded:
// the model lists its other children, not the caster. Its unlink and its
// destruction leave the model's children as they are, and a model that
// goes first leaves the caster a root.
TEST_F(ShadowTest, ALoadedCasterKeepsItsParentSlotWithoutJoiningTheParentsChildren)
{
    make_caster(render_test::cube());
    model->name = idstring("cube");
    caster.name = idstring("cube.ShadowCaster");
    tvx::Object3D marker(idstring("cube.marker"));
    caster.link(model);
    marker.link(model);
    std::vector<tvx::PersistentObject*> list = built.object_list();
    for (tvx::PersistentObject* o : std::initializer_list<tvx::PersistentObject*>{&normals, &edges, &caster, &marker})
        list.push_back(o);
    tvx::Archive out = scene_test::write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, list);
    caster.unlink();
    marker.unlink();

    const auto load = [&](tvx::ObjectDatabase& database) {
        tvx::Archive in = scene_test::read_archive(scene_test::bytes_of(out), "cube.tarvex");
        database.load_content(in);
        std::map<std::string, tvx::Object3D*> found;
        for (tvx::PersistentObject* object : database.objects)
            if (auto* node = dynamic_cast<tvx::Object3D*>(object))
                found[node->name.str()] = node;
        return found;
    };
    const auto names = [](const std::vector<tvx::Object3D*>& nodes) {
        std::vector<std::string> out;
        for (const tvx::Object3D* node : nodes)
            out.push_back(node->name.str());
        return out;
    };
    {
        tvx::ObjectDatabase database;
        std::map<std::string, tvx::Object3D*> found = load(database);
        tvx::Object3D* loaded_model = found["cube"];
        auto* loaded = dynamic_cast<ShadowCaster*>(found["cube.ShadowCaster"]);
        ASSERT_NE(loaded_model, nullptr);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->parent, loaded_model);
        EXPECT_EQ(found["cube.marker"]->parent, loaded_model);
        EXPECT_EQ(names(loaded_model->children), (std::vector<std::string>{"cube.marker"}));
        // Unlinking from a parent that does not list it changes no list.
        loaded->unlink();
        EXPECT_EQ(names(loaded_model->children), (std::vector<std::string>{"cube.marker"}));
        // Destroyed below a live parent, it leaves the parent's list whole.
        database.objects.erase(std::find(database.objects.begin(), database.objects.end(), loaded));
        delete loaded;
        EXPECT_EQ(names(loaded_model->children), (std::vector<std::string>{"cube.marker"}));
    }
    {
        // The model goes first: the caster forgets it.
        tvx::ObjectDatabase database;
        std::map<std::string, tvx::Object3D*> found = load(database);
        tvx::Object3D* loaded_model = found["cube"];
        auto* loaded = dynamic_cast<ShadowCaster*>(found["cube.ShadowCaster"]);
        ASSERT_NE(loaded, nullptr);
        database.objects.erase(std::find(database.objects.begin(), database.objects.end(), loaded_model));
        delete loaded_model;
        EXPECT_EQ(loaded->parent, nullptr);
        EXPECT_EQ(found["cube.marker"]->parent, nullptr);
        // What a script may do next reads no freed parent.
        loaded->unlink();
        loaded->update();
        tvx::Object3D other(idstring("other"));
        loaded->link(&other);
        EXPECT_EQ(names(other.children), (std::vector<std::string>{"cube.ShadowCaster"}));
        loaded->unlink();
        EXPECT_TRUE(other.children.empty());
    }
    {
        // Linked elsewhere after loading, the caster leaves no note behind
        // with the model it was loaded below.
        tvx::ObjectDatabase database;
        std::map<std::string, tvx::Object3D*> found = load(database);
        tvx::Object3D* loaded_model = found["cube"];
        auto* loaded = dynamic_cast<ShadowCaster*>(found["cube.ShadowCaster"]);
        ASSERT_NE(loaded, nullptr);
        tvx::Object3D other(idstring("other"));
        loaded->link(&other);
        EXPECT_EQ(loaded->parent, &other);
        database.objects.erase(std::find(database.objects.begin(), database.objects.end(), loaded));
        delete loaded;
        EXPECT_TRUE(other.children.empty());
        database.objects.erase(std::find(database.objects.begin(), database.objects.end(), loaded_model));
        delete loaded_model;
    }
}

namespace {

std::string demo_file(const std::string& relative)
{
    std::ifstream in(std::string(PELM_SOURCE_DIR) + "/data/demo/data/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* const shadow_template_names[] = {"silhouette_shadow_volume", "cap_shadow_volume", "shadow_volume",
                                             "skinned_shadow_volume"};

} // namespace

// The shadow templates are content: the demo's render-system document names
// for each one custom method of the template's name, which the device finds
// among its shader libraries. Loaded over the test's own templates, they are
// the ones the methods' atoms find.
TEST_F(ShadowTest, DemoShadowTemplatesResolveForEveryMethodsAtoms)
{
    system.database().load_text(demo_file("settings/shadow_templates.xml"), "shadow_templates_demo.xml",
                                false);
    for (const char* name : shadow_template_names) {
        SCOPED_TRACE(name);
        const tvx::RenderTemplate* found = system.find_template(idstring(name));
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(found->techniques.size(), 1u);
        ASSERT_EQ(found->techniques[0].size(), 1u);
        EXPECT_EQ(found->techniques[0][0].method, system.database().method(idstring(name)));
        EXPECT_NE(dynamic_cast<const tvx::CustomRenderMethod*>(found->techniques[0][0].method), nullptr);
    }

    struct Case
    {
        tvx::ModelDescription mesh;
        std::int32_t kind;
        std::vector<const char*> templates; // of the draws, in order
    };
    const Case cases[] = {
        {render_test::cube(),
         ShadowCaster::silhouette_kind,
         {"silhouette_shadow_volume", "cap_shadow_volume"}},
        {render_test::cube(), ShadowCaster::shader_kind, {"shadow_volume"}},
        {render_test::bar(2, 2, true), ShadowCaster::shader_kind, {"skinned_shadow_volume"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templates[0]);
        make_caster(c.mesh);
        ASSERT_TRUE(caster.set_shadow_method(c.kind));
        const auto& draws = frame();
        ASSERT_EQ(draws.size(), c.templates.size());
        for (std::size_t i = 0; i < draws.size(); ++i)
            EXPECT_EQ(draws[i].render_template, system.find_template(idstring(c.templates[i])));
    }
}

// The demo's vertex shaders of the shadow templates assemble as vs_2_0 and
// read as the device reads byte code, with the inputs their geometry has.
TEST(ShadowShaders, DemoVertexShadersAssembleAndTranslate)
{
    // The constant table the shader library's code carries.
    const auto symbol = [](const char* name, unsigned index, unsigned count, MOJOSHADER_symbolClass kind,
                           unsigned rows, unsigned columns, unsigned elements) {
        MOJOSHADER_symbol s{};
        s.name = name;
        s.register_set = MOJOSHADER_SYMREGSET_FLOAT4;
        s.register_index = index;
        s.register_count = count;
        s.info.parameter_class = kind;
        s.info.parameter_type = MOJOSHADER_SYMTYPE_FLOAT;
        s.info.rows = rows;
        s.info.columns = columns;
        s.info.elements = elements;
        return s;
    };
    const MOJOSHADER_symbol table[] = {
        symbol("world_matrix", 0, 4, MOJOSHADER_SYMCLASS_MATRIX_COLUMNS, 4, 4, 1),
        symbol("view_proj_matrix", 4, 4, MOJOSHADER_SYMCLASS_MATRIX_COLUMNS, 4, 4, 1),
        symbol("light_pos", 8, 1, MOJOSHADER_SYMCLASS_VECTOR, 1, 3, 1),
        symbol("bones", 12, 87, MOJOSHADER_SYMCLASS_MATRIX_COLUMNS, 4, 3, 29),
    };
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, int>> inputs; // Direct3D usage, index
    };
    // Usages: 0 position, 1 blend weight, 2 blend indices, 3 normal.
    const Case cases[] = {
        {"silhouette_shadow_volume", {{0, 0}}},
        {"cap_shadow_volume", {{0, 0}}},
        {"shadow_volume", {{0, 0}, {3, 0}}},
        {"skinned_shadow_volume", {{0, 0}, {3, 0}, {2, 0}, {1, 0}, {2, 1}, {1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = demo_file(std::string("shaders/") + c.name + ".vsh");
        const MOJOSHADER_parseData* assembled = MOJOSHADER_assemble(
            nullptr, source.data(), unsigned(source.size()), nullptr, 0, table, unsigned(std::size(table)),
            nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(assembled->error_count, 0) << assembled->errors[0].error;
        const std::vector<std::uint8_t> code(reinterpret_cast<const std::uint8_t*>(assembled->output),
                                             reinterpret_cast<const std::uint8_t*>(assembled->output) +
                                                 assembled->output_len);
        MOJOSHADER_freeParseData(assembled);
        // Version token: vertex shader 2.0.
        ASSERT_GE(code.size(), 4u);
        EXPECT_EQ(code[0] | code[1] << 8 | code[2] << 16 | code[3] << 24, 0xFFFE0200);

        plat::d3d9::ShaderTranslation translation;
        std::string error;
        ASSERT_TRUE(plat::d3d9::translate_shader(code.data(), code.size(), &translation, &error)) << error;
        std::vector<std::pair<int, int>> inputs;
        for (const auto& input : translation.inputs)
            inputs.emplace_back(input.usage, input.index);
        std::sort(inputs.begin(), inputs.end());
        std::vector<std::pair<int, int>> expected = c.inputs;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(inputs, expected);
    }
}

// The light facet of both methods' parameter sets: the lights of the
// model's light set first, then the caster's selected lights by index and
// list, and no ambient cube.
TEST_F(ShadowTest, BothMethodsLightFacetsAnswerTheModelsLightSetAndTheCastersSelection)
{
    make_caster(render_test::cube());
    tvx::Light lamp, second;
    tvx::LightSet set;
    set.lights = {&lamp, &light};
    selection.second_lights[0] = &second;
    selection.second_light_count = 1;
    for (const std::int32_t kind : {ShadowCaster::silhouette_kind, ShadowCaster::shader_kind}) {
        SCOPED_TRACE(kind);
        model->light_set = nullptr;
        ASSERT_TRUE(caster.set_shadow_method(kind));
        const auto& draws = frame();
        ASSERT_FALSE(draws.empty());
        tvx::ShaderParameterSource* source = const_cast<tvx::ShaderParameterSource*>(draws[0].parameters);
        ASSERT_NE(source, nullptr);
        tvx::LightSP* facet = source->light();
        ASSERT_NE(facet, nullptr);
        // A model without light set: no lights.
        EXPECT_TRUE(facet->lights().empty());
        model->light_set = &set;
        EXPECT_EQ(facet->lights(), set.lights);
        EXPECT_EQ(facet->selected_light(0, false), &light);
        EXPECT_EQ(facet->selected_light(1, false), nullptr);
        EXPECT_EQ(facet->selected_light(0, true), &second);
        EXPECT_EQ(facet->selected_light(1, true), nullptr);
        EXPECT_EQ(facet->ambient_cube_sides(), nullptr);
    }
    model->light_set = nullptr;
}

// A kind that names no method keeps the caster's method and sets it up
// again from the caster's current references: here an edge list emptied
// since, so the shader method's edge index list reaches no triangle and
// holds nothing. Without a method there is nothing to set up.
TEST_F(ShadowTest, AnUnknownKindSetsTheCurrentMethodUpAgain)
{
    make_caster(render_test::cube());
    const std::int32_t unknown = 7;
    ASSERT_TRUE(caster.set_shadow_method(ShadowCaster::shader_kind));
    auto* method = static_cast<tvx::ShaderShadowMethod*>(caster.method);
    EXPECT_EQ(method->edge_indices->indices.size(), 108u);
    Edges none;
    caster.edges = &none;
    EXPECT_TRUE(caster.set_shadow_method(unknown));
    EXPECT_EQ(caster.method, method);
    EXPECT_TRUE(caster.owns_method);
    EXPECT_TRUE(method->edge_indices->indices.empty());
    EXPECT_EQ(method->atoms.at(0)->primitive_count, 0u);

    ShadowCaster bare;
    EXPECT_FALSE(bare.set_shadow_method(unknown));
    EXPECT_EQ(bare.method, nullptr);
    EXPECT_FALSE(bare.owns_method);
}

// An unskinned model's shader volume takes the material its material group
// holds for the model's first atom when the method is set up (a material
// the group was given since the model loaded included); a skinned one has
// none.
TEST_F(ShadowTest, ShaderVolumeTakesTheMaterialTheGroupHoldsForTheFirstAtom)
{
    make_caster(render_test::cube());
    ASSERT_NE(model->material_group, nullptr);
    ASSERT_FALSE(model->material_indices.empty());
    tvx::Material replacement;
    const std::uint32_t index = model->material_indices[0];
    ASSERT_LT(index, model->material_group->materials.size());
    tvx::Material* before = model->material_group->materials[index];
    model->material_group->materials[index] = &replacement;
    ASSERT_TRUE(caster.set_shadow_method(ShadowCaster::shader_kind));
    auto* method = static_cast<tvx::ShaderShadowMethod*>(caster.method);
    ASSERT_EQ(method->parameters.size(), 1u);
    EXPECT_EQ(method->parameters[0]->material, &replacement);
    model->material_group->materials[index] = before;
}
