/*
 * Replaces the engine's counter with an atomic reading that the playback thread advances by
 * sleeping, while other threads wait for its passes instead of real time.
 */
#include "application/support/video_playback_clock.h"

#include <cmath>
#include <utility>

namespace {
// Set on the playback thread that the clock started.
thread_local bool on_video_playback_thread = false;
} // namespace

VideoPlaybackClock::VideoPlaybackClock()
{
    previous_ = tvx::HighResolutionCounter::set_source([this] { return reading_.load(); });
}

VideoPlaybackClock::~VideoPlaybackClock()
{
    // The thread may still read the clock through this object, so it must end before the source is
    // restored.
    join_playback_thread();
    tvx::HighResolutionCounter::set_source(std::move(previous_));
}

void VideoPlaybackClock::attach(tvx::VideoPlayer& player)
{
    tvx::VideoPlayer* attached = &player;
    player.start_thread = [this](std::function<void()> body) {
        // The thread of an earlier playback has ended before a new start.
        join_playback_thread();
        playback_ = std::thread([body = std::move(body)] {
            on_video_playback_thread = true;
            body();
        });
        return true;
    };
    player.sleep = [this, attached](std::int64_t milliseconds) {
        if (on_video_playback_thread) {
            // With a frequency of 1,000,000, a wait of 10 ms adds 10,000 ticks. The reading moves
            // before the pass is counted, so a released waiter sees the new time.
            reading_ += milliseconds * (tvx::HighResolutionCounter::query_frequency() / 1000);
            ++passes_;
            return;
        }
        const std::uint64_t seen = passes_.load();
        // Checking thread_running too keeps this from spinning forever once the thread ends
        // without another pass.
        while (passes_.load() == seen && attached->thread_running)
            std::this_thread::yield();
    };
}

void VideoPlaybackClock::advance_seconds(double seconds)
{
    reading_ += static_cast<std::int64_t>(
        std::llround(seconds * static_cast<double>(tvx::HighResolutionCounter::query_frequency())));
}

bool VideoPlaybackClock::join_playback_thread()
{
    if (!playback_.joinable())
        return false;
    playback_.join();
    return true;
}
