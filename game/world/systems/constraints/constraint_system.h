// The World's constraints: the constraint manager of the level's physics
// world and the world file's named constraints.
//
// The manager is made with the physics world (joined to its anchor body)
// and goes before it; the level's constraints are released before the
// bodies they join. After every physics step the broken breakable
// constraints leave the physics world.
//
// World-file element: "constraints" (read after the physics world exists,
// so that the bodies they join are there). Wrong constraints throw
// std::runtime_error naming the file.
//
// Without a physics world there is no manager: every query answers false
// and every operation does nothing, as for a name no constraint has.
#pragma once

#include "script/library.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "world/world_system.h"

#include <cstdint>
#include <map>
#include <memory>

namespace tvx {

class ConstraintManager;

class ConstraintSystem : public WorldSystem
{
  public:
    static constexpr const char* kind_name = "constraints";

    explicit ConstraintSystem(const WorldSystemServices& services);
    ~ConstraintSystem() override;

    bool has_constraint(script::idstring name) const { return by_name_.count(name) != 0; }
    // The manager's slot of a world constraint, or -1.
    std::int32_t constraint_slot(script::idstring name) const;
    // Made with the physics world; null without one.
    ConstraintManager* manager() const { return manager_.get(); }

    // By name; a name no constraint has does nothing (or answers false).
    void enable(script::idstring name);
    void disable(script::idstring name);
    void configure(script::idstring name, script::idstring parameter, const script::ScriptValue& value);
    bool is_enabled(script::idstring name) const;
    // The constraint leaves the world and its slot is freed; the name is
    // forgotten.
    void release(script::idstring name);

    void physics_world_created() override;
    void physics_world_destroying() override;
    void physics_step_taken(float step) override;
    void release_level_objects() override;
    bool claims_element(const std::string& name) const override { return name == "constraints"; }
    void load_element(const XMLNode& element, const std::string& file) override;

  private:
    std::unique_ptr<ConstraintManager> manager_;
    std::map<script::idstring, std::int32_t> by_name_;
};

// The constraint members of the World's script table, in their places of it.
void register_constraint_members(script::MemberTable& table);

} // namespace tvx
