#include "windows/FeatureViews.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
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
    auto* header = new QHBoxLayout;
    header->addWidget(heading(localized("Meeting", "Meeting"), this));
    header->addStretch(1);
    elapsed_ = new QLabel(this);
    elapsed_->setObjectName("meeting.elapsed");
    header->addWidget(elapsed_);
    record_ = new QPushButton(this);
    record_->setObjectName("meeting.record");
    record_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    header->addWidget(record_);
    layout->addLayout(header);

    status_ = new QLabel(this);
    status_->setObjectName("meeting.status");
    layout->addWidget(status_);
    chunks_ = new QListWidget(this);
    chunks_->setObjectName("meeting.chunks");
    chunks_->setWordWrap(true);
    layout->addWidget(chunks_, 1);
    notes_ = new QLabel(this);
    notes_->setObjectName("meeting.notes");
    notes_->setWordWrap(true);
    notes_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(notes_);
    setMinimumSize(560, 420);

    connect(record_, &QPushButton::clicked, this, [this] { toggleMeeting(); });
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, [this] { refreshElapsed(); });

    watch(watches_, [this] { refresh(); }, model_.meetingActive, model_.meetingStatus,
          model_.meetingStartedAt, model_.meetingChunks, model_.meetingNotes);
    refresh();
}

void MeetingView::toggleMeeting() {
    // The click returns at once; the flow runs in a task of its own on the main thread.
    auto flow = model_.meetingActive.get() ? model_.stopMeeting() : model_.startMeeting();
    runtime::spawn(model_.runtime().main, std::move(flow));
}

void MeetingView::refresh() {
    const bool active = model_.meetingActive.get();
    record_->setText(active ? localized("Stop", "Stopp") : localized("Record", "Aufnehmen"));
    const auto& status = model_.meetingStatus.get();
    status_->setText(status.empty() ? localized("Transcript with speakers, on this Mac",
                                                "Transkript mit Sprechern, auf diesem Mac")
                                    : QString::fromStdString(status));

    const auto& chunks = model_.meetingChunks.get();
    chunks_->clear();
    for (const auto& chunk : chunks) chunks_->addItem(chunkText(chunk));
    const auto& notes = model_.meetingNotes.get();
    notes_->setText(notes ? notesText(*notes) : QString());
    notes_->setVisible(notes.has_value());

    if (active && model_.meetingStartedAt.get()) {
        if (!clock_->isActive()) clock_->start();
    } else {
        clock_->stop();
    }
    refreshElapsed();
}

void MeetingView::refreshElapsed() {
    const auto& started = model_.meetingStartedAt.get();
    const bool shown = model_.meetingActive.get() && started.has_value();
    elapsed_->setVisible(shown);
    if (!shown) return;
    const std::chrono::duration<double> elapsed = model_.runtime().clock.wallNow() - *started;
    elapsed_->setText(durationText(elapsed.count()));
}

QString MeetingView::durationText(double seconds) {
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString MeetingView::chunkText(const TranscriptChunk& chunk) {
    const QString speaker = chunk.speaker ? QString::fromStdString(*chunk.speaker)
                                          : localized("Speaker", "Sprecher");
    return speaker + QStringLiteral("  ") + durationText(chunk.start) + QLatin1Char('\n') +
           QString::fromStdString(chunk.text);
}

QString MeetingView::notesText(const MeetingNotes& notes) {
    QStringList lines{localized("Summary", "Zusammenfassung"), QString::fromStdString(notes.summary)};
    if (!notes.decisions.empty()) {
        lines << QString() << localized("Decisions", "Entscheidungen");
        for (const auto& d : notes.decisions) lines << QStringLiteral("- ") + QString::fromStdString(d);
    }
    if (!notes.tasks.empty()) {
        lines << QString() << localized("Tasks", "Aufgaben");
        for (const auto& t : notes.tasks) lines << QStringLiteral("[ ] ") + QString::fromStdString(t);
    }
    return lines.join(QLatin1Char('\n'));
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
