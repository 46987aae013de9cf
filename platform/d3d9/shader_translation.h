#pragma once
// Direct3D 9 shader byte code read with MojoShader: the GLSL text the layer
// compiles (OpenGL 3.3 core, entry point d3d_main, inputs and outputs under
// the layer's common names), the registers the program reads, and the
// shader's constant table (the symbols of its CTAB block) with setters that
// write registers as Direct3D's utility library packs them.

#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/layer_shaders.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::d3d9 {

class GraphicsDevice;

struct ShaderTranslation
{
    ShaderKind kind = ShaderKind::vertex;
    std::uint32_t major = 0, minor = 0;
    // Declarations and d3d_main; the layer adds the common frame.
    std::string glsl;
    // Statements that main runs before d3d_main (copies of inputs into
    // registers that the shader writes).
    std::string setup;
    // Float, integer and boolean registers the program reads, each a run of
    // registers packed in this order into its uniform array.
    struct Registers
    {
        std::uint8_t set = 0; // 0 float, 1 integer, 2 boolean
        std::uint32_t index = 0, count = 1;
        bool constant = false; // a run filled from `defined` once
    };
    std::vector<Registers> registers;
    std::uint32_t packed_float = 0, packed_int = 0, packed_bool = 0;
    // Values of def instructions, for runs marked constant.
    struct Defined
    {
        std::uint8_t set = 0;
        std::uint32_t index = 0;
        float f[4] = {};
        std::int32_t i[4] = {};
    };
    std::vector<Defined> defined;
    // Samplers: stage and kind (0 2D, 1 cube, 2 volume) and GLSL name.
    struct Sampler
    {
        std::uint32_t stage = 0;
        std::uint32_t type = 0;
        std::string name;
    };
    std::vector<Sampler> samplers;
    // Vertex inputs by usage and index with their GLSL names.
    struct Input
    {
        std::uint8_t usage = 0, index = 0;
        std::string name;
    };
    std::vector<Input> inputs;
    // Varyings outside the common set ("io_" names) the program declares.
    std::vector<std::string> extra_varyings;
};

// Translates byte code; false with the parser's first error in `error` when
// the code is not a shader MojoShader can read.
bool translate_shader(const std::uint8_t* code, std::size_t size, ShaderTranslation* translation,
                      std::string* error);

// One constant of a constant table (D3DXCONSTANT_DESC's fields).
struct ConstantDescription
{
    std::string name;
    std::uint32_t register_set = 0; // 0 bool, 1 int4, 2 float4, 3 sampler
    std::uint32_t register_index = 0;
    std::uint32_t register_count = 0;
    std::uint32_t constant_class =
        0;                  // 0 scalar, 1 vector, 2 matrix rows, 3 matrix columns, 4 object, 5 struct
    std::uint32_t type = 0; // 10 to 14: samplers
    std::uint32_t rows = 0, columns = 0, elements = 0;
};

// The constant table of a shader, and the utility library's setters over a
// device: each writes the registers of one constant of this table into the
// device's register file of the table's shader kind, never past the
// constant's register count.
class ConstantTable
{
  public:
    // False when the code has no readable constant table.
    bool read(ShaderKind kind, const std::uint8_t* code, std::size_t size);

    ShaderKind kind() const { return kind_; }
    std::uint32_t constant_count() const { return std::uint32_t(constants_.size()); }
    // Handles are constant index + 1; 0 for an index out of range.
    std::uintptr_t constant(std::uint32_t index) const { return index < constants_.size() ? index + 1 : 0; }
    // Null for a handle that is not this table's.
    const ConstantDescription* description(std::uintptr_t handle) const;

    Result set_float(GraphicsDevice& device, std::uintptr_t handle, float value) const;
    Result set_float_array(GraphicsDevice& device, std::uintptr_t handle, const float* values,
                           std::uint32_t count) const;
    Result set_matrix(GraphicsDevice& device, std::uintptr_t handle, const Matrix& matrix) const;
    Result set_matrix_array(GraphicsDevice& device, std::uintptr_t handle, const Matrix* matrices,
                            std::uint32_t count) const;
    Result set_matrix_pointer_array(GraphicsDevice& device, std::uintptr_t handle,
                                    const Matrix* const* matrices, std::uint32_t count) const;

  private:
    Result write_registers(GraphicsDevice& device, const ConstantDescription& constant, const float* values,
                           std::uint32_t registers) const;

    ShaderKind kind_ = ShaderKind::vertex;
    std::vector<ConstantDescription> constants_;
};

} // namespace plat::d3d9
