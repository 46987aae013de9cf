#pragma once
// Full-screen video playback (script global "VideoPlayer").
//
// The player copies the last rendered frame out of the back buffer once,
// composes every decoded video frame into that copy at a chosen position,
// blends the picture towards a fade colour while a fade runs, uploads the
// result into the back buffer and presents it itself. It plays either
// synchronously (a script calls `update` once per frame) or on a playback
// thread of its own that keeps presenting while the main thread is busy.
//
// Every device call holds the device's own lock for the whole compose,
// upload and present step, so the playback thread never meets the main
// thread's rendering half-way. An error on the playback thread stops the
// playback there and is thrown again, as std::runtime_error with the same
// text, by the next call of a member of the player on the main thread.

#include "platform/d3d9/d3d9.h"
#include "platform/system/lock.h"
#include "render/bink_stream.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "utility/high_resolution_counter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class VideoPlayer : public tvx::script::LibraryHelper, public tvx::script::StaticMemberSet<VideoPlayer>
{
  public:
    using Args = tvx::script::ScriptValueVector;

    VideoPlayer();
    ~VideoPlayer() override;

    std::string type_name() override { return "<VideoPlayer>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    static void register_members(tvx::script::MemberTable& table);

    // Script members. The two start members take ten arguments: file name,
    // loop, x, y, preload, sound fade time, picture fade time, red, green,
    // blue. start_fadeout takes the last five of them on their own.
    void start_playing_synch(const Args& args);
    void start_playing_asynch(const Args& args);
    void start_fadeout(const Args& args);

    // Opens the video and prepares the composition; with `asynchronous` a
    // playback thread takes over the updates. A negative x or y centres the
    // video on that axis.
    void start_playing(bool asynchronous, const std::string& file_name, bool loop, std::int32_t x,
                       std::int32_t y, bool preload, float sound_fade_time, float picture_fade_time,
                       std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // Advances the video and shows a new frame when one is due. False when
    // the device was lost while presenting.
    bool update();
    // Ends playback; with `finish_with_fade` a running fade is let finish
    // first (the call waits for it).
    void stop_playing(bool finish_with_fade);
    // Starts a fade: out to the colour, or in from it.
    void set_fade(bool fade_out, float sound_fade_time, float picture_fade_time, std::uint8_t red,
                  std::uint8_t green, std::uint8_t blue);
    void begin_fade_out(float sound_fade_time, float picture_fade_time, std::uint8_t red, std::uint8_t green,
                        std::uint8_t blue);
    // How often the video reached its end since it was opened.
    std::int32_t loop_count() const;

    // The fade's volume factor and picture factor t seconds after the fade
    // was set (picture factor 0: no blending).
    float volume_factor(double t) const;
    float picture_factor(double t) const;
    // Blends every pixel of an image (4 bytes per pixel, pitch-spaced rows)
    // towards the fade colour by factor f; the fourth byte is left alone.
    void blend(std::uint8_t* pixels, std::int32_t pitch, std::uint32_t width, std::uint32_t height,
               float f) const;

    // Where the player finds the device (null: none) and whether it may start
    // a playback thread; the application sets both when it creates the
    // player.
    std::function<plat::d3d9::Device*()> device_source;
    std::function<bool()> background_threads_allowed;
    // Starts the playback thread (detached); false when it cannot be
    // started. Replaceable for tests.
    std::function<bool(std::function<void()>)> start_thread;
    // The waits of the playback thread and of stop_playing, in milliseconds.
    // Replaceable for tests.
    std::function<void(std::int64_t)> sleep;

    // State (read by tests; written under `lock`).
    tvx::BinkStream stream;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
    plat::d3d9::Texture* frame_texture = nullptr;
    std::vector<std::uint8_t> frame_buffer;
    tvx::HighResolutionCounter clock;
    bool playing = false;
    bool finish_with_fade = false;
    std::atomic<bool> thread_running{false};
    std::int64_t fade_start = 0;
    float sound_fade_time = 0.0f;
    float picture_fade_time = 0.0f;
    bool fading_out = false;
    bool fade_active = false;
    std::uint8_t fade_red = 0;
    std::uint8_t fade_green = 0;
    std::uint8_t fade_blue = 0;
    mutable plat::RecursiveLock lock;

  private:
    // The two start members: the ten start arguments converted and checked.
    void start_from_arguments(bool asynchronous, const Args& args);
    // The playback thread's loop.
    void playback_thread();
    bool update_frame();
    // Lets streams follow the sound settings' "video" gain.
    static void follow_settings_gain();
    void stop(bool finish_with_fade);
    void release_resources();
    // Throws the error that ended the playback thread, once.
    void rethrow_thread_error() const;

    // The message of an error that ended the playback thread, not yet thrown
    // on the main thread.
    mutable std::string thread_error_;
    mutable bool thread_failed_ = false;
    // Set once a start has placed the video inside the screen.
    bool position_valid_ = false;
};

} // namespace tvx
