/*
 * Edits make a round trip: adding, removing and typing in a cell write to the model's dictionary,
 * whose observer runs rebuild() to bring the table, the count and the empty state into line. rows_
 * holds the listed entries in table order, so a row number is an index into it. The selection is
 * kept as an entry's id, which lets it outlast a search that moves or hides the row. While
 * rebuild() works, rebuilding_ shuts out the table's own selection signals.
 */
#include "windows/DictionarySettings.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/ColorTokens.hpp"
#include "ui/EmptyStateView.hpp"
#include "ui/Icons.hpp"
#include "ui/Text.hpp"
#include "windows/PageText.hpp"

namespace lark::ui {

namespace {

// The table and its bottom bar: clipped to a rounded rectangle of radius 8, outlined inside by
// a hairline.
class DictionaryBox final : public QWidget {
public:
    using QWidget::QWidget;
    // Shared by the outline and the mask, whose corners have to match.
    static constexpr double radius = 8;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // A pen is centred on its path, so half a pixel of inset keeps the whole line inside: at a
        // width of 100 the path runs from 0.5 to 99.5 and the line covers 0 to 100.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        p.setPen(QPen(ColorTokens::hairline(this), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
    }
    void resizeEvent(QResizeEvent*) override {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), radius, radius);
        // The mask clips the child widgets too. They fill the box to its edges and would otherwise
        // show square corners. It is made for one size, so each resize needs a new one.
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
};

// The bottom bar on the subtle fill.
class BottomBar final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), ColorTokens::subtleFill(this));
        // Drawn after the fill, along the top edge where the bar meets the table.
        p.fillRect(QRectF(0, 0, width(), 1), ColorTokens::hairline(this));
    }
};

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Only spaces and tabs count as blank, so a text holding a newline does not. An empty text is
// blank.
bool blankWithoutNewlines(const QString& text) {
    for (QChar c : text) {
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t')) return false;
    }
    return true;
}

}  // namespace

std::vector<CustomDictionary::Entry> DictionarySettings::filtered(
    const std::vector<CustomDictionary::Entry>& entries, const QString& search) {
    if (search.isEmpty()) return entries;
    const QString needle = foldedForSearch(search);
    std::vector<CustomDictionary::Entry> kept;
    for (const auto& e : entries) {
        // Entries are folded in the same way as the needle, so that like is compared with like. A
        // hit in either text is enough.
        if (foldedForSearch(qs(e.heard)).contains(needle) ||
            foldedForSearch(qs(e.written)).contains(needle)) {
            kept.push_back(e);
        }
    }
    return kept;
}

DictionarySettings::DictionarySettings(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addWidget(styledLabel(localized("Words Larkscriber often mishears. They are replaced "
                                            "as you speak.",
                                            "Wörter, die Larkscriber oft falsch versteht. Sie "
                                            "werden beim Sprechen ersetzt."),
                                  TextStyles::callout, Tone::secondary, this));

    auto* addRow = new QHBoxLayout;
    addRow->setSpacing(8);
    heard_ = new QLineEdit(this);
    heard_->setPlaceholderText(localized("Heard", "Gehört"));
    heard_->setObjectName("dictionary.heard");
    auto* arrow = new QLabel(this);
    arrow->setPixmap(QPixmap::fromImage(Icons::image("arrow.right", 14, Theme::tertiary(this))));
    written_ = new QLineEdit(this);
    written_->setPlaceholderText(localized("Written", "Geschrieben"));
    written_->setObjectName("dictionary.written");
    add_ = new QPushButton(localized("Add", "Hinzufügen"), this);
    add_->setObjectName("dictionary.add");
    addRow->addWidget(heard_, 1);
    addRow->addWidget(arrow);
    addRow->addWidget(written_, 1);
    addRow->addWidget(add_);
    column->addLayout(addRow);

    auto* box = new DictionaryBox(this);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->setSpacing(0);
    // Column 0 is the heard text and column 1 the written one. editCell() and rebuild() rely on
    // these numbers.
    table_ = new QTableWidget(0, 2, box);
    table_->setHorizontalHeaderLabels(
        {localized("Heard", "Gehört"), localized("Written", "Geschrieben")});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setShowGrid(false);
    boxColumn->addWidget(table_, 1);
    // On the rows' viewport, under the column header, centred whenever the viewport changes size.
    empty_ = new EmptyStateView("character.book.closed", QString(), std::nullopt, table_->viewport());
    // The viewport's resize events reach eventFilter(), which fits the empty state to the new
    // size.
    table_->viewport()->installEventFilter(this);

    auto* bar = new BottomBar(box);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 8, 8);
    barRow->setSpacing(8);
    remove_ = new QPushButton(bar);
    remove_->setFlat(true);
    remove_->setIcon(QIcon(QPixmap::fromImage(Icons::image("minus", 32, Theme::primary(this)))));
    remove_->setIconSize(QSize(16, 16));
    remove_->setFixedSize(22, 22);
    remove_->setAccessibleName(localized("Remove word", "Wort entfernen"));
    remove_->setObjectName("dictionary.remove");
    count_ = styledLabel(QString(), TextStyles::caption, Tone::secondary, bar);
    count_->setWordWrap(false);
    search_ = new QLineEdit(bar);
    search_->setPlaceholderText(localized("Search", "Suchen"));
    search_->setFixedWidth(160);
    search_->setObjectName("dictionary.search");
    barRow->addWidget(remove_);
    barRow->addStretch(1);
    barRow->addWidget(count_);
    barRow->addWidget(search_);
    boxColumn->addWidget(bar);
    column->addWidget(box, 1);
    setFixedSize(560, 440);

    connect(heard_, &QLineEdit::textChanged, this, [this] { updateButtons(); });
    connect(written_, &QLineEdit::textChanged, this, [this] { updateButtons(); });
    connect(written_, &QLineEdit::returnPressed, this, [this] { add(); });
    connect(add_, &QPushButton::clicked, this, [this] { add(); });
    connect(remove_, &QPushButton::clicked, this, [this] { removeSelected(); });
    connect(search_, &QLineEdit::textChanged, this, [this] { rebuild(); });
    connect(table_, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
        // Rebuilding removes rows and so moves the current cell. Without this check a report of
        // row -1 would erase the selection that rebuild() is about to restore.
        if (rebuilding_) return;
        if (row >= 0 && row < static_cast<int>(rows_.size())) {
            selection_ = rows_[static_cast<std::size_t>(row)].id;
        } else {
            selection_.reset();
        }
        updateButtons();
    });
    // Changes made on this page come back through the same observer as those made elsewhere, so
    // the editing methods need not touch the table.
    watches_.push_back(model_.dictionary.dictionary().observe([this](const auto&) { rebuild(); }));
    rebuild();
}

void DictionarySettings::add() {
    // The store trims both texts and refuses a pair that is then empty.
    model_.dictionary.add(heard_->text().toStdString(), written_->text().toStdString());
    // Clearing fires textChanged, which disables the Add button again. The focus then returns to
    // the first field, ready for the next pair.
    heard_->clear();
    written_->clear();
    heard_->setFocus();
}

void DictionarySettings::removeSelected() {
    if (!selection_) return;
    const auto& entries = model_.dictionary.dictionary().get().entries;
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.id == *selection_; });
    if (found == entries.end()) return;
    // The id is copied because the removal changes the list that found points into. The selection
    // is cleared first, so a rebuild() set off by the removal no longer looks for the entry.
    const Uuid id = found->id;
    selection_.reset();
    model_.dictionary.remove(id);
    updateButtons();
}

void DictionarySettings::editCell(const CustomDictionary::Entry& row, int column,
                                  const QString& text) {
    const auto& entries = model_.dictionary.dictionary().get().entries;
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == row.id; });
    // The row was captured when its cell was made and may be out of date. If the heard text has
    // since gone from "a" to "b", typing in the written cell with the captured row would put "a"
    // back; the stored entry keeps "b".
    CustomDictionary::Entry entry = found == entries.end() ? row : *found;
    (column == 0 ? entry.heard : entry.written) = text.toStdString();
    model_.dictionary.update(entry);
}

void DictionarySettings::rebuild() {
    const auto& all = model_.dictionary.dictionary().get().entries;
    auto next = filtered(all, search_->text());
    // Compared by id and order, before rows_ is overwritten. An edited text leaves the rows the
    // same; an entry added, removed or filtered away does not. If 1, 2, 3 were listed and a search
    // leaves 1, 3, the table is filled anew.
    const bool sameRows = std::equal(next.begin(), next.end(), rows_.begin(), rows_.end(),
                                     [](const auto& a, const auto& b) { return a.id == b.id; });
    rows_ = std::move(next);
    rebuilding_ = true;
    if (sameRows) {
        // Same rows: only texts changed (often by the cell being typed in, which keeps its focus).
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            for (int c = 0; c < 2; ++c) {
                auto* cell = static_cast<QLineEdit*>(table_->cellWidget(static_cast<int>(r), c));
                const QString text = qs(c == 0 ? rows_[r].heard : rows_[r].written);
                // setText() moves the cursor to the end, so a cell that already holds the text is
                // left alone, as the one being typed in does. It does not fire textEdited, so
                // nothing is written back to the store.
                if (cell && cell->text() != text) cell->setText(text);
            }
        }
    } else {
        // Going through zero rows discards the old cells, along with the row numbers and entries
        // they carry.
        table_->setRowCount(0);
        table_->setRowCount(static_cast<int>(rows_.size()));
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            for (int c = 0; c < 2; ++c) {
                auto* cell = new QLineEdit(qs(c == 0 ? rows_[r].heard : rows_[r].written), table_);
                cell->setFrame(false);
                // The handler gets its own copy, because rows_ is replaced at each rebuild while
                // the cell may live on.
                const CustomDictionary::Entry row = rows_[r];
                connect(cell, &QLineEdit::textEdited, this,
                        [this, row, c](const QString& text) { editCell(row, c, text); });
                // eventFilter() reads this number to find the row of a focused cell. It stays
                // right because any change in the order or number of rows creates new cells.
                cell->setProperty("row", static_cast<int>(r));
                cell->installEventFilter(this);
                table_->setCellWidget(static_cast<int>(r), c, cell);
            }
        }
    }
    // The selection follows its entry; an entry that left the list takes it along.
    int selectedRow = -1;
    if (selection_) {
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (rows_[r].id == *selection_) selectedRow = static_cast<int>(r);
        }
        // Looks through all entries and not just the listed ones. An entry that the search hides
        // stays selected, and its row is highlighted again once it is listed; one that is gone
        // from the store clears the selection.
        if (selectedRow < 0 &&
            std::none_of(all.begin(), all.end(), [&](const auto& e) { return e.id == *selection_; })) {
            selection_.reset();
        }
    }
    if (selectedRow >= 0) {
        table_->selectRow(selectedRow);
    } else {
        table_->clearSelection();
    }
    // Lowered only after the selection calls, since selectRow() moves the current cell as well.
    rebuilding_ = false;

    // Counts the whole dictionary, whatever the search: with 12 entries and 3 matches it shows 12.
    count_->setText(countText(static_cast<long long>(all.size()), {" word", " Wort"}, {" words", " Wörter"}));
    if (rows_.empty()) {
        // Without a search filtered() returns everything, so an empty list means the dictionary
        // itself is empty.
        if (search_->text().isEmpty()) {
            empty_->setTitle(localized("No words yet", "Noch keine Wörter"));
            empty_->setMessage(localized(
                "Add a word above, e.g. \u201clark scriber\u201d \u2192 \u201cLarkscriber\u201d.",
                "Füge oben ein Wort hinzu, z. B. \u201elark scriber\u201c \u2192 "
                "\u201eLarkscriber\u201c."));
        } else {
            empty_->setTitle(localized("No matches", "Keine Treffer"));
            empty_->setMessage(std::nullopt);
        }
    }
    empty_->setVisible(rows_.empty());
    placeEmptyState();
    updateButtons();
}

bool DictionarySettings::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) placeEmptyState();
    // Typing in a cell selects its row.
    if (event->type() == QEvent::FocusIn) {
        const QVariant row = watched->property("row");
        // The move is reported by currentCellChanged, whose handler sets selection_. Watched
        // objects without the property, such as the viewport, are passed over.
        if (row.isValid()) table_->setCurrentCell(row.toInt(), 0);
    }
    // Nothing is held back here, so the cell still handles its own focus event.
    return QWidget::eventFilter(watched, event);
}

void DictionarySettings::updateButtons() {
    add_->setEnabled(!blankWithoutNewlines(heard_->text()) &&
                     !blankWithoutNewlines(written_->text()));
    remove_->setEnabled(selection_.has_value());
}

void DictionarySettings::placeEmptyState() {
    // All of the viewport, which centres the column in itself (never wider, never cut at a side).
    empty_->setGeometry(table_->viewport()->rect());
}

}  // namespace lark::ui
