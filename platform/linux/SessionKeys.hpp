#pragma once
// The dictation key and the global shortcuts of this session, chosen once from the session's
// report (SessionProbe): on X11 the XInput2 tap and the key grabs as always; on Wayland the
// keyboards' input devices when this user may read them, else the desktop's GlobalShortcuts
// portal, else our bus method that the user binds in the desktop's own shortcut settings. The
// portal and the bus method share one signalled key: the portal's Activated presses it,
// Deactivated releases it; a desktop that sends a second Activated without a Deactivated
// between sends no releases at all, and from then on each Activated is a tap (hands-free: one
// starts, the next finishes). With the portal the bus method is offered as well.
//
// What became of the choice is a KeyRoute, kept on the main executor: with the portal, the keys the
// desktop bound (followed as the user changes them in the desktop's settings), and a portal that
// went away and could not be set up again (lost, until it is back).

#include <functional>
#include <memory>
#include <string>

#include "app/BuildInfo.hpp"
#include "app/GlobalShortcutStore.hpp"
#include "platform/KeyEventTap.hpp"
#include "platform/KeyRoute.hpp"
#include "platform/linux/DictationBusService.hpp"
#include "platform/linux/GlobalShortcutsPortal.hpp"
#include "platform/linux/SessionProbe.hpp"
#include "platform/linux/SignalledKeys.hpp"
#include "runtime/Executor.hpp"

namespace lark::linux_ {

class SessionKeys {
public:
    struct Options {
        std::string executable;  // our program, for the commands the user binds
        std::string portalService = GlobalShortcutsPortal::desktopService;
        std::string busName = DictationBusService::defaultName;
        EvdevKeyboards::Options input;
        std::string appId = build::bundleIdentifier;  // our desktop entry's name, for the portal
    };

    SessionKeys(const SessionReport& report, runtime::Executor& main, UserDefaults& defaults,
                Options options);
    ~SessionKeys();
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;

    KeyAdapter adapter() const { return adapter_; }
    platform::KeyEventSource& keyEvents() { return *keys_; }
    GlobalShortcutStore& shortcuts() { return *shortcuts_; }

    // Starts the portal's session (it may ask the user); later changes of the route reach
    // onRoute on the main executor.
    void start();
    const platform::KeyRoute& route() const { return route_; }
    std::function<void(const platform::KeyRoute&)> onRoute;

private:
    void portalActivated(const std::string& id);  // on the bus thread
    void portalDeactivated(const std::string& id);
    void update(std::function<void(platform::KeyRoute&)> change);  // from any thread

    runtime::Executor& main_;
    Options options_;
    KeyAdapter adapter_;
    std::unique_ptr<platform::KeyEventSource> keys_;
    std::unique_ptr<GlobalShortcutStore> shortcuts_;
    SignalledKeyEventSource* signalledKeys_ = nullptr;
    SignalledShortcuts* signalledShortcuts_ = nullptr;
    std::unique_ptr<DictationBusService> bus_;
    std::unique_ptr<GlobalShortcutsPortal> portal_;
    std::atomic<bool> handsFree_{false};  // the bus thread's, read by the page through route_
    platform::KeyRoute route_;
    std::shared_ptr<SessionKeys*> self_;
};

}  // namespace lark::linux_
