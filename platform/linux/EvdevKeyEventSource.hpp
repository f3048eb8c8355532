#pragma once
// The dictation key on a desktop that lets no application hear the keyboard (a Wayland session),
// read from the keyboards' input devices (EvdevKeyboards): the two Option keys (Alt_L, Alt_R)
// going down or up as flags-changed events with the Option flag and the device bits of both, and
// Escape going down as a key-down event, as the X11 key source reports them. The keys are the
// physical ones, whatever the keyboard layout makes of them.

#include "platform/KeyEventTap.hpp"
#include "platform/linux/EvdevKeyboards.hpp"

namespace lark::linux_ {

class EvdevKeyEventSource final : public platform::KeyEventSource {
public:
    explicit EvdevKeyEventSource(EvdevKeyboards::Options options = {}) : options_(std::move(options)) {}

    std::uint64_t currentModifierFlags() override;
    // Never null: a tap without readable keyboards hears nothing until one can be read.
    std::unique_ptr<platform::KeyEventTap> createTap(Callback callback) override;

private:
    EvdevKeyboards::Options options_;
};

}  // namespace lark::linux_
