// Reduce Transparency and Reduce Motion follow the desktop: the compositing manager's selection on
// the X display of the desktop services, and GNOME's animation setting.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/QtApp.hpp"
#include "ui/A11yPrefs.hpp"

#include <gio/gio.h>

// X11 headers come after every Qt header.
#include <X11/Xlib.h>

using namespace lark;

TEST(A11yPrefsDesktop, ReduceTransparencyIsOnExactlyWhileNoCompositingManagerRuns) {
    test::qtApplication(test::QtDisplay::desktop);
    ui::A11yPrefs prefs;
    prefs.followDesktop();
    ASSERT_TRUE(prefs.followsDesktop());
    // The virtual display runs no compositing manager.
    EXPECT_TRUE(prefs.reduceTransparency.get());

    // A compositing manager appears: it owns the screen's _NET_WM_CM_S selection.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const int screen = DefaultScreen(display);
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, name.c_str(), False);
    const Window owner =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, selection, owner, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(test::runQtUntil([&] { return !prefs.reduceTransparency.get(); }));

    // It goes away with its window.
    XDestroyWindow(display, owner);
    XSync(display, False);
    EXPECT_TRUE(test::runQtUntil([&] { return prefs.reduceTransparency.get(); }));
    XCloseDisplay(display);
}

TEST(A11yPrefsDesktop, ReduceMotionIsTheInverseOfTheAnimationSetting) {
    ::setenv("GSETTINGS_BACKEND", "memory", 0);  // never the user's own settings
    test::qtApplication(test::QtDisplay::desktop);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    ASSERT_NE(source, nullptr);
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    ASSERT_NE(schema, nullptr) << "gsettings-desktop-schemas is not installed";
    g_settings_schema_unref(schema);

    ui::A11yPrefs prefs;
    prefs.followDesktop();
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    const bool before = g_settings_get_boolean(settings, "enable-animations");
    EXPECT_EQ(prefs.reduceMotion.get(), !before);
    g_settings_set_boolean(settings, "enable-animations", !before);
    EXPECT_TRUE(test::runQtUntil([&] { return prefs.reduceMotion.get() == before; }));
    g_settings_set_boolean(settings, "enable-animations", before);
    EXPECT_TRUE(test::runQtUntil([&] { return prefs.reduceMotion.get() == !before; }));
    g_object_unref(settings);
}
