#include "platform/linux/FfmpegMediaDecoder.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/Resampler.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
}

namespace lark::linux_ {

namespace {

using Kind = platform::MediaError::Kind;

// The demuxers of the supported formats: mp3, the MPEG-4/QuickTime family (m4a, mp4, mov, m4v),
// wav, ADTS aac, caf, flac and aiff. Nothing that reads playlists, lists or other files.
constexpr const char* supportedDemuxers = "mp3,mov,wav,aac,caf,flac,aiff";

// What a recording can be: rates and channel counts outside these are a header's nonsense (a
// 1 Hz "recording" of a few bytes would decode into gigabytes), and no sound is longer than a day.
constexpr int lowestRate = 4000;
constexpr int highestRate = 384000;
constexpr int mostChannels = 32;
constexpr std::size_t longestSamples = std::size_t(24) * 3600 * Resampler::targetRate;
// The fewest bytes a second of sound takes in any supported format (below the lowest bit rates
// of speech codecs): a header that claims more seconds than the file can hold is not believed.
constexpr double fewestBytesPerSecond = 500;

bool usableFormat(int rate, int channels) {
    return rate >= lowestRate && rate <= highestRate && channels >= 1 && channels <= mostChannels;
}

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

// Whether the start of the file is, by its content alone, one of the supported formats.
bool looksSupported(const std::filesystem::path& file) {
    constexpr std::size_t headBytes = 4096;
    std::vector<unsigned char> head(headBytes + AVPROBE_PADDING_SIZE, 0);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), headBytes);
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = head.data();
    probe.buf_size = static_cast<int>(in.gcount());
    int score = AVPROBE_SCORE_RETRY;  // a confident guess only
    const AVInputFormat* format = av_probe_input_format2(&probe, 1, &score);
    return format && av_match_list(format->name, supportedDemuxers, ',') > 0;
}

Kind openFailure(int code, const std::filesystem::path& file) {
    switch (code) {
        case AVERROR(ENOENT):
        case AVERROR(EACCES):
        case AVERROR(EISDIR):
        case AVERROR(EPERM):
        case AVERROR(EIO): return Kind::unreadable;
        default:
            // A supported format that its demuxer cannot lay out (an MP4 cut off before its index,
            // say) is damaged, not foreign.
            return looksSupported(file) ? Kind::damaged : Kind::unsupportedFormat;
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
    if (opened < 0) fail(cancel, opened, openFailure(opened, file));  // frees the context itself
    Input input(raw);
    if (const int found = avformat_find_stream_info(raw, nullptr); found < 0) {
        fail(cancel, found, Kind::damaged);
    }
    return input;
}

int audioStream(AVFormatContext* input, const AVCodec** decoder) {
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, decoder, 0);
    if (index == AVERROR_STREAM_NOT_FOUND) {
        // A sound track that no decoder takes, for a format no recording has (no channels, say).
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                throw platform::MediaError(Kind::unusable);
            }
        }
        throw platform::MediaError(Kind::noAudioTrack);
    }
    if (index < 0) throw platform::MediaError(Kind::unsupportedFormat);
    const AVCodecParameters& sound = *input->streams[index]->codecpar;
    if (!usableFormat(sound.sample_rate, sound.ch_layout.nb_channels)) {
        throw platform::MediaError(Kind::unusable);
    }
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
        : out_(out), start_(out.size()), frame_(av_frame_alloc()) {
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
        // A stream may change its format midway; each frame is held to the same bounds.
        if (!usableFormat(frame.sample_rate, frame.ch_layout.nb_channels)) {
            throw platform::MediaError(Kind::unusable);
        }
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
        if (out_.size() - start_ > longestSamples) throw platform::MediaError(Kind::unusable);
        ++frames_;
    }

    std::vector<float>& out_;
    std::size_t start_;  // where this track's samples begin in out_
    std::unique_ptr<AVCodecContext, CodecCloser> codec_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::optional<Resampler> resampler_;
    std::size_t frames_ = 0;
    std::size_t damaged_ = 0;
};

// Room for the sound the file says it holds, but never more than its size can hold: the
// samples themselves grow with what really decodes.
void reserveFor(const std::filesystem::path& file, const AVFormatContext& input,
                const AVStream& stream, std::vector<float>& out) {
    double seconds = 0;
    if (stream.duration > 0) {
        seconds = double(stream.duration) * av_q2d(stream.time_base);
    } else if (input.duration > 0) {
        seconds = double(input.duration) / AV_TIME_BASE;
    }
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    if (ec) return;
    seconds = std::min(seconds, double(bytes) / fewestBytesPerSecond);
    const double samples = seconds * Resampler::targetRate;
    if (samples > 0 && samples <= double(longestSamples)) {
        out.reserve(out.size() + static_cast<std::size_t>(samples) + 4096);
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
    reserveFor(file, *input, stream, samples);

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
