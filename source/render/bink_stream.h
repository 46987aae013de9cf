#pragma once
// One open video file, decoded frame by frame into memory.
//
// The stream counts as open while `handle` is set. `advance` decodes the
// frames that are due by the engine clock (HighResolutionCounter readings, so
// a ManualCounterSource drives it by hand), at most four per call, and
// `copy_frame` copies the current frame into a caller's pixel rows. Playback
// loops by default: on reaching the last frame the stream adds one to
// `loops_completed` and starts again at the first frame.

#include <cstdint>
#include <string>

namespace plat::video {
class Decoder;
}

namespace tvx {

class BinkStream
{
  public:
    BinkStream();
    ~BinkStream();
    BinkStream(const BinkStream&) = delete;
    BinkStream& operator=(const BinkStream&) = delete;

    // Opens a file of the virtual file system. Track ids of -1 choose no
    // sound track; a speed of 1.0 keeps the file's own frame rate; a stop
    // time of -1 plays to the end; `preload` reads the whole file into
    // memory first. Closes any open video first. On success the name is
    // kept, `loops_completed` becomes 0 and the gain 0 dB; false (and a
    // closed stream) when the file cannot be opened or decoded.
    bool open(const std::string& file_name, std::int32_t sound_track, std::int32_t fallback_track,
              float speed, float stop_time, bool preload);
    void close();

    // False when the next frame is not due yet; otherwise decodes the due
    // frames (at most four) and answers true.
    bool advance();

    // Copies the current frame (width x height pixels) into `destination`,
    // whose rows are `pitch` bytes apart. Pixel formats 10 (X8R8G8B8) and
    // 11 give 4 bytes per pixel in blue, green, red, fourth-byte order; other
    // formats copy nothing and answer false.
    bool copy_frame(std::uint8_t* destination, std::int32_t pitch, std::uint32_t pixel_format);

    // The open video's size in pixels, 0 when closed.
    std::uint32_t width() const;
    std::uint32_t height() const;

    // Sets the sound track's volume to factor x 32768; with
    // `follow_sound_settings` the sound settings' gain multiplies it too.
    void set_volume_linear(float factor);
    // The volume last set, as the 0..32768 scale value (for tests).
    std::int32_t volume() const { return volume_; }

    // Frames decoded since opening (for tests and statistics).
    std::uint32_t frames_decoded() const { return frames_decoded_; }

    std::string file_name;
    plat::video::Decoder* handle = nullptr;
    bool looping = true;
    std::uint32_t loops_completed = 0;
    float gain_db = 0.0f;
    bool follow_sound_settings = true;
    float stop_time = -1.0f;

    // Frames decoded by one advance at most.
    static constexpr int max_frames_per_advance = 4;

  private:
    // Seconds of the engine clock since the video was opened.
    double elapsed_seconds() const;
    // Sets the volume from the last factor (and, when following the sound
    // settings, the gain).
    void apply_volume();

    std::int32_t volume_ = 32768;
    float volume_factor_ = 1.0f;
    // Set when a video that does not loop has shown its last frame (or a
    // frame could not be decoded): advance then decodes nothing more.
    bool finished_ = false;
    std::int64_t clock_origin_ = 0;
    // Frames made due so far since opening (the next one is due at this
    // count of frame times).
    std::uint64_t frames_scheduled_ = 0;
    std::uint32_t frames_decoded_ = 0;
    // Stream clock: the time (seconds since opening, engine clock) at which
    // the next frame is due, and the speed factor.
    double frame_due_ = 0.0;
    float speed_ = 1.0f;
};

} // namespace tvx
