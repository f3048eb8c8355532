#include "platform/linux/FfmpegMediaDecoder.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/Resampler.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace lark::linux_ {

namespace {

using Kind = platform::MediaError::Kind;

// The demuxers of the supported formats: mp3, the MPEG-4/QuickTime family (m4a, mp4, mov, m4v),
// wav, ADTS aac, caf, flac and aiff. Nothing that reads playlists, lists or other files.
constexpr const char* supportedDemuxers = "mp3,mov,wav,aac,caf,flac,aiff";

// The most a file may claim to last before its length is no longer trusted for reserving room.
constexpr double longestReserve = 24.0 * 3600;

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct OutputCloser {
    void operator()(AVFormatContext* f) const {
        if (f->pb) avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Input = std::unique_ptr<AVFormatContext, FormatCloser>;

int interrupted(void* token) {
    return static_cast<const runtime::CancelToken*>(token)->isCancelled() ? 1 : 0;
}

// Turns a failure into the error the caller sees; a cancelled wait becomes Cancelled.
[[noreturn]] void fail(const runtime::CancelToken& cancel, int code, Kind otherwise) {
    if (code == AVERROR_EXIT || cancel.isCancelled()) throw runtime::Cancelled{};
    throw platform::MediaError(otherwise);
}

Kind openFailure(int code) {
    switch (code) {
        case AVERROR(ENOENT):
        case AVERROR(EACCES):
        case AVERROR(EISDIR):
        case AVERROR(EPERM):
        case AVERROR(EIO): return Kind::unreadable;
        default: return Kind::unsupportedFormat;
    }
}

std::string fileUrl(const std::filesystem::path& path) { return "file:" + path.string(); }

AVDictionary* onlyLocalFiles() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    return options;
}

Input openInput(const std::filesystem::path& file, const runtime::CancelToken& cancel) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw std::bad_alloc();
    raw->interrupt_callback = {&interrupted, const_cast<runtime::CancelToken*>(&cancel)};
    AVDictionary* options = onlyLocalFiles();
    av_dict_set(&options, "format_whitelist", supportedDemuxers, 0);
    const int opened = avformat_open_input(&raw, fileUrl(file).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) fail(cancel, opened, openFailure(opened));  // frees the context itself
    Input input(raw);
    if (const int found = avformat_find_stream_info(raw, nullptr); found < 0) {
        fail(cancel, found, Kind::corrupt);
    }
    return input;
}

int audioStream(AVFormatContext* input, const AVCodec** decoder) {
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, decoder, 0);
    if (index == AVERROR_STREAM_NOT_FOUND) throw platform::MediaError(Kind::noAudioTrack);
    if (index < 0) throw platform::MediaError(Kind::unsupportedFormat);
    return index;
}

void silenceLibraryNoise() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// Decodes the packets handed to it and converts every frame onto the end of `out`.
class TrackDecoder {
public:
    TrackDecoder(const AVStream& stream, const AVCodec& codec, std::vector<float>& out)
        : out_(out), frame_(av_frame_alloc()) {
        AVCodecContext* context = avcodec_alloc_context3(&codec);
        if (!context || !frame_) throw std::bad_alloc();
        codec_.reset(context);
        if (avcodec_parameters_to_context(context, stream.codecpar) < 0 ||
            avcodec_open2(context, &codec, nullptr) < 0) {
            throw platform::MediaError(Kind::corrupt);
        }
    }

    // A damaged packet is passed over; what decodes around it is kept.
    void send(const AVPacket* packet) {
        if (avcodec_send_packet(codec_.get(), packet) < 0) {
            ++damaged_;
            return;
        }
        while (avcodec_receive_frame(codec_.get(), frame_.get()) == 0) {
            convert(*frame_);
            av_frame_unref(frame_.get());
        }
    }

    void finish() {
        send(nullptr);
        if (resampler_) resampler_->flush(out_);
        // Nothing but damage: the file's sound cannot be decoded at all.
        if (frames_ == 0 && damaged_ > 0) throw platform::MediaError(Kind::corrupt);
    }

private:
    void convert(const AVFrame& frame) {
        const auto format = static_cast<AVSampleFormat>(frame.format);
        if (!resampler_ || !resampler_->accepts(frame.ch_layout, format, frame.sample_rate)) {
            // The first frame, or one in another format: a converter for it.
            if (resampler_) resampler_->flush(out_);
            try {
                resampler_.emplace(frame.ch_layout, format, frame.sample_rate);
            } catch (const std::runtime_error&) {
                throw platform::MediaError(Kind::corrupt);
            }
        }
        if (!resampler_->convert(frame.extended_data, frame.nb_samples, out_)) {
            throw platform::MediaError(Kind::corrupt);
        }
        ++frames_;
    }

    std::vector<float>& out_;
    std::unique_ptr<AVCodecContext, CodecCloser> codec_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::optional<Resampler> resampler_;
    std::size_t frames_ = 0;
    std::size_t damaged_ = 0;
};

void reserveFor(const AVFormatContext& input, const AVStream& stream, std::vector<float>& out) {
    double seconds = 0;
    if (stream.duration > 0) {
        seconds = double(stream.duration) * av_q2d(stream.time_base);
    } else if (input.duration > 0) {
        seconds = double(input.duration) / AV_TIME_BASE;
    }
    if (seconds > 0 && seconds < longestReserve) {
        out.reserve(out.size() + static_cast<std::size_t>(seconds * Resampler::targetRate) + 4096);
    }
}

}  // namespace

FfmpegMediaDecoder::FfmpegMediaDecoder() { silenceLibraryNoise(); }

void FfmpegMediaDecoder::decode(const std::filesystem::path& file, std::vector<float>& samples,
                                const runtime::CancelToken& cancel) {
    auto input = openInput(file, cancel);
    const AVCodec* codec = nullptr;
    const int index = audioStream(input.get(), &codec);
    const AVStream& stream = *input->streams[index];
    reserveFor(*input, stream, samples);

    TrackDecoder decoder(stream, *codec, samples);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    int read;
    while ((read = av_read_frame(input.get(), packet.get())) >= 0) {
        if (packet->stream_index == index) decoder.send(packet.get());
        av_packet_unref(packet.get());
        cancel.throwIfCancelled();
    }
    if (read != AVERROR_EOF) fail(cancel, read, Kind::unreadable);
    decoder.finish();
}

void FfmpegMediaDecoder::exportAudioTrack(const std::filesystem::path& video,
                                          const std::filesystem::path& destination,
                                          const runtime::CancelToken& cancel) {
    auto input = openInput(video, cancel);
    const int index = audioStream(input.get(), nullptr);
    const AVStream& track = *input->streams[index];

    // An M4A file holds what MPEG-4 carries (AAC, ALAC, MP3, ...); any other sound (PCM from a
    // camera, say) goes into the QuickTime form of the same container, which decode() reads alike.
    const AVOutputFormat* container = av_guess_format("mp4", nullptr, nullptr);
    if (!container || avformat_query_codec(container, track.codecpar->codec_id,
                                           FF_COMPLIANCE_NORMAL) != 1) {
        container = av_guess_format("mov", nullptr, nullptr);
    }
    AVFormatContext* rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, container, nullptr, nullptr) < 0) {
        throw platform::MediaError(Kind::writeFailed);
    }
    std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);
    AVStream* copy = avformat_new_stream(rawOutput, nullptr);
    if (!copy || avcodec_parameters_copy(copy->codecpar, track.codecpar) < 0) {
        throw platform::MediaError(Kind::writeFailed);
    }
    copy->codecpar->codec_tag = 0;
    copy->time_base = track.time_base;

    const AVIOInterruptCB interrupt{&interrupted, const_cast<runtime::CancelToken*>(&cancel)};
    AVDictionary* options = onlyLocalFiles();
    const int opened = avio_open2(&rawOutput->pb, fileUrl(destination).c_str(), AVIO_FLAG_WRITE,
                                  &interrupt, &options);
    av_dict_free(&options);
    if (opened < 0) fail(cancel, opened, Kind::writeFailed);
    if (const int header = avformat_write_header(rawOutput, nullptr); header < 0) {
        fail(cancel, header, Kind::unsupportedFormat);
    }

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    int read;
    while ((read = av_read_frame(input.get(), packet.get())) >= 0) {
        if (packet->stream_index == index) {
            av_packet_rescale_ts(packet.get(), track.time_base, copy->time_base);
            packet->stream_index = copy->index;
            packet->pos = -1;
            if (const int written = av_interleaved_write_frame(rawOutput, packet.get());
                written < 0) {
                fail(cancel, written, Kind::writeFailed);
            }
        }
        av_packet_unref(packet.get());
        cancel.throwIfCancelled();
    }
    if (read != AVERROR_EOF) fail(cancel, read, Kind::unreadable);
    if (av_write_trailer(rawOutput) < 0) throw platform::MediaError(Kind::writeFailed);
    if (avio_closep(&rawOutput->pb) < 0) throw platform::MediaError(Kind::writeFailed);
}

}  // namespace lark::linux_
