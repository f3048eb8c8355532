#include "platform/linux/PortalRemoteDesktop.hpp"

#include "base/AppFolders.hpp"
#include "runtime/Completion.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lark::linux_ {

namespace {

constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";

constexpr unsigned keyboardDevice = 1;
constexpr unsigned persistUntilRevoked = 2;

// What a portal request answered: its response code (0: granted; none when no answer came in
// time or the portal did not take the call) and its results (owned).
struct Answer {
    std::optional<std::uint32_t> response;
    GVariant* results = nullptr;

    Answer() = default;
    Answer(std::uint32_t code, GVariant* answered) : response(code), results(answered ? g_variant_ref(answered) : nullptr) {}
    Answer(Answer&& other) noexcept : response(other.response), results(std::exchange(other.results, nullptr)) {}
    Answer& operator=(Answer&& other) noexcept {
        std::swap(response, other.response);
        std::swap(results, other.results);
        return *this;
    }
    ~Answer() {
        if (results) g_variant_unref(results);
    }
    bool granted() const { return response == 0u; }
    std::string string(const char* key) const {
        const gchar* value = nullptr;
        if (results && g_variant_lookup(results, key, "&s", &value)) return value;
        if (results && g_variant_lookup(results, key, "&o", &value)) return value;
        return {};
    }
    unsigned number(const char* key) const {
        guint32 value = 0;
        if (results) g_variant_lookup(results, key, "u", &value);
        return value;
    }
};

// One character as a key symbol, and where it ends in the text (UTF-8 bytes).
struct Key {
    std::uint32_t keysym;
    std::size_t end;
};

// The keys of a text; empty when it is empty, not UTF-8, or holds a character without a key
// symbol (nothing of it is typed then).
std::vector<Key> keysOf(const std::string& text) {
    std::vector<Key> keys;
    if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return keys;
    for (const char* p = text.data(); p < text.data() + text.size();) {
        const gunichar c = g_utf8_get_char(p);
        const std::uint32_t sym = c == '\n' ? XKB_KEY_Return : c == '\t' ? XKB_KEY_Tab : xkb_utf32_to_keysym(c);
        if (sym == XKB_KEY_NoSymbol) return {};
        p = g_utf8_next_char(p);
        keys.push_back({sym, static_cast<std::size_t>(p - text.data())});
    }
    return keys;
}

GVariant* vardict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
    return g_variant_builder_end(&builder);
}

}  // namespace

struct PortalRemoteDesktop::Impl {
    Impl(std::filesystem::path file, runtime::Clock& c, std::string service, std::string appId)
        : tokenFile(std::move(file)), clock(c), portal(std::move(service), std::move(appId)) {
        if (!portal.connected()) return;
        portal.invokeAndWait([this] { portal.vanished = [this] { sessionLost = true; }; });
    }
    ~Impl() {
        if (!portal.connected() || session.empty()) return;
        portal.invokeAndWait([this] { portal.call(session.c_str(), sessionInterface, "Close", nullptr); });
    }

    std::filesystem::path tokenFile;
    runtime::Clock& clock;
    PortalConnection portal;
    // The awaiting task's (on its executor).
    std::string session;   // the session's object path, once started
    bool refused = false;  // asked in this run and refused: not asked again
    bool starting = false;
    // Set on the bus thread: the desktop closed the session, or the portal went away.
    std::atomic<bool> sessionLost{false};
    unsigned closedSubscription = 0;  // the bus thread's

    std::string readToken() const {
        std::ifstream in(tokenFile);
        std::string token;
        std::getline(in, token);
        return token;
    }

    // Written to a new file of the user's alone (no other mode ever in between), then put in
    // place; what stood at the temporary name (a stale file, a link planted there) is removed,
    // never written through.
    void keepToken(const std::string& token) const {
        if (!folders::createPrivateFolder(tokenFile.parent_path())) return;
        const auto temporary = tokenFile.string() + ".new";
        int fd = -1;
        for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) ::unlink(temporary.c_str());
        }
        if (fd < 0) return;
        const std::string line = token + '\n';
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        const bool complete = written == line.size() && ::fsync(fd) == 0;
        ::close(fd);
        std::error_code ec;
        if (complete) std::filesystem::rename(temporary, tokenFile, ec);
        if (!complete || ec) ::unlink(temporary.c_str());
    }

    // The answer to a request, or none when it did not come within `timeout` on the clock.
    runtime::Task<Answer> request(const char* method, GVariant* head, GVariant* options, runtime::Duration timeout) {
        auto start = [this, method, head, options, timeout](runtime::Resolver<Answer> answer) {
            clock.schedule(clock.now() + timeout, [answer] { answer.resolve(); });
            portal.invoke([this, method, head, options, answer] {
                portal.request(
                    remoteDesktop, method, head, options,
                    [answer](std::uint32_t code, GVariant* results) { answer.resolve(code, results); },
                    [answer](const std::string&) { answer.resolve(); });
            });
        };
        co_return co_await runtime::awaitCompletion<Answer>(std::move(start));
    }

    void close(const std::string& handle) {
        portal.invoke([this, handle] { portal.call(handle.c_str(), sessionInterface, "Close", nullptr); });
    }

    // Follows the session's Closed signal (and no earlier session's).
    void watch(const std::string& handle) {
        portal.invoke([this, handle] {
            portal.unsubscribe(std::exchange(closedSubscription, 0));
            closedSubscription =
                portal.subscribe(sessionInterface, "Closed", handle.c_str(), [this](GVariant*) { sessionLost = true; });
        });
    }

    runtime::Task<bool> start() {
        // (Built outside the co_await expressions: g++ 12 mishandles temporaries inside them.)
        const std::string sessionToken = portal.token();
        GVariant* creation = vardict({{"session_handle_token", g_variant_new_string(sessionToken.c_str())}});
        Answer created = co_await request("CreateSession", nullptr, creation, answerTimeout);
        const std::string handle = created.string("session_handle");
        if (!created.granted() || !g_variant_is_object_path(handle.c_str())) co_return false;

        const std::string kept = readToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(keyboardDevice));
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persistUntilRevoked));
        if (!kept.empty()) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
        GVariant* selectHead = g_variant_new("(o)", handle.c_str());
        GVariant* selection = g_variant_builder_end(&options);
        Answer selected = co_await request("SelectDevices", selectHead, selection, answerTimeout);
        if (!selected.granted()) {
            close(handle);
            co_return false;
        }

        GVariant* startHead = g_variant_new("(os)", handle.c_str(), "");
        Answer started = co_await request("Start", startHead, nullptr, consentTimeout);
        if (!started.granted() || (started.number("devices") & keyboardDevice) == 0) {
            refused = true;  // refused, or never answered: closing the session takes its dialog away
            close(handle);
            co_return false;
        }
        const std::string token = started.string("restore_token");
        if (!token.empty()) keepToken(token);
        watch(handle);
        session = handle;
        co_return true;
    }

    runtime::Task<bool> ready() {
        if (sessionLost.exchange(false)) session.clear();
        if (!session.empty()) co_return true;
        if (refused || starting || !portal.connected()) co_return false;
        starting = true;
        const bool started = co_await start();
        starting = false;
        co_return started;
    }

    // On the bus thread: presses and releases keys[next...] one after the other in `handle`;
    // `done` learns how many went out (a key whose press went out counts).
    void send(const std::string& handle, std::shared_ptr<const std::vector<Key>> keys, std::size_t next, bool release,
              runtime::Resolver<std::size_t> done) {
        if (next == keys->size()) {
            done.resolve(next);
            return;
        }
        portal.call(PortalConnection::objectPath, remoteDesktop, "NotifyKeyboardKeysym",
                    g_variant_new("(o@a{sv}iu)", handle.c_str(), vardict({}),
                                  static_cast<gint32>((*keys)[next].keysym), release ? 0u : 1u),
                    [this, handle, keys, next, release, done](const std::string& problem) {
                        if (!problem.empty()) {
                            sessionLost = true;  // the next text starts a new session
                            done.resolve(release ? next + 1 : next);
                        } else if (!release) {
                            send(handle, keys, next, true, done);
                        } else {
                            send(handle, keys, next + 1, false, done);
                        }
                    });
    }
};

PortalRemoteDesktop::PortalRemoteDesktop(std::filesystem::path tokenFile, runtime::Clock& clock, std::string service,
                                         std::string appId)
    : impl_(std::make_shared<Impl>(std::move(tokenFile), clock, std::move(service), std::move(appId))) {}

PortalRemoteDesktop::~PortalRemoteDesktop() = default;

bool PortalRemoteDesktop::available(const std::string& service) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service.c_str(), PortalConnection::objectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", remoteDesktop, "version"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

bool PortalRemoteDesktop::canTypeText() { return impl_->portal.connected() && !impl_->refused; }

runtime::Task<std::size_t> PortalRemoteDesktop::typeText(std::string text) {
    // Kept while this waits, whatever happens to us meanwhile; the bus thread only borrows it.
    const std::shared_ptr<Impl> impl = impl_;
    const auto keys = std::make_shared<const std::vector<Key>>(keysOf(text));
    if (keys->empty()) co_return 0;
    std::size_t typed = 0;
    // A session that turns out gone at the first key (closed before we heard of it) is replaced
    // once, with the kept token.
    for (int attempt = 0; attempt < 2 && typed == 0; ++attempt) {
        if (!co_await impl->ready()) co_return 0;
        auto type = [raw = impl.get(), handle = impl->session, keys](runtime::Resolver<std::size_t> done) {
            raw->portal.invoke([raw, handle, keys, done] { raw->send(handle, keys, 0, false, done); });
        };
        typed = co_await runtime::awaitCompletion<std::size_t>(std::move(type));
        if (!impl->sessionLost) break;
    }
    co_return typed == 0 ? 0 : (*keys)[typed - 1].end;
}

}  // namespace lark::linux_
