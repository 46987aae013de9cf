// A blast acting on 1,000 bodies: a physics effect whose world target
// finds every body in a sphere and pushes each away from the blast's
// centre (the manager's step: the live effect, the target, the shape's
// query, the expression evaluated per body, the body's push), against the
// same impulses applied straight to the same bodies' Bullet rigid bodies
// (the direction and the impulse 2 m M / (m + M) v computed in place).
// Before the runs both sides act once on resting bodies and the velocities
// they leave must agree body by body (the runs fail otherwise). Each
// benchmark reports the time per body; the ratio of their CPU times is
// printed at the end.
#include "bench/support/ratio_reporter.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "physics_effects/physic_effect_system.h"
#include "platform/physics/dynamics_world.h"
#include "scene/object3d.h"
#include "utility/xml_document.h"
#include "world/world.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int blast_bench_bodies = 1000;
constexpr float blast_bench_speed = 400.0f; // engine units per second
constexpr float blast_bench_mass = 1.0f;    // the pushing mass, kg
const tvx::Vector3 blast_bench_centre{135.0f, 135.0f, 100.0f};

// The game time the pushes see: a push waits for a time above 0.
class BlastBenchClock : public tvx::PhysicsEvents
{
  public:
    float game_time() const override { return 1.0f; }
    float game_time_step() const override { return 1.0f / 60.0f; }
};

struct BlastBenchScene
{
    BlastBenchScene()
    {
        tvx::WorldSystemRegistry systems;
        tvx::install_physic_effect_system(systems, {});
        world = std::make_unique<tvx::World>("", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_wall_clock([] { return 0.0; });
        world->set_physics_events(&clock);
        world->set_gravity({0, 0, 0});
        world->objects[tvx::script::idstring("marker")] = &marker;
        world->create_physics_world();
        manager = tvx::physic_effect_manager_of(*world);
        tvx::XMLDocument document;
        document.parse_memory("<effects>"
                              "<push name=\"away\" velocity=\"normal(target - source) * 400\" mass=\"1\"/>"
                              "<sphere name=\"range\" radius=\"1000\"/>"
                              "<effect name=\"blast\"><world action=\"away\" shape=\"range\"/></effect>"
                              "</effects>");
        manager->load_root(document.root(), "p_bench.xml");
        // A 10 x 10 x 10 block of 1 kg boxes, 30 units apart.
        for (int i = 0; i < blast_bench_bodies; ++i) {
            const tvx::Vector3 p{30.0f * float(i % 10), 30.0f * float((i / 10) % 10),
                                 20.0f + 30.0f * float(i / 100)};
            auto object = std::make_unique<tvx::Object3D>();
            object->local.set_translation(p);
            object->update_world_transform();
            tvx::BodyTemplate t;
            plat::physics::ShapeRef shape(plat::physics::make_box({0.095f, 0.095f, 0.095f}, 0.005f));
            tvx::MassProperties m;
            tvx::compute_box_mass_properties({0.1f, 0.1f, 0.1f}, 1.0f, m);
            bodies.push_back(
                std::make_unique<tvx::Body>(shape.get(), 1.0f, m.centre_of_mass, m.inertia, t, object.get()));
            bodies.back()->set_enabled(true, true);
            world->updated_objects.push_back(bodies.back().get());
            objects.push_back(std::move(object));
        }
    }
    ~BlastBenchScene()
    {
        manager->stop_all();
        bodies.clear();
        world.reset();
    }
    void rest()
    {
        for (auto& b : bodies)
            b->rigid_body()->bullet_body()->setLinearVelocity(btVector3(0, 0, 0));
    }
    // The effect's way: play, then the physics step's update.
    void blast_through_effect()
    {
        tvx::physics_effects::EffectSource source;
        source.position = blast_bench_centre;
        source.has_position = true;
        manager->play(tvx::script::idstring("blast"), source);
        manager->update(1.0f / 60.0f);
    }
    // The same impulses straight on Bullet.
    void blast_through_bullet()
    {
        const btVector3 centre(blast_bench_centre.x, blast_bench_centre.y, blast_bench_centre.z);
        for (auto& b : bodies) {
            btRigidBody* rigid = b->rigid_body()->bullet_body();
            btVector3 d = rigid->getWorldTransform().getOrigin() * btScalar(100) - centre;
            const btScalar length = d.length();
            d = length > btScalar(0) ? d / length : btVector3(0, 0, 0);
            const btScalar own = rigid->getInvMass() > 0 ? btScalar(1) / rigid->getInvMass() : btScalar(0);
            const btScalar f =
                btScalar(2) * blast_bench_mass * own / (own + blast_bench_mass) * btScalar(0.01);
            rigid->activate();
            rigid->applyCentralImpulse(d * (blast_bench_speed * f));
        }
    }

    BlastBenchClock clock;
    tvx::BodyTemplateDatabase templates;
    tvx::Object3D marker;
    std::unique_ptr<tvx::World> world;
    tvx::physics_effects::PhysicEffectManager* manager = nullptr;
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
};

BlastBenchScene& blast_bench_scene()
{
    static BlastBenchScene* scene = new BlastBenchScene();
    return *scene;
}

// Empty when both ways leave the same velocities.
const std::string& blast_bench_difference()
{
    static const std::string difference = [] {
        BlastBenchScene& scene = blast_bench_scene();
        std::vector<tvx::Vector3> effect;
        scene.rest();
        scene.blast_through_effect();
        for (auto& b : scene.bodies)
            effect.push_back(b->velocity());
        scene.rest();
        scene.blast_through_bullet();
        float worst = 0.0f;
        for (std::size_t i = 0; i < scene.bodies.size(); ++i)
            worst = std::fmax(worst, (scene.bodies[i]->velocity() - effect[i]).length());
        const float first = effect.front().length();
        std::printf("blast: body 0 thrown at %.2f units/s (expected %.2f); largest difference %.6f units/s\n",
                    first, blast_bench_speed, worst);
        if (std::fabs(first - blast_bench_speed) > 0.01f || worst > 0.01f)
            return std::string("the effect's and Bullet's velocities differ");
        return std::string();
    }();
    return difference;
}

void BM_PhysicEffectBlast(benchmark::State& state)
{
    if (!blast_bench_difference().empty()) {
        state.SkipWithError(blast_bench_difference().c_str());
        return;
    }
    BlastBenchScene& scene = blast_bench_scene();
    for (auto _ : state)
        scene.blast_through_effect();
    state.counters["time_per_body"] =
        benchmark::Counter(double(blast_bench_bodies) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BulletImpulses(benchmark::State& state)
{
    if (!blast_bench_difference().empty()) {
        state.SkipWithError(blast_bench_difference().c_str());
        return;
    }
    BlastBenchScene& scene = blast_bench_scene();
    for (auto _ : state)
        scene.blast_through_bullet();
    state.counters["time_per_body"] =
        benchmark::Counter(double(blast_bench_bodies) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PhysicEffectBlast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulletImpulses)->Unit(benchmark::kMicrosecond);

class BlastRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("a blast on 1,000 bodies, physics effect / Bullet impulses",
                               "BM_PhysicEffectBlast", "BM_BulletImpulses");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    blast_bench_difference();
    BlastRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
