// Walkers pushing the bodies in their way, through the real World: the
// demo's drop level (a fixed slab and three 20-kg crates that fall onto it)
// and its walker type, a capsule mover 30 wide and 90 high, spawned from the
// unit database. Frames are fixed steps of the game timer; the physics world
// steps at 30 per second, as the demo's does.
//
// - The unit manager pushing overlapping walkers apart corrects their
//   placement within one frame; their movers carry that out but hand none
//   of it to the bodies they touch as velocity.
// - A touch pushes a body up to the push's speed, never beyond, however
//   many contacts and frames touch it before the physics world moves it.
#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "script/libraries/timer_manager.h"
#include "support/world_test_rig.h"
#include "world/scene_test_support.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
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

class UnitMoverPushes : public scene_test::SceneFilesTest, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        if (IsSkipped())
            return;
        make_body_templates();
        write_level();
        write_text("data/models/walker.xml", "<dynamic_object/>");
        write_text("data/units/u_walker.xml", "<unit name='walker' slot='2' radius='45'>"
                                              "<model file='data\\models\\walker.xml'/>"
                                              "<mover name='walk' size='30 30 90' mass='80'/></unit>");
        database.create("data/units");
        world_test::WorldSetup setup;
        setup.physics_rate = 30;
        setup.units = &database;
        make_world(setup);
        world->load_world("data/worlds/drop.xml");
        tvx::TimerManager::instance()->game().reset();
    }
    void TearDown() override
    {
        release_world();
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

    tvx::UnitDatabase database;
};

// The demo's soak: every 4 frames the next of 8 spawn points (4 in a row 60
// units apart, closer than two separation distances, and a second row 150
// units behind) gets a new walker and the one there before is deleted; the
// live ones step half a unit a frame, turning every 30 frames.
class UnitMoverPushesChurn : public UnitMoverPushes, public ::testing::WithParamInterface<float>
{
};

TEST_P(UnitMoverPushesChurn, ChurnedWalkersLeaveTheCratesOnTheirSlab)
{
    const float dt = GetParam();
    run_for(4.0f, dt);
    for (int i = 1; i <= 3; ++i)
        ASSERT_LT(crate(i)->velocity().length(), 1.0f) << "crate_" << i << " has not settled";

    std::array<Unit*, 8> churn{};
    for (int f = 0; f < 1500; ++f) {
        if (f % 4 == 0) {
            const int slot = (f / 4) % 8;
            if (churn[slot] != nullptr)
                world->delete_unit(*churn[slot]);
            const Vector3 at{slab_x + 150.0f + float(slot % 4) * 60.0f, -300.0f + float(slot / 4) * 150.0f,
                             0.0f};
            churn[slot] = spawn_walker(at);
            ASSERT_NE(churn[slot], nullptr);
        }
        const float step = (f / 30) % 2 == 1 ? -0.5f : 0.5f;
        for (Unit* unit : churn)
            if (unit != nullptr)
                unit->move({step, 0.0f, 0.0f});
        frame(dt);
    }
    for (Unit* unit : churn)
        world->delete_unit(*unit);
    run_for(4.0f, dt);

    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("crate_" + std::to_string(i));
        Body* body = crate(i);
        // Still simulated: a crate thrown out of the level is switched off
        // and hangs where it left.
        ASSERT_TRUE(body->enabled());
        const Vector3 p = body->position();
        EXPECT_LT(std::fabs(p.x - slab_x), slab_half);
        EXPECT_LT(std::fabs(p.y), slab_half);
        EXPECT_NEAR(p.z, 10.0f, 3.0f); // lying on the slab
        EXPECT_LT(body->velocity().length(), 1.0f);
        tvx::RayCast down;
        down.caster = world->sphere_caster();
        const tvx::RayCastHit hit =
            down.cast_segment(p + Vector3{0.0f, 0.0f, 100.0f}, p - Vector3{0.0f, 0.0f, 100.0f});
        EXPECT_TRUE(hit.hit);
        EXPECT_EQ(hit.body, body);
    }
}

INSTANTIATE_TEST_SUITE_P(FrameSteps, UnitMoverPushesChurn,
                         ::testing::Values(1.0f / 30.0f, 1.0f / 60.0f, 1.0f / 200.0f));

// Two walkers spawned 20 units apart beside a crate: the nearer one is put
// 70 units over, into the crate, within one frame. As a correction that
// gives the crate one touch's push; walked by a script in one frame it is a
// walk of 4200 units a second.
struct UnitMoverPushesIntoCase
{
    const char* what;
    bool separated;
    float least; // the crate's top speed, units a second
    float most;
};

void PrintTo(const UnitMoverPushesIntoCase& c, std::ostream* os)
{
    *os << c.what;
}

class UnitMoverPushesInto : public UnitMoverPushes,
                            public ::testing::WithParamInterface<UnitMoverPushesIntoCase>
{
};

TEST_P(UnitMoverPushesInto, SeparationIsNoVelocityForTheBodiesItPushesInto)
{
    const UnitMoverPushesIntoCase& c = GetParam();
    const float dt = 1.0f / 60.0f;
    run_for(4.0f, dt);
    Body* body = crate(1);
    const Vector3 p = body->position();
    Unit* near = spawn_walker({p.x, p.y - 40.0f, 0.0f});
    Unit* far = spawn_walker({p.x, p.y - 60.0f, 0.0f});
    ASSERT_NE(near, nullptr);
    ASSERT_NE(far, nullptr);
    near->separate = far->separate = c.separated;
    frame(dt);
    if (!c.separated)
        near->move({0.0f, 70.0f, 0.0f});
    float fastest = 0.0f;
    for (int i = 0; i < 30; ++i) {
        frame(dt);
        fastest = std::max(fastest, body->velocity().length());
    }
    EXPECT_GT(fastest, c.least);
    EXPECT_LT(fastest, c.most);
}

INSTANTIATE_TEST_SUITE_P(Moves, UnitMoverPushesInto,
                         ::testing::Values(UnitMoverPushesIntoCase{"separated", true, 300.0f, 700.0f},
                                           UnitMoverPushesIntoCase{"walked", false, 3000.0f, 1e9f}),
                         [](const auto& info) { return std::string(info.param.what); });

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
