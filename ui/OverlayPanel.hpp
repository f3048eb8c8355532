#pragma once
// The recording capsule's panel: one frameless tool window that floats above every other window,
// never takes the keyboard focus and normally lets every click through. It is made on first use
// and kept for the life of the process; showing places it on the screen under the pointer and
// reveals the capsule a moment later, hiding collapses the capsule and takes the panel away once
// the collapse is over. A generation counter makes every delayed step of an earlier show or hide
// stale.
//
// While the capsule offers a result for copying, the panel takes the pointer only over the
// capsule (its frame grown by 6 points), and any left or right press elsewhere dismisses the
// offer without being swallowed: presses in other windows are heard by a listen-only pointer
// monitor and go on to their window untouched; a press that the panel itself caught (the pointer
// had just left the capsule) is sent again once the panel lets the pointer through, so it reaches
// the window beneath.
//
// "Ignores mouse events" is the window's input transparency, switched on its native window
// (changing the widget's flags would hide it). Without a compositing manager a translucent window
// would show black: the window is then cut to the capsule's outline with a mask.
//
// Where the desktop lets no window of ours float without taking the focus (Wayland), the panel's
// window is never shown: the capsule view paints into a CapsuleSurface of another program
// instead, frame by frame while the capsule is on screen, with the Copy button as the only place
// that takes clicks. Where there is no such surface either (GNOME, a host that cannot run), the
// panel shows nothing and `absence` says why.

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/AppModel.hpp"
#include "app/Surfaces.hpp"
#include "platform/PointerEvents.hpp"
#include "platform/SyntheticEvents.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Spawn.hpp"
#include "ui/CapsuleSurface.hpp"
#include "ui/OverlayPlacement.hpp"

class QTimer;

namespace lark::ui {

class RecordingOverlay;

// What the panel asks of the desktop. `qt()` reads Qt's screens and cursor and the desktop's
// motion and compositing preferences; tests give their own.
struct OverlayDesktop {
    std::function<std::vector<ScreenInfo>()> screens;
    std::function<std::optional<std::size_t>()> mainScreen;
    std::function<QPointF()> pointer;
    std::function<bool()> reduceMotion;
    // Whether a compositing manager runs (translucent windows are blended).
    std::function<bool()> compositing;

    static OverlayDesktop qt();
};

class OverlayPanelWindow final : public QWidget {
public:
    OverlayPanelWindow();

    // True while clicks are tracked.
    bool tracksCapsule = false;
    // The capsule's frame on the screen, grown by 6 points on every side; it counts as reported
    // only when wider and taller than 1 point.
    QRectF capsuleFrame;
    std::function<void()> onClickOutside;
    // Sends a click again at a point of the screen, once the panel lets the pointer through.
    std::function<void(platform::MouseButton, QPointF)> resend;

    bool hasCapsuleFrame() const { return capsuleFrame.width() > 1 && capsuleFrame.height() > 1; }
    bool ignoresMouseEvents() const { return ignoresMouse_; }
    void setIgnoresMouseEvents(bool ignore);
    // Without a compositing manager: the region of the window that is drawn (the capsule's
    // outline); none while compositing.
    void setShapeFallback(bool on) { shapeFallback_ = on; }
    bool shapeFallback() const { return shapeFallback_; }
    void setVisibleShape(const QRegion& region);
    // Gives the native window the input transparency asked for.
    void applyInputTransparency();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool ignoresMouse_ = true;
    bool shapeFallback_ = false;
    // A press outside the capsule that the panel caught: sent again when its release is over.
    std::optional<std::pair<platform::MouseButton, QPointF>> swallowed_;
};

class OverlayPanel final : public lark::OverlayPanel {
public:
    static constexpr double revealDelay = 0.02;
    static constexpr double orderOutDelay = 0.62;
    static constexpr double reducedOrderOutDelay = 0.16;
    static constexpr double frameGrowth = 6;

    OverlayPanel(runtime::Executor& main, runtime::Clock& clock,
                 platform::PointerEventSource& pointerEvents, platform::SyntheticEvents& events,
                 OverlayDesktop desktop = OverlayDesktop::qt());
    ~OverlayPanel() override;
    OverlayPanel(const OverlayPanel&) = delete;
    OverlayPanel& operator=(const OverlayPanel&) = delete;

    // The model the capsule shows and dismisses; before it, show() does nothing.
    void attach(AppModel& model);
    // Removes the panel and its view (before the model goes).
    void detach();

    // The panel, made on first call (not shown).
    OverlayPanelWindow& ensurePanel();

    // The capsule is drawn on `surface` from now on, never in the panel's own window.
    void useSurface(std::unique_ptr<CapsuleSurface> surface);
    // The capsule cannot float on this desktop: the panel shows nothing from now on.
    void setAbsent(CapsuleAbsence reason);
    // Why the capsule cannot float here; none while it can.
    runtime::Observable<std::optional<CapsuleAbsence>> absence;
    CapsuleSurface* surface() const { return surface_.get(); }
    // While the capsule is on its surface: paints the view into the surface's canvas and hands it
    // over, if the surface has taken the previous frame. A timer calls it at the display's pace.
    void presentFrame();
    bool surfaceShown() const { return surfaceShown_; }
    static constexpr int framePeriodMs = 16;

    void show() override;
    void hide() override;
    void startTrackingClicks() override;
    void stopTrackingClicks() override;

    // The capsule's frame on the screen, from the capsule view while a copy is offered.
    void updateCapsuleFrame(const QRectF& frame);
    // A report of the pointer monitor: a press (or motion) with the pointer at `location`.
    void handlePointer(bool isDown, QPointF location);

    OverlayPlacement& placement() { return placement_; }
    std::int64_t generation() const { return generation_; }
    WindowLevel level() const { return level_; }
    OverlayPanelWindow* panel() const { return panel_.get(); }
    RecordingOverlay* view() const { return view_; }
    bool monitorsPointer() const { return static_cast<bool>(pointerMonitor_); }
    const OverlayDesktop& desktop() const { return desktop_; }

private:
    runtime::Task<> revealAfterShow(std::int64_t generation, bool reduceMotion,
                                    std::weak_ptr<void> life);
    runtime::Task<> orderOutAfterHide(std::int64_t generation, bool reduceMotion,
                                      std::weak_ptr<void> life);
    void syncMouseIgnoring();
    void removeMouseMonitors();
    void start(runtime::Task<> task);
    void showOnSurface(QSize size);
    void takeSurfaceAway();

    runtime::Executor& main_;
    runtime::Clock& clock_;
    platform::PointerEventSource& pointerEvents_;
    platform::SyntheticEvents& events_;
    OverlayDesktop desktop_;
    AppModel* model_ = nullptr;

    OverlayPlacement placement_;
    std::unique_ptr<OverlayPanelWindow> panel_;
    RecordingOverlay* view_ = nullptr;  // owned by the panel
    std::unique_ptr<platform::PointerMonitor> pointerMonitor_;
    std::int64_t generation_ = 0;
    WindowLevel level_ = WindowLevel::floating;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    std::vector<runtime::TaskHandle> tasks_;  // the delayed steps not yet over
    std::unique_ptr<CapsuleSurface> surface_;
    std::unique_ptr<QTimer> frames_;
    bool surfaceShown_ = false;
};

}  // namespace lark::ui
