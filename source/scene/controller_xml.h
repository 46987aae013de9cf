#pragma once
// Controllers described in definition files: an element with a "v"
// parameter is a constant; otherwise its "key" children (each with "t" and
// "v") make a linear track, cyclic when "cycle" is exactly "true". Key times
// are multiplied by a time scale. The readers report nothing: unreadable
// values fall back to 0, keys without "t" or "v" are skipped. The caller
// owns the controller.

#include "scene/controller.h"

namespace tvx {

class XMLNode;

FloatController* read_float_controller(const XMLNode& node, float time_scale);
Vector2Controller* read_vector2_controller(const XMLNode& node, float time_scale);
Vector3Controller* read_vector3_controller(const XMLNode& node, float time_scale);

} // namespace tvx
