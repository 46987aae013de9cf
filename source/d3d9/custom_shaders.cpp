/*
 * Shares device shaders between passes with identical byte code and couples each one to a variable
 * binder. A custom shader first takes a use from ShaderCache, then builds its binder from the
 * constant table in the same code, and gives the use back on destruction. The shaders hold a plain
 * pointer to the cache, so the cache must outlive them.
 */
#include "d3d9/custom_shaders.h"

#include "d3d9/d3d_errors.h"

namespace tvx::wd3d {

namespace d3d = plat::d3d9;

// Releases every remaining entry whatever its use count, through the context's layer, which must
// therefore still exist.
ShaderCache::~ShaderCache()
{
    for (auto* table : {&vertex_, &pixel_})
        for (auto& [code, entry] : *table)
            context_->layer->release_object(entry.handle);
}

std::uint32_t ShaderCache::create(d3d::ShaderKind kind, const std::vector<std::uint8_t>& code)
{
    auto& table = cache(kind);
    // Keyed by the full byte code, so two equal buffers share one handle.
    if (auto found = table.find(code); found != table.end()) {
        ++found->second.uses;
        return found->second.handle;
    }
    std::uint32_t handle = 0;
    // A zero handle counts as failure even if the call succeeded, since 0 stands for the
    // fixed-function stages.
    if (d3d::failed(context_->layer->create_shader(kind, code.data(), code.size(), &handle)) || !handle)
        throw CapabilityViolationException(kind == d3d::ShaderKind::vertex
                                               ? "[D3DResourceManager] Failed creating vertex shader."
                                               : "[D3DResourceManager] Failed creating pixel shader.");
    // One use is the caller's and one the cache's own. Two requests for the same code give 3, and
    // two releases bring it back to 1, so the shader stays made.
    table.emplace(code, Entry{handle, 2});
    return handle;
}

// The map is keyed by code, so finding a handle takes a linear scan. An unknown handle is ignored.
void ShaderCache::release(d3d::ShaderKind kind, std::uint32_t handle)
{
    auto& table = cache(kind);
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it->second.handle == handle) {
            // Callers must release exactly once per create; an extra release would use up the
            // cache's own use and destroy the shader.
            if (--it->second.uses == 0) {
                context_->layer->release_object(handle);
                table.erase(it);
            }
            return;
        }
}

// Includes the cache's own use, so 1 means made but unused, and 0 means not in the cache.
std::uint32_t ShaderCache::use_count(d3d::ShaderKind kind, const std::vector<std::uint8_t>& code) const
{
    const auto& table = kind == d3d::ShaderKind::vertex ? vertex_ : pixel_;
    auto found = table.find(code);
    return found == table.end() ? 0 : found->second.uses;
}

namespace {

d3d::ConstantTable read_table(d3d::ShaderKind kind, const std::vector<std::uint8_t>& code,
                              const char* message)
{
    d3d::ConstantTable table;
    if (!table.read(kind, code.data(), code.size()))
        throw CapabilityViolationException(message);
    return table;
}

} // namespace

D3DCustomVertexShader::D3DCustomVertexShader(const CustomShaderSupport& support,
                                             const std::vector<std::uint8_t>& code)
    : cache_(support.cache)
{
    handle_ = cache_->create(d3d::ShaderKind::vertex, code);
    // A constructor that throws never reaches its destructor, so the use taken above has to be
    // returned here.
    try {
        binder_ = std::make_unique<D3DVariableBinder>(
            support.context,
            read_table(d3d::ShaderKind::vertex, code,
                       "[D3DCustomVertexShader] Failed gettings shader constant table for vertex shader. "),
            support.named_textures, support.back_buffer_copy);
    } catch (...) {
        cache_->release(d3d::ShaderKind::vertex, handle_);
        throw;
    }
}

D3DCustomVertexShader::~D3DCustomVertexShader()
{
    // Members are destroyed only after this body, so the explicit reset is what makes the binder
    // go before its shader.
    binder_.reset();
    cache_->release(d3d::ShaderKind::vertex, handle_);
}

// Takes and returns its use as the vertex shader does. The base class's descriptive numbers are
// all passed as 0.
D3DCustomPixelShader::D3DCustomPixelShader(const CustomShaderSupport& support,
                                           const std::vector<std::uint8_t>& code)
    : D3DPixelShader(support.context, 0, 0, 0, 0), cache_(support.cache)
{
    handle_ = cache_->create(d3d::ShaderKind::pixel, code);
    try {
        binder_ = std::make_unique<D3DVariableBinder>(
            support.context,
            read_table(d3d::ShaderKind::pixel, code,
                       "[D3DCustomPixelShader] Failed gettings shader constant table for pixel shader. "),
            support.named_textures, support.back_buffer_copy);
    } catch (...) {
        cache_->release(d3d::ShaderKind::pixel, handle_);
        throw;
    }
}

D3DCustomPixelShader::~D3DCustomPixelShader()
{
    binder_.reset();
    cache_->release(d3d::ShaderKind::pixel, handle_);
}

void D3DCustomPixelShader::apply_states()
{
    // Capped at 8 stages even if the device reports more; a device reporting 4 gets stages 0 to 3
    // mapped to coordinate sets 0 to 3.
    const std::uint32_t stages = std::min<std::uint32_t>(context_->caps.max_texture_blend_stages, 8);
    for (std::uint32_t stage = 0; stage < stages; ++stage)
        context_->set_stage_state(stage, d3d::stage_state::texcoord_index, stage);
}

} // namespace tvx::wd3d
