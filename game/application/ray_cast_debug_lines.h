// The application's side of ray-cast debug drawing: the switches
// "show_raycast", "show_ballistics" and "show_collision_mover" of the script global "Global" (read
// by name on every cast, so a block replaced by the scripts is never read
// through a stale address; a value that is missing or not a boolean is off)
// and the application's first and third debug line objects.
#pragma once

#include "physics/ray_cast.h"

#include <functional>

namespace tvx {

class DebugLines;
class StatsBlock;

class ApplicationRayCastLines : public RayCastLines
{
  public:
    ApplicationRayCastLines(std::function<StatsBlock*()> global, DebugLines* raycast, DebugLines* ballistic)
        : global_(std::move(global)), raycast_(raycast), ballistic_(ballistic)
    {}
    bool show_raycast() const override;
    bool show_ballistics() const override;
    bool show_collision_mover() const override;
    DebugLines* raycast_lines() const override { return raycast_; }
    DebugLines* ballistic_lines() const override { return ballistic_; }

  private:
    bool switch_on(const char* name) const;
    std::function<StatsBlock*()> global_;
    DebugLines* raycast_;
    DebugLines* ballistic_;
};

} // namespace tvx
