// The meeting flow of the application model: start, the chunk loop, one chunk, and the stop with
// speakers, notes and the history entry.

#include <exception>
#include <string>
#include <utility>

#include "app/AppModel.hpp"
#include "app/ErrorDescription.hpp"
#include "base/Localization.hpp"
#include "base/SpeechChoice.hpp"
#include "dictation/AsyncDeadline.hpp"

namespace lark {

using runtime::Task;
using runtime::TaskHandle;

namespace {

constexpr auto chunkInterval = runtime::seconds(8);
constexpr auto chunkDeadline = runtime::seconds(90);
constexpr auto notesDeadline = runtime::seconds(90);
// A chunk needs more than a second of new audio.
constexpr std::int64_t minimumChunkSamples = 16001;
constexpr double samplesPerSecond = 16000;

constexpr TextPair preparingText{"Preparing speakers", "Sprecher werden vorbereitet"};
constexpr TextPair listeningText{"Listening", "Hört zu"};
constexpr TextPair wrappingUpText{"Wrapping up", "Wird zusammengefasst"};
constexpr TextPair doneText{"Done", "Fertig"};
constexpr TextPair nothingHeardText{"Nothing heard", "Nichts verstanden"};

}  // namespace

bool AppModel::meetingGone(std::uint64_t meeting, const Liveness& life) const {
    return life.expired() || meetingCounter_ != meeting;
}

std::string AppModel::meetingTranscript(const std::vector<TranscriptChunk>& chunks) {
    std::string transcript;
    for (const auto& chunk : chunks) {
        if (!transcript.empty()) transcript += '\n';
        if (chunk.speaker) {
            transcript += *chunk.speaker;
            transcript += ": ";
        }
        transcript += chunk.text;
    }
    return transcript;
}

Task<> AppModel::startMeeting() {
    // One meeting at a time: a second start while one starts, records or wraps up does nothing.
    if (meetingStage_ != MeetingStage::idle) co_return;
    if (!ensureModelReady(ModelID::whisper)) co_return;
    meetingStage_ = MeetingStage::starting;
    const auto meeting = ++meetingCounter_;
    const Liveness life = this->life();
    meetingLease_ = engineLeases.acquire(Engines::speechOnly());

    meetingNotes = std::nullopt;
    meetingChunks = std::vector<TranscriptChunk>{};
    transcribedUntil = 0;
    meetingStatus = localizedText(preparingText);

    std::optional<std::string> failure;
    try {
        co_await diarizer.prepare();
    } catch (const runtime::Cancelled&) {
        failure = std::string();  // silent
    } catch (const std::exception& e) {
        failure = errorDescription(e);
    }
    if (meetingGone(meeting, life)) co_return;
    if (!failure) {
        try {
            meetingSession_ = recorder.start();
        } catch (const std::exception& e) {
            failure = errorDescription(e);
        }
    }
    if (failure) {
        meetingStatus = std::move(*failure);
        meetingStage_ = MeetingStage::idle;
        co_await engineLeases.release(meetingLease_, Engines::speechOnly(), /*unload=*/false);
        co_return;
    }

    if (settings.systemAudioInMeetings.get()) {
        // The answer to the request is not used: a refused capture simply fails to start.
        if (!platform_.permissions.screenCaptureAccess()) {
            platform_.permissions.requestScreenCaptureAccess();
        }
        try {
            co_await systemAudio.start();
        } catch (const std::exception&) {
            // The meeting goes on with the microphone alone, without a message.
        }
        if (meetingGone(meeting, life)) co_return;
    }

    meetingStartedAt = runtime_.clock.wallNow();
    meetingActive = true;
    meetingStatus = localizedText(listeningText);
    meetingStage_ = MeetingStage::recording;
    meetingTimer = start(runMeetingLoop(meeting, life));
}

Task<> AppModel::runMeetingLoop(std::uint64_t meeting, Liveness life) {
    for (;;) {
        co_await runtime_.clock.nap(chunkInterval);  // a cancelled wait is no error
        if (meetingGone(meeting, life) || !meetingActive.get()) co_return;
        if (co_await runtime::isCancelled()) co_return;
        auto snapshot =
            recorder.snapshot(meetingSession_, static_cast<std::size_t>(transcribedUntil.get()));
        co_await transcribeMeetingChunk(std::move(snapshot));
        if (meetingGone(meeting, life)) co_return;
    }
}

Task<> AppModel::transcribeMeetingChunk(AudioSnapshot snapshot) {
    const std::int64_t from = transcribedUntil.get();
    const auto end = static_cast<std::int64_t>(snapshot.end());
    // Up to a second of new audio waits for the next pass; a buffer that shrank gives nothing.
    if (end - from < minimumChunkSamples) co_return;
    const auto first = static_cast<std::int64_t>(snapshot.start);
    if (from < first) co_return;  // the snapshot does not reach back to the untranscribed audio
    std::vector<float> samples(snapshot.samples.begin() + (from - first), snapshot.samples.end());
    snapshot = {};
    // Handed out once: the next pass starts after this chunk, whatever becomes of it (only a
    // cancelled chunk gives its samples back).
    transcribedUntil = end;

    const auto meeting = meetingCounter_;
    const Liveness life = this->life();
    std::string text;
    bool cancelled = false;
    std::optional<std::string> failure;
    try {
        auto request = speech.whisper().transcribe(std::move(samples),
                                                   languageCode(settings.language.get()),
                                                   /*lockLanguage=*/false, /*noFallback=*/false);
        text = co_await AsyncDeadline::withDeadline(runtime_.clock, chunkDeadline,
                                                    std::move(request));
    } catch (const runtime::Cancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        failure = errorDescription(e);
    }
    if (meetingGone(meeting, life)) co_return;  // the meeting ended meanwhile: dropped

    if (cancelled) {
        // The stop, or an unload by another flow: the next pass or the stop transcribes these
        // samples again.
        if (transcribedUntil.get() == end) transcribedUntil = from;
        co_return;
    }
    if (failure) {
        meetingStatus = std::move(*failure);  // this chunk's audio is skipped
        co_return;
    }
    if (text.empty()) co_return;
    TranscriptChunk chunk{Uuid::random(), static_cast<double>(from) / samplesPerSecond,
                          static_cast<double>(end) / samplesPerSecond, std::move(text),
                          std::nullopt};
    meetingChunks.mutate([&chunk](std::vector<TranscriptChunk>& chunks) {
        chunks.push_back(std::move(chunk));
    });
}

Task<> AppModel::transcribeMeetingRest(const std::vector<float>& samples) {
    // Once more when the engine was unloaded under the first try (its samples came back).
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::int64_t from = transcribedUntil.get();
        if (static_cast<std::int64_t>(samples.size()) - from < minimumChunkSamples) co_return;
        AudioSnapshot rest{static_cast<std::size_t>(from),
                           std::vector<float>(samples.begin() + from, samples.end())};
        co_await transcribeMeetingChunk(std::move(rest));
        if (transcribedUntil.get() != from || co_await runtime::isCancelled()) co_return;
    }
}

Task<> AppModel::stopMeeting() {
    if (meetingStage_ != MeetingStage::recording) co_return;
    meetingStage_ = MeetingStage::stopping;
    const auto meeting = meetingCounter_;
    const Liveness life = this->life();

    const TaskHandle loop = meetingTimer.get();
    loop.cancel();
    meetingTimer = TaskHandle{};
    systemAudio.stop();
    auto [samples, levels] = recorder.stopWithLevels(meetingSession_);
    meetingActive = false;
    meetingStatus = localizedText(wrappingUpText);

    // A chunk in flight ends first; when cancelled it gives its samples back to the last chunk.
    co_await loop.completion();
    if (meetingGone(meeting, life)) co_return;
    co_await transcribeMeetingRest(samples);
    if (meetingGone(meeting, life)) co_return;

    // Speakers. When they cannot be assigned the transcript is kept without them.
    std::optional<std::string> failure;
    bool labelled = false;
    try {
        auto chunks = meetingChunks.get();
        auto assigned = co_await diarizer.assignSpeakers(std::move(chunks), std::move(samples),
                                                         std::move(levels));
        if (!meetingGone(meeting, life)) {
            meetingChunks = std::move(assigned);
            labelled = true;
        }
    } catch (const runtime::Cancelled&) {
    } catch (const std::exception& e) {
        failure = errorDescription(e);
    }
    if (meetingGone(meeting, life)) co_return;

    // The Whisper model goes, once no dictation, spoken instruction or file job still uses it.
    co_await engineLeases.release(meetingLease_, Engines::speechOnly());
    if (meetingGone(meeting, life)) co_return;

    const auto transcript = meetingTranscript(meetingChunks.get());
    std::optional<MeetingNotes> notes;
    if (labelled && settings.polishEnabled.get() && downloads.isUsable(ModelID::qwen) &&
        !transcript.empty()) {
        auto notesLease = engineLeases.acquire(Engines::polisherOnly());
        std::optional<std::string> reply;
        try {
            auto request = qwen.run(transcript, PolisherTask::summary());
            reply = co_await AsyncDeadline::withDeadline(runtime_.clock, notesDeadline,
                                                         std::move(request));
        } catch (const runtime::Cancelled&) {
        } catch (const std::exception& e) {
            failure = errorDescription(e);  // the polisher stays loaded
        }
        if (meetingGone(meeting, life)) co_return;
        co_await engineLeases.release(notesLease, Engines::polisherOnly(), reply.has_value());
        if (meetingGone(meeting, life)) co_return;
        if (reply) {
            notes = parseMeetingNotes(*reply);
            meetingNotes = notes;
        }
    }

    if (transcript.empty()) {
        // Nothing was heard: no blank entry in the history.
        meetingStatus = failure ? std::move(*failure) : localizedText(nothingHeardText);
    } else {
        // The meeting is kept also when the speakers or the notes failed: the transcript is not
        // lost to an optional step.
        history.add("meeting", transcript, notes ? notes->summary : transcript);
        meetingStatus = failure ? std::move(*failure) : localizedText(doneText);
    }
    ++meetingCounter_;
    meetingStage_ = MeetingStage::idle;
}

}  // namespace lark
