/*
 * Feeds the two observables from the desktop, one from a GSettings key and one from the owner of
 * an X selection. Both watchers work alike: the constructor subscribes and reads the current
 * value, and a later change only triggers a fresh read. Where a source is missing, its observable
 * keeps the value it had.
 */
#include "ui/A11yPrefs.hpp"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <memory>
#include <string>

#include <gio/gio.h>

// X11 headers come after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace lark::ui {

namespace {

// GNOME's animation switch, when its schema is installed.
class AnimationSetting {
public:
    // The schema and its key are looked up first because GSettings aborts the process when asked
    // for a schema or key that is not installed.
    explicit AnimationSetting(runtime::Observable<bool>& reduceMotion) : reduceMotion_(reduceMotion) {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return;
        GSettingsSchema* schema =
            g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (!schema) return;
        if (g_settings_schema_has_key(schema, "enable-animations")) {
            settings_ = g_settings_new_full(schema, nullptr, nullptr);
        }
        g_settings_schema_unref(schema);
        if (!settings_) return;
        handler_ = g_signal_connect(settings_, "changed::enable-animations",
                                    G_CALLBACK(&AnimationSetting::changed), this);
        // Has to follow the connect: GSettings reports changes of a key only once it has been read
        // with a handler connected.
        read();
    }
    // The handler holds a bare pointer to this object, so it is disconnected before the settings
    // are released.
    ~AnimationSetting() {
        if (!settings_) return;
        g_signal_handler_disconnect(settings_, handler_);
        g_object_unref(settings_);
    }
    AnimationSetting(const AnimationSetting&) = delete;
    AnimationSetting& operator=(const AnimationSetting&) = delete;

private:
    static void changed(GSettings*, const gchar*, gpointer self) {
        static_cast<AnimationSetting*>(self)->read();
    }
    void read() { reduceMotion_ = !g_settings_get_boolean(settings_, "enable-animations"); }

    runtime::Observable<bool>& reduceMotion_;
    GSettings* settings_ = nullptr;
    gulong handler_ = 0;
};

// Whether a compositing manager runs on the X screen, watched through XFixes selection events on
// a connection of its own.
class CompositorWatch {
public:
    explicit CompositorWatch(runtime::Observable<bool>& reduceTransparency)
        : reduceTransparency_(reduceTransparency) {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
        // False creates the atom if it doesn't exist yet, so a compositor started later is noticed
        // too.
        selection_ = XInternAtom(display_, name.c_str(), False);
        int error = 0;
        if (XFixesQueryExtension(display_, &eventBase_, &error)) {
            // The last two masks cover an owner that vanishes without giving the selection up, as
            // in a crash.
            XFixesSelectSelectionInput(display_, RootWindow(display_, screen), selection_,
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            XFlush(display_);
            notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_),
                                                          QSocketNotifier::Read);
            QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
        }
        read();
    }
    ~CompositorWatch() {
        // The notifier watches the connection's socket and must go before the connection is
        // closed.
        notifier_.reset();
        if (display_) XCloseDisplay(display_);
    }
    CompositorWatch(const CompositorWatch&) = delete;
    CompositorWatch& operator=(const CompositorWatch&) = delete;

private:
    // Empties the queue first, so a burst of owner changes leads to a single read.
    void drain() {
        bool selectionChanged = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == eventBase_ + XFixesSelectionNotify) selectionChanged = true;
        }
        if (selectionChanged) read();
    }
    void read() { reduceTransparency_ = XGetSelectionOwner(display_, selection_) == None; }

    runtime::Observable<bool>& reduceTransparency_;
    Display* display_ = nullptr;
    Atom selection_ = None;
    int eventBase_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

struct A11yPrefs::Desktop {
    AnimationSetting animations;
    CompositorWatch compositor;
};

A11yPrefs::A11yPrefs() = default;
// Defined here because the unique_ptr can only delete Desktop where that type is complete.
A11yPrefs::~A11yPrefs() = default;

A11yPrefs& A11yPrefs::shared() {
    // Never destroyed: views may read it from exit handlers.
    static A11yPrefs* prefs = new A11yPrefs;
    return *prefs;
}

void A11yPrefs::followDesktop() {
    if (desktop_ || !QGuiApplication::instance()) return;
    // Both watchers hand out their own address and can't be copied or moved; these temporaries are
    // constructed directly in their final place.
    desktop_ = std::unique_ptr<Desktop>(new Desktop{AnimationSetting(reduceMotion),
                                                    CompositorWatch(reduceTransparency)});
}

}  // namespace lark::ui
