// Compressed audio for the player's tests, made with the codec library's own encoders: a tone as
// a raw stream of the codec's frames, which the engine opens as it opens a track of that codec.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace quro::testing {

/// Writes `seconds` of a 440 Hz stereo tone at 48 kHz encoded by the encoder `encoderName`
/// ("ac3", "eac3", "dca", "truehd"); false when this build of the library cannot make it.
inline bool writeEncodedTone(const std::filesystem::path& path, const char* encoderName, double seconds) {
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
    if (!codec)
        return false;
    const auto freeContext = [](AVCodecContext* context) { avcodec_free_context(&context); };
    std::unique_ptr<AVCodecContext, decltype(freeContext)> context(avcodec_alloc_context3(codec), freeContext);
    // The encoder's first sample format: newer libraries (Debian 13's) ask for it by a call, older
    // ones (Debian 12's) have only the field that the newer ones deprecate.
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* formats = nullptr;
    int formatCount = 0;
    if (avcodec_get_supported_config(context.get(), codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats,
                                     &formatCount) < 0 ||
        !formats || formatCount < 1)
        return false;
    const AVSampleFormat format = static_cast<const AVSampleFormat*>(formats)[0];
#else
    if (!codec->sample_fmts)
        return false;
    const AVSampleFormat format = codec->sample_fmts[0];
#endif
    context->sample_rate = 48000;
    context->sample_fmt = format;
    av_channel_layout_default(&context->ch_layout, 2);
    // The core DTS encoder refuses the lower rates.
    context->bit_rate = std::string_view(encoderName) == "dca" ? 768000 : 192000;
    context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return false;

    const auto freeFrame = [](AVFrame* frame) { av_frame_free(&frame); };
    std::unique_ptr<AVFrame, decltype(freeFrame)> frame(av_frame_alloc(), freeFrame);
    frame->nb_samples = context->frame_size > 0 ? context->frame_size : 1024;
    frame->format = format;
    frame->sample_rate = context->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return false;
    const auto freePacket = [](AVPacket* packet) { av_packet_free(&packet); };
    std::unique_ptr<AVPacket, decltype(freePacket)> packet(av_packet_alloc(), freePacket);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!out)
        return false;
    const auto drain = [&] {
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            std::fwrite(packet->data, 1, static_cast<std::size_t>(packet->size), out.get());
            av_packet_unref(packet.get());
        }
    };

    const auto total = static_cast<std::int64_t>(seconds * context->sample_rate);
    for (std::int64_t start = 0; start < total; start += frame->nb_samples) {
        if (av_frame_make_writable(frame.get()) < 0)
            return false;
        for (int channel = 0; channel < 2; ++channel)
            for (int index = 0; index < frame->nb_samples; ++index) {
                const double value = 0.3 * std::sin(2 * M_PI * 440 * double(start + index) / context->sample_rate);
                switch (format) {
                case AV_SAMPLE_FMT_FLTP:
                    reinterpret_cast<float*>(frame->data[channel])[index] = static_cast<float>(value);
                    break;
                case AV_SAMPLE_FMT_S16:
                    reinterpret_cast<std::int16_t*>(frame->data[0])[index * 2 + channel] =
                        static_cast<std::int16_t>(value * 32767);
                    break;
                case AV_SAMPLE_FMT_S32:
                    reinterpret_cast<std::int32_t*>(frame->data[0])[index * 2 + channel] =
                        static_cast<std::int32_t>(value * 2147483647.0);
                    break;
                default:
                    return false;
                }
            }
        frame->pts = start;
        if (avcodec_send_frame(context.get(), frame.get()) < 0)
            return false;
        drain();
    }
    avcodec_send_frame(context.get(), nullptr);
    drain();
    return true;
}

} // namespace quro::testing
