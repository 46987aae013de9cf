#include "d3d9/fixed_function_shader.h"

#include "render/render_settings.h"
#include "scene/math/matrix4.h"

#include <algorithm>

namespace tvx::wd3d {

namespace {
namespace d3d = plat::d3d9;
constexpr std::uint32_t material_source_material = 0, material_source_color1 = 1;
} // namespace

D3DFixedFunctionShader::D3DFixedFunctionShader(ShaderContext* context,
                                               const std::vector<std::uint32_t>& providers)
    : context_(context)
{
    for (std::uint32_t provider : providers)
        if (provider < 4)
            ++counts_[provider];
    counts_[1] = std::min(counts_[1], context->caps.max_active_lights);
}

void D3DFixedFunctionShader::apply(ShaderParameterSource* source)
{
    d3d::GraphicsDevice& layer = *context_->layer;
    TransformSP* transform = source && counts_[0] ? source->transform() : nullptr;
    LightSP* light = source ? source->light() : nullptr;
    if (transform) {
        layer.set_transform(d3d::transform_kind::world, layer_matrix(transform->world_matrix()));
        layer.set_transform(d3d::transform_kind::view, layer_matrix(transform->view_matrix()));
        layer.set_transform(d3d::transform_kind::projection, layer_matrix(transform->projection_matrix()));
    } else {
        // No transform provider, or a drawable without transforms: identity.
        layer.set_transform(d3d::transform_kind::world, d3d::Matrix::identity());
        layer.set_transform(d3d::transform_kind::view, d3d::Matrix::identity());
        layer.set_transform(d3d::transform_kind::projection, d3d::Matrix::identity());
    }

    if (counts_[3] == 0) {
        context_->set_stage_state(1, d3d::stage_state::texcoord_index, 0);
        context_->set_stage_state(1, d3d::stage_state::texture_transform_flags, 0);
    } else {
        context_->set_stage_state(1, d3d::stage_state::texcoord_index, d3d::texcoord_camera_space_reflection);
        context_->set_stage_state(1, d3d::stage_state::texture_transform_flags, 3);
        // The view's rotation transposed: camera-space reflection vectors
        // back into world space for the cube map.
        const Matrix4& v = transform ? transform->view_matrix() : Matrix4::identity();
        d3d::Matrix m = {{{v(0, 0), v(1, 0), v(2, 0), v(0, 3)},
                          {v(0, 1), v(1, 1), v(2, 1), v(1, 3)},
                          {v(0, 2), v(1, 2), v(2, 2), v(2, 3)},
                          {0, 0, 0, v(3, 3)}}};
        layer.set_transform(d3d::transform_kind::texture0 + 1, m);
    }

    context_->cache->begin_light_selection();
    if (!light && counts_[1] == 0 && counts_[2] == 0) {
        context_->set_render_state(d3d::render_state::lighting, 0);
        return;
    }
    context_->set_render_state(d3d::render_state::lighting, 1);
    context_->set_render_state(d3d::render_state::emissive_material_source,
                               counts_[2] ? material_source_color1 : material_source_material);
    d3d::Material material;
    if (light) {
        // Light facets carry no light list yet: the drawable is lit by the
        // ambient colour of the frame and its emissive colour.
        material.diffuse = {1, 1, 1, 1};
        material.ambient = {1, 1, 1, 1};
        const RenderSettings* settings = RenderSettings::global();
        context_->set_render_state(d3d::render_state::ambient, settings ? settings->ambient : 0);
        context_->set_render_state(d3d::render_state::ambient_material_source, material_source_material);
        context_->set_render_state(d3d::render_state::diffuse_material_source, material_source_material);
    } else {
        context_->set_render_state(d3d::render_state::diffuse_material_source, material_source_color1);
        context_->set_render_state(d3d::render_state::ambient_material_source, material_source_material);
    }
    layer.set_material(material);
}

} // namespace tvx::wd3d
