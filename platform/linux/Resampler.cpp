/*
 * Turns blocks of sound in one source format into 16 kHz mono float samples through one
 * libswresample context, set up in the constructor and kept for the object's life. convert appends
 * a block's output and leaves the filter's tail in the context; flush, called after the last
 * block, drains it. convert reads its data by the format given at construction, so callers ask
 * accepts first when the format may have changed.
 */
#include "platform/linux/Resampler.hpp"

#include <algorithm>
#include <stdexcept>

extern "C" {
#include <libswresample/swresample.h>
}

namespace lark::linux_ {

namespace {

// The caller owns the returned layout and must uninit it. An unspecified or invalid layout becomes
// the default one for its channel count, at least 1, so two unordered channels count as stereo.
AVChannelLayout usableLayout(const AVChannelLayout& layout) {
    AVChannelLayout copy{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0) {
        av_channel_layout_default(&copy, std::max(layout.nb_channels, 1));
    } else {
        av_channel_layout_copy(&copy, &layout);
    }
    return copy;
}

}  // namespace

void Resampler::Free::operator()(SwrContext* s) const { swr_free(&s); }

Resampler::Resampler(const AVChannelLayout& layout, AVSampleFormat format, int rate)
    : layout_(usableLayout(layout)), format_(format), rate_(rate) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    if (rate <= 0 ||
        swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, targetRate, &layout_, format, rate, 0,
                            nullptr) < 0 ||
        swr_init(swr) < 0) {
        // A rate of zero or less gets here with swr still null, which swr_free accepts.
        swr_free(&swr);
        // The destructor does not run when the constructor throws, so the layout copy is released
        // here.
        av_channel_layout_uninit(&layout_);
        throw std::runtime_error("the sound format cannot be converted");
    }
    swr_.reset(swr);
}

Resampler::Resampler(int channels, int rate)
    : Resampler(
          [channels] {
              AVChannelLayout layout{};
              av_channel_layout_default(&layout, channels);
              return layout;
          }(),
          AV_SAMPLE_FMT_FLT, rate) {}

Resampler::~Resampler() { av_channel_layout_uninit(&layout_); }

bool Resampler::accepts(const AVChannelLayout& layout, AVSampleFormat format, int rate) const {
    // Goes through the same replacement as the constructor, so an unordered layout matches a
    // converter built from one.
    auto wanted = usableLayout(layout);
    const bool same = format == format_ && rate == rate_ &&
                      av_channel_layout_compare(&wanted, &layout_) == 0;
    av_channel_layout_uninit(&wanted);
    return same;
}

bool Resampler::convert(const std::uint8_t* const* data, int frames, std::vector<float>& out) {
    // Room for the block at the new rate plus what the filter holds back.
    const auto estimate = static_cast<int>(double(targetRate) / rate_ * frames) + 32;
    // At 32 kHz, 640 frames give 320 + 32 = 352 samples of room; the library's own bound wins when
    // it is larger.
    const int capacity = std::max(estimate, swr_get_out_samples(swr_.get(), frames));
    const auto old = out.size();
    out.resize(old + static_cast<std::size_t>(capacity));
    auto* target = reinterpret_cast<std::uint8_t*>(out.data() + old);
    const int produced =
        swr_convert(swr_.get(), &target, capacity, const_cast<const std::uint8_t**>(data), frames);
    // Cuts the vector back to what was written; an error is negative and restores the old size.
    out.resize(old + static_cast<std::size_t>(std::max(produced, 0)));
    return produced >= 0;
}

void Resampler::flush(std::vector<float>& out) {
    for (;;) {
        // The extra 32 keeps the capacity above zero even when the library expects nothing more.
        const int capacity = std::max(swr_get_out_samples(swr_.get(), 0), 0) + 32;
        const auto old = out.size();
        out.resize(old + static_cast<std::size_t>(capacity));
        auto* target = reinterpret_cast<std::uint8_t*>(out.data() + old);
        // Null input tells the library to drain; the loop repeats until it yields nothing or
        // fails.
        const int produced = swr_convert(swr_.get(), &target, capacity, nullptr, 0);
        out.resize(old + static_cast<std::size_t>(std::max(produced, 0)));
        if (produced <= 0) return;
    }
}

}  // namespace lark::linux_
