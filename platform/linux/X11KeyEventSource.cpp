/*
 * Turns raw X11 key events into reports about the two Option keys and Escape, and answers which
 * Option keys are down at this moment. A tap reads on a thread of its own: a raw event is looked
 * up in the keycode table, compared with the keys this process sent itself, compared with the
 * recorded key state, and then delivered if the tap is enabled. The modifier query does not
 * involve a tap: it has a separate connection, opened at first need, and asks the server for the
 * state of the keyboard.
 */
#include "platform/linux/X11KeyEventSource.hpp"

#include <atomic>
#include <bitset>
#include <cstring>
#include <optional>
#include <map>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/X11Connection.hpp"
#include "platform/linux/X11Keys.hpp"
#include "platform/linux/X11RawEvents.hpp"

namespace lark::linux_ {

namespace {

using platform::KeyEvent;
using platform::KeyEventType;
namespace flag = platform::eventflag;

class X11KeyEventTap final : public platform::KeyEventTap {
public:
    // A tap on a connection of its own; null when the display cannot be reached or lacks XInput2.
    static std::unique_ptr<X11KeyEventTap> open(platform::KeyEventSource::Callback callback) {
        auto events = X11RawEvents::open({XI_RawKeyPress, XI_RawKeyRelease});
        if (!events) return nullptr;
        return std::unique_ptr<X11KeyEventTap>(new X11KeyEventTap(std::move(events), std::move(callback)));
    }

    ~X11KeyEventTap() override {
        // events_ is declared first and so would be destroyed last, with its thread still calling
        // handle() on members already gone.
        events_.reset();  // the reading thread ends before what it uses goes
        OwnKeyEvents::shared().unlisten(listener_);
    }

    void setEnabled(bool enabled) override {
        // After the connection is lost the setting no longer changes, and isEnabled() answers
        // false whatever it was.
        if (!events_->lost()) enabled_ = enabled;
    }
    bool isEnabled() const override { return enabled_ && !events_->lost(); }

private:
    X11KeyEventTap(std::unique_ptr<X11RawEvents> events, platform::KeyEventSource::Callback callback)
        : events_(std::move(events)), callback_(std::move(callback)),
          listener_(OwnKeyEvents::shared().listen()) {
        // Filled before start(), while this thread may still use the display; from then on the
        // handler owns the table.
        keys_ = watchedKeys(events_->display());
        events_->start([this](Display* display, const X11RawEvents::Event& e) { handle(display, e); });
    }

    void handle(Display* display, const X11RawEvents::Event& e) {
        if (e.type == X11RawEvents::Event::other) {
            if (e.x->type == MappingNotify) {
                // Xlib keeps its own copy of the mapping, so that is refreshed, and our table is
                // rebuilt because a key may now have another keycode.
                XRefreshKeyboardMapping(&e.x->xmapping);
                keys_ = watchedKeys(display);
            }
            return;
        }
        const int code = e.detail;
        // The code indexes keys_ and down_, which have 256 entries each.
        if ((e.type != XI_RawKeyPress && e.type != XI_RawKeyRelease) || code < 0 || code >= 256) return;
        const WatchedKey key = keys_[code];
        if (key == WatchedKey::none) return;
        const bool press = e.type == XI_RawKeyPress;
        // Our own paste chord (and the modifiers it lifts and puts back) is not the user's.
        if (isXTestDevice(display, e.sourceId) && OwnKeyEvents::shared().isOwn(listener_, unsigned(code), press)) {
            // Leaving before down_ is touched keeps an Option key that the user holds recorded as
            // down while a paste lifts it and puts it back.
            return;
        }
        if (down_[code] == press) return;  // a repeat, or a release we never saw pressed
        down_[code] = press;
        if (key == WatchedKey::escape) {
            // The release of Escape is recorded in down_, so that the next press counts as new,
            // but it is not delivered.
            if (press) deliver({KeyEventType::keyDown, platform::keycode::escape, flags()});
            return;
        }
        const auto keyCode = key == WatchedKey::leftOption ? platform::keycode::leftOption
                                                           : platform::keycode::rightOption;
        deliver({KeyEventType::flagsChanged, keyCode, flags()});
    }

    // XTest's devices are slaves named "... XTEST keyboard" (and "... XTEST pointer").
    bool isXTestDevice(Display* display, int id) {
        // The answer is kept per device id, which spares the reading thread a round trip to the
        // server for later keys.
        if (auto known = xtest_.find(id); known != xtest_.end()) return known->second;
        int count = 0;
        bool xtest = false;
        if (XIDeviceInfo* info = XIQueryDevice(display, id, &count)) {
            xtest = count == 1 && info->name && std::strstr(info->name, "XTEST") != nullptr;
            XIFreeDeviceInfo(info);
        }
        xtest_.emplace(id, xtest);
        return xtest;
    }

    std::uint64_t flags() const {
        // Several keycodes can count as the same Option key. With Alt_R and ISO_Level3_Shift both
        // down, releasing one leaves the right flag set.
        bool left = false, right = false;
        for (std::size_t code = 0; code < keys_.size(); ++code) {
            if (!down_[code]) continue;
            left = left || keys_[code] == WatchedKey::leftOption;
            right = right || keys_[code] == WatchedKey::rightOption;
        }
        return flag::forOptionKeys(left, right);
    }

    void deliver(const KeyEvent& event) {
        // Tested here and not earlier, so down_ stays current while the tap is disabled.
        if (enabled_) callback_(event);
    }

    std::unique_ptr<X11RawEvents> events_;
    platform::KeyEventSource::Callback callback_;
    std::atomic<bool> enabled_{false};
    OwnKeyEvents::Listener listener_;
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
    // A failed attempt leaves display_ null, so the next call tries again.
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
        // The keymap holds one bit per keycode: keycode 64 is bit 0 of byte 8.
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
