#pragma once
// What a state plays: animation::AnimationBase and its file-backed form
// animation::Animation (one `anim` element of an animation set). An
// animation answers the value of one channel of one entry (bone index) of
// its animatable set at a time, its length, its per-entry blend weight, the
// motion of the alignment bone over one pass and its trigger keys.
//
// Evaluating an entry the file has no channel for, a channel the bone lacks
// or an entry outside the set writes nothing: the caller's value stays.

#include "animation/trigger_keys.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {
class AnimationFile;
struct AnimationChannelSet;
class XMLNode;
} // namespace tvx

namespace tvx::animation {

class AnimatableSet;
class AnimationSet;
class BlendSet;

class AnimationBase
{
  public:
    virtual ~AnimationBase() = default;
    virtual const AnimatableSet* animatable_set() const = 0;
    virtual idstring name() const = 0;
    // The rotation of a channel (channel 1) at time.
    virtual void evaluate(std::int32_t entry, std::int32_t channel, float time, GQuat& out);
    // A position channel, scaled by the set's and the animation's scale.
    virtual void evaluate_position(std::int32_t entry, std::int32_t channel, float time, Vector3& out);
    // A scalar channel, scaled likewise.
    virtual void evaluate_scalar(std::int32_t entry, std::int32_t channel, float time, float& out);
    // A vector channel, unscaled.
    virtual void evaluate(std::int32_t entry, std::int32_t channel, float time, Vector3& out);
    virtual float blend_weight(std::int32_t entry) const;
    // Seconds.
    virtual float length() const;
    virtual const Matrix4& root_motion_delta() const;
    virtual bool has_keys() const;
    virtual const KeyList& key_list() const;
};

class Animation : public AnimationBase
{
  public:
    explicit Animation(AnimationSet& owner);
    ~Animation() override;
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    // Reads an `anim` element and acquires its file.
    void load(const XMLNode& element);
    // Binds the channels (parsing the file if needed), finds the blend set
    // and measures the root motion; may throw the file's load error.
    void prepare();
    bool prepared() const { return prepared_; }

    const AnimatableSet* animatable_set() const override { return animatable_set_; }
    idstring name() const override { return name_; }
    void evaluate(std::int32_t entry, std::int32_t channel, float time, GQuat& out) override;
    void evaluate_position(std::int32_t entry, std::int32_t channel, float time, Vector3& out) override;
    void evaluate_scalar(std::int32_t entry, std::int32_t channel, float time, float& out) override;
    void evaluate(std::int32_t entry, std::int32_t channel, float time, Vector3& out) override;
    float blend_weight(std::int32_t entry) const override;
    float length() const override;
    const Matrix4& root_motion_delta() const override { return root_motion_delta_; }
    bool has_keys() const override { return keys_ != nullptr; }
    const KeyList& key_list() const override;

    AnimationFile* file() const { return file_; }
    float scale() const { return scale_; }
    std::int32_t priority() const { return priority_; }
    const BlendSet* blend_set() const { return blend_set_; }

  private:
    const AnimationChannelSet* channel_set(std::int32_t entry) const
    {
        return entry >= 0 && std::size_t(entry) < channels_.size() ? channels_[std::size_t(entry)] : nullptr;
    }
    void release_file();

    bool prepared_ = false;
    AnimationSet& owner_;
    const AnimatableSet* animatable_set_;
    idstring name_;
    float scale_ = 1.0f;
    std::vector<const AnimationChannelSet*> channels_;
    AnimationFile* file_ = nullptr;
    const BlendSet* blend_set_ = nullptr;
    std::unique_ptr<KeyList> keys_;
    Matrix4 root_motion_delta_;
    std::string file_name_;
    bool loop_ = false;
    std::int32_t blend_ = 0;
    idstring blend_set_name_;
    bool has_blend_set_name_ = false;
    bool high_quality_ = false;
    std::int32_t priority_ = 4;
};

} // namespace tvx::animation
