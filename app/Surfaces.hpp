#pragma once
// The two floating surfaces of the user interface that the application model drives itself:
// the recording capsule's panel and the floating command palette. The views implement them; the
// model reaches them only through these interfaces.

namespace lark {

class OverlayPanel {
public:
    virtual ~OverlayPanel() = default;

    // Puts the capsule on screen (harmless while it shows).
    virtual void show() = 0;
    // Takes the capsule away after its closing animation, unless show() comes in between.
    virtual void hide() = 0;
    // While the copy offer shows: clicks pass through everywhere but over the capsule, and a
    // click outside it dismisses the offer.
    virtual void startTrackingClicks() = 0;
    virtual void stopTrackingClicks() = 0;
};

class CommandPaletteController {
public:
    virtual ~CommandPaletteController() = default;

    // Whether the floating palette's panel exists and is on screen.
    virtual bool isPanelVisible() const = 0;
    // Takes the panel off the screen.
    virtual void orderOut() = 0;
    // Creates the panel on first use, places it on the screen under the pointer and shows it as
    // the key window.
    virtual void show() = 0;
};

struct Surfaces {
    OverlayPanel& overlay;
    CommandPaletteController& palette;
};

}  // namespace lark
