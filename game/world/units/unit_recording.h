#pragma once
// A unit as the input recorder sees it: its position, its rotation and the
// target of its extension named "camera" (through that extension's
// get_target_pos and set_target_pos; for a unit without one the lookup of
// those members raises its script error). The unit is held through its
// script value, so a destroyed unit is noticed instead of used.
#include "input/recorded_unit.h"

#include <memory>

namespace tvx {

namespace script {
class ScriptValue;
}

// Null for any value that is not a live unit (nil included).
std::unique_ptr<RecordedUnit> recorded_unit_of(const script::ScriptValue& value);

} // namespace tvx
