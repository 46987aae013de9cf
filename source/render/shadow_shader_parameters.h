#pragma once
// The parameter set a shadow method draws a caster's model with: the
// model's world matrix and bounding volume, the current camera, and the
// lights the culling manager selected for the caster; no material.

#include "render/material.h"
#include "render/render_facets.h"

#include <cstdint>
#include <vector>

namespace tvx {

class Light;
class Model;
class ShadowCaster;

class ShadowShaderParameters : public Material::Shader, public BoundingVolumeSP
{
  public:
    // The model's world matrix; the identity without model.
    const Matrix4& world_matrix() const override;
    const Matrix4& view_matrix() const override { return current_view_matrix(); }
    const Matrix4& projection_matrix() const override { return current_projection_matrix(); }
    BoundingVolumeSP* bounding_volume() override { return this; }
    // The model's volume; null without model.
    const BoundingVolume* bounding_volume() const override;
    // The lights of the model's light set; empty without model or set.
    const std::vector<Light*>& lights() const override;
    // Entry `index` of the caster's first (or second) light list; null
    // without a light selection or past the list.
    Light* selected_light(std::uint32_t index, bool second) const override;

    ShadowCaster* caster = nullptr;
    Model* model = nullptr;
};

} // namespace tvx
