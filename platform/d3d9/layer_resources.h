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
};

// The OpenGL layer's buffers, for a device whose context `make_current`
// makes current (every call on a buffer makes it current first).
std::unique_ptr<ResourceDevice> make_gl_resources(std::function<void()> make_current);

} // namespace plat::d3d9
