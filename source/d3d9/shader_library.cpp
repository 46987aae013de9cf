/*
 * Reads, writes and applies the shader records of the object database and makes device shaders
 * from their byte code. The readers compare a count or size with the bytes left before memory is
 * taken for it, so a damaged record throws instead of asking for a huge buffer. Records point at
 * each other by number through the ReferenceMap, and the pointers filled that way are not owned.
 * Making device shaders is a separate step after loading, passed down from library to shader to
 * pass; applying states needs only the loaded entries.
 */
#include "d3d9/shader_library.h"

#include "render/render_settings.h"
#include "scene/custom_shader_parameter_source.h"
#include "scene/object_database.h"
#include "utility/archive.h"

#include <stdexcept>
#include <string>

namespace tvx::wd3d {

namespace {

namespace d3d = plat::d3d9;

// Bytes after the read position. A position at or past the end gives 0, so the unsigned result
// cannot wrap to a huge number.
std::uint64_t left(const Archive& archive)
{
    const std::int64_t n = archive.size() - archive.position();
    return n > 0 ? std::uint64_t(n) : 0;
}

// Ends a load by throwing; the record being read keeps whatever it had taken in up to then.
[[noreturn]] void refuse(const Archive& archive, const std::string& what)
{
    throw std::range_error("[D3DShaderPass] " + what + " in '" + archive.name() + "'");
}

// A count of elements of at least `minimum` bytes each that must fit.
std::uint32_t read_count(Archive& archive, std::uint64_t minimum, const char* what)
{
    const std::uint32_t count = archive.read_u32();
    // Dividing the bytes left, rather than multiplying the count, keeps the test free of overflow.
    // With 100 bytes left and entries of at least 6, 100 / 6 = 16, so a count of 17 is refused.
    // Passing the test does not promise that the elements fit, since they may be longer than the
    // minimum.
    if (minimum && count > left(archive) / minimum)
        refuse(archive, std::string(what) + " count " + std::to_string(count) + " exceeds the record");
    return count;
}

std::string read_text(Archive& archive)
{
    std::string text;
    archive.read_string(text);
    return text;
}

void write_text(Archive& archive, const std::string& text)
{
    // The terminating zero is written too, so an empty text still takes one byte; the minimum
    // sizes given to read_count rely on this.
    archive.checked_write(text.c_str(), std::uint32_t(text.size() + 1));
}

// The kind byte decides what follows it: four bytes of value for kind 0, a text for any other
// kind. `limit` itself is already out of range.
ShaderStateEntry read_entry(Archive& archive, std::uint32_t limit, const char* what)
{
    ShaderStateEntry entry;
    entry.state = archive.read_u32();
    if (entry.state >= limit)
        refuse(archive, std::string(what) + " " + std::to_string(entry.state) + " is out of range");
    entry.kind = archive.read_u8();
    if (entry.kind == 0)
        entry.value = archive.read_u32();
    else
        entry.name = script::idstring(read_text(archive));
    return entry;
}

// Must mirror read_entry field by field. Unknown kinds go out with their name, so loading and
// saving keeps them.
void write_entry(Archive& archive, const ShaderStateEntry& entry)
{
    archive.write_u32(entry.state);
    archive.write_u8(entry.kind);
    if (entry.kind == 0)
        archive.write_u32(entry.value);
    else
        write_text(archive, entry.name.str());
}

std::vector<std::uint8_t> read_code(Archive& archive, const char* what)
{
    const std::uint32_t size = archive.read_u32();
    // Tested before the vector is sized, because the size comes straight from the stream.
    if (size > left(archive))
        refuse(archive, std::string(what) + " size " + std::to_string(size) + " exceeds the record");
    std::vector<std::uint8_t> code(size);
    if (size)
        archive.checked_read(code.data(), size);
    return code;
}

void write_code(Archive& archive, const std::vector<std::uint8_t>& code)
{
    archive.write_u32(std::uint32_t(code.size()));
    if (!code.empty())
        archive.checked_write(code.data(), std::uint32_t(code.size()));
}

// Gives the value to set and, through `apply`, whether to set it at all: kinds 0 and 1 yes, kinds
// from 2 up no. Callers must look at `apply` before using the result.
std::uint32_t value_of(const ShaderStateEntry& entry, ShaderParameterSource* source, bool* apply)
{
    *apply = entry.kind <= 1;
    if (entry.kind == 0)
        return entry.value;
    // Without a source or custom variables a named entry counts as 0, and for kind 1 that 0 is
    // still applied.
    CustomSP* custom = source ? source->custom() : nullptr;
    return custom ? custom->word_value(entry.name) : 0;
}

// Smallest bytes of a state entry (state, kind, value or an empty name).
constexpr std::uint64_t entry_bytes = 4 + 1 + 1;

} // namespace

// Replaces states and codes in the order save writes them. Device shaders from an earlier load
// stay until create_device_shaders runs again.
void D3DShaderPass::load(Archive& archive, ReferenceMap&)
{
    render_states.clear();
    samplers.clear();
    const std::uint32_t states = read_count(archive, entry_bytes, "render-state");
    render_states.reserve(states);
    for (std::uint32_t i = 0; i < states; ++i)
        render_states.push_back(read_entry(archive, d3d::render_state::count, "render state"));
    // A group takes at least 8 bytes: four for the sampler number and four for its state count,
    // which may be 0.
    const std::uint32_t groups = read_count(archive, 8, "sampler");
    samplers.reserve(groups);
    for (std::uint32_t g = 0; g < groups; ++g) {
        SamplerStateGroup group;
        group.sampler = archive.read_u32();
        if (group.sampler >= d3d::stage_count)
            refuse(archive, "sampler " + std::to_string(group.sampler) + " is out of range");
        const std::uint32_t count = read_count(archive, entry_bytes, "sampler-state");
        group.states.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
            group.states.push_back(read_entry(archive, d3d::sampler_state_count, "sampler state"));
        samplers.push_back(std::move(group));
    }
    vertex_code = read_code(archive, "vertex code");
    pixel_code = read_code(archive, "pixel code");
}

void D3DShaderPass::save(Archive& archive, ReferenceMap&) const
{
    archive.write_u32(std::uint32_t(render_states.size()));
    for (const ShaderStateEntry& entry : render_states)
        write_entry(archive, entry);
    archive.write_u32(std::uint32_t(samplers.size()));
    for (const SamplerStateGroup& group : samplers) {
        archive.write_u32(group.sampler);
        archive.write_u32(std::uint32_t(group.states.size()));
        for (const ShaderStateEntry& entry : group.states)
            write_entry(archive, entry);
    }
    write_code(archive, vertex_code);
    write_code(archive, pixel_code);
}

void D3DShaderPass::apply_render_states(ShaderContext& context, ShaderParameterSource* source) const
{
    for (const ShaderStateEntry& entry : render_states) {
        bool apply = false;
        const std::uint32_t value = value_of(entry, source, &apply);
        if (apply)
            context.set_render_state(entry.state, value);
    }
}

// Groups and their entries go out in stored order, so when a state is listed twice for one sampler
// the later entry is set last.
void D3DShaderPass::apply_sampler_states(ShaderContext& context, ShaderParameterSource* source) const
{
    for (const SamplerStateGroup& group : samplers)
        for (const ShaderStateEntry& entry : group.states) {
            bool apply = false;
            const std::uint32_t value = value_of(entry, source, &apply);
            if (apply)
                context.set_sampler_state(group.sampler, entry.state, value);
        }
}

// Both shaders are requested before either is tested. If making the pixel shader throws, the new
// vertex shader is already in place.
bool D3DShaderPass::create_device_shaders(DeviceShaderMaker& maker)
{
    vertex_shader = maker.make_vertex_shader(vertex_code);
    pixel_shader = maker.make_pixel_shader(pixel_code);
    return vertex_shader && pixel_shader;
}

void D3DShader::load(Archive& archive, ReferenceMap& references)
{
    // The smallest technique is 5 bytes: an empty name's single zero and a four-byte pass count.
    const std::uint32_t count = read_count(archive, 5, "technique");
    // Sized in one go before any pass is requested. The slots handed to `references` lie inside
    // these vectors, and growing them later would move the slots.
    techniques.assign(count, {});
    for (ShaderTechnique& technique : techniques) {
        technique.name = script::idstring(read_text(archive));
        const std::uint32_t passes = read_count(archive, 4, "pass");
        technique.passes.assign(passes, nullptr);
        for (D3DShaderPass*& pass : technique.passes)
            references.request(archive.read_u32(), pass);
    }
}

void D3DShader::save(Archive& archive, ReferenceMap& references) const
{
    archive.write_u32(std::uint32_t(techniques.size()));
    for (const ShaderTechnique& technique : techniques) {
        write_text(archive, technique.name.str());
        archive.write_u32(std::uint32_t(technique.passes.size()));
        // A missing pass is stored as 0, which keeps the positions of the passes after it.
        for (const D3DShaderPass* pass : technique.passes)
            archive.write_u32(pass ? references.lookup(pass) : 0);
    }
}

// The first technique with the name settles the answer: an index past its passes gives null even
// if a later technique of the same name has more.
D3DShaderPass* D3DShader::find_pass(script::idstring technique, std::uint32_t index) const
{
    for (const ShaderTechnique& t : techniques)
        if (t.name == technique)
            return index < t.passes.size() ? t.passes[index] : nullptr;
    return nullptr;
}

std::uint32_t D3DShader::pass_count(script::idstring technique) const
{
    for (const ShaderTechnique& t : techniques)
        if (t.name == technique)
            return std::uint32_t(t.passes.size());
    return 0;
}

bool D3DShader::create_device_shaders(DeviceShaderMaker& maker)
{
    // Stops at the first failure; passes handled before it keep the device shaders they were
    // given.
    for (ShaderTechnique& technique : techniques)
        for (D3DShaderPass* pass : technique.passes)
            if (!pass || !pass->create_device_shaders(maker))
                return false;
    return true;
}

void D3DShaderLibrary::load(Archive& archive, ReferenceMap& references)
{
    const std::uint32_t count = read_count(archive, 5, "shader");
    for (std::uint32_t i = 0; i < count; ++i) {
        const script::idstring name(read_text(archive));
        // Map nodes do not move when others are added, so the slot stays valid for `references`
        // while more names are read. A name listed twice uses the same slot.
        D3DShader*& slot = shaders[name];
        references.request(archive.read_u32(), slot);
    }
}

void D3DShaderLibrary::save(Archive& archive, ReferenceMap& references) const
{
    archive.write_u32(std::uint32_t(shaders.size()));
    for (const auto& [name, shader] : shaders) {
        write_text(archive, name.str());
        archive.write_u32(shader ? references.lookup(shader) : 0);
    }
}

bool D3DShaderLibrary::create_device_shaders(DeviceShaderMaker& maker)
{
    // Erasing takes away just the list entry, as the shader belongs to someone else. An exception
    // from the maker leaves the loop at once, with earlier removals already done.
    for (auto it = shaders.begin(); it != shaders.end();) {
        // A name listed without a shader keeps its place (it draws nothing).
        if (it->second && !it->second->create_device_shaders(maker))
            it = shaders.erase(it);
        else
            ++it;
    }
    return true;
}

void register_shader_library_types(ObjectFactoryRegistry& registry)
{
    if (!registry.factory(type_ids::shader_library))
        registry.register_type(type_ids::shader_library, &persistent_factory<D3DShaderLibrary>);
    if (!registry.factory(type_ids::shader))
        registry.register_type(type_ids::shader, &persistent_factory<D3DShader>);
    if (!registry.factory(type_ids::shader_pass))
        registry.register_type(type_ids::shader_pass, &persistent_factory<D3DShaderPass>);
}

void unregister_shader_library_types(ObjectFactoryRegistry& registry)
{
    registry.unregister_type(type_ids::shader_library);
    registry.unregister_type(type_ids::shader);
    registry.unregister_type(type_ids::shader_pass);
}

} // namespace tvx::wd3d
