#include "windows/FeatureViews.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>
#include <QPushButton>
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

HistoryView::HistoryView(AppModel& model) : model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(localized("History", "Verlauf"), this));
    list_ = new QListWidget(this);
    list_->setObjectName("history.list");
    layout->addWidget(list_, 1);
    delete_ = new QPushButton(localized("Delete", "Löschen"), this);
    delete_->setObjectName("history.delete");
    layout->addWidget(delete_, 0, Qt::AlignRight);
    connect(delete_, &QPushButton::clicked, this, [this] {
        const int row = list_->currentRow();
        if (row >= 0 && row < static_cast<int>(shown_.size())) {
            model_.history.remove(shown_[static_cast<std::size_t>(row)]);
        }
    });
    connect(list_, &QListWidget::currentRowChanged, this,
            [this](int row) { delete_->setEnabled(row >= 0); });
    watch(watches_, [this] { refresh(); }, model_.history.entries());
    refresh();
}

void HistoryView::refresh() {
    static const QRegularExpression lineBreak("[\\r\\n\\x{2028}\\x{2029}]");
    list_->clear();
    shown_.clear();
    for (const auto& entry : model_.history.entries().get()) {
        const QString text = QString::fromStdString(entry.polished).trimmed().section(lineBreak, 0, 0);
        list_->addItem(text);
        shown_.push_back(entry.id);
    }
    delete_->setEnabled(list_->currentRow() >= 0);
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
