/*
 * Shows a card for each catalogue model with the bulk buttons above, and turns clicks into tasks
 * that the app model runs. State flows one way: a change in a watched value calls refresh, which
 * builds every card's look anew. Downloads start straight from the click, while updates and
 * removals pass through ask, which opens a dialog, and confirm, which starts the task. The setup
 * view shares cardLook and cancelDownload, which is why they are static and take the models as
 * arguments.
 */
#include "windows/ModelSettings.hpp"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Text.hpp"
#include "windows/PageText.hpp"

namespace lark::ui {

ModelCard::Look ModelSettings::cardLook(AppModel& model, ModelID id, bool showsActions) {
    auto& d = model.downloads;
    ModelCard::Look look;
    look.state = d.state(id);
    look.showsActions = showsActions;
    // The guard is asked only for cards that offer actions; for the others the flag keeps its
    // default of true.
    look.actionsEnabled = showsActions ? model.canManageModels() : true;
    look.errorMessage = d.failureMessage(id);
    look.progressDetail = d.progressDetailFor(id);
    look.sizeText = d.exactSizeText(id);
    look.canCancel = look.state.kind == ModelState::Kind::downloading;
    return look;
}

void ModelSettings::cancelDownload(ModelDownloadManager& downloads) {
    downloads.downloadRun.cancel();
    downloads.trackedDownload.get().cancel();
}

// The task holds a reference to the app model and a copy of the id, but nothing of the page, so it
// does not depend on the page staying alive.
runtime::Task<> ModelSettings::removeModel(AppModel& model, ModelID id) {
    // This first check keeps the engines running when the removal would be refused anyway.
    if (!model.canManageModels()) co_return;
    co_await model.stopEngines();
    // A dictation or a download may have started while the engines stopped.
    if (!model.canManageModels()) co_return;
    model.downloads.remove(id);
}

ModelSettings::ModelSettings(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(styledLabel(localized("Models on this computer", "Modelle auf diesem Computer"),
                                  TextStyles::headline, Tone::primary, this));
    titles->addWidget(styledLabel(localized("Everything runs offline once downloaded.",
                                            "Nach dem Laden läuft alles offline."),
                                  TextStyles::callout, Tone::secondary, this));
    notice_ = styledLabel(QString::fromStdString(AppModel::finishFirstText()), TextStyles::caption,
                          Tone::secondary, this);
    notice_->setObjectName("models.notice");
    // Its line is kept while it is hidden: a dictation that starts and ends moves nothing.
    keepPlaceWhenHidden(notice_);
    titles->addWidget(notice_);
    header->addLayout(titles, 1);
    header->addSpacing(8);
    downloadMissing_ = new QPushButton(localized("Download missing", "Fehlende laden"), this);
    downloadMissing_->setObjectName("models.downloadMissing");
    updateAll_ = new QPushButton(localized("Update all", "Alle aktualisieren"), this);
    updateAll_->setObjectName("models.updateAll");
    for (QPushButton* b : {downloadMissing_, updateAll_}) {
        b->setFont(Theme::font(11, Weight::regular));
        header->addWidget(b, 0, Qt::AlignTop);
    }
    column->addLayout(header);

    for (const ModelInfo& info : model_.downloads.catalog().catalog()) {
        const ModelID id = info.id;
        // The entries follow the field order of Actions: download, update, remove, cancel. The id
        // is captured by value because the lambdas outlive the loop. Cancel takes no id, since it
        // stops the running download whichever card asks.
        ModelCard::Actions actions{
            [this, id] { model_.start(model_.downloadModel(id)); },
            [this, id] { ask(ModelChangePrompt::update(id)); },
            [this, id] { ask(ModelChangePrompt::remove(id)); },
            [this] { cancelDownload(model_.downloads); },
        };
        auto* card = new ModelCard(info, std::move(actions), this);
        card->setObjectName(QStringLiteral("models.card.") + QString::fromUtf8(rawValue(id).data()));
        // The map only finds cards by id; the page owns them as its child widgets.
        cards_[id] = card;
        column->addWidget(card);
    }
    setFixedWidth(560);

    connect(downloadMissing_, &QPushButton::clicked, this,
            [this] { model_.start(model_.downloadMissingModels()); });
    connect(updateAll_, &QPushButton::clicked, this, [this] { ask(ModelChangePrompt::updateAll()); });

    auto& d = model_.downloads;
    // Whatever refresh, cardLook or canManageModels depends on belongs in this list. A value left
    // out would leave the page stale until one of the others changes.
    watch(watches_, [this] { refresh(); }, d.isRunning, d.fraction, d.status, d.lastError,
          d.progressDetail, d.isReady, d.missingIDs, d.outdatedIDs, d.exactByteCounts,
          d.failedModelID, d.installations, d.activeModel, d.downloadingID, d.queued,
          d.activePortion, model_.phase, model_.meetingActive, model_.files.jobs(),
          model_.files.isWorking());
    refresh();
}

ModelSettings::~ModelSettings() = default;

// Gives null for a model that had no catalogue entry when the page was built.
ModelCard* ModelSettings::card(ModelID id) const {
    const auto at = cards_.find(id);
    return at == cards_.end() ? nullptr : at->second;
}

QWidget* ModelSettings::guardNotice() const { return notice_; }

// A bulk button is hidden when it has nothing to do and disabled when models must not change, so
// the two conditions are set separately.
void ModelSettings::refresh() {
    const bool may = model_.canManageModels();
    notice_->setVisible(!may);
    downloadMissing_->setVisible(!model_.downloads.missingIDs.get().empty());
    downloadMissing_->setEnabled(may);
    // A single outdated model is left to the update button on its own card; the bulk button
    // appears from two on.
    updateAll_->setVisible(model_.downloads.outdatedIDs.get().size() >= 2);
    updateAll_->setEnabled(may);
    for (auto& [id, card] : cards_) card->display(cardLook(model_, id, true));
}

void ModelSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Nothing is reloaded during a run, whose changes reach the page through the watched values.
    if (!model_.downloads.isRunning.get()) model_.downloads.load();
    // The sizes come from a task that is not waited for, so the page is drawn now with what is
    // known and again when the byte counts change.
    model_.start(model_.downloads.refreshSizes());
    refresh();
}

void ModelSettings::ask(ModelChangePrompt prompt) {
    // Only one prompt is open at a time. The old dialog is disconnected before it goes, so that
    // none of its late signals can dismiss the new prompt.
    if (dialog_) {
        dialog_->disconnect(this);
        dialog_->deleteLater();
        dialog_ = nullptr;
    }
    prompt_ = prompt;
    dialog_ = new QMessageBox(this);
    dialog_->setObjectName(QString::fromStdString(prompt.identifier()));
    dialog_->setIcon(QMessageBox::Warning);
    dialog_->setText(prompt.title(model_.downloads));
    dialog_->setInformativeText(prompt.message(model_.downloads));
    QPushButton* yes = dialog_->addButton(prompt.confirmTitle(),
                                          prompt.kind == ModelChangePrompt::Kind::remove
                                              ? QMessageBox::DestructiveRole
                                              : QMessageBox::AcceptRole);
    yes->setObjectName("prompt.confirm");
    QPushButton* no = dialog_->addButton(localized("Cancel", "Abbrechen"), QMessageBox::RejectRole);
    no->setObjectName("prompt.cancel");
    // Enter chooses Cancel, so a change needs a deliberate click or a move of the focus.
    dialog_->setDefaultButton(no);
    connect(dialog_, &QMessageBox::buttonClicked, this, [this, yes](QAbstractButton* b) {
        if (b == yes) {
            confirm();
        } else {
            dismiss();
        }
    });
    // Covers a dialog closed without a click on a button. If a click on Cancel raises both
    // signals, the first dismiss has already disconnected the dialog and the second is not
    // delivered.
    connect(dialog_, &QDialog::rejected, this, [this] { dismiss(); });
    // open returns at once; the answer arrives through the two connections above.
    dialog_->open();
}

void ModelSettings::confirm() {
    if (!prompt_) return;
    // Copied first, because dismiss clears prompt_. A second call finds no prompt and does
    // nothing.
    const ModelChangePrompt p = *prompt_;
    dismiss();
    switch (p.kind) {
    // Work may have started while the dialog stood open, so removeModel asks the guard again
    // itself.
    case ModelChangePrompt::Kind::remove: model_.start(removeModel(model_, p.id)); break;
    case ModelChangePrompt::Kind::update: model_.start(model_.updateModel(p.id)); break;
    case ModelChangePrompt::Kind::updateAll: model_.start(model_.updateAllModels()); break;
    }
}

void ModelSettings::dismiss() {
    prompt_.reset();
    if (dialog_) {
        QMessageBox* d = dialog_;
        // Cleared before the dialog is hidden, so a call that comes back in during the hide finds
        // no dialog to close.
        dialog_ = nullptr;
        d->disconnect(this);
        d->hide();
        // This often runs inside a signal of the dialog itself; deleting it at once would destroy
        // the sender during its own call.
        d->deleteLater();
    }
}

}  // namespace lark::ui
