#include "platform/linux/GlobalShortcutsPortal.hpp"

#include <gio/gio.h>

namespace lark::linux_ {

namespace {

constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
constexpr const char* interfaceName = "org.freedesktop.portal.GlobalShortcuts";
constexpr int callTimeoutMs = 5000;

using Portal = platform::KeyRoute::Portal;
using Answered = std::function<void(std::uint32_t, GVariant*)>;

// The object path of the request a call with this token makes (the portal's own rule).
std::string requestPath(const std::string& uniqueName, const std::string& token) {
    std::string sender = uniqueName.empty() ? "" : uniqueName.substr(1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(objectPath) + "/request/" + sender + "/" + token;
}

struct Pending {
    GlobalShortcutsPortal* portal;
    GDBusConnection* connection;
    unsigned subscription = 0;
    Answered answered;
    std::function<void(const std::string&)> failed;
};

void responded(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    Answered answered = std::move(pending->answered);
    // Unsubscribing frees `pending`.
    g_dbus_connection_signal_unsubscribe(connection, pending->subscription);
    if (answered) answered(code, results);
    g_variant_unref(results);
}

void called(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;  // the answer comes as the request's Response
    }
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const std::string message = error->message;
    g_error_free(error);
    if (cancelled) return;  // the portal object is going away
    auto failedFn = std::move(pending->failed);
    g_dbus_connection_signal_unsubscribe(G_DBUS_CONNECTION(source), pending->subscription);
    if (failedFn) failedFn(message);
}

void freePending(gpointer data) { delete static_cast<Pending*>(data); }

GVariant* options(const std::string& token, const char* extraKey = nullptr,
                  const std::string& extraValue = {}) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (extraKey) g_variant_builder_add(&builder, "{sv}", extraKey, g_variant_new_string(extraValue.c_str()));
    return g_variant_builder_end(&builder);
}

}  // namespace

GlobalShortcutsPortal::GlobalShortcutsPortal(std::string service)
    : service_(std::move(service)), bus_(SessionBus::connect(&busError_)), cancellable_(g_cancellable_new()) {}

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
    if (bus_) {
        bus_->invokeAndWait([this] {
            g_cancellable_cancel(cancellable_);
            GDBusConnection* connection = bus_->connection();
            for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection, id);
            subscriptions_.clear();
            handlers_ = {};
            if (!session_.empty()) {
                g_dbus_connection_call(connection, service_.c_str(), session_.c_str(),
                                       "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            }
        });
        bus_.reset();
    }
    g_object_unref(cancellable_);
}

std::string GlobalShortcutsPortal::token() { return "larkscriber" + std::to_string(++tokens_); }

void GlobalShortcutsPortal::start(std::vector<Shortcut> shortcuts, Handlers handlers) {
    if (!bus_) {
        if (handlers.state) handlers.state(Portal::failed, busError_);
        return;
    }
    bus_->invoke([this, shortcuts = std::move(shortcuts), handlers = std::move(handlers)]() mutable {
        shortcuts_ = std::move(shortcuts);
        handlers_ = std::move(handlers);
        if (handlers_.state) handlers_.state(Portal::asking, {});
        GDBusConnection* connection = bus_->connection();
        for (const char* member : {"Activated", "Deactivated"}) {
            subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                connection, nullptr, interfaceName, member, objectPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                   GVariant* parameters, gpointer data) {
                    static_cast<GlobalShortcutsPortal*>(data)->keySignal(signal, parameters);
                },
                this, nullptr));
        }
        const std::string sessionToken = token();
        const std::string requestToken = token();
        request("CreateSession",
                g_variant_new("(@a{sv})", options(requestToken, "session_handle_token", sessionToken)),
                requestToken, [this](std::uint32_t code, GVariant* results) { created(code, results); });
    });
}

// On the bus thread: calls `method` and hands its request's Response to `answered`.
void GlobalShortcutsPortal::request(const char* method, GVariant* parameters, const std::string& token,
                                    Answered answered) {
    GDBusConnection* connection = bus_->connection();
    auto* pending = new Pending{this, connection, 0, std::move(answered),
                                [this](const std::string& problem) { failed(Portal::failed, problem); }};
    // Subscribed before the call, so that a quick answer is not missed.
    pending->subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, "org.freedesktop.portal.Request", "Response",
        requestPath(bus_->uniqueName(), token).c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        responded, pending, freePending);
    g_dbus_connection_call(connection, service_.c_str(), objectPath, interfaceName, method, parameters,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, cancellable_,
                           called, pending);
}

void GlobalShortcutsPortal::created(std::uint32_t code, GVariant* results) {
    if (code != 0) {
        failed(code == 1 ? Portal::refused : Portal::failed,
               code == 1 ? "The session was refused." : "The desktop could not create the session.");
        return;
    }
    const gchar* handle = nullptr;
    if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
        !g_variant_lookup(results, "session_handle", "&o", &handle)) {
        failed(Portal::failed, "The desktop gave no session.");
        return;
    }
    session_ = handle;
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const Shortcut& shortcut : shortcuts_) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "description",
                              g_variant_new_string(shortcut.description.c_str()));
        if (!shortcut.preferredTrigger.empty()) {
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                  g_variant_new_string(shortcut.preferredTrigger.c_str()));
        }
        g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &properties);
    }
    const std::string requestToken = token();
    request("BindShortcuts",
            g_variant_new("(oa(sa{sv})s@a{sv})", session_.c_str(), &list, "", options(requestToken)),
            requestToken, [this](std::uint32_t answer, GVariant*) { bound(answer); });
}

void GlobalShortcutsPortal::bound(std::uint32_t code) {
    if (code != 0) {
        failed(code == 1 ? Portal::refused : Portal::failed,
               code == 1 ? "The shortcuts were refused." : "The desktop could not bind the shortcuts.");
        return;
    }
    if (handlers_.state) handlers_.state(Portal::bound, {});
}

void GlobalShortcutsPortal::failed(Portal state, const std::string& problem) {
    if (handlers_.state) handlers_.state(state, problem);
}

void GlobalShortcutsPortal::keySignal(const char* member, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (session_.empty() || session_ != session) return;  // another session's
    const auto& handler =
        std::string_view(member) == "Activated" ? handlers_.activated : handlers_.deactivated;
    if (handler) handler(id);
}

}  // namespace lark::linux_
