/*
 * Ties channels to keyframe controllers and turns the timer's play position into values, keeping
 * that mapping intact through copies, clones and archives. Each evaluation passes through one
 * template that checks the slot, the controller's kind and the timer before it writes anything.
 * The slot list and the mask hold overlapping facts, so code that changes a slot must bring the
 * mask along. Loading sets the mask from the stored ids, while the slots themselves are handed to
 * the reference map to fill.
 */
#include "scene/animatable.h"

#include "scene/animation_time.h"
#include "scene/clone_manager.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "utility/archive.h"

#include <string>

namespace tvx {

AnimatableState::AnimatableState() : timer(default_animation_time()) {}

// Copying a state whose list is empty gives one null slot, because set_controllers pads the list.
AnimatableState::AnimatableState(const AnimatableState& other) : timer(default_animation_time())
{
    set_controllers(other.controllers);
}

AnimatableState& AnimatableState::operator=(const AnimatableState& other)
{
    // vector::assign must not be given iterators into the same vector, so self-assignment has to
    // stop here.
    if (this != &other)
        set_controllers(other.controllers);
    return *this;
}

template <class Kind, class V> void AnimatableState::evaluate(std::uint32_t channel, V& value) const
{
    if (channel >= controllers.size())
        return;
    Controller* c = controllers[channel];
    // This kind test is what makes the static_cast below valid.
    if (!c || !c->is_a(Kind::kind_id))
        return;
    float time = timer ? timer->time() : 0.0f;
    static_cast<Kind*>(c)->value(time, value);
}

void AnimatableState::evaluate_position(std::uint32_t channel, Vector3& value) const
{
    evaluate<Vector3Controller>(channel, value);
}

void AnimatableState::evaluate_rotation(std::uint32_t channel, GQuat& value) const
{
    // Rotation controllers are TController<GQuat, ...>: test their kind id.
    evaluate<TController<GQuat, type_ids::rotation_controller>>(channel, value);
}

void AnimatableState::evaluate_float(std::uint32_t channel, float& value) const
{
    evaluate<FloatController>(channel, value);
}

void AnimatableState::set_controller(std::uint32_t channel, Controller* controller)
{
    if (channel >= max_channels)
        throw ErrorWithCStack("[AnimatableState::set_controller] channel " + std::to_string(channel) +
                              " is out of range (channels 0 to 31)");
    // The list only grows here: channel 5 on an empty list gives six slots and mask 32, and
    // clearing it later leaves six slots with mask 0.
    if (controllers.size() <= channel)
        controllers.resize(channel + 1, nullptr);
    controllers[channel] = controller;
    if (controller)
        mask |= 1u << channel;
    else
        mask &= ~(1u << channel);
}

void AnimatableState::set_controllers(const std::vector<Controller*>& list)
{
    // One past the last non-null entry: {A, null, B, null} gives 3, so the inner gap stays, the
    // tail goes and the mask becomes 5.
    std::size_t used = 0;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i])
            used = i + 1;
    // Thrown before the list is touched, so a rejected list leaves the state as it was.
    if (used > max_channels)
        throw ErrorWithCStack("[AnimatableState::set_controllers] a controller in channel " +
                              std::to_string(used - 1) + " is out of range (channels 0 to 31)");
    controllers.assign(list.begin(), list.begin() + std::ptrdiff_t(used));
    if (controllers.empty())
        controllers.push_back(nullptr);
    rebuild_mask();
}

void AnimatableState::rebuild_mask()
{
    mask = 0;
    for (std::size_t i = 0; i < controllers.size() && i < max_channels; ++i)
        if (controllers[i])
            mask |= 1u << i;
}

// Animatable

void Animatable::collect_clone_dependencies(DependentSet& set)
{
    for (Controller* c : state.controllers)
        if (c)
            set.add(c);
}

void Animatable::patch_clone_references(const CloneMapping& mapping)
{
    for (Controller*& c : state.controllers)
        if (c)
            mapping.patch(c);
    state.rebuild_mask();
}

void Animatable::load(Archive& archive, ReferenceMap& references)
{
    PersistentObject::load(archive, references);
    state.mask = 0;
    const std::uint32_t count = archive.read_u32();
    // The limit also keeps the mask shift below at 31 or less.
    if (count > AnimatableState::max_channels)
        throw ErrorWithCStack("[Animatable] " + std::to_string(count) +
                              " animation channels (at most 32) in object " + name.str() + " of stream " +
                              references.stream_name());
    // Each record takes 12 bytes: the id and two ignored words.
    check_payload_count(archive, count, 12, "[Animatable] channel count");
    // The list has its full size before its slots are passed to request, so the loop never moves
    // them.
    state.controllers.assign(count, nullptr);
    for (std::uint32_t n = count; n >= 1; --n) {
        const std::uint32_t id = archive.read_u32();
        references.request(id, state.controllers[n - 1]);
        archive.read_u32();
        archive.read_u32();
        if (id != 0)
            state.mask |= 1u << (n - 1);
    }
}

void Animatable::save(Archive& archive, ReferenceMap& references) const
{
    PersistentObject::save(archive, references);
    const std::uint32_t count = std::uint32_t(state.controllers.size());
    archive.write_u32(count);
    for (std::uint32_t n = count; n >= 1; --n) {
        archive.write_u32(references.lookup(state.controllers[n - 1]));
        archive.write_u32(0);
        archive.write_u32(0);
    }
}

void Animatable::collect_references(std::vector<Object3D*>& out)
{
    // A mask bit set from a stored id does not prove that the slot holds a pointer, so both are
    // tested.
    for (std::uint32_t i = 0; i < state.controllers.size() && i < AnimatableState::max_channels; ++i)
        if (state.animated(i) && state.controllers[i])
            state.controllers[i]->collect_references(out);
}

// AnimationData

void AnimationData::load(Archive& archive, ReferenceMap& references)
{
    read_name_and_fields(*this, archive, references);
}

void AnimationData::save(Archive& archive, ReferenceMap& references) const
{
    write_name_and_fields(*this, archive, references);
}

} // namespace tvx
