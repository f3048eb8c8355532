#include "windows/MenuBarLabel.hpp"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/A11yPrefs.hpp"
#include "ui/BrandMark.hpp"
#include "ui/Text.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

MenuBarWindow::MenuBarWindow(AppModel& model)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("menubar");
    setWindowTitle("Larkscriber");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    standIn_ = new CapsuleStandIn(model, this);
    layout->addWidget(standIn_);
    palette_ = new CommandPaletteView(model, PaletteContext::menuBar, [this] { dismiss(); }, this);
    layout->addWidget(palette_);
    const QSize frame = CommandPaletteView::frameSize(PaletteContext::menuBar);
    standIn_->setFixedWidth(frame.width());
    standIn_->heightChanged = [this](int height) {
        standInHeight_ = height;
        fitContent();
    };
    fitContent();
}

void MenuBarWindow::fitContent() {
    const int width = CommandPaletteView::frameSize(PaletteContext::menuBar).width();
    setFixedSize(width, palette_->height() + standInHeight_);
}

void MenuBarWindow::fitPalette(int limit) {
    palette_->setFixedHeight(palette_->fittingHeight(limit - standInHeight_));
    fitContent();
}

void MenuBarWindow::toggleUnder(const QRect& anchor) {
    if (isVisible() && !standalone_) {
        hide();
        return;
    }
    showUnder(anchor);
}

void MenuBarWindow::showUnder(const QRect& anchor) {
    QPoint at = anchor.isValid() ? QPoint(anchor.right() - width() + 1, anchor.bottom() + 4)
                                 : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor.isValid() ? anchor.center() : at);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen && !isVisible()) {
        // As high as its list, in the room below the icon (or above it, on a panel at the bottom).
        const QRect area = screen->availableGeometry();
        const int below = area.bottom() - at.y() - 8;
        const int above = anchor.isValid() ? anchor.top() - 4 - area.top() - 8 : 0;
        fitPalette(std::max(below, above));
    }
    if (anchor.isValid()) at.setX(anchor.right() - width() + 1);
    if (screen) {
        const QRect area = screen->availableGeometry();
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    }
    move(at);
    show();
    raise();
    activateWindow();
}

void MenuBarWindow::showStandalone() {
    standalone_ = true;
    setWindowFlags(Qt::Window);
    show();
}

void MenuBarWindow::dismiss() {
    if (!standalone_) hide();
}

bool MenuBarWindow::event(QEvent* e) {
    // Like a menu: clicking elsewhere puts it away.
    if (e->type() == QEvent::WindowDeactivate && !standalone_) hide();
    return QWidget::event(e);
}

MenuBarLabel::MenuBarLabel(AppModel& model, Scenes& scenes, MenuBarWindow& window)
    : model_(model),
      scenes_(scenes),
      window_(window),
      animator_(model.runtime()),
      pulse_(animator_, pulsePeriod, pulseLow, [this] { showOpacity(pulse_.value()); }) {
    setIcon(1);
    tray_.setToolTip("Larkscriber");
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A click opens the palette under the icon whichever button the tray host passes on; a
        // second left click puts it away again.
        if (r == QSystemTrayIcon::Trigger) {
            window_.toggleUnder(tray_.geometry());
        } else {
            window_.showUnder(tray_.geometry());
        }
    });
    watches_.push_back(model_.phase.observe([this](const CapturePhase&) { followPhase(); }));
    watches_.push_back(
        A11yPrefs::shared().reduceMotion.observe([this](bool) { followPhase(); }));
    followPhase();
}

bool MenuBarLabel::isRecording() const {
    const auto& phase = model_.phase.get();
    return phase.is(CapturePhase::Case::recording) || phase.is(CapturePhase::Case::handsFree);
}

void MenuBarLabel::followPhase() {
    // The icon pulses between full and 0.45 opacity while a dictation records; with Reduce
    // Motion it never dims.
    if (isRecording() && !A11yPrefs::shared().reduceMotion.get()) {
        pulse_.start();
    } else {
        pulse_.stop();
        showOpacity(1);
    }
}

void MenuBarLabel::showOpacity(double opacity) {
    // The tray host redraws from a new image: steps of 0.05 keep the pulse smooth without
    // sending it sixty images a second.
    const double stepped = std::round(opacity * 20) / 20;
    if (stepped == iconOpacity_) return;
    setIcon(stepped);
}

void MenuBarLabel::setIcon(double opacity) {
    iconOpacity_ = opacity;
    // The brand's tray image, light on a dark desktop and dark on a light one.
    QColor ink = Theme::isDark(nullptr) ? QColor(Qt::white) : QColor(Qt::black);
    ink.setAlphaF(static_cast<float>(opacity));
    tray_.setIcon(BrandMark::trayIcon(ink));
}

void MenuBarLabel::show() {
    // The openers are in the model before anything can run the bootstrap (the standalone
    // window's palette does as soon as it appears).
    model_.setOpeners(scenes_.opener(), scenes_.settingsOpener());
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_.show();
    } else {
        model_.statusMessage = localizedText(
            "No system tray here: Larkscriber runs in this window.",
            "Keine Taskleisten-Ablage vorhanden: Larkscriber läuft in diesem Fenster.");
        window_.showStandalone();
    }
    QTimer::singleShot(0, this, [this] { runTask(); });
}

void MenuBarLabel::runTask() {
    model_.setOpeners(scenes_.opener(), scenes_.settingsOpener());
    model_.bootstrap();
}

}  // namespace lark::ui
