#include "ui/OverlayPanel.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>

#include "runtime/Spawn.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/RecordingOverlay.hpp"

namespace lark::ui {

// --- the desktop as Qt sees it ------------------------------------------------------------------

OverlayDesktop OverlayDesktop::qt() {
    OverlayDesktop desktop;
    desktop.screens = [] {
        std::vector<ScreenInfo> screens;
        for (QScreen* screen : QGuiApplication::screens()) screens.push_back(screenInfo(*screen));
        return screens;
    };
    desktop.mainScreen = []() -> std::optional<std::size_t> {
        const auto screens = QGuiApplication::screens();
        const auto it = std::find(screens.begin(), screens.end(), QGuiApplication::primaryScreen());
        if (it == screens.end()) return std::nullopt;
        return static_cast<std::size_t>(it - screens.begin());
    };
    desktop.pointer = [] { return QPointF(QCursor::pos()); };
    desktop.reduceMotion = [] { return A11yPrefs::shared().reduceMotion.get(); };
    // Reduce Transparency follows the compositing manager: on while none runs.
    desktop.compositing = [] { return !A11yPrefs::shared().reduceTransparency.get(); };
    return desktop;
}

// --- the panel's window ---------------------------------------------------------------------------

// The window manager never frames, places or focuses the capsule: a frame window around it would
// catch the clicks that are meant to pass through to the application beneath.
OverlayPanelWindow::OverlayPanelWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint) {
    setObjectName("larkscriber.overlay");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    resize(440, 160);
}

void OverlayPanelWindow::setIgnoresMouseEvents(bool ignore) {
    if (ignoresMouse_ == ignore) return;
    ignoresMouse_ = ignore;
    applyInputTransparency();
}

void OverlayPanelWindow::applyInputTransparency() {
    // On the native window only: changing the widget's own flags would re-create and hide it.
    if (QWindow* window = windowHandle()) {
        window->setFlag(Qt::WindowTransparentForInput, ignoresMouse_);
    }
}

void OverlayPanelWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applyInputTransparency();
}

void OverlayPanelWindow::setVisibleShape(const QRegion& region) {
    if (!shapeFallback_) {
        if (!mask().isEmpty()) clearMask();
        return;
    }
    // An empty mask would mean "no mask" and show the whole (black) window: keep one pixel.
    const QRegion shape = region.isEmpty() ? QRegion(0, 0, 1, 1) : region;
    if (shape != mask()) setMask(shape);
}

void OverlayPanelWindow::mousePressEvent(QMouseEvent* event) {
    const bool leftOrRight =
        event->button() == Qt::LeftButton || event->button() == Qt::RightButton;
    const QPointF point = event->globalPosition();
    const bool inCapsule = tracksCapsule && hasCapsuleFrame() && containsPoint(capsuleFrame, point);
    // A press the panel got although it lets the pointer through everywhere but over a tracked
    // capsule: it took the press just before its input changed (the pointer monitor may even have
    // ended the offer first). It was meant for the window beneath.
    if (leftOrRight && !inCapsule) {
        const bool dismisses = tracksCapsule && hasCapsuleFrame();
        setIgnoresMouseEvents(true);
        swallowed_ = {event->button() == Qt::LeftButton ? platform::MouseButton::left
                                                         : platform::MouseButton::right,
                      point};
        if (dismisses && onClickOutside) onClickOutside();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void OverlayPanelWindow::mouseReleaseEvent(QMouseEvent* event) {
    // The press was this panel's until its release (the display server hands a pressed pointer to
    // the window that got the press): only now does a click sent again reach the window beneath.
    if (swallowed_ && event->buttons() == Qt::NoButton) {
        const auto [button, point] = *swallowed_;
        swallowed_.reset();
        event->accept();
        if (resend) resend(button, point);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// --- the controller ------------------------------------------------------------------------------

OverlayPanel::OverlayPanel(runtime::Executor& main, runtime::Clock& clock,
                           platform::PointerEventSource& pointerEvents,
                           platform::SyntheticEvents& events, OverlayDesktop desktop)
    : main_(main),
      clock_(clock),
      pointerEvents_(pointerEvents),
      events_(events),
      desktop_(std::move(desktop)) {}

OverlayPanel::~OverlayPanel() {
    detach();
    surface_.reset();
    // Their waits end at once; finding the panel gone, they do nothing.
    for (const auto& task : tasks_) task.cancel();
}

void OverlayPanel::start(runtime::Task<> task) {
    std::erase_if(tasks_, [](const runtime::TaskHandle& t) { return t.isDone(); });
    tasks_.push_back(runtime::spawn(main_, std::move(task)));
}

void OverlayPanel::attach(AppModel& model) { model_ = &model; }

void OverlayPanel::detach() {
    removeMouseMonitors();
    takeSurfaceAway();
    view_ = nullptr;
    panel_.reset();
    model_ = nullptr;
}

OverlayPanelWindow& OverlayPanel::ensurePanel() {
    if (panel_) return *panel_;
    panel_ = std::make_unique<OverlayPanelWindow>();
    panel_->setShapeFallback(!desktop_.compositing());
    if (model_) {
        view_ = new RecordingOverlay(*model_, placement_, *this, panel_.get());
        view_->setGeometry(panel_->rect());
    }
    panel_->onClickOutside = [this] {
        if (model_) model_->dismissPendingCopy();
    };
    std::weak_ptr<void> life = life_;
    panel_->resend = [this, life](platform::MouseButton button, QPointF point) {
        // On a later turn, once the panel's change of input has reached the display server.
        main_.post([this, life, button, point] {
            if (life.expired()) return;
            const double scale = panel_ && panel_->screen() ? panel_->screen()->devicePixelRatio() : 1;
            events_.postMouseClick(button, point.x() * scale, point.y() * scale);
        });
    };
    if (surface_) {
        panel_->setShapeFallback(false);  // the surface's compositor blends it
        return *panel_;
    }
    panel_->winId();  // the native window exists from now on, so its input can be switched
    panel_->applyInputTransparency();
    return *panel_;
}

void OverlayPanel::show() {
    if (!model_ || absence.get()) return;
    OverlayPanelWindow& panel = ensurePanel();
    const auto screens = desktop_.screens();
    const auto index = targetScreen(screens, desktop_.pointer(), desktop_.mainScreen());
    if (!index) return;
    if ((panel.isVisible() || surfaceShown_) && placement_.expanded.get()) return;

    const std::int64_t g = ++generation_;
    const PanelPlacement place = placePanel(screens[*index]);
    placement_.anchor = place.anchor;
    placement_.maxHeight = place.maxHeight;
    level_ = place.level;
    panel.setGeometry(place.frame.toAlignedRect());
    if (view_) view_->setGeometry(panel.rect());
    panel.update();
    placement_.setExpanded(false, Motion::none());
    if (surface_) {
        showOnSurface(panel.size());
        if (absence.get()) return;
    } else {
        panel.show();
        panel.raise();
    }

    const bool reduce = desktop_.reduceMotion();
    start(revealAfterShow(g, reduce, life_));
}

runtime::Task<> OverlayPanel::revealAfterShow(std::int64_t generation, bool reduceMotion,
                                              std::weak_ptr<void> life) {
    if (life.expired()) co_return;  // gone before the task began
    co_await clock_.nap(runtime::seconds(revealDelay));  // an interrupted wait counts as over
    if (life.expired() || generation_ != generation) co_return;
    placement_.setExpanded(true, reduceMotion ? reducedMotion : overlaySpring);
}

void OverlayPanel::hide() {
    stopTrackingClicks();
    const std::int64_t g = ++generation_;
    const bool reduce = desktop_.reduceMotion();
    placement_.setExpanded(false, reduce ? reducedMotion : overlaySpring);
    start(orderOutAfterHide(g, reduce, life_));
}

runtime::Task<> OverlayPanel::orderOutAfterHide(std::int64_t generation, bool reduceMotion,
                                                std::weak_ptr<void> life) {
    if (life.expired()) co_return;  // gone before the task began
    co_await clock_.nap(runtime::seconds(reduceMotion ? reducedOrderOutDelay : orderOutDelay));  // an interrupted wait counts as over
    if (life.expired() || generation_ != generation || !panel_) co_return;
    if (surface_) {
        takeSurfaceAway();
    } else {
        panel_->hide();
    }
}

// --- the capsule on another program's surface ----------------------------------------------------

void OverlayPanel::useSurface(std::unique_ptr<CapsuleSurface> surface) {
    surface_ = std::move(surface);
    std::weak_ptr<void> life = life_;
    surface_->clicked = [this, life](QPoint point) {
        if (!life.expired() && view_) view_->clickAt(point);
    };
    surface_->ended = [this, life](CapsuleAbsence reason) {
        // After the surface's own call is over: it may be inside one of its reports.
        main_.post([this, life, reason] {
            if (!life.expired()) setAbsent(reason);
        });
    };
}

void OverlayPanel::setAbsent(CapsuleAbsence reason) {
    if (absence.get()) return;
    takeSurfaceAway();
    if (panel_) panel_->hide();
    absence = reason;
}

void OverlayPanel::showOnSurface(QSize size) {
    // The panel's frame stands on the bottom of the screen with the capsule drawn inside it at
    // its bottom padding, so the surface is anchored to the bottom edge with no margin of its own.
    surface_->open(size, 0);
    if (absence.get()) return;
    surfaceShown_ = true;
    if (!frames_) {
        frames_ = std::make_unique<QTimer>();
        frames_->setInterval(framePeriodMs);
        QObject::connect(frames_.get(), &QTimer::timeout, [this] { presentFrame(); });
    }
    frames_->start();
    presentFrame();
}

void OverlayPanel::takeSurfaceAway() {
    if (frames_) frames_->stop();
    if (surfaceShown_ && surface_) surface_->withdraw();
    surfaceShown_ = false;
}

void OverlayPanel::presentFrame() {
    if (!surfaceShown_ || !surface_ || !view_ || !surface_->canPresent()) return;
    QImage& canvas = surface_->canvas();
    canvas.fill(Qt::transparent);
    view_->render(&canvas, QPoint(), QRegion(), QWidget::DrawChildren);
    // Only the Copy button takes the pointer; everywhere else clicks reach the window beneath.
    const QRectF button = view_->copyButtonFrame();
    surface_->present(button.isEmpty() ? QRect() : button.toAlignedRect());
}

void OverlayPanel::startTrackingClicks() {
    OverlayPanelWindow& panel = ensurePanel();
    panel.capsuleFrame = QRectF();
    panel.tracksCapsule = true;
    panel.setIgnoresMouseEvents(true);
    // Another program's surface takes the pointer only over the Copy button, and a desktop
    // without an overlay hears no other client's presses: nothing to monitor there.
    if (pointerMonitor_ || surface_ || absence.get()) return;
    std::weak_ptr<void> life = life_;
    // One monitor hears this application's presses and everyone else's.
    pointerMonitor_ = pointerEvents_.createMonitor([this, life](platform::PointerEventType type) {
        const bool isDown = type != platform::PointerEventType::moved;
        // Never acted on here (the monitor's thread): always a turn of the main thread later.
        main_.post([this, life, isDown] {
            if (!life.expired()) handlePointer(isDown, desktop_.pointer());
        });
    });
}

void OverlayPanel::stopTrackingClicks() {
    if (panel_) {
        panel_->tracksCapsule = false;
        panel_->setIgnoresMouseEvents(true);
        panel_->capsuleFrame = QRectF();
    }
    removeMouseMonitors();
}

void OverlayPanel::removeMouseMonitors() { pointerMonitor_.reset(); }

void OverlayPanel::handlePointer(bool isDown, QPointF location) {
    if (!panel_ || !panel_->tracksCapsule || !panel_->hasCapsuleFrame()) return;
    const bool inside = containsPoint(panel_->capsuleFrame, location);
    panel_->setIgnoresMouseEvents(!inside);
    if (isDown && !inside && model_) model_->dismissPendingCopy();
}

void OverlayPanel::updateCapsuleFrame(const QRectF& frame) {
    if (!panel_ || !panel_->tracksCapsule) return;
    const QRectF grown = frame.adjusted(-frameGrowth, -frameGrowth, frameGrowth, frameGrowth);
    if (grown == panel_->capsuleFrame) return;
    panel_->capsuleFrame = grown;
    syncMouseIgnoring();
}

void OverlayPanel::syncMouseIgnoring() {
    if (!panel_ || !panel_->tracksCapsule) return;
    if (panel_->hasCapsuleFrame()) {
        panel_->setIgnoresMouseEvents(!containsPoint(panel_->capsuleFrame, desktop_.pointer()));
    } else {
        panel_->setIgnoresMouseEvents(true);
    }
}

}  // namespace lark::ui
