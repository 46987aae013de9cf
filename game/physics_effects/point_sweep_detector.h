// Point sweep detectors: fast contacts of chosen points of a body. Once a
// frame each point is swept from where it was on the body at the previous
// update to where it is now by a ray through the physics world; the first
// point (in definition order) whose path hits a body while moving faster
// than the threshold gives the frame's one contact.
//
// Contract:
// - The first update only records the body's pose; so does any update
//   whose game time has not advanced (a pause), which keeps the old pose,
//   so the next sweep spans the whole movement.
// - A point that moved 0.1 units or less on every axis is not swept; the
//   detector's own body is never hit.
// - A definition without points is refused when it is read.
#pragma once

#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "world/units/unit_model.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvx {

class Body;
class SphereCaster;
class XMLNode;

struct PointSweepDefinition
{
    std::string name;
    std::vector<Vector3> points;
    float velocity_threshold = 0.0f;

    // Reads "name", "velocity_threshold" and "point" (or, without it, the
    // "point" of each "pd_point" child). False, with the reason, when the
    // element gives no point.
    bool load(const XMLNode& element, std::string& error);
};

class PointSweepDetector
{
  public:
    // The clock answers the game time in seconds; the caster, the ray-cast
    // service of the body's world at the time of a sweep (without one, or
    // when it answers null, nothing is hit).
    PointSweepDetector(const PointSweepDefinition& definition, Body& body, std::function<double()> clock,
                       std::function<SphereCaster*()> caster);

    void update();
    const std::vector<CollisionListenerContact>& collisions() const { return collisions_; }
    const std::string& name() const { return name_; }
    Body& body() const { return body_; }
    // The settings switch "show_point_detector" as the last sweep read it
    // (it draws nothing).
    bool debug_view() const { return debug_view_; }

  private:
    std::string name_;
    std::vector<Vector3> points_;
    float threshold_;
    Body& body_;
    std::function<double()> clock_;
    std::function<SphereCaster*()> caster_;
    std::uint32_t body_rays_;
    Matrix4 previous_transform_;
    double previous_time_ = 0.0;
    bool initialized_ = false;
    bool debug_view_ = false;
    std::vector<CollisionListenerContact> collisions_;
};

} // namespace tvx
