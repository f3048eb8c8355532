#pragma once
// Conversion of any sound to the system's samples (16 kHz, mono, 32-bit float) with
// libswresample. One converter per stream: it keeps its filter state from block to block.

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;

namespace lark::linux_ {

class Resampler {
public:
    static constexpr int targetRate = 16000;

    // Throws std::runtime_error when the converter cannot be built for this format.
    Resampler(const AVChannelLayout& layout, AVSampleFormat format, int rate);
    // Interleaved 32-bit float with `channels` channels in their default order.
    Resampler(int channels, int rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool accepts(const AVChannelLayout& layout, AVSampleFormat format, int rate) const;

    // Converts `frames` frames (one plane per channel for planar formats) and appends the output.
    // Returns false when the converter fails.
    bool convert(const std::uint8_t* const* data, int frames, std::vector<float>& out);
    // Appends what the converter still holds.
    void flush(std::vector<float>& out);

private:
    struct Free {
        void operator()(SwrContext* s) const;
    };
    std::unique_ptr<SwrContext, Free> swr_;
    AVChannelLayout layout_{};
    AVSampleFormat format_;
    int rate_;
};

}  // namespace lark::linux_
