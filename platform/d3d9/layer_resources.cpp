/*
 * Holds the in-memory buffers and textures, the size arithmetic for texture levels and the
 * argument checks for creating resources. Every byte count comes from texture_layout: level_pitch
 * and level_rows turn it into the size of a level, which the MemoryTexture constructor allocates
 * and lock_rect later describes to the caller. Buffers and texture levels each carry a locked
 * mark, so a lock must be paired with an unlock before the next one. copy_texture_levels works
 * purely through the lock interface and so accepts any LayerTexture.
 */
#include "platform/d3d9/layer_resources.h"

#include "platform/d3d9/layer.h"

#include <cstring>

namespace plat::d3d9 {

Result BufferBase::begin_lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data)
{
    // The offset test has to come first: the subtractions below are unsigned and would wrap for an
    // offset past the end. Comparing `size` with the remainder also avoids the overflow that
    // offset + size could have. In a 100-byte buffer, offset 60 with size 0 becomes 40 bytes,
    // while size 41 is refused.
    if (!data || locked_ || offset > desc_.size)
        return error_invalid_call;
    if (size == 0)
        size = desc_.size - offset;
    if (size > desc_.size - offset)
        return error_invalid_call;
    // State changes only after every check has passed, so a refused second lock leaves the range
    // of the current one intact.
    locked_ = true;
    lock_offset_ = offset;
    lock_size_ = size;
    lock_flags_ = flags;
    return ok;
}

Result BufferBase::end_lock()
{
    if (!locked_)
        return error_invalid_call;
    // Only the mark is cleared; the offset, size and flags keep their values, so a subclass can
    // still read the range after this call.
    locked_ = false;
    return ok;
}

Result MemoryBuffer::lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data)
{
    // begin_lock has refused a null `data` by the time it is written below. The flags have no
    // effect on the memory handed out here: the current contents are visible even with
    // lock_discard.
    Result result = begin_lock(offset, size, flags, data);
    if (failed(result))
        return result;
    *data = bytes_.data() + lock_offset_;
    return ok;
}

Result check_buffer_creation(std::uint32_t bytes, Pool pool, bool index, Format format)
{
    // Pools are compared by number, so any value above system_memory is refused.
    if (bytes == 0 || static_cast<std::uint32_t>(pool) > static_cast<std::uint32_t>(Pool::system_memory))
        return error_invalid_call;
    if (index && format != format_index16)
        return error_invalid_call;
    return ok;
}

TextureLayout texture_layout(Format format)
{
    // The numbers are Direct3D 9 format codes. Compressed formats are four-character codes and are
    // tested after the switch; whatever matches neither gets unit_bytes 0, which
    // check_texture_creation reads as unsupported.
    switch (static_cast<std::uint32_t>(format)) {
    case 20: // R8G8B8
        return {3, false};
    case 21: // A8R8G8B8
    case 22: // X8R8G8B8
    case 114: // R32F
        return {4, false};
    case 23: // R5G6B5
    case 24: // X1R5G5B5
    case 25: // A1R5G5B5
    case 26: // A4R4G4B4
    case 51: // A8L8
    case 60: // V8U8
        return {2, false};
    case 28: // A8
    case 50: // L8
        return {1, false};
    case 113: // A16B16G16R16F
        return {8, false};
    case 116: // A32B32G32R32F
        return {16, false};
    default:
        break;
    }
    if (format == four_cc('D', 'X', 'T', '1'))
        return {8, true};
    if (format == four_cc('D', 'X', 'T', '2') || format == four_cc('D', 'X', 'T', '3') ||
        format == four_cc('D', 'X', 'T', '4') || format == four_cc('D', 'X', 'T', '5'))
        return {16, true};
    return {};
}

std::uint32_t level_pitch(Format format, std::uint32_t width)
{
    const TextureLayout layout = texture_layout(format);
    // Rounds up to whole blocks, so a DXT1 level 5 pixels wide takes 2 blocks, 16 bytes, and a
    // 1-pixel level still takes a full block. Other formats get no row padding: 5 pixels of R8G8B8
    // are 15 bytes.
    return layout.blocks ? (width + 3) / 4 * layout.unit_bytes : width * layout.unit_bytes;
}

std::uint32_t level_rows(Format format, std::uint32_t height)
{
    return texture_layout(format).blocks ? (height + 3) / 4 : height;
}

std::uint32_t full_level_count(std::uint32_t width, std::uint32_t height)
{
    std::uint32_t levels = 1;
    // The larger side decides, since the smaller one stays at 1 once it gets there: 256 x 64 gives
    // 9 levels, from 256 down to 1.
    for (std::uint32_t extent = width > height ? width : height; extent > 1; extent >>= 1)
        ++levels;
    return levels;
}

Result check_texture_creation(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t usage,
                              Format format, Pool pool, bool cube, std::uint32_t max_size)
{
    if (width == 0 || height == 0 || width > max_size || height > max_size || (cube && width != height))
        return error_invalid_call;
    // A `levels` of 0 passes, as it asks for the full chain.
    if (texture_layout(format).unit_bytes == 0 || levels > full_level_count(width, height))
        return error_invalid_call;
    if ((usage & usage_render_target) && pool != Pool::default_pool)
        return error_invalid_call;
    if (static_cast<std::uint32_t>(pool) > static_cast<std::uint32_t>(Pool::system_memory))
        return error_invalid_call;
    return ok;
}

MemoryTexture::MemoryTexture(TextureDesc desc) : desc_(desc)
{
    // Must be resolved before the loops, because the stored count is also the stride of the index
    // face * levels + level used by every accessor. In a cube with 3 levels, face 2 level 1 is
    // entry 7.
    if (desc_.levels == 0)
        desc_.levels = full_level_count(desc_.width, desc_.height);
    const std::uint32_t faces = desc_.cube ? 6 : 1;
    for (std::uint32_t face = 0; face < faces; ++face)
        for (std::uint32_t level = 0; level < desc_.levels; ++level)
            levels_.emplace_back(std::size_t(level_pitch(desc_.format, level_extent(desc_.width, level))) *
                                 level_rows(desc_.format, level_extent(desc_.height, level)));
    locked_.assign(levels_.size(), false);
}

Result MemoryTexture::lock_rect(std::uint32_t face, std::uint32_t level, LockedRect* locked, std::uint32_t)
{
    const std::uint32_t faces = desc_.cube ? 6 : 1;
    // Render targets are refused here, so their marks never get set and unlock_rect fails for them
    // too.
    if (!locked || face >= faces || level >= desc_.levels || (desc_.usage & usage_render_target))
        return error_invalid_call;
    const std::size_t index = std::size_t(face) * desc_.levels + level;
    if (locked_[index])
        return error_invalid_call;
    locked_[index] = true;
    locked->pitch = std::int32_t(level_pitch(desc_.format, level_extent(desc_.width, level)));
    locked->bits = levels_[index].data();
    return ok;
}

Result MemoryTexture::unlock_rect(std::uint32_t face, std::uint32_t level)
{
    const std::uint32_t faces = desc_.cube ? 6 : 1;
    if (face >= faces || level >= desc_.levels)
        return error_invalid_call;
    const std::size_t index = std::size_t(face) * desc_.levels + level;
    if (!locked_[index])
        return error_invalid_call;
    locked_[index] = false;
    return ok;
}

// Ignores the locked mark and the render target usage, so it reaches levels that lock_rect
// refuses. The pointer stays good for the texture's lifetime, as levels_ does not grow after
// construction.
const std::vector<std::uint8_t>* MemoryTexture::level_bytes(std::uint32_t face, std::uint32_t level) const
{
    const std::uint32_t faces = desc_.cube ? 6 : 1;
    if (face >= faces || level >= desc_.levels)
        return nullptr;
    return &levels_[std::size_t(face) * desc_.levels + level];
}

// Callers may change the bytes but must keep the vector's size, since lock_rect derives the pitch
// from the description and not from the vector.
std::vector<std::uint8_t>* MemoryTexture::level_bytes(std::uint32_t face, std::uint32_t level)
{
    const std::uint32_t faces = desc_.cube ? 6 : 1;
    if (face >= faces || level >= desc_.levels)
        return nullptr;
    return &levels_[std::size_t(face) * desc_.levels + level];
}

Result fill_memory_texture(MemoryTexture& texture, std::uint32_t face, std::uint32_t level, std::uint32_t argb)
{
    const Format format = texture.desc().format;
    std::vector<std::uint8_t>* bytes = texture.level_bytes(face, level);
    if (!bytes || (format != Format::a8r8g8b8 && format != Format::x8r8g8b8))
        return error_invalid_call;
    std::uint8_t colour[4];
    // Copies the value in the host's byte order; on a little-endian machine 0xFF102030 is stored
    // as 30 20 10 FF, the B, G, R, A order of these formats.
    std::memcpy(colour, &argb, 4);
    for (std::size_t at = 0; at + 4 <= bytes->size(); at += 4)
        std::memcpy(bytes->data() + at, colour, 4);
    return ok;
}

Result copy_texture_levels(LayerTexture& source, LayerTexture& destination)
{
    const TextureDesc from = source.desc();
    const TextureDesc to = destination.desc();
    // The source may have more levels than the destination; the extra small ones are ignored.
    // Copying a texture onto itself is refused, as it would need the same level locked twice.
    if (&source == &destination || from.pool != Pool::system_memory || from.format != to.format ||
        from.width != to.width || from.height != to.height || from.cube != to.cube || from.levels < to.levels)
        return error_invalid_call;
    const std::uint32_t faces = to.cube ? 6 : 1;
    for (std::uint32_t face = 0; face < faces; ++face)
        for (std::uint32_t level = 0; level < to.levels; ++level) {
            LockedRect in, out;
            if (Result result = source.lock_rect(face, level, &in, lock_read_only); failed(result))
                return result;
            // The source level is already locked here and must be released before leaving, or
            // later locks of it would fail. Levels copied before a failure stay copied.
            if (Result result = destination.lock_rect(face, level, &out, lock_discard); failed(result)) {
                source.unlock_rect(face, level);
                return result;
            }
            // One block copy covers the level because both sides use the same packed pitch. For an
            // 8 x 8 DXT1 level that is 16 bytes times 2 block rows, 32 in all.
            const std::size_t bytes = std::size_t(in.pitch) * level_rows(to.format, level_extent(to.height, level));
            std::memcpy(out.bits, in.bits, bytes);
            source.unlock_rect(face, level);
            if (Result result = destination.unlock_rect(face, level); failed(result))
                return result;
        }
    return ok;
}

} // namespace plat::d3d9
