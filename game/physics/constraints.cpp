/*
 * Carries joints between bodies from XML or script into the physics world. ConstraintsInit::create
 * reads descriptions in degrees and engine units, resolve fills in the bodies, applies a placement
 * and turns angles into radians, and ConstraintManager::add builds the constraint, converts its
 * lengths and stores it in a slot. A slot's enabled flag says what is wanted; being in the world
 * also needs both bodies enabled and a physics world to exist. refresh brings the two back in line
 * when one of these changes.
 */
#include "physics/constraints.h"

#include "platform/system/number_text.h"
#include "utility/math/matrix4.h"
#include "utility/problem_list.h"
#include "scene/object3d.h"
#include "script/class_number.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_node.h"

#include <cmath>
#include <stdexcept>
#include <string_view>

namespace tvx {

namespace {

// Radians per degree: 180 times this is about 3.14159.
constexpr float constraints_degrees = 0.017453292f;

// Not an owner: the constructor sets it and the destructor clears it, so it is null while no
// manager exists.
ConstraintManager* constraints_manager_instance = nullptr;

// Paired by index with constraints_type_kinds below, so a new type has to be added at the same
// position in both arrays.
const char* const constraints_type_names[] = {"ball_and_socket", "hinge",        "limited_hinge",
                                              "powered_hinge",   "stiff_spring", "ragdoll",
                                              "powered_ragdoll", "prismatic",    "fixed",
                                              "powered_prismatic"};
// Names may share a kind: "fixed" and "prismatic" both become a prismatic constraint. Its
// min_limit and max_limit are both 0 in a description unless the file sets them.
const int constraints_type_kinds[] = {plat::physics::CONSTRAINT_BALL_AND_SOCKET,
                                      plat::physics::CONSTRAINT_HINGE,
                                      plat::physics::CONSTRAINT_LIMITED_HINGE,
                                      plat::physics::CONSTRAINT_POWERED_HINGE,
                                      plat::physics::CONSTRAINT_STIFF_SPRING,
                                      plat::physics::CONSTRAINT_RAGDOLL,
                                      plat::physics::CONSTRAINT_POWERED_RAGDOLL,
                                      plat::physics::CONSTRAINT_PRISMATIC,
                                      plat::physics::CONSTRAINT_PRISMATIC,
                                      plat::physics::CONSTRAINT_POWERED_PRISMATIC};

// The vector syntax "form: rest": "vector" with three numbers, or
// "xaxis", "yaxis", "zaxis", "position" with the name of an object whose
// world matrix row it takes. Anything else leaves the vector as it is.
void constraints_read_vector(const XMLNode& element, const char* key, Vector3& out,
                             const ConstraintsInit::ObjectMap& objects)
{
    if (!element.has_parameter(key))
        return;
    const std::string text = element.parameter(key);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return;
    const std::string head = text.substr(0, colon);
    const std::size_t start = head.find_first_not_of(" \t\r\n");
    // Takes the first word before the colon, without the blanks around it. A text that starts with
    // the colon gives an empty word, which matches no form.
    const std::string word =
        start == std::string::npos ? std::string() : head.substr(start, head.find_first_of(" \t\r\n", start) - start);
    const std::string rest = text.substr(colon + 1);
    if (word == "vector") {
        // Starts from the present value, so a component that the scan does not fill in keeps what
        // it had.
        float v[3] = {out.x, out.y, out.z};
        plat::scan_floats(rest, v, 3);
        out = {v[0], v[1], v[2]};
        return;
    }
    // Rows 0 to 2 of an engine world matrix are the object's axes and row 3 is its position; -1
    // marks a word that is none of the forms.
    int row = -1;
    if (word == "xaxis")
        row = 0;
    else if (word == "yaxis")
        row = 1;
    else if (word == "zaxis")
        row = 2;
    else if (word == "position")
        row = 3;
    if (row < 0)
        return;
    // An unknown or null object leaves the vector at its earlier value, without a report.
    const auto it = objects.find(script::idstring(rest));
    if (it == objects.end() || it->second == nullptr)
        return;
    out = it->second->world.row(row);
}

// Called for the constraint's element and then again for each child element on the same
// description, so settings may be spread over nested elements and a later vector replaces an
// earlier one. No unit is converted here: angles stay in degrees.
void constraints_read_attributes(const XMLNode& e, ConstraintDescription& d, const ConstraintsInit::ObjectMap& objects)
{
    e.read_idstring_parameter(d.body_a_name, "body_a");
    e.read_idstring_parameter(d.body_b_name, "body_b");
    constraints_read_vector(e, "pivot", d.pivot, objects);
    constraints_read_vector(e, "pivot_a", d.pivot_a, objects);
    constraints_read_vector(e, "pivot_b", d.pivot_b, objects);
    constraints_read_vector(e, "axis", d.axis, objects);
    constraints_read_vector(e, "twist_axis", d.twist_axis, objects);
    constraints_read_vector(e, "plane_axis", d.plane_axis, objects);
    e.read_float_parameter(d.twist_min, "twist_min");
    e.read_float_parameter(d.twist_max, "twist_max");
    e.read_float_parameter(d.plane_min, "plane_min");
    e.read_float_parameter(d.plane_max, "plane_max");
    e.read_float_parameter(d.cone, "cone");
    e.read_float_parameter(d.friction, "friction");
    e.read_float_parameter(d.min_limit, "min_limit");
    e.read_float_parameter(d.max_limit, "max_limit");
    e.read_float_parameter(d.min_angle, "min_angle");
    e.read_float_parameter(d.max_angle, "max_angle");
    // The target is the rotation of target_a relative to target_b, made from both world matrices.
    // It takes both names and both objects; otherwise target_rotation and has_target stay as they
    // are.
    if (e.has_parameter("target_a") && e.has_parameter("target_b")) {
        const auto a = objects.find(script::idstring(std::string(e.parameter("target_a"))));
        const auto b = objects.find(script::idstring(std::string(e.parameter("target_b"))));
        if (a != objects.end() && b != objects.end() && a->second && b->second) {
            GQuat qa, qb;
            qa.set_from_matrix(a->second->world);
            qb.set_from_matrix(b->second->world);
            // Inverting qb first makes the product a relative rotation: if both objects are turned
            // alike, qb * qa is the identity.
            qb.invert();
            d.target_rotation = qb * qa;
            d.has_target = true;
        }
    }
    e.read_float_parameter(d.spring_constant, "spring_constant");
    e.read_float_parameter(d.max_force, "max_force");
    e.read_float_parameter(d.target_angle, "target_angle");
    e.read_float_parameter(d.target_position, "target_position");
    e.read_vector3_parameter(d.target_axis, "target_axis");
    e.read_float_parameter(d.damping, "damping");
    e.read_float_parameter(d.restore_stiffness, "restore_stiffness");
    e.read_float_parameter(d.restore_damping, "restore_damping");
    e.read_float_parameter(d.breaking_threshold, "breaking_threshold");
}

// What is wrong with a description's numbers, or "" when nothing is.
std::string constraints_check(const ConstraintDescription& d)
{
    // Pairs each number with its attribute name so that the error can say which one is wrong. A
    // float added to the description needs an entry here to be checked.
    const struct
    {
        const char* name;
        float value;
    } numbers[] = {{"twist_min", d.twist_min},
                   {"twist_max", d.twist_max},
                   {"plane_min", d.plane_min},
                   {"plane_max", d.plane_max},
                   {"cone", d.cone},
                   {"friction", d.friction},
                   {"min_limit", d.min_limit},
                   {"max_limit", d.max_limit},
                   {"min_angle", d.min_angle},
                   {"max_angle", d.max_angle},
                   {"spring_constant", d.spring_constant},
                   {"max_force", d.max_force},
                   {"target_angle", d.target_angle},
                   {"damping", d.damping},
                   {"target_position", d.target_position},
                   {"restore_stiffness", d.restore_stiffness},
                   {"restore_damping", d.restore_damping},
                   {"breaking_threshold", d.breaking_threshold}};
    // Finiteness needs its own test because NaN would pass the sign test further down: every
    // comparison with it is false.
    for (const auto& n : numbers)
        if (!std::isfinite(n.value))
            return std::string(n.name) + " is not a number";
    const struct
    {
        const char* name;
        Vector3 value;
    } vectors[] = {{"pivot", d.pivot},         {"pivot_a", d.pivot_a},       {"pivot_b", d.pivot_b},
                   {"axis", d.axis},           {"twist_axis", d.twist_axis}, {"plane_axis", d.plane_axis},
                   {"target_axis", d.target_axis}};
    for (const auto& v : vectors)
        if (!std::isfinite(v.value.x) || !std::isfinite(v.value.y) || !std::isfinite(v.value.z))
            return std::string(v.name) + " is not a vector of numbers";
    // Only these three are tested for sign. Angles and travel limits may be negative, as the
    // default twist_min of -30 is.
    if (d.friction < 0.0f || d.cone < 0.0f || d.max_force < 0.0f)
        return "friction, cone and max_force must not be negative";
    return "";
}

// Scales a vector to length 1: (0, 3, 4) becomes (0, 0.6, 0.8). A vector no longer than 0.001 has
// no usable direction and gives the z axis, which also avoids a division by zero.
Vector3 constraints_unit_axis(const Vector3& v)
{
    const float l2 = v.x * v.x + v.y * v.y + v.z * v.z;
    if (l2 <= 0.000001f)
        return {0.0f, 0.0f, 1.0f};
    const float l = std::sqrt(l2);
    return {v.x / l, v.y / l, v.z / l};
}

// For points: lengths are scaled to physics units. Directions go through constraints_direction
// instead, because scaling would spoil their unit length.
plat::physics::Vec3 constraints_kit(const Vector3& v)
{
    return {v.x * engine_to_physics, v.y * engine_to_physics, v.z * engine_to_physics};
}

plat::physics::Vec3 constraints_direction(const Vector3& v)
{
    return {v.x, v.y, v.z};
}

} // namespace

// Compares the type with each known name in turn and answers the kind at the same index. Callers
// test for a negative result before they use it.
int constraint_kind_of(script::idstring type)
{
    for (std::size_t i = 0; i < std::size(constraints_type_names); ++i)
        if (type == script::idstring(constraints_type_names[i]))
            return constraints_type_kinds[i];
    return -1;
}

// ------------------------------------------------------------ descriptions

std::unique_ptr<ConstraintsInit> ConstraintsInit::create(const XMLNode& element, const ObjectMap& objects,
                                                         const std::string& file)
{
    // Held locally until the whole element is read, so a description that throws discards those
    // read before it as well.
    auto init = std::make_unique<ConstraintsInit>();
    init->file_ = file;
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        ConstraintDescription d;
        d.type = script::idstring(child->name_text());
        child->read_idstring_parameter(d.name, "name");
        d.enable = true;
        child->read_bool_parameter(d.enable, "enable");
        constraints_read_attributes(*child, d, objects);
        // Comes after the element's own attributes, so nested elements have the last word.
        for (const XMLNode* inner : child->children_of(XMLNode::elements))
            constraints_read_attributes(*inner, d, objects);
        // Built before the checks because the report and the exception both need it; it is also
        // stored for problems found later, when the bodies are resolved.
        const std::string where = line_place(file, child->line()) + ": constraint '" + std::string(d.name.str()) +
                                  "' (" + child->name_text() + ")";
        // An element of another name is kept like the others; nothing is
        // ever built for it.
        if (constraint_kind_of(d.type) < 0)
            report_problem(where + ": unknown constraint type; no constraint is made for it");
        // Runs once the nested elements are read, so only the final values count. It covers
        // unknown types too: a bad number there still refuses the file.
        const std::string wrong = constraints_check(d);
        if (!wrong.empty())
            throw std::runtime_error(where + ": " + wrong);
        // Both vectors grow together, since create_constraints uses one index for a description
        // and its place.
        init->descriptions_.push_back(d);
        init->places_.push_back(where);
    }
    return init;
}

ConstraintDescription ConstraintsInit::resolve(const ConstraintDescription& d, ConstraintBodies& bodies,
                                               const Matrix4& placement) const
{
    // The caller's description need not be one of the stored ones, so the place is made from the
    // file and the name, without a line.
    return resolve(d, bodies, placement, file_ + ": constraint '" + std::string(d.name.str()) + "'");
}

ConstraintDescription ConstraintsInit::resolve(const ConstraintDescription& d, ConstraintBodies& bodies,
                                               const Matrix4& placement, const std::string& where) const
{
    // Works on a copy and reads from d, so a stored description stays in degrees and can be
    // resolved again with another placement. The result must not be resolved a second time, as its
    // angles would be converted twice.
    ConstraintDescription r = d;
    static const script::idstring world_name("@world");
    // Handles both ends alike through a pointer to the result's field. If both names end up as the
    // world body, the two ends are equal and build makes no constraint.
    for (auto [name, out] : {std::pair{d.body_a_name, &r.body_a}, std::pair{d.body_b_name, &r.body_b}}) {
        if (name.empty() || name == world_name) {
            *out = bodies.world_body();
            continue;
        }
        *out = bodies.body(name);
        if (*out == nullptr) {
            // A mistyped name joins the other body to the static world.
            *out = bodies.world_body();
            const std::string problem =
                where + ": no body named '" + std::string(name.str()) + "'; the static world stands in for it";
            // insert answers false for a text already in the set, so resolving the same
            // description for many placements reports a missing body once. The set is mutable
            // because resolve is const.
            if (reported_.insert(problem).second)
                report_problem(problem);
        }
    }
    // Pivots are points and take the full placement, its translation included; the axes below are
    // only turned.
    r.pivot = placement.transform_point(d.pivot);
    r.pivot_a = placement.transform_point(d.pivot_a);
    r.pivot_b = placement.transform_point(d.pivot_b);
    // Axes turn with the placement and stay unit length.
    r.axis = constraints_unit_axis(placement.transform_direction(constraints_unit_axis(d.axis)));
    r.twist_axis = constraints_unit_axis(placement.transform_direction(constraints_unit_axis(d.twist_axis)));
    r.plane_axis = constraints_unit_axis(placement.transform_direction(constraints_unit_axis(d.plane_axis)));
    // From here the angles are in radians, as build passes them on unchanged: the default
    // twist_max of 30 becomes about 0.524. Travel limits and target_position are lengths and stay
    // in engine units until build.
    r.twist_min = d.twist_min * constraints_degrees;
    r.twist_max = d.twist_max * constraints_degrees;
    r.plane_min = d.plane_min * constraints_degrees;
    r.plane_max = d.plane_max * constraints_degrees;
    r.cone = d.cone * constraints_degrees;
    r.min_angle = d.min_angle * constraints_degrees;
    r.max_angle = d.max_angle * constraints_degrees;
    r.target_angle = d.target_angle * constraints_degrees;
    return r;
}

void ConstraintsInit::create_constraints(ConstraintManager& manager, ConstraintBodies& bodies,
                                         const Matrix4& placement, Results& results) const
{
    for (std::size_t i = 0; i < descriptions_.size(); ++i) {
        // Uses the stored place, so a missing body is reported with the constraint's line.
        const ConstraintDescription r = resolve(descriptions_[i], bodies, placement, places_[i]);
        const std::int32_t slot = manager.add(r, r.enable);
        // Descriptions that build nothing add no entry, so results can be shorter than the list of
        // descriptions and must be matched by name, not by index. Earlier entries in results are
        // kept.
        if (slot >= 0)
            results.emplace_back(r.name, slot);
    }
}

// ------------------------------------------------------------ manager

ConstraintManager::ConstraintManager(PhysicsHost& host) : host_(host)
{
    constraints_manager_instance = this;
    // Links the host back to this manager; the destructor undoes it.
    host_.constraints_ = this;
}

ConstraintManager::~ConstraintManager()
{
    // Has to come first: the constraints leave the physics world while the host is still linked to
    // this manager.
    clear();
    // Both pointers are cleared only if they still name this manager, so one made later is not
    // unhooked when an older one goes.
    if (host_.constraints_ == this)
        host_.constraints_ = nullptr;
    if (constraints_manager_instance == this)
        constraints_manager_instance = nullptr;
}

ConstraintManager* ConstraintManager::instance()
{
    return constraints_manager_instance;
}

// Expects a resolved description: body pointers set and angles in radians. Lengths are converted
// here, so the caller must not scale them. A missing body, the same body at both ends or an
// unknown type gives null, which add turns into -1.
std::unique_ptr<plat::physics::Constraint> ConstraintManager::build(const ConstraintDescription& d) const
{
    if (d.body_a == nullptr || d.body_b == nullptr || d.body_a == d.body_b)
        return nullptr;
    const int kind = constraint_kind_of(d.type);
    if (kind < 0)
        return nullptr;
    plat::physics::ConstraintInfo info;
    info.kind = kind;
    info.pivot = constraints_kit(d.pivot);
    info.pivot_a = constraints_kit(d.pivot_a);
    info.pivot_b = constraints_kit(d.pivot_b);
    info.axis = constraints_direction(d.axis);
    info.twist_axis = constraints_direction(d.twist_axis);
    info.plane_axis = constraints_direction(d.plane_axis);
    info.min_angle = d.min_angle;
    info.max_angle = d.max_angle;
    info.twist_min = d.twist_min;
    info.twist_max = d.twist_max;
    info.plane_min = d.plane_min;
    info.plane_max = d.plane_max;
    info.cone = d.cone;
    // The travel limits and target_position are lengths and are scaled by 0.01, so a max_limit of
    // 200 becomes 2; forces, friction and damping are passed on as given.
    info.min_limit = d.min_limit * engine_to_physics;
    info.max_limit = d.max_limit * engine_to_physics;
    info.friction = d.friction;
    info.target_angle = d.target_angle;
    info.target_position = d.target_position * engine_to_physics;
    info.target_rotation = to_kit_quat(d.target_rotation);
    info.has_target_rotation = d.has_target;
    info.target_axis = constraints_direction(d.target_axis);
    info.spring_constant = d.spring_constant;
    info.max_force = d.max_force;
    info.damping = d.damping;
    // Before the host has a positive frame step, info keeps its own default step.
    if (host_.frame_time_step() > 0.0f)
        info.step = host_.frame_time_step();
    info.restore_stiffness = d.restore_stiffness;
    info.restore_damping = d.restore_damping;
    info.breaking_threshold = d.breaking_threshold;
    return plat::physics::Constraint::create(*d.body_a->rigid_body(), *d.body_b->rigid_body(), info);
}

// The test behind every slot operation. The range is checked before the vectors are indexed; a
// status of 1 or more means in use, while 0 or less marks a free slot.
bool ConstraintManager::valid(std::int32_t slot) const
{
    return slot >= 0 && static_cast<std::size_t>(slot) < slots_.size() && status_[static_cast<std::size_t>(slot)] >= 1 &&
           slots_[static_cast<std::size_t>(slot)].constraint != nullptr;
}

plat::physics::Constraint* ConstraintManager::constraint(std::int32_t slot) const
{
    return valid(slot) ? slots_[static_cast<std::size_t>(slot)].constraint.get() : nullptr;
}

// Stores a new constraint and answers its slot. Free slots form a chain: free_head_ is the first,
// and each free slot's status_ holds the negated number of the next. The chain ends at
// slots_.size(), which is the sign to append. With slots 0 and 1 in use, releasing 0 and then 1
// makes the next adds answer 1, 0 and then 2.
std::int32_t ConstraintManager::add(const ConstraintDescription& d, bool enable)
{
    // Built before a slot is taken, so a failure leaves the slots and the free chain untouched.
    std::unique_ptr<plat::physics::Constraint> made = build(d);
    if (!made)
        return -1;
    std::int32_t slot;
    if (free_head_ < static_cast<std::int32_t>(slots_.size())) {
        slot = free_head_;
        // The link to the next free slot has to be read before the status is overwritten with 1.
        free_head_ = -status_[static_cast<std::size_t>(slot)];
        status_[static_cast<std::size_t>(slot)] = 1;
    } else {
        slot = static_cast<std::int32_t>(slots_.size());
        slots_.emplace_back();
        status_.push_back(1);
        // With no free slot left, the head moves to the new size and so keeps marking the end of
        // the chain.
        free_head_ = static_cast<std::int32_t>(slots_.size());
    }
    // Taken only after emplace_back, which may move the elements and leave an earlier reference
    // dangling.
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    s.constraint = std::move(made);
    s.enabled = enable;
    s.a = d.body_a;
    s.b = d.body_b;
    // add_to_world does nothing while a body is not enabled; the slot keeps its enabled flag and a
    // later refresh can add it.
    if (enable)
        add_to_world(slot);
    return slot;
}

void ConstraintManager::release(std::int32_t slot)
{
    if (!valid(slot))
        return;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    if (s.constraint->in_world())
        s.constraint->remove_from_world();
    // Destroys the constraint, which is why it was taken out of the world first.
    s = Slot{};
    std::int32_t& status = status_[static_cast<std::size_t>(slot)];
    // add sets the status to 1, so one release brings it to 0 and puts the slot at the head of the
    // free chain. The old head is stored before it is replaced; otherwise the rest of the chain
    // would be lost.
    if (--status <= 0) {
        status = -free_head_;
        free_head_ = slot;
    }
}

void ConstraintManager::enable(std::int32_t slot)
{
    // A slot that is already enabled is left alone even if it is not in the world; refresh is the
    // call that tries again.
    if (!valid(slot) || slots_[static_cast<std::size_t>(slot)].enabled)
        return;
    slots_[static_cast<std::size_t>(slot)].enabled = true;
    add_to_world(slot);
}

void ConstraintManager::disable(std::int32_t slot)
{
    if (!valid(slot) || !slots_[static_cast<std::size_t>(slot)].enabled)
        return;
    // The flag is cleared even when the constraint is not in the world, so a later refresh will
    // not add it.
    slots_[static_cast<std::size_t>(slot)].enabled = false;
    if (slots_[static_cast<std::size_t>(slot)].constraint->in_world())
        remove_from_world(slot);
}

bool ConstraintManager::is_enabled(std::int32_t slot) const
{
    return valid(slot) && slots_[static_cast<std::size_t>(slot)].enabled;
}

bool ConstraintManager::is_in_world(std::int32_t slot) const
{
    return valid(slot) && slots_[static_cast<std::size_t>(slot)].constraint->in_world();
}

// Tells whether a constraint could be in the world now: both bodies present and enabled, and a
// physics world to join. The world body counts without being asked whether it is enabled.
bool ConstraintManager::ready(const Slot& s) const
{
    auto in_world = [this](const Body* body) { return body != nullptr && (body == world_body_ || body->enabled()); };
    return in_world(s.a) && in_world(s.b) && host_.kit_world() != nullptr;
}

// Does not look at the enabled flag; enable, add and refresh take care of that before they call
// it. Calling it twice is harmless, as a constraint already in the world is skipped.
void ConstraintManager::add_to_world(std::int32_t slot)
{
    if (!valid(slot))
        return;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    if (s.constraint->in_world() || !ready(s))
        return;
    // ready has ruled out null bodies, so the loop need not test for them. The bodies are woken so
    // that sleeping ones respond to the new joint.
    for (Body* body : {s.a, s.b})
        if (body != world_body_)
            body->wake();
    s.constraint->add_to(*host_.kit_world());
}

// Leaves the enabled flag as it is, so a refresh puts the constraint back once its bodies are
// ready.
void ConstraintManager::remove_from_world(std::int32_t slot)
{
    if (!valid(slot))
        return;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    if (!s.constraint->in_world())
        return;
    // refresh also comes here because a body is no longer enabled, so ready cannot be relied on
    // and each body is tested before it is woken.
    for (Body* body : {s.a, s.b})
        if (body != nullptr && body != world_body_ && body->enabled())
            body->wake();
    s.constraint->remove_from_world();
}

// Makes presence in the world match "enabled and ready" and does nothing when it already does.
// Needed after a body of the constraint has been enabled or disabled, since no slot notices that
// by itself.
void ConstraintManager::refresh(std::int32_t slot)
{
    if (!valid(slot))
        return;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    if (s.constraint->in_world()) {
        if (!s.enabled || !ready(s))
            remove_from_world(slot);
    } else if (s.enabled && ready(s)) {
        add_to_world(slot);
    }
}

void ConstraintManager::configure(std::int32_t slot, script::idstring parameter, const script::ScriptValue& value)
{
    // Tested before the slot, so a value of the wrong type throws even for a free slot.
    if (!script::ClassNumber::is(value))
        throw script::TSError("Unexpected type in variant call.");
    plat::physics::Constraint* c = constraint(slot);
    // Only an unwrapped powered hinge has a motor to tune.
    if (c == nullptr || c->kind() != plat::physics::CONSTRAINT_POWERED_HINGE || c->soft() || c->breakable())
        return;
    // Only target_angle is converted, so 90 reaches the motor as about 1.571. An unknown parameter
    // name changes nothing.
    const float v = value.to_number();
    if (parameter == script::idstring("spring_constant"))
        c->set_motor_spring_constant(v);
    else if (parameter == script::idstring("max_force"))
        c->set_motor_max_force(v);
    else if (parameter == script::idstring("target_angle"))
        c->set_motor_target_angle(v * constraints_degrees);
}

void ConstraintManager::constrained_bodies(std::int32_t slot, Body*& a, Body*& b) const
{
    // Cleared first, so a slot that is not valid gives two null bodies rather than whatever the
    // caller passed in.
    a = b = nullptr;
    if (!valid(slot))
        return;
    const Slot& s = slots_[static_cast<std::size_t>(slot)];
    a = body_of(s.constraint->body_a());
    b = body_of(s.constraint->body_b());
}

// Scans all slots for the body at either end. release empties a slot without changing the size of
// the vector, so the loop can go on by index. The world body is passed over, and its constraints
// stay.
void ConstraintManager::release_body(const Body* body)
{
    if (body == nullptr || body == world_body_)
        return;
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (status_[i] >= 1 && slots_[i].constraint && (slots_[i].a == body || slots_[i].b == body))
            release(static_cast<std::int32_t>(i));
}

void ConstraintManager::remove_broken()
{
    // Freed slots have a null constraint, so the pointer is tested first. The constraints are
    // taken out directly, without waking their bodies.
    for (Slot& s : slots_)
        if (s.constraint && s.constraint->in_world() && s.constraint->broken())
            s.constraint->remove_from_world();
}

// Takes the constraints out of the world before the vectors destroy them. Every slot number given
// out before is void afterwards, and numbering starts again at 0.
void ConstraintManager::clear()
{
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (status_[i] >= 1 && slots_[i].constraint)
            slots_[i].constraint->remove_from_world();
    slots_.clear();
    status_.clear();
    // Equal to the new size of 0, which is the empty free chain, so the next add appends.
    free_head_ = 0;
}

// Makes a description that is already in resolved form: the bodies come as pointers and the angles
// are turned into radians here. It goes straight to ConstraintManager::add; passing it through
// ConstraintsInit::resolve would convert the angles again.
std::unique_ptr<ConstraintDescription> ConstraintManager::make_description(script::idstring type,
                                                                           const script::ScriptValueVector& args)
{
    if (type != script::idstring("limited_hinge"))
        throw ErrorWithCStack("[ConstraintManager] Can only script create limited hinge.");
    // Checked before args is indexed up to 7 below.
    if (args.size() != 8)
        throw ErrorWithCStack("[ConstraintManager] Need 8 arguments to make a limited hinge.");
    auto d = std::make_unique<ConstraintDescription>();
    d->type = type;
    d->enable = true;
    d->name = args[0].to_idstring();
    d->body_a = script::value_cast<Body*>(args[1]);
    d->body_b = script::value_cast<Body*>(args[2]);
    d->pivot = script::value_cast<Vector3>(args[3]);
    d->axis = script::value_cast<Vector3>(args[4]);
    d->min_angle = args[5].to_number() * constraints_degrees;
    d->max_angle = args[6].to_number() * constraints_degrees;
    d->friction = args[7].to_number();
    return d;
}

} // namespace tvx
