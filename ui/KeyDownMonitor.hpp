#pragma once
// Sees every key press of its window before the focused control does. Put one into a window's
// content (it draws nothing and takes no room); while it is in a window, each key press addressed
// to that window (to its focus widget, or to the window itself when nothing has the focus) is first
// offered to the handler, and a press the handler answers
// true for is consumed: the focused control never receives it. Presses in other windows pass by
// untouched, so several windows may each carry a monitor. Moving the monitor to another window
// binds it to the new window; deleting it (or its window) removes it.
//
// Keyboard-first windows route their keys through the monitor and define no QShortcut of their
// own (a shortcut would fire before any key press is delivered).
//
// The handler is replaced with setHandler whenever the owner's state changes, so the handler that
// runs always sees the latest state.
//
//     auto* keys = new KeyDownMonitor([this](QKeyEvent& e) { return handleKey(e); }, this);

#include <QWidget>

#include <functional>

class QKeyEvent;

namespace lark::ui {

class KeyDownMonitor final : public QWidget {
public:
    using Handler = std::function<bool(QKeyEvent&)>;

    explicit KeyDownMonitor(Handler handler, QWidget* parent = nullptr);
    ~KeyDownMonitor() override;

    void setHandler(Handler handler) { handler_ = std::move(handler); }
    // The window whose key presses it watches now: none while it is in no window.
    QWidget* monitoredWindow() const;
    // How many monitors are installed in the process.
    static int installedCount();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Handler handler_;
};

}  // namespace lark::ui
