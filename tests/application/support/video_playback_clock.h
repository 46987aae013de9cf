#pragma once
// A hand-driven clock for the video player, so that which frames it shows
// and when a fade ends never depend on how fast the machine is.
//
// While one exists, engine clock readings come from it (as with
// ManualCounterSource, but readable from any thread). Attached to a player,
// it takes over the player's thread start and waits: the playback thread
// runs as a joinable thread, each of its waits moves the clock on by the
// waited time, and a wait of the main thread (stop_playing waiting for the
// thread) lasts until the playback thread has made one more pass or ended.
// Time thus passes only with the playback thread's passes.

#include "application/video_player.h"
#include "utility/high_resolution_counter.h"

#include <atomic>
#include <cstdint>
#include <thread>

class VideoPlaybackClock
{
  public:
    VideoPlaybackClock();
    // Joins the playback thread, then puts back the clock in use before.
    ~VideoPlaybackClock();
    VideoPlaybackClock(const VideoPlaybackClock&) = delete;
    VideoPlaybackClock& operator=(const VideoPlaybackClock&) = delete;

    // Takes over the player's start_thread and sleep.
    void attach(tvx::VideoPlayer& player);
    // Moves the clock on; only while no playback thread runs.
    void advance_seconds(double seconds);
    // Waits for the playback thread to end (it ends by itself or by an
    // error); true when one had been started.
    bool join_playback_thread();

  private:
    std::atomic<std::int64_t> reading_{1'000'000'000};
    std::atomic<std::uint64_t> passes_{0};
    std::thread playback_;
    tvx::HighResolutionCounter::Source previous_;
};
