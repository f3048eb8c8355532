#pragma once
// What kind of desktop session this process runs in, which desktop it is, and what it offers for
// hearing keys, typing, the clipboard and floating windows: the probe runs once at start-up and
// gives a plain report from which each adapter is chosen and which the views are told of.
//
// The session is Wayland when WAYLAND_DISPLAY is set and Qt runs on its wayland platform; under
// xcb (an X11 desktop, or XWayland) the X11 adapters serve. Only a Wayland session is probed
// further: the compositor's globals, the desktop portal's GlobalShortcuts and RemoteDesktop
// interfaces with their versions, and whether the keyboards' input devices can be read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/EvdevKeyboards.hpp"
#include "platform/linux/WaylandRegistry.hpp"

namespace lark::linux_ {

struct SessionReport {
    enum class Kind { x11, wayland };
    // The desktops that something here treats differently, by the names the session gives.
    enum class Desktop { other, gnome };

    Kind kind = Kind::x11;
    Desktop desktop = Desktop::other;  // on either display server
    std::string qtPlatform;  // "xcb", "wayland", "offscreen", ...
    std::vector<WaylandGlobal> globals;
    std::optional<std::uint32_t> globalShortcutsPortal;  // the interface's version, when offered
    std::optional<std::uint32_t> remoteDesktopPortal;
    int inputDevices = 0;       // event devices found
    int readableKeyboards = 0;  // keyboards among them that we may read

    // The offered version of a compositor global; none when it is not offered.
    std::optional<std::uint32_t> global(std::string_view interface) const;
    bool operator==(const SessionReport&) const = default;
};

// How the dictation key and the global shortcuts are heard, in the order of preference.
enum class KeyAdapter {
    x11,           // XInput2 raw events and key grabs
    inputDevices,  // the keyboards' input devices (a Wayland session whose user may read them)
    portal,        // the desktop portal's GlobalShortcuts
    command,       // our bus method, bound by the user in the desktop's own settings
};

KeyAdapter chooseKeyAdapter(const SessionReport& report);
std::string_view keyAdapterName(KeyAdapter adapter);
// One line for the log: the session, the globals that matter, the portals, the devices.
std::string describeSession(const SessionReport& report);

struct SessionProbe {
    std::string qtPlatform;      // QGuiApplication::platformName()
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string currentDesktop;  // XDG_CURRENT_DESKTOP: the desktop's names, separated by ':'
    std::string portalService = "org.freedesktop.portal.Desktop";
    EvdevKeyboards::Options input;

    // The probe of this process's session, for Qt's platform `qtPlatform`.
    static SessionProbe ofThisProcess(std::string qtPlatform);
    static SessionReport::Kind kind(std::string_view waylandDisplay, std::string_view qtPlatform);
    static SessionReport::Desktop desktop(std::string_view currentDesktop);

    SessionReport run() const;
};

// The `version` property of a portal interface; none when the service does not offer it.
std::optional<std::uint32_t> portalVersion(const std::string& service, const char* interface);

}  // namespace lark::linux_
