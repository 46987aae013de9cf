// The definitions behind the physics-effect manager: actions (what is done
// to a unit or body), shapes (where a world target looks), targets (what an
// effect acts on) and effects, with their live states.
#pragma once

#include "physics/slot_mask.h"
#include "physics_effects/physic_effect_manager.h"

#include <memory>
#include <string>
#include <vector>

namespace tvx {

class BodyFinder;

namespace physics_effects {

class ActionInstance
{
  public:
    virtual ~ActionInstance() = default;
    virtual void apply_to_body(PhysicEffectManager&, Body&, const EffectSource&) {}
    virtual void apply_to_unit(PhysicEffectManager&, Unit&, const EffectSource&) {}
    virtual bool ready(PhysicEffectManager&) { return true; }
    virtual void applied(PhysicEffectManager&) {}
    virtual bool finished() const { return false; }
    virtual bool never_culled() const { return false; }
};

class Action
{
  public:
    virtual ~Action() = default;
    // False when the element is refused (a problem was noted).
    virtual bool load(const XMLNode& element, PhysicEffectManager& manager);
    virtual std::unique_ptr<ActionInstance> create_instance() const = 0;
    script::idstring name;
    Expression share;
};

// Makes the action of an element name; null for a name that is none.
std::unique_ptr<Action> make_physic_action(const std::string& element_name);
// The "water" action (buoyancy and water drag).
std::unique_ptr<Action> make_physic_water_action();

class Shape
{
  public:
    virtual ~Shape() = default;
    virtual bool load(const XMLNode& element, PhysicEffectManager& manager);
    // Fills a fresh query; leaves it of kind none when it finds nothing.
    virtual void setup_query(BodyFinder& query, PhysicEffectManager& manager, const EffectSource& source) = 0;
    void collect_bodies(PhysicEffectManager& manager, const EffectSource& source, std::vector<Body*>& out);
    void collect_units(PhysicEffectManager& manager, const EffectSource& source, std::vector<Unit*>& out);
    script::idstring name;
    SlotMask slots = SlotMask::all();
};

std::unique_ptr<Shape> make_physic_shape(const std::string& element_name);

class AppliedAction;

class AppliedActionInstance
{
  public:
    AppliedActionInstance(const AppliedAction& target, const EffectSource& source, float start);
    virtual ~AppliedActionInstance() = default;
    virtual void apply(PhysicEffectManager& manager) = 0;
    bool finished(PhysicEffectManager& manager);

  protected:
    void base_step(PhysicEffectManager& manager);
    const AppliedAction& target_;
    EffectSource source_;
    float start_;
    std::unique_ptr<ActionInstance> action_;
};

class AppliedAction
{
  public:
    enum class Kind
    {
        unit,
        body,
        world
    };
    explicit AppliedAction(Kind kind) : kind(kind) {}
    // False (a problem noted) when the action or shape is not in the file.
    bool load(const XMLNode& element, PhysicEffectManager& manager,
              const std::map<script::idstring, Action*>& actions,
              const std::map<script::idstring, Shape*>& shapes);
    std::unique_ptr<AppliedActionInstance> create_instance(const EffectSource& source, float now) const;

    Kind kind;
    const Action* action = nullptr;
    Expression at;
    Expression duration;
    // Body targets: the body's name (empty: every body).
    script::idstring body_name;
    // World targets.
    Shape* shape = nullptr;
    script::idstring source_object;
    float culling_distance = 2000.0f;
    bool freeze_on_cull = true;
};

class Effect
{
  public:
    void load(const XMLNode& element, PhysicEffectManager& manager,
              const std::map<script::idstring, Action*>& actions,
              const std::map<script::idstring, Shape*>& shapes);
    script::idstring name;
    Expression duration;
    std::vector<std::unique_ptr<AppliedAction>> targets;
    std::vector<EffectParameter> default_parameters;
};

struct LiveEffect
{
    std::int32_t id = 0;
    Effect* effect = nullptr;
    float start = 0.0f;
    std::vector<const AppliedAction*> pending;
    std::vector<std::unique_ptr<AppliedActionInstance>> running;
    std::vector<EffectParameter> parameters;
    EffectSource source;
};

// Body and unit operations in the units the actions use (forces in
// physics-kit units, accelerations in engine units). Each does nothing for
// a body that is not dynamic or not in a physics world, while the game
// does not advance, or for a non-finite value.
void push_velocity(Body& body, const Vector3& acceleration);
void push_velocity_at(Body& body, const Vector3& acceleration, const Vector3& point);
void push_angular(Body& body, const Vector3& angular_acceleration);
void add_velocity_recursive(Unit& unit, const Vector3& a, const Vector3* point);
void apply_velocity_change_recursive(Unit& unit, const Vector3& force, const Vector3* point);
void push_angular_recursive(Unit& unit, const Vector3& alpha);
bool finite_vector(const Vector3& v);

} // namespace physics_effects
} // namespace tvx
