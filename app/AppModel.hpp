#pragma once
// The one application model: it owns every store and engine, keeps the state of every flow as
// observable fields, and is what every window, panel and view reads. It belongs to the main
// thread; work elsewhere reaches it only by posting to the main executor.
//
// Observation: each field is a runtime::Observable. Assigning an equal value stores it without
// notifying; a different value notifies; counters and other in-place updates go through
// mutate() and always notify. Task fields hold a TaskHandle (an empty handle is "none") and
// compare by identity; storing a new task never cancels the old one, so every flow cancels
// explicitly.
//
// The platform comes in through `platform::Platform` (the ports) and the runtime through
// `runtime::Runtime` (main executor, worker pool, clock): the application gives it the Linux
// adapters and Qt's loop, tests give it fakes and a TestLoop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/RewriteAction.hpp"
#include "app/SettingsStore.hpp"
#include "base/UserDefaults.hpp"
#include "app/Surfaces.hpp"
#include "dictation/AudioRecorder.hpp"
#include "dictation/DictationSession.hpp"
#include "dictation/DictionaryStore.hpp"
#include "dictation/EngineLeases.hpp"
#include "dictation/FileTranscriptionQueue.hpp"
#include "dictation/HistoryStore.hpp"
#include "dictation/HotkeyMonitor.hpp"
#include "platform/KeyRoute.hpp"
#include "dictation/MeetingDiarizer.hpp"
#include "dictation/MeetingNotes.hpp"
#include "dictation/MeetingTypes.hpp"
#include "dictation/QwenPolisher.hpp"
#include "dictation/ShortcutConflictProbe.hpp"
#include "dictation/SystemAudioCapture.hpp"
#include "dictation/TextInserter.hpp"
#include "dictation/WhisperEngine.hpp"
#include "models/ModelDownloadManager.hpp"
#include "platform/Platform.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Runtime.hpp"

namespace lark {

// What the capture is doing. `working` carries the text shown meanwhile ("Transcribing…",
// "Polishing…", "Rewriting"); two phases are equal when they are the same case and, for
// working, their texts are equal.
class CapturePhase {
public:
    enum class Case { idle, recording, handsFree, working };

    CapturePhase() = default;
    static CapturePhase idle() { return CapturePhase(Case::idle, {}); }
    static CapturePhase recording() { return CapturePhase(Case::recording, {}); }
    static CapturePhase handsFree() { return CapturePhase(Case::handsFree, {}); }
    static CapturePhase working(std::string status) {
        return CapturePhase(Case::working, std::move(status));
    }

    Case kind() const { return case_; }
    bool is(Case c) const { return case_ == c; }
    // The working text; empty for the other cases.
    const std::string& statusText() const { return status_; }

    bool operator==(const CapturePhase&) const = default;

private:
    CapturePhase(Case c, std::string status) : case_(c), status_(std::move(status)) {}
    Case case_ = Case::idle;
    std::string status_;
};

// An action handed to the model (the window and settings openers). Actions cannot be compared:
// every assignment of one notifies.
template <class Signature>
struct Action {
    std::function<Signature> call;
    explicit operator bool() const { return static_cast<bool>(call); }
    bool operator==(const Action&) const { return false; }
};
using WindowOpener = Action<void(const std::string& sceneIdentifier)>;
using SettingsOpener = Action<void()>;

using WindowPredicate = std::function<bool(const platform::WindowInfo&)>;

// The identifier the settings window gives its own window.
inline constexpr std::string_view settingsWindowIdentifier = "larkscriber.settings";

// The settings window.
bool isSettingsWindow(const platform::WindowInfo& window);
// A visible window of the scene: its identifier begins with the scene identifier.
bool isSceneWindow(const platform::WindowInfo& window, std::string_view sceneIdentifier);

// The public model hub the models are downloaded from.
inline constexpr std::string_view modelHubAddress = "https://huggingface.co/";

class AppModel {
public:
    // `modelHub` is the model hub's address, ending in "/"; `modelTables` the exact sizes of the
    // files it publishes and `curlTuning` how patient a transfer is (tests give a small hub of
    // their own).
    AppModel(runtime::Runtime runtime, platform::Platform platform, Surfaces surfaces,
             std::string modelHub = std::string(modelHubAddress),
             ModelFileTables modelTables = ModelFileTables::standard(), CurlTuning curlTuning = {});
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // --- owned components, created in this order -----------------------------------------------
    SettingsStore settings;      // reads settings.json
    DictionaryStore dictionary;  // reads dictionary.json
    HistoryStore history;        // reads history.json
    ModelDownloadManager downloads;  // nothing running
    FileTranscriptionQueue files;    // no jobs, not working

    // --- observable state ------------------------------------------------------------------------
    runtime::Observable<CapturePhase> phase;
    runtime::Observable<float> level{0.0f};
    runtime::Observable<int> setupStep{0};  // 0 welcome, 1 microphone, 2 accessibility,
                                            // 3 input monitoring, 4 model download
    runtime::Observable<bool> needsSetup{true};
    runtime::Observable<std::vector<TranscriptChunk>> meetingChunks;
    runtime::Observable<std::optional<MeetingNotes>> meetingNotes;
    runtime::Observable<bool> meetingActive{false};
    runtime::Observable<std::string> meetingStatus;
    runtime::Observable<std::string> statusMessage;
    runtime::Observable<bool> hotkeyReady{false};
    // How this session hears the dictation key and the shortcuts (the entry keeps it current).
    runtime::Observable<platform::KeyRoute> keyRoute;
    runtime::Observable<std::int64_t> permissionRevision{0};
    runtime::Observable<std::set<std::string>> shortcutConflicts;  // global-shortcut names
    runtime::Observable<std::int64_t> shortcutRevision{0};
    runtime::Observable<std::optional<std::string>> overlayHint;
    runtime::Observable<std::string> livePreview;
    runtime::Observable<bool> dictationInserted{false};
    runtime::Observable<std::optional<std::string>> pendingCopyText;
    runtime::Observable<bool> pendingCopyConfirmed{false};
    runtime::Observable<std::string> rewriteText;
    runtime::Observable<std::string> rewriteInstruction;
    runtime::Observable<bool> showRewrite{false};
    runtime::Observable<bool> isSmoothing{false};
    runtime::Observable<bool> isPreparingSpeech{false};
    runtime::Observable<std::optional<std::string>> settingsTabRequest;

    // --- owned engines and capture, created in this order ----------------------------------------
    AudioRecorder recorder;          // idle
    SystemAudioCapture systemAudio;  // idle
    HotkeyMonitor hotkeys;           // the right key (key code 61), key up, no tap
    SpeechRouter speech;  // holds the Whisper engine; nothing loaded
    QwenPolisher qwen;    // nothing loaded
    TextInserter inserter;  // writes into the focused field of another application
    MeetingDiarizer diarizer;  // nothing prepared
    // When the speech engine and the polisher are unloaded: every flow holds a lease on what it
    // uses, and an unload waits for the last holder.
    EngineLeases engineLeases;

    runtime::Observable<WindowOpener> opener;
    runtime::Observable<SettingsOpener> settingsOpener;
    runtime::Observable<bool> didBootstrap{false};
    runtime::Observable<std::optional<runtime::WallTime>> meetingStartedAt;
    runtime::Observable<std::int64_t> transcribedUntil{0};
    runtime::Observable<runtime::TaskHandle> meetingTimer;
    runtime::Observable<runtime::TaskHandle> dictationTask;
    runtime::Observable<runtime::TaskHandle> finishTask;
    runtime::Observable<runtime::TaskHandle> prewarmTask;
    runtime::Observable<bool> speechTimedOut{false};
    runtime::Observable<runtime::TaskHandle> insertedTask;
    runtime::Observable<runtime::TaskHandle> pendingCopyTask;
    runtime::Observable<std::int64_t> dictationEpoch{0};
    runtime::Observable<std::int64_t> dictationCursor{0};
    runtime::Observable<DictationSession> dictationSession;
    runtime::Observable<bool> watchesWindowClose{false};
    runtime::Observable<bool> watchesActivation{false};
    runtime::Observable<bool> watchesShortcuts{false};
    runtime::Observable<std::string> shortcutSignature;
    runtime::Observable<runtime::TaskHandle> permissionWatch;
    runtime::Observable<runtime::TaskHandle> hintTask;

    // --- start-up and watches --------------------------------------------------------------------
    // Stores the window opener and the settings opener (the menu-bar label hands them over).
    void setOpeners(WindowOpener windowOpener, SettingsOpener openSettings);
    // Once per process: model records, dictation key, the permission and activation watches,
    // the first-run setup decision, launch at login and the window-close watch.
    void bootstrap();
    // Applies the dictation key from the settings and (re)starts its event tap; returns (and
    // publishes in hotkeyReady) whether the tap runs.
    bool refreshDictationKey();
    // Asks which global shortcuts another application holds; raises shortcutRevision.
    void updateShortcutConflicts();
    // Once: keeps shortcutSignature current and checks for conflicts again whenever a change of
    // the user defaults changed a global shortcut.
    void watchShortcuts();
    // Polls the permissions every second while input monitoring or accessibility is missing.
    void watchPermissions();
    void watchActivation();
    void watchWindowClose();
    void applyLaunchAtLogin();

    // --- windows ---------------------------------------------------------------------------------
    void openSettings();
    // Opens the single window of the scene through the opener and brings it to the front.
    void openWindow(const std::string& sceneIdentifier);
    // Makes the application regular and active, then brings the first window that passes the
    // predicate to the front, scanning up to 12 times 0.04 s apart for it to appear.
    void showWindow(WindowPredicate predicate);
    // Opens the setup window through the opener, activates the application and brings the
    // window to the front (scanning as showWindow does); the activation policy stays as it is.
    void openSetup();
    // Hides the application when it is active, waits 0.25 s (a cancelled wait counts as done)
    // and runs the action, which then acts on the application that was in front before.
    runtime::Task<> runAfterHidingApp(std::function<void()> action);
    // Toggles the floating command palette.
    void commandPaletteShortcutPressed();

    // --- dictation key ---------------------------------------------------------------------------
    // The dictation flow's answers to the key: a press, a release after `heldSeconds`, Escape.
    void dictationKeyPressed();
    void dictationKeyReleased(double heldSeconds);
    void escapePressed();

    // --- models ----------------------------------------------------------------------------------
    // Whether models may be changed now: idle, no meeting, no download run, no file queue work.
    bool canManageModels() const;
    // Whether the model can be used now; when not, tells the user why and where to get it: a
    // hint while a download runs; after setup was completed, a hint and the settings' models
    // page; before, the setup window at its download step.
    bool ensureModelReady(ModelID model);
    // The text shown where a model change is refused because canManageModels is false.
    static std::string finishFirstText();
    // The models page's actions: each runs only while models may be changed, unloads both
    // engines before and (while nothing else needs them) after its run.
    runtime::Task<> downloadModel(ModelID id);    // only a model that is not installed
    runtime::Task<> updateModel(ModelID id);      // only an outdated model
    runtime::Task<> downloadMissingModels();
    runtime::Task<> updateAllModels();
    // Cancels the polisher's prewarm and unloads the speech model and the polisher.
    runtime::Task<> stopEngines();

    // --- permissions and setup -------------------------------------------------------------------
    bool openInputMonitoringSettings();
    void openAccessibilitySettings();
    runtime::Task<bool> requestMicrophoneAccess();
    // The setup window's primary button; never throws.
    runtime::Task<> runSetupStep();

    // --- capsule feedback ------------------------------------------------------------------------
    // Hint durations: ordinary hints, and the slow or failed speech recognition and the polishing
    // fallback.
    static constexpr int shortHint = 1500;
    static constexpr int longHint = 3200;
    static constexpr auto insertedDuration = runtime::seconds(0.8);
    static constexpr auto copiedDuration = runtime::seconds(0.4);

    // Shows a hint in the capsule for `milliseconds`. Its timer clears it only while idle; a hint
    // whose time ran out while a dictation worked is cleared when the phase returns to idle.
    void showHint(std::string text, int milliseconds);
    void clearInserted();
    // The "Inserted" confirmation for 0.8 s.
    void showInserted();
    // Offers the text for copying until Copy (then 0.4 s of "Copied"), Escape, a click outside
    // the capsule, a hint or a new dictation ends it. A secret (meant for a password field) is
    // offered under secretPlaceholder: the capsule shows nothing of it.
    void offerCopy(std::string text, bool secret = false);
    static constexpr const char* secretPlaceholder = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    void copyPendingText();
    void dismissPendingCopy();
    void clearPendingCopy();

    // --- dictation --------------------------------------------------------------------------------
    static constexpr double tapLimitSeconds = 0.35;  // a shorter hold turns into hands-free
    static constexpr std::size_t minimumPending = 4800;  // 0.3 s
    static constexpr std::size_t quickRepassGrowth = 3200;  // 0.2 s
    static constexpr auto livePollInterval = runtime::seconds(0.2);
    static constexpr auto speechLoadDeadline = runtime::seconds(120);
    static constexpr auto liveSegmentDeadline = runtime::seconds(45);
    static constexpr auto finalPassDeadline = runtime::seconds(90);
    static constexpr auto polishChunkDeadline = runtime::seconds(90);
    static constexpr std::size_t polishChunkLength = 1500;

    // The key's gestures (declared above) act by phase, and on a recording only when this flow
    // started it (the spoken rewrite instruction also records).
    // Does nothing unless idle.
    void startDictation(bool handsFree);
    // Starts the finish of the running dictation in a new finishTask.
    void requestFinish();
    // The microphone stopped by itself: a recording dictation finishes with what it has and a
    // meeting stops, each with the microphone hint in the status line (and the capsule).
    void microphoneFailed();
    void cancelDictation();
    void cancelProcessing();
    void prewarmPolisher();
    runtime::Task<> finishDictation();
    // Lets go of a flow's lease on the speech engine and the polisher, asking for both unloads
    // (each done once no other flow holds the engine).
    runtime::Task<> releaseEngines(EngineLeases::Lease lease);
    // The finished text with self-corrections and fillers removed and the dictionary applied.
    std::string cleanUp(std::string_view text) const;
    struct Polished {
        std::string text;
        bool fallback = false;
    };
    runtime::Task<Polished> polishInChunks(std::string text);
    enum class DictationOutcome { nothing, inserted, notInserted };
    static DictationOutcome dictationOutcome(std::string_view text, bool inserted);
    // Whether the running recording is this flow's.
    bool ownsDictation() const { return dictationRecording_.has_value(); }

    // --- meetings --------------------------------------------------------------------------------
    // Starts a meeting when the Whisper model is usable: prepares the speakers ("Preparing
    // speakers"), opens the meeting's own recording, with the system's sound mixed in when
    // systemAudioInMeetings is on, and from then on transcribes the new audio every 8 s
    // ("Listening"). Does nothing while a meeting is starting, recording or wrapping up. Errors
    // go to meetingStatus; no meeting starts then.
    runtime::Task<> startMeeting();
    // Stops the recording meeting ("Wrapping up"): transcribes the rest, labels the chunks with
    // their speakers, writes notes when polishing is on and the language model usable, and keeps
    // the meeting in the history ("Done", or the error of a step that failed). Does nothing while
    // no meeting records.
    runtime::Task<> stopMeeting();
    // One line a chunk, "speaker: text" or the text alone, joined by line feeds.
    static std::string meetingTranscript(const std::vector<TranscriptChunk>& chunks);

    // --- rewrite selection -----------------------------------------------------------------------
    // The rewrite shortcut's key-down handler: opens the rewrite window from a main-thread task.
    void rewriteShortcutPressed();
    // Reads the focused element's selection and opens the rewrite window for it; without
    // accessibility trust the trust prompt, without a selection a hint. Only while idle.
    void openRewrite();
    // Rewrites rewriteText by the instruction under the 90 s deadline and puts the result where
    // the selection was read. Only while idle; never throws (errors go to statusMessage).
    runtime::Task<> runRewrite(std::string instruction);
    // runRewrite with the trimmed rewriteInstruction; nothing for an empty one.
    runtime::Task<> applyRewriteInstruction();
    // Records exactly 4 s and puts their transcription into rewriteInstruction (not applied).
    runtime::Task<> dictateRewriteInstruction();
    // Puts the text in place of the selection of whatever element has the focus; when it has
    // none or refuses, types or pastes the text (the pasteboard gets its content back 0.2 s
    // later). False when none of them could deliver it.
    bool replaceSelection(const std::string& text);

    // Starts a task on the main executor that the model cancels when it goes.
    runtime::TaskHandle start(runtime::Task<> task);

    // The dictation key's name on this desktop, in the interface language.
    std::string dictationKeyTitle(DictationKey key) const;

    runtime::Runtime& runtime() { return runtime_; }
    const platform::Platform& platform() const { return platform_; }

private:
    // Expires when the model goes: work that has waited checks it before touching the model.
    using Liveness = std::weak_ptr<const void>;
    // Raises a counter (an epoch, a revision) by one; always notifies.
    static void raiseByOne(runtime::Observable<std::int64_t>& counter) {
        counter.mutate([](std::int64_t& n) { ++n; });
    }
    Liveness life() const { return life_; }

    runtime::Task<> permissionLoop(Liveness life);
    runtime::Task<> raiseLoop(WindowPredicate predicate, Liveness life);
    // Sleeps, then runs `then` unless cancelled meanwhile or the model is gone.
    runtime::Task<> feedbackTimer(runtime::Duration duration, Liveness life, std::function<void()> then);
    void hintTimeUp();
    // The phase came back to idle: a hint whose time ran out meanwhile goes now.
    void clearExpiredHint();
    bool isIdle() const { return phase.get().is(CapturePhase::Case::idle); }
    runtime::Task<> runSetupDownload();
    void windowWillClose(std::optional<platform::WindowNumber> closing);
    void closeSceneWindows(std::string_view sceneIdentifier);

    bool fileQueueWorking() const;
    enum class ModelAction { download, update, downloadMissing, updateAll };
    runtime::Task<> runModelAction(ModelAction action, ModelID id);

    // The meeting's chunk loop (the task in meetingTimer); one chunk: the snapshot's samples from
    // transcribedUntil on, when there are more than 16000 of them; the last chunk at the stop.
    enum class MeetingStage { idle, starting, recording, stopping };
    runtime::Task<> runMeetingLoop(std::uint64_t meeting, Liveness life);
    runtime::Task<> transcribeMeetingChunk(AudioSnapshot snapshot);
    runtime::Task<> transcribeMeetingRest(const std::vector<float>& samples);
    // Whether work of `meeting` that has waited must end without effect.
    bool meetingGone(std::uint64_t meeting, const Liveness& life) const;

    // Where the rewritten text came from: the element whose selection openRewrite read.
    struct RewriteSource {
        platform::Element element;
        std::optional<platform::TextRange> range;
        std::string text;
    };
    bool isRewriteSourceFocused(const platform::Element& focused) const;
    // Replaces the source's selection with the text; false when it did not reach the source.
    bool deliverRewrite(const std::string& text);
    // replaceSelection's typing (or, where nothing could be typed, its paste).
    runtime::Task<> typeOverSelection(std::string text);
    void offerRewriteForCopy(const std::string& text);

    runtime::Runtime runtime_;
    platform::Platform platform_;
    Surfaces surfaces_;
    ShortcutConflictProbe shortcutProbe_;
    std::shared_ptr<const void> life_ = std::make_shared<int>(0);
    std::vector<runtime::TaskHandle> tasks_;
    std::vector<runtime::Connection> observers_;  // for the life of the model
    bool setupDownloadRunning_ = false;
    // dictation
    runtime::Task<> prepareSpeech(std::int64_t epoch);
    void speechLoadFailed(bool timedOut);
    // Ends the running dictation without a result: the recording and the live text go.
    void discardDictation();
    runtime::Task<> runLivePreview(std::int64_t epoch);
    // `audio` holds the recording from at most the cursor on, by absolute sample index.
    runtime::Task<> transcribeLive(AudioSnapshot audio, std::int64_t epoch, bool final);
    runtime::Task<std::optional<std::string>> transcribeSegment(std::vector<float> samples,
                                                                std::int64_t epoch, bool live);
    runtime::Task<> updateLiveText();
    runtime::Task<> finishSteps();
    runtime::Task<> deliverDictation(std::string raw, std::string text, bool fallback);
    runtime::Task<> recoverDictation();
    runtime::Task<> prewarm();
    runtime::Task<bool> insertShielded(std::string text);
    // Stops this flow's recording and returns its samples (nothing when none runs).
    std::vector<float> stopRecording();
    void resetDictation();
    bool epochIs(std::int64_t epoch) const { return dictationEpoch.get() == epoch; }

    std::optional<AudioRecorder::Session> dictationRecording_;
    EngineLeases::Lease dictationLease_;  // both engines, from the start to the release
    bool hintExpired_ = false;  // the shown hint's time ran out while not idle
    bool hintHidCapsule_ = false;  // an expired hint hid the capsule as the phase came to idle

    MeetingStage meetingStage_ = MeetingStage::idle;
    std::uint64_t meetingCounter_ = 0;  // raised when a meeting starts and when its stop ends
    AudioRecorder::Session meetingSession_;
    EngineLeases::Lease meetingLease_;  // the speech engine, from the start to the speakers

    std::optional<RewriteSource> rewriteSource_;
    // The secret a copy offer stands for, while pendingCopyText shows only secretPlaceholder.
    std::optional<std::string> pendingSecret_;
};

}  // namespace lark
