// The World's constraints: the `constraints` element of world files and the
// script members that switch, tune and release constraints by name.
#include "physics/constraints.h"
#include "utility/math/matrix4.h"
#include "world/world.h"

namespace tvx {

namespace {

// Resolves the body names met while constraints are created against one World. It holds only a
// reference, so it must not outlive that World; load_constraints keeps it on the stack for a
// single call.
class WorldConstraintBodies : public ConstraintBodies
{
  public:
    explicit WorldConstraintBodies(World& world) : world_(world) {}
    Body* body(script::idstring name) override { return world_.body(name); }
    Body* world_body() override { return world_.anchor_body(); }

  private:
    World& world_;
};

} // namespace

void World::load_constraints(const XMLNode& element)
{
    if (!constraint_manager_)
        return; // no physics world: nothing to join
    const std::string file = loading_file_.empty() ? std::string("world file") : loading_file_;
    std::unique_ptr<ConstraintsInit> init = ConstraintsInit::create(element, objects, file);
    WorldConstraintBodies bodies(*this);
    ConstraintsInit::Results results;
    init->create_constraints(*constraint_manager_, bodies, Matrix4::identity(), results);
    // Assignment replaces an earlier entry, so when a name is loaded again the script members
    // reach only the later slot.
    for (const auto& [name, slot] : results)
        constraints_by_name_[name] = slot;
}

std::int32_t World::constraint_slot(script::idstring name) const
{
    // An unknown name gives -1, which is no slot; the script members ask has_constraint before
    // they pass the result to the manager.
    const auto it = constraints_by_name_.find(name);
    return it == constraints_by_name_.end() ? -1 : it->second;
}

void World::script_enable_constraint(script::idstring name)
{
    // A World without a constraint manager, or a name it does not know, makes this a silent no-op
    // rather than a script error.
    if (constraint_manager_ && has_constraint(name))
        constraint_manager_->enable(constraint_slot(name));
}

void World::script_disable_constraint(script::idstring name)
{
    if (constraint_manager_ && has_constraint(name))
        constraint_manager_->disable(constraint_slot(name));
}

void World::script_configure_constraint(script::idstring name, script::idstring parameter,
                                        script::ScriptValue value)
{
    if (constraint_manager_ && has_constraint(name))
        constraint_manager_->configure(constraint_slot(name), parameter, value);
}

bool World::script_is_constraint_enabled(script::idstring name)
{
    // The chain stops at the first false, so a missing manager or an unknown name reads as not
    // enabled.
    return constraint_manager_ && has_constraint(name) && constraint_manager_->is_enabled(constraint_slot(name));
}

void World::script_release_constraint(script::idstring name)
{
    if (!constraint_manager_ || !has_constraint(name))
        return;
    // The slot has to be looked up while the name is still in the map; erasing first would hand -1
    // to the manager.
    constraint_manager_->release(constraint_slot(name));
    constraints_by_name_.erase(name);
}

} // namespace tvx
