#pragma once
// What every FFmpeg reader of the engine shares: the library's log kept
// quiet, its error codes as text, and media files held in memory read
// through FFmpeg's custom I/O.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVStream;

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

// One stream of a media file opened for decoding: the demuxer (over the
// file, or over bytes in memory), the chosen stream with the others
// discarded, its started decoder, and a packet and a frame to decode with.
struct MediaStream
{
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    MemoryInput reader;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream_index = -1;
    // Set once the demuxer has no packets left.
    bool input_ended = false;

    MediaStream() = default;
    ~MediaStream() { release(); }
    MediaStream(const MediaStream&) = delete;
    MediaStream& operator=(const MediaStream&) = delete;

    // Frees the decoder and the demuxer; the stream may be opened again.
    void release();
    // The chosen stream; null while nothing is open.
    AVStream* stream() const;
};

// One sound track of a media file: its id and the stream that holds it.
struct SoundTrackEntry
{
    std::int32_t id = 0;
    int stream_index = -1;
};

// The sound tracks of an opened file that a decoder exists for, in stream
// order. Bink files give every track an id of their own; other containers
// have none, so their tracks are numbered 0, 1, 2, ... in stream order.
std::vector<SoundTrackEntry> list_sound_tracks(const AVFormatContext& format);

// What open_media_stream opens and looks for.
struct MediaStreamRequest
{
    // The file, read when `bytes` is null.
    std::string host_path;
    // The file's bytes in memory, or null.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // The AVMediaType of the stream wanted.
    int media_type = 0;
    // The reason given when the file has no decodable stream of that type.
    std::string no_stream_text;
    // Checks the chosen stream before its decoder starts: the reason it is
    // unusable, or empty. May be empty.
    std::function<std::string(const AVStream&)> check_stream;
    // Picks the stream to decode: its index, or -1 when the file has none
    // that fits (the no-stream text is then the reason). Empty: the best
    // stream of the wanted type.
    std::function<int(const AVFormatContext&)> pick_stream;
};

// Opens the request's file (releasing what `media` held), picks the best
// stream of the wanted type (or the one the request picks) and starts its decoder on one thread. Answers
// empty on success; otherwise the reason ("cannot open: ...", "cannot read
// the stream layout: ...", the request's no-stream text, the check's
// reason, "bad codec parameters: ...", "cannot start the decoder: ...",
// "out of memory"), with `media` released.
std::string open_media_stream(MediaStream& media, const MediaStreamRequest& request);

} // namespace plat::video
