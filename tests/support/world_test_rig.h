// The World the world and scene-model tests run: body templates made first
// (the World's bodies look theirs up), then a World whose physics steps at a
// fixed rate against a wall clock the test controls, so that no step ever
// depends on how fast the machine is.
#pragma once

#include "physics/body_template.h"
#include "world/world.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tvx {
class UnitDatabase;
}

namespace world_test {

// How a test's World is made.
struct WorldSetup
{
    std::string texture_folder = "data\\textures\\";
    // Physics steps per second.
    std::int32_t physics_rate = 60;
    // The wall clock the World reads between physics steps; null is a clock
    // standing at 0.
    std::function<double()> wall_clock;
    // The unit types spawning reads, if any.
    tvx::UnitDatabase* units = nullptr;
    // Whether the physics world is made at once.
    bool physics_world = false;
};

// Mixed into a test fixture: `templates` and `world` for the test's body.
class WorldTestRig
{
  protected:
    // The body templates, unless made already.
    void make_body_templates();
    // The body templates, then the World as `setup` says.
    void make_world(const WorldSetup& setup = {});
    // The World first, then the body templates it used.
    void release_world();

    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::World> world;
};

} // namespace world_test
