// The shell's Linux adapters against the desktop services: what the permissions mean here, and
// running applications found and activated through their X11 windows.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string>

#include "platform/linux/AccessibilityBus.hpp"
#include "platform/linux/LinuxPermissions.hpp"
#include "platform/linux/LinuxWorkspace.hpp"
#include "platform/linux/PulseAudioInput.hpp"
#include "platform/linux/PulseSystemAudioSource.hpp"
#include "platform/linux/QtWindowSystem.hpp"
#include "platform/linux/X11Desktop.hpp"
#include "tests/support/FieldsApp.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedEnvironment.hpp"

using namespace lark;
using namespace std::chrono_literals;
using lark::test::runQtUntil;
using platform::MicrophoneAuthorization;

namespace {

// The members are built before the constructor body, so the adapters exist before this fixture
// asks for the Qt application. permissions is handed the other two adapters, so it has to be
// declared after them; it is also destroyed first.
struct ShellAdapters : ::testing::Test {
    ShellAdapters() { test::qtApplication(test::QtDisplay::desktop); }
    linux_::PulseAudioInput microphone;
    linux_::PulseSystemAudioSource systemAudio;
    linux_::LinuxPermissions permissions{microphone, systemAudio};
};

// Writes the session-wide switch through the standard Properties.Set call and waits at most two
// seconds. The reply is dropped, so a failed write shows only in what the caller checks
// afterwards.
void setAccessibilitySwitch(bool on) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                       "org.freedesktop.DBus.Properties", "Set");
    // Set takes its value as a D-Bus variant. A bare bool would go out with another signature,
    // hence the QDBusVariant wrapped in the QVariant.
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
         << QVariant::fromValue(QDBusVariant(on));
    QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
}

}  // namespace

TEST_F(ShellAdapters, ThePermissionsAreGrantedWhereTheirServicesAnswer) {
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);
    EXPECT_TRUE(permissions.listenEventAccess());
    EXPECT_TRUE(permissions.requestListenEventAccess());
    EXPECT_TRUE(permissions.screenCaptureAccess());

    std::optional<bool> answer;
    // No event loop runs before the check, so the callback must have been called by the time the
    // request returns; otherwise answer is still empty and differs from true.
    permissions.requestMicrophoneAccess([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, true);
}

TEST_F(ShellAdapters, WithoutASoundServerTheMicrophoneIsDeniedAtOnce) {
    // Has to come before the local adapters. The fixture's own were built under the earlier
    // environment and are not used here.
    lark::testing::ScopedEnvironment gone("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    // Adapters made now look at the server that is not there.
    linux_::PulseAudioInput noMicrophone;
    linux_::PulseSystemAudioSource noSystemAudio;
    linux_::LinuxPermissions without{noMicrophone, noSystemAudio};
    // Started after the constructors, so the one-second limit covers the two queries together and
    // not the setup.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(without.microphoneAuthorization(), MicrophoneAuthorization::denied);
    EXPECT_FALSE(without.screenCaptureAccess());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ShellAdapters, WithoutADisplayKeyEventsCannotBeListenedTo) {
    lark::testing::ScopedEnvironment gone("DISPLAY", ":9999");
    EXPECT_FALSE(linux_::X11Desktop::xinputReachable());
}

TEST_F(ShellAdapters, TheAccessibilityPromptTurnsTheDesktopSwitchOn) {
    // The session may already have the switch on, so the test first puts it in a known state.
    setAccessibilitySwitch(false);
    EXPECT_FALSE(linux_::accessibilityBusEnabled());
    EXPECT_FALSE(permissions.isAccessibilityTrusted(false));
    EXPECT_FALSE(linux_::accessibilityBusEnabled());  // asking without the prompt changes nothing
    // The switch is read back right after this call, so it must be on by the time the call
    // returns.
    EXPECT_TRUE(permissions.isAccessibilityTrusted(true));
    EXPECT_TRUE(linux_::accessibilityBusEnabled());
    // The checks above are EXPECT and not ASSERT, so this line is reached even when one of them
    // fails.
    setAccessibilitySwitch(true);  // as the desktop services leave it
}

TEST_F(ShellAdapters, AnotherApplicationIsFoundActivatedAndNamedThroughItsWindow) {
    linux_::X11Desktop desktop;
    ASSERT_TRUE(desktop.connected());
    linux_::LinuxWorkspace workspace(desktop);

    test::FieldsApp fields(LARK_TEXT_FIELDS_APP, {});
    ASSERT_TRUE(fields.waitReady(10s));
    const int pid = fields.pid();

    // Our own window takes the focus; the other application is no longer in front.
    QWidget ours;
    ours.setObjectName("history");
    ours.show();
    ours.activateWindow();
    ASSERT_TRUE(runQtUntil([&] { return ours.isActiveWindow(); }));
    // Stops the test on an empty result, which the next line would dereference.
    ASSERT_TRUE(workspace.frontmostApplication());
    EXPECT_EQ(workspace.frontmostApplication()->processIdentifier, workspace.ownProcessIdentifier());

    EXPECT_TRUE(workspace.activateApplication(pid));
    // On X11 the window manager carries out an activation in its own time, so the change of front
    // is waited for while Qt events run.
    ASSERT_TRUE(runQtUntil([&] {
        auto front = workspace.frontmostApplication();
        return front && front->processIdentifier == pid;
    })) << "the other application did not come to the front";
    auto running = workspace.runningApplication(pid);
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->isActive);
    EXPECT_FALSE(running->name.empty());
    EXPECT_FALSE(workspace.activateApplication(999999));  // no such process

    // Hiding gives the focus back to the window that had it before we were activated.
    workspace.activate();
    ASSERT_TRUE(runQtUntil([&] { return workspace.isActive(); }));
    workspace.hide();
    // Our window must be gone as soon as hide() returns; only the focus moving to the other
    // application is waited for.
    EXPECT_FALSE(ours.isVisible());
    ASSERT_TRUE(runQtUntil([&] {
        auto front = workspace.frontmostApplication();
        return front && front->processIdentifier == pid;
    }));
    workspace.unhide();
    EXPECT_TRUE(ours.isVisible());
}

TEST_F(ShellAdapters, TheWindowListNamesOurWindowsAndTellsPanelsApart) {
    linux_::X11Desktop desktop;
    linux_::QtWindowSystem windows(desktop);
    QWidget main;
    main.setObjectName("meeting");
    // It has no parent, so it is a top-level window like main; the window flags are what set it
    // apart as a panel.
    QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    main.show();
    panel.show();
    // Declared before watch, so it outlives the observer that writes to it.
    std::optional<platform::WindowNumber> closing;
    auto watch = windows.observeWindowWillClose([&](auto n) { closing = n; });

    // The expectations in the loop run only for a window that is listed. These flags make a
    // missing window fail the test instead of passing unnoticed.
    bool sawMain = false;
    bool sawPanel = false;
    for (const auto& w : windows.windows()) {
        if (w.number == windows.numberOf(&main)) {
            sawMain = true;
            EXPECT_EQ(w.identifier, "meeting");
            EXPECT_TRUE(w.visible && w.canBecomeMain && !w.isPanel);
        }
        if (w.number == windows.numberOf(&panel)) {
            sawPanel = true;
            // The panel was given no object name, and that must come out as no identifier, not as
            // an empty one.
            EXPECT_FALSE(w.identifier);
            EXPECT_TRUE(w.isPanel);
            EXPECT_FALSE(w.canBecomeMain);
        }
    }
    EXPECT_TRUE(sawMain && sawPanel);
    EXPECT_EQ(windows.numberOf(&main), windows.numberOf(&main));  // stable

    windows.close(windows.numberOf(&main));
    // close() must have told the observer before returning, as no events are run in between. The
    // widget is closed but not destroyed, so its number can still be asked for.
    EXPECT_EQ(closing, windows.numberOf(&main));
    EXPECT_FALSE(main.isVisible());
}
