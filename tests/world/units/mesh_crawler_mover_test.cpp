// Mesh-crawling movers at the fixed step: units kept on the closest point
// of a small hand-made mesh, carried along by a moving or turning model,
// and what happens at the mesh's edge, with degenerate or damaged meshes,
// and when the mesh is replaced or its model destroyed in use.
#include "physics/collision_mesh_db.h"
#include "render/closest_point.h"
#include "render/model.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "utility/math/matrix4.h"
#include "scene/object3d.h"
#include "script/script_errors.h"
#include "utility/deferred_release_list.h"
#include "utility/error_with_c_stack.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "world/units/unit.h"
#include "world/units/unit_mover.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::GQuat;
using tvx::MeshCrawlerMover;
using tvx::Unit;
using tvx::Vector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;

constexpr float crawl_step = 1.0f / 60.0f;
// The fall a step adds to the target: gravity over half a step squared.
constexpr float crawl_fall = 982.0f * crawl_step * crawl_step * 0.5f;

// A model whose one atom holds the given triangles.
struct CrawlMesh
{
    tvx::Geometry geometry;
    tvx::Topology topology;
    tvx::NormalManagingGP producer;
    tvx::TopologyIP index_producer;
    std::unique_ptr<tvx::Model> model = std::make_unique<tvx::Model>();

    CrawlMesh(const std::string& name, const std::vector<Vector3>& positions,
              const std::vector<std::uint16_t>& indices)
        : topology{3, static_cast<std::uint32_t>(indices.size())}
    {
        geometry.reformat(static_cast<std::uint32_t>(positions.size()), {{3, tvx::vertex_channel::position}});
        std::memcpy(geometry.data.data(), positions.data(), positions.size() * sizeof(Vector3));
        topology.indices = indices;
        producer.geometry = &geometry;
        producer.topology = &topology;
        producer.after_load();
        index_producer.topology = &topology;
        index_producer.after_load();
        model->name = idstring(name);
        tvx::RenderAtom atom;
        atom.geometry = {&producer};
        atom.index_producer = &index_producer;
        model->atoms = {atom};
        place(Vector3{}, GQuat());
    }
    void place(const Vector3& at, const GQuat& q)
    {
        model->local.set_rotation_translation(q, at);
        model->update_world_transform();
    }
};

// Flat ground from x = -200 to 0, a ramp rising 100 over x = 0 to 200, and a
// plateau at z = 100 from x = 200 to 400; all 200 wide in y about 0.
CrawlMesh* make_ramp(std::vector<std::unique_ptr<CrawlMesh>>& store)
{
    const std::vector<Vector3> p{{-200, -100, 0},  {0, -100, 0},    {0, 100, 0},      {-200, 100, 0},
                                 {200, -100, 100}, {200, 100, 100}, {400, -100, 100}, {400, 100, 100}};
    store.push_back(std::make_unique<CrawlMesh>(
        "ramp", p, std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3, 1, 4, 5, 1, 5, 2, 4, 6, 7, 4, 7, 5}));
    return store.back().get();
}

// The height of the ramp's surface at x.
float ramp_height(float x)
{
    if (x <= 0.0f)
        return 0.0f;
    if (x >= 200.0f)
        return 100.0f;
    return x * 0.5f;
}

// A square 200 on a side in the plane z = 0, centred on the model's origin.
CrawlMesh* make_square(std::vector<std::unique_ptr<CrawlMesh>>& store, const std::string& name = "square")
{
    const std::vector<Vector3> p{{-100, -100, 0}, {100, -100, 0}, {100, 100, 0}, {-100, 100, 0}};
    store.push_back(std::make_unique<CrawlMesh>(name, p, std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3}));
    return store.back().get();
}

// A unit's scene-model instance: a root object only.
class CrawlTestModel : public tvx::UnitModel
{
  public:
    tvx::Object3D* root_object() const override { return const_cast<tvx::Object3D*>(&root); }
    void update() override { root.update_tree(); }
    Vector3 position() const override { return root.local.translation(); }
    tvx::Object3D root;
};

class MeshCrawlerMoverTest : public ::testing::Test
{
  protected:
    void SetUp() override { tvx::CollisionMeshDB::shape_cache_instance().clear(); }
    void TearDown() override
    {
        units.clear();
        // The database keys its meshes by the producers' addresses, which the
        // next test may reuse.
        tvx::CollisionMeshDB::shape_cache_instance().clear();
        tvx::DeferredReleaseList::release_all();
    }

    static std::unique_ptr<MeshCrawlerMover> make_mover(const Vector3& at, Unit* unit = nullptr)
    {
        tvx::MeshCrawlerMoverData data;
        data.name = idstring("crawl");
        std::unique_ptr<tvx::Mover> made = data.create_mover(unit, at, nullptr);
        return std::unique_ptr<MeshCrawlerMover>(static_cast<MeshCrawlerMover*>(made.release()));
    }

    Unit* add_unit(const Vector3& at)
    {
        auto unit = std::make_unique<Unit>(static_cast<std::int32_t>(units.size()));
        auto model = std::make_unique<CrawlTestModel>();
        model->root.local.set_translation(at);
        model->root.update_world_transform();
        unit->set_model_instance(std::move(model));
        unit->set_timer(&timer);
        unit->orientation_source = Unit::orientation_script;
        units.push_back(std::move(unit));
        return units.back().get();
    }

    tvx::Timer timer;
    std::vector<std::unique_ptr<CrawlMesh>> meshes;
    std::vector<std::unique_ptr<Unit>> units;
};

void expect_near(const Vector3& got, const Vector3& want, float tolerance, const std::string& what)
{
    EXPECT_NEAR(got.x, want.x, tolerance) << what;
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
    EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

// --- Parameters --------------------------------------------------------------------

TEST_F(MeshCrawlerMoverTest, MoverElementTypeChoosesTheRecord)
{
    struct Case
    {
        const char* xml;
        bool made;
        bool mesh;
        float radius;
    };
    const Case cases[] = {
        {"<mover name='crawl' type='mesh' size='40 40 100' mass='5'/>", true, true, 0.0f},
        {"<mover name='walk' size='40 40 100'/>", true, false, 50.0f},
        {"<mover name='walk' type='havok' size='60 60 100'/>", true, false, 50.0f},
        {"<mover name='odd' type='wheels'/>", false, false, 0.0f},
    };
    for (const Case& c : cases) {
        tvx::XMLDocument doc;
        ASSERT_TRUE(doc.parse_memory(c.xml)) << c.xml;
        std::unique_ptr<tvx::MoverData> data = tvx::MoverData::create(doc.root());
        ASSERT_EQ(data != nullptr, c.made) << c.xml;
        if (!data)
            continue;
        EXPECT_EQ(dynamic_cast<tvx::MeshCrawlerMoverData*>(data.get()) != nullptr, c.mesh) << c.xml;
        EXPECT_FLOAT_EQ(data->radius(), c.radius) << c.xml;
        if (c.mesh) {
            // A crawler needs no physics world.
            std::unique_ptr<tvx::Mover> mover = data->create_mover(nullptr, {1, 2, 3}, nullptr);
            EXPECT_EQ(mover->name, idstring("crawl"));
            EXPECT_FLOAT_EQ(mover->mass, 5.0f);
            EXPECT_EQ(mover->position, (Vector3{1, 2, 3}));
            EXPECT_EQ(mover->type_name(), "<MeshCrawlerMover>");
            EXPECT_TRUE(mover->is_a(tvx::Mover::class_id));
            EXPECT_TRUE(mover->is_a(MeshCrawlerMover::script_class_id));
            Vector3 free;
            EXPECT_TRUE(mover->find_free_position(0.0f, &free));
            EXPECT_EQ(free, (Vector3{1, 2, 3}));
            EXPECT_TRUE(mover->find_free_position(0.0f, nullptr));
            EXPECT_TRUE(mover->is_on_floor());
        }
    }
}

// --- Closest point -----------------------------------------------------------------

TEST_F(MeshCrawlerMoverTest, OneStepTakesTheClosestPointOfTheMesh)
{
    CrawlMesh* ramp = make_ramp(meshes);
    struct Case
    {
        const char* name;
        Vector3 start;
        Vector3 displacement;
        Vector3 expected; // before the step's fall
    };
    // The ramp's upward normal is (-1, 0, 2) / sqrt(5).
    const float k = 1.0f / std::sqrt(5.0f);
    const Case cases[] = {
        {"above the flat ground: straight down", {-100, 0, 50}, {0, 0, 0}, {-100, 0, 0}},
        {"below the flat ground: straight up", {-50, 20, -30}, {0, 0, 0}, {-50, 20, 0}},
        {"above the ramp: along its normal",
         Vector3{100, 0, 50} + Vector3{-1, 0, 2} * (30.0f * k),
         {0, 0, 0},
         {100, 0, 50}},
        {"a move across onto the plateau", {150, 0, 75}, {150, 30, 25}, {300, 30, 100}},
        {"past the side of the mesh: onto its edge", {-100, 0, 0}, {0, 250, 0}, {-100, 100, 0}},
        {"past the end of the mesh: onto its corner", {300, 0, 100}, {300, -300, 0}, {400, -100, 100}},
        {"far below the plateau's end", {500, 0, -100}, {0, 0, 0}, {400, 0, 100}},
    };
    for (const Case& c : cases) {
        auto mover = make_mover(c.start);
        mover->set_mesh(ramp->model.get());
        ASSERT_EQ(mover->triangles().size(), 6u);
        mover->update(crawl_step, c.displacement, GQuat());
        // The step's small fall moves the target; on slopes it slides a
        // little along them.
        expect_near(mover->position, c.expected, crawl_fall + 1e-3f, c.name);
        EXPECT_TRUE(mover->matrix_valid()) << c.name;
    }
}

TEST_F(MeshCrawlerMoverTest, OfEquallyNearTrianglesTheFirstWins)
{
    // Two copies of one triangle, the second a hair higher: the target lies
    // exactly between them, and the first triangle listed keeps the point.
    const std::vector<Vector3> p{{0, 0, 0}, {100, 0, 0}, {0, 100, 0}, {0, 0, 2}, {100, 0, 2}, {0, 100, 2}};
    meshes.push_back(std::make_unique<CrawlMesh>("twin", p, std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));
    auto mover = make_mover({10, 10, 1});
    mover->gravity = Vector3{};
    mover->set_mesh(meshes.back()->model.get());
    mover->update(crawl_step, {}, GQuat());
    EXPECT_EQ(mover->position.z, 0.0f);
    EXPECT_NEAR(mover->position.x, 10.0f, 1e-4f);
}

TEST_F(MeshCrawlerMoverTest, SearchFindsWhatAFullScanFindsWhereverTheTargetJumps)
{
    // A bumpy 12 x 12 grid of quads, 50 apart; the mover is sent to far and
    // near targets in turn, so the last step's triangle is sometimes a good
    // first guess and sometimes a poor one.
    constexpr int n = 12;
    std::vector<Vector3> p;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            p.push_back({50.0f * x, 50.0f * y, static_cast<float>((x * 7 + y * 13) % 11) * 6.0f});
    std::vector<std::uint16_t> indices;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const auto v = static_cast<std::uint16_t>(y * (n + 1) + x);
            const auto up = static_cast<std::uint16_t>(v + n + 1);
            indices.insert(indices.end(),
                           {v, static_cast<std::uint16_t>(v + 1), up, static_cast<std::uint16_t>(v + 1),
                            static_cast<std::uint16_t>(up + 1), up});
        }
    meshes.push_back(std::make_unique<CrawlMesh>("bumps", p, indices));
    auto mover = make_mover({0, 0, 0});
    mover->gravity = Vector3{};
    mover->set_mesh(meshes.back()->model.get());
    ASSERT_EQ(mover->triangles().size(), static_cast<std::size_t>(2 * n * n));
    std::uint32_t seed = 12345;
    auto next = [&seed](float range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f * range;
    };
    for (int i = 0; i < 200; ++i) {
        const bool far = i % 3 == 0;
        const Vector3 d = far ? Vector3{next(800) - 100, next(800) - 100, next(200) - 100}
                              : Vector3{next(30) - 15, next(30) - 15, next(20) - 10};
        const Vector3 target = mover->position + d;
        float best = std::numeric_limits<float>::infinity();
        Vector3 expected;
        for (const MeshCrawlerMover::Triangle& t : mover->triangles()) {
            Vector3 q;
            tvx::closest_point_on_triangle(t.data(), target, q);
            if ((q - target).length_squared() < best) {
                best = (q - target).length_squared();
                expected = q;
            }
        }
        mover->update(crawl_step, d, GQuat());
        expect_near(mover->position, expected, 1e-3f, "jump " + std::to_string(i));
    }
}

// --- A unit crawling --------------------------------------------------------------

TEST_F(MeshCrawlerMoverTest, UnitWalksOverTheRampOnItsSurface)
{
    CrawlMesh* ramp = make_ramp(meshes);
    Unit* unit = add_unit({-150, 0, 0});
    auto made = make_mover(unit->world_position(), unit);
    MeshCrawlerMover* mover = made.get();
    unit->add_mover(std::move(made), 0.0f);
    mover->set_mesh(ramp->model.get());
    float highest = -1.0f;
    for (int i = 0; i < 300; ++i) { // 5 seconds at 150 units a second along +x
        unit->move({150.0f * crawl_step, 0, 0});
        timer.update(crawl_step);
        unit->update();
        const Vector3 p = unit->position();
        // On the surface every frame, a little behind on the slope, where
        // gravity pulls each target back down it.
        EXPECT_NEAR(p.z, ramp_height(p.x), 0.5f) << "frame " << i << " x " << p.x;
        EXPECT_NEAR(p.y, 0.0f, 1e-3f);
        highest = std::max(highest, p.z);
    }
    // Walked up onto the plateau and then to its far edge, where it stops.
    EXPECT_FLOAT_EQ(highest, 100.0f);
    EXPECT_NEAR(unit->position().x, 400.0f, 1e-3f);
    EXPECT_EQ(unit->airborne_frames(), 0);
}

TEST_F(MeshCrawlerMoverTest, MoverIsCarriedByAMovingAndTurningModel)
{
    CrawlMesh* square = make_square(meshes);
    square->place({1000, 0, 0}, GQuat());
    auto mover = make_mover({1050, 0, 0});
    mover->set_mesh(square->model.get());
    mover->update(crawl_step, {}, GQuat());
    ASSERT_NEAR(mover->position.x, 1050.0f, 1e-3f);

    // A turntable: a quarter turn about z over 90 steps, sliding along y.
    for (int i = 1; i <= 90; ++i) {
        GQuat turn;
        turn.set_axis_angle({0, 0, 1}, 0.017453292f * static_cast<float>(i));
        square->place({1000, 2.0f * static_cast<float>(i), 0}, turn);
        mover->update(crawl_step, {}, mover->rotation);
    }
    // The point 50 along the model's x axis went a quarter turn round.
    expect_near(mover->position, {1000, 180 + 50, 0}, 0.05f, "carried round");
    const tvx::Matrix4 m = mover->rotation.to_matrix();
    expect_near(m.row(0), {0, 1, 0}, 1e-3f, "turned with the model");
    expect_near(m.row(2), {0, 0, 1}, 1e-4f, "upright on the model");
}

TEST_F(MeshCrawlerMoverTest, OnATiltedTurningModelTheHeadingTurnsWithTheModel)
{
    CrawlMesh* square = make_square(meshes);
    GQuat tilt;
    tilt.set_axis_angle({1, 0, 0}, 0.6f);
    square->place({}, tilt);
    auto mover = make_mover({0, 0, 0});
    mover->set_mesh(square->model.get());
    mover->gravity = Vector3{};
    // The unit heads along the model's x axis and keeps asking for the
    // rotation the mover gave it.
    mover->update(crawl_step, {}, tilt);
    for (int i = 1; i <= 60; ++i) {
        GQuat spin;
        spin.set_axis_angle({0, 0, 1}, 0.02f * static_cast<float>(i));
        square->place({}, spin * tilt);
        mover->update(crawl_step, {}, mover->rotation);
        const tvx::Matrix4 model_world = square->model->world;
        const tvx::Matrix4 m = mover->rotation.to_matrix();
        // Facing along the model's own x axis, standing on its plane.
        expect_near(m.row(0), model_world.row(0), 1e-3f, "step " + std::to_string(i));
        expect_near(m.row(2), model_world.row(2), 1e-3f, "step " + std::to_string(i));
    }
}

TEST_F(MeshCrawlerMoverTest, ZeroStepOnlySetsTheRotation)
{
    CrawlMesh* square = make_square(meshes);
    auto mover = make_mover({10, 10, 40});
    mover->set_mesh(square->model.get());
    mover->pending_acceleration = {5, 0, 0};
    GQuat tilted;
    tilted.set_axis_angle({1, 0, 0}, 0.5f);
    mover->update(0.0f, {100, 0, 0}, tilted);
    EXPECT_EQ(mover->position, (Vector3{10, 10, 40}));
    EXPECT_EQ(mover->rotation, tilted);
    EXPECT_EQ(mover->pending_acceleration, (Vector3{5, 0, 0}));
    EXPECT_FALSE(mover->matrix_valid());
}

TEST_F(MeshCrawlerMoverTest, VelocityDampsAndTakesThePendingAcceleration)
{
    CrawlMesh* square = make_square(meshes);
    auto mover = make_mover({0, 0, 0});
    mover->set_mesh(square->model.get());
    mover->velocity = {60, 0, 0};
    mover->pending_acceleration = {0, 120, 0};
    mover->update(crawl_step, {}, GQuat());
    EXPECT_NEAR(mover->velocity.x, 60.0f * std::exp(-15.0f * crawl_step), 1e-4f);
    EXPECT_NEAR(mover->velocity.y, 120.0f * crawl_step, 1e-4f);
    EXPECT_EQ(mover->pending_acceleration, Vector3{});
    // The old velocity carried the target a step along x.
    EXPECT_NEAR(mover->position.x, 60.0f * crawl_step, 1e-4f);
}

// --- Bad meshes and models ----------------------------------------------------------

TEST_F(MeshCrawlerMoverTest, DegenerateAndNonFiniteTrianglesAreLeftOut)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // One real triangle; a sliver whose corners lie on a line reaching far
    // out; one with a corner repeated; two with non-finite corners.
    const std::vector<Vector3> p{{0, 0, 0},    {100, 0, 0},  {0, 100, 0}, {500, 0, 50},
                                 {600, 0, 50}, {700, 0, 50}, {nan, 0, 0}, {0, inf, 0}};
    meshes.push_back(std::make_unique<CrawlMesh>(
        "damaged", p, std::vector<std::uint16_t>{3, 4, 5, 0, 1, 2, 3, 3, 4, 6, 1, 2, 0, 7, 2}));
    auto mover = make_mover({600, 0, 60});
    mover->set_mesh(meshes.back()->model.get());
    ASSERT_EQ(mover->triangles().size(), 1u);
    mover->update(crawl_step, {}, GQuat());
    expect_near(mover->position, {100, 0, 0}, 1e-3f, "onto the one real triangle");

    // A mesh of nothing but degenerate triangles has no surface: the mover
    // sits at the model's origin, as with a model without a mesh.
    const std::vector<Vector3> line{{0, 0, 0}, {10, 0, 0}, {20, 0, 0}};
    meshes.push_back(std::make_unique<CrawlMesh>("line", line, std::vector<std::uint16_t>{0, 1, 2}));
    meshes.back()->place({7, 8, 9}, GQuat());
    mover->set_mesh(meshes.back()->model.get());
    EXPECT_TRUE(mover->triangles().empty());
    mover->update(crawl_step, {}, GQuat());
    EXPECT_EQ(mover->position, (Vector3{7, 8, 9}));

    tvx::Model bare;
    bare.name = idstring("bare");
    bare.local.set_translation({-5, 0, 3});
    bare.update_world_transform();
    mover->set_mesh(&bare);
    EXPECT_TRUE(mover->triangles().empty());
    mover->update(crawl_step, {10, 10, 10}, GQuat());
    EXPECT_EQ(mover->position, (Vector3{-5, 0, 3}));
    mover->set_mesh(nullptr);
}

TEST_F(MeshCrawlerMoverTest, MeshWithIndicesPastItsVerticesIsRefusedAndTheOldOneKept)
{
    CrawlMesh* square = make_square(meshes);
    meshes.push_back(std::make_unique<CrawlMesh>("broken_mesh",
                                                 std::vector<Vector3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                                 std::vector<std::uint16_t>{0, 1, 7}));
    auto mover = make_mover({20, 30, 5});
    mover->set_mesh(square->model.get());
    mover->update(crawl_step, {}, GQuat());
    try {
        mover->set_mesh(meshes.back()->model.get());
        ADD_FAILURE() << "a mesh naming a missing vertex was taken";
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_NE(std::string(e.what()).find("broken_mesh"), std::string::npos) << e.what();
    }
    EXPECT_EQ(mover->model(), square->model.get());
    EXPECT_EQ(mover->triangles().size(), 2u);
    EXPECT_TRUE(mover->matrix_valid());
}

TEST_F(MeshCrawlerMoverTest, MoverWithoutAUsableModelStaysWhereItIs)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* name;
        bool give_mesh;
        Vector3 scale_row; // the model's x axis row (zero: a model scaled to nothing)
        Vector3 displacement;
        float dt;
    };
    const Case cases[] = {
        {"no mesh ever set", false, {1, 0, 0}, {30, 0, 0}, crawl_step},
        {"a model scaled to nothing", true, {0, 0, 0}, {30, 0, 0}, crawl_step},
        {"an infinite displacement", true, {1, 0, 0}, {inf, 0, 0}, crawl_step},
        {"a displacement of NaN", true, {1, 0, 0}, {0, nan, 0}, crawl_step},
        {"an infinite time step", true, {1, 0, 0}, {30, 0, 0}, inf},
    };
    for (const Case& c : cases) {
        CrawlMesh* square = make_square(meshes);
        auto mover = make_mover({10, 20, 0});
        if (c.give_mesh) {
            mover->set_mesh(square->model.get());
            square->model->world.set_row(0, c.scale_row);
        }
        for (int i = 0; i < 3; ++i)
            mover->update(c.dt, c.displacement, GQuat());
        EXPECT_EQ(mover->position, (Vector3{10, 20, 0})) << c.name;
        EXPECT_TRUE(std::isfinite(mover->velocity.x) && std::isfinite(mover->velocity.y) &&
                    std::isfinite(mover->velocity.z))
            << c.name;
    }
}

// --- The mesh replaced or gone while in use --------------------------------------------

TEST_F(MeshCrawlerMoverTest, ReplacedMeshIsTakenWithoutACarryJump)
{
    CrawlMesh* first = make_square(meshes, "first");
    CrawlMesh* second = make_square(meshes, "second");
    second->place({0, 0, 500}, GQuat());
    auto mover = make_mover({30, 40, 0});
    mover->set_mesh(first->model.get());
    mover->update(crawl_step, {}, GQuat());
    // The second model moves before and after the switch: only its motion
    // after the mover's first step on it may carry the mover.
    second->place({0, 0, 600}, GQuat());
    mover->set_mesh(second->model.get());
    EXPECT_FALSE(mover->matrix_valid());
    mover->update(crawl_step, {}, GQuat());
    expect_near(mover->position, {30, 40, 600}, 1e-3f, "onto the new mesh");
    second->place({50, 0, 600}, GQuat());
    mover->update(crawl_step, {}, GQuat());
    expect_near(mover->position, {80, 40, 600}, 1e-3f, "carried by the new model");
    // The first model moving no longer matters.
    first->place({0, 0, -300}, GQuat());
    mover->update(crawl_step, {}, GQuat());
    expect_near(mover->position, {80, 40, 600}, 1e-3f, "the old model is forgotten");
}

TEST_F(MeshCrawlerMoverTest, TakingOverFromAnotherMoverIsNotCarriedByEarlierModelMotion)
{
    CrawlMesh* square = make_square(meshes);
    auto mover = make_mover({0, 0, 0});
    mover->set_mesh(square->model.get());
    mover->update(crawl_step, {}, GQuat());
    ASSERT_TRUE(mover->matrix_valid());
    // Another mover carried the unit meanwhile, and the model moved.
    auto other = make_mover({-60, 20, 5});
    other->velocity = {1, 2, 0};
    mover->copy_state(*other);
    EXPECT_FALSE(mover->matrix_valid());
    EXPECT_EQ(mover->velocity, (Vector3{1, 2, 0}));
    square->place({300, 0, 0}, GQuat());
    mover->gravity = Vector3{};
    mover->velocity = Vector3{};
    mover->update(crawl_step, {}, GQuat());
    // Onto the mesh's nearest point, not 300 along with the model.
    expect_near(mover->position, {200, 20, 0}, 1e-3f, "after taking over");
}

TEST_F(MeshCrawlerMoverTest, ModelPlacedAtNonFiniteValuesIsNotFollowed)
{
    CrawlMesh* square = make_square(meshes);
    auto mover = make_mover({10, 10, 0});
    mover->set_mesh(square->model.get());
    mover->update(crawl_step, {}, GQuat());
    square->model->world.set_row(3, {std::numeric_limits<float>::quiet_NaN(), 0, 0});
    mover->update(crawl_step, {5, 0, 0}, GQuat());
    EXPECT_NEAR(mover->position.x, 10.0f, 1e-3f);
    EXPECT_TRUE(std::isfinite(mover->rotation.x) && std::isfinite(mover->rotation.w));
    EXPECT_FALSE(mover->matrix_valid());
    // Placed soundly again, the model is crawled on once more.
    square->place({0, 0, 0}, GQuat());
    mover->update(crawl_step, {5, 0, 0}, GQuat());
    EXPECT_NEAR(mover->position.x, 15.0f, 1e-3f);
}

TEST_F(MeshCrawlerMoverTest, DestroyedModelLeavesTheMoverWhereItIs)
{
    CrawlMesh* square = make_square(meshes);
    auto mover = make_mover({30, 40, 10});
    mover->set_mesh(square->model.get());
    mover->update(crawl_step, {}, GQuat());
    const Vector3 stood = mover->position;
    square->model.reset();
    EXPECT_EQ(mover->model(), nullptr);
    mover->update(crawl_step, {25, 0, 0}, GQuat());
    EXPECT_EQ(mover->position, stood);
    EXPECT_FALSE(mover->matrix_valid());
    // The mesh database may drop its meshes while the mover keeps its copy.
    tvx::CollisionMeshDB::shape_cache_instance().clear();
    EXPECT_EQ(mover->triangles().size(), 2u);
}

// --- Scripts -----------------------------------------------------------------------

TEST_F(MeshCrawlerMoverTest, ScriptsReachTheMoverThroughTheUnitAndSetItsMesh)
{
    CrawlMesh* square = make_square(meshes);
    square->place({0, 0, 70}, GQuat());
    Unit* unit = add_unit({0, 0, 0});
    auto made = make_mover({10, 0, 0}, unit);
    MeshCrawlerMover* mover = made.get();
    unit->add_mover(std::move(made), 0.0f);

    const ScriptValue unit_value = unit->script_value();
    const ScriptValue active = unit_value.member(idstring("mover")).invoke({});
    EXPECT_EQ(active.type_name(), "<MeshCrawlerMover>");
    const ScriptValue by_name = unit_value.member(idstring("mover_by_name"));
    EXPECT_TRUE(by_name.invoke({ScriptValue("crawl")}).to_boolean());
    EXPECT_TRUE(by_name.invoke({ScriptValue("other")}).is_void());
    const ScriptValue set_mesh = active.member(idstring("set_mesh"), true);

    set_mesh.invoke({ScriptValue(static_cast<tvx::script::LibraryHelper*>(square->model.get()))});
    EXPECT_EQ(mover->model(), square->model.get());
    mover->update(crawl_step, {}, GQuat());
    EXPECT_NEAR(mover->position.z, 70.0f, 1e-3f);

    // Not a model: refused by name, the mesh kept.
    tvx::Object3D plain(idstring("plain"));
    try {
        set_mesh.invoke({ScriptValue(static_cast<tvx::script::LibraryHelper*>(&plain))});
        ADD_FAILURE() << "a plain object was taken as a mesh";
    } catch (const tvx::script::TSError& e) {
        EXPECT_NE(std::string(e.what()).find("Value is not of type <Model>"), std::string::npos) << e.what();
    }
    EXPECT_EQ(mover->model(), square->model.get());

    // nil (a missing object of the unit, say) drops the mesh: the mover stops.
    set_mesh.invoke({ScriptValue()});
    EXPECT_EQ(mover->model(), nullptr);
    const Vector3 stood = mover->position;
    mover->update(crawl_step, {40, 0, 0}, GQuat());
    EXPECT_EQ(mover->position, stood);

    // A value kept past the unit answers as a destroyed object.
    units.clear();
    EXPECT_FALSE(active.to_boolean());
}

} // namespace
