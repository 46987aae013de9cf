// Shader byte code through MojoShader's GLSL profile, rewritten for an
// OpenGL 3.3 core context, and the constant-table setters.

#include "platform/d3d9/shader_translation.h"

#include "platform/d3d9/layer.h"

#include <mojoshader/mojoshader.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

namespace plat::d3d9 {

namespace {

// Lets unique_ptr hand the parse result back to MojoShader, whose own function must free it.
struct ParseDeleter
{
    void operator()(const MOJOSHADER_parseData* data) const { MOJOSHADER_freeParseData(data); }
};
using Parse = std::unique_ptr<const MOJOSHADER_parseData, ParseDeleter>;

// No swizzles, sampler maps or custom allocators are given. The returned strings and arrays belong
// to the parse data, so whatever is to be kept must be copied before the Parse goes out of scope.
Parse parse(const std::uint8_t* code, std::size_t size)
{
    return Parse(MOJOSHADER_parse(MOJOSHADER_PROFILE_GLSL, "d3d_main", code, static_cast<unsigned>(size),
                                  nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr));
}

// Byte code is a whole number of tokens, at least a version token and the
// end token, and not larger than the parser's size argument can say.
bool plausible(const std::uint8_t* code, std::size_t size)
{
    // The eight bytes are the two tokens every shader needs. Callers test this first, because the
    // later steps read whole tokens from code.
    return code && size >= 8 && size % 4 == 0 && size < (std::size_t(1) << 30);
}

// Whether the code carries a constant-table comment block.
bool has_constant_table(const std::uint8_t* code, std::size_t size)
{
    const std::size_t tokens = size / 4;
    // Token 0 is the version, so the scan begins behind it.
    std::size_t at = 1;
    while (at < tokens) {
        std::uint32_t token;
        // Copied rather than read through a cast pointer, since the bytes need not be aligned for
        // 32-bit access.
        std::memcpy(&token, code + at * 4, 4);
        if (token == 0x0000FFFF)
            break;
        if ((token & 0xFFFF) == 0xFFFE) {
            // A comment token keeps its length, in tokens and without itself, in bits 16 to 30.
            // 0x001AFFFE therefore announces 26 tokens.
            const std::size_t length = (token >> 16) & 0x7FFF;
            // The tag is the first token of the comment body, so the body must not be empty and
            // the tag must lie inside the code.
            if (length >= 1 && at + 1 < tokens) {
                std::uint32_t tag;
                std::memcpy(&tag, code + (at + 1) * 4, 4);
                if (tag == 0x42415443) // "CTAB"
                    return true;
            }
            // Steps over the comment token and its body: from token 1 with length 26 the scan goes
            // on at token 28. Other comments may precede the table.
            at += 1 + length;
            continue;
        }
        // Instructions: the length is in bits 24-27 from shader model 2 on;
        // comments come before the first instruction, so stop scanning here.
        break;
    }
    return false;
}

bool identifier_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces every whole-word occurrence of `word` (not part of a longer
// identifier).
std::string replace_word(const std::string& text, const std::string& word, const std::string& with)
{
    // The word must not be empty, or the search would never move forward.
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const std::size_t found = text.find(word, at);
        if (found == std::string::npos) {
            out.append(text, at, std::string::npos);
            return out;
        }
        // The neighbours on both sides are tested, so "texture2D" is left alone inside
        // "texture2DLod" and "main" inside "d3d_main".
        const bool starts = found == 0 || !identifier_char(text[found - 1]);
        const std::size_t after = found + word.size();
        const bool ends = after >= text.size() || !identifier_char(text[after]);
        out.append(text, at, found - at);
        out += starts && ends ? with : word;
        // The scan continues behind the match in the source text, so inserted text is never
        // searched again and a replacement may contain the word itself.
        at = after;
    }
}

bool is_identifier(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), identifier_char);
}

} // namespace

// Fills out only on success; on failure it stays as it was and error, if given, gets the reason.
// The result holds the rewritten GLSL, the set-up statements, and the registers, constants,
// samplers and vertex inputs that go with it.
bool translate_shader(const std::uint8_t* code, std::size_t size, ShaderTranslation* out, std::string* error)
{
    const auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!plausible(code, size))
        return fail("shader byte code is empty or not a whole number of tokens");
    Parse data = parse(code, size);
    // The parser's own message is preferred when there is one. The null test on data must come
    // first, as the later ones read through it.
    if (!data || data->error_count > 0 || !data->output)
        return fail(data && data->error_count > 0 && data->errors[0].error
                        ? data->errors[0].error
                        : "shader byte code cannot be read");
    ShaderTranslation t;
    if (data->shader_type == MOJOSHADER_TYPE_VERTEX)
        t.kind = ShaderKind::vertex;
    else if (data->shader_type == MOJOSHADER_TYPE_PIXEL)
        t.kind = ShaderKind::pixel;
    else
        return fail("shader byte code is neither a vertex nor a pixel shader");
    t.major = std::uint32_t(data->major_ver);
    t.minor = std::uint32_t(data->minor_ver);
    const bool vertex = t.kind == ShaderKind::vertex;

    // Line by line: drop the version, move input copies into the set-up,
    // keep one declaration of each varying.
    std::istringstream lines(data->output);
    // The parser's text is rebuilt line by line in body; lines that match none of the patterns
    // below pass through unchanged.
    std::string line, body;
    std::vector<std::string> seen_varyings;
    while (std::getline(lines, line)) {
        // A GLSL source may have a version directive only at its start, so it is left to whoever
        // puts the final source together.
        if (line.rfind("#version", 0) == 0)
            continue;
        // "vec4 name = gl_Input;": a global initialised from an input.
        if (line.rfind("vec4 ", 0) == 0 && line.size() > 6 && line.back() == ';') {
            const std::size_t equals = line.find(" = ");
            if (equals != std::string::npos) {
                // For "vec4 v0 = gl_Color;" the " = " stands at 7, so the name is the 2 characters
                // from 5 and the value the 8 characters from 10, without the semicolon.
                const std::string name = line.substr(5, equals - 5);
                const std::string value = line.substr(equals + 3, line.size() - equals - 4);
                // Both tests must hold, so a vec4 initialised from anything but a gl_ name stays
                // as it is.
                if (is_identifier(name) && value.rfind("gl_", 0) == 0) {
                    // The global is declared without a value and the assignment moves to setup.
                    // The set-up statements must therefore run before the shader's main function,
                    // or it reads unset inputs.
                    body += "vec4 " + name + ";\n";
                    t.setup += "    " + name + " = " + value + ";\n";
                    continue;
                }
            }
        }
        // "varying type io_U_I;": keep one declaration of each.
        if (line.rfind("varying ", 0) == 0 && line.find(" io_") != std::string::npos && line.back() == ';') {
            // Cuts off "varying " and the semicolon: "varying vec4 io_0_0;" gives "vec4 io_0_0".
            // Type and name are compared together.
            const std::string declaration = line.substr(8, line.size() - 9);
            if (std::find(seen_varyings.begin(), seen_varyings.end(), declaration) != seen_varyings.end())
                continue;
            seen_varyings.push_back(declaration);
            // The first declaration is listed for the caller and also stays in the body, where the
            // word substitution below turns it into an in or out.
            t.extra_varyings.push_back(declaration);
        }
        body += line + "\n";
    }
    std::string text = body + "\n";
    // Leaves the name main free, so the translated function can be called after the set-up
    // statements.
    text = replace_word(text, "main", "d3d_main");
    // GLSL 3.30 picks the sampler type by overload, so the names for each texture shape fold into
    // one function each.
    for (const char* lod : {"texture2DLod", "textureCubeLod", "texture3DLod"})
        text = replace_word(text, lod, "textureLod");
    for (const char* projective : {"texture2DProj", "texture3DProj"})
        text = replace_word(text, projective, "textureProj");
    for (const char* plain : {"texture2D", "textureCube", "texture3D"})
        text = replace_word(text, plain, "texture");
    // These names are shared by both stages. They are replaced in setup as well, because the moved
    // assignments may read them.
    const std::vector<std::pair<const char*, const char*>> common = {{"gl_TexCoord", "d3d_texcoord"},
                                                                     {"gl_FogFragCoord", "d3d_fog"}};
    const std::vector<std::pair<const char*, const char*>> vertex_words = {
        {"attribute", "in"},
        {"varying", "out"},
        {"gl_FrontColor", "d3d_color0"},
        {"gl_FrontSecondaryColor", "d3d_color1"},
        {"gl_Position", "d3d_position"}};
    // The first colour output becomes element 0 of the target array, while gl_FragData keeps its
    // own subscript: gl_FragData[1] turns into d3d_target[1].
    const std::vector<std::pair<const char*, const char*>> pixel_words = {{"varying", "in"},
                                                                          {"gl_Color", "d3d_color0"},
                                                                          {"gl_SecondaryColor", "d3d_color1"},
                                                                          {"gl_FragColor", "d3d_target[0]"},
                                                                          {"gl_FragData", "d3d_target"}};
    for (const auto& [from, to] : common) {
        text = replace_word(text, from, to);
        t.setup = replace_word(t.setup, from, to);
    }
    for (const auto& [from, to] : vertex ? vertex_words : pixel_words)
        text = replace_word(text, from, to);
    // Inputs read in the set-up need the same names as the body: "v0 = gl_Color;" ends up as "v0 =
    // d3d_color0;".
    t.setup = replace_word(t.setup, "gl_Color", "d3d_color0");
    t.setup = replace_word(t.setup, "gl_SecondaryColor", "d3d_color1");
    t.glsl = std::move(text);

    for (int i = 0; i < data->uniform_count; ++i) {
        const MOJOSHADER_uniform& u = data->uniforms[i];
        ShaderTranslation::Registers run;
        // Sets are numbered 0 for floats, 1 for integers and 2 for booleans, and the same numbers
        // are used for the defined constants below.
        run.set = u.type == MOJOSHADER_UNIFORM_INT ? 1 : u.type == MOJOSHADER_UNIFORM_BOOL ? 2 : 0;
        run.index = std::uint32_t(std::max(u.index, 0));
        // A uniform that is not an array counts as one register. A single float uniform and an
        // array of 8 therefore bring packed_float to 9.
        run.count = u.array_count > 0 ? std::uint32_t(u.array_count) : 1;
        run.constant = u.constant != 0;
        (run.set == 0 ? t.packed_float : run.set == 1 ? t.packed_int : t.packed_bool) += run.count;
        t.registers.push_back(run);
    }
    for (int i = 0; i < data->constant_count; ++i) {
        const MOJOSHADER_constant& c = data->constants[i];
        ShaderTranslation::Defined d;
        // Constants whose values are fixed in the byte code itself. Only the member that fits the
        // set is filled; a boolean uses just the first integer.
        d.set = c.type == MOJOSHADER_UNIFORM_INT ? 1 : c.type == MOJOSHADER_UNIFORM_BOOL ? 2 : 0;
        d.index = std::uint32_t(std::max(c.index, 0));
        if (d.set == 0)
            std::memcpy(d.f, c.value.f, sizeof d.f);
        else if (d.set == 1)
            std::memcpy(d.i, c.value.i, sizeof d.i);
        else
            d.i[0] = c.value.b;
        t.defined.push_back(d);
    }
    for (int i = 0; i < data->sampler_count; ++i) {
        const MOJOSHADER_sampler& s = data->samplers[i];
        // The middle value is the texture shape: 1 for cube, 2 for volume and 0 for the rest. A
        // missing name becomes an empty string, since std::string must not be built from null.
        t.samplers.push_back({std::uint32_t(std::max(s.index, 0)),
                              s.type == MOJOSHADER_SAMPLER_CUBE     ? 1u
                              : s.type == MOJOSHADER_SAMPLER_VOLUME ? 2u
                                                                    : 0u,
                              s.name ? s.name : ""});
    }
    if (vertex)
        for (int i = 0; i < data->attribute_count; ++i) {
            const MOJOSHADER_attribute& a = data->attributes[i];
            // Attributes without a name or with a negative usage are left out, as they cannot be
            // matched to a vertex element. The index is clamped to 0 to 255 to fit its byte.
            if (a.name && a.usage >= 0)
                t.inputs.push_back(
                    {std::uint8_t(a.usage), std::uint8_t(std::clamp(a.index, 0, 255)), a.name});
        }
    *out = std::move(t);
    return true;
}

// Loads the descriptions from the byte code's symbol table and remembers the stage, which later
// decides where the setters write.
bool ConstantTable::read(ShaderKind kind, const std::uint8_t* code, std::size_t size)
{
    kind_ = kind;
    // Cleared before any check, so after a failed read the table is empty and every handle is
    // refused instead of leading to old constants.
    constants_.clear();
    // The size check must come first, because the scan for the table trusts the pointer and the
    // token count.
    if (!plausible(code, size) || !has_constant_table(code, size))
        return false;
    Parse data = parse(code, size);
    if (!data || data->error_count > 0)
        return false;
    for (int i = 0; i < data->symbol_count; ++i) {
        const MOJOSHADER_symbol& s = data->symbols[i];
        ConstantDescription d;
        d.name = s.name ? s.name : "";
        d.register_set = std::uint32_t(s.register_set);
        d.register_index = s.register_index;
        d.register_count = s.register_count;
        d.constant_class = std::uint32_t(s.info.parameter_class);
        d.type = std::uint32_t(s.info.parameter_type);
        d.rows = s.info.rows;
        d.columns = s.info.columns;
        d.elements = s.info.elements;
        // The position in this list defines the constant's handle, so the parser's order is kept
        // and symbols without a name are not skipped.
        constants_.push_back(std::move(d));
    }
    return true;
}

// Handles are positions counted from 1, which leaves 0 as the invalid one: with three constants, 1
// to 3 are valid. The pointer returned is good only until the next read.
const ConstantDescription* ConstantTable::description(std::uintptr_t handle) const
{
    return handle >= 1 && handle <= constants_.size() ? &constants_[handle - 1] : nullptr;
}

namespace {

// Registers one array element of a constant occupies, and floats it takes.
std::uint32_t registers_per_element(const ConstantDescription& c)
{
    // Class 3 spends one register per column, all others one per row. With 4 rows and 3 columns
    // that is 3 registers against 4. The minimum of 1 covers constants described with no rows or
    // columns.
    const std::uint32_t r = c.constant_class == 3 ? c.columns : c.rows;
    return std::max<std::uint32_t>(r, 1);
}

// Lays floats given as whole elements (each rows × columns, row by row)
// into registers of four.
std::vector<float> pack_elements(const ConstantDescription& c, const float* values, std::uint32_t floats,
                                 std::uint32_t* registers)
{
    // At least 1 each, so that the divisions below never divide by zero.
    const std::uint32_t rows = std::max<std::uint32_t>(c.rows, 1),
                        columns = std::max<std::uint32_t>(c.columns, 1);
    const std::uint32_t per_element = rows * columns;
    const std::uint32_t per_register = registers_per_element(c);
    // Rounded up, so an incomplete last element still gets its registers, with zeros for the
    // missing floats. Five floats for a constant of 1 row and 4 columns make 2 elements, the
    // second being one value and three zeros.
    const std::uint32_t elements = (floats + per_element - 1) / per_element;
    // Never more than the constant owns, so a too long input cannot spill into the registers of
    // its neighbours.
    std::uint32_t used = std::min(elements * per_register, c.register_count);
    std::vector<float> packed(std::size_t(used) * 4, 0.0f);
    for (std::uint32_t f = 0; f < floats; ++f) {
        const std::uint32_t element = f / per_element, within = f % per_element;
        // The input runs row by row in both layouts; only the target differs. For class 3 with 4
        // rows and 3 columns, float 7 is row 2, column 1 and goes to register 1, component 2.
        const std::uint32_t row = within / columns, column = within % columns;
        std::uint32_t reg, component;
        if (c.constant_class == 3) {
            reg = element * per_register + column;
            component = row;
        } else {
            reg = element * per_register + row;
            component = column;
        }
        // Drops floats that fall behind the last register or beyond the fourth component.
        if (reg < used && component < 4)
            packed[std::size_t(reg) * 4 + component] = values[f];
    }
    *registers = used;
    return packed;
}

// The floats of a matrix cut to the constant's rows and columns.
void matrix_floats(const ConstantDescription& c, const Matrix& m, std::vector<float>* out)
{
    // Clamped to 4 so that the matrix is never indexed outside its rows and columns. The floats
    // come out row by row, the order pack_elements expects.
    const std::uint32_t rows = std::clamp<std::uint32_t>(c.rows, 1, 4),
                        columns = std::clamp<std::uint32_t>(c.columns, 1, 4);
    for (std::uint32_t i = 0; i < rows; ++i)
        for (std::uint32_t j = 0; j < columns; ++j)
            out->push_back(m.m[i][j]);
}

} // namespace

// Last step of all the setters. Here values must hold four floats for each register, as
// pack_elements lays them out, and the register set picks the device call and the conversion.
Result ConstantTable::write_registers(GraphicsDevice& device, const ConstantDescription& c,
                                      const float* values, std::uint32_t registers) const
{
    // Nothing to write, for instance after a count of 0, is a success and reaches no device call.
    if (registers == 0)
        return ok;
    switch (c.register_set) {
    case 2:
        return device.set_shader_constant_f(kind_, c.register_index, values, registers);
    case 1: {
        std::vector<std::int32_t> ints(std::size_t(registers) * 4);
        // The conversion cuts off the fraction: 2.7 becomes 2 and -2.7 becomes -2.
        for (std::size_t i = 0; i < ints.size(); ++i)
            ints[i] = static_cast<std::int32_t>(values[i]);
        return device.set_shader_constant_i(kind_, c.register_index, ints.data(), registers);
    }
    case 0: {
        std::vector<std::int32_t> bools(registers);
        // A boolean register takes only the first of its four floats, hence the step of 4.
        // Anything but zero counts as true.
        for (std::uint32_t i = 0; i < registers; ++i)
            bools[i] = values[std::size_t(i) * 4] != 0.0f;
        return device.set_shader_constant_b(kind_, c.register_index, bools.data(), registers);
    }
    default:
        return error_invalid_call;
    }
}

Result ConstantTable::set_float(GraphicsDevice& device, std::uintptr_t handle, float value) const
{
    // One value is treated as an array of one. On a constant with more components the rest of the
    // register is written as zero.
    return set_float_array(device, handle, &value, 1);
}

Result ConstantTable::set_float_array(GraphicsDevice& device, std::uintptr_t handle, const float* values,
                                      std::uint32_t count) const
{
    const ConstantDescription* c = description(handle);
    // A null array is fine as long as count is 0.
    if (!c || (!values && count))
        return error_invalid_call;
    std::uint32_t registers = 0;
    const std::vector<float> packed = pack_elements(*c, values, count, &registers);
    return write_registers(device, *c, packed.data(), registers);
}

// Goes through the array form, so one matrix is cut and packed exactly like each element of an
// array.
Result ConstantTable::set_matrix(GraphicsDevice& device, std::uintptr_t handle, const Matrix& matrix) const
{
    return set_matrix_array(device, handle, &matrix, 1);
}

Result ConstantTable::set_matrix_array(GraphicsDevice& device, std::uintptr_t handle, const Matrix* matrices,
                                       std::uint32_t count) const
{
    const ConstantDescription* c = description(handle);
    if (!c || (!matrices && count))
        return error_invalid_call;
    std::vector<float> floats;
    // Each matrix is first cut to the constant's own size, so the next one starts right where
    // pack_elements expects the next element. A constant with 3 rows and 4 columns takes 12 floats
    // per matrix.
    for (std::uint32_t e = 0; e < count; ++e)
        matrix_floats(*c, matrices[e], &floats);
    std::uint32_t registers = 0;
    const std::vector<float> packed =
        pack_elements(*c, floats.data(), std::uint32_t(floats.size()), &registers);
    return write_registers(device, *c, packed.data(), registers);
}

Result ConstantTable::set_matrix_pointer_array(GraphicsDevice& device, std::uintptr_t handle,
                                               const Matrix* const* matrices, std::uint32_t count) const
{
    const ConstantDescription* c = description(handle);
    if (!c || (!matrices && count))
        return error_invalid_call;
    std::vector<float> floats;
    // A null entry stands for the identity matrix, so it still fills its place and the later
    // matrices keep their positions.
    for (std::uint32_t e = 0; e < count; ++e)
        matrix_floats(*c, matrices[e] ? *matrices[e] : Matrix::identity(), &floats);
    std::uint32_t registers = 0;
    const std::vector<float> packed =
        pack_elements(*c, floats.data(), std::uint32_t(floats.size()), &registers);
    return write_registers(device, *c, packed.data(), registers);
}

} // namespace plat::d3d9
