/*
 * Sets up the way this session hears the dictation key and the shortcuts, and keeps the route that
 * reports the outcome. The constructor builds the X11 or input-device pair outright, or else a
 * signalled pair driven by the bus service; start adds the portal where that was chosen. Bus and
 * portal callbacks feed the same signalled key. After construction the route is written only by
 * jobs that update posts to the main executor.
 */
#include "platform/linux/SessionKeys.hpp"

#include "platform/linux/EvdevGlobalShortcuts.hpp"
#include "platform/linux/EvdevKeyEventSource.hpp"
#include "platform/linux/X11GlobalShortcuts.hpp"
#include "platform/linux/X11KeyEventSource.hpp"
#include "platform/linux/X11Keys.hpp"

#include <X11/Xlib.h>

namespace lark::linux_ {

namespace {

constexpr const char* dictationId = platform::KeyRoute::dictationShortcut;

// A combination in the shortcuts notation the portal takes ("CTRL+SHIFT+e"); empty when its key
// has no name.
std::string portalTrigger(const platform::Shortcut& shortcut) {
    namespace carbon = platform::carbon;
    const char* key = XKeysymToString(keysymForKeyCode(shortcut.keyCode));
    if (!key) return {};
    std::string trigger;
    // The stored modifiers are Carbon's, with Command written as CTRL and Control as LOGO: cmdKey
    // and shiftKey with a key named e give "CTRL+SHIFT+e". Left and right variants give the same
    // word.
    if (shortcut.modifiers & carbon::cmdKey) trigger += "CTRL+";
    if (shortcut.modifiers & (carbon::controlKey | carbon::rightControlKey)) trigger += "LOGO+";
    if (shortcut.modifiers & (carbon::optionKey | carbon::rightOptionKey)) trigger += "ALT+";
    if (shortcut.modifiers & (carbon::shiftKey | carbon::rightShiftKey)) trigger += "SHIFT+";
    return trigger + key;
}

platform::KeyRoute::Kind routeKind(KeyAdapter adapter) {
    switch (adapter) {
    case KeyAdapter::x11: return platform::KeyRoute::Kind::x11;
    case KeyAdapter::inputDevices: return platform::KeyRoute::Kind::inputDevices;
    case KeyAdapter::portal: return platform::KeyRoute::Kind::portal;
    case KeyAdapter::command: return platform::KeyRoute::Kind::command;
    }
    return platform::KeyRoute::Kind::x11;
}

}  // namespace

SessionKeys::SessionKeys(const SessionReport& report, runtime::Executor& main, UserDefaults& defaults,
                         Options options)
    : main_(main), options_(std::move(options)), adapter_(chooseKeyAdapter(report)),
      self_(std::make_shared<SessionKeys*>(this)) {
    route_.kind = routeKind(adapter_);
    // True when event devices exist but no keyboard can be read: 12 devices with 0 readable
    // keyboards count as locked, 0 devices do not.
    route_.inputDevicesLocked = report.inputDevices > 0 && report.readableKeyboards == 0;
    switch (adapter_) {
    case KeyAdapter::x11:
        keys_ = std::make_unique<X11KeyEventSource>();
        shortcuts_ = std::make_unique<X11GlobalShortcuts>(main, defaults);
        return;
    case KeyAdapter::inputDevices:
        keys_ = std::make_unique<EvdevKeyEventSource>(options_.input);
        shortcuts_ = std::make_unique<EvdevGlobalShortcuts>(main, defaults, options_.input);
        return;
    case KeyAdapter::portal:
    case KeyAdapter::command:
        break;
    }
    auto keys = std::make_unique<SignalledKeyEventSource>();
    auto shortcuts = std::make_unique<SignalledShortcuts>(main, defaults);
    // These raw pointers keep the concrete types, whose tap, escape and trigger the base classes
    // are not used for; keys_ and shortcuts_ own the objects from here on.
    signalledKeys_ = keys.get();
    signalledShortcuts_ = shortcuts.get();
    keys_ = std::move(keys);
    shortcuts_ = std::move(shortcuts);

    SignalledKeyEventSource& signalled = *signalledKeys_;
    SignalledShortcuts& named = *signalledShortcuts_;
    // Built after both targets exist, because its handlers call straight into them. They refer to
    // the heap objects themselves, which stay in place when the owning pointers move.
    bus_ = std::make_unique<DictationBusService>(
        DictationBusService::Handlers{
            {"ToggleDictation", [&signalled] { signalled.tap(); }},
            {"CancelDictation", [&signalled] { signalled.escape(); }},
            {"CommandPalette",
             [&named] { named.trigger(std::string(platform::shortcuts::commandPalette.name)); }},
            {"RewriteSelection",
             [&named] { named.trigger(std::string(platform::shortcuts::rewriteSelection.name)); }},
        },
        options_.busName);
    // The route carries commands for the user to bind only when the service is up; otherwise it
    // carries the reason.
    if (bus_->isServing()) {
        auto command = [&](const char* option) {
            return DictationBusService::commandLine(options_.executable, option);
        };
        route_.toggleCommand = command("--toggle-dictation");
        route_.cancelCommand = command("--cancel-dictation");
        route_.paletteCommand = command("--command-palette");
        route_.rewriteCommand = command("--rewrite-selection");
    } else {
        route_.problem = bus_->problem();
    }
}

SessionKeys::~SessionKeys() {
    // Reset by hand because member order would destroy self_ and handsFree_ before the portal,
    // whose callbacks use both.
    portal_.reset();  // no portal signal after this
    bus_.reset();     // no method call after this
}

void SessionKeys::start() {
    // Does nothing for the other adapters, and a second call leaves the existing portal alone.
    if (adapter_ != KeyAdapter::portal || portal_) return;
    portal_ = std::make_unique<GlobalShortcutsPortal>(options_.portalService, options_.appId);
    std::vector<GlobalShortcutsPortal::Shortcut> wanted{
        {dictationId, "Dictation: hold to dictate, tap for hands-free", "Alt_R"}};
    for (const auto& name : {platform::shortcuts::commandPalette, platform::shortcuts::rewriteSelection}) {
        // The stored combination goes to the portal as the trigger to suggest. It is an empty
        // string when none is stored or its key has no name.
        const auto combination = shortcuts_->shortcut(name);
        wanted.push_back({std::string(name.name),
                          name.name == platform::shortcuts::commandPalette.name ? "Open the command palette"
                                                                                : "Rewrite the selected text",
                          combination ? portalTrigger(*combination) : std::string()});
    }
    portal_->start(std::move(wanted),
                   {[this](const std::string& id) { portalActivated(id); },
                    [this](const std::string& id) { portalDeactivated(id); },
                    [this](platform::KeyRoute::Portal state, const std::string& problem) {
                        // State and problem are copied into the change, since it runs later on the
                        // main executor.
                        update([state, problem](platform::KeyRoute& route) {
                            route.portal = state;
                            route.problem = problem;
                        });
                    },
                    [this](const GlobalShortcutsPortal::Triggers& triggers) {
                        update([triggers](platform::KeyRoute& route) { route.triggers = triggers; });
                    }});
}

// Three activations of the dictation key with no release between them go like this: the first
// presses, the second sets handsFree_ and releases, and the third is a whole tap. handsFree_ is
// not cleared again in this object's life.
void SessionKeys::portalActivated(const std::string& id) {
    if (id != dictationId) {
        // The other ids are the shortcut names that start registered, so they can be fired as they
        // are.
        signalledShortcuts_->trigger(id);
        return;
    }
    if (handsFree_) {
        signalledKeys_->tap();
        return;
    }
    if (signalledKeys_->isDown()) {
        // Pressed again with no release between: this desktop sends none. The press that is down
        // ends here, as a second tap would end it.
        handsFree_ = true;
        update([](platform::KeyRoute& route) { route.handsFree = true; });
        signalledKeys_->release();
        return;
    }
    signalledKeys_->press();
}

void SessionKeys::portalDeactivated(const std::string& id) {
    // In hands-free mode each tap has already released the key, so a Deactivated that still comes
    // is ignored.
    if (id == dictationId && !handsFree_) signalledKeys_->release();
}

void SessionKeys::update(std::function<void(platform::KeyRoute&)> change) {
    // The job may run after this object is gone. It holds self_ weakly, so lock then fails and the
    // change is dropped. That check covers the whole job only if the object is not destroyed on
    // another thread while the job runs.
    std::weak_ptr<SessionKeys*> self = self_;
    main_.post([self, change = std::move(change)] {
        auto keys = self.lock();
        if (!keys) return;
        SessionKeys& me = **keys;
        change(me.route_);
        // Called after each change, even one that leaves the route as it was; an unset callback is
        // skipped.
        if (me.onRoute) me.onRoute(me.route_);
    });
}

}  // namespace lark::linux_
