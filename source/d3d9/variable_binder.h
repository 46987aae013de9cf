#pragma once
// The variable binder of a custom shader: each constant of the shader's
// constant table, by its name, bound once to the engine value that fills it
// at every draw. Names are engine variables (engine_shader_variables.cpp,
// trailing digits stripped and not used: light_pos1 binds "light_pos",
// which reads light 0, and diffuse_texture2 binds slot 0's texture), "ref_" + the name
// of a custom variable of the drawn object (by the constant's class:
// float, vector, matrix, their arrays, or a texture for samplers), or for
// samplers a material texture slot name, a named device texture, or
// "back_buffer_copy". A "ref_" constant of a class no custom variable has
// (a non-sampler object, a struct) is left unbound.

#include "d3d9/shader_context.h"
#include "platform/d3d9/shader_translation.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tvx {
class ShaderParameterSource;
class Texture;
} // namespace tvx

namespace tvx::wd3d {

class D3DVariableBinder;

struct VariableBinding
{
    using Setter = void (*)(const D3DVariableBinder& binder, const VariableBinding& binding);
    Setter setter = nullptr;
    // The setter's argument: an idstring index, a slot, an engine argument.
    std::uint32_t argument = 0;
    // A texture bound by name.
    Texture* texture = nullptr;
    std::uint32_t register_index = 0;
    std::uint32_t elements = 0;
    std::uintptr_t handle = 0;
};

struct EngineVariableEntry
{
    VariableBinding::Setter setter = nullptr;
    std::uint32_t argument = 0;
};

// The engine variables by name (filled on first use, kept for the process).
const std::map<std::string, EngineVariableEntry>& engine_variables();

// The material texture slot names, slots 0 to 13.
extern const char* const texture_slot_names[14];

// The name without its trailing decimal digits; `number` gets their value,
// -1 when there are none.
std::string split_trailing_number(const std::string& name, std::int64_t* number);

class D3DVariableBinder
{
  public:
    // Compiles the table; an unknown name throws ErrorWithCStack
    // "[D3DVariableBinder] Error compiling variable binder. Unknown variable: "
    // followed by the name without its trailing digits. Named textures and
    // the back-buffer copy are looked up now, not at draw time.
    D3DVariableBinder(ShaderContext* context, plat::d3d9::ConstantTable table,
                      const std::map<script::idstring, Texture*>& named_textures, Texture* back_buffer_copy);

    // Writes every bound constant for one draw (nothing without bindings).
    void apply(ShaderParameterSource* source);

    const std::vector<VariableBinding>& bindings() const { return bindings_; }
    ShaderContext& context() const { return *context_; }
    const plat::d3d9::ConstantTable& table() const { return table_; }
    ShaderParameterSource* source() const { return source_; }

  private:
    ShaderContext* context_;
    plat::d3d9::ConstantTable table_;
    ShaderParameterSource* source_ = nullptr;
    std::vector<VariableBinding> bindings_;
};

} // namespace tvx::wd3d
