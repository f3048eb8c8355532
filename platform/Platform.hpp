#pragma once
// Everything the application model uses of the platform, handed to it in one piece: the entry
// fills it with the Linux adapters, tests with the fakes. A new port joins as one more member.

#include "platform/Accessibility.hpp"
#include "platform/AudioInput.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/GlobalShortcuts.hpp"
#include "platform/HotKeyProbe.hpp"
#include "platform/HttpClient.hpp"
#include "platform/KeyEventTap.hpp"
#include "platform/LanguageModelRuntime.hpp"
#include "platform/LoginItem.hpp"
#include "platform/Pasteboard.hpp"
#include "platform/Log.hpp"
#include "platform/MediaDecoder.hpp"
#include "platform/Pasteboard.hpp"
#include "platform/Permissions.hpp"
#include "platform/PlatformWords.hpp"
#include "platform/SpeechComponent.hpp"
#include "platform/SpeechToolkit.hpp"
#include "platform/SyntheticEvents.hpp"
#include "platform/SystemAudioSource.hpp"
#include "platform/Tokenizer.hpp"
#include "platform/UrlOpener.hpp"
#include "platform/WindowSystem.hpp"
#include "platform/Workspace.hpp"

namespace lark {
class UserDefaults;
}

namespace lark::platform {

struct Platform {
    Workspace& workspace;
    Permissions& permissions;
    LoginItem& loginItem;
    UrlOpener& urlOpener;
    WindowSystem& windows;
    AudioInput& microphone;
    SystemAudioSource& systemAudio;
    MediaDecoder& mediaDecoder;
    HttpClient& http;
    ProcessLauncher& processes;
    SpeechComponent& speechComponent;
    SpeechToolkit& speechToolkit;
    LanguageModelRuntime& languageModels;
    TokenizerLibrary& tokenizers;
    KeyEventSource& keyEvents;
    GlobalShortcuts& shortcuts;
    HotKeyProbe& hotKeys;
    Log& hotkeyLog;              // the log of the dictation key and the shortcut probe
    lark::UserDefaults& userDefaults;  // where the global shortcuts keep their combinations
    Accessibility& accessibility;
    Pasteboard& pasteboard;
    SyntheticEvents& events;
    PlatformWords words;  // the desktop's own names for keys, this machine and its panes
};

}  // namespace lark::platform
