#pragma once
// The floating palette: one panel for the whole run, made on the first show, that floats over
// whatever application is in front when the commandPalette shortcut goes down. Each show puts a
// fresh palette view into it (empty query, first row selected), centres it on the screen under
// the pointer with its top edge 22 % of the screen's free height below the top, and gives it the
// keyboard: it is the one surface of the application that takes the keyboard while it shows.
//
// The panel goes away through the palette's own close (Escape with an empty query, or before an
// action runs), the shortcut pressed again, or the loss of the keyboard more than 0.3 s after it
// was shown (a click into another window). Closed by the palette or the shortcut, it gives the
// keyboard back to the application that had it, so that a dictation or a paste started from the
// palette acts there.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/Surfaces.hpp"
#include "runtime/Clock.hpp"

namespace lark {
class AppModel;
}

namespace lark::ui {

class CommandPaletteView;

// The panel: a frameless window that stays on top and out of the taskbar and takes the keyboard.
class CommandPalettePanel final : public QWidget {
public:
    CommandPalettePanel();
};

class CommandPaletteController final : public QObject, public ::lark::CommandPaletteController {
public:
    CommandPaletteController();
    ~CommandPaletteController() override;

    // The model the palette shows; before it, show() does nothing.
    void attach(AppModel& model) { model_ = &model; }
    // Drops the panel and forgets the model (before the model goes).
    void detach();

    bool isPanelVisible() const override;
    void orderOut() override { hide(); }
    void show() override;
    // Orders the panel out when it shows, and gives the keyboard back to where it was before.
    void hide();

    // How the panel is given the keyboard once it is on screen. By default Qt's activation; the
    // application hands in the desktop's own focus request, which does not lose to focus
    // changes Qt has not seen (the shortcut's key press goes to another connection).
    void setKeyboardTaker(std::function<void(QWidget&)> take) { takeKeyboard_ = std::move(take); }

    CommandPalettePanel* panel() const { return panel_.get(); }
    CommandPaletteView* view() const { return view_; }

    static constexpr QSize panelSize{750, 474};
    static constexpr double topFraction = 0.22;
    static constexpr runtime::Duration keyGrace = std::chrono::milliseconds(300);
    // The panel's frame on a screen whose free area is `visible` (top-left origin).
    static QRect frameFor(const QRect& visible);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void create();
    void resignedKey();
    void takeKeyboard();

    AppModel* model_ = nullptr;
    std::unique_ptr<CommandPalettePanel> panel_;
    QPointer<CommandPaletteView> view_;
    std::optional<runtime::TimePoint> shownAt_;
    std::optional<int> frontBefore_;
    std::function<void(QWidget&)> takeKeyboard_;  // the process that had the keyboard before the show
};

}  // namespace lark::ui
