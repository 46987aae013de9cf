/*
 * Builds a World on top of the body templates and takes both down in reverse order.
 */
#include "support/world_test_rig.h"

namespace world_test {

void WorldTestRig::make_body_templates()
{
    if (!templates)
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
}

// May follow make_body_templates(), whose database is then kept. Without a clock in `setup` the
// World gets one fixed at 0.0, so real time does not reach it; the physics world is made last,
// after rate and units are set.
void WorldTestRig::make_world(const WorldSetup& setup)
{
    make_body_templates();
    world = std::make_unique<tvx::World>(setup.texture_folder,
                                         tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
    if (setup.wall_clock)
        world->set_wall_clock(setup.wall_clock);
    else
        world->set_wall_clock([] { return 0.0; });
    world->set_physics_rate(setup.physics_rate);
    if (setup.units)
        world->set_unit_database(setup.units);
    if (setup.physics_world)
        world->create_physics_world();
}

void WorldTestRig::release_world()
{
    world.reset();
    templates.reset();
}

} // namespace world_test
