#pragma once
// The Dictionary page: pairs of what the speech model hears and what is written instead. An
// add row (the Add button waits until both texts hold more than blanks), a table edited in
// place (every keystroke is saved), removal of the selected pair, the count of all pairs and a
// search over both columns. Everything goes straight to the dictionary store.

#include <QWidget>

#include <optional>
#include <vector>

#include "app/AppModel.hpp"
#include "base/Uuid.hpp"

class QLineEdit;
class QPushButton;
class QLabel;
class QTableWidget;

namespace lark::ui {

class EmptyStateView;

class DictionarySettings final : public QWidget {
public:
    explicit DictionarySettings(AppModel& model, QWidget* parent = nullptr);

    // The entries a search lists, in stored order ("" lists all).
    static std::vector<CustomDictionary::Entry> filtered(
        const std::vector<CustomDictionary::Entry>& entries, const QString& search);

    void add();
    void removeSelected();
    // Writes one cell: the stored entry (or the row's, when it is gone) with the field replaced.
    void editCell(const CustomDictionary::Entry& row, int column, const QString& text);

    std::optional<Uuid> selection() const { return selection_; }
    QLineEdit* heardField() const { return heard_; }
    QLineEdit* writtenField() const { return written_; }
    QLineEdit* searchField() const { return search_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* removeButton() const { return remove_; }
    QLabel* countLabel() const { return count_; }
    QTableWidget* table() const { return table_; }
    EmptyStateView* emptyState() const { return empty_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void updateButtons();
    void placeEmptyState();

    AppModel& model_;
    std::vector<CustomDictionary::Entry> rows_;
    std::optional<Uuid> selection_;
    QLineEdit* heard_;
    QLineEdit* written_;
    QPushButton* add_;
    QTableWidget* table_;
    EmptyStateView* empty_;
    QPushButton* remove_;
    QLabel* count_;
    QLineEdit* search_;
    bool rebuilding_ = false;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
