#pragma once
// The vertex and pixel shaders of shader-library passes: the layer's shader
// made from the pass's byte code (one per distinct code, shared through the
// shader cache), and the variable binder over the code's constant table.

#include "d3d9/builtin_pixel_shaders.h"
#include "d3d9/fixed_function_shader.h"
#include "d3d9/shader_library.h"
#include "d3d9/variable_binder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx::wd3d {

// The layer's shaders by their byte code. A shader is made on the first
// request with a use for the caller and one kept by the cache, so that it
// stays made after its last user released it.
class ShaderCache
{
  public:
    explicit ShaderCache(ShaderContext* context) : context_(context) {}
    ~ShaderCache();
    ShaderCache(const ShaderCache&) = delete;
    ShaderCache& operator=(const ShaderCache&) = delete;

    // Throws CapabilityViolationException "[D3DResourceManager] Failed
    // creating vertex shader." (pixel shader) when the layer refuses the code.
    std::uint32_t create(plat::d3d9::ShaderKind kind, const std::vector<std::uint8_t>& code);
    // Drops one use; at none the layer's shader is released.
    void release(plat::d3d9::ShaderKind kind, std::uint32_t handle);
    std::uint32_t use_count(plat::d3d9::ShaderKind kind, const std::vector<std::uint8_t>& code) const;

  private:
    struct Entry
    {
        std::uint32_t handle = 0;
        std::uint32_t uses = 0;
    };
    std::map<std::vector<std::uint8_t>, Entry>& cache(plat::d3d9::ShaderKind kind)
    {
        return kind == plat::d3d9::ShaderKind::vertex ? vertex_ : pixel_;
    }
    ShaderContext* context_;
    std::map<std::vector<std::uint8_t>, Entry> vertex_, pixel_;
};

// What the custom shaders are made with.
struct CustomShaderSupport
{
    ShaderContext* context = nullptr;
    ShaderCache* cache = nullptr;
    std::map<script::idstring, Texture*> named_textures;
    Texture* back_buffer_copy = nullptr;
};

class D3DCustomVertexShader : public D3DVertexShader, public DeviceShader
{
  public:
    // Throws CapabilityViolationException "[D3DCustomVertexShader] Failed
    // gettings shader constant table for vertex shader. " when the code has
    // no constant table, and the binder's errors.
    D3DCustomVertexShader(const CustomShaderSupport& support, const std::vector<std::uint8_t>& code);
    ~D3DCustomVertexShader() override;
    std::uint32_t shader_handle() const override { return handle_; }
    void apply(ShaderParameterSource* source) override { binder_->apply(source); }
    D3DVariableBinder& binder() { return *binder_; }

  private:
    ShaderCache* cache_;
    std::uint32_t handle_ = 0;
    std::unique_ptr<D3DVariableBinder> binder_;
};

class D3DCustomPixelShader : public D3DPixelShader, public DeviceShader
{
  public:
    // As the vertex shader, with "[D3DCustomPixelShader] Failed gettings
    // shader constant table for pixel shader. ".
    D3DCustomPixelShader(const CustomShaderSupport& support, const std::vector<std::uint8_t>& code);
    ~D3DCustomPixelShader() override;
    std::uint32_t shader_handle() const override { return handle_; }
    // Every blend stage reads its own texture coordinates.
    void apply_states() override;
    void bind_textures(ShaderParameterSource* source) override { binder_->apply(source); }
    D3DVariableBinder& binder() { return *binder_; }

  private:
    ShaderCache* cache_;
    std::uint32_t handle_ = 0;
    std::unique_ptr<D3DVariableBinder> binder_;
};

class CustomShaderMaker : public DeviceShaderMaker
{
  public:
    explicit CustomShaderMaker(CustomShaderSupport support) : support_(std::move(support)) {}
    std::unique_ptr<DeviceShader> make_vertex_shader(const std::vector<std::uint8_t>& code) override
    {
        return std::make_unique<D3DCustomVertexShader>(support_, code);
    }
    std::unique_ptr<DeviceShader> make_pixel_shader(const std::vector<std::uint8_t>& code) override
    {
        return std::make_unique<D3DCustomPixelShader>(support_, code);
    }
    CustomShaderSupport& support() { return support_; }

  private:
    CustomShaderSupport support_;
};

} // namespace tvx::wd3d
