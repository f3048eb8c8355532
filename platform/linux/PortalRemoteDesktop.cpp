#include "platform/linux/PortalRemoteDesktop.hpp"

#include "base/AppFolders.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace lark::linux_ {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";

constexpr unsigned keyboardDevice = 1;
constexpr unsigned persistUntilRevoked = 2;
// The user answers the consent dialog; a desktop that never answers ends the wait.
constexpr int consentTimeoutMs = 120000;
constexpr int callTimeoutMs = 5000;

// What a portal request answered: its response code (0: granted) and its results (owned).
struct Answer {
    unsigned response = 2;
    GVariant* results = nullptr;
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        if (results) g_variant_unref(results);
    }
    std::string string(const char* key) const {
        const gchar* value = nullptr;
        if (results && g_variant_lookup(results, key, "&s", &value)) return value;
        return {};
    }
    unsigned number(const char* key) const {
        guint32 value = 0;
        if (results) g_variant_lookup(results, key, "u", &value);
        return value;
    }
};

// Runs a GDBus call; true when it was answered without an error.
bool callSync(GDBusConnection* bus, const char* path, const char* interface, const char* method,
              GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, portalService, path, interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
        g_error_free(error);
        return false;
    }
    return true;
}

}  // namespace

struct PortalRemoteDesktop::Impl {
    std::filesystem::path tokenFile;
    GDBusConnection* bus = nullptr;
    std::string session;  // the session's object path, once started
    bool refused = false;  // asked in this run and refused: not asked again
    int tokens = 0;

    Impl() { bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
    ~Impl() {
        if (bus && !session.empty()) {
            callSync(bus, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr);
        }
        if (bus) g_object_unref(bus);
    }

    std::string readToken() const {
        std::ifstream in(tokenFile);
        std::string token;
        std::getline(in, token);
        return token;
    }

    void keepToken(const std::string& token) const {
        if (!folders::createPrivateFolder(tokenFile.parent_path())) return;
        const auto temporary = tokenFile.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            if (!out) return;
            ::chmod(temporary.c_str(), 0600);  // before the token is in it
            out << token << '\n';
            if (!out.flush()) return;
        }
        std::error_code ec;
        std::filesystem::rename(temporary, tokenFile, ec);
    }

    std::string nextToken() { return "lark" + std::to_string(++tokens); }

    // The object path of the request the portal makes for this token.
    std::string requestPath(const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
        for (auto& c : sender) {
            if (c == '.') c = '_';
        }
        return std::string(portalPath) + "/request/" + sender + "/" + token;
    }

    static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
        auto* answer = static_cast<std::pair<Answer*, bool>*>(data);
        if (answer->second || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        g_variant_get(parameters, "(u@a{sv})", &answer->first->response, &answer->first->results);
        answer->second = true;
    }

    // Calls a portal method whose answer arrives as a Response signal of its request. `options`
    // is a vardict builder the call's handle token is added to; `head` the arguments before it.
    void request(const char* method, GVariant* head, GVariantBuilder* options,
                 int timeoutMs, Answer& answer) {
        const std::string token = nextToken();
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        std::pair<Answer*, bool> waiting{&answer, false};
        // subscribed before the call, so that an answer cannot come first
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus, portalService, "org.freedesktop.portal.Request", "Response", requestPath(token).c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            &Impl::onResponse, &waiting, nullptr);
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_TUPLE);
        if (head) {
            GVariantIter iter;
            g_variant_iter_init(&iter, head);
            while (GVariant* child = g_variant_iter_next_value(&iter)) {
                g_variant_builder_add_value(&arguments, child);
                g_variant_unref(child);
            }
            g_variant_unref(head);
        }
        g_variant_builder_add_value(&arguments, g_variant_builder_end(options));
        if (callSync(bus, portalPath, remoteDesktop, method, g_variant_builder_end(&arguments))) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!waiting.second && std::chrono::steady_clock::now() < deadline) {
                g_main_context_iteration(nullptr, FALSE);
                if (!waiting.second) g_usleep(2000);
            }
        }
        g_dbus_connection_signal_unsubscribe(bus, subscription);
    }

    bool start() {
        if (!session.empty()) return true;
        if (refused || !bus) return false;
        GVariantBuilder options;

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(nextToken().c_str()));
        Answer created;
        request("CreateSession", nullptr, &options, callTimeoutMs, created);
        if (created.response != 0) return false;
        const std::string handle = created.string("session_handle");
        if (!g_variant_is_object_path(handle.c_str())) return false;

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(keyboardDevice));
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persistUntilRevoked));
        const std::string kept = readToken();
        if (!kept.empty()) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
        Answer selected;
        request("SelectDevices", g_variant_ref_sink(g_variant_new("(o)", handle.c_str())), &options,
                callTimeoutMs, selected);
        if (selected.response != 0) return false;

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        Answer started;
        request("Start", g_variant_ref_sink(g_variant_new("(os)", handle.c_str(), "")), &options,
                consentTimeoutMs, started);
        if (started.response != 0 || (started.number("devices") & keyboardDevice) == 0) {
            refused = true;
            callSync(bus, handle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr);
            return false;
        }
        const std::string token = started.string("restore_token");
        if (!token.empty()) keepToken(token);
        session = handle;
        return true;
    }

    bool key(std::uint32_t keysym, unsigned state) {
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
        return callSync(bus, portalPath, remoteDesktop, "NotifyKeyboardKeysym",
                        g_variant_new("(o@a{sv}iu)", session.c_str(), g_variant_builder_end(&none),
                                      static_cast<gint32>(keysym), state));
    }
};

PortalRemoteDesktop::PortalRemoteDesktop(std::filesystem::path tokenFile) : impl_(std::make_unique<Impl>()) {
    impl_->tokenFile = std::move(tokenFile);
}

PortalRemoteDesktop::~PortalRemoteDesktop() = default;

bool PortalRemoteDesktop::available() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const bool answered = callSync(bus, portalPath, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", remoteDesktop, "version"));
    g_object_unref(bus);
    return answered;
}

bool PortalRemoteDesktop::typeText(const std::string& text) {
    if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
    std::vector<std::uint32_t> keysyms;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const std::uint32_t sym = c == '\n' ? XKB_KEY_Return : c == '\t' ? XKB_KEY_Tab : xkb_utf32_to_keysym(c);
        if (sym == XKB_KEY_NoSymbol) return false;
        keysyms.push_back(sym);
    }
    if (!impl_->start()) return false;
    for (const auto sym : keysyms) {
        if (!impl_->key(sym, 1) || !impl_->key(sym, 0)) return false;
    }
    return true;
}

}  // namespace lark::linux_
