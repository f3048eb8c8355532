#pragma once
// One language setting: a search field above a short list of the choices (132 high). Choosing a
// row writes the choice at once; a list without a selection never empties the setting. The
// search keeps, in list order, the choices whose name in the interface language contains the
// trimmed text (case and diacritics ignored) or whose whole code equals it.

#include <QWidget>

#include <functional>
#include <span>
#include <vector>

#include "base/SpeechChoice.hpp"

class QLineEdit;
class QListWidget;

namespace lark::ui {

class LanguageField final : public QWidget {
public:
    LanguageField(std::vector<SpeechChoice> choices, std::function<void(SpeechChoice)> write,
                  QWidget* parent = nullptr);

    // The choices a query lists, in the order given.
    static std::vector<SpeechChoice> filtered(std::span<const SpeechChoice> choices,
                                              const QString& query);

    // Highlights the stored value (when the search lists it), writing nothing.
    void showSelection(SpeechChoice current);
    std::vector<SpeechChoice> shown() const { return shown_; }
    QLineEdit* searchField() const { return search_; }
    QListWidget* list() const { return list_; }

private:
    void rebuild();

    std::vector<SpeechChoice> choices_;
    std::function<void(SpeechChoice)> write_;
    std::vector<SpeechChoice> shown_;
    SpeechChoice current_ = SpeechChoice::automatic;
    QLineEdit* search_;
    QListWidget* list_;
};

}  // namespace lark::ui
