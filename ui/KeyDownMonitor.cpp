#include "ui/KeyDownMonitor.hpp"

#include <QApplication>
#include <QKeyEvent>

namespace lark::ui {

namespace {
int installed = 0;
}  // namespace

KeyDownMonitor::KeyDownMonitor(Handler handler, QWidget* parent)
    : QWidget(parent), handler_(std::move(handler)) {
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    if (qApp) {
        qApp->installEventFilter(this);
        ++installed;
    }
}

KeyDownMonitor::~KeyDownMonitor() {
    if (qApp) {
        qApp->removeEventFilter(this);
        --installed;
    }
}

int KeyDownMonitor::installedCount() { return installed; }

QWidget* KeyDownMonitor::monitoredWindow() const {
    // A monitor without a parent is a window of its own, not in one.
    QWidget* w = window();
    return w == this ? nullptr : w;
}

bool KeyDownMonitor::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !handler_) return false;
    auto* target = qobject_cast<QWidget*>(watched);
    QWidget* own = monitoredWindow();
    if (!target || !own || target->window() != own) return false;
    // A press goes to the window's focus widget (the window itself when none has the focus);
    // an ignored press then travels up the parents as the same event. Offering it only at its
    // first stop shows the handler each press exactly once.
    QWidget* first = own->focusWidget() ? own->focusWidget() : own;
    if (target != first) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!handler_(*key)) return false;
    key->accept();
    return true;
}

}  // namespace lark::ui
