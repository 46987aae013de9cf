#include "render/bink_stream.h"

#include "platform/system/float_to_int.h"
#include "platform/video/decoder.h"
#include "utility/archive.h"
#include "utility/high_resolution_counter.h"
#include "utility/virtual_file_system.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <vector>

namespace tvx {

namespace {

// Largest file read into memory for playback from memory.
constexpr std::uint64_t max_memory_bytes = 1ull << 30;

// The sound settings' gain in dB. Nothing holds sound settings yet, so the
// gain is 0 dB (a factor of 1).
float sound_settings_gain_db()
{
    return 0.0f;
}

// A gain in dB as a factor: silence below -50 dB.
float gain_factor(float db)
{
    if (!(db >= -50.0f))
        return 0.0f;
    return std::pow(10.0f, db / 20.0f);
}

std::unique_ptr<plat::video::Decoder> open_host_file(const std::string& host, bool preload)
{
    if (!preload)
        return plat::video::Decoder::open_file(host);
    std::ifstream in(host, std::ios::binary);
    if (!in)
        return nullptr;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<std::uint64_t>(size) > max_memory_bytes)
        return nullptr;
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        return nullptr;
    return plat::video::Decoder::open_memory(std::move(bytes));
}

// A file that has no host file of its own (packed in a bundle) is read
// through the file system into memory.
std::unique_ptr<plat::video::Decoder> open_through_file_system(VirtualFileSystem& vfs,
                                                               const std::string& path)
{
    Archive archive = vfs.open(path, "r");
    if (!archive.has_store() || archive.size() <= 0 ||
        static_cast<std::uint64_t>(archive.size()) > max_memory_bytes)
        return nullptr;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(archive.size()));
    archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return plat::video::Decoder::open_memory(std::move(bytes));
}

std::unique_ptr<plat::video::Decoder> open_decoder(const std::string& path, bool preload)
{
    if (!Singleton<VirtualFileSystem>::exists())
        return nullptr;
    VirtualFileSystem& vfs = *VirtualFileSystem::instance();
    try {
        if (!vfs.exists(path))
            return nullptr;
        std::uint64_t offset = 0;
        std::uint32_t size = 0xFFFFFFFFu;
        const std::string host = vfs.container_path(path, &offset, &size);
        if (size == 0xFFFFFFFFu && offset == 0 && !host.empty() && host.rfind("bundle_", 0) != 0)
            return open_host_file(host, preload);
        return open_through_file_system(vfs, path);
    } catch (const std::exception&) {
        // A file system that cannot deliver the bytes: the file cannot be opened.
        return nullptr;
    }
}

} // namespace

BinkStream::BinkStream() = default;

BinkStream::~BinkStream()
{
    close();
    file_name.clear();
}

bool BinkStream::open(const std::string& name, std::int32_t sound_track, std::int32_t fallback_track,
                      float speed, float stop, bool preload)
{
    // No sound track is ever played: the track ids only choose which one
    // would be, and -1 chooses none.
    (void)sound_track;
    (void)fallback_track;
    close();
    std::unique_ptr<plat::video::Decoder> decoder = open_decoder(name, preload);
    if (!decoder)
        return false;
    handle = decoder.release();
    file_name = name;
    loops_completed = 0;
    gain_db = 0.0f;
    stop_time = stop;
    speed_ = (std::isfinite(speed) && speed > 0.0f) ? speed : 1.0f;
    frames_decoded_ = 0;
    finished_ = false;
    clock_origin_ = HighResolutionCounter::now();
    // The first frame is due at once.
    frame_due_ = 0.0;
    frames_scheduled_ = 0;
    apply_volume();
    return true;
}

void BinkStream::close()
{
    delete handle;
    handle = nullptr;
    finished_ = false;
}

double BinkStream::elapsed_seconds() const
{
    const auto difference = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(HighResolutionCounter::now()) - static_cast<std::uint64_t>(clock_origin_));
    return static_cast<double>(difference) / static_cast<double>(HighResolutionCounter::query_frequency());
}

bool BinkStream::advance()
{
    if (!handle)
        return false;
    if (follow_sound_settings) {
        gain_db = sound_settings_gain_db();
        apply_volume();
    }
    if (finished_)
        return false;
    // Frames are due at whole multiples of the frame time; comparing in
    // frames (with a tolerance far below one) keeps sums of frame times
    // from rounding a due frame into the future.
    const double rate = handle->frame_rate() * static_cast<double>(speed_);
    const double frames_due_now = elapsed_seconds() * rate + 1e-6;
    if (frames_due_now < static_cast<double>(frames_scheduled_))
        return false;
    bool decoded = false;
    for (int i = 0; i < max_frames_per_advance && frames_due_now >= static_cast<double>(frames_scheduled_);
         ++i) {
        if (!handle->decode_next()) {
            // A frame that cannot be decoded ends the video here.
            finished_ = true;
            return decoded;
        }
        decoded = true;
        ++frames_decoded_;
        ++frames_scheduled_;
        frame_due_ = static_cast<double>(frames_scheduled_) / rate;
        const double frame_start = static_cast<double>(handle->current_index()) / handle->frame_rate();
        const bool stop_reached = stop_time >= 0.0f && frame_start >= static_cast<double>(stop_time);
        if (handle->current_is_last() || stop_reached) {
            ++loops_completed;
            if (!looping || !handle->rewind()) {
                finished_ = true;
                return true;
            }
        }
    }
    return decoded;
}

bool BinkStream::copy_frame(std::uint8_t* destination, std::int32_t pitch, std::uint32_t pixel_format)
{
    if (!handle || !destination || (pixel_format != 10 && pixel_format != 11))
        return false;
    const std::vector<std::uint8_t>& frame = handle->frame();
    const std::size_t row = static_cast<std::size_t>(handle->width()) * 4;
    if (frame.empty() || frame.size() < row * handle->height())
        return false;
    if (pitch < 0 || static_cast<std::size_t>(pitch) < row)
        return false;
    for (std::uint32_t y = 0; y < handle->height(); ++y)
        std::memcpy(destination + static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch),
                    frame.data() + static_cast<std::size_t>(y) * row, row);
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

void BinkStream::set_volume_linear(float factor)
{
    volume_factor_ = factor;
    if (follow_sound_settings)
        gain_db = sound_settings_gain_db();
    apply_volume();
}

void BinkStream::apply_volume()
{
    float volume = volume_factor_ * 32768.0f;
    if (follow_sound_settings)
        volume *= gain_factor(gain_db);
    volume_ = plat::float_to_int32(volume);
}

} // namespace tvx
