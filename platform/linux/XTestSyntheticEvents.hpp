#pragma once
// Synthetic input over the XTest extension, on a display connection of its own. The paste chord
// is Control+V, or Control+Shift+V when the focused window belongs to a terminal emulator;
// modifiers the user still holds are released for the chord and pressed again after it.

#include "platform/SyntheticEvents.hpp"

struct _XDisplay;

namespace lark::linux_ {

class XTestSyntheticEvents final : public platform::SyntheticEvents {
public:
    // nullptr: the display of $DISPLAY.
    explicit XTestSyntheticEvents(const char* displayName = nullptr);
    ~XTestSyntheticEvents() override;
    XTestSyntheticEvents(const XTestSyntheticEvents&) = delete;
    XTestSyntheticEvents& operator=(const XTestSyntheticEvents&) = delete;

    bool postPaste() override;
    bool canPostPaste() override;
    bool postMouseClick(platform::MouseButton button, double x, double y) override;

    // Whether the window with the keyboard focus is a terminal emulator's (by its WM_CLASS).
    bool focusIsTerminal();

private:
    _XDisplay* display_ = nullptr;
};

}  // namespace lark::linux_
