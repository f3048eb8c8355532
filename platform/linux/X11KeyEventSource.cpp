#include "platform/linux/X11KeyEventSource.hpp"

#include <atomic>
#include <bitset>
#include <optional>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/X11Connection.hpp"
#include "platform/linux/X11Keys.hpp"

namespace lark::linux_ {

namespace {

using platform::KeyEvent;
using platform::KeyEventType;
namespace flag = platform::eventflag;

// The XInput2 opcode of the display, or none when it lacks XInput 2.2.
std::optional<int> xinput2(Display* display) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
    if (major < 2 || (major == 2 && minor < 2)) return std::nullopt;
    return opcode;
}

class X11KeyEventTap final : public platform::KeyEventTap {
public:
    // A tap on a connection of its own; null when the display cannot be reached or lacks XInput2.
    static std::unique_ptr<X11KeyEventTap> open(platform::KeyEventSource::Callback callback) {
        Display* display = openX11Display();
        if (!display) return nullptr;
        const auto opcode = xinput2(display);
        int wake[2] = {-1, -1};
        if (!opcode || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            XCloseDisplay(display);
            return nullptr;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
        bool selected = false;
        {
            X11ErrorTrap trap(display);
            XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
            selected = trap.sync() == 0;
        }
        if (!selected) {
            ::close(wake[0]);
            ::close(wake[1]);
            XCloseDisplay(display);
            return nullptr;
        }
        return std::unique_ptr<X11KeyEventTap>(
            new X11KeyEventTap(display, *opcode, wake, std::move(callback)));
    }

    ~X11KeyEventTap() override {
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
        thread_.join();
        OwnKeyEvents::shared().unlisten(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        // A connection the server has closed cannot be closed politely: Xlib would end the process.
        if (!lost_) XCloseDisplay(display_);
    }

    void setEnabled(bool enabled) override {
        if (!lost_) enabled_ = enabled;
    }
    bool isEnabled() const override { return enabled_ && !lost_; }

private:
    X11KeyEventTap(Display* display, int opcode, const int (&wake)[2],
                   platform::KeyEventSource::Callback callback)
        : display_(display), opcode_(opcode), wake_{wake[0], wake[1]}, callback_(std::move(callback)),
          listener_(OwnKeyEvents::shared().listen()) {
        keys_ = watchedKeys(display_);
        thread_ = std::thread([this] { run(); });
    }

    void run() {
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                lost_ = true;  // the display went away; this tap hears nothing more
                break;
            }
        }
    }

    void handle(XEvent& event) {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            keys_ = watchedKeys(display_);
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != opcode_) return;
        if (!XGetEventData(display_, &event.xcookie)) return;
        const int type = event.xcookie.evtype;
        const auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
        const int code = raw->detail;
        const int source = raw->sourceid;
        XFreeEventData(display_, &event.xcookie);
        if ((type != XI_RawKeyPress && type != XI_RawKeyRelease) || code < 0 || code >= 256) return;
        const WatchedKey key = keys_[code];
        if (key == WatchedKey::none) return;
        const bool press = type == XI_RawKeyPress;
        // Our own paste chord (and the modifiers it lifts and puts back) is not the user's.
        if (isXTestDevice(source) && OwnKeyEvents::shared().isOwn(listener_, unsigned(code), press)) {
            return;
        }
        if (down_[code] == press) return;  // a repeat, or a release we never saw pressed
        down_[code] = press;
        if (key == WatchedKey::escape) {
            if (press) deliver({KeyEventType::keyDown, platform::keycode::escape, flags()});
            return;
        }
        const auto keyCode = key == WatchedKey::leftOption ? platform::keycode::leftOption
                                                           : platform::keycode::rightOption;
        deliver({KeyEventType::flagsChanged, keyCode, flags()});
    }

    // XTest's devices are slaves named "... XTEST keyboard" (and "... XTEST pointer").
    bool isXTestDevice(int id) {
        if (auto known = xtest_.find(id); known != xtest_.end()) return known->second;
        int count = 0;
        bool xtest = false;
        if (XIDeviceInfo* info = XIQueryDevice(display_, id, &count)) {
            xtest = count == 1 && info->name && std::strstr(info->name, "XTEST") != nullptr;
            XIFreeDeviceInfo(info);
        }
        xtest_.emplace(id, xtest);
        return xtest;
    }

    std::uint64_t flags() const {
        bool left = false, right = false;
        for (std::size_t code = 0; code < keys_.size(); ++code) {
            if (!down_[code]) continue;
            left = left || keys_[code] == WatchedKey::leftOption;
            right = right || keys_[code] == WatchedKey::rightOption;
        }
        return flag::forOptionKeys(left, right);
    }

    void deliver(const KeyEvent& event) {
        if (enabled_) callback_(event);
    }

    Display* display_;
    int opcode_;
    int wake_[2];
    platform::KeyEventSource::Callback callback_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> lost_{false};
    OwnKeyEvents::Listener listener_;
    std::thread thread_;
    // Used by the tap's thread alone once it runs.
    WatchedKeys keys_{};
    std::bitset<256> down_;
    std::map<int, bool> xtest_;  // by device id
};

}  // namespace

X11KeyEventSource::~X11KeyEventSource() {
    if (display_) XCloseDisplay(display_);
}

bool X11KeyEventSource::connected() {
    if (!display_) display_ = openX11Display();
    return display_ != nullptr;
}

std::uint64_t X11KeyEventSource::currentModifierFlags() {
    if (!connected()) return 0;
    const WatchedKeys keys = watchedKeys(display_);
    char state[32] = {};
    XQueryKeymap(display_, state);
    bool left = false, right = false;
    for (std::size_t code = 0; code < keys.size(); ++code) {
        if (!(state[code / 8] & (1 << (code % 8)))) continue;
        left = left || keys[code] == WatchedKey::leftOption;
        right = right || keys[code] == WatchedKey::rightOption;
    }
    return flag::forOptionKeys(left, right);
}

std::unique_ptr<platform::KeyEventTap> X11KeyEventSource::createTap(Callback callback) {
    return X11KeyEventTap::open(std::move(callback));
}

}  // namespace lark::linux_
