#include "app/AppModel.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/AppFolders.hpp"
#include "base/Localization.hpp"
#include "dictation/TemporaryFiles.hpp"
#include "runtime/Completion.hpp"

namespace lark {

using platform::ActivationPolicy;
using platform::WindowInfo;
using platform::WindowNumber;
using runtime::Task;
using runtime::TaskHandle;

namespace {

constexpr int raiseScans = 12;
constexpr auto raiseInterval = runtime::seconds(0.04);
constexpr auto hideSettle = runtime::seconds(0.25);
constexpr auto permissionInterval = runtime::seconds(1);

}  // namespace

bool isSettingsWindow(const WindowInfo& window) {
    return window.identifier && *window.identifier == settingsWindowIdentifier;
}

bool isSceneWindow(const WindowInfo& window, std::string_view sceneIdentifier) {
    return window.identifier && window.identifier->starts_with(sceneIdentifier) && window.visible;
}

AppModel::AppModel(runtime::Runtime runtime, platform::Platform platform, Surfaces surfaces,
                   std::string modelHub, ModelFileTables modelTables, CurlTuning curlTuning)
    : history(runtime.clock),
      downloads(runtime, std::move(modelHub),
                {platform.http, platform.processes, platform.speechToolkit},
                [&component = platform.speechComponent] {
                    const auto r = component.recommendedModels();
                    return WhisperDeviceRecommendation{r.supported, r.defaultVariant};
                },
                std::move(modelTables), curlTuning),
      files(runtime.main, runtime.pool, platform.mediaDecoder),
      recorder(platform.microphone),
      systemAudio(platform.systemAudio, runtime.pool),
      hotkeys(runtime.main, runtime.clock, platform.keyEvents, platform.permissions,
              platform.hotkeyLog, platform::keycode::rightOption),
      speech(runtime.pool, platform.speechComponent, installedWhisperModel, writeTemporaryWAV),
      qwen(runtime.pool, platform.languageModels, platform.tokenizers,
           folders::models() / ModelCatalog::qwenFolderName),
      inserter(platform.accessibility, platform.pasteboard, platform.events, platform.workspace,
               runtime.main, runtime.clock),
      diarizer(runtime.pool, platform.speechToolkit,
               folders::models() / ModelCatalog::diarizationFolderName),
      engineLeases(speech, qwen),
      runtime_(runtime),
      platform_(platform),
      surfaces_(surfaces),
      shortcutProbe_(platform.shortcuts, platform.hotKeys, platform.hotkeyLog) {
    // The components' callbacks, in this order, each holding the model weakly.
    // The input level: from the capture thread, assigned on the main thread.
    recorder.setLevelHandler([this, life = life(), &main = runtime_.main](float value) {
        main.post([this, life, value] {
            if (!life.expired()) level = value;
        });
    });
    // The microphone failing by itself: from the capture thread, handled on the main thread.
    recorder.setFailureHandler([this, life = life(), &main = runtime_.main](const std::string&) {
        main.post([this, life] {
            if (!life.expired()) microphoneFailed();
        });
    });
    // System audio goes straight into the recorder's timeline, on the capture's own queue.
    systemAudio.onSamples = [&recorder = recorder](std::span<const float> samples) {
        recorder.appendSystemAudio(samples);
    };
    systemAudio.onStopped = [&recorder = recorder] { recorder.endSystemAudio(); };
    // The dictation key (its callbacks arrive on the main executor).
    hotkeys.onPress = [this, life = life()] {
        if (!life.expired()) dictationKeyPressed();
    };
    hotkeys.onRelease = [this, life = life()](double heldSeconds) {
        if (!life.expired()) dictationKeyReleased(heldSeconds);
    };
    hotkeys.onEscape = [this, life = life()] {
        if (!life.expired()) escapePressed();
    };
    // The two global shortcuts (their handlers run on the main executor).
    platform_.shortcuts.onKeyDown(platform::shortcuts::rewriteSelection, [this, life = life()] {
        if (!life.expired()) rewriteShortcutPressed();
    });
    platform_.shortcuts.onKeyDown(platform::shortcuts::commandPalette, [this, life = life()] {
        if (!life.expired()) commandPaletteShortcutPressed();
    });
    updateShortcutConflicts();
    watchShortcuts();
    observers_.push_back(phase.observe([this](const CapturePhase& p) {
        if (p.is(CapturePhase::Case::idle)) clearExpiredHint();
    }));
}

AppModel::~AppModel() {
    observers_.clear();
    // The shortcut component outlives the model: its handlers go with it.
    platform_.shortcuts.onKeyDown(platform::shortcuts::rewriteSelection, {});
    platform_.shortcuts.onKeyDown(platform::shortcuts::commandPalette, {});
    for (auto& task : tasks_) task.cancel();
}

namespace {

// A task begins on the main executor some time after it was started: one whose model went in
// between (cancelled with it, as the application quits) never begins, since its first step would
// touch what is gone.
Task<> whileAlive(Task<> task, std::weak_ptr<const void> life) {
    if (life.expired()) co_return;
    co_await std::move(task);
}

}  // namespace

TaskHandle AppModel::start(Task<> task) {
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.isDone(); });
    auto handle = runtime::spawn(runtime_.main, whileAlive(std::move(task), life()));
    tasks_.push_back(handle);
    return handle;
}

// --- start-up and watches ------------------------------------------------------------------------

void AppModel::setOpeners(WindowOpener windowOpener, SettingsOpener openSettings) {
    opener = std::move(windowOpener);
    settingsOpener = std::move(openSettings);
}

void AppModel::bootstrap() {
    if (didBootstrap.get()) return;
    didBootstrap = true;
    downloads.load();
    refreshDictationKey();
    watchPermissions();
    watchActivation();
    if (downloads.isReady.get()) {
        settings.setupCompleted = true;  // saved even when it was already
        needsSetup = false;
    } else if (settings.setupCompleted.get()) {
        needsSetup = false;  // a model missing since is found when a flow needs it
    } else {
        needsSetup = true;
        openSetup();
    }
    applyLaunchAtLogin();
    watchWindowClose();
}

bool AppModel::refreshDictationKey() {
    // A key that is down when the key changes is released first (the flow sees a release).
    hotkeys.setKeyCode(keyCode(settings.dictationKey.get()));
    const bool running = hotkeys.start();
    hotkeyReady = running;
    return running;
}

void AppModel::updateShortcutConflicts() {
    const platform::ShortcutName names[] = {platform::shortcuts::commandPalette,
                                            platform::shortcuts::rewriteSelection};
    shortcutConflicts = shortcutProbe_.check(names);
    raiseByOne(shortcutRevision);
}

void AppModel::watchShortcuts() {
    if (watchesShortcuts.get()) return;
    watchesShortcuts = true;
    shortcutSignature = lark::shortcutSignature(platform_.shortcuts);
    // Any change of the user defaults; only one that changed a shortcut leads to a new check.
    observers_.push_back(platform_.userDefaults.observe([this, life = life()](const std::string&) {
        runtime_.main.post([this, life] {
            if (life.expired()) return;
            auto signature = lark::shortcutSignature(platform_.shortcuts);
            if (signature == shortcutSignature.get()) return;
            shortcutSignature = std::move(signature);
            updateShortcutConflicts();
        });
    }));
}

void AppModel::watchPermissions() {
    if (permissionWatch.get()) return;
    permissionWatch = start(permissionLoop(life()));
}

Task<> AppModel::permissionLoop(Liveness life) {
    for (;;) {
        if (co_await runtime::isCancelled() || life.expired()) co_return;
        const bool listening = platform_.permissions.listenEventAccess();
        const bool trusted = platform_.permissions.isAccessibilityTrusted(false);
        if (listening) refreshDictationKey();
        raiseByOne(permissionRevision);
        if (listening && trusted) {
            permissionWatch = TaskHandle{};
            co_return;
        }
        co_await runtime_.clock.nap(permissionInterval);
    }
}

void AppModel::watchActivation() {
    if (watchesActivation.get()) return;
    watchesActivation = true;
    observers_.push_back(platform_.windows.observeApplicationDidBecomeActive([this, life = life()] {
        runtime_.main.post([this, life] {
            if (!life.expired()) refreshDictationKey();
        });
    }));
}

void AppModel::watchWindowClose() {
    if (watchesWindowClose.get()) return;
    watchesWindowClose = true;
    observers_.push_back(platform_.windows.observeWindowWillClose(
        [this, life = life()](std::optional<WindowNumber> closing) {
            runtime_.main.post([this, life, closing] {
                if (!life.expired()) windowWillClose(closing);
            });
        }));
}

void AppModel::windowWillClose(std::optional<WindowNumber> closing) {
    for (const auto& w : platform_.windows.windows()) {
        const bool other = !closing || w.number != *closing;
        if (other && w.visible && w.canBecomeMain && !w.isPanel) return;
    }
    platform_.workspace.setActivationPolicy(ActivationPolicy::accessory);
}

void AppModel::applyLaunchAtLogin() {
    auto& item = platform_.loginItem;
    const bool wanted = settings.launchAtLogin.get();
    const auto status = item.status();
    const bool enabled = status == platform::LoginItemStatus::enabled;
    // An item that waits for the user's approval is registered all the same.
    const bool registered = enabled || status == platform::LoginItemStatus::requiresApproval;
    try {
        if (wanted && !enabled) item.registerItem();
        if (!wanted && registered) item.unregisterItem();
    } catch (const std::exception& e) {
        statusMessage = std::string(e.what());  // the setting keeps its value
    }
}

// --- windows -----------------------------------------------------------------------------------

void AppModel::openSettings() {
    platform_.workspace.setActivationPolicy(ActivationPolicy::regular);
    platform_.workspace.unhide();
    platform_.workspace.activate();
    if (settingsOpener.get()) settingsOpener.get().call();
    showWindow(isSettingsWindow);
}

void AppModel::openWindow(const std::string& sceneIdentifier) {
    if (opener.get()) opener.get().call(sceneIdentifier);
    showWindow([sceneIdentifier](const WindowInfo& w) { return isSceneWindow(w, sceneIdentifier); });
}

void AppModel::showWindow(WindowPredicate predicate) {
    platform_.workspace.setActivationPolicy(ActivationPolicy::regular);
    platform_.workspace.unhide();
    platform_.workspace.activate();
    start(raiseLoop(std::move(predicate), life()));
}

void AppModel::openSetup() {
    if (opener.get()) opener.get().call("setup");
    platform_.workspace.activate();
    // A setup window that was already open may lie behind the window the user acted in (the
    // meeting, the files window): shown again it stays there, so it is raised as every other
    // window is, only without the policy switch.
    start(raiseLoop([](const WindowInfo& w) { return isSceneWindow(w, "setup"); }, life()));
}

Task<> AppModel::raiseLoop(WindowPredicate predicate, Liveness life) {
    for (int scans = 0;;) {
        if (life.expired()) co_return;
        for (const auto& w : platform_.windows.windows()) {
            if (!predicate(w)) continue;
            platform_.windows.bringToFront(w.number);
            platform_.workspace.activate();
            // Once more after other main-thread work had its turn (the window may only now be
            // fully on screen).
            co_await runtime::switchTo(runtime_.main);
            if (life.expired()) co_return;
            platform_.windows.bringToFront(w.number);
            platform_.workspace.activate();
            co_return;
        }
        co_await runtime_.clock.nap(raiseInterval);
        if (++scans == raiseScans) co_return;
    }
}

Task<> AppModel::runAfterHidingApp(std::function<void()> action) {
    const Liveness alive = life();
    if (platform_.workspace.isActive()) platform_.workspace.hide();
    co_await runtime_.clock.nap(hideSettle);
    if (alive.expired()) co_return;  // the model went while it waited: nothing left to act on
    action();
}

void AppModel::commandPaletteShortcutPressed() {
    CommandPaletteController& palette = surfaces_.palette;
    runtime_.main.post([&palette] {
        if (palette.isPanelVisible()) {
            palette.orderOut();
        } else {
            palette.show();
        }
    });
}

void AppModel::closeSceneWindows(std::string_view sceneIdentifier) {
    for (const auto& w : platform_.windows.windows()) {
        if (isSceneWindow(w, sceneIdentifier)) platform_.windows.close(w.number);
    }
}

// --- models ----------------------------------------------------------------------------------------

bool AppModel::canManageModels() const {
    return phase.get().is(CapturePhase::Case::idle) && !meetingActive.get() &&
           !downloads.isRunning.get() && !fileQueueWorking();
}

bool AppModel::ensureModelReady(ModelID model) {
    if (downloads.isUsable(model)) return true;
    if (downloads.isRunning.get()) {
        showHint(localizedText("The model is still downloading.", "Das Modell wird noch geladen."),
                 1500);
    } else if (settings.setupCompleted.get()) {
        const auto info = downloads.catalog().info(model);
        const std::string name = info ? info->name : std::string();
        const auto& machine = platform_.words.thisMachine;
        showHint(localizedText(name + " is not on " + machine.english + ".",
                               name + " ist nicht auf " + machine.german + "."),
                 1500);
        settingsTabRequest = std::string("models");
        openSettings();
    } else {
        needsSetup = true;
        setupStep = 4;
        openSetup();
    }
    return false;
}

std::string AppModel::finishFirstText() {
    return localizedText("Finish what you're doing first.", "Bitte zuerst beenden.");
}

std::string AppModel::dictationKeyTitle(DictationKey key) const {
    const auto& words = key == DictationKey::leftOption ? platform_.words.leftKey
                                                        : platform_.words.rightKey;
    return localizedText(words.english, words.german);
}

bool AppModel::fileQueueWorking() const { return files.isWorking().get(); }

// --- permissions and setup -------------------------------------------------------------------------

bool AppModel::openInputMonitoringSettings() {
    platform_.permissions.requestListenEventAccess();
    if (const auto& pane = platform_.words.inputMonitoringSettings) platform_.urlOpener.open(*pane);
    return refreshDictationKey();
}

void AppModel::openAccessibilitySettings() {
    platform_.permissions.isAccessibilityTrusted(true);
    if (const auto& pane = platform_.words.accessibilitySettings) platform_.urlOpener.open(*pane);
}

Task<bool> AppModel::requestMicrophoneAccess() {
    platform::Permissions& permissions = platform_.permissions;
    auto ask = [&permissions](runtime::Resolver<bool> answer) {
        permissions.requestMicrophoneAccess([answer](bool granted) { answer.resolve(granted); });
    };
    co_return co_await runtime::awaitCompletion<bool>(std::move(ask));
}

Task<> AppModel::runSetupStep() {
    switch (setupStep.get()) {
    case 0:
        setupStep = 1;
        break;
    case 1:
        co_await requestMicrophoneAccess();
        setupStep = 2;
        break;
    case 2:
        platform_.permissions.isAccessibilityTrusted(true);
        setupStep = 3;
        break;
    case 3:
        platform_.permissions.requestListenEventAccess();
        refreshDictationKey();
        setupStep = 4;
        break;
    default:
        co_await runSetupDownload();
        break;
    }
}

Task<> AppModel::runSetupDownload() {
    // A press while the step runs, or while models must not change, does nothing (the setup
    // window shows why).
    if (setupDownloadRunning_ || !canManageModels()) co_return;
    setupDownloadRunning_ = true;
    struct Reset {
        AppModel* model;
        Liveness life;
        ~Reset() {
            if (!life.expired()) model->setupDownloadRunning_ = false;
        }
    } reset{this, life()};

    // The files are about to change under the engines: they stop at once.
    co_await stopEngines();
    bool failed = false;
    try {
        co_await downloads.downloadMissingForSetup();
    } catch (const std::exception&) {
        // The download's failure is shown from the download state; cancellation is silent.
        failed = true;
    }
    if (reset.life.expired()) co_return;
    // Unloaded again, but not under a flow that started meanwhile: that one's last use does it.
    co_await engineLeases.unloadWhenFree(Engines::both());
    if (failed) co_return;
    // Ready as the models folder stands now (models may have been placed there since the
    // records were last read, and a run with nothing to fetch reads nothing).
    downloads.refresh();
    if (!downloads.isReady.get()) co_return;
    settings.setupCompleted = true;  // saved even when it was already
    needsSetup = false;
    closeSceneWindows("setup");
}

}  // namespace lark
