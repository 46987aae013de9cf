// The recording layer's shader calls: logged, kept in ShaderRecords, byte
// code checked by the same translation the OpenGL layer uses.

#include "platform/d3d9/gl_shaders.h"
#include "platform/d3d9/recording_layer.h"
#include "platform/d3d9/shader_translation.h"

#include <cstring>
#include <string>

namespace plat::d3d9 {

namespace {

// Gives the middle part of logged names such as "CreateVertexShader"; a kind other than vertex
// reads as "Pixel".
const char* kind_name(ShaderKind kind)
{
    return kind == ShaderKind::vertex ? "Vertex" : "Pixel";
}

// Copies count registers of width values each into a register file, or changes nothing if the
// range does not fit. The setters below use width 4 for floats and integers and 1 for booleans.
template <typename T>
Result write_registers(std::vector<T>& file, std::uint32_t width, std::uint32_t start, const T* values,
                       std::uint32_t count)
{
    // The sum is made in 64 bits so that a huge start cannot wrap round to a small number. With
    // 1024 floats and width 4 there are 256 registers: start 250 with count 6 fits, count 7 does
    // not.
    if ((!values && count) || std::uint64_t(start) + count > file.size() / width)
        return error_invalid_call;
    // With count 0, start may equal the number of registers, and indexing the file there would be
    // out of range, so the copy is skipped.
    if (count)
        std::memcpy(&file[std::size_t(start) * width], values, std::size_t(count) * width * sizeof(T));
    return ok;
}

} // namespace

// The elements are copied into the records, so the caller's array is not needed after the call.
Result RecordingDevice::create_vertex_declaration(const VertexElement* elements, std::uint32_t* handle)
{
    log("CreateVertexDeclaration()");
    if (!elements || !handle)
        return error_invalid_call;
    std::vector<VertexElement> list = read_declaration(elements);
    if (list.empty())
        return error_invalid_call;
    *handle = shader_records.next_handle++;
    // Declarations and shaders draw their handles from the same counter, so one number never names
    // both.
    shader_records.declarations[*handle] = std::move(list);
    return ok;
}

// Runs the full translation only to learn whether the code is valid and of which kind; the
// resulting GLSL is dropped. The log shows the size of the byte code, not its content.
Result RecordingDevice::create_shader(ShaderKind kind, const std::uint8_t* code, std::size_t size,
                                      std::uint32_t* handle)
{
    log(std::string("Create") + kind_name(kind) + "Shader(" + std::to_string(size) + ")");
    ShaderTranslation translation;
    std::string error;
    // The kind may be compared only after a successful translation, because a failed one leaves
    // the translation unfilled. On any refusal no handle is used up.
    if (!handle || !translate_shader(code, size, &translation, &error) || translation.kind != kind)
        return error_invalid_call;
    *handle = shader_records.next_handle++;
    shader_records.shaders[*handle] = kind;
    return ok;
}

// The caller does not say what the handle names, so it is erased from both maps; erasing an absent
// key does nothing. A declaration still set keeps its number in the records, but draw_primitive
// and draw_indexed_primitive no longer find it and fail.
void RecordingDevice::release_object(std::uint32_t handle)
{
    log("Release(" + std::to_string(handle) + ")");
    shader_records.declarations.erase(handle);
    shader_records.shaders.erase(handle);
}

Result RecordingDevice::set_vertex_declaration(std::uint32_t handle)
{
    log("SetVertexDeclaration(" + std::to_string(handle) + ")");
    // Handle 0 is accepted without a lookup and unsets the declaration. An unknown handle is
    // refused and the previous declaration stays.
    if (handle && !shader_records.declarations.count(handle))
        return error_invalid_call;
    shader_records.declaration = handle;
    return ok;
}

Result RecordingDevice::set_fvf(std::uint32_t code)
{
    log("SetFVF(" + std::to_string(code) + ")");
    shader_records.fvf = code;
    // An FVF code and a declaration are alternative ways to describe vertices, so setting the code
    // drops the declaration.
    shader_records.declaration = 0;
    return ok;
}

Result RecordingDevice::set_shader(ShaderKind kind, std::uint32_t handle)
{
    log(std::string("Set") + kind_name(kind) + "Shader(" + std::to_string(handle) + ")");
    if (handle) {
        // A shader can be set only in the stage it was created for: a pixel shader's handle given
        // as a vertex shader is refused, and the stage keeps its old shader. Handle 0 skips this
        // check and clears the stage.
        auto found = shader_records.shaders.find(handle);
        if (found == shader_records.shaders.end() || found->second != kind)
            return error_invalid_call;
    }
    (kind == ShaderKind::vertex ? shader_records.vertex_shader : shader_records.pixel_shader) = handle;
    return ok;
}

Result RecordingDevice::set_shader_constant_f(ShaderKind kind, std::uint32_t start, const float* values,
                                              std::uint32_t count)
{
    log(std::string("Set") + kind_name(kind) + "ShaderConstantF(" + std::to_string(start) + ", " +
        std::to_string(count) + ")");
    // Each stage has its own register file. Start and count are in registers of four floats, so
    // start 2 with count 3 writes floats 8 to 19.
    return write_registers(kind == ShaderKind::vertex ? shader_records.vertex_floats
                                                      : shader_records.pixel_floats,
                           4, start, values, count);
}

Result RecordingDevice::set_shader_constant_i(ShaderKind kind, std::uint32_t start,
                                              const std::int32_t* values, std::uint32_t count)
{
    log(std::string("Set") + kind_name(kind) + "ShaderConstantI(" + std::to_string(start) + ", " +
        std::to_string(count) + ")");
    // Integer registers are also four values wide, so values must hold count times 4 integers.
    return write_registers(kind == ShaderKind::vertex ? shader_records.vertex_ints
                                                      : shader_records.pixel_ints,
                           4, start, values, count);
}

Result RecordingDevice::set_shader_constant_b(ShaderKind kind, std::uint32_t start,
                                              const std::int32_t* values, std::uint32_t count)
{
    log(std::string("Set") + kind_name(kind) + "ShaderConstantB(" + std::to_string(start) + ", " +
        std::to_string(count) + ")");
    // A boolean register is a single value, hence width 1: count is here also the number of
    // integers read.
    return write_registers(kind == ShaderKind::vertex ? shader_records.vertex_bools
                                                      : shader_records.pixel_bools,
                           1, start, values, count);
}

// Only the four kinds tested below are kept. Any other kind is logged and still answered with ok.
Result RecordingDevice::set_transform(std::uint32_t kind, const Matrix& matrix)
{
    log("SetTransform(" + std::to_string(kind) + ")");
    if (kind == transform_kind::world)
        shader_records.world = matrix;
    else if (kind == transform_kind::view)
        shader_records.view = matrix;
    else if (kind == transform_kind::projection)
        shader_records.projection = matrix;
    else if (kind == transform_kind::texture0 + 1)
        shader_records.texture1 = matrix;
    return ok;
}

Result RecordingDevice::set_material(const Material& material)
{
    log("SetMaterial()");
    shader_records.material = material;
    return ok;
}

Result RecordingDevice::set_light(std::uint32_t index, const Light& light)
{
    log("SetLight(" + std::to_string(index) + ", " + std::to_string(light.type) + ")");
    shader_records.lights[index] = light;
    return ok;
}

// Neither the vertices nor the stride are examined; a call counts as a draw if the pointer is set
// and the primitive count gives at least one vertex.
Result RecordingDevice::draw_user_primitive(PrimitiveType type, std::uint32_t primitive_count,
                                            const void* vertices, std::uint32_t stride)
{
    log("DrawPrimitiveUP(" + std::to_string(std::uint32_t(type)) + ", " + std::to_string(primitive_count) +
        ", " + std::to_string(stride) + ")");
    if (!vertices || !primitive_vertex_count(type, primitive_count))
        return error_invalid_call;
    // Counts accepted draws only, while the journal also holds the refused ones.
    ++shader_records.draws;
    return ok;
}

Result RecordingDevice::draw_user_indexed_primitive(PrimitiveType type, std::uint32_t vertex_count,
                                                    std::uint32_t primitive_count,
                                                    const std::uint16_t* indices, const void* vertices,
                                                    std::uint32_t stride)
{
    log("DrawIndexedPrimitiveUP(" + std::to_string(std::uint32_t(type)) + ", " +
        std::to_string(vertex_count) + ", " + std::to_string(primitive_count) + ", " +
        std::to_string(stride) + ")");
    // The indices are not read here, so one beyond vertex_count goes unnoticed;
    // draw_indexed_primitive does check its own.
    if (!vertices || !indices || !primitive_vertex_count(type, primitive_count))
        return error_invalid_call;
    ++shader_records.draws;
    return ok;
}

Result RecordingDevice::set_stream_source(std::uint32_t stream, const Buffer* buffer, std::uint32_t offset,
                                          std::uint32_t stride)
{
    log("SetStreamSource(" + std::to_string(stream) + ", " + recorded_serial(buffer) + ", " + std::to_string(offset) +
        ", " + std::to_string(stride) + ")");
    // Index buffers are refused here by their format, since vertex buffers carry Format::unknown.
    // The stream bound is tested before streams_ is indexed.
    if (stream >= stream_count || (buffer && buffer->desc().format != Format::unknown))
        return error_invalid_call;
    // Null resets the whole binding, whatever offset and stride came with it. The device does not
    // own the buffer, so it must stay alive while it is bound.
    streams_[stream] = buffer ? StreamBinding{buffer, offset, stride} : StreamBinding{};
    return ok;
}

Result RecordingDevice::set_indices(const Buffer* buffer)
{
    log("SetIndices(" + recorded_serial(buffer) + ")");
    // Null is allowed and unbinds. Only 16-bit indices are accepted, which the index loop in
    // draw_indexed_primitive relies on.
    if (buffer && buffer->desc().format != format_index16)
        return error_invalid_call;
    indices_ = buffer;
    return ok;
}

Result RecordingDevice::draw_primitive(PrimitiveType type, std::uint32_t start_vertex, std::uint32_t primitive_count)
{
    log("DrawPrimitive(" + std::to_string(std::uint32_t(type)) + ", " + std::to_string(start_vertex) + ", " +
        std::to_string(primitive_count) + ")");
    // Looked up at draw time, so a declaration that was released or replaced by set_fvf is noticed
    // here. The stream check then judges the vertex range against the bound buffers.
    auto found = shader_records.declarations.find(shader_records.declaration);
    if (found == shader_records.declarations.end() ||
        failed(check_stream_draw(found->second, streams_, start_vertex, primitive_vertex_count(type, primitive_count))))
        return error_invalid_call;
    ++shader_records.draws;
    return ok;
}

// Checks the draw in three steps: the declared vertex range against the streams, the index range
// against the index buffer, and finally each index against the declared vertex range.
Result RecordingDevice::draw_indexed_primitive(PrimitiveType type, std::int32_t base_vertex, std::uint32_t min_index,
                                               std::uint32_t vertex_count, std::uint32_t start_index,
                                               std::uint32_t primitive_count)
{
    log("DrawIndexedPrimitive(" + std::to_string(std::uint32_t(type)) + ", " + std::to_string(base_vertex) + ", " +
        std::to_string(min_index) + ", " + std::to_string(vertex_count) + ", " + std::to_string(start_index) + ", " +
        std::to_string(primitive_count) + ")");
    const std::uint32_t elements = primitive_vertex_count(type, primitive_count);
    auto found = shader_records.declarations.find(shader_records.declaration);
    // Signed and 64 bits wide because base_vertex may be negative: base -5 with min_index 3 gives
    // -2 and is refused, base -3 gives 0 and passes.
    const std::int64_t first = std::int64_t(base_vertex) + min_index;
    if (found == shader_records.declarations.end() || !indices_ || elements == 0 || first < 0 ||
        failed(check_stream_draw(found->second, streams_, std::uint64_t(first), vertex_count)))
        return error_invalid_call;
    const std::vector<std::uint8_t>* bytes = recorded_bytes(indices_);
    // Two bytes per index: start_index 3 with 6 elements needs (3 + 6) * 2 = 18 bytes.
    if (!bytes || (std::uint64_t(start_index) + elements) * 2 > bytes->size())
        return error_invalid_call;
    for (std::uint32_t i = 0; i < elements; ++i) {
        std::uint16_t index = 0;
        std::memcpy(&index, bytes->data() + (std::size_t(start_index) + i) * 2, 2);
        // Indices are compared before base_vertex is added, as min_index is. With min_index 4 and
        // vertex_count 10, the values 4 to 13 pass.
        if (index < min_index || std::uint64_t(index) >= std::uint64_t(min_index) + vertex_count)
            return error_invalid_call;
    }
    // Reached only when every index has passed, so a single bad one leaves the count unchanged.
    ++shader_records.draws;
    return ok;
}

} // namespace plat::d3d9
