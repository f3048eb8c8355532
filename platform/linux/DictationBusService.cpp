/*
 * Offers the dictation commands on the session bus and also holds the sending side. The
 * constructor connects, registers the object and then claims the name, leaving a text in problem_
 * if a step fails; the destructor undoes this. An incoming call is looked up by method name in
 * handlers_, which the bus callback reaches through a raw pointer. The static call function needs
 * no instance and sends a command to whichever process holds the name.
 */
#include "platform/linux/DictationBusService.hpp"

#include <gio/gio.h>

namespace lark::linux_ {

namespace {

constexpr const char* introspection =
    "<node><interface name='app.larkscriber.Larkscriber'>"
    "<method name='ToggleDictation'/><method name='CancelDictation'/>"
    "<method name='CommandPalette'/><method name='RewriteSelection'/>"
    "</interface></node>";

void methodCalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    const auto& handlers = *static_cast<const DictationBusService::Handlers*>(data);
    const auto it = handlers.find(method);
    // A method that is declared in the XML but has no handler, or an empty one, gets the same
    // error as an unknown name.
    if (it == handlers.end() || !it->second) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "No such method");
        return;
    }
    // The handler runs to its end before the reply goes out, so the caller waits for it; one that
    // takes over five seconds makes our own call function report a timeout.
    it->second();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable vtable{methodCalled, nullptr, nullptr, {}};

}  // namespace

std::optional<std::string> DictationBusService::methodForOption(std::string_view option) {
    for (const Command& command : commands) {
        if (option == command.option) return command.method;
    }
    return std::nullopt;
}

DictationBusService::DictationBusService(Handlers handlers, std::string name)
    : handlers_(std::move(handlers)), name_(std::move(name)), bus_(SessionBus::connect(&problem_)) {
    if (!bus_) return;
    // The lambda may capture by reference because this call waits for it to finish.
    bus_->invokeAndWait([&] {
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
        // Registered before the name is requested, so a client that sees the name taken already
        // finds the object behind it. GLib keeps the pointer to handlers_, which therefore has to
        // outlive the registration.
        registration_ = g_dbus_connection_register_object(bus_->connection(), objectPath,
                                                          node->interfaces[0], &vtable, &handlers_,
                                                          nullptr, &error);
        g_dbus_node_info_unref(node);
        // GLib returns 0 only for a failed registration; the name is then not requested.
        if (registration_ == 0) {
            problem_ = error->message;
            g_error_free(error);
            return;
        }
        // Asked for synchronously, so that the answer is known when we return.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (!reply) {
            problem_ = error->message;
            g_error_free(error);
        } else {
            guint32 answer = 0;
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
            // With DO_NOT_QUEUE, a name held elsewhere brings the answer 3, and we do not wait in
            // line for it.
            serving_ = answer == 1 || answer == 4;  // primary owner, or already ours
            if (!serving_) problem_ = "Another program holds the name " + name_ + ".";
        }
    });
}

DictationBusService::~DictationBusService() {
    if (!bus_) return;
    // Unregistering comes before handlers_ is destroyed, as the callback reads it.
    bus_->invokeAndWait([this] {
        if (registration_) g_dbus_connection_unregister_object(bus_->connection(), registration_);
    });
    bus_.reset();  // closing the connection gives the name up
}

// Returns nullopt on success, otherwise the error text.
std::optional<std::string> DictationBusService::call(const std::string& method, const std::string& name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string problem = error->message;
        g_error_free(error);
        return problem;
    }
    // NO_AUTO_START keeps the bus from launching a service for the name, so without a running
    // owner this returns an error.
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), objectPath, interfaceName,
                                                  method.c_str(), nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    // Drops only our reference; the session connection is shared within the process.
    g_object_unref(bus);
    if (!reply) {
        std::string problem = error->message;
        g_error_free(error);
        return problem;
    }
    g_variant_unref(reply);
    return std::nullopt;
}

// Builds a line for a shell: "/opt/my app/run" comes out in quotes because of the space, while
// "/usr/bin/run" stays bare. The option is appended as it is.
std::string DictationBusService::commandLine(const std::string& executable, std::string_view option) {
    gchar* quoted = g_shell_quote(executable.c_str());
    std::string line = quoted;
    g_free(quoted);
    // A plain path reads better without the quotes.
    if (executable.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
        std::string::npos) {
        line = executable;
    }
    return line + " " + std::string(option);
}

}  // namespace lark::linux_
