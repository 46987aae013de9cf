#include "platform/d3d9/recording_resources.h"

#include "platform/d3d9/recording_layer.h"

#include <string>

namespace plat::d3d9 {

namespace {

// A memory buffer that logs its locks as "lock(serial, offset, size,
// flags)" and "unlock(serial)".
class RecordingBuffer : public MemoryBuffer
{
  public:
    RecordingBuffer(const BufferDesc& desc, RecordingResources* owner, std::shared_ptr<RecordingJournal> journal,
                    std::uint32_t serial)
        : MemoryBuffer(desc), owner_(owner), journal_(std::move(journal)), serial_(serial)
    {}

    Result lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data) override
    {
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

  private:
    RecordingResources* owner_;
    std::shared_ptr<RecordingJournal> journal_;
    std::uint32_t serial_;
};

} // namespace

Result RecordingResources::create(const char* name, std::uint32_t bytes, std::uint32_t usage,
                                  std::uint32_t fvf_or_format, Pool pool, bool index, std::unique_ptr<Buffer>* buffer)
{
    journal_->calls.push_back(std::string(name) + "(" + std::to_string(bytes) + ", " + std::to_string(usage) + ", " +
                              std::to_string(fvf_or_format) + ", " + std::to_string(static_cast<std::uint32_t>(pool)) +
                              ")");
    if (!buffer)
        return error_invalid_call;
    buffer->reset();
    if (!create_buffer_results.empty()) {
        Result result = create_buffer_results.front();
        create_buffer_results.pop_front();
        if (failed(result))
            return result;
    }
    Format format = index ? static_cast<Format>(fvf_or_format) : Format::unknown;
    if (Result result = check_buffer_creation(bytes, pool, index, format); failed(result))
        return result;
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

const std::vector<std::uint8_t>* recorded_bytes(const Buffer* buffer)
{
    auto memory = dynamic_cast<const MemoryBuffer*>(buffer);
    return memory ? &memory->bytes() : nullptr;
}

} // namespace plat::d3d9
