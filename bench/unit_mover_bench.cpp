// 500 units with capsule movers walking over a triangle-mesh floor through
// the World: the time of one frame (every unit's update with its mover
// step, then the World's physics step). And 50 units with mesh-crawling
// movers on a model of the same floor (8192 triangles), each step a search
// of the whole mesh. The times per frame and per unit are printed at the
// end. Beside the first, the same 500 capsules walked over the same floor by
// Bullet's own kinematic character controller (btKinematicCharacterController
// with a ghost object each, in a Bullet world with nothing else): before the
// runs both sides walk 150 frames; every unit's capsule must then stand on
// the floor (its lowest point within 5 cm of the floor's height there) and
// end within 15 cm across the floor and 10 cm in height of Bullet's
// character (the runs fail otherwise). The two part a little across the
// floor because the engine's mover turns a step up a slope into a shorter
// step along it, where Bullet's character keeps the whole horizontal step
// and climbs. The ratio of their CPU times per frame is printed last.
#include "physics/body_template.h"
#include "physics/collision_mesh_db.h"
#include "physics/physic.h"
#include "platform/physics/triangle_tree.h"
#include "render/model.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "scene/object3d.h"
#include "support/ratio_reporter.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "world/units/unit.h"
#include "world/units/unit_mover.h"
#include "world/world.h"

#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletDynamics/Character/btKinematicCharacterController.h>
#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;

// Both sides advance by this same step in each frame, so frame k stands for the same moment in the
// engine scene and in the Bullet one.
constexpr float mover_bench_step = 1.0f / 60.0f;
// At 50 to a row this fills 10 rows, with starts from x -4000 to 3840 and y -4000 to -400. That is
// inside the floor's edges at -5000 and 5000, with room for the walk.
constexpr int mover_bench_units = 500;
constexpr int mover_bench_crawlers = 50;

class MoverBenchModel : public tvx::UnitModel
{
  public:
    // The accessor is const but hands out a mutable pointer, hence the cast. The node is held by
    // value, so the pointer is good only as long as the model lives.
    tvx::Object3D* root_object() const override { return const_cast<tvx::Object3D*>(&root); }
    tvx::Object3D root;
};

// The floor's height at (x, y), engine units.
float mover_bench_floor_height(float x, float y)
{
    // Heights run from -30 to 30 and the slope is at most 30 * 0.002 = 0.06, about 3.4 degrees.
    // BulletMoverScene repeats this formula in metres (0.3 for 30, 0.2 for 0.002), so a change
    // here must be made there too.
    return 30.0f * std::sin(x * 0.002f) * std::cos(y * 0.002f);
}

// Where the i-th unit of a scene starts: rows of 50 across the floor.
Vector3 mover_bench_start(int i)
{
    // The integer division picks the row and the remainder the column: unit 57 is column 7 of row
    // 1, at (-2880, -3600). The height is a fixed 20 and not the floor's height there, so units
    // need some frames to settle.
    return {-4000.0f + 160.0f * static_cast<float>(i % 50), -4000.0f + 400.0f * static_cast<float>(i / 50), 20.0f};
}

// The i-th unit of a scene, with a model placed at its start after it was
// made (the unit takes its placement from its mover), stepped by the timer.
std::unique_ptr<tvx::Unit> make_mover_bench_unit(int i, tvx::Timer& timer)
{
    auto unit = std::make_unique<tvx::Unit>(i);
    auto model = std::make_unique<MoverBenchModel>();
    model->root.local.set_translation(mover_bench_start(i));
    // The local placement has to reach the world transform before the model is handed to the unit,
    // which takes ownership of it below.
    model->root.update_world_transform();
    unit->set_model_instance(std::move(model));
    // The unit is given only the timer's address, so the scene that owns the timer must keep it
    // alive as long as its units.
    unit->set_timer(&timer);
    unit->orientation_source = tvx::Unit::orientation_script;
    return unit;
}

// Moves and updates every unit for frame `index`: walks in circles of a few
// hundred units.
void walk_mover_bench_units(const std::vector<std::unique_ptr<tvx::Unit>>& units, int index)
{
    const float a = 0.01f * static_cast<float>(index);
    // This is a displacement for one frame, not a speed: 2.5 units long, (2.5, 0) at frame 0 and
    // about (1.35, 2.10) at frame 100. Turning 0.01 radians a frame makes a circle of radius 2.5 /
    // 0.01 = 250 units, closed after about 628 frames.
    const Vector3 walk{150.0f * std::cos(a) * mover_bench_step, 150.0f * std::sin(a) * mover_bench_step, 0.0f};
    for (const auto& unit : units) {
        // The step is given before the update, so that the same frame's update can act on it.
        unit->move(walk);
        unit->update();
    }
}

struct MoverBenchScene
{
    // The order matters: the physics world must exist before the floor body is put in it, and the
    // movers are created against that world, so they come last.
    MoverBenchScene()
    {
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        world = std::make_unique<tvx::World>("", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        // A clock that stands still keeps the machine's real time out of the world; time passes
        // only through the steps given to frame().
        world->set_wall_clock([] { return 0.0; });
        // The rate matches mover_bench_step, one sixtieth of a second.
        world->set_physics_rate(60);
        // The world's table gets the address of a member, which this scene owns and which is
        // declared before the world so that it outlives it.
        world->objects[tvx::script::idstring("marker")] = &marker;
        world->create_physics_world();
        build_floor();
        tvx::CapsuleMoverData data;
        data.size = {60.0f, 60.0f, 180.0f};
        for (int i = 0; i < mover_bench_units; ++i) {
            auto unit = make_mover_bench_unit(i, timer);
            const Vector3 at = mover_bench_start(i);
            // The start height is that of the capsule's bottom, so the mover is created higher by
            // the radius its data reports; the same value goes to the unit with the mover.
            unit->add_mover(data.create_mover(unit.get(), at + Vector3{0, 0, data.radius()}, world.get()), data.radius());
            units.push_back(std::move(unit));
        }
    }
    // Tears down from user to used: the units with their movers, then the floor body, then the
    // world, and the templates last. Reverse declaration order would give the same sequence;
    // writing it out keeps it from depending on how the fields are arranged.
    ~MoverBenchScene()
    {
        units.clear();
        floor.reset();
        world.reset();
        templates.reset();
    }

    // A gently rolling grid of 64 x 64 quads, 10000 units on a side.
    void build_floor()
    {
        // 64 quads a side give 65 * 65 = 4225 vertices and 64 * 64 * 2 = 8192 triangles. The
        // indices are 16 bits wide, so n can go no higher than 255, where the 65536 vertices just
        // fit.
        constexpr int n = 64;
        const float cell = 10000.0f / n;
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const float px = -5000.0f + cell * static_cast<float>(x);
                const float py = -5000.0f + cell * static_cast<float>(y);
                positions.push_back(px);
                positions.push_back(py);
                positions.push_back(mover_bench_floor_height(px, py));
            }
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // v is the quad's corner with the lowest x and y, and up the vertex one row
                // further in y. The first quad gives (0, 1, 65) and (1, 66, 65), both
                // counter-clockwise seen from above, so the faces point up.
                const auto v = static_cast<std::uint16_t>(y * (n + 1) + x);
                const auto up = static_cast<std::uint16_t>(v + n + 1);
                indices.insert(indices.end(), {v, static_cast<std::uint16_t>(v + 1), up});
                indices.insert(indices.end(),
                               {static_cast<std::uint16_t>(v + 1), static_cast<std::uint16_t>(up + 1), up});
            }
        plat::physics::TriangleMeshView view;
        // The view holds bare pointers into the two vectors, so it is filled only after the last
        // insertion, which could still have moved their storage. Both vectors are members and so
        // stay in place after this function returns.
        view.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
        view.vertex_count = static_cast<int>(positions.size() / 3);
        view.indices = indices.data();
        view.triangle_count = static_cast<int>(indices.size() / 3);
        plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(view, 0.01f);
        plat::physics::ShapeRef shape(plat::physics::make_mesh(view, nullptr, 0.01f, 0.0f, tree));
        // Gives up this function's hold on the tree, which must wait until the shape has been made
        // with it.
        tree->release();
        tvx::BodyTemplate t;
        // The second flag is there for the movers: the floor is a body for them to stand on as
        // well as an immovable one.
        t.flags = tvx::body_flags::fixed | tvx::body_flags::collides_with_mover;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        // The body is made on this object, so its world transform is brought up to date first. It
        // is never moved, which leaves the mesh's coordinates as world coordinates.
        floor_object.update_world_transform();
        floor =
            std::make_unique<tvx::Body>(shape.get(), 0.0f, plat::physics::Vec3{}, inertia, t, &floor_object);
        world->updated_objects.push_back(floor.get());
        floor->set_enabled(true, true);
    }

    // The clocks advance first, so the units update with this frame's time, and the world steps
    // last, after every unit has moved. The scene's own timer drives the units; the game timer
    // belongs to the shared manager the world was set up with, so it runs on from one scene to the
    // next.
    void frame(int index)
    {
        timer.update(mover_bench_step);
        tvx::TimerManager::instance()->game().update(mover_bench_step);
        walk_mover_bench_units(units, index);
        world->update(mover_bench_step);
    }

    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    tvx::Object3D marker;
    tvx::Object3D floor_object;
    tvx::Timer timer;
    std::vector<float> positions;
    std::vector<std::uint16_t> indices;
    std::unique_ptr<tvx::World> world;
    std::unique_ptr<tvx::Body> floor;
    std::vector<std::unique_ptr<tvx::Unit>> units;
};

// The same floor and capsules in a Bullet world of their own, each capsule
// walked by Bullet's character controller (metres; the engine's units are
// centimetres).
struct BulletMoverScene
{
    // The world is built from the addresses of the members above it, so they must be declared
    // before it: they are then constructed earlier and destroyed later.
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    // Bullet fills a ghost object's own list of overlapping objects through this callback. Without
    // it the character controllers would find no floor under them.
    btGhostPairCallback ghost_pairs;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
    // Bullet's index-vertex array refers to the caller's vertices and indices without copying
    // them, so both vectors must outlive the floor shape and must not grow once the mesh is made.
    std::vector<float> positions;
    std::vector<std::uint16_t> indices;
    std::unique_ptr<btTriangleIndexVertexArray> mesh;
    std::unique_ptr<btBvhTriangleMeshShape> floor_shape;
    std::unique_ptr<btCollisionObject> floor;
    // The second number is the length of the straight part only: 1.2 + 2 * 0.3 = 1.8 m in all, the
    // engine capsule's 180 units. One shape serves all the ghosts.
    btCapsuleShapeZ capsule{0.3f, 1.2f};
    std::vector<std::unique_ptr<btPairCachingGhostObject>> ghosts;
    std::vector<std::unique_ptr<btKinematicCharacterController>> characters;

    BulletMoverScene()
    {
        // Set before any object is added, so that no overlap is found while the callback is still
        // absent.
        broadphase.getOverlappingPairCache()->setInternalGhostPairCallback(&ghost_pairs);
        world.setGravity(btVector3(0, 0, -9.82f));
        constexpr int n = 64;
        const float cell = 100.0f / n;
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const float px = -50.0f + cell * static_cast<float>(x);
                const float py = -50.0f + cell * static_cast<float>(y);
                positions.insert(positions.end(), {px, py, 0.3f * std::sin(px * 0.2f) * std::cos(py * 0.2f)});
            }
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const auto v = static_cast<std::uint16_t>(y * (n + 1) + x);
                const auto up = static_cast<std::uint16_t>(v + n + 1);
                indices.insert(indices.end(), {v, static_cast<std::uint16_t>(v + 1), up});
                indices.insert(indices.end(),
                               {static_cast<std::uint16_t>(v + 1), static_cast<std::uint16_t>(up + 1), up});
            }
        btIndexedMesh part;
        part.m_numTriangles = static_cast<int>(indices.size() / 3);
        part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(indices.data());
        // Three 16-bit indices make 6 bytes a triangle, and three floats make 12 bytes a vertex
        // below. PHY_SHORT, given with the part, must agree with the index width.
        part.m_triangleIndexStride = 6;
        part.m_numVertices = static_cast<int>(positions.size() / 3);
        part.m_vertexBase = reinterpret_cast<const unsigned char*>(positions.data());
        part.m_vertexStride = 12;
        mesh = std::make_unique<btTriangleIndexVertexArray>();
        mesh->addIndexedMesh(part, PHY_SHORT);
        floor_shape = std::make_unique<btBvhTriangleMeshShape>(mesh.get(), true);
        floor = std::make_unique<btCollisionObject>();
        floor->setCollisionShape(floor_shape.get());
        // The floor is in the static group and meets everything but other static objects. The
        // characters below accept only the static and default groups, so they never collide with
        // one another, only with the floor.
        world.addCollisionObject(floor.get(), btBroadphaseProxy::StaticFilter,
                                 btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter);
        for (int i = 0; i < mover_bench_units; ++i) {
            // Bullet places a capsule by its middle, 90 units above its bottom. Unit 0 therefore
            // starts at (-4000, -4000, 110), which the transform turns into (-40, -40, 1.1)
            // metres.
            const Vector3 at = mover_bench_start(i) + Vector3{0, 0, 90.0f};
            auto ghost = std::make_unique<btPairCachingGhostObject>();
            btTransform start;
            start.setIdentity();
            start.setOrigin(btVector3(at.x * 0.01f, at.y * 0.01f, at.z * 0.01f));
            ghost->setWorldTransform(start);
            ghost->setCollisionShape(&capsule);
            ghost->setCollisionFlags(btCollisionObject::CF_CHARACTER_OBJECT);
            // 0.35 is the height in metres of a ledge the character may step up. The up axis is
            // given because height is z here, as in the capsule's shape.
            auto character = std::make_unique<btKinematicCharacterController>(ghost.get(), &capsule, 0.35f,
                                                                              btVector3(0, 0, 1));
            // A character is not a rigid body, so the world's gravity does not move it; it falls
            // by its own value, set here.
            character->setGravity(btVector3(0, 0, -9.82f));
            world.addCollisionObject(ghost.get(), btBroadphaseProxy::CharacterFilter,
                                     btBroadphaseProxy::StaticFilter | btBroadphaseProxy::DefaultFilter);
            // Registering the controller as an action is what makes stepSimulation move it. The
            // world keeps bare pointers to it and to the ghost, while the vectors below own them.
            world.addAction(character.get());
            ghosts.push_back(std::move(ghost));
            characters.push_back(std::move(character));
        }
    }
    // The ghosts, characters and floor are declared after the world and so are destroyed before
    // it. They are taken out here, or the world would be left with pointers to dead objects in its
    // own destructor.
    ~BulletMoverScene()
    {
        for (std::size_t i = 0; i < characters.size(); ++i) {
            world.removeAction(characters[i].get());
            world.removeCollisionObject(ghosts[i].get());
        }
        world.removeCollisionObject(floor.get());
    }

    // The engine scene's walk of frame `index`, then one step.
    void frame(int index)
    {
        const float a = 0.01f * static_cast<float>(index);
        // The controller takes this as the displacement of one simulation step, not as a velocity,
        // so the speed of 1.5 m/s is multiplied by the step: 0.025 m, the engine side's 2.5 units.
        const btVector3 walk(1.5f * std::cos(a) * mover_bench_step, 1.5f * std::sin(a) * mover_bench_step,
                             0.0f);
        for (auto& character : characters)
            character->setWalkDirection(walk);
        // With no substeps allowed, Bullet takes one step of exactly the time given and does not
        // gather time up to a fixed step, so one call is one walk step.
        world.stepSimulation(mover_bench_step, 0, mover_bench_step);
    }
};

// Empty when, after the same 150 frames, every unit's capsule stands on the
// floor and within 15 cm (across the floor) and 10 cm (in height) of
// Bullet's character; else the worst.
const std::string& mover_bench_difference()
{
    // The walk runs on the first call only; later calls return the stored text. Being static, the
    // text stays valid for the callers that pass on its c_str().
    static const std::string difference = []() -> std::string {
        MoverBenchScene engine;
        BulletMoverScene bullet;
        // These are frames 0 to 149, the very ones a benchmark run goes through with its 30
        // settling and 120 timed frames.
        for (int index = 0; index < 150; ++index) {
            engine.frame(index);
            bullet.frame(index);
        }
        float across = 0.0f, height = 0.0f, off_floor = 0.0f, mean_across = 0.0f;
        int worst_across = 0, worst_height = 0, worst_off_floor = 0;
        for (int i = 0; i < mover_bench_units; ++i) {
            // Engine positions are scaled to metres here, so all the distances and limits below
            // are in metres too.
            const Vector3 e = engine.units[static_cast<std::size_t>(i)]->mover()->position * 0.01f;
            const btVector3 b = bullet.ghosts[static_cast<std::size_t>(i)]->getWorldTransform().getOrigin();
            const float d = std::hypot(e.x - b.x(), e.y - b.y());
            const float h = std::fabs(e.z - b.z());
            // The capsule's lowest point (the mover stands at its middle,
            // 90 above the bottom) against the floor under it.
            const float gap =
                std::fabs(e.z - 0.9f - mover_bench_floor_height(e.x * 100.0f, e.y * 100.0f) * 0.01f);
            // The height function is the smooth surface, while the capsules stand on flat
            // triangles. Along a grid edge of 156.25 units the two differ by at most about 0.37
            // units, or 4 mm, well inside the 5 cm limit.
            if (gap > off_floor) {
                off_floor = gap;
                worst_off_floor = i;
            }
            mean_across += d / mover_bench_units;
            if (d > across) {
                across = d;
                worst_across = i;
            }
            if (h > height) {
                height = h;
                worst_height = i;
            }
        }
        std::printf(
            "after 150 frames: largest distance of a capsule from Bullet's character %.1f mm across the "
            "floor (unit %d; %.1f mm on average), %.1f mm in height (unit %d); farthest capsule bottom from "
            "the floor %.1f mm (unit %d)\n",
            across * 1000.0f, worst_across, mean_across * 1000.0f, height * 1000.0f, worst_height,
            off_floor * 1000.0f, worst_off_floor);
        // Only the first limit broken is reported, the floor before the two distances from Bullet:
        // a unit 6 cm off the floor hides one that strayed 20 cm across it.
        if (off_floor > 0.05f)
            return "unit " + std::to_string(worst_off_floor) + " ended " +
                   std::to_string(off_floor * 1000.0f) + " mm off the floor";
        if (across > 0.15f)
            return "unit " + std::to_string(worst_across) + " ended " + std::to_string(across * 1000.0f) +
                   " mm across the floor from Bullet's character";
        if (height > 0.1f)
            return "unit " + std::to_string(worst_height) + " ended " + std::to_string(height * 1000.0f) +
                   " mm above or below Bullet's character";
        return {};
    }();
    return difference;
}

// The scene is built anew for each run and outside the timed loop, so every repetition walks the
// same frames from the same starts.
void BM_BulletCharactersOnMeshFloor(benchmark::State& state)
{
    if (!mover_bench_difference().empty()) {
        state.SkipWithError(mover_bench_difference().c_str());
        return;
    }
    BulletMoverScene scene;
    int index = 0;
    // The same 30 untimed frames as on the engine side, so both are timed over frames 30 to 149.
    // The index carries on into the timed loop, which keeps the walk's circle unbroken.
    for (; index < 30; ++index)
        scene.frame(index);
    for (auto _ : state)
        scene.frame(index++);
    state.counters["units"] = mover_bench_units;
    state.SetItemsProcessed(state.iterations() * mover_bench_units);
}
// The fixed count becomes part of the reported name, as "/iterations:120", and print_frame_time
// looks the time up under that full name. Changing the count means changing the names there.
BENCHMARK(BM_BulletCharactersOnMeshFloor)->Unit(benchmark::kMillisecond)->Iterations(120);

// The rolling floor as a model, its units crawling on it.
struct CrawlerBenchScene
{
    CrawlerBenchScene()
    {
        constexpr int n = 64;
        const float cell = 10000.0f / n;
        std::vector<float> positions;
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const float px = -5000.0f + cell * static_cast<float>(x);
                const float py = -5000.0f + cell * static_cast<float>(y);
                positions.insert(positions.end(), {px, py, mover_bench_floor_height(px, py)});
            }
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const auto v = static_cast<std::uint16_t>(y * (n + 1) + x);
                const auto up = static_cast<std::uint16_t>(v + n + 1);
                topology.indices.insert(topology.indices.end(), {v, static_cast<std::uint16_t>(v + 1), up});
                topology.indices.insert(topology.indices.end(), {static_cast<std::uint16_t>(v + 1),
                                                                 static_cast<std::uint16_t>(up + 1), up});
            }
        topology.index_count = static_cast<std::uint32_t>(topology.indices.size());
        // This gives the geometry its vertex count and a single channel of three floats, so it
        // must come before the copy below, which writes 4225 * 12 = 50700 bytes into its data.
        geometry.reformat(static_cast<std::uint32_t>(positions.size() / 3),
                          {{3, tvx::vertex_channel::position}});
        std::memcpy(geometry.data.data(), positions.data(), positions.size() * sizeof(float));
        // The producers and the atom are tied together by address, so the geometry, topology and
        // producers must all live as long as the model. after_load() follows once the pointers are
        // set.
        producer.geometry = &geometry;
        producer.topology = &topology;
        producer.after_load();
        index_producer.topology = &topology;
        index_producer.after_load();
        model.name = tvx::script::idstring("bench_floor");
        tvx::RenderAtom atom;
        atom.geometry = {&producer};
        atom.index_producer = &index_producer;
        model.atoms = {atom};
        model.update_world_transform();
        tvx::MeshCrawlerMoverData data;
        for (int i = 0; i < mover_bench_crawlers; ++i) {
            auto unit = make_mover_bench_unit(i, timer);
            const Vector3 at = mover_bench_start(i);
            // No world is passed: this scene has none, and the crawler gets its surface from
            // set_mesh instead. That call comes before the mover is moved into the unit, after
            // which the local pointer is empty.
            std::unique_ptr<tvx::Mover> mover = data.create_mover(unit.get(), at, nullptr);
            static_cast<tvx::MeshCrawlerMover*>(mover.get())->set_mesh(&model);
            unit->add_mover(std::move(mover), 0.0f);
            units.push_back(std::move(unit));
        }
    }
    // The units go first, since their movers point at the model. The shape cache is shared by the
    // whole process, so it is emptied as well: the next repetition builds another model of the
    // same name and must not meet shapes kept from this one.
    ~CrawlerBenchScene()
    {
        units.clear();
        tvx::CollisionMeshDB::shape_cache_instance().clear();
    }

    // Only the units are stepped, with no physics world, so the measured time is that of their
    // updates and mesh searches.
    void frame(int index)
    {
        timer.update(mover_bench_step);
        walk_mover_bench_units(units, index);
    }

    tvx::Geometry geometry;
    tvx::Topology topology{3, 0};
    tvx::NormalManagingGP producer;
    tvx::TopologyIP index_producer;
    tvx::Model model;
    tvx::Timer timer;
    std::vector<std::unique_ptr<tvx::Unit>> units;
};

// There are no settling frames and no comparison with Bullet here: frames 0 to 119 are all timed,
// and a failed check of the capsules does not stop this run.
void BM_UnitCrawlersOnMeshModel(benchmark::State& state)
{
    CrawlerBenchScene scene;
    int index = 0;
    for (auto _ : state)
        scene.frame(index++);
    state.counters["units"] = mover_bench_crawlers;
    state.SetItemsProcessed(state.iterations() * mover_bench_crawlers);
}
BENCHMARK(BM_UnitCrawlersOnMeshModel)->Unit(benchmark::kMillisecond)->Iterations(120);

void BM_UnitMoversOnMeshFloor(benchmark::State& state)
{
    // A failed comparison skips both capsule benchmarks, so no time is reported for a walk that
    // does not match the other side's.
    if (!mover_bench_difference().empty()) {
        state.SkipWithError(mover_bench_difference().c_str());
        return;
    }
    MoverBenchScene scene;
    int index = 0;
    // Settle onto the floor first.
    for (; index < 30; ++index)
        scene.frame(index);
    for (auto _ : state)
        scene.frame(index++);
    state.counters["units"] = mover_bench_units;
    state.SetItemsProcessed(state.iterations() * mover_bench_units);
}
BENCHMARK(BM_UnitMoversOnMeshFloor)->Unit(benchmark::kMillisecond)->Iterations(120);

class MoverBenchReporter : public bench_support::TimeKeepingReporter
{
  public:
    // Needs the times gathered during the runs, so it is called after them. A benchmark with no
    // time, such as one filtered out, gets no line of its own.
    void print_frame_time() const
    {
        double ms = 0.0;
        if (time_of("BM_UnitMoversOnMeshFloor/iterations:120", ms) && ms > 0.0) {
            // Milliseconds become microseconds per unit: 5 ms a frame for 500 units is 10 us each.
            std::printf("time per frame, %d units with movers: %.3f ms (%.2f us per unit)\n",
                        mover_bench_units, ms, ms * 1000.0 / mover_bench_units);
            double bullet = 0.0;
            // The ratio needs both times, so it is printed only inside the branch where the engine
            // side has one. A value below 1 means the engine's movers took less time than Bullet's
            // characters.
            if (time_of("BM_BulletCharactersOnMeshFloor/iterations:120", bullet) && bullet > 0.0)
                std::printf("time per frame, the same %d capsules as Bullet characters: %.3f ms\n"
                            "ratio units with movers / Bullet characters: %.2f\n",
                            mover_bench_units, bullet, ms / bullet);
        } else if (!mover_bench_difference().empty()) {
            std::printf("units with movers: no time and no ratio: %s\n", mover_bench_difference().c_str());
        }
        // Stands outside the branches above, so the crawlers' time is printed even when the
        // capsule comparison failed; ms is reused and now holds their time.
        if (time_of("BM_UnitCrawlersOnMeshModel/iterations:120", ms) && ms > 0.0)
            std::printf("time per frame, %d units crawling on 8192 triangles: %.3f ms (%.2f us per unit)\n",
                        mover_bench_crawlers, ms, ms * 1000.0 / mover_bench_crawlers);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Called for its effect: the check walks and prints its distances here, ahead of the runs, and
    // the benchmarks then find the stored result.
    mover_bench_difference();
    MoverBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_frame_time();
    benchmark::Shutdown();
    // The status comes from the reporter, so a run skipped with an error can show in the exit code
    // and not only in the printed text.
    return reporter.exit_status();
}
