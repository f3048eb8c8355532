// The dictation flow: the key's gestures, the start, the speech model's load, the live loop that
// types the growing transcript into the focused field, the finish with its final pass, clean-up
// and polishing, and the delivery. Every step that resumes after a wait checks dictationEpoch:
// a start, finish or cancel raises it, so late results of an earlier dictation change nothing.

#include <exception>
#include <utility>

#include "app/AppModel.hpp"
#include "base/Localization.hpp"
#include "base/SpeechChoice.hpp"
#include "dictation/AsyncDeadline.hpp"
#include "dictation/DictationCleanup.hpp"

namespace lark {

using runtime::Task;
using runtime::TaskHandle;
using Case = CapturePhase::Case;

namespace {

std::string trimmed(std::string_view text) { return joinText(text, {}); }

constexpr TextPair tooLongText{"Speech recognition is taking too long.",
                               "Spracherkennung dauert zu lange."};
constexpr TextPair notLoadedText{"Speech recognition could not be loaded.",
                                 "Spracherkennung konnte nicht geladen werden."};
constexpr TextPair nothingHeardText{"Nothing heard", "Nichts verstanden"};
constexpr TextPair fallbackText{"Polishing was not possible. The original text was inserted.",
                                "Glätten nicht möglich, Rohtext eingefügt."};
constexpr TextPair transcribingText{"Transcribing…", "Wird erkannt…"};
constexpr TextPair polishingText{"Polishing…", "Poliert…"};
constexpr TextPair microphoneFailedText{
    "The microphone stopped working. What was recorded until then is kept.",
    "Das Mikrofon hat aufgehört zu arbeiten. Das bis dahin Aufgenommene bleibt erhalten."};

std::string describe(const std::exception& e) { return e.what(); }

}  // namespace

// --- gestures ------------------------------------------------------------------------------------

void AppModel::dictationKeyPressed() {
    // A press starts a hold or ends a hands-free dictation. In `recording` it does nothing,
    // because the release decides how that goes on, and in `working` the running finish is left
    // alone.
    switch (phase.get().kind()) {
    case Case::idle:
        startDictation(false);
        break;
    case Case::handsFree:
        if (ownsDictation()) requestFinish();
        break;
    case Case::recording:
    case Case::working:
        break;
    }
}

// The length of the hold picks the mode: shorter than `tapLimitSeconds` keeps recording hands-free
// until the next press, while a hold of exactly that length or longer finishes.
void AppModel::dictationKeyReleased(double heldSeconds) {
    // The release after a press that ended a hands-free dictation also lands here. The phase is
    // then `handsFree` or `working`, not `recording`, so it is ignored.
    if (!phase.get().is(Case::recording) || !ownsDictation()) return;
    if (heldSeconds < tapLimitSeconds) {
        phase = CapturePhase::handsFree();
    } else {
        requestFinish();
    }
}

void AppModel::escapePressed() {
    // Escape throws the text away only while recording. In `working` it merely cuts the processing
    // short: the cancelled finish falls through to recoverDictation(), which still delivers what
    // was recognised.
    switch (phase.get().kind()) {
    case Case::idle:
        dismissPendingCopy();
        break;
    case Case::recording:
    case Case::handsFree:
        if (ownsDictation()) cancelDictation();
        break;
    case Case::working:
        cancelProcessing();
        break;
    }
}

void AppModel::requestFinish() {
    if (!ownsDictation()) return;
    finishTask = start(finishDictation());
}

// A dictation and a meeting can both be hit by the same failure, so they are tested separately and
// both are brought to their normal end, which keeps the audio recorded so far.
void AppModel::microphoneFailed() {
    const auto kind = phase.get().kind();
    const bool dictating = (kind == Case::recording || kind == Case::handsFree) && ownsDictation();
    const bool meeting = meetingStage_ == MeetingStage::recording;
    if (!dictating && !meeting) return;
    statusMessage = localizedText(microphoneFailedText);
    if (dictating) {
        showHint(localizedText(microphoneFailedText), longHint);
        requestFinish();
    }
    if (meeting) start(stopMeeting());
}

// --- start ---------------------------------------------------------------------------------------

void AppModel::startDictation(bool handsFree) {
    // Only from idle: a press during another flow's wait must not orphan its live text.
    if (!isIdle()) return;
    // Both checks come before any state changes, so a start refused for the permission or the
    // model leaves the epoch, the earlier feedback and the insertion session as they were.
    if (platform_.permissions.microphoneAuthorization() !=
        platform::MicrophoneAuthorization::authorized) {
        needsSetup = true;
        setupStep = 1;
        openSetup();
        return;
    }
    if (!ensureModelReady(ModelID::whisper)) return;

    // Raised before the old task is cancelled: should that task still resume, its epoch no longer
    // matches and it leaves the new session alone.
    raiseByOne(dictationEpoch);
    const auto epoch = dictationEpoch.get();
    dictationTask.get().cancel();

    resetDictation();
    speechTimedOut = false;

    clearInserted();
    clearPendingCopy();
    hintTask.get().cancel();
    hintExpired_ = false;
    overlayHint = std::nullopt;

    inserter.beginLiveInsertion();
    try {
        // The recorder is the step that can throw here, so it runs before the engine lease is
        // taken and the phase leaves idle. A failure then has only the insertion session to undo.
        dictationRecording_ = recorder.start();
    } catch (const std::exception& e) {
        isPreparingSpeech = false;
        statusMessage = describe(e);
        inserter.endLiveInsertion();  // the insertion session does not outlive the failed start
        return;
    }
    // Held from here until the finish, a cancel or a failed load moves it out, so both engines
    // stay claimed for the whole dictation.
    dictationLease_ = engineLeases.acquire(Engines::both());
    phase = handsFree ? CapturePhase::handsFree() : CapturePhase::recording();
    isPreparingSpeech = true;
    surfaces_.overlay.show();
    hintHidCapsule_ = false;
    // Recording already runs while the model loads. Nothing said meanwhile is lost, because the
    // live loop starts reading at cursor 0.
    dictationTask = start(prepareSpeech(epoch));
    prewarmPolisher();
}

// Session and cursor must be reset together: the cursor marks the sample up to which the audio is
// already in `settled`. Phase, recording, lease and insertion session are left to the callers.
void AppModel::resetDictation() {
    dictationSession = DictationSession{};
    dictationCursor = 0;
    isSmoothing = false;
    isPreparingSpeech = false;
    livePreview = std::string();
}

void AppModel::prewarmPolisher() {
    prewarmTask.get().cancel();
    prewarmTask = TaskHandle{};
    // The same two conditions decide in finishSteps() whether text is polished, so the model is
    // not loaded ahead for a dictation that would skip it.
    if (settings.polishEnabled.get() && downloads.isUsable(ModelID::qwen)) prewarmTask = start(prewarm());
}

Task<> AppModel::prewarm() {
    try {
        co_await qwen.loadedContainer();
    } catch (...) {
        // the polishing loads again and falls back on its own
    }
}

// Gives an empty vector when nothing is being recorded, so recoverDictation() may call it even
// after finishSteps() has taken the audio. The member is cleared first, which also ends the live
// loop at its next check.
std::vector<float> AppModel::stopRecording() {
    if (!dictationRecording_) return {};
    const auto session = *dictationRecording_;
    dictationRecording_.reset();
    return recorder.stop(session);
}

// --- the speech model ----------------------------------------------------------------------------

Task<> AppModel::prepareSpeech(std::int64_t epoch) {
    std::optional<bool> failure;  // set on a failed load: whether it timed out
    co_await speech.whisper().clearLockedLanguage();
    // Leaves in one of three ways: the model is loaded, `failure` is set, or this dictation has
    // ended. A cancelled load under an unchanged epoch sets neither flag, so the loop goes round
    // and requests the pipeline again.
    for (bool loaded = false; !loaded;) {
        try {
            auto load = speech.whisper().pipeline();
            co_await AsyncDeadline::withDeadline(runtime_.clock, speechLoadDeadline,
                                                 std::move(load));
            loaded = true;
        } catch (const runtime::Cancelled&) {
            // This dictation's own end, or the user stopped the engines under the load: then
            // it loads again.
            if (!epochIs(epoch)) co_return;
        } catch (const AsyncDeadline::TimedOut&) {
            failure = true;
        } catch (const std::exception&) {
            failure = false;
        }
        // Comes before the look at `failure`: a load that fails after its dictation ended must not
        // discard the dictation that may have followed, nor show a hint for it.
        if (co_await runtime::isCancelled() || !epochIs(epoch)) co_return;
        if (failure) break;
    }
    if (failure) {
        // This raises the epoch and cancels `dictationTask`, the very task running here, so
        // nothing but the return may follow.
        speechLoadFailed(*failure);
        co_return;
    }
    isPreparingSpeech = false;
    co_await runLivePreview(epoch);
}

// Shared teardown for a cancel and a failed load; the recorded audio is dropped. The lease stays
// in its member and the overlay as it is, so each caller must release the one and decide about the
// other.
void AppModel::discardDictation() {
    raiseByOne(dictationEpoch);
    dictationTask.get().cancel();
    dictationTask = TaskHandle{};
    prewarmTask.get().cancel();
    prewarmTask = TaskHandle{};
    stopRecording();
    inserter.endLiveInsertion();
    resetDictation();
    phase = CapturePhase::idle();
    level = 0.0f;
    clearPendingCopy();
}

void AppModel::speechLoadFailed(bool timedOut) {
    // Goes first because it sets the phase to idle and clears the pending copy; the hint shown
    // afterwards can then expire and hide the capsule by itself.
    discardDictation();
    start(releaseEngines(std::move(dictationLease_)));
    showHint(localizedText(timedOut ? tooLongText : notLoadedText), longHint);
}

// --- the live loop -------------------------------------------------------------------------------

Task<> AppModel::runLivePreview(std::int64_t epoch) {
    for (;;) {
        // Tested at the top of each round and again after the pass, since the dictation can end
        // during any wait. The recorder is asked about the session only while
        // `dictationRecording_` is still set.
        if (!epochIs(epoch) || co_await runtime::isCancelled() || !dictationRecording_) co_return;
        const auto session = *dictationRecording_;
        const std::size_t cursor = static_cast<std::size_t>(dictationCursor.get());
        // Only the part after the cursor is copied: the loop's cost does not grow with the
        // length of the recording.
        AudioSnapshot audio = recorder.snapshot(session, cursor);
        // Counts from the start of the recording, not of the copied piece. With `start` 32000 and
        // 8000 samples copied, the end is 40000, so it compares directly with the cursor.
        const std::size_t count = audio.end();
        if (count < cursor + minimumPending) {
            co_await runtime_.clock.nap(livePollInterval);
            continue;
        }
        // Has to be worked out before the snapshot is moved into the pass. The subtraction turns
        // the cursor into an index within the copied samples.
        const bool hadSpeech = containsSpeech(
            std::span<const float>(audio.samples).subspan(cursor - audio.start));
        try {
            co_await transcribeLive(std::move(audio), epoch, false);
        } catch (const runtime::Cancelled&) {
            // Unless this dictation ended, the user stopped the engines under the pass: the next
            // pass loads the model again.
            continue;
        } catch (const std::exception&) {
            continue;
        }
        if (!epochIs(epoch) || co_await runtime::isCancelled() || !dictationRecording_) co_return;
        const std::size_t now = recorder.count(session);
        // When speech was heard and enough new audio arrived during the pass, the next one starts
        // at once so the text keeps up. After silence or little growth the loop naps first.
        if (hadSpeech && now >= count + quickRepassGrowth) continue;
        co_await runtime_.clock.nap(livePollInterval);
    }
}

// Transcribes from the cursor on. A live pass cuts where cutPoint() allows: text before the cut is
// settled and the cursor moves there, while the rest stays `open` and is recognised anew next
// time. With the cursor at 0, 48000 samples and a cut at 30000, the first 30000 are settled for
// good and the remaining 18000 become `open`, provided they reach `minimumPending`. The final pass
// makes no cuts.
Task<> AppModel::transcribeLive(AudioSnapshot audio, std::int64_t epoch, bool final) {
    if (!epochIs(epoch)) co_return;
    std::size_t from = static_cast<std::size_t>(dictationCursor.get());
    const std::size_t total = audio.end();
    // An index before `audio.start` would wrap around in the unsigned subtraction of `at`. When
    // too little audio follows the cursor, the `open` text of the last pass stays and is what the
    // finish uses.
    if (from < audio.start || total < from + minimumPending) co_return;
    // A view into `audio`, which is taken by value and so lives in the coroutine's frame across
    // the waits below.
    const std::span<const float> all(audio.samples);
    const auto at = [&](std::size_t index) { return index - audio.start; };
    bool changed = false;
    for (;;) {
        std::optional<std::size_t> cut;
        if (!final) cut = cutPoint(all, at(from), at(total));
        // cutPoint() works on positions within the snapshot, the cursor on positions in the
        // recording: with `start` 32000, a cut at 8000 becomes 40000.
        if (cut) *cut += audio.start;
        const std::size_t end = cut.value_or(total);
        std::string text;
        const auto segment = all.subspan(at(from), end - from);
        // A silent segment is not sent to the model. Its text stays empty, which clears `open`,
        // and a cut still moves the cursor past it.
        if (containsSpeech(segment)) {
            std::optional<std::string> heard;
            std::vector<float> part(segment.begin(), segment.end());
            heard = co_await transcribeSegment(std::move(part), epoch, !final);
            // No value means the request failed, timed out or came too late, unlike an empty text.
            // Cursor and `open` stay put, so a live pass tries the same audio again and a failed
            // final pass keeps the last live text.
            if (!heard) break;
            text = std::move(*heard);
        }
        text = trimmed(text);
        // Only a different `open` counts as a change. Settling below moves text from one field to
        // the other without altering the two joined, so it needs no retyping.
        if (text != dictationSession.get().open) {
            dictationSession.mutate([&](DictationSession& s) { s.open = text; });
            changed = true;
        }
        if (!cut) break;
        dictationSession.mutate([](DictationSession& s) {
            s.settled = joinText(s.settled, s.open);
            s.open.clear();
        });
        // Moves only once the text up to `end` is in `settled`; moving earlier would lose that
        // stretch if its recognition failed.
        dictationCursor = static_cast<std::int64_t>(end);
        if (!epochIs(epoch) || total < end + minimumPending) break;
        from = end;
    }
    // The final pass types nothing itself, because deliverDictation() inserts the cleaned or
    // polished text as a whole.
    if (changed && epochIs(epoch) && !final) co_await updateLiveText();
}

Task<std::optional<std::string>> AppModel::transcribeSegment(std::vector<float> samples,
                                                             std::int64_t epoch, bool live) {
    try {
        auto request = speech.whisper().transcribe(
            std::move(samples), languageCode(settings.language.get()), live, true);
        // Live passes and the final one have separate deadlines, as the final one takes all the
        // remaining audio in a single request.
        auto text = co_await AsyncDeadline::withDeadline(
            runtime_.clock, live ? liveSegmentDeadline : finalPassDeadline, std::move(request));
        if (!epochIs(epoch)) co_return std::nullopt;
        co_return trimmed(text);
    } catch (const runtime::Cancelled&) {
        // Passed on rather than turned into an empty result, so the live loop can retry and the
        // finish can go to its recovery.
        throw;
    } catch (const AsyncDeadline::TimedOut&) {
        // Read by deliverDictation() to tell "taking too long" from "nothing heard" when no text
        // came out. A live timeout is not recorded, since the next pass tries again.
        if (epochIs(epoch) && !live) speechTimedOut = true;
    } catch (const std::exception& e) {
        if (epochIs(epoch)) statusMessage = describe(e);
    }
    co_return std::nullopt;
}

Task<> AppModel::updateLiveText() {
    const auto& session = dictationSession.get();
    const std::string text = joinText(session.settled, session.open);
    const platform::Element target = inserter.insertionTarget();
    if (!text.empty()) {
        // The capsule preview is only the substitute for a field that cannot be typed into, so it
        // is emptied as soon as typing works. For a secure target the text is not put there.
        if (target && inserter.replaceLiveText(text, target)) {
            inserter.clearPastedViaClipboard();
            livePreview = std::string();
        } else if (!inserter.isSecureTarget()) {
            livePreview = text;  // shown in the capsule instead
        }
    } else {
        // Reached when a later pass hears nothing where an earlier one had typed something: the
        // typed range is replaced by nothing before it is forgotten.
        if (target && inserter.liveRange()) inserter.replaceLiveText(std::string(), target);
        inserter.clearLiveRange();
        inserter.clearPastedViaClipboard();
        livePreview = std::string();
    }
    co_return;
}

// --- cancelling ----------------------------------------------------------------------------------

void AppModel::cancelDictation() {
    const auto kind = phase.get().kind();
    if ((kind != Case::recording && kind != Case::handsFree) || !ownsDictation()) return;
    discardDictation();
    surfaces_.overlay.hide();
    start(releaseEngines(std::move(dictationLease_)));
}

// Phase and session are left alone on purpose: the cancelled finish still needs the recognised
// text, and recoverDictation() sets the phase to idle once it has delivered it.
void AppModel::cancelProcessing() {
    if (!phase.get().is(Case::working)) return;
    raiseByOne(dictationEpoch);
    finishTask.get().cancel();
    prewarmTask.get().cancel();
    prewarmTask = TaskHandle{};
    start(releaseEngines(std::move(dictationLease_)));
}

// The lease is taken by value, so it belongs to this coroutine and a new dictation can store its
// own in the member while these releases are still waiting.
Task<> AppModel::releaseEngines(EngineLeases::Lease lease) {
    co_await engineLeases.release(lease, Engines::speechOnly());
    co_await engineLeases.release(lease, Engines::polisherOnly());
}

// --- finish and delivery -------------------------------------------------------------------------

Task<> AppModel::finishDictation() {
    const auto kind = phase.get().kind();
    // finishSteps() sets the phase to `working` before its first wait, so a second request finds
    // neither recording phase and returns here.
    if ((kind != Case::recording && kind != Case::handsFree) || !ownsDictation()) co_return;
    // A flag, because C++ does not allow `co_await` inside a catch block.
    bool recover = false;
    try {
        co_await finishSteps();
    } catch (const runtime::Cancelled&) {
        recover = true;
    } catch (const std::exception& e) {
        isSmoothing = false;
        statusMessage = describe(e);
        recover = true;
    }
    if (recover) co_await recoverDictation();
}

Task<> AppModel::finishSteps() {
    // Makes the live loop's epoch stale, so a pass still under way can no longer change the
    // session while the final pass works on it.
    raiseByOne(dictationEpoch);
    const auto epoch = dictationEpoch.get();
    dictationTask.get().cancel();
    dictationTask = TaskHandle{};
    prewarmTask.get().cancel();
    prewarmTask = TaskHandle{};
    isPreparingSpeech = false;
    speechTimedOut = false;
    phase = CapturePhase::working(localizedText(transcribingText));
    // The snapshot holds the recording from sample 0, yet transcribeLive() begins at the cursor,
    // so settled text is not recognised twice.
    AudioSnapshot all{0, stopRecording()};
    level = 0.0f;

    co_await transcribeLive(std::move(all), epoch, true);
    // transcribeLive() returns quietly when its epoch is stale. Throwing here takes the path to
    // recoverDictation() instead of delivering as usual.
    if (co_await runtime::isCancelled() || !epochIs(epoch)) throw runtime::Cancelled{};

    // Takes in the last `open` text, whether it came from the final pass or was left by a live one
    // because the final pass gave no result.
    dictationSession.mutate([](DictationSession& s) {
        s.settled = joinText(s.settled, s.open);
        s.open.clear();
    });
    const std::string raw = dictationSession.get().settled;
    const std::string clean = cleanUp(raw);

    Polished result{clean, false};
    if (settings.polishEnabled.get() && downloads.isUsable(ModelID::qwen) && !clean.empty()) {
        phase = CapturePhase::working(localizedText(polishingText));
        isSmoothing = true;
        result = co_await polishInChunks(clean);
        isSmoothing = false;
        if (co_await runtime::isCancelled() || !epochIs(epoch)) throw runtime::Cancelled{};
    }
    // The polisher goes, then the speech model; either stays while another flow still uses it.
    auto lease = std::move(dictationLease_);
    co_await engineLeases.release(lease, Engines::polisherOnly());
    co_await engineLeases.release(lease, Engines::speechOnly());
    // Last point at which a cancel turns the finish aside. The session is still whole here, so
    // recovery can rebuild the text from it, without the polishing.
    if (co_await runtime::isCancelled() || !epochIs(epoch)) throw runtime::Cancelled{};
    co_await deliverDictation(raw, std::move(result.text), result.fallback);
}

std::string AppModel::cleanUp(std::string_view text) const {
    return DictationCleanup::cleanUp(text, dictionary.dictionary().get());
}

// Chunks are polished one by one and joined in order, and a failure costs only its own chunk. If
// the second of three times out, the first and third stay polished, the second keeps its original
// words and `fallback` is true.
Task<AppModel::Polished> AppModel::polishInChunks(std::string text) {
    Polished result;
    const auto chunks = chunkText(text, polishChunkLength);
    for (const auto& chunk : chunks) {
        co_await runtime::throwIfCancelled();
        std::string piece;
        // Noted here and acted on after the handlers, since asking whether the task itself is
        // cancelled needs a `co_await`.
        bool cancelled = false;
        try {
            auto request = qwen.run(chunk, PolisherTask::polish());
            piece = trimmed(co_await AsyncDeadline::withDeadline(runtime_.clock, polishChunkDeadline,
                                                                 std::move(request)));
        } catch (const runtime::Cancelled&) {
            cancelled = true;
        } catch (const std::exception&) {
            piece.clear();
        }
        // The finish's own cancellation ends it; the user stopping the engines only fails this
        // chunk.
        if (cancelled && co_await runtime::isCancelled()) throw runtime::Cancelled{};
        // Covers a timeout, an error, a stopped engine and a blank answer alike, so no part of the
        // dictated text disappears.
        if (piece.empty()) {
            piece = chunk;
            result.fallback = true;
        }
        result.text = joinText(result.text, piece);
    }
    co_return result;
}

AppModel::DictationOutcome AppModel::dictationOutcome(std::string_view text, bool inserted) {
    if (trimmed(text).empty()) return DictationOutcome::nothing;
    return inserted ? DictationOutcome::inserted : DictationOutcome::notInserted;
}

Task<bool> AppModel::insertShielded(std::string text) {
    // Once a delivery has begun it runs to its end: its waits for the target application hold
    // even when the finish is cancelled meanwhile.
    co_return co_await runtime::shielded(inserter.insertText(std::move(text), true));
}

Task<> AppModel::deliverDictation(std::string raw, std::string text, bool fallback) {
    const std::string final = trimmed(text);
    if (final.empty()) {
        inserter.endLiveInsertion();
        resetDictation();
        phase = CapturePhase::idle();
        if (speechTimedOut.get()) {
            showHint(localizedText(tooLongText), longHint);
        } else {
            showHint(localizedText(nothingHeardText), shortHint);
        }
        co_return;
    }
    // Asked before and again after the insertion, because the focus can move during the wait.
    // Either answer is enough to keep the text out of the history and behind a placeholder in the
    // copy offer.
    const bool secureLive = inserter.isSecureTarget();
    const bool inserted = co_await insertShielded(final);
    const std::string undelivered = inserter.untypedRest().value_or(final);  // not twice what was typed
    // A password typed by voice is not kept, nor shown.
    const bool secret = secureLive || inserter.isSecureTarget();
    if (!secret) history.add("dictation", raw, final);
    resetDictation();
    // Set before any feedback: returning to idle may let an expired hint hide the capsule, and
    // showInserted() brings it back only if that has already happened.
    phase = CapturePhase::idle();
    // The fallback hint takes the place of the confirmation only if the text went in. Otherwise
    // the copy offer matters more, as the text would be lost without it.
    if (inserted && fallback) {
        showHint(localizedText(fallbackText), longHint);
    } else if (dictationOutcome(final, inserted) == DictationOutcome::inserted) {
        showInserted();
    } else {
        offerCopy(undelivered, secret);
    }
}

Task<> AppModel::recoverDictation() {
    const auto& session = dictationSession.get();
    // The finish may have stopped before or after settling `open`; joining both fields gives the
    // full text either way. It is copied out before resetDictation() empties the session.
    const std::string raw = joinText(session.settled, session.open);
    const std::string final = trimmed(cleanUp(raw));
    isSmoothing = false;
    isPreparingSpeech = false;
    // Matters when the finish broke off before taking the audio; the recorder is stopped and the
    // samples are dropped.
    stopRecording();
    if (!final.empty()) {
        const bool secureLive = inserter.isSecureTarget();
        const bool inserted = co_await insertShielded(final);
        const std::string undelivered = inserter.untypedRest().value_or(final);
        const bool secret = secureLive || inserter.isSecureTarget();
        if (!secret) history.add("dictation", raw, final);
        resetDictation();
        phase = CapturePhase::idle();
        level = 0.0f;
        if (dictationOutcome(final, inserted) == DictationOutcome::inserted) {
            showInserted();
        } else {
            offerCopy(undelivered, secret);
        }
    } else {
        // With no text to save there is nothing to tell the user, so the insertion session is
        // closed and the capsule goes without a hint.
        inserter.endLiveInsertion();
        resetDictation();
        phase = CapturePhase::idle();
        level = 0.0f;
        surfaces_.overlay.hide();
    }
    start(releaseEngines(std::move(dictationLease_)));
}

}  // namespace lark
