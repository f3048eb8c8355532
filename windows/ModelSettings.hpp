#pragma once
// The Models page: every model of the catalogue as a card with its state, exact size and
// progress; download at once, update and remove after one confirmation, cancel the running
// download; the bulk buttons for the missing and the outdated models. Every change is refused
// while models must not change (a dictation, a meeting, a download run or file work).

#include <QWidget>

#include <map>
#include <optional>
#include <vector>

#include "app/AppModel.hpp"
#include "windows/ModelCard.hpp"
#include "windows/ModelChangePrompt.hpp"

class QMessageBox;
class QPushButton;

namespace lark::ui {

class StyledLabel;

class ModelSettings final : public QWidget {
public:
    explicit ModelSettings(AppModel& model, QWidget* parent = nullptr);
    ~ModelSettings() override;

    // The card's look for a catalogue entry, on the models page or (without buttons) in setup.
    static ModelCard::Look cardLook(AppModel& model, ModelID id, bool showsActions);
    // Stops the running download: the transfer process, then the tracked task.
    static void cancelDownload(ModelDownloadManager& downloads);
    // Removes the model when models may change, checking again once the engines have stopped.
    static runtime::Task<> removeModel(AppModel& model, ModelID id);

    const std::optional<ModelChangePrompt>& prompt() const { return prompt_; }
    void ask(ModelChangePrompt prompt);
    // The dialog's two answers.
    void confirm();
    void dismiss();
    QMessageBox* dialog() const { return dialog_; }

    ModelCard* card(ModelID id) const;
    QPushButton* downloadMissingButton() const { return downloadMissing_; }
    QPushButton* updateAllButton() const { return updateAll_; }
    QWidget* guardNotice() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    AppModel& model_;
    std::optional<ModelChangePrompt> prompt_;
    std::map<ModelID, ModelCard*> cards_;
    StyledLabel* notice_;
    QPushButton* downloadMissing_;
    QPushButton* updateAll_;
    QMessageBox* dialog_ = nullptr;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
