/*
 * Streams one wave from a file, possibly from inside a larger bank, in chunks that are read
 * asynchronously and uploaded to sound buffers. The constructor requests the header, whose
 * completion sets the format and chunk count; until then the count must not be relied on. After
 * that a chunk is acquired, polled with chunk_ready until its data is uploaded, and released, with
 * its record holding the reference count, request and buffer meanwhile. A header that fails leaves
 * no chunks, while a chunk that fails plays as silence.
 */
#include "sound/file_stream.h"

#include "platform/sound/sound_objects.h"
#include "sound/openal_wave.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace openal {

StreamFormat parse_stream_wav_header(const std::uint8_t* bytes, std::size_t size, std::uint32_t wave_size)
{
    // The wave banks' reader: PCM and IMA ADPCM, never reading past `size`.
    // It skips the RIFF header unchecked, as for waves held whole.
    const WAVInfo info = read_wav_header(bytes, size);
    // The format and the sample rate are taken as the header gives them, as
    // for waves held whole: one the renderer cannot play (IMA ADPCM without
    // its enumerants, a rate of 0) leaves each chunk's buffer empty when it
    // is uploaded, and the stream plays silence.
    StreamFormat format;
    format.al_format = info.format;
    format.frequency = static_cast<std::uint32_t>(info.frequency);
    format.block_alignment = static_cast<std::uint32_t>(info.block_align);
    format.data_offset = static_cast<std::uint32_t>(info.data_offset);
    format.data_size = static_cast<std::uint32_t>(info.data_size);
    // Holds the data to the wave's own extent, then to whole blocks: a size of 1000 with data at
    // 44 leaves 956 bytes, and blocks of 512 cut that to 512. A size of 0 sets no limit.
    if (wave_size != 0) {
        const std::uint32_t room = wave_size > format.data_offset ? wave_size - format.data_offset : 0;
        format.data_size = std::min(format.data_size, room);
        if (format.block_alignment != 0)
            format.data_size -= format.data_size % format.block_alignment;
    }
    return format;
}

FileStream::FileStream(std::string path, std::uint32_t offset, std::uint32_t size, std::string bank_name,
                       std::uint32_t priority, tvx::AsyncFileReader* reader)
    : path_(std::move(path)), offset_(offset), size_(size), bank_name_(std::move(bank_name)), reader_(reader)
{
    // Read requests take a signed 32-bit offset. Returning without a request makes header_ready
    // answer true, with failed_ telling why there is nothing to play.
    if (offset_ > std::uint32_t(std::numeric_limits<std::int32_t>::max())) {
        fail("Streaming WAV file from bank " + bank_name_ + " not found at path: " + path_);
        return;
    }
    std::int32_t wanted = header_bytes;
    if (size_ != 0)
        wanted =
            std::min<std::int32_t>(wanted, static_cast<std::int32_t>(std::min<std::uint32_t>(size_, 512)));
    header_request_ = std::make_unique<tvx::AsyncFileReader::ReadRequest>(
        path_, std::min<std::uint32_t>(priority, 7), static_cast<std::int32_t>(offset_), wanted, reader_);
    // The request keeps a plain pointer to this object, which must therefore stay at its address
    // until the header has arrived.
    header_request_->user_data = this;
    header_request_->on_complete = [](tvx::AsyncFileReader::ReadRequest* request, void* self) {
        static_cast<FileStream*>(self)->on_header_read(request);
    };
}

FileStream::~FileStream()
{
    // Records hold bare buffer handles, which do not free themselves; 0 means none.
    for (auto& r : records_)
        if (r->buffer)
            plat::sound::delete_buffer(r->buffer);
}

void FileStream::fail(const std::string& text)
{
    failed_ = true;
    error_ = text;
    // With no chunks, acquire_chunk does nothing and chunk_ready stays false.
    chunk_count_ = 0;
    std::fprintf(stderr, "%s\n", text.c_str());
}

void FileStream::on_header_read(tvx::AsyncFileReader::ReadRequest* request)
{
    // Runs inside the reader's update: nothing may escape from here.
    std::unique_ptr<tvx::AsyncFileReader::ReadRequest> done = std::move(header_request_);
    // The request now belongs to the local pointer, which keeps its data alive while the header is
    // parsed; header_ready already answers true.
    if (request->failed || !request->data) {
        fail("Streaming WAV file from bank " + bank_name_ + " not found at path: " + path_);
        return;
    }
    try {
        format_ = parse_stream_wav_header(request->data.get(),
                                          static_cast<std::size_t>(std::max(request->size, 0)), size_);
        // Rounds up, so a partial last chunk counts; the sum is 64 bits wide because data_size may
        // be near the 32-bit limit.
        chunk_count_ =
            static_cast<std::uint32_t>((std::uint64_t(format_.data_size) + chunk_bytes - 1) / chunk_bytes);
    } catch (const std::exception& e) {
        fail("Streaming WAV file from bank " + bank_name_ + " at path " + path_ + ": " + e.what());
    }
}

// True means the request is over, whether it succeeded or failed. The first poll that finds it
// pending raises its priority, once.
bool FileStream::header_ready()
{
    if (!header_request_)
        return true;
    if (!header_prioritized_) {
        header_prioritized_ = true;
        reader_->prioritize(header_request_.get());
    }
    return false;
}

void FileStream::chunk_range(const StreamFormat& format, std::uint32_t index, std::uint32_t& start,
                             std::uint32_t& end)
{
    const std::uint64_t s = std::uint64_t(index) * chunk_bytes;
    std::uint64_t e = std::min<std::uint64_t>(s + chunk_bytes, format.data_size);
    std::uint64_t first = std::min<std::uint64_t>(s, format.data_size);
    // Both ends round down to a block, so neighbours meet without gap or overlap: if chunks were
    // 1000 bytes and blocks 300, chunk 0 would be 0..900 and chunk 1 900..1800.
    if (format.block_alignment != 0) {
        first -= first % format.block_alignment;
        e -= e % format.block_alignment;
    }
    start = static_cast<std::uint32_t>(first);
    end = static_cast<std::uint32_t>(std::max(e, first));
}

FileStream::Record& FileStream::record(std::uint32_t index)
{
    for (auto& r : records_)
        if (r->index == index)
            return *r;
    // Each record is allocated on its own, so references to it stay valid when the vector grows.
    records_.push_back(std::make_unique<Record>());
    records_.back()->index = index;
    return *records_.back();
}

void FileStream::acquire_chunk(std::uint32_t index)
{
    if (index >= chunk_count_)
        return;
    Record& r = record(index);
    ++r.references;
    // Later holders share the buffer and the read that the first one started.
    if (r.buffer)
        return;
    r.buffer = plat::sound::create_buffer();
    std::uint32_t start = 0, end = 0;
    chunk_range(format_, index, start, end);
    // Adds the wave's place in the file, the data's place in the wave and the chunk's start, in 64
    // bits so that the limit check below sees the true sum.
    const std::uint64_t at = std::uint64_t(offset_) + format_.data_offset + start;
    if (at > std::uint64_t(std::numeric_limits<std::int32_t>::max()) || end == start) {
        // Nothing that can be read: the chunk is silence.
        r.ready = true;
        return;
    }
    r.request = std::make_unique<tvx::AsyncFileReader::ReadRequest>(
        path_, tvx::AsyncFileReader::highest, static_cast<std::int32_t>(at),
        static_cast<std::int32_t>(end - start), reader_);
    reader_->prioritize(r.request.get());
}

// Polling does the upload: the call that first finds the read completed fills the buffer, and
// later calls return at once.
bool FileStream::chunk_ready(std::uint32_t index)
{
    if (index >= chunk_count_)
        return false;
    Record& r = record(index);
    if (r.ready)
        return true;
    if (!r.request || !r.request->completed)
        return false;
    // A failed read leaves an empty buffer: the chunk plays as silence.
    if (r.request->data && r.request->size > 0 && r.buffer)
        plat::sound::fill_buffer(r.buffer, format_.al_format, r.request->data.get(), r.request->size,
                                 static_cast<int>(format_.frequency));
    // Dropped only after the upload, since the request owns the bytes.
    r.request.reset();
    r.ready = true;
    return true;
}

// Unlike record(), creates nothing: a chunk that nobody holds gives 0.
unsigned FileStream::chunk_buffer(std::uint32_t index)
{
    for (auto& r : records_)
        if (r->index == index)
            return r->buffer;
    return 0;
}

void FileStream::release_chunk(std::uint32_t index)
{
    for (auto it = records_.begin(); it != records_.end(); ++it)
        if ((*it)->index == index) {
            // The last release drops the buffer and any request with the record, so acquiring the
            // chunk again reads it anew. The loop must not go on after the erase, which
            // invalidates the iterator.
            if (--(*it)->references < 1) {
                if ((*it)->buffer)
                    plat::sound::delete_buffer((*it)->buffer);
                records_.erase(it);
            }
            return;
        }
}

std::size_t FileStream::memory_used() const
{
    std::size_t total = 0;
    for (const auto& r : records_) {
        // A chunk counts as its buffer once uploaded, as its read bytes while they wait for
        // upload, and as nothing before that. Negative sizes count as 0 rather than wrapping to
        // huge unsigned values.
        if (r->ready && r->buffer) {
            total += static_cast<std::size_t>(std::max(plat::sound::buffer_size(r->buffer), 0));
        } else if (r->request && r->request->completed) {
            total += static_cast<std::size_t>(std::max(r->request->size, 0));
        }
    }
    return total;
}

} // namespace openal
