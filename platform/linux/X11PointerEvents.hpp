#pragma once
// The pointer on an X11 desktop, heard through XInput2 raw button and motion events on the root
// window: they reach us whatever window lies under the pointer and whoever grabs it, and we take
// nothing from anyone (the clicks still go where they were going). Button 1 down is a left press,
// button 3 down a right press, raw motion is motion; other buttons and every release are not
// reported. Without an X11 display that has XInput 2.2 no monitor can be made.

#include <memory>

#include "platform/PointerEvents.hpp"

namespace lark::linux_ {

class X11PointerEvents final : public platform::PointerEventSource {
public:
    std::unique_ptr<platform::PointerMonitor> createMonitor(Callback callback) override;
};

}  // namespace lark::linux_
