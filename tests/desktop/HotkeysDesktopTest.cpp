// The dictation key, the global shortcuts and the conflict probe against a real X server, driven
// by XTest. Needs the display of the desktop services (DISPLAY).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/UserDefaults.hpp"
#include "dictation/HotkeyMonitor.hpp"
#include "dictation/ShortcutConflictProbe.hpp"
#include "platform/fake/FakeLog.hpp"
#include "platform/fake/FakePermissions.hpp"
#include "platform/linux/X11GlobalShortcuts.hpp"
#include "platform/linux/X11HotKeyProbe.hpp"
#include "platform/linux/X11KeyEventSource.hpp"
#include "platform/linux/XTestSyntheticEvents.hpp"
#include "runtime/TestLoop.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace lark;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace lark::platform {
void PrintTo(const KeyEvent& e, std::ostream* os) {
    *os << "{type " << static_cast<std::uint32_t>(e.type) << ", key " << e.keyCode << ", flags 0x"
        << std::hex << e.flags << std::dec << "}";
}
}  // namespace lark::platform

namespace {

// Another X client: types through XTest, grabs combinations, and watches its own focused window.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (display_) XCloseDisplay(display_);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    Display* display() const { return display_; }
    int keycode(KeySym keysym) const { return XKeysymToKeycode(display_, keysym); }

    void key(KeySym keysym, bool down) {
        XTestFakeKeyEvent(display_, keycode(keysym), down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void tap(KeySym keysym) {
        key(keysym, true);
        key(keysym, false);
    }

    // A mapped window of this client with the keyboard focus, listening to key events.
    void focusOwnWindow() {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask);
        XMapWindow(display_, window_);
        for (int i = 0; i < 200; ++i) {
            XWindowAttributes attributes;
            XGetWindowAttributes(display_, window_, &attributes);
            if (attributes.map_state == IsViewable) break;
            std::this_thread::sleep_for(5ms);
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    // The key events its window received, as "+108" / "-108".
    std::vector<std::string> receivedKeys() {
        std::vector<std::string> out;
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress || event.type == KeyRelease) {
                out.push_back((event.type == KeyPress ? "+" : "-") + std::to_string(event.xkey.keycode));
            }
        }
        return out;
    }

    // Grabs a combination on the root window, as a program with a global shortcut would; true
    // when the server granted it.
    bool grabCore(KeySym keysym, unsigned int modifiers) {
        XGrabKey(display_, keycode(keysym), modifiers, DefaultRootWindow(display_), False,
                 GrabModeAsync, GrabModeAsync);
        return syncFree();
    }
    bool grabXI2(KeySym keysym, unsigned int modifiers) {
        int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
        XQueryExtension(display_, "XInputExtension", &opcode, &event, &error);
        XIQueryVersion(display_, &major, &minor);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask{3, sizeof(bits), bits};
        XIGrabModifiers grab{int(modifiers), 0};
        const int failed = XIGrabKeycode(display_, 3, keycode(keysym), DefaultRootWindow(display_),
                                         XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &grab);
        return failed == 0 && syncFree();
    }

private:
    bool syncFree() {
        auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) failedGlobal = true;
            return 0;
        });
        failedGlobal = false;
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !failedGlobal;
    }
    static inline bool failedGlobal = false;
    Display* display_;
    Window window_ = 0;
};

// A tap of the key monitor, enabled, that keeps what it hears.
class HeardKeys {
public:
    explicit HeardKeys(linux_::X11KeyEventSource& keyboard)
        : tap_(keyboard.createTap([this](const platform::KeyEvent& event) {
              std::lock_guard lock(mutex_);
              heard_.push_back(event);
          })) {
        if (tap_) tap_->setEnabled(true);
    }
    platform::KeyEventTap* tap() const { return tap_.get(); }

    // Waits (up to 5 s) until `done` holds for what was heard.
    bool waitFor(const std::function<bool(const std::vector<platform::KeyEvent>&)>& done) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (done(heard_)) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool waitForCount(std::size_t n) {
        return waitFor([n](const auto& heard) { return heard.size() >= n; });
    }
    // Ends the tap and gives what it heard.
    std::vector<platform::KeyEvent> stop() {
        tap_.reset();
        return heard_;
    }

private:
    std::mutex mutex_;
    std::vector<platform::KeyEvent> heard_;
    std::unique_ptr<platform::KeyEventTap> tap_;
};

class HotkeysDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display && *display) << "the desktop services are not running (no DISPLAY)";
        ASSERT_NE(typist.display(), nullptr) << "cannot reach the X display " << display;
        dir = fs::temp_directory_path() / ("lark-hotkeys-desktop-" + std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    bool waitFor(const std::function<bool()>& condition) { return loop.runUntil(condition, 5000ms); }

    runtime::TestLoop loop;
    OtherClient typist;
    fake::FakeLog log;
    fs::path dir;
};

}  // namespace

TEST_F(HotkeysDesktop, OptionKeysAndEscapeReachTheMonitorWhileTheFocusedClientStillGetsThem) {
    linux_::X11KeyEventSource keyboard;
    fake::FakePermissions permissions;
    permissions.listenEvents = true;
    HotkeyMonitor monitor(loop, loop, keyboard, permissions, log);
    std::vector<std::string> seen;
    monitor.onPress = [&] { seen.push_back("press"); };
    monitor.onRelease = [&](double) { seen.push_back("release"); };
    monitor.onEscape = [&] { seen.push_back("escape"); };
    ASSERT_TRUE(monitor.start());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Event tap started"});

    OtherClient witness;
    witness.focusOwnWindow();

    typist.tap(XK_Alt_R);            // alone: press, release
    typist.tap(XK_Alt_L);            // the other Option key: nothing
    typist.key(XK_Alt_R, true);      // Shift while held: no extra edge
    typist.tap(XK_Shift_L);
    typist.key(XK_Alt_R, false);
    typist.tap(XK_Escape);           // last, so everything before it has arrived
    ASSERT_TRUE(waitFor([&] { return !seen.empty() && seen.back() == "escape"; })) << seen.size();
    EXPECT_EQ(seen, (std::vector<std::string>{"press", "release", "press", "release", "escape"}));

    // Nothing was taken from the focused client.
    const auto altR = std::to_string(typist.keycode(XK_Alt_R));
    const auto esc = std::to_string(typist.keycode(XK_Escape));
    const auto keys = witness.receivedKeys();
    for (const auto& expected : {"+" + altR, "-" + altR, "+" + esc, "-" + esc}) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), expected), keys.end()) << expected;
    }

    // The left Option key, once watched.
    seen.clear();
    monitor.setKeyCode(platform::keycode::leftOption);
    ASSERT_TRUE(monitor.start());
    typist.tap(XK_Alt_R);
    typist.tap(XK_Alt_L);
    typist.tap(XK_Escape);
    ASSERT_TRUE(waitFor([&] { return !seen.empty() && seen.back() == "escape"; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"press", "release", "escape"}));
}

TEST_F(HotkeysDesktop, TheTapPassesOnTheOptionKeysAndEscapeAndNothingElse) {
    linux_::X11KeyEventSource keyboard;
    HeardKeys keys(keyboard);
    ASSERT_NE(keys.tap(), nullptr);
    EXPECT_TRUE(keys.tap()->isEnabled());

    typist.tap(XK_a);
    typist.key(XK_Alt_L, true);
    typist.tap(XK_Shift_L);
    typist.key(XK_Alt_R, true);
    typist.tap(XK_Control_L);
    typist.key(XK_Alt_L, false);
    typist.key(XK_Alt_R, false);
    typist.tap(XK_F1);
    typist.tap(XK_Escape);
    keys.waitFor([](const auto& heard) {
        return !heard.empty() && heard.back().keyCode == platform::keycode::escape;
    });
    const auto heard = keys.stop();

    using platform::KeyEventType;
    EXPECT_EQ(heard, (std::vector<platform::KeyEvent>{
                         {KeyEventType::flagsChanged, 58, 0x80020},
                         {KeyEventType::flagsChanged, 61, 0x80060},
                         {KeyEventType::flagsChanged, 58, 0x80040},
                         {KeyEventType::flagsChanged, 61, 0},
                         {KeyEventType::keyDown, 53, 0},
                     }));
}

// The paste chord goes out while the user still holds the dictation key: the chord lifts the
// key and puts it back, and the monitor must not take that for the user letting go and pressing
// again (a hands-free dictation would start). The user's own keys around it still count.
TEST_F(HotkeysDesktop, OurOwnPasteChordIsNoKeyOfTheUsers) {
    linux_::X11KeyEventSource keyboard;
    linux_::XTestSyntheticEvents events;
    HeardKeys keys(keyboard);
    ASSERT_NE(keys.tap(), nullptr);

    typist.key(XK_Alt_R, true);
    ASSERT_TRUE(keys.waitForCount(1));
    ASSERT_TRUE(events.postPaste());
    typist.tap(XK_Escape);  // after the chord: once it is heard, the chord has arrived
    ASSERT_TRUE(keys.waitForCount(2));
    typist.key(XK_Alt_R, false);
    ASSERT_TRUE(keys.waitForCount(3));
    const auto heard = keys.stop();

    using platform::KeyEventType;
    EXPECT_EQ(heard, (std::vector<platform::KeyEvent>{
                         {KeyEventType::flagsChanged, 61, 0x80040},
                         {KeyEventType::keyDown, 53, 0x80040},
                         {KeyEventType::flagsChanged, 61, 0},
                     }));
}

TEST_F(HotkeysDesktop, CurrentFlagsShowTheOptionKeysHeldNow) {
    linux_::X11KeyEventSource keyboard;
    typist.key(XK_Alt_R, true);
    EXPECT_EQ(keyboard.currentModifierFlags(), 0x80040u);
    typist.key(XK_Alt_L, true);
    EXPECT_EQ(keyboard.currentModifierFlags(), 0x80060u);
    typist.key(XK_Alt_R, false);
    typist.key(XK_Alt_L, false);
    EXPECT_EQ(keyboard.currentModifierFlags(), 0u);
}

TEST_F(HotkeysDesktop, ProbeFindsCombinationsOtherClientsHoldByEitherKindOfGrab) {
    UserDefaults defaults(dir / "defaults.json");
    linux_::X11GlobalShortcuts shortcuts(loop, defaults);
    shortcuts.onKeyDown(platform::shortcuts::commandPalette, [] {});
    shortcuts.onKeyDown(platform::shortcuts::rewriteSelection, [] {});
    linux_::X11HotKeyProbe system;
    ShortcutConflictProbe probe(shortcuts, system, log);
    const platform::ShortcutName both[] = {platform::shortcuts::commandPalette,
                                           platform::shortcuts::rewriteSelection};

    // Our own grabs do not count against us.
    EXPECT_TRUE(probe.check(both).empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Hotkey available: commandPalette",
                                                        "Hotkey available: rewriteSelection"}));
    EXPECT_TRUE(shortcuts.isEnabled());

    // Control-Shift-Space of the system is Super-Shift-Space here; Shift-Command-E is Control-Shift-E.
    OtherClient core, xi2;
    shortcuts.setEnabled(false);
    ASSERT_TRUE(core.grabCore(XK_space, Mod4Mask | ShiftMask));
    ASSERT_TRUE(xi2.grabXI2(XK_e, ControlMask | ShiftMask));
    shortcuts.setEnabled(true);
    log.lines.clear();
    EXPECT_EQ(probe.check(both), (std::set<std::string>{"commandPalette", "rewriteSelection"}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Hotkey taken by another app: commandPalette",
                                                        "Hotkey taken by another app: rewriteSelection"}));
    EXPECT_TRUE(shortcuts.isEnabled());
}

TEST_F(HotkeysDesktop, ProbeGivesBackWhatItRegistered) {
    linux_::X11HotKeyProbe system;
    const auto registration = system.registerHotKey(0x7A /* F1 */, platform::carbon::cmdKey, {});
    ASSERT_EQ(registration.status, 0);
    ASSERT_TRUE(registration.reference.has_value());
    OtherClient other;
    EXPECT_FALSE(other.grabCore(XK_F1, ControlMask));
    system.unregisterHotKey(*registration.reference);
    EXPECT_TRUE(other.grabCore(XK_F1, ControlMask));
    EXPECT_TRUE(other.grabCore(XK_F1, ControlMask | LockMask));

    EXPECT_EQ(system.registerHotKey(0x7F /* no such key */, 0, {}).status, platform::hotkeystatus::noKey);
}

TEST_F(HotkeysDesktop, ShortcutHandlerRunsOnTheMainThreadOncePerPress) {
    UserDefaults defaults(dir / "defaults.json");
    linux_::X11GlobalShortcuts shortcuts(loop, defaults);
    ASSERT_TRUE(shortcuts.isConnected());
    int runs = 0;
    bool onMain = true;
    const auto mainThread = std::this_thread::get_id();
    shortcuts.onKeyDown(platform::shortcuts::rewriteSelection, [&] {
        ++runs;
        onMain = onMain && std::this_thread::get_id() == mainThread;
    });
    EXPECT_EQ(shortcuts.activeNames(), std::vector<std::string>{"rewriteSelection"});

    auto typeShortcut = [&] {  // Control-Shift-E, E held long enough to repeat
        typist.key(XK_Control_L, true);
        typist.key(XK_Shift_L, true);
        typist.key(XK_e, true);
        typist.key(XK_e, true);
        typist.key(XK_e, false);
        typist.key(XK_Shift_L, false);
        typist.key(XK_Control_L, false);
    };
    typeShortcut();
    ASSERT_TRUE(waitFor([&] { return runs >= 1; }));

    shortcuts.setEnabled(false);
    typeShortcut();  // not ours while disabled
    shortcuts.setEnabled(true);
    typist.tap(XK_Caps_Lock);  // Caps Lock on does not hide the combination
    typeShortcut();
    typist.tap(XK_Caps_Lock);
    ASSERT_TRUE(waitFor([&] { return runs >= 2; }));
    loop.runUntil([] { return false; }, 200ms);  // a stray third run would show here
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(onMain);

    // An edit takes effect at once: the old combination is free again, the new one works.
    shortcuts.setShortcut(platform::shortcuts::rewriteSelection,
                          platform::Shortcut{0x0F /* R */, platform::carbon::cmdKey});
    OtherClient other;
    EXPECT_TRUE(other.grabCore(XK_e, ControlMask | ShiftMask));
    typist.key(XK_Control_L, true);
    typist.tap(XK_r);
    typist.key(XK_Control_L, false);
    ASSERT_TRUE(waitFor([&] { return runs >= 3; }));
}
