#pragma once
// A stream of a WAV file (or a WAV packed at an offset inside a larger file)
// read in chunks of 32768 bytes of its data through the asynchronous file
// reader. The header (first 512 bytes) is read at construction; until it is
// handled the stream has no chunks. A missing file or a header that cannot
// be parsed marks the stream failed: its header counts as ready, it has no
// chunks and plays nothing, and error() tells why (also written to stderr).
#include "sound/sound_stream.h"
#include "utility/async_file_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace openal {

// Parses a RIFF/WAVE header from the first bytes of a wave with the wave
// banks' reader (PCM and IMA ADPCM; format 0 for IMA ADPCM on a renderer
// without its formats): the format, the sample rate as given and the
// position and size of the data chunk. A data chunk that
// claims more bytes than `wave_size` (when not 0) is cut to it, to whole
// blocks for IMA ADPCM. Throws std::runtime_error naming what is wrong.
StreamFormat parse_stream_wav_header(const std::uint8_t* bytes, std::size_t size, std::uint32_t wave_size);

class FileStream : public Stream
{
  public:
    static constexpr std::uint32_t chunk_bytes = 32768;
    static constexpr std::int32_t header_bytes = 512;

    // Reads the file through the reader (never null).
    FileStream(std::string path, std::uint32_t offset, std::uint32_t size, std::string bank_name,
               std::uint32_t priority, tvx::AsyncFileReader* reader);
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    // Withdraws every read and deletes the buffers of chunks still held.
    ~FileStream() override;

    std::uint32_t chunk_count() const override { return chunk_count_; }
    void acquire_chunk(std::uint32_t index) override;
    bool chunk_ready(std::uint32_t index) override;
    unsigned chunk_buffer(std::uint32_t index) override;
    void release_chunk(std::uint32_t index) override;
    bool header_ready() override;
    std::size_t memory_used() const override;
    std::string name() const override { return path_; }
    StreamFormat format_info() const override { return format_; }

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

    // The byte range of the data chunk that chunk `index` covers.
    static void chunk_range(const StreamFormat& format, std::uint32_t index, std::uint32_t& start,
                            std::uint32_t& end);

  private:
    struct Record
    {
        std::uint32_t index = 0;
        bool ready = false;
        unsigned buffer = 0;
        std::int32_t references = 0;
        std::unique_ptr<tvx::AsyncFileReader::ReadRequest> request;
    };
    Record& record(std::uint32_t index);
    void on_header_read(tvx::AsyncFileReader::ReadRequest* request);
    void fail(const std::string& text);

    std::string path_;
    std::uint32_t offset_;
    std::uint32_t size_;
    std::string bank_name_;
    tvx::AsyncFileReader* reader_;
    std::unique_ptr<tvx::AsyncFileReader::ReadRequest> header_request_;
    bool header_prioritized_ = false;
    StreamFormat format_;
    std::uint32_t chunk_count_ = 0;
    bool failed_ = false;
    std::string error_;
    std::vector<std::unique_ptr<Record>> records_;
};

} // namespace openal
