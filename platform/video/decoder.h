#pragma once
// One video file decoded frame by frame into 32-bit pixels.
//
// A Decoder opens a host file (or a copy of a file's bytes in memory), picks
// the first video stream and decodes no other stream; it lists the file's
// sound tracks by id (see list_sound_tracks), which a sound player decodes
// on its own. Each decode_next() makes the next frame current, converted
// to 4 bytes per pixel in blue, green, red, 0xFF order, rows without gaps.
// The decoder keeps one frame decoded ahead, so it knows whether the current
// frame is the last one. rewind() starts again at the first frame.
//
// Bad content never crashes or hangs: every failure leaves a message in
// error(), and the number of packets read for one frame is bounded.

#include "platform/video/media_input.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::video {

class Decoder
{
  public:
    // The longest side a file may ask for: the longest side of the video
    // texture that shows the frames. FFmpeg checks the picture's bytes.
    static constexpr std::uint32_t max_dimension = 8192;
    // Packets read in search of one frame before the file counts as damaged.
    static constexpr std::uint32_t max_packets_per_frame = 4096;

    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Null when the file cannot be opened or holds no decodable video; the
    // reason goes to *error when given.
    static std::unique_ptr<Decoder> open_file(const std::string& host_path, std::string* error = nullptr);
    // The same over bytes in memory (the decoder keeps them).
    static std::unique_ptr<Decoder> open_memory(std::vector<std::uint8_t> bytes,
                                                std::string* error = nullptr);
    // The same over bytes shared with their other readers.
    static std::unique_ptr<Decoder> open_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                std::string* error = nullptr);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Frames per second (the file's own rate; 30 when the file names none).
    double frame_rate() const { return frame_rate_; }
    // The frame count the container states, 0 when it states none.
    std::int64_t stated_frame_count() const { return stated_frame_count_; }
    // The ids of the file's decodable sound tracks, in stream order.
    const std::vector<std::int32_t>& sound_tracks() const { return sound_tracks_; }

    // Makes the next frame current. False at the end of the video or when a
    // frame cannot be decoded (error() then says why); the current frame
    // stays as it was.
    bool decode_next();
    // True when the current frame is the last one of the video.
    bool current_is_last() const { return !pending_ready_; }
    // Index of the current frame from 0; -1 before the first decode_next().
    std::int64_t current_index() const { return current_index_; }
    // Starts again before the first frame (the next decode_next() gives it).
    bool rewind();

    // The current frame: width() x height() pixels, 4 bytes each (blue,
    // green, red, 0xFF), width() x 4 bytes per row. Empty before the first
    // frame.
    const std::vector<std::uint8_t>& frame() const { return pixels_; }

    // The last failure's message, empty while none.
    const std::string& error() const { return error_; }

  private:
    struct State;
    Decoder();
    bool open_input(std::string* error);
    void close_input();
    // Decodes the next frame of the file into the pending frame.
    bool fetch_pending();
    bool convert_pending();

    std::unique_ptr<State> state_;
    std::string host_path_;
    std::shared_ptr<const std::vector<std::uint8_t>> memory_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    double frame_rate_ = 30.0;
    std::int64_t stated_frame_count_ = 0;
    std::vector<std::int32_t> sound_tracks_;
    std::int64_t current_index_ = -1;
    bool pending_ready_ = false;
    std::vector<std::uint8_t> pixels_;
    std::string error_;
};

// Writes a short video for tests: `frames` frames of width x height (each
// side 1 to 16384) at `fps` frames per second. pixel(frame, x, y) gives
// each pixel as 0xRRGGBB.
// The container follows the file's extension (".avi", ".nut", ".mkv").
// `lossless` encodes with FFV1 so that decoded pixels equal the written ones;
// otherwise MPEG-4 Visual (YUV 4:2:0, lossy). Each entry of `sound_tracks`
// adds a sound track after the picture, in order: a mono sine of that
// frequency (Hz) at half scale, 16-bit PCM at 44100 Hz, as long as the
// picture (".mkv" or ".nut" hold it). Throws std::runtime_error with the
// reason when the file cannot be written.
void write_test_video(const std::string& path, std::uint32_t width, std::uint32_t height,
                      std::uint32_t frames, int fps,
                      const std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t)>& pixel,
                      bool lossless = true, const std::vector<double>& sound_tracks = {});

} // namespace plat::video
