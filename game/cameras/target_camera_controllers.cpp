/*
 * Proposes new points and up vectors for a target camera's chains, and makes the controllers that
 * do so from XML elements. Each update() takes the chain's current point and works from the frames
 * the camera has lent it. Several controllers use polar coordinates about origin(), replacing one
 * of distance, pitch and spin and keeping the rest. The stick controllers also carry an angle from
 * one update to the next, and the collision controllers shorten the distance after sphere casts
 * through the installed caster. Angles are given in degrees and turned into radians on reading or
 * at use.
 */
#include "cameras/target_camera_controllers.h"

#include "cameras/camera_sphere_cast.h"
#include "physics/body_template.h"
#include "physics/slot_mask.h"
#include "script/member_factory.h"
#include "script/script_vector3.h"
#include "utility/error_with_c_stack.h"
#include "utility/math/polar.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

NullCameraSphereCaster null_camera_caster;
CameraSphereCaster* installed_camera_caster = nullptr;

} // namespace

CameraSphereCaster& camera_sphere_caster()
{
    return installed_camera_caster != nullptr ? *installed_camera_caster : null_camera_caster;
}

// The pointer is kept, not owned: an installed caster must outlive its use, and passing null
// brings back the built-in one.
void set_camera_sphere_caster(CameraSphereCaster* caster)
{
    installed_camera_caster = caster;
}

} // namespace tvx

namespace tvx::target_camera {

namespace {

constexpr float tc_pi = 3.1415927f;
constexpr float tc_two_pi = 6.2831855f;
constexpr float tc_degrees = 0.017453292f;
constexpr float tc_cast_radius = 15.0f;

// A number attribute; a value that is not finite is refused.
bool tc_read_float(const XMLNode& element, const char* key, float& out)
{
    // Read into a copy, so out keeps its former value when the attribute is absent or refused.
    float value = out;
    if (!element.read_float_parameter(value, key))
        return false;
    if (!std::isfinite(value))
        throw ErrorWithCStack(std::string("controller attribute ") + key + " is not a finite number");
    out = value;
    return true;
}

bool tc_read_vector(const XMLNode& element, const char* key, Vector3& out)
{
    Vector3 value = out;
    if (!element.read_vector3_parameter(value, key))
        return false;
    if (!std::isfinite(value.x) || !std::isfinite(value.y) || !std::isfinite(value.z))
        throw ErrorWithCStack(std::string("controller attribute ") + key + " is not three finite numbers");
    out = value;
    return true;
}

// A bound of a range: beyond every number is no bound on that side, so an
// infinite value is taken as it is. A bound on the wrong side (a lower bound
// above every number, an upper one below) would put every point past
// infinity and is refused like any other number that is not finite.
bool tc_read_bound(const XMLNode& element, const char* key, float& out, bool lower)
{
    float value = out;
    if (!element.read_float_parameter(value, key))
        return false;
    if (value == (lower ? INFINITY : -INFINITY))
        throw ErrorWithCStack(std::string("controller attribute ") + key + " is not a finite number");
    out = value;
    return true;
}

// The point at distance r, elevation pitch and heading spin from the origin.
Vector3 tc_vector(float r, float pitch, float spin)
{
    return Polar{r, pitch, spin}.to_vector3();
}

// The heading of an axis seen from above; 0 for an axis without x and y.
float tc_heading(float y, float x)
{
    return (x == 0.0f && y == 0.0f) ? 0.0f : std::atan2(y, x);
}

CameraCastHit tc_cast(const Vector3& from, const Vector3& to, float radius, std::uint32_t include,
                      std::uint32_t exclude = 0, std::uint64_t slots = ~std::uint64_t{0})
{
    // A cast without length is no hit (the world's sweep is undefined there).
    if ((to - from).length_squared() < 1e-8f)
        return {};
    CameraSphereCast query;
    query.from = from;
    query.to = to;
    query.radius = radius;
    query.include_mask = include;
    query.exclude_mask = exclude;
    query.slot_mask = slots;
    return camera_sphere_caster().cast(query);
}

std::uint32_t tc_camera_ray_type()
{
    return camera_sphere_caster().ray_type_mask("camera");
}

// Both masks anew from a list of ray types, as the body-template database
// reads one, with the types the camera's caster knows; "all" names no type
// of its own.
void tc_ray_type_masks(const std::string& text, std::uint32_t& include, std::uint32_t& exclude)
{
    CameraSphereCaster& caster = camera_sphere_caster();
    BodyTemplateDatabase::ray_type_masks(
        text,
        [&caster](const std::string& word) {
            return word.empty() || word == "all" ? 0u : caster.ray_type_mask(word);
        },
        include, exclude);
}

Vector3 tc_axis_of(const Matrix4& frame, const std::string& name)
{
    if (name == "x")
        return frame.row(0);
    if (name == "-x")
        return -frame.row(0);
    if (name == "y")
        return frame.row(1);
    if (name == "-y")
        return -frame.row(1);
    if (name == "z")
        return frame.row(2);
    if (name == "-z")
        return -frame.row(2);
    return {};
}

} // namespace

void Controller::parse(const XMLNode& element)
{
    std::string text;
    // type is read only when name is absent, so an unnamed controller answers to its type.
    if (element.read_string_parameter(text, "name") || element.read_string_parameter(text, "type"))
        name_ = script::idstring(text);
    element.read_bool_parameter(track_target, "track_target");
    // An index past the target camera's reference objects tracks the own
    // frame (TargetCamera::set_frames), however large it is.
    element.read_int_parameter(ref_object, "ref_object");
}

// Matches type exactly and returns null for an unknown or missing one instead of throwing, so the
// caller has to test the result. An exception from parse() frees the new controller on its way
// out.
std::unique_ptr<Controller> create_controller(const XMLNode& element)
{
    std::string type;
    element.read_string_parameter(type, "type");
    std::unique_ptr<Controller> controller;
    if (type == "distance")
        controller = std::make_unique<DistanceController>();
    else if (type == "height")
        controller = std::make_unique<HeightController>();
    else if (type == "behind")
        controller = std::make_unique<BehindController>();
    else if (type == "shoulder")
        controller = std::make_unique<ShoulderController>();
    else if (type == "stick_rotation")
        controller = std::make_unique<StickRotationController>();
    else if (type == "stick_tilt")
        controller = std::make_unique<StickTiltController>();
    else if (type == "cylinder")
        controller = std::make_unique<CylinderController>();
    else if (type == "plane")
        controller = std::make_unique<PlaneController>();
    else if (type == "object_rotation")
        controller = std::make_unique<ObjectRotationController>();
    else if (type == "up_vector")
        controller = std::make_unique<UpVectorController>();
    else if (type == "pop")
        controller = std::make_unique<PopController>();
    else if (type == "smooth_pop")
        controller = std::make_unique<SmoothPopController>();
    else if (type == "non_penetration")
        controller = std::make_unique<NonPenetrationController>();
    else
        return nullptr;
    controller->parse(element);
    return controller;
}

// ---------------------------------------------------------------- distance, height

void DistanceController::parse(const XMLNode& element)
{
    Controller::parse(element);
    tc_read_float(element, "distance", distance);
}

// Keeps the direction from the origin and sets the length: about a zero origin, (30, 40, 0) with
// distance 100 gives (60, 80, 0).
Vector3 DistanceController::update(const Vector3& p, float)
{
    const Vector3 o = origin();
    if (distance == 0.0f)
        return o;
    const Vector3 v = p - o;
    // This close on all three axes the direction is not dependable, and at zero there is none, so
    // the origin itself is returned.
    if (std::fabs(v.x) <= 0.1f && std::fabs(v.y) <= 0.1f && std::fabs(v.z) <= 0.1f)
        return o;
    return o + normalised(v) * distance;
}

void DistanceController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "distance")
        distance = value.to_number();
}

void HeightController::parse(const XMLNode& element)
{
    Controller::parse(element);
    tc_read_float(element, "height", height);
}

// Only z changes, so the sideways position from earlier controllers survives: origin z 50 and
// height 120 give 170.
Vector3 HeightController::update(const Vector3& p, float)
{
    return {p.x, p.y, origin().z + height};
}

void HeightController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "height")
        height = value.to_number();
}

// ---------------------------------------------------------------- behind, shoulder

void BehindController::parse(const XMLNode& element)
{
    Controller::parse(element);
    if (tc_read_float(element, "angle", angle))
        angle *= tc_degrees;
}

// Keeps distance and pitch about the origin and replaces the spin with the heading opposite to
// axis 1, plus angle. With axis 1 at (0, 1, 0) that heading is -90 degrees, so an angle of 30
// degrees puts the point at -60.
Vector3 BehindController::update(const Vector3& p, float)
{
    const Vector3 o = origin();
    const Polar polar = Polar::from_vector3(p - o);
    const Vector3 y = axis(1);
    const float behind = tc_heading(-y.y, -y.x);
    return o + tc_vector(polar.r, polar.pitch, behind + angle);
}

void BehindController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "angle")
        angle = value.to_number() * tc_degrees;
}

void ShoulderController::parse(const XMLNode& element)
{
    Controller::parse(element);
    if (tc_read_float(element, "angle", angle))
        angle *= tc_degrees;
}

// Takes its heading from the line between the two frames, pointing away from other, so with angle
// 0 the own frame lies between the point and other as seen from above. Distance and pitch about
// the own frame are kept. track_target and ref_object have no say, since tracked_frame is not
// read.
Vector3 ShoulderController::update(const Vector3& p, float)
{
    const Vector3 own = own_frame->row(3);
    const Vector3 other = other_frame->row(3);
    const Polar polar = Polar::from_vector3(p - own);
    const Vector3 apart = own - other;
    float s;
    if (std::fabs(apart.x) > 0.1f || std::fabs(apart.y) > 0.1f || std::fabs(apart.z) > 0.1f) {
        const Vector3 h = normalised(apart);
        s = tc_heading(h.y, h.x);
    } else {
        // Frames this close give no line. A target chain runs with both frames equal, so it always
        // takes this branch and uses the heading opposite to its own y axis.
        const Vector3 y = own_frame->row(1);
        s = tc_heading(-y.y, -y.x);
    }
    return own + tc_vector(polar.r, polar.pitch, s + angle);
}

void ShoulderController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "angle")
        angle = value.to_number() * tc_degrees;
}

// ---------------------------------------------------------------- stick controllers

void StickRotationController::parse(const XMLNode& element)
{
    Controller::parse(element);
    tc_read_float(element, "speed", speed);
    // A start angle from XML is relative to axis 1, whose heading is known only once frames are
    // set, so the flag leaves that addition to the first update().
    if (tc_read_float(element, "start_angle", angle)) {
        angle *= tc_degrees;
        start_pending = true;
    }
    element.read_bool_parameter(absolute, "absolute");
    // Infinite bounds leave the turn free: the range is then wider than a
    // turn, or its middle not a number, and no clamp is made.
    if (element.read_float_parameter(min_angle, "min_angle"))
        min_angle *= tc_degrees;
    if (element.read_float_parameter(max_angle, "max_angle"))
        max_angle *= tc_degrees;
}

// Turns the point about the origin at unchanged distance and pitch, and leaves the resulting spin
// in angle. In absolute mode the next update continues from that stored spin; otherwise it starts
// from the spin of the incoming point.
Vector3 StickRotationController::update(const Vector3& p, float dt)
{
    const Vector3 o = origin();
    const Polar polar = Polar::from_vector3(p - o);
    const Vector3 y = axis(1);
    float a = polar.spin;
    if (start_pending) {
        // Done once: from here on angle is a world heading, and adding the axis again in each
        // update would keep it turning.
        angle = angle + tc_heading(y.y, y.x);
        start_pending = false;
    }
    // FLT_MAX marks an angle that has not been set; the incoming spin is then used even in
    // absolute mode.
    if (absolute && angle != FLT_MAX)
        a = angle;
    // speed is in degrees per second at a stick of 1, and a positive stick lowers the angle: 90
    // with a dt of 0.5 turns by -45 degrees.
    a = static_cast<float>(a - speed * tc_pi * stick * dt * (1.0 / 180.0));
    if (max_angle - min_angle < tc_two_pi) {
        const float base = tc_heading(y.y, y.x);
        float rel = a - base;
        const float mid = (min_angle + max_angle) * 0.5f;
        // Far-off or non-finite angles (from scripts) are not stepped a turn
        // at a time: that would never end or never change the float.
        if (std::isfinite(rel) && std::isfinite(mid)) {
            if (std::fabs(rel - mid) > 64.0f * tc_pi)
                rel = mid + std::remainder(rel - mid, tc_two_pi);
            // rel is brought within half a turn of the middle of the range, not of zero, so that
            // the clamp picks the nearer end. For 90 to 270 degrees, a rel of -170 becomes 190 and
            // is allowed; left alone it would be clamped to 90.
            while (rel < mid - tc_pi)
                rel += tc_two_pi;
            while (rel > mid + tc_pi)
                rel -= tc_two_pi;
            rel = std::clamp(rel, min_angle, max_angle);
            a = rel + base;
        }
    }
    angle = a;
    return o + tc_vector(polar.r, polar.pitch, a);
}

void StickRotationController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "speed")
        speed = value.to_number();
    else if (parameter == "start_angle")
        angle = value.to_number() * tc_degrees;
    else if (parameter == "absolute")
        absolute = value.to_number() != 0.0f;
}

void StickTiltController::parse(const XMLNode& element)
{
    Controller::parse(element);
    tc_read_float(element, "speed", speed);
    if (tc_read_float(element, "start_angle", angle))
        angle *= tc_degrees;
    // The tilt bounds stay in degrees and are converted in update(), unlike angle, which is kept
    // in radians.
    tc_read_bound(element, "min_tilt", min_tilt, true);
    tc_read_bound(element, "max_tilt", max_tilt, false);
    element.read_bool_parameter(absolute, "absolute");
}

Vector3 StickTiltController::update(const Vector3& p, float dt)
{
    const Vector3 o = origin();
    const Polar polar = Polar::from_vector3(p - o);
    float pitch = polar.pitch;
    if (absolute && angle != FLT_MAX)
        pitch = angle;
    pitch = pitch - stick * speed * dt * tc_degrees;
    if (pitch > max_tilt * tc_degrees)
        pitch = max_tilt * tc_degrees;
    else if (pitch < min_tilt * tc_degrees)
        pitch = min_tilt * tc_degrees;
    angle = pitch;
    return o + tc_vector(polar.r, pitch, polar.spin);
}

void StickTiltController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "speed")
        speed = value.to_number();
    else if (parameter == "start_angle")
        angle = value.to_number() * tc_degrees;
    else if (parameter == "min_tilt")
        min_tilt = value.to_number();
    else if (parameter == "max_tilt")
        max_tilt = value.to_number();
    else if (parameter == "absolute")
        absolute = value.to_boolean();
}

// ---------------------------------------------------------------- cylinder, plane

void CylinderController::parse(const XMLNode& element)
{
    Controller::parse(element);
    tc_read_float(element, "radius", radius);
    // local_dir is read second and wins when both attributes are given; local records which space
    // dir belongs to.
    if (tc_read_vector(element, "dir", dir))
        local = false;
    if (tc_read_vector(element, "local_dir", dir))
        local = true;
}

// Splits the offset from the origin into a part along the axis, which is kept, and a part across
// it, whose length is set to radius. The axis is not normalised here, so dir has to be of unit
// length for the split to hold. For axis (0, 0, 1) and radius 10, the offset (3, 4, 7) becomes (6,
// 8, 7).
Vector3 CylinderController::update(const Vector3& p, float)
{
    const Vector3 o = origin();
    const Vector3 a = local ? axis(0) * dir.x + axis(1) * dir.y + axis(2) * dir.z : dir;
    const Vector3 v = p - o;
    const float t = v.dot(a);
    const Vector3 radial = v - a * t;
    Vector3 w;
    if (radial.length_squared() > 0.0f) {
        w = normalised(radial);
    } else {
        // On the axis itself there is no outward direction, so one is made up: a vector not
        // parallel to the axis loses its part along it. An axis of (0, 0, 1) starts from (1, 0, 1)
        // and gives (1, 0, 0).
        Vector3 h;
        if (std::fabs(a.x) < 0.01f)
            h = {1.0f, a.y, a.z};
        else if (std::fabs(a.y) < 0.01f)
            h = {a.x, 1.0f, a.z};
        else
            h = {0.0f, a.y, a.z};
        w = normalised(h - a * h.dot(a));
    }
    return o + a * t + w * radius;
}

void CylinderController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "radius") {
        radius = value.to_number();
    } else if (parameter == "dir") {
        dir = script::value_cast<Vector3>(value);
        local = false;
    } else if (parameter == "local_dir") {
        dir = script::value_cast<Vector3>(value);
        local = true;
    }
}

void PlaneController::parse(const XMLNode& element)
{
    Controller::parse(element);
    if (tc_read_vector(element, "normal", normal))
        local_normal = false;
    if (tc_read_vector(element, "local_normal", normal))
        local_normal = true;
    tc_read_vector(element, "offset", offset);
    tc_read_vector(element, "local_offset", local_offset);
}

// Drops p along the normal onto the plane through q; the normal must have unit length for the
// result to lie in the plane. With normal (0, 0, 1) and q at height 100, a point at 130 has 30
// taken off and keeps x and y.
Vector3 PlaneController::update(const Vector3& p, float)
{
    const Vector3 q =
        origin() + offset + axis(0) * local_offset.x + axis(1) * local_offset.y + axis(2) * local_offset.z;
    const Vector3 n = local_normal ? axis(0) * normal.x + axis(1) * normal.y + axis(2) * normal.z : normal;
    return p - n * (p - q).dot(n);
}

void PlaneController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "normal") {
        normal = script::value_cast<Vector3>(value);
        local_normal = false;
    } else if (parameter == "local_normal") {
        normal = script::value_cast<Vector3>(value);
        local_normal = true;
    } else if (parameter == "offset") {
        offset = script::value_cast<Vector3>(value);
    } else if (parameter == "local_offset") {
        local_offset = script::value_cast<Vector3>(value);
    }
}

// ---------------------------------------------------------------- object rotation, up vector

void ObjectRotationController::parse(const XMLNode& element)
{
    Controller::parse(element);
    element.read_string_parameter(forward, "forward");
    element.read_string_parameter(up, "up");
    tc_read_float(element, "distance", distance);
}

// The incoming point is ignored, so whatever earlier controllers in the chain did to it is dropped
// here.
Vector3 ObjectRotationController::update(const Vector3&, float)
{
    return origin() + tc_axis_of(*tracked_frame, forward) * distance;
}

Vector3 ObjectRotationController::update_up(const Vector3&, float)
{
    return tc_axis_of(*tracked_frame, up);
}

void ObjectRotationController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "distance")
        distance = value.to_number();
}

Vector3 UpVectorController::update_up(const Vector3&, float)
{
    return axis(2);
}

// ---------------------------------------------------------------- collision controllers

void PopController::parse(const XMLNode& element)
{
    Controller::parse(element);
    tc_read_float(element, "indent", indent);
    tc_read_float(element, "min_r", min_r);
}

// Casts from the origin through the point and reach() beyond it, then pulls the point in to indent
// before the hit. With length 100, reach 20, indent 20 and a hit at fraction 0.5, s is 0.5 * 120 -
// 20 = 40. Without a hit, s is the whole span less indent, and the point stays put if that exceeds
// length.
Vector3 PopController::update(const Vector3& p, float)
{
    const Vector3 o = origin();
    const Vector3 v = p - o;
    const float length = v.length();
    const Vector3 u = length == 0.0f ? v : v / length;
    const float span = length + reach();
    const CameraCastHit hit = tc_cast(o, o + u * span, tc_cast_radius, tc_camera_ray_type());
    float s = (hit.hit ? hit.fraction : 1.0f) * span - indent;
    if (s <= length) {
        // min_r takes precedence over the hit distance: with a min_r of 50, an s of 40 becomes 50.
        if (s < min_r)
            s = min_r;
        return o + u * s;
    }
    return p;
}

void PopController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "indent")
        indent = value.to_number();
    else if (parameter == "min_r")
        min_r = value.to_number();
}

void SmoothPopController::parse(const XMLNode& element)
{
    Controller::parse(element);
    tc_read_float(element, "indent", indent);
    tc_read_float(element, "min_r", min_r);
}

// Estimates the clear distance by casting to points of a fixed spin and pitch grid around the
// direction and blending the results. The grid lines stay put while the point turns, so the answer
// changes gradually instead of jumping when a single ray meets an edge. The blend is linear, first
// in pitch and then in spin.
float SmoothPopController::free_distance(float length, float pitch, float spin, const Vector3& from) const
{
    const float ds = tc_two_pi / static_cast<float>(spin_steps);
    const float dp = tc_pi / static_cast<float>(pitch_steps);
    // Starting one step below the cell puts the direction between indices 1 and 2 on both axes:
    // with a 10 degree step, a spin of 34 gives 20, 30, 40 and 50.
    const float s0 = std::floor(spin / ds) * ds - ds;
    const float p0 = std::floor(pitch / dp) * dp - dp;
    float spins[4];
    float pitches[4];
    for (int i = 0; i < 4; ++i) {
        spins[i] = s0 + ds * static_cast<float>(i);
        pitches[i] = p0 + dp * static_cast<float>(i);
    }
    const std::uint32_t mask = tc_camera_ray_type();
    float dist[4][4];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            dist[i][j] = length;
            // The four corners are never read below, so 12 casts are enough for the 16 entries.
            if ((i == 0 || i == 3) && (j == 0 || j == 3))
                continue;
            const Vector3 to = from + tc_vector(length, pitches[j], spins[i]);
            const CameraCastHit hit = tc_cast(from, to, tc_cast_radius, mask);
            dist[i][j] = length * (hit.hit ? hit.fraction : 1.0f);
        }
    }
    float m[2][2];
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            const int i = 1 + a;
            const int j = 1 + b;
            // Each inner point takes the shortest of itself and its four neighbours, so an
            // obstacle begins to shorten the distance before the direction reaches it.
            m[a][b] = std::min(
                {length, dist[i - 1][j], dist[i][j], dist[i + 1][j], dist[i][j - 1], dist[i][j + 1]});
        }
    }
    // Each distance weights the opposite grid line, so the nearer line counts more. A quarter of a
    // step past pitches[1] gives 0.75 of m[0][0] and 0.25 of m[0][1].
    const float w1 = std::fabs(pitch - pitches[1]);
    const float w2 = std::fabs(pitch - pitches[2]);
    const float c0 = (m[0][0] * w2 + m[0][1] * w1) / (w1 + w2);
    const float c1 = (m[1][0] * w2 + m[1][1] * w1) / (w1 + w2);
    float s = spin;
    // Brings the spin within half a turn of the grid line, so that angles on either side of the
    // wrap compare by their short distance. An infinite value would never change by adding turns,
    // hence the test.
    if (std::isfinite(s)) {
        while (spins[2] - s > tc_pi)
            s += tc_two_pi;
        while (s - spins[2] > tc_pi)
            s -= tc_two_pi;
    }
    const float g2 = std::fabs(s - spins[2]);
    if (std::isfinite(s)) {
        while (spins[1] - s > tc_pi)
            s += tc_two_pi;
        while (s - spins[1] > tc_pi)
            s -= tc_two_pi;
    }
    const float g1 = std::fabs(s - spins[1]);
    return (c0 * g2 + c1 * g1) / (g1 + g2);
}

// Follows PopController::update() with the blended distance in place of a single cast; here the
// point moves only when s is strictly below its distance.
Vector3 SmoothPopController::update(const Vector3& p, float)
{
    const Vector3 o = origin();
    const Polar polar = Polar::from_vector3(p - o);
    const float clear = free_distance(polar.r + reach(), polar.pitch, polar.spin, o);
    float s = clear - indent;
    if (s < polar.r) {
        if (s < min_r)
            s = min_r;
        return o + tc_vector(s, polar.pitch, polar.spin);
    }
    return p;
}

void SmoothPopController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "indent")
        indent = value.to_number();
    else if (parameter == "min_r")
        min_r = value.to_number();
}

// The default include mask is looked up once, from the caster installed at construction, so that
// caster has to be in place before controllers are created. Casts go to whichever caster is
// installed at the time of the update.
NonPenetrationController::NonPenetrationController() : include_mask(tc_camera_ray_type()) {}

void NonPenetrationController::parse(const XMLNode& element)
{
    Controller::parse(element);
    tc_read_float(element, "indent", indent);
    tc_read_float(element, "sphere_cast_radius", sphere_cast_radius);
    element.read_bool_parameter(planar_cast, "planar_cast");
    std::string text;
    if (element.read_string_parameter(text, "ray_type_mask"))
        tc_ray_type_masks(text, include_mask, exclude_mask);
    if (element.read_string_parameter(text, "slots")) {
        const SlotMask current{static_cast<std::uint32_t>(slot_mask),
                               static_cast<std::uint32_t>(slot_mask >> 32)};
        const SlotMask parsed = parse_slot_mask(text, current);
        slot_mask = (std::uint64_t{parsed.high} << 32) | parsed.low;
    }
}

// Pulls the point back along the cast as PopController does, but with its own masks and radius and
// no minimum distance. The shift it made is kept for get_parameter() until the next update and is
// zero when the point stays.
Vector3 NonPenetrationController::update(const Vector3& p, float)
{
    Vector3 from = origin();
    // Casting at the point's own height keeps the correction horizontal.
    if (planar_cast)
        from.z = p.z;
    const Vector3 v = p - from;
    const float length = v.length();
    const Vector3 u = length == 0.0f ? v : v / length;
    const float span = length + reach();
    const CameraCastHit hit =
        tc_cast(from, from + u * span, sphere_cast_radius, include_mask, exclude_mask, slot_mask);
    const float s = (hit.hit ? hit.fraction : 1.0f) * span - indent;
    const Vector3 corrected = s <= length ? from + u * s : p;
    penetration_offset = corrected - p;
    const Vector3 n = hit.hit ? hit.normal : Vector3{};
    // Keeps only the part of the shift along the hit normal: a shift of (-3, -4, 0) with a unit
    // normal of (-1, 0, 0) leaves (-3, 0, 0). Without a hit the normal is zero, and so is this.
    normal_offset = n * n.dot(penetration_offset);
    return corrected;
}

void NonPenetrationController::set_parameter(const std::string& parameter, const script::ScriptValue& value)
{
    if (parameter == "indent")
        indent = value.to_number();
    else if (parameter == "sphere_cast_radius")
        sphere_cast_radius = value.to_number();
}

// Other names give nil, which lets TargetCamera::get_parameter() look further.
script::ScriptValue NonPenetrationController::get_parameter(const std::string& parameter)
{
    if (parameter == "penetration_offset")
        return script::ScriptValue(penetration_offset);
    if (parameter == "normal_offset")
        return script::ScriptValue(normal_offset);
    return {};
}

} // namespace tvx::target_camera
