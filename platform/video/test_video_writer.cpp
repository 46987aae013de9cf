/*
 * Encodes a generated clip with FFmpeg, taking each picture from the caller's pixel function and
 * adding one sine tone per sound track. Setup has a fixed order: container, encoders with their
 * streams, output file, header, then frames and scaler. Each turn of the main loop fills a BGR0
 * frame, converts it to the encoder's format, encodes it, and then encodes the sound for the same
 * span of time. At the end the encoders are flushed and the trailer is written. One Writer owns
 * the FFmpeg objects, so an exception at any step releases what exists so far.
 */
#include "platform/video/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace plat::video {

namespace {

struct Writer
{
    AVFormatContext* output = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* source = nullptr;  // bgr0 as given
    AVFrame* encoded = nullptr; // in the encoder's format
    // Shared by the picture and sound encoders; encode_with leaves it empty after each write.
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    bool file_open = false;
    // The sound tracks: their encoders and streams, and the tone of each.
    std::vector<AVCodecContext*> sound_codecs;
    // Entry t here, in sound_codecs and in tones belongs to the same track, so the three must grow
    // together.
    std::vector<AVStream*> sound_streams;
    std::vector<double> tones;
    AVFrame* sound = nullptr;

    // Also runs after a partial setup, since FFmpeg's free functions accept null pointers. The
    // file is closed while `output` still exists, because the I/O handle is stored in it. No
    // trailer is written here, so a clip abandoned by an exception stays incomplete.
    ~Writer()
    {
        av_frame_free(&sound);
        for (AVCodecContext*& sound_codec : sound_codecs)
            avcodec_free_context(&sound_codec);
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&encoded);
        av_frame_free(&source);
        avcodec_free_context(&codec);
        if (output) {
            if (file_open)
                avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }

    void check(int result, const char* what)
    {
        if (result < 0)
            throw std::runtime_error(std::string("write_test_video: ") + what + ": " + error_text(result));
    }

    void encode(AVFrame* frame) { encode_with(codec, stream, frame); }

    // Sends one frame, or null to flush, then drains the packets that are ready. EAGAIN means the
    // encoder wants another frame first, EOF that a flush has delivered everything. One frame may
    // yield no packet or several.
    void encode_with(AVCodecContext* encoder, AVStream* target, AVFrame* frame)
    {
        check(avcodec_send_frame(encoder, frame), "encoding");
        for (;;) {
            const int result = avcodec_receive_packet(encoder, packet);
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return;
            check(result, "encoding");
            // The encoder counts in its own time base, but the muxer may have changed the stream's
            // when the header was written. At 25 fps with a stream base of 1/1000, pts 3 becomes
            // 120.
            av_packet_rescale_ts(packet, encoder->time_base, target->time_base);
            packet->stream_index = target->index;
            // The muxer puts the packets of the different streams in time order. It takes over the
            // packet's data and leaves `packet` blank for the next receive.
            check(av_interleaved_write_frame(output, packet), "writing a packet");
        }
    }

    // The samples of every sound track from sample `first` up to `end`.
    void encode_sound(std::int64_t first, std::int64_t end)
    {
        // Above 44100 fps some pictures span no sample: at 50000 fps, frame 0 runs from sample 0
        // to 0.
        if (end <= first)
            return;
        for (std::size_t t = 0; t < sound_codecs.size(); ++t) {
            // Unref drops the last samples and resets the fields, so format, count and layout are
            // set again before the buffer is sized from them. The new buffer also leaves alone
            // samples an encoder may still reference.
            av_frame_unref(sound);
            sound->format = AV_SAMPLE_FMT_S16;
            sound->sample_rate = sample_rate;
            sound->nb_samples = static_cast<int>(end - first);
            check(av_channel_layout_copy(&sound->ch_layout, &sound_codecs[t]->ch_layout), "sound layout");
            check(av_frame_get_buffer(sound, 0), "sound buffer");
            auto* samples = reinterpret_cast<std::int16_t*>(sound->data[0]);
            // The phase comes from the absolute sample number, so the tone continues without a
            // jump from one call to the next. The peak of 16000 fits in 16 bits.
            for (std::int64_t i = first; i < end; ++i)
                samples[i - first] = static_cast<std::int16_t>(
                    std::lround(16000.0 * std::sin(2.0 * 3.14159265358979323846 * tones[t] *
                                                   static_cast<double>(i) / sample_rate)));
            sound->pts = first;
            encode_with(sound_codecs[t], sound_streams[t], sound);
        }
    }

    static constexpr int sample_rate = 44100;
};

// The encoder's format list ends with AV_PIX_FMT_NONE; an encoder that gives no list counts as not
// supporting the format.
bool supports(const AVCodec* codec, AVPixelFormat format)
{
    if (!codec->pix_fmts)
        return false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == format)
            return true;
    return false;
}

} // namespace

void write_test_video(const std::string& path, std::uint32_t width, std::uint32_t height,
                      std::uint32_t frames, int fps,
                      const std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t)>& pixel,
                      bool lossless, const std::vector<double>& sound_tracks)
{
    // The size limit keeps the casts to int and the x * 4 offsets in range, and a zero fps would
    // divide by zero in samples_at.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || fps <= 0)
        throw std::runtime_error("write_test_video: bad size or rate");
    Writer w;
    w.check(avformat_alloc_output_context2(&w.output, nullptr, nullptr, path.c_str()),
            "choosing the container");
    const AVCodec* codec = avcodec_find_encoder(lossless ? AV_CODEC_ID_FFV1 : AV_CODEC_ID_MPEG4);
    if (!codec)
        throw std::runtime_error("write_test_video: no encoder");
    w.stream = avformat_new_stream(w.output, nullptr);
    w.codec = avcodec_alloc_context3(codec);
    if (!w.stream || !w.codec)
        throw std::runtime_error("write_test_video: out of memory");
    w.codec->width = static_cast<int>(width);
    w.codec->height = static_cast<int>(height);
    w.codec->time_base = AVRational{1, fps};
    w.codec->framerate = AVRational{fps, 1};
    w.codec->thread_count = 1;
    if (lossless) {
        // Both choices keep colour for every pixel, unlike the YUV420P of the lossy branch, which
        // shares it among 2x2 pixels.
        w.codec->pix_fmt = supports(codec, AV_PIX_FMT_0RGB32) ? AV_PIX_FMT_0RGB32 : AV_PIX_FMT_YUV444P;
    } else {
        w.codec->pix_fmt = AV_PIX_FMT_YUV420P;
        w.codec->gop_size = 10;
        w.codec->flags |= AV_CODEC_FLAG_QSCALE;
        // With the QSCALE flag the encoder holds a constant quality instead of aiming at a bit
        // rate; the value is quantizer 2 in lambda units.
        w.codec->global_quality = FF_QP2LAMBDA * 2;
    }
    // Some containers keep codec setup data in the file header. The flag must be set before
    // avcodec_open2, and the parameters copied after it, for that data to reach the stream.
    if (w.output->oformat->flags & AVFMT_GLOBALHEADER)
        w.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    w.check(avcodec_open2(w.codec, codec, nullptr), "starting the encoder");
    w.check(avcodec_parameters_from_context(w.stream->codecpar, w.codec), "codec parameters");
    w.stream->time_base = w.codec->time_base;
    w.stream->avg_frame_rate = AVRational{fps, 1};
    for (double tone : sound_tracks) {
        const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        if (!pcm)
            throw std::runtime_error("write_test_video: no sound encoder");
        AVStream* sound_stream = avformat_new_stream(w.output, nullptr);
        AVCodecContext* sound_codec = avcodec_alloc_context3(pcm);
        // Stored before the null checks, so that the destructor frees the context even when the
        // stream could not be made.
        if (sound_codec)
            w.sound_codecs.push_back(sound_codec);
        if (!sound_stream || !sound_codec)
            throw std::runtime_error("write_test_video: out of memory");
        w.sound_streams.push_back(sound_stream);
        w.tones.push_back(tone);
        sound_codec->sample_fmt = AV_SAMPLE_FMT_S16;
        sound_codec->sample_rate = Writer::sample_rate;
        sound_codec->time_base = AVRational{1, Writer::sample_rate};
        av_channel_layout_default(&sound_codec->ch_layout, 1);
        if (w.output->oformat->flags & AVFMT_GLOBALHEADER)
            sound_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        w.check(avcodec_open2(sound_codec, pcm, nullptr), "starting the sound encoder");
        w.check(avcodec_parameters_from_context(sound_stream->codecpar, sound_codec), "sound codec parameters");
        sound_stream->time_base = sound_codec->time_base;
    }
    if (!(w.output->oformat->flags & AVFMT_NOFILE)) {
        w.check(avio_open(&w.output->pb, path.c_str(), AVIO_FLAG_WRITE), "opening the file");
        w.file_open = true;
    }
    // Every stream must have been added by now, as the header describes them all.
    w.check(avformat_write_header(w.output, nullptr), "writing the header");

    w.source = av_frame_alloc();
    w.encoded = av_frame_alloc();
    w.packet = av_packet_alloc();
    w.sound = av_frame_alloc();
    if (!w.source || !w.encoded || !w.packet || !w.sound)
        throw std::runtime_error("write_test_video: out of memory");
    w.source->format = AV_PIX_FMT_BGR0;
    w.source->width = static_cast<int>(width);
    w.source->height = static_cast<int>(height);
    w.check(av_frame_get_buffer(w.source, 0), "frame buffer");
    w.encoded->format = w.codec->pix_fmt;
    w.encoded->width = static_cast<int>(width);
    w.encoded->height = static_cast<int>(height);
    w.check(av_frame_get_buffer(w.encoded, 0), "frame buffer");
    w.scaler = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGR0,
                              static_cast<int>(width), static_cast<int>(height), w.codec->pix_fmt,
                              SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!w.scaler)
        throw std::runtime_error("write_test_video: no pixel converter");

    for (std::uint32_t f = 0; f < frames; ++f) {
        // The encoder may still hold a reference to a buffer sent earlier; this gives the frame
        // its own copy in that case, so that drawing cannot alter a picture already handed over.
        w.check(av_frame_make_writable(w.source), "frame buffer");
        w.check(av_frame_make_writable(w.encoded), "frame buffer");
        for (std::uint32_t y = 0; y < height; ++y) {
            // Rows may be padded for alignment, so the step is linesize and not width * 4.
            std::uint8_t* row = w.source->data[0] + static_cast<std::ptrdiff_t>(y) * w.source->linesize[0];
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t rgb = pixel(f, x, y);
                // The pixel value is 0xRRGGBB: 0x112233 is stored as the bytes 33, 22, 11, 00.
                row[x * 4 + 0] = static_cast<std::uint8_t>(rgb);
                row[x * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
                row[x * 4 + 2] = static_cast<std::uint8_t>(rgb >> 16);
                row[x * 4 + 3] = 0;
            }
        }
        sws_scale(w.scaler, w.source->data, w.source->linesize, 0, static_cast<int>(height), w.encoded->data,
                  w.encoded->linesize);
        w.encoded->pts = f;
        w.encode(w.encoded);
        // Each boundary is computed from the frame number, so rounding never adds up. At 24 fps,
        // frame 0 gets samples 0 to 1837 and frame 1 gets 1837 to 3675, the end excluded.
        const auto samples_at = [&](std::uint32_t frame) {
            return static_cast<std::int64_t>(frame) * Writer::sample_rate / fps;
        };
        w.encode_sound(samples_at(f), samples_at(f + 1));
    }
    // Encoders may hold packets back, so each is flushed before the trailer closes the file.
    w.encode(nullptr);
    for (std::size_t t = 0; t < w.sound_codecs.size(); ++t)
        w.encode_with(w.sound_codecs[t], w.sound_streams[t], nullptr);
    w.check(av_write_trailer(w.output), "writing the trailer");
}

} // namespace plat::video
