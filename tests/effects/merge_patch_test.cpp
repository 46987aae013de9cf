// Geometry raycasters and merge patches over a small physics world: a fixed
// ground box whose top lies at height 0 (engine units). Vertices are laid
// onto it by their weights; merge patches hook models and draw them through
// one producer that re-traces before producing.
#include "effects/merge_patch.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "render/model.h"
#include "scene/clone_manager.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using tvx::Vector3;
namespace pp = plat::physics;

// One vertex of a test geometry: position and colour word.
struct MergePatchTestVertex
{
    Vector3 position;
    // The lowest byte is the vertex weight: 0 lets the vertex settle fully on the ground, 255 pins
    // it in place. The default is therefore a free vertex.
    std::uint32_t colour = 0;
};

// A planar geometry: positions (3, 1), colours (5, 5) and, optionally, one
// more two-float channel (2, 7) holding (i, -i).
std::unique_ptr<tvx::Geometry> merge_patch_test_geometry(const std::vector<MergePatchTestVertex>& vertices,
                                                         bool with_colour = true, bool with_uv = false)
{
    auto g = std::make_unique<tvx::Geometry>();
    tvx::ChannelList channels{{3, 1}};
    if (with_colour)
        channels.push_back({5, 5});
    if (with_uv)
        channels.push_back({2, 7});
    // Has to come before the copies below, which write into the blocks it lays out, one for each
    // channel in list order.
    g->reformat(std::uint32_t(vertices.size()), channels);
    for (std::uint32_t i = 0; i < vertices.size(); ++i) {
        std::memcpy(g->block(0) + i * 12, &vertices[i].position, 12);
        if (with_colour)
            std::memcpy(g->block(1) + i * 4, &vertices[i].colour, 4);
        if (with_uv) {
            const float uv[2] = {float(i), -float(i)};
            // The two-float channel is the last one added, so its block is 2 with colours and 1
            // without. Its stride is 8 bytes, against 12 for positions and 4 for colours.
            std::memcpy(g->block(channels.size() - 1) + i * 8, uv, 8);
        }
    }
    return g;
}

// Meant for three-float channels only, since it assumes a stride of 12 bytes. The copy avoids
// reading a Vector3 through a byte pointer.
Vector3 merge_patch_test_read(const tvx::Geometry& g, std::size_t channel, std::uint32_t i)
{
    Vector3 v;
    std::memcpy(&v, g.block(channel) + i * 12, 12);
    return v;
}

class MergePatchWorld : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        world = std::make_unique<pp::DynamicsWorld>(pp::WorldInfo{});
        caster.set_world(world.get());
        // 20 m by 20 m, 2 m thick, its top at z = 0.
        pp::Shape* shape = pp::make_box({10, 10, 1}, 0.0f);
        tvx::BodyTemplate t;
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        ground = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        // Drops the test's own reference once the body has been built on the shape; the body goes
        // on using it.
        shape->release();
        ground->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        // The box reaches 1 m up from its centre, so a centre at z = -1 puts the top at 0.
        ground->rigid_body()->set_position_and_rotation({0, 0, -1}, pp::Quat{});
        world->add(*ground->rigid_body());
    }
    // Undoes SetUp from the outside in: the caster lets go of the world, the body leaves the world
    // before it is freed, and the world goes last.
    void TearDown() override
    {
        caster.set_world(nullptr);
        world->remove(*ground->rigid_body());
        ground.reset();
        world.reset();
    }

    tvx::BodyTemplateDatabase database;
    tvx::SphereCaster caster;
    std::unique_ptr<pp::DynamicsWorld> world;
    std::unique_ptr<tvx::Body> ground;
    // Left at its defaults, on which the expected numbers of the tests rest: trace back B = 1000,
    // trace forward F = 1000, floating height h = 20.
    tvx::MergePatchParameters parameters;
};

TEST_F(MergePatchWorld, VerticesFollowTheGroundByTheirWeights)
{
    struct Case
    {
        const char* what;
        Vector3 model_at;
        Vector3 vertex;
        std::uint32_t colour;
        Vector3 expected;
        // A pinned vertex casts no ray at all, while a ray that misses is still counted.
        std::uint32_t rays;
    };
    // With the model at z = 30, a vertex at 50 stands at world 80, settles at 0 + 20 and returns
    // to model space as 20 - 30 = -10. Weight 51 is 51 / 255 = 0.2, so 0.2 * 120 + 0.8 * 20 = 40.
    // The ray from -900 starts at -900 + 1000 = 100, above the ground. From 1900 it reaches 1900 -
    // 2000 = -100 and hits; from 2100 it stops at 100 and misses.
    const Case cases[] = {
        {"weight 255 keeps its place, no ray", {100, 0, 30}, {0, 0, 50}, 0x000000ffu, {0, 0, 50}, 0},
        {"only the lowest byte is the weight", {100, 0, 30}, {0, 0, 50}, 0xffffff00u, {0, 0, -10}, 1},
        {"weight 0 settles h above the hit, in model space", {100, 0, 30}, {0, 0, 50}, 0, {0, 0, -10}, 1},
        {"weight 51 blends a fifth of the source", {0, 0, 0}, {0, 0, 120}, 51, {0, 0, 40}, 1},
        {"no hit keeps the source", {0, 0, 0}, {5000, 0, 50}, 0, {5000, 0, 50}, 1},
        {"the ray starts B behind the vertex", {0, 0, 0}, {0, 0, -900}, 0, {0, 0, 20}, 1},
        {"the ray ends B + F beyond the vertex", {0, 0, 0}, {0, 0, 1900}, 0, {0, 0, 20}, 1},
        {"beyond B + F nothing is hit", {0, 0, 0}, {0, 0, 2100}, 0, {0, 0, 2100}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvx::Object3D model;
        model.world.set_translation(c.model_at);
        auto source = merge_patch_test_geometry({{c.vertex, c.colour}});
        tvx::GeometryRaycaster raycaster(&model, source.get(), &parameters, {0, 0, -1});
        // Points the raycaster at the fixture's world; this has to happen before update(), which
        // does the tracing.
        raycaster.caster = &caster;
        raycaster.update();
        EXPECT_EQ(raycaster.rays_cast(), c.rays);
        const Vector3 out = merge_patch_test_read(raycaster.output(), 0, 0);
        EXPECT_NEAR(out.x, c.expected.x, 0.01f);
        EXPECT_NEAR(out.y, c.expected.y, 0.01f);
        EXPECT_NEAR(out.z, c.expected.z, 0.01f);
    }
}

TEST_F(MergePatchWorld, RotatedModelsAreTakenBackByTheRigidInverse)
{
    // A quarter turn about z: model x is world y.
    tvx::Object3D model;
    model.world.set_row(0, {0, 1, 0});
    model.world.set_row(1, {-1, 0, 0});
    model.world.set_translation({0, 0, 100});
    // The vertex lies at world (0, 300, 100) and settles at (0, 300, 20). Taking off the
    // translation gives (0, 300, -80), and turning back gives (300, 0, -80). Without the inverse
    // rotation the 300 would stay in y.
    auto source = merge_patch_test_geometry({{{300, 0, 0}, 0}});
    tvx::GeometryRaycaster raycaster(&model, source.get(), &parameters, {0, 0, -1});
    raycaster.caster = &caster;
    raycaster.update();
    const Vector3 out = merge_patch_test_read(raycaster.output(), 0, 0);
    EXPECT_NEAR(out.x, 300.0f, 0.01f);
    EXPECT_NEAR(out.y, 0.0f, 0.01f);
    EXPECT_NEAR(out.z, -80.0f, 0.01f);
}

TEST_F(MergePatchWorld, OutputHoldsOnePositionChannelAndTheGeometryShowsEverySourceChannel)
{
    tvx::Object3D model;
    auto source =
        merge_patch_test_geometry({{{0, 0, 50}, 0}, {{1, 2, 3}, 255}, {{9000, 0, 5}, 0}}, true, true);
    tvx::GeometryRaycaster raycaster(&model, source.get(), &parameters, {0, 0, -1});
    raycaster.caster = &caster;
    // The output already has its size and its single channel before the first update().
    EXPECT_EQ(raycaster.output().vertex_count, 3u);
    EXPECT_EQ(raycaster.output().channels, (tvx::ChannelList{{3, 1}}));
    raycaster.update();
    EXPECT_EQ(raycaster.output().vertex_count, 3u);
    EXPECT_EQ(raycaster.output().channels, (tvx::ChannelList{{3, 1}}));
    // The first and third vertices are traced; the pinned one is skipped.
    EXPECT_EQ(raycaster.rays_cast(), 2u);
    // The raycaster's own geometry: the source's channels with the merged
    // positions.
    ASSERT_EQ(raycaster.channels, source->channels);
    ASSERT_EQ(raycaster.vertex_count, 3u);
    EXPECT_NEAR(merge_patch_test_read(raycaster, 0, 0).z, 20.0f, 0.01f);
    EXPECT_NEAR(merge_patch_test_read(raycaster, 0, 1).z, 3.0f, 0.01f);
    EXPECT_NEAR(merge_patch_test_read(raycaster, 0, 2).z, 5.0f, 0.01f);
    // Block 2 is the two-float channel, 3 vertices of 8 bytes each. It must come through byte for
    // byte, as only positions are merged.
    EXPECT_EQ(0, std::memcmp(raycaster.block(2), source->block(2), 3 * 8));
}

TEST_F(MergePatchWorld, SourcesWithoutPositionsOrColoursAreCopiedThrough)
{
    tvx::Object3D model;
    // Without colours there are no weights, so nothing is traced and the position stays at 50
    // instead of settling at 20.
    auto no_colour = merge_patch_test_geometry({{{0, 0, 50}, 0}}, false);
    tvx::GeometryRaycaster raycaster(&model, no_colour.get(), &parameters, {0, 0, -1});
    raycaster.caster = &caster;
    EXPECT_EQ(raycaster.colour_channel(), -1);
    raycaster.update();
    EXPECT_EQ(raycaster.rays_cast(), 0u);
    EXPECT_NEAR(merge_patch_test_read(raycaster.output(), 0, 0).z, 50.0f, 0.01f);

    tvx::Geometry empty;
    // Colours but no positions: the output still takes over the count of 4 vertices, though there
    // is nothing to trace.
    empty.reformat(4, {{5, 5}});
    tvx::GeometryRaycaster no_positions(&model, &empty, &parameters, {0, 0, -1});
    no_positions.caster = &caster;
    EXPECT_EQ(no_positions.position_channel(), -1);
    no_positions.update();
    EXPECT_EQ(no_positions.rays_cast(), 0u);
    EXPECT_EQ(no_positions.output().vertex_count, 4u);

    // A source that dropped its data casts nothing and reads nothing.
    auto dropped = merge_patch_test_geometry({{{0, 0, 50}, 0}});
    // Channels and vertex count still describe a full geometry while the bytes are gone, so
    // update() cannot rely on the layout alone before it reads.
    dropped->data.clear();
    tvx::GeometryRaycaster without_data(&model, dropped.get(), &parameters, {0, 0, -1});
    without_data.caster = &caster;
    without_data.update();
    EXPECT_EQ(without_data.rays_cast(), 0u);
}

TEST_F(MergePatchWorld, ClonesKeepTheirSetUpAndReferToTheSourcesClone)
{
    tvx::Object3D model;
    auto source = merge_patch_test_geometry({{{0, 0, 50}, 0}, {{0, 0, 70}, 0}});
    tvx::GeometryRaycaster raycaster(&model, source.get(), &parameters, {0, 0, -1});
    std::unique_ptr<tvx::GeometryRaycaster> copy(static_cast<tvx::GeometryRaycaster*>(raycaster.clone()));
    tvx::DependentSet set;
    // The source has to be reported here so that it is cloned as well; otherwise the mapping would
    // have no entry for it when the references are patched.
    raycaster.collect_clone_dependencies(set);
    EXPECT_TRUE(set.contains(source.get()));

    auto source_copy = merge_patch_test_geometry({{{0, 0, 90}, 0}, {{0, 0, 70}, 0}});
    tvx::CloneMapping mapping;
    // Maps the old source to its copy. The model has no entry, and the clone is expected to keep
    // pointing at the same model.
    mapping.entries()[source.get()] = {source_copy.get(), true};
    copy->patch_clone_references(mapping);
    EXPECT_EQ(copy->source(), source_copy.get());
    EXPECT_EQ(copy->model(), &model);
    EXPECT_EQ(copy->down().z, -1.0f);
    EXPECT_EQ(copy->position_channel(), 0);
    EXPECT_EQ(copy->colour_channel(), 1);
    EXPECT_EQ(copy->output().vertex_count, 2u);
    // The original was never given a caster, so the copy needs one of its own before it can trace.
    // Both vertices have weight 0, which makes two rays.
    copy->caster = &caster;
    copy->update();
    EXPECT_EQ(copy->rays_cast(), 2u);

    std::unique_ptr<tvx::GeometryRaycaster> orphan(static_cast<tvx::GeometryRaycaster*>(raycaster.clone()));
    try {
        // This clone still refers to the original source, and an empty mapping has nothing to
        // replace it with. The call must throw rather than leave a reference to the old geometry.
        orphan->patch_clone_references(tvx::CloneMapping{});
        ADD_FAILURE() << "no error";
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_STREQ(e.what(), "[Tarvex:CloneMapping] Reference patching failed.");
    }
}

TEST(MergePatchParameters, ReadFromTheElement)
{
    struct Case
    {
        const char* xml;
        bool read;
        float back, forward, height;
    };
    // The object name is required, the three distances are optional and keep their defaults.
    // Without a name the read fails and leaves the record untouched: the traceback of 50 in the
    // last case is not taken over.
    const Case cases[] = {
        {"<merge_patch object=\"patch\"/>", true, 1000, 1000, 20},
        {"<merge_patch object=\"patch\" traceback_distance=\"50\" traceforward_distance=\"70\" "
         "floating_height=\"3\"/>",
         true, 50, 70, 3},
        {"<merge_patch traceback_distance=\"50\"/>", false, 1000, 1000, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        tvx::XMLDocument doc;
        ASSERT_TRUE(doc.parse_memory(c.xml));
        // A fresh record for each case, so that values left unread show their defaults and not
        // those of the case before.
        tvx::MergePatchParameters record;
        EXPECT_EQ(tvx::MergePatch::load_parameters(record, doc.root()), c.read);
        EXPECT_EQ(record.traceback_distance, c.back);
        EXPECT_EQ(record.traceforward_distance, c.forward);
        EXPECT_EQ(record.floating_height, c.height);
        EXPECT_EQ(record.object, c.read ? tvx::script::idstring("patch") : tvx::script::idstring());
    }
}

// A model of three atoms, each with a producer of its own, over a geometry
// of one triangle whose first vertex is free and the others are pinned.
class MergePatchModel : public MergePatchWorld
{
  protected:
    void SetUp() override
    {
        MergePatchWorld::SetUp();
        // Vertex 0 will settle from 50 to 20 while the other two stay at 50, so the merged
        // triangle is tilted although the source is flat.
        geometry = merge_patch_test_geometry({{{0, 0, 50}, 0}, {{100, 0, 50}, 255}, {{0, 100, 50}, 255}});
        topology = std::make_unique<tvx::Topology>(3, 3);
        topology->indices = {0, 1, 2};
        // The three producers share one geometry and one topology but are separate objects, which
        // lets the tests tell whether each atom gets its own producer back.
        for (int i = 0; i < 3; ++i) {
            auto p = std::make_unique<tvx::NormalManagingGP>();
            p->geometry = geometry.get();
            p->topology = topology.get();
            producers.push_back(std::move(p));
            model.atoms.emplace_back();
            model.atoms.back().geometry.push_back(producers.back().get());
        }
    }
    void TearDown() override
    {
        // The atoms hold bare pointers to the producers, so they are emptied first, while the
        // producers still exist.
        model.atoms.clear();
        model.full_atoms.clear();
        MergePatchWorld::TearDown();
    }

    // Members are destroyed from the last to the first: the model, then the producers it points
    // to, then the topology and geometry those refer to.
    std::unique_ptr<tvx::Geometry> geometry;
    std::unique_ptr<tvx::Topology> topology;
    std::vector<std::unique_ptr<tvx::GeometryProducer>> producers;
    tvx::Model model;
};

TEST_F(MergePatchModel, EveryAtomDrawsThroughOneHookOfTheFirstProducersKind)
{
    // Each newly built producer takes the next instance id, so two temporaries measure how many
    // are built between them. A difference of 2 means that create() built exactly one, the hook.
    const std::uint32_t before = tvx::NormalManagingGP().instance_id;
    auto patch = tvx::MergePatch::create(model, {0, 0, -1}, parameters);
    const std::uint32_t after = tvx::NormalManagingGP().instance_id;
    ASSERT_NE(patch, nullptr);
    tvx::GeometryProducer* hook = patch->hook();
    for (const tvx::RenderAtom& atom : model.atoms)
        EXPECT_EQ(atom.geometry, std::vector<tvx::GeometryProducer*>{hook});
    EXPECT_TRUE(hook->is_a(tvx::type_ids::normal_managing_gp));
    // The hook does not keep the id it was built with but carries that of the first producer it
    // stands in for.
    EXPECT_EQ(hook->instance_id, producers[0]->instance_id);
    EXPECT_EQ(after, before + 2);
    // The raycaster is itself a geometry, so the hook reads merged positions from it, while the
    // triangles still come from the original topology.
    EXPECT_EQ(hook->source_geometry(), patch->raycaster());
    EXPECT_EQ(hook->source_topology(), topology.get());
    EXPECT_EQ(patch->raycaster()->drop_cpu_copy, 0);
    EXPECT_EQ(topology->drop_cpu_copy, 0);

    // Destroying the patch gives the atoms their producers back.
    patch.reset();
    // Each atom must get its own producer back, not merely the first one, whose kind and id the
    // hook had taken.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(model.atoms[i].geometry, std::vector<tvx::GeometryProducer*>{producers[i].get()});
}

TEST_F(MergePatchModel, TheHookProducesTheMergedShape)
{
    auto patch = tvx::MergePatch::create(model, {0, 0, -1}, parameters);
    ASSERT_NE(patch, nullptr);
    // The raycaster is made inside create(), so its caster can be set only afterwards, and must be
    // before the first produce().
    patch->raycaster()->caster = &caster;
    tvx::GeometryProducer* hook = patch->hook();
    tvx::ChannelList channels;
    std::uint32_t count = 0;
    hook->description(channels, count);
    ASSERT_EQ(count, 3u);
    // The description gives the channels and vertex count the hook will write, and the buffer has
    // to hold that many whole vertices before produce() fills it.
    std::vector<std::uint8_t> buffer(std::size_t(tvx::vertex_size(channels)) * count);
    // The test makes no update() call of its own; the 20 found below shows that producing traces
    // first.
    hook->produce(buffer.data(), 0, count);
    const tvx::VertexChannelList layout =
        tvx::VertexLayout::from_channel_types(channels, buffer.data(), count);
    const tvx::ChannelRecord positions = layout.find_channel(1);
    ASSERT_TRUE(positions.present);
    Vector3 first;
    std::memcpy(&first, positions.element(0), 12);
    EXPECT_NEAR(first.z, 20.0f, 0.01f);
    // The normal follows the tilted triangle.
    const tvx::ChannelRecord normals = layout.find_channel(2);
    ASSERT_TRUE(normals.present);
    Vector3 n;
    std::memcpy(&n, normals.element(1), 12);
    // With the corners at z 20, 50 and 50 the edges are (100, 0, 30) and (0, 100, 30). Their cross
    // product is (-3000, -3000, 10000), so x is about -0.28 at unit length. The flat source would
    // give 0. The absolute value keeps the check independent of winding.
    EXPECT_GT(std::fabs(n.x), 0.05f);
}

TEST_F(MergePatchModel, ModelsItCannotHookAreLeftAlone)
{
    tvx::Model empty;
    EXPECT_EQ(tvx::MergePatch::create(empty, {0, 0, -1}, parameters), nullptr);
    // A first atom without a producer gives no kind to build a hook from, so the answer is null
    // even though the other atoms have theirs.
    model.atoms[0].geometry.clear();
    EXPECT_EQ(tvx::MergePatch::create(model, {0, 0, -1}, parameters), nullptr);

    tvx::InterleavedArchiveGP other;
    // An unsupported kind of producer is an error, unlike the two null results above.
    model.atoms[0].geometry = {&other};
    try {
        tvx::MergePatch::create(model, {0, 0, -1}, parameters);
        ADD_FAILURE() << "no error";
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_STREQ(e.what(), "[MergePatch] Trying to hook unsupported geometry producer.");
    }
    // The throw must come before any atom is changed, so both the first atom and the ones after it
    // still hold their own producers.
    EXPECT_EQ(model.atoms[0].geometry, std::vector<tvx::GeometryProducer*>{&other});
    EXPECT_EQ(model.atoms[1].geometry, std::vector<tvx::GeometryProducer*>{producers[1].get()});
}

} // namespace
