/*
 * Plays numbered chunks through the buffer queue of one AL source. StreamPlayer::update acquires a
 * chunk, waits until it is ready, queues its buffer and releases it once the source has processed
 * it; stop() gives back whatever is still held. Synthesizer counts references per chunk and
 * deletes the buffer with the last one, so each acquire needs one release.
 */
#include "sound/sound_stream.h"

#include "platform/sound/sound_objects.h"

#include <algorithm>

namespace openal {
namespace {

// One shared chunk of samples serves every synthesizer chunk upload.
const std::int16_t* synth_samples()
{
    // Built on first use. The wave repeats every 128 samples and a full chunk holds 4096, so
    // chunks join without a phase jump and can share one block.
    static const std::vector<std::int16_t> samples = [] {
        std::vector<std::int16_t> s(Synthesizer::chunk_bytes / 2);
        for (std::uint32_t n = 0; n < s.size(); ++n)
            s[n] = Synthesizer::sample(n);
        return s;
    }();
    return samples.data();
}

} // namespace

std::int16_t Synthesizer::sample(std::uint32_t n)
{
    return (n & 0x40) ? static_cast<std::int16_t>(-32640) : std::int16_t{0};
}

Synthesizer::~Synthesizer()
{
    for (Record& r : records_)
        if (r.buffer)
            plat::sound::delete_buffer(r.buffer);
}

Synthesizer::Record& Synthesizer::record(std::uint32_t index)
{
    for (Record& r : records_)
        if (r.index == index)
            return r;
    // The returned reference points into the vector, so a later push_back or erase can invalidate
    // it.
    records_.push_back(Record{index, 0, 0});
    return records_.back();
}

void Synthesizer::acquire_chunk(std::uint32_t index)
{
    if (index >= chunk_count())
        return;
    Record& r = record(index);
    if (r.references++ > 0)
        return;
    r.buffer = plat::sound::create_buffer();
    // The last chunk is shorter: 225280 - 27 * 8192 = 4096 bytes.
    const std::uint32_t remaining = total_size - index * chunk_bytes;
    plat::sound::fill_buffer(r.buffer, plat::sound::format_mono16, synth_samples(),
                             static_cast<int>(std::min(remaining, chunk_bytes)), static_cast<int>(frequency));
}

unsigned Synthesizer::chunk_buffer(std::uint32_t index)
{
    if (index >= chunk_count())
        return 0;
    return record(index).buffer;
}

void Synthesizer::release_chunk(std::uint32_t index)
{
    for (auto it = records_.begin(); it != records_.end(); ++it)
        if (it->index == index) {
            if (--it->references < 1) {
                if (it->buffer)
                    plat::sound::delete_buffer(it->buffer);
                records_.erase(it);
            }
            return;
        }
}

std::size_t Synthesizer::memory_used() const
{
    std::size_t total = 0;
    for (const Record& r : records_)
        if (r.buffer) {
            total += static_cast<std::size_t>(std::max(plat::sound::buffer_size(r.buffer), 0));
        }
    return total;
}

StreamFormat Synthesizer::format_info() const
{
    return StreamFormat{plat::sound::format_mono16, 0, total_size, frequency, 0};
}

StreamPlayer::StreamPlayer(Stream& stream, unsigned source, bool loop)
    : stream_(stream), source_(source), loop_(loop)
{
    plat::sound::set_source_buffer(source_, 0);
    // AL looping stays off because a looping source does not mark queued buffers as processed;
    // update() loops by wrapping next_ instead.
    plat::sound::set_source_looping(source_, false);
}

StreamPlayer::~StreamPlayer()
{
    stop();
}

void StreamPlayer::stop()
{
    plat::sound::stop_source(source_);
    // A stopped source's whole queue counts as processed.
    plat::sound::set_source_buffer(source_, 0);
    for (std::uint32_t index : queued_)
        stream_.release_chunk(index);
    queued_.clear();
    const std::uint32_t count = stream_.chunk_count();
    // A chunk acquired but not yet queued is absent from queued_, so it needs its own release.
    if (waiting_ && count != 0)
        stream_.release_chunk(static_cast<std::uint32_t>(next_ % count));
    waiting_ = false;
}

bool StreamPlayer::update()
{
    const std::uint32_t count = stream_.header_ready() ? stream_.chunk_count() : 0;
    if (stream_.header_ready() && count == 0)
        return false;

    int processed = plat::sound::processed_buffers(source_);
    while (processed-- > 0 && !queued_.empty()) {
        plat::sound::unqueue_buffer(source_);
        stream_.release_chunk(queued_.front());
        queued_.erase(queued_.begin());
    }
    if (count == 0)
        return true; // header still on its way

    // Acquire and queue up to the look-ahead, in order. A chunk whose data
    // is not ready yet stays acquired (its read goes on) and is waited for.
    while (queued_.size() < look_ahead && (loop_ || next_ < count)) {
        // next_ keeps counting across loops: with 28 chunks, a next_ of 30 means chunk 2.
        const auto index = static_cast<std::uint32_t>(next_ % count);
        if (!waiting_) {
            stream_.acquire_chunk(index);
            waiting_ = true;
        }
        if (!stream_.chunk_ready(index))
            break;
        waiting_ = false;
        plat::sound::queue_buffer(source_, stream_.chunk_buffer(index));
        queued_.push_back(index);
        ++next_;
    }

    // A source that runs out of buffers stops and does not resume when more are queued, so it is
    // played again here. The first start is not counted as an underrun.
    if (plat::sound::source_state(source_) != plat::sound::SourceState::playing && !queued_.empty()) {
        if (started_)
            ++underruns_;
        plat::sound::play_source(source_);
        started_ = true;
    }
    // While a chunk is awaited the player stays alive even with an empty queue; a non-looping
    // stream ends when both conditions are false.
    return !queued_.empty() || waiting_;
}

} // namespace openal
