#pragma once
// What every FFmpeg reader of the engine shares: the library's log kept
// quiet, its error codes as text, and media files held in memory read
// through FFmpeg's custom I/O.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::video {

// FFmpeg's text for an error code.
std::string error_text(int code);

// Keeps FFmpeg's own log off standard error: its readers report through
// their own messages (once per process).
void quiet_library_log();

// A file's bytes in memory and the read position; the opaque pointer of the
// two callbacks below.
struct MemoryInput
{
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::int64_t position = 0;
};

// Read and seek callbacks of an AVIOContext over a MemoryInput.
int read_memory(void* opaque, std::uint8_t* buffer, int size);
std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence);

} // namespace plat::video
