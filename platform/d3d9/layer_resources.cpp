#include "platform/d3d9/layer_resources.h"

namespace plat::d3d9 {

Result BufferBase::begin_lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data)
{
    if (!data || locked_ || offset > desc_.size)
        return error_invalid_call;
    if (size == 0)
        size = desc_.size - offset;
    if (size > desc_.size - offset)
        return error_invalid_call;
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
    locked_ = false;
    return ok;
}

Result MemoryBuffer::lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data)
{
    Result result = begin_lock(offset, size, flags, data);
    if (failed(result))
        return result;
    *data = bytes_.data() + lock_offset_;
    return ok;
}

Result check_buffer_creation(std::uint32_t bytes, Pool pool, bool index, Format format)
{
    if (bytes == 0 || static_cast<std::uint32_t>(pool) > static_cast<std::uint32_t>(Pool::system_memory))
        return error_invalid_call;
    if (index && format != format_index16)
        return error_invalid_call;
    return ok;
}

} // namespace plat::d3d9
