/*
 * Advances the playing animations and averages their bone values into one pose, then feeds the
 * blended alignment bone back as the starting place of the next step. MixerLayer::update has to
 * run before blend_bone, because it moves time and sets the totals that the blend divides by. The
 * root's place is held in the instances' root bases, in pose_ and in root_transform_, and
 * translate_root and rotate_root change them together. Instances belong to their layer and fire
 * trigger keys as they start, advance, wrap and end; modifiers are plain pointers that the mixer
 * does not delete.
 */
#include "animation/animation_mixer.h"

#include "animation/animation.h"
#include "animation/animation_definitions.h"
#include "animation/modifier.h"

#include <algorithm>

namespace tvx::animation {

namespace {

Matrix4 mixer_rigid(const GQuat& q, const Vector3& p)
{
    Matrix4 m;
    m.set_rotation_translation(q, p);
    return m;
}

void mixer_reset_fourth_column(Matrix4& m)
{
    m(0, 3) = 0.0f;
    m(1, 3) = 0.0f;
    m(2, 3) = 0.0f;
    m(3, 3) = 1.0f;
}

GQuat mixer_rotation_of(const Matrix4& m)
{
    GQuat q;
    q.set_from_rotation_matrix(m);
    return q;
}

// Running weighted means of positions and (by slerp) of rotations.
struct MixerPositionSum
{
    Vector3 value;
    float weight = 0.0f;
    void add(const Vector3& v, float w)
    {
        if (weight == 0.0f) {
            value = v;
            weight = w;
            return;
        }
        const float sum = weight + w;
        // Values 0, 4 and 8 with weights 1, 1 and 2 give 2 after the second add and 2 * 0.5 + 8 *
        // 0.5 = 5 after the third, the same as (0 + 4 + 16) / 4.
        value = value * (weight / sum) + v * (w / sum);
        weight = sum;
    }
};

struct MixerRotationSum
{
    GQuat value;
    float weight = 0.0f;
    void add(const GQuat& q, float w)
    {
        if (weight == 0.0f) {
            value = q;
            weight = w;
            return;
        }
        const float sum = weight + w;
        GQuat blended;
        // A third rotation of equal weight turns the mean by 1/3 towards q. Unlike the position
        // mean, the result can depend on the order of the adds.
        blended.slerp(value, q, w / sum);
        value = blended;
        weight = sum;
    }
};

} // namespace

// AnimationInstance

AnimationInstance::AnimationInstance(std::int32_t instance_id, AnimationBase* played, float fade_time,
                                     float target_weight, float scale, Trigger* trigger_listener)
    : animation(played), animatable_set(played->animatable_set()), listener(trigger_listener),
      position_scale(scale), id(instance_id)
{
    fade.mode = BlendedValue::smoothstep;
    fade.duration = fade_time;
    fade.target = target_weight;
    if (fade_time == 0.0f) {
        fade.value = target_weight;
        fade.start = target_weight;
    }
    if (fires_keys())
        animation->key_list().fire_enter(listener, strongest);
}

AnimationInstance::~AnimationInstance()
{
    // The keys are reached through the animation, so they have to fire before an owned one is
    // deleted.
    if (fires_keys())
        animation->key_list().fire_exit(listener, strongest);
    if (owns_animation)
        delete animation;
}

bool AnimationInstance::fires_keys() const
{
    return listener != nullptr && animation->has_keys();
}

void AnimationInstance::advance(float dt)
{
    fade.update(dt);
    time += dt * speed;
    const float length = animation->length();
    if (fires_keys() && length > 0.0f) {
        // Key times are passed as fractions of the length: with length 2, going from time 0.5 to 1
        // covers 0.25 to 0.5. Time is not clamped, so the fraction runs past 1 until wrap is
        // called.
        const float t = time / length;
        animation->key_list().process_times(previous_time, t, length, listener, strongest);
        previous_time = t;
    }
}

void AnimationInstance::wrap()
{
    root_base = animation->root_motion_delta() * root_base;
    mixer_reset_fourth_column(root_base);
    root_base_rotation = mixer_rotation_of(root_base);
    // Subtracting keeps the overshoot: time 2.3 with length 2 goes on at 0.3. With previous_time
    // at 0, the next advance also covers the keys at the start of the new pass.
    time -= animation->length();
    previous_time = 0.0f;
    if (fires_keys())
        animation->key_list().fire_loop(listener, strongest);
}

void AnimationInstance::set_strongest(bool is_strongest)
{
    strongest = is_strongest;
    if (!fires_keys())
        return;
    if (is_strongest)
        animation->key_list().fire_enter_strongest(listener, strongest);
    else
        animation->key_list().fire_exit_strongest(listener, strongest);
}

void AnimationInstance::align_root(const Matrix4& target)
{
    if (animatable_set == nullptr || animatable_set->alignment_index < 0)
        return;
    const std::int32_t a = animatable_set->alignment_index;
    // The base is cleared first so that the reads below return the alignment bone without its
    // earlier placement.
    root_base = Matrix4();
    root_base_rotation = GQuat();
    Vector3 p;
    GQuat q;
    position(a, 0, p);
    rotation(a, 1, q);
    Matrix4 m = mixer_rigid(q, p);
    m.invert();
    // Solves bone * root_base = target. A bone at (0, 0, 3) and a target at (10, 0, 5), both
    // unrotated, give a base of (10, 0, 2); when the animation moves the bone on to 4, it lands at
    // (10, 0, 6).
    root_base = m * target;
    mixer_reset_fourth_column(root_base);
    root_base_rotation = mixer_rotation_of(root_base);
}

void AnimationInstance::rebase_root(const Matrix4& r, const GQuat& q)
{
    root_base = root_base * r;
    mixer_reset_fourth_column(root_base);
    root_base_rotation = root_base_rotation * q;
}

void AnimationInstance::position(std::int32_t entry, std::int32_t channel, Vector3& out)
{
    animation->evaluate_position(entry, channel, time, out);
    out = out * position_scale;
    if (animatable_set != nullptr && animatable_set->is_root(entry))
        out = root_base.transform_point(out);
}

void AnimationInstance::rotation(std::int32_t entry, std::int32_t channel, GQuat& out)
{
    animation->evaluate(entry, channel, time, out);
    if (animatable_set != nullptr && animatable_set->is_root(entry))
        out = root_base_rotation * out;
}

// MixerLayer

void MixerLayer::update(float dt)
{
    total = 0.0f;
    for (std::size_t i = 0; i < instances.size();) {
        AnimationInstance& instance = *instances[i];
        instance.advance(dt);
        // The target is tested too, because an instance just starting to fade in also has value 0.
        // Erasing runs the destructor, which fires the exit keys; i stays, as the next instance
        // moves into this slot.
        if (instance.fade.target == 0.0f && instance.fade.value == 0.0f) {
            instances.erase(instances.begin() + std::ptrdiff_t(i));
            continue;
        }
        total += instance.weight * instance.fade.value;
        ++i;
    }
    weight.update(dt);
}

// AnimationMixer

AnimationMixer::AnimationMixer(const AnimatableSet& set) : set_(&set), pose_(set.entries.size()) {}

// Left to member destruction, the layers would go after pose_ and modifiers_, which are declared
// later, and the exit keys would fire on a half-destroyed mixer.
AnimationMixer::~AnimationMixer()
{
    for (auto& [index, layer] : layers_)
        layer.instances.clear();
}

MixerLayer* AnimationMixer::layer_at(std::int32_t index)
{
    // Only layers in use are stored: one never used holds no instance and a
    // weight of 0, and blending passes over it, so any index a script gives
    // costs one layer.
    if (index < 0)
        return nullptr;
    return &layers_[index];
}

bool AnimationMixer::has_instances() const
{
    for (const auto& [index, layer] : layers_)
        if (!layer.instances.empty())
            return true;
    return false;
}

std::int32_t AnimationMixer::play(std::int32_t layer_index, AnimationBase* animation, float fade_time,
                                  float weight)
{
    if (animation == nullptr || animation->animatable_set() != set_ || layer_index < 0)
        return 0;
    ++last_id_;
    auto instance = std::make_unique<AnimationInstance>(last_id_, animation, fade_time, weight,
                                                        position_scale, trigger_listener);
    // The root is brought up to the instances' present time before the new one joins, so the new
    // animation starts where the body is now. With nothing playing, the stored root transform is
    // used as it is.
    evaluate_root();
    if (set_->alignment_index >= 0)
        instance->align_root(root_transform_);
    MixerLayer* layer = layer_at(layer_index);
    layer->instances.push_back(std::move(instance));
    // Only the missing part of the weight takes time: from 0.25 with a fade of 2 seconds the layer
    // needs 1.5 seconds, and a full layer needs none.
    layer->weight.fade_to(1.0f, (1.0f - layer->weight.value) * fade_time);
    return last_id_;
}

void AnimationMixer::fade_out_layer(std::int32_t layer_index, float time)
{
    MixerLayer* layer = layer_at(layer_index);
    if (layer == nullptr)
        return;
    // Fading all instances by one factor leaves their sum / total in blend_bone unchanged, so the
    // layer loses influence through its own weight; the instance fades are what let the layer
    // update remove them.
    for (auto& instance : layer->instances)
        instance->fade.fade_out(time);
    layer->weight.fade_out(time);
}

void AnimationMixer::fade_instance(std::int32_t id, float target, float time)
{
    AnimationInstance* instance = find_instance(id);
    if (instance == nullptr)
        return;
    BlendedValue& fade = instance->fade;
    fade.start = fade.value;
    fade.target = target;
    fade.elapsed = 0.0f;
    fade.duration = time;
    if (time == 0.0f) {
        fade.value = target;
        fade.start = target;
    }
}

void AnimationMixer::wrap_instance(std::int32_t id)
{
    if (AnimationInstance* instance = find_instance(id))
        instance->wrap();
}

// From here on the instance deletes the animation when it ends. The caller must give it up, no
// second instance may be marked for it, and others playing it must end earlier.
AnimationInstance* AnimationMixer::mark_owned(std::int32_t id)
{
    AnimationInstance* instance = find_instance(id);
    if (instance != nullptr)
        instance->owns_animation = true;
    return instance;
}

AnimationInstance* AnimationMixer::find_instance(std::int32_t id) const
{
    for (const auto& [index, layer] : layers_)
        for (const auto& instance : layer.instances)
            if (instance->id == id)
                return instance.get();
    return nullptr;
}

void AnimationMixer::blend_bone(std::int32_t entry, Vector3& position, GQuat& rotation, bool& valid)
{
    // The part of the bone not yet claimed. A top layer with a share of 0.5 takes 0.5, a full
    // layer below it takes 1 * 0.5, and the loop stops because nothing is left.
    float remaining = 1.0f;
    MixerPositionSum positions;
    MixerRotationSum rotations;
    Vector3 layer_position = position;
    GQuat layer_rotation = rotation;
    for (auto l = layers_.rbegin(); l != layers_.rend() && remaining > min_weight; ++l) {
        MixerLayer& layer = l->second;
        if (layer.total == 0.0f || layer.weight.value == 0.0f)
            continue;
        float sum = 0.0f;
        for (const auto& instance : layer.instances)
            sum += instance->animation->blend_weight(entry) * instance->weight * instance->fade.value;
        // total leaves out the per-bone blend weight. With two fully faded-in instances of weight
        // 1, one of them with blend weight 0 for this bone, sum is 1 and total 2, so half of the
        // bone is left to lower layers.
        const float share = sum / layer.total * layer.weight.value;
        const float w = share * remaining;
        if (w <= min_weight)
            continue;
        MixerPositionSum layer_positions;
        MixerRotationSum layer_rotations;
        for (const auto& instance : layer.instances) {
            const float wi =
                instance->animation->blend_weight(entry) * instance->weight * instance->fade.value;
            if (wi <= min_weight)
                continue;
            Vector3 p = layer_position;
            GQuat q = layer_rotation;
            instance->position(entry, 0, p);
            instance->rotation(entry, 1, q);
            layer_positions.add(p, wi);
            layer_rotations.add(q, wi);
        }
        if (layer_positions.weight != 0.0f) {
            layer_position = layer_positions.value;
            layer_rotation = layer_rotations.value;
        }
        positions.add(layer_position, w);
        rotations.add(layer_rotation, w);
        remaining -= w;
    }
    // The sums are means over the weight claimed, not over 1: a single layer at weight 0.5 gives
    // its full pose, not a mix with the old value. valid is only set to true here, so the caller
    // has to clear it first.
    if (positions.weight != 0.0f) {
        position = positions.value;
        valid = true;
    }
    if (rotations.weight != 0.0f) {
        rotation = rotations.value;
        valid = true;
    }
}

void AnimationMixer::update(float dt)
{
    const float t = dt + pending_time;
    pending_time = 0.0f;
    for (auto& [index, layer] : layers_)
        layer.update(t);
    for (std::size_t i = 0; i < pose_.size(); ++i) {
        BonePose& bone = pose_[i];
        bone.valid = 0;
        if (!bone.bound)
            continue;
        bool valid = false;
        blend_bone(static_cast<std::int32_t>(i), bone.position, bone.rotation, valid);
        bone.valid = valid ? 1 : 0;
    }
    const std::int32_t a = set_->alignment_index;
    // Without a fresh alignment bone the bases must stay: the instances have already advanced, and
    // aligning them to the old root would cancel that movement.
    if (a >= 0 && std::size_t(a) < pose_.size() && pose_[std::size_t(a)].valid) {
        root_transform_ = mixer_rigid(pose_[std::size_t(a)].rotation, pose_[std::size_t(a)].position);
        realign_instances();
    }
    // Until something plays this stays false, and each bone_position or bone_rotation call runs
    // another update, which also spends pending_time.
    if (has_instances())
        evaluated_ = true;
}

Vector3 AnimationMixer::bone_position(std::int32_t entry)
{
    if (!evaluated_)
        update(0.0f);
    return entry >= 0 && std::size_t(entry) < pose_.size() ? pose_[std::size_t(entry)].position : Vector3();
}

GQuat AnimationMixer::bone_rotation(std::int32_t entry)
{
    if (!evaluated_)
        update(0.0f);
    return entry >= 0 && std::size_t(entry) < pose_.size() ? pose_[std::size_t(entry)].rotation : GQuat();
}

// Blends the alignment bone at the instances' present time without advancing them. The old root
// goes in as the start value, so it stays when no layer contributes; pose_ and the root bases are
// not touched.
void AnimationMixer::evaluate_root()
{
    const std::int32_t a = set_->alignment_index;
    if (a < 0 || !has_instances())
        return;
    Vector3 position = root_transform_.translation();
    GQuat rotation = mixer_rotation_of(root_transform_);
    bool valid = false;
    blend_bone(a, position, rotation, valid);
    root_transform_ = mixer_rigid(rotation, position);
}

void AnimationMixer::realign_instances()
{
    if (set_->alignment_index < 0)
        return;
    for (auto& [index, layer] : layers_)
        for (auto& instance : layer.instances)
            instance->align_root(root_transform_);
}

// Without moving the bases, the next update would blend the bone back to its old place; without
// moving pose_, reads before that update would return the old position.
void AnimationMixer::translate_root(const Vector3& offset)
{
    for (auto& [index, layer] : layers_)
        for (auto& instance : layer.instances)
            instance->root_base.set_translation(instance->root_base.translation() + offset);
    for (std::size_t i = 0; i < pose_.size(); ++i)
        if (set_->entries[i].root)
            pose_[i].position += offset;
    root_transform_.set_translation(root_transform_.translation() + offset);
}

void AnimationMixer::rotate_root(const GQuat& q)
{
    Matrix4 r;
    q.to_matrix(r);
    const std::int32_t a = set_->alignment_index;
    if (a >= 0 && std::size_t(a) < pose_.size()) {
        if (!evaluated_)
            update(0.0f);
        const Vector3 p = pose_[std::size_t(a)].position;
        // This translation makes the alignment bone the pivot. With p at (2, 0, 0) and a half turn
        // that takes it to (-2, 0, 0), the translation is (4, 0, 0), which brings p back to (2, 0,
        // 0).
        r.set_translation(p - r.transform_direction(p));
    }
    for (auto& [index, layer] : layers_)
        for (auto& instance : layer.instances)
            instance->rebase_root(r, q);
    for (std::size_t i = 0; i < pose_.size(); ++i)
        if (set_->entries[i].root)
            pose_[i].rotation = pose_[i].rotation * q;
    const Vector3 translation = root_transform_.translation();
    root_transform_ = mixer_rigid(mixer_rotation_of(root_transform_) * q, translation);
}

void AnimationMixer::set_bound(std::int32_t entry, bool bound)
{
    if (entry >= 0 && std::size_t(entry) < pose_.size())
        pose_[std::size_t(entry)].bound = bound ? 1 : 0;
}

void AnimationMixer::add_modifier(ModifierInstance* instance)
{
    if (instance == nullptr)
        return;
    instance->blend_in();
    // The list holds one instance per definition. Adding a listed instance again only restarts its
    // blend in; another instance of the same definition is not listed.
    for (ModifierInstance* present : modifiers_)
        if (present->definition() == instance->definition())
            return;
    modifiers_.push_back(instance);
}

void AnimationMixer::remove_modifier(ModifierInstance* instance)
{
    std::erase(modifiers_, instance);
}

void AnimationMixer::notify_modifiers(const void* definition)
{
    for (ModifierInstance* instance : modifiers_)
        if (instance->definition() == definition)
            instance->blend_out();
}

void AnimationMixer::update_modifiers(float dt)
{
    const float t = dt + pending_modifier_time;
    pending_modifier_time = 0.0f;
    // Finished modifiers go before the weights move, so one that ends its fade in this call is
    // still applied and leaves in the next.
    std::erase_if(modifiers_, [](ModifierInstance* instance) { return instance->is_blended_out(); });
    // All prepare calls come before the first apply, so none of them sees a pose that another
    // modifier's apply has changed. The apply calls then build on each other in list order.
    for (ModifierInstance* instance : modifiers_)
        instance->prepare(pose_);
    for (ModifierInstance* instance : modifiers_) {
        instance->update_weight(t);
        instance->apply(pose_);
    }
}

void AnimationMixer::reset()
{
    // Modifiers are only taken off the list, while clearing the layers destroys the instances and
    // fires their exit keys. A layer's old total does no harm, as an empty layer sums to 0 and is
    // skipped.
    modifiers_.clear();
    for (auto& [index, layer] : layers_)
        layer.instances.clear();
}

} // namespace tvx::animation
