#pragma once
// gui::Object2D: the script-visible 2D transform of a GUI thing. Position,
// rotation about the plane's normal and separate x and y scales live in the
// local matrix of one scene-graph node (the target, not owned): for a GUI
// object its workspace object, for a workspace its plane. Matrices hold row
// vectors: row 0 is the local x axis, row 1 the y axis, row 3 the position.
//
// Setters store only real changes (0.001 for position and scale, 0.01
// radians for rotation) and only then set the node's transform-changed
// flag, so that the scene graph recomputes world matrices after real moves
// only. Angles reach scripts in degrees. Main thread only.

#include <cstdint>
#include <string>

#include "gui/handle.h"
#include "utility/math/vector3.h"
#include "script/script_bound.h"

namespace tvx {
class Object3D;
}

namespace gui {

class Object2D : public tvx::script::ScriptBound<Object2D>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xFABD111E;
    static constexpr const char* script_class_name = "gui::Object2D";
    static constexpr const char* script_type_name = "Object2D";

    // Position, scale and rotation changes within these are dropped.
    static constexpr float position_tolerance = 0.001f;
    static constexpr float scale_tolerance = 0.001f;
    static constexpr float rotation_tolerance = 0.01f;
    static constexpr float degrees_to_radians = 0.017453292f;
    static constexpr float radians_to_degrees = 57.295776f;

    // The transform as its parts.
    struct Parts
    {
        tvx::Vector3 position;
        float angle = 0.0f; // radians
        float scale_x = 1.0f;
        float scale_y = 1.0f;
    };

    explicit Object2D(tvx::Object3D* target);
    Object2D(const Object2D&) = delete;
    Object2D& operator=(const Object2D&) = delete;
    ~Object2D() override;

    // The class's fixed script type id (each GUI class answers its own).
    virtual std::uint32_t type_id() const { return script_class_id; }

    // Registers the ten transform members: position, set_position, move,
    // rotation, set_rotation, rotate, scale_x, scale_y, set_scale, scale.
    static void bind_members(tvx::script::MemberTable& table);
    static void register_members(tvx::script::MemberTable& table) { bind_members(table); }

    tvx::Object3D* target() const { return target_; }
    bool pixel_snap() const { return pixel_snap_; }
    void set_pixel_snap(bool snap) { pixel_snap_ = snap; }
    // Weak references read dead once the thing is destroyed.
    Lifetime& lifetime() { return lifetime_; }
    const Lifetime& lifetime() const { return lifetime_; }

    // The transform. Each setter leaves the node untouched (its
    // transform-changed flag included) when the change is within tolerance.
    tvx::Vector3 position() const;
    // With pixel snap, each coordinate is first truncated toward zero.
    void set_position(const tvx::Vector3& p);
    void move(const tvx::Vector3& d);
    float rotation() const; // degrees
    void set_rotation(float degrees);
    // The same in radians (definitions keep radians).
    void set_rotation_radians(float radians);
    void rotate(float degrees);
    float scale_x() const;
    float scale_y() const;
    void set_scale(float x, float y);
    // Multiplies the x axis by x and the y axis by y (no recomposition).
    void scale(float x, float y);

    // The parts of the target's local matrix: angle from row 0 (0 when row
    // 0 is shorter than 0.0001), scales as the lengths of rows 0 and 1.
    Parts decompose() const;
    // Replaces the whole local matrix (any z scale or shear is lost) and
    // sets the transform-changed flag.
    void compose(float angle, float scale_x, float scale_y, const tvx::Vector3& position);

  protected:
    // Workspaces move their plane to another node.
    void set_target(tvx::Object3D* target) { target_ = target; }

  private:
    tvx::Object3D* target_;
    bool pixel_snap_ = false;
    Lifetime lifetime_;
};

} // namespace gui
