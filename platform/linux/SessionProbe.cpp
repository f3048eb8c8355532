/*
 * Finds out what the desktop session offers and picks the key adapter from the answer.
 * ofThisProcess gathers the environment, run turns it into a SessionReport, and chooseKeyAdapter
 * and describeSession work from that report without asking the system again. On X11 run stops
 * after the kind and the desktop, leaving the other fields at their defaults. On Wayland a global
 * or portal that gives no answer leaves its field empty and the probe goes on.
 */
#include "platform/linux/SessionProbe.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <gio/gio.h>

namespace lark::linux_ {

std::optional<std::uint32_t> SessionReport::global(std::string_view interface) const {
    // If an interface is listed more than once, the first entry gives the version.
    const auto it = std::find_if(globals.begin(), globals.end(),
                                 [&](const WaylandGlobal& g) { return g.interface == interface; });
    if (it == globals.end()) return std::nullopt;
    return it->version;
}

// The first match wins: a Wayland session with one readable keyboard uses the input devices even
// when the portal is offered. For the portal its presence counts, not its version.
KeyAdapter chooseKeyAdapter(const SessionReport& report) {
    if (report.kind == SessionReport::Kind::x11) return KeyAdapter::x11;
    if (report.readableKeyboards > 0) return KeyAdapter::inputDevices;
    if (report.globalShortcutsPortal) return KeyAdapter::portal;
    return KeyAdapter::command;
}

std::string_view keyAdapterName(KeyAdapter adapter) {
    switch (adapter) {
    case KeyAdapter::x11: return "X11 key events";
    case KeyAdapter::inputDevices: return "input devices";
    case KeyAdapter::portal: return "GlobalShortcuts portal";
    case KeyAdapter::command: return "bus method";
    }
    return "?";
}

std::string describeSession(const SessionReport& report) {
    if (report.kind == SessionReport::Kind::x11) {
        return fmt::format("session X11 (Qt {})", report.qtPlatform);
    }
    // A version of 4 prints as "v4", a missing one as "none".
    auto version = [](std::optional<std::uint32_t> v) {
        return v ? fmt::format("v{}", *v) : std::string("none");
    };
    return fmt::format(
        "session Wayland (Qt {}); {} globals: layer shell {}, data control {}, virtual keyboard {}; "
        "portals: GlobalShortcuts {}, RemoteDesktop {}; input devices {}, readable keyboards {}",
        report.qtPlatform, report.globals.size(), version(report.global("zwlr_layer_shell_v1")),
        version(report.global("zwlr_data_control_manager_v1")),
        version(report.global("zwp_virtual_keyboard_manager_v1")), version(report.globalShortcutsPortal),
        version(report.remoteDesktopPortal), report.inputDevices, report.readableKeyboards);
}

SessionProbe SessionProbe::ofThisProcess(std::string qtPlatform) {
    SessionProbe probe;
    probe.qtPlatform = std::move(qtPlatform);
    // getenv gives null for an unset variable, and the field then stays empty; kind takes an empty
    // display as no Wayland.
    if (const char* display = std::getenv("WAYLAND_DISPLAY")) probe.waylandDisplay = display;
    if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) probe.currentDesktop = desktop;
    return probe;
}

SessionReport::Kind SessionProbe::kind(std::string_view waylandDisplay, std::string_view qtPlatform) {
    // rfind from position 0 is a prefix test, so "wayland-egl" passes as well. "xcb" fails it and
    // gives x11 even when a Wayland display is set.
    const bool wayland = !waylandDisplay.empty() && qtPlatform.rfind("wayland", 0) == 0;
    return wayland ? SessionReport::Kind::wayland : SessionReport::Kind::x11;
}

SessionReport::Desktop SessionProbe::desktop(std::string_view currentDesktop) {
    // Compares the whole name without regard to case, so "gnome" matches and "GNOME-Classic" does
    // not.
    const auto gnome = [](std::string_view name) {
        constexpr std::string_view upper = "GNOME";
        return name.size() == upper.size() &&
               std::equal(name.begin(), name.end(), upper.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == b;
               });
    };
    for (std::size_t from = 0; from <= currentDesktop.size();) {
        // For "ubuntu:GNOME" the first name spans 0 to 6 and the next starts at 7. No colon
        // follows, so min turns npos into the length, 12, and the last name is still compared.
        // Without a match, from becomes 13 and the loop ends.
        const auto to = std::min(currentDesktop.find(':', from), currentDesktop.size());
        if (gnome(currentDesktop.substr(from, to - from))) return SessionReport::Desktop::gnome;
        from = to + 1;
    }
    return SessionReport::Desktop::other;
}

SessionReport SessionProbe::run() const {
    SessionReport report;
    report.qtPlatform = qtPlatform;
    report.kind = kind(waylandDisplay, qtPlatform);
    report.desktop = desktop(currentDesktop);
    if (report.kind == SessionReport::Kind::x11) return report;
    if (auto globals = listWaylandGlobals(waylandDisplay)) report.globals = std::move(*globals);
    report.globalShortcutsPortal = portalVersion(portalService, "org.freedesktop.portal.GlobalShortcuts");
    report.remoteDesktopPortal = portalVersion(portalService, "org.freedesktop.portal.RemoteDesktop");
    const auto devices = EvdevKeyboards::survey(input);
    report.inputDevices = devices.devices;
    report.readableKeyboards = devices.readableKeyboards;
    return report;
}

// Blocks the calling thread: the call waits up to 3000 ms for its reply, and run makes two of
// these in a row.
std::optional<std::uint32_t> portalVersion(const std::string& service, const char* interface) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return std::nullopt;
    }
    // The call takes over the floating parameters from g_variant_new, so only the reply has to be
    // released here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service.c_str(), "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    // The session connection is shared within the process; this gives back our reference and does
    // not close it.
    g_object_unref(bus);
    if (!reply) {
        g_error_free(error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    // Get wraps the property in a variant inside a tuple. Unpacking it yields a reference of its
    // own, released apart from the reply.
    g_variant_get(reply, "(v)", &value);
    std::optional<std::uint32_t> version;
    // A property of another type leaves the version empty, as if the interface were not offered.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return version;
}

}  // namespace lark::linux_
