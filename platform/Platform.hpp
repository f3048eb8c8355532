#pragma once
// Everything the application model uses of the platform, handed to it in one piece: the entry
// fills it with the Linux adapters, tests with the fakes. A new port joins as one more member.

#include "platform/Accessibility.hpp"
#include "platform/AudioInput.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/HttpClient.hpp"
#include "platform/LanguageModelRuntime.hpp"
#include "platform/LoginItem.hpp"
#include "platform/Pasteboard.hpp"
#include "platform/Permissions.hpp"
#include "platform/SpeechComponent.hpp"
#include "platform/SpeechToolkit.hpp"
#include "platform/SyntheticEvents.hpp"
#include "platform/SystemAudioSource.hpp"
#include "platform/Tokenizer.hpp"
#include "platform/UrlOpener.hpp"
#include "platform/WindowSystem.hpp"
#include "platform/Workspace.hpp"

namespace lark::platform {

struct Platform {
    Workspace& workspace;
    Permissions& permissions;
    LoginItem& loginItem;
    UrlOpener& urlOpener;
    WindowSystem& windows;
    AudioInput& microphone;
    SystemAudioSource& systemAudio;
    HttpClient& http;
    ProcessLauncher& processes;
    SpeechComponent& speechComponent;
    SpeechToolkit& speechToolkit;
    LanguageModelRuntime& languageModels;
    TokenizerLibrary& tokenizers;
    Accessibility& accessibility;
    Pasteboard& pasteboard;
    SyntheticEvents& events;
};

}  // namespace lark::platform
