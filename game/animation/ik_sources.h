#pragma once
// Where an IK modifier's end object should go (positioners) and how it
// should be turned (rotators). Each comes in three kinds, chosen by the
// `type` attribute of the IK modifier's `position` and `rotation` elements:
// - "script": a point or rotation set by script (a rotator may instead align
//   one axis of the end object with a direction);
// - "lock": fixed to an object, with an offset along the object's axes or a
//   fixed extra rotation;
// - "animation": the current animated position or rotation of another object
//   of the same unit, or the alignment of one of its axes with it.
// Definitions are read once and owned by the IK modifier definition; each IK
// modifier instance runs its own instances of them.

#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {
class Object3D;
class XMLNode;
} // namespace tvx

namespace tvx::animation {

using script::idstring;

class AnimatableSet;
class AnimatedUnit;
class ObjectChain;
class StateMachineInstance;
struct BonePose;

class IKPositionerInstance;
class IKRotatorInstance;

// Reads an attribute "x y z degrees" into the rotation by that many degrees
// about the axis; false (q unchanged) when absent or not four numbers.
bool parse_axis_angle(const XMLNode& element, const char* key, GQuat& q);

class IKPositioner
{
  public:
    explicit IKPositioner(const AnimatableSet* set) : animatable_set(set) {}
    virtual ~IKPositioner() = default;
    // The positioner of the element's `type`; null for another type.
    static std::unique_ptr<IKPositioner> create(const AnimatableSet* set, const XMLNode& element);
    virtual void load(const XMLNode&) {}
    virtual std::unique_ptr<IKPositionerInstance> create_instance(StateMachineInstance& owner) = 0;

    const AnimatableSet* animatable_set;
};

class ScriptPositioner : public IKPositioner
{
  public:
    using IKPositioner::IKPositioner;
    std::unique_ptr<IKPositionerInstance> create_instance(StateMachineInstance& owner) override;
};

class LockPositioner : public IKPositioner
{
  public:
    using IKPositioner::IKPositioner;
    void load(const XMLNode& element) override;
    std::unique_ptr<IKPositionerInstance> create_instance(StateMachineInstance& owner) override;

    idstring relative;
    Vector3 offset;
};

class AnimationPositioner : public IKPositioner
{
  public:
    using IKPositioner::IKPositioner;
    void load(const XMLNode& element) override;
    std::unique_ptr<IKPositionerInstance> create_instance(StateMachineInstance& owner) override;

    idstring target;
};

class IKRotator
{
  public:
    explicit IKRotator(const AnimatableSet* set) : animatable_set(set) {}
    virtual ~IKRotator() = default;
    static std::unique_ptr<IKRotator> create(const AnimatableSet* set, const XMLNode& element);
    virtual void load(const XMLNode&) {}
    virtual std::unique_ptr<IKRotatorInstance> create_instance(StateMachineInstance& owner) = 0;

    const AnimatableSet* animatable_set;
};

class ScriptRotator : public IKRotator
{
  public:
    using IKRotator::IKRotator;
    std::unique_ptr<IKRotatorInstance> create_instance(StateMachineInstance& owner) override;
};

class LockRotator : public IKRotator
{
  public:
    using IKRotator::IKRotator;
    void load(const XMLNode& element) override;
    std::unique_ptr<IKRotatorInstance> create_instance(StateMachineInstance& owner) override;

    idstring relative;
    GQuat rotation{0.0f, 0.0f, 0.0f, 1.0f};
};

class AnimationRotator : public IKRotator
{
  public:
    using IKRotator::IKRotator;
    void load(const XMLNode& element) override;
    std::unique_ptr<IKRotatorInstance> create_instance(StateMachineInstance& owner) override;

    idstring target;
    std::int32_t axis = -1;
};

class IKPositionerInstance
{
  public:
    virtual ~IKPositionerInstance() = default;
    virtual void update(const std::vector<BonePose>&) {}
    // The target position; false when there is none.
    virtual bool get_position(Vector3& out, const std::vector<BonePose>& pose, const Vector3& current) = 0;
    virtual void set_position(const Vector3&) {}
    virtual void set_object(Object3D*) {}
};

class IKRotatorInstance
{
  public:
    virtual ~IKRotatorInstance() = default;
    virtual void update(const std::vector<BonePose>&) {}
    // Receives the end object's current world rotation and turns it into the
    // target rotation; false when there is none.
    virtual bool get_rotation(const std::vector<BonePose>& pose, GQuat& rotation) = 0;
    virtual void set_rotation(const GQuat&) {}
    virtual void set_axis(std::int32_t, const Vector3&) {}
    virtual void set_object(Object3D*) {}
};

// Turns q so that its axis row `axis` points along `aim`; the turn is by the
// arcsine of |a x aim|, so directions more than 90 degrees apart are not
// aligned in one call, and opposite ones not at all.
void align_rotation_axis(GQuat& q, std::int32_t axis, const Vector3& aim);

class ScriptPositionerInstance : public IKPositionerInstance
{
  public:
    bool get_position(Vector3& out, const std::vector<BonePose>&, const Vector3&) override;
    void set_position(const Vector3& p) override;

    Vector3 position;
};

class ScriptRotatorInstance : public IKRotatorInstance
{
  public:
    bool get_rotation(const std::vector<BonePose>& pose, GQuat& rotation) override;
    void set_rotation(const GQuat& q) override;
    void set_axis(std::int32_t index, const Vector3& direction) override;

    GQuat rotation{0.0f, 0.0f, 0.0f, 1.0f};
    Vector3 direction;
    std::int32_t axis = -1;
};

// The common part of the lock kinds: the object (weakly referenced) and,
// when it is an animated bone of the unit, a chain up to it.
class LockedObject
{
  public:
    LockedObject(AnimatedUnit* unit, const AnimatableSet* set) : unit_(unit), set_(set) {}
    ~LockedObject();
    void set(Object3D* object);
    // The object's world matrix through the pose; false when it is gone.
    bool world(const std::vector<BonePose>& pose, Matrix4& out);

    AnimatedUnit* unit_;
    const AnimatableSet* set_;
    std::unique_ptr<ObjectChain> chain;
    Object3D* object = nullptr;
    script::ScriptValue reference;
};

class LockPositionerInstance : public IKPositionerInstance
{
  public:
    LockPositionerInstance(LockPositioner& definition, AnimatedUnit* unit);
    bool get_position(Vector3& out, const std::vector<BonePose>& pose, const Vector3&) override;
    void set_position(const Vector3& p) override { offset = p; }
    void set_object(Object3D* object) override { locked.set(object); }

    LockPositioner* definition;
    LockedObject locked;
    Vector3 offset;
};

class LockRotatorInstance : public IKRotatorInstance
{
  public:
    LockRotatorInstance(LockRotator& definition, AnimatedUnit* unit);
    bool get_rotation(const std::vector<BonePose>& pose, GQuat& rotation) override;
    void set_rotation(const GQuat& q) override { rotation = q; }
    void set_object(Object3D* object) override { locked.set(object); }

    LockRotator* definition;
    LockedObject locked;
    GQuat rotation;
};

class AnimationPositionerInstance : public IKPositionerInstance
{
  public:
    AnimationPositionerInstance(AnimationPositioner& definition, StateMachineInstance& owner);
    ~AnimationPositionerInstance() override;
    void update(const std::vector<BonePose>& pose) override;
    bool get_position(Vector3& out, const std::vector<BonePose>&, const Vector3&) override;

    std::unique_ptr<ObjectChain> chain;
    Vector3 position;
};

class AnimationRotatorInstance : public IKRotatorInstance
{
  public:
    AnimationRotatorInstance(AnimationRotator& definition, StateMachineInstance& owner);
    ~AnimationRotatorInstance() override;
    void update(const std::vector<BonePose>& pose) override;
    bool get_rotation(const std::vector<BonePose>& pose, GQuat& rotation) override;

    AnimationRotator* definition;
    std::unique_ptr<ObjectChain> chain;
    GQuat rotation{0.0f, 0.0f, 0.0f, 1.0f};
};

} // namespace tvx::animation
