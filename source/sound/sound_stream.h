#pragma once
// Streams: wave data supplied in numbered chunks, each in an AL buffer of its
// own that lives from its first acquire to its last release, and a player
// that keeps a source's buffer queue filled from a stream, looping or not.
#include <cstdint>
#include <string>
#include <vector>

namespace openal {

struct StreamFormat
{
    int al_format = 0;
    std::uint32_t data_offset = 0;
    std::uint32_t data_size = 0;
    std::uint32_t frequency = 0;
    std::uint32_t block_alignment = 0;
};

class Stream
{
  public:
    virtual ~Stream() = default;
    virtual std::uint32_t chunk_count() const = 0;
    virtual void acquire_chunk(std::uint32_t index) = 0;
    virtual bool chunk_ready(std::uint32_t index) = 0;
    // The chunk's AL buffer; 0 when it was never acquired.
    virtual unsigned chunk_buffer(std::uint32_t index) = 0;
    virtual void release_chunk(std::uint32_t index) = 0;
    virtual bool header_ready() { return true; }
    virtual std::size_t memory_used() const = 0;
    virtual std::string name() const = 0;
    virtual StreamFormat format_info() const = 0;
};

// A five-second square-wave test tone: 28 chunks of mono 16-bit samples at
// 22528 Hz, every chunk 8192 bytes except the last of 4096. Sample n of a
// chunk is -32640 when bit 6 of n is set, else 0 (period 128 samples).
class Synthesizer : public Stream
{
  public:
    static constexpr std::uint32_t total_size = 225280;
    static constexpr std::uint32_t chunk_bytes = 8192;
    static constexpr std::uint32_t frequency = 22528;

    Synthesizer() = default;
    Synthesizer(const Synthesizer&) = delete;
    Synthesizer& operator=(const Synthesizer&) = delete;
    ~Synthesizer() override;

    std::uint32_t chunk_count() const override { return 28; }
    void acquire_chunk(std::uint32_t index) override;
    bool chunk_ready(std::uint32_t) override { return true; }
    unsigned chunk_buffer(std::uint32_t index) override;
    void release_chunk(std::uint32_t index) override;
    std::size_t memory_used() const override;
    std::string name() const override { return "Synthesizer sound"; }
    StreamFormat format_info() const override;

    // The value of sample n of a chunk.
    static std::int16_t sample(std::uint32_t n);

  private:
    struct Record
    {
        std::uint32_t index = 0;
        unsigned buffer = 0;
        std::int32_t references = 0;
    };
    Record& record(std::uint32_t index);
    std::vector<Record> records_;
};

// Plays a stream on one AL source by queueing chunks a few ahead and
// recycling the processed ones. Call update() often enough that the queued
// look-ahead does not run dry (each chunk of the synthesizer lasts 0.18 s).
class StreamPlayer
{
  public:
    static constexpr std::uint32_t look_ahead = 4;

    StreamPlayer(Stream& stream, unsigned source, bool loop);
    StreamPlayer(const StreamPlayer&) = delete;
    StreamPlayer& operator=(const StreamPlayer&) = delete;
    // Stops the source, unqueues and releases every chunk.
    ~StreamPlayer();

    // Unqueues finished chunks, queues ready ones and (re)starts the source
    // when it ran dry while data remains. False once a non-looping stream
    // has played out, or when the stream has no chunks.
    bool update();
    // Times the source had to be restarted because its queue ran dry.
    int underruns() const { return underruns_; }

  private:
    void stop();
    Stream& stream_;
    unsigned source_;
    bool loop_;
    std::uint64_t next_ = 0;          // next chunk to acquire (counting loops)
    std::vector<std::uint32_t> queued_; // chunk indices on the source, oldest first
    bool waiting_ = false; // chunk next_ is acquired but not ready yet
    bool started_ = false;
    int underruns_ = 0;
};

} // namespace openal
