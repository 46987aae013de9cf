// The application's side of ray-cast debug drawing: the switches
// "show_raycast" and "show_ballistics" of the script global "Global" (read
// by name on every cast, so a block replaced by the scripts is never read
// through a stale address; a value that is missing or not a boolean is off)
// and the application's first and third debug line objects.
#pragma once

#include "physics/ray_cast.h"

#include <functional>

namespace tvx {

class StatsBlock;

class ApplicationRayCastLines : public RayCastLines
{
  public:
    ApplicationRayCastLines(std::function<StatsBlock*()> global, LineObject3D* raycast, LineObject3D* ballistic)
        : global_(std::move(global)), raycast_(raycast), ballistic_(ballistic)
    {}
    bool show_raycast() const override;
    bool show_ballistics() const override;
    LineObject3D* raycast_lines() const override { return raycast_; }
    LineObject3D* ballistic_lines() const override { return ballistic_; }

  private:
    bool switch_on(const char* name) const;
    std::function<StatsBlock*()> global_;
    LineObject3D* raycast_;
    LineObject3D* ballistic_;
};

} // namespace tvx
