#pragma once
// One model of the catalogue on a card: its tile, name, role and exact size, its progress while
// it downloads, its state badge, the buttons its state offers (download, update, remove, cancel)
// and its last failure in red. The card keeps no state: its creator sets what it shows.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "models/ModelCatalog.hpp"
#include "ui/Card.hpp"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace lark::ui {

class IconTile;
class StatusBadge;
class StyledLabel;

class ModelCard final : public Card {
public:
    struct Look {
        ModelState state;
        bool showsActions = true;
        bool actionsEnabled = true;
        std::optional<std::string> errorMessage;
        std::optional<std::string> progressDetail;
        std::optional<std::string> sizeText;
        bool canCancel = false;
    };
    struct Actions {
        std::function<void()> onDownload, onUpdate, onRemove, onCancel;
    };

    ModelCard(ModelInfo info, Actions actions, QWidget* parent = nullptr);

    void display(const Look& look);
    const Look& look() const { return look_; }
    const ModelInfo& info() const { return info_; }

    // "role · size", or the role alone while the size is unknown.
    static QString statusLine(const ModelInfo& info, const std::optional<std::string>& sizeText);
    // The badge's title; none where the state shows a button instead.
    static std::optional<QString> badgeTitle(const ModelState& state, bool showsActions);
    // The fraction as a whole percentage in the user's locale ("42%", "42 %").
    static QString percent(double fraction);

    StatusBadge* badge() const { return badge_; }
    QPushButton* downloadButton() const { return download_; }
    QPushButton* updateButton() const { return update_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* statusLabel() const;
    QLabel* detailLabel() const;
    QProgressBar* progressBar() const { return progress_; }

private:
    ModelInfo info_;
    Look look_;
    StyledLabel* status_;
    QProgressBar* progress_;
    StyledLabel* detail_;
    StatusBadge* badge_;
    QPushButton* download_;
    QPushButton* update_;
    QPushButton* remove_;
    QPushButton* cancel_;
    QLabel* error_;
    QWidget* errorRow_;
    QHBoxLayout* top_;
    QHBoxLayout* bottom_;
};

}  // namespace lark::ui
