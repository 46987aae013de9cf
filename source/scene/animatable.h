#pragma once
// Animatable objects: persistent objects whose state keyframe controllers
// drive over time. AnimatableState holds one controller slot per channel
// (at most 32 channels, so that the mask of animated channels is one u32),
// the play-position record the controllers are evaluated at, and the mask.
// The slots do not own their controllers.

#include "scene/controller.h"

#include <cstdint>
#include <vector>

namespace tvx {

struct AnimationTime;

namespace type_ids {
inline constexpr std::uint32_t animation_data = 0x5dc011b8;
} // namespace type_ids

class AnimatableState
{
  public:
    // The largest number of channels a state can hold.
    static constexpr std::uint32_t max_channels = 32;

    AnimatableState();
    // A copy takes the controllers (through set_controllers) and keeps its
    // own timer.
    AnimatableState(const AnimatableState& other);
    AnimatableState& operator=(const AnimatableState& other);

    // Evaluate the channel's controller into the value when it is of the
    // matching kind; otherwise the value is left as it was.
    void evaluate_position(std::uint32_t channel, Vector3& value) const;
    void evaluate_rotation(std::uint32_t channel, GQuat& value) const;
    void evaluate_float(std::uint32_t channel, float& value) const;

    // Puts a controller (or null) into a channel, growing the list. A
    // channel of 32 or more throws ErrorWithCStack.
    void set_controller(std::uint32_t channel, Controller* controller);
    // The list becomes a copy of the given one, cut after its last non-null
    // entry (at least one entry stays). More than 32 channels with a
    // controller past the 32nd throw ErrorWithCStack.
    void set_controllers(const std::vector<Controller*>& list);
    void rebuild_mask();
    bool animated(std::uint32_t channel) const { return channel < 32 && (mask >> channel & 1u) != 0; }
    Controller* controller(std::uint32_t channel) const
    {
        return channel < controllers.size() ? controllers[channel] : nullptr;
    }

    std::vector<Controller*> controllers;
    AnimationTime* timer = nullptr;
    std::uint32_t mask = 0;

  private:
    template <class Kind, class V> void evaluate(std::uint32_t channel, V& value) const;
};

class Object3D;

class Animatable : public WithTypeId<type_ids::animatable, PersistentObject>
{
  public:
    explicit Animatable(script::idstring name = {}) : WithTypeId(name) {}

    // Adds every controller.
    void collect_clone_dependencies(DependentSet& set) override;
    // Replaces every controller by its clone and rebuilds the mask.
    void patch_clone_references(const CloneMapping& mapping) override;
    // Name, channel count C (at most 32), then C records of {u32 controller
    // id, two ignored words}, channel C-1 first.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Evaluates the channels; nothing at this level.
    virtual void update() {}
    // Appends the nodes whose state this object's update reads.
    virtual void collect_references(std::vector<Object3D*>& out);
    virtual void collect_secondary_references(std::vector<Object3D*>&) {}

    AnimatableState state;
};

// The header record of an animation file: two opaque words and the list of
// animated objects (not owned).
class AnimationData : public WithTypeId<type_ids::animation_data, PersistentObject>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.header);
        visit(self.objects, "[AnimationData] object count");
    }

    std::uint32_t header[2] = {0, 0};
    std::vector<Animatable*> objects;
};

} // namespace tvx
