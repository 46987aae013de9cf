// Physics-effect targets: the source unit or body, named bodies of the
// source unit, or everything inside a shape placed at the source.
#include "physics/body_finder.h"
#include "physics/physic.h"
#include "physics_effects/physic_effect_definitions.h"
#include "scene/object3d.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <exception>

namespace tvx::physics_effects {

namespace {

// Acts on the source itself: its unit when it has one, else its body.
class UnitActionInstance : public AppliedActionInstance
{
  public:
    using AppliedActionInstance::AppliedActionInstance;
    void apply(PhysicEffectManager& manager) override
    {
        if (!action_->ready(manager))
            return;
        base_step(manager);
        if (Unit* unit = source_.unit_ptr()) {
            // Returning here also skips applied(), while a source with neither unit nor body still
            // reaches it.
            if (!unit->enabled())
                return;
            // The target is assigned before the action runs, because actions evaluate their
            // expressions inside the apply call.
            manager.assign_target(*unit);
            action_->apply_to_unit(manager, *unit, EffectSource{});
        } else if (Body* body = source_.body_ptr()) {
            if (!body->enabled())
                return;
            manager.assign_target(*body);
            action_->apply_to_body(manager, *body, EffectSource{});
        }
        action_->applied(manager);
    }
};

// Acts on bodies of the source unit's model: the one the target names, or each of them when it
// names none. Played from a body, it acts on that body and ignores the name. A name the model
// lacks, or a unit without a model, reaches nothing, yet applied() still runs.
class BodyActionInstance : public AppliedActionInstance
{
  public:
    using AppliedActionInstance::AppliedActionInstance;
    void apply(PhysicEffectManager& manager) override
    {
        if (!action_->ready(manager))
            return;
        base_step(manager);
        if (Unit* unit = source_.unit_ptr()) {
            if (UnitModel* model = unit->model_instance()) {
                if (!target_.body_name.empty()) {
                    if (Body* body = model->body(target_.body_name))
                        act_on(manager, *body);
                } else {
                    for (Body* body : model->body_list())
                        if (body != nullptr)
                            act_on(manager, *body);
                }
            }
        } else if (Body* body = source_.body_ptr()) {
            act_on(manager, *body);
        }
        action_->applied(manager);
    }

  private:
    void act_on(PhysicEffectManager& manager, Body& body)
    {
        manager.assign_target(body);
        action_->apply_to_body(manager, body, EffectSource{});
    }
};

// Bodies that a script has keyframed or fixed are neither acted on nor put to sleep by a world
// target.
bool physic_effect_skipped_motion(const Body& body)
{
    return body.script_keyframed() || body.script_fixed();
}

// Acts on what the shape finds in two passes, bodies first and then units. A unit with an active
// mover is left out of the first pass and is the only sort taken in the second, so it is acted on
// as a whole and not again through its bodies.
class WorldActionInstance : public AppliedActionInstance
{
  public:
    using AppliedActionInstance::AppliedActionInstance;
    void apply(PhysicEffectManager& manager) override
    {
        if (!action_->ready(manager))
            return;
        EffectSource query;
        // The shape's anchor is the source's own object, else the named object in the source
        // unit's model, else the object of the source body. If the named object is not found,
        // query.object stays unset and only the unit and position copied below describe the place.
        if (source_.object_ptr() != nullptr) {
            query.object = source_.object;
        } else if (Unit* unit = source_.unit_ptr(); unit != nullptr && !target_.source_object.empty()) {
            if (UnitModel* model = unit->model_instance())
                if (Object3D* object = model->find_object(target_.source_object))
                    query.object = object->script_value();
        } else if (Body* body = source_.body_ptr()) {
            if (Object3D* object = body->object())
                query.object = object->script_value();
        }
        // The unit goes along even when an object is the anchor: most shapes hand it to the finder
        // as the ignored unit, and the water shape looks up its surface through it.
        query.unit = source_.unit;
        query.position = source_.position;
        query.has_position = source_.has_position;
        const Matrix4 m = query.transform();
        // Set before the shape is queried, since a shape's sizes and direction are expressions
        // evaluated during the query and may refer to the source.
        manager.set_variable(var_source, m.translation());
        manager.set_variable(var_source_up, m.row(2));
        manager.set_variable(var_source_forward, m.row(1));
        manager.set_variable(var_source_right, m.row(0));
        base_step(manager);

        std::vector<Body*>& bodies = manager.body_scratch;
        // The list belongs to the manager and collect_bodies only appends to it, so entries of an
        // earlier call must go first.
        bodies.clear();
        if (!action_->never_culled()) {
            // Without a camera callback the distance is measured from the world origin.
            const Vector3 camera = manager.camera_position ? manager.camera_position() : Vector3{};
            // Only a distance above the limit culls: with a culling distance of 40, a source 40
            // units away still acts and one 41 away does not. A culled call ends without
            // applied().
            if ((m.translation() - camera).length() > target_.culling_distance) {
                // The bodies are put to sleep once per stay out of range, not on each call, so a
                // body woken later or entering the shape later is left alone.
                if (target_.freeze_on_cull && !frozen_) {
                    target_.shape->collect_bodies(manager, query, bodies);
                    for (Body* body : bodies) {
                        if (physic_effect_skipped_motion(*body))
                            continue;
                        if (body->unit() != nullptr && body->unit()->has_active_mover())
                            continue;
                        body->put_to_sleep();
                    }
                    frozen_ = true;
                }
                return;
            }
        }
        // Cleared on each call that is not culled, so that leaving the range again freezes again.
        frozen_ = false;
        target_.shape->collect_bodies(manager, query, bodies);
        // The actions may not change the lists: copy before acting.
        const std::vector<Body*> found = bodies;
        for (Body* body : found) {
            if (physic_effect_skipped_motion(*body))
                continue;
            if (body->unit() != nullptr && body->unit()->has_active_mover())
                continue;
            manager.assign_target(*body);
            action_->apply_to_body(manager, *body, query);
        }
        std::vector<Unit*>& units = manager.unit_scratch;
        units.clear();
        // The shape is set up anew after the bodies were acted on, so its expressions are
        // evaluated a second time in this call.
        target_.shape->collect_units(manager, query, units);
        const std::vector<Unit*> found_units = units;
        for (Unit* unit : found_units) {
            if (!unit->has_active_mover())
                continue;
            manager.assign_target(*unit);
            action_->apply_to_unit(manager, *unit, query);
        }
        action_->applied(manager);
    }

  private:
    bool frozen_ = false;
};

} // namespace

AppliedActionInstance::AppliedActionInstance(const AppliedAction& target, const EffectSource& source,
                                             float start)
    : target_(target), source_(source), start_(start), action_(target.action->create_instance())
{}

// The variable lives in the manager, which other instances write to as well, so it is set again at
// each application.
void AppliedActionInstance::base_step(PhysicEffectManager& manager)
{
    manager.set_variable(var_t, manager.now() - start_);
}

// Ends when the action says so or when the duration has passed. The duration is evaluated at each
// call, and 0 or less sets no limit: started at 10 with duration 2, the target still runs at 12
// and is finished at 12.5.
bool AppliedActionInstance::finished(PhysicEffectManager& manager)
{
    if (action_->finished())
        return true;
    const float d = manager.evaluate_float(target_.duration);
    return d > 0.0f && manager.now() - start_ > d;
}

// Resolves the names against what the file has defined so far. On false the target is only partly
// filled, and the caller must discard it.
bool AppliedAction::load(const XMLNode& element, PhysicEffectManager& manager,
                         const std::map<script::idstring, Action*>& actions,
                         const std::map<script::idstring, Shape*>& shapes)
{
    const script::idstring action_name(element.parameter(XMLKey("action")).str());
    auto found = actions.find(action_name);
    if (found == actions.end()) {
        manager.note_problem(element, "action \"" + action_name.str() +
                                          "\" is not defined earlier in this file; the target is left out");
        return false;
    }
    // Targets naming the same action share this one definition; what changes while playing belongs
    // in the instance each of them creates.
    action = found->second;
    manager.compile(element, "at", "0", at);
    manager.compile(element, "duration", "0", duration);
    if (kind == Kind::body)
        body_name = script::idstring(element.parameter(XMLKey("body")).str());
    if (kind == Kind::world) {
        const script::idstring shape_name(element.parameter(XMLKey("shape")).str());
        auto s = shapes.find(shape_name);
        if (s == shapes.end()) {
            manager.note_problem(element,
                                 "shape \"" + shape_name.str() +
                                     "\" is not defined earlier in this file; the target is left out");
            return false;
        }
        shape = s->second;
        source_object = script::idstring(element.parameter(XMLKey("source")).str());
        // Read as every float of the file: a text without a number is 0
        // (and named by the reader), so the target acts only at the camera.
        element.read_float_parameter(culling_distance, XMLKey("culling_distance"));
        // Only the exact text "true" turns freezing on; without the parameter the member keeps its
        // default.
        if (element.has_parameter(XMLKey("freeze_on_cull")))
            freeze_on_cull = element.parameter(XMLKey("freeze_on_cull")).str() == "true";
    }
    return true;
}

std::unique_ptr<AppliedActionInstance> AppliedAction::create_instance(const EffectSource& source,
                                                                      float now) const
{
    switch (kind) {
    case Kind::unit:
        return std::make_unique<UnitActionInstance>(*this, source, now);
    case Kind::body:
        return std::make_unique<BodyActionInstance>(*this, source, now);
    case Kind::world:
        // World leaves the switch for the final return, which gives the function a result on every
        // path.
        break;
    }
    return std::make_unique<WorldActionInstance>(*this, source, now);
}

// Targets keep the order of the file. One that fails to load is dropped alone, so the effect may
// end up with fewer targets than elements, or with none.
void Effect::load(const XMLNode& element, PhysicEffectManager& manager,
                  const std::map<script::idstring, Action*>& actions,
                  const std::map<script::idstring, Shape*>& shapes)
{
    name = script::idstring(element.parameter(XMLKey("name")).str());
    manager.compile(element, "duration", "0", duration);
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        AppliedAction::Kind k;
        if (kind == "unit")
            k = AppliedAction::Kind::unit;
        else if (kind == "body")
            k = AppliedAction::Kind::body;
        else if (kind == "world")
            k = AppliedAction::Kind::world;
        else {
            manager.note_problem(*child, "unknown target kind; ignored");
            continue;
        }
        auto target = std::make_unique<AppliedAction>(k);
        if (!target->load(*child, manager, actions, shapes))
            continue;
        targets.push_back(std::move(target));
    }
}

} // namespace tvx::physics_effects
