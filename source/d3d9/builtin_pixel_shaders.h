#pragma once
// The pixel side of default render methods: twelve built-in shaders, by the
// render-method database's shader number, that configure the fixed-function
// texture stages (no programmable pixel shader). `apply_states` sets the
// stage, sampler and render states of the shader and is called when the
// drawing switches to another shader object; `bind_textures` binds the
// drawable's material textures to stages for every draw.
//
// Every shader sets a complete set of stages of its own, the per-pixel ones
// included, so that what it draws does not depend on the draw before it.

#include "d3d9/shader_context.h"

#include <cstdint>
#include <memory>

namespace tvx {
class ShaderParameterSource;
}

namespace tvx::wd3d {

class D3DPixelShader
{
  public:
    D3DPixelShader(ShaderContext* context, std::uint32_t version, std::uint32_t operations,
                   std::uint32_t stages, std::uint32_t textures)
        : context_(context), version_(version), operations_(operations), stages_(stages), textures_(textures)
    {}
    virtual ~D3DPixelShader() = default;
    D3DPixelShader(const D3DPixelShader&) = delete;
    D3DPixelShader& operator=(const D3DPixelShader&) = delete;

    virtual void apply_states() = 0;
    // A null source unbinds every stage the shader uses.
    virtual void bind_textures(ShaderParameterSource* source) = 0;
    // The layer's pixel shader to set; 0 for the fixed-function stages.
    virtual std::uint32_t shader_handle() const { return 0; }

    // What the shader records about itself (the device reads none of it).
    std::uint32_t version() const { return version_; }
    std::uint32_t operations() const { return operations_; }
    std::uint32_t blend_stages() const { return stages_; }
    std::uint32_t simultaneous_textures() const { return textures_; }

  protected:
    ShaderContext* context_;

  private:
    std::uint32_t version_, operations_, stages_, textures_;
};

// Number of built-in shader numbers (0 to 12; number 10 has no shader).
constexpr std::uint32_t builtin_pixel_shader_count = 13;

// The shader of a number; null for 10 and numbers above 12. The reflection
// shaders (6 and 7) throw CapabilityViolationException "Direct3D - Unknown
// capability violation exception." on a device without cube textures.
std::unique_ptr<D3DPixelShader> make_builtin_pixel_shader(std::uint32_t number, ShaderContext* context);

// The class name of a number's shader ("D3DWhitePS" ...); empty for none.
const char* builtin_pixel_shader_class(std::uint32_t number);

} // namespace tvx::wd3d
