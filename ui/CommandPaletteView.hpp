#pragma once
// The command palette on screen: the search field, the commands grouped under section headers
// (or the empty state), the action bar with the status line and the selected command's buttons,
// and the actions menu over the bar's trailing end. Keyboard first: arrows move the selection,
// Return runs it, Ctrl+K opens the actions, Ctrl+1 to Ctrl+9 run a row, Escape backs out step by
// step (the menu, then the query, then the palette), and the key caps of actions run them.
//
// The same view is the content of the window under the tray icon (menuBar, 420 wide and at least
// 460 high: as high as its list when it opens, where the screen has room) and of the floating panel
// (floating, 750 x 474, on a glass panel). `onClose` takes the host off the
// screen; it runs before every action, so the palette is gone when the action starts.
//
// Everything shown is computed afresh from the application model on every change it observes
// and inside every key press, so a row that appears or vanishes is never run by mistake: the
// selection follows its command, and a selected command that vanished runs nothing.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Observable.hpp"
#include "ui/CommandPalette.hpp"

class QKeyEvent;
class QScrollArea;
class QVBoxLayout;

namespace lark {
class AppModel;
}

namespace lark::ui {

class ActionBar;
class ActionBarButton;
class ActionBarDivider;
class ActionMenu;
class AppBadge;
class EmptyStateView;
class KeyDownMonitor;
class PaletteRow;
class PaletteSearchField;

class CommandPaletteView final : public QWidget {
public:
    CommandPaletteView(AppModel& model, PaletteContext context, std::function<void()> onClose,
                       QWidget* parent = nullptr);
    ~CommandPaletteView() override;

    PaletteContext context() const { return context_; }
    static QSize frameSize(PaletteContext context);

    // Derived from the model and the view's state, fresh on every call.
    std::vector<PaletteCommand> commands() const;
    std::vector<PaletteCommand> searchResults() const;
    std::vector<PaletteGroup> groups() const;
    std::optional<PaletteCommand> selectedCommand() const;
    QString statusText() const;
    bool needsInputMonitoring() const;

    // The view's state.
    const QString& query() const { return query_; }
    void setQuery(const QString& query);  // as if typed: selection 0, menu closed
    int selection() const { return selection_; }
    bool showsActions() const { return showsActions_; }
    int actionSelection() const { return actionSelection_; }

    void close();
    void closeThenRun(const MenuAction& action);
    void toggleActions();
    // The key monitor's handler: true consumes the press.
    bool handleKeyDown(const QKeyEvent& event);

    // The parts, for tests and the desktop.
    PaletteSearchField* searchField() const { return search_; }
    PaletteRow* row(const std::string& id) const;
    ActionMenu* actionsMenu() const { return menu_; }
    ActionBarButton* primaryButton() const { return primary_; }
    ActionBarButton* actionsButton() const { return actionsButton_; }
    QWidget* statusButton() const { return statusButton_; }
    EmptyStateView* emptyState() const { return empty_; }

    QSize sizeHint() const override { return QSize(frameSize(context_).width(), height()); }

    // The height at which every row of the list as it stands now is in view without scrolling:
    // at least the frame's, at most `limit` (the window under the tray icon takes it each time
    // it opens, so that its list is not cut in the middle of the catalogue).
    int fittingHeight(int limit);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Moves the selection to a result position, remembering which command it selects.
    void select(int index, const std::vector<PaletteCommand>& results);
    void refresh();
    void rebuildList(const std::vector<PaletteGroup>& groups);
    void updateSelection(const std::vector<PaletteCommand>& results);
    void updateFooter(const std::optional<PaletteCommand>& selected);
    void updateMenu(const std::optional<PaletteCommand>& selected);
    void placeMenu();
    void clicked(int index);
    bool runMatchingCaps(const QKeyEvent& event, const std::vector<PaletteCommand>& catalogue,
                         const std::optional<PaletteCommand>& selected);

    AppModel& model_;
    PaletteContext context_;
    std::function<void()> onClose_;

    QString query_;
    int selection_ = 0;
    std::string selectedId_;  // the command at `selection_` when it was chosen; empty: any
    bool showsActions_ = false;
    int actionSelection_ = 0;

    PaletteSearchField* search_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    ActionBar* bar_ = nullptr;
    QWidget* statusButton_ = nullptr;
    AppBadge* badge_ = nullptr;
    ActionBarButton* primary_ = nullptr;
    ActionBarDivider* divider_ = nullptr;
    ActionBarButton* actionsButton_ = nullptr;
    ActionMenu* menu_ = nullptr;
    KeyDownMonitor* keys_ = nullptr;

    struct RowEntry {
        std::string id;
        int index;
        PaletteRow* row;
    };
    std::vector<RowEntry> rows_;
    std::vector<QWidget*> listWidgets_;
    // What the list shows now: each group's title and its rows' ids and positions. While that
    // stays, the rows are updated in place.
    std::vector<std::pair<QString, std::vector<std::pair<std::string, int>>>> shown_;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
