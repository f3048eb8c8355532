/*
 * Narrows a list of languages as the user types and hands a picked row to the write callback. The
 * rows follow shown_ index for index, so the row number alone finds the choice. Changes made by
 * the code itself run with the list's signals blocked, so only a pick by the user reaches the
 * callback.
 */
#include "windows/LanguageField.hpp"

#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/Text.hpp"

namespace lark::ui {

LanguageField::LanguageField(std::vector<SpeechChoice> choices,
                             std::function<void(SpeechChoice)> write, QWidget* parent)
    : QWidget(parent), choices_(std::move(choices)), write_(std::move(write)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(localized("Search", "Suchen"));
    list_ = new QListWidget(this);
    list_->setFixedHeight(132);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    column->addWidget(search_);
    column->addWidget(list_);
    connect(search_, &QLineEdit::textChanged, this, [this] { rebuild(); });
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        // A list without a selection leaves the setting as it is.
        if (row < 0 || row >= static_cast<int>(shown_.size())) return;
        current_ = shown_[static_cast<std::size_t>(row)];
        write_(current_);
    });
    // Fills the list before the stored value is known: current_ is still automatic, and nothing is
    // written.
    rebuild();
}

std::vector<SpeechChoice> LanguageField::filtered(std::span<const SpeechChoice> choices,
                                                  const QString& query) {
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty()) return {choices.begin(), choices.end()};
    const QString needle = foldedForSearch(trimmed);
    std::vector<SpeechChoice> kept;
    for (SpeechChoice choice : choices) {
        const auto& about = info(choice);
        const QString name = QString::fromStdString(shownName(choice));
        // The name is compared folded and in part, the code unfolded and whole. A choice with the
        // code "de" is found by " DE ", but by "d" only if its name contains that letter.
        const bool byName = foldedForSearch(name).contains(needle);
        const bool byCode =
            about.code && QString::fromUtf8(about.code->data(), static_cast<int>(about.code->size()))
                                  .compare(trimmed, Qt::CaseInsensitive) == 0;
        if (byName || byCode) kept.push_back(choice);
    }
    return kept;
}

void LanguageField::showSelection(SpeechChoice current) {
    current_ = current;
    const QSignalBlocker quiet(list_);
    const auto at = std::find(shown_.begin(), shown_.end(), current);
    // A search can hide the current choice. The highlight then goes, but current_ keeps the value,
    // so the row is highlighted again once the search lists it.
    if (at == shown_.end()) {
        list_->clearSelection();
        list_->setCurrentRow(-1);
    } else {
        list_->setCurrentRow(static_cast<int>(at - shown_.begin()));
    }
}

void LanguageField::rebuild() {
    // shown_ is replaced before the rows, since showSelection() below looks up the row number in
    // it.
    shown_ = filtered(choices_, search_->text());
    {
        const QSignalBlocker quiet(list_);
        list_->clear();
        for (SpeechChoice choice : shown_) {
            auto* item = new QListWidgetItem(QString::fromStdString(shownName(choice)), list_);
            item->setData(Qt::UserRole, QString::fromUtf8(caseName(choice).data(),
                                                          static_cast<int>(caseName(choice).size())));
        }
    }
    showSelection(current_);
}

}  // namespace lark::ui
