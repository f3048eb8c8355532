#pragma once
// The keyboard on an X11 desktop, heard through XInput2 raw key events on the root window: they
// reach us whatever window has the focus and whoever grabs the keyboard, and we take nothing from
// anyone. Only the two Option keys (Alt_L; Alt_R or ISO_Level3_Shift) and Escape are reported:
// an Option key going down or up as a flags-changed event with the Option flag and the device
// bits of both keys, Escape going down as a key-down event. No other key is passed on. Without an
// X11 display that has XInput 2.2 (a Wayland session without X11, say) no tap can be made.

#include <memory>

#include "platform/KeyEventTap.hpp"

struct _XDisplay;

namespace lark::linux_ {

class X11KeyEventSource final : public platform::KeyEventSource {
public:
    X11KeyEventSource() = default;
    ~X11KeyEventSource() override;
    X11KeyEventSource(const X11KeyEventSource&) = delete;
    X11KeyEventSource& operator=(const X11KeyEventSource&) = delete;

    std::uint64_t currentModifierFlags() override;
    std::unique_ptr<platform::KeyEventTap> createTap(Callback callback) override;

private:
    bool connected();
    _XDisplay* display_ = nullptr;  // for the queries, on the caller's thread
};

}  // namespace lark::linux_
