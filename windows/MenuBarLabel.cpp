#include "windows/MenuBarLabel.hpp"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/BrandMark.hpp"
#include "ui/Text.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

MenuBarWindow::MenuBarWindow(AppModel& model)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("menubar");
    setWindowTitle("Larkscriber");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    palette_ = new CommandPaletteView(model, PaletteContext::menuBar, [this] { dismiss(); }, this);
    layout->addWidget(palette_);
    setFixedWidth(340);
}

void MenuBarWindow::toggleUnder(const QRect& anchor) {
    if (isVisible() && !standalone_) {
        hide();
        return;
    }
    adjustSize();
    QPoint at = anchor.isValid() ? QPoint(anchor.right() - width() + 1, anchor.bottom() + 4)
                                 : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor.isValid() ? anchor.center() : at);
    if (!screen) screen = QGuiApplication::primaryScreen();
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
    setFixedWidth(380);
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
    : model_(model), scenes_(scenes), window_(window) {
    // The brand's tray image, light on a dark desktop and dark on a light one.
    tray_.setIcon(BrandMark::trayIcon(Theme::isDark(nullptr) ? Qt::white : Qt::black));
    tray_.setToolTip("Larkscriber");
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) {
            window_.toggleUnder(tray_.geometry());
        }
    });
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
