#pragma once
// Test shaders: Direct3D shader assembly turned into byte code by
// MojoShader's assembler, with an optional constant table.

#include <cstdint>
#include <string>
#include <vector>

namespace test_shaders {

// One constant of the table: register set 0 bool, 1 int4, 2 float4,
// 3 sampler; class 0 scalar, 1 vector, 2 matrix rows, 3 matrix columns,
// 4 object; type 3 float, 12 sampler2D.
struct Symbol
{
    std::string name;
    std::uint32_t register_set = 2;
    std::uint32_t register_index = 0;
    std::uint32_t register_count = 1;
    std::uint32_t constant_class = 1;
    std::uint32_t type = 3;
    std::uint32_t rows = 1, columns = 4, elements = 1;
};

// Byte code of the assembly; fails the running test on assembly errors.
// With `table` the code carries a constant table; without symbols it lists
// one boolean "unused_constant" at b15.
std::vector<std::uint8_t> assemble(const std::string& source, const std::vector<Symbol>& symbols = {},
                                   bool table = true);

// MojoShader's assembler writes every pixel-shader-3.0 input declaration
// with usage 0; this puts the usage (Direct3D's number) and index of input
// register v`reg` back.
void set_input_usage(std::vector<std::uint8_t>& code, std::uint32_t reg, std::uint32_t usage,
                     std::uint32_t index = 0);

} // namespace test_shaders
