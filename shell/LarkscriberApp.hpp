#pragma once
// The application: the one place that makes the Linux adapters, the runtime on Qt's event loop,
// the application model and the scenes, and hands each its parts.
//
// Scenes: the menu-bar extra (a tray icon whose window holds the command palette), the settings
// window, and the single windows "setup", "meeting", "files", "history" and "rewrite". No window
// opens by itself; the bootstrap opens the setup window when setup is needed. The application
// starts as an accessory (its windows stay out of the taskbar until one is presented).

#include <filesystem>
#include <memory>

#include "app/AppModel.hpp"
#include "app/BuildInfo.hpp"
#include "app/Updater.hpp"
#include "base/UserDefaults.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/LinuxPermissions.hpp"
#include "platform/linux/LinuxUrlOpener.hpp"
#include "platform/linux/LinuxWorkspace.hpp"
#include "platform/linux/FfmpegMediaDecoder.hpp"
#include "platform/linux/PulseAudioInput.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "platform/linux/PulseSystemAudioSource.hpp"
#include "platform/linux/QtMainExecutor.hpp"
#include "platform/linux/QtPasteboard.hpp"
#include "platform/linux/QtWindowSystem.hpp"
#include "platform/linux/QwenLanguageModelRuntime.hpp"
#include "platform/linux/SystemLog.hpp"
#include "platform/linux/BpeTokenizerLibrary.hpp"
#include "platform/linux/WhisperSpeechComponent.hpp"
#include "platform/linux/SourceLevelSpeechToolkit.hpp"
#include "platform/linux/UnavailableUpdateFramework.hpp"
#include "platform/linux/X11Desktop.hpp"
#include "platform/linux/XTestSyntheticEvents.hpp"
#include "platform/linux/SessionKeys.hpp"
#include "platform/linux/SessionProbe.hpp"
#include "platform/linux/X11HotKeyProbe.hpp"
#include "platform/linux/X11PointerEvents.hpp"
#include "platform/linux/XdgLoginItem.hpp"
#include "runtime/ThreadPool.hpp"
#include "ui/CommandPaletteController.hpp"
#include "ui/OverlayPanel.hpp"
#include "windows/MenuBarLabel.hpp"
#include "windows/Scenes.hpp"

namespace lark {

class LarkscriberApp {
public:
    // Needs the QApplication. `executable`: this program's file, beside which its helper programs
    // are installed (the capsule's host) and which the autostart entry and the bound-key commands
    // start.
    explicit LarkscriberApp(std::filesystem::path executable = runningExecutable());
    ~LarkscriberApp();
    LarkscriberApp(const LarkscriberApp&) = delete;
    LarkscriberApp& operator=(const LarkscriberApp&) = delete;

    // This process's executable file.
    static std::filesystem::path runningExecutable();

    // Shows the menu-bar label, which runs the bootstrap.
    void start();

    AppModel& model() { return *model_; }
    ui::Scenes& scenes() { return scenes_; }
    ui::MenuBarLabel& menuBarLabel() { return *label_; }
    ui::MenuBarWindow& menuBarWindow() { return *menuWindow_; }
    ui::CommandPaletteController& floatingPalette() { return palette_; }
    linux_::LinuxWorkspace& workspace() { return workspace_; }
    linux_::QtWindowSystem& windowSystem() { return windows_; }
    linux_::QtMainExecutor& mainExecutor() { return main_; }
    runtime::ThreadPool& pool() { return pool_; }
    const linux_::SessionReport& session() const { return session_; }

private:
    // At the end: cancels a running download and waits (briefly) until it has ended.
    void endDownload();
    // Picks the Wayland session's output adapters (nothing on X11).
    void chooseWaylandOutput();

    runtime::ThreadPool pool_;
    linux_::QtMainExecutor main_;
    linux_::X11Desktop desktop_;
    linux_::LinuxWorkspace workspace_{desktop_};
    linux_::PulseAudioInput microphone_;
    linux_::PulseSystemAudioSource systemAudio_;
    linux_::FfmpegMediaDecoder mediaDecoder_;
    linux_::LinuxPermissions permissions_{microphone_, systemAudio_};
    std::filesystem::path executable_;
    linux_::XdgLoginItem loginItem_;
    linux_::LinuxUrlOpener urlOpener_;
    linux_::QtWindowSystem windows_{desktop_};
    linux_::CurlHttpClient http_;
    linux_::PosixProcessLauncher processes_;
    linux_::WhisperSpeechComponent speechComponent_{pool_};
    linux_::SourceLevelSpeechToolkit speechToolkit_;
    linux_::QwenLanguageModelRuntime languageModels_{pool_};
    linux_::BpeTokenizerLibrary tokenizers_{pool_};
    linux_::AtspiAccessibility accessibility_;
    linux_::QtPasteboard pasteboard_;
    linux_::XTestSyntheticEvents events_;
    // On a Wayland session, what the compositor offers in their place (null where it does not):
    // the clipboard over data control, typing over the virtual keyboard.
    std::unique_ptr<platform::Pasteboard> waylandPasteboard_;
    std::unique_ptr<platform::SyntheticEvents> waylandEvents_;
    linux_::SystemLog outputLog_{"output"};
    UserDefaults userDefaults_{UserDefaults::defaultFile()};
    linux_::UnavailableUpdateFramework updateFramework_{userDefaults_};
    Updater updater_{updateFramework_, build::updateSigningKey, main_};  // Updater::shared()
    linux_::SessionReport session_;  // what this desktop session offers, probed once
    linux_::SessionKeys keys_;        // the dictation key and the shortcuts chosen from it
    linux_::X11HotKeyProbe hotKeys_;
    linux_::SystemLog hotkeyLog_{"hotkeys"};
    linux_::X11PointerEvents pointerEvents_;
    ui::OverlayPanel overlay_{main_, main_, pointerEvents_, events_};  // OverlayPanel.shared
    ui::CommandPaletteController palette_;
    std::unique_ptr<AppModel> model_;
    ui::Scenes scenes_;
    std::unique_ptr<ui::MenuBarWindow> menuWindow_;
    std::unique_ptr<ui::MenuBarLabel> label_;
};

}  // namespace lark
