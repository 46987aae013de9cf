// Scene-model instances from the loader's cache: constructing and releasing
// 1,000 instances of one description (a model file of 16 models in a tree,
// two lights and four update levels), without and with a World whose
// culling manager, light list and physics world the instances join (two
// bodies and a phantom each). The description and the model file are read
// before timing starts. The time per instance is printed after the runs.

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

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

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

void run_scene_model_instances(benchmark::State& state, bool with_world)
{
    SceneModelBenchFiles files;
    tvx::VirtualFileSystem vfs;
    vfs.mount("", new tvx::DiskFileSystem(files.base), true);
    tvx::RecordingRenderDevice device;
    tvx::RenderSystem system;
    system.device_holder().set_device(&device);
    files.write();
    {
        tvx::BodyTemplateDatabase templates;
        std::unique_ptr<tvx::World> world;
        if (with_world) {
            world = std::make_unique<tvx::World>("data\\textures\\",
                                                 tvx::WorldSetup{*tvx::TimerManager::instance()});
            world->create_physics_world();
        }
        tvx::SceneModelLoader loader(tvx::SceneModelLoader::Settings{"data\\objects\\", "data\\textures\\"});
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
        loader.clear();
    }
    system.device_holder().set_device(nullptr);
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
    }

  private:
    std::map<std::string, double> milliseconds_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    SceneModelBenchReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
