/*
 * Gives the particles of an effect instance real units, by three kinds of visualizer that share
 * the pattern of parse, start, update and stop. Parsing reads the data children into a definition;
 * each instance then keeps arrays parallel to the definition's assigned particles, sized in start
 * and walked in update against the owner's clock. Two kinds borrow units from the manager's
 * particle unit pool and hand them back in stop, while the third spawns units into the World and
 * forgets them. Instances reach the pool, the unit type and the orientation through their
 * definition, which therefore has to outlive them.
 */
#include "effects/particles/unit_visualizers.h"

#include "effects/effect_manager.h"
#include "effects/effect_surface.h"
#include "effects/particles/particle_unit_pool.h"
#include "effects/simple_halo_group.h"
#include "render/device/render_device.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"
#include "world/scene/culling_manager.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <cmath>
#include <memory>
#include <string>

namespace tvx {

namespace EffectClasses {

namespace {

// An index outside the owner's current particles gives null, so callers skip that slot instead of
// reading past the array.
const Particle* slot_particle(const ParticleInstance& owner, std::int32_t index)
{
    return index >= 0 && index < owner.particles.count ? &owner.particles.particles[index] : nullptr;
}

// Compares exactly, because four zeros describe no rotation at all; callers take them to mean that
// none was set.
bool zero_rotation(const GQuat& q)
{
    return q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f;
}

} // namespace

// Flags are only ever set here, never cleared, so several data elements can leave more than one
// set; slot_rotation then decides by its own order. Any orientation text other than normal or
// particle counts as velocity.
void ParticleUnitOrientation::read(const XMLNode& data)
{
    std::string text;
    if (data.read_string_parameter(text, XMLKey("orientation"))) {
        if (text == "normal")
            normal = true;
        else if (text == "particle")
            particle = true;
        else
            velocity = true;
    }
    // A roll that is not finite is dropped and the former value stays, as it would otherwise spoil
    // every rotation built from it.
    float r = roll;
    if (data.read_float_parameter(r, XMLKey("roll")) && std::isfinite(r))
        roll = r;
}

// Builds a frame whose row 2 is the velocity, turns it by roll about that same row, and converts
// the result to a quaternion.
GQuat ParticleUnitOrientation::velocity_rotation(const Vector3& velocity) const
{
    Matrix4 m = frame_from_normal(velocity);
    if (roll != 0.0f) {
        GQuat turn;
        turn.set_axis_angle(m.row(2), roll);
        Matrix4 r;
        r.set_rotation_translation(turn, Vector3{0.0f, 0.0f, 0.0f});
        m = m * r;
    }
    GQuat q;
    q.set_from_matrix(m);
    return q;
}

// Same idea as velocity_rotation, but starting from a ready frame and combining quaternions
// instead of matrices; roll again turns about row 2.
GQuat ParticleUnitOrientation::frame_rotation(const Matrix4& frame) const
{
    GQuat q;
    q.set_from_matrix(frame);
    if (roll != 0.0f) {
        GQuat turn;
        turn.set_axis_angle(frame.row(2), roll);
        q = q * turn;
    }
    return q;
}

GQuat ParticleUnitOrientation::slot_rotation(const Particle& p, const Matrix4& frame) const
{
    // The order of these tests is the precedence when several flags are set. The normal flag is
    // not tested: with it alone, control falls through to the frame rotation.
    if (particle)
        return zero_rotation(p.rotation) ? GQuat{} : p.rotation;
    if (velocity)
        return velocity_rotation(p.velocity);
    return frame_rotation(frame);
}

// --- Unit visualizer -------------------------------------------------------

UnitVisualizer* UnitVisualizer::parse(ParticleEffect& definition, const XMLNode& element)
{
    // The unique_ptr frees the half-read definition if reading throws; ownership passes to the
    // caller only at the final release.
    auto v = std::make_unique<UnitVisualizer>();
    v->manager = definition.manager;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "data")
            continue;
        child->read_idstring_parameter(v->unit, XMLKey("unit"));
        v->orientation.read(*child);
    }
    // Has to follow the loop, since settling earlier would set velocity before a later data
    // element could choose another orientation.
    v->orientation.settle();
    // Kept all the same: its particles simply get no units.
    if (v->unit == script::idstring())
        definition.manager->note_problem(element, "a unit visualizer without a unit type shows no units");
    return v.release();
}

// Looked up at every use and not stored; null without a manager or while the manager has no pool.
ParticleUnitPool* UnitVisualizer::pool() const
{
    return manager != nullptr ? manager->unit_pool.get() : nullptr;
}

void UnitVisualizer::Instance::start(const EffectSpawn&, const EffectParameters&)
{
    // A restart without a stop in between must first give back the units of the earlier play,
    // because assign would overwrite the values that hold them.
    stop();
    // The slots start void; update takes a unit for each one when its particle becomes active.
    units.assign(visualizer->assigned_particles.size(), script::ScriptValue());
}

// Each slot goes through three states: an active particle moves its unit or takes one, a dead
// particle gives its unit back, and a particle that is neither active nor past its death is left
// alone.
void UnitVisualizer::Instance::update()
{
    const UnitVisualizer& v = *visualizer;
    ParticleUnitPool* pool = v.pool();
    if (pool == nullptr)
        return;
    const float now = owner->clock.time();
    for (std::size_t k = 0; k < units.size() && k < v.assigned_particles.size(); ++k) {
        const Particle* p = slot_particle(*owner, v.assigned_particles[k]);
        if (p == nullptr)
            continue;
        if (p->active_at(now)) {
            // A null unit here means that the slot has none yet or that its unit is gone; both
            // cases go on to take a new one below.
            if (Unit* unit = particle_unit_of(units[k])) {
                unit->apply_position(p->world_position);
                // With normal, the rotation is given once, when the unit is taken, and is not
                // touched afterwards; the other orientations are renewed each frame.
                if (!v.orientation.normal)
                    unit->apply_rotation(v.orientation.slot_rotation(*p, owner->frame));
                continue;
            }
            const GQuat q = v.orientation.normal ? v.orientation.frame_rotation(owner->frame)
                                                 : v.orientation.slot_rotation(*p, owner->frame);
            units[k] = pool->acquire(v.unit, p->world_position, q, false);
            // All slots ask for the same unit type, so after one failure the remaining slots are
            // not tried until the next update.
            if (units[k].is_void())
                return;
        } else if (now >= p->death && !units[k].is_void()) {
            // The void test in the condition and the reset after it make sure that a unit is given
            // back once, not in every frame after the death.
            pool->release(units[k]);
            units[k] = script::ScriptValue();
        }
    }
}

namespace {

// Gives every unit back to the pool (when there is one) and forgets them.
void release_particle_units(ParticleUnitPool* pool, std::vector<script::ScriptValue>& units)
{
    // Void slots are passed to the pool too, without a test. Each value is cleared after its
    // release so that nothing here still refers to a unit the pool may hand out again.
    for (script::ScriptValue& value : units) {
        if (pool != nullptr)
            pool->release(value);
        value = script::ScriptValue();
    }
    units.clear();
}

} // namespace

void UnitVisualizer::Instance::stop()
{
    // The list is empty afterwards, so the further call from the destructor has nothing left to
    // release.
    release_particle_units(visualizer->pool(), units);
}

// --- Simple-unit visualizer --------------------------------------------------

namespace {

// Turns a script value back into a model, in two checked steps: to Object3D by the script class
// id, then to Model by the type id. Void values and objects of other kinds give null, which
// callers read as having nothing to draw.
Model* simple_unit_model(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    auto* object =
        static_cast<Object3D*>(value.type()->cast_to_class_id(value.payload(), Object3D::script_class_id));
    return object != nullptr && object->is_a(type_ids::model) ? static_cast<Model*>(object) : nullptr;
}

// Null when the unit, its model instance or the named object is lacking, so callers can pass a
// failed lookup straight in.
Object3D* simple_unit_object(Unit* unit, script::idstring name)
{
    return unit != nullptr && unit->model_instance() != nullptr ? unit->model_instance()->find_object(name)
                                                                : nullptr;
}

} // namespace

SimpleUnitVisualizer* SimpleUnitVisualizer::parse(ParticleEffect& definition, const XMLNode& element)
{
    auto v = std::make_unique<SimpleUnitVisualizer>();
    v->manager = definition.manager;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "data")
            continue;
        child->read_idstring_parameter(v->unit, XMLKey("unit"));
        child->read_idstring_parameter(v->model, XMLKey("model"));
        // Taken as written, a negative radius (the group's box is the same
        // either way round) or one beyond a float's range too: the World's
        // culling radix sorts and compares the group's box without fault.
        float radius = 1000.0f;
        child->read_float_parameter(radius, XMLKey("culling_radius"));
        // The radius starts from 1000 for each data element, so a later element without
        // culling_radius puts it back to 1000.
        v->culling_radius = radius;
        v->orientation.read(*child);
    }
    v->orientation.settle();
    if (v->unit == script::idstring())
        definition.manager->note_problem(element,
                                         "a simple-unit visualizer without a unit type shows no units");
    return v.release();
}

ParticleUnitPool* SimpleUnitVisualizer::pool() const
{
    return manager != nullptr ? manager->unit_pool.get() : nullptr;
}

// The volume is centred on the drawable's own origin; start places it in the world through local.
// A radius of 1000 gives a box from -1000 to 1000 on each axis.
SimpleUnitVisualizer::Instance::ModelGroup::ModelGroup(Instance& owner, float radius) : owner(&owner)
{
    volume.min = {-radius, -radius, -radius};
    volume.max = {radius, radius, radius};
    volume.radius = radius;
    volume.flags = BoundingVolume::box_valid | BoundingVolume::sphere_valid;
}

// The group goes first: it unregisters this drawable.
SimpleUnitVisualizer::Instance::ModelGroup::~ModelGroup()
{
    group.reset();
}

SimpleUnitVisualizer::Instance::~Instance()
{
    // Stopping comes before the group is destroyed, because stop also disables that group, and
    // because the units must go back while the definition can still be asked for its pool.
    stop();
    model_group.reset();
}

void SimpleUnitVisualizer::Instance::start(const EffectSpawn& spawn, const EffectParameters&)
{
    stop();
    const SimpleUnitVisualizer& v = *visualizer;
    const GQuat& r = spawn.rotation;
    // A spawn rotation of four zeros is replaced by a default quaternion, as a matrix cannot be
    // built sensibly from it.
    const bool unturned = r.x == 0.0f && r.y == 0.0f && r.z == 0.0f && r.w == 0.0f;
    placement.set_rotation_translation(unturned ? GQuat{} : r, spawn.position);
    World* world = v.manager != nullptr ? v.manager->world : nullptr;
    // The group is made once and kept over later plays; a restart only moves and enables it.
    if (model_group == nullptr && world != nullptr && world->culling_manager != nullptr) {
        model_group = std::make_unique<ModelGroup>(*this, v.culling_radius);
        model_group->group = world->culling_manager->create_group(model_group.get(), 1, false);
        model_group->group->add_renderable(model_group.get());
    }
    if (model_group != nullptr) {
        model_group->local = placement;
        // The order matters: the dirty mark makes update take the new local placement, and only
        // then can the group work out its bounds from where the drawable now stands.
        model_group->dirty = true;
        model_group->update();
        model_group->group->update_bounds();
        model_group->group->set_enabled(true, true);
    }
    const std::size_t n = v.assigned_particles.size();
    // The three arrays get the same length, so one index k serves a slot's unit, model and
    // transform.
    units.assign(n, script::ScriptValue());
    models.assign(n, script::ScriptValue());
    transforms.assign(n, Matrix4());
    ParticleUnitPool* pool = v.pool();
    if (pool == nullptr)
        return;
    // Out of the unit manager: the World neither updates, counts nor draws
    // the units, which stay enabled; the visualizer draws their models.
    for (script::ScriptValue& value : units)
        value = pool->acquire(v.unit, {}, GQuat{}, true);
    // The bounds are read from the first slot's unit and used for all slots, which works because
    // all units are of one type.
    if (Object3D* object = simple_unit_object(n > 0 ? particle_unit_of(units[0]) : nullptr, v.model))
        model_bounds = object->bounding_volume();
}

// Finds each live slot's model and records where it should stand; the model itself is not moved
// until draw_models.
void SimpleUnitVisualizer::Instance::update()
{
    const SimpleUnitVisualizer& v = *visualizer;
    const float now = owner->clock.time();
    for (std::size_t k = 0; k < units.size() && k < v.assigned_particles.size(); ++k) {
        const Particle* p = slot_particle(*owner, v.assigned_particles[k]);
        if (p == nullptr)
            continue;
        if (p->active_at(now)) {
            GQuat q = v.orientation.slot_rotation(*p, owner->frame);
            // Looked up when the particle first becomes active, and again whenever the held value
            // no longer leads to a model, for instance after its unit was deleted.
            if (simple_unit_model(models[k]) == nullptr) {
                if (Object3D* object = simple_unit_object(particle_unit_of(units[k]), v.model);
                    object != nullptr && object->is_a(type_ids::model)) {
                    models[k] = script::ScriptValue(static_cast<script::LibraryHelper*>(object));
                    // Lit as the group is, and culled by it: the model's own
                    // view test lets it through when the group draws it.
                    auto* model = static_cast<Model*>(object);
                    if (model_group != nullptr)
                        model->set_render_word(model_group->render_word);
                    model->force_visible = true;
                    if (v.orientation.normal)
                        q = v.orientation.frame_rotation(owner->frame);
                }
            }
            // Written on each frame of the particle's life, so with normal alone the model keeps
            // following the effect's frame, unlike the units of UnitVisualizer.
            transforms[k].set_rotation_translation(q, p->world_position);
        } else if (now >= p->death) {
            // Dropping the model is enough to stop drawing the slot. The unit itself stays with
            // the slot until stop, ready for the particle to become active again.
            models[k] = script::ScriptValue();
        }
    }
}

void SimpleUnitVisualizer::Instance::render(RenderDevice& device)
{
    // In a World its culling group draws the models.
    if (model_group != nullptr)
        return;
    const RenderSettings* settings = device.render_settings();
    const Camera* camera = settings != nullptr ? settings->camera : nullptr;
    if (camera == nullptr || models.empty())
        return;
    const float r = visualizer->culling_radius;
    BoundingVolume box;
    box.min = {-r, -r, -r};
    box.max = {r, r, r};
    box.radius = r;
    box.flags = BoundingVolume::box_valid | BoundingVolume::sphere_valid;
    // One test of the box round the spawn can save the tests of all the single models in
    // draw_models.
    if (!is_volume_visible(box, placement, camera->view_volume, settings->occluder_set))
        return;
    draw_models(device);
}

// Reached from the culling group's drawable or from render, depending on whether there is a World
// to cull in.
void SimpleUnitVisualizer::Instance::draw_models(RenderDevice& device)
{
    const RenderSettings* settings = device.render_settings();
    const Camera* camera = settings != nullptr ? settings->camera : nullptr;
    if (camera == nullptr)
        return;
    for (std::size_t k = 0; k < models.size() && k < transforms.size(); ++k) {
        Model* model = simple_unit_model(models[k]);
        if (model == nullptr ||
            !is_volume_visible(model_bounds, transforms[k], camera->view_volume, settings->occluder_set))
            continue;
        // The shared bounds were tested against the recorded transform, so a model that is culled
        // is never moved. The dirty mark is needed for update to pick up the new local matrix
        // before drawing.
        model->local = transforms[k];
        model->dirty = true;
        model->update();
        model->render(device);
    }
}

void SimpleUnitVisualizer::Instance::stop()
{
    release_particle_units(visualizer->pool(), units);
    // The models belong to units just given back, so they are forgotten at the same time;
    // otherwise a later draw could move a unit that another effect has taken.
    models.clear();
    transforms.clear();
    if (model_group != nullptr && model_group->group != nullptr)
        model_group->group->set_enabled(false, false);
}

// --- Unit spawner ------------------------------------------------------------

UnitSpawnVisualizer* UnitSpawnVisualizer::parse(ParticleEffect& definition, const XMLNode& element)
{
    auto v = std::make_unique<UnitSpawnVisualizer>();
    v->manager = definition.manager;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "data")
            continue;
        child->read_idstring_parameter(v->unit, XMLKey("unit"));
        // A rate of 0 makes the interval infinite: one unit as the particle
        // starts, none after it. A negative rate spawns every frame.
        float rate = 0.0f;
        // A rate of 4 gives an interval of 0.25 seconds. Without spawn_rate the interval stays 0.
        if (child->read_float_parameter(rate, XMLKey("spawn_rate")))
            v->spawn_interval = 1.0f / rate;
    }
    if (v->unit == script::idstring())
        definition.manager->note_problem(element, "a unit spawner without a unit type spawns nothing");
    return v.release();
}

void UnitSpawnVisualizer::Instance::start(const EffectSpawn&, const EffectParameters&)
{
    // A threshold of 0 lets the first spawn happen in the first update that finds the particle
    // active with an age above 0.
    next_spawn.assign(visualizer->assigned_particles.size(), 0.0f);
}

void UnitSpawnVisualizer::Instance::update()
{
    const UnitSpawnVisualizer& v = *visualizer;
    World* world = v.manager != nullptr ? v.manager->world : nullptr;
    if (world == nullptr)
        return;
    const float now = owner->clock.time();
    // A half turn about the vertical axis.
    const GQuat facing{0.0f, 0.0f, 1.0f, 0.0f};
    for (std::size_t k = 0; k < next_spawn.size() && k < v.assigned_particles.size(); ++k) {
        const Particle* p = slot_particle(*owner, v.assigned_particles[k]);
        // next_spawn is compared with the particle's age, not the effect's time. After an infinite
        // interval was added, no age can exceed it, which ends the spawning for that slot.
        if (p == nullptr || !p->active_at(now) || !(now - p->birth > next_spawn[k]))
            continue;
        if (world->spawn_unit(v.unit, p->world_position, facing, script::ScriptValue()) == nullptr &&
            !visualizer->reported_failure) {
            visualizer->reported_failure = true;
            report_problem("unit spawner: unit type '" + v.unit.str() + "' cannot be spawned");
        }
        // At most one unit per particle and update: with an interval of 0.25 and a first update at
        // age 1.0, the threshold moves from 0 to 0.25, and the backlog is worked off in later
        // frames. It advances after a failed spawn as well.
        next_spawn[k] += v.spawn_interval;
    }
}

} // namespace EffectClasses

} // namespace tvx
