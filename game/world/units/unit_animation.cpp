#include "world/units/unit_animation.h"

#include "utility/math/matrix4.h"
#include "world/units/unit.h"

namespace tvx {

script::ScriptValue UnitAnimation::unit_script_value()
{
    return unit_.script_value();
}

animation::Animator* UnitAnimation::animator()
{
    return unit_.model_instance() != nullptr ? unit_.model_instance()->animator() : nullptr;
}

Object3D* UnitAnimation::find_object(script::idstring object_name)
{
    return unit_.model_instance() != nullptr ? unit_.model_instance()->find_object(object_name) : nullptr;
}

Matrix4 UnitAnimation::world_matrix()
{
    return unit_.world_matrix();
}

GQuat UnitAnimation::local_rotation()
{
    return unit_.local_rotation();
}

Vector3 UnitAnimation::base_position()
{
    return unit_.local_matrix().translation();
}

void UnitAnimation::rumble(std::uint32_t side, float amplitude, float duration)
{
    unit_.rumble(static_cast<int>(side), amplitude, duration);
}

std::int32_t UnitAnimation::airborn()
{
    return unit_.airborne_frames();
}

} // namespace tvx
