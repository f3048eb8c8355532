#pragma once
// The microphone recorder that dictation, the spoken instruction and meetings share.
//
// Each user opens a session of its own: start() returns it, snapshot() and count() read the
// session's samples, stop() closes it and hands its samples back. The microphone runs while any
// session is open, so a dictation during a meeting neither empties the meeting's samples nor
// stops its capture. System audio, when a meeting captures it, is mixed onto the same timeline
// (appendSystemAudio), sample-aligned with the microphone; each session also keeps how loud each
// of the two sources was in it, frame by frame (SampleTimeline), for telling the user at this
// computer from the people on a call.
//
// start() and stop() belong to the main thread. The capture thread appends converted blocks and
// reports each block's peak level; the system-audio queue appends its blocks; every access to the
// samples takes the recorder's lock, and nothing else is done while it is held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "dictation/SampleTimeline.hpp"
#include "platform/AudioInput.hpp"

namespace lark {

class AudioRecorder {
public:
    struct Session {
        std::uint64_t id = 0;
        bool operator==(const Session&) const = default;
    };

    explicit AudioRecorder(platform::AudioInput& input);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Opens a session whose samples start now. The first open session starts the microphone;
    // when it cannot start, the error (platform::AudioCaptureError) is thrown and no session
    // opens.
    Session start();
    // Closes the session and returns its samples. Closing the last open session ends the
    // microphone capture first. Never fails; a closed or unknown session gives nothing.
    std::vector<float> stop(Session session);
    // Closes the session as stop() does, and returns its samples with the levels of the sources
    // in them.
    SessionRecording stopWithLevels(Session session);

    // The session's samples so far, and a copy of those from `from` on (copying only that part).
    std::size_t count(Session session) const;
    AudioSnapshot snapshot(Session session, std::size_t from = 0) const;

    bool isRunning() const;

    // Receives the peak absolute sample of every microphone block (0 for an empty block), on the
    // capture thread.
    void setLevelHandler(std::function<void(float)> handler);
    // Receives, on the capture thread, why the microphone stopped by itself while sessions were
    // open (the sound server went away, the microphone was removed). The sessions keep what was
    // recorded; nothing more arrives until the next first session starts the microphone again.
    void setFailureHandler(std::function<void(const std::string&)> handler);

    // System audio, 16 kHz mono, from SystemAudioCapture's queue: mixed in from where the
    // recording stands when its first block arrives. Dropped while no session is open.
    void appendSystemAudio(std::span<const float> samples);
    // The system-audio capture has stopped: its later blocks are dropped and the recording no
    // longer waits for it.
    void endSystemAudio();

private:
    using LevelHandler = std::function<void(float)>;
    using FailureHandler = std::function<void(const std::string&)>;
    void process(std::uint64_t capture, std::span<const float> block);
    void failed(std::uint64_t capture, const std::string& reason);
    void endCapture();

    platform::AudioInput& input_;
    std::unique_ptr<platform::AudioStream> capture_;  // main thread only

    mutable std::mutex lock_;
    SampleTimeline timeline_;
    std::uint64_t captureId_ = 0;  // blocks of any other capture are late and dropped
    std::shared_ptr<const LevelHandler> levelHandler_;
    std::shared_ptr<const FailureHandler> failureHandler_;
};

}  // namespace lark
