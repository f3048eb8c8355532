/*
 * Sends method calls to the desktop portal through GDBus and matches each request with the
 * Response signal that answers it. A request first waits for the registration call to be answered,
 * then subscribes to its own response path, and only then is sent. It stays in pending_ until
 * either its response or a failed call removes it and runs the matching callback. The lists and
 * flags have no lock: they are touched only on the bus thread, which the constructor and
 * destructor enter through invokeAndWait.
 */
#include "platform/linux/PortalConnection.hpp"

#include <algorithm>
#include <optional>

#include <gio/gio.h>

namespace lark::linux_ {

namespace {

constexpr const char* registryInterface = "org.freedesktop.host.portal.Registry";
// Limits the wait for a method's direct reply, not for the user: a request's Response may come
// much later.
constexpr int callTimeoutMs = 5000;

// What a method call's reply is handed to.
struct CallData {
    std::function<void(const std::string& problem)> done;
};

// Takes the reply of a call; the problem in words, empty when it worked, none when the call was
// cancelled (the connection is going away: nothing of it may be touched).
std::optional<std::string> replyProblem(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return std::string();
    }
    // Cancelled is kept apart from an empty problem because the callback's captured object may
    // already be gone; replied() then frees the call data without running it.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return std::nullopt;
    }
    std::string problem = error->message;
    g_error_free(error);
    return problem;
}

void replied(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallData> call(static_cast<CallData*>(data));
    const auto problem = replyProblem(source, result);
    if (problem && call->done) call->done(*problem);
}

// Owned by GDBus as the subscription's user data, and deleted through forgetSubscription once the
// subscription has ended.
struct Subscription {
    PortalConnection::Signalled signalled;
};

void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
    static_cast<Subscription*>(data)->signalled(parameters);
}

void forgetSubscription(gpointer data) { delete static_cast<Subscription*>(data); }

}  // namespace

// A request not yet answered. Its subscription stays 0 while it waits for registration, and its id
// is never reused, so a late reply can look it up after the object itself has been freed.
struct PortalConnection::Pending {
    std::uint64_t id;
    unsigned subscription = 0;
    Answered answered;
    Failed failed;
};

PortalConnection::PortalConnection(std::string service, std::string appId)
    : service_(std::move(service)), appId_(std::move(appId)), bus_(SessionBus::connect(&problem_)),
      cancellable_(g_cancellable_new()) {
    if (!bus_) return;
    // GDBus delivers callbacks to the main context of the thread that set up the watch, so this
    // has to run on the bus thread.
    bus_->invokeAndWait([this] {
        watch_ = g_bus_watch_name_on_connection(
            bus_->connection(), service_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                static_cast<PortalConnection*>(self)->ownerChanged(true);
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<PortalConnection*>(self)->ownerChanged(false);
            },
            this, nullptr);
    });
}

PortalConnection::~PortalConnection() {
    if (bus_) {
        bus_->invokeAndWait([this] {
            // Set before anything else, so that a callback still reaching this object returns
            // early.
            closing_ = true;
            g_cancellable_cancel(cancellable_);
            GDBusConnection* connection = bus_->connection();
            g_bus_unwatch_name(watch_);
            // Requests still waiting for their answer (a consent dialog still open) get none.
            for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection, id);
            subscriptions_.clear();
            pending_.clear();
            afterRegistration_.clear();
            vanished = nullptr;
            appeared = nullptr;
            // Sends out what is already queued, such as a session's Close call made just before
            // destruction, before the connection is dropped.
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        });
        bus_.reset();
    }
    g_object_unref(cancellable_);
}

std::string PortalConnection::token() { return "larkscriber" + std::to_string(++tokens_); }

// The watch reports once at the start and then on each change. A first report of "owned" only sets
// owned_; a later loss resets a finished registration and calls vanished, and the next owner leads
// to appeared.
void PortalConnection::ownerChanged(bool owned) {
    if (closing_) return;
    const bool first = !reported_;  // how it stood when we began to watch: no change
    reported_ = true;
    if (owned == owned_) return;
    owned_ = owned;
    // Another portal process (or none): it knows nothing of our registration. (A portal that our
    // own registration started answers a second one with an error, which is taken as done.)
    if (!first && registration_ == Registration::done) registration_ = Registration::none;
    if (!owned) {
        if (vanished) vanished();
    } else if (!first && appeared) {
        appeared();
    }
}

// Runs `then` at once if registration is done, otherwise queues it. Only the first caller sends
// the Register call; those arriving while it is under way just join the queue.
void PortalConnection::registered(std::function<void()> then) {
    if (registration_ == Registration::done) {
        then();
        return;
    }
    afterRegistration_.push_back(std::move(then));
    if (registration_ == Registration::asking) return;
    registration_ = Registration::asking;
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    // A portal without the registry (or one that registered us already) answers with an error:
    // the requests go ahead all the same.
    call(objectPath, registryInterface, "Register", g_variant_new("(s@a{sv})", appId_.c_str(), g_variant_builder_end(&none)),
         [this](const std::string&) {
             if (closing_) return;
             // Set before the queue runs, so a request made from one of these callbacks goes
             // straight through instead of registering again.
             registration_ = Registration::done;
             auto waiting = std::move(afterRegistration_);
             afterRegistration_.clear();
             for (auto& then : waiting) then();
         });
}

void PortalConnection::request(const char* interface, const char* method, GVariant* head, GVariant* options,
                               Answered answered, Failed failed) {
    const std::string handle = token();
    GVariantBuilder vardict;
    g_variant_builder_init(&vardict, G_VARIANT_TYPE_VARDICT);
    if (options) {
        // Sinking a floating reference makes it ours to release after its entries are copied; the
        // head is handled the same way below.
        g_variant_ref_sink(options);
        GVariantIter iter;
        g_variant_iter_init(&iter, options);
        while (GVariant* entry = g_variant_iter_next_value(&iter)) {
            g_variant_builder_add_value(&vardict, entry);
            g_variant_unref(entry);
        }
        g_variant_unref(options);
    }
    g_variant_builder_add(&vardict, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_TUPLE);
    // The head's members are copied one by one so that the options follow them in a single flat
    // tuple: "(o)" becomes "(oa{sv})", and a null head gives "(a{sv})".
    if (head) {
        g_variant_ref_sink(head);
        GVariantIter iter;
        g_variant_iter_init(&iter, head);
        while (GVariant* child = g_variant_iter_next_value(&iter)) {
            g_variant_builder_add_value(&arguments, child);
            g_variant_unref(child);
        }
        g_variant_unref(head);
    }
    g_variant_builder_add_value(&arguments, g_variant_builder_end(&vardict));
    // Holds a real reference, since the call may have to wait for registration; it is released
    // once the call has been sent.
    GVariant* parameters = g_variant_ref_sink(g_variant_builder_end(&arguments));

    auto pending = std::make_unique<Pending>(Pending{++requests_, 0, std::move(answered), std::move(failed)});
    Pending* raw = pending.get();
    pending_.push_back(std::move(pending));
    registered([this, raw, parameters, interface, method, handle] {
        // The object path of the request, by the portal's own rule; subscribed before the call,
        // so that a quick answer is not missed.
        std::string sender = bus_->uniqueName().substr(1);
        // A unique name of ":1.42" loses its colon and becomes "1_42", giving a path that ends in
        // "/request/1_42/" and the handle token.
        std::replace(sender.begin(), sender.end(), '.', '_');
        const std::string path = std::string(objectPath) + "/request/" + sender + "/" + handle;
        raw->subscription = subscribe("org.freedesktop.portal.Request", "Response", path.c_str(),
                                      [this, raw](GVariant* parameters) {
                                          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
                                          guint32 code = 2;
                                          GVariant* results = nullptr;
                                          g_variant_get(parameters, "(u@a{sv})", &code, &results);
                                          answer(raw, code, results);
                                          g_variant_unref(results);
                                      });
        // The Response can arrive before the method's reply and free the pending entry, so the
        // reply's callback captures the id and searches for it rather than keeping the pointer.
        const std::uint64_t id = raw->id;
        call(objectPath, interface, method, parameters, [this, id](const std::string& problem) {
            if (problem.empty() || closing_) return;  // the answer comes as the Response
            const auto it = std::find_if(pending_.begin(), pending_.end(),
                                         [id](const auto& p) { return p->id == id; });
            if (it != pending_.end()) refuse(it->get(), problem);
        });
        g_variant_unref(parameters);
    });
}

// The callback is moved out first because erasing the entry destroys it. It runs last, when the
// request is fully gone, so it may start another one.
void PortalConnection::answer(Pending* pending, std::uint32_t code, GVariant* results) {
    Answered answered = std::move(pending->answered);
    unsubscribe(pending->subscription);
    std::erase_if(pending_, [pending](const auto& p) { return p.get() == pending; });
    if (answered) answered(code, results);
}

// Ends the subscription as well, so a request that failed cannot be answered afterwards.
void PortalConnection::refuse(Pending* pending, const std::string& problem) {
    Failed failed = std::move(pending->failed);
    unsubscribe(pending->subscription);
    std::erase_if(pending_, [pending](const auto& p) { return p.get() == pending; });
    if (failed) failed(problem);
}

// Takes over `parameters` if it is floating. The CallData belongs to replied(), which frees it
// whether the call worked, failed or was cancelled.
void PortalConnection::call(const char* path, const char* interface, const char* method, GVariant* parameters,
                            std::function<void(const std::string& problem)> done) {
    g_dbus_connection_call(bus_->connection(), service_.c_str(), path, interface, method, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, cancellable_, replied,
                           new CallData{std::move(done)});
}

unsigned PortalConnection::subscribe(const char* interface, const char* member, const char* path,
                                     Signalled handler) {
    const unsigned id = g_dbus_connection_signal_subscribe(
        bus_->connection(), service_.c_str(), interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        signalled, new Subscription{std::move(handler)}, forgetSubscription);
    subscriptions_.push_back(id);
    return id;
}

// Zero and ids no longer listed are ignored, so a repeated call does no harm. Removing the id also
// keeps the destructor from unsubscribing it a second time.
void PortalConnection::unsubscribe(unsigned subscription) {
    if (subscription == 0) return;
    const auto it = std::find(subscriptions_.begin(), subscriptions_.end(), subscription);
    if (it == subscriptions_.end()) return;
    subscriptions_.erase(it);
    g_dbus_connection_signal_unsubscribe(bus_->connection(), subscription);
}

}  // namespace lark::linux_
