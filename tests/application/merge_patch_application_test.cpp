// Merge patches in the running game: a unit whose scene model holds a
// "merge_patch" element draws its patch model through one producer that
// lays the model's vertices onto the World's bodies below them.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// A flat quad at the model's height 0; with_weights adds a colour channel
// whose weight byte is 0 (follow the ground) for every vertex.
std::string merge_patch_app_quad_file(const std::string& name, float half, bool with_weights,
                                      const tvx::GQuat& root_rotation = {})
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{-half, -half, 0}, {half, -half, 0}, {half, half, 0}, {-half, half, 0}};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"paint"};
    tvx::BuiltModel model = tvx::build_model(d);
    if (with_weights) {
        tvx::ChannelList channels = model.geometry->channels;
        channels.push_back({5, 5});
        model.geometry->reformat(model.geometry->vertex_count, channels);
    }
    // The model is the file's root: its rotation turns the quad.
    model.model->local = root_rotation.to_matrix();
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// A box of the half extents (engine units).
std::string merge_patch_app_box_file(const std::string& name, float hx, float hy, float hz)
{
    tvx::ModelDescription d;
    d.name = name;
    for (int i = 0; i < 8; ++i)
        d.positions.push_back({i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? hz : -hz});
    d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    d.parts = {{0, 12, 0, 8, 0}};
    d.materials = {"paint"};
    tvx::BuiltModel model = tvx::build_model(d);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// The positions a patch's producer gives for its vertices.
std::vector<tvx::Vector3> merge_patch_app_positions(tvx::GeometryProducer& hook)
{
    tvx::ChannelList channels;
    std::uint32_t count = 0;
    hook.description(channels, count);
    std::vector<std::uint8_t> buffer(std::size_t(tvx::vertex_size(channels)) * count);
    hook.produce(buffer.data(), 0, count);
    const tvx::VertexChannelList layout =
        tvx::VertexLayout::from_channel_types(channels, buffer.data(), count);
    const tvx::ChannelRecord positions = layout.find_channel(1);
    std::vector<tvx::Vector3> produced;
    for (std::uint32_t i = 0; positions.present && i < count; ++i) {
        tvx::Vector3 p;
        std::memcpy(&p, positions.element(i), 12);
        produced.push_back(p);
    }
    return produced;
}

class MergePatchInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("merge_patch_in_game");
        write_standard_files("import World;\ninit() { }\n");
        write("data/units/u_patch.xml", "<unit name='patch'><model file='data\\models\\patch.xml'/></unit>");
        write("data/units/u_floor.xml", "<unit name='floor'><model file='data\\models\\floor.xml'/></unit>");
        write("data/objects/data/models/patch.xml",
              "<dynamic_object><tarvex file='data/models/patch.tarvex' orientation_object=''/>"
              "<object name='patch'/><merge_patch object='patch' floating_height='5'/>"
              "<merge_patch object='missing'/><merge_patch traceback_distance='10'/></dynamic_object>");
        write("data/objects/data/models/floor.xml",
              "<dynamic_object><tarvex file='data/models/floor.tarvex' orientation_object=''/>"
              "<object name='floor'/>"
              "<body name='ground' fixed='true'><part name='floor' collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/patch.tarvex", merge_patch_app_quad_file("patch", 100.0f, true));
        // The same patch in a file whose root is tilted 30 degrees about x.
        write("data/units/u_tilted.xml",
              "<unit name='tilted'><model file='data\\models\\tilted.xml'/></unit>");
        write("data/objects/data/models/tilted.xml",
              "<dynamic_object><tarvex file='data/models/tilted.tarvex' orientation_object=''/>"
              "<object name='patch'/><merge_patch object='patch' floating_height='5'/></dynamic_object>");
        write("data/models/tilted.tarvex",
              merge_patch_app_quad_file("patch", 100.0f, true, {0.25881904f, 0.0f, 0.0f, 0.96592583f}));
        write("data/models/floor.tarvex", merge_patch_app_box_file("floor", 5000.0f, 5000.0f, 50.0f));
        ASSERT_TRUE(init_application());
        start_main_script();
        app->world()->create_physics_world();
    }
};

TEST_F(MergePatchInGame, ThePatchModelSettlesOnTheFloorBelowIt)
{
    ASSERT_NE(app->world()->spawn_unit(idstring("floor"), {0.0f, 0.0f, -50.0f}, {}, {}), nullptr);
    tvx::Unit* patch = app->world()->spawn_unit(idstring("patch"), {0.0f, 0.0f, 300.0f}, {}, {});
    ASSERT_NE(patch, nullptr);
    app->world()->update(1.0f / 60.0f);
    auto* model = dynamic_cast<tvx::Model*>(patch->model_instance()->find_object(idstring("patch")));
    ASSERT_NE(model, nullptr);
    ASSERT_FALSE(model->atoms.empty());
    ASSERT_EQ(model->atoms[0].geometry.size(), 1u);
    tvx::GeometryProducer* hook = model->atoms[0].geometry[0];
    EXPECT_TRUE(hook->is_a(tvx::type_ids::normal_managing_gp));

    const std::vector<tvx::Vector3> produced = merge_patch_app_positions(*hook);
    ASSERT_EQ(produced.size(), 4u);
    for (std::size_t i = 0; i < produced.size(); ++i) {
        const tvx::Vector3& p = produced[i];
        // The floor's top is at height 0 (its collision shell a little
        // above), the unit at 300: 5 above the floor is -295 in the model.
        EXPECT_NEAR(p.z, -295.0f, 1.5f) << "vertex " << i;
    }
}

// The rays run along the unit's own down axis, not along the tilted axis
// of the model file's root: each vertex of the tilted patch goes straight
// down onto the floor, keeping its place across it.
TEST_F(MergePatchInGame, ATiltedRootStillLaysThePatchStraightDown)
{
    ASSERT_NE(app->world()->spawn_unit(idstring("floor"), {0.0f, 0.0f, -50.0f}, {}, {}), nullptr);
    tvx::Unit* patch = app->world()->spawn_unit(idstring("tilted"), {0.0f, 0.0f, 300.0f}, {}, {});
    ASSERT_NE(patch, nullptr);
    app->world()->update(1.0f / 60.0f);
    auto* model = dynamic_cast<tvx::Model*>(patch->model_instance()->find_object(idstring("patch")));
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->atoms[0].geometry.size(), 1u);
    // The root keeps its tilt: the quad is not level.
    ASSERT_GT(std::fabs(model->world.row(2).y), 0.4f);
    tvx::GeometryProducer* hook = model->atoms[0].geometry[0];
    const std::vector<tvx::Vector3> produced = merge_patch_app_positions(*hook);
    ASSERT_EQ(produced.size(), 4u);
    const tvx::Vector3 corners[] = {{-100, -100, 0}, {100, -100, 0}, {100, 100, 0}, {-100, 100, 0}};
    for (std::size_t i = 0; i < produced.size(); ++i) {
        const tvx::Vector3 merged = model->world.transform_point(produced[i]);
        const tvx::Vector3 unmerged = model->world.transform_point(corners[i]);
        EXPECT_NEAR(merged.x, unmerged.x, 0.5f) << "vertex " << i;
        EXPECT_NEAR(merged.y, unmerged.y, 0.5f) << "vertex " << i;
        EXPECT_NEAR(merged.z, 5.0f, 1.5f) << "vertex " << i;
    }
}

} // namespace
