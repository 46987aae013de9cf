// A unit's collision-from records hearing the contacts its scene model's
// listeners reported in the frame: after the instance's post-update each
// record calls its callback for the contacts fast enough, of the slots it
// names, at most once per partner within its quiet time.
#include "physics/physic.h"
#include "platform/physics/physics_shape.h"
#include "script/library.h"
#include "script/script_vector3.h"
#include "support/world_test_rig.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_script_members.h"
#include "world/units/unit_script_state.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Unit;
using tvx::Vector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// An instance with one listener, "bumper", whose contacts the test sets.
class CollisionFromListenerModel : public tvx::UnitModel
{
  public:
    std::int32_t collision_listener_index(idstring name) const override
    {
        return name == idstring("bumper") ? 0 : -1;
    }
    const std::vector<tvx::CollisionListenerContact>*
    collision_listener_contacts(std::int32_t index) const override
    {
        return index == 0 ? &contacts : nullptr;
    }
    std::vector<tvx::CollisionListenerContact> contacts;
};

class CollisionFromCallRecorder : public tvx::script::LibraryHelper,
                                  public tvx::script::StaticMemberSet<CollisionFromCallRecorder>
{
  public:
    static void register_members(tvx::script::MemberTable&) {}
    std::string type_name() override { return "<CollisionFromCallRecorder>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    ScriptValue call(const ScriptValueVector& args) override
    {
        calls.push_back(args);
        return ScriptValue();
    }
    std::vector<ScriptValueVector> calls;
};

// A small box outside any physics world: only what it belongs to counts.
std::unique_ptr<tvx::Body> collision_from_body()
{
    plat::physics::ShapeRef shape(plat::physics::make_box({0.1f, 0.1f, 0.1f}, 0.0f));
    const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return std::make_unique<tvx::Body>(shape.get(), 1.0f, plat::physics::Vec3{}, inertia, tvx::BodyTemplate(),
                                       nullptr);
}

class CollisionFromClock : public tvx::PhysicsEvents
{
  public:
    float game_time() const override { return now; }
    float now = 1.0f;
};

class CollisionFromProcessing : public ::testing::Test, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        make_world();
        world->set_physics_events(&clock);
        unit = std::make_unique<Unit>(1, world->unit_manager().factory().services());
        auto made = std::make_unique<CollisionFromListenerModel>();
        model = made.get();
        unit->set_model_instance(std::move(made));
        other = std::make_unique<Unit>(2, world->unit_manager().factory().services());
        other->set_slot(3);
        other_body = collision_from_body();
        other_body->set_unit(other.get());
        loose_body = collision_from_body();
    }
    void TearDown() override
    {
        other_body.reset();
        loose_body.reset();
        unit.reset();
        other.reset();
        release_world();
    }
    void add(const ScriptValueVector& args) { tvx::unit_members::add_collision_from(*unit, args); }
    // A contact of the frame with a body of the other unit (or of none).
    void contact(float speed, bool with_unit = true)
    {
        tvx::CollisionListenerContact c;
        c.velocity = {speed, 0, 0};
        c.position = {1, 2, 3};
        c.normal = {0, 0, 1};
        c.other = with_unit ? other_body.get() : loose_body.get();
        model->contacts.push_back(c);
    }
    void frame()
    {
        unit->post_update();
        model->contacts.clear();
    }

    CollisionFromClock clock;
    std::unique_ptr<Unit> unit;
    std::unique_ptr<Unit> other;
    CollisionFromListenerModel* model = nullptr;
    CollisionFromCallRecorder recorder;
    std::unique_ptr<tvx::Body> other_body;
    std::unique_ptr<tvx::Body> loose_body;
};

TEST_F(CollisionFromProcessing, ContactsFastEnoughOfTheNamedSlotsCallBack)
{
    // Listener, minimum speed 100, no quiet time, callback, slot 3.
    add({ScriptValue(std::string("bumper")), ScriptValue(100.0f), ScriptValue(0.0f), ScriptValue(&recorder),
         ScriptValue(3.0f)});
    struct Case
    {
        const char* what;
        float speed;
        std::int32_t slot;
        bool called;
    };
    const Case cases[] = {
        {"as fast as the minimum", 100.0f, 3, true},
        {"slower", 99.0f, 3, false},
        {"another slot", 500.0f, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.calls.clear();
        other->set_slot(c.slot);
        contact(c.speed);
        frame();
        ASSERT_EQ(recorder.calls.size(), c.called ? 1u : 0u);
        if (c.called) {
            const ScriptValueVector& args = recorder.calls[0];
            ASSERT_EQ(args.size(), 7u);
            EXPECT_EQ(args[1].to_string(), "bumper");
            EXPECT_EQ(tvx::script::value_cast<Vector3>(args[6]).x, c.speed);
        }
    }
}

TEST_F(CollisionFromProcessing, AQuietTimeCallsOncePerPartnerUntilItHasBeenAwayLongEnough)
{
    add({ScriptValue(std::string("bumper")), ScriptValue(0.0f), ScriptValue(1.0f), ScriptValue(&recorder)});
    // In contact every frame for two seconds: one call.
    for (int i = 0; i < 20; ++i) {
        contact(50.0f);
        frame();
        clock.now += 0.1f;
    }
    EXPECT_EQ(recorder.calls.size(), 1u);
    // A body of no unit is a partner of its own.
    contact(50.0f, false);
    frame();
    EXPECT_EQ(recorder.calls.size(), 2u);
    // More than a second without contact: the unit calls back again.
    clock.now += 1.5f;
    contact(50.0f);
    frame();
    EXPECT_EQ(recorder.calls.size(), 3u);
    // A disabled unit hears nothing.
    unit->set_enabled(false);
    clock.now += 5.0f;
    contact(50.0f);
    frame();
    EXPECT_EQ(recorder.calls.size(), 3u);
}

// A partner is known by what it is, not where it lives: a unit made where
// a deleted partner stood is a new partner, heard at once.
TEST_F(CollisionFromProcessing, AUnitMadeWhereAQuietPartnerWasIsANewPartner)
{
    add({ScriptValue(std::string("bumper")), ScriptValue(0.0f), ScriptValue(10.0f), ScriptValue(&recorder)});
    contact(50.0f);
    frame();
    ASSERT_EQ(recorder.calls.size(), 1u);
    // The partner goes, and another unit is made in its memory.
    Unit* place = other.get();
    std::destroy_at(place);
    std::construct_at(place, 7, world->unit_manager().factory().services());
    place->set_slot(3);
    other_body->set_unit(place);
    clock.now += 0.5f;
    contact(50.0f);
    frame();
    EXPECT_EQ(recorder.calls.size(), 2u);
}

} // namespace
