#include "windows/FeatureViews.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/Text.hpp"

namespace lark::ui {

namespace {

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    label->setFont(font);
    return label;
}

}  // namespace

MeetingView::MeetingView(AppModel& model) : model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(localized("Meeting", "Meeting"), this));
    status_ = new QLabel(this);
    status_->setObjectName("meeting.status");
    layout->addWidget(status_);
    layout->addStretch(1);
    auto refresh = [this] {
        status_->setText(QString::fromStdString(model_.meetingStatus.get()));
        status_->setVisible(!model_.meetingStatus.get().empty());
    };
    watch(watches_, refresh, model_.meetingStatus);
    refresh();
}

FilesView::FilesView(AppModel&) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(localized("Transcribe files", "Dateien transkribieren"), this));
    layout->addStretch(1);
}

HistoryView::HistoryView(AppModel&) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(localized("History", "Verlauf"), this));
    layout->addStretch(1);
}

RewriteView::RewriteView(AppModel& model) : model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(localized("Rewrite", "Umschreiben"), this));
    text_ = new QLabel(this);
    text_->setObjectName("rewrite.text");
    text_->setWordWrap(true);
    layout->addWidget(text_);
    instruction_ = new QLineEdit(this);
    instruction_->setObjectName("rewrite.instruction");
    layout->addWidget(instruction_);
    setMinimumWidth(420);

    connect(instruction_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.rewriteInstruction = text.toStdString();
    });
    auto refresh = [this] {
        text_->setText(QString::fromStdString(model_.rewriteText.get()));
        const auto wanted = QString::fromStdString(model_.rewriteInstruction.get());
        if (instruction_->text() != wanted) instruction_->setText(wanted);
    };
    watch(watches_, refresh, model_.rewriteText, model_.rewriteInstruction);
    refresh();
}

}  // namespace lark::ui
