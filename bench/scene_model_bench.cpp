// Scene-model instances from the loader's cache: constructing and releasing
// 1,000 instances of one description (a model file of 16 models in a tree,
// two lights and four update levels), without and with a World whose
// culling manager, light list and physics world the instances join (two
// bodies and a phantom each). The description and the model file are read
// before timing starts. The time per instance is printed after the runs.
//
// The peer of each is the same objects made by hand, the nearest a game
// without the loader would do: each instance copies the 16 models (their
// atoms wired to the cached materials) and the two lights from a cache of
// its own, links the models into the same tree, places the root and makes
// the two bodies (a dynamic and a kinematic box) and the phantom (a ghost
// box) directly on Bullet, sharing one box shape as the loader shares
// collision data; in the World's case they join a Bullet world of its own.
// Releasing removes and deletes them all. The loader's own work (the object index,
// update levels, animation and graphic groups, culling groups) has no
// counterpart: the ratio shows what it costs. Before the runs one instance
// of each side is compared: the same number of models, lights, bodies and
// phantoms, every model placed at the same world position (the runs fail
// otherwise).
#include "physics/body_template.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "scene_models/scene_model_loader.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "world/world.h"

#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <btBulletDynamicsCommon.h>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tvx::script::idstring;

constexpr int scene_model_bench_instances = 1000;
constexpr int scene_model_bench_models = 16;

tvx::ModelDescription scene_model_bench_box(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    d.indices = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    d.parts = {{0, 4, 0, 8, 0}};
    d.materials = {"paint"};
    return d;
}

struct SceneModelBenchFiles
{
    std::string base;

    SceneModelBenchFiles()
    {
        std::string pattern = (fs::temp_directory_path() / "pelm_scene_model_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        fs::create_directories(base + "/data/objects");
        fs::create_directories(base + "/data/models");
    }
    ~SceneModelBenchFiles()
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    void write()
    {
        std::vector<tvx::BuiltModel> models;
        std::vector<std::unique_ptr<tvx::PersistentObject>> others;
        std::string description = "<dynamic_object>\n<tarvex file=\"data/models/crate.tarvex\" "
                                  "orientation_object=\"\"/>\n";
        for (int i = 0; i < scene_model_bench_models; ++i) {
            const std::string name = "part" + std::to_string(i);
            models.push_back(tvx::build_model(scene_model_bench_box(name)));
            if (i > 0)
                models.back().model->link(models[static_cast<std::size_t>((i - 1) / 3)].model);
            description += "<object name=\"" + name + "\" bounding_volume=\"2 2 2\" max_update_lod=\"" +
                           std::to_string(i % 4) + "\"/>\n";
        }
        for (const char* name : {"lamp_a", "lamp_b"}) {
            others.push_back(std::make_unique<tvx::Light>());
            others.back()->name = idstring(name);
            description += std::string("<object name=\"") + name + "\"/>\n";
        }
        description += "<body name=\"chassis\"><p name=\"part0\" collision_type=\"box\"/></body>\n"
                       "<bodies><x name=\"part1\" collision_type=\"box\" keyframed=\"true\"/></bodies>\n"
                       "<phantom name=\"zone\"><p name=\"part2\" collision_type=\"box\"/></phantom>\n"
                       "<graphic_group name=\"top\"><a name=\"part1\"/><a name=\"part2\"/></graphic_group>\n"
                       "<animation_group name=\"spin\"><a name=\"part3\"/></animation_group>\n"
                       "</dynamic_object>\n";
        std::ofstream(base + "/data/objects/crate.xml") << description;

        std::vector<tvx::PersistentObject*> list;
        for (const auto& object : others)
            list.push_back(object.get());
        for (const tvx::BuiltModel& model : models)
            for (tvx::PersistentObject* object : model.object_list())
                list.push_back(object);
        tvx::Archive out("crate", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::ObjectDatabaseWriter::save_content(out, list);
        auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        std::ofstream(base + "/data/models/crate.tarvex", std::ios::binary)
            .write(reinterpret_cast<const char*>(store->data()), static_cast<std::streamsize>(out.size()));
    }
};

// The loader's side of both benches: the files written, a recording device
// and, when asked, a World with its physics.
struct SceneModelBenchStage
{
    SceneModelBenchFiles files;
    tvx::VirtualFileSystem vfs;
    tvx::RecordingRenderDevice device;
    tvx::RenderSystem system;
    // Set up by the constructor's body, in this order.
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::World> world;
    std::unique_ptr<tvx::SceneModelLoader> loader;

    explicit SceneModelBenchStage(bool with_world)
    {
        vfs.mount("", new tvx::DiskFileSystem(files.base), true);
        system.device_holder().set_device(&device);
        files.write();
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        if (with_world) {
            world = std::make_unique<tvx::World>("data\\textures\\",
                                                 tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
            world->create_physics_world();
        }
        tvx::SceneModelLoader::Settings settings{"data\\objects\\", "data\\textures\\"};
        // The bodies and the phantom are read with the templates.
        settings.body_templates = templates.get();
        loader = std::make_unique<tvx::SceneModelLoader>(settings);
    }
    ~SceneModelBenchStage()
    {
        loader->clear();
        loader.reset();
        world.reset();
        templates.reset();
        system.device_holder().set_device(nullptr);
    }
};

const std::string& scene_model_bench_difference(bool with_world);

void run_scene_model_instances(benchmark::State& state, bool with_world)
{
    if (!scene_model_bench_difference(with_world).empty()) {
        state.SkipWithError(scene_model_bench_difference(with_world).c_str());
        return;
    }
    SceneModelBenchStage stage(with_world);
    tvx::SceneModelLoader& loader = *stage.loader;
    {
        // Reads the description and the model file into the caches.
        loader.release(loader.load_instance("crate.xml", {}, {}, idstring("crate")));
        std::vector<std::unique_ptr<tvx::SceneModelInstance>> instances;
        instances.reserve(scene_model_bench_instances);
        for (auto _ : state) {
            for (int i = 0; i < scene_model_bench_instances; ++i)
                instances.push_back(loader.load_instance(
                    "crate.xml",
                    tvx::Vector3{static_cast<float>(i % 40) * 300.0f, static_cast<float>(i / 40) * 300.0f, 0},
                    {}, idstring("crate")));
            if (instances.back() == nullptr) {
                state.SkipWithError(loader.why().c_str());
                break;
            }
            for (auto& instance : instances)
                loader.release(std::move(instance));
            instances.clear();
        }
    }
}

void BM_SceneModelInstances(benchmark::State& state)
{
    run_scene_model_instances(state, false);
}
BENCHMARK(BM_SceneModelInstances)->Unit(benchmark::kMillisecond);

void BM_SceneModelInstancesInWorld(benchmark::State& state)
{
    run_scene_model_instances(state, true);
}
BENCHMARK(BM_SceneModelInstancesInWorld)->Unit(benchmark::kMillisecond);

// The peer's cache: the 16 models (not linked: the tree is a table of
// parents), the two lights and, for the World's case, a Bullet world and
// the one box shape its bodies share.
struct PlainSceneCache
{
    explicit PlainSceneCache(bool with_world)
    {
        for (int i = 0; i < scene_model_bench_models; ++i)
            models.push_back(tvx::build_model(scene_model_bench_box("part" + std::to_string(i))));
        for (int i = 0; i < 2; ++i)
            lights.push_back(std::make_unique<tvx::Light>());
        if (with_world) {
            configuration = std::make_unique<btDefaultCollisionConfiguration>();
            dispatcher = std::make_unique<btCollisionDispatcher>(configuration.get());
            broadphase = std::make_unique<btDbvtBroadphase>();
            solver = std::make_unique<btSequentialImpulseConstraintSolver>();
            world = std::make_unique<btDiscreteDynamicsWorld>(dispatcher.get(), broadphase.get(),
                                                              solver.get(), configuration.get());
            box = std::make_unique<btBoxShape>(btVector3(0.5f, 0.5f, 0.5f));
        }
    }
    ~PlainSceneCache()
    {
        world.reset();
        box.reset();
    }

    std::vector<tvx::BuiltModel> models;
    std::vector<std::unique_ptr<tvx::Light>> lights;
    std::unique_ptr<btDefaultCollisionConfiguration> configuration;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    std::unique_ptr<btDbvtBroadphase> broadphase;
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
    std::unique_ptr<btDiscreteDynamicsWorld> world;
    std::unique_ptr<btBoxShape> box = std::make_unique<btBoxShape>(btVector3(0.5f, 0.5f, 0.5f));
};

struct PlainSceneInstance
{
    PlainSceneInstance(PlainSceneCache& cache, const tvx::Vector3& position) : cache(cache)
    {
        for (int i = 0; i < scene_model_bench_models; ++i) {
            const tvx::Model& source = *cache.models[std::size_t(i)].model;
            models.push_back(std::make_unique<tvx::Model>(source));
            tvx::Model& copy = *models.back();
            for (std::size_t p = 0; p < copy.parameters.size() && p < source.parameters.size(); ++p)
                copy.parameters[p]->material = source.parameters[p]->material;
            copy.finish_clone();
            if (i > 0)
                copy.link(models[std::size_t((i - 1) / 3)].get());
        }
        for (const auto& light : cache.lights)
            lights.push_back(std::make_unique<tvx::Light>(*light));
        models.front()->local.set_translation(position);
        models.front()->dirty = true;
        models.front()->update_tree();
        btTransform at;
        at.setIdentity();
        at.setOrigin(btVector3(position.x, position.y, position.z));
        btVector3 inertia;
        cache.box->calculateLocalInertia(1.0f, inertia);
        for (const float mass : {1.0f, 0.0f}) {
            states.push_back(std::make_unique<btDefaultMotionState>(at));
            bodies.push_back(std::make_unique<btRigidBody>(mass, states.back().get(), cache.box.get(),
                                                           mass > 0 ? inertia : btVector3(0, 0, 0)));
            if (mass == 0.0f) {
                bodies.back()->setCollisionFlags(bodies.back()->getCollisionFlags() |
                                                 btCollisionObject::CF_KINEMATIC_OBJECT);
                bodies.back()->setActivationState(DISABLE_DEACTIVATION);
            }
            if (cache.world != nullptr)
                cache.world->addRigidBody(bodies.back().get());
        }
        ghost = std::make_unique<btGhostObject>();
        ghost->setCollisionShape(cache.box.get());
        ghost->setWorldTransform(at);
        ghost->setCollisionFlags(btCollisionObject::CF_NO_CONTACT_RESPONSE);
        if (cache.world != nullptr)
            cache.world->addCollisionObject(ghost.get());
    }
    ~PlainSceneInstance()
    {
        if (cache.world != nullptr) {
            cache.world->removeCollisionObject(ghost.get());
            for (auto& body : bodies)
                cache.world->removeRigidBody(body.get());
        }
        // Children first: a model leaves its parent when deleted.
        while (!models.empty())
            models.pop_back();
    }
    PlainSceneInstance(const PlainSceneInstance&) = delete;
    PlainSceneInstance& operator=(const PlainSceneInstance&) = delete;

    PlainSceneCache& cache;
    std::vector<std::unique_ptr<tvx::Model>> models;
    std::vector<std::unique_ptr<tvx::Light>> lights;
    std::vector<std::unique_ptr<btDefaultMotionState>> states;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::unique_ptr<btGhostObject> ghost;
};

tvx::Vector3 scene_model_bench_position(int i)
{
    return {static_cast<float>(i % 40) * 300.0f, static_cast<float>(i / 40) * 300.0f, 0};
}

void run_plain_instances(benchmark::State& state, bool with_world)
{
    PlainSceneCache cache(with_world);
    std::vector<std::unique_ptr<PlainSceneInstance>> instances;
    instances.reserve(scene_model_bench_instances);
    for (auto _ : state) {
        for (int i = 0; i < scene_model_bench_instances; ++i)
            instances.push_back(std::make_unique<PlainSceneInstance>(cache, scene_model_bench_position(i)));
        instances.clear();
    }
}

// Empty when one instance of the loader and one of the peer, both at the
// same place, hold as many models, lights, bodies and phantoms and place
// every model alike; else how they differ.
std::string scene_model_difference(bool with_world)
{
    const std::string side = with_world ? "in a World: " : "without a World: ";
    std::string difference;
    {
        SceneModelBenchStage stage(with_world);
        tvx::SceneModelLoader& loader = *stage.loader;
        const tvx::Vector3 at = scene_model_bench_position(77);
        std::unique_ptr<tvx::SceneModelInstance> instance =
            loader.load_instance("crate.xml", at, {}, idstring("crate"));
        PlainSceneCache cache(with_world);
        PlainSceneInstance plain(cache, at);
        if (instance == nullptr) {
            difference = side + "the loader made no instance: " + loader.why();
        } else {
            const std::size_t models = instance->get_objects_by_type(idstring("model")).size();
            const std::size_t bodies = instance->bodies().size(), phantoms = instance->phantoms().size();
            const std::size_t plain_phantoms = plain.ghost != nullptr ? 1 : 0;
            if (models != plain.models.size() || instance->lights().size() != plain.lights.size() ||
                bodies != plain.bodies.size() || phantoms != plain_phantoms)
                difference = side + "the loader's instance holds " + std::to_string(models) + " models, " +
                             std::to_string(instance->lights().size()) + " lights, " +
                             std::to_string(bodies) + " bodies and " + std::to_string(phantoms) +
                             " phantoms, the peer's " + std::to_string(plain.models.size()) + ", " +
                             std::to_string(plain.lights.size()) + ", " +
                             std::to_string(plain.bodies.size()) + " and " + std::to_string(plain_phantoms);
            for (int i = 0; difference.empty() && i < scene_model_bench_models; ++i) {
                const tvx::Object3D* object = instance->find_object(idstring("part" + std::to_string(i)));
                const tvx::Vector3 d =
                    object != nullptr
                        ? object->world.translation() - plain.models[std::size_t(i)]->world.translation()
                        : tvx::Vector3{1e9f, 0, 0};
                if (!(std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z) <= 1e-3f))
                    difference = side + "model part" + std::to_string(i) + " is placed elsewhere";
            }
            loader.release(std::move(instance));
        }
    }
    if (difference.empty())
        std::printf("%sthe loader's instance and the peer's hold the same objects, placed alike\n",
                    side.c_str());
    return difference;
}

const std::string& scene_model_bench_difference(bool with_world)
{
    static const std::string without = scene_model_difference(false);
    static const std::string with = scene_model_difference(true);
    return with_world ? with : without;
}

void BM_PlainObjectCopies(benchmark::State& state)
{
    if (!scene_model_bench_difference(false).empty()) {
        state.SkipWithError(scene_model_bench_difference(false).c_str());
        return;
    }
    run_plain_instances(state, false);
}
BENCHMARK(BM_PlainObjectCopies)->Unit(benchmark::kMillisecond);

void BM_PlainObjectCopiesInBulletWorld(benchmark::State& state)
{
    if (!scene_model_bench_difference(true).empty()) {
        state.SkipWithError(scene_model_bench_difference(true).c_str());
        return;
    }
    run_plain_instances(state, true);
}
BENCHMARK(BM_PlainObjectCopiesInBulletWorld)->Unit(benchmark::kMillisecond);

class SceneModelBenchReporter : public bench_support::TimeKeepingReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                milliseconds_[run.run_name.str()] = run.GetAdjustedCPUTime();
    }
    void Finalize() override
    {
        TimeKeepingReporter::Finalize();
        for (const auto& [name, ms] : milliseconds_)
            std::printf("per instance %s: %.2f us (construct and release, CPU time)\n", name.c_str(),
                        ms * 1000.0 / scene_model_bench_instances);
        print_ratio("loader instances / plain object copies with Bullet bodies", "BM_SceneModelInstances",
                    "BM_PlainObjectCopies");
        print_ratio("loader instances in a World / plain object copies with bodies in a Bullet world",
                    "BM_SceneModelInstancesInWorld", "BM_PlainObjectCopiesInBulletWorld");
    }

  private:
    std::map<std::string, double> milliseconds_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    scene_model_bench_difference(false);
    scene_model_bench_difference(true);
    SceneModelBenchReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
