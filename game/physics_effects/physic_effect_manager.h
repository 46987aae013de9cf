// Physics effects: data-defined forces, pushes, accelerations, water and
// damping applied to units, bodies and everything inside a shape, after
// every fixed physics step.
//
// Contract:
// - Definitions come from "p_*.xml" files of a folder and its immediate
//   subfolders (files in name order). A file holds actions ("force",
//   "push", "accelerate", "rot_accelerate", "damp", "water"), shapes
//   ("sphere", "cone", "cylinder", "bounding_volume", "water_shape") and
//   "effect" elements whose "unit", "body" and "world" children name an
//   action (and a shape) defined earlier in the same file.
// - Numbers are vector-math expressions over the fixed variable table
//   (variable_names), compiled once and evaluated at every physics step.
// - A file that cannot be read or parsed adds nothing. An unknown element
//   and a target naming no action or shape of its file each give one
//   problem naming the file, the line and the element (problems()), and
//   only that element is left out. An expression that does not compile
//   stops the reading: the compiler's error, naming the file and the line,
//   leaves load_definitions.
// - Shapes take any size: the inside tests use squared radii, a negative
//   length turns a cone or cylinder round, and a size that is not finite
//   finds nothing.
// - `play` starts nothing at once: targets act from the next `update`.
//   Live-effect ids count from 1 and are never reused.
// - Nothing applied to a body is NaN or infinite: non-finite values are
//   dropped before they reach the physics kit.
#pragma once

#include "script/script_value.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "utility/math_expression.h"
#include "utility/problem_list.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Body;
class DebugOptions;
class Object3D;
class Unit;
class VirtualFileSystem;
class World;
class XMLNode;

namespace physics_effects {

class Action;
class Effect;
class Shape;
struct LiveEffect;

// One value an effect was played with: a position, a unit or an object.
struct EffectParameter
{
    Vector3 value;
    script::ScriptValue object;
    script::ScriptValue unit;
    // The position it stands for (object, else unit, else value).
    Vector3 position() const;
};

// What an effect acts from. The values are script values, so a unit or
// body deleted while the effect plays reads as nothing.
struct EffectSource
{
    script::ScriptValue unit;
    script::ScriptValue object;
    script::ScriptValue body;
    Vector3 position;
    bool has_position = false;

    Unit* unit_ptr() const;
    Object3D* object_ptr() const;
    Body* body_ptr() const;
    // Object, else unit, else body, else position, else identity.
    Matrix4 transform() const;
};

// Where a unit stands as the effects see it: its root object's placement
// while nothing but physics moves it, else the placement the unit keeps.
Vector3 base_position(const Unit& unit);
GQuat base_rotation(const Unit& unit);

// The variable numbers of the expression table, in declaration order.
enum Variable : int
{
    var_unit,
    var_unit_up,
    var_unit_forward,
    var_unit_right,
    var_source,
    var_source_up,
    var_source_forward,
    var_source_right,
    var_target,
    var_target_up,
    var_target_forward,
    var_target_right,
    var_param1,
    var_param2,
    var_param3,
    var_param4,
    var_param5,
    var_t,
    var_velocity,
    var_mass,
    var_volume,
    var_area,
    variable_count
};
extern const char* const variable_names[variable_count];

// A compiled number or vector of a definition.
struct Expression
{
    MathExpression::Program program;
    bool present = false;
};

class PhysicEffectManager
{
  public:
    // The world is optional (tests of the reader); the clock answers the
    // game time in seconds.
    // Registers its console command with the debug options (none: null).
    PhysicEffectManager(World* world, std::function<double()> clock, DebugOptions* debug_options = nullptr);
    ~PhysicEffectManager();
    PhysicEffectManager(const PhysicEffectManager&) = delete;
    PhysicEffectManager& operator=(const PhysicEffectManager&) = delete;

    // --- Definitions ----------------------------------------------------
    // Reads every "p_*.xml" of the folder of the files and of its immediate
    // subfolders (nothing without files, null).
    void load_definitions(VirtualFileSystem* files, const std::string& folder);
    void load_file(const std::string& path);
    // Reads the elements of one file's root.
    void load_root(const XMLNode& root, const std::string& file);
    // Stops every live effect, then forgets every definition.
    void unload_definitions();
    std::int32_t effect_id(script::idstring name) const;
    // The empty name for an id outside the definitions.
    script::idstring effect_name(std::int32_t id) const;
    std::size_t definition_count() const { return effects_.size(); }
    const ProblemList& problems() const { return problems_; }

    // --- Live effects ---------------------------------------------------
    // args: name, source, parameters...; -1 when nothing was started.
    // A source or parameter of the wrong kind throws script::TSError.
    std::int32_t play(const script::ScriptValueVector& args);
    // Native play of a definition by name; -1 for an unknown name.
    std::int32_t play(script::idstring name, const EffectSource& source,
                      const std::vector<EffectParameter>& parameters = {});
    // Parameter indices count from 0; indices below 0 or above
    // max_parameter_index are ignored.
    static constexpr std::int32_t max_parameter_index = 255;
    void set_parameter(script::idstring name, std::int32_t index, const script::ScriptValue& value);
    void set_parameter_id(std::int32_t id, std::int32_t index, const script::ScriptValue& value);
    bool is_playing(script::idstring name) const;
    bool is_playing_id(std::int32_t id) const;
    void stop(script::idstring name);
    void stop_id(std::int32_t id);
    void remove_unit(Unit* unit);
    void stop_all();
    std::size_t live_count() const;
    // Once per physics step, with its length in seconds.
    void update(float step);

    // --- What the definitions use -----------------------------------------
    Vector3 evaluate(const Expression& e);
    float evaluate_float(const Expression& e) { return evaluate(e).x; }
    void set_variable(Variable v, const Vector3& value) { expression_.values()[index_[v]] = value; }
    void set_variable(Variable v, float value) { set_variable(v, Vector3{value, value, value}); }
    const Vector3& variable(Variable v) const { return expression_.values()[index_[v]]; }
    // Compiles an attribute into e ("" text with no default: absent).
    void compile(const XMLNode& element, const char* attribute, const char* default_text, Expression& e);
    void note_problem(const XMLNode& element, const std::string& text);
    // Assigns the eight target variables.
    void assign_target(Unit& unit);
    void assign_target(Body& body);
    float now() const { return static_cast<float>(clock_()); }
    float step_length() const { return step_length_; }
    World* world() const { return world_; }
    // Where the world was last drawn from (world targets cull by it).
    std::function<Vector3()> camera_position;
    // Scratch lists of the world targets.
    std::vector<Body*> body_scratch;
    std::vector<Unit*> unit_scratch;

  private:
    EffectParameter to_parameter(const script::ScriptValue& value) const;
    static void store_parameter(std::vector<EffectParameter>& list, std::int32_t index, EffectParameter p);
    std::int32_t spawn(Effect& effect, const EffectSource& source,
                       const std::vector<EffectParameter>& parameters);
    void load_element(const XMLNode& element);
    std::unique_ptr<Action> make_action(const XMLNode& element) const;
    std::unique_ptr<Shape> make_shape(const XMLNode& element) const;

    World* world_;
    std::function<double()> clock_;
    DebugOptions* debug_options_;
    MathExpression expression_;
    int index_[variable_count] = {};
    float step_length_ = 0.0f;
    std::int32_t id_counter_ = 0;
    std::vector<std::unique_ptr<LiveEffect>> live_;
    std::vector<std::unique_ptr<Action>> actions_;
    std::vector<std::unique_ptr<Shape>> shapes_;
    std::vector<std::unique_ptr<Effect>> effects_;
    std::map<script::idstring, Action*> actions_by_name_;
    std::map<script::idstring, Shape*> shapes_by_name_;
    std::map<script::idstring, Effect*> effects_by_name_;
    std::map<script::idstring, std::int32_t> effect_ids_by_name_;
    std::string reading_file_;
    ProblemList problems_;
};

} // namespace physics_effects
} // namespace tvx
