#pragma once
// The history window: every kept result (dictations, rewrites, meetings; newest first) in day
// groups, narrowed by a search, one entry in detail with a few figures, and the entry's actions:
// paste it into the application in front before, copy its text or its original, delete it.
// Driven from the keyboard: the search field keeps the focus while the arrows move the
// selection, Return pastes, Ctrl+K opens the action menu and each action has its own keys.

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "app/AppModel.hpp"
#include "ui/GlassWindow.hpp"
#include "ui/MenuAction.hpp"

class QKeyEvent;
class QStackedLayout;
class QVBoxLayout;

namespace lark::ui {

class ActionBarButton;
class ActionMenu;
template <class T>
class Animated;
class Animator;
class AppBadge;
class ClearScrollArea;
class EmptyStateView;
class PaletteRow;
class PaletteSearchField;

class HistoryView final : public GlassWindow {
public:
    explicit HistoryView(AppModel& model);
    ~HistoryView() override;

    enum class Day { today, yesterday, earlier };
    struct DayGroup {
        QString title;
        std::vector<HistoryEntry> entries;
    };
    // The day of `date` relative to `now` in the user's calendar and time zone: today,
    // yesterday, or earlier (older ones and any in the future).
    static Day dayOf(runtime::WallTime date, runtime::WallTime now);
    static QString dayTitle(Day day);
    // The entries in day groups, each in the order given; empty groups left out.
    static std::vector<DayGroup> dayGroups(const std::vector<HistoryEntry>& entries,
                                           runtime::WallTime now);
    // Whether an entry matches a query (trimmed of spaces and tabs; an empty one matches all):
    // its polished or raw text contains it, ignoring case and diacritics.
    static bool matches(const HistoryEntry& entry, const QString& query);
    // Words between runs of whitespace.
    static int wordCount(const QString& text);

    std::vector<HistoryEntry> filteredEntries() const;
    std::optional<HistoryEntry> selectedEntry() const;
    std::vector<MenuAction> actions(const HistoryEntry& entry);

    void paste(const HistoryEntry& entry);
    void remove(const HistoryEntry& entry);
    void clearSearchOrClose();
    // The window's keys; true when handled (the event then goes no further).
    bool handleKey(QKeyEvent& event);

    // State, for the window's tests and pictures.
    const QString& query() const { return query_; }
    void setQuery(const QString& query);
    void select(const Uuid& id);
    bool showsActions() const { return showsActions_; }
    // The action menu springs in and out (response 0.15 s, damping 0.85).
    static constexpr double menuResponse = 0.15;
    static constexpr double menuDamping = 0.85;
    int actionSelection() const { return actionSelection_; }
    void setActionSelection(int index);
    bool showsRaw() const { return showsRaw_; }
    void setShowsRaw(bool shows);

    PaletteSearchField* searchField() const { return search_; }
    EmptyStateView* emptyState() const { return empty_; }
    AppBadge* badge() const { return badge_; }
    ActionMenu* actionMenu() const { return menu_; }
    ActionBarButton* pasteButton() const { return pasteButton_; }
    ActionBarButton* actionsButton() const { return actionsButton_; }
    // The list's rows in order (day headers are not rows).
    const std::vector<PaletteRow*>& rows() const { return rowWidgets_; }
    // The day headers' titles in order.
    QStringList groupTitles() const;
    QWidget* detail() const { return detail_; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void rebuildList(const std::vector<HistoryEntry>& filtered,
                     const std::optional<HistoryEntry>& selected);
    void rebuildDetail(const std::optional<HistoryEntry>& selected);
    void placeMenu();
    void showMenu(bool shown);
    void followMenuMotion();
    void toggleActions();
    void closeWindow();
    void copy(const std::string& text);

    AppModel& model_;
    QString query_;
    std::optional<Uuid> selection_;
    bool showsRaw_ = false;
    bool showsActions_ = false;
    int actionSelection_ = 0;

    PaletteSearchField* search_ = nullptr;
    QStackedLayout* body_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    QWidget* split_ = nullptr;
    ClearScrollArea* listScroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    ClearScrollArea* detailScroll_ = nullptr;
    QWidget* detail_ = nullptr;
    AppBadge* badge_ = nullptr;
    QWidget* buttons_ = nullptr;
    ActionBarButton* pasteButton_ = nullptr;
    ActionBarButton* actionsButton_ = nullptr;
    ActionMenu* menu_ = nullptr;
    std::unique_ptr<Animator> animator_;
    std::unique_ptr<Animated<double>> menuShown_;  // 0 hidden, 1 shown
    std::vector<PaletteRow*> rowWidgets_;
    std::vector<Uuid> rowIds_;
    QStringList groupTitles_;
    std::optional<Uuid> detailShown_;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
