#pragma once
// Where the recording capsule is drawn when the desktop gives our own windows no floating
// overlay (Wayland): a surface of another program that shows the frames the capsule view paints.
// The overlay panel paints each frame into `canvas()` and hands it over with `present`; the
// surface reports clicks inside the frame's input box, and reports once if it ends (or could
// never start), after which the capsule has no floating place in this session.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

namespace lark::ui {

// Why the capsule cannot float on this desktop.
enum class CapsuleAbsence {
    gnome,         // GNOME offers no overlay that leaves the focus where it is
    noOverlay,     // another desktop without the layer-shell overlay
    hostFailed,    // the capsule's host program did not start or ended
};

class CapsuleSurface {
public:
    virtual ~CapsuleSurface() = default;

    // Makes the surface (starting its host on first use) with a canvas of `size` pixels, whose
    // bottom edge stands `bottomMargin` above the screen's bottom edge.
    virtual void open(QSize size, int bottomMargin) = 0;
    // Whether a frame can be painted now: open, ready, and the previous frame taken.
    virtual bool canPresent() const = 0;
    // The image the next frame is painted into (the size `open` was given).
    virtual QImage& canvas() = 0;
    // Puts the canvas on the screen; clicks are taken inside `input` only (none when empty).
    virtual void present(const QRect& input) = 0;
    // Takes the surface off the screen until the next frame.
    virtual void withdraw() = 0;

    // A left press at a point of the canvas.
    std::function<void(QPoint)> clicked;
    // The surface ended (or never started); called once.
    std::function<void(CapsuleAbsence)> ended;
};

}  // namespace lark::ui
