/*
 * Checks how model instances are gathered into batches and drawn together. An instance gets its
 * batchers from a registry by structure and group; rendering it then only queues its atoms in the
 * registry its device holds, and render_batches, called before the scene ends, turns the queue
 * into draws on a recording device. The tests compare the recorded draws, the instance geometry
 * and the parameter arrays with values worked out by hand. The last test follows instances through
 * a registry that is reset, destroyed and replaced.
 */
#include "render/atom_batcher.h"
#include "render/instance_parameters.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "render/support/closed_meshes.h"
#include "scene/bones.h"
#include "scene/geometry.h"
#include "scene/support/test_objects.h"
#include "script/libraries/timer_manager.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using tvx::AtomBatcherRegistry;
using tvx::Matrix4;
using tvx::Vector3;
using tvx::atombatcher::AtomBatcher;
using tvx::atombatcher::InstanceParameters;
using tvx::atombatcher::ModelInstance;
using tvx::script::idstring;

namespace {

// Builds a row of unit quads along x that share no vertices, so counts are simple products: 4
// vertices and 2 triangles a quad. Quad 1 gets vertices 4 to 7 and indices 4, 5, 6, 4, 6, 7.
// Indices are 16-bit, so more than 16384 quads would wrap around.
tvx::ModelDescription strip(std::uint32_t quads, const std::string& name = "strip")
{
    tvx::ModelDescription d;
    d.name = name;
    for (std::uint32_t q = 0; q < quads; ++q) {
        for (const Vector3& p : {Vector3{float(q), 0, 0}, Vector3{q + 1.0f, 0, 0}, Vector3{q + 1.0f, 1, 0},
                                 Vector3{float(q), 1, 0}})
            d.positions.push_back(p);
        for (std::uint16_t i : {0, 1, 2, 0, 2, 3})
            d.indices.push_back(std::uint16_t(4 * q + i));
    }
    d.materials = {"leaf"};
    d.parts = {{0, 2 * quads, 0, 4 * quads, 0}};
    return d;
}

void read_structures(AtomBatcherRegistry& registry, const std::string& text)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory(text));
    registry.read_structures(document.root());
}

// Ties the registry, the recording device and the models of one test together. Instances are
// locals of the tests, so they are destroyed before the registry and the models they were made
// from.
class BatcherTest : public ::testing::Test
{
  protected:
    void SetUp() override { device.set_atom_batchers(&registry); }
    // Builds a model whose materials all use one render template; an empty name gives a model that
    // draws nothing. The local reference into models holds only until the next push_back.
    tvx::Model& make_model(const tvx::ModelDescription& d, const char* render_template = "Gouraud")
    {
        models.push_back(tvx::build_model(d));
        tvx::BuiltModel& built = models.back();
        // The batcher builds its local indices and instance geometry from these arrays, so their
        // CPU copies must be kept.
        built.geometry->drop_cpu_copy = 0;
        built.topology->drop_cpu_copy = 0;
        for (tvx::Material* material : built.model->atom_materials)
            material->render_template = idstring(render_template);
        return *built.model;
    }
    // Makes count instances with instance i moved to x = i, so that the order of their matrices
    // can be told later. get_batcher leaves the batchers in the instance itself; an unknown
    // structure leaves that list empty, and an empty group means batching by mesh.
    std::vector<std::unique_ptr<ModelInstance>> instances_of(tvx::Model& model, std::size_t count,
                                                             const char* structure, const char* group = "")
    {
        std::vector<std::unique_ptr<ModelInstance>> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(std::make_unique<ModelInstance>(model));
            out.back()->world.set_translation({float(i), 0, 0});
            registry.get_batcher(*out.back(), idstring(structure), idstring(group));
        }
        return out;
    }
    // Draws one whole frame. The instances must be rendered first, since they fill the queue that
    // render_batches empties, and both steps belong between begin_scene and end_scene. The result
    // is a reference into the device, so read it before drawing another frame.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>&
    frame(const std::vector<std::unique_ptr<ModelInstance>>& instances)
    {
        device.begin_scene();
        for (const auto& instance : instances)
            instance->render(device);
        registry.render_batches(device);
        device.end_scene();
        return device.last_frame_draws(1);
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    AtomBatcherRegistry registry;
    std::vector<tvx::BuiltModel> models;
};

} // namespace

// Capacity is the smaller of the structure's instances per batch and
// 65535 / vertex count; instances beyond it open further batches.
TEST_F(BatcherTest, InstancesFillBatchesUpToTheCapacity)
{
    read_structures(registry, R"(<structs>
        <instance_struct name="four" instances_per_batch="4"><variable type="world_tm"/></instance_struct>
        <instance_struct name="many" instances_per_batch="64"><variable type="world_tm"/></instance_struct>
        </structs>)");
    struct Case
    {
        const char* structure;
        std::uint32_t quads;
        std::size_t instances;
        std::vector<std::uint32_t> batches;
    };
    // With one quad the vertex limit is 65535 / 4 = 16383, so the structure's own number decides
    // and ten instances split into 4, 4 and 2. With 500 quads the vertex limit of 32 is below the
    // structure's 64, so the 33rd instance opens a second batch.
    const Case cases[] = {
        {"four", 1, 10, {4, 4, 2}},
        {"four", 1, 4, {4}},
        {"many", 1, 5, {5}},
        {"many", 500, 33, {32, 1}}, // 2000 vertices: 65535 / 2000 = 32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.structure) + " " + std::to_string(c.instances));
        // Drops the batchers of the previous case but keeps the structures, which are read only
        // once above.
        registry.reset();
        tvx::Model& model = make_model(strip(c.quads));
        auto instances = instances_of(model, c.instances, c.structure);
        ASSERT_EQ(instances[0]->batchers.size(), 1u);
        AtomBatcher& batcher = *instances[0]->batchers[0];
        const auto& draws = frame(instances);
        ASSERT_EQ(draws.size(), c.batches.size());
        for (std::size_t b = 0; b < draws.size(); ++b) {
            EXPECT_EQ(draws[b].primitive_count, 2 * c.quads * c.batches[b]);
            EXPECT_EQ(draws[b].vertex_count, 4 * c.quads * c.batches[b]);
            EXPECT_EQ(draws[b].render_template, system.find_template(idstring("Gouraud")));
            EXPECT_EQ(draws[b].name, idstring("AtomBatcher::strip::leaf"));
        }
        // Room is made for the fullest batch and not for the capacity: five instances of "many"
        // allocate 5 copies, not 64.
        EXPECT_EQ(batcher.allocated_instances, c.batches[0]);
        // The instance geometry repeats the atom's vertices with the
        // instance number in w, and its indices per copy.
        const auto* vertices = device.geometry_buffer(&batcher.geometry);
        const auto* indices = device.index_buffer(&batcher.indices);
        ASSERT_NE(vertices, nullptr);
        ASSERT_NE(indices, nullptr);
        EXPECT_EQ(vertices->channels.at(0), (tvx::ChannelDescription{4, 1}));
        const std::uint32_t v = 4 * c.quads;
        ASSERT_EQ(vertices->vertex_count, v * c.batches[0]);
        const std::size_t stride = vertices->bytes.size() / vertices->vertex_count;
        for (std::uint32_t k = 0; k < c.batches[0]; ++k) {
            float p[4];
            // Vertex 2 of the first quad is (1, 1, 0), and copy k starts k * v vertices in. Its w
            // must be k, the number that tells the copies apart.
            std::memcpy(p, vertices->bytes.data() + (std::size_t(k) * v + 2) * stride, 16);
            EXPECT_EQ(p[0], 1.0f);
            EXPECT_EQ(p[1], 1.0f);
            EXPECT_EQ(p[3], float(k));
        }
        ASSERT_EQ(indices->indices.size(), std::size_t(6) * c.quads * c.batches[0]);
        // The last index of the strip names its last vertex, so the last copy ends on the last
        // vertex of the buffer: 15 for four copies of one quad.
        EXPECT_EQ(indices->indices.back(), v * c.batches[0] - 1);
        // The world matrices reach the shader in instance order.
        const auto* scope_source = draws[0].parameters;
        ASSERT_NE(scope_source, nullptr);
        const std::vector<Matrix4>& worlds = const_cast<tvx::ShaderParameterSource*>(scope_source)
                                                 ->custom()
                                                 ->matrix4_array(idstring("world_tm"));
        ASSERT_EQ(worlds.size(), c.batches[0]);
        // Instance 1 was placed at x = 1. The first batch holds at least four instances in each
        // case, so entry 1 exists.
        EXPECT_EQ(worlds[1].translation(), (Vector3{1, 0, 0}));
        // A second frame reuses the batches without producing again.
        const std::uint32_t produced = vertices->produce_count;
        EXPECT_EQ(frame(instances).size(), c.batches.size());
        EXPECT_EQ(device.geometry_buffer(&batcher.geometry)->produce_count, produced);
    }
}

TEST_F(BatcherTest, PassesKeepTheirOwnScopes)
{
    read_structures(registry, R"(<s><instance_struct name="s" instances_per_batch="8"/></s>)");
    tvx::Model& model = make_model(strip(1));
    auto instances = instances_of(model, 5, "s");
    AtomBatcher& batcher = *instances[0]->batchers[0];
    const std::int32_t shadow_pass = registry.new_pass();
    EXPECT_EQ(shadow_pass, 1);

    // Five instances are flushed in the current pass and three in the new one, within one scene,
    // so the two draws have 5 * 2 = 10 and 3 * 2 = 6 triangles.
    device.begin_scene();
    for (const auto& instance : instances)
        instance->render(device);
    registry.render_batches(device);
    const std::int32_t saved = registry.current_pass;
    registry.current_pass = shadow_pass;
    for (std::size_t i = 0; i < 3; ++i)
        instances[i]->render(device);
    registry.render_batches(device);
    // In pass -1 a rendered instance leads to no draw, so the list below stays at two. The saved
    // pass has to be put back afterwards, or the later frames would draw nothing either.
    registry.current_pass = -1;
    instances[0]->render(device);
    registry.render_batches(device);
    registry.current_pass = saved;
    device.end_scene();
    const auto& draws = device.last_frame_draws(1);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].primitive_count, 10u);
    EXPECT_EQ(draws[1].primitive_count, 6u);
    // Both passes use one batch and its instance geometry; only the scope, which holds the
    // parameters of a pass, is separate. The allocation follows the larger pass, 5.
    EXPECT_EQ(batcher.batches.size(), 1u);
    EXPECT_EQ(batcher.batches[0]->scopes.size(), 2u);
    EXPECT_EQ(batcher.allocated_instances, 5u);

    // Cleared batches are made again; the allocated count stays.
    registry.clear_batches();
    EXPECT_TRUE(batcher.batches.empty());
    EXPECT_EQ(frame({}).size(), 0u);
    device.begin_scene();
    instances[0]->render(device);
    registry.render_batches(device);
    device.end_scene();
    EXPECT_EQ(device.last_frame_draws(1).size(), 1u);
    EXPECT_EQ(batcher.allocated_instances, 5u);
}

// A batch's "time" is game time: it follows the game's multiplier, pause
// and jumps, and neither the real-time timers nor their step limit move it.
TEST_F(BatcherTest, TheBatchTimeIsTheGameTime)
{
    // The timer manager is shared by the whole process, so the clocks are set back at the start,
    // in case another test moved them, and again at the end.
    tvx::TimerManager& timers = *tvx::TimerManager::instance();
    timers.restart();
    read_structures(registry, R"(<s><instance_struct name="s" instances_per_batch="8"/></s>)");
    tvx::Model& model = make_model(strip(1));
    auto instances = instances_of(model, 3, "s");
    const auto& draws = frame(instances);
    ASSERT_EQ(draws.size(), 1u);
    tvx::CustomSP* custom = draws[0].parameters->custom();
    ASSERT_NE(custom, nullptr);
    const idstring time("time");
    // Asks the scope of the frame already drawn, without drawing again. The answer follows the
    // clock at the moment of asking, so "time" is not a copy made when the batch was drawn.
    auto batch_time = [&] { return custom->float_value(time); };

    timers.main().update(0.125f);
    EXPECT_EQ(batch_time(), 0.125f);
    EXPECT_EQ(batch_time(), timers.game().time());
    EXPECT_EQ(custom->float_value(idstring("gloss")), 0.0f);

    // The game's multiplier scales it; real time alone leaves it, however
    // long the step (the game-animation timer would take 0.1 of it).
    timers.game().set_multiplier(0.25f);
    // 0.125 + 0.5 * 0.25 = 0.25: the multiplier applies to the new step only, not to the time
    // already passed.
    timers.main().update(0.5f);
    EXPECT_EQ(batch_time(), 0.25f);
    timers.wall().update(1.0f);
    timers.wall_running().update(1.0f);
    EXPECT_EQ(batch_time(), 0.25f);
    EXPECT_EQ(timers.game_animation().time(), 0.1f);

    // A pause holds it; a jump moves it by the hours in game time.
    timers.pausable().pause();
    timers.main().update(1.0f);
    EXPECT_EQ(batch_time(), 0.25f);
    timers.pausable().play();
    timers.jump(1.0f);
    // One hour is 3600 seconds, plus a step of 1/30, both scaled by the multiplier: 0.25 + 0.25 *
    // 3600.0333 is about 900.2583. A thirtieth has no exact float, hence the looser comparison.
    EXPECT_FLOAT_EQ(batch_time(), 0.25f + 0.25f * (3600.0f + 1.0f / 30.0f));
    EXPECT_EQ(batch_time(), timers.game().time());

    // Each new frame's scope reads the same clock.
    const auto& next = frame(instances);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].parameters->custom()->float_value(time), timers.game().time());
    timers.restart();
}

// Instances queue their atoms in the registry of the device they are drawn
// with: drawn with a device that was handed none, they queue and draw
// nothing.
TEST_F(BatcherTest, InstancesQueueInTheRegistryOfTheirDevice)
{
    read_structures(registry, R"(<s><instance_struct name="s" instances_per_batch="8"/></s>)");
    tvx::Model& model = make_model(strip(1));
    auto instances = instances_of(model, 3, "s");
    device.set_atom_batchers(nullptr);
    // frame still calls render_batches on the registry, so an empty list means that nothing had
    // been queued there. The instances also do not fall back to drawing as plain models.
    EXPECT_TRUE(frame(instances).empty());
    EXPECT_TRUE(registry.pending.empty());
    device.set_atom_batchers(&registry);
    const auto& draws = frame(instances);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].primitive_count, 6u);
}

// Batchers are keyed by the mesh (or the named group) and the material.
TEST_F(BatcherTest, BatchersAreSharedByMeshOrGroupAndMaterial)
{
    read_structures(registry, R"(<s><instance_struct name="s" instances_per_batch="8"/></s>)");
    tvx::Model& a = make_model(strip(1, "a"));
    tvx::Model& b = make_model(strip(2, "b"));
    auto first = instances_of(a, 2, "s");
    auto second = instances_of(b, 1, "s");
    EXPECT_EQ(first[0]->batchers, first[1]->batchers);
    EXPECT_NE(first[0]->batchers, second[0]->batchers);
    // The group name takes the place of the mesh in the key, so two different models end up in one
    // batcher.
    auto grouped_a = instances_of(a, 1, "s", "trees");
    auto grouped_b = instances_of(b, 1, "s", "trees");
    EXPECT_EQ(grouped_a[0]->batchers, grouped_b[0]->batchers);
    EXPECT_EQ(grouped_a[0]->batchers[0]->name, idstring("AtomBatcher::trees::leaf"));
    EXPECT_EQ(registry.batchers.size(), 3u);
}


// A triangle whose index names a vertex the geometry lacks is left out as a
// whole: the triangles after it keep their own corners, and vertices only it
// named get no local number.
TEST_F(BatcherTest, TrianglesPastTheVerticesAreLeftOutWhole)
{
    read_structures(registry, R"(<s><instance_struct name="s" instances_per_batch="8"/></s>)");
    tvx::ModelDescription d;
    d.name = "fan";
    // Vertex 4 exists but no triangle names it, so it is missing from the vertex map even in the
    // unchanged case.
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 2, 0}};
    d.indices = {0, 1, 2, 0, 2, 3, 1, 2, 3, 0, 1, 2};
    d.materials = {"leaf"};
    d.parts = {{0, 4, 0, 5, 0}};
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::size_t, std::uint16_t>> changes;
        std::vector<std::uint16_t> local_indices;
        std::vector<std::uint16_t> vertex_map;
    };
    // Local numbers follow the order in which the kept triangles first name a vertex. In the third
    // row the first triangle is dropped, so 0, 2, 3 become 0, 1, 2 and vertex 1 comes last as 3;
    // the triangle 1, 2, 3 is then stored as 3, 1, 2. In the last row vertex 4 is valid, but its
    // only triangle also names 7, so it gets no number.
    const Case cases[] = {
        {"all good", {}, {0, 1, 2, 0, 2, 3, 1, 2, 3, 0, 1, 2}, {0, 1, 2, 3}},
        {"second corner of the second", {{4, 9}}, {0, 1, 2, 1, 2, 3, 0, 1, 2}, {0, 1, 2, 3}},
        {"last corner of the first", {{2, 60000}}, {0, 1, 2, 3, 1, 2, 0, 3, 1}, {0, 2, 3, 1}},
        {"a vertex only the bad one names", {{3, 4}, {4, 7}}, {0, 1, 2, 1, 2, 3, 0, 1, 2}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        registry.reset();
        tvx::Model& model = make_model(d);
        // The indices have to change before instances_of runs, because get_batcher already builds
        // the local indices from them.
        for (const auto& [at, value] : c.changes)
            models.back().topology->indices[at] = value;
        auto instances = instances_of(model, 2, "s");
        ASSERT_EQ(instances[0]->batchers.size(), 1u);
        const AtomBatcher& batcher = *instances[0]->batchers[0];
        EXPECT_EQ(batcher.local_indices, c.local_indices);
        EXPECT_EQ(batcher.vertex_map, c.vertex_map);
        EXPECT_EQ(batcher.local_index_count, c.local_indices.size());
        EXPECT_EQ(batcher.local_vertex_count, c.vertex_map.size());
        const auto& draws = frame(instances);
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].primitive_count, 2 * c.local_indices.size() / 3);
    }
}

// An unknown structure (or one refused when read) leaves the instance
// drawing as a plain model; a model without template draws nothing.
TEST_F(BatcherTest, UnbatchedInstancesDrawAsModels)
{
    read_structures(registry, R"(<s>
        <instance_struct name="no_capacity"/>
        <instance_struct name="zero" instances_per_batch="0"/>
        <instance_struct instances_per_batch="3"/>
        <instance_struct name="dup" instances_per_batch="2"/>
        <instance_struct name="dup" instances_per_batch="9"/>
        </s>)");
    EXPECT_EQ(registry.structure(idstring("no_capacity")), nullptr);
    EXPECT_EQ(registry.structure(idstring("zero")), nullptr);
    // A name used twice keeps the first structure read, hence 2 and not 9.
    ASSERT_NE(registry.structure(idstring("dup")), nullptr);
    EXPECT_EQ(registry.structure(idstring("dup"))->instances_per_batch, 2);
    // The count also covers the structure without a name, which could not be looked up like the
    // others.
    EXPECT_EQ(registry.structures.size(), 1u);

    tvx::Model& model = make_model(strip(1));
    for (const char* name : {"unknown", "no_capacity", "zero"}) {
        SCOPED_TRACE(name);
        auto instances = instances_of(model, 2, name);
        EXPECT_TRUE(instances[0]->batchers.empty());
        const auto& draws = frame(instances);
        ASSERT_EQ(draws.size(), 2u);
        EXPECT_EQ(draws[0].atom, &instances[0]->atoms[0]);
    }
    // An empty template does not keep an instance from getting a batcher; it is the draw that is
    // left out.
    tvx::Model& plain = make_model(strip(1), "");
    auto instances = instances_of(plain, 2, "dup");
    ASSERT_EQ(instances[0]->batchers.size(), 1u);
    EXPECT_TRUE(frame(instances).empty());
}

TEST(InstanceParametersTest, VariablesFillTheirArraysPerInstance)
{
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory(R"(<instance_struct name="s" instances_per_batch="16">
        <variable type="world_tm" name="anything"/>
        <variable type="world_tm"/>
        <variable type="ambient_cube"/>
        <variable type="diffuse_color"/>
        <variable type="bones" value="1"/>
        <variable type="scalar" name="gloss"/>
        <variable type="matrix4" name="frame"/>
        <variable type="texture" name="detail"/>
        <variable type="wobble" name="ignored"/>
        </instance_struct>)"));
    InstanceParameters structure;
    ASSERT_TRUE(structure.read(document.root()));
    // Nine variables are listed. The texture goes to its own list and the unknown type is skipped,
    // which leaves seven; the second world_tm is kept although it repeats the first.
    EXPECT_EQ(structure.variables.size(), 7u);
    EXPECT_EQ(structure.textures.size(), 1u);

    tvx::BuiltModel built = tvx::build_model(render_test::bar(2, 3));
    tvx::Model& model = *built.model;
    model.atom_materials[0]->diffuse_color[0] = 0.5f;
    model.atom_materials[0]->diffuse_color[3] = 0.25f;
    std::vector<std::unique_ptr<ModelInstance>> instances;
    std::vector<tvx::RenderAtom*> atoms;
    for (int i = 0; i < 3; ++i) {
        instances.push_back(std::make_unique<ModelInstance>(model));
        instances.back()->world.set_translation({float(i), 0, 0});
        atoms.push_back(&instances.back()->atoms[0]);
    }
    // An atom without parameter source still takes one entry per array.
    tvx::RenderAtom bare;
    atoms.push_back(&bare);
    // collect fills the arrays of the object it is called on, so working on a copy leaves the
    // structure itself empty, as the last check shows.
    InstanceParameters copy = structure;
    copy.collect(atoms);
    copy.collect(atoms); // a refill starts the arrays afresh
    const auto& worlds = copy.matrix4_array(idstring("world_tm"));
    // Both world_tm variables add to one array under the type's name, whatever name they state.
    // Four atoms give 4 * 2 = 8 entries, side by side for each atom: 2 and 3 belong to instance 1,
    // and 7 to the bare atom, which gets a default matrix. Without the fresh start the second
    // collect would have made it 16.
    ASSERT_EQ(worlds.size(), 8u);
    EXPECT_EQ(worlds[2].translation(), (Vector3{1, 0, 0}));
    EXPECT_EQ(worlds[3].translation(), (Vector3{1, 0, 0}));
    EXPECT_EQ(worlds[7], Matrix4());
    EXPECT_EQ(copy.vector3_array(idstring("ambient_cube")).size(), 24u);
    EXPECT_EQ(copy.vector3_array(idstring("ambient_cube"))[0], (Vector3{1, 1, 1}));
    ASSERT_EQ(copy.vector3_array(idstring("diffuse_color")).size(), 4u);
    EXPECT_EQ(copy.vector3_array(idstring("diffuse_color"))[0], (Vector3{0.5f, 0, 0}));
    EXPECT_EQ(copy.float_array(idstring("diffuse_opacity")), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.0f}));
    EXPECT_EQ(copy.matrix4_array(idstring("bones")).size(), 3u);
    EXPECT_EQ(copy.float_array(idstring("gloss")), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(copy.matrix4_array(idstring("frame")).size(), 4u);
    EXPECT_EQ(copy.texture_value(idstring("detail")), nullptr);
    EXPECT_EQ(copy.float_value(idstring("gloss")), 0.0f);
    EXPECT_TRUE(structure.matrix4_array(idstring("world_tm")).empty());
}

namespace {

// Answers one texture for the name "detail".
class DetailTexture : public tvx::CustomSP
{
  public:
    // Keeps the pointer without owning the texture, which must therefore outlive this object.
    explicit DetailTexture(tvx::Texture* texture) : texture(texture) {}
    tvx::Texture* texture_value(idstring name) const override
    {
        return name == idstring("detail") ? texture : nullptr;
    }
    std::uint32_t variable_kind(idstring name) const override
    {
        return name == idstring("detail") ? kind_texture : kind_absent;
    }
    tvx::Texture* texture;
};

} // namespace

// Instances whose textures differ never share a batch; full batches are
// passed over.
TEST_F(BatcherTest, InstancesWithOtherTexturesGoToOtherBatches)
{
    read_structures(registry, R"(<s>
        <instance_struct name="two" instances_per_batch="2"><variable type="texture" name="detail"/></instance_struct>
        <instance_struct name="four" instances_per_batch="4"><variable type="texture" name="detail"/></instance_struct>
        </s>)");
    scene_test::PlainTexture bark, moss;
    DetailTexture with_bark(&bark), with_moss(&moss);
    struct Case
    {
        const char* structure;
        std::vector<std::uint32_t> batches;
    };
    // Instances alternate between bark and moss. With two to a batch, 0 and 2 fill the first and 1
    // and 3 the second; instance 4 finds the first full and the second with the other texture, so
    // it opens a third, and 5 a fourth. With four to a batch each texture fits in one, giving 3
    // and 3.
    for (const Case& c : {Case{"two", {2, 2, 1, 1}}, Case{"four", {3, 3}}}) {
        SCOPED_TRACE(c.structure);
        registry.reset();
        tvx::Model& model = make_model(strip(1));
        auto instances = instances_of(model, 6, c.structure);
        for (std::size_t i = 0; i < instances.size(); ++i)
            instances[i]->add_custom_sp(i % 2 == 0 ? &with_bark : &with_moss);
        const auto& draws = frame(instances);
        ASSERT_EQ(draws.size(), c.batches.size());
        for (std::size_t b = 0; b < draws.size(); ++b) {
            EXPECT_EQ(draws[b].primitive_count, 2 * c.batches[b]);
            tvx::CustomSP* facet = const_cast<tvx::ShaderParameterSource*>(draws[b].parameters)->custom();
            EXPECT_EQ(facet->texture_value(idstring("detail")), b % 2 == 0 ? &bark : &moss);
        }
    }
}

// Drawing with a template (a shadow-map pass, say) overrides the batch's
// template for the next flush only.
TEST_F(BatcherTest, RenderWithOverridesTheTemplateForOneFlush)
{
    read_structures(registry, R"(<s><instance_struct name="s" instances_per_batch="8"/></s>)");
    tvx::Model& model = make_model(strip(1));
    auto instances = instances_of(model, 3, "s");
    const tvx::RenderTemplate* lines = system.find_template(idstring("LineObject"));
    ASSERT_NE(lines, nullptr);
    device.begin_scene();
    // The template is passed with each instance but applies to the batch as a whole: three
    // instances still make one draw of 6 triangles.
    for (const auto& instance : instances)
        instance->render_with(device, lines);
    registry.render_batches(device);
    device.end_scene();
    ASSERT_EQ(device.last_frame_draws(1).size(), 1u);
    EXPECT_EQ(device.last_frame_draws(1)[0].render_template, lines);
    EXPECT_EQ(device.last_frame_draws(1)[0].primitive_count, 6u);
    EXPECT_EQ(frame(instances).at(0).render_template, system.find_template(idstring("Gouraud")));
}

// Instances outlive the batchers they were given when the registry is reset
// or replaced: they ask the registry of the moment for new ones (copies
// too), and queue nothing while there is none.
TEST(BatcherRegistryLifetime, InstancesOfAResetOrReplacedRegistryAskAgain)
{
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::BuiltModel built = tvx::build_model(strip(1));
    built.geometry->drop_cpu_copy = 0;
    built.topology->drop_cpu_copy = 0;
    built.model->atom_materials[0]->render_template = idstring("Gouraud");
    const char* const structures = R"(<s><instance_struct name="s" instances_per_batch="8"/></s>)";
    // Held by pointer so that the test can destroy and replace the registry while the instances
    // live on.
    auto registry = std::make_unique<AtomBatcherRegistry>();
    read_structures(*registry, structures);

    std::vector<std::unique_ptr<ModelInstance>> instances;
    for (int i = 0; i < 2; ++i) {
        instances.push_back(std::make_unique<ModelInstance>(*built.model));
        registry->get_batcher(*instances.back(), idstring("s"), idstring());
    }
    // get_batcher is not called for the copy; it must carry over what its source asked for, so
    // that it can ask for a batcher itself later.
    instances.push_back(std::make_unique<ModelInstance>(*instances[0]));
    // The triangles drawn as batches in one frame, the device handed the
    // registry of the moment as its owner does.
    const auto frame = [&] {
        // Set on each frame, as a device still holding the old pointer would lead the instances to
        // a destroyed registry. While there is none, the device is handed null.
        device.set_atom_batchers(registry.get());
        device.begin_scene();
        for (const auto& instance : instances)
            instance->render(device);
        if (registry)
            registry->render_batches(device);
        device.end_scene();
        std::vector<std::uint32_t> out;
        for (const auto& draw : device.last_frame_draws(1))
            out.push_back(draw.primitive_count);
        return out;
    };
    const std::vector<std::uint32_t> one_batch{6};
    EXPECT_EQ(frame(), one_batch);

    // This calls the registry's own reset, which drops the batchers but keeps the structures;
    // registry.reset() further down is the pointer's and destroys the registry.
    registry->reset();
    EXPECT_EQ(frame(), one_batch);
    ASSERT_EQ(registry->batchers.size(), 1u);
    EXPECT_EQ(instances[2]->batchers[0], registry->batchers.begin()->second.get());

    registry.reset();
    EXPECT_TRUE(frame().empty());

    registry = std::make_unique<AtomBatcherRegistry>();
    // A new registry knows no structures, so they must be read again before the instances can find
    // "s" by name.
    read_structures(*registry, structures);
    EXPECT_EQ(frame(), one_batch);
    ASSERT_EQ(registry->batchers.size(), 1u);
    EXPECT_EQ(instances[0]->batchers[0], registry->batchers.begin()->second.get());
}
