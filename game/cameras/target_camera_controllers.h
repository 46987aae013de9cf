#pragma once
// The positioning controllers of target-camera chains.
//
// Each takes the chain's current point and moves it: to a distance from the
// tracked object, to a height above it, behind it, around it under stick
// control, onto a cylinder or a plane, along an axis of the tracked object,
// or in front of the first obstacle between the tracked object and the
// point (pop, smooth_pop, non_penetration, through the world's sphere
// casts). The target camera sets the three frame pointers before every call;
// they are valid during that call only. Frames are row-vector matrices:
// rows 0 to 2 the x, y and z axes, row 3 the origin.

#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cfloat>
#include <cstdint>
#include <memory>
#include <string>

namespace tvx {
class XMLNode;
}

namespace tvx::target_camera {

class Controller
{
  public:
    virtual ~Controller() = default;

    // A new copy with every field, run-time state included.
    virtual std::unique_ptr<Controller> clone() const = 0;
    // name (else the `type` text), track_target and ref_object; subclasses
    // read their own attributes after these.
    virtual void parse(const XMLNode& element);
    // The new point for the current point p and the step dt in seconds.
    virtual Vector3 update(const Vector3& p, float dt) = 0;
    virtual Vector3 update_up(const Vector3& up, float) { return up; }
    virtual void input(float, float, bool) {}
    // Whether the chain smooths this controller's result along a line
    // (true) or on an arc about the tracked origin (false).
    virtual bool smooth_linearly() const = 0;
    script::idstring name() const { return name_; }
    // Unknown names are ignored; values of the wrong kind raise the
    // script binding's conversion error.
    virtual void set_parameter(const std::string&, const script::ScriptValue&) {}
    // Nil for every name the controller does not report.
    virtual script::ScriptValue get_parameter(const std::string&) { return {}; }

    script::idstring name_;
    bool track_target = true;
    std::int32_t ref_object = -1;
    const Matrix4* tracked_frame = &Matrix4::identity();
    const Matrix4* own_frame = &Matrix4::identity();
    const Matrix4* other_frame = &Matrix4::identity();

  protected:
    Vector3 origin() const { return tracked_frame->row(3); }
    Vector3 axis(int i) const { return tracked_frame->row(i); }
};

template <class Derived> class ControllerOf : public Controller
{
  public:
    std::unique_ptr<Controller> clone() const override
    {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

// The controller of an element's `type`; null for a missing or unknown type.
std::unique_ptr<Controller> create_controller(const XMLNode& element);

class DistanceController : public ControllerOf<DistanceController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return true; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float distance = 1000.0f;
};

class HeightController : public ControllerOf<HeightController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return true; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float height = 1000.0f;
};

class BehindController : public ControllerOf<BehindController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return false; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float angle = 0.0f; // radians
};

class ShoulderController : public ControllerOf<ShoulderController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return false; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float angle = 0.0f; // radians
};

class StickRotationController : public ControllerOf<StickRotationController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    void input(float x, float, bool) override { stick = x; }
    bool smooth_linearly() const override { return false; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float speed = 180.0f;
    float stick = 0.0f;
    float angle = FLT_MAX; // radians; FLT_MAX: not set
    bool absolute = false;
    float min_angle = -10000.0f;
    float max_angle = 10000.0f;
    bool start_pending = false;
};

class StickTiltController : public ControllerOf<StickTiltController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    void input(float, float y, bool) override { stick = y; }
    bool smooth_linearly() const override { return false; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float speed = 180.0f;
    float stick = 0.0f;
    float angle = FLT_MAX;
    float min_tilt = -70.0f; // degrees
    float max_tilt = 70.0f;  // degrees
    bool absolute = false;
};

class CylinderController : public ControllerOf<CylinderController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return true; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float radius = 1000.0f;
    Vector3 dir{0.0f, 0.0f, 1.0f};
    bool local = false;
};

class PlaneController : public ControllerOf<PlaneController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return true; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    Vector3 normal{0.0f, 0.0f, 1.0f};
    Vector3 offset;
    Vector3 local_offset;
    bool local_normal = false;
};

class ObjectRotationController : public ControllerOf<ObjectRotationController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    Vector3 update_up(const Vector3& up, float dt) override;
    bool smooth_linearly() const override { return false; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    std::string forward = "y";
    std::string up = "z";
    float distance = 1000.0f;
};

class UpVectorController : public ControllerOf<UpVectorController>
{
  public:
    Vector3 update(const Vector3& p, float) override { return p; }
    Vector3 update_up(const Vector3& up, float dt) override;
    bool smooth_linearly() const override { return false; }
};

// One sphere cast of radius 15 against the "camera" ray type; the point is
// pulled in front of the first hit, but not closer than min_r.
class PopController : public ControllerOf<PopController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return true; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float reach() const { return indent + 4.0f; }
    float indent = 1.0f;
    float min_r = 100.0f;
};

// As pop, with the clear distance interpolated from twelve casts on a grid
// of directions around the point's direction, so that edges do not jump.
class SmoothPopController : public ControllerOf<SmoothPopController>
{
  public:
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return true; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    float reach() const { return indent + 4.0f; }
    float free_distance(float length, float pitch, float spin, const Vector3& from) const;
    float indent = 1.0f;
    std::int32_t spin_steps = 32;
    std::int32_t pitch_steps = 16;
    float min_r = 100.0f;
};

// One cast with its own radius, ray types and slots; reports the last
// correction (`penetration_offset`, `normal_offset`). `ray_type_mask` and
// `slots` read as the game's other ray-type and slot lists: a slot list
// without numbers keeps the slots it had.
class NonPenetrationController : public ControllerOf<NonPenetrationController>
{
  public:
    NonPenetrationController();
    void parse(const XMLNode& element) override;
    Vector3 update(const Vector3& p, float dt) override;
    bool smooth_linearly() const override { return true; }
    void set_parameter(const std::string& parameter, const script::ScriptValue& value) override;
    script::ScriptValue get_parameter(const std::string& parameter) override;
    float reach() const { return indent + 4.0f; }
    float indent = 1.0f;
    float sphere_cast_radius = 5.0f;
    bool planar_cast = true;
    std::uint32_t include_mask = 0;
    std::uint32_t exclude_mask = 0;
    std::uint64_t slot_mask = ~std::uint64_t{0};
    Vector3 penetration_offset;
    Vector3 normal_offset;
};

} // namespace tvx::target_camera
