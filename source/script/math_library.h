#pragma once

// The script library "Math": scalar, random, interpolation, text and
// vector/rotation/polar functions. Angles at the script boundary are in
// degrees; polar values and the rotation math hold radians. The random
// members draw from the shared C-runtime generator (plat::crt_rand); only
// rand seeds it, once per library object, with the calendar time.

#include <cstdint>
#include <string>

#include "utility/math/gquat.h"
#include "utility/math/polar.h"
#include "utility/math/vector3.h"
#include "script/library.h"
#include "script/script_int64.h"
#include "script/script_polar.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"

namespace tvx::script {

class MathLibrary : public LibraryHelper, public StaticMemberSet<MathLibrary>
{
  public:
    MathLibrary() = default;
    ~MathLibrary() override;

    std::string type_name() override { return "<Math>"; }
    MemberTable* member_set() override;
    // Fills the static member table (once).
    static void register_members(MemberTable& table);

    bool seeded() const { return seeded_; }

    // Scalars.
    float pow(float x, float y) const;
    float exp(float x) const;
    float ln(float x) const;
    float cos(float degrees) const;
    float sin(float degrees) const;
    float tan(float degrees) const;
    float acos(float x) const;
    float asin(float x) const;
    float atan(float x) const;
    float atan2(float y, float x) const;
    float sqrt(float x) const;
    float floor(float x) const;
    float round(float x) const;
    float ceil(float x) const;
    float rand(float max) const;
    float cryptrand() const;
    // The game clock that cryptrand mixes in (the timer manager sets it when
    // one is made); null: 0.
    static float (*game_clock)();
    float abs(float x) const;
    float sign(float x) const;
    float clamp(float x, float low, float high) const;
    ScriptValue lerp(ScriptValue a, ScriptValue b, float t) const;
    ScriptValue step(ScriptValue from, ScriptValue to, float max_step) const;
    Vector3 make_vector3(float x, float y, float z) const;
    std::int64_t make_int64(float x) const;
    std::string format_float(float x, std::int32_t decimals);
    bool string_is_good_vector(const std::string& text);
    Vector3 string_to_vector(const std::string& text);

    // Vectors.
    Vector3 normalize(const Vector3& v) const;
    Vector3 cross(const Vector3& a, const Vector3& b) const;
    float dot(const Vector3& a, const Vector3& b) const;
    Vector3 spread(const Vector3& v, float angle) const;
    Vector3 random_orthogonal(const Vector3& v) const;
    Vector3 rotate_with(const Vector3& v, const GQuat& r) const;
    float vector_angle(const Vector3& a, const Vector3& b) const;

    // Rotations.
    GQuat yaw_pitch_roll(float a, float b, float c) const;
    GQuat vector_rotation(const Vector3& axis, float angle) const;
    GQuat look_at(const Vector3& from, const Vector3& to, const Vector3& up) const;
    GQuat random_rotation_x(const Vector3& axis, float spread);
    GQuat random_rotation_y(const Vector3& axis, float spread);
    GQuat random_rotation_z(const Vector3& axis, float spread);
    GQuat rotation_xyz(const Vector3& x, const Vector3& y, const Vector3& z);
    GQuat slerp(GQuat a, GQuat b, float t);

    // Polar coordinates.
    Polar polar(float radius, float pitch, float spin) const;
    Polar vector_to_polar(const Vector3& v) const;
    Vector3 polar_to_vector(const Polar& p) const;
    Polar vector_to_polar_with_reference(const Vector3& v, const Vector3& reference_x,
                                         const Vector3& reference_z) const;
    Vector3 polar_to_vector_with_reference(const Polar& p, const Vector3& reference_x,
                                           const Vector3& reference_z) const;

    // Spatial queries.
    float distance_to_segment(const Vector3& p, const Vector3& a, const Vector3& b);
    Vector3 line_intersection(const Vector3& p1, const Vector3& p2, const Vector3& q1, const Vector3& q2);

    // Decimal places within which the exact value of every float ends (that
    // of the smallest, 2^-149); format_float writes zeros beyond them.
    static constexpr std::int32_t exact_decimals = 149;

  private:
    mutable bool seeded_ = false;
};

// The script operators a + b and a * b: the add or multiply operation of the
// left value's type object (the right value is passed as a copy).
ScriptValue script_add(const ScriptValue& a, const ScriptValue& b);
ScriptValue script_multiply(const ScriptValue& a, const ScriptValue& b);

} // namespace tvx::script
