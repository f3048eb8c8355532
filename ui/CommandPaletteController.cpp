#include "ui/CommandPaletteController.hpp"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

#include "app/AppModel.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/CommandPaletteView.hpp"

namespace lark::ui {

CommandPalettePanel::CommandPalettePanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("palette");
    setWindowTitle("Larkscriber");
    // Translucent where a compositor draws it, so the glass shows through its rounded corners;
    // without one a translucent window renders black, so the panel stays opaque.
    if (!A11yPrefs::shared().reduceTransparency.get()) setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(CommandPaletteController::panelSize);
}

CommandPaletteController::CommandPaletteController() = default;

CommandPaletteController::~CommandPaletteController() { detach(); }

void CommandPaletteController::detach() {
    if (panel_) panel_->removeEventFilter(this);
    panel_.reset();
    model_ = nullptr;
}

bool CommandPaletteController::isPanelVisible() const { return panel_ && panel_->isVisible(); }

QRect CommandPaletteController::frameFor(const QRect& visible) {
    const int x = static_cast<int>(std::lround(visible.x() + visible.width() / 2.0 -
                                               panelSize.width() / 2.0));
    const int y = static_cast<int>(std::lround(visible.y() + topFraction * visible.height()));
    return QRect(QPoint(x, y), panelSize);
}

void CommandPaletteController::create() {
    panel_ = std::make_unique<CommandPalettePanel>();
    panel_->installEventFilter(this);
}

void CommandPaletteController::show() {
    if (!model_) return;
    if (!panel_) create();

    // A fresh palette every time: nothing of the last showing survives.
    delete view_.data();
    view_ = new CommandPaletteView(*model_, PaletteContext::floating, [this] { hide(); },
                                   panel_.get());
    view_->setGeometry(QRect(QPoint(0, 0), panelSize));
    view_->show();

    QScreen* screen = nullptr;
    const QPoint pointer = QCursor::pos();
    for (QScreen* s : QGuiApplication::screens()) {
        if (s->geometry().contains(pointer)) {
            screen = s;
            break;
        }
    }
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) panel_->setGeometry(frameFor(screen->availableGeometry()));

    auto& workspace = model_->platform().workspace;
    if (!isPanelVisible()) {
        frontBefore_.reset();
        if (auto front = workspace.frontmostApplication();
            front && front->processIdentifier != workspace.ownProcessIdentifier()) {
            frontBefore_ = front->processIdentifier;
        }
    }
    shownAt_ = model_->runtime().clock.now();
    panel_->show();
    panel_->raise();
    takeKeyboard();
}

void CommandPaletteController::takeKeyboard() {
    panel_->activateWindow();
    if (takeKeyboard_) takeKeyboard_(*panel_);
}

void CommandPaletteController::hide() {
    if (!isPanelVisible()) return;
    panel_->hide();
    if (model_ && frontBefore_) model_->platform().workspace.activateApplication(*frontBefore_);
    frontBefore_.reset();
}

void CommandPaletteController::resignedKey() {
    if (!model_ || !isPanelVisible()) return;
    if (shownAt_ && model_->runtime().clock.now() - *shownAt_ < keyGrace) {
        // Lost the keyboard while it was still coming up (the shortcut's own key release, a
        // focus change the desktop was still making): take it back.
        takeKeyboard();
        return;
    }
    // The user went elsewhere: the keyboard is where they put it.
    frontBefore_.reset();
    panel_->hide();
}

bool CommandPaletteController::eventFilter(QObject* watched, QEvent* event) {
    if (panel_ && watched == panel_.get() && event->type() == QEvent::WindowDeactivate) {
        resignedKey();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace lark::ui
