#pragma once
// Input events this application makes up and sends to the desktop as if the user had typed or
// clicked them.

#include <cstddef>
#include <string>

#include "runtime/Task.hpp"

namespace lark::platform {

enum class MouseButton { left, right };

class SyntheticEvents {
public:
    virtual ~SyntheticEvents() = default;

    // The paste key chord, sent to the application that has the keyboard focus. Modifiers the
    // user still holds do not reach the chord. False when it could not be sent.
    virtual bool postPaste() = 0;
    // Whether this desktop takes a paste chord from us at all: asked before anything is put on
    // the pasteboard for a paste.
    virtual bool canPostPaste() { return false; }
    // Whether this desktop types text for us at all (typeText may still type none of it: a
    // consent the user refuses).
    virtual bool canTypeText() { return false; }
    // Types the text into the application that has the keyboard focus, key by key, exactly as
    // written; the length of the text's beginning that went out (UTF-8 bytes, whole characters).
    // 0 when this desktop cannot type text (nothing was typed): the caller pastes. Less than the
    // whole text when typing broke off: that much stands in the field. It may wait (a desktop
    // that asks the user first) without holding up the executor it was awaited on.
    virtual runtime::Task<std::size_t> typeText(std::string text) {
        (void)text;
        co_return 0;
    }
    // A click of the button at a point of the screen (in screen coordinates), passed to whatever
    // lies there. False when it could not be sent.
    virtual bool postMouseClick(MouseButton button, double x, double y) = 0;
};

}  // namespace lark::platform
