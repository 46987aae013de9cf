/*
 * Ties named constraints of the world file to slots in a ConstraintManager that lives exactly
 * between the physics world's creation and its destruction. load_element fills by_name_ with the
 * slots the manager hands out, and the operations by name translate through that map before they
 * call the manager. Elements must be loaded after physics_world_created, or they are ignored.
 */
#include "world/systems/constraints/constraint_system.h"

#include "physics/constraints.h"
#include "utility/math/matrix4.h"
#include "world/world.h"

namespace tvx {

namespace {

// The World's bodies by name, for the constraints of its file.
class WorldConstraintBodies : public ConstraintBodies
{
  public:
    // Keeps a reference to the World, so it must not outlive it; load_element uses one only for
    // the length of a call.
    explicit WorldConstraintBodies(World& world) : world_(world) {}
    Body* body(script::idstring name) override { return world_.body(name); }
    Body* world_body() override { return world_.anchor_body(); }

  private:
    World& world_;
};

} // namespace

ConstraintSystem::ConstraintSystem(const WorldSystemServices& services) : WorldSystem(services) {}

ConstraintSystem::~ConstraintSystem() = default;

void ConstraintSystem::physics_world_created()
{
    manager_ = std::make_unique<ConstraintManager>(physics());
    manager_->set_world_body(world().anchor_body());
}

// The manager is built on physics(), so it has to go while that world still exists.
void ConstraintSystem::physics_world_destroying()
{
    manager_.reset();
}

void ConstraintSystem::physics_step_taken(float)
{
    if (manager_)
        manager_->remove_broken();
}

// Clears both sides together, since a name left behind would point at a slot the manager no longer
// fills.
void ConstraintSystem::release_level_objects()
{
    if (manager_)
        manager_->clear();
    by_name_.clear();
}

void ConstraintSystem::load_element(const XMLNode& element, const std::string& file)
{
    if (!manager_)
        return; // no physics world: nothing to join
    std::unique_ptr<ConstraintsInit> init = ConstraintsInit::create(element, world().objects, file);
    WorldConstraintBodies bodies(world());
    // Collected apart from by_name_, so an exception from create_constraints leaves the known
    // names unchanged.
    ConstraintsInit::Results results;
    init->create_constraints(*manager_, bodies, Matrix4::identity(), results);
    for (const auto& [name, slot] : results)
        by_name_[name] = slot;
}

std::int32_t ConstraintSystem::constraint_slot(script::idstring name) const
{
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? -1 : it->second;
}

// The has_constraint test keeps the -1 of constraint_slot from reaching the manager; disable,
// configure and is_enabled do the same.
void ConstraintSystem::enable(script::idstring name)
{
    if (manager_ && has_constraint(name))
        manager_->enable(constraint_slot(name));
}

void ConstraintSystem::disable(script::idstring name)
{
    if (manager_ && has_constraint(name))
        manager_->disable(constraint_slot(name));
}

void ConstraintSystem::configure(script::idstring name, script::idstring parameter,
                                 const script::ScriptValue& value)
{
    if (manager_ && has_constraint(name))
        manager_->configure(constraint_slot(name), parameter, value);
}

bool ConstraintSystem::is_enabled(script::idstring name) const
{
    return manager_ && has_constraint(name) && manager_->is_enabled(constraint_slot(name));
}

void ConstraintSystem::release(script::idstring name)
{
    if (!manager_ || !has_constraint(name))
        return;
    // The slot is looked up before the name is erased, as the map is the only way from name to
    // slot.
    manager_->release(constraint_slot(name));
    by_name_.erase(name);
}

} // namespace tvx
