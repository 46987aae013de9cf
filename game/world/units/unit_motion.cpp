// The unit's motion: movers, placement, the frame update, pushes and
// forces, the physics callbacks, links and the sphere query over its bodies.
#include "animation/animation_definitions.h"
#include "animation/animator.h"
#include "animation/state_machine_instance.h"
#include "physics/physic.h"
#include "platform/physics/dynamics_world.h"
#include "platform/system/crt_random.h"
#include "physics/ray_cast.h"
#include "scene/callback_queue.h"
#include "utility/math/matrix4.h"
#include "scene/object3d.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "world/units/unit.h"
#include "world/units/unit_animation.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_mover.h"
#include "world/units/unit_script_members.h"
#include "world/units/unit_script_state.h"
#include "world/systems/culling/culling_system.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

namespace tvx {

namespace {

// The vertical offset as a vector.
Vector3 unit_motion_up(float h)
{
    // Movers keep their position this far above the unit's, so the offset is added on the way to a
    // mover and taken off on the way back.
    return {0.0f, 0.0f, h};
}

// A box test per axis with the limits included, not a distance: at tolerance 0.1 an offset of
// (0.09, 0.09, 0.09) is still within, though it is about 0.16 long. A NaN component fails the
// comparisons and so counts as outside.
bool unit_motion_within(const Vector3& d, float tolerance)
{
    return d.x >= -tolerance && d.x <= tolerance && d.y >= -tolerance && d.y <= tolerance &&
           d.z >= -tolerance && d.z <= tolerance;
}

// A push of mass m at velocity v reaching a mover.
void unit_motion_push_mover(Mover& mover, float m, const Vector3& v)
{
    // The factor 2m / (m + M) is the speed a resting body of mass M takes from an elastic hit. A
    // mass of 1 at (4, 0, 0) on a mover of mass 3 gives a factor of 0.5, so the mover gains (2, 0,
    // 0) on top of the velocity it has.
    const float total = m + mover.mass;
    // No mass on either side: nothing to exchange.
    if (!(total != 0.0f) || !std::isfinite(total))
        return;
    mover.velocity += v * (2.0f * m / total);
}

} // namespace

// Visits the unit before the units linked below it, depth first, disabled ones included. The child
// list is copied after the unit's own visit, so links changed by that visit are already seen. The
// copy holds plain pointers: a visit must not destroy a unit still waiting in it.
template <typename Visit> void Unit::for_unit_and_children(Visit&& visit)
{
    visit(*this);
    // By index: a visit may not change the links, but a copy guards that.
    const std::vector<Unit*> children = children_;
    for (Unit* child : children)
        child->for_unit_and_children(visit);
}

// Visits the unit and the units linked below it, depth first; a disabled
// unit is skipped together with everything below it.
template <typename Visit> void Unit::for_enabled_unit_and_children(Visit&& visit)
{
    if (!enabled_)
        return;
    visit(*this);
    // Copied after the visit, as the visit may change the links; the enabled test of a child
    // happens later, when its own turn comes.
    const std::vector<Unit*> children = children_;
    for (Unit* child : children)
        child->for_enabled_unit_and_children(visit);
}

// --- Movers -----------------------------------------------------------------------

void Unit::add_mover(std::unique_ptr<Mover> new_mover, float height)
{
    // A null mover leaves the unit as it was.
    if (new_mover == nullptr)
        return;
    const bool first = movers_.empty();
    // The entry takes ownership. The mover itself stays at its heap address when the vector grows,
    // so mover_ and selected_mover_ remain valid; pointers to entries do not survive another
    // add_mover.
    movers_.push_back(MoverEntry{std::move(new_mover), height});
    // Just the first mover takes over the unit at once. Later ones wait in the list until
    // activate_mover names them.
    if (first) {
        mover_ = selected_mover_ = movers_.front().mover.get();
        mover_height_ = height;
        // The unit stands where its first mover was made: the next update
        // walks the mover from there, not from the placement the unit took
        // from its instance (which may have been placed after it was built).
        position_ = applied_position_ = mover_->position - unit_motion_up(height);
        refresh_update_flags();
    }
}

const Unit::MoverEntry* Unit::mover_entry(script::idstring mover_name) const
{
    // Searched from the newest entry back, so of two movers with the same name the one added last
    // is found.
    for (auto entry = movers_.rbegin(); entry != movers_.rend(); ++entry)
        if (entry->mover->name == mover_name)
            return &*entry;
    return nullptr;
}

// Hands the unit over to the named mover; an unknown name changes nothing. The velocity argument
// counts only when no mover was active, otherwise the state copied from the old mover stands.
void Unit::activate_mover(script::idstring mover_name, const Vector3& velocity)
{
    const MoverEntry* entry = mover_entry(mover_name);
    if (entry == nullptr)
        return;
    Mover& next = *entry->mover;
    const bool had_mover = mover_ != nullptr;
    // The state is copied before the position is set below, so that the position worked out here
    // has the last word.
    if (had_mover)
        next.copy_state(*mover_);
    // The new mover starts where the unit is wanted, corrections included.
    next.position = world_position() + unit_motion_up(entry->height);
    // The start position already holds the correction; left in place, it would reach the mover a
    // second time through pending_correction in the next update.
    separation_correction_ = Vector3{};
    if (!had_mover)
        next.velocity = velocity;
    // The choice is remembered even while driving is off. The mover then does not step, and
    // set_driving_flag(true) picks it up later by its name.
    selected_mover_ = &next;
    mover_height_ = entry->height;
    if (driving_)
        mover_ = &next;
    // A unit outside the update list would never step its new mover.
    refresh_update_flags();
}

void Unit::kill_mover()
{
    // The movers stay in the list and can be activated again by name. Because the selection is
    // cleared too, switching driving on does not bring the old one back.
    mover_ = nullptr;
    selected_mover_ = nullptr;
    refresh_update_flags();
}

// Asks the named mover for a free place within the distance from where the unit stands, without
// activating it. The output is written on success alone.
bool Unit::can_activate_mover(script::idstring mover_name, float distance, Vector3& out)
{
    const MoverEntry* entry = mover_entry(mover_name);
    if (entry == nullptr)
        return false;
    // The search runs from the mover's own position, so the mover is first brought to the unit.
    // This overwrites the position it held, also when the search then fails.
    entry->mover->position = world_position() + unit_motion_up(entry->height);
    Vector3 place;
    if (!entry->mover->find_free_position(distance, &place))
        return false;
    out = place;
    return true;
}

void Unit::set_driving_flag(bool flag)
{
    if (flag == driving_)
        return;
    // Has to be set before activate_mover is called, which makes the selected mover the active one
    // only while this flag is on.
    driving_ = flag;
    // Switching on restarts the selected mover at the unit's present place, with zero velocity
    // since no mover is active at that moment. Switching off drops mover_ but keeps
    // selected_mover_, which is what makes the restart possible.
    if (flag && selected_mover_ != nullptr && mover_ == nullptr)
        activate_mover(selected_mover_->name, Vector3{});
    else if (!flag)
        mover_ = nullptr;
    refresh_update_flags();
}

Vector3 Unit::gravity() const
{
    // Without an active mover the answer is zero, whatever the bodies of the unit are subject to.
    return mover_ != nullptr ? mover_->gravity : Vector3::zero();
}

void Unit::set_gravity(const Vector3& g)
{
    if (mover_ != nullptr)
        mover_->gravity = g;
}

// --- Placement --------------------------------------------------------------------

bool Unit::placement_driven() const
{
    // Decides who owns the placement. When true, position_ and rotation are the wanted values and
    // update() carries them to the root object; when false, the root's local transform is the
    // truth and the setters write it directly. An animator counts by being there, active or not.
    return mover_ != nullptr || (model_ != nullptr && model_->animator() != nullptr);
}

GQuat Unit::world_rotation() const
{
    GQuat q;
    q.set_from_matrix(world_matrix());
    return q;
}

void Unit::apply_position(const Vector3& p)
{
    Object3D* root = model_ != nullptr ? model_->root_object() : nullptr;
    // Without a mover or an animator, update() runs the instance alone and does not place the
    // root, so the new position has to be written to it here.
    if (root != nullptr && !placement_driven()) {
        model_->request_update(1);
        root->set_local_position(p);
    }
    position_ = p;
    // A plain placement discards a correction still waiting for the mover; separate_to and move
    // put theirs back after this call.
    separation_correction_ = Vector3{};
}

void Unit::separate_to(const Vector3& p)
{
    apply_position(p);
    // Measured from the place of the last update, not from the last wish: applied at x = 10 and
    // separated to x = 10.3 gives 0.3. update() passes it to the mover as pending_correction. It
    // is set after apply_position, which clears it.
    separation_correction_ = p - applied_position_;
}

void Unit::move(const Vector3& offset)
{
    // Saved across apply_position, which would clear it: an ordinary move, such as root motion,
    // must not lose a separation asked for earlier in the frame.
    const Vector3 correction = separation_correction_;
    apply_position(position_ + offset);
    separation_correction_ = correction;
}

void Unit::apply_rotation(const GQuat& q)
{
    Object3D* root = model_ != nullptr ? model_->root_object() : nullptr;
    if (root != nullptr && !placement_driven()) {
        model_->request_update(1);
        // The translation is read back and written again with the new rotation, so turning the
        // root does not move it.
        const Vector3 t = root->local.translation();
        root->local.set_rotation_translation(q, t);
        root->dirty = true;
    }
    rotation = q;
}

GQuat Unit::local_rotation() const
{
    Object3D* root = model_ != nullptr ? model_->root_object() : nullptr;
    // An undriven root may have been turned directly through its object, so its own matrix is read
    // and not the unit's stored rotation.
    if (root != nullptr && !placement_driven()) {
        GQuat q;
        q.set_from_matrix(root->local);
        return q;
    }
    return rotation;
}

Matrix4 Unit::local_matrix() const
{
    Object3D* root = model_ != nullptr ? model_->root_object() : nullptr;
    Matrix4 m;
    // The same choice of owner as in local_rotation(), so that position and rotation come from one
    // source.
    const Vector3 t = root != nullptr && !placement_driven() ? root->local.translation() : position_;
    m.set_rotation_translation(local_rotation(), t);
    return m;
}

Matrix4 Unit::world_matrix() const
{
    Object3D* root = model_ != nullptr ? model_->root_object() : nullptr;
    // For a driven unit the root lags behind position_ until the next update, so the matrix is
    // built from the unit's own values. Hung below another unit's object, those values are
    // relative to that object and the root's world matrix has to be used. It is returned as it
    // stands; a dirty root is not refreshed here.
    if (root != nullptr && (!placement_driven() || object_linked()))
        return root->world;
    return local_matrix();
}

// Gives the root object the world matrix, relative to its parent.
void Unit::place_root_at(Object3D& root, const Matrix4& world)
{
    root.local = world;
    if (root.parent != nullptr) {
        Matrix4 parent_inverse = root.parent->world;
        parent_inverse.invert();
        // Matrices work on row vectors, so world = local * parent and therefore local = world *
        // inverse(parent). With an unrotated parent at x = 10, a wanted world x of 12 gives a
        // local x of 2. The parent's world matrix must be up to date.
        root.local = world * parent_inverse;
    }
    root.dirty = true;
}

void Unit::set_position(const Vector3& p)
{
    Object3D* root = model_ != nullptr ? model_->root_object() : nullptr;
    // Without a root, or driven and not hung on an object, the unit's own values are already in
    // world space and need no conversion.
    if (root == nullptr || (placement_driven() && !object_linked())) {
        apply_position(p);
        return;
    }
    model_->request_update(1);
    // The axes of the current world matrix are kept below, so a dirty root has to be brought up to
    // date before it is read.
    if (root->dirty)
        root->update_world_transform();
    Matrix4 world = root->world;
    world.set_translation(p);
    place_root_at(*root, world);
    // The unit keeps the value relative to the root's parent. For a unit hung on an object this
    // differs from p.
    position_ = root->local.translation();
}

void Unit::set_rotation(const GQuat& q)
{
    Object3D* root = model_ != nullptr ? model_->root_object() : nullptr;
    if (root == nullptr || (placement_driven() && !object_linked())) {
        apply_rotation(q);
        return;
    }
    model_->request_update(1);
    if (root->dirty)
        root->update_world_transform();
    Matrix4 world;
    // Built anew from the rotation and the old translation, so a scale in the previous world
    // matrix is not carried over.
    world.set_rotation_translation(q, root->world.translation());
    place_root_at(*root, world);
    // Read back from the local matrix, as the stored rotation is relative to the root's parent and
    // not the world rotation passed in.
    rotation.set_from_matrix(root->local);
}

void Unit::warp_to(const GQuat& new_rotation, const Vector3& p)
{
    position_ = p;
    rotation = new_rotation;
    // Makes the next update set the mover down at the new place. Without it the mover would sweep
    // there from its old position and could be stopped by whatever lies between.
    warp_pending_ = true;
}

// Warps to the ground near the point. An active mover finds it by moving down, otherwise a ray
// does; both ways end with the same pending warp as warp_to.
void Unit::warp_to_floor(const GQuat& new_rotation, const Vector3& p)
{
    if (mover_ != nullptr) {
        const float h = mover_height_;
        mover_->position = p + unit_motion_up(h);
        // A step of no duration that only sweeps down by twice the height offset: with an offset
        // of 90 the mover goes down by up to 180. Where it stops, less the offset, is the unit's
        // place.
        mover_->update(0.0f, Vector3{-0.0f, -0.0f, -2.0f * h}, rotation);
        position_ = mover_->position - unit_motion_up(h);
    } else {
        RayCast ray;
        ray.caster = sphere_caster();
        // The ray starts above the point and could otherwise hit the unit's own bodies first.
        ray.ignore_unit = this;
        const Vector3 from = p + unit_motion_up(100.0f);
        const Vector3 to = p - unit_motion_up(200.0f);
        const RayCastHit hit = ray.cast_segment(from, to);
        // The segment runs from 100 above the point to 200 below it: for z = 50, from 150 down to
        // -150. With no hit the unit goes to the lower end, not back to the point.
        position_ = hit.hit ? hit.position : to;
    }
    rotation = new_rotation;
    warp_pending_ = true;
}

void Unit::set_driving(const std::string& mode)
{
    // An unknown mode leaves the source as it was, and so does "orientation_object" on a unit
    // without a root object to follow.
    if (mode == "animation")
        orientation_source = orientation_animation;
    else if (mode == "script")
        orientation_source = orientation_script;
    else if (mode == "orientation_object" && model_ != nullptr && model_->root_object() != nullptr)
        orientation_source = orientation_object;
}

// Moves the active mover towards the wanted placement and reports where it got to, which may be
// short of it. The caller must have checked mover_.
void Unit::mover_step(const Vector3& p, const GQuat& q, Vector3& out_position, GQuat& out_rotation)
{
    Mover& m = *mover_;
    const float h = mover_height_;
    // The way from the mover's own position to the wanted one, both at mover height. With the unit
    // wanted at z = 10, an offset of 90 and the mover at z = 100, the vertical part is 0.
    const Vector3 displacement = p + unit_motion_up(h) - m.position;
    m.update(timer().delta_time(), displacement, q);
    // Counts the steps since the mover last stood on a floor; a single step on the floor sets it
    // back to 0.
    airborne_frames_ = m.is_on_floor() ? 0 : airborne_frames_ + 1;
    out_position = m.position - unit_motion_up(h);
    out_rotation = m.rotation;
}

void Unit::place_root(const Vector3& p, const GQuat& q)
{
    Object3D* root = model_ != nullptr ? model_->root_object() : nullptr;
    if (root == nullptr)
        return;
    // Replaces the whole local matrix and does not ask who owns the placement: update() calls this
    // when no active animator writes the root.
    root->local.set_rotation_translation(q, p);
    root->dirty = true;
}

// --- Frame update -----------------------------------------------------------------

void Unit::set_animation_lod(std::int32_t interval, float near_distance, float margin, float far_distance)
{
    // The update counts frames modulo the interval: below 1 it would divide
    // by zero, so it counts as 1 (every frame full).
    lod_interval_ = interval < 1 ? 1 : interval;
    view_near_ = near_distance;
    view_margin_ = margin;
    view_far_ = far_distance;
}

Timer& Unit::animation_timer() const
{
    // Null means the shared game animation timer. It is resolved at each call, so code should ask
    // again instead of keeping the reference over a change of setting.
    if (animation_timer_ != nullptr)
        return *animation_timer_;
    return timers_->game_animation();
}

void Unit::set_animation_timer(Timer* new_timer)
{
    animation_timer_ = new_timer;
    // The instance's animation groups play on it too (on game_animation
    // while the setting is null).
    if (model_ != nullptr)
        model_->set_animation_timer(&animation_timer());
    // Children receive the raw setting, null included, so that each falls back by itself.
    for (Unit* child : children_)
        child->set_animation_timer(new_timer);
}

void Unit::create_state_machine(script::idstring machine_name, AnimationDefinitionDatabase& definitions)
{
    // The old machine goes first, so an empty or unknown name leaves the unit without one.
    state_machine_.reset();
    if (machine_name.empty())
        return;
    animation::StateMachine* definition = definitions.find_state_machine(machine_name);
    if (definition == nullptr)
        return;
    // Made once and kept when the machine is replaced; a new instance is built on the same link.
    if (animation_link_ == nullptr)
        animation_link_ = std::make_unique<UnitAnimation>(*this);
    state_machine_ = std::make_unique<animation::StateMachineInstance>(*definition, *animation_link_);
}

namespace {

// The view tests of the unit's World; null without a World or without its
// culling.
const CullingSystem* world_culling(const Unit& unit)
{
    World* world = unit.world();
    return world != nullptr ? world->system<CullingSystem>() : nullptr;
}

} // namespace

// Answers whether culling finds the unit covered, and keeps the time it has been so. The test runs
// at most once per value of the main timer; further calls in the frame return the stored answer,
// so the time is not counted twice.
bool Unit::occluded()
{
    const float now = timers_->main().time();
    if (now == last_occlusion_test_)
        return occluded_;
    float dt = now - last_occlusion_test_;
    const float main_step = timers_->main().delta_time();
    // A gap over 0.3 counts as 0.3, a shorter one as at least the main timer's step. After 2
    // seconds without a test 0.3 is added; a gap of 0.001 at a step of 0.016 adds 0.016.
    dt = dt > 0.3f ? 0.3f : (dt > main_step ? dt : main_step);
    last_occlusion_test_ = now;
    const CullingSystem* culling = world_culling(*this);
    occluded_ = false;
    if (culling != nullptr) {
        const Matrix4 world = world_matrix();
        // The sphere of the unit's scene-model file.
        const float sphere_radius = model_ != nullptr ? model_->records().bounding_sphere_radius : 0.0f;
        const CullingSystem::Cover cover = culling->sphere_cover(world.translation(), sphere_radius);
        Vector3 low, high;
        // A sphere wholly covered settles the answer without touching the model. One that is not
        // covered at all falls through both branches and leaves the unit visible.
        if (cover == CullingSystem::Cover::inside) {
            occluded_ = true;
        } else if (cover == CullingSystem::Cover::partly && model_ != nullptr &&
                   model_->bounding_box(low, high)) {
            // A partly covered sphere: the model's box decides.
            Vector3 corners[8];
            // The bits of i pick the corner: bit 0 for x, bit 1 for y, bit 2 for z. For i = 5 that
            // is high x, low y, high z. The corners are turned into world space, so the box
            // follows the unit's rotation.
            for (int i = 0; i < 8; ++i)
                corners[i] = world.transform_point(
                    {(i & 1) ? high.x : low.x, (i & 2) ? high.y : low.y, (i & 4) ? high.z : low.z});
            occluded_ = culling->points_occluded(corners, 8);
        }
    }
    // A single test that finds the unit visible sets the sum back to 0.
    occlusion_time_ = occluded_ ? occlusion_time_ + dt : 0.0f;
    return occluded_;
}

// The animation step of the frame update with an active animator; answers
// whether the update is full (else the animator only accumulates time).
bool Unit::animate(animation::Animator& animator)
{
    bool full = true;
    const CullingSystem* culling = world_culling(*this);
    const Vector3 p = world_position();
    const bool in_view = culling == nullptr || culling->in_view_with(p, view_near_, view_margin_, view_far_);
    // The occlusion test is skipped for a unit out of view, so its stored answer and time do not
    // advance then.
    if (!in_view || occluded()) {
        // With an interval of 4 the counter runs 1, 2, 3, 0 and every fourth hidden frame is full.
        // A unit in view leaves the counter alone and is updated in full. The interval must be at
        // least 1, which set_animation_lod sees to.
        lod_counter_ = (lod_counter_ + 1) % lod_interval_;
        full = lod_counter_ == 0;
    }
    const float dt = animation_timer().delta_time();
    const bool machine = state_machine_updates && state_machine_ != nullptr;
    if (full) {
        // The root's placement is taken before the animator steps; the difference afterwards is
        // this frame's root motion. A root going from x = 5 to x = 8 moves the unit by 3, wherever
        // the unit stands.
        const Vector3 r0 = animator.root_position();
        GQuat q0 = animator.root_rotation();
        q0.invert();
        if (machine)
            state_machine_->update(dt);
        animator.update(dt);
        if (orientation_source == orientation_animation) {
            // The animation's root motion drives the unit.
            move(animator.root_position() - r0);
            // Inverse of the old rotation times the new one: the turn made in this step alone,
            // added to whatever rotation the unit has.
            rotate_with(q0 * animator.root_rotation());
        }
    } else {
        // The state machine steps at the full rate even here. The animator is merely given the
        // time, and no root motion is read, so the unit does not move by animation this frame.
        if (machine)
            state_machine_->update(dt);
        animator.add_time(dt);
    }
    return full;
}

// One frame of the unit, in a fixed order: extensions, animation, the mover's step, then the
// result back to the animator or the root. Animation comes before the mover so that root motion is
// part of what the mover tries to walk, and the root is corrected last to show where the mover
// really got to.
void Unit::update()
{
    // Done before the model test, so extensions run on a unit without a model too. The size is
    // read again on every pass, because the list may change under the loop.
    if (extensions_need_update_) {
        // By index: an extension may make the unit spawn or delete others.
        for (std::size_t i = 0; i < extensions_.size(); ++i)
            if (extensions_[i] != nullptr)
                extensions_[i]->update();
    }
    if (model_ == nullptr)
        return;
    animation::Animator* animator = model_->animator();
    if (animator == nullptr && mover_ == nullptr) {
        // Nothing drives the placement: the instance alone.
        model_->update();
        return;
    }
    const bool animating = animator != nullptr && model_->animator_active();
    bool full = true;
    if (animating)
        full = animate(*animator);
    Object3D* root = model_->root_object();
    // The orientation object: a unit that nothing moved since the last
    // update follows its root object.
    if (orientation_source == orientation_object && root != nullptr) {
        // A difference to the applied position means that something placed the unit since the last
        // update, and that wish wins over the root. Position and rotation are judged separately: a
        // unit that was only turned still takes its position from the root.
        if (unit_motion_within(position_ - applied_position_, 0.1f))
            position_ = root->local.translation();
        if (!GQuat::differs(rotation, applied_rotation, 0.0001f))
            rotation.set_from_matrix(root->local);
    }
    // A warp must not be swept, and a unit hung on an object holds a position relative to that
    // object, which would mean nothing to a mover working in world space.
    if (mover_ != nullptr && !warp_pending_ && !object_linked()) {
        Vector3 p;
        GQuat q;
        // Has to be handed over before the step that uses it; the unit's own copy is cleared
        // below.
        mover_->pending_correction = separation_correction_;
        mover_step(position_, rotation, p, q);
        // The unit takes the place the mover reached, not the one asked for. Wanted at x = 10 and
        // stopped at x = 7, it goes on from 7, and the missing 3 are not tried again next frame.
        position_ = applied_position_ = p;
        rotation = q;
    } else {
        applied_position_ = position_;
        // The mover is set down without a sweep, so that the next step starts from the warped
        // place and not from the old one.
        if (mover_ != nullptr && !object_linked())
            mover_->position = applied_position_ + unit_motion_up(mover_height_);
        // A warp holds for one update; from the next one on the mover sweeps again.
        warp_pending_ = false;
    }
    separation_correction_ = Vector3{};
    rotation.normalize();
    applied_rotation = rotation;
    if (animating) {
        // set_root_position takes an offset from the present root, not a place. It corrects the
        // root after the mover's step, for instance when a wall stopped the root motion. Offsets
        // within 0.1 on every axis are left alone.
        const Vector3 offset = applied_position_ - animator->root_position();
        if (!unit_motion_within(offset, 0.1f))
            animator->set_root_position(offset);
        GQuat root_rotation = animator->root_rotation();
        if (GQuat::differs(applied_rotation, root_rotation, 0.0001f)) {
            // As with the position, the animator is given the turn from its present rotation to
            // the wanted one: inverse(root) * applied.
            root_rotation.invert();
            animator->set_root_rotation(root_rotation * applied_rotation);
        }
        // The modifiers come after the root has been corrected, so they work on the final
        // placement. On a reduced frame they just collect the time, as the animator did in
        // animate().
        const float dt = animation_timer().delta_time();
        if (full)
            animator->update_modifiers(dt);
        else
            animator->add_modifier_time(dt);
        // The keys fired this frame act last, on the finished pose.
        if (state_machine_updates && state_machine_ != nullptr)
            state_machine_->flush_triggers();
    } else if (root != nullptr) {
        // No active animator writes the root, so it is placed directly; this is how a unit with
        // just a mover shows its movement.
        place_root(applied_position_, applied_rotation);
    }
    model_->update();
}

// Runs the collision handling collected for scripts, then disables a unit with bodies that has
// left the scene box. Units without bodies may be anywhere.
void Unit::post_update()
{
    if (model_ != nullptr)
        model_->post_update();
    if (enabled_ && script_state_ != nullptr && !script_state_->collision_from.empty())
        unit_members::process_collision_from(*this);
    if (!enabled_ || model_ == nullptr || (model_->body_count() == 0))
        return;
    World* world = this->world();
    if (world == nullptr)
        return;
    const Vector3& lo = world->scene_bounds_min();
    const Vector3& hi = world->scene_bounds_max();
    // An empty scene box (a level of units only) has no inside to leave.
    if (!(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z))
        return;
    const Vector3 p = world_position();
    // The faces belong to the box: with an upper z of 500 a unit at 500 stays and one at 500.1 is
    // disabled. A position with a NaN fails the comparisons and counts as outside.
    const bool inside =
        lo.x <= p.x && p.x <= hi.x && lo.y <= p.y && p.y <= hi.y && lo.z <= p.z && p.z <= hi.z;
    if (!inside)
        set_enabled(false);
}

// --- Velocity, pushes and forces --------------------------------------------------

Vector3 Unit::velocity() const
{
    // The mover speaks for the unit when there is one; otherwise the first body does, whatever the
    // other bodies are doing.
    if (mover_ != nullptr)
        return mover_->velocity;
    if (model_ != nullptr && !(model_->body_count() == 0))
        return model_->body_at(0)->velocity();
    return Vector3{};
}

// Reaches the mover alone. Without one the call has no effect, and the bodies keep their velocity
// even though velocity() reads it from them.
void Unit::set_velocity(const Vector3& v)
{
    if (mover_ != nullptr)
        mover_->velocity = v;
}

void Unit::add_velocity(const Vector3& v)
{
    if (mover_ != nullptr)
        mover_->velocity += v;
}

// Gives the push to the mover and to every body of the unit and the enabled units below it. The
// mass and velocity are passed on whole to each receiver, not shared out among them.
void Unit::push(float m, const Vector3& v)
{
    for_enabled_unit_and_children([&](Unit& unit) {
        if (unit.mover_ != nullptr)
            unit_motion_push_mover(*unit.mover_, m, v);
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list())
                body->push(m, v);
    });
}

void Unit::push_at(float m, const Vector3& v, const Vector3& point)
{
    for_enabled_unit_and_children([&](Unit& unit) {
        // A mover has no use for the point of impact and takes the push as in push(); the point
        // matters to the bodies.
        if (unit.mover_ != nullptr)
            unit_motion_push_mover(*unit.mover_, m, v);
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list())
                body->push_at(m, v, point);
    });
}

void Unit::push_sphere(float m, float speed, const Vector3& centre, float radius)
{
    // Closer to the centre than 0.01 there is no usable direction, so the push goes straight up
    // instead of dividing by a length near zero.
    const auto direction = [](const Vector3& d) {
        return d.length_squared() < 0.0001f ? Vector3{0.0f, 0.0f, 1.0f} : d.normalized();
    };
    for_enabled_unit_and_children([&](Unit& unit) {
        if (unit.mover_ != nullptr)
            unit_motion_push_mover(*unit.mover_, m, direction(unit.mover_->position - centre) * speed);
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list()) {
                const Vector3 d = body->position() - centre;
                // Tests the body's position, not its shape, and compares squares to save a root.
                // With a radius of 100 a body at (60, 80, 0) from the centre gives 10000 on both
                // sides and is still pushed.
                if (d.length_squared() <= radius * radius)
                    body->push(m, direction(d) * speed);
            }
    });
}

void Unit::push_rnd(float m, float magnitude)
{
    // Each component is (rand - 16383) * 2 / 32767 of the magnitude, drawn
    // z first, then y, then x.
    const float k = magnitude * 6.103702e-5f;
    // Called anew for the mover and for each body, so the parts fly apart instead of moving as
    // one. At a magnitude of 100 a random value of 16383 gives 0 and a value of 0 gives about
    // -100. Changing the order of the draws changes the result for a given random sequence.
    const auto draw = [k] {
        Vector3 v;
        v.z = static_cast<float>(plat::crt_rand() - 16383) * k;
        v.y = static_cast<float>(plat::crt_rand() - 16383) * k;
        v.x = static_cast<float>(plat::crt_rand() - 16383) * k;
        return v;
    };
    for_enabled_unit_and_children([&](Unit& unit) {
        if (unit.mover_ != nullptr)
            unit_motion_push_mover(*unit.mover_, m, draw());
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list())
                body->push(m, draw());
    });
}

void Unit::push_cone(float m, const Vector3& v, float angle)
{
    // A basis across the velocity: d along it, u from the x axis (the y
    // axis when v runs along x), w = d x u.
    const float speed = v.length();
    // A velocity near zero leaves d zero. The steps below stay finite then, and the sideways part
    // vanishes with the speed.
    const Vector3 d = speed < 0.0001f ? Vector3{} : v * (1.0f / speed);
    // Takes the part along d off the x axis, which leaves a vector at right angles to d. When v
    // runs along x nothing is left, hence the second try with the y axis.
    Vector3 u = Vector3{1.0f, 0.0f, 0.0f} - d * d.x;
    if (u.length_squared() < 0.0001f)
        u = Vector3{0.0f, 1.0f, 0.0f} - d * d.y;
    const float u_length = u.length();
    u = u_length < 0.0001f ? Vector3{} : u * (1.0f / u_length);
    const Vector3 w = d.cross(u);
    // The angle comes in degrees and is turned into radians: 90 becomes about 1.571.
    const float spread = angle * 0.017453292f;
    for_enabled_unit_and_children([&](Unit& unit) {
        // The mover takes the push straight along v; the spread applies to the bodies.
        if (unit.mover_ != nullptr)
            unit_motion_push_mover(*unit.mover_, m, v);
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list()) {
                // The tilt from v (0 to the angle), then the turn round it.
                const float a = static_cast<float>(plat::crt_rand()) * spread * 3.051851e-5f;
                // A random value from 0 to 32767 is spread over a full turn: 32767 * 0.00019175345
                // is about 6.2832.
                const float b = static_cast<float>(plat::crt_rand()) * 0.00019175345f;
                // The sideways part is added to the whole of v, so a tilted push is somewhat
                // faster than a straight one. At speed 10 and a tilt of 30 degrees it is 5, which
                // makes the sum about 11.2 long.
                const float s = speed * std::sin(a);
                body->push(m, v + (u * std::cos(b) + w * std::sin(b)) * s);
            }
    });
}

namespace {

// The forces reach only a dynamic body in a physics world (Body's force
// calls check that, and that the game runs).
float unit_motion_body_mass(const Body& body)
{
    // A mass of 0 turns the force of accelerate() into zero for a body without a rigid body.
    return body.rigid_body() != nullptr ? body.mass() : 0.0f;
}

} // namespace

// Scales the force by the body's mass, so that heavy and light bodies speed up alike. The factor
// 0.01 mirrors the 100 in add_force: an acceleration of 200 on a body of mass 50 becomes a force
// of 100, and a force of 100 on a mover of mass 50 becomes an acceleration of 200.
void Unit::accelerate(const Vector3& a)
{
    for_enabled_unit_and_children([&](Unit& unit) {
        if (unit.mover_ != nullptr)
            unit.mover_->pending_acceleration += a;
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list())
                body->apply_force(a * (unit_motion_body_mass(*body) * 0.01f));
    });
}

void Unit::accelerate_at(const Vector3& a, const Vector3& point)
{
    for_enabled_unit_and_children([&](Unit& unit) {
        // The mover takes the acceleration as a whole; the point gives a turning effect to the
        // bodies only.
        if (unit.mover_ != nullptr)
            unit.mover_->pending_acceleration += a;
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list())
                body->apply_force_at(a * (unit_motion_body_mass(*body) * 0.01f), point);
    });
}

void Unit::add_force(const Vector3& force)
{
    for_enabled_unit_and_children([&](Unit& unit) {
        // A mover without mass takes no force (it would become infinite).
        if (unit.mover_ != nullptr && unit.mover_->mass != 0.0f)
            unit.mover_->pending_acceleration += force / unit.mover_->mass * 100.0f;
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list())
                body->apply_force(force);
    });
}

void Unit::add_force_at(const Vector3& force, const Vector3& point)
{
    for_enabled_unit_and_children([&](Unit& unit) {
        if (unit.mover_ != nullptr && unit.mover_->mass != 0.0f)
            unit.mover_->pending_acceleration += force / unit.mover_->mass;
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list())
                body->apply_force_at(force, point);
    });
}

void Unit::accelerate_angular(const Vector3& alpha)
{
    for_enabled_unit_and_children([&](Unit& unit) {
        if (unit.mover_ != nullptr)
            unit.mover_->pending_acceleration += alpha;
        if (unit.model_ != nullptr)
            for (Body* body : unit.model_->body_list()) {
                // The torque I alpha, I the body's world inertia tensor.
                if (body->rigid_body() == nullptr || body->motion_type() != motion_types::dynamic ||
                    body->world() == nullptr)
                    continue;
                // Multiplying by the inertia gives bodies of different shape and weight the same
                // angular acceleration. The test above has to come first, as the rigid body is
                // dereferenced here.
                const plat::physics::Vec3 torque =
                    body->rigid_body()->world_inertia_times({alpha.x, alpha.y, alpha.z});
                body->apply_torque({torque.x, torque.y, torque.z});
            }
    });
}

// An active mover's mass stands for the whole unit, bodies and linked units left out. Otherwise
// the bodies and the units below are summed, disabled ones too, and a child with a mover adds that
// mover's mass.
float Unit::mass() const
{
    if (mover_ != nullptr)
        return mover_->mass;
    float sum = 0.0f;
    if (model_ != nullptr)
        for (Body* body : model_->body_list())
            sum += body->mass();
    for (Unit* child : children_)
        sum += child->mass();
    return sum;
}

float Unit::volume() const
{
    if (mover_ != nullptr) {
        const float r = mover_->radius;
        // The volume of a capsule, a sphere of radius r plus a cylinder of the given height
        // between its halves. For r = 30 and a height of 100 it is (40 + 100) * 900 * pi, about
        // 395841.
        return (1.3333334f * r + mover_->height) * r * r * 3.1415927f;
    }
    float sum = 0.0f;
    if (model_ != nullptr)
        for (Body* body : model_->body_list())
            sum += body->volume();
    for (Unit* child : children_)
        sum += child->volume();
    return sum;
}

float Unit::area() const
{
    if (mover_ != nullptr) {
        const float r = mover_->radius;
        // The surface of the same capsule, without the two flat faces hidden inside. For r = 30
        // and a height of 100 it is (200 + 120) * 30 * pi, about 30159.
        return (2.0f * mover_->height + 4.0f * r) * r * 3.1415927f;
    }
    float sum = 0.0f;
    if (model_ != nullptr)
        for (Body* body : model_->body_list())
            sum += body->area();
    for (Unit* child : children_)
        sum += child->area();
    return sum;
}

Vector3 Unit::angular_velocity() const
{
    // A unit moved by a mover answers zero, even if its bodies are turning.
    if (mover_ != nullptr || model_ == nullptr || model_->body_count() == 0)
        return Vector3{};
    // As the kit holds it, in a physics world or not.
    const Body* first = model_->body_at(0);
    if (first == nullptr || first->rigid_body() == nullptr)
        return Vector3{};
    const plat::physics::Vec3 w = first->rigid_body()->angular_velocity();
    return Vector3{w.x, w.y, w.z};
}

// --- Physics callbacks ------------------------------------------------------------

namespace {

// The queue of the unit's World runs the calls after the physics step;
// without a World nothing is queued.
CallbackQueue* unit_motion_queue(const Unit& unit)
{
    World* world = unit.world();
    return world != nullptr ? &world->callback_queue() : nullptr;
}

} // namespace

void Unit::set_body_activation_callback(const script::ScriptValue& value)
{
    // Setting replaces every callback held before; it does not add to them.
    activation_callbacks_.clear();
    activation_callbacks_.push_back(value);
}

void Unit::remove_body_activation_callback(const script::ScriptValue& value)
{
    // Removes the first entry that same() matches; a value not in the list changes nothing.
    const auto found = std::find_if(activation_callbacks_.begin(), activation_callbacks_.end(),
                                    [&](const script::ScriptValue& held) { return held.same(value); });
    if (found != activation_callbacks_.end())
        activation_callbacks_.erase(found);
}

void Unit::call_body_collision_callback(script::idstring tag, Body* body, Unit* other_unit, Body* other_body,
                                        const Vector3& position, const Vector3& normal, float speed)
{
    // Tested before the queue is asked for, so a unit without a callback costs next to nothing per
    // contact.
    if (!enabled_ || !body_collision_callback_.to_boolean())
        return;
    CallbackQueue* queue = unit_motion_queue(*this);
    if (queue == nullptr)
        return;
    // The order of these arguments is what the script function receives, so a change here breaks
    // the scripts that read them. The last one is the speed laid along the normal: a normal of (0,
    // 0, 1) at speed 300 gives (0, 0, 300).
    queue->push(ScriptCall(body_collision_callback_)
                    .text(tag.str())
                    .unit(this)
                    .body(body)
                    .unit(other_unit)
                    .body(other_body)
                    .vector(position)
                    .vector(normal)
                    .vector(normal * speed));
}

void Unit::call_body_activation_callback(script::idstring tag, Body* body, bool active)
{
    if (!enabled_ || activation_callbacks_.empty())
        return;
    CallbackQueue* queue = unit_motion_queue(*this);
    if (queue == nullptr)
        return;
    ScriptCall call(script::ScriptValue{});
    // The arguments are the same for all the callbacks, so the call is built once and the loop
    // just changes its function. The active state goes in last.
    call.text(tag.str()).unit(this).body(body).arguments.emplace_back(active);
    for (const script::ScriptValue& callback : activation_callbacks_)
        if (callback.to_boolean()) {
            call.function = callback;
            queue->push(call);
        }
}

// --- Linking ----------------------------------------------------------------------

namespace {

// Brings the world transforms from the top of the object's tree down to the
// object up to date.
void unit_link_refresh(Object3D& object)
{
    // Parents first: an object's world transform is computed from its parent's, so working upwards
    // would build on old values.
    if (object.parent != nullptr)
        unit_link_refresh(*object.parent);
    // A version that differs from the one last seen means that the parent has moved since, even if
    // the object itself is not dirty. Without this test it would stay at its old world place.
    if (object.dirty || (object.parent != nullptr && object.parent->world_version != object.parent_version))
        object.update_world_transform();
}

// The unit and every unit linked below it hand their physics the animation.
void unit_link_release_animations(Unit& unit)
{
    if (UnitModel* model = unit.model_instance())
        model->release_animation();
    const std::vector<Unit*> children = unit.children();
    for (Unit* child : children)
        unit_link_release_animations(*child);
}

// Moves the animator's root to the position and rotation.
void unit_link_move_animator_root(UnitModel& model, const Vector3& p, const GQuat& q)
{
    animation::Animator* animator = model.animator();
    if (animator == nullptr)
        return;
    // The animator takes a difference for the position and a relative turn for the rotation. A
    // root at x = 5 sent to x = 8 is given 3.
    animator->set_root_position(p - animator->root_position());
    GQuat turn = animator->root_rotation();
    turn.invert();
    animator->set_root_rotation(turn * q);
}

// Only the turn about the z axis of the rotation.
GQuat unit_link_z_turn(GQuat q)
{
    // Keeping z and w and normalizing leaves the part of the rotation about the vertical axis. A
    // pure z turn passes unchanged; any tilt is dropped.
    q.x = 0.0f;
    q.y = 0.0f;
    q.normalize();
    return q;
}

} // namespace

void Unit::set_timer(Timer* new_timer)
{
    // The setting goes down through all the linked units, so a group runs on one timer.
    timer_ = new_timer;
    if (model_ != nullptr)
        model_->set_timer(new_timer);
    for (Unit* child : children_)
        child->set_timer(new_timer);
}

// The one place that makes a link between units. It leaves the old parent first, so the unit's
// placement is back in world space, and then joins the new one. A null parent, or the unit itself,
// just unlinks. False means the link would close a ring, and nothing has changed then.
bool Unit::set_parent(Unit* parent, Object3D* link_object)
{
    // Already linked in this way: returning here avoids the unlinking below, which would tear the
    // unit's objects off and place them anew.
    if (parent_ == parent && link_object_ == link_object && parent != nullptr)
        return true;
    // A unit cannot follow one of its own followers.
    for (Unit* up = parent; up != nullptr && up != this; up = up->parent_)
        if (up->parent_ == this)
            return false;
    // Must come before the new parent is entered, since it removes the unit from the list of the
    // parent it still has.
    unlink_from_parent();
    if (parent != nullptr && parent != this) {
        parent->children_.push_back(this);
        parent_ = parent;
    }
    if (model_ != nullptr)
        model_->update_active_state();
    // Replaces the game timer that unlinking has just set.
    if (parent_ != nullptr)
        set_timer(parent_->timer_);
    // The parent has changed, so the manager gets to place the unit anew in its order. A unit
    // being removed or destroyed is left out.
    if (manager_ != nullptr && !removed_ && !destroying_)
        manager_->reorder(*this);
    return true;
}

// Links the units alone: no object of the child is hung on the parent, so the child keeps a
// placement of its own in world space.
bool Unit::link(Unit* child)
{
    if (child == nullptr)
        return false;
    if (!child->set_parent(this, nullptr))
        return false;
    child->object_linked_ = false;
    return true;
}

// Hangs the child's objects below the named object, keeping them where they are in the world. From
// then on the child's position and rotation are relative to that object. A child with an active
// mover is refused, as the mover would compete with the object for its placement.
bool Unit::link_to_object(script::idstring object_name, Unit* child)
{
    Object3D* object = model_ != nullptr ? model_->find_object(object_name) : nullptr;
    // A unit cannot hang its objects below one of its own objects.
    if (child == nullptr || child == this || child->mover_ != nullptr || object == nullptr)
        return false;
    if (child->parent_ == this && child->link_object_ == object)
        return true;
    // Both placements are read before set_parent, which may unlink the child from an earlier
    // parent and overwrite them. One is where the child stands, the other where it is wanted.
    const Matrix4 world_placement = child->world_matrix();
    Matrix4 placement;
    placement.set_rotation_translation(child->rotation, child->position_);
    if (!child->set_parent(this, object))
        return false;
    unit_link_refresh(*object);
    // The rigid inverse of the object's world transform.
    const Matrix4& w = object->world;
    // The rotation is inverted by swapping rows and columns, which holds for axes of length 1 at
    // right angles.
    Matrix4 inverse;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inverse(r, c) = w(c, r);
    const Vector3 t = w.translation();
    // The offset turned into the object's axes and negated. For an unrotated object at (10, 0, 0)
    // this row is (-10, 0, 0), so a child standing at x = 12 ends up at 2.
    inverse.set_row(3, Vector3{-(t.x * w(0, 0) + t.y * w(0, 1) + t.z * w(0, 2)),
                               -(t.x * w(1, 0) + t.y * w(1, 1) + t.z * w(1, 2)),
                               -(t.x * w(2, 0) + t.y * w(2, 1) + t.z * w(2, 2))});
    // The applied and the wanted placement are converted separately, so a move asked for but not
    // yet carried out survives the linking.
    const Matrix4 applied = world_placement * inverse;
    child->applied_position_ = applied.translation();
    child->applied_rotation.set_from_matrix(applied);
    const Matrix4 wanted = placement * inverse;
    child->position_ = wanted.translation();
    child->rotation.set_from_matrix(wanted);
    if (child->model_ != nullptr)
        for (Object3D* top : child->model_->top_level_objects()) {
            // The local matrix below is made from the world matrix, so that has to be current
            // before the object changes its parent.
            unit_link_refresh(*top);
            const Matrix4 local = top->world * inverse;
            top->link(object);
            top->local = local;
            top->dirty = true;
        }
    unit_link_release_animations(*child);
    // Set at the end because set_parent unlinks first, and unlinking clears both the flag and the
    // object.
    child->object_linked_ = true;
    child->link_object_ = object;
    return true;
}

// Hangs the child so that its named object lies exactly on the named object of this unit, instead
// of staying where it was. The child jumps to fit.
bool Unit::link_coinciding(script::idstring object_name, Unit* child, script::idstring child_object_name,
                           bool keep)
{
    Object3D* object = model_ != nullptr ? model_->find_object(object_name) : nullptr;
    if (child == nullptr)
        return false;
    Object3D* target = child->model_ != nullptr ? child->model_->find_object(child_object_name) : nullptr;
    // A unit cannot hang its objects below one of its own objects.
    if (child == this || child->mover_ != nullptr || object == nullptr || target == nullptr)
        return false;
    Object3D* const earlier_link_object = child->link_object_;
    // Lets set_parent see a child already linked to this unit as linked to the new object, so it
    // returns early and the unlinking is skipped. With another parent it has no such effect. On
    // failure the old value is restored.
    if (keep)
        child->link_object_ = object;
    if (!child->set_parent(this, object)) {
        child->link_object_ = earlier_link_object;
        return false;
    }
    // The object that hangs below the link object: the child's top-level
    // object that holds the target (or the topmost object above it).
    const std::vector<Object3D*> tops = child->model_->top_level_objects();
    Object3D* hung = target;
    // Stops at a top-level object of the child, so the walk does not run on into the objects of a
    // unit the child is already hung on.
    while (hung->parent != nullptr && std::find(tops.begin(), tops.end(), hung) == tops.end())
        hung = hung->parent;
    unit_link_refresh(*target);
    if (hung->parent != nullptr) {
        // The world matrix is saved before unlinking and becomes the local one afterwards, so the
        // object stays in place without a parent.
        const Matrix4 world = hung->world;
        hung->unlink();
        hung->local = world;
        hung->update_world_transform();
    }
    // Where the hung object lies relative to the target.
    Matrix4 relative;
    if (hung != target) {
        // The offset that brings the target onto the link object. With the target 5 above the hung
        // object, the hung object ends up 5 below the link object and the target right on it.
        Matrix4 target_inverse = target->world;
        target_inverse.invert();
        relative = hung->world * target_inverse;
        // The last column is written out exactly, so that rounding from the general inverse does
        // not stay in the local matrix.
        relative(0, 3) = 0.0f;
        relative(1, 3) = 0.0f;
        relative(2, 3) = 0.0f;
        relative(3, 3) = 1.0f;
    }
    // The unit's own placement follows the root object, so it changes only when the root is what
    // hangs. The unit and its animator take the turn about z alone, while the object's local
    // matrix below takes the full offset.
    if (hung == child->model_->root_object()) {
        GQuat q;
        q.set_from_matrix(relative);
        q = unit_link_z_turn(q);
        child->position_ = child->applied_position_ = relative.translation();
        child->rotation = child->applied_rotation = q;
        unit_link_move_animator_root(*child->model_, relative.translation(), q);
    }
    hung->link(object);
    hung->local = relative;
    hung->dirty = true;
    unit_link_release_animations(*child);
    child->object_linked_ = true;
    child->link_object_ = object;
    return true;
}

void Unit::unlink()
{
    unlink_from_parent();
}

// Undoes either kind of link and leaves the unit, with its objects, where it stands in the world.
// Without a parent it does nothing, so a second call is harmless.
void Unit::unlink_from_parent()
{
    if (parent_ == nullptr)
        return;
    if (model_ != nullptr) {
        // Every top-level object keeps its world placement below no parent;
        // the root takes the unit's placement with it.
        Object3D* root = model_->root_object();
        for (Object3D* top : model_->top_level_objects()) {
            if (top == nullptr)
                continue;
            if (top == root) {
                unit_link_refresh(*root);
                // A copy, taken after the refresh: once the root is unlinked, the transform
                // through its former parents can no longer be computed.
                const Matrix4 world = root->world;
                Matrix4 axes = world;
                // The rotation is read from axes of length 1, as a scale from the parents would
                // distort it: (2, 0, 0) becomes (1, 0, 0). An axis of length zero is left as it is
                // to avoid dividing by it.
                for (int r = 0; r < 3; ++r) {
                    const Vector3 axis = axes.row(r);
                    const float length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
                    if (length > 0.0f)
                        axes.set_row(r, axis * (1.0f / length));
                }
                GQuat q;
                q.set_from_matrix(axes);
                // A unit with bodies is set upright when it comes off, keeping its turn about z.
                if (model_->body_count() != 0)
                    q = unit_link_z_turn(q);
                // Both pairs are set together, so the next update sees no difference and does not
                // take the unlinking for a move.
                applied_position_ = position_ = world.translation();
                applied_rotation = rotation = q;
                root->unlink();
                root->local.set_rotation_translation(q, world.translation());
                root->dirty = true;
                if (!destroying_)
                    unit_link_move_animator_root(*model_, world.translation(), q);
                root->update();
            } else if (top->parent != nullptr) {
                // The other top-level objects keep their full world matrix, scale included, unlike
                // the root, which is rebuilt from rotation and position.
                unit_link_refresh(*top);
                const Matrix4 world = top->world;
                top->unlink();
                top->local = world;
                top->dirty = true;
                top->update();
            }
        }
    }
    // The parent's list has to be cleaned while parent_ still points at it.
    auto& siblings = parent_->children_;
    const auto found = std::find(siblings.begin(), siblings.end(), this);
    if (found != siblings.end())
        siblings.erase(found);
    parent_ = nullptr;
    if (model_ != nullptr && !destroying_) {
        model_->update_active_state();
    }
    // Unlinked, the unit (and the units below it) run on the game timer.
    if (!destroying_)
        set_timer(&timers_->game());
    // Cleared after the objects have been taken off; from here on position_ and rotation count as
    // world values again.
    object_linked_ = false;
    link_object_ = nullptr;
}

// --- Spatial queries --------------------------------------------------------------

RayCastHit Unit::raycast(RayCast query)
{
    // The query is taken by value, so excluding the unit does not change the caller's copy. A
    // caster already chosen is kept.
    query.ignore_unit = this;
    if (query.caster == nullptr)
        query.caster = sphere_caster();
    return query.cast();
}

// Collects the bodies of the unit and all units linked below it, disabled ones too, nearest first.
// A body counts by its position, not by its shape, and one exactly on the sphere is included.
std::vector<Body*> Unit::find_bodies_in_sphere(const Vector3& centre, float radius) const
{
    const float r2 = radius * radius;
    std::vector<std::pair<Body*, float>> kept;
    // A queue in place of recursion: units are taken level by level, and the order does not matter
    // because of the sort below.
    std::deque<const Unit*> pending{this};
    while (!pending.empty()) {
        const Unit* unit = pending.front();
        pending.pop_front();
        if (unit->model_ != nullptr)
            for (Body* body : unit->model_->body_list()) {
                const float d2 = (body->position() - centre).length_squared();
                if (d2 <= r2)
                    kept.emplace_back(body, d2);
            }
        for (const Unit* child : unit->children_)
            pending.push_back(child);
    }
    // Sorting by squared distance gives the same order as by distance. Bodies equally far away
    // come in no particular order.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<Body*> out;
    out.reserve(kept.size());
    for (const auto& entry : kept)
        out.push_back(entry.first);
    return out;
}

} // namespace tvx
