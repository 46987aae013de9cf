#pragma once
// The camera director of a view port.
//
// The director owns the camera controllers that scripts make for its view
// port (`make_camera`, by camera-database definition name), knows the
// active one, and places the controller's camera every frame. Switching is
// a cut (`set_camera`) or a timed transition (`transition_to_camera`)
// during which the poses of the old and the new controllers are blended by
// weights. The blended pose is then moved by the director's camera-shake
// mixer and the camera object (with its look-at target) is placed.
//
// Script values of the director, its controllers and its mixer do not own
// them: they die with the view port, and scripts then see destroyed
// objects. Controllers of another director and nil arguments are ignored.

#include "cameras/camera_controller.h"
#include "cameras/camera_rig.h"
#include "cameras/camera_shake.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"
#include "utility/math/blended_value.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tvx {

class Camera;
class CameraDatabaseInterface;
class Timer;

struct CameraTransition
{
    BlendedValue weight;
    CameraController* controller = nullptr;
    // Remembered heading turn directions (look, up); 1: increasing.
    std::array<std::uint8_t, 2> turns{0, 0};
};

class Director : public script::ScriptBound<Director>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x7C5BA892;
    static constexpr const char* script_class_name = "Director";
    static constexpr const char* script_signature_name = "Director";

    // database: the camera definitions (null: none, so no camera is made by
    // name); default_timer: the timer used when the current controller has
    // none, and the shakes' clock (null: until one is handed in, time stands
    // still); shakes: the shake definitions (null: none, so no shake plays).
    explicit Director(CameraDatabaseInterface* database = nullptr, Timer* default_timer = nullptr,
                      CameraShakeDatabase* shakes = nullptr);
    ~Director() override;
    Director(const Director&) = delete;
    Director& operator=(const Director&) = delete;

    static void register_members(script::MemberTable& table);

    // A new controller of the definition for this director and camera,
    // kept in the controller list (null results too); null when the
    // database has no such definition.
    CameraController* make_camera(Camera* camera, script::idstring name);
    // Takes a controller made elsewhere for this director (tests, tools).
    CameraController* adopt(CameraController* controller);
    void set_camera(CameraController* controller);
    void transition_to_camera(CameraController* controller, float time);
    void release_camera();
    void position_as(Camera* camera);
    CameraShakeMixer& shaker() { return shaker_; }
    // The camera and shake definitions from now on (null: none).
    void set_definitions(CameraDatabaseInterface* database, CameraShakeDatabase* shakes)
    {
        database_ = database;
        shaker_.set_database(shakes);
    }
    // The view port's owner hands in its "game" timer.
    void set_default_timer(Timer* timer);
    Timer* default_timer() const { return default_timer_; }
    void cut();
    void input(float x, float y, bool flag);
    CameraController* camera() const { return current_; }

    // Once per frame, from the view port's update.
    void update();

    const std::vector<CameraTransition>& transitions() const { return transitions_; }
    const CameraRig& rig() const { return rig_; }
    // Updates run so far (each call of update counts, moving or not).
    std::uint32_t update_count() const { return update_count_; }

  private:
    bool owns(const CameraController* controller) const;
    void switch_to(CameraController* controller);
    float time_step();
    CameraShakeMixer* script_shaker() { return &shaker_; }

    CameraDatabaseInterface* database_;
    Timer* default_timer_;
    CameraRig rig_;
    std::vector<CameraController*> controllers_;
    CameraController* current_ = nullptr;
    std::vector<CameraTransition> transitions_;
    CameraShakeMixer shaker_;
    std::uint32_t update_count_ = 0;
};

} // namespace tvx
