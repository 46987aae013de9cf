/*
 * Decodes one video stream into packed 32-bit pictures, holding one frame ahead of the one the
 * caller sees. Opening starts the demuxer and decoder through open_media_stream and already
 * decodes the first frame into the state's frame; each decode_next converts that pending frame
 * into pixels_, advances the index and fetches the following one. That order matters, since a
 * fetch overwrites the frame the conversion reads. The path and the bytes are kept after opening
 * so that rewind can run the same opening again. Failures put a message in error_, while a plain
 * end of the video just clears pending_ready_.
 */
#include "platform/video/decoder.h"
#include "platform/video/media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace plat::video {

namespace {

bool dimensions_allowed(int width, int height)
{
    return width > 0 && height > 0 && static_cast<std::uint32_t>(width) <= Decoder::max_dimension &&
           static_cast<std::uint32_t>(height) <= Decoder::max_dimension;
}

} // namespace

// The opened stream and what turns its frames into pictures.
struct Decoder::State : MediaStream
{
    SwsContext* scaler = nullptr;

    ~State() { release(); }

    // Runs on every opening and again on destruction, where the base destructor repeats its own
    // part, so each pointer has to be null once freed.
    void release()
    {
        if (scaler)
            sws_freeContext(scaler);
        scaler = nullptr;
        MediaStream::release();
    }
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}

Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::open_file(const std::string& host_path, std::string* error)
{
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<Decoder> decoder(new Decoder());
    decoder->host_path_ = host_path;
    if (host_path.empty()) {
        if (error)
            *error = "no file name";
        return nullptr;
    }
    if (!decoder->open_input(error))
        return nullptr;
    return decoder;
}

std::unique_ptr<Decoder> Decoder::open_memory(std::vector<std::uint8_t> bytes, std::string* error)
{
    return open_shared(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), error);
}

std::unique_ptr<Decoder> Decoder::open_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                              std::string* error)
{
    std::unique_ptr<Decoder> decoder(new Decoder());
    decoder->memory_ = std::move(bytes);
    if (!decoder->memory_ || decoder->memory_->empty()) {
        if (error)
            *error = "no bytes";
        return nullptr;
    }
    if (!decoder->open_input(error))
        return nullptr;
    return decoder;
}

bool Decoder::open_input(std::string* error)
{
    State& s = *state_;
    s.release();
    // Keeps the reason in error_ for later calls and copies it to the caller, who gets no Decoder
    // to ask when a first opening fails.
    auto fail = [&](const std::string& why) {
        error_ = why;
        if (error)
            *error = why;
        s.release();
        return false;
    };

    MediaStreamRequest request;
    request.host_path = host_path_;
    request.bytes = memory_;
    request.media_type = AVMEDIA_TYPE_VIDEO;
    request.no_stream_text = "no decodable video stream";
    request.check_stream = [](const AVStream& stream) {
        return dimensions_allowed(stream.codecpar->width, stream.codecpar->height) ? std::string()
                                                                                   : "unusable picture size";
    };
    const std::string why = open_media_stream(s, request);
    if (!why.empty())
        return fail(why);
    AVStream* stream = s.stream();

    // The output size is fixed here from the stream's parameters; a later frame of another size is
    // scaled to it.
    width_ = static_cast<std::uint32_t>(stream->codecpar->width);
    height_ = static_cast<std::uint32_t>(stream->codecpar->height);
    const AVRational rate = av_guess_frame_rate(s.format, stream, nullptr);
    frame_rate_ = 30.0;
    // A rate outside 0.01 to 1000 counts as unknown: 30000/1001 is kept as about 29.97, while
    // 90000/1 falls back to 30.
    if (rate.num > 0 && rate.den > 0) {
        const double fps = av_q2d(rate);
        if (fps >= 0.01 && fps <= 1000.0)
            frame_rate_ = fps;
    }
    stated_frame_count_ = stream->nb_frames > 0 ? stream->nb_frames : 0;
    sound_tracks_.clear();
    for (const SoundTrackEntry& track : list_sound_tracks(*s.format))
        sound_tracks_.push_back(track.id);
    // The frame fetched below is pending, not current, so the index stays at -1 until decode_next
    // converts it.
    current_index_ = -1;
    error_.clear();
    // The first frame is decoded at once: a file without one is no video.
    pending_ready_ = fetch_pending();
    // error_ was cleared just before the fetch, so an empty one here means the file ended without
    // giving a frame.
    if (!pending_ready_)
        return fail(error_.empty() ? std::string("no video frame") : error_);
    return true;
}

// Asks the decoder for a frame first and feeds it a packet only when it answers EAGAIN, because
// one packet may yield several frames or none. False with error_ untouched is the normal end of
// the video.
bool Decoder::fetch_pending()
{
    State& s = *state_;
    if (!s.codec)
        return false;
    std::uint32_t packets = 0;
    for (;;) {
        int result = avcodec_receive_frame(s.codec, s.frame);
        if (result == 0) {
            // The size is checked per frame as well, since a stream can change it after the
            // parameters were checked at opening.
            if (!dimensions_allowed(s.frame->width, s.frame->height)) {
                error_ = "unusable frame size";
                return false;
            }
            return true;
        }
        if (result == AVERROR_EOF)
            return false;
        if (result != AVERROR(EAGAIN)) {
            error_ = "cannot decode a frame: " + error_text(result);
            return false;
        }
        if (s.input_ended)
            return false;
        // Every read counts, including packets that gave no frame: 4096 reads are allowed and the
        // next one gives up. The count starts anew with each call.
        if (++packets > max_packets_per_frame) {
            error_ = "no frame within " + std::to_string(max_packets_per_frame) + " packets";
            return false;
        }
        result = av_read_frame(s.format, s.packet);
        if (result < 0) {
            // The end of the file, or a read failure that ends the video
            // here: the decoder gives what it still holds.
            s.input_ended = true;
            // A null packet puts the decoder into draining: the following receive calls return the
            // frames it held back for reordering, then AVERROR_EOF.
            avcodec_send_packet(s.codec, nullptr);
            continue;
        }
        if (s.packet->stream_index == s.stream_index) {
            // A damaged packet is skipped; the bound above ends a file that
            // has nothing else.
            (void)avcodec_send_packet(s.codec, s.packet);
        }
        // av_read_frame hands over a reference that must be dropped before the packet is reused,
        // whether or not it was sent.
        av_packet_unref(s.packet);
    }
}

bool Decoder::convert_pending()
{
    State& s = *state_;
    AVFrame* frame = s.frame;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // Returns the same scaler while sizes and format stay equal, otherwise frees it and makes a
    // new one, so the result must replace the stored pointer.
    s.scaler = sws_getCachedContext(s.scaler, frame->width, frame->height, format, static_cast<int>(width_),
                                    static_cast<int>(height_), AV_PIX_FMT_BGR0,
                                    SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!s.scaler) {
        error_ = "cannot convert the frame's pixels";
        return false;
    }
    const std::size_t row = static_cast<std::size_t>(width_) * 4;
    std::vector<std::uint8_t> pixels(row * height_);
    std::uint8_t* destination[4] = {pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(row), 0, 0, 0};
    const int rows =
        sws_scale(s.scaler, frame->data, frame->linesize, 0, frame->height, destination, strides);
    if (rows <= 0) {
        error_ = "cannot convert the frame's pixels";
        return false;
    }
    // BGR0 leaves the fourth byte without meaning; setting it to 0xFF makes each pixel opaque.
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        pixels[i] = 0xFF;
    // The new picture is swapped in only after the conversion succeeded, so a failure leaves the
    // current frame intact.
    pixels_.swap(pixels);
    return true;
}

bool Decoder::decode_next()
{
    if (!pending_ready_)
        return false;
    if (!convert_pending()) {
        // A frame that cannot be converted ends the video: later calls return false until a
        // successful rewind.
        pending_ready_ = false;
        return false;
    }
    ++current_index_;
    // A failed fetch does not fail this call, as its own frame is already in pixels_. It shows up
    // as current_is_last() and as false from the next call.
    pending_ready_ = fetch_pending();
    return true;
}

bool Decoder::rewind()
{
    // Opening the input again gives the first frame whatever the container
    // and codec allow in the way of seeking.
    const std::int64_t index = current_index_;
    std::string why;
    if (!open_input(&why)) {
        // open_input may already have reset the index to -1, but pixels_ still holds the old
        // frame, so its index is put back.
        current_index_ = index;
        pending_ready_ = false;
        return false;
    }
    return true;
}

} // namespace plat::video
