#include "render/bink_stream.h"

#include "render/image/pixel_format.h"

#include "platform/sound/video_sound_track.h"
#include "platform/system/float_to_int.h"
#include "platform/video/decoder.h"
#include "utility/archive.h"
#include "utility/high_resolution_counter.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <vector>

namespace tvx {

namespace {

// Files read into memory for playback from memory are read in steps of
// this many bytes, so that memory grows only with the bytes that arrive.
constexpr std::uint32_t read_step = 1u << 24;

// The sound settings' video gain in dB: 0 dB while no sound system gives it.
float sound_settings_gain_db()
{
    return BinkStream::settings_video_gain_db != nullptr ? BinkStream::settings_video_gain_db() : 0.0f;
}

// A gain in dB as a factor: silence below -50 dB.
float gain_factor(float db)
{
    if (!(db >= -50.0f))
        return 0.0f;
    return std::pow(10.0f, db * 0.05f);
}

// Where a video's bytes come from: a host file, or a copy in memory.
struct VideoSource
{
    std::string host;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

bool read_host_file(const std::string& host, VideoSource& source)
{
    std::ifstream in(host, std::ios::binary);
    if (!in)
        return false;
    // Read as the bytes come, without trusting a size told beforehand.
    std::vector<std::uint8_t> bytes;
    std::vector<char> chunk(std::size_t(1) << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
    }
    if (in.bad() || bytes.empty())
        return false;
    bytes.shrink_to_fit();
    source.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return true;
}

// A file that has no host file of its own (packed in a bundle) is read
// through the file system into memory.
bool read_through_file_system(VirtualFileSystem& vfs, const std::string& path, VideoSource& source)
{
    Archive archive = vfs.open(path, "r");
    if (!archive.has_store() || archive.size() <= 0)
        return false;
    // A file that holds less than its size says fails at the step where
    // it ends, with the archive's read error.
    std::vector<std::uint8_t> bytes;
    read_appending(archive, bytes, static_cast<std::uint64_t>(archive.size()), read_step);
    source.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return true;
}

bool find_source(const std::string& path, bool preload, VideoSource& source)
{
    if (!Singleton<VirtualFileSystem>::exists())
        return false;
    VirtualFileSystem& vfs = *VirtualFileSystem::instance();
    try {
        if (!vfs.exists(path))
            return false;
        std::uint64_t offset = 0;
        std::uint32_t size = 0xFFFFFFFFu;
        const std::string host = vfs.container_path(path, &offset, &size);
        if (size == 0xFFFFFFFFu && offset == 0 && !host.empty() && host.rfind("bundle_", 0) != 0) {
            if (preload)
                return read_host_file(host, source);
            source.host = host;
            return true;
        }
        return read_through_file_system(vfs, path, source);
    } catch (const std::exception&) {
        // A file system that cannot deliver the bytes: the file cannot be opened.
        return false;
    }
}

std::unique_ptr<plat::video::Decoder> open_decoder(const VideoSource& source)
{
    return source.bytes ? plat::video::Decoder::open_shared(source.bytes)
                        : plat::video::Decoder::open_file(source.host);
}

// The sound track of the given id; null without a sound device or when the
// track cannot be decoded (the video then plays silent).
std::unique_ptr<plat::sound::VideoSoundTrack> open_sound(const VideoSource& source, std::int32_t track_id)
{
    return source.bytes ? plat::sound::VideoSoundTrack::open_shared(source.bytes, nullptr, track_id)
                        : plat::sound::VideoSoundTrack::open_file(source.host, nullptr, track_id);
}

} // namespace

BinkStream::BinkStream() = default;

BinkStream::~BinkStream()
{
    close();
    file_name.clear();
}

std::int32_t BinkStream::choose_sound_track(const std::vector<std::int32_t>& track_ids, std::int32_t wanted,
                                            std::int32_t fallback)
{
    const auto has = [&](std::int32_t id) {
        return std::find(track_ids.begin(), track_ids.end(), id) != track_ids.end();
    };
    if (wanted >= 0 && has(wanted))
        return wanted;
    if (fallback >= 0 && has(fallback))
        return fallback;
    return -1;
}

bool BinkStream::open(const std::string& name, std::int32_t wanted_track, std::int32_t fallback_track, float speed,
                      float end_time, bool preload)
{
    close();
    VideoSource source;
    if (!find_source(name, preload, source))
        return false;
    std::unique_ptr<plat::video::Decoder> decoder = open_decoder(source);
    if (!decoder)
        return false;
    // A wanted track the video has plays, else the fallback when it has
    // that; with no track chosen the video's first track plays.
    const std::vector<std::int32_t>& tracks = decoder->sound_tracks();
    const std::int32_t chosen =
        wanted_track >= 0 ? choose_sound_track(tracks, wanted_track, fallback_track) : -1;
    sound_track = std::uint32_t(chosen >= 0 ? chosen : (wanted_track >= 0 ? wanted_track : 0));
    const std::int32_t played = chosen >= 0 ? chosen : (tracks.empty() ? -1 : tracks.front());
    if (played >= 0)
        sound_ = open_sound(source, played);
    sound_loops_ = 0;
    handle = decoder.release();
    file_name = name;
    loops_completed = 0;
    stop_time = end_time;
    // A changed frame rate is a whole number of frames per second (per
    // thousand seconds for rates that are not whole).
    rate_ = handle->frame_rate();
    if (speed != 1.0f && std::isfinite(speed) && speed > 0.0f) {
        const bool whole = rate_ == std::floor(rate_);
        rate_ = whole ? std::floor(rate_ * speed) : std::floor(rate_ * 1000.0 * speed) / 1000.0;
        if (rate_ <= 0.0)
            rate_ = handle->frame_rate();
    }
    frames_decoded_ = 0;
    finished_ = false;
    failed_ = false;
    paused_ = false;
    clock_origin_ = HighResolutionCounter::now();
    // The first frame is due at once.
    frames_scheduled_ = 0;
    set_volume(0.0f);
    update_sound();
    return true;
}

void BinkStream::close()
{
    sound_.reset();
    delete handle;
    handle = nullptr;
    finished_ = false;
    failed_ = false;
    paused_ = false;
}

double BinkStream::elapsed_seconds() const
{
    const std::int64_t now = paused_ ? pause_start_ : HighResolutionCounter::now();
    const auto difference =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(clock_origin_));
    return static_cast<double>(difference) / static_cast<double>(HighResolutionCounter::query_frequency());
}

void BinkStream::rewind()
{
    if (!handle)
        return;
    handle->rewind();
    finished_ = false;
    failed_ = false;
    clock_origin_ = paused_ ? pause_start_ : HighResolutionCounter::now();
    frames_scheduled_ = 0;
    if (sound_ && !sound_->rewind())
        sound_.reset();
}

void BinkStream::pause()
{
    if (!handle || paused_)
        return;
    pause_start_ = HighResolutionCounter::now();
    paused_ = true;
    if (sound_)
        sound_->pause();
}

void BinkStream::resume()
{
    if (!handle || !paused_)
        return;
    // The time spent paused does not count towards the next frame.
    clock_origin_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(clock_origin_) +
                                              (static_cast<std::uint64_t>(HighResolutionCounter::now()) -
                                               static_cast<std::uint64_t>(pause_start_)));
    paused_ = false;
    if (sound_)
        sound_->resume();
}

bool BinkStream::advance()
{
    if (!handle)
        return false;
    if (follow_sound_settings)
        apply_volume();
    const bool advanced = advance_frames();
    update_sound();
    return advanced;
}

void BinkStream::update_sound()
{
    if (!sound_)
        return;
    if (loops_completed != sound_loops_) {
        // The picture started again: so does the sound. A video that does
        // not loop lets its sound play out.
        sound_loops_ = loops_completed;
        if (looping && !sound_->rewind()) {
            sound_.reset();
            return;
        }
    }
    if (!paused_)
        sound_->update();
}

std::int32_t BinkStream::playing_sound_track() const
{
    return sound_ ? sound_->track_id() : -1;
}

bool BinkStream::advance_frames()
{
    if (failed_ || paused_)
        return false;
    // Frames are due at whole multiples of the frame time; comparing in
    // frames (with a tolerance far below one) keeps sums of frame times
    // from rounding a due frame into the future.
    const double frames_due_now = elapsed_seconds() * rate_ + 1e-6;
    if (frames_due_now < static_cast<double>(frames_scheduled_))
        return false;
    bool processed = false;
    for (int i = 0; i < max_frames_per_advance && frames_due_now >= static_cast<double>(frames_scheduled_); ++i) {
        ++frames_scheduled_;
        if (finished_) {
            // A stream that does not loop shows its last frame again and
            // counts the end once more.
            ++loops_completed;
            return true;
        }
        if (!handle->decode_next()) {
            // A frame that cannot be decoded ends the video here.
            failed_ = true;
            return processed;
        }
        processed = true;
        ++frames_decoded_;
        const double frame_number = static_cast<double>(handle->current_index() + 1);
        const bool end_time_reached = stop_time >= 0.0f && frame_number / rate_ >= static_cast<double>(stop_time);
        if (handle->current_is_last() || end_time_reached) {
            ++loops_completed;
            if (!looping || !handle->rewind()) {
                finished_ = true;
                return true;
            }
        }
    }
    return processed;
}

bool BinkStream::copy_frame(std::uint8_t* destination, std::int32_t pitch, std::uint32_t pixel_format)
{
    const bool supported = pixel_format == pixel_formats::r5g6b5 || pixel_format == pixel_formats::x1r5g5b5 ||
                           pixel_format == pixel_formats::a1r5g5b5 || pixel_format == pixel_formats::x4r4g4b4 ||
                           pixel_format == pixel_formats::a4r4g4b4 || pixel_format == pixel_formats::x8r8g8b8 ||
                           pixel_format == pixel_formats::a8r8g8b8;
    if (!handle || !destination || !supported)
        return false;
    const std::vector<std::uint8_t>& frame = handle->frame();
    const std::uint32_t width = handle->width();
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t out_row = static_cast<std::size_t>(width) * pixel_format_bytes(pixel_format);
    if (frame.empty() || frame.size() < row * handle->height())
        return false;
    if (pitch < 0 || static_cast<std::size_t>(pitch) < out_row)
        return false;
    for (std::uint32_t y = 0; y < handle->height(); ++y) {
        std::uint8_t* out = destination + static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch);
        const std::uint8_t* in = frame.data() + static_cast<std::size_t>(y) * row;
        if (pixel_format == pixel_formats::x8r8g8b8) {
            std::memcpy(out, in, row);
        } else if (pixel_format == pixel_formats::a8r8g8b8) {
            // Video frames are opaque.
            std::memcpy(out, in, row);
            for (std::size_t x = 3; x < row; x += 4)
                out[x] = 0xFF;
        } else {
            convert_pixel_format(in, out, {pixel_formats::x8r8g8b8, width, 1}, {pixel_format, width, 1}, width, 1);
        }
    }
    return true;
}

std::uint32_t BinkStream::width() const
{
    return handle ? handle->width() : 0;
}

std::uint32_t BinkStream::height() const
{
    return handle ? handle->height() : 0;
}

void BinkStream::set_volume(float gain_in_db)
{
    gain_db = gain_in_db;
    volume_factor_ = gain_factor(gain_in_db);
    apply_volume();
}

void BinkStream::set_volume_linear(float factor)
{
    volume_factor_ = factor;
    apply_volume();
}

void BinkStream::apply_volume()
{
    float volume = volume_factor_ * 32768.0f;
    if (follow_sound_settings)
        volume *= gain_factor(sound_settings_gain_db());
    volume_ = plat::float_to_int32(volume);
    if (sound_)
        sound_->set_gain(static_cast<float>(volume_) / 32768.0f);
}

} // namespace tvx
