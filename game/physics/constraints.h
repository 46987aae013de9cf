// Constraints between bodies: their descriptions as world and scene-model
// files give them (a `constraints` element, one child element per
// constraint), the reader that turns the element into descriptions, the
// resolution against real bodies and a placement, and the constraint
// manager that builds the physics constraints and keeps them in numbered
// slots.
//
// Contract:
// - Angles are read in degrees and resolved to radians; lengths are engine
//   units (the manager converts them with 0.01).
// - A constraint of an unknown type is read and reported with its file and
//   line (nothing is built for it); limits the wrong way round are kept as
//   written. A description file with a value that is not finite or a
//   negative friction, cone or max_force is refused: std::runtime_error
//   naming the file, the constraint and what was wrong. An empty body name
//   and "@world" are the world body; a name that names no body is reported
//   when the description is resolved, and the world body stands in for it.
// - Slot numbers stay valid from add to release; released slots are reused,
//   the most recently released first. Slot numbers out of range or of free
//   slots are ignored by every operation.
// - The manager's constraints are released before their bodies go (clear).
#pragma once

#include "physics/physic.h"
#include "platform/physics/constraint.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

struct Matrix4;
class Object3D;
class XMLNode;

struct ConstraintDescription
{
    script::idstring type;
    script::idstring name;
    bool enable = true;
    script::idstring body_a_name;
    script::idstring body_b_name;
    Body* body_a = nullptr; // once resolved
    Body* body_b = nullptr;
    Vector3 pivot;
    Vector3 pivot_a;
    Vector3 pivot_b;
    Vector3 axis{0.0f, 0.0f, 1.0f};
    Vector3 twist_axis{0.0f, 1.0f, 0.0f};
    Vector3 plane_axis{0.0f, 0.0f, 1.0f};
    float twist_min = -30.0f;
    float twist_max = 30.0f;
    float plane_min = -40.0f;
    float plane_max = 40.0f;
    float cone = 50.0f;
    float friction = 0.0f;
    float min_limit = 0.0f;
    float max_limit = 0.0f;
    float min_angle = 0.0f;
    float max_angle = 0.0f;
    float spring_constant = 1000.0f;
    float max_force = 1000.0f;
    float target_angle = 0.0f;
    float damping = 0.0f;
    float target_position = 0.0f;
    Vector3 target_axis{0.0f, 0.0f, 1.0f};
    GQuat target_rotation;
    bool has_target = false;
    float restore_stiffness = -1.0f;
    float restore_damping = -1.0f;
    float breaking_threshold = 0.0f;
};

// The ten constraint types; -1 for any other name.
int constraint_kind_of(script::idstring type);

// Answers the bodies that descriptions name.
class ConstraintBodies
{
  public:
    virtual ~ConstraintBodies() = default;
    // The body of that name, or null.
    virtual Body* body(script::idstring name) = 0;
    // The fixed body that stands for the static world.
    virtual Body* world_body() = 0;
};

class ConstraintManager;

class ConstraintsInit
{
  public:
    using ObjectMap = std::map<script::idstring, Object3D*>;
    using Results = std::vector<std::pair<script::idstring, std::int32_t>>;

    // Reads a `constraints` element of the file (named in errors).
    static std::unique_ptr<ConstraintsInit> create(const XMLNode& element, const ObjectMap& objects,
                                                   const std::string& file);
    const std::vector<ConstraintDescription>& descriptions() const { return descriptions_; }

    // Resolves every description (bodies, then the placement) and hands it
    // to the manager; appends (name, slot) for each constraint built.
    void create_constraints(ConstraintManager& manager, ConstraintBodies& bodies, const Matrix4& placement,
                            Results& results) const;
    // The resolved form of one description.
    ConstraintDescription resolve(const ConstraintDescription& d, ConstraintBodies& bodies,
                                  const Matrix4& placement) const;

  private:
    // The same; problems name the description by where.
    ConstraintDescription resolve(const ConstraintDescription& d, ConstraintBodies& bodies,
                                  const Matrix4& placement, const std::string& where) const;
    std::vector<ConstraintDescription> descriptions_;
    // Per description: its file, line and name, as problems name it.
    std::vector<std::string> places_;
    std::string file_;
    // Problems of the resolution already reported (each once).
    mutable std::set<std::string> reported_;
};

class ConstraintManager
{
  public:
    // Made with the physics world of the host; the one instance while it
    // lives, and the host's constraints().
    explicit ConstraintManager(PhysicsHost& host);
    ~ConstraintManager();
    ConstraintManager(const ConstraintManager&) = delete;
    ConstraintManager& operator=(const ConstraintManager&) = delete;
    static ConstraintManager* instance();

    // The physics constraint of a resolved description, or null.
    std::unique_ptr<plat::physics::Constraint> build(const ConstraintDescription& d) const;
    // The slot, or -1 when nothing was built.
    std::int32_t add(const ConstraintDescription& d, bool enable);
    void release(std::int32_t slot);
    void enable(std::int32_t slot);
    void disable(std::int32_t slot);
    bool is_enabled(std::int32_t slot) const;
    bool is_in_world(std::int32_t slot) const;
    void add_to_world(std::int32_t slot);
    void remove_from_world(std::int32_t slot);
    void refresh(std::int32_t slot);
    // Tunes the motor of a powered hinge: "spring_constant", "max_force",
    // "target_angle" (degrees); the value must be a number (TSError
    // "Unexpected type in variant call." otherwise).
    void configure(std::int32_t slot, script::idstring parameter, const script::ScriptValue& value);
    void constrained_bodies(std::int32_t slot, Body*& a, Body*& b) const;
    // Releases every constraint that joins the body (a body that goes).
    void release_body(const Body* body);
    // Takes broken breakable constraints out of the physics world (their
    // slots stay); called after each step.
    void remove_broken();
    void clear();
    // A limited hinge from script arguments (name, body a, body b, pivot,
    // axis, min angle, max angle, friction).
    static std::unique_ptr<ConstraintDescription> make_description(script::idstring type,
                                                                   const script::ScriptValueVector& args);

    // The fixed body of the static world: always counts as in the world.
    void set_world_body(Body* body) { world_body_ = body; }
    std::size_t slot_count() const { return slots_.size(); }
    plat::physics::Constraint* constraint(std::int32_t slot) const;

  private:
    struct Slot
    {
        std::unique_ptr<plat::physics::Constraint> constraint;
        bool enabled = false;
        Body* a = nullptr;
        Body* b = nullptr;
    };
    bool valid(std::int32_t slot) const;
    bool ready(const Slot& s) const;

    PhysicsHost& host_;
    Body* world_body_ = nullptr;
    std::vector<Slot> slots_;
    std::vector<std::int32_t> status_;
    std::int32_t free_head_ = 0;
};

} // namespace tvx
