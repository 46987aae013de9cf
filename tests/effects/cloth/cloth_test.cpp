// Verlet cloth: particle positions after fixed steps against hand-computed
// Verlet steps (fixed vertices stay, constraints relax once per step), the
// frame-step rules, the wind, the set-up from a mesh or a model's first
// atom, and the vertices the cloth hands the device.
#include "effects/cloth/cloth.h"
#include "effects/cloth/cloth_scene_model_part.h"
#include "render/device/render_device.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using tvx::Cloth;
using tvx::ClothMesh;
using tvx::ClothParameters;
using tvx::Vector3;
using tvx::VerletParticleSimulator;

// h squared as the simulator rounds it.
constexpr float kVerletH2 = VerletParticleSimulator::time_step * VerletParticleSimulator::time_step;

bool all_finite(const VerletParticleSimulator& s)
{
    for (const tvx::VerletParticle& p : s.particles)
        if (!std::isfinite(p.position.x) || !std::isfinite(p.position.y) || !std::isfinite(p.position.z))
            return false;
    return true;
}

TEST(VerletSimulator, FrameStepsTakeWholeStepsOfAThirtiethAndDropTheRest)
{
    struct Case
    {
        const char* what;
        float dt;
        int steps;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"0.05 s: one step, 0.0167 s dropped", 0.05f, 1},
        {"0.016 s: no step", 0.016f, 0},
        {"0.11 s: three steps", 0.11f, 3},
        {"zero", 0.0f, 0},
        {"negative", -1.0f, 0},
        {"not a number", std::nanf(""), 0},
        {"infinite", inf, 0},
        {"huge: bounded", 1e30f, VerletParticleSimulator::max_steps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VerletParticleSimulator s;
        s.add_particle({0, 0, 0}, 1.0f);
        s.particles[0].acceleration = {10, 0, 0};
        EXPECT_EQ(s.update(c.dt), c.steps);
        // Hand-computed: x_n = x_{n-1} + (x_{n-1} - x_{n-2}) + h^2 a, from rest.
        float x = 0.0f, previous = 0.0f, z = 0.0f, previous_z = 0.0f;
        for (int i = 0; i < c.steps; ++i) {
            const float nx = x + (x - previous) + kVerletH2 * 10.0f;
            const float nz = z + (z - previous_z) + kVerletH2 * -982.0f;
            previous = x;
            previous_z = z;
            x = nx;
            z = nz;
        }
        EXPECT_FLOAT_EQ(s.particles[0].position.x, x);
        EXPECT_FLOAT_EQ(s.particles[0].position.z, z);
        EXPECT_EQ(s.particles[0].acceleration, Vector3{}) << "cleared, step or not";
        EXPECT_TRUE(all_finite(s));
    }
}

TEST(VerletSimulator, FixedParticlesStayAndConstraintsRelaxOncePerStep)
{
    VerletParticleSimulator s;
    s.add_particle({0, 0, 0}, 0.0f); // fixed
    s.add_particle({0, 0, -10}, 1.0f);
    s.add_particle({0, 0, -20}, 1.0f);
    s.add_constraint(0, 1, 1.0f, -1.0f);
    s.add_constraint(1, 2, 1.0f, -1.0f);
    s.add_constraint(1, 0, 1.0f, -1.0f); // the same pair: nothing
    ASSERT_EQ(s.constraints.size(), 2u);
    EXPECT_EQ(s.constraints[0].rest, 10.0f);
    ASSERT_EQ(s.update(0.05f), 1);

    // By hand: both free particles fall by g h^2; the first constraint puts
    // particle 1 back at 10 from the fixed one; the second then shares the
    // error between particles 1 and 2 (equal masses), using particle 1's
    // corrected position.
    const float fall = -982.0f * kVerletH2;
    const float z2 = -20.0f + fall;
    // First constraint: particle 1 (at -10 + fall) goes back to -10.
    const float z1 = -10.0f;
    // Second: d = z2 - z1, f = (|d| - 10) / (2 |d|); z1 += f d, z2 -= f d.
    const float d = z2 - z1;
    const float f = (std::fabs(d) - 10.0f) / (2.0f * std::fabs(d));
    EXPECT_EQ(s.particles[0].position, Vector3{}) << "fixed";
    EXPECT_FLOAT_EQ(s.particles[1].position.z, z1 + f * d);
    EXPECT_FLOAT_EQ(s.particles[2].position.z, z2 - f * d);
    EXPECT_FLOAT_EQ(s.particles[2].position.z - s.particles[1].position.z, -10.0f);
}

TEST(VerletSimulator, DegenerateInputNeverGivesNaN)
{
    VerletParticleSimulator s;
    s.add_particle({0, 0, 0}, 0.0f);
    s.add_particle({0, 0, 0}, 0.0f);              // coincides, fixed
    s.add_particle({5, 0, 0}, std::nanf(""));     // NaN mass: fixed
    s.add_particle({6, 0, 0}, -2.0f);             // negative mass: fixed
    s.add_particle({7, 0, 0}, 1e-45f);            // 1 / mass overflows: fixed
    s.add_particle({0, 0, 0}, 1.0f);              // free, on the fixed ones
    s.add_constraint(0, 1, 1.0f, -1.0f);          // both ends fixed
    s.add_constraint(0, 5, 1.0f, -1.0f);          // coincident ends
    s.add_constraint(2, 3, 0.0f, -1.0f);          // stiffness 0 counts as 1
    s.add_constraint(3, 4, std::nanf(""), -1.0f); // so does NaN
    s.add_constraint(0, 99, 1.0f, -1.0f);         // no such particle
    EXPECT_EQ(s.constraints.size(), 4u);
    EXPECT_EQ(s.constraints[2].rest, 1.0f);
    for (int i = 0; i < 20; ++i)
        s.update(0.1f);
    EXPECT_TRUE(all_finite(s));
    EXPECT_EQ(s.particles[2].position, (Vector3{5, 0, 0}));
    EXPECT_EQ(s.particles[3].position, (Vector3{6, 0, 0}));
    EXPECT_EQ(s.particles[4].position, (Vector3{7, 0, 0}));
}

TEST(VerletSimulator, StiffnessDividesTheRestLength)
{
    const float infinite = std::numeric_limits<float>::infinity();
    for (const auto& [stiffness, rest] :
         {std::pair{1.0f, 10.0f}, {2.0f, 5.0f}, {0.5f, 20.0f}, {-2.0f, -5.0f}, {infinite, 0.0f}}) {
        VerletParticleSimulator s;
        s.add_particle({0, 0, 0}, 1.0f);
        s.add_particle({10, 0, 0}, 1.0f);
        s.add_constraint(0, 1, stiffness, -1.0f);
        EXPECT_FLOAT_EQ(s.constraints[0].rest, rest) << stiffness;
    }
}

// A 2 x 2 square in the xy plane: vertices 0 (0,0), 1 (10,0), 2 (10,10),
// 3 (0,10), triangles (0,1,2) and (0,2,3); vertex 3's mass byte is 0.
ClothMesh square_cloth_mesh()
{
    ClothMesh mesh;
    mesh.positions = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};
    mesh.colours = {0xFF0000FFu, 0x000000FFu, 0xFFFFFF01u, 0xFFFFFF00u};
    mesh.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    mesh.indices = {0, 1, 2, 0, 2, 3};
    mesh.vertex_groups = {0, 0, 0, 0};
    return mesh;
}

TEST(Cloth, SetUpFromTheMesh)
{
    std::string problem;
    ClothParameters parameters;
    parameters.stiffness = 2.0f;
    auto cloth = Cloth::create(square_cloth_mesh(), parameters, problem);
    ASSERT_NE(cloth, nullptr) << problem;
    const auto& p = cloth->simulator.particles;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_FLOAT_EQ(p[0].inverse_mass, 1.0f) << "byte 255: mass 1";
    EXPECT_FLOAT_EQ(p[2].inverse_mass, 255.0f) << "byte 1";
    EXPECT_EQ(p[3].inverse_mass, 0.0f) << "byte 0: fixed";
    // (0,1), (0,2) from the first triangle, (0,3) from the second; 1-2 and
    // 2-3 are no triangle's first two edges.
    ASSERT_EQ(cloth->simulator.constraints.size(), 3u);
    EXPECT_TRUE(cloth->simulator.find_constraint(1, 0));
    EXPECT_TRUE(cloth->simulator.find_constraint(0, 2));
    EXPECT_TRUE(cloth->simulator.find_constraint(3, 0));
    EXPECT_FALSE(cloth->simulator.find_constraint(1, 2));
    EXPECT_FLOAT_EQ(cloth->simulator.constraints[0].rest, 5.0f) << "stiffness 2 halves it";
}

TEST(Cloth, MeshesWithoutUsableTrianglesAreRefused)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint16_t> indices;
        bool made;
        std::size_t constraints;
    };
    const Case cases[] = {
        {"no indices", {}, false, 0},
        {"a partial triangle only", {0, 1}, false, 0},
        {"every triangle out of range", {0, 1, 9}, false, 0},
        {"one bad triangle skipped", {0, 1, 70, 0, 2, 3, 1}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClothMesh mesh = square_cloth_mesh();
        mesh.indices = c.indices;
        std::string problem;
        auto cloth = Cloth::create(mesh, {}, problem);
        EXPECT_EQ(cloth != nullptr, c.made);
        if (cloth)
            EXPECT_EQ(cloth->simulator.constraints.size(), c.constraints);
        else
            EXPECT_EQ(problem, "cloth: the mesh has no triangle");
    }
}

TEST(Cloth, WindActsAlongTheNormalsOnly)
{
    struct Case
    {
        const char* what;
        Vector3 wind;
        float moved_z;
    };
    const Case cases[] = {
        {"along the normal: in full", {0, 0, 100}, 100.0f * kVerletH2},
        {"against the normal: the sign does not matter", {0, 0, -100}, -100.0f * kVerletH2},
        {"in the plane: nothing", {100, 0, 0}, 0.0f},
        {"shorter than 0.0001: nothing", {0, 0, 0.00005f}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClothMesh mesh = square_cloth_mesh();
        mesh.colours = {0xFF, 0xFF, 0xFF, 0xFF};
        ClothParameters parameters;
        parameters.gravity = {0, 0, 0};
        parameters.wind = c.wind;
        std::string problem;
        auto cloth = Cloth::create(mesh, parameters, problem);
        ASSERT_NE(cloth, nullptr);
        cloth->compute_frames();
        EXPECT_EQ(cloth->simulate(0.05f, tvx::Matrix4()), 1);
        for (const tvx::VerletParticle& p : cloth->simulator.particles) {
            EXPECT_FLOAT_EQ(p.position.z, c.moved_z);
            EXPECT_EQ(p.acceleration, Vector3{});
        }
    }
}

TEST(Cloth, GravityActsInTheClothsOwnFrame)
{
    ClothMesh mesh = square_cloth_mesh();
    mesh.colours = {0xFF, 0xFF, 0xFF, 0xFF};
    std::string problem;
    auto cloth = Cloth::create(mesh, {}, problem);
    ASSERT_NE(cloth, nullptr);
    // The cloth turned a quarter about x (its y axis points up) and moved.
    tvx::Matrix4 world;
    world.set_row(1, {0, 0, 1});
    world.set_row(2, {0, -1, 0});
    world.set_translation({100, 200, 300});
    cloth->simulate(0.05f, world);
    // World -z is the cloth's -y.
    EXPECT_FLOAT_EQ(cloth->simulator.particles[0].position.y, -982.0f * kVerletH2);
    EXPECT_FLOAT_EQ(cloth->simulator.particles[0].position.z, 0.0f);
    EXPECT_FLOAT_EQ(cloth->bounds_min.y, -982.0f * kVerletH2);
    EXPECT_FLOAT_EQ(cloth->bounds_max.x, 10.0f);
}

TEST(Cloth, VerticesAre56ByteRecordsWithSmoothedFrames)
{
    std::string problem;
    auto cloth = Cloth::create(square_cloth_mesh(), {}, problem);
    ASSERT_NE(cloth, nullptr);
    tvx::ChannelList channels;
    std::uint32_t count = 0;
    cloth->geometry.description(channels, count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(channels, (tvx::ChannelList{{3, 1}, {3, 2}, {2, 7}, {3, 20}, {3, 21}}));
    EXPECT_EQ(tvx::vertex_size(channels), Cloth::vertex_bytes);

    // A destination for vertices 1 and 2 only, with a guard after it.
    std::vector<float> out(2 * 14 + 1, -7.0f);
    cloth->geometry.produce(reinterpret_cast<std::uint8_t*>(out.data()), 1, 2);
    EXPECT_EQ(out.back(), -7.0f) << "nothing written past the range asked for";
    const float expected[14] = {10,      0, 0, /*normal*/ 0, 0, 1, /*uv*/ 1, 0, /*v*/ 0, 10.0f / 10.0f, 0,
                                /*u*/ 1, 0, 0};
    for (int i = 0; i < 14; ++i)
        EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], expected[i]) << i;
    // Past the cloth: clamped.
    std::vector<float> tail(14 + 1, -7.0f);
    cloth->geometry.produce(reinterpret_cast<std::uint8_t*>(tail.data()), 3, 100);
    EXPECT_EQ(tail.back(), -7.0f);
}

TEST(Cloth, ParametersFromTheClothElement)
{
    struct Case
    {
        const char* element;
        bool read;
        Vector3 gravity;
        Vector3 wind;
        float stiffness;
    };
    const Case cases[] = {
        {R"(<cloth wind="1 2 3"/>)", false, {9, 9, 9}, {9, 9, 9}, 9},
        {R"(<cloth model="flag"/>)", true, {0, 0, -982}, {0, 0, 0}, 1},
        {R"(<cloth model="flag" gravity="0 0 -10" wind="100 0 0" stiffness="2"/>)",
         true,
         {0, 0, -10},
         {100, 0, 0},
         2},
        {R"(<cloth model="flag" stiffness="1e39"/>)", true, {0, 0, -982}, {0, 0, 0},
         std::numeric_limits<float>::infinity()},
        {R"(<cloth model="flag" stiffness="-2"/>)", true, {0, 0, -982}, {0, 0, 0}, -2},
        // An infinite acceleration is refused: the record keeps the defaults.
        {R"(<cloth model="flag" gravity="0 0 -1e39"/>)", false, {0, 0, -982}, {0, 0, 0}, 1},
        {R"(<cloth model="flag" wind="1e39 0 0" stiffness="2"/>)", false, {0, 0, -982}, {0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(c.element));
        ClothParameters p;
        p.gravity = {9, 9, 9};
        p.wind = {9, 9, 9};
        p.stiffness = 9;
        std::string problem;
        EXPECT_EQ(p.load(document.root(), &problem), c.read) << problem;
        EXPECT_EQ(p.gravity, c.gravity);
        EXPECT_EQ(p.wind, c.wind);
        EXPECT_EQ(p.stiffness, c.stiffness);
    }
}

// Interleaved positions (3 floats), colours (one word) and texture
// coordinates (2 floats) of the square.
class SquareClothProducer : public tvx::GeometryProducer
{
  public:
    void description(tvx::ChannelList& channels, std::uint32_t& count) const override
    {
        channels = {{3, 1}, {5, 5}, {2, 7}};
        count = 4;
    }
    void produce(std::uint8_t* out, std::uint32_t, std::uint32_t) override
    {
        const ClothMesh mesh = square_cloth_mesh();
        for (std::size_t i = 0; i < 4; ++i) {
            std::memcpy(out, &mesh.positions[i], 12);
            std::memcpy(out + 12, &mesh.colours[i], 4);
            std::memcpy(out + 16, &mesh.uvs[i], 8);
            out += 24;
        }
    }
};

class SquareClothIndices : public tvx::IndexProducer
{
  public:
    void description(std::uint32_t& kind, std::uint32_t& count) const override
    {
        kind = 3;
        count = static_cast<std::uint32_t>(indices.size());
    }
    void produce(std::uint16_t* out, std::uint32_t, std::uint32_t count) override
    {
        std::memcpy(out, indices.data(), count * 2);
    }
    std::vector<std::uint16_t> indices{0, 1, 2, 0, 2, 3};
};

TEST(Cloth, TakesOverAModelsFirstAtomAndGivesItBack)
{
    SquareClothProducer producer;
    SquareClothIndices indices;
    tvx::Model model;
    model.atoms.emplace_back();
    model.atoms[0].geometry = {&producer};
    model.atoms[0].index_producer = &indices;
    std::string problem;
    {
        ClothParameters parameters;
        parameters.model = tvx::script::idstring("flag");
        auto cloth = Cloth::take_over(model, parameters, problem);
        ASSERT_NE(cloth, nullptr) << problem;
        ASSERT_EQ(model.atoms[0].geometry.size(), 1u);
        EXPECT_EQ(model.atoms[0].geometry[0], &cloth->geometry);
        EXPECT_EQ(cloth->simulator.particles[3].inverse_mass, 0.0f);
        cloth->simulate(0.05f, model.world);
        EXPECT_FLOAT_EQ(model.volume.min.z, -982.0f * kVerletH2) << "the model's bounds follow";
        // The radius reaches the farthest vertex, one of those that fell
        // below the corner (10, 10, 0) of the box.
        float farthest = 0.0f;
        for (const tvx::VerletParticle& p : cloth->simulator.particles)
            farthest = std::max(farthest, p.position.length());
        EXPECT_GT(farthest, std::sqrt(200.0f));
        EXPECT_FLOAT_EQ(model.volume.radius, farthest);
    }
    EXPECT_EQ(model.atoms[0].geometry, std::vector<tvx::GeometryProducer*>{&producer}) << "given back";

    // No triangles: refused, the model untouched.
    indices.indices.clear();
    EXPECT_EQ(Cloth::take_over(model, {}, problem), nullptr);
    EXPECT_EQ(problem, "cloth: the mesh has no triangle");
    EXPECT_EQ(model.atoms[0].geometry[0], &producer);
    tvx::Model empty;
    EXPECT_EQ(Cloth::take_over(empty, {}, problem), nullptr);
    EXPECT_EQ(problem, "cloth: the model has no vertex data to take over");
}

// A strip of vertices along x, 24-byte records as the square's; every
// vertex has mass but the first.
class StripClothProducer : public tvx::GeometryProducer
{
  public:
    explicit StripClothProducer(std::uint32_t count) : count_(count) {}
    void description(tvx::ChannelList& channels, std::uint32_t& count) const override
    {
        channels = {{3, 1}, {5, 5}, {2, 7}};
        count = count_;
    }
    void produce(std::uint8_t* out, std::uint32_t first, std::uint32_t count) override
    {
        for (std::uint32_t i = first; i < first + count; ++i, out += 24) {
            const Vector3 p{float(i), float(i % 2), 0.0f};
            const std::uint32_t colour = i == 0 ? 0xffffff00u : 0xffffffffu;
            std::memcpy(out, &p, 12);
            std::memcpy(out + 12, &colour, 4);
            std::memset(out + 16, 0, 8);
        }
    }

  private:
    std::uint32_t count_;
};

// A cloth takes over every vertex of the model, however many the model has;
// the triangles reach the vertices the 16-bit index list can address.
TEST(Cloth, TakesOverModelsOfAnyVertexCount)
{
    for (const std::uint32_t count : {4u, 65536u, 65537u, 100000u}) {
        StripClothProducer producer(count);
        SquareClothIndices indices;
        indices.indices = {0, 1, 2, 65533, 65534, 65535};
        if (count < 65536)
            indices.indices.resize(3);
        tvx::Model model;
        model.atoms.emplace_back();
        model.atoms[0].geometry = {&producer};
        model.atoms[0].index_producer = &indices;
        std::string problem;
        auto cloth = Cloth::take_over(model, {}, problem);
        ASSERT_NE(cloth, nullptr) << count << ": " << problem;
        ASSERT_EQ(cloth->simulator.particles.size(), count);
        EXPECT_EQ(cloth->simulator.particles[0].inverse_mass, 0.0f) << count;
        EXPECT_EQ(cloth->simulator.particles[count - 1].position, (Vector3{float(count - 1), float((count - 1) % 2), 0}))
            << count;
        EXPECT_EQ(cloth->simulator.constraints.size(), indices.indices.size() / 3 * 2) << count;
        EXPECT_EQ(model.atoms[0].geometry[0], &cloth->geometry) << count;
    }
}

// Drawn at 120 frames a second, the cloth of a scene model takes one 1/30 s
// step every fourth draw, the rest of each frame carried to the next.
TEST(Cloth, ASceneModelsClothRunsWholeStepsOfTheFramesItIsDrawnIn)
{
    SquareClothProducer producer;
    SquareClothIndices indices;
    tvx::Model model;
    model.atoms.emplace_back();
    model.atoms[0].geometry = {&producer};
    model.atoms[0].index_producer = &indices;
    std::string problem;
    auto cloth = Cloth::take_over(model, {}, problem);
    ASSERT_NE(cloth, nullptr) << problem;
    const Cloth* simulated = cloth.get();
    tvx::ClothSceneModelPart part(std::move(cloth), model, [] { return 1.0f / 120.0f; });
    EXPECT_EQ(part.replaces(), &model);
    tvx::EmptyRenderDevice device;
    const Vector3 start = simulated->simulator.particles[0].position;
    for (int draw = 0; draw < 3; ++draw)
        part.render(device);
    EXPECT_EQ(simulated->simulator.particles[0].position, start) << "less than a step so far";
    part.render(device);
    const float one_step = simulated->simulator.particles[0].position.z;
    EXPECT_LT(one_step, start.z - 0.5f) << "a step at the fourth draw";
    for (int draw = 0; draw < 3; ++draw)
        part.render(device);
    EXPECT_EQ(simulated->simulator.particles[0].position.z, one_step);
    part.render(device);
    EXPECT_LT(simulated->simulator.particles[0].position.z, one_step - 0.5f) << "and at the eighth";
}

// The cloth tests the view itself (its model's own test is off): a cloth
// whose bounding sphere lies wholly behind a plane of the camera's view
// volume, or whose model is hidden, neither moves nor draws, and the part
// carries nothing of such a draw over.
TEST(Cloth, AClothOutOfViewOrHiddenStandsStill)
{
    tvx::RenderSettings settings;
    tvx::Camera camera;
    camera.update();
    settings.camera = &camera;
    const tvx::Plane& near = camera.view_volume[tvx::Camera::near_plane];
    SquareClothProducer producer;
    SquareClothIndices indices;
    tvx::EmptyRenderDevice device;
    device.set_render_settings(&settings);
    struct Case
    {
        const char* what;
        float ahead; // along the near plane's inward normal
        bool visible;
        bool moves;
    };
    // The square's bounding radius about its origin is sqrt(200).
    const float radius = std::sqrt(200.0f);
    const Case cases[] = {
        {"in front", 50.0f, true, true},
        {"behind, its sphere reaching the plane", -radius + 0.5f, true, true},
        {"wholly behind", -radius - 0.5f, true, false},
        {"in front but hidden", 50.0f, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvx::Model model;
        model.atoms.emplace_back();
        model.atoms[0].geometry = {&producer};
        model.atoms[0].index_producer = &indices;
        model.set_local_position(near.point + near.normal * c.ahead);
        model.update_tree();
        model.visible = c.visible;
        std::string problem;
        auto cloth = Cloth::take_over(model, {}, problem);
        ASSERT_NE(cloth, nullptr) << problem;
        const Vector3 start = cloth->simulator.particles[0].position;
        EXPECT_EQ(cloth->render(device, 0.05f), c.moves);
        EXPECT_EQ(cloth->simulator.particles[0].position != start, c.moves);
    }

    // Drawn at 120 frames a second, three draws out of view and one in view
    // make no step: the draws out of view count for nothing.
    tvx::Model model;
    model.atoms.emplace_back();
    model.atoms[0].geometry = {&producer};
    model.atoms[0].index_producer = &indices;
    model.set_local_position(near.point - near.normal * (radius + 10.0f));
    model.update_tree();
    std::string problem;
    auto cloth = Cloth::take_over(model, {}, problem);
    ASSERT_NE(cloth, nullptr) << problem;
    const Cloth* simulated = cloth.get();
    tvx::ClothSceneModelPart part(std::move(cloth), model, [] { return 1.0f / 120.0f; });
    const Vector3 start = simulated->simulator.particles[0].position;
    for (int draw = 0; draw < 3; ++draw)
        part.render(device);
    model.set_local_position(near.point + near.normal * 50.0f);
    model.update_tree();
    part.render(device);
    EXPECT_EQ(simulated->simulator.particles[0].position, start);
    for (int draw = 0; draw < 3; ++draw)
        part.render(device);
    EXPECT_NE(simulated->simulator.particles[0].position, start) << "four draws in view make a step";
}

// A flag on a pole as the demo has one: a grid 100 units wide beside the
// pole and 60 high at the pole's top, the column at the pole fixed, blown
// out by the wind. Its bounds (box and sphere about the model's origin,
// which the view test reads) hold every vertex in every frame, so that the
// cloth is never taken for out of view while part of it is on screen.
TEST(Cloth, TheBoundsHoldEveryVertexInEveryFrame)
{
    constexpr int columns = 7, rows = 5;
    ClothMesh mesh;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            mesh.positions.push_back({-4.0f - 100.0f * float(column) / float(columns - 1), -5.0f,
                                      70.0f + 60.0f * float(row) / float(rows - 1)});
            mesh.uvs.push_back({float(column) / float(columns - 1), 1.0f - float(row) / float(rows - 1)});
            mesh.colours.push_back(column == 0 ? 0xFFFFFF00u : 0xFFFFFFFFu);
        }
    for (int row = 0; row + 1 < rows; ++row)
        for (int column = 0; column + 1 < columns; ++column) {
            const auto a = std::uint16_t(row * columns + column);
            const auto right = std::uint16_t(a + 1), up = std::uint16_t(a + columns),
                       corner = std::uint16_t(a + columns + 1);
            mesh.indices.insert(mesh.indices.end(), {a, up, right, right, up, corner});
        }
    ClothParameters parameters;
    parameters.gravity = {0, 0, -200};
    parameters.wind = {-300, -600, 0};
    std::string problem;
    auto cloth = Cloth::create(mesh, parameters, problem);
    ASSERT_NE(cloth, nullptr) << problem;
    std::vector<std::uint8_t> vertices(cloth->vertex_count() * Cloth::vertex_bytes);
    tvx::Matrix4 world;
    world.set_translation({20440, 50, 0});
    for (int frame = 0; frame <= 1200; ++frame) {
        if (frame > 0) {
            // The normals the wind reads come from the last production.
            cloth->geometry.produce(vertices.data(), 0, cloth->vertex_count());
            cloth->simulate(frame % 3 == 0 ? 0.05f : 0.0f, world);
        }
        for (std::size_t i = 0; i < cloth->simulator.particles.size(); ++i) {
            const Vector3& p = cloth->simulator.particles[i].position;
            ASSERT_LE(p.length(), cloth->bounds_radius * 1.0001f)
                << "frame " << frame << ": vertex " << i << " (" << p.x << ", " << p.y << ", " << p.z
                << ") lies outside the bounding sphere of radius " << cloth->bounds_radius;
            ASSERT_TRUE(p.x >= cloth->bounds_min.x && p.y >= cloth->bounds_min.y && p.z >= cloth->bounds_min.z &&
                        p.x <= cloth->bounds_max.x && p.y <= cloth->bounds_max.y && p.z <= cloth->bounds_max.z)
                << "frame " << frame << ": vertex " << i << " outside the box";
        }
    }
}

} // namespace
