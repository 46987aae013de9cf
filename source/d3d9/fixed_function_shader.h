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
// list, in list order. A placed drawable (one with a transform facet) takes
// them from the shader's own list, which is kept per frame and position
// and which nothing fills: such drawables get ambient and emissive light
// only.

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
    ShaderContext* context_;
    std::uint32_t counts_[4] = {};
    std::int64_t cached_frame_ = -1;
    float cached_position_[3] = {};
    // The shader's own lights of a placed drawable, with a value kept beside
    // each; an entry without a light is passed over.
    std::vector<std::pair<const Light*, std::uint32_t>> own_lights_;
    std::vector<const Light*> chosen_;
};

} // namespace tvx::wd3d
