/*
 * Opens a private connection to the session bus and serves it from one thread running a GLib main
 * loop on a context of its own. connect makes the connection while that context is thread-default,
 * and the constructor then starts the thread that iterates it. Work reaches the thread through
 * invoke. The destructor stops the loop the same way and joins the thread before it closes and
 * frees anything.
 */
#include "platform/linux/SessionBus.hpp"

#include <future>

#include <gio/gio.h>

namespace lark::linux_ {

namespace {

gboolean runOnce(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    // Removing the source makes it run once; GLib then calls forget, which deletes the heap copy
    // of the function.
    return G_SOURCE_REMOVE;
}

void forget(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::unique_ptr<SessionBus> SessionBus::connect(std::string* error) {
    GMainContext* context = g_main_context_new();
    // The connection's signals and replies go to the context that is thread-default when it is
    // made: ours, which only the bus thread iterates.
    g_main_context_push_thread_default(context);
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    GDBusConnection* connection = nullptr;
    if (address) {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        g_free(address);
    }
    g_main_context_pop_thread_default(context);
    if (!connection) {
        if (error) *error = failure ? failure->message : "no session bus";
        if (failure) g_error_free(failure);
        g_main_context_unref(context);
        return nullptr;
    }
    // With this off, losing the bus does not end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::unique_ptr<SessionBus>(new SessionBus(context, connection));
}

SessionBus::SessionBus(GMainContext* context, GDBusConnection* connection)
    : context_(context), connection_(connection), loop_(g_main_loop_new(context, FALSE)) {
    thread_ = std::thread([this] {
        // Subscriptions made on this thread take its thread-default context, so their callbacks
        // come back here.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

SessionBus::~SessionBus() {
    // Queued rather than called directly: a quit that came before g_main_loop_run would be lost,
    // as run marks the loop running again.
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // What the connection still had queued for our context runs (and frees itself) here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::string SessionBus::uniqueName() const {
    const gchar* name = g_dbus_connection_get_unique_name(connection_);
    return name ? name : "";
}

void SessionBus::invoke(std::function<void()> fn) {
    // On the bus thread itself GLib runs the function before this returns; from other threads it
    // is queued.
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, runOnce,
                               new std::function<void()>(std::move(fn)), forget);
}

void SessionBus::invokeAndWait(std::function<void()> fn) {
    std::promise<void> done;
    // Capturing by reference works because this frame waits until the promise is set.
    invoke([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace lark::linux_
