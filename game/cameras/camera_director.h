#pragma once
// A camera director steers one camera. Directors with behaviour (following a
// unit, scripted paths, shakes) build on this; the base only counts its
// once-per-frame updates so that the render pass's bookkeeping can be seen.

#include "scene/camera.h"

#include <cstdint>

namespace tvx {

class CameraDirector
{
  public:
    explicit CameraDirector(tvx::Camera& camera) : camera_(camera) {}
    virtual ~CameraDirector() = default;
    CameraDirector(const CameraDirector&) = delete;
    CameraDirector& operator=(const CameraDirector&) = delete;

    // Moves the camera for the coming frame; called once per frame by the
    // view port that owns the director.
    virtual void update() { ++update_count_; }

    tvx::Camera& camera() { return camera_; }
    std::uint32_t update_count() const { return update_count_; }

  private:
    tvx::Camera& camera_;
    std::uint32_t update_count_ = 0;
};

} // namespace tvx
