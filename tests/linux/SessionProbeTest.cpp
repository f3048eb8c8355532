/*
 * Checks how a desktop session is classified and which key adapter follows from that. Table tests
 * pass names straight to the static helpers and hand-filled reports to chooseKeyAdapter. Two more
 * run a whole probe whose display, input folder and other settings are set by the test, so the
 * result depends less on the machine. The report from run then goes to chooseKeyAdapter and, for
 * Wayland, to describeSession.
 */
#include "platform/linux/SessionProbe.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/linux/FakeCompositor.hpp"
#include "tests/support/ScopedEnvironment.hpp"

namespace lark::linux_ {
namespace {

using Kind = SessionReport::Kind;

TEST(SessionProbe, WaylandNeedsBothTheDisplayAndQtsWaylandPlatform) {
    struct Row {
        const char* display;
        const char* platform;
        Kind kind;
    };
    // Either half alone gives x11: a display with "xcb", or "wayland" with an empty display. The
    // "wayland-egl" row shows that the platform name need not be exactly "wayland".
    for (const Row& row : {Row{"wayland-1", "wayland", Kind::wayland},
                           Row{"wayland-1", "wayland-egl", Kind::wayland},
                           Row{"wayland-1", "xcb", Kind::x11},  // XWayland: X11 adapters
                           Row{"", "wayland", Kind::x11}, Row{"", "xcb", Kind::x11},
                           Row{"wayland-1", "offscreen", Kind::x11}}) {
        EXPECT_EQ(SessionProbe::kind(row.display, row.platform), row.kind)
            << row.display << " " << row.platform;
    }
}

// The desktop is named once, from XDG_CURRENT_DESKTOP's list of names, whatever their case.
TEST(SessionProbe, GnomeIsRecognisedAmongTheDesktopsNames) {
    using Desktop = SessionReport::Desktop;
    struct Row {
        const char* names;
        Desktop desktop;
    };
    // A name counts only as a whole entry between colons: "NOTGNOME:GNOMEX" contains the word
    // twice and still gives other. An empty list and a lone colon give other too.
    for (const Row& row : {Row{"GNOME", Desktop::gnome}, Row{"ubuntu:GNOME", Desktop::gnome},
                           Row{"GNOME-Classic:GNOME", Desktop::gnome}, Row{"gnome", Desktop::gnome},
                           Row{"GNOME:", Desktop::gnome}, Row{"", Desktop::other},
                           Row{"XFCE", Desktop::other}, Row{"sway", Desktop::other},
                           Row{"KDE", Desktop::other}, Row{"GNOME-Flashback", Desktop::other},
                           Row{"NOTGNOME:GNOMEX", Desktop::other}, Row{":", Desktop::other}}) {
        EXPECT_EQ(SessionProbe::desktop(row.names), row.desktop) << '"' << row.names << '"';
    }
    // Set for this scope only; ofThisProcess has to pick the value up from the environment.
    lark::testing::ScopedEnvironment named("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    EXPECT_EQ(SessionProbe::ofThisProcess("xcb").currentDesktop, "ubuntu:GNOME");
}

TEST(SessionProbe, TheKeyAdapterFollowsTheOrderOfPreference) {
    struct Row {
        Kind kind;
        int keyboards;
        // Holds the portal's version; an empty value means there is no such portal.
        std::optional<std::uint32_t> portal;
        KeyAdapter adapter;
    };
    for (const Row& row : {
             Row{Kind::x11, 2, 1, KeyAdapter::x11},  // an X11 session keeps its adapters
             Row{Kind::wayland, 1, 1, KeyAdapter::inputDevices},
             Row{Kind::wayland, 1, std::nullopt, KeyAdapter::inputDevices},
             Row{Kind::wayland, 0, 1, KeyAdapter::portal},
             Row{Kind::wayland, 0, std::nullopt, KeyAdapter::command},
         }) {
        SessionReport report;
        report.kind = row.kind;
        // Stays at 3 in every row, also where no keyboard is readable, so the presence of devices
        // alone must not select inputDevices.
        report.inputDevices = 3;
        report.readableKeyboards = row.keyboards;
        report.globalShortcutsPortal = row.portal;
        EXPECT_EQ(chooseKeyAdapter(report), row.adapter) << keyAdapterName(row.adapter);
    }
}

TEST(SessionProbe, AWaylandSessionReportsTheGlobalsThePortalsAndTheDevices) {
    test::FakeCompositor compositor({{"wl_seat", 7}, {"zwlr_layer_shell_v1", 4},
                                     {"zwlr_data_control_manager_v1", 2},
                                     {"zwp_virtual_keyboard_manager_v1", 1}});
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/lark-input-XXXXXX";
    const std::filesystem::path input = ::mkdtemp(pattern);
    // A named pipe takes the place of a device node, which an ordinary user could not create.
    ASSERT_EQ(::mkfifo((input / "event3").c_str(), 0600), 0);

    SessionProbe probe;
    probe.qtPlatform = "wayland";
    probe.waylandDisplay = compositor.socket();
    probe.portalService = "org.larkscriber.test.NoPortal";  // nobody owns it
    probe.input = {input, true};
    const SessionReport report = probe.run();
    EXPECT_EQ(report.kind, Kind::wayland);
    EXPECT_EQ(report.globals.size(), 4u);
    EXPECT_EQ(report.global("zwlr_layer_shell_v1"), 4u);
    EXPECT_EQ(report.global("zwlr_data_control_manager_v1"), 2u);
    // A global that the compositor did not announce comes back as an empty optional, not as
    // version 0.
    EXPECT_FALSE(report.global("ext_data_control_manager_v1").has_value());
    EXPECT_FALSE(report.globalShortcutsPortal.has_value());
    EXPECT_FALSE(report.remoteDesktopPortal.has_value());
    EXPECT_EQ(report.inputDevices, 1);
    EXPECT_EQ(report.readableKeyboards, 1);
    EXPECT_EQ(chooseKeyAdapter(report), KeyAdapter::inputDevices);
    // wl_seat is counted among the 4 globals but not named, so the text lists only three.
    EXPECT_EQ(describeSession(report),
              "session Wayland (Qt wayland); 4 globals: layer shell v4, data control v2, virtual "
              "keyboard v1; portals: GlobalShortcuts none, RemoteDesktop none; input devices 1, "
              "readable keyboards 1");
    std::filesystem::remove_all(input);
}

TEST(SessionProbe, AnX11SessionIsNotProbedFurtherButItsDesktopIsNamed) {
    SessionProbe probe;
    probe.qtPlatform = "xcb";
    // A display is set, yet "xcb" decides for X11. Neither this path nor the input folder exists,
    // and the probe must still return a report.
    probe.waylandDisplay = "/nonexistent/wayland-0";
    probe.input = {"/nonexistent/input", false};
    probe.currentDesktop = "ubuntu:GNOME";
    const SessionReport report = probe.run();
    EXPECT_EQ(report.kind, Kind::x11);
    EXPECT_EQ(report.desktop, SessionReport::Desktop::gnome);  // named on either display server
    EXPECT_TRUE(report.globals.empty());
    EXPECT_EQ(chooseKeyAdapter(report), KeyAdapter::x11);
}

}  // namespace
}  // namespace lark::linux_
