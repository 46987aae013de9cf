#pragma once
// The device's vertex and index buffers, in Direct3D 9's shape.
//
// A buffer is created with a byte size, usage bits and a pool, and is filled
// through lock/unlock: `lock` hands out memory for the byte range (size 0
// means "to the end"), `unlock` moves what was written to the graphics card.
// With lock_discard the old contents are dropped (the driver may hand out
// fresh memory while draws still read the old), with lock_no_overwrite the
// caller promises not to touch bytes a pending draw reads, so no wait is
// needed. MANAGED and DEFAULT buffers both live on the card (nothing is lost
// at a reset on this layer); SYSTEMMEM ones stay in memory.
//
// One object per device hands out the buffers; buffers must be released
// before their device.

#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/layer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace plat::d3d9 {

// Usage bits of buffers and textures.
constexpr std::uint32_t usage_write_only = 0x8;
constexpr std::uint32_t usage_dynamic = 0x200;

// Lock flags (lock_read_only is in d3d9.h).
constexpr std::uint32_t lock_no_overwrite = 0x1000;
constexpr std::uint32_t lock_discard = 0x2000;

// 16-bit indices, the only index format the engine uses.
constexpr Format format_index16 = static_cast<Format>(101);

struct BufferDesc
{
    std::uint32_t size = 0;
    std::uint32_t usage = 0;
    Pool pool = Pool::managed;
    // The index format of an index buffer; unknown for vertex buffers.
    Format format = Format::unknown;
};

class Buffer
{
  public:
    virtual ~Buffer() = default;
    // Memory for bytes [offset, offset + size) (size 0: to the end) in
    // *data. A range past the end, a second lock before the unlock or a null
    // `data` answers error_invalid_call and leaves *data untouched.
    virtual Result lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data) = 0;
    // Hands the locked range to the card; error_invalid_call when not locked.
    virtual Result unlock() = 0;
    virtual BufferDesc desc() const = 0;
};

// The bookkeeping every implementation shares: the range and state checks
// of lock and unlock.
class BufferBase : public Buffer
{
  public:
    explicit BufferBase(const BufferDesc& desc) : desc_(desc) {}
    BufferDesc desc() const override { return desc_; }
    bool locked() const { return locked_; }

  protected:
    // Checks the arguments and marks the buffer locked; the range to hand
    // out is then [lock_offset_, lock_offset_ + lock_size_).
    Result begin_lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data);
    // Checks and clears the locked mark.
    Result end_lock();

    BufferDesc desc_;
    bool locked_ = false;
    std::uint32_t lock_offset_ = 0;
    std::uint32_t lock_size_ = 0;
    std::uint32_t lock_flags_ = 0;
};

// A buffer kept in memory (the SYSTEMMEM pool, and every buffer of the
// recording layer); `bytes` are its contents.
class MemoryBuffer : public BufferBase
{
  public:
    explicit MemoryBuffer(const BufferDesc& desc) : BufferBase(desc), bytes_(desc.size) {}
    Result lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data) override;
    Result unlock() override { return end_lock(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Textures: 2D or cube (six faces, +X, -X, +Y, -Y, +Z, -Z), each face a
// chain of levels halving down to 1 x 1. A level is locked whole: `lock_rect`
// hands out its pixels with a packed pitch (whole 4 x 4 blocks for the DXT
// formats, rows of blocks), with the current contents unless the lock is
// write-only by discard; `unlock_rect` uploads them (not after a read-only
// lock). Render targets cannot be locked. Pixels are as Direct3D stores
// them (A8R8G8B8 is the bytes B, G, R, A); channels a format lacks read as
// Direct3D defines (1 for a missing alpha or colour, L8 and A8L8 grey).
struct TextureDesc
{
    Format format = Format::unknown;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t levels = 0;
    std::uint32_t usage = 0;
    Pool pool = Pool::managed;
    bool cube = false;
};

class LayerTexture : public StageTexture
{
  public:
    virtual ~LayerTexture() = default;
    virtual TextureDesc desc() const = 0;
    // Face 0 for 2D textures. A face or level out of range, a locked level,
    // a render target or a null `locked` answers error_invalid_call.
    virtual Result lock_rect(std::uint32_t face, std::uint32_t level, LockedRect* locked, std::uint32_t flags) = 0;
    virtual Result unlock_rect(std::uint32_t face, std::uint32_t level) = 0;
};

// How a format's pixels lie in memory.
struct TextureLayout
{
    // Bytes per pixel, or per 4 x 4 block for block formats; 0 unsupported.
    std::uint32_t unit_bytes = 0;
    bool blocks = false;
};
TextureLayout texture_layout(Format format);
// Packed row pitch and row count (of pixels, or of blocks) of a level.
std::uint32_t level_pitch(Format format, std::uint32_t width);
std::uint32_t level_rows(Format format, std::uint32_t height);
// Width or height of a level (never 0).
inline std::uint32_t level_extent(std::uint32_t extent, std::uint32_t level)
{
    const std::uint32_t shifted = level < 32 ? extent >> level : 0;
    return shifted ? shifted : 1;
}
// Levels of a full chain for the size.
std::uint32_t full_level_count(std::uint32_t width, std::uint32_t height);
// The checks of texture creation: ok, or error_invalid_call for a size of
// 0 or past `max_size`, too many levels, an unsupported format, a cube
// that is not square, or a render target outside the DEFAULT pool.
Result check_texture_creation(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t usage,
                              Format format, Pool pool, bool cube, std::uint32_t max_size);

// A texture kept in memory (SYSTEMMEM textures of the OpenGL layer and
// every texture of the recording one).
class MemoryTexture : public LayerTexture
{
  public:
    // `desc.levels` 0 means the full chain.
    explicit MemoryTexture(TextureDesc desc);
    TextureDesc desc() const override { return desc_; }
    Result lock_rect(std::uint32_t face, std::uint32_t level, LockedRect* locked, std::uint32_t flags) override;
    Result unlock_rect(std::uint32_t face, std::uint32_t level) override;
    // The level's bytes (null out of range).
    const std::vector<std::uint8_t>* level_bytes(std::uint32_t face, std::uint32_t level) const;
    std::vector<std::uint8_t>* level_bytes(std::uint32_t face, std::uint32_t level);

  private:
    TextureDesc desc_;
    std::vector<std::vector<std::uint8_t>> levels_;
    std::vector<bool> locked_;
};

// update_texture on top of locks: copies each level of `source` (SYSTEMMEM)
// into `destination` of the same format, size, kind and at most as many
// levels.
Result copy_texture_levels(LayerTexture& source, LayerTexture& destination);

// Fills a level of a memory texture of a 32-bit colour format (A8R8G8B8,
// X8R8G8B8) with one A8R8G8B8 colour; error_invalid_call for another format
// or a face or level out of range.
Result fill_memory_texture(MemoryTexture& texture, std::uint32_t face, std::uint32_t level, std::uint32_t argb);

// The argument checks of buffer creation: ok, or error_invalid_call for a
// size of 0 or an index format other than 16 bits.
Result check_buffer_creation(std::uint32_t bytes, Pool pool, bool index, Format format);

class ResourceDevice
{
  public:
    virtual ~ResourceDevice() = default;
    // A buffer of `bytes` bytes (not 0) in *buffer; on failure *buffer stays
    // empty and the result says why.
    virtual Result create_vertex_buffer(std::uint32_t bytes, std::uint32_t usage, std::uint32_t fvf, Pool pool,
                                        std::unique_ptr<Buffer>* buffer) = 0;
    // As create_vertex_buffer; only format_index16 is accepted.
    virtual Result create_index_buffer(std::uint32_t bytes, std::uint32_t usage, Format format, Pool pool,
                                       std::unique_ptr<Buffer>* buffer) = 0;
    // A texture (levels 0: the full chain) in *texture; on failure it stays
    // empty. See check_texture_creation for the refusals.
    virtual Result create_texture(std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                                  std::uint32_t usage, Format format, Pool pool,
                                  std::unique_ptr<LayerTexture>* texture) = 0;
    virtual Result create_cube_texture(std::uint32_t edge, std::uint32_t levels, std::uint32_t usage, Format format,
                                       Pool pool, std::unique_ptr<LayerTexture>* texture) = 0;
    // Copies every level of a SYSTEMMEM texture into a texture of the same
    // format, size and kind; error_invalid_call for anything else.
    virtual Result update_texture(LayerTexture& source, LayerTexture& destination) = 0;
    // The pixels a texture's level holds on the card, packed as lock_rect
    // gives them.
    virtual Result read_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                                std::vector<std::uint8_t>* pixels) = 0;
    // Replaces a level's pixels (packed as lock_rect gives them) on the
    // card; render targets included, as a copy into them.
    virtual Result write_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                                 const std::uint8_t* pixels) = 0;
    // Fills a level with one A8R8G8B8 colour on the card (a colour fill of
    // its surface), render targets included; only for textures of a 32-bit
    // colour format (A8R8G8B8, X8R8G8B8), error_invalid_call otherwise.
    virtual Result fill_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                                std::uint32_t argb) = 0;
    // The colours a shader reads from each texel of a 2D texture's level:
    // red, green, blue and alpha floats per texel, rows top first. A layer
    // that does not draw answers error_not_available.
    virtual Result sample_texture(LayerTexture& texture, std::uint32_t level, std::vector<float>* rgba) = 0;
};

// The OpenGL layer's buffers, for a device whose context `make_current`
// makes current (every call on a buffer makes it current first).
std::unique_ptr<ResourceDevice> make_gl_resources(std::function<void()> make_current);
// The GL buffer of a buffer make_gl_resources made; 0 for any other.
std::uint32_t gl_buffer_name(const Buffer* buffer);
// The OpenGL texture name and binding target (2D or cube map) of a texture
// that make_gl_resources made; false for any other texture.
bool gl_texture_binding(const StageTexture& texture, unsigned* name, unsigned* target);

} // namespace plat::d3d9
