// 1,000 game bodies falling in the World, each mirrored by a moving mirror in
// an effect scene, with 100 pieces of debris falling among them; every frame
// the mirrors follow their bodies and the scene takes one step. Through
// NovodexInterface (records, script references, pose conversion, the scene's
// pair filter and contact scan) and the same effect scene built directly on
// Bullet, fed from the same bodies. The World's own steps are not timed. The
// ratio is the effects layer's overhead.
#include "bench/support/ratio_reporter.h"
#include "physics/mass_properties.h"
#include "physics/novodex_interface.h"
#include "physics/novodex_scenes.h"
#include "physics/physic.h"
#include "scene/object3d.h"
#include "world/world.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Both sides start from the same kind of NovodexBenchGame, whose World moves the bodies, and then
// build their own effect scene from it. In each frame the World updates with the timer paused, and
// only afterwards does the timed part bring the mirrors to the new poses and step the scene. That
// order lets the final check compare every mirror with its body's latest position. Mirrors and
// bodies are paired by index, so both lists must keep the order in which they were built. Each
// scene is destroyed before the game it was built from.
constexpr int kMirrors = 1000;
constexpr int kDebris = 100;
constexpr int kFrames = 60;
constexpr float kStep = 1.0f / 60.0f;
// This is 0.1 m, since 100 engine units make one kit unit.
constexpr float kHalf = 10.0f; // engine units

// The boxes form a 10 by 10 by 10 block. Their centres are 30 units apart and each box is 20 wide,
// which leaves gaps of 10. Box 999 has x = y = z = 9 and starts at (120, 120, 290).
tvx::Vector3 novodex_bench_box_position(int i)
{
    const int x = i % 10, y = (i / 10) % 10, z = i / 100;
    return {-150.0f + 30.0f * x, -150.0f + 30.0f * y, 20.0f + 30.0f * z};
}

plat::physics::Vec3 novodex_bench_debris_position(int i)
{
    return {-1.4f + 0.3f * float(i % 10), -1.4f + 0.3f * float(i / 10), 4.0f};
}

// The game's side: the World and its falling boxes.
struct NovodexBenchGame
{
    NovodexBenchGame()
    {
        world.set_wall_clock([] { return 0.0; });
        // The rate matches kStep, so one update by kStep covers one physics step.
        world.set_physics_rate(60);
        world.create_physics_world();
        for (int i = 0; i < kMirrors; ++i) {
            auto object = std::make_unique<tvx::Object3D>();
            object->local.set_translation(novodex_bench_box_position(i));
            // The world transform is brought up to date before the body is built on this object.
            object->update_world_transform();
            const float h = kHalf * 0.01f;
            plat::physics::ShapeRef shape(plat::physics::make_box({h, h, h}, 0.0f));
            tvx::MassProperties m;
            tvx::compute_box_mass_properties({h, h, h}, 1.0f, m);
            bodies.push_back(std::make_unique<tvx::Body>(shape.get(), 1.0f, m.centre_of_mass, m.inertia,
                                                         tvx::BodyTemplate(), object.get()));
            bodies.back()->set_enabled(true, true);
            world.updated_objects.push_back(bodies.back().get());
            // Moving the owner does not move the object, so the pointer given to the body stays
            // valid.
            objects.push_back(std::move(object));
        }
        // One update runs before any scene is built, so the mirrors are created from poses the
        // World has already processed.
        world.update(kStep);
    }
    // The bodies are destroyed first, while the World and the objects they were built on still
    // exist.
    ~NovodexBenchGame() { bodies.clear(); }

    tvx::BodyTemplateDatabase templates;
    tvx::World world{"", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}}};
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
};

struct NovodexBenchEngineScene
{
    explicit NovodexBenchEngineScene(NovodexBenchGame& game)
    {
        // This limit has to be raised before the loop below asks for 1,000 mirrors.
        scene = novodex.software_fx_scene();
        // Every body keeps its mirror (a scene keeps 200 by default).
        scene->record_limit = kMirrors;
        for (auto& body : game.bodies)
            mirrors.push_back(scene->mirror_collidable(*body, tvx::mirror_modes::moving));
        // One shape and one body descriptor serve every piece. The actor descriptors only point to
        // them, so both must stay alive until the loop has ended.
        plat::effects::ShapeDescriptor ball(plat::effects::SHAPE_DESC_SPHERE);
        ball.radius = 0.05f;
        plat::effects::BodyDescriptor falling;
        falling.mass = 0.1f;
        for (int i = 0; i < kDebris; ++i) {
            plat::effects::ActorDescriptor d;
            d.shapes.push_back(&ball);
            d.body = &falling;
            d.global_pose.translation = novodex_bench_debris_position(i);
            debris.push_back(scene->create_actor(d));
            debris.back()->set_group(5);
        }
    }
    ~NovodexBenchEngineScene()
    {
        // The debris was created directly as actors, so it is released one by one while its scene
        // still exists.
        for (plat::effects::Actor* a : debris)
            scene->release_actor(a);
        novodex.release_scene(scene);
    }

    tvx::NovodexInterface novodex{3};
    tvx::NovodexFXScene* scene = nullptr;
    std::vector<plat::effects::Actor*> mirrors;
    std::vector<plat::effects::Actor*> debris;
};

// Converts an engine matrix to a Bullet pose. Bullet's constructor takes the basis row by row, and
// the two indices of m are swapped to suit it: the first row is m(0, 0), m(1, 0), m(2, 0). The
// translation goes from engine to kit units, so -150 becomes -1.5; the rotation needs no scaling.
btTransform novodex_bench_pose(const tvx::Matrix4& m)
{
    btMatrix3x3 basis(m(0, 0), m(1, 0), m(2, 0), m(0, 1), m(1, 1), m(2, 1), m(0, 2), m(1, 2), m(2, 2));
    const tvx::Vector3 t = m.translation();
    return btTransform(basis, btVector3(t.x * 0.01f, t.y * 0.01f, t.z * 0.01f));
}

struct NovodexBenchBulletScene
{
    explicit NovodexBenchBulletScene(NovodexBenchGame& game)
        : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration),
          box_shape(btVector3(kHalf * 0.01f, kHalf * 0.01f, kHalf * 0.01f)), ball_shape(0.05f)
    {
        world.setGravity(btVector3(0, 0, -9.81f));
        for (auto& body : game.bodies) {
            btRigidBody::btRigidBodyConstructionInfo ci(0.0f, nullptr, &box_shape);
            ci.m_startWorldTransform = novodex_bench_pose(body->transform());
            mirrors.push_back(std::make_unique<btRigidBody>(ci));
            // The flag is set before addRigidBody because Bullet picks the default collision group
            // on adding. Static and kinematic bodies go into a group that does not collide with
            // itself, so the mirrors meet the debris but not each other.
            mirrors.back()->setCollisionFlags(mirrors.back()->getCollisionFlags() |
                                              btCollisionObject::CF_KINEMATIC_OBJECT);
            // Bullet skips sleeping bodies when it works out kinematic motion, so the mirrors must
            // never fall asleep.
            mirrors.back()->setActivationState(DISABLE_DEACTIVATION);
            world.addRigidBody(mirrors.back().get());
        }
        btVector3 inertia(0, 0, 0);
        ball_shape.calculateLocalInertia(0.1f, inertia);
        for (int i = 0; i < kDebris; ++i) {
            btRigidBody::btRigidBodyConstructionInfo ci(0.1f, nullptr, &ball_shape, inertia);
            const plat::physics::Vec3 p = novodex_bench_debris_position(i);
            ci.m_startWorldTransform.setOrigin(btVector3(p.x, p.y, p.z));
            debris.push_back(std::make_unique<btRigidBody>(ci));
            world.addRigidBody(debris.back().get());
        }
    }
    ~NovodexBenchBulletScene()
    {
        // The world keeps plain pointers, so every body is taken out before the vectors free it.
        for (auto& b : mirrors)
            world.removeRigidBody(b.get());
        for (auto& b : debris)
            world.removeRigidBody(b.get());
    }
    // Brings each mirror to its body's current pose, and must run after the World's update and
    // before the step. Bullet derives a kinematic body's velocity from the difference between its
    // interpolation transform and its world transform. The old pose is therefore saved first; with
    // the two lines swapped both would be equal and the mirror would push debris as if it stood
    // still.
    void follow(const NovodexBenchGame& game)
    {
        for (std::size_t i = 0; i < mirrors.size(); ++i) {
            btRigidBody& m = *mirrors[i];
            m.setInterpolationWorldTransform(m.getWorldTransform());
            m.setWorldTransform(novodex_bench_pose(game.bodies[i]->transform()));
        }
    }

    // Declaration order matters: the world uses the objects above it, and the bodies use the
    // shapes. Destruction runs in reverse, so users go first.
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world;
    btBoxShape box_shape;
    btSphereShape ball_shape;
    std::vector<std::unique_ptr<btRigidBody>> mirrors;
    std::vector<std::unique_ptr<btRigidBody>> debris;
};

// Whether a mirror stands where its body stands (kit units against engine).
bool novodex_bench_matches(const plat::physics::Vec3& mirror, const tvx::Body& body)
{
    // A mirror at z = 0.2 matches a body at z = 20. The tolerance of 0.01 engine units is 0.1 mm
    // on each axis, and rotation is not compared.
    const tvx::Vector3 at = body.position();
    return std::fabs(mirror.x * 100.0f - at.x) < 0.01f && std::fabs(mirror.y * 100.0f - at.y) < 0.01f &&
           std::fabs(mirror.z * 100.0f - at.z) < 0.01f;
}

plat::physics::Vec3 novodex_bench_origin(const btTransform& t)
{
    return {static_cast<float>(t.getOrigin().x()), static_cast<float>(t.getOrigin().y()),
            static_cast<float>(t.getOrigin().z())};
}

// The debris fell, and no piece left the scene through the mirrors' floor.
bool novodex_bench_debris_fell(float z)
{
    // A piece starts at 4.0, so it must have dropped more than 0.1 m. The lower bound is wide: one
    // second of free fall takes it only about 4.9 m down.
    return std::isfinite(z) && z < 3.9f && z > -50.0f;
}

void BM_NovodexMirrorsStep(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto game = std::make_unique<NovodexBenchGame>();
        auto scene = std::make_unique<NovodexBenchEngineScene>(*game);
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame) {
            // The timer is paused and resumed in every frame, so its own cost falls on both
            // benchmarks alike.
            state.PauseTiming();
            game->world.update(kStep);
            state.ResumeTiming();
            scene->novodex.update(kStep);
        }
        // Results are fetched before the timer stops, so pending work is counted and the poses
        // read below are those of the last step.
        scene->novodex.fetch_all_results();
        state.PauseTiming();
        const char* failure = nullptr;
        // The step count shows that no frame was skipped or split, and the record count that no
        // mirror was dropped along the way.
        if (scene->scene->scene()->steps_taken() != kFrames || scene->scene->records().size() != kMirrors)
            failure = "the effect scene did not take one step per frame";
        // A missing mirror counts as a failure here, before its pose is read.
        for (std::size_t i = 0; !failure && i < scene->mirrors.size(); ++i)
            if (!scene->mirrors[i] ||
                !novodex_bench_matches(scene->mirrors[i]->global_pose().translation, *game->bodies[i]))
                failure = "a mirror does not stand where its body stands";
        for (plat::effects::Actor* a : scene->debris)
            if (!failure && !novodex_bench_debris_fell(a->global_pose().translation.z))
                failure = "a piece of debris did not fall";
        // The checks above read both objects, so neither may go earlier. The scene goes first
        // because it was built from the game's bodies.
        scene.reset();
        game.reset();
        if (failure) {
            state.SkipWithError(failure);
            break;
        }
        // The timer must be running when the loop ends, since the library stops it there. After
        // SkipWithError the loop is left at once instead.
        state.ResumeTiming();
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BulletMirrorsStep(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto game = std::make_unique<NovodexBenchGame>();
        auto scene = std::make_unique<NovodexBenchBulletScene>(*game);
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame) {
            state.PauseTiming();
            game->world.update(kStep);
            state.ResumeTiming();
            // Following is timed here because the interface's update on the other side includes
            // the same work.
            scene->follow(*game);
            // With the frame time equal to the fixed step, each call is a single substep, which
            // matches the one step per frame demanded of the effects layer.
            scene->world.stepSimulation(kStep, 4, kStep);
        }
        state.PauseTiming();
        const char* failure = nullptr;
        for (std::size_t i = 0; !failure && i < scene->mirrors.size(); ++i)
            if (!novodex_bench_matches(novodex_bench_origin(scene->mirrors[i]->getWorldTransform()),
                                       *game->bodies[i]))
                failure = "a mirror does not stand where its body stands";
        for (auto& d : scene->debris)
            if (!failure &&
                !novodex_bench_debris_fell(static_cast<float>(d->getWorldTransform().getOrigin().z())))
                failure = "a piece of debris did not fall";
        scene.reset();
        game.reset();
        if (failure) {
            state.SkipWithError(failure);
            break;
        }
        state.ResumeTiming();
    }
    // Scaled by iterations and divided by timed seconds: 2 iterations in 0.5 s give 60 * 2 / 0.5 =
    // 240 frames a second.
    state.counters["frames_per_second"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

// The count of 2 appears in the reported names as "/iterations:2", which the reporter's lookup
// strings repeat and must keep matching.
BENCHMARK(BM_NovodexMirrorsStep)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BulletMirrorsStep)->Unit(benchmark::kMillisecond)->Iterations(2);

class NovodexMirrorRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        // The base class finishes its own output first, so the ratio comes after the table of
        // results.
        ConsoleReporter::Finalize();
        print_ratio_with_noise("1,000 mirrored bodies stepped per frame, effects layer / Bullet directly",
                               "BM_NovodexMirrorsStep/iterations:2", "BM_BulletMirrorsStep/iterations:2");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    NovodexMirrorRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
