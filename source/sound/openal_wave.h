#pragma once
// WAV files and wave banks of the OpenAL device.
//
// A wave bank is an XML file that names waves and says where their bytes
// are: a WAV file of its own, or a stretch (offset, size) of a larger bank
// file. Waves are read through the asynchronous file reader; the worker only
// reads and checks the bytes, and the AL buffer is made on the main thread
// when the read is handed over (the AL error state belongs to the context,
// which both threads would share). A wave whose file is missing or damaged
// stays loaded without a buffer and plays silence; the reason, naming the
// file, goes to the device's content errors.
//
// The wave memory counts the bytes of the AL buffers and frees the oldest
// buffer that nothing plays, one per update, while the total is over budget.
// On machines with plenty of memory, small IMA4 waves keep their file bytes
// after the buffer is made; only those are counted there, and freeing one
// deletes its buffer alone, to be made again from the kept bytes.

#include "script/strings/id_string.h"
#include "sound/sound_stream.h"
#include "utility/async_file_reader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tvx {
class XMLNode;
}

namespace openal {

class Device;
class WaveBank;
class WaveMemory;

class WAVFileError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// What a WAV header says about its sample data.
struct WAVInfo
{
    // AL_FORMAT_MONO8 .. STEREO16, or one of the two IMA4 enumerants; -1
    // until a header was read.
    std::int32_t format = -1;
    // Offset of the sample data from the first byte given.
    std::int32_t data_offset = 0;
    std::int32_t data_size = 0;
    std::int32_t frequency = 0;
    // Bytes per IMA ADPCM block (36 per channel); 0 for PCM.
    std::int32_t block_align = 0;
};

// The IMA4 enumerants of the open renderer (0 until a device sets them).
struct Ima4Formats
{
    std::int32_t mono = 0;
    std::int32_t stereo = 0;
};
Ima4Formats& ima4_formats();

// Reads a WAV header from `length` bytes. Throws WAVFileError: "Not enough
// WAV header data.", "Unknown WAV file compression used.", "<n>-bit sound not
// supported (only 8 and 16)" or "<n>-channel sound not supported (only 1 and
// 2)". Never reads outside the bytes given, whatever the sizes in the file.
WAVInfo read_wav_header(const std::uint8_t* bytes, std::size_t length);

// A wave decoded into an AL buffer.
struct WAVBuffer
{
    std::uint32_t buffer = 0;
    WAVInfo info;
    bool failed = false;
    // Why it failed (the header reader's message), empty otherwise.
    std::string error;
};

// Makes an AL buffer from a whole WAV file in memory; main thread only. Never
// throws: a damaged file leaves the buffer 0 with `failed` and `error` set;
// an AL refusal leaves it 0 without `failed`.
void load_wav(WAVBuffer& out, const std::uint8_t* bytes, std::size_t length);

class Wave
{
  public:
    Wave(WaveBank& bank, tvx::script::idstring name) : bank_(&bank), name_(name) {}
    ~Wave();
    Wave(const Wave&) = delete;
    Wave& operator=(const Wave&) = delete;

    // True when the wave can be played now: loaded (with or without a
    // buffer), or for a streamed wave, its stream's header handled.
    // Otherwise asks for it (moving its read ahead of the others) and
    // answers false; the instance asks again at its next update.
    bool ensure_ready();
    // Asks for the bytes once (nothing when loaded or already asked).
    void request_load();
    // Deletes the buffer and the read; the next ensure_ready reads again.
    void unload();
    // Deletes the buffer only: the kept bytes of the read stay, and the next
    // ensure_ready makes the buffer again from them without reading the file.
    void unload_buffer();
    // True when the wave's completed read still holds its bytes (small IMA4
    // waves on machines with plenty of memory).
    bool keeps_bytes() const;
    // The bytes of a completed read still held (0 without one).
    std::uint64_t held_bytes() const;

    // Data size / (frequency × bytes per frame) in seconds; 0 for a wave
    // without header or frequency.
    float duration() const;
    bool is_stereo() const;
    bool is_ima4() const;

    tvx::script::idstring name() const { return name_; }
    WaveBank& bank() const { return *bank_; }
    bool loaded() const { return loaded_; }
    bool requested() const { return requested_; }
    std::uint32_t buffer() const { return buffer_; }
    const WAVInfo& info() const { return info_; }
    // The AL_SIZE of the buffer when it was made (0 without one).
    std::int32_t buffer_bytes() const { return buffer_bytes_; }
    // A serial that orders waves made in the same frame in the wave memory.
    std::uint64_t serial() const { return serial_; }

    // The stream that supplies a streamed or synthesized wave in chunks;
    // null for a wave held whole in one buffer.
    Stream* stream_source() const { return stream_.get(); }
    // Makes the stream for a wave marked "stream" (a file stream over path,
    // offset and size) or "synth" (the synthesizer); "stream" wins.
    void make_stream();

    std::string path;
    std::int32_t offset = 0;
    std::int32_t size = -1;
    std::uint32_t file_priority = tvx::AsyncFileReader::low;
    bool stream = false;
    bool synth = false;

  private:
    friend class WaveBank;
    void on_loaded();
    void delete_buffer();

    WaveBank* bank_;
    tvx::script::idstring name_;
    bool loaded_ = false;
    bool requested_ = false;
    WAVInfo info_;
    std::uint32_t buffer_ = 0;
    std::int32_t buffer_bytes_ = 0;
    std::unique_ptr<tvx::AsyncFileReader::ReadRequest> request_;
    std::uint64_t serial_ = 0;
    std::unique_ptr<Stream> stream_;
    bool stream_error_reported_ = false;
};

class WaveBank
{
  public:
    explicit WaveBank(Device& device) : device_(&device) {}
    WaveBank(const WaveBank&) = delete;
    WaveBank& operator=(const WaveBank&) = delete;

    // Reads the wave-bank file (a virtual path). A file that cannot be read
    // gives a bank without waves and a content error naming the file.
    void load(const std::string& file);
    // The wave of that name, or null.
    Wave* find(tvx::script::idstring wave) const;
    // A sound bank that uses this wave bank became active.
    void use();
    // Requests every wave.
    void preload();
    // Unloads every wave.
    void flush();

    Device& device() const { return *device_; }

    tvx::script::idstring name;
    std::string file;
    std::string directory;
    std::uint32_t default_file_priority = tvx::AsyncFileReader::low;
    std::map<tvx::script::idstring, std::unique_ptr<Wave>> waves;
    bool wanted = false;
    bool loaded = false;
    bool live = false;

  private:
    void read_children(const tvx::XMLNode& element);
    void read_wave(const tvx::XMLNode& element);

    Device* device_;
};

class WaveBankList
{
  public:
    WaveBank* find(tvx::script::idstring bank) const;
    // The first wave of that name in bank order, or null.
    Wave* find_wave(tvx::script::idstring wave) const;
    // The AL_SIZE of every wave buffer plus the memory each stream holds.
    std::uint32_t memory() const;

    std::vector<std::unique_ptr<WaveBank>> banks;
};

class WaveMemory
{
  public:
    // Counts a wave's buffer bytes as used now. With large memory only a
    // wave that keeps its bytes is counted.
    void count(Wave& wave, std::int32_t bytes);
    // Stops counting a wave.
    void forget(Wave& wave);
    // Marks a counted wave as used now.
    void touch(Wave& wave);
    // One step of trimming: frees at most one buffer while over budget.
    // `in_use` answers whether a playing instance uses a wave.
    template <class InUse> void update(InUse in_use);
    bool counted(const Wave& wave) const { return last_use_.count(&wave) != 0; }
    // A budget of 0x7FFFFFFF stands for no limit: waves then neither keep
    // their bytes nor load on demand.
    bool unlimited() const { return budget == 0x7FFFFFFF; }

    std::int64_t budget = 10485760;
    std::int64_t total = 0;
    std::int32_t frame = 0;
    bool large_memory = false;

  private:
    struct Entry
    {
        std::int32_t frame;
        std::uint64_t serial;
        Wave* wave;
        bool operator<(const Entry& other) const
        {
            return frame != other.frame ? frame < other.frame : serial < other.serial;
        }
    };
    std::map<const Wave*, std::pair<Entry, std::int32_t>> last_use_;
    std::set<Entry> by_age_;
};

template <class InUse> void WaveMemory::update(InUse in_use)
{
    ++frame;
    if (total <= budget || by_age_.empty())
        return;
    Entry oldest = *by_age_.begin();
    if (in_use(*oldest.wave))
        touch(*oldest.wave);
    else if (!large_memory)
        oldest.wave->unload();
    else if (oldest.wave->keeps_bytes())
        oldest.wave->unload_buffer();
    else
        touch(*oldest.wave);
}

} // namespace openal
