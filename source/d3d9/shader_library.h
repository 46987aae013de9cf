#pragma once
// Shader libraries: object-database records holding compiled vertex and
// pixel shaders for custom render methods. A D3DShaderLibrary lists shaders
// by name; a D3DShader holds named techniques (one per render pass id), each
// an ordered list of passes; a D3DShaderPass holds render and sampler states
// and the byte code of one vertex and one pixel shader.
//
// Records are checked as they are read: counts and code sizes must fit in
// the bytes left, render states must lie in the state cache's table (0 to
// 209), samplers and sampler states below 16; anything else throws
// std::range_error naming the stream. The payloads carry no object name.

#include "d3d9/shader_context.h"
#include "scene/persistent_object.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {
class ObjectFactoryRegistry;
class ShaderParameterSource;
}

namespace tvx::wd3d {

namespace type_ids {
inline constexpr std::uint32_t shader_library = 0x12812C1A;
inline constexpr std::uint32_t shader = 0x7F3552D1;
inline constexpr std::uint32_t shader_pass = 0x214B1AAF;
} // namespace type_ids

// One state of a pass: kind 0 a literal value, 1 the state value of the
// drawable's custom variable named by `name`; other kinds are kept and
// never applied.
struct ShaderStateEntry
{
    std::uint32_t state = 0;
    std::uint8_t kind = 0;
    std::uint32_t value = 0;
    script::idstring name;
};

struct SamplerStateGroup
{
    std::uint32_t sampler = 0;
    std::vector<ShaderStateEntry> states;
};

// The device shader objects a pass makes from its byte code; the device
// supplies the maker (tests a stand-in).
class DeviceShader
{
  public:
    virtual ~DeviceShader() = default;
};
class DeviceShaderMaker
{
  public:
    virtual ~DeviceShaderMaker() = default;
    // Throws when the code cannot be made into a shader.
    virtual std::unique_ptr<DeviceShader> make_vertex_shader(const std::vector<std::uint8_t>& code) = 0;
    virtual std::unique_ptr<DeviceShader> make_pixel_shader(const std::vector<std::uint8_t>& code) = 0;
};

class D3DShaderPass : public WithTypeId<type_ids::shader_pass, PersistentObject>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Hands the render states (the sampler states) to the cache through the
    // context; named values come from the source's custom variables.
    void apply_render_states(ShaderContext& context, ShaderParameterSource* source) const;
    void apply_sampler_states(ShaderContext& context, ShaderParameterSource* source) const;
    // Makes the device shaders of both codes; errors of the maker pass
    // through. True when made.
    bool create_device_shaders(DeviceShaderMaker& maker);

    std::vector<ShaderStateEntry> render_states;
    std::vector<SamplerStateGroup> samplers;
    std::vector<std::uint8_t> vertex_code;
    std::vector<std::uint8_t> pixel_code;
    std::unique_ptr<DeviceShader> vertex_shader;
    std::unique_ptr<DeviceShader> pixel_shader;
};

struct ShaderTechnique
{
    script::idstring name;
    std::vector<D3DShaderPass*> passes; // not owned; may be null
};

class D3DShader : public WithTypeId<type_ids::shader, PersistentObject>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // The pass at `index` of the first technique named `technique`; null
    // when no technique has the name or the index is past its passes.
    D3DShaderPass* find_pass(script::idstring technique, std::uint32_t index) const;
    // Passes of the first technique named `technique` (0 when none).
    std::uint32_t pass_count(script::idstring technique) const;
    // False at the first pass that is missing or answers false.
    bool create_device_shaders(DeviceShaderMaker& maker);

    std::vector<ShaderTechnique> techniques;
};

class D3DShaderLibrary : public WithTypeId<type_ids::shader_library, PersistentObject>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Makes every listed shader's device shaders; a shader with a missing
    // pass is dropped from the list, a name listed without a shader stays
    // (it draws nothing). Answers true.
    bool create_device_shaders(DeviceShaderMaker& maker);

    std::map<script::idstring, D3DShader*> shaders; // not owned; may be null
};

// Registers (unregisters) the factories of the three record types; a type
// already registered keeps its own factory.
void register_shader_library_types(ObjectFactoryRegistry& registry);
void unregister_shader_library_types(ObjectFactoryRegistry& registry);

} // namespace tvx::wd3d
