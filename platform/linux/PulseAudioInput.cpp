/*
 * Records the microphone without making the caller wait for the connection: start() looks at the
 * last known server answer and hands back a stream whose detached thread opens the capture. Blocks
 * then go from the capture thread through a resampler to the caller's handler. The stream, the
 * connecting thread and the capture's callbacks share one State, whose stopped flag closes the way
 * for blocks and failures alike. An error found after start() has returned reaches the failure
 * handler instead of being thrown.
 */
#include "platform/linux/PulseAudioInput.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/linux/PulseCapture.hpp"
#include "platform/linux/Resampler.hpp"

namespace lark::linux_ {

namespace {

// A capture that connects on a thread of its own. stop() never waits for the connection: once it
// returns no handler runs again, and a capture that connects after it is ended by its thread.
class StartingCapture final : public platform::AudioStream {
public:
    StartingCapture(PulseCapture::Options options, platform::AudioInput::BlockHandler onBlock,
                    platform::AudioInput::FailureHandler onFailure)
        : state_(std::make_shared<State>()) {
        state_->onBlock = std::move(onBlock);
        state_->onFailure = std::move(onFailure);
        // The callbacks hold the State, and the State later holds the capture that owns them.
        // stop() breaks this circle by taking the capture out.
        options.onFailure = [state = state_](const std::string& reason) { state->fail(reason); };
        std::thread([state = state_, options = std::move(options)] { connect(state, options); })
            .detach();
    }
    ~StartingCapture() override { stop(); }

    void stop() override {
        {
            // Taking this lock waits for a handler under way, so the flag is set between
            // deliveries. A handler must therefore not call stop() itself: it would wait for its
            // own lock.
            std::lock_guard deliver(state_->deliver);
            state_->stopped = true;
        }
        // Declared outside the locked scope so that the capture is destroyed with neither mutex
        // held. Ending it waits for the capture thread, which may itself be waiting for `deliver`
        // in block() or fail().
        std::unique_ptr<PulseCapture> capture;
        {
            std::lock_guard lock(state_->mutex);
            capture = std::move(state_->capture);
        }
    }

private:
    struct State {
        std::mutex deliver;  // held while a handler runs
        std::atomic<bool> stopped{false};
        platform::AudioInput::BlockHandler onBlock;
        platform::AudioInput::FailureHandler onFailure;
        std::mutex mutex;
        std::unique_ptr<PulseCapture> capture;

        void block(std::span<const float> samples) {
            std::lock_guard lock(deliver);
            if (!stopped) onBlock(samples);
        }
        void fail(const std::string& reason) {
            std::lock_guard lock(deliver);
            if (stopped) return;
            stopped = true;  // nothing more after a failure
            if (onFailure) onFailure(reason);
        }
    };

    static void connect(const std::shared_ptr<State>& state, const PulseCapture::Options& options) {
        std::unique_ptr<PulseCapture> capture;
        try {
            capture = PulseCapture::open(options, [&state](PulseFormat format) {
                return converter(state, format);
            });
        } catch (const platform::AudioCaptureError& e) {
            state->fail(e.what());
            return;
        } catch (const std::exception& e) {
            state->fail(std::string("The microphone could not be started (") + e.what() + ").");
            return;
        }
        // Under this mutex either the capture is stored before stop() looks for it, or the flag is
        // already seen here; no capture is left running between the two. The lock is released
        // before an unstored capture is destroyed, since it was declared later.
        std::lock_guard lock(state->mutex);
        if (!state->stopped) state->capture = std::move(capture);
        // else: stopped while connecting; the capture ends here, on this thread
    }

    static PulseCapture::FrameHandler converter(const std::shared_ptr<State>& state, PulseFormat format) {
        std::shared_ptr<Resampler> resampler;
        try {
            // Shared because std::function needs a copyable target, and a copy must go on with the
            // same resampler.
            resampler = std::make_shared<Resampler>(static_cast<int>(format.channels),
                                                    static_cast<int>(format.rate));
        } catch (const std::runtime_error&) {
            throw platform::AudioCaptureError("The microphone's sound cannot be converted.");
        }
        return [resampler, state, converted = std::vector<float>()](
                   const float* frames, std::size_t count) mutable {
            converted.clear();
            // Interleaved sound is a single plane, so the converter gets the address of one
            // pointer. A block it cannot convert is dropped, and the recording goes on.
            const auto* data = reinterpret_cast<const std::uint8_t*>(frames);
            if (!resampler->convert(&data, static_cast<int>(count), converted)) return;
            state->block(converted);
        };
    }

    std::shared_ptr<State> state_;
};

}  // namespace

PulseAudioInput::PulseAudioInput()
    : server_(std::make_shared<BackgroundCheck>([] { return PulseCapture::serverAnswers(); })) {}

bool PulseAudioInput::available() { return server_->answer(); }

std::unique_ptr<platform::AudioStream> PulseAudioInput::start(BlockHandler onBlock,
                                                              FailureHandler onFailure) {
    if (!server_->answer()) {
        server_->recheck();
        throw platform::AudioCaptureError("No sound server answers.");
    }
    PulseCapture::Options options;
    options.threadName = "microphone";
    options.streamName = "Microphone";
    options.device = PulseDevice::defaultSource;
    options.blockSeconds = 0.15;
    // A capture that fails may mean the server went: the next answer is checked afresh.
    auto failed = [server = std::weak_ptr(server_), onFailure = std::move(onFailure)](
                      const std::string& reason) {
        // Held weakly: a capture may outlive the input object and must not keep its check alive.
        if (auto check = server.lock()) check->recheck();
        if (onFailure) onFailure(reason);
    };
    return std::make_unique<StartingCapture>(std::move(options), std::move(onBlock), std::move(failed));
}

}  // namespace lark::linux_
