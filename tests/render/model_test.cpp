/*
 * Exercises models from a description or a file through to the draws and buffers that the
 * recording device keeps. Most tests build a small strip of quads, some pass it through an
 * in-memory archive into the fixture's database, and then they set up its atoms, render a frame
 * and compare the record with numbers worked out by hand. Others cover what surrounds a model:
 * light blending, parameter sets, triangle normals, clones, culling and occluders. An object that
 * is moved needs its tree updated before the next frame, since drawing works from world
 * transforms.
 */
#include "render/edges.h"
#include "render/light_selection.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/occluder_set.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "render/shadow_caster.h"
#include "render/triangle_normals.h"
#include "scene/bones.h"
#include "scene/camera.h"
#include "scene/clone_manager.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/support/test_objects.h"
#include "scene/texture.h"
#include "utility/problem_list.h"
#include "utility/static_run_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

using scene_test::bytes_of;
using scene_test::read_archive;
using scene_test::write_archive;
using tvx::Model;
using tvx::ModelDescription;
using tvx::Vector3;
using tvx::script::idstring;

namespace {

// A strip of `quads` unit quads along x; quad q uses vertices 4q to 4q + 3
// and indices 6q to 6q + 5.
ModelDescription strip(const std::string& name, std::uint32_t quads)
{
    ModelDescription d;
    d.name = name;
    for (std::uint32_t q = 0; q < quads; ++q) {
        const float x = float(q);
        for (const Vector3& p :
             {Vector3{x, 0, 0}, Vector3{x + 1, 0, 0}, Vector3{x + 1, 1, 0}, Vector3{x, 1, 0}})
            d.positions.push_back(p);
        // One (u, v) pair per vertex, in the order of the positions, so u is 1 at the second and
        // third corner of a quad.
        for (float t : {0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f})
            d.texcoords.push_back(t);
        for (std::uint16_t i : {0, 1, 2, 0, 2, 3})
            d.indices.push_back(std::uint16_t(4 * q + i));
        // The marker equals the vertex number, so no two vertices share one as long as the strip
        // has at most 64 quads (256 vertices) and the byte does not wrap.
        for (int k = 0; k < 4; ++k)
            d.weld_markers.push_back(std::uint8_t(q * 4 + k));
    }
    // Materials and parts are left for the caller. A part reads first index, triangle count, first
    // vertex, vertex count, material index.
    return d;
}

// A render system with the recording device; streams are written with the
// engine's writer and read back through the system's registry.
class ModelTest : public ::testing::Test
{
  protected:
    using Device = tvx::RecordingRenderDevice;

    // Saves the built objects to memory, reads them into the fixture's database and returns the
    // first model there, or null. The result is a different object from built.model, so changes to
    // the built one must be made before this call.
    Model* load(const tvx::BuiltModel& built)
    {
        tvx::Archive out = write_archive();
        tvx::ObjectDatabaseWriter::save_content(out, built.object_list());
        tvx::Archive in = read_archive(bytes_of(out), "model.tarvex");
        database.load_content(in);
        for (tvx::PersistentObject* object : database.objects)
            if (auto* model = dynamic_cast<Model*>(object))
                return model;
        return nullptr;
    }
    // Returns the first object that has both the name and the type. Objects of other types may
    // share the name, so a failed cast goes on with the search instead of ending it.
    template <class T> T* find(const char* name)
    {
        for (tvx::PersistentObject* object : database.objects)
            if (object->name == idstring(name))
                if (auto* found = dynamic_cast<T*>(object))
                    return found;
        return nullptr;
    }
    // Returns a reference to the device's record of the frame just drawn. Tests that need the
    // draws after a later frame take a copy.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& draw_frame(Model& model)
    {
        device.begin_scene();
        model.render(device);
        device.end_scene();
        return device.last_frame_draws(1);
    }

    // The system is declared first, so it exists before the device and the database and is
    // destroyed after them.
    tvx::RenderSystem system;
    Device device;
    tvx::ObjectDatabase database;
};

// Reads three floats of vertex v from interleaved bytes. There is no range check, so callers must
// know that the buffer holds the vertex. Copying avoids reading floats through a byte pointer that
// may not be aligned for them.
Vector3 vector_at(const std::vector<std::uint8_t>& bytes, std::uint32_t stride, std::uint32_t offset,
                  std::uint32_t v)
{
    Vector3 out;
    std::memcpy(&out, bytes.data() + std::size_t(v) * stride + offset, 12);
    return out;
}

} // namespace

TEST_F(ModelTest, LoadedModelSubmitsItsAtomsWithTheirVerticesAndIndices)
{
    ModelDescription d = strip("crate", 2);
    d.materials = {"wood", "iron"};
    // Part 1 starts at index 6 and vertex 4, which is the second quad. The draws below are
    // expected at 6 * i and 4 * i for that reason.
    d.parts = {{0, 2, 0, 4, 0}, {6, 2, 4, 4, 1}};
    tvx::BuiltModel built = tvx::build_model(d);
    // Set to something other than zero, so that the zero found after loading shows that flags do
    // not come through a file.
    built.model->flags = 9;
    Model* model = load(built);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->flags, 0u);
    ASSERT_EQ(model->atoms.size(), 2u);
    EXPECT_EQ(model->atoms[0].name, idstring("crate:wood"));
    EXPECT_EQ(model->atoms[1].name, idstring("crate:iron"));
    // True keeps the atoms as the file has them; no merging takes place, so two draws are
    // expected.
    model->setup_render_atoms(true);

    const auto& draws = draw_frame(*model);
    ASSERT_EQ(draws.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        const tvx::RecordingRenderDevice::RecordedDraw& draw = draws[i];
        EXPECT_TRUE(draw.indexed);
        EXPECT_EQ(draw.first_index, 6 * i);
        EXPECT_EQ(draw.first_vertex, 4 * i);
        EXPECT_EQ(draw.vertex_count, 4u);
        EXPECT_EQ(draw.primitive_count, 2u);
        EXPECT_EQ(draw.primitive_kind, 3u);
        EXPECT_NE(draw.method, nullptr);
        EXPECT_EQ(draw.render_template, system.find_template(idstring("Gouraud")));
        EXPECT_EQ(draw.parameters, model->parameters[i].get());
        EXPECT_EQ(model->parameters[i]->material, model->atom_materials[i]);
    }
    const auto* vertices = device.geometry_buffer(draws[0].geometry.at(0));
    ASSERT_NE(vertices, nullptr);
    // Position, normal and texture coordinates make 3 + 3 + 2 floats, 32 bytes a vertex. The
    // description gave no normals: they come from the triangles, which lie in the xy plane and
    // face +z.
    EXPECT_EQ(vertices->channels, (tvx::ChannelList{{3, 1}, {3, 2}, {2, 7}}));
    ASSERT_EQ(vertices->bytes.size(), 8u * 32);
    for (std::uint32_t v = 0; v < 8; ++v) {
        EXPECT_EQ(vector_at(vertices->bytes, 32, 0, v), d.positions[v]);
        EXPECT_EQ(vector_at(vertices->bytes, 32, 12, v), (Vector3{0, 0, 1}));
        float uv[2];
        std::memcpy(uv, vertices->bytes.data() + v * 32 + 24, 8);
        EXPECT_EQ(uv[0], d.texcoords[2 * v]);
        EXPECT_EQ(uv[1], d.texcoords[2 * v + 1]);
    }
    const auto* indices = device.index_buffer(draws[0].index_producer);
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(indices->indices, d.indices);
    // Once uploaded, the CPU copies are dropped: the statistics and the
    // bounding volume must not read them.
    EXPECT_TRUE(find<tvx::Geometry>("")->data.empty());
    tvx::BoundingVolume volume;
    // Starts with bits set, so that the zero below shows the call cleared them when it had no
    // vertices to measure.
    volume.flags = 6;
    model->compute_bounding_volume(volume);
    EXPECT_EQ(volume.flags, 0u);
    // Despite the name, the count takes in both atoms, 2 + 2 triangles.
    EXPECT_EQ(model->first_atom_triangle_count(), 4u);

    // A fixed sort depth goes to every atom.
    model->sort_depth = 5.0f;
    EXPECT_EQ(draw_frame(*model).at(1).sort_depth, 5.0f);
    // Hidden models are not drawn unless forced.
    model->visible = false;
    EXPECT_TRUE(draw_frame(*model).empty());
    model->force_visible = true;
    EXPECT_EQ(draw_frame(*model).size(), 2u);
}

// Out-of-range material indices and index ranges from a file never reach
// the device.
TEST_F(ModelTest, BadMaterialIndicesAndRangesDrawNothing)
{
    ModelDescription d = strip("bad", 2);
    d.materials = {"a", "b"};
    d.parts = {{0, 2, 0, 4, 0}, {6, 2, 4, 4, 1}};
    tvx::BuiltModel built = tvx::build_model(d);
    // Only indices 0 and 1 exist, so the loaded atom 1 must end up with a null material.
    built.model->material_indices[1] = 7;
    // Two quads have 12 indices. A start at 100 lies past them, so loading has to reduce the atom
    // to no triangles.
    built.model->atoms[0].first_index = 100;
    // The vertex range is cut to the 8 vertices there are, not rejected.
    built.model->atoms[0].vertex_count = 4000;
    Model* model = load(built);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->atom_materials[1], nullptr);
    EXPECT_EQ(model->atoms[0].primitive_count, 0u);
    EXPECT_EQ(model->atoms[0].first_vertex + model->atoms[0].vertex_count, 8u);
    model->setup_render_atoms(false);
    // Neither atom can be drawn: atom 0 has no triangles left and atom 1 has no material.
    EXPECT_TRUE(draw_frame(*model).empty());
}

// Indices stored in their own producer upload themselves while the file is
// read; a triangle the model leaves out (an index past its vertices) must
// not stay in that early buffer: the device draws the repaired list.
TEST_F(ModelTest, TrianglesLeftOutOfSelfUploadingIndicesAreDrawnRepaired)
{
    ModelDescription d = strip("stored", 1);
    d.materials = {"a"};
    d.parts = {{0, 2, 0, 4, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    tvx::TopologyArchiveIP stored;
    stored.name = idstring("stored_indices");
    stored.primitive_kind = 3;
    // The model has vertices 0 to 3, so the 9 spoils the second triangle and the first stays good.
    stored.saved_indices = {0, 1, 2, 0, 9, 3};
    stored.index_count = 6;
    built.model->atoms[0].index_producer = &stored;
    std::vector<tvx::PersistentObject*> objects = built.object_list();
    // The producer is not one of the objects the builder made, so it is added by hand. It goes
    // ahead of the model, to be read and uploaded before the model checks its triangles.
    objects.insert(objects.begin(), &stored);
    tvx::Archive out = write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    tvx::Archive in = read_archive(bytes_of(out), "stored.tarvex");
    std::vector<std::string> problems;
    const tvx::ProblemReporter earlier =
        tvx::set_problem_reporter([&problems](const std::string& p) { problems.push_back(p); });
    database.load_content(in);
    // The reporter writes into a local vector through a reference, so the earlier one must be back
    // before this test returns.
    tvx::set_problem_reporter(earlier);
    EXPECT_EQ(problems.size(), 1u);
    Model* model = find<Model>("stored");
    ASSERT_NE(model, nullptr);
    const auto& draws = draw_frame(*model);
    ASSERT_EQ(draws.size(), 1u);
    const auto* indices = device.index_buffer(draws[0].index_producer);
    ASSERT_NE(indices, nullptr);
    // The bad triangle becomes 0, 0, 0, which covers no area. The list keeps its six entries, so
    // index ranges stay valid.
    EXPECT_EQ(indices->indices, (std::vector<std::uint16_t>{0, 1, 2, 0, 0, 0}));
}

// The materials are changed after building and before setup, because setup is what compares them
// and merges the atoms.
TEST_F(ModelTest, MergingGroupsAtomsByMaterial)
{
    scene_test::PlainTexture t1;
    scene_test::PlainTexture t2;
    t1.name = idstring("t1");
    t2.name = idstring("t2");
    struct Case
    {
        const char* what;
        // Per material: unique flag and diffuse texture.
        std::vector<std::pair<bool, tvx::Texture*>> materials;
        std::vector<std::uint32_t> expected_triangles;
        // Per merged atom: index of the material (in the description).
        std::vector<std::uint32_t> expected_materials;
    };
    // The parts have 1, 2 and 3 triangles. With equal materials they make 6; a unique first one
    // leaves 1 and 2 + 3 = 5; with textures t1, t2, t1 the outer two join to 1 + 3 = 4 and the
    // middle one keeps 2.
    const Case cases[] = {
        {"equal materials merge", {{false, nullptr}, {false, nullptr}, {false, nullptr}}, {6}, {0}},
        {"a unique material stays apart",
         {{true, nullptr}, {false, nullptr}, {false, nullptr}},
         {1, 5},
         {0, 1}},
        // Equal names, different textures: each group keeps its own
        // material, never another group's of the same name.
        {"textures split", {{false, &t1}, {false, &t2}, {false, &t1}}, {4, 2}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelDescription d = strip("m", 6);
        d.materials = {"same", "same", "same"};
        // Parts of 1, 2 and 3 triangles.
        d.parts = {{0, 1, 0, 4, 0}, {3, 2, 0, 8, 1}, {9, 3, 4, 20, 2}};
        tvx::BuiltModel built = tvx::build_model(d);
        for (std::size_t i = 0; i < 3; ++i) {
            built.model->atom_materials[i]->unique = c.materials[i].first;
            built.model->atom_materials[i]->textures[0] = c.materials[i].second;
        }
        // Copied before setup, which replaces the model's own list by one entry for each merged
        // atom. The expected material numbers refer to this older list.
        const std::vector<tvx::Material*> materials = built.model->atom_materials;
        built.model->setup_render_atoms(false);
        Model& model = *built.model;
        ASSERT_EQ(model.atoms.size(), c.expected_triangles.size());
        // Merged atoms lie one behind the other in the index list. For 4 and 2 triangles they
        // start at 0 and 12.
        std::uint32_t first = 0;
        for (std::size_t a = 0; a < model.atoms.size(); ++a) {
            EXPECT_EQ(model.atoms[a].primitive_count, c.expected_triangles[a]);
            EXPECT_EQ(model.atoms[a].first_index, first);
            EXPECT_EQ(model.atoms[a].parameters, model.parameters[a].get());
            EXPECT_EQ(model.parameters[a]->material, materials[c.expected_materials[a]]);
            EXPECT_EQ(model.atom_materials[a], materials[c.expected_materials[a]]);
            first += 3 * model.atoms[a].primitive_count;
        }
        // The strip has 36 indices but the parts use 18 of them. The rewritten list holds just
        // those.
        EXPECT_EQ(built.topology->indices.size(), 18u);
    }
    // The index list is rewritten group by group: the first group's parts
    // (0 and 2) before the second's.
    ModelDescription d = strip("m", 6);
    d.materials = {"x", "y"};
    d.parts = {{0, 1, 0, 4, 0}, {3, 1, 0, 4, 1}, {6, 1, 4, 4, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    built.model->atom_materials[1]->unique = true;
    built.model->setup_render_atoms(false);
    ASSERT_EQ(built.model->atoms.size(), 2u);
    // Part 0 brings 0, 1, 2 and part 2 brings 4, 5, 6 for the first group; then part 1 follows
    // with 0, 2, 3. The values are unchanged, only their order is new.
    const std::vector<std::uint16_t> expected{0, 1, 2, 4, 5, 6, 0, 2, 3};
    EXPECT_EQ(built.topology->indices, expected);
}

// The container takes a plain function, which can carry no state of its own, so the count lives in
// a global.
int g_model_test_periodic_runs = 0;
void model_test_count_periodic_run()
{
    ++g_model_test_periodic_runs;
}

// Merging is a long job of the loaders: it gives the periodic callbacks
// their turn once, when the atoms have been replaced; the other paths leave
// them alone.
TEST_F(ModelTest, MergingRunsThePeriodicCallbacksOnce)
{
    struct Case
    {
        const char* what;
        bool keep_separate;
        std::size_t parts;
        int expected_runs;
        std::size_t expected_atoms;
    };
    const Case cases[] = {
        {"merged", false, 3, 1, 1},
        {"kept separate", true, 3, 0, 3},
        {"a single atom is not merged", false, 1, 0, 1},
    };
    tvx::StaticRunContainer::add(&model_test_count_periodic_run);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelDescription d = strip("m", 6);
        d.materials = {"same"};
        d.parts = {{0, 1, 0, 4, 0}, {3, 2, 0, 8, 0}, {9, 3, 4, 20, 0}};
        // Keeps the first part or all three. With a single atom setup has nothing to merge and
        // must not run the callbacks.
        d.parts.resize(c.parts);
        tvx::BuiltModel built = tvx::build_model(d);
        // Reset after building, so that only runs caused by the setup call are counted.
        g_model_test_periodic_runs = 0;
        built.model->setup_render_atoms(c.keep_separate);
        EXPECT_EQ(g_model_test_periodic_runs, c.expected_runs);
        EXPECT_EQ(built.model->atoms.size(), c.expected_atoms);
    }
    // The container is shared by the whole program; left registered, the counter would go on
    // running in later tests.
    tvx::StaticRunContainer::remove(&model_test_count_periodic_run);
}

// A merger hands a model its atoms and materials: each atom gets a parameter
// set of its own, with its material, its index and its name; the flags go.
TEST_F(ModelTest, GivenAtomsAndMaterialsAreWiredAsLoadedOnes)
{
    ModelDescription d = strip("merged", 3);
    d.materials = {"x", "y"};
    d.parts = {{0, 1, 0, 4, 0}, {3, 1, 0, 4, 1}};
    tvx::BuiltModel built = tvx::build_model(d);
    Model& model = *built.model;
    const std::vector<tvx::Material*> materials = model.atom_materials;
    // Bits are set first so that the later check for zero proves the call clears them.
    model.flags = Model::cast_shadows_flag | Model::has_opacity_flag;
    // Three copies of one atom, with parameters and name emptied. What these fields hold
    // afterwards can only come from the call; the first index is the caller's and must survive.
    std::vector<tvx::RenderAtom> given(3, model.atoms[0]);
    for (std::uint32_t i = 0; i < 3; ++i) {
        given[i].first_index = 3 * i;
        given[i].parameters = nullptr;
        given[i].name = idstring();
    }
    // The order y, x, y differs from the loaded one and uses a material twice. Atoms 0 and 2 still
    // need parameter sets of their own.
    model.set_atoms_and_materials(given, {materials[1], materials[0], materials[1]});
    ASSERT_EQ(model.atoms.size(), 3u);
    ASSERT_EQ(model.parameters.size(), 3u);
    const char* names[] = {"merged:y", "merged:x", "merged:y"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model.atoms[i].first_index, 3 * i);
        EXPECT_EQ(model.atoms[i].parameters, model.parameters[i].get());
        EXPECT_EQ(model.parameters[i]->model, &model);
        EXPECT_EQ(model.parameters[i]->atom_index, i);
        EXPECT_EQ(model.parameters[i]->material, model.atom_materials[i]);
        EXPECT_EQ(model.atoms[i].name, idstring(names[i]));
    }
    EXPECT_EQ(model.atom_materials[1], materials[0]);
    EXPECT_EQ(model.flags, 0u);
    // The full atom spans the whole index list: 3 quads make 6 triangles, although the given atoms
    // draw one each.
    ASSERT_EQ(model.full_atoms.size(), 1u);
    EXPECT_EQ(model.full_atoms[0].parameters, model.parameters[0].get());
    EXPECT_EQ(model.full_atoms[0].primitive_count, 6u);
}

TEST_F(ModelTest, AtlasRangesAreRecordedOncePerSetup)
{
    scene_test::PlainTexture atlas;
    tvx::AtlasSubTexture sub;
    sub.parent = &atlas;
    sub.offset[0] = 0.5f;
    sub.scale[0] = 0.25f;
    sub.tiled_u = true;
    ModelDescription d = strip("atlas", 5);
    d.materials = {"a", "b", "c"};
    // The parts cover indices 0 to 11, 12 to 26 and 27 to 29, which gives the last indices 11, 26
    // and 29 below.
    d.parts = {{0, 4, 0, 20, 0}, {12, 5, 0, 20, 1}, {27, 1, 0, 20, 2}};
    tvx::BuiltModel built = tvx::build_model(d);
    built.model->atom_materials[1]->textures[tvx::Material::diffuse_texture] = &sub;
    auto* producer = dynamic_cast<tvx::NormalManagingGP*>(built.model->atoms[0].geometry[0]);
    ASSERT_NE(producer, nullptr);
    // Setup runs twice to show that ranges are replaced: three remain after the second call, not
    // six.
    for (int call = 0; call < 2; ++call) {
        built.model->setup_render_atoms(true);
        ASSERT_EQ(producer->uv_ranges.size(), 3u);
    }
    EXPECT_EQ(producer->uv_ranges[0].last_index, 11u);
    EXPECT_EQ(producer->uv_ranges[1].last_index, 26u);
    EXPECT_EQ(producer->uv_ranges[2].last_index, 29u);
    // Only the second material uses a sub-texture, so the first range has nothing to transform.
    EXPECT_TRUE(producer->uv_ranges[0].transforms.empty());
    ASSERT_EQ(producer->uv_ranges[1].transforms.size(), 1u);
    const tvx::UVTransform& t = producer->uv_ranges[1].transforms[0];
    EXPECT_EQ(t.source_channel, 7u);
    EXPECT_EQ(t.target_channel, 7u);
    EXPECT_EQ(t.offset_u, 0.5f);
    EXPECT_EQ(t.scale_u, 0.25f);
    // Follows tiled_u, which was set for u alone.
    EXPECT_EQ(t.keep_u, 1);
    EXPECT_EQ(t.keep_v, 0);

    // The part's coordinates land in the sub-texture: u in [0.5, 0.75].
    std::vector<std::uint8_t> out(20 * 32);
    producer->produce(out.data(), 0, 20);
    float uv[2];
    // Vertex 9 is the second corner of quad 2, whose indices 12 to 17 fall in the second range.
    // Its u is 1, so it lands at 0.5 + 0.25 = 0.75.
    std::memcpy(uv, out.data() + 9 * 32 + 24, 8);
    EXPECT_EQ(uv[0], 0.5f + 0.25f * 1.0f);
}

// The skinned vertices follow the bones from frame to frame.
TEST_F(ModelTest, SkinnedModelFollowsItsBones)
{
    ModelDescription d = strip("body", 2);
    d.materials = {"skin", "cloth"};
    d.parts = {{0, 2, 0, 4, 0}, {6, 2, 4, 4, 1}};
    // The knee is a child of the hip, one unit along x. The first quad hangs fully on the hip and
    // the second fully on the knee, so moving one bone shows on one quad.
    d.bones = {{"hip", -1, {0, 0, 0}}, {"knee", 0, {1, 0, 0}}};
    for (std::uint32_t v = 0; v < 8; ++v) {
        d.bone_indices.push_back({std::uint8_t(v < 4 ? 0 : 1), 0, 0, 0});
        d.bone_weights.push_back({1, 0, 0, 0});
    }
    tvx::BuiltModel built = tvx::build_model(d);
    Model* model = load(built);
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(model->has_bones());
    model->setup_render_atoms(false);
    // A copy, because the producer pointer in it is needed again after further frames.
    const auto first = draw_frame(*model);
    ASSERT_FALSE(first.empty());
    const auto* buffer = device.geometry_buffer(first[0].geometry.at(0));
    ASSERT_NE(buffer, nullptr);
    // The root's inverse comes from the engine's approximate inversion.
    EXPECT_NEAR(vector_at(buffer->bytes, 32, 0, 5).x, d.positions[5].x, 1e-4f);

    tvx::Object3D* knee = find<tvx::Object3D>("knee");
    ASSERT_NE(knee, nullptr);
    knee->set_local_position({1, 0, 2});
    // The update starts at the root so that the knee's new local position reaches the world
    // transforms the skinning reads.
    find<tvx::Object3D>("body_root")->update_tree();
    draw_frame(*model);
    buffer = device.geometry_buffer(first[0].geometry.at(0));
    // One production for the first frame and one for the moved knee. Vertex 5 rises by 2 with the
    // knee, while vertex 1 stays at 0 with the hip.
    EXPECT_EQ(buffer->produce_count, 2u);
    EXPECT_NEAR(vector_at(buffer->bytes, 32, 0, 5).z, 2.0f, 1e-4f);
    EXPECT_NEAR(vector_at(buffer->bytes, 32, 0, 1).z, 0.0f, 1e-4f);
    // The triangles are still there for the normals after the index
    // buffer was made.
    EXPECT_NEAR(vector_at(buffer->bytes, 32, 12, 0).z, 1.0f, 1e-3f);
    // Nothing moved: nothing is skinned again.
    draw_frame(*model);
    EXPECT_EQ(device.geometry_buffer(first[0].geometry.at(0))->produce_count, 2u);
}

TEST(AmbientCube, BlendsByInverseSquaredDistance)
{
    struct Case
    {
        std::vector<Vector3> sources;
        float expected_red;
    };
    const Case cases[] = {
        // Squared distances 1 and 4 weigh 0.8 and 0.2 (source i has red i + 1).
        {{{1, 0, 0}, {2, 0, 0}}, 0.8f * 1 + 0.2f * 2},
        {{{3, 0, 0}}, 1.0f},
        // The first source on the model: the others weigh nothing.
        {{{0, 0, 0}, {1, 0, 0}}, 1.0f},
        // A further source on the model takes the whole weight.
        {{{1, 0, 0}, {0, 0, 0}}, 2.0f},
    };
    for (const Case& c : cases) {
        tvx::Object3D model;
        model.update_tree();
        std::vector<std::unique_ptr<tvx::Light>> lights;
        tvx::LightSelection selection;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            lights.push_back(std::make_unique<tvx::Light>());
            lights[i]->set_local_position(c.sources[i]);
            lights[i]->update_tree();
            // All sides get the same colour, so the result does not depend on the direction to the
            // light. The red value, i + 1, names the source.
            for (auto& side : lights[i]->ambient_cube_colors)
                side = {float(i + 1), 0, 0, 0};
            selection.ambient_sources[i].light = lights[i].get();
        }
        // A stamp that differs from the model's world version makes the first call compute the
        // cube. Afterwards the stamp holds that version, and the cube is kept while the two agree.
        selection.stamp = 12345;
        const auto& cube = selection.blend_ambient_cube(model);
        EXPECT_NEAR(cube[3][0], c.expected_red, 1e-5f);
        // The inverse square of distance 0 is infinite, so a source placed on the model must not
        // let an infinity or NaN into the colours.
        EXPECT_TRUE(std::isfinite(cube[0][0]));
        EXPECT_EQ(selection.stamp, model.world_version);
        // A moved source alone changes nothing until the model moves.
        lights[0]->set_local_position({50, 0, 0});
        lights[0]->update_tree();
        EXPECT_EQ(selection.blend_ambient_cube(model)[3][0], cube[3][0]);
    }
}

TEST_F(ModelTest, ParameterSetsOwnTheirCombinersAndScriptMembersAnswer)
{
    ModelDescription d = strip("p", 1);
    d.materials = {"a"};
    d.parts = {{0, 2, 0, 4, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    Model& model = *built.model;
    tvx::CustomSPCombiner first_source;
    tvx::CustomSPCombiner second_source;
    // Without a name the source goes to the atoms at large; with one it goes only to atoms of that
    // material. No material is called "nothing", so the third call adds no member.
    model.add_custom_sp(&first_source);
    model.add_custom_sp(&second_source, idstring("a"));
    model.add_custom_sp(&second_source, idstring("nothing"));
    Model::ShaderParameters& set = *model.parameters[0];
    ASSERT_NE(set.combiner, nullptr);
    // The material comes first, followed by the two sources: 1 + 1 + 1.
    EXPECT_EQ(set.combiner->members().size(), 3u);
    EXPECT_EQ(set.combiner->members()[0], set.material);
    {
        // A copy gets a combiner of its own: destroying both is safe.
        Model::ShaderParameters copy(set);
        EXPECT_NE(copy.combiner.get(), set.combiner.get());
        EXPECT_EQ(copy.combiner->members(), set.combiner->members());
    }
    // With both sources gone only the material would be left to combine, so the combiner is
    // dropped and the set hands out the material itself.
    model.remove_custom_sp(&first_source);
    model.remove_custom_sp(&second_source);
    EXPECT_EQ(set.combiner, nullptr);
    EXPECT_EQ(set.custom(), set.material);

    model.set_render_template(idstring("Diffuse"), idstring("a"));
    EXPECT_EQ(model.atoms[0].render_template, system.find_template(idstring("Diffuse")));
    EXPECT_EQ(model.atom_render_template(idstring("a"), true), idstring("Diffuse"));
    model.set_render_template(idstring());
    EXPECT_EQ(model.atom_render_template(idstring("a"), true), idstring());

    // Without a light selection: no ambient cube for scripts, all ones for
    // the shader, no selected light.
    EXPECT_TRUE(model.script_ambient_cube().is_void());
    EXPECT_EQ(set.ambient_cube()[5][3], 1.0f);
    EXPECT_EQ(set.selected_light(0, false), nullptr);
    EXPECT_TRUE(set.lights().empty());
    EXPECT_FALSE(model.has_bones());
}

// The demo's model file, as its generator wrote it, loads, skins and draws.
TEST_F(ModelTest, DemoModelFileLoadsAndSkins)
{
    // The path starts from the source directory, so the test does not depend on the directory it
    // is run from.
    std::ifstream file(std::string(PELM_SOURCE_DIR) + "/data/demo/data/models/figure.tarvex",
                       std::ios::binary);
    ASSERT_TRUE(file.good());
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    tvx::Archive in = read_archive(bytes, "figure.tarvex");
    database.load_content(in);
    Model* model = find<Model>("figure");
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->has_bones());
    ASSERT_EQ(model->atom_materials.size(), 2u);
    EXPECT_EQ(model->atom_materials[0]->name, idstring("cloth"));
    EXPECT_EQ(model->atom_materials[1]->name, idstring("skin"));
    // The tube has 12 columns and 10 rows of quads, so 12 x 10 x 2 = 240 triangles. With the first
    // column repeated at the seam it has 13 x 11 = 143 vertices.
    EXPECT_EQ(model->first_atom_triangle_count(), 240u);
    EXPECT_EQ(model->first_atom_vertex_count(), 143u);
    // The stored volume is the box round the figure's bind pose: a tube of
    // radius 20 standing on its feet, so points beside it are outside.
    const tvx::BoundingVolume& volume = model->bounding_volume();
    EXPECT_NE(volume.flags & tvx::BoundingVolume::box_valid, 0u);
    EXPECT_NEAR(volume.min.x, -20.0f, 0.01f);
    EXPECT_NEAR(volume.max.x, 20.0f, 0.01f);
    EXPECT_LT(volume.min.y, volume.max.y);
    EXPECT_GT(volume.radius, 0.0f);
    EXPECT_TRUE(volume.inside_box((volume.min + volume.max) * 0.5f));
    EXPECT_FALSE(volume.inside_box(volume.max + Vector3{1, 1, 1}));
    model->setup_render_atoms(false);
    const auto frame = draw_frame(*model);
    ASSERT_FALSE(frame.empty());
    // The sum is checked and not the number of draws: merging may regroup the triangles, but must
    // not lose or repeat one.
    std::uint32_t triangles = 0;
    for (const auto& draw : frame)
        triangles += draw.primitive_count;
    EXPECT_EQ(triangles, 240u);

    // The spine carries the top ring: moving it moves the top vertices.
    tvx::Object3D* spine = find<tvx::Object3D>("spine");
    ASSERT_NE(spine, nullptr);
    const Vector3 at = spine->local_position();
    spine->set_local_position(at + Vector3{0, 10, 0});
    find<tvx::Object3D>("figure_root")->update_tree();
    draw_frame(*model);
    const auto* buffer = device.geometry_buffer(frame[0].geometry.at(0));
    ASSERT_NE(buffer, nullptr);
    // Vertex 142 is the last one of the top ring, at height 150, and goes up with the spine.
    // Vertex 0 is at the foot and must stay.
    EXPECT_NEAR(vector_at(buffer->bytes, 32, 0, 142).y, 150.0f + 10.0f, 1e-3f);
    EXPECT_NEAR(vector_at(buffer->bytes, 32, 0, 0).y, 0.0f, 1e-3f);

    // Its shadow caster refers to the model's own triangles, and its edge
    // list joins the tube across the seam, where the first column of
    // vertices is repeated: 12 x 10 diagonals, 12 x 10 upright edges and
    // 12 x 9 ring edges, each between two different triangles.
    auto* caster = find<tvx::ShadowCaster>("figure.ShadowCaster");
    ASSERT_NE(caster, nullptr);
    EXPECT_EQ(caster->model, model);
    EXPECT_EQ(caster->geometry, model->atoms[0].geometry.at(0));
    EXPECT_EQ(caster->indices, model->atoms[0].index_producer);
    ASSERT_NE(caster->triangle_normals, nullptr);
    ASSERT_NE(caster->edges, nullptr);
    // There are 11 rings of 12 edges, but the bottom and top ring border a single triangle each
    // and are left out, so 9 x 12 = 108 remain. As a check, 348 x 2 + 24 = 720 = 240 x 3.
    EXPECT_EQ(caster->edges->edges.size(), 120u + 120u + 108u);
    for (const tvx::Edges::Edge& edge : caster->edges->edges) {
        EXPECT_NE(edge.face0, edge.face1);
        EXPECT_LT(std::max(edge.face0, edge.face1), 240u);
        EXPECT_LT(std::max(edge.vertex0, edge.vertex1), 143);
    }
}

TEST_F(ModelTest, TriangleNormalsFollowTheProducersVersions)
{
    ModelDescription d = strip("n", 1);
    d.materials = {"a"};
    d.parts = {{0, 2, 0, 4, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    // The vertices are read and changed through the CPU copy below, so it must not be dropped.
    built.geometry->drop_cpu_copy = 0;
    tvx::TriangleNormals normals;
    normals.geometry_producer = built.model->atoms[0].geometry[0];
    normals.index_producer = built.model->atoms[0].index_producer;
    ASSERT_EQ(normals.normals().size(), 2u);
    EXPECT_EQ(normals.normals()[1], (Vector3{0, 0, 1}));

    // Moved vertices count only once the producer says so.
    float* z = reinterpret_cast<float*>(built.geometry->block(0)) + 3 * 2 + 2;
    *z = 1.0f;
    EXPECT_EQ(normals.normals()[0], (Vector3{0, 0, 1}));
    // The list is cached with the producer's version. Code that writes vertices directly has to
    // raise the version, or the old normals stay in use.
    ++built.model->atoms[0].geometry[0]->version;
    EXPECT_NE(normals.normals()[0], (Vector3{0, 0, 1}));
    normals.swap_in_rebuilt_list();
    EXPECT_EQ(normals.normals().size(), 2u);
    // Static producers: clones share the cache.
    EXPECT_EQ(normals.clone(), nullptr);
}

// A clone of a skinned model has its own bones, producer and parameter sets
// and draws on its own.
TEST_F(ModelTest, ClonesOfSkinnedModelsDrawWithTheirOwnBones)
{
    ModelDescription d = strip("body", 2);
    d.materials = {"skin", "cloth"};
    d.parts = {{0, 2, 0, 4, 0}, {6, 2, 4, 4, 1}};
    d.bones = {{"hip", -1, {0, 0, 0}}, {"knee", 0, {1, 0, 0}}};
    for (std::uint32_t v = 0; v < 8; ++v) {
        d.bone_indices.push_back({std::uint8_t(v < 4 ? 0 : 1), 0, 0, 0});
        d.bone_weights.push_back({1, 0, 0, 0});
    }
    tvx::BuiltModel built = tvx::build_model(d);
    // True keeps skin and cloth as separate atoms, so the clone is expected to have two as well.
    built.model->setup_render_atoms(true);
    tvx::CloneManager clones;
    const std::uint32_t batch = clones.clone({built.model});
    std::vector<tvx::Clonable*> models;
    // The clones are fetched by batch number and type, which leaves out the bones cloned along
    // with the model.
    clones.batch_objects_of_type(models, batch, tvx::type_ids::model);
    ASSERT_EQ(models.size(), 1u);
    auto* copy = dynamic_cast<Model*>(models[0]);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->atoms.size(), 2u);
    EXPECT_NE(copy->bones, built.model->bones);
    EXPECT_NE(copy->atoms[0].geometry[0], built.model->atoms[0].geometry[0]);
    // Skinning moves vertices but not triangles, so the index producer is shared while the
    // geometry producer is not. The materials are shared too.
    EXPECT_EQ(copy->atoms[0].index_producer, built.model->atoms[0].index_producer);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(copy->atoms[i].parameters, copy->parameters[i].get());
        EXPECT_EQ(copy->parameters[i]->material, built.model->atom_materials[i]);
        EXPECT_EQ(copy->parameters[i]->model, copy);
    }
    // The palette must come from the clone's bones; taken from the original's, the copy would
    // follow the wrong skeleton.
    EXPECT_EQ(copy->parameters[1]->palette().at(1), copy->bones->skin_matrix(1));
    EXPECT_EQ(draw_frame(*copy).size(), 2u);
}

TEST_F(ModelTest, CameraCullsSpheresAndGivesDepths)
{
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    tvx::Camera camera;
    camera.update();
    settings.camera = &camera;
    const tvx::Plane& near = camera.view_volume[tvx::Camera::near_plane];
    // The offsets below are true distances only if the normal has length 1. It points to the
    // visible side, so adding it leads in front of the near plane.
    ASSERT_NEAR(near.normal.length(), 1.0f, 1e-6f);
    const Vector3 front = near.point + near.normal * 10.0f;
    const Vector3 behind = near.point - near.normal * 10.0f;

    ModelDescription d = strip("c", 1);
    d.materials = {"a"};
    d.parts = {{0, 2, 0, 4, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    Model& model = *built.model;
    // Culling tests the sphere of this radius around the model, so the radius decides the two
    // cases at the near plane: 1.0 outside still touches, 1.01 does not.
    model.volume.radius = 1.0f;
    model.setup_render_atoms(false);
    struct Case
    {
        Vector3 position;
        bool force;
        std::size_t draws;
    };
    const Case cases[] = {
        {front, false, 1},
        {behind, false, 0},
        {behind, true, 1},
        // Touching the near plane from outside at exactly the radius.
        {near.point - near.normal * 1.0f, false, 1},
        {near.point - near.normal * 1.01f, false, 0},
    };
    for (const Case& c : cases) {
        model.set_local_position(c.position);
        model.update_tree();
        model.force_visible = c.force;
        const auto& draws = draw_frame(model);
        ASSERT_EQ(draws.size(), c.draws) << c.position.z;
        // In front of the camera the view-space depth is positive.
        if (c.position == front) {
            EXPECT_GT(draws[0].sort_depth, 0.0f);
        }
    }

    // Drawing the whole mesh with another template: one atom of every
    // triangle, with a live parameter set.
    const tvx::RenderTemplate* diffuse = system.find_template(idstring("Diffuse"));
    // The last case left the model just outside the near plane and not forced, so it has to come
    // back into view first.
    model.set_local_position(front);
    model.update_tree();
    device.begin_scene();
    model.render_with(device, diffuse);
    device.end_scene();
    const auto& whole = device.last_frame_draws(1);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].render_template, diffuse);
    EXPECT_EQ(whole[0].primitive_count, 2u);
    EXPECT_EQ(whole[0].parameters, model.parameters[0].get());
}

// Merging rewrites the index list: a device buffer made from the old order
// is made again, and a list whose CPU copy is gone is not merged at all.
TEST_F(ModelTest, MergingAfterUploadKeepsDeviceAndIndicesInStep)
{
    for (const bool keep_cpu_copy : {true, false}) {
        ModelDescription d = strip("late", 3);
        d.materials = {"a", "b"};
        d.parts = {{0, 2, 0, 4, 0}, {6, 2, 4, 4, 1}, {12, 2, 8, 4, 0}};
        tvx::BuiltModel built = tvx::build_model(d);
        // With 1 the topology releases its CPU indices after the upload, with 0 it keeps them.
        // Both runs draw once before setup, so the device already holds the old order.
        built.topology->drop_cpu_copy = keep_cpu_copy ? 0 : 1;
        built.model->atom_materials[1]->unique = true;
        ASSERT_EQ(draw_frame(*built.model).size(), 3u);
        built.model->setup_render_atoms(false);
        const auto& draws = draw_frame(*built.model);
        const auto* indices = device.index_buffer(built.model->atoms[0].index_producer);
        ASSERT_NE(indices, nullptr);
        if (keep_cpu_copy) {
            ASSERT_EQ(draws.size(), 2u);
            EXPECT_EQ(indices->indices, built.topology->indices);
            // Parts 0 and 2 share a material and move together, so entry 6 is now the first index
            // of quad 2, 4 x 2 = 8. In the old order it was 4.
            EXPECT_EQ(indices->indices[6], 8);
        } else {
            // Without a CPU copy there is no list to reorder. The three atoms and the uploaded
            // indices must stay as they were, since they only fit each other.
            EXPECT_EQ(draws.size(), 3u);
            EXPECT_EQ(indices->indices, d.indices);
        }
    }
}

namespace {

// A node with a box, to stand in front of a model as an occluder.
class OccludingWall : public tvx::Object3D
{
  public:
    OccludingWall(const Vector3& position, float half)
    {
        // The box is centred on the node in its own space; the position comes from the transform,
        // which is updated here so that the wall is ready for use.
        box.min = {-half, -half, -half};
        box.max = {half, half, half};
        box.flags = tvx::BoundingVolume::box_valid;
        set_local_position(position);
        update_tree();
    }
    const tvx::BoundingVolume& bounding_volume() const override { return box; }
    tvx::BoundingVolume box;
};

} // namespace

TEST_F(ModelTest, OccludersHideModelsBehindThem)
{
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    tvx::Camera camera;
    // Looking along +Y with Z up on the screen.
    camera.local.set_row(0, {1, 0, 0});
    camera.local.set_row(1, {0, 0, 1});
    camera.local.set_row(2, {0, -1, 0});
    // The rows are written straight into the matrix, so the camera has to be told that its derived
    // data is out of date.
    camera.dirty = true;
    camera.update_tree();
    settings.camera = &camera;
    // Far enough for the models at 200 to be inside the view; only the wall can then hide them.
    // The field is written directly, so the camera is marked and updated again.
    camera.far_range = 10000.0f;
    camera.dirty = true;
    camera.update_tree();

    OccludingWall wall({0, 50, 0}, 5.0f);
    OccluderSet occluders;
    occluders.add(&wall, 0);
    // The hidden volume is made from the camera's present place and view, so this must follow the
    // camera's last update.
    occluders.update(camera);
    ASSERT_EQ(occluders.volumes.size(), 1u);

    ModelDescription d = strip("hidden", 1);
    d.materials = {"a"};
    d.parts = {{0, 2, 0, 4, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    Model& model = *built.model;
    model.setup_render_atoms(false);
    struct Case
    {
        const char* what;
        Vector3 position;
        float radius;
        bool with_occluders;
        std::size_t draws;
    };
    // Seen from the origin, the wall's near face at 45 with half size 5 covers about 5 x 200 / 45
    // = 22 units to either side at distance 200. A radius of 1 fits in, a radius of 50 sticks out,
    // and a centre at x = 60 lies beside it.
    const Case cases[] = {
        {"behind the wall", {0, 200, 0}, 1.0f, true, 0},
        {"behind the wall, no occluder set", {0, 200, 0}, 1.0f, false, 1},
        {"behind the wall but larger than its shadow", {0, 200, 0}, 50.0f, true, 1},
        {"beside the shadow", {60, 200, 0}, 1.0f, true, 1},
        {"in front of the wall", {0, 20, 0}, 1.0f, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.occluder_set = c.with_occluders ? &occluders : nullptr;
        model.volume.radius = c.radius;
        model.set_local_position(c.position);
        model.update_tree();
        EXPECT_EQ(draw_frame(model).size(), c.draws);
    }
    // A model that is always drawn ignores the occluders too.
    settings.occluder_set = &occluders;
    // The same place and size as the first case, which was hidden; only the forced visibility
    // differs.
    model.volume.radius = 1.0f;
    model.set_local_position({0, 200, 0});
    model.update_tree();
    model.force_visible = true;
    EXPECT_EQ(draw_frame(model).size(), 1u);
}
