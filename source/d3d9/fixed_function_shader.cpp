/*
 * Turns a drawable's transform and light facets into Direct3D 9 fixed-function state. The
 * constructor reduces the provider list to four counts, and these steer `apply` through
 * transforms, stage 1, light selection, lighting switch and material, in that order. For a placed
 * drawable `apply` has `rank_lights` fill `own_lights_`, keeps that ranking while its cache keys
 * match, and rebuilds `chosen_` from it on each call. Lights are not switched on here: their slots
 * are only reported as wanted to the context's cache.
 */
#include "d3d9/fixed_function_shader.h"

#include "d3d9/light_cache.h"
#include "render/render_settings.h"
#include "scene/light.h"
#include "utility/math/matrix4.h"

#include <algorithm>
#include <cstring>

namespace tvx::wd3d {

namespace {
namespace d3d = plat::d3d9;
// Direct3D's material colour sources: 0 reads the colour from the material, 1 from the vertex's
// first colour.
constexpr std::uint32_t material_source_material = 0, material_source_color1 = 1;
} // namespace

D3DFixedFunctionShader::D3DFixedFunctionShader(ShaderContext* context,
                                               const std::vector<std::uint32_t>& providers)
    : context_(context)
{
    // Only how often each kind occurs matters, not the order: providers 1, 0, 1, 2 give the counts
    // 1, 2, 1, 0.
    for (std::uint32_t provider : providers)
        if (provider < 4)
            ++counts_[provider];
    counts_[1] = std::min(counts_[1], context->caps.max_active_lights);
}

void D3DFixedFunctionShader::apply(ShaderParameterSource* source)
{
    d3d::GraphicsDevice& layer = *context_->layer;
    // A null source is treated like a drawable without facets, so both pointers may be null from
    // here on.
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
        // Stage state stays on the device until it is changed, so a method without reflection has
        // to undo what a reflecting one set.
        context_->set_stage_state(1, d3d::stage_state::texcoord_index, 0);
        context_->set_stage_state(1, d3d::stage_state::texture_transform_flags, 0);
    } else {
        context_->set_stage_state(1, d3d::stage_state::texcoord_index, d3d::texcoord_camera_space_reflection);
        context_->set_stage_state(1, d3d::stage_state::texture_transform_flags, 3);
        // The view's rotation transposed: camera-space reflection vectors
        // back into world space for the cube map.
        TransformSP* placed = source ? source->transform() : nullptr;
        // Only the 3x3 rotation is turned over. The view's translation in row 3 is left out,
        // because a reflection vector is a direction and must not be moved.
        const Matrix4& v = placed ? placed->view_matrix() : Matrix4::identity();
        d3d::Matrix m = {{{v(0, 0), v(1, 0), v(2, 0), v(0, 3)},
                          {v(0, 1), v(1, 1), v(2, 1), v(1, 3)},
                          {v(0, 2), v(1, 2), v(2, 2), v(2, 3)},
                          {0, 0, 0, v(3, 3)}}};
        layer.set_transform(d3d::transform_kind::texture0 + 1, m);
    }

    // Started before the facet is tested, so that a drawable without lights ends up wanting none
    // instead of keeping the previous drawable's.
    context_->cache->begin_light_selection();
    chosen_.clear();
    if (light && context_->lights) {
        const std::vector<Light*>& list = light->lights();
        const std::size_t n = std::min<std::size_t>(counts_[1], list.size());
        if (TransformSP* placed = source->transform(); !placed) {
            // Lights 0 to n - 1 of the list (a missing or switched-off
            // entry lights nothing).
            for (std::size_t i = 0; i < n; ++i)
                if (list[i] && list[i]->enabled)
                    chosen_.push_back(list[i]);
        } else {
            const Matrix4& world = placed->world_matrix();
            const float position[3] = {world(3, 0), world(3, 1), world(3, 2)};
            // The list is compared by address and size, not entry by entry. `cached_list_` starts
            // null, which no real list matches, so the first placed drawable is ranked in any
            // case.
            if (cached_frame_ != std::int64_t(context_->frame) || cached_list_ != &list ||
                cached_size_ != list.size() || position[0] != cached_position_[0] ||
                position[1] != cached_position_[1] || position[2] != cached_position_[2]) {
                rank_lights(list, position);
                cached_frame_ = context_->frame;
                cached_list_ = &list;
                cached_size_ = list.size();
                std::copy(position, position + 3, cached_position_);
            }
            // The ranking holds all lights that reach the drawable; the provider count cuts it
            // only here. With 2 providers and 5 ranked lights, the first 2 are chosen.
            for (std::size_t i = 0; i < std::min(n, own_lights_.size()); ++i)
                if (own_lights_[i].first)
                    chosen_.push_back(own_lights_[i].first);
        }
        for (const Light* entry : chosen_) {
            const std::uint32_t slot = context_->lights->light_slot(*entry);
            if (slot != LightCache::no_slot)
                context_->cache->want_light(slot);
        }
    }
    // A light facet alone keeps lighting on, even when no light was chosen, because its ambient
    // colour and alpha still have to take effect below.
    if (!light && counts_[1] == 0 && counts_[2] == 0) {
        context_->set_render_state(d3d::render_state::lighting, 0);
        return;
    }
    context_->set_render_state(d3d::render_state::lighting, 1);
    context_->set_render_state(d3d::render_state::emissive_material_source,
                               counts_[2] ? material_source_color1 : material_source_material);
    d3d::Material material;
    if (light) {
        material.diffuse = {1, 1, 1, light->alpha()};
        material.ambient = {1, 1, 1, 1};
        context_->set_render_state(d3d::render_state::ambient, light->ambient_colour());
        context_->set_render_state(d3d::render_state::ambient_material_source, material_source_material);
        context_->set_render_state(d3d::render_state::diffuse_material_source, material_source_material);
    } else {
        // Without a light facet the vertex colour serves as diffuse, and the ambient render state
        // is left as it was.
        context_->set_render_state(d3d::render_state::diffuse_material_source, material_source_color1);
        context_->set_render_state(d3d::render_state::ambient_material_source, material_source_material);
    }
    layer.set_material(material);
}

void D3DFixedFunctionShader::rank_lights(const std::vector<Light*>& lights, const float position[3])
{
    // Directional lights rank first (-1), point lights by squared distance;
    // lights that are off, out of range or of a kind the pipeline has no
    // light for are left out.
    std::vector<std::pair<float, const Light*>>& ranked = ranked_;
    ranked.clear();
    for (const Light* entry : lights) {
        if (!entry || !entry->enabled)
            continue;
        if (entry->type == Light::directional) {
            ranked.emplace_back(-1.0f, entry);
            continue;
        }
        if (entry->type != Light::omni && entry->type != Light::clipped_omni)
            continue;
        float d2 = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float d = entry->world(3, i) - position[i];
            d2 += d * d;
        }
        const float range = (context_->ready ? 8.0f : 1.0f) * entry->far_range;
        // A light exactly at its range is kept. Written as a negated test so that a NaN distance
        // is left out too, which keeps the sort's ordering valid.
        if (!(d2 <= range * range))
            continue;
        ranked.emplace_back(d2, entry);
    }
    // Stable, so lights with equal scores, such as several directional ones at -1, keep their list
    // order. A squared distance is never negative and so cannot rank before them.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    own_lights_.clear();
    for (const auto& [score, entry] : ranked) {
        // The float's bits are copied, not its value converted: a score of -1 is kept as
        // 0xBF800000.
        std::uint32_t bits;
        std::memcpy(&bits, &score, 4);
        own_lights_.emplace_back(entry, bits);
    }
}

} // namespace tvx::wd3d
