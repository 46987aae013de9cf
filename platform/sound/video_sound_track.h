#pragma once
// The sound track of a video (or of any media file FFmpeg reads), decoded
// a little ahead and played through one AL source of the current OpenAL
// context with a queue of buffers.
//
// Decoding happens on the main thread in update(): at most a quarter of a
// second ahead of what the source has played, in 16-bit samples (mono, or
// the first two channels as stereo) at the file's own rate. Damaged audio
// ends the track: error() says why; a file without audio gives no track.
// Without a current AL context (the game runs on the silent sound device)
// no track is made.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::sound {

class VideoSoundTrack
{
  public:
    // Null when there is no current AL context, the file cannot be opened
    // or holds no decodable audio; the reason goes to *error when given.
    // `track_id` names the sound track to play (an id that
    // plat::video::list_sound_tracks gives; "no such sound track" when the
    // file lacks it); -1 plays the file's best track.
    static std::unique_ptr<VideoSoundTrack> open_file(const std::string& host_path,
                                                      std::string* error = nullptr,
                                                      std::int32_t track_id = -1);
    static std::unique_ptr<VideoSoundTrack> open_memory(std::vector<std::uint8_t> bytes,
                                                        std::string* error = nullptr,
                                                        std::int32_t track_id = -1);
    // The same over bytes shared with their other readers.
    static std::unique_ptr<VideoSoundTrack> open_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                        std::string* error = nullptr,
                                                        std::int32_t track_id = -1);
    // The id of the track played (-1: the file's best track).
    std::int32_t track_id() const;
    ~VideoSoundTrack();
    VideoSoundTrack(const VideoSoundTrack&) = delete;
    VideoSoundTrack& operator=(const VideoSoundTrack&) = delete;

    // Decodes ahead, queues, and keeps the source playing while it has data
    // (unless paused). Call once a frame.
    void update();
    // Linear gain 0..1 of the source.
    void set_gain(float gain);
    void pause();
    void resume();
    // Back to the start of the track; the queued sound is dropped.
    bool rewind();
    // True once every sample of the track was decoded and played.
    bool finished() const;

    int sample_rate() const;
    int channels() const;
    const std::string& error() const { return error_; }

    // Seconds decoded ahead of the played position.
    static constexpr double look_ahead = 0.25;

  private:
    struct State;
    VideoSoundTrack();
    bool open(std::string* error);
    bool decode_more();
    void queue_samples(const std::vector<std::int16_t>& samples);

    std::unique_ptr<State> state_;
    std::string error_;
};

} // namespace plat::sound
