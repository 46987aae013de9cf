#pragma once
// Parts of a scene-model instance that libraries above the scene models
// build from the description's deferred elements (a vehicle from the
// `vehicle` element). The loader's settings map an element name to a
// factory; the loader calls it for every element of that name once the
// instance's bodies and constraints exist.
//
// The instance owns the parts: it updates them once a frame after the
// physics step (post_update, while enabled), switches them with
// set_enabled, and deletes them before its bodies and clones. A factory
// that throws fails the instance's load with its message.
//
// A part may draw (cloth, for one): its renderable is drawn with the
// instance's other drawables, in the default culling group unless it stands
// in for a drawable of the instance (replaces), which it then takes the
// place of, in the drawn list and in that drawable's culling group.
#include "script/script_value.h"

#include <functional>
#include <memory>
#include <string>

namespace tvx {

class Renderable;
class SceneModelInstance;
class Timer;
class XMLNode;

class SceneModelPart
{
  public:
    SceneModelPart() = default;
    virtual ~SceneModelPart() = default;
    SceneModelPart(const SceneModelPart&) = delete;
    SceneModelPart& operator=(const SceneModelPart&) = delete;

    // Once a frame, after the physics step.
    virtual void update() {}
    virtual void set_active(bool /*on*/) {}
    // What the unit's member of the element's name answers; nil for none.
    virtual script::ScriptValue script_value() { return {}; }
    // What the part draws; null: nothing.
    virtual Renderable* renderable() { return nullptr; }
    // The instance's drawable the renderable is drawn in place of; null:
    // none, the renderable is drawn as well.
    virtual Renderable* replaces() const { return nullptr; }
    // The name the unit's by-name members find the part under (the
    // element's `name`); none by default.
    virtual script::idstring name() const { return {}; }
    // Whether the part keeps the instance active though nothing else of it
    // moves (a water surface). Parts are updated every frame while the
    // instance is enabled, active or not.
    virtual bool needs_update() const { return false; }
    // Whether the part must be updated every frame even while the instance
    // rests (an effect surface, which spawns by the time that passes): like
    // the idle objects, it keeps the unit on the update list without making
    // the instance active.
    virtual bool updates_while_resting() const { return false; }
    // The unit's timer from now on (null: the game timer); parts that run
    // on time of their own (effect surfaces) follow it.
    virtual void set_timer(Timer* /*timer*/) {}
};

// Null: the element makes no part. file names the description for errors.
using SceneModelPartFactory = std::function<std::unique_ptr<SceneModelPart>(
    const XMLNode& element, SceneModelInstance& instance, const std::string& file)>;

} // namespace tvx
