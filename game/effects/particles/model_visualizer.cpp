/*
 * Draws a model at each active assigned particle, using one instance group shared by all instances
 * of a visualizer. The model comes from a template unit spawned on demand and kept out of the unit
 * manager. Each instance refills its own matrix list on update, the group holds pointers to those
 * lists, and the first live instance draws them all. The group is rebuilt whenever the template's
 * model can no longer be found.
 */
#include "effects/particles/model_visualizer.h"

#include "effects/effect_manager.h"
#include "effects/particles/particle_unit_pool.h"
#include "platform/system/crt_random.h"
#include "render/model.h"
#include "scene/controller_xml.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace tvx {

namespace EffectClasses {

namespace {

const Particle* model_slot_particle(const ParticleInstance& owner, std::int32_t index)
{
    return index >= 0 && index < owner.particles.count ? &owner.particles.particles[index] : nullptr;
}

Vector3 normalized_or_zero(const Vector3& v)
{
    return v.length() < 0.0001f ? Vector3{} : v.normalized();
}

GQuat random_orientation()
{
    const float a = static_cast<float>(plat::crt_rand());
    const float b = static_cast<float>(plat::crt_rand());
    float c = static_cast<float>(plat::crt_rand());
    // Three zero draws have no direction to normalize, so the x axis stands in.
    if (a == 0.0f && b == 0.0f && c == 0.0f)
        c = 1.0f;
    const Vector3 axis = normalized_or_zero({c, b, a});
    // A draw of 0 gives no turn and 32767 a full one.
    const float angle = static_cast<float>(plat::crt_rand()) * 2.0f * std::numbers::pi_v<float> / 32767.0f;
    GQuat q;
    q.set_axis_angle(axis, angle);
    return q;
}

// The axis a spinning copy turns about: across its motion (the velocity in
// the effect's frame turned a quarter about the vertical), else its own
// rotation axis, else x.
Vector3 spin_axis(const Particle& p, const Matrix4& frame)
{
    const Vector3 w = frame.row(0) * p.velocity.x + frame.row(1) * p.velocity.y + frame.row(2) * p.velocity.z;
    // Motion (0, 3, 4) gives the axis (1, 0, 0). Purely vertical motion such as (0, 0, 5) gives
    // zero and falls through to the particle's own axis.
    const Vector3 across = normalized_or_zero({w.y, -w.x, 0.0f});
    if (across.length() > 0.0f)
        return across;
    Vector3 own{p.rotation.x, p.rotation.y, p.rotation.z};
    // A quaternion and its negative are the same rotation with opposite vector parts. Flipping on
    // negative x gives both the same axis, so the spin does not reverse between them.
    if (own.x < 0.0f)
        own = own * -1.0f;
    return own.length() < 0.0001f ? Vector3{1.0f, 0.0f, 0.0f} : own.normalized();
}

} // namespace

ModelVisualizer* ModelVisualizer::parse(ParticleEffect& definition, const XMLNode& element)
{
    auto v = std::make_unique<ModelVisualizer>();
    v->manager = definition.manager;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& name = child->name_text();
        if (name == "data") {
            child->read_idstring_parameter(v->unit, XMLKey("unit"));
            child->read_idstring_parameter(v->model, XMLKey("model"));
        } else if (name == "rotation_speed_controller") {
            v->rotation_speed_controller.reset(read_float_controller(*child, 1.0f));
        }
    }
    return v.release();
}

ModelVisualizer::~ModelVisualizer()
{
    // The group was built on the template's model, so it goes before the unit does. A unit already
    // on its way out is not deleted a second time.
    instance_group.reset();
    World* world = manager != nullptr ? manager->world : nullptr;
    Unit* unit = particle_unit_of(template_unit);
    if (world != nullptr && unit != nullptr && !unit->doomed() && !unit->destroying())
        world->delete_unit(*unit);
}

VisualizerInstance* ModelVisualizer::create_instance(ParticleInstance& instance)
{
    ensure_model();
    return new Instance(*this, instance);
}

Model* ModelVisualizer::model_of_template() const
{
    if (model_object.is_void())
        return nullptr;
    auto* object = static_cast<Object3D*>(
        model_object.type()->cast_to_class_id(model_object.payload(), Object3D::script_class_id));
    return object != nullptr && object->is_a(type_ids::model) ? static_cast<Model*>(object) : nullptr;
}

// Returns true when the group can be drawn. Callers may repeat it freely: the first test ends the
// call early while group and model both exist.
bool ModelVisualizer::ensure_model()
{
    if (instance_group && model_of_template() != nullptr)
        return true;
    // The instances' matrix sets go with the old group; they join the new
    // one below.
    instance_group.reset();
    model_object = script::ScriptValue();
    World* world = manager != nullptr ? manager->world : nullptr;
    if (world == nullptr || unit == script::idstring())
        return false;
    // Reports just the first failure, since render comes back here for as long as the model is
    // unavailable.
    auto fail = [this](const std::string& why) {
        if (!reported_failure)
            report_problem("model visualizer: " + why + "; its particles show no model");
        reported_failure = true;
        return false;
    };
    // A template that is still usable is kept, so a failed model lookup does not spawn another
    // unit on the next try.
    Unit* made = particle_unit_of(template_unit);
    if (made == nullptr || made->doomed() || made->destroying()) {
        made = world->spawn_unit(unit, {}, GQuat{}, script::ScriptValue());
        if (made == nullptr)
            return fail("unit type '" + unit.str() + "' cannot be spawned");
        // Out of the unit manager: the World neither updates, counts, finds
        // nor draws the template; it stays until the visualizer deletes it.
        world->unit_manager().unmanage_unit(*made);
        template_unit = script::ScriptValue(static_cast<script::LibraryHelper*>(made));
    }
    Object3D* object =
        made->model_instance() != nullptr ? made->model_instance()->find_object(model) : nullptr;
    if (object == nullptr || !object->is_a(type_ids::model))
        return fail("unit type '" + unit.str() + "' has no model '" + model.str() + "'");
    try {
        instance_group = std::make_unique<ModelInstanceGroup>(*static_cast<Model*>(object));
    } catch (const ErrorWithCStack& e) {
        return fail(e.what());
    }
    // Set after the group exists; if building it throws, the value stays void and the next call
    // tries again.
    model_object = script::ScriptValue(static_cast<script::LibraryHelper*>(object));
    for (Instance* live : live_instances)
        instance_group->add_instances(&live->matrices);
    return true;
}

void ModelVisualizer::Instance::start(const EffectSpawn&, const EffectParameters&)
{
    // Leaves the live list first, so a restarted instance is not entered twice.
    stop();
    live = true;
    visualizer->live_instances.push_back(this);
    if (visualizer->ensure_model() && visualizer->instance_group) {
        auto& sets = visualizer->instance_group->instance_sets;
        // This instance is already in the live list, so a group just built by ensure_model has its
        // matrices; a group that existed before does not. The search covers both cases without
        // adding the set twice.
        if (std::find(sets.begin(), sets.end(), &matrices) == sets.end())
            visualizer->instance_group->add_instances(&matrices);
    }
}

void ModelVisualizer::Instance::update()
{
    const ModelVisualizer& v = *visualizer;
    // Emptied and refilled in place, because the group refers to this vector by address.
    matrices.clear();
    const float now = owner->clock.time();
    const float dt = owner->time_step();
    for (std::int32_t index : v.assigned_particles) {
        Particle* p = const_cast<Particle*>(model_slot_particle(*owner, index));
        if (p == nullptr || !p->active_at(now))
            continue;
        // An all-zero rotation means none has been chosen yet. The random one is stored in the
        // particle, so later updates continue from it.
        if (p->rotation.x == 0.0f && p->rotation.y == 0.0f && p->rotation.z == 0.0f && p->rotation.w == 0.0f)
            p->rotation = random_orientation();
        if (v.rotation_speed_controller) {
            const float life = p->death - p->birth;
            // A life of zero length samples the controller at 0 instead of dividing by zero.
            float t = life > 0.0f ? (now - p->birth) / life : 0.0f;
            float turns = 0.0f;
            v.rotation_speed_controller->value(t, turns);
            GQuat spin;
            // The controller gives turns per unit of time: 0.5 turns with a step of 0.02 adds 0.01
            // of a turn, about 0.063 radians, on top of the stored rotation.
            spin.set_axis_angle(spin_axis(*p, owner->frame), turns * dt * 2.0f * std::numbers::pi_v<float>);
            p->rotation = p->rotation * spin;
        }
        Matrix4 m;
        m.set_rotation_translation(p->rotation, p->world_position);
        matrices.push_back(m);
    }
}

void ModelVisualizer::Instance::render(RenderDevice& device)
{
    ModelVisualizer& v = *visualizer;
    // One group draw covers the matrices of all live instances, so the others return here. When
    // the front instance stops, the next in the list takes over.
    if (v.live_instances.empty() || v.live_instances.front() != this)
        return;
    if (v.ensure_model())
        v.instance_group->render(device);
}

void ModelVisualizer::Instance::stop()
{
    if (!live)
        return;
    live = false;
    auto& list = visualizer->live_instances;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // The group must drop the address of the matrices before the instance goes away.
    if (visualizer->instance_group)
        visualizer->instance_group->remove_instances(&matrices);
}

} // namespace EffectClasses

} // namespace tvx
