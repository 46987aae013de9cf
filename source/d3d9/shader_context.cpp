/*
 * Routes state requests from shader objects either to the state cache or straight to the graphics
 * layer, and counts both the requests and the calls sent on. On the cached path nothing reaches
 * the layer until flush walks the render, stage and sampler tables. Stage and sampler states share
 * one flat index per table, built as unit times states per unit plus type. layer and cache are
 * used without a null check, so both must be set first.
 */
#include "d3d9/shader_context.h"

#include "utility/math/matrix4.h"

#include <cstring>

namespace tvx::wd3d {

void ShaderContext::set_render_state(std::uint32_t state, std::uint32_t value)
{
    ++requested;
    if (direct_states) {
        // Cached requests are counted as sent in flush instead, so requested minus sent shows what
        // the cache saved once everything is flushed.
        ++sent;
        layer->set_render_state(state, value);
    } else {
        cache->set_render_state(state, value);
    }
}

void ShaderContext::set_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value)
{
    ++requested;
    if (direct_states) {
        ++sent;
        layer->set_texture_stage_state(stage, type, value);
    } else {
        cache->set_texture_stage_state(stage, type, value);
    }
}

void ShaderContext::set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value)
{
    ++requested;
    if (direct_states) {
        ++sent;
        layer->set_sampler_state(sampler, type, value);
    } else {
        cache->set_sampler_state(sampler, type, value);
    }
}

void ShaderContext::flush()
{
    namespace d3d = plat::d3d9;
    cache->render_states.flush([&](std::uint32_t entry, std::uint32_t value) {
        ++sent;
        layer->set_render_state(entry, value);
    });
    cache->stage_states.flush([&](std::uint32_t entry, std::uint32_t value) {
        ++sent;
        // Undoes the packing: stage 2, type 5 is stored as 2 * stage_state_count + 5, so division
        // gives back 2 and the remainder 5.
        layer->set_texture_stage_state(entry / d3d::stage_state_count, entry % d3d::stage_state_count, value);
    });
    cache->sampler_states.flush([&](std::uint32_t entry, std::uint32_t value) {
        ++sent;
        layer->set_sampler_state(entry / d3d::sampler_state_count, entry % d3d::sampler_state_count, value);
    });
}

void ShaderContext::restore_default_states()
{
    namespace d3d = plat::d3d9;
    for (const auto& [state, value] : default_render_states()) {
        layer->set_render_state(state, value);
        // The cache must record the value just sent, or it would go on comparing later requests
        // with an outdated one. Neither counter moves here.
        cache->render_states.store_applied(state, value);
    }
    for (std::uint32_t stage = 0; stage < 8; ++stage) {
        for (const auto& [type, value] : default_stage_states()) {
            // Only stage 0 blends by default.
            std::uint32_t v = value;
            if (stage > 0 && (type == d3d::stage_state::color_op || type == d3d::stage_state::alpha_op))
                v = d3d::texture_op::disable;
            layer->set_texture_stage_state(stage, type, v);
            cache->stage_states.store_applied(stage * d3d::stage_state_count + type, v);
        }
        // Each stage reads the coordinate set of its own number, which one table shared by the
        // stages cannot express. Coming after the table loop, this value wins.
        layer->set_texture_stage_state(stage, d3d::stage_state::texcoord_index, stage);
        cache->stage_states.store_applied(stage * d3d::stage_state_count + d3d::stage_state::texcoord_index,
                                          stage);
    }
    for (std::uint32_t sampler = 0; sampler < d3d::stage_count; ++sampler)
        for (const auto& [type, value] : default_sampler_states()) {
            layer->set_sampler_state(sampler, type, value);
            cache->sampler_states.store_applied(sampler * d3d::sampler_state_count + type, value);
        }
}

plat::d3d9::Matrix layer_matrix(const Matrix4& matrix)
{
    plat::d3d9::Matrix out;
    // A plain byte copy without transposing; it relies on both matrices having the same element
    // type and layout.
    std::memcpy(out.m, matrix.m, sizeof out.m);
    return out;
}

} // namespace tvx::wd3d
