/*
 * Adds, subtracts, scales, negates, compares and takes the dot product of pairs of floats, with
 * the binary operators built on the compound ones.
 */
#pragma once

// Two-component vector of 32-bit floats (texture coordinates, screen
// positions, 2D controller keys). A plain value: copied freely, no heap use.

namespace tvx
{

struct Vector2
{
    float x = 0.0f;
    float y = 0.0f;

    constexpr Vector2& operator+=(const Vector2& o)
    {
        x += o.x;
        y += o.y;
        return *this;
    }
    constexpr Vector2& operator-=(const Vector2& o)
    {
        x -= o.x;
        y -= o.y;
        return *this;
    }
    constexpr Vector2& operator*=(float s)
    {
        x *= s;
        y *= s;
        return *this;
    }
    // The left operand is taken by value, so the compound operator changes a copy and the caller's
    // vector stays as it was.
    friend constexpr Vector2 operator+(Vector2 a, const Vector2& b) { return a += b; }
    friend constexpr Vector2 operator-(Vector2 a, const Vector2& b) { return a -= b; }
    friend constexpr Vector2 operator*(Vector2 a, float s) { return a *= s; }
    friend constexpr Vector2 operator*(float s, Vector2 a) { return a *= s; }
    friend constexpr Vector2 operator-(const Vector2& a) { return {-a.x, -a.y}; }
    // Exact float comparison: 0 equals -0, and a NaN component makes a vector unequal even to
    // itself.
    friend constexpr bool operator==(const Vector2& a, const Vector2& b) = default;

    constexpr float dot(const Vector2& o) const { return x * o.x + y * o.y; }
};

static_assert(sizeof(Vector2) == 8, "Vector2 is two packed floats");

} // namespace tvx
