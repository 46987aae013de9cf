// The World's seam to the visual effects: the system that plays them. The
// World's effect members find it with `system<WorldEffectPlayer>()`; a World
// without one plays nothing (every play answers -1).
#pragma once

#include "script/script_value.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "world/world_system.h"

#include <cstdint>
#include <vector>

namespace tvx {

class Timer;

// How a script asks for a visual effect: the effect's object (nil by
// default), its timer (null: the game timer), the position, a second
// vector, the direction, an optional rotation and the spawn parameters'
// values.
struct EffectRequest
{
    script::ScriptValue object;
    Timer* timer = nullptr;
    Vector3 position;
    Vector3 second;
    Vector3 direction{0.0f, 0.0f, 1.0f};
    GQuat rotation;
    bool has_rotation = false;
    std::vector<script::ScriptValue> parameters;
};

class WorldEffectPlayer : public WorldSystem
{
  public:
    using WorldSystem::WorldSystem;

    // The instance id of the played effect, -1 when nothing plays. View-port
    // mode 0 shows it everywhere, 1 only in the view port, 2 in every view
    // port but that one.
    virtual std::int32_t play_effect(script::idstring name, const EffectRequest& request,
                                     const script::ScriptValue& view_port, int view_port_mode) = 0;
    // False when no live effect has the id.
    virtual bool stop_effect(std::int32_t id) = 0;
    // The id of a definition by name, -1 for an unknown name; and playing
    // a definition by that id (everywhere), -1 when nothing plays. Bodies
    // look the id up once and keep it.
    virtual std::int32_t effect_id(script::idstring /*name*/) const { return -1; }
    virtual std::int32_t play_effect_id(std::int32_t /*id*/, const EffectRequest& /*request*/) { return -1; }
};

} // namespace tvx
