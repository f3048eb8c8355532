#include "platform/linux/LinuxWorkspace.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>

#include "platform/linux/QtWindowSystem.hpp"

#include <fstream>
#include <string>

#include <unistd.h>

namespace lark::linux_ {

using platform::ActivationPolicy;
using platform::RunningApplication;

namespace {

std::optional<std::string> processName(int pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) return std::nullopt;
    return name;
}

}  // namespace

LinuxWorkspace::LinuxWorkspace(X11Desktop& desktop) : desktop_(desktop) {
    qApp->installEventFilter(this);
}

LinuxWorkspace::~LinuxWorkspace() {
    if (qApp) qApp->removeEventFilter(this);
}

int LinuxWorkspace::ownProcessIdentifier() const { return static_cast<int>(::getpid()); }

std::optional<RunningApplication> LinuxWorkspace::frontmostApplication() {
    if (isActive()) {
        return RunningApplication{ownProcessIdentifier(), "Larkscriber", true};
    }
    auto pid = desktop_.activeProcess();
    if (!pid) return std::nullopt;
    return runningApplication(*pid);
}

std::optional<RunningApplication> LinuxWorkspace::runningApplication(int pid) {
    if (pid == ownProcessIdentifier()) {
        return RunningApplication{pid, "Larkscriber", isActive()};
    }
    auto name = processName(pid);
    if (!name) return std::nullopt;
    const bool active = !isActive() && desktop_.activeProcess() == pid;
    return RunningApplication{pid, *name, active};
}

bool LinuxWorkspace::activateApplication(int pid) { return desktop_.activateProcess(pid); }

bool LinuxWorkspace::isActive() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void LinuxWorkspace::activate() {
    // Already in front: which of our windows is key is left to whoever raised one.
    if (isActive()) return;
    // Remember where the user was, so hiding can give the focus back.
    if (auto pid = desktop_.activeProcess(); pid && *pid != ownProcessIdentifier()) {
        focusBefore_ = desktop_.focusedClient();
    }
    QWidget* target = nullptr;
    if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) {
        target = active;
    } else if (lastShown_ && lastShown_->isVisible()) {
        target = lastShown_;
    } else {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && isOrdinaryWindow(w)) target = w;
        }
    }
    if (!target) return;
    target->raise();
    target->activateWindow();
    // Qt asks with the time of the last event it saw, which loses to a focus change that came
    // later from another client; asking again through the desktop (the window manager, or the
    // focus itself without one) brings it forward all the same.
    X11Desktop::sync(qtDisplay());
    desktop_.focus(static_cast<X11Window>(target->winId()));
}

void LinuxWorkspace::hide() {
    hidden_.clear();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowType() != Qt::ToolTip && !isTrayIconWindow(w)) {
            hidden_.emplace_back(w);
            w->hide();
        }
    }
    if (focusBefore_) desktop_.focus(*focusBefore_);
    focusBefore_.reset();
}

void LinuxWorkspace::unhide() {
    auto windows = std::move(hidden_);
    hidden_.clear();
    for (auto& w : windows) {
        if (w) w->show();
    }
}

void LinuxWorkspace::setActivationPolicy(ActivationPolicy policy) {
    policy_ = policy;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) applyPolicy(w);
    }
}

bool LinuxWorkspace::isOrdinaryWindow(const QWidget* w) {
    const auto type = w->windowType();
    return w->isWindow() && (type == Qt::Window || type == Qt::Dialog) && !isTrayIconWindow(w);
}

void LinuxWorkspace::applyPolicy(QWidget* w) {
    if (!isOrdinaryWindow(w) || !w->testAttribute(Qt::WA_WState_Created)) return;
    desktop_.setSkipTaskbar(static_cast<X11Window>(w->winId()),
                            policy_ == ActivationPolicy::accessory);
}

bool LinuxWorkspace::eventFilter(QObject* watched, QEvent* event) {
    // A window that is about to be shown takes the current policy (its X11 window exists by
    // now and is not mapped yet, so the state goes straight into its properties).
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->isWindow()) applyPolicy(w);
        if (isOrdinaryWindow(w)) lastShown_ = w;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace lark::linux_
