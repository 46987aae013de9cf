#pragma once
// The base of everything that computes a camera pose for a director.
//
// A controller holds the pose it wants (position, look-at point, up vector).
// The director that made it owns it and deletes it; script values of a
// controller do not keep it alive and see a destroyed object once its
// director is gone. The camera it places is held as a script value too, so
// a camera destroyed by its scene reads as null.

#include "cameras/camera_rig.h"
#include "utility/math/vector3.h"
#include "script/script_bound.h"
#include "script/script_value.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tvx {

class Camera;
class Director;
class Timer;
class XMLNode;

class CameraController : public script::ScriptBound<CameraController>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xB0F88E39;
    static constexpr const char* script_class_name = "CameraController";
    static constexpr const char* script_signature_name = "CameraController";

    // (director, camera): the director that makes and owns the controller,
    // and the camera it places (null: none).
    using Owner = std::pair<Director*, Camera*>;

    explicit CameraController(const Owner& owner);
    ~CameraController() override;
    CameraController(const CameraController&) = delete;
    CameraController& operator=(const CameraController&) = delete;

    static void register_members(script::MemberTable& table);

    // The controller kind ("target" for target cameras).
    virtual std::string type() const = 0;
    // The name becomes the element's "name" attribute, or "" without one.
    virtual void parse(const XMLNode& element);
    // Computes position, target_position and up for this frame.
    virtual void update() {}
    // Drops any smoothing at the next update.
    virtual void cut() {}
    // Stick input passed on by the director.
    virtual void input(float, float, bool) {}
    // target_position - position normalised; zero below a length of 0.0001.
    virtual Vector3 forward() const;
    // forward() x up, not normalised.
    virtual Vector3 right() const;
    // The timer whose step the controller uses; null: the director uses the
    // "game" timer.
    virtual Timer* timer() { return nullptr; }
    virtual std::uint32_t class_id() const { return script_class_id; }

    Director* director() const { return director_; }
    // The camera this controller places; null when none was given or it has
    // been destroyed.
    Camera* camera() const;

    CameraState state() const { return {position, target_position, up}; }
    void set_state(const CameraState& s)
    {
        position = s.position;
        target_position = s.target_position;
        up = s.up;
    }

    std::string name;
    Vector3 position{0.0f, 0.0f, 0.0f};
    Vector3 target_position{1.0f, 0.0f, 0.0f};
    Vector3 up{0.0f, 0.0f, 1.0f};

  private:
    std::string script_type() { return type(); }
    Vector3 script_forward() { return forward(); }
    Vector3 script_right() { return right(); }
    Vector3 script_up() { return up; }
    Vector3 script_position() { return position; }
    Vector3 script_target_position() { return target_position; }

    Director* director_;
    script::ScriptValue camera_;
};

} // namespace tvx
