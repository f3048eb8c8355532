/*
 * Runs a small state machine on the bus thread: start stores the shortcuts and handlers there,
 * setUp asks for a session, created takes its handle and asks for the bindings, and bound reports
 * the triggers and the new state. Losing the portal or the session leads back to setUp. Answers
 * come later, so their callbacks carry the number of the attempt that sent them, and current turns
 * away those of an earlier one. The fields belong to that one thread, which is why no lock guards
 * them.
 */
#include "platform/linux/GlobalShortcutsPortal.hpp"

#include <utility>

#include <gio/gio.h>

namespace lark::linux_ {

namespace {

constexpr const char* interfaceName = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";

using Portal = platform::KeyRoute::Portal;

// The trigger descriptions of a list of shortcuts (a(sa{sv})), by id.
GlobalShortcutsPortal::Triggers triggersOf(GVariant* shortcuts) {
    GlobalShortcutsPortal::Triggers triggers;
    // A null or differently typed list gives an empty map, so bound can pass on whatever its
    // lookup returned.
    if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return triggers;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    // The id is lent by the list, but "@a{sv}" hands over a reference that has to be dropped in
    // each round.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        const gchar* description = nullptr;
        // The description is borrowed from properties, so it is copied into the map before the
        // unref. A shortcut without one stays in the map with an empty text.
        triggers[id] = g_variant_lookup(properties, "trigger_description", "&s", &description) ? description : "";
        g_variant_unref(properties);
    }
    return triggers;
}

}  // namespace

GlobalShortcutsPortal::GlobalShortcutsPortal(std::string service, std::string appId)
    : portal_(std::make_unique<PortalConnection>(std::move(service), std::move(appId))) {}

// The shutdown runs on the bus thread and is waited for, so it cannot overlap a handler running
// there. Once closing_ is set, current and lost turn away whatever still comes in.
GlobalShortcutsPortal::~GlobalShortcutsPortal() {
    if (portal_->connected()) {
        portal_->invokeAndWait([this] {
            closing_ = true;
            handlers_ = {};
            if (!session_.empty()) portal_->call(session_.c_str(), sessionInterface, "Close", nullptr);
        });
    }
    portal_.reset();  // what the portal still sends is dropped
}

void GlobalShortcutsPortal::start(std::vector<Shortcut> shortcuts, Handlers handlers) {
    if (!portal_->connected()) {
        // Without a connection the state handler runs on the caller's thread, before start
        // returns.
        if (handlers.state) handlers.state(Portal::failed, portal_->problem());
        return;
    }
    portal_->invoke([this, shortcuts = std::move(shortcuts), handlers = std::move(handlers)]() mutable {
        shortcuts_ = std::move(shortcuts);
        handlers_ = std::move(handlers);
        const char* path = PortalConnection::objectPath;
        // These subscriptions are made before the first set-up and outlive a lost session; the
        // handlers pick out our session by its handle.
        portal_->subscribe(interfaceName, "Activated", path, [this](GVariant* p) { keySignal(true, p); });
        portal_->subscribe(interfaceName, "Deactivated", path, [this](GVariant* p) { keySignal(false, p); });
        portal_->subscribe(interfaceName, "ShortcutsChanged", path, [this](GVariant* p) { shortcutsChanged(p); });
        portal_->vanished = [this] { lost(false); };
        portal_->appeared = [this] {
            if (waitingForPortal_) setUp();
        };
        setUp();
    });
}

void GlobalShortcutsPortal::setUp() {
    // Raising the number makes earlier answers stale: once attempt 2 has begun, a late reply to
    // attempt 1 fails current(1) and changes nothing.
    const auto attempt = ++attempt_;
    waitingForPortal_ = false;
    if (handlers_.state) handlers_.state(Portal::asking, {});
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(portal_->token().c_str()));
    portal_->request(
        interfaceName, "CreateSession", nullptr, g_variant_builder_end(&options),
        [this, attempt](std::uint32_t code, GVariant* results) {
            if (current(attempt)) created(code, results);
        },
        [this, attempt](const std::string& problem) {
            if (!current(attempt)) return;
            // A portal that went away and cannot be started: bound again once it is back.
            waitingForPortal_ = true;
            // The same problem is reported as failed on a first set-up and as lost when it follows
            // a loss.
            failed(recovering_ ? Portal::lost : Portal::failed, problem);
        });
}

void GlobalShortcutsPortal::created(std::uint32_t code, GVariant* results) {
    // Portal responses use 0 for success, 1 for a request the user cancelled and other values for
    // any other ending.
    if (code != 0) {
        failed(code == 1 ? Portal::refused : Portal::failed,
               code == 1 ? "The session was refused." : "The desktop could not create the session.");
        return;
    }
    const gchar* handle = nullptr;
    // The handle is accepted as a string or as an object path. Either way it is borrowed from
    // results, and session_ takes a copy.
    if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
        !g_variant_lookup(results, "session_handle", "&o", &handle)) {
        failed(Portal::failed, "The desktop gave no session.");
        return;
    }
    // The "o" in the BindShortcuts arguments needs a valid path, and this text comes from another
    // process.
    if (!g_variant_is_object_path(handle)) {
        failed(Portal::failed, "The desktop gave no session.");
        return;
    }
    session_ = handle;
    closedSubscription_ = portal_->subscribe(sessionInterface, "Closed", session_.c_str(), [this](GVariant*) { lost(true); });
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const Shortcut& shortcut : shortcuts_) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
        if (!shortcut.preferredTrigger.empty()) {
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                  g_variant_new_string(shortcut.preferredTrigger.c_str()));
        }
        // Passing a builder for an array type ends and consumes it, so neither properties nor list
        // needs clearing by hand.
        g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &properties);
    }
    // Binding belongs to the set-up already running, so the number is reused. A loss in between
    // raises it and makes this answer stale.
    const auto attempt = attempt_;
    portal_->request(
        interfaceName, "BindShortcuts", g_variant_new("(oa(sa{sv})s)", session_.c_str(), &list, ""), nullptr,
        [this, attempt](std::uint32_t answer, GVariant* results) {
            if (current(attempt)) bound(answer, results);
        },
        [this, attempt](const std::string& problem) {
            if (current(attempt)) failed(Portal::failed, problem);
        });
}

void GlobalShortcutsPortal::bound(std::uint32_t code, GVariant* results) {
    if (code != 0) {
        failed(code == 1 ? Portal::refused : Portal::failed,
               code == 1 ? "The shortcuts were refused." : "The desktop could not bind the shortcuts.");
        return;
    }
    GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    // The triggers are reported before the bound state, so a listener already knows the keys when
    // it hears of it.
    if (handlers_.triggers) handlers_.triggers(triggersOf(shortcuts));
    if (shortcuts) g_variant_unref(shortcuts);
    // From here a closed session is set up again; while the flag was still set, lost would have
    // given up instead.
    recovering_ = false;
    if (handlers_.state) handlers_.state(Portal::bound, {});
}

void GlobalShortcutsPortal::lost(bool closed) {
    if (closing_) return;
    // Whatever was under way belongs to the portal that went; a set-up of its own follows.
    portal_->unsubscribe(std::exchange(closedSubscription_, 0));
    // With no handle stored, key signals of the old session are ignored until created stores a new
    // one.
    session_.clear();
    if (closed && recovering_) {
        // The desktop closed the session set up again before its shortcuts were bound: it does
        // not want them; asking again would only repeat that.
        ++attempt_;
        failed(Portal::lost, "The desktop closed the shortcuts' session.");
        return;
    }
    recovering_ = true;
    setUp();
}

void GlobalShortcutsPortal::failed(Portal state, const std::string& problem) {
    if (handlers_.state) handlers_.state(state, problem);
}

void GlobalShortcutsPortal::keySignal(bool activated, GVariant* parameters) {
    // g_variant_get needs a value that matches its format, so the type is checked first. The
    // strings it lends point into parameters.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (session_.empty() || session_ != session) return;  // another session's
    const auto& handler = activated ? handlers_.activated : handlers_.deactivated;
    if (handler) handler(id);
}

void GlobalShortcutsPortal::shortcutsChanged(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    const gchar* session = nullptr;
    GVariant* shortcuts = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
    if (!session_.empty() && session_ == session && handlers_.triggers) handlers_.triggers(triggersOf(shortcuts));
    // This reference came from the "@" in the format and is dropped for other sessions' signals
    // too.
    g_variant_unref(shortcuts);
}

}  // namespace lark::linux_
