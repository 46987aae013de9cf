/*
 * Turns WAV bytes into AL buffers and manages the waves of XML wave banks. WaveBank::load creates
 * the Wave objects; request_load queues a wave's read, and on_loaded makes the buffer through
 * load_wav and read_wav_header, then hands its size to WaveMemory. Streamed and synthesized waves
 * skip that path and take their format from a Stream. Callers poll ensure_ready until it answers
 * true. The serial counter and the memory counts have no lock, so loading, freeing and polling
 * belong on one thread.
 */
#include "sound/openal_wave.h"

#include "platform/sound/sound_objects.h"
#include "sound/file_stream.h"
#include "sound/openal_device.h"
#include "utility/string_utils.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <cstring>

namespace openal {

using tvx::script::idstring;

namespace {

constexpr char not_enough_data[] = "Not enough WAV header data.";

// Each byte is widened to 32 bits before its shift, since p[3] << 24 on a plain int could reach
// the sign bit. The hex bytes 24 08 00 00 give 36 + 8 * 256 = 2084.
std::uint32_t read_u32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint16_t read_u16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

constexpr std::uint8_t pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint8_t ima_adpcm_guid[16] = {0x54, 0x64, 0x89, 0x89, 0x8A, 0xA3, 0x32, 0x4B,
                                             0x95, 0x16, 0xD8, 0xD8, 0x25, 0x15, 0xBA, 0x1C};

// Serials must not repeat: WaveMemory orders its set by frame and serial alone, so two waves equal
// in both would leave only one of them in it.
std::uint64_t next_wave_serial()
{
    static std::uint64_t serial = 0;
    return ++serial;
}

} // namespace

Ima4Formats& ima4_formats()
{
    static Ima4Formats formats;
    return formats;
}

// Walks the chunks from byte 12 on and returns at the first data chunk, so a fmt chunk after it is
// not seen. Each round moves at least 8 bytes forward, so the loop ends by returning or throwing.
WAVInfo read_wav_header(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 12)
        throw WAVFileError(not_enough_data);
    WAVInfo info;
    info.format = plat::sound::format_mono16;
    info.frequency = 22500;
    info.block_align = 0;
    // Offsets are 64-bit: a chunk size near 4 GiB must not wrap around.
    std::uint64_t offset = 12;
    for (;;) {
        if (offset + 8 > length)
            throw WAVFileError(not_enough_data);
        const std::uint8_t* chunk = bytes + offset;
        const std::uint64_t size = read_u32(chunk + 4);
        const std::uint64_t content = offset + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (content + size > length)
                throw WAVFileError(not_enough_data);
            // The fields read below must lie inside the chunk itself.
            if (size < 16)
                throw WAVFileError(not_enough_data);
            const std::uint8_t* fmt = bytes + content;
            const std::uint16_t tag = read_u16(fmt);
            const std::uint16_t channels = read_u16(fmt + 2);
            const std::uint32_t frequency = read_u32(fmt + 4);
            const std::uint16_t bits = read_u16(fmt + 14);
            bool pcm = tag == 1;
            bool ima = tag == 0x11;
            if (tag == 0xFFFE) {
                if (size < 40)
                    throw WAVFileError(not_enough_data);
                pcm = std::memcmp(fmt + 24, pcm_guid, 16) == 0;
                ima = std::memcmp(fmt + 24, ima_adpcm_guid, 16) == 0;
            }
            info.frequency = static_cast<std::int32_t>(frequency);
            if (pcm) {
                // Clears what an earlier IMA fmt chunk may have set; otherwise PCM data would be
                // cut to IMA blocks.
                info.block_align = 0;
                // Bit depth is judged before channel count: 6 channels of 24 bits give the
                // bit-depth message, 6 channels of 16 bits the channel message.
                if (channels == 1 && bits == 8)
                    info.format = plat::sound::format_mono8;
                else if (channels == 1 && bits == 16)
                    info.format = plat::sound::format_mono16;
                else if (channels == 2 && bits == 8)
                    info.format = plat::sound::format_stereo8;
                else if (channels == 2 && bits == 16)
                    info.format = plat::sound::format_stereo16;
                else if (bits != 8 && bits != 16)
                    throw WAVFileError(std::to_string(bits) + "-bit sound not supported (only 8 and 16)");
                else
                    throw WAVFileError(std::to_string(channels) +
                                       "-channel sound not supported (only 1 and 2)");
            } else if (ima) {
                info.format = channels == 1 ? ima4_formats().mono : ima4_formats().stereo;
                info.block_align = 36 * channels;
            } else {
                throw WAVFileError("Unknown WAV file compression used.");
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            info.data_offset = static_cast<std::int32_t>(std::min<std::uint64_t>(content, INT32_MAX));
            // Only whole IMA blocks are passed on: a mono chunk of 1000 bytes has 1000 % 36 = 28
            // left over and becomes 972.
            std::uint64_t data_size = size;
            if (info.block_align != 0)
                data_size -= data_size % static_cast<std::uint64_t>(info.block_align);
            // A size past 2 GiB is refused by load_wav as beyond the file.
            info.data_size = static_cast<std::int32_t>(std::min<std::uint64_t>(data_size, INT32_MAX));
            return info;
        }
        // Chunks are padded to an even length, and the size field leaves the pad byte out: content
        // at 44 with size 5 puts the next chunk at 44 + 5 + 1 = 50.
        offset = content + size + (size & 1);
    }
}

// The caller owns a buffer exactly when out.buffer is not 0 afterwards. Pass a fresh `out`: failed
// and error are set on failure but not cleared on success.
void load_wav(WAVBuffer& out, const std::uint8_t* bytes, std::size_t length)
{
    const unsigned buffer = plat::sound::create_buffer();
    out.buffer = buffer;
    try {
        out.info = read_wav_header(bytes, length);
        // The header reader does not hold the data size against the file length. The sum is 64-bit
        // because two values near INT32_MAX would overflow an int.
        if (out.info.data_offset < 0 || out.info.data_size < 0 ||
            std::uint64_t(out.info.data_offset) + std::uint64_t(out.info.data_size) > length)
            throw WAVFileError("Trying to read beyond end of WAV file");
        // A format the renderer lacks (IMA ADPCM without its enumerants) is
        // refused by AL below: the wave keeps its header and has no buffer.
        if (!plat::sound::fill_buffer(buffer, out.info.format, bytes + out.info.data_offset,
                                      out.info.data_size, out.info.frequency)) {
            plat::sound::delete_buffer(buffer);
            out.buffer = 0;
        }
    } catch (const std::exception& error) {
        plat::sound::delete_buffer(buffer);
        out.buffer = 0;
        out.failed = true;
        out.error = error.what();
    }
}

// ------------------------------------------------------------ Wave

Wave::~Wave()
{
    // Also takes the wave out of WaveMemory, which holds bare Wave pointers. The bank and its
    // device must therefore outlive a wave with a buffer.
    unload();
}

// Works from the header alone, so a wave whose buffer was freed still has a length. For stereo16
// at 44100 Hz, 176400 bytes give 176400 / (44100 * 4) = 1 second.
float Wave::duration() const
{
    float bytes_per_frame = 0.0f;
    switch (info_.format) {
    case plat::sound::format_mono8:
        bytes_per_frame = 1.0f;
        break;
    case plat::sound::format_mono16:
    case plat::sound::format_stereo8:
        bytes_per_frame = 2.0f;
        break;
    case plat::sound::format_stereo16:
        bytes_per_frame = 4.0f;
        break;
    default:
        // IMA4 packs a sample into 4 bits, hence half a byte per channel. The test against 0 is
        // needed because both enumerants are 0 until a device sets them, and a format of 0 would
        // match.
        if (info_.format == ima4_formats().mono && info_.format > 0)
            bytes_per_frame = 0.5f;
        else if (info_.format == ima4_formats().stereo && info_.format > 0)
            bytes_per_frame = 1.0f;
    }
    if (bytes_per_frame == 0.0f || info_.frequency <= 0)
        return 0.0f;
    return static_cast<float>(info_.data_size) / (static_cast<float>(info_.frequency) * bytes_per_frame);
}

bool Wave::is_stereo() const
{
    return info_.format == plat::sound::format_stereo8 || info_.format == plat::sound::format_stereo16 ||
           (info_.format > 0 && info_.format == ima4_formats().stereo);
}

bool Wave::is_ima4() const
{
    return info_.format > 0 && (info_.format == ima4_formats().mono || info_.format == ima4_formats().stereo);
}

// requested_ stays set after the read has finished, failed or lost its buffer, so only unload()
// opens the way to a second read.
void Wave::request_load()
{
    if (loaded_ || requested_)
        return;
    requested_ = true;
    // A stream reads its header when it is made and its data chunk by chunk.
    if (stream_)
        return;
    // The worker only reads the bytes: the header is checked and the AL
    // buffer made on the main thread, when the read is handed over.
    request_ = std::make_unique<tvx::AsyncFileReader::ReadRequest>(path, file_priority, offset, size,
                                                                   &bank_->device().file_reader());
    // The callback holds a bare `this`, so the wave must not move; its bank keeps it behind a
    // unique_ptr for that address to stay valid.
    request_->on_complete = [this](tvx::AsyncFileReader::ReadRequest*, void*) { on_loaded(); };
}

bool Wave::ensure_ready()
{
    if (stream_) {
        requested_ = true;
        if (!loaded_ && stream_->header_ready()) {
            loaded_ = true;
            const StreamFormat format = stream_->format_info();
            info_.format = format.al_format;
            info_.data_offset =
                static_cast<std::int32_t>(std::min<std::uint32_t>(format.data_offset, INT32_MAX));
            info_.data_size = static_cast<std::int32_t>(std::min<std::uint32_t>(format.data_size, INT32_MAX));
            info_.frequency = static_cast<std::int32_t>(std::min<std::uint32_t>(format.frequency, INT32_MAX));
            info_.block_align = static_cast<std::int32_t>(format.block_alignment);
            const auto* file = dynamic_cast<const FileStream*>(stream_.get());
            // A failed stream still counts as loaded. unload() does not clear the flag, so a wave
            // that is unloaded and polled again does not report the same failure twice.
            if (file && file->failed() && !stream_error_reported_) {
                stream_error_reported_ = true;
                bank_->device().report_content_error(file->error());
            }
        }
        return loaded_;
    }
    if (loaded_) {
        // Polling renews the wave's age, which keeps waves in use from being the first ones freed.
        bank_->device().wave_memory().touch(*this);
        return true;
    }
    request_load();
    if (request_) {
        // After unload_buffer, request_load does nothing because requested_ is still set. The
        // completed request is still held, so its bytes are decoded right here and the answer
        // below can already be true.
        if (!request_->completed)
            bank_->device().file_reader().prioritize(request_.get());
        else
            on_loaded(); // the bytes were kept: the buffer is made from them again
    }
    return loaded_;
}

// Runs as the read's callback and from ensure_ready for kept bytes. loaded_ is set before anything
// can fail, so a missing or damaged file is reported once and not read again at each poll.
void Wave::on_loaded()
{
    loaded_ = true;
    Device& device = bank_->device();
    if (!request_ || request_->failed || !request_->data) {
        request_.reset();
        device.report_content_error("Cannot read the wave \"" + name_.str() + "\" from \"" + path + "\"");
        return;
    }
    WAVBuffer decoded;
    load_wav(decoded, request_->data.get(), static_cast<std::size_t>(std::max(request_->size, 0)));
    if (decoded.failed) {
        request_.reset();
        device.report_content_error("Wave \"" + name_.str() + "\" in \"" + path + "\": " + decoded.error);
        return;
    }
    info_ = decoded.info;
    buffer_ = decoded.buffer;
    serial_ = next_wave_serial();
    const int bytes = buffer_ != 0 ? plat::sound::buffer_size(buffer_) : 0;
    buffer_bytes_ = bytes;
    // With plenty of memory a small IMA4 wave keeps its file bytes, so that
    // a freed buffer is made again without reading the file.
    WaveMemory& memory = device.wave_memory();
    // The limit is exclusive: a buffer of 2097151 bytes qualifies, one of 2097152 does not.
    const bool keep =
        !memory.unlimited() && memory.large_memory && is_ima4() && bytes >= 1 && bytes < 2097152;
    // Must come before count(): with large memory that method decides by keeps_bytes(), which
    // stays true while the completed request is held.
    if (!keep)
        request_.reset();
    if (buffer_ != 0)
        memory.count(*this, bytes);
}

bool Wave::keeps_bytes() const
{
    return request_ && request_->completed && request_->data;
}

std::uint64_t Wave::held_bytes() const
{
    return keeps_bytes() ? static_cast<std::uint64_t>(std::max(request_->size, 0)) : 0;
}

// A second call does nothing. buffer_bytes_ is cleared too, or WaveBankList::memory() would go on
// counting freed bytes.
void Wave::delete_buffer()
{
    if (buffer_ != 0) {
        bank_->device().wave_memory().forget(*this);
        plat::sound::delete_buffer(buffer_);
        buffer_ = 0;
        buffer_bytes_ = 0;
    }
}

// The stream is built from the fields as they are now, so read_wave calls this after setting them
// all. A size of 0 or less, such as the default -1, is passed as 0.
void Wave::make_stream()
{
    stream_.reset();
    if (stream) {
        const std::uint32_t at = static_cast<std::uint32_t>(std::max(offset, 0));
        const std::uint32_t bytes = size > 0 ? static_cast<std::uint32_t>(size) : 0;
        stream_ = std::make_unique<FileStream>(path, at, bytes, bank_->name.str(), file_priority,
                                               &bank_->device().file_reader());
    } else if (synth) {
        stream_ = std::make_unique<Synthesizer>();
    }
}

// The stream itself is kept: a streamed wave only takes its header over again at the next
// ensure_ready. Clearing requested_ lets request_load queue a new read.
void Wave::unload()
{
    request_.reset();
    requested_ = false;
    delete_buffer();
    loaded_ = false;
}

void Wave::unload_buffer()
{
    delete_buffer();
    loaded_ = false;
}

// ------------------------------------------------------------ WaveBank

void WaveBank::load(const std::string& path)
{
    file = path;
    tvx::XMLDocument document;
    try {
        if (!document.load(path)) {
            device_->report_content_error("Cannot read the wave bank \"" + path + "\"");
            return;
        }
    } catch (const std::exception& error) {
        device_->report_content_error("Wave bank \"" + path + "\": " + error.what());
        return;
    }
    const tvx::XMLNode& root = document.root();
    // Name, folder and default priority must be known before the children are read, because
    // read_wave uses them for paths, streams and reads.
    root.read_idstring_parameter(name, "name");
    root.read_string_parameter(directory, "dir");
    std::string priority;
    if (root.read_string_parameter(priority, "default_file_priority"))
        default_file_priority = tvx::AsyncFileReader::priority_from_name(priority);
    read_children(root);
}

// Groups only nest: waves at every depth land in the same map, and a group's attributes are not
// read.
void WaveBank::read_children(const tvx::XMLNode& element)
{
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "wave")
            read_wave(*child);
        else if (kind == "group")
            read_children(*child);
    }
}

void WaveBank::read_wave(const tvx::XMLNode& element)
{
    std::string file_name;
    element.read_string_parameter(file_name, "file");
    idstring wave_name;
    if (!element.read_idstring_parameter(wave_name, "name")) {
        // The file name without folder and extension.
        std::string stem = file_name;
        // The folder goes first so that a dot in it cannot cut the name: "a.b/shot.fire.wav"
        // becomes "shot.fire.wav", then "shot.fire".
        const std::size_t slash = stem.find_last_of("/\\");
        if (slash != std::string::npos)
            stem.erase(0, slash + 1);
        const std::size_t dot = stem.rfind('.');
        if (dot != std::string::npos)
            stem.erase(dot);
        wave_name = idstring(stem);
    }
    auto wave = std::make_unique<Wave>(*this, wave_name);
    std::string bank_file;
    if (element.read_string_parameter(bank_file, "bank")) {
        wave->path = join_path(directory, bank_file);
        element.read_int_parameter(wave->offset, "offset");
        element.read_int_parameter(wave->size, "size");
        if (wave->offset < 0) {
            device_->report_content_error("Wave bank \"" + file + "\": wave \"" + wave_name.str() +
                                          "\" has a negative offset");
            wave->offset = 0;
            wave->size = 0;
        }
    } else {
        wave->path = join_path(directory, file_name);
    }
    element.read_bool_parameter(wave->stream, "stream");
    element.read_bool_parameter(wave->synth, "synth");
    wave->file_priority = default_file_priority;
    std::string priority;
    if (element.read_string_parameter(priority, "file_priority"))
        wave->file_priority = tvx::AsyncFileReader::priority_from_name(priority);
    const WaveMemory& memory = device_->wave_memory();
    // Uses the memory settings of this moment; changing them later does not alter the priority of
    // waves already read.
    if (!memory.unlimited() && !memory.large_memory && wave->file_priority <= tvx::AsyncFileReader::low)
        wave->file_priority = tvx::AsyncFileReader::on_demand;
    wave->make_stream();
    // A later wave of the same name replaces the earlier one, which is destroyed here.
    waves[wave_name] = std::move(wave);
}

Wave* WaveBank::find(idstring wave) const
{
    auto found = waves.find(wave);
    return found != waves.end() ? found->second.get() : nullptr;
}

// A bank that is not live only notes the wish in `wanted`; a live one requests its waves the first
// time and again after flush().
void WaveBank::use()
{
    if (live && !loaded)
        preload();
    wanted = true;
}

void WaveBank::preload()
{
    for (auto& entry : waves)
        entry.second->request_load();
    loaded = true;
}

void WaveBank::flush()
{
    for (auto& entry : waves)
        entry.second->unload();
    loaded = false;
}

// ------------------------------------------------------------ WaveBankList

WaveBank* WaveBankList::find(idstring bank) const
{
    for (const auto& entry : banks)
        if (entry->name == bank)
            return entry.get();
    return nullptr;
}

Wave* WaveBankList::find_wave(idstring wave) const
{
    for (const auto& entry : banks)
        if (Wave* found = entry->find(wave))
            return found;
    return nullptr;
}

// Sums in 64 bits and caps the result, so a huge total does not wrap to a small one.
std::uint32_t WaveBankList::memory() const
{
    std::uint64_t sum = 0;
    for (const auto& bank : banks)
        for (const auto& entry : bank->waves) {
            sum += static_cast<std::uint64_t>(std::max(entry.second->buffer_bytes(), 0));
            sum += entry.second->held_bytes();
            if (const Stream* stream = entry.second->stream_source())
                sum += stream->memory_used();
        }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

// ------------------------------------------------------------ WaveMemory

void WaveMemory::count(Wave& wave, std::int32_t bytes)
{
    forget(wave);
    if (large_memory && !wave.keeps_bytes())
        return;
    Entry entry{frame, wave.serial(), &wave};
    last_use_[&wave] = {entry, bytes};
    by_age_.insert(entry);
    total += bytes;
}

void WaveMemory::forget(Wave& wave)
{
    auto found = last_use_.find(&wave);
    if (found == last_use_.end())
        return;
    // Erases by the stored entry, since on_loaded may have given the wave a newer serial by now.
    by_age_.erase(found->second.first);
    total -= found->second.second;
    last_use_.erase(found);
}

void WaveMemory::touch(Wave& wave)
{
    auto found = last_use_.find(&wave);
    if (found == last_use_.end())
        return;
    // The frame is part of the set's order and cannot be changed in place, so the entry is taken
    // out, altered and put back.
    by_age_.erase(found->second.first);
    found->second.first.frame = frame;
    by_age_.insert(found->second.first);
}

} // namespace openal
