#include "windows/MenuBarLabel.hpp"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/Text.hpp"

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
    tray_.setIcon(QIcon(menuBarImage(64)));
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

QPixmap MenuBarLabel::menuBarImage(int size) {
    QPixmap image(size, size);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    p.setBrush(QColor(40, 40, 48));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0.06 * s, 0.06 * s, 0.88 * s, 0.88 * s), 0.22 * s, 0.22 * s);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(0.38 * s, 0.18 * s, 0.24 * s, 0.42 * s), 0.12 * s, 0.12 * s);
    QPen stem(Qt::white, 0.06 * s, Qt::SolidLine, Qt::RoundCap);
    p.setPen(stem);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(0.28 * s, 0.30 * s, 0.44 * s, 0.40 * s), 200 * 16, 140 * 16);
    p.drawLine(QPointF(0.5 * s, 0.70 * s), QPointF(0.5 * s, 0.80 * s));
    return image;
}

}  // namespace lark::ui
