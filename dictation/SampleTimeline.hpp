#pragma once
// One recording as a single 16 kHz mono timeline that two sources write into and several
// sessions read.
//
// The microphone and the system audio are mixed onto the timeline sample by sample: each source
// has its own write position, a block is added to what the other source already wrote there, and
// so a second of recording is a second of samples whichever sources are on. The samples before
// the final end are written by every running source and never change again; readers see only
// those. A source that falls more than `maxLag` samples behind the other (a stream that stalls or
// ended without saying so) is moved up, so the timeline never waits for it.
//
// A session is one user's view of the recording (a dictation, a spoken instruction, a meeting):
// it starts at the final end when it begins, and its positions count from there. Ending one
// session leaves the others untouched.
//
// Beside the mixed samples, each session keeps how loud each source was in it: the energy of the
// source's own samples per frame of `samplesPerFrame` (a few kilobytes a minute), which the mix
// can no longer tell apart. A block counts for the sessions open when it is written: what one
// source wrote ahead of the other before a session began (half a second at most) is in that
// session's samples but not in its levels.
//
// Not thread-safe: AudioRecorder guards it with its lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "platform/SourceLevels.hpp"

namespace lark {

enum class AudioSource { microphone, systemAudio };

// Samples of a session from a position on: `samples[0]` is the session's sample `start`.
struct AudioSnapshot {
    std::size_t start = 0;
    std::vector<float> samples;
    std::size_t end() const { return start + samples.size(); }
};

// What a session recorded: its samples, and the levels of the sources in them.
struct SessionRecording {
    std::vector<float> samples;
    platform::SourceLevels levels;
};

class SampleTimeline {
public:
    // Half a second.
    static constexpr std::size_t maxLag = 8000;
    // The frames of the sources' levels: 50 ms.
    static constexpr std::size_t samplesPerFrame = 800;

    // A source writes only while it is open. Opening places it at the final end (where the
    // recording stands), or after what it wrote before when that reaches further, and the
    // recording then waits for its blocks; closing drops its later blocks and keeps what it
    // wrote.
    void open(AudioSource source);
    void close(AudioSource source);
    bool isOpen(AudioSource source) const;

    // Mixes a block in at the source's position, adds its energy to the source's levels of every
    // session, and moves the position on. Dropped when the source is closed or no session is
    // open.
    void write(AudioSource source, std::span<const float> block);

    std::uint64_t beginSession();
    // The session's samples from its start to the final end — to the very end when it is the last
    // session, whose end also empties the timeline — with the sources' levels over exactly those
    // samples. An unknown session gives nothing.
    SessionRecording endSession(std::uint64_t session);
    bool hasSession(std::uint64_t session) const { return sessions_.contains(session); }
    std::size_t sessionCount() const { return sessions_.size(); }

    // The session's final samples: how many there are, and a copy of those from `from` on.
    std::size_t count(std::uint64_t session) const;
    AudioSnapshot snapshot(std::uint64_t session, std::size_t from) const;

private:
    struct Lane {
        bool open = false;
        std::uint64_t position = 0;  // where its next block goes
    };
    struct Session {
        std::uint64_t start = 0;  // timeline position of its first sample
        // Per source: the sum of the squares of its samples in each frame of the session, and
        // whether it wrote to the session at all.
        std::array<std::vector<float>, 2> energy;
        std::array<bool, 2> wrote{};
    };
    Lane& lane(AudioSource s) { return lanes_[static_cast<std::size_t>(s)]; }
    const Lane& lane(AudioSource s) const { return lanes_[static_cast<std::size_t>(s)]; }
    std::uint64_t end() const { return base_ + samples_.size(); }
    std::uint64_t finalEnd() const;
    void trimTo(std::uint64_t position);
    static void addEnergy(Session& session, std::size_t source, std::uint64_t from,
                          std::span<const float> block);
    static platform::SourceLevels levelsOf(const Session& session, std::size_t samples);

    std::vector<float> samples_;
    std::uint64_t base_ = 0;  // timeline position of samples_[0]
    std::array<Lane, 2> lanes_{};
    std::map<std::uint64_t, Session> sessions_;
    std::uint64_t nextSession_ = 1;
};

}  // namespace lark
