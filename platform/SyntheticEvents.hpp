#pragma once
// Input events this application makes up and sends to the desktop as if the user had typed or
// clicked them.

#include <string>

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
    // Types the text into the application that has the keyboard focus, key by key, exactly as
    // written. False when this desktop cannot type text (nothing was typed): the caller pastes.
    virtual bool typeText(const std::string& text) {
        (void)text;
        return false;
    }
    // A click of the button at a point of the screen (in screen coordinates), passed to whatever
    // lies there. False when it could not be sent.
    virtual bool postMouseClick(MouseButton button, double x, double y) = 0;
};

}  // namespace lark::platform
