// Fluid effects on the effects physics: the fluid element's description,
// and fluids that play through a World's effects only where the effects
// physics uses hardware, settle under gravity and never pass their limit.
#include "effects/effect_system.h"
#include "effects/fluid_effect.h"
#include "effects/particles/novodex_fluid_world.h"
#include "physics/body_template.h"
#include "physics/novodex_scenes.h"
#include "physics/physic.h"
#include "platform/physics/physics_shape.h"
#include "platform/physics/triangle_tree.h"
#include "platform/system/crt_random.h"
#include "render/recording_render_device.h"
#include "render_setup/decal_database.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::FluidDescription;
using tvx::Vector3;
using tvx::script::idstring;

// EXPECT rather than ASSERT here, since an ASSERT returns without a value and so cannot stand in a
// function that returns one. A text that fails to parse is printed and marks the test failed, and
// the read goes on. The document ends with this call, so the description handed back has to stand
// without its nodes.
FluidDescription read_fluid_description(const std::string& text)
{
    tvx::XMLDocument document;
    EXPECT_TRUE(document.parse_memory(text)) << text;
    return FluidDescription::read(document.root());
}

TEST(NovodexFluidDescription, KeysAndDefaults)
{
    const FluidDescription bare = read_fluid_description("<fluid/>");
    // Without a fluid_properties child the limit is 65535. A child that is there but lacks
    // max_particles gives 2000 instead, as the second half of this test shows.
    EXPECT_EQ(bare.fluid.max_particles, 65535u) << "no fluid_properties";
    EXPECT_EQ(bare.fluid.method, plat::effects::FLUID_METHOD_SPH);
    EXPECT_EQ(bare.particle_life_time, 1.0f);
    EXPECT_EQ(bare.gravity, (Vector3{0, 0, -981}));

    const FluidDescription d = read_fluid_description(R"(<fluid>
        <fluid_properties fluid_model="true" max_particles="100000" stiffness="1e39" viscosity="3" gravity="0 0 -500"/>
        <fluid_properties particle_life_time="2"/>
        <particles num="1000000" velocity="1 2 3"/>
        <emitter type="constant_flow_rate" shape="ellipse" dimension="50" random_angle="90" rate="7" max_particles="-5"/>
        <emitter type="other" velocity="300" dimension="10 20"/>
        </fluid>)");
    // The second fluid_properties has neither fluid_model nor max_particles, and reading it puts
    // both back to what an absent key gives, so the first child's "true" and 100000 are lost.
    // Stiffness, viscosity and gravity behave otherwise: absent from the second child, they keep
    // what they had.
    EXPECT_EQ(d.fluid.method, plat::effects::FLUID_METHOD_NO_INTERACTION) << "rewritten by the second child";
    EXPECT_EQ(d.fluid.max_particles, 2000u) << "rewritten too";
    // 1e39 is beyond the largest float, about 3.4e38, so it cannot be held as a finite value and
    // the stiffness stays at its default of 20.
    EXPECT_EQ(d.fluid.stiffness, 20.0f) << "not finite: kept";
    EXPECT_EQ(d.fluid.viscosity, 3.0f);
    EXPECT_EQ(d.gravity, (Vector3{0, 0, -500}));
    EXPECT_EQ(d.particle_life_time, 2.0f);
    ASSERT_EQ(d.groups.size(), 1u);
    // The 1000000 asked for is cut to the 2000 left by the second fluid_properties, not to the
    // first one's 100000.
    EXPECT_EQ(d.groups[0].num, 2000) << "capped at the fluid's limit";
    ASSERT_EQ(d.emitters.size(), 2u);
    const plat::effects::FluidEmitterDescriptor& a = d.emitters[0].emitter;
    EXPECT_EQ(a.type, plat::effects::FLUID_EMITTER_CONSTANT_FLOW_RATE);
    EXPECT_EQ(a.shape, plat::effects::FLUID_EMITTER_SHAPE_ELLIPSE);
    // Lengths are written in engine units and kept in hundredths of them: 50 becomes 0.5.
    EXPECT_FLOAT_EQ(a.dimension_x, 0.5f);
    EXPECT_FLOAT_EQ(a.dimension_y, 0.5f) << "one value serves for both";
    // Written in degrees and kept in radians: 90 becomes half of pi.
    EXPECT_FLOAT_EQ(a.random_angle, 1.5707964f);
    EXPECT_FLOAT_EQ(a.velocity, 1.0f) << "absent: 100 units";
    EXPECT_EQ(a.rate, 7.0f);
    // The field is unsigned, so -5 has to be raised to 0; a plain conversion would wrap round to a
    // limit of over four billion.
    EXPECT_EQ(a.max_particles, 0u);
    const plat::effects::FluidEmitterDescriptor& b = d.emitters[1].emitter;
    EXPECT_EQ(b.type, plat::effects::FLUID_EMITTER_CONSTANT_PRESSURE) << "another text leaves it";
    EXPECT_FLOAT_EQ(b.velocity, 3.0f);
    EXPECT_FLOAT_EQ(b.dimension_y, 0.2f);
}

// The sample's vertex limits are taken as written, with nothing to
// report: one of 0 or less bakes no mesh vertex.
TEST(NovodexFluidDescription, SampleVertexLimitsAreTakenAsWritten)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory(
        R"(<fluid><sample max_mesh_vertices_soft="-5" max_mesh_vertices_hard="2000000"/></fluid>)"));
    std::vector<std::string> problems;
    const FluidDescription d = FluidDescription::read(
        document.root(), [&problems](const tvx::XMLNode&, const std::string& text) { problems.push_back(text); });
    EXPECT_EQ(d.max_mesh_vertices_soft, -5);
    EXPECT_EQ(d.max_mesh_vertices_hard, 2000000);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// A World with the effects system over an effects physics made in the
// mode and hardware the test asks for.
struct FluidWorldRig
{
    FluidWorldRig(std::int32_t mode, bool hardware)
    {
        // The claim is shared by all interfaces, not held by one, so it is set before the
        // interface is built and the destructor takes it back for the next test.
        tvx::NovodexInterface::set_hardware_claimed(hardware);
        novodex = std::make_unique<tvx::NovodexInterface>(mode);
        // The rig makes and owns a template database only if there is none yet; otherwise
        // templates stays null and the existing one is left alone at the end.
        if (!tvx::BodyTemplateDatabase::exists())
            templates = std::make_unique<tvx::BodyTemplateDatabase>();
        // The bake vertices are reached through a free function and do not belong to the rig, so
        // they are emptied here to keep one rig's floors out of the next one's counts.
        tvx::fluid_bake_vertices().clear();
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        world = std::make_unique<tvx::World>(
            "data\\textures\\", systems, tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, &device});
        world->set_effect_scenes(novodex.get());
        world->create_physics_world();
        effects = world->system<tvx::EffectSystem>();
        // The lambda keeps the rig's address, so a rig must stay where it was built. Effects then
        // run on the same timer that frames() advances.
        effects->manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        effects->manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        // Water asks for 100 particles under a limit of 30, to show the cap. Flood asks for 300
        // under a limit of 400, so the cap stays out of the way while its buffer grows.
        EXPECT_TRUE(document.parse_memory(R"(<effects><effect name="water"><fluid time="100">
            <fluid_properties max_particles="30" particle_life_time="0"/>
            <particles num="100" position="0 0 100" random_position="20 20 20"/>
            <visualizer><data size="10 10"/></visualizer></fluid></effect>
            <effect name="flood"><fluid time="100">
            <fluid_properties max_particles="400" particle_life_time="0"/>
            <particles num="300" random_position="200 200 0"/>
            <visualizer><data size="10 10"/></visualizer></fluid></effect></effects>)"));
        effects->manager().load_root(document.root(), "e_fluid.xml");
    }
    ~FluidWorldRig()
    {
        // The order matters. The effects are cleared while the world that owns their system still
        // lives, and the bodies leave the world before they are destroyed. The units go after the
        // bodies that point to them, and the interface goes after the world, which was given a
        // bare pointer to it.
        effects->manager().clear();
        for (auto& body : bodies)
            world->remove_body(body.get());
        bodies.clear();
        units.clear();
        world.reset();
        novodex.reset();
        templates.reset();
        tvx::NovodexInterface::set_hardware_claimed(false);
    }
    // A box body of a unit in the slot (engine units), fixed unless
    // keyframed.
    tvx::Body* add_floor(const Vector3& centre, const Vector3& half, std::int32_t slot,
                         std::uint32_t flags = 0, std::uint32_t ray_response = 0, bool keyframed = false)
    {
        // The size is given as half extents, so {300, 300, 10} is a slab 600 units wide and 20
        // thick. This reference to the shape ends with the call, while the body made from it stays
        // in the rig.
        plat::physics::ShapeRef box(plat::physics::make_box(tvx::to_physics_vector(half), 0.0f));
        return add_body_shape(box.get(), centre, slot, flags, ray_response, keyframed);
    }
    tvx::Body* add_body_shape(plat::physics::Shape* shape, const Vector3& centre, std::int32_t slot,
                              std::uint32_t flags = 0, std::uint32_t ray_response = 0, bool keyframed = false)
    {
        tvx::BodyTemplate t;
        t.name = idstring("floor");
        // A body is either keyframed or fixed, never both; the flags a test passes are added to
        // that one.
        t.flags |= flags | (keyframed ? tvx::body_flags::keyframed : tvx::body_flags::fixed);
        t.ray_response = ray_response;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        auto body = std::make_unique<tvx::Body>(shape, 1.0f, plat::physics::Vec3{}, inertia, t, nullptr);
        body->rigid_body()->set_motion_type(keyframed ? plat::physics::MOTION_KEYFRAMED
                                                      : plat::physics::MOTION_FIXED);
        // The body gets its place, its unit and the unit's slot before it is added to the world,
        // so it never stands there at the origin or without a slot.
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(centre), {});
        units.push_back(std::make_unique<tvx::Unit>(static_cast<std::int32_t>(units.size())));
        units.back()->set_slot(slot);
        body->set_unit(units.back().get());
        world->add_body(body.get());
        if (keyframed)
            body->set_motion_type(tvx::motion_types::keyframed);
        else
            body->set_fixed();
        bodies.push_back(std::move(body));
        return bodies.back().get();
    }
    // Loads one more fluid effect definition.
    void load(const std::string& text)
    {
        // A failed ASSERT leaves only this function, not the test that called it. The test then
        // goes on without the effect and stops at its own check of the play result.
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text)) << text;
        effects->manager().load_root(document.root(), "e_more.xml");
    }
    tvx::EffectClasses::FluidEffect* effect(const char* name) const
    {
        // The cast gives null both when there is no such definition and when the definition is
        // some other kind of effect, which is what a fluid becomes without hardware.
        const std::int32_t id = effects->manager().effect_id(idstring(name));
        return dynamic_cast<tvx::EffectClasses::FluidEffect*>(effects->manager().definition(id));
    }
    tvx::NovodexFluidWorld* fluid_of(const char* name) const
    {
        tvx::EffectClasses::FluidEffect* e = effect(name);
        // Null as well while the effect has no fluid world, so the tests ask for it after they
        // have played the effect.
        return e != nullptr ? dynamic_cast<tvx::NovodexFluidWorld*>(e->world.get()) : nullptr;
    }
    tvx::EffectClasses::FluidEffect* water() const
    {
        const std::int32_t id = effects->manager().effect_id(idstring("water"));
        return dynamic_cast<tvx::EffectClasses::FluidEffect*>(effects->manager().definition(id));
    }
    void frames(int n)
    {
        for (int i = 0; i < n; ++i) {
            // The clock moves before the physics, so whatever reads the game timer during the
            // update sees the new frame's time. The step is fixed: 120 frames are two seconds.
            timer.update(1.0f / 60.0f);
            novodex->update(1.0f / 60.0f);
        }
    }

    std::unique_ptr<tvx::NovodexInterface> novodex;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    tvx::RecordingRenderDevice device;
    tvx::WorldSystemRegistry systems;
    tvx::Timer timer;
    std::unique_ptr<tvx::World> world;
    // Owned by the world, so it is of no use once the world is reset.
    tvx::EffectSystem* effects = nullptr;
    std::vector<std::unique_ptr<tvx::Unit>> units;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
};

TEST(NovodexFluidWorld, FluidsPlayOnlyWhereTheEffectsPhysicsUsesHardware)
{
    FluidWorldRig software(3, false);
    EXPECT_EQ(software.water(), nullptr) << "no hardware: the fluid is an empty effect";
    EXPECT_EQ(software.world->play_effect_simple(idstring("water"), {0, 0, 0}), -1);
}

TEST(NovodexFluidWorld, AFluidEffectFallsAndKeepsItsLimit)
{
    FluidWorldRig rig(1, true);
    tvx::EffectClasses::FluidEffect* water = rig.water();
    ASSERT_NE(water, nullptr);
    EXPECT_GT(rig.world->play_effect_simple(idstring("water"), {1000, 0, 0}), 0);
    ASSERT_NE(water->world, nullptr);
    rig.frames(3);
    auto* fluid = dynamic_cast<tvx::NovodexFluidWorld*>(water->world.get());
    ASSERT_NE(fluid, nullptr);
    // 30 particles fill 60 percent of the first 50 places, below the 80 percent at which the
    // buffer would grow, so it still has its first size after three frames.
    EXPECT_EQ(fluid->capacity(), 50u) << "the first buffer";
    ASSERT_EQ(water->world->particle_count(), 30u) << "100 asked for, 30 allowed";
    const tvx::FluidParticle* p = water->world->particles();
    for (std::size_t i = 0; i < 30; ++i) {
        // The spawn at 1000 units is 10 here, and the spread of 20 units either way is 0.2; the
        // tolerance adds a little for rounding.
        EXPECT_NEAR(p[i].position.x, 10.0f, 0.21f) << "absolute, in hundredths of engine units";
        // The highest start is 100 + 20 units, or 1.2, and falling can only lower it.
        EXPECT_LT(p[i].position.z, 1.21f);
        EXPECT_LT(p[i].velocity.z, 0.0f) << "falling";
    }
    // Another spawn adds nothing beyond the limit.
    rig.world->play_effect_simple(idstring("water"), {0, 0, 0});
    rig.frames(2);
    EXPECT_EQ(water->world->particle_count(), 30u);
}

TEST(NovodexFluidWorld, TheWriteBufferGrowsWhenAlmostFullUpToTheLimit)
{
    FluidWorldRig rig(1, true);
    EXPECT_GT(rig.world->play_effect_simple(idstring("flood"), {0, 0, 0}), 0);
    const std::int32_t id = rig.effects->manager().effect_id(idstring("flood"));
    auto* flood = dynamic_cast<tvx::EffectClasses::FluidEffect*>(rig.effects->manager().definition(id));
    ASSERT_NE(flood, nullptr);
    auto* fluid = dynamic_cast<tvx::NovodexFluidWorld*>(flood->world.get());
    ASSERT_NE(fluid, nullptr);
    // 50, then twice plus 50 while more than 80 percent are used, never
    // past the limit plus 50.
    const std::uint32_t capacities[] = {50, 150, 350, 450, 450};
    // With 300 particles to place, 50 and then 150 fill up, giving 2 * 50 + 50 = 150 and 2 * 150 +
    // 50 = 350. At 350 the 300 are more than 80 percent (280), and 2 * 350 + 50 = 750 is cut to
    // the limit plus 50, 450. There 300 is below 360, so the size stays.
    for (const std::uint32_t capacity : capacities) {
        rig.frames(1);
        EXPECT_EQ(fluid->capacity(), capacity);
    }
    EXPECT_EQ(fluid->particle_count(), 300u);
}

// A fluid effect of 40 particles dropped from 100 units above its spawn
// (falling 1 m), bouncing little, with the sample's keys given.
std::string pool_effect(const std::string& sample)
{
    // The sample text goes in as it is, as attributes in single quotes, and an empty one leaves a
    // sample element with its defaults. The particles start within 30 units of the middle, far
    // from the floor's edges at 300. The life time of 0 matters: the landing is judged after two
    // seconds with all 40 still counted, longer than the default life of 1.
    return "<effects><effect name='pool'><fluid time='100'>"
           "<fluid_properties max_particles='40' particle_life_time='0' static_collision_restitution='0.1'"
           " dynamic_collision_restitution='0.1'/>"
           "<sample " +
           sample +
           "/><particles num='40' position='0 0 100' random_position='30 30 10'/>"
           "<visualizer><data size='10 10'/></visualizer></fluid></effect></effects>";
}

// Where the pool's particles are after two seconds: all on the floor (top
// at z = 0), all fallen through it, or neither.
enum class Landing
{
    pooled,
    fallen,
    // Also the answer when the count is not 40, so a lost particle cannot pass for a landing.
    mixed,
};

Landing landing_of(const tvx::NovodexFluidWorld& fluid)
{
    std::size_t on = 0, below = 0;
    for (std::size_t i = 0; i < fluid.particle_count(); ++i) {
        // Back to engine units, in which the floors are given.
        const float z = fluid.particles()[i].position.z * 100.0f;
        // The band lets particles sink slightly into the floor or rest on one another. Anything
        // between -50 and -2 counts for neither side and makes the result mixed. Without a floor
        // two seconds of falling take a particle over 1800 units down, so a real fall is far past
        // -50.
        on += z >= -2.0f && z < 20.0f ? 1 : 0;
        below += z < -50.0f ? 1 : 0;
    }
    if (fluid.particle_count() == 40 && on == 40)
        return Landing::pooled;
    if (fluid.particle_count() == 40 && below == 40)
        return Landing::fallen;
    return Landing::mixed;
}

TEST(NovodexFluidWorld, TheFirstSpawnMirrorsTheBodiesItsSampleTakes)
{
    using namespace tvx::body_flags;
    struct Case
    {
        const char* name;
        std::string sample;
        std::uint32_t flags;
        std::uint32_t ray_response;
        bool keyframed;
        Landing landing;
        // Collected triangle corners cooked into the scene, and actors.
        std::size_t baked;
        std::int32_t actors;
    };
    // A box has 6 faces of 2 triangles with 3 corners each, hence 36. The floor is in slot 2,
    // which '5 2' lists and '0 1 3' does not. Its top measures 360000 square units and its whole
    // surface 768000, both under the min_area of 1000000. Where nothing is baked and there is no
    // actor, the fluid falls through.
    const Case cases[] = {
        {"a fixed floor is baked", "", 0, 0, false, Landing::pooled, 36, 0},
        {"a moving floor is a hull", "", 0, 0, true, Landing::pooled, 0, 1},
        {"not dynamic: baked", "dynamic='false'", 0, 0, true, Landing::pooled, 36, 0},
        {"its slot listed", "slot_mask='5 2'", 0, 0, false, Landing::pooled, 36, 0},
        {"its slot not listed", "slot_mask='0 1 3'", 0, 0, false, Landing::fallen, 0, 0},
        {"smaller than min_area", "min_area='1000000'", 0, 0, false, Landing::fallen, 0, 0},
        {"off for the effects physics", "", novodex_disabled, 0, false, Landing::fallen, 0, 0},
        {"rays pass it", "", 0, 1, false, Landing::fallen, 0, 0},
        {"rays pass it, not sampled as a ray", "collide_as_ray='false'", 0, 1, false, Landing::pooled, 36, 0},
        {"no collision", "collide_as_ray='false'", no_collision, 0, false, Landing::fallen, 0, 0},
        {"no collision, exclusive", "collide_as_ray='false'", no_collision | novodex_exclusive, 0, false,
         Landing::pooled, 36, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FluidWorldRig rig(1, true);
        // Centred 10 below zero with a half height of 10, its top lies at z = 0, where landing_of
        // expects the pool. It has to be in the world before the effect plays, because the first
        // spawn does the mirroring.
        rig.add_floor({0, 0, -10}, {300, 300, 10}, 2, c.flags, c.ray_response, c.keyframed);
        rig.load(pool_effect(c.sample));
        ASSERT_GT(rig.world->play_effect_simple(idstring("pool"), {0, 0, 0}), 0);
        tvx::NovodexFluidWorld* fluid = rig.fluid_of("pool");
        ASSERT_NE(fluid, nullptr);
        ASSERT_NE(fluid->scene(), nullptr);
        // True even in the cases that bake no triangle: it tells that the collecting was done, not
        // that it found anything. These checks come before any frame, so the mirroring must have
        // happened within the play call.
        EXPECT_TRUE(fluid->scene()->baked);
        EXPECT_EQ(fluid->scene()->scene()->fluid_triangles().size(), c.baked);
        EXPECT_EQ(fluid->scene()->actor_count(), c.actors);
        rig.frames(120);
        EXPECT_EQ(landing_of(*fluid), c.landing);
    }
}

// The level's own bodies belong to no unit (the ground a world file
// loads): they are mirrored whatever the sample's slots, and the fluid
// pools on them.
TEST(NovodexFluidWorld, TheLevelsOwnBodiesAreMirroredWhateverTheSlots)
{
    // The second mask leaves out slot 2, the floor's slot. With a unit on the floor the same mask
    // lets the fluid fall through, as the test before shows.
    for (const char* sample : {"", "slot_mask='0 1 3'"}) {
        SCOPED_TRACE(sample);
        FluidWorldRig rig(1, true);
        // The unit is taken off after the body has joined the world, which is early enough because
        // bodies are looked at only when the effect first plays. The rig still owns the unit.
        rig.add_floor({0, 0, -10}, {300, 300, 10}, 2)->set_unit(nullptr);
        rig.load(pool_effect(sample));
        ASSERT_GT(rig.world->play_effect_simple(idstring("pool"), {0, 0, 0}), 0);
        tvx::NovodexFluidWorld* fluid = rig.fluid_of("pool");
        ASSERT_NE(fluid, nullptr);
        ASSERT_NE(fluid->scene(), nullptr);
        EXPECT_EQ(fluid->scene()->scene()->fluid_triangles().size(), 36u);
        rig.frames(120);
        EXPECT_EQ(landing_of(*fluid), Landing::pooled);
    }
}

TEST(NovodexFluidWorld, TheSamplesVertexLimitsBoundWhatIsBaked)
{
    // A second floor 5 m below the first: a box, or a mesh of two
    // triangles.
    struct Case
    {
        const char* name;
        const char* sample;
        bool mesh;
        std::size_t baked;
        std::int32_t actors;
    };
    // Two boxes make 2 * 36 = 72 corners, and a box with the mesh 36 + 2 * 3 = 42. A soft limit of
    // 30 still lets one box of 36 be baked whole, and only the other becomes an actor. The hard
    // limit of 40 has room for the box's 36 but not for 42, and the mesh left out gets no actor in
    // its place.
    const Case cases[] = {
        {"two boxes baked", "", false, 72, 0},
        {"past the soft limit a box is a hull", "max_mesh_vertices_soft='30'", false, 36, 1},
        {"a mesh baked", "", true, 42, 0},
        {"past the hard limit a mesh is left out", "max_mesh_vertices_hard='40'", true, 36, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FluidWorldRig rig(1, true);
        rig.add_floor({0, 0, -10}, {300, 300, 10}, 2);
        // Given in physics units, so 3 is 300 engine units and the square is as wide as the box
        // floors. The two triangles share the diagonal from corner 0 to corner 2.
        std::vector<float> positions = {-3, -3, 0, 3, -3, 0, 3, 3, 0, -3, 3, 0};
        std::vector<std::uint16_t> indices = {0, 1, 2, 0, 2, 3};
        plat::physics::ShapeRef mesh;
        if (c.mesh) {
            plat::physics::TriangleMeshView view;
            view.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
            view.vertex_count = 4;
            view.indices = indices.data();
            view.triangle_count = 2;
            plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(view, 1.0f);
            mesh = plat::physics::ShapeRef(plat::physics::make_mesh(view, nullptr, 1.0f, 0.0f, tree));
            // Gives up the reference that build returned, now that the shape has been made with
            // the tree.
            tree->release();
            rig.add_body_shape(mesh.get(), {0, 0, -500}, 2);
        } else {
            // Its top is at -510 + 10 = -500, the same height as the mesh.
            rig.add_floor({0, 0, -510}, {300, 300, 10}, 2);
        }
        rig.load(pool_effect(c.sample));
        ASSERT_GT(rig.world->play_effect_simple(idstring("pool"), {0, 0, 0}), 0);
        tvx::NovodexFluidWorld* fluid = rig.fluid_of("pool");
        ASSERT_NE(fluid, nullptr);
        EXPECT_EQ(fluid->scene()->scene()->fluid_triangles().size(), c.baked);
        EXPECT_EQ(fluid->scene()->actor_count(), c.actors);
        // The pool lands on the first floor in every case.
        rig.frames(120);
        EXPECT_EQ(landing_of(*fluid), Landing::pooled);
    }
}

TEST(NovodexFluidWorld, SpawnsDrawTheGamesRandomSequence)
{
    // A group without spread draws nothing; one with spread draws three
    // values for its position and three for its velocity, y then x then z.
    FluidWorldRig rig(1, true);
    // The three position spreads differ by a factor of ten each, so a draw used for the wrong axis
    // would show. The velocity spreads only along z.
    rig.load("<effects><effect name='drops'><fluid time='100'>"
             "<fluid_properties max_particles='10' particle_life_time='0'/>"
             "<particles num='2' position='0 0 500'/>"
             "<particles num='1' position='0 0 500' random_position='100 10 1' random_velocity='0 0 50'/>"
             "<visualizer><data size='10 10'/></visualizer></fluid></effect></effects>");
    // Seeded after the rig and the effect are set up, so draws made by the setup cannot shift the
    // sequence. The same seed after the play call lets the test replay what the spawn drew.
    plat::crt_srand(7);
    ASSERT_GT(rig.world->play_effect_simple(idstring("drops"), {0, 0, 0}), 0);
    plat::crt_srand(7);
    // The factor is about 1 / 32767, which maps a draw of 0 to -1 and one of 32767 to 1.
    auto signed_draw = [] { return (static_cast<float>(plat::crt_rand()) * 3.051851e-5f - 0.5f) * 2.0f; };
    // The variables of one declaration are initialised from left to right, so this order is the
    // order of the draws: y, x, z. As arguments of a single call the order would be open.
    const float ry = signed_draw(), rx = signed_draw(), rz = signed_draw();
    // The velocity's y and x are drawn even though their spread is 0, so both values are dropped
    // to reach the one for z.
    signed_draw();
    signed_draw();
    const float vz = signed_draw();
    tvx::NovodexFluidWorld* fluid = rig.fluid_of("drops");
    ASSERT_NE(fluid, nullptr);
    rig.frames(1);
    // Brings in the results of the step just made before the count and the particles are read.
    rig.novodex->fetch_all_results();
    ASSERT_EQ(fluid->particle_count(), 3u);
    // After one substep under gravity, in order of the groups.
    const tvx::FluidParticle& spread = fluid->particles()[2];
    EXPECT_NEAR(spread.position.x * 100.0f, rx * 100.0f, 0.01f);
    EXPECT_NEAR(spread.position.y * 100.0f, ry * 10.0f, 0.01f);
    // The drawn part is at most 50 units a second either way; one step of gravity adds -981 / 60 =
    // -16.35.
    const float velocity_z = vz * 50.0f - 981.0f / 60.0f;
    EXPECT_NEAR(spread.velocity.z * 100.0f, velocity_z, 0.01f);
    // The position moves by the velocity that already includes gravity. Moving by the old velocity
    // would end about 0.27 units higher, well outside the tolerance.
    EXPECT_NEAR(spread.position.z * 100.0f, 500.0f + rz + velocity_z / 60.0f, 0.01f);
    // Exactly zero, not merely near it: the first group has no spread, so its particles start on
    // the spot. Had they drawn values, the replay above would be out of step too.
    EXPECT_EQ(fluid->particles()[0].position.x, 0.0f);
}

} // namespace
