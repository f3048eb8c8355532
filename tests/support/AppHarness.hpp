#pragma once
// An application model on the virtual clock, with every port faked and a private home:
//
//   AppHarness h;                       // a fresh model, as at launch
//   h.app().bootstrap();
//   h.loop.advance(runtime::seconds(1));
//
// Files the model reads at creation (settings, installed models) are written by a function
// given to the constructor, which runs before the model is made:
//
//   AppHarness h([](AppHarness&) { AppHarness::writeSettings({{"setupCompleted", true}}); });
//
// The window opener that the menu-bar label would hand over is `h.handOverOpeners()`: it opens
// a window of the scene in the fake window system (as the framework does), and the settings
// opener opens the settings window. Both are recorded in `opened`.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/AppFolders.hpp"
#include "app/AppModel.hpp"
#include "base/JsonFile.hpp"
#include "base/UserDefaults.hpp"
#include "platform/fake/FakeAudioInput.hpp"
#include "platform/fake/FakeDesktop.hpp"
#include "platform/fake/FakeGlobalShortcuts.hpp"
#include "platform/fake/FakeHotKeyProbe.hpp"
#include "platform/fake/FakeHttpClient.hpp"
#include "platform/fake/FakeKeyEventSource.hpp"
#include "platform/fake/FakeLanguageModelRuntime.hpp"
#include "platform/fake/FakeLog.hpp"
#include "platform/fake/FakeLoginItem.hpp"
#include "platform/fake/FakeMediaDecoder.hpp"
#include "platform/fake/FakePermissions.hpp"
#include "platform/fake/FakeProcessLauncher.hpp"
#include "platform/fake/FakeSpeechComponent.hpp"
#include "platform/fake/FakeSpeechToolkit.hpp"
#include "platform/fake/FakeSystemAudioSource.hpp"
#include "platform/fake/FakeTokenizer.hpp"
#include "platform/fake/FakeUrlOpener.hpp"
#include "platform/fake/FakeWindowSystem.hpp"
#include "platform/fake/FakeWorkspace.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/FakeSurfaces.hpp"
#include "tests/support/TempHome.hpp"

namespace lark::test {

class AppHarness {
public:
    explicit AppHarness(std::function<void(AppHarness&)> beforeLaunch = {}) {
        if (beforeLaunch) beforeLaunch(*this);
        model_ = std::make_unique<AppModel>(
            runtime::Runtime{loop, loop.pool(), loop},
            platform::Platform{workspace, permissions, loginItem, urlOpener, windows,
                               soundInput ? *soundInput : microphone,
                               soundOutput ? *soundOutput : systemAudio, mediaDecoder,
                               hubHttp ? *hubHttp : http, hubProcesses ? *hubProcesses : processes,
                               speechComponent, speechToolkit,
                               languageModelRuntime ? *languageModelRuntime : languageModels,
                               tokenizerLibrary ? *tokenizerLibrary : tokenizers,
                               keySource ? *keySource : keyEvents,
                               shortcuts, hotKeys, hotkeyLog, userDefaults,
                               desktop.accessibility, desktop.pasteboard, desktop.events, words},
            Surfaces{overlay, palette}, modelHub, modelTables, curlTuning);
    }
    ~AppHarness() {
        // The model cancels its tasks as it goes; let them end before the loop does.
        model_.reset();
        loop.runUntilIdle();
    }
    AppHarness(const AppHarness&) = delete;
    AppHarness& operator=(const AppHarness&) = delete;

    AppModel& app() { return *model_; }

    // What the menu-bar label hands over: openers that open windows as the framework would.
    void handOverOpeners() {
        app().setOpeners(
            WindowOpener{[this](const std::string& scene) {
                opened.push_back(scene);
                if (openerCreatesWindows && !windows.findVisible(scene)) windows.addWindow(scene);
            }},
            SettingsOpener{[this] {
                opened.push_back("settings");
                if (openerCreatesWindows &&
                    !windows.findVisible(std::string(settingsWindowIdentifier))) {
                    windows.addWindow(std::string(settingsWindowIdentifier));
                }
            }});
    }

    // settings.json with the defaults of a first start, changed by `changes`.
    static void writeSettings(const nlohmann::json& changes) {
        auto json = SettingsStore::Stored{}.encode();
        json.update(changes);
        folders::createPrivateFolder(folders::applicationSupport());
        writeFileAtomically(folders::applicationSupport() / "settings.json", json.dump());
    }
    static nlohmann::json readSettings() {
        std::ifstream in(folders::applicationSupport() / "settings.json");
        return nlohmann::json::parse(in, nullptr, false);
    }

    // A model as if it had been downloaded: every expected file, of exactly its size (sparse,
    // so nothing is really written). Whisper in the variant this machine prefers.
    static void installModel(ModelID id) {
        const auto& tables = ModelFileTables::standard();
        const auto root = folders::models();
        if (id == ModelID::whisper) {
            const auto base = root / ModelCatalog::whisperFolderName;
            place(ModelCatalog::whisperModelFolder(base, ModelCatalog::turboVariant),
                  tables.whisperVariantFiles(ModelCatalog::turboVariant));
            place(ModelCatalog::whisperTokenizerFolder(base), tables.whisperTokenizer);
        } else if (id == ModelID::qwen) {
            place(root / ModelCatalog::qwenFolderName, tables.qwen);
        }
    }
    static void installRequiredModels() {
        installModel(ModelID::whisper);
        installModel(ModelID::qwen);
    }

    TempHome home;  // first: the model's files live here
    runtime::TestLoop loop;
    // The applications, accessibility tree, pasteboard and synthetic input the text goes into.
    fake::FakeDesktop desktop;
    fake::FakeWorkspace& workspace = desktop.workspace;
    fake::FakePermissions permissions;
    fake::FakeLoginItem loginItem;
    fake::FakeUrlOpener urlOpener;
    fake::FakeWindowSystem windows;
    fake::FakeAudioInput microphone;
    fake::FakeSystemAudioSource systemAudio;
    // Real sound ports in place of the two fakes above, set before launch (desktop tests).
    platform::AudioInput* soundInput = nullptr;
    platform::SystemAudioSource* soundOutput = nullptr;
    fake::FakeMediaDecoder mediaDecoder;
    fake::FakeHttpClient http;           // the model hub at `modelHub`
    fake::FakeProcessLauncher processes;  // the download children
    std::string modelHub = "https://hub.test/";
    // The exact sizes of the hub's files and curl's patience (a small loopback hub's, say).
    ModelFileTables modelTables = ModelFileTables::standard();
    CurlTuning curlTuning;
    // The real ports in place of the two fakes above, set before launch (tests against a
    // loopback hub with the real curl).
    platform::HttpClient* hubHttp = nullptr;
    platform::ProcessLauncher* hubProcesses = nullptr;
    fake::FakeSpeechComponent speechComponent{loop};  // recommends the turbo variant
    fake::FakeSpeechToolkit speechToolkit{loop};
    fake::FakeLanguageModelRuntime languageModels{loop};
    fake::FakeTokenizerLibrary tokenizers{loop};
    // The real language-model runtime and tokenizer library in place of the two fakes above,
    // set before launch (desktop tests).
    platform::LanguageModelRuntime* languageModelRuntime = nullptr;
    platform::TokenizerLibrary* tokenizerLibrary = nullptr;
    fake::FakeKeyEventSource keyEvents;
    platform::KeyEventSource* keySource = nullptr;  // a real key source instead, set before launch
    UserDefaults userDefaults{UserDefaults::defaultFile()};  // in the private home
    fake::FakeGlobalShortcuts shortcuts{loop, userDefaults};
    fake::FakeHotKeyProbe hotKeys;
    fake::FakeLog hotkeyLog;
    FakeOverlayPanel overlay;
    FakeCommandPalette palette;
    // The desktop's words, with panes the permission buttons can open (set before launch).
    platform::PlatformWords words{{"Right Alt", "Rechte Alt-Taste"},
                                  {"Left Alt", "Linke Alt-Taste"},
                                  {"this computer", "diesem Computer"},
                                  {"Keyboard access", "Tastaturzugriff"},
                                  {"in the system tray", "im Infobereich"},
                                  {"Updates are not available on Linux builds.",
                                   "Für Linux-Builds gibt es keine Updates."},
                                  "settings:input-monitoring",
                                  "settings:accessibility"};

    std::vector<std::string> opened;  // scenes the openers were asked for, and "settings"
    bool openerCreatesWindows = true;

private:
    static void place(const std::filesystem::path& folder, const ExpectedFiles& files) {
        for (const auto& f : files) {
            const auto path = folder / f.path;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary).close();
            std::filesystem::resize_file(path, static_cast<std::uintmax_t>(f.size));
        }
    }

    std::unique_ptr<AppModel> model_;
};

}  // namespace lark::test
