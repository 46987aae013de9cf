#pragma once
// One open video file, decoded frame by frame into memory.
//
// Frames are numbered from 1 as the video library counts them. With an end
// time (seconds, not negative) the video ends at the first frame whose
// number over the frame rate reaches it; at its end (last frame or end
// time) the end count goes up by one and a looping stream starts again at
// frame 1, while one that does not loop stays on that frame: every later
// advance for which a frame is due counts the end again and answers true.
//
// The stream counts as open while `handle` is set. `advance` decodes the
// frames that are due by the engine clock (HighResolutionCounter readings, so
// a ManualCounterSource drives it by hand), at most four per call, and
// `copy_frame` copies the current frame into a caller's pixel rows. Playback
// loops by default: on reaching the last frame the stream adds one to
// `loops_completed` and starts again at the first frame.
//
// The video's sound plays through the current OpenAL context (none while the
// game runs on the silent sound device): the chosen sound track, or the
// file's first one when no track was chosen, at the stream's volume. It
// starts again with the picture when the video loops, pauses with it and is
// fed ahead by every advance.

#include "scene/video_texture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::video {
class Decoder;
}
namespace plat::sound {
class VideoSoundTrack;
}

namespace tvx {

class BinkStream : public VideoFrameSource
{
  public:
    BinkStream();
    ~BinkStream() override;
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
    bool advance() override;

    // Copies the current frame (width x height pixels) into `destination`,
    // whose rows are `pitch` bytes apart, in pixel format 3 (R5G6B5), 4 or 5
    // (1:5:5:5), 6 or 7 (4:4:4:4), 10 or 11 (8:8:8:8); formats with alpha
    // get full alpha;
    // other formats copy nothing and answer false.
    bool copy_frame(std::uint8_t* destination, std::int32_t pitch, std::uint32_t pixel_format) override;

    // The open video's size in pixels, 0 when closed.
    std::uint32_t width() const override;
    std::uint32_t height() const override;
    bool is_open() const override { return handle != nullptr; }
    std::string video_file() const override { return file_name; }

    // Back to frame 1; the next advance shows it at once.
    void rewind();
    // Pause and continue: no frame is due while paused, and the paused time
    // does not count.
    void pause() override;
    void resume() override;

    // Sets the volume from a gain in dB: factor 10^(dB x 0.05), 0 below
    // -50 dB, on the 0..32768 scale; when following the sound settings the
    // gain is remembered and the settings' video gain multiplies it too.
    void set_volume(float gain_in_db);

    // The sound track of a video: the wanted id when the video has it, else
    // the fallback when not negative and present, else none (-1).
    static std::int32_t choose_sound_track(const std::vector<std::int32_t>& track_ids, std::int32_t wanted,
                                           std::int32_t fallback);
    // The gain in dB of the sound settings' "video" category; null: 0 dB.
    // The sound system sets it while it runs.
    static inline float (*settings_video_gain_db)() = nullptr;

    // Sets the sound track's volume to factor x 32768; with
    // `follow_sound_settings` the sound settings' gain multiplies it too.
    void set_volume_linear(float factor);
    // The volume last set, as the 0..32768 scale value (for tests).
    std::int32_t volume() const { return volume_; }

    // Frames decoded since opening (for tests and statistics).
    std::uint32_t frames_decoded() const { return frames_decoded_; }
    // The id of the sound track that plays, -1 when none does.
    std::int32_t playing_sound_track() const;

    std::string file_name;
    plat::video::Decoder* handle = nullptr;
    // The track whose volume is set (0 when none was chosen).
    std::uint32_t sound_track = 0;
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
    // Decodes the frames that are due (advance without the sound).
    bool advance_frames();
    // Keeps the sound track in step with the picture: its volume, the
    // picture's loops, and decoding ahead.
    void update_sound();

    std::unique_ptr<plat::sound::VideoSoundTrack> sound_;
    // The picture's end count the sound track last followed.
    std::uint32_t sound_loops_ = 0;

    std::int32_t volume_ = 32768;
    float volume_factor_ = 1.0f;
    // Set when a video that does not loop has shown its last frame: it stays
    // on it.
    bool finished_ = false;
    // Set when a frame could not be decoded: advance does nothing more.
    bool failed_ = false;
    bool paused_ = false;
    std::int64_t pause_start_ = 0;
    std::int64_t clock_origin_ = 0;
    // Frames made due so far since opening (the next one is due at this
    // count of frame times).
    std::uint64_t frames_scheduled_ = 0;
    std::uint32_t frames_decoded_ = 0;
    // Frames per second after the frame-rate factor.
    double rate_ = 30.0;
};

} // namespace tvx
