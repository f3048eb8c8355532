#pragma once
// The captures a scripted sound source has started, for the fakes of the sound ports: blocks are
// handed to the running ones as a capture thread would (from the test's thread or a thread of its
// own), and a block being handed on finishes before its capture's stop() returns.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/AudioStream.hpp"

namespace lark::fake {

template <class Handler>
class ScriptedCaptures {
public:
    std::unique_ptr<platform::AudioStream> add(Handler handler) {
        auto capture = std::make_shared<Capture>(std::move(handler));
        std::lock_guard guard(mutex_);
        captures_.push_back(capture);
        return std::make_unique<Stream>(std::move(capture));
    }

    // Every running capture receives the block (two would mean two streams feed one recording).
    template <class Block>
    void feed(const Block& block) {
        for (const auto& capture : all()) {
            std::lock_guard guard(capture->deliver);
            if (capture->running) capture->handler(block);
        }
    }

    // Capture `index` (in start order) receives the block even when it has stopped.
    template <class Block>
    void feedLate(std::size_t index, const Block& block) {
        auto capture = all().at(index);
        capture->handler(block);
    }

    std::size_t started() const { return all().size(); }
    std::size_t running() const {
        std::size_t n = 0;
        for (const auto& capture : all()) {
            std::lock_guard guard(capture->deliver);
            if (capture->running) ++n;
        }
        return n;
    }

private:
    struct Capture {
        explicit Capture(Handler h) : handler(std::move(h)) {}
        std::mutex deliver;
        Handler handler;
        bool running = true;
    };
    class Stream final : public platform::AudioStream {
    public:
        explicit Stream(std::shared_ptr<Capture> c) : capture_(std::move(c)) {}
        ~Stream() override { stop(); }
        void stop() override {
            std::lock_guard guard(capture_->deliver);
            capture_->running = false;
        }

    private:
        std::shared_ptr<Capture> capture_;
    };

    std::vector<std::shared_ptr<Capture>> all() const {
        std::lock_guard guard(mutex_);
        return captures_;
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Capture>> captures_;
};

}  // namespace lark::fake
