#pragma once
// The desktop's global-shortcut service (the xdg desktop portal's GlobalShortcuts interface):
// one session, and all of our shortcuts bound in one request, so that the desktop asks the user
// once. The desktop then reports each bound shortcut going down (Activated) and, where it can, up
// again (Deactivated). The user may refuse; the desktop may fail. Everything it reports arrives on
// a thread of ours, in order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/KeyRoute.hpp"
#include "platform/linux/SessionBus.hpp"

struct _GCancellable;
struct _GVariant;

namespace lark::linux_ {

class GlobalShortcutsPortal {
public:
    static constexpr const char* desktopService = "org.freedesktop.portal.Desktop";

    struct Shortcut {
        std::string id;
        std::string description;
        std::string preferredTrigger;  // in the shortcuts notation: "Alt_R", "CTRL+SHIFT+space"
    };
    struct Handlers {
        std::function<void(const std::string& id)> activated;
        std::function<void(const std::string& id)> deactivated;
        // asking, then bound, refused (the user said no) or failed; with the desktop's words.
        std::function<void(platform::KeyRoute::Portal state, const std::string& problem)> state;
    };

    explicit GlobalShortcutsPortal(std::string service = desktopService);
    // Closes the session; no handler runs once it has returned.
    ~GlobalShortcutsPortal();
    GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
    GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

    // Creates the session and binds the shortcuts; the handlers run on the bus thread.
    void start(std::vector<Shortcut> shortcuts, Handlers handlers);

private:
    void request(const char* method, _GVariant* parameters, const std::string& token,
                 std::function<void(std::uint32_t code, _GVariant* results)> answered);
    void created(std::uint32_t code, _GVariant* results);
    void bound(std::uint32_t code);
    void failed(platform::KeyRoute::Portal state, const std::string& problem);
    void keySignal(const char* member, _GVariant* parameters);
    std::string token();

    std::string service_;
    std::unique_ptr<SessionBus> bus_;
    std::string busError_;
    _GCancellable* cancellable_;
    // The bus thread's own.
    std::vector<Shortcut> shortcuts_;
    Handlers handlers_;
    std::string session_;
    std::vector<unsigned> subscriptions_;
    unsigned tokens_ = 0;
};

}  // namespace lark::linux_
