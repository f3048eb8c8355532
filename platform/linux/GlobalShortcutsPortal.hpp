#pragma once
// The desktop's global-shortcut service (the xdg desktop portal's GlobalShortcuts interface):
// one session, and all of our shortcuts bound in one request, so that the desktop asks the user
// once. The desktop then reports each bound shortcut going down (Activated) and, where it can, up
// again (Deactivated), and the keys the user gave them (their triggers, in the desktop's own
// words) when bound and whenever the user changes them. The user may refuse; the desktop may fail.
//
// A portal that goes away (its bus name loses its owner) or closes our session is set up again
// at once, which starts a portal that the bus starts on demand; where that cannot be done the
// session is reported lost and set up again when the portal's name has an owner again.
// Everything it reports arrives on a thread of ours, in order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/KeyRoute.hpp"
#include "platform/linux/PortalConnection.hpp"

struct _GVariant;

namespace lark::linux_ {

class GlobalShortcutsPortal {
public:
    static constexpr const char* desktopService = PortalConnection::desktopService;

    struct Shortcut {
        std::string id;
        std::string description;
        std::string preferredTrigger;  // in the shortcuts notation: "Alt_R", "CTRL+SHIFT+space"
    };
    using Triggers = std::map<std::string, std::string>;  // by shortcut id
    struct Handlers {
        std::function<void(const std::string& id)> activated;
        std::function<void(const std::string& id)> deactivated;
        // asking, then bound, refused (the user said no) or failed; lost when the portal went
        // away and is not back; with the desktop's words.
        std::function<void(platform::KeyRoute::Portal state, const std::string& problem)> state;
        // The keys the desktop bound to the shortcuts, as it describes them.
        std::function<void(const Triggers& triggers)> triggers;
    };

    // `appId` names us to the portal (our desktop entry's basename).
    GlobalShortcutsPortal(std::string service, std::string appId);
    // Closes the session; no handler runs once it has returned, whatever the portal still sends.
    ~GlobalShortcutsPortal();
    GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
    GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

    // Creates the session and binds the shortcuts; the handlers run on the bus thread.
    void start(std::vector<Shortcut> shortcuts, Handlers handlers);

private:
    void setUp();
    void created(std::uint32_t code, _GVariant* results);
    void bound(std::uint32_t code, _GVariant* results);
    // The portal went away, or closed our session (`closed`).
    void lost(bool closed);
    void failed(platform::KeyRoute::Portal state, const std::string& problem);
    void keySignal(bool activated, _GVariant* parameters);
    void shortcutsChanged(_GVariant* parameters);
    // Whether an answer still belongs to the set-up now running.
    bool current(std::uint64_t attempt) const { return !closing_ && attempt == attempt_; }

    std::unique_ptr<PortalConnection> portal_;
    // The bus thread's own.
    std::vector<Shortcut> shortcuts_;
    Handlers handlers_;
    std::string session_;
    unsigned closedSubscription_ = 0;
    std::uint64_t attempt_ = 0;  // raised by every set-up and every loss
    bool waitingForPortal_ = false;
    bool recovering_ = false;  // set up again after a loss, until bound
    bool closing_ = false;
};

}  // namespace lark::linux_
