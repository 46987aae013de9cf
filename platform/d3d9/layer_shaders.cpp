// Declaration helpers and the answers of a device without shaders.

#include "platform/d3d9/layer.h"
#include "platform/d3d9/layer_resources.h"

namespace plat::d3d9 {

std::uint32_t declaration_type_size(std::uint8_t type)
{
    // Indexed by the decl_type values 0 to 16, so the order must follow them. The unused type, 17,
    // falls just past the end and yields 0, which check_stream_draw treats as an error.
    static const std::uint8_t sizes[] = {4, 8, 12, 16, 4, 4, 4, 8, 4, 4, 8, 4, 8, 4, 4, 4, 8};
    return type < sizeof sizes ? sizes[type] : 0;
}

std::vector<VertexElement> read_declaration(const VertexElement* elements)
{
    std::vector<VertexElement> list;
    // The bound stops a list without an end element from being read forever. The caller's array
    // must be readable up to its end element or for 65 entries, whichever comes first.
    for (std::size_t i = 0; i <= 64; ++i) {
        list.push_back(elements[i]);
        if (elements[i].stream == 0xFF)
            return list;
    }
    return {};
}

std::vector<VertexElement> declaration_from_fvf(std::uint32_t code)
{
    std::vector<VertexElement> elements;
    std::uint16_t offset = 0;
    // Appends an element at the running offset and moves the offset past it, so elements are
    // packed without gaps and the order of the calls below is the memory layout of the vertex.
    // Code 0x112 gives position at 0, normal at 12 and a float2 texture coordinate at 24, a
    // 32-byte vertex.
    const auto add = [&](std::uint8_t type, std::uint8_t usage, std::uint8_t index) {
        elements.push_back({0, offset, type, 0, usage, index});
        offset = static_cast<std::uint16_t>(offset + declaration_type_size(type));
    };
    // The three bits are compared as one value, not tested singly, so a code that combines them in
    // another way, such as 0x006, is refused along with one that has no position.
    const std::uint32_t position = code & 0x00E;
    if (position == fvf::xyz)
        add(decl_type::float3, decl_usage::position, 0);
    else if (position == fvf::xyzrhw)
        add(decl_type::float4, decl_usage::position_t, 0);
    else
        return {};
    if (code & fvf::normal)
        add(decl_type::float3, decl_usage::normal, 0);
    if (code & fvf::psize)
        add(decl_type::float1, decl_usage::point_size, 0);
    if (code & fvf::diffuse)
        add(decl_type::d3dcolor, decl_usage::color, 0);
    if (code & fvf::specular)
        add(decl_type::d3dcolor, decl_usage::color, 1);
    const std::uint32_t sets = (code & fvf::tex_count_mask) >> fvf::tex_count_shift;
    // The count field is four bits wide and can hold up to 15. The limit also keeps the shift in
    // the loop at 30 or less, within the 32-bit code.
    if (sets > 8)
        return {};
    for (std::uint32_t set = 0; set < sets; ++set) {
        // Each set has a two-bit size field starting at bit 16. Its values do not follow the
        // component count: 0 means two floats, 1 three, 2 four and 3 one, hence the table's order.
        static const std::uint8_t types[] = {decl_type::float2, decl_type::float3, decl_type::float4,
                                             decl_type::float1};
        add(types[(code >> (16 + 2 * set)) & 3], decl_usage::texcoord, static_cast<std::uint8_t>(set));
    }
    elements.push_back(declaration_end);
    return elements;
}

// This and the definitions below ignore their arguments and answer error_not_available. The create
// calls leave the handle they were asked to fill unwritten, so a caller must look at the result
// first.
Result GraphicsDevice::create_vertex_declaration(const VertexElement*, std::uint32_t*)
{
    return error_not_available;
}
Result GraphicsDevice::create_shader(ShaderKind, const std::uint8_t*, std::size_t, std::uint32_t*)
{
    return error_not_available;
}
// Has no result to report, and nothing to free, since the create calls here hand out no handles.
void GraphicsDevice::release_object(std::uint32_t) {}
Result GraphicsDevice::set_vertex_declaration(std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::set_fvf(std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::set_shader(ShaderKind, std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::set_shader_constant_f(ShaderKind, std::uint32_t, const float*, std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::set_shader_constant_i(ShaderKind, std::uint32_t, const std::int32_t*, std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::set_shader_constant_b(ShaderKind, std::uint32_t, const std::int32_t*, std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::set_transform(std::uint32_t, const Matrix&)
{
    return error_not_available;
}
Result GraphicsDevice::set_material(const Material&)
{
    return error_not_available;
}
Result GraphicsDevice::set_light(std::uint32_t, const Light&)
{
    return error_not_available;
}
Result GraphicsDevice::draw_user_primitive(PrimitiveType, std::uint32_t, const void*, std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::draw_user_indexed_primitive(PrimitiveType, std::uint32_t, std::uint32_t,
                                                   const std::uint16_t*, const void*, std::uint32_t)
{
    return error_not_available;
}

Result GraphicsDevice::set_stream_source(std::uint32_t, const Buffer*, std::uint32_t, std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::set_indices(const Buffer*)
{
    return error_not_available;
}
Result GraphicsDevice::draw_primitive(PrimitiveType, std::uint32_t, std::uint32_t)
{
    return error_not_available;
}
Result GraphicsDevice::draw_indexed_primitive(PrimitiveType, std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                              std::uint32_t)
{
    return error_not_available;
}

Result check_stream_draw(const std::vector<VertexElement>& elements, const StreamBinding* streams,
                         std::uint64_t first_vertex, std::uint64_t vertex_count)
{
    // Refusing a count of 0 also protects the `vertex_count - 1` below from wrapping.
    if (vertex_count == 0 || !streams)
        return error_invalid_call;
    for (const VertexElement& e : elements) {
        if (e.stream == 0xFF)
            break;
        // Must precede the indexing of `streams`, which needs stream_count entries. Only streams
        // that an element names are looked at, so the others may be unbound.
        if (e.stream >= stream_count)
            return error_invalid_call;
        const StreamBinding& s = streams[e.stream];
        const std::uint32_t size = declaration_type_size(e.type);
        // An element has to fit inside one stride. The sum is widened to 64 bits so that it cannot
        // wrap and pass.
        if (!s.buffer || s.stride == 0 || size == 0 || std::uint64_t(e.offset) + size > s.stride)
            return error_invalid_call;
        // One past the last byte read by the final vertex. It stops at the end of this element,
        // not of the stride, so trailing padding may be absent from the buffer. With 3 vertices
        // from 0, stride 32 and 8 bytes at offset 24, it is 2 * 32 + 24 + 8 = 96.
        const std::uint64_t end =
            std::uint64_t(s.offset) + (first_vertex + vertex_count - 1) * s.stride + e.offset + size;
        if (end > s.buffer->desc().size)
            return error_invalid_call;
    }
    return ok;
}

} // namespace plat::d3d9
