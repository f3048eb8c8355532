/*
 * Shows the dictation history as a searchable list beside the chosen entry's text and figures,
 * with a menu of actions. Input handlers change a few state fields (query, selected id, menu and
 * "Original" flags) and then call refresh(), which filters the store again and rebuilds list,
 * detail and menu from them; a change in the store takes the same path. Rows and detail are
 * therefore short-lived, and replaced widgets are deleted later because one of them may still be
 * handling the click. Entries are remembered by id, since positions shift with each filter or
 * removal.
 */
#include "windows/HistoryView.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "ui/ActionBar.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/ActionBarDivider.hpp"
#include "ui/ActionMenu.hpp"
#include "ui/Animator.hpp"
#include "ui/AppBadge.hpp"
#include "ui/EmptyStateView.hpp"
#include "ui/IconTile.hpp"
#include "ui/Icons.hpp"
#include "ui/KeyDownMonitor.hpp"
#include "ui/KeyPress.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/PaletteSearchField.hpp"
#include "ui/SectionHeader.hpp"
#include "ui/Text.hpp"
#include "ui/Theme.hpp"
#include "ui/CommandPalette.hpp"
#include "windows/ClearScrollArea.hpp"
#include "windows/Hairline.hpp"
#include "windows/InkLabel.hpp"

namespace lark::ui {

namespace {

// The tab is tested separately because Unicode classes it as a control character, not as a space
// separator. Line breaks are not blank here, so trimming leaves them in place.
bool isBlank(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// The user's locale for dates (LC_ALL, LC_TIME, LANG), "en_US" from "en_US.UTF-8".
icu::Locale userLocale() {
    // The first variable that is set and not empty decides. "C" or "POSIX" ends the search instead
    // of moving on: with LC_ALL=C and LANG=de_DE.UTF-8 the result is en_US, not German.
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string id(value);
        id = id.substr(0, id.find_first_of(".@"));
        if (id == "C" || id == "POSIX") break;
        return icu::Locale(id.c_str());
    }
    return icu::Locale("en_US");
}

// Turns a skeleton, which names only the wanted fields, into the locale's own order and
// punctuation; the "j" in the skeletons used below stands for the locale's 12- or 24-hour clock.
// Gives an empty string when ICU reports a failure.
QString formatDate(runtime::WallTime date, const char* skeleton) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = userLocale();
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return {};
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    // ICU calls do nothing when handed a status that already holds a failure, so the one check
    // after this line also covers getBestPattern() above.
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status)) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
    icu::UnicodeString out;
    format.format(static_cast<UDate>(ms.count()), out);
    // Both sides are UTF-16, so the units are copied as they are. The length is passed along
    // because ICU's buffer need not end in a zero.
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

std::tm localDay(runtime::WallTime time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

bool sameDay(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// A label in the detail's figures: the label in the secondary colour, a flexible space, the value.
QWidget* figure(const QString& label, QWidget* value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new InkLabel(label, Theme::font(12),
                                 [](const QWidget* w) { return Theme::secondary(w); }, row));
    line->addStretch(1);
    // The value arrives without a parent; from here the row owns it and deletes it.
    value->setParent(row);
    line->addWidget(value);
    return row;
}

QLabel* valueLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(Theme::font(12));
    return label;
}

// The "Original" disclosure: a chevron and the word, toggling the raw text below it.
class Disclosure final : public QAbstractButton {
public:
    explicit Disclosure(QWidget* parent) : QAbstractButton(parent) {
        // Being checkable, the button flips its own state on a click and emits toggled, which
        // rebuildDetail() connects to setShowsRaw().
        setCheckable(true);
        setText(QStringLiteral("Original"));
        setFont(Theme::font(12, Weight::medium));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(text());
    }
    QSize sizeHint() const override {
        const QFontMetrics m(font());
        // The 16 on the left is the chevron's column and has to match the text offset in
        // paintEvent(), or the word would be cut off or drift away from the chevron.
        return {16 + m.horizontalAdvance(text()) + 2, std::max(16, m.height())};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // the chevron: right while closed, down while open
        const double y = height() / 2.0;
        QPainterPath chevron;
        if (isChecked()) {
            chevron.moveTo(2, y - 2);
            chevron.lineTo(5, y + 1.5);
            chevron.lineTo(8, y - 2);
        } else {
            chevron.moveTo(3.5, y - 3.5);
            chevron.lineTo(7, y);
            chevron.lineTo(3.5, y + 3.5);
        }
        QPen pen(Theme::secondary(this), 1.5);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        p.drawPath(chevron);
        p.setFont(font());
        p.setPen(Theme::primary(this));
        p.drawText(rect().adjusted(16, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
};

}  // namespace

// --- pure parts -----------------------------------------------------------------------------------

HistoryView::Day HistoryView::dayOf(runtime::WallTime date, runtime::WallTime now) {
    // Compares calendar days in local time, not spans of 24 hours: at 00:10, an entry from 23:50
    // is already yesterday's. A date after today matches neither day and so counts as earlier.
    const std::tm day = localDay(date);
    std::tm today = localDay(now);
    if (sameDay(day, today)) return Day::today;
    // the calendar day before today, whatever its length (daylight saving) or year
    today.tm_mday -= 1;
    // mktime() normalises the day set above: on 1 January it is 0, which becomes 31 December of
    // the previous year. Noon keeps the result on that day even when the clock shifts by an hour,
    // and -1 lets mktime() work out whether daylight saving applies.
    today.tm_hour = 12;
    today.tm_isdst = -1;
    const std::time_t before = std::mktime(&today);
    std::tm yesterday{};
    ::localtime_r(&before, &yesterday);
    if (sameDay(day, yesterday)) return Day::yesterday;
    return Day::earlier;
}

QString HistoryView::dayTitle(Day day) {
    switch (day) {
        case Day::today: return localized("Today", "Heute");
        case Day::yesterday: return localized("Yesterday", "Gestern");
        case Day::earlier: break;
    }
    return localized("Earlier", "Früher");
}

// One pass per day keeps the entries of a group in the order they came in, and a day without
// entries yields no group and so no header. The arrow keys walk the ungrouped list, so they follow
// the rows on screen only as long as the entries come in with today's first and the earlier ones
// last.
std::vector<HistoryView::DayGroup> HistoryView::dayGroups(const std::vector<HistoryEntry>& entries,
                                                          runtime::WallTime now) {
    std::vector<DayGroup> groups;
    for (const Day day : {Day::today, Day::yesterday, Day::earlier}) {
        DayGroup group{dayTitle(day), {}};
        for (const auto& entry : entries) {
            if (dayOf(entry.date, now) == day) group.entries.push_back(entry);
        }
        if (!group.entries.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

// A query of nothing but spaces and tabs matches each entry. Otherwise the query and both texts
// are folded the same way before comparing, and a hit in either text is enough, so a word that was
// changed in the polished version can still be found.
bool HistoryView::matches(const HistoryEntry& entry, const QString& query) {
    const QString wanted = trimSpacesAndTabs(query);
    if (wanted.isEmpty()) return true;
    const QString folded = foldedForSearch(wanted);
    return foldedForSearch(QString::fromStdString(entry.polished)).contains(folded) ||
           foldedForSearch(QString::fromStdString(entry.raw)).contains(folded);
}

// Counts the steps from space into non-space: "one,  two - three" gives 4, because the double
// space opens no extra word while the lone dash counts as one.
int HistoryView::wordCount(const QString& text) {
    int count = 0;
    bool inWord = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

// --- the window -----------------------------------------------------------------------------------

HistoryView::HistoryView(AppModel& model) : model_(model) {
    setMinimumSize(720, 440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    search_ = new PaletteSearchField(localized("Search history…", "Verlauf durchsuchen…"), 18, this);
    search_->setObjectName("history.search");
    // Typing enters through setQuery(), the same way as a query set from code.
    search_->textChanged = [this](const QString& q) { setQuery(q); };
    column->addWidget(search_);
    column->addWidget(new Hairline(false, this));

    auto* bodyHost = new QWidget(this);
    body_ = new QStackedLayout(bodyHost);
    // Created blank; refresh() fills in the symbol and texts, which depend on whether a search is
    // active.
    empty_ = new EmptyStateView("clock", {}, std::nullopt, bodyHost);
    body_->addWidget(empty_);
    split_ = new QWidget(bodyHost);
    auto* row = new QHBoxLayout(split_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    listScroll_ = new ClearScrollArea(split_);
    listScroll_->setObjectName("history.list");
    listScroll_->setFixedWidth(300);
    // The bar is only hidden: its value is still the scroll position that rebuildList() saves and
    // restores.
    listScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new QWidget;
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(8, 0, 8, 8);
    listLayout_->setSpacing(0);
    listScroll_->setContent(list_);
    row->addWidget(listScroll_);
    row->addWidget(new Hairline(true, split_));
    detailScroll_ = new ClearScrollArea(split_);
    detailScroll_->setObjectName("history.detailScroll");
    detailScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    row->addWidget(detailScroll_, 1);
    body_->addWidget(split_);
    column->addWidget(bodyHost, 1);

    badge_ = new AppBadge({}, this);
    buttons_ = new QWidget(this);
    auto* line = new QHBoxLayout(buttons_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    pasteButton_ = new ActionBarButton(localized("Paste", "Einfügen"), {"↵"}, true, [this] {
        // The entry is looked up at the moment of the click, so the button needs no update when
        // the selection changes.
        if (const auto entry = selectedEntry()) paste(*entry);
    }, buttons_);
    pasteButton_->setObjectName("history.paste");
    line->addWidget(pasteButton_);
    line->addWidget(new ActionBarDivider(buttons_));
    actionsButton_ = new ActionBarButton(localized("Actions", "Aktionen"), {"⌘", "K"}, false,
                                         [this] { toggleActions(); }, buttons_);
    actionsButton_->setObjectName("history.actions");
    line->addWidget(actionsButton_);
    column->addWidget(new ActionBar(badge_, buttons_, this));

    // Belongs to no layout, since it floats above the content; placeMenu() has to position it by
    // hand.
    menu_ = new ActionMenu({}, {}, 0, this);
    menu_->setObjectName("history.menu");
    menu_->onSelectionChange = [this](int index) { setActionSelection(index); };
    menu_->onRun = [this](const MenuAction& action) {
        showsActions_ = false;
        // The action belongs to the caller, so its function is copied before the window's state
        // changes. The menu is closed first because the action may close the window or remove the
        // entry the menu was opened for.
        const auto perform = action.perform;
        refresh();
        if (perform) perform();
    };
    menu_->hide();
    animator_ = std::make_unique<Animator>(model_.runtime());
    // Starts at 0, hidden. Each step of the animation goes through followMenuMotion(), which turns
    // the value into the menu's opacity.
    menuShown_ = std::make_unique<Animated<double>>(*animator_, 0.0, [this] { followMenuMotion(); });

    new KeyDownMonitor([this](QKeyEvent& e) { return handleKey(e); }, this);
    watch(watches_, [this] { refresh(); }, model_.history.entries());
    refresh();
}

HistoryView::~HistoryView() {
    menuShown_.reset();  // before the animator it moves with
}

std::vector<HistoryEntry> HistoryView::filteredEntries() const {
    std::vector<HistoryEntry> out;
    for (const auto& entry : model_.history.entries().get()) {
        if (matches(entry, query_)) out.push_back(entry);
    }
    return out;
}

// Empty only when the filtered list is empty. Without a selection, or with one that was filtered
// out or removed, the first entry counts as selected, so the detail, the buttons and the keys have
// an entry to work on whenever a row is visible.
std::optional<HistoryEntry> HistoryView::selectedEntry() const {
    const auto filtered = filteredEntries();
    if (filtered.empty()) return std::nullopt;
    if (selection_) {
        for (const auto& entry : filtered) {
            if (entry.id == *selection_) return entry;
        }
    }
    return filtered.front();
}

// The functions hold copies of the entry or its text, not references, so they still work after a
// refresh or once the entry has left the store. The same list feeds the menu and the shortcuts in
// handleKey(), which keeps the two in step.
std::vector<MenuAction> HistoryView::actions(const HistoryEntry& entry) {
    return {
        {"paste", localized("Paste", "Einfügen"), "doc.on.clipboard", {"↵"}, false,
         [this, entry] { paste(entry); }},
        {"copy", localized("Copy to Clipboard", "Kopieren"), "doc.on.doc", {"⌘", "↵"}, false,
         [this, text = entry.polished] { copy(text); }},
        {"copyRaw", localized("Copy Original", "Original kopieren"), "text.quote", {"⇧", "⌘", "↵"},
         false, [this, text = entry.raw] { copy(text); }},
        {"delete", localized("Delete Entry", "Eintrag löschen"), "trash", {"⌃", "X"}, true,
         [this, entry] { remove(entry); }},
    };
}

void HistoryView::copy(const std::string& text) { model_.platform().pasteboard.setString(text); }

void HistoryView::closeWindow() {
    if (QWidget* w = window()) w->close();
}

// The window is closed before the text is inserted, and the insertion is left to
// runAfterHidingApp(). The function handed over captures the model and a copy of the text but not
// this view, so it does not depend on the window still existing.
void HistoryView::paste(const HistoryEntry& entry) {
    closeWindow();
    AppModel& model = model_;
    model.start(model.runAfterHidingApp(
        [&model, text = entry.polished] { model.replaceSelection(text); }));
}

// Chooses the neighbour to select before the store changes, while the entry can still be found in
// the list. Of A, B and C, removing A selects B; removing C, at index 2 with nothing after it,
// selects B too; removing a sole entry clears the selection.
void HistoryView::remove(const HistoryEntry& entry) {
    const auto filtered = filteredEntries();
    const auto found = std::find(filtered.begin(), filtered.end(), entry);
    if (found != filtered.end()) {
        const auto i = static_cast<std::size_t>(found - filtered.begin());
        if (i + 1 < filtered.size()) {
            selection_ = filtered[i + 1].id;
        } else if (i >= 1) {
            selection_ = filtered[i - 1].id;
        } else {
            selection_.reset();
        }
    }
    model_.history.remove(entry.id);  // the store's change redraws
    refresh();
}

// Escape works in two steps: the first press empties an active search, the next one closes the
// window.
void HistoryView::clearSearchOrClose() {
    if (!query_.isEmpty()) {
        search_->setText({});
        setQuery({});
    } else {
        closeWindow();
    }
}

void HistoryView::setQuery(const QString& query) {
    // When the field itself reported the change, its text already equals the query; the comparison
    // avoids writing it back into the field while the user types.
    if (search_->text() != query) search_->setText(query);
    query_ = query;
    // Without a selection the first match of the new query becomes the selected entry. The menu is
    // closed as well, since it was opened for an entry that may no longer be listed.
    selection_.reset();
    showsActions_ = false;
    refresh();
}

// Leaves an open menu open; refresh() then gives it the title and actions of the newly selected
// entry.
void HistoryView::select(const Uuid& id) {
    selection_ = id;
    refresh();
}

// The index is kept twice: here for the Return key in handleKey(), and in the menu for its
// highlight. Changes go through this method so that the two agree.
void HistoryView::setActionSelection(int index) {
    actionSelection_ = index;
    menu_->setSelection(index);
}

void HistoryView::setShowsRaw(bool shows) {
    showsRaw_ = shows;
    refresh();
}

void HistoryView::toggleActions() {
    // Reset on each toggle, so the menu opens with its first action highlighted.
    actionSelection_ = 0;
    showsActions_ = !showsActions_;
    refresh();
}

// Returns true for a key it has handled. The order of the checks sets the priority: an open menu
// takes the arrows, Escape and plain Return before the list sees them, and what it doesn't take
// falls through to the list keys and the shortcuts of the actions.
bool HistoryView::handleKey(QKeyEvent& e) {
    const auto filtered = filteredEntries();
    const auto selected = selectedEntry();
    // No selected entry means an empty list, where only Escape has a use. Past this block the
    // filtered list holds at least one entry.
    if (!selected) {
        if (isEscape(e)) {
            clearSearchOrClose();
            return true;
        }
        return false;
    }
    const auto mask = modifierMask(e);
    if (showsActions_) {
        const auto menuActions = actions(*selected);
        const int last = static_cast<int>(menuActions.size()) - 1;
        if (isEscape(e)) {
            showsActions_ = false;
            refresh();
            return true;
        }
        if (isDownArrow(e)) {
            // The highlight stops at the ends instead of wrapping: with four actions last is 3,
            // and a further step down gives min(4, 3) = 3.
            setActionSelection(std::min(actionSelection_ + 1, last));
            return true;
        }
        if (isUpArrow(e)) {
            setActionSelection(std::max(actionSelection_ - 1, 0));
            return true;
        }
        // Only Return without modifiers runs the highlighted action. With modifiers it goes on to
        // the shortcuts below, so the copy shortcuts also work while the menu is open.
        if (isReturn(e) && mask == Qt::NoModifier) {
            showsActions_ = false;
            refresh();
            // only an action that is there runs
            if (actionSelection_ >= 0 && actionSelection_ <= last) {
                const auto perform = menuActions[static_cast<std::size_t>(actionSelection_)].perform;
                if (perform) perform();
            }
            return true;
        }
    }
    const auto at = std::find(filtered.begin(), filtered.end(), *selected);
    const std::size_t i = at == filtered.end() ? 0 : static_cast<std::size_t>(at - filtered.begin());
    if (isDownArrow(e)) {
        // The list is not empty here, so size() - 1 cannot wrap around. On the last row the index
        // stays put: with three entries, min(2 + 1, 2) = 2.
        select(filtered[std::min(i + 1, filtered.size() - 1)].id);
        return true;
    }
    if (isUpArrow(e)) {
        select(filtered[i == 0 ? 0 : i - 1].id);
        return true;
    }
    if (isEscape(e)) {
        clearSearchOrClose();
        return true;
    }
    // The modifiers have to be exactly Control. An open menu doesn't take this key above, so the
    // same shortcut closes it again.
    if (mask == Qt::ControlModifier && e.key() == Qt::Key_K) {
        toggleActions();
        return true;
    }
    // Shortcuts work with the menu closed as well. The loop goes over its own list of actions, so
    // the refresh and even the removal of the entry leave the running action intact.
    for (const auto& action : actions(*selected)) {
        if (action.matches(e)) {
            showsActions_ = false;
            refresh();
            if (action.perform) action.perform();
            return true;
        }
    }
    return false;
}

QStringList HistoryView::groupTitles() const { return groupTitles_; }

void HistoryView::showEvent(QShowEvent* event) {
    GlassWindow::showEvent(event);
    search_->setFocused(true);
}

void HistoryView::resizeEvent(QResizeEvent* event) {
    GlassWindow::resizeEvent(event);
    // The menu hangs at the lower right corner, which has just moved.
    placeMenu();
}

bool HistoryView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick) {
        // rowWidgets_ and rowIds_ are filled side by side, so a position in one is valid in the
        // other. Rows already replaced are no longer listed, and their late events pass through
        // untouched.
        const auto it = std::find(rowWidgets_.begin(), rowWidgets_.end(), watched);
        if (it != rowWidgets_.end()) {
            const Uuid id = rowIds_[static_cast<std::size_t>(it - rowWidgets_.begin())];
            // The row knows only an id; if its entry has since gone or no longer matches the
            // query, nothing is pasted.
            for (const auto& entry : filteredEntries()) {
                if (entry.id == id) {
                    paste(entry);
                    return true;
                }
            }
        }
    }
    return GlassWindow::eventFilter(watched, event);
}

// Measures from the lower right corner, leaving 8 to the right and 44 below. In a window of 720 by
// 440, a menu of 200 by 150 lands at x = 720 - 8 - 200 = 512 and y = 440 - 44 - 150 = 246.
void HistoryView::placeMenu() {
    const QSize size = menu_->sizeHint();
    menu_->setGeometry(width() - 8 - size.width(), height() - 44 - size.height(), size.width(),
                       size.height());
}

// Brings all that is visible in line with the state fields, so callers have to set those first.
// The list and the selected entry are computed once and passed on, which makes the list, the
// detail and the menu show the same entry.
void HistoryView::refresh() {
    const auto filtered = filteredEntries();
    const auto selected = selectedEntry();
    const std::size_t total = model_.history.entries().get().size();
    // Counts the whole history; a search does not change the number.
    badge_->setText(countText(static_cast<long long>(total), {" entry", " Eintrag"}, {" entries", " Einträge"}));
    buttons_->setVisible(selected.has_value());

    if (filtered.empty()) {
        if (query_.isEmpty()) {
            empty_->setSymbol("clock");
            empty_->setTitle(localized("Nothing dictated yet", "Noch nichts diktiert"));
            empty_->setMessage(localized("Everything you dictate or rewrite shows up here.",
                                         "Alles, was du diktierst oder umschreibst, erscheint hier."));
        } else {
            empty_->setSymbol("magnifyingglass");
            empty_->setTitle(localized("No results", "Keine Ergebnisse"));
            empty_->setMessage(std::nullopt);
        }
        body_->setCurrentWidget(empty_);
    } else {
        body_->setCurrentWidget(split_);
    }
    rebuildList(filtered, selected);
    rebuildDetail(selected);

    if (showsActions_ && selected) {
        menu_->setTitle(firstLine(QString::fromStdString(selected->polished)));
        menu_->setActions(actions(*selected));
        menu_->setSelection(actionSelection_);
        placeMenu();
        showMenu(true);
    } else {
        showMenu(false);  // it fades out with what it showed
    }
}

void HistoryView::showMenu(bool shown) {
    // Clicks reach the menu only while it is shown, not while it fades out.
    menu_->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    if (shown) {
        menu_->show();
        menu_->raise();
    }
    const double target = shown ? 1.0 : 0.0;
    // refresh() comes through here each time, also when nothing about the menu has changed.
    // Comparing targets keeps such a call from restarting a spring that is already on its way.
    if (menuShown_->target() != target) {
        menuShown_->animate(target, Curve::spring(menuResponse, menuDamping));
    }
    // Needed when no animation was started: at the first refresh the value rests at 0, and this
    // call applies that opacity and hides the menu.
    followMenuMotion();
}

void HistoryView::followMenuMotion() {
    menu_->setOpacity(menuShown_->value());
    // A value of 0 alone is not enough, because an opening menu starts there too; only once the
    // motion has ended does 0 mean faded out.
    if (!menuShown_->animating() && menuShown_->value() <= 0) menu_->hide();
}

void HistoryView::rebuildList(const std::vector<HistoryEntry>& filtered,
                              const std::optional<HistoryEntry>& selected) {
    // Emptying the layout loses the scroll position, so it is read first and put back after the
    // new rows have been sized.
    const int scroll = listScroll_->verticalScrollBar()->value();
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        // a row may be the one whose click is being handled: it goes once that is over
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands the layout item to the caller, and deleting it does not delete the widget
        // inside.
        delete item;
    }
    rowWidgets_.clear();
    rowIds_.clear();
    groupTitles_.clear();
    PaletteRow* selectedRow = nullptr;
    // Read once for the whole list, so that a rebuild running across midnight sorts its entries by
    // the same day.
    const auto now = model_.runtime().clock.wallNow();
    for (const auto& group : dayGroups(filtered, now)) {
        listLayout_->addWidget(new SectionHeader(group.title, list_));
        groupTitles_ << group.title;
        for (const auto& entry : group.entries) {
            const auto style = historySourceStyle(entry.source);
            const bool isSelected = selected && entry.id == selected->id;
            auto* row = new PaletteRow({style.symbol, Theme::standard(style.tint, this),
                                        firstLine(QString::fromStdString(entry.polished)),
                                        std::nullopt, formatDate(entry.date, "jmm"), {}, isSelected,
                                        true},
                                       list_);
            row->setObjectName("history.row");
            const Uuid id = entry.id;
            // Captures the id alone; the entry is looked up again when the click comes.
            row->onClick = [this, id] { select(id); };
            row->installEventFilter(this);
            listLayout_->addWidget(row);
            rowWidgets_.push_back(row);
            rowIds_.push_back(id);
            if (isSelected) selectedRow = row;
        }
    }
    listLayout_->addStretch(1);
    // The content needs its new height before the position is restored, or the bar could still
    // have the old range and cut the value short.
    list_->adjustSize();
    listScroll_->verticalScrollBar()->setValue(scroll);
    // Scrolls only to an entry that was really chosen. When the first one is selected merely by
    // default, the list stays where the user left it.
    if (selectedRow && selection_) listScroll_->ensureWidgetVisible(selectedRow, 0, 0);
}

void HistoryView::rebuildDetail(const std::optional<HistoryEntry>& selected) {
    const std::optional<Uuid> id = selected ? std::optional<Uuid>(selected->id) : std::nullopt;
    if (id != detailShown_) showsRaw_ = false;  // another entry: "Original" collapses
    detailShown_ = id;
    auto* page = new QWidget;
    page->setObjectName("history.detail");
    detail_ = page;
    if (selected) {
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(16);
        auto* text = new InkLabel(QString::fromStdString(selected->polished), Theme::font(14), {}, page);
        text->setObjectName("history.detail.text");
        text->setWrapping();
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(text);
        // "Original" is offered only when it has something to add: an empty raw text, or one equal
        // to the polished text, gets no toggle.
        if (!selected->raw.empty() && selected->raw != selected->polished) {
            auto* toggle = new Disclosure(page);
            toggle->setObjectName("history.detail.original");
            // Set before the signal is connected. The other way round, restoring an open state
            // would call setShowsRaw(), which refreshes and builds this page again, without end.
            toggle->setChecked(showsRaw_);
            connect(toggle, &QAbstractButton::toggled, this, [this](bool on) { setShowsRaw(on); });
            auto* block = new QVBoxLayout;
            block->setSpacing(4);
            block->addWidget(toggle, 0, Qt::AlignLeft);
            // The raw text is not shown and hidden in place: a toggle sets the flag and rebuilds
            // the page, and as the id is unchanged the flag survives the check at the top.
            if (showsRaw_) {
                auto* raw = new InkLabel(QString::fromStdString(selected->raw), Theme::font(13),
                                         [](const QWidget* w) { return Theme::secondary(w); }, page);
                raw->setObjectName("history.detail.raw");
                raw->setWrapping();
                raw->setTextInteractionFlags(Qt::TextSelectableByMouse);
                block->addWidget(raw);
            }
            column->addLayout(block);
        }
        column->addWidget(new Hairline(false, page));
        auto* figures = new QVBoxLayout;
        figures->setSpacing(8);
        const auto style = historySourceStyle(selected->source);
        // Created without a parent, as are the value labels; figure() puts each into its row.
        auto* source = new QWidget;
        auto* sourceLine = new QHBoxLayout(source);
        sourceLine->setContentsMargins(0, 0, 0, 0);
        sourceLine->setSpacing(6);
        sourceLine->addWidget(new IconTile(style.symbol, Theme::standard(style.tint, this), 16, source));
        sourceLine->addWidget(valueLabel(style.label));
        figures->addWidget(figure(localized("Source", "Quelle"), source, page));
        figures->addWidget(figure(localized("Date", "Datum"), valueLabel(formatDate(selected->date, "yMMMdjmm")), page));
        // The figures describe the polished text, also while the original is unfolded.
        const QString polished = QString::fromStdString(selected->polished);
        auto* words = valueLabel(QString::number(wordCount(polished)));
        words->setObjectName("history.detail.words");
        figures->addWidget(figure(localized("Words", "Wörter"), words, page));
        auto* characters = valueLabel(QString::number(graphemeCount(polished)));
        characters->setObjectName("history.detail.characters");
        figures->addWidget(figure(localized("Characters", "Zeichen"), characters, page));
        column->addLayout(figures);
        column->addStretch(1);
    }
    // Taking the old page out gives its ownership back to this method, so that it can be deleted
    // later instead of at once when the new page goes in.
    if (QWidget* old = detailScroll_->takeWidget()) {
        old->hide();
        old->deleteLater();  // its toggle may be the one being clicked
    }
    detailScroll_->setContent(page);
}

}  // namespace lark::ui
