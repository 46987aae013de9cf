/*
 * Resource calls are answered from plain memory, and nearly all of them leave a line of text in a
 * shared journal, so a test can read back both the contents and the order of calls. The public
 * creators for buffers and for textures each lead to one private helper, which logs, empties the
 * caller's pointer, takes a queued result if there is one, runs the argument checks and only then
 * builds the object. Texture copies, reads, writes and fills then work on the memory textures made
 * here. Two free functions at the end give other code a buffer's bytes and serial.
 */
#include "platform/d3d9/recording_resources.h"

#include "platform/d3d9/recording_layer.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace plat::d3d9 {

namespace {

// A memory buffer that logs its locks as "lock(serial, offset, size,
// flags)" and "unlock(serial)".
class RecordingBuffer : public MemoryBuffer
{
  public:
    // The description goes to the base class, which holds the bytes; this class adds only what the
    // log lines need.
    RecordingBuffer(const BufferDesc& desc, RecordingResources* owner, std::shared_ptr<RecordingJournal> journal,
                    std::uint32_t serial)
        : MemoryBuffer(desc), owner_(owner), journal_(std::move(journal)), serial_(serial)
    {}

    // The line is written before the base class judges the request, so a refused lock appears in
    // the journal too.
    Result lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data) override
    {
        // The switch is read from the owner at each call, so changing it also affects buffers that
        // already exist.
        if (owner_->log_locks)
            journal_->calls.push_back("lock(" + std::to_string(serial_) + ", " + std::to_string(offset) + ", " +
                                      std::to_string(size) + ", " + std::to_string(flags) + ")");
        return MemoryBuffer::lock(offset, size, flags, data);
    }

    Result unlock() override
    {
        if (owner_->log_locks)
            journal_->calls.push_back("unlock(" + std::to_string(serial_) + ")");
        return MemoryBuffer::unlock();
    }

    std::uint32_t serial() const { return serial_; }

  private:
    // Not owned: the RecordingResources that made the buffer must outlive its last lock or unlock.
    RecordingResources* owner_;
    // Shared, so the journal lives as long as any buffer that may still write to it.
    std::shared_ptr<RecordingJournal> journal_;
    std::uint32_t serial_;
};

} // namespace

// Common path of both buffer creators. The parameter fvf_or_format holds an FVF code for a vertex
// buffer and a Format for an index buffer; index says which.
Result RecordingResources::create(const char* name, std::uint32_t bytes, std::uint32_t usage,
                                  std::uint32_t fvf_or_format, Pool pool, bool index, std::unique_ptr<Buffer>* buffer)
{
    // Logged before any check, so refused creations are in the journal as well.
    journal_->calls.push_back(std::string(name) + "(" + std::to_string(bytes) + ", " + std::to_string(usage) + ", " +
                              std::to_string(fvf_or_format) + ", " + std::to_string(static_cast<std::uint32_t>(pool)) +
                              ")");
    // A null pointer fails here without using up a queued result.
    if (!buffer)
        return error_invalid_call;
    // Destroys whatever the caller still held, and leaves null behind if a later step fails.
    buffer->reset();
    if (!create_buffer_results.empty()) {
        // One entry is taken per call. A queued success does not force the creation through, it
        // only lets it go on to the normal checks: with ok and then a failure queued, the first
        // call proceeds and the second is refused.
        Result result = create_buffer_results.front();
        create_buffer_results.pop_front();
        if (failed(result))
            return result;
    }
    // A vertex buffer is described as Format::unknown and its FVF code is only logged. The
    // device's set_stream_source and set_indices tell the two kinds apart by this field.
    Format format = index ? static_cast<Format>(fvf_or_format) : Format::unknown;
    if (Result result = check_buffer_creation(bytes, pool, index, format); failed(result))
        return result;
    // The serial is taken only after every check has passed, so refused creations leave no gaps:
    // the first buffer gets 0, the next 1.
    BufferDesc desc{bytes, usage, pool, format};
    *buffer = std::make_unique<RecordingBuffer>(desc, this, journal_, buffers_created++);
    return ok;
}

Result RecordingResources::create_vertex_buffer(std::uint32_t bytes, std::uint32_t usage, std::uint32_t fvf, Pool pool,
                                                std::unique_ptr<Buffer>* buffer)
{
    return create("create_vertex_buffer", bytes, usage, fvf, pool, false, buffer);
}

Result RecordingResources::create_index_buffer(std::uint32_t bytes, std::uint32_t usage, Format format, Pool pool,
                                               std::unique_ptr<Buffer>* buffer)
{
    return create("create_index_buffer", bytes, usage, static_cast<std::uint32_t>(format), pool, true, buffer);
}

// Common path of plain and cube textures, in the same order of steps as create. The cube flag
// picks the logged name and is passed on to the checks and the description.
Result RecordingResources::create_any(std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                                      std::uint32_t usage, Format format, Pool pool, bool cube,
                                      std::unique_ptr<LayerTexture>* texture)
{
    journal_->calls.push_back(std::string(cube ? "create_cube_texture(" : "create_texture(") + std::to_string(width) +
                              ", " + std::to_string(height) + ", " + std::to_string(levels) + ", " +
                              std::to_string(usage) + ", " + std::to_string(static_cast<std::uint32_t>(format)) +
                              ", " + std::to_string(static_cast<std::uint32_t>(pool)) + ")");
    if (!texture)
        return error_invalid_call;
    texture->reset();
    // This queue is separate from the buffers' one, so an injected buffer failure never hits a
    // texture.
    if (!create_texture_results.empty()) {
        Result result = create_texture_results.front();
        create_texture_results.pop_front();
        if (failed(result))
            return result;
    }
    // The size limit is the public max_texture_size, read at each call, so a test can lower it
    // between creations.
    if (Result result = check_texture_creation(width, height, levels, usage, format, pool, cube, max_texture_size);
        failed(result))
        return result;
    *texture = std::make_unique<MemoryTexture>(TextureDesc{format, width, height, levels, usage, pool, cube});
    ++textures_created;
    return ok;
}

Result RecordingResources::create_texture(std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                                          std::uint32_t usage, Format format, Pool pool,
                                          std::unique_ptr<LayerTexture>* texture)
{
    return create_any(width, height, levels, usage, format, pool, false, texture);
}

// The edge serves as both width and height, so an edge of 64 is logged as "64, 64".
Result RecordingResources::create_cube_texture(std::uint32_t edge, std::uint32_t levels, std::uint32_t usage,
                                               Format format, Pool pool, std::unique_ptr<LayerTexture>* texture)
{
    return create_any(edge, edge, levels, usage, format, pool, true, texture);
}

Result RecordingResources::update_texture(LayerTexture& source, LayerTexture& destination)
{
    journal_->calls.push_back("update_texture()");
    return copy_texture_levels(source, destination);
}

// Unlike the write and the fill, this leaves no journal line, so a test can inspect a texture
// without changing the log it compares.
Result RecordingResources::read_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                                        std::vector<std::uint8_t>* pixels)
{
    // The cast gives null for a texture that is not a MemoryTexture, which then ends in
    // error_invalid_call.
    auto memory = dynamic_cast<MemoryTexture*>(&texture);
    const std::vector<std::uint8_t>* bytes = memory ? memory->level_bytes(face, level) : nullptr;
    if (!bytes || !pixels)
        return error_invalid_call;
    *pixels = *bytes;
    return ok;
}

Result RecordingResources::write_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                                         const std::uint8_t* pixels)
{
    journal_->calls.push_back("write_texture(" + std::to_string(face) + ", " + std::to_string(level) + ")");
    auto memory = dynamic_cast<MemoryTexture*>(&texture);
    std::vector<std::uint8_t>* bytes = memory ? memory->level_bytes(face, level) : nullptr;
    if (!bytes || !pixels)
        return error_invalid_call;
    // The length comes from the level, not from the caller: pixels must hold at least as many
    // bytes as the level stores.
    std::copy(pixels, pixels + bytes->size(), bytes->begin());
    return ok;
}

Result RecordingResources::fill_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                                        std::uint32_t argb)
{
    // Eight hex digits and the terminator need nine characters. The value 0xFF00FF is logged as
    // "00FF00FF".
    char colour[12];
    std::snprintf(colour, sizeof colour, "%08X", unsigned(argb));
    journal_->calls.push_back("fill_texture(" + std::to_string(face) + ", " + std::to_string(level) + ", " +
                              colour + ")");
    auto memory = dynamic_cast<MemoryTexture*>(&texture);
    return memory ? fill_memory_texture(*memory, face, level, argb) : error_invalid_call;
}

// The cast accepts any MemoryBuffer, and a null buffer gives null. The result points into the
// buffer, so it must not be used after the buffer is gone.
const std::vector<std::uint8_t>* recorded_bytes(const Buffer* buffer)
{
    auto memory = dynamic_cast<const MemoryBuffer*>(buffer);
    return memory ? &memory->bytes() : nullptr;
}

std::string recorded_serial(const Buffer* buffer)
{
    if (!buffer)
        return "none";
    // Only buffers made here carry a serial, so the cast is to RecordingBuffer and not to its base
    // class.
    auto recording = dynamic_cast<const RecordingBuffer*>(buffer);
    return recording ? std::to_string(recording->serial()) : "?";
}

} // namespace plat::d3d9
