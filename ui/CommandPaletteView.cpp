/*
 * Draws the command palette and turns typing, key presses, hovering and clicks into a selected
 * command and an action to run. Commands are computed from the model, filtered by the query and
 * grouped; refresh() then pushes that result into the list, the status badge, the footer and the
 * actions menu. The selection is a position plus the id of the command chosen there, so handlers
 * change the pair with select() and then call refresh(). Actions leave through closeThenRun(),
 * which closes the palette before performing them.
 */
#include "ui/CommandPaletteView.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "app/AppModel.hpp"
#include "app/Updater.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/ActionBar.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/ActionBarDivider.hpp"
#include "ui/ActionMenu.hpp"
#include "ui/AppBadge.hpp"
#include "ui/ColorTokens.hpp"
#include "ui/EmptyStateView.hpp"
#include "ui/GlassPanel.hpp"
#include "ui/KeyDownMonitor.hpp"
#include "ui/KeyPress.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/PaletteSearchField.hpp"
#include "ui/SectionHeader.hpp"
#include "ui/Text.hpp"

namespace lark::ui {

namespace {

constexpr double floatingCornerRadius = 16;
constexpr int menuTrailingInset = 8;
constexpr int menuBottomInset = 44;
constexpr int listInset = 8;

// The 1-point hairline under the search field.
class Separator final : public QWidget {
public:
    explicit Separator(QWidget* parent) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), ColorTokens::hairline(this));
    }
};

// The status badge; while Input Monitoring is missing it is a plain button that opens its
// settings.
class StatusButton final : public QAbstractButton {
public:
    // The badge fills the button and ignores the mouse, so clicks land on the button itself.
    // Without a focus policy a click leaves the keyboard focus in the search field.
    StatusButton(AppBadge* badge, QWidget* parent) : QAbstractButton(parent), badge_(badge) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(badge);
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override { return badge_->sizeHint(); }

protected:
    // QAbstractButton leaves painting pure virtual, so an override is required; the badge, as a
    // child widget, does the drawing.
    void paintEvent(QPaintEvent*) override {}

private:
    AppBadge* badge_;
};

// Normalised key caps of an action: upper case, except that Escape is written "esc" as keyCaps
// writes it.
QStringList normalisedCaps(const QStringList& keys) {
    QStringList out;
    for (const QString& k : keys) {
        const QString upper = k.toUpper();
        out << (upper == QStringLiteral("ESC") ? QStringLiteral("esc") : upper);
    }
    return out;
}

// Callers test this before they take actions.front(), which is undefined on an empty vector.
bool runnable(const PaletteCommand& c) { return c.isEnabled && !c.actions.empty(); }

}  // namespace

QSize CommandPaletteView::frameSize(PaletteContext context) {
    return context == PaletteContext::floating ? QSize(750, 474) : QSize(420, 460);
}

CommandPaletteView::CommandPaletteView(AppModel& model, PaletteContext context,
                                       std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), model_(model), context_(context), onClose_(std::move(onClose)) {
    setFixedSize(frameSize(context));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    search_ = new PaletteSearchField(
        localized("Search commands and history…", "Befehle und Verlauf durchsuchen…"),
        context == PaletteContext::floating ? 18 : 15, this);
    // Typing goes through the same setQuery() as a query set from code, so both reset the
    // selection and close the menu.
    search_->textChanged = [this](const QString& text) { setQuery(text); };
    column->addWidget(search_);
    column->addWidget(new Separator(this));

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->viewport()->setAutoFillBackground(false);
    listContent_ = new QWidget;
    listContent_->setAutoFillBackground(false);
    listLayout_ = new QVBoxLayout(listContent_);
    listLayout_->setContentsMargins(listInset, 0, listInset, listInset);
    listLayout_->setSpacing(0);
    // The stretch stays last because rebuildList() inserts from index 0 upwards; it takes the
    // spare height and keeps a short list at the top.
    listLayout_->addStretch(1);
    scroll_->setWidget(listContent_);
    column->addWidget(scroll_, 1);

    // The empty state and the scroll area share the same place in the column with equal stretch;
    // refresh() shows one and hides the other.
    empty_ = new EmptyStateView("magnifyingglass", localized("No results", "Keine Ergebnisse"),
                                localized("Try another word.", "Versuche ein anderes Wort."),
                                this);
    column->addWidget(empty_, 1);

    badge_ = new AppBadge(QString());
    auto* status = new StatusButton(badge_, nullptr);
    statusButton_ = status;
    QObject::connect(status, &QAbstractButton::clicked, this, [this] {
        // The need is checked again at the click, against the model as it is then.
        if (needsInputMonitoring()) model_.openInputMonitoringSettings();
    });

    auto* trailing = new QWidget;
    auto* buttons = new QHBoxLayout(trailing);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    primary_ = new ActionBarButton(QString(), {"↵"}, true, {}, trailing);
    divider_ = new ActionBarDivider(trailing);
    actionsButton_ = new ActionBarButton(localized("Actions", "Aktionen"), {"⌘", "K"}, false,
                                         [this] { toggleActions(); }, trailing);
    buttons->addWidget(primary_);
    buttons->addWidget(divider_);
    buttons->addWidget(actionsButton_);
    bar_ = new ActionBar(status, trailing, this);
    column->addWidget(bar_);

    // The menu is in no layout, since it floats over the list and the bar; placeMenu() sets its
    // geometry by hand.
    menu_ = new ActionMenu(QString(), {}, 0, this);
    // Moving within the menu changes nothing else in the view, so the new index is stored and
    // shown without a full refresh().
    menu_->onSelectionChange = [this](int i) {
        actionSelection_ = i;
        menu_->setSelection(i);
    };
    menu_->onRun = [this](const MenuAction& a) { closeThenRun(a); };
    menu_->hide();

    keys_ = new KeyDownMonitor([this](QKeyEvent& e) { return handleKeyDown(e); }, this);

    const auto again = [this] { refresh(); };
    watch(watches_, again, model_.phase, model_.meetingActive, model_.needsSetup,
          model_.statusMessage, model_.hotkeyReady, model_.shortcutRevision,
          model_.settings.systemAudioInMeetings);
    watches_.push_back(model_.history.entries().observe([this](const auto&) { refresh(); }));
    watches_.push_back(model_.settings.dictationKey.observe([this](const auto&) { refresh(); }));
    // There may be no updater, in which case nothing is observed for it.
    if (Updater* updater = Updater::shared()) {
        watches_.push_back(updater->canCheckForUpdates().observe([this](bool) { refresh(); }));
    }
    // This preference affects painting alone, so a repaint is enough and the commands aren't
    // computed again.
    watches_.push_back(A11yPrefs::shared().reduceTransparency.observe([this](bool) { update(); }));
    // Fills the list, footer and badge for the first time; until here they hold empty texts and no
    // rows.
    refresh();
}

CommandPaletteView::~CommandPaletteView() = default;

// Adds to the present height whatever part of the list the viewport can't show. With a height of
// 460, a viewport of 340 and a list of 500, 160 is hidden and the result is 620, or 600 if that is
// the limit. A list shorter than the viewport gives a negative amount, and the clamp then holds
// the frame's height.
int CommandPaletteView::fittingHeight(int limit) {
    const int least = frameSize(context_).height();
    if (!scroll_->isVisibleTo(this)) return least;
    // A pending layout would leave the viewport with an outdated height, so it is settled before
    // measuring.
    layout()->activate();
    // The list's rows and headers one under the other, and its inset at the bottom.
    int natural = listInset;
    for (QWidget* w : listWidgets_) {
        if (!w->isHidden()) natural += w->sizeHint().height();
    }
    const int hidden = natural - scroll_->viewport()->height();
    // The upper bound is raised to the least height because std::clamp is undefined when its
    // bounds cross, as they would with a limit below the frame's height.
    return std::clamp(height() + hidden, least, std::max(least, limit));
}

// --- derived state --------------------------------------------------------------------------------

std::vector<PaletteCommand> CommandPaletteView::commands() const { return paletteCommands(model_); }

std::vector<PaletteCommand> CommandPaletteView::searchResults() const {
    return paletteSearchResults(commands(), query_);
}

std::vector<PaletteGroup> CommandPaletteView::groups() const {
    return paletteGroups(searchResults(), query_);
}

namespace {

std::optional<PaletteCommand> selectedIn(const std::vector<PaletteCommand>& results, int selection,
                                         const std::string& selectedId) {
    // Covers an empty result list and a position past the end of a list that has shrunk.
    if (selection < 0 || selection >= static_cast<int>(results.size())) return std::nullopt;
    const auto& c = results[static_cast<std::size_t>(selection)];
    // A command that vanished from under the selection leaves nothing selected: the row that took
    // its place was never chosen.
    if (!selectedId.empty() && c.id != selectedId) return std::nullopt;
    return c;
}

}  // namespace

std::optional<PaletteCommand> CommandPaletteView::selectedCommand() const {
    return selectedIn(searchResults(), selection_, selectedId_);
}

QString CommandPaletteView::statusText() const { return paletteStatusText(model_); }

bool CommandPaletteView::needsInputMonitoring() const { return paletteNeedsInputMonitoring(model_); }

// --- state changes -------------------------------------------------------------------------------

void CommandPaletteView::select(int index, const std::vector<PaletteCommand>& results) {
    // An index outside the results clears the id, and selectedIn() then goes by position alone:
    // after a search without results, position 0 selects whatever command appears there first.
    selection_ = index;
    selectedId_ = index >= 0 && index < static_cast<int>(results.size())
                      ? results[static_cast<std::size_t>(index)].id
                      : std::string();
}

void CommandPaletteView::setQuery(const QString& query) {
    query_ = query;
    // The call may come from the field itself, which already holds this text; the comparison
    // avoids writing it back.
    if (search_->text() != query) search_->setText(query);
    // This must precede refresh(), which follows the remembered id: with the old id still set, the
    // selection would move to the earlier command's new place instead of the first result.
    select(0, searchResults());
    showsActions_ = false;
    refresh();
}

void CommandPaletteView::close() {
    if (onClose_) onClose_();
}

void CommandPaletteView::closeThenRun(const MenuAction& action) {
    // The flag is cleared before refresh() so that the menu is hidden before the host closes the
    // view. After refresh() the parameter isn't touched again, because the menu's actions may have
    // been replaced; the copied function is used instead.
    showsActions_ = false;
    const auto perform = action.perform;  // the action may outlive the rows it came from
    refresh();
    close();
    if (perform) perform();
}

void CommandPaletteView::toggleActions() {
    const auto selected = selectedCommand();
    // A disabled command, or one without actions, opens no menu. A single action is enough here,
    // although the footer shows its Actions button only from two upwards.
    if (!selected || !runnable(*selected)) return;
    // The menu opens on its first action, wherever the selection stood the last time.
    actionSelection_ = 0;
    showsActions_ = !showsActions_;
    refresh();
}

void CommandPaletteView::clicked(int index) {
    const auto results = searchResults();
    // The click selects the row even when its command can't run, so a disabled row is highlighted
    // and nothing more happens.
    select(index, results);
    refresh();
    const auto selected = selectedIn(results, index, selectedId_);
    if (selected && runnable(*selected)) closeThenRun(selected->actions.front());
}

// --- keys -------------------------------------------------------------------------------------------

bool CommandPaletteView::handleKeyDown(const QKeyEvent& e) {
    // One catalogue serves the whole key press, so the results, the selected command and the
    // shortcut search agree with each other.
    const auto catalogue = commands();
    const auto results = paletteSearchResults(catalogue, query_);
    const auto selected = selectedIn(results, selection_, selectedId_);
    const auto mods = modifierMask(e);
    const int count = static_cast<int>(results.size());

    // The open menu gets the first say on Escape, the arrows and plain Return. Other keys fall
    // through, which is how Ctrl+K closes the menu again and shortcuts keep working while it is
    // open.
    if (showsActions_ && selected) {
        const int actions = static_cast<int>(selected->actions.size());
        if (isEscape(e)) {
            showsActions_ = false;
            refresh();
            return true;
        }
        if (isDownArrow(e)) {
            // Stops at the last action instead of wrapping: of three actions, index 2 stays 2. If
            // the command has lost its actions while the menu was open, this gives -1, which the
            // range check for Return rejects.
            actionSelection_ = std::min(actionSelection_ + 1, actions - 1);
            refresh();
            return true;
        }
        if (isUpArrow(e)) {
            actionSelection_ = std::max(actionSelection_ - 1, 0);
            refresh();
            return true;
        }
        if (isReturn(e) && mods == Qt::NoModifier && actionSelection_ >= 0 &&
            actionSelection_ < actions) {
            closeThenRun(selected->actions[static_cast<std::size_t>(actionSelection_)]);
            return true;
        }
    }
    if (isEscape(e)) {
        if (!query_.isEmpty()) {
            setQuery(QString());
        } else {
            close();
        }
        return true;
    }
    if (isDownArrow(e)) {
        // The inner maximum keeps the index at 0 when there are no results; with five, position 4
        // stays 4.
        select(std::min(selection_ + 1, std::max(count - 1, 0)), results);
        refresh();
        return true;
    }
    if (isUpArrow(e)) {
        select(std::max(selection_ - 1, 0), results);
        refresh();
        return true;
    }
    // Plain Return is consumed even when nothing can run. With a modifier it goes on to the key
    // cap search, so an action may use such a combination.
    if (isReturn(e) && mods == Qt::NoModifier) {
        if (selected && runnable(*selected)) closeThenRun(selected->actions.front());
        return true;
    }
    if (mods == Qt::ControlModifier) {
        if (e.key() == Qt::Key_K) {
            toggleActions();
            return true;
        }
        if (const auto n = digitOf(e)) {
            // Digits count from 1 across all groups: with six results, 3 runs results[2], while 8
            // does nothing but is still consumed. The selection isn't involved.
            if (*n <= count) {
                const auto& c = results[static_cast<std::size_t>(*n - 1)];
                if (runnable(c)) closeThenRun(c.actions.front());
            }
            return true;
        }
    }
    return runMatchingCaps(e, catalogue, selected);
}

// Looks through all actions of a command, not just the first, and gives the selected command
// precedence over the app section when both use the same caps. The app section is searched in the
// unfiltered catalogue, so its shortcuts work even while the query hides those rows.
bool CommandPaletteView::runMatchingCaps(const QKeyEvent& e,
                                         const std::vector<PaletteCommand>& catalogue,
                                         const std::optional<PaletteCommand>& selected) {
    const QStringList pressed = keyCaps(e);
    const auto find = [&](const PaletteCommand& c) -> const MenuAction* {
        for (const auto& a : c.actions) {
            if (!a.keys.isEmpty() && normalisedCaps(a.keys) == pressed) return &a;
        }
        return nullptr;
    };
    if (selected && selected->isEnabled) {
        if (const MenuAction* a = find(*selected)) {
            closeThenRun(*a);
            return true;
        }
    }
    for (const auto& c : catalogue) {
        if (c.section != PaletteSection::app || !c.isEnabled) continue;
        if (const MenuAction* a = find(c)) {
            closeThenRun(*a);
            return true;
        }
    }
    return false;
}

// --- drawing the state ----------------------------------------------------------------------------

void CommandPaletteView::refresh() {
    const auto results = searchResults();
    // The selection follows its command when rows come and go around it.
    if (!selectedId_.empty()) {
        const auto at = std::find_if(results.begin(), results.end(),
                                     [&](const PaletteCommand& c) { return c.id == selectedId_; });
        // With the command at position 3 and two rows inserted above it, the selection becomes 5.
        // If the command is gone, position and id stay as they are, and selectedIn() reports
        // nothing selected.
        if (at != results.end()) selection_ = static_cast<int>(at - results.begin());
    }
    const auto groups = paletteGroups(results, query_);
    const bool empty = results.empty();
    scroll_->setVisible(!empty);
    empty_->setVisible(empty);
    rebuildList(groups);
    updateSelection(results);

    const auto selected = selectedIn(results, selection_, selectedId_);
    badge_->setText(statusText());
    const bool offersSettings = needsInputMonitoring();
    statusButton_->setEnabled(offersSettings);
    const auto& keyAccess = model_.platform().words.keyAccess;
    // The name stands between two localized parts because German puts the verb after it; the
    // second part is empty in English.
    statusButton_->setToolTip(offersSettings ? localized("Open the settings for ", "Einstellungen für ") +
                                                   inSentence(keyAccess) + localized("", " öffnen")
                                             : QString());
    statusButton_->setCursor(offersSettings ? Qt::PointingHandCursor : Qt::ArrowCursor);
    updateFooter(selected);
    updateMenu(selected);
}

void CommandPaletteView::rebuildList(const std::vector<PaletteGroup>& groups) {
    // The shape holds what decides which widgets exist: titles, ids and positions. Texts, tints
    // and enabled states are left out, so a change in them updates existing rows rather than
    // replacing them.
    decltype(shown_) shape;
    for (const auto& g : groups) {
        std::vector<std::pair<std::string, int>> rows;
        for (const auto& r : g.rows) rows.emplace_back(r.command.id, r.index);
        shape.emplace_back(g.title, std::move(rows));
    }
    const auto fieldsOf = [this](const PaletteCommand& c, int index) {
        return PaletteRow::Fields{c.symbol,   Theme::standard(c.tint, this),
                                  c.title,    c.subtitle,
                                  c.accessory, c.keys,
                                  index == selection_ && c.id == selectedId_, c.isEnabled};
    };
    if (shape == shown_) {
        // The same rows: their texts and states may have changed.
        std::size_t i = 0;
        // rows_ was filled by the same nested loops over an equal shape, so a running counter
        // pairs each command with its row.
        for (const auto& g : groups) {
            for (const auto& r : g.rows) rows_[i++].row->setFields(fieldsOf(r.command, r.index));
        }
        return;
    }
    // Rows go later: one of them may be running the click that changed the list.
    for (QWidget* w : listWidgets_) {
        w->hide();
        w->deleteLater();
    }
    listWidgets_.clear();
    rows_.clear();
    int at = 0;
    for (const auto& g : groups) {
        auto* header = new SectionHeader(g.title, listContent_);
        listLayout_->insertWidget(at++, header);
        listWidgets_.push_back(header);
        for (const auto& r : g.rows) {
            auto* row = new PaletteRow(fieldsOf(r.command, r.index), listContent_);
            row->setObjectName(QString::fromStdString("palette.row." + r.command.id));
            // Captured by value, since the loop variable is gone when the callbacks run. It can't
            // go stale: a changed position is a changed shape, which builds new rows.
            const int index = r.index;
            row->onHover = [this, index] {
                // While the menu is open, the pointer crossing other rows must not swap the
                // command whose actions it lists.
                if (showsActions_) return;
                select(index, searchResults());
                refresh();
            };
            row->onClick = [this, index] { clicked(index); };
            listLayout_->insertWidget(at++, row);
            listWidgets_.push_back(row);
            rows_.push_back({r.command.id, index, row});
        }
    }
    shown_ = std::move(shape);
}

void CommandPaletteView::updateSelection(const std::vector<PaletteCommand>& results) {
    const auto selected = selectedIn(results, selection_, selectedId_);
    for (const auto& entry : rows_) {
        // Each row is set, not just the new one, so the earlier highlight is cleared. When the
        // selected command has vanished, no row is marked and the list isn't scrolled.
        const bool on = selected && entry.index == selection_;
        entry.row->setSelected(on);
        if (on) scroll_->ensureWidgetVisible(entry.row, 0, 0);
    }
}

void CommandPaletteView::updateFooter(const std::optional<PaletteCommand>& selected) {
    const bool shown = selected && runnable(*selected);
    primary_->setVisible(shown);
    const bool more = shown && selected->actions.size() > 1;
    divider_->setVisible(more);
    actionsButton_->setVisible(more);
    if (!shown) return;
    // Copied because the button's callback outlives this call, while the selected command is a
    // local of refresh().
    const MenuAction first = selected->actions.front();
    primary_->setTitle(first.title);
    primary_->setAction([this, first] { closeThenRun(first); });
}

void CommandPaletteView::updateMenu(const std::optional<PaletteCommand>& selected) {
    // A set flag isn't enough: if the selected command vanishes, the menu is hidden with it.
    const bool open = showsActions_ && selected && !selected->actions.empty();
    if (open) {
        menu_->setTitle(selected->title);
        menu_->setActions(selected->actions);
        menu_->setSelection(actionSelection_);
        // Placed after the title and actions are set, because the position is worked out from the
        // menu's size hint.
        placeMenu();
        menu_->raise();
    }
    menu_->setVisible(open);
}

void CommandPaletteView::placeMenu() {
    // Anchored at the bottom right and growing upwards: in a view of 750 by 474, a menu of 240 by
    // 120 goes to x = 750 - 8 - 240 = 502 and y = 474 - 44 - 120 = 310.
    const QSize size = menu_->sizeHint();
    menu_->setGeometry(width() - menuTrailingInset - size.width(),
                       height() - menuBottomInset - size.height(), size.width(), size.height());
}

// Finds a row by command id among those in the list now; null when the query or the model leaves
// that command out. The next rebuild may delete the row, so the pointer isn't for keeping.
PaletteRow* CommandPaletteView::row(const std::string& id) const {
    for (const auto& entry : rows_) {
        if (entry.id == id) return entry.row;
    }
    return nullptr;
}

// --- events -----------------------------------------------------------------------------------------

void CommandPaletteView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    search_->setFocused(true);
    // Runs on each showing of the menu bar view, not just the first; the floating view doesn't
    // start or refresh anything in the model here.
    if (context_ == PaletteContext::menuBar) {
        model_.bootstrap();
        model_.refreshDictationKey();
    }
}

void CommandPaletteView::paintEvent(QPaintEvent*) {
    // In the menu bar context nothing is painted, which leaves the background to the host.
    if (context_ != PaletteContext::floating) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    GlassPanel::paint(p, QRectF(rect()), floatingCornerRadius,
                      A11yPrefs::shared().reduceTransparency.get(), this);
}

void CommandPaletteView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A hidden menu needs no move, since updateMenu() places it whenever it opens.
    if (menu_->isVisible()) placeMenu();
}

}  // namespace lark::ui
