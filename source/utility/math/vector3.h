#pragma once

// Three-component vector of 32-bit floats: positions, directions, colours and
// every value of the math-expression language. A plain value with no fourth
// word; copied freely, no heap use.

#include <cmath>

namespace tvx
{

struct Vector3
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    // The shared zero vector (0, 0, 0).
    static const Vector3& zero();

    constexpr Vector3& operator+=(const Vector3& o)
    {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    constexpr Vector3& operator-=(const Vector3& o)
    {
        x -= o.x;
        y -= o.y;
        z -= o.z;
        return *this;
    }
    constexpr Vector3& operator*=(float s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    friend constexpr Vector3 operator+(Vector3 a, const Vector3& b) { return a += b; }
    friend constexpr Vector3 operator-(Vector3 a, const Vector3& b) { return a -= b; }
    friend constexpr Vector3 operator*(Vector3 a, float s) { return a *= s; }
    friend constexpr Vector3 operator*(float s, Vector3 a) { return a *= s; }
    friend constexpr Vector3 operator/(const Vector3& a, float s) { return {a.x / s, a.y / s, a.z / s}; }
    friend constexpr Vector3 operator-(const Vector3& a) { return {-a.x, -a.y, -a.z}; }
    friend constexpr bool operator==(const Vector3& a, const Vector3& b) = default;

    // Component-wise product.
    constexpr Vector3 scaled(const Vector3& o) const { return {x * o.x, y * o.y, z * o.z}; }

    constexpr float dot(const Vector3& o) const { return x * o.x + y * o.y + z * o.z; }
    constexpr Vector3 cross(const Vector3& o) const
    {
        return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
    }
    constexpr float length_squared() const { return x * x + y * y + z * z; }
    float length() const { return std::sqrt(length_squared()); }

    // This vector divided by its length; the zero vector when the length is
    // below min_length.
    Vector3 normalized(float min_length = 0.0001f) const
    {
        const float l = length();
        if (!(l >= min_length))
            return {};
        const float k = 1.0f / l;
        return {x * k, y * k, z * k};
    }
};

static_assert(sizeof(Vector3) == 12, "Vector3 is three packed floats");

// `v` divided by its length, as nodes, cameras and rotation controllers make
// their directions; the zero vector when the length is below 0.0001. (Unlike
// Vector3::normalized it divides, so results keep their last bit.)
inline Vector3 normalised(const Vector3& v)
{
    const float length = v.length();
    if (length < 0.0001f)
        return {0.0f, 0.0f, 0.0f};
    return v / length;
}

inline const Vector3& Vector3::zero()
{
    static const Vector3 z{};
    return z;
}

} // namespace tvx
