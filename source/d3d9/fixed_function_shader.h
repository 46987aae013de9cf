#pragma once
// The vertex side of default render methods: the fixed-function pipeline
// set up from the method's parameter providers (0 transform, 1 light,
// 2 emissive vertex colour, 3 world-space cubic reflection). `apply` sets
// the transforms (identity without a transform provider or without a
// transform facet), camera-space reflection coordinates on stage 1, the
// lighting switch and the material.

#include "d3d9/shader_context.h"

#include <cstdint>
#include <vector>

namespace tvx {
class ShaderParameterSource;
}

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

  private:
    ShaderContext* context_;
    std::uint32_t counts_[4] = {};
};

} // namespace tvx::wd3d
