// The session probe inside the headless sway session (scripts/wayland-session): what a wlroots
// compositor with the wlr portal offers, and the key route chosen from it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/linux/SessionProbe.hpp"

namespace lark::linux_ {
namespace {

TEST(SessionProbeOnSway, ReportsTheCompositorsGlobalsAndNoShortcutPortal) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    ASSERT_NE(display, nullptr) << "not inside the Wayland session";
    const SessionProbe probe = SessionProbe::ofThisProcess("wayland");
    const SessionReport report = probe.run();
    EXPECT_EQ(report.kind, SessionReport::Kind::wayland);
    EXPECT_EQ(report.global("zwlr_layer_shell_v1"), 4u);
    EXPECT_EQ(report.global("zwlr_data_control_manager_v1"), 2u);
    EXPECT_EQ(report.global("zwp_virtual_keyboard_manager_v1"), 1u);
    EXPECT_GE(report.global("wl_seat").value_or(0), 7u);
    // sway's portal backend implements neither.
    EXPECT_FALSE(report.globalShortcutsPortal.has_value());
    EXPECT_FALSE(report.remoteDesktopPortal.has_value());
    // Without readable keyboards (none here) the user binds our command.
    EXPECT_EQ(chooseKeyAdapter(report),
              report.readableKeyboards > 0 ? KeyAdapter::inputDevices : KeyAdapter::command)
        << describeSession(report);
    // Under xcb (XWayland) the same session keeps the X11 adapters.
    EXPECT_EQ(SessionProbe::kind(display, "xcb"), SessionReport::Kind::x11);
}

}  // namespace
}  // namespace lark::linux_
