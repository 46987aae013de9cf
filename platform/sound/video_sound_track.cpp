/*
 * Plays a sound track by passing a fixed set of buffers between a free list and the queue of one
 * AL source. open() sets up the decoder, the source and the buffers; after that update() does the
 * work: it takes played buffers back, has decode_more() convert one decoded frame at a time for
 * queue_samples(), and starts the source. A buffer is either in free_buffers or in the source's
 * queue, and `queued` counts the latter. decoded_all marks the end of decoding, by failure as well
 * as by reaching the end, while finished() also waits for the queue to empty.
 */
#include "platform/sound/video_sound_track.h"

#include "platform/sound/openal.h"
#include "platform/video/media_input.h"

#include <AL/al.h>
#include <AL/alc.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat::sound {

namespace {

constexpr int buffer_count = 8;
// Packets read in search of one decoded block before the track counts as
// damaged.
constexpr int max_packets_per_block = 4096;

// One sample of any planar or packed format as a float -1..1.
float sample_at(const AVFrame* frame, int channel, int index)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int channels = frame->ch_layout.nb_channels;
    const std::uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    // Planar data has one plane per channel, packed data interleaves them: in packed stereo,
    // sample 3 of channel 1 is at 3 * 2 + 1 = 7.
    const int at = planar ? index : index * channels + channel;
    // Mapping to the packed format lets both layouts share a case. Integers are divided by the
    // size of their most negative value, so a 16-bit -32768 gives -1 and 32767 just under 1.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return (static_cast<float>(base[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
        return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[at]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
        return static_cast<float>(reinterpret_cast<const std::int32_t*>(base)[at]) / 2147483648.0f;
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(base)[at];
    case AV_SAMPLE_FMT_DBL:
        return static_cast<float>(reinterpret_cast<const double*>(base)[at]);
    case AV_SAMPLE_FMT_S64:
        return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[at]) /
                                  9223372036854775808.0);
    // Formats without a case above come out as silence.
    default:
        return 0.0f;
    }
}

} // namespace

struct VideoSoundTrack::State : plat::video::MediaStream
{
    std::string host_path;
    // The file's bytes when it is read from memory.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // Kept apart from `bytes` so that open() can report missing or empty bytes instead of turning
    // to host_path.
    bool from_memory = false;
    // The track to play; -1: the best one.
    std::int32_t track_id = -1;
    int rate = 0;
    // The decoder's own count, which may exceed the two channels that are queued.
    int channels = 0;
    bool decoded_all = false;
    bool paused = false;
    ALuint source = 0;
    // Used as a stack: update() pushes played buffers, queue_samples() pops one.
    std::vector<ALuint> free_buffers;
    std::vector<ALuint> buffers;
    int queued = 0;

    ~State()
    {
        // The order matters: OpenAL does not delete a buffer that a source still holds, so the
        // source is stopped, emptied and deleted before the buffers. A track whose opening failed
        // early has no source and no buffers, and both steps are skipped.
        release();
        if (source) {
            alSourceStop(source);
            alSourcei(source, AL_BUFFER, 0);
            alDeleteSources(1, &source);
        }
        if (!buffers.empty())
            alDeleteBuffers(static_cast<ALsizei>(buffers.size()), buffers.data());
    }
};

VideoSoundTrack::VideoSoundTrack() : state_(std::make_unique<State>()) {}

// Defined here because destroying the unique_ptr needs the complete State.
VideoSoundTrack::~VideoSoundTrack() = default;

std::unique_ptr<VideoSoundTrack> VideoSoundTrack::open_file(const std::string& host_path, std::string* error,
                                                            std::int32_t track_id)
{
    // The constructor is private, so std::make_unique cannot be used.
    std::unique_ptr<VideoSoundTrack> track(new VideoSoundTrack());
    track->state_->host_path = host_path;
    track->state_->track_id = track_id;
    if (!track->open(error))
        return nullptr;
    return track;
}

std::unique_ptr<VideoSoundTrack> VideoSoundTrack::open_memory(std::vector<std::uint8_t> bytes,
                                                              std::string* error, std::int32_t track_id)
{
    return open_shared(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), error, track_id);
}

std::unique_ptr<VideoSoundTrack> VideoSoundTrack::open_shared(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::string* error, std::int32_t track_id)
{
    std::unique_ptr<VideoSoundTrack> track(new VideoSoundTrack());
    track->state_->bytes = std::move(bytes);
    track->state_->track_id = track_id;
    track->state_->from_memory = true;
    if (!track->open(error))
        return nullptr;
    return track;
}

// Serves the first opening and rewind() alike; the latter reopens the input while keeping the
// source and buffers. A failure stores its reason in error_ and, when given, in *error.
bool VideoSoundTrack::open(std::string* error)
{
    quiet_audio_libraries();
    State& s = *state_;
    s.release();
    auto fail = [&](const std::string& why) {
        error_ = why;
        if (error)
            *error = why;
        s.release();
        return false;
    };
    if (!alcGetCurrentContext())
        return fail("no sound device");
    if (s.from_memory && (!s.bytes || s.bytes->empty()))
        return fail("no bytes");
    plat::video::MediaStreamRequest request;
    request.host_path = s.host_path;
    request.bytes = s.from_memory ? s.bytes : nullptr;
    request.media_type = AVMEDIA_TYPE_AUDIO;
    request.no_stream_text = "no decodable sound track";
    if (s.track_id >= 0) {
        request.no_stream_text = "no such sound track";
        // Turns the track id into FFmpeg's stream index through the listing; -1 says that no entry
        // has that id.
        request.pick_stream = [id = s.track_id](const AVFormatContext& format) {
            for (const plat::video::SoundTrackEntry& entry : plat::video::list_sound_tracks(format))
                if (entry.id == id)
                    return entry.stream_index;
            return -1;
        };
    }
    const std::string why = plat::video::open_media_stream(s, request);
    if (!why.empty())
        return fail(why);
    s.rate = s.codec->sample_rate;
    s.channels = s.codec->ch_layout.nb_channels;
    // The limits themselves pass, so 1000 Hz and 64 channels are accepted. The rate is later
    // handed to OpenAL as it is.
    if (s.rate < 1000 || s.rate > 384000 || s.channels < 1 || s.channels > 64)
        return fail("unusable sample rate or channel count");

    // Already done when rewind() comes here, so a track never takes a second source.
    if (s.source == 0) {
        alGetError();
        alGenSources(1, &s.source);
        if (alGetError() != AL_NO_ERROR) {
            s.source = 0;
            return fail("no sound source left");
        }
        // Position 0 relative to the listener keeps the sound at the listener wherever it moves.
        alSourcei(s.source, AL_SOURCE_RELATIVE, AL_TRUE);
        alSource3f(s.source, AL_POSITION, 0.0f, 0.0f, 0.0f);
        s.buffers.resize(buffer_count);
        alGenBuffers(buffer_count, s.buffers.data());
        s.free_buffers = s.buffers;
    }
    error_.clear();
    s.decoded_all = false;
    return true;
}

// Follows FFmpeg's receive and send pattern: ask for a frame first, and feed a packet only when
// the decoder wants more input. True means one block was handed to queue_samples(), false that
// decoding is over.
bool VideoSoundTrack::decode_more()
{
    State& s = *state_;
    if (!s.codec || s.decoded_all)
        return false;
    // Counts packets of all streams, so video packets lying between the sound packets use up the
    // allowance too.
    for (int packets = 0; packets <= max_packets_per_block;) {
        int result = avcodec_receive_frame(s.codec, s.frame);
        if (result == 0) {
            const int count = s.frame->nb_samples;
            const int channels = std::min(s.frame->ch_layout.nb_channels, 2);
            if (count <= 0 || channels <= 0 || s.frame->ch_layout.nb_channels != s.channels ||
                s.frame->sample_rate != s.rate) {
                // A change of layout in the middle is not followed.
                av_frame_unref(s.frame);
                continue;
            }
            std::vector<std::int16_t> samples(static_cast<std::size_t>(count) *
                                              static_cast<std::size_t>(channels));
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < channels; ++c) {
                    // Floating-point tracks may exceed the range; clamping keeps the result within
                    // 16 bits. 1.0 becomes 32767, -1.0 becomes -32767 and 0.5 becomes 16384.
                    const float v = std::clamp(sample_at(s.frame, c, i), -1.0f, 1.0f);
                    samples[static_cast<std::size_t>(i * channels + c)] =
                        static_cast<std::int16_t>(std::lround(v * 32767.0f));
                }
            av_frame_unref(s.frame);
            queue_samples(samples);
            return true;
        }
        if (result == AVERROR_EOF) {
            s.decoded_all = true;
            return false;
        }
        if (result != AVERROR(EAGAIN)) {
            error_ = "cannot decode the sound track: " + plat::video::error_text(result);
            s.decoded_all = true;
            return false;
        }
        // The decoder wants input but none is left, so waiting for more would never end.
        if (s.input_ended) {
            s.decoded_all = true;
            return false;
        }
        result = av_read_frame(s.format, s.packet);
        ++packets;
        if (result < 0) {
            // A read error is treated like the end of the file. The null packet makes the decoder
            // give out the frames it still holds, so the loop goes on receiving.
            s.input_ended = true;
            avcodec_send_packet(s.codec, nullptr);
            continue;
        }
        // The decoder has just asked for input, so it has room for this packet. One it refuses is
        // dropped and the loop reads on.
        if (s.packet->stream_index == s.stream_index)
            avcodec_send_packet(s.codec, s.packet);
        av_packet_unref(s.packet);
    }
    error_ = "no sound within " + std::to_string(max_packets_per_block) + " packets";
    s.decoded_all = true;
    return false;
}

void VideoSoundTrack::queue_samples(const std::vector<std::int16_t>& samples)
{
    State& s = *state_;
    // update() asks for a block only while a buffer is free; without one the block would be
    // dropped.
    if (s.free_buffers.empty())
        return;
    const ALuint buffer = s.free_buffers.back();
    s.free_buffers.pop_back();
    // Must match the interleaving in decode_more(), which also keeps at most two channels: a
    // 6-channel track is queued as stereo. The size passed on is in bytes, so 1024 stereo samples
    // make 4096.
    const ALenum format = std::min(s.channels, 2) == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
    alBufferData(buffer, format, samples.data(), static_cast<ALsizei>(samples.size() * sizeof(std::int16_t)),
                 s.rate);
    ALuint name = buffer;
    alSourceQueueBuffers(s.source, 1, &name);
    ++s.queued;
}

void VideoSoundTrack::update()
{
    State& s = *state_;
    if (!s.source)
        return;
    // Played buffers come back first, since the decoding below needs free ones.
    ALint processed = 0;
    alGetSourcei(s.source, AL_BUFFERS_PROCESSED, &processed);
    for (; processed > 0; --processed) {
        ALuint buffer = 0;
        alSourceUnqueueBuffers(s.source, 1, &buffer);
        s.free_buffers.push_back(buffer);
        --s.queued;
    }
    // Queued seconds: every queued buffer's length.
    auto queued_seconds = [&] {
        double seconds = 0.0;
        ALint queued = 0;
        alGetSourcei(s.source, AL_BUFFERS_QUEUED, &queued);
        (void)queued;
        // Each buffer not on the free list is in the queue. 4096 bytes of 16-bit stereo at 48000
        // Hz are 4096 / 4 / 48000, about 0.021 s. The buffer now playing counts with its full
        // length.
        for (ALuint buffer : s.buffers) {
            if (std::find(s.free_buffers.begin(), s.free_buffers.end(), buffer) != s.free_buffers.end())
                continue;
            ALint size = 0, bits = 16, channels = 1, frequency = 1;
            alGetBufferi(buffer, AL_SIZE, &size);
            alGetBufferi(buffer, AL_BITS, &bits);
            alGetBufferi(buffer, AL_CHANNELS, &channels);
            alGetBufferi(buffer, AL_FREQUENCY, &frequency);
            if (bits > 0 && channels > 0 && frequency > 0)
                seconds += static_cast<double>(size) / (bits / 8 * channels) / frequency;
        }
        return seconds;
    };
    // The free list is checked before decoding, so each decoded block finds a buffer.
    while (!s.free_buffers.empty() && queued_seconds() < look_ahead && decode_more()) {
    }
    // A paused track still fills its queue; only the start is held back.
    if (s.paused)
        return;
    ALint state = AL_INITIAL;
    alGetSourcei(s.source, AL_SOURCE_STATE, &state);
    // Covers the first start, resuming, and a source that stopped because its queue ran dry.
    // Playing a stopped source begins at the head of its queue, which is why played buffers were
    // taken off above.
    if (state != AL_PLAYING && s.queued > 0)
        alSourcePlay(s.source);
}

void VideoSoundTrack::set_gain(float gain)
{
    // NaN and infinities become 0 before the clamp; 1.5 becomes 1.
    if (state_->source)
        alSourcef(state_->source, AL_GAIN, std::clamp(std::isfinite(gain) ? gain : 0.0f, 0.0f, 1.0f));
}

void VideoSoundTrack::pause()
{
    // The flag keeps the next update() from starting the source again.
    state_->paused = true;
    if (state_->source)
        alSourcePause(state_->source);
}

void VideoSoundTrack::resume()
{
    state_->paused = false;
    // Restarts the source at once instead of at the next frame.
    update();
}

bool VideoSoundTrack::rewind()
{
    State& s = *state_;
    if (s.source) {
        // OpenAL takes the queue away only from a source that is not playing or paused, so the
        // stop comes first. After that every buffer is free again. The paused flag is kept, and
        // sound starts with the next update() or resume().
        alSourceStop(s.source);
        alSourcei(s.source, AL_BUFFER, 0);
        s.free_buffers = s.buffers;
        s.queued = 0;
    }
    return open(nullptr);
}

bool VideoSoundTrack::finished() const
{
    // `queued` falls only in update(), so the end is noticed only while that is being called. Also
    // true after a decoding error, once the sound queued before it has played.
    return state_->decoded_all && state_->queued == 0;
}

std::int32_t VideoSoundTrack::track_id() const
{
    return state_->track_id;
}

int VideoSoundTrack::sample_rate() const
{
    return state_->rate;
}

int VideoSoundTrack::channels() const
{
    return state_->channels;
}

} // namespace plat::sound
