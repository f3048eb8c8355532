#pragma once
// Our own object on the session bus, for desktops that let no application hear a held key: the
// user binds a key in the desktop's shortcut settings to a command of ours (`larkscriber
// --toggle-dictation`), which calls one of these methods. They take no arguments, so nothing a
// caller sends is ever read as a command:
//   ToggleDictation   starts a hands-free dictation, or finishes the one running
//   CancelDictation   what Escape does
//   CommandPalette    opens the command palette
//   RewriteSelection  rewrites the selected text
// The handlers run on a thread of ours.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/SessionBus.hpp"

namespace lark::linux_ {

class DictationBusService {
public:
    static constexpr const char* defaultName = "app.larkscriber.Larkscriber";
    static constexpr const char* objectPath = "/app/larkscriber/Larkscriber";
    static constexpr const char* interfaceName = "app.larkscriber.Larkscriber";

    // The command-line options of the program and the methods they call.
    struct Command {
        const char* option;
        const char* method;
    };
    static constexpr Command commands[] = {
        {"--toggle-dictation", "ToggleDictation"},
        {"--cancel-dictation", "CancelDictation"},
        {"--command-palette", "CommandPalette"},
        {"--rewrite-selection", "RewriteSelection"},
    };
    // The method an option calls; none for other arguments.
    static std::optional<std::string> methodForOption(std::string_view option);

    using Handlers = std::map<std::string, std::function<void()>>;  // by method

    // Exports the object and asks for the name; isServing tells whether both worked.
    explicit DictationBusService(Handlers handlers, std::string name = defaultName);
    ~DictationBusService();
    DictationBusService(const DictationBusService&) = delete;
    DictationBusService& operator=(const DictationBusService&) = delete;

    bool isServing() const { return serving_; }
    const std::string& problem() const { return problem_; }

    // The program's side: calls `method` on the running instance; the error in words, or none.
    static std::optional<std::string> call(const std::string& method, const std::string& name = defaultName);

    // The command line that runs `option` of the program at `executable`, quoted for a shell.
    static std::string commandLine(const std::string& executable, std::string_view option);

private:
    Handlers handlers_;
    std::string name_;
    std::unique_ptr<SessionBus> bus_;
    unsigned registration_ = 0;
    unsigned ownership_ = 0;
    bool serving_ = false;
    std::string problem_;
};

}  // namespace lark::linux_
