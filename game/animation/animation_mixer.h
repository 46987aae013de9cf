#pragma once
// Pose blending. An animation::AnimationMixer plays any number of animations
// at once, grouped in layers, and blends them into one pose: a position and a
// rotation per entry of its animatable set. Within a layer animations are
// averaged by weight; the highest layer takes its share of a bone first and
// lower layers fill in what is left.
//
// Root motion: the alignment bone carries the movement of the whole body.
// Every playing animation::AnimationInstance has a root base transform that
// places its root bones in the world; after every blend the mixer's root
// transform becomes the blended alignment bone and each instance is
// re-aligned to it, so the next frame adds each animation's movement on top.
//
// Matrices are row-vector transforms (rows 0-2 rotation, row 3 translation);
// rigid(q, p) is the transform of rotation q and translation p.

#include "utility/math/blended_value.h"
#include "animation/trigger_keys.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx::animation {

class AnimatableSet;
class AnimationBase;
class AnimationMixer;
// A procedural pose change run after blending (modifier.h).
class ModifierInstance;

struct BonePose
{
    Vector3 position;
    GQuat rotation;
    // This frame's blend produced a value.
    std::uint8_t valid = 0;
    // The bone is blended at all.
    std::uint8_t bound = 1;
};

// One animation playing in a layer of a mixer: its time, speed, fade weight,
// trigger-key firing and root base transform.
class AnimationInstance
{
  public:
    // The fade starts at 0 and moves to target_weight over fade_time (at once
    // when fade_time is 0); the enter keys fire.
    AnimationInstance(std::int32_t id, AnimationBase* animation, float fade_time, float target_weight,
                      float position_scale, Trigger* listener);
    // The exit keys fire; an owned animation is deleted.
    ~AnimationInstance();
    AnimationInstance(const AnimationInstance&) = delete;
    AnimationInstance& operator=(const AnimationInstance&) = delete;

    // Advances the fade and the time, firing the time keys passed over.
    void advance(float dt);
    // Starts the next pass where the alignment bone ended the last one.
    void wrap();
    // Fires the enter_strongest or exit_strongest keys (on every call).
    void set_strongest(bool strongest);
    // Places the root base so that the alignment bone coincides with target.
    void align_root(const Matrix4& target);
    // root base = root base x r; root base rotation = root base rotation x q.
    void rebase_root(const Matrix4& r, const GQuat& q);
    // The entry's channel at the instance's time; root bones through the
    // root base. Writes nothing for an entry the animation cannot answer.
    void position(std::int32_t entry, std::int32_t channel, Vector3& out);
    void rotation(std::int32_t entry, std::int32_t channel, GQuat& out);

    BlendedValue fade;
    AnimationBase* animation;
    const AnimatableSet* animatable_set;
    Trigger* listener;
    float previous_time = 0.0f;
    bool strongest = true;
    float time = 0.0f;
    float speed = 1.0f;
    float weight = 1.0f;
    Matrix4 root_base;
    GQuat root_base_rotation;
    float position_scale;
    std::int32_t id;
    bool owns_animation = false;

  private:
    bool fires_keys() const;
};

struct MixerLayer
{
    MixerLayer() { weight.mode = BlendedValue::smoothstep; }
    // Advances every instance, ends those faded out (target and value 0) and
    // recomputes total; then advances the layer weight.
    void update(float dt);

    std::vector<std::unique_ptr<AnimationInstance>> instances;
    float total = 0.0f;
    BlendedValue weight;
};

class AnimationMixer
{
  public:
    // Weights at or below this are not evaluated.
    static constexpr float min_weight = 0.0001f;

    explicit AnimationMixer(const AnimatableSet& set);
    // Every playing instance ends (exit keys fire).
    ~AnimationMixer();
    AnimationMixer(const AnimationMixer&) = delete;
    AnimationMixer& operator=(const AnimationMixer&) = delete;

    // Starts an animation on a layer; the id, or 0 (nothing started) for a
    // null animation, one over another set, or a layer below 0.
    std::int32_t play(std::int32_t layer, AnimationBase* animation, float fade_time, float weight);
    void fade_out_layer(std::int32_t layer, float time);
    void fade_instance(std::int32_t id, float target, float time);
    void wrap_instance(std::int32_t id);
    AnimationInstance* mark_owned(std::int32_t id);
    AnimationInstance* find_instance(std::int32_t id) const;
    void add_time(float dt) { pending_time += dt; }
    void add_modifier_time(float dt) { pending_modifier_time += dt; }

    // Advances every layer by dt plus the pending time and blends the pose.
    void update(float dt);
    // The blended values of an entry (an update with time 0 runs first when
    // the mixer was never evaluated); the origin / identity outside the set.
    Vector3 bone_position(std::int32_t entry);
    GQuat bone_rotation(std::int32_t entry);
    // Blends one bone into the outputs (left as they are where no layer
    // contributes).
    void blend_bone(std::int32_t entry, Vector3& position, GQuat& rotation, bool& valid);
    void evaluate_root();
    void realign_instances();
    void translate_root(const Vector3& offset);
    void rotate_root(const GQuat& q);
    void set_bound(std::int32_t entry, bool bound);

    void add_modifier(ModifierInstance* instance);
    // Takes an instance off the list at once (its owner is destroying it).
    void remove_modifier(ModifierInstance* instance);
    void notify_modifiers(const void* definition);
    void update_modifiers(float dt);
    // The listed modifier instances, in the order they run.
    const std::vector<ModifierInstance*>& modifiers() const { return modifiers_; }
    // Ends every instance and empties the layers; layer weights stay.
    void reset();

    const AnimatableSet& animatable_set() const { return *set_; }
    const std::vector<BonePose>& pose() const { return pose_; }
    std::vector<BonePose>& pose() { return pose_; }
    // The layers in use by index, bottom first; a layer never used holds
    // nothing and weighs 0.
    const std::map<std::int32_t, MixerLayer>& layers() const { return layers_; }
    const Matrix4& root_transform() const { return root_transform_; }
    void set_root_transform(const Matrix4& m) { root_transform_ = m; }
    bool evaluated() const { return evaluated_; }

    float position_scale = 1.0f;
    Trigger* trigger_listener = nullptr;
    float pending_time = 0.0f;
    float pending_modifier_time = 0.0f;

  private:
    MixerLayer* layer_at(std::int32_t index);
    bool has_instances() const;

    const AnimatableSet* set_;
    std::map<std::int32_t, MixerLayer> layers_;
    Matrix4 root_transform_;
    std::int32_t last_id_ = 0;
    std::vector<BonePose> pose_;
    bool evaluated_ = false;
    std::vector<ModifierInstance*> modifiers_;
};

} // namespace tvx::animation
