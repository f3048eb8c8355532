/*
 * Presents Qt's top-level widgets as numbered windows and reports their closing and the
 * application's activation. The number is stored on the widget itself, so listing, lookup and the
 * close notice agree on it without a separate table. An event filter on the application object
 * sees close events before the widgets do and turns them into a signal. Lookups go through the
 * current top-level widgets, so the number of a destroyed window simply finds nothing.
 */
#include "platform/linux/QtWindowSystem.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QVariant>

namespace lark::linux_ {

using platform::WindowInfo;
using platform::WindowNumber;

namespace {
// A dynamic property, which disappears with its widget: no entry can outlive the window.
constexpr const char* numberProperty = "larkWindowNumber";
}

bool isTrayIconWindow(const QWidget* w) {
    // The tray icon's widget class is private to Qt, so it is recognised by class name; the bypass
    // flag alone also qualifies.
    return w->inherits("QSystemTrayIconSys") || (w->windowFlags() & Qt::BypassWindowManagerHint);
}

QtWindowSystem::QtWindowSystem(X11Desktop& desktop) : desktop_(desktop) {
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        // Only the change to active is passed on; other application states are dropped.
        if (s == Qt::ApplicationActive) becameActive_.emit();
    });
}

QtWindowSystem::~QtWindowSystem() {
    // qApp is null once the application object is gone.
    if (qApp) qApp->removeEventFilter(this);
}

bool QtWindowSystem::isListed(const QWidget* w) {
    // windowType() leaves out the hint flags, so a dialog that stays on top still matches
    // Qt::Dialog.
    switch (w->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Drawer:
    case Qt::Tool:
        return true;
    default:
        return false;  // menus, tooltips, splash screens, the desktop
    }
}

WindowNumber QtWindowSystem::numberOf(QWidget* w) {
    const QVariant v = w->property(numberProperty);
    // An invalid variant means the property was never set, so a numbered window keeps its first
    // number.
    if (v.isValid()) return v.toULongLong();
    const WindowNumber n = next_++;
    w->setProperty(numberProperty, QVariant::fromValue<qulonglong>(n));
    return n;
}

QWidget* QtWindowSystem::find(WindowNumber number) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const QVariant v = w->property(numberProperty);
        if (v.isValid() && v.toULongLong() == number) return w;
    }
    return nullptr;
}

WindowInfo QtWindowSystem::describe(QWidget* w, WindowNumber number) {
    WindowInfo info;
    info.number = number;
    if (!w->objectName().isEmpty()) info.identifier = w->objectName().toStdString();
    info.visible = w->isVisible();
    info.isPanel = w->windowType() == Qt::Tool;
    // Panels, tray icons, windows shown without activation and those that refuse focus are all
    // ruled out.
    info.canBecomeMain = !info.isPanel && !isTrayIconWindow(w) &&
                         !w->testAttribute(Qt::WA_ShowWithoutActivating) &&
                         !(w->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    return info;
}

std::vector<WindowInfo> QtWindowSystem::windows() {
    std::vector<WindowInfo> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (isListed(w)) out.push_back(describe(w, numberOf(w)));
    }
    return out;
}

void QtWindowSystem::bringToFront(WindowNumber number) {
    QWidget* w = find(number);
    if (!w) return;
    if (w->windowType() != Qt::Tool && (w->windowFlags() & Qt::WindowStaysOnTopHint)) {
        // Changing a flag of a top-level widget hides it, so the show() below is needed even for a
        // window that was visible.
        w->setWindowFlag(Qt::WindowStaysOnTopHint, false);  // back to the normal level
    }
    if (w->isMinimized()) w->showNormal();
    w->show();
    desktop_.moveToCurrentDesktop(static_cast<X11Window>(w->winId()));
    w->raise();
    w->activateWindow();
    X11Desktop::sync(qtDisplay());  // see LinuxWorkspace::activate
    desktop_.focus(static_cast<X11Window>(w->winId()));
}

void QtWindowSystem::close(WindowNumber number) {
    // The close event this sends passes through eventFilter, so observers hear of it as they do
    // when the user closes the window.
    if (QWidget* w = find(number)) w->close();
}

runtime::Connection QtWindowSystem::observeWindowWillClose(
    std::function<void(std::optional<WindowNumber>)> handler) {
    return willClose_.connect(
        [h = std::move(handler)](const std::optional<WindowNumber>& n) { h(n); });
}

runtime::Connection QtWindowSystem::observeApplicationDidBecomeActive(
    std::function<void()> handler) {
    return becameActive_.connect([h = std::move(handler)] { h(); });
}

bool QtWindowSystem::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees events of all kinds of objects, so the widget test must come before the
    // cast.
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->isWindow() && isListed(w)) willClose_.emit(std::optional<WindowNumber>(numberOf(w)));
    }
    // The event is not consumed: the widget still gets it and handles the close itself.
    return QObject::eventFilter(watched, event);
}

}  // namespace lark::linux_
