#pragma once
// Animators connect an animation set with the objects of one model.
// animation::Animator plays animations by name on layers and moves the
// animated root; animation::SceneModelAnimator binds each bone of the set's
// animatable set to the model object of the same name by putting blended
// controllers into the object's position and rotation channels, so that the
// ordinary scene-graph update shows the mixer's pose.
//
// A bone whose position channel is already taken (keyframed by the model
// itself) is left alone, and unbinding removes only blended controllers.

#include "animation/animation_mixer.h"
#include "scene/controller.h"
#include "scene/rotation_controller.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {
class Object3D;
}

namespace tvx::animation {

class AnimationSet;

namespace type_ids {
inline constexpr std::uint32_t blended_vector3_controller = 0x0623bea6;
inline constexpr std::uint32_t blended_rotation_controller = 0xb91080e4;
} // namespace type_ids

// What a blended controller reads: one entry and channel of a mixer's pose.
struct BlendedController
{
    AnimationMixer* mixer = nullptr;
    std::int32_t entry = 0;
    std::int32_t channel = 0;
};

// Neither blended controller is saved or read.
class BlendedVector3Controller : public BlendedController,
                                 public WithTypeId<type_ids::blended_vector3_controller, Vector3Controller>
{
  public:
    BlendedVector3Controller(AnimationMixer& m, std::int32_t e, std::int32_t c) : BlendedController{&m, e, c}
    {}
    // The blended position while the entry's pose record is valid; else out
    // stays.
    void value(float& time, Vector3& out) override;
    void print(std::ostream& out) override;
    std::uint32_t memory_size() override { return 12; }
};

class BlendedRotationController : public BlendedController,
                                  public WithTypeId<type_ids::blended_rotation_controller, RotationController>
{
  public:
    BlendedRotationController(AnimationMixer& m, std::int32_t e, std::int32_t c) : BlendedController{&m, e, c}
    {}
    void value(float& time, GQuat& out) override;
    void matrix(float& time, Matrix4& out) override;
    void print(std::ostream& out) override;
    std::uint32_t memory_size() override { return 12; }
};

// The objects of one model instance, as an animator finds them.
class AnimatedModel
{
  public:
    virtual ~AnimatedModel() = default;
    // The model's object of that name, or null.
    virtual Object3D* find_object(idstring name) = 0;
    // Whether the current level of detail includes the object of that name.
    virtual bool in_lod_range(idstring) { return true; }
};

class Animator
{
  public:
    explicit Animator(AnimationSet& set);
    virtual ~Animator();
    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;

    virtual void fade_out_layer(std::int32_t layer, float time);
    // Starts the animation of that name (prepared on first use) with weight
    // 1; its instance id, or 0 when the set has no animation of that name.
    virtual std::int32_t play(idstring name, std::int32_t layer, float fade_time);
    virtual void update(float dt);
    virtual void add_time(float dt);
    virtual void update_modifiers(float dt);
    virtual void add_modifier_time(float dt);

    // The root and its moves are in the frame the owner places the model in.
    virtual Vector3 root_position();
    virtual GQuat root_rotation();
    // Moves the root by the offset (the wanted minus the current position).
    virtual void set_root_position(const Vector3& offset) { mixer_->translate_root(offset); }
    // Turns the root by q (from the current to the wanted rotation).
    void set_root_rotation(const GQuat& q) { mixer_->rotate_root(q); }
    // Puts a root that was never moved at the position and rotation.
    virtual void place_root(const Vector3& position, const GQuat& rotation)
    {
        set_root_position(position);
        set_root_rotation(rotation);
    }

    AnimationSet& animation_set() const { return *set_; }
    AnimationMixer& mixer() const { return *mixer_; }

  protected:
    AnimationSet* set_;
    std::unique_ptr<AnimationMixer> mixer_;
};

class SceneModelAnimator : public Animator
{
  public:
    // Binds every entry. The set must have an animatable set.
    SceneModelAnimator(AnimationSet& set, AnimatedModel& model);
    // Unbinds every entry; then the mixer ends its instances.
    ~SceneModelAnimator() override;

    void update(float dt) override;
    void add_time(float dt) override;
    Vector3 root_position() override;
    GQuat root_rotation() override;
    void set_root_position(const Vector3& offset) override;
    void place_root(const Vector3& position, const GQuat& rotation) override;

    void bind(std::int32_t entry);
    void unbind(std::int32_t entry);
    void bind_all();
    void unbind_all();
    void bind_group(idstring name);
    void unbind_group(idstring name);
    void mark_lod_bound();

    bool bound() const { return bound_; }
    Object3D* root_object() const { return root_object_; }
    bool has_root_channels() const { return root_bound_; }

  private:
    struct EntryControllers
    {
        std::unique_ptr<BlendedVector3Controller> position;
        std::unique_ptr<BlendedRotationController> rotation;
    };

    // The transform from the alignment bone's parent to the model's top
    // object's parent; false when the bone is a top object itself.
    bool parent_frame(Matrix4& out) const;

    AnimatedModel& model_;
    const AnimatableSet& animatable_set_;
    Object3D* root_object_ = nullptr;
    // The topmost ancestor of the root object when it was bound (the
    // model's own top object), or null for a root object without parent.
    // The mixer poses the root object in its parent's frame: the placement
    // that ancestor already carries is taken out of the root position and
    // put back when the root is read.
    Object3D* frame_top_ = nullptr;
    bool root_bound_ = false;
    bool bound_ = false;
    bool posed_ = false;
    std::vector<EntryControllers> controllers_;
};

} // namespace tvx::animation
