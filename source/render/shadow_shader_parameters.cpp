/*
 * Answers a shader's questions during the shadow pass from two pointers that the shadow method
 * fills in. The transform, volume and light set come from the model, the selected lights from the
 * caster, and a null pointer leads to a fallback.
 */
#include "render/shadow_shader_parameters.h"

#include "render/light_selection.h"
#include "render/model.h"
#include "render/shadow_caster.h"
#include "scene/light.h"

namespace tvx {

const Matrix4& ShadowShaderParameters::world_matrix() const
{
    return model != nullptr ? model->world : Matrix4::identity();
}

const BoundingVolume* ShadowShaderParameters::bounding_volume() const
{
    return model != nullptr ? &model->bounding_volume() : nullptr;
}

const std::vector<Light*>& ShadowShaderParameters::lights() const
{
    if (model != nullptr && model->light_set != nullptr)
        return model->light_set->lights;
    return LightSP::lights();
}

Light* ShadowShaderParameters::selected_light(std::uint32_t index, bool second) const
{
    // The render word is read again on each call, so a selection replaced later is picked up.
    const auto* selection =
        caster != nullptr ? reinterpret_cast<const LightSelection*>(caster->render_word) : nullptr;
    return selection != nullptr ? selection->selected_light(index, second) : nullptr;
}

} // namespace tvx
