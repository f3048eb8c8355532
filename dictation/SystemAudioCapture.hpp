#pragma once
// The computer's sound output for meetings: the system-audio source's blocks, reduced to 16 kHz
// mono and handed to `onSamples` on the capture's own queue, one block at a time.
//
// start() opens the source on the worker pool and stores the stream when it has started; stop()
// runs on the main thread, and no block is handed on once it has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/SystemAudioSource.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Task.hpp"

namespace lark {

// Reduces the blocks of one stream to 16 kHz mono: the channels of each frame averaged, then
// every (rate / 16000)-th frame kept, without filtering. The phase of that selection carries over
// from block to block, so blocks of any length give one evenly spaced sequence.
class MonoReducer {
public:
    static constexpr unsigned targetRate = 16000;

    // The block's samples, or nothing for a block that is not 32-bit float, has no channels, no
    // rate or no whole frame.
    std::optional<std::vector<float>> monoSamples(const platform::SystemAudioBlock& block);

private:
    unsigned rate_ = 0;
    std::uint64_t framesSeen_ = 0;  // input frames before the current block
    std::uint64_t produced_ = 0;    // output samples so far
};

class SystemAudioCapture {
public:
    SystemAudioCapture(platform::SystemAudioSource& source, runtime::Executor& pool);
    ~SystemAudioCapture();
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    // Every reduced block, on the capture's queue. Set before start(); a running capture keeps
    // the handler it started with.
    std::function<void(std::span<const float>)> onSamples;
    // Called on the main thread by stop() (and when a start is overtaken by a stop), after the
    // last block was handed on.
    std::function<void()> onStopped;

    // Starts the capture (a capture already running ends first) and returns once it has
    // started. Throws the source's error; throws Cancelled when stop() was called meanwhile.
    runtime::Task<void> start();
    // Ends the capture without waiting for the device; later blocks are dropped.
    void stop();
    bool isCapturing() const { return stream_ != nullptr; }

private:
    struct Delivery;
    void endDelivery();

    platform::SystemAudioSource& source_;
    runtime::Executor& pool_;
    std::unique_ptr<platform::AudioStream> stream_;
    std::shared_ptr<Delivery> delivery_;
    std::uint64_t generation_ = 0;  // raised by every stop
};

}  // namespace lark
