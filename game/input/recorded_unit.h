#pragma once
// What the input recorder needs of the unit it records along with the
// controllers: where the unit stands, how it is turned and where its camera
// aims, and a way to put all three back on playback. The world layer makes
// these from script values (a unit) and installs the maker.
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <memory>

namespace tvx {

namespace script {
class ScriptValue;
}

class RecordedUnit
{
  public:
    struct Placement
    {
        Vector3 position;
        GQuat rotation;
        Vector3 camera_target;
    };

    virtual ~RecordedUnit() = default;
    // False once the unit is destroyed.
    virtual bool alive() const = 0;
    virtual Placement placement() = 0;
    // Warps the unit (taken by its next update) and aims its camera.
    virtual void warp(const Placement& placement) = 0;
};

// Null when the value is not a unit.
using RecordedUnitMaker = std::unique_ptr<RecordedUnit> (*)(const script::ScriptValue& value);

} // namespace tvx
