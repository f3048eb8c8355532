#include "dictation/AudioRecorder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lark {

AudioRecorder::AudioRecorder(platform::AudioInput& input) : input_(input) {}

AudioRecorder::~AudioRecorder() { endCapture(); }

AudioRecorder::Session AudioRecorder::start() {
    std::uint64_t captureId = 0;
    Session session;
    {
        std::lock_guard guard(lock_);
        session.id = timeline_.beginSession();
        if (capture_ && timeline_.sessionCount() > 1) return session;
        captureId = ++captureId_;
        timeline_.open(AudioSource::microphone);
    }
    // No other session is open: this one starts the microphone. A capture left from before ends
    // first, so that two streams never feed the recording.
    if (capture_) {
        capture_->stop();
        capture_.reset();
    }
    try {
        capture_ = input_.start(
            [this, captureId](std::span<const float> block) { process(captureId, block); },
            [this, captureId](const std::string& reason) { failed(captureId, reason); });
    } catch (...) {
        std::lock_guard guard(lock_);
        ++captureId_;
        timeline_.close(AudioSource::microphone);
        timeline_.endSession(session.id);  // nothing was recorded
        throw;
    }
    return session;
}

std::vector<float> AudioRecorder::stop(Session session) {
    return stopWithLevels(session).samples;
}

SessionRecording AudioRecorder::stopWithLevels(Session session) {
    bool last = false;
    {
        std::lock_guard guard(lock_);
        if (!timeline_.hasSession(session.id)) return {};
        last = timeline_.sessionCount() == 1;
    }
    // Sessions open and close on the main thread only, so `last` still holds here. The capture
    // ends outside the lock: its thread may be waiting for the lock with a block.
    if (last) endCapture();
    std::lock_guard guard(lock_);
    return timeline_.endSession(session.id);
}

void AudioRecorder::endCapture() {
    if (capture_) {
        capture_->stop();
        capture_.reset();
    }
    std::lock_guard guard(lock_);
    ++captureId_;
    timeline_.close(AudioSource::microphone);
}

std::size_t AudioRecorder::count(Session session) const {
    std::lock_guard guard(lock_);
    return timeline_.count(session.id);
}

AudioSnapshot AudioRecorder::snapshot(Session session, std::size_t from) const {
    std::lock_guard guard(lock_);
    return timeline_.snapshot(session.id, from);
}

bool AudioRecorder::isRunning() const { return capture_ != nullptr; }

void AudioRecorder::setLevelHandler(std::function<void(float)> handler) {
    auto shared = handler ? std::make_shared<const LevelHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(lock_);
    levelHandler_ = std::move(shared);
}

void AudioRecorder::process(std::uint64_t capture, std::span<const float> block) {
    float level = 0;
    for (const float s : block) level = std::max(level, std::fabs(s));
    std::shared_ptr<const LevelHandler> handler;
    {
        std::lock_guard guard(lock_);
        if (capture != captureId_) return;  // a block of a capture that has ended
        timeline_.write(AudioSource::microphone, block);
        handler = levelHandler_;
    }
    if (handler) (*handler)(level);
}

void AudioRecorder::setFailureHandler(std::function<void(const std::string&)> handler) {
    auto shared = handler ? std::make_shared<const FailureHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(lock_);
    failureHandler_ = std::move(shared);
}

void AudioRecorder::failed(std::uint64_t capture, const std::string& reason) {
    std::shared_ptr<const FailureHandler> handler;
    {
        std::lock_guard guard(lock_);
        if (capture != captureId_) return;  // a capture that has ended
        handler = failureHandler_;
    }
    if (handler) (*handler)(reason);
}

void AudioRecorder::appendSystemAudio(std::span<const float> samples) {
    std::lock_guard guard(lock_);
    timeline_.open(AudioSource::systemAudio);
    timeline_.write(AudioSource::systemAudio, samples);
}

void AudioRecorder::endSystemAudio() {
    std::lock_guard guard(lock_);
    timeline_.close(AudioSource::systemAudio);
}

}  // namespace lark
