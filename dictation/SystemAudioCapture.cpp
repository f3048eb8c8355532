#include "dictation/SystemAudioCapture.hpp"

#include <cstring>
#include <mutex>
#include <utility>

#include "runtime/Cancellation.hpp"

namespace lark {

std::optional<std::vector<float>> MonoReducer::monoSamples(const platform::SystemAudioBlock& block) {
    if (block.bytes.empty() || block.channels == 0 || block.sampleRate == 0 || !block.isFloat) {
        return std::nullopt;
    }
    const std::size_t channels = block.channels;
    const std::size_t frames = block.bytes.size() / (channels * sizeof(float));
    if (frames < 1) return std::nullopt;
    if (block.sampleRate != rate_) {
        // A new stream, or one that changed its rate: the selection starts over.
        rate_ = block.sampleRate;
        framesSeen_ = 0;
        produced_ = 0;
    }

    std::vector<float> out;
    out.reserve(frames * targetRate / rate_ + 1);
    auto sampleAt = [&](std::size_t index) {
        float value;
        std::memcpy(&value, block.bytes.data() + index * sizeof(float), sizeof(float));
        return value;
    };
    // Output sample k is input frame ⌊k × rate / 16000⌋ of the whole stream, computed exactly.
    for (;;) {
        const std::uint64_t index = produced_ * rate_ / targetRate;
        if (index >= framesSeen_ + frames) break;
        const auto frame = static_cast<std::size_t>(index - framesSeen_);
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += sampleAt(frame * channels + c);
        out.push_back(sum / static_cast<float>(channels));
        ++produced_;
    }
    framesSeen_ += frames;
    return out;
}

// What the capture's queue reaches: the reducer of this one stream and the handler it started
// with. Ending it under its mutex guarantees that no block is handed on afterwards.
struct SystemAudioCapture::Delivery {
    explicit Delivery(std::function<void(std::span<const float>)> s) : sink(std::move(s)) {}

    void deliver(const platform::SystemAudioBlock& block) {
        std::lock_guard guard(mutex);
        if (ended) return;
        auto samples = reducer.monoSamples(block);
        if (samples && sink) sink(*samples);
    }
    void end() {
        std::lock_guard guard(mutex);
        ended = true;
    }

    std::mutex mutex;
    bool ended = false;
    MonoReducer reducer;
    std::function<void(std::span<const float>)> sink;
};

SystemAudioCapture::SystemAudioCapture(platform::SystemAudioSource& source,
                                       runtime::Executor& pool)
    : source_(source), pool_(pool) {}

SystemAudioCapture::~SystemAudioCapture() {
    if (delivery_) delivery_->end();
    if (stream_) stream_->stop();
}

runtime::Task<void> SystemAudioCapture::start() {
    if (stream_) stop();
    const auto noted = generation_;
    auto delivery = std::make_shared<Delivery>(onSamples);
    // A named job: g++ 12 destroys a by-value capture of a temporary lambda in a co_await twice.
    auto open = [&source = source_, delivery] {
        return source.start(
            [delivery](const platform::SystemAudioBlock& block) { delivery->deliver(block); });
    };
    auto stream = co_await pool_.run(std::move(open));
    if (generation_ != noted) {
        // stop() came while the stream was starting: it must not outlive that stop.
        delivery->end();
        stream->stop();
        if (onStopped) onStopped();
        throw runtime::Cancelled{};
    }
    endDelivery();  // two starts overlapped: the later one keeps the capture
    delivery_ = std::move(delivery);
    stream_ = std::move(stream);
}

void SystemAudioCapture::stop() {
    ++generation_;
    endDelivery();
    if (onStopped) onStopped();
}

void SystemAudioCapture::endDelivery() {
    if (delivery_) delivery_->end();
    delivery_.reset();
    if (auto stream = std::exchange(stream_, nullptr)) stream->stop();
}

}  // namespace lark
