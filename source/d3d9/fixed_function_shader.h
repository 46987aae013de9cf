#pragma once
// The vertex side of default render methods: the fixed-function pipeline
// set up from the method's parameter providers (0 transform, 1 light,
// 2 emissive vertex colour, 3 world-space cubic reflection). `apply` sets
// the transforms (identity without a transform provider or without a
// transform facet), camera-space reflection coordinates on stage 1, the
// lighting switch, the lights and the material.
//
// The lights switched on are at most the method's light-provider count:
// for a drawable without transforms the first entries of its light facet's
// list, in list order; for a placed drawable (one with a transform facet)
// the first entries of the shader's own list, which is made again whenever
// the frame, the drawable's position or the facet's list changes: the
// facet's lights ranked by how much they reach the position, directional
// lights first, then point lights by distance (those out of range left
// out).

#include "d3d9/shader_context.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace tvx {
class Light;
class ShaderParameterSource;
} // namespace tvx

namespace tvx::wd3d {

class D3DVertexShader
{
  public:
    virtual ~D3DVertexShader() = default;
    // The layer's vertex shader to set; 0 for the fixed-function pipeline.
    virtual std::uint32_t shader_handle() const { return 0; }
    virtual void apply(ShaderParameterSource* source) = 0;
};

class D3DFixedFunctionShader : public D3DVertexShader
{
  public:
    // Providers other than 0 to 3 are not counted; light providers are cut
    // to the device's active lights.
    D3DFixedFunctionShader(ShaderContext* context, const std::vector<std::uint32_t>& providers);

    void apply(ShaderParameterSource* source) override;

    std::uint32_t transform_count() const { return counts_[0]; }
    std::uint32_t light_count() const { return counts_[1]; }
    std::uint32_t emissive_count() const { return counts_[2]; }
    std::uint32_t reflection_count() const { return counts_[3]; }

    // The lights the last apply switched on, in order.
    const std::vector<const Light*>& chosen_lights() const { return chosen_; }

  private:
    // Ranks the lights into the shader's own list.
    void rank_lights(const std::vector<Light*>& lights, const float position[3]);

    ShaderContext* context_;
    std::uint32_t counts_[4] = {};
    std::int64_t cached_frame_ = -1;
    float cached_position_[3] = {};
    const void* cached_list_ = nullptr;
    std::size_t cached_size_ = 0;
    // The shader's own lights of a placed drawable, with the rank each got
    // (its squared distance as float bits; directional lights -1).
    std::vector<std::pair<const Light*, std::uint32_t>> own_lights_;
    // Scratch of rank_lights, kept for its capacity.
    std::vector<std::pair<float, const Light*>> ranked_;
    std::vector<const Light*> chosen_;
};

} // namespace tvx::wd3d
