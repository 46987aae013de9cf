/*
 * Plays a video over a snapshot of the back buffer, with optional fades of sound and picture.
 * start_playing ends any earlier playback, opens the stream, copies the screen into frame_buffer
 * and fixes the video's position; then either the caller drives update or a detached thread
 * repeats update_frame. Both paths share the stream, fade and frame state under lock. An error on
 * the thread is stored and thrown from a later call on the player. Stopping waits for the thread
 * to end before the texture and stream are released.
 */
#include "application/video_player.h"

#include "platform/system/float_to_int.h"
#include "platform/system/thread.h"
#include "script/script_value.h"
#include "sound/sound_device.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace tvx {

namespace {

// The engine's pixel format of the composed frame (X8R8G8B8).
constexpr std::uint32_t frame_pixel_format = 10;

const char* const too_few_start_arguments = "Too few arguments supplied to VideoPlayer::start_playing";

// A surface reference released on every way out.
class SurfaceHolder
{
  public:
    SurfaceHolder() = default;
    ~SurfaceHolder() { reset(); }
    SurfaceHolder(const SurfaceHolder&) = delete;
    SurfaceHolder& operator=(const SurfaceHolder&) = delete;

    plat::d3d9::Surface** out()
    {
        // Releasing first keeps a reused holder from losing the reference it already had.
        reset();
        return &surface_;
    }
    plat::d3d9::Surface* get() const { return surface_; }
    plat::d3d9::Surface* operator->() const { return surface_; }
    void reset()
    {
        if (surface_)
            surface_->release();
        // Clearing the pointer lets the destructor run after an explicit reset without a second
        // release.
        surface_ = nullptr;
    }

  private:
    plat::d3d9::Surface* surface_ = nullptr;
};

std::int32_t to_int32(const tvx::script::ScriptValue& value)
{
    return plat::float_to_int32(value.to_number());
}

std::uint8_t to_colour(const tvx::script::ScriptValue& value)
{
    // Only the low byte is kept, with no clamping: an integer of 300 becomes 44 and -1 becomes
    // 255.
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(to_int32(value)) & 0xFF);
}

} // namespace

VideoPlayer::VideoPlayer()
{
    // A failure to spawn is turned into false so that start_playing can put its flags back before
    // it throws.
    start_thread = [](std::function<void()> body) {
        try {
            plat::start_detached_thread(std::move(body));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    sleep = [](std::int64_t milliseconds) { plat::sleep_milliseconds(milliseconds); };
}

VideoPlayer::~VideoPlayer()
{
    // Uses stop and not stop_playing, which can throw a stored thread error and must not do so
    // from a destructor. The wait inside matters because the thread works on this object.
    stop(false);
}

void VideoPlayer::register_members(tvx::script::MemberTable& table)
{
    tvx::script::add_member(table, "start_playing_synch", &VideoPlayer::start_playing_synch);
    tvx::script::add_member(table, "start_playing_asynch", &VideoPlayer::start_playing_asynch);
    tvx::script::add_member(table, "update", &VideoPlayer::update);
    tvx::script::add_member(table, "start_fadeout", &VideoPlayer::start_fadeout);
    tvx::script::add_member(table, "stop_playing", &VideoPlayer::stop_playing);
    tvx::script::add_member(table, "loop_count", &VideoPlayer::loop_count);
}

void VideoPlayer::start_playing_synch(const Args& args)
{
    start_from_arguments(false, args);
}

void VideoPlayer::start_playing_asynch(const Args& args)
{
    start_from_arguments(true, args);
}

void VideoPlayer::start_from_arguments(bool asynchronous, const Args& args)
{
    if (args.size() < 10)
        throw std::runtime_error(too_few_start_arguments);
    // The order is file name, loop, x, y, preload, sound fade time, picture fade time, red, green,
    // blue. Arguments after the tenth are ignored.
    start_playing(asynchronous, args[0].to_string(), args[1].to_boolean(), to_int32(args[2]), to_int32(args[3]),
                  args[4].to_boolean(), args[5].to_number(), args[6].to_number(), to_colour(args[7]),
                  to_colour(args[8]), to_colour(args[9]));
}

void VideoPlayer::start_fadeout(const Args& args)
{
    // The five fade values on their own: sound time, picture time, red,
    // green, blue.
    if (args.size() < 5)
        throw std::runtime_error(too_few_start_arguments);
    // This only replaces the fade and restarts its clock; playback goes on. A following stop with
    // finish set lets the background thread play the fade out.
    set_fade(true, args[0].to_number(), args[1].to_number(), to_colour(args[2]), to_colour(args[3]),
             to_colour(args[4]));
}

void VideoPlayer::rethrow_thread_error() const
{
    plat::LockGuard guard(lock);
    if (!thread_failed_)
        return;
    // The error is cleared before it is thrown, so each stored failure is reported once.
    thread_failed_ = false;
    std::string message;
    message.swap(thread_error_);
    throw std::runtime_error(message);
}

void VideoPlayer::set_fade(bool fade_out, float sound_time, float picture_time, std::uint8_t red,
                           std::uint8_t green, std::uint8_t blue)
{
    // A pending thread error is thrown before the fade changes, leaving the old fade as it was.
    rethrow_thread_error();
    plat::LockGuard guard(lock);
    fading_out = fade_out;
    sound_fade_time = sound_time;
    picture_fade_time = picture_time;
    fade_red = red;
    fade_green = green;
    fade_blue = blue;
    fade_start = tvx::HighResolutionCounter::now();
    // With both times 0 there is no fade, so update_frame changes neither the volume nor the
    // pixels.
    fade_active = sound_time != 0.0f || picture_time != 0.0f;
}

void VideoPlayer::begin_fade_out(float sound_time, float picture_time, std::uint8_t red, std::uint8_t green,
                                 std::uint8_t blue)
{
    set_fade(true, sound_time, picture_time, red, green, blue);
}

std::int32_t VideoPlayer::loop_count() const
{
    rethrow_thread_error();
    // A background thread may be advancing the stream, so the count is read under the lock.
    plat::LockGuard guard(lock);
    return static_cast<std::int32_t>(stream.loops_completed);
}

float VideoPlayer::volume_factor(double t) const
{
    // A fade time of 0 counts as already over.
    if (sound_fade_time > 0.0f && t <= sound_fade_time) {
        // With a fade time of 2 seconds and t at 0.5 the ratio is 0.25, giving a volume of 0.75
        // when fading out and 0.25 when fading in.
        const float ratio = static_cast<float>(t) / sound_fade_time;
        return fading_out ? 1.0f - ratio : ratio;
    }
    return fading_out ? 0.0f : 1.0f;
}

// Returns the share of the fade colour, not the brightness, so it runs opposite to volume_factor:
// 0 shows the plain picture and 1 the plain colour.
float VideoPlayer::picture_factor(double t) const
{
    if (picture_fade_time > 0.0f && t <= picture_fade_time) {
        const float ratio = static_cast<float>(t) / picture_fade_time;
        return fading_out ? ratio : 1.0f - ratio;
    }
    return fading_out ? 1.0f : 0.0f;
}

void VideoPlayer::blend(std::uint8_t* pixels, std::int32_t pitch, std::uint32_t width, std::uint32_t height,
                        float f) const
{
    if (f == 0.0f)
        return;
    // Each channel is a weighted mean: with f at 0.25, a fade value of 200 over a pixel value of
    // 100 gives 50 + 75 = 125. Keeping f between 0 and 1 keeps the result within a byte.
    const float keep = 1.0f - f;
    const float blue = static_cast<float>(fade_blue) * f;
    const float green = static_cast<float>(fade_green) * f;
    const float red = static_cast<float>(fade_red) * f;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows are found through the signed pitch, in bytes, because the surface may pad its
        // lines.
        std::uint8_t* p = pixels + static_cast<std::ptrdiff_t>(y) * pitch;
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            // Bytes lie in the order blue, green, red; the fourth is left alone.
            p[0] = static_cast<std::uint8_t>(plat::float_to_int32(blue + static_cast<float>(p[0]) * keep));
            p[1] = static_cast<std::uint8_t>(plat::float_to_int32(green + static_cast<float>(p[1]) * keep));
            p[2] = static_cast<std::uint8_t>(plat::float_to_int32(red + static_cast<float>(p[2]) * keep));
        }
    }
}

void VideoPlayer::start_playing(bool asynchronous, const std::string& file_name, bool loop, std::int32_t x,
                                std::int32_t y, bool preload, float sound_time, float picture_time,
                                std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    rethrow_thread_error();
    // A callback that was not set counts as threading not allowed.
    if (asynchronous && !(background_threads_allowed && background_threads_allowed()))
        throw std::runtime_error(
            "[VideoPlayer] Attempt to start threaded video playback when threading is not allowed");
    // This has to come before the lock is taken below: an earlier playback thread needs that lock
    // to notice the stop, and waiting for it while holding the lock would not end.
    stop_playing(false);
    // The fade clock starts here, so time spent opening the file counts towards the fade-in.
    set_fade(false, sound_time, picture_time, red, green, blue);

    plat::LockGuard guard(lock);
    // Stays false until the offsets are checked, so update_frame refuses to draw if this start
    // fails halfway.
    position_valid_ = false;
    follow_settings_gain();
    stream.follow_sound_settings = true;
    // No wanted track: the stream plays the video's first sound track.
    if (!stream.open(file_name, -1, -1, 1.0f, -1.0f, preload))
        throw std::runtime_error("[VideoPlayer] Failed loading bink file " + file_name);
    stream.looping = loop;

    plat::d3d9::Device* device = device_source ? device_source() : nullptr;
    if (!device)
        throw std::runtime_error("[VideoPlayer] Failure accessing d3d device");
    {
        // The device lock is taken inside the player's lock, here and in update_frame. Keep that
        // order, or two threads could each wait for the other.
        plat::LockGuard device_guard(device->lock());
        SurfaceHolder back_buffer;
        if (plat::d3d9::failed(device->get_back_buffer(0, 0, back_buffer.out())) || !back_buffer.get())
            throw std::runtime_error("[VideoPlayer] Failure getting reference to backbuffer when loading " +
                                     file_name);
        plat::d3d9::SurfaceDescription description;
        if (plat::d3d9::failed(back_buffer->get_description(&description)))
            throw std::runtime_error(
                "[VideoPlayer] Failure getting surface description for backbuffer during load of " +
                file_name);
        screen_width = description.width;
        screen_height = description.height;
        // The texture matches the back buffer in size and format, as the read-back needs, and lies
        // in system memory so that the processor can lock it.
        if (plat::d3d9::failed(device->create_texture(screen_width, screen_height, 1, 0, description.format,
                                                      plat::d3d9::Pool::system_memory, &frame_texture)) ||
            !frame_texture) {
            // Nulling the pointer keeps release_resources from releasing a texture that was not
            // created.
            frame_texture = nullptr;
            throw std::runtime_error(
                "[VideoPlayer] Failure creating sysmem texture for fullscreen video playback");
        }
        SurfaceHolder surface;
        if (plat::d3d9::failed(frame_texture->get_surface_level(0, surface.out())) || !surface.get())
            throw std::runtime_error("[VideoPlayer] Failure getting surface for video texture");
        // The frame is composed 4 bytes per pixel; a back buffer of another
        // pixel size cannot take it, and nothing plays, as when the back
        // buffer cannot be read.
        if (plat::d3d9::bytes_per_pixel(description.format) != 4 ||
            plat::d3d9::failed(device->get_render_target_data(back_buffer.get(), surface.get()))) {
            // The surface references go before stop_playing releases the texture. The player's
            // lock is still held and is taken again inside, so it must allow re-entry by the same
            // thread. No thread is running at this point, so there is no wait.
            surface.reset();
            back_buffer.reset();
            stop_playing(false);
            return;
        }
        plat::d3d9::LockedRect locked;
        if (plat::d3d9::failed(surface->lock_rect(&locked, nullptr, 0)) || !locked.bits)
            throw std::runtime_error("[VideoPlayer] Failure locking system mem texture");
        const std::size_t row = static_cast<std::size_t>(screen_width) * 4;
        // This snapshot supplies the picture around the video in every later frame. It is tightly
        // packed at 4 bytes per pixel, while the locked surface has its own pitch, hence the copy
        // line by line.
        frame_buffer.assign(row * screen_height, 0);
        for (std::uint32_t line = 0; line < screen_height; ++line)
            std::memcpy(frame_buffer.data() + line * row,
                        static_cast<const std::uint8_t*>(locked.bits) +
                            static_cast<std::ptrdiff_t>(line) * locked.pitch,
                        row);
        if (plat::d3d9::failed(surface->unlock_rect()))
            throw std::runtime_error("[VideoPlayer] Failure unlocking system mem texture");
    }

    // A negative offset centres the video on that axis.
    const std::int64_t video_width = stream.width();
    const std::int64_t video_height = stream.height();
    // On a screen 1920 wide, a video 1280 wide is centred at 960 - 640 = 320. A video wider than
    // the screen gives a negative result, which the check below rejects; 64-bit sums keep that
    // check from overflowing.
    const std::int64_t left = x < 0 ? std::int64_t(screen_width >> 1) - video_width / 2 : x;
    const std::int64_t top = y < 0 ? std::int64_t(screen_height >> 1) - video_height / 2 : y;
    if (left < 0 || top < 0 || video_width + left > std::int64_t(screen_width) ||
        video_height + top > std::int64_t(screen_height))
        throw std::runtime_error("[VideoPlayer] Specified offsets would result in blit outside screen");
    offset_x = static_cast<std::int32_t>(left);
    offset_y = static_cast<std::int32_t>(top);
    position_valid_ = true;

    // In synchronous mode nothing more happens until the caller runs update, once for each step.
    if (!asynchronous)
        return;
    // The flags are set before the thread starts, because it reads playing on its first pass and
    // clears thread_running on its way out; setting them afterwards could undo that.
    thread_running = true;
    stream.follow_sound_settings = false;
    playing = true;
    // The lock is still held, so the new thread waits at its first check until this function is
    // left.
    const bool started = start_thread && start_thread([this] { playback_thread(); });
    if (!started) {
        // No thread runs, so nothing must wait for one.
        thread_running = false;
        playing = false;
        throw std::runtime_error("[VideoPlayer] Failure spawning thread for background playback of " +
                                 file_name);
    }
}

bool VideoPlayer::update()
{
    // The playback thread calls update_frame directly and skips this check, which is meant for
    // callers on other threads.
    rethrow_thread_error();
    return update_frame();
}

bool VideoPlayer::update_frame()
{
    plat::LockGuard guard(lock);
    if (!stream.handle)
        throw std::runtime_error("[VideoPlayer] Update called when bink video was not loaded");
    double t = 0.0;
    if (fade_active) {
        // The time is taken once per step so that sound and picture fade from the same moment.
        t = clock.seconds_between(tvx::HighResolutionCounter::now(), fade_start);
        stream.set_volume_linear(volume_factor(t));
    }
    // When the stream has nothing new to show, drawing is skipped but the volume fade above still
    // moves on and the result is still true.
    if (stream.advance()) {
        plat::d3d9::Device* device = device_source ? device_source() : nullptr;
        if (!device)
            throw std::runtime_error("[VideoPlayer] Failure accessing d3d device in update");
        plat::LockGuard device_guard(device->lock());
        SurfaceHolder surface;
        if (!frame_texture || plat::d3d9::failed(frame_texture->get_surface_level(0, surface.out())) ||
            !surface.get())
            throw std::runtime_error("[VideoPlayer] Failure getting surface for system mem texture");
        // The video must lie inside the composed frame (a start that failed
        // on its position leaves the stream open without one).
        const std::size_t row = static_cast<std::size_t>(screen_width) * 4;
        if (!position_valid_ || std::uint64_t(offset_x) + stream.width() > screen_width ||
            std::uint64_t(offset_y) + stream.height() > screen_height || offset_x < 0 || offset_y < 0 ||
            frame_buffer.size() < row * screen_height)
            throw std::runtime_error("[VideoPlayer] Specified offsets would result in blit outside screen");
        plat::d3d9::LockedRect locked;
        if (plat::d3d9::failed(surface->lock_rect(&locked, nullptr, 0)) || !locked.bits)
            throw std::runtime_error("[VideoPlayer] Failure locking system mem texture");
        // The video is written into the snapshot at its offset: for x 320, y 180 and a width of
        // 1920 that is (180 * 1920 + 320) * 4 = 1383680 bytes in.
        stream.copy_frame(frame_buffer.data() +
                              (std::size_t(offset_y) * screen_width + std::size_t(offset_x)) * 4,
                          static_cast<std::int32_t>(row), frame_pixel_format);
        auto* bits = static_cast<std::uint8_t*>(locked.bits);
        for (std::uint32_t line = 0; line < screen_height; ++line)
            std::memcpy(bits + static_cast<std::ptrdiff_t>(line) * locked.pitch,
                        frame_buffer.data() + line * row, row);
        // The fade is applied to the locked copy and not to frame_buffer; otherwise the
        // surroundings of the video would be tinted again with each frame.
        if (fade_active)
            blend(bits, locked.pitch, screen_width, screen_height, picture_factor(t));
        if (plat::d3d9::failed(surface->unlock_rect()))
            throw std::runtime_error("[VideoPlayer] Failure unlocking system mem texture");
        SurfaceHolder back_buffer;
        if (plat::d3d9::failed(device->get_back_buffer(0, 0, back_buffer.out())) || !back_buffer.get())
            throw std::runtime_error("[VideoPlayer] Failure getting reference to backbuffer");
        if (plat::d3d9::failed(device->update_surface(surface.get(), nullptr, back_buffer.get(), nullptr)))
            throw std::runtime_error("[VideoPlayer] Update of backbuffer surface failed");
        surface.reset();
        back_buffer.reset();
        const plat::d3d9::Result presented = device->present();
        // A lost device is reported as false and ends background playback quietly, while other
        // failures throw.
        if (presented == plat::d3d9::error_device_lost)
            return false;
        if (presented != plat::d3d9::ok)
            throw std::runtime_error("[VideoPlayer] Invalid call or internal driver error on Present()");
    }
    // The comparison is strict, matching the factor functions, so the volume has already been set
    // to its end value in this step when the fade is dropped.
    if (fade_active && t > sound_fade_time && t > picture_fade_time)
        fade_active = false;
    return true;
}

void VideoPlayer::follow_settings_gain()
{
    // The sound settings' "video" gain follows the current sound device.
    if (!BinkStream::settings_video_gain_db)
        BinkStream::settings_video_gain_db = [] {
            // The device is looked up on each call, so a device replaced later is still followed;
            // without one the gain is 0.
            SoundDevice* device = SoundDevice::instance();
            return device ? device->get_control(script::idstring("video"), script::idstring("gain")) : 0.0f;
        };
}

void VideoPlayer::playback_thread()
{
    try {
        for (;;) {
            {
                // The lock covers only these checks and is free during the sleep below, which
                // gives stop and the script calls their chance to take it.
                plat::LockGuard guard(lock);
                if (!stream.looping && stream.loops_completed >= 1)
                    break;
                // After a stop request the loop goes on only while a fade is to be finished and is
                // still active.
                if (!playing && !(finish_with_fade && fade_active))
                    break;
            }
            if (!update_frame())
                break;
            // The pause sets how often the stream is polled; advance decides whether a new frame
            // is due.
            sleep(20);
        }
    } catch (const std::exception& error) {
        // An exception leaving a thread function would end the program, so its text is kept for
        // rethrow_thread_error.
        plat::LockGuard guard(lock);
        thread_error_ = error.what();
        thread_failed_ = true;
        playing = false;
    } catch (...) {
        plat::LockGuard guard(lock);
        thread_error_ = "[VideoPlayer] Unknown error during background playback";
        thread_failed_ = true;
        playing = false;
    }
    // The last touch of the player: once this is clear the player may go.
    thread_running = false;
}

void VideoPlayer::stop_playing(bool finish)
{
    // The error is thrown only after the thread has ended and the resources are released, so a
    // caller that catches it has a stopped player.
    stop(finish);
    rethrow_thread_error();
}

void VideoPlayer::stop(bool finish)
{
    if (thread_running) {
        {
            plat::LockGuard guard(lock);
            // Both flags change under one lock, so the thread cannot see the stop without also
            // seeing whether to finish the fade.
            finish_with_fade = finish;
            playing = false;
        }
        std::int64_t waited = 0;
        // Waits without holding the lock, which the thread needs to finish. After 101 sleeps of 50
        // ms the count reaches 5050 and the fade is cancelled, so a longer fade is cut short. The
        // wait itself has no limit, because the thread must not outlive the player.
        while (thread_running) {
            if (waited <= 5000) {
                sleep(50);
                waited += 50;
            } else {
                {
                    plat::LockGuard guard(lock);
                    fade_active = false;
                    finish_with_fade = false;
                }
                sleep(500);
                waited += 500;
            }
        }
    }
    // Runs only once no thread is left, since update_frame uses the texture and stream released
    // here.
    release_resources();
}

void VideoPlayer::release_resources()
{
    plat::LockGuard guard(lock);
    position_valid_ = false;
    frame_buffer.clear();
    frame_buffer.shrink_to_fit();
    if (frame_texture)
        frame_texture->release();
    // Clearing the pointer makes repeated calls harmless; each start comes through here even when
    // nothing was playing.
    frame_texture = nullptr;
    stream.close();
}

} // namespace tvx
