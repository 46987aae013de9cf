#pragma once
// The camera database: the named camera definitions of the game, read from
// one XML file, from which directors make camera controllers by name.
//
// The root element (any name) holds `camera` elements of `type` "target"
// with `camera` and `target` chain elements (offsets and `controller`
// children). Other kinds, unknown children and text are skipped; a
// controller of a missing or unknown `type` is skipped together with its
// smoothing. A later definition of the same name replaces the earlier one.
// Bad content (an expression that does not compile, a number that is not
// finite, a reference index out of range) is an ErrorWithCStack naming the
// file and the camera; the database then keeps what it held before.

#include "cameras/camera_controller.h"
#include "cameras/controller_smoothing.h"
#include "cameras/target_camera_controllers.h"
#include "utility/math/vector3.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class XMLNode;

inline constexpr std::uint32_t TARGET_CAMERA_TYPE_ID = 0x876D1A7B;

struct ControllerChain
{
    ControllerChain() = default;
    // Clones every controller and copies every smoothing record.
    ControllerChain(const ControllerChain& other);
    ControllerChain& operator=(const ControllerChain& other);
    void clear();
    // Reads a chain element: offsets, then every `controller` child.
    void parse(const XMLNode& element);

    Vector3 local_offset;
    Vector3 world_offset;
    std::vector<std::unique_ptr<target_camera::Controller>> controllers;
    std::vector<ControllerSmoothing> smoothings;
};

class CameraControllerInfo
{
  public:
    virtual ~CameraControllerInfo() = default;
    virtual void parse(const XMLNode& element) = 0;
};

class TargetCameraInfo : public CameraControllerInfo
{
  public:
    void parse(const XMLNode& element) override;

    ControllerChain camera_chain;
    ControllerChain target_chain;
    script::idstring name;
};

class CameraDatabaseInterface
{
  public:
    virtual ~CameraDatabaseInterface() = default;
    virtual void load(const std::string& file_name) = 0;
    // A new controller of the named definition for the (director, camera)
    // pair, owned by the caller; null when there is no such definition.
    virtual CameraController* create_controller(script::idstring name,
                                                const CameraController::Owner& owner) = 0;
};

class CameraDatabase : public CameraDatabaseInterface
{
  public:
    struct Entry
    {
        std::uint32_t type_id = 0;
        std::unique_ptr<CameraControllerInfo> definition;
    };

    // Target cameras made from the definitions run by `game_timer` while no
    // script sets them another timer.
    explicit CameraDatabase(Timer& game_timer) : game_timer_(&game_timer) {}

    // Reads a definitions file; a file that cannot be read gives an empty
    // database.
    void load(const std::string& file_name) override;
    // Replaces the definitions by those under root; file_name names the
    // source in messages.
    void parse(const XMLNode& root, const std::string& file_name);
    CameraController* create_controller(script::idstring name, const CameraController::Owner& owner) override;
    void clear() { definitions_.clear(); }

    // The target-camera definition of a name, null when none.
    const TargetCameraInfo* find_target(script::idstring name) const;
    std::size_t size() const { return definitions_.size(); }

  private:
    Timer* game_timer_;
    std::map<script::idstring, Entry> definitions_;
};

} // namespace tvx
