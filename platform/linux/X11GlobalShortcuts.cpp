/*
 * Grabs the wanted key combinations on the root window and turns their key presses into handler
 * calls on the main executor. A change of the shortcuts replaces the whole set of grabs under the
 * display's lock, while a reader thread takes events under the same lock and sleeps in poll
 * without it. A pipe wakes that thread for changes and for shutdown. The reader only matches keys;
 * it posts the shortcut's name, and the handler is looked up and run later.
 */
#include "platform/linux/X11GlobalShortcuts.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/linux/X11Connection.hpp"
#include "platform/linux/X11Keys.hpp"

namespace lark::linux_ {

X11GlobalShortcuts::X11GlobalShortcuts(runtime::Executor& main, UserDefaults& defaults)
    : GlobalShortcutStore(defaults), main_(main), self_(std::make_shared<X11GlobalShortcuts*>(this)) {
    display_ = openX11Display();
    if (!display_) return;
    // Both ends are non-blocking: a full pipe never holds up wake(), and the reader's drain loop
    // ends once the pipe is empty. If no pipe can be had, the display is given up too and the
    // component behaves as one without a display.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        XCloseDisplay(display_);
        display_ = nullptr;
        return;
    }
    // Holding a combination repeats key presses without releases, so a repeat is told apart.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    // Started last, because run() uses the display and the pipe at once.
    reader_ = std::thread([this] { run(); });
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    if (!display_) return;
    // The flag is set before the wake-up, so the reader sees it when poll returns. Joining comes
    // before the pipe is closed and the grabs are released without the lock.
    stopping_ = true;
    wake();
    reader_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    // A connection the server has closed cannot be closed politely: Xlib would end the process.
    if (lost_) return;
    ungrabAll();
    XCloseDisplay(display_);
}

std::vector<std::string> X11GlobalShortcuts::activeNames() const {
    std::vector<std::string> names;
    if (!display_) return names;
    XLockDisplay(display_);
    for (const auto& grab : grabs_) names.push_back(grab.name);
    XUnlockDisplay(display_);
    return names;
}

// Under the display's lock, or with the reader stopped.
void X11GlobalShortcuts::ungrabAll() {
    X11ErrorTrap trap(display_);
    const Window root = DefaultRootWindow(display_);
    const auto locks = lockVariants(modifierMasks(display_));
    for (const auto& grab : grabs_) {
        for (unsigned int lock : locks) XUngrabKey(display_, grab.keycode, grab.modifiers | lock, root);
    }
    trap.sync();
    grabs_.clear();
}

void X11GlobalShortcuts::changed() {
    if (!display_ || lost_) return;
    // Held over both ungrabbing and grabbing, so the reader never matches a key against a
    // half-built list or an old modifier mask.
    XLockDisplay(display_);
    ungrabAll();
    {
        // The inner block ends the trap, with its final sync, before the display is unlocked.
        X11ErrorTrap trap(display_);
        const Window root = DefaultRootWindow(display_);
        const auto masks = modifierMasks(display_);
        const auto locks = lockVariants(masks);
        significant_ = significantModifiers(masks);
        downKeycode_ = 0;
        for (const auto& want : wanted()) {
            const KeySym keysym = keysymForKeyCode(want.shortcut.keyCode);
            const int keycode = keysym ? XKeysymToKeycode(display_, keysym) : 0;
            // A key that the current keyboard layout does not have is skipped; the other shortcuts
            // are still grabbed.
            if (keycode == 0) continue;
            const unsigned int modifiers = x11Modifiers(want.shortcut.modifiers, masks);
            for (unsigned int lock : locks) {
                XGrabKey(display_, keycode, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
            }
            // One sync per combination ties an error to the shortcut that caused it. It also
            // clears the error, so a refused combination does not count against the next one.
            if (trap.sync() != 0) {
                // Held by another client: give back the variants we did get.
                for (unsigned int lock : locks) XUngrabKey(display_, keycode, modifiers | lock, root);
                trap.sync();
                continue;
            }
            grabs_.push_back({want.name, keycode, modifiers});
        }
    }
    XUnlockDisplay(display_);
    wake();  // events read meanwhile wait in Xlib's queue for the reader
}

void X11GlobalShortcuts::wake() {
    const char byte = 0;
    // A failed write on a full pipe loses nothing: the bytes already in it wake the reader.
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
}

void X11GlobalShortcuts::run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_) {
        XLockDisplay(display_);
        // The queue is emptied before poll, since events Xlib has already read no longer make the
        // socket readable and would otherwise wait for the next traffic.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress) {
                keyDown(int(event.xkey.keycode), event.xkey.state);
            } else if (event.type == KeyRelease && int(event.xkey.keycode) == downKeycode_) {
                downKeycode_ = 0;
            }
        }
        XUnlockDisplay(display_);
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // From here on changed() and the destructor leave the dead connection alone.
            lost_ = true;  // the display went away
            break;
        }
        if (fds[1].revents) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
    }
}

// On the reader thread, under the display's lock.
void X11GlobalShortcuts::keyDown(int keycode, unsigned int state) {
    if (keycode == downKeycode_) return;  // held down: a repeat
    for (const auto& grab : grabs_) {
        // The mask drops lock states and mouse buttons before the comparison. If it is 77 (Shift
        // 1, Control 4, Mod1 8, Mod4 64), a state of 20 (Control plus Mod2) becomes 4 and matches
        // a grab on Control.
        if (grab.keycode != keycode || (state & significant_) != grab.modifiers) continue;
        downKeycode_ = keycode;
        std::weak_ptr<X11GlobalShortcuts*> self = self_;
        // The name is copied because grabs_ may be rebuilt before the main executor gets to the
        // job.
        main_.post([self, name = grab.name] {
            if (auto component = self.lock()) (*component)->fire(name);
        });
        return;
    }
}

}  // namespace lark::linux_
