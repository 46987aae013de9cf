// The level-of-detail renderable: the order of its entries, the entry it
// picks for the root object's depth in the current camera's view and the
// instance's level, what it draws on the recording render device, and the
// level it asks its instance for.
#include "scene_models/lod_renderable.h"

#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::LodRenderable;
using tvx::script::idstring;

class LodTestOwner : public tvx::LodOwner
{
  public:
    std::int32_t current_lod() const override { return level; }
    void limit_lod(std::int32_t l) override { limits.push_back(l); }
    std::int32_t level = 0;
    std::vector<std::int32_t> limits;
};

// A quad of its own name, drawn as the atom "<name>:plain".
tvx::ModelDescription lod_test_quad(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"plain"};
    return d;
}

class LodRenderableTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The camera at the origin looks down -z: a point at (0, 0, -d) is d
        // in front of it, at view depth d.
        camera.dirty = true;
        camera.update();
        settings.camera = &camera;
        device.set_render_settings(&settings);
    }
    // The factor is process-wide: the next test starts from a 60 degree view.
    void TearDown() override { LodRenderable::lod_factor = 1.0f; }
    tvx::Model* add_model(const std::string& name)
    {
        models.push_back(tvx::build_model(lod_test_quad(name)));
        tvx::Model* model = models.back().model;
        model->setup_render_atoms(true);
        return model;
    }
    // The root, and every entry with it, at depth d in front of the camera
    // (an entry left behind would lie outside the camera's view).
    void place_root_at(float d)
    {
        ASSERT_NE(lod.root(), nullptr);
        for (const LodRenderable::Entry& entry : lod.entries()) {
            if (entry.node == nullptr)
                continue;
            entry.node->local.set_translation({0.0f, 0.0f, -d});
            entry.node->update_world_transform();
        }
    }
    // The names of the atoms one draw of the renderable submitted.
    std::vector<std::string> drawn()
    {
        device.begin_scene();
        lod.render(device);
        device.end_scene();
        std::vector<std::string> names;
        for (const auto& draw : device.last_frame_draws(1))
            names.push_back(draw.name.str());
        return names;
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    LodTestOwner owner;
    std::vector<tvx::BuiltModel> models;
    LodRenderable lod{&owner};
};

TEST_F(LodRenderableTest, EntriesKeepTheirDistanceOrderWithTheMinimaBetween)
{
    tvx::Model* near_model = add_model("near");
    lod.update_lod(near_model, 10.0f, 0, 3);
    lod.update_lod(add_model("far"), 30.0f, 0, 3);
    lod.update_lod(add_model("any"), -1.0f, 0, 3);
    lod.update_lod(add_model("middle"), 20.0f, 0, 3);
    // The same distance as the last entry adds nothing.
    lod.update_lod(add_model("same_as_last"), LodRenderable::largest_float, 0, 3);
    const auto& e = lod.entries();
    ASSERT_EQ(e.size(), 4u);
    const float max[] = {10.0f, 20.0f, 30.0f, LodRenderable::largest_float};
    const float min[] = {LodRenderable::lowest_float, 10.0f, 20.0f, 30.0f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(e[i].max_distance, max[i]) << i;
        EXPECT_EQ(e[i].min_distance, min[i]) << i;
    }
    EXPECT_EQ(e[1].node->name, idstring("middle"));
    // The first object added is the root, and the renderable hangs under it.
    EXPECT_EQ(lod.root(), near_model);
    EXPECT_EQ(lod.parent, near_model);
}

TEST_F(LodRenderableTest, DrawsTheEntryOfTheDepthAndLowersTheInstancesLevel)
{
    lod.update_lod(add_model("near"), 100.0f, 0, 0);
    lod.update_lod(add_model("middle"), 300.0f, 0, 1);
    lod.update_lod(add_model("far"), 1000.0f, 2, 2);
    struct Case
    {
        float depth;
        float factor;
        std::int32_t mode;
        std::int32_t level;
        const char* drawn;
        std::int32_t limit;
    };
    const Case cases[] = {
        {50.0f, 1.0f, 0, 0, "near:plain", 0},
        // The test is strictly below the maximum.
        {100.0f, 1.0f, 0, 0, "middle:plain", 1},
        // A zoomed view (a smaller factor) brings the root nearer.
        {150.0f, 0.5f, 0, 0, "near:plain", 0},
        // The instance runs at level 2: the first entry valid there is drawn,
        // while the distance's entry still sets the level.
        {50.0f, 1.0f, 0, 2, "far:plain", 0},
        {500.0f, 1.0f, 0, 2, "far:plain", 2},
        // Beyond every entry nothing is drawn and no level asked for.
        {1500.0f, 1.0f, 0, 0, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        owner.level = c.level;
        owner.limits.clear();
        LodRenderable::lod_factor = c.factor;
        lod.mode = c.mode;
        place_root_at(c.depth);
        const std::vector<std::string> names = drawn();
        if (c.drawn[0] == '\0')
            EXPECT_TRUE(names.empty());
        else
            EXPECT_EQ(names, std::vector<std::string>{c.drawn});
        if (c.limit < 0)
            EXPECT_TRUE(owner.limits.empty());
        else
            EXPECT_EQ(owner.limits, std::vector<std::int32_t>{c.limit});
    }
}

TEST_F(LodRenderableTest, ModeOneTakesTheRootsRadiusOffTheScaledDepth)
{
    tvx::Model* root = add_model("near");
    root->volume.radius = 40.0f;
    root->volume.flags |= tvx::BoundingVolume::sphere_valid;
    lod.update_lod(root, 100.0f, 0, 0);
    lod.update_lod(add_model("far"), 1000.0f, 0, 0);
    LodRenderable::lod_factor = 0.5f;
    place_root_at(260.0f);
    EXPECT_EQ(drawn(), std::vector<std::string>{"far:plain"});
    // 260 x 0.5 - 40 = 90: the radius is not scaled.
    lod.mode = 1;
    EXPECT_EQ(drawn(), std::vector<std::string>{"near:plain"});
}

TEST_F(LodRenderableTest, TheCachedChoiceIsAnsweredWithoutMeasuring)
{
    lod.update_lod(add_model("near"), 100.0f, 0, 0);
    lod.update_lod(add_model("far"), 1000.0f, 0, 0);
    place_root_at(50.0f);
    tvx::Renderable* first = lod.select_lod(false, &settings);
    ASSERT_NE(first, nullptr);
    place_root_at(500.0f);
    owner.limits.clear();
    EXPECT_EQ(lod.select_lod(true, &settings), first);
    EXPECT_TRUE(owner.limits.empty());
    EXPECT_NE(lod.select_lod(false, &settings), first);
}

TEST(LodRenderableAlone, NothingIsDrawnWithoutARootOrACamera)
{
    LodTestOwner owner;
    LodRenderable lod(&owner);
    EXPECT_EQ(lod.select_lod(false, nullptr), nullptr);
    EXPECT_EQ(lod.bounding_volume().radius, 0.0f);
    tvx::Object3D plain;
    lod.update_lod(&plain, 100.0f, 0, 0);
    EXPECT_EQ(lod.root(), nullptr);
    EXPECT_EQ(lod.select_lod(false, nullptr), nullptr);
    EXPECT_TRUE(owner.limits.empty());
}

TEST(LodRenderableAlone, TheRenderWordReachesEveryEntry)
{
    LodTestOwner owner;
    LodRenderable lod(&owner);
    tvx::RenderableObject3D a, b;
    lod.update_lod(&a, 10.0f, 0, 0);
    lod.set_render_word(7);
    lod.update_lod(&b, 20.0f, 0, 0);
    EXPECT_EQ(a.render_word, 7u);
    EXPECT_EQ(b.render_word, 7u);
    EXPECT_EQ(lod.type_id(), 0x203e7706u);
    EXPECT_TRUE(lod.is_a(tvx::type_ids::renderable_object3d));
    EXPECT_TRUE(lod.is_a(tvx::type_ids::renderable));
}

} // namespace
