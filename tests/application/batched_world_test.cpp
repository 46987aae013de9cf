// The application's atom-batcher registry: made at start-up from the
// instance-structure file the context names, used by the World's batched
// models, emptied when the World unloads or clears, gone at shutdown.
#include "application/stand_ins.h"
#include "render/atom_batcher.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/object_database.h"
#include "support/test_application.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <algorithm>

using tvx::script::idstring;

namespace {

const char* const idle_script = "init() { }\n";

class BatchedWorld : public ::testing::Test, public TestApplication
{
  protected:
    // Starts the application with the context's extra text, after writing
    // the files given (path, content).
    bool start(const std::string& context_extra,
               const std::vector<std::pair<std::string, std::string>>& files)
    {
        make_data_directory("batched_world");
        write_standard_files(idle_script, 640, 480, context_extra);
        for (const auto& [path, content] : files)
            write(path, content);
        return init_application();
    }
    // An object database of three quads named "a", "b" and "c" in front of
    // the camera "cam".
    static std::string database()
    {
        std::vector<tvx::BuiltModel> models;
        std::vector<tvx::PersistentObject*> objects;
        tvx::Camera camera;
        camera.name = idstring("cam");
        objects.push_back(&camera);
        for (const char* name : {"a", "b", "c"}) {
            tvx::ModelDescription d;
            d.name = name;
            d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
            d.indices = {0, 1, 2, 0, 2, 3};
            d.parts = {{0, 2, 0, 4, 0}};
            d.materials = {"paint"};
            models.push_back(tvx::build_model(d));
            models.back().model->set_local_position(tvx::Vector3{0.0f, 0.0f, -50.0f});
            for (tvx::PersistentObject* object : models.back().object_list())
                objects.push_back(object);
        }
        tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::ObjectDatabaseWriter::save_content(out, objects);
        auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        return std::string(reinterpret_cast<const char*>(store->data()), out.size());
    }
};

} // namespace

// The World draws its batched models as one batch; unload drops the batches
// (the batchers stay), clear deletes the batchers; both leave nothing queued.
TEST_F(BatchedWorld, WorldModelsWithAnInstanceStructureDrawAsOneBatch)
{
    // The files are indexed when the run starts, so they are written first.
    ASSERT_TRUE(start(
        "<instance_struct_config file=\"data/settings/structs.xml\"/>",
        {{"data/settings/structs.xml", "<structs><instance_struct name=\"crowd\" instances_per_batch=\"16\">"
                                       "<variable type=\"world_tm\"/></instance_struct></structs>"},
         {"data/models/w.tarvex", database()},
         {"data/scenes/m.xml",
          "<materials><material name=\"paint\" render_template=\"Gouraud\"/></materials>"},
         {"data/scenes/w.xml", "<world><load_scene file=\"data/models/w.tarvex\" "
                               "materials=\"data/scenes/m.xml\">"
                               "<object name=\"a\" instance_struct=\"crowd\"/>"
                               "<object name=\"b\" instance_struct=\"crowd\" instance_group=\"g\"/>"
                               "<object name=\"c\" instance_struct=\"crowd\" instance_group=\"g\"/>"
                               "</load_scene></world>"}}));
    tvx::AtomBatcherRegistry* registry = app->atom_batcher_registry();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(tvx::AtomBatcherRegistry::instance(), registry);
    EXPECT_NE(registry->structure(idstring("crowd")), nullptr);

    // The application's render system draws into a recording device for the
    // test; the World's objects live and die with it in place.
    tvx::RenderSystem& system = tvx::RenderSystem::instance();
    tvx::RecordingRenderDevice device;
    device.set_atom_batchers(registry);
    tvx::World& world = *app->world();
    // Whatever the test's outcome, the World is emptied while the recording
    // device is in place, and the application gets its own device back.
    struct DeviceSwap
    {
        DeviceSwap(tvx::RenderSystem& system, tvx::RenderDevice& device, tvx::World& world)
            : system(system), world(world), saved(system.device_holder().device())
        {
            system.device_holder().set_device(&device);
        }
        ~DeviceSwap()
        {
            world.clear();
            system.device_holder().set_device(saved);
        }
        tvx::RenderSystem& system;
        tvx::World& world;
        tvx::RenderDevice* saved;
    } swap(system, device, world);
    world.load_scene("data/scenes/w.xml");
    ASSERT_EQ(world.objects.size(), 4u);
    const auto frame = [&] {
        world.render(device);
        std::vector<std::pair<std::string, std::uint32_t>> out;
        for (const auto& draw : device.last_frame_draws(1))
            out.emplace_back(draw.name.str(), draw.primitive_count);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::pair<std::string, std::uint32_t>> batched{{"AtomBatcher::a::paint", 2},
                                                                     {"AtomBatcher::g::paint", 4}};
    EXPECT_EQ(frame(), batched);
    ASSERT_EQ(registry->batchers.size(), 2u);

    std::vector<std::uint32_t> allocated;
    for (const auto& entry : registry->batchers)
        allocated.push_back(entry.second->allocated_instances);
    world.unload();
    ASSERT_EQ(registry->batchers.size(), 2u);
    std::size_t at = 0;
    for (const auto& entry : registry->batchers) {
        EXPECT_TRUE(entry.second->batches.empty());
        // The producers keep their size; only the batches go.
        EXPECT_EQ(entry.second->allocated_instances, allocated[at++]);
    }
    // Unloading also dropped the culling group: nothing is drawn or queued.
    EXPECT_TRUE(frame().empty());
    EXPECT_TRUE(registry->pending.empty());

    world.clear();
    EXPECT_TRUE(registry->batchers.empty());
    EXPECT_TRUE(registry->pending.empty());
    EXPECT_TRUE(frame().empty());
    // A new level batches again.
    world.load_scene("data/scenes/w.xml");
    EXPECT_EQ(frame(), batched);
}

// The registry goes with the application.
TEST_F(BatchedWorld, RegistryLivesAsLongAsTheApplication)
{
    ASSERT_TRUE(start("", {}));
    EXPECT_NE(app->atom_batcher_registry(), nullptr);
    EXPECT_EQ(tvx::AtomBatcherRegistry::instance(), app->atom_batcher_registry());
    // The render device draws batched instances into the same registry.
    EXPECT_EQ(app->render_device()->atom_batchers(), app->atom_batcher_registry());
    app.reset();
    EXPECT_EQ(tvx::AtomBatcherRegistry::instance(), nullptr);
}

// The instance-structure file is optional: without it (or with the default
// path that the demo does not ship) the run starts with an empty registry
// and models draw unbatched. Text that is not XML stops the start with an
// error naming the file.
TEST_F(BatchedWorld, MissingStructureFileGivesAnEmptyRegistryAndBadTextAnError)
{
    ASSERT_TRUE(start("<instance_struct_config file=\"data/settings/none.xml\"/>", {}));
    ASSERT_NE(app->atom_batcher_registry(), nullptr);
    EXPECT_TRUE(app->atom_batcher_registry()->structures.empty());
    app.reset();

    write("data/settings/none.xml", "<structs><instance_struct name=\"x\"");
    try {
        init_application();
        ADD_FAILURE() << "a structure file that is not XML was accepted";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("none.xml"), std::string::npos) << error.what();
    }
    app.reset();
    EXPECT_EQ(tvx::AtomBatcherRegistry::instance(), nullptr);
}
