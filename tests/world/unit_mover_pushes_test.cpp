// Walkers pushing the bodies in their way, through the real World: the
// demo's drop level (a fixed slab and three 20-kg crates that fall onto it)
// and its walker type, a capsule mover 30 wide and 90 high, spawned from the
// unit database. Frames are fixed steps of the game timer; the physics world
// steps at 30 per second, as the demo's does.
//
// - A touch pushes a body up to the push's speed, never beyond, however
//   many contacts and frames touch it before the physics world moves it.
#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "utility/script_libraries/timer_manager.h"
#include "world/scene_test_support.h"
#include "world/unit.h"
#include "world/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using tvx::Body;
using tvx::Unit;
using tvx::Vector3;
using tvx::script::idstring;

// The slab's top is at z = 0, its middle at x = 20000, 800 units a side.
constexpr float slab_x = 20000.0f;
constexpr float slab_half = 400.0f;

class UnitMoverPushes : public scene_test::SceneFilesTest
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        if (IsSkipped())
            return;
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        write_level();
        write_text("data/models/walker.xml", "<dynamic_object/>");
        write_text("data/units/u_walker.xml", "<unit name='walker' slot='2' radius='45'>"
                                              "<model file='data\\models\\walker.xml'/>"
                                              "<mover name='walk' size='30 30 90' mass='80'/></unit>");
        database.create("data/units");
        world = std::make_unique<tvx::World>("data\\textures\\");
        world->set_wall_clock([] { return 0.0; });
        world->set_physics_rate(30);
        world->set_unit_database(&database);
        world->load_world("data/worlds/drop.xml");
        tvx::TimerManager::instance()->game().reset();
    }
    void TearDown() override
    {
        world.reset();
        templates.reset();
        tvx::TimerManager::instance()->game().reset();
        SceneFilesTest::TearDown();
    }

    // drop.tarvex and drop.xml as the demo has them.
    void write_level()
    {
        std::vector<tvx::BuiltModel> models;
        auto box = [&](const std::string& name, const Vector3& half, const Vector3& at) {
            tvx::ModelDescription d = scene_test::cube(name, 1.0f);
            for (Vector3& p : d.positions)
                p = Vector3{p.x * half.x, p.y * half.y, p.z * half.z};
            models.push_back(tvx::build_model(d));
            models.back().model->set_local_position(at);
        };
        box("drop_ground", {slab_half, slab_half, 20.0f}, {slab_x, 0.0f, -20.0f});
        for (int i = 1; i <= 3; ++i)
            box("crate_" + std::to_string(i), {10.0f, 10.0f, 10.0f},
                {slab_x - 100.0f + 60.0f * float(i), 0.0f, 100.0f * float(i)});
        std::vector<tvx::PersistentObject*> list;
        for (const tvx::BuiltModel& m : models)
            for (tvx::PersistentObject* o : m.object_list())
                list.push_back(o);
        write_database("data/models/drop.tarvex", list);
        write_text(
            "data/worlds/drop.xml",
            R"(<world><load_scene file="data/models/drop.tarvex">)"
            R"(<body name="drop_ground" fixed="true"><part name="drop_ground" collision_type="box"/></body>)"
            R"(<bodies name="crates"><part name="crate_*" collision_type="box" mass="20" shell="-1"/></bodies>)"
            R"(</load_scene></world>)");
    }

    void frame(float dt)
    {
        tvx::TimerManager::instance()->game().update(dt);
        world->update(dt);
    }
    // Frames of dt for the seconds given.
    void run_for(float seconds, float dt)
    {
        for (int i = 0; i < static_cast<int>(seconds / dt); ++i)
            frame(dt);
    }
    Body* crate(int i) const { return world->body(idstring("crate_" + std::to_string(i))); }
    Unit* spawn_walker(const Vector3& at)
    {
        return world->spawn_unit(idstring("walker"), at, tvx::GQuat(), {});
    }

    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    tvx::UnitDatabase database;
    std::unique_ptr<tvx::World> world;
};

// A walker bumping into a crate at 30 units a second: the crate takes one
// push, 2m / (M + m) x (30 + 500) units a second with m = 0.25 x 80 and
// M = 20, whether the physics world steps once a frame or once in seven.
class UnitMoverPushesBump : public UnitMoverPushes, public ::testing::WithParamInterface<float>
{
};

TEST_P(UnitMoverPushesBump, WalkerBumpingACrateGivesItOnePushWhateverTheFrameRate)
{
    const float dt = GetParam();
    run_for(4.0f, dt);
    Body* body = crate(1);
    const Vector3 p = body->position();
    Unit* walker = spawn_walker({p.x, p.y - 80.0f, 0.0f});
    ASSERT_NE(walker, nullptr);
    float fastest = 0.0f;
    for (int i = 0; i < static_cast<int>(3.0f / dt); ++i) {
        walker->move({0.0f, 30.0f * dt, 0.0f});
        frame(dt);
        fastest = std::max(fastest, body->velocity().length());
    }
    EXPECT_GT(fastest, 300.0f); // it was pushed
    EXPECT_LT(fastest, 600.0f); // once
    ASSERT_TRUE(body->enabled());
    EXPECT_LT(std::fabs(body->position().y), slab_half);
}

INSTANTIATE_TEST_SUITE_P(FrameSteps, UnitMoverPushesBump,
                         ::testing::Values(1.0f / 30.0f, 1.0f / 60.0f, 1.0f / 210.0f));

} // namespace
