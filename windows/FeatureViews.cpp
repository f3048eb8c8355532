/*
 * Turns clicks, drops and typing into calls on a shared AppModel and draws what the model then
 * reports. The four widgets follow one pattern: the constructor creates the child widgets,
 * connects their signals, registers a redraw with watch and then runs that redraw once itself for
 * the first picture. A redraw reads the model afresh, and lists are cleared and refilled, so the
 * handlers change the model and leave the lists alone. The child widgets have to exist before the
 * first redraw, which uses them without a null check.
 */
#include "windows/FeatureViews.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/RewriteAction.hpp"
#include "base/TextTrim.hpp"
#include "dictation/MediaFiles.hpp"
#include "ui/Text.hpp"

namespace lark::ui {

namespace {

// The size is taken from the label's own font, so headings grow with the application's font: 10 pt
// becomes 14 pt.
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
    // The stretch factor gives spare height to the transcript; the status and the notes take what
    // their text needs.
    layout->addWidget(chunks_, 1);
    notes_ = new QLabel(this);
    notes_->setObjectName("meeting.notes");
    notes_->setWordWrap(true);
    notes_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(notes_);
    setMinimumSize(560, 420);

    connect(record_, &QPushButton::clicked, this, [this] { toggleMeeting(); });
    // The timer is only prepared here. refresh() starts and stops it, so it does not tick while no
    // meeting runs.
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, [this] { refreshElapsed(); });

    // A change in one of these five values redraws the whole view, since the button, the status,
    // the list, the notes and the clock depend on them together.
    watch(watches_, [this] { refresh(); }, model_.meetingActive, model_.meetingStatus,
          model_.meetingStartedAt, model_.meetingChunks, model_.meetingNotes);
    refresh();
}

// The choice between stop and start rests on the model's state at the click, not on the button's
// caption. Both calls must give the same type, as they are the two arms of one conditional.
void MeetingView::toggleMeeting() {
    // The click returns at once; the flow runs in a task of its own on the main thread.
    auto flow = model_.meetingActive.get() ? model_.stopMeeting() : model_.startMeeting();
    // The flow is handed over by move, so it must not be used after this line.
    runtime::spawn(model_.runtime().main, std::move(flow));
}

void MeetingView::refresh() {
    const bool active = model_.meetingActive.get();
    record_->setText(active ? localized("Stop", "Stopp") : localized("Record", "Aufnehmen"));
    const auto& status = model_.meetingStatus.get();
    // An empty status means there is nothing to report; a description of the feature then fills
    // the line.
    status_->setText(status.empty() ? localized("Transcript with speakers, on this computer",
                                                "Transkript mit Sprechern, auf diesem Computer")
                                    : QString::fromStdString(status));

    const auto& chunks = model_.meetingChunks.get();
    // The list is rebuilt from the model's chunks, so rows do not have to be matched with changed
    // or added chunks.
    chunks_->clear();
    for (const auto& chunk : chunks) chunks_->addItem(chunkText(chunk));
    const auto& notes = model_.meetingNotes.get();
    // Without notes the text is emptied as well as hidden, so the notes of an earlier meeting do
    // not linger in the label.
    notes_->setText(notes ? notesText(*notes) : QString());
    notes_->setVisible(notes.has_value());

    if (active && model_.meetingStartedAt.get()) {
        // Starting a running QTimer begins its interval again. Without this test, chunks arriving
        // faster than once a second would keep pushing the next tick away and the elapsed time
        // would stand still between redraws.
        if (!clock_->isActive()) clock_->start();
    } else {
        clock_->stop();
    }
    // Runs in both cases: after a start the time shows without waiting a second for the first
    // tick, and after a stop the label is hidden.
    refreshElapsed();
}

void MeetingView::refreshElapsed() {
    const auto& started = model_.meetingStartedAt.get();
    const bool shown = model_.meetingActive.get() && started.has_value();
    elapsed_->setVisible(shown);
    // Leaving here also protects the dereference below, because a hidden label can mean that there
    // is no start time.
    if (!shown) return;
    // The difference is converted to seconds with a fraction. If the wall clock is set back to
    // before the start, it turns negative and durationText shows 0:00.
    const std::chrono::duration<double> elapsed = model_.runtime().clock.wallNow() - *started;
    elapsed_->setText(durationText(elapsed.count()));
}

QString MeetingView::durationText(double seconds) {
    // Rounding comes before the split into minutes and seconds, so 59.6 becomes 60 and reads 1:00
    // instead of 0:60. Negative values count as 0.
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    // Minutes are not carried over into hours: 4502 seconds give 75 and 2, shown as 75:02. The
    // second arg pads to two places with zeros in base 10.
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// Speaker and start share the first line and the text begins on the second. A chunk of speaker A
// that starts at 65.2 seconds begins with "A  1:05".
QString MeetingView::chunkText(const TranscriptChunk& chunk) {
    const QString speaker = chunk.speaker ? QString::fromStdString(*chunk.speaker)
                                          : localized("Speaker", "Sprecher");
    return speaker + QStringLiteral("  ") + durationText(chunk.start) + QLatin1Char('\n') +
           QString::fromStdString(chunk.text);
}

// The summary and its title are present even if the summary is empty, while decisions and tasks
// get a section only if they have entries. An empty string in the list becomes the blank line
// before a section: one decision and no tasks give five lines, the third of them blank.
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

namespace {

// The switch has no default, so a compiler can warn when a new case is added to the state and not
// handled here. The empty text after it covers a value outside the listed cases.
QString stateText(const FileJobState& state) {
    switch (state.kind()) {
        case FileJobState::Case::waiting: return localized("Waiting", "Wartet");
        case FileJobState::Case::working: return localized("Transcribing", "Schreibt mit");
        case FileJobState::Case::done: return localized("Done", "Fertig");
        case FileJobState::Case::failed: return localized("Failed", "Fehler");
    }
    return {};
}

// Blocks until the dialog closes. Cancelling gives an empty list, which chooseFiles() takes as
// nothing to do.
std::vector<std::filesystem::path> chooseWithDialog(QWidget* parent) {
    QStringList patterns;
    // The extensions are expected without their dot, because the pattern supplies it: "mp3"
    // becomes "*.mp3".
    for (const auto& extension : supportedMediaExtensions()) {
        patterns << QStringLiteral("*.") + QString::fromStdString(extension);
    }
    // Qt separates filters with two semicolons and patterns within the brackets with spaces, as in
    // "Audio and video (*.mp3 *.wav);;All files (*)". The second filter lets the user pick a file
    // whose extension is not in the list.
    const QString filter = localized("Audio and video", "Audio und Video") + " (" +
                           patterns.join(' ') + ");;" + localized("All files", "Alle Dateien") +
                           " (*)";
    std::vector<std::filesystem::path> chosen;
    for (const auto& file : QFileDialog::getOpenFileNames(parent, {}, {}, filter)) {
        chosen.emplace_back(file.toStdString());
    }
    return chosen;
}

}  // namespace

// The system dialog is the default chooser; setFileChooser can replace it later without touching
// the button's connection, since chooseFiles() looks chooser_ up at each call.
FilesView::FilesView(AppModel& model) : model_(model), chooser_(chooseWithDialog) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(localized("Transcribe files", "Dateien transkribieren"), this));
    layout->addWidget(new QLabel(localized("Each recording becomes a text file next to the original.",
                                           "Jede Aufnahme wird zu einer Textdatei neben dem Original."),
                                 this));
    // This label is only the visible target. The drop events are handled by the view itself, so a
    // file may be let go anywhere on it.
    auto* drop = new QLabel(localized("Drop audio, video, or a folder",
                                      "Audio, Video oder einen Ordner ablegen"),
                            this);
    drop->setAlignment(Qt::AlignCenter);
    drop->setMinimumHeight(120);
    drop->setFrameShape(QFrame::StyledPanel);
    layout->addWidget(drop);
    list_ = new QListWidget(this);
    list_->setObjectName("files.jobs");
    layout->addWidget(list_, 1);

    auto* bar = new QHBoxLayout;
    progress_ = new QLabel(this);
    progress_->setObjectName("files.progress");
    bar->addWidget(progress_);
    working_ = new QLabel(localized("Transcribing", "Schreibt mit"), this);
    working_->setObjectName("files.working");
    bar->addWidget(working_);
    bar->addStretch(1);
    choose_ = new QPushButton(localized("Choose Files…", "Dateien wählen…"), this);
    choose_->setObjectName("files.choose");
    choose_->setShortcut(QKeySequence::Open);
    bar->addWidget(choose_);
    layout->addLayout(bar);
    setAcceptDrops(true);
    setMinimumSize(520, 380);

    connect(choose_, &QPushButton::clicked, this, [this] { chooseFiles(); });
    // Both values are watched because the working label follows isWorking() and the rows and the
    // progress follow the jobs.
    watch(watches_, [this] { refresh(); }, model_.files.jobs(), model_.files.isWorking());
    refresh();
}

// The model check comes first and ends the call when it fails, so nothing is queued that could not
// be transcribed. The language is read from the settings at the time of the drop.
void FilesView::handleDrop(const std::vector<std::filesystem::path>& urls) {
    if (!model_.ensureModelReady(ModelID::whisper)) return;
    model_.files.enqueue(urls, model_.speech, model_.settings.language.get());
}

void FilesView::chooseFiles() {
    const auto chosen = chooser_(this);
    // A cancelled dialog stops here, before the model check, so cancelling does not bring up a
    // message about the model.
    if (!chosen.empty()) handleDrop(chosen);
}

// Qt delivers the later drop only if the drag was accepted on entering. This test asks just for
// URLs; dropEvent picks the local files among them.
void FilesView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void FilesView::dropEvent(QDropEvent* event) {
    std::vector<std::filesystem::path> urls;
    for (const auto& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) urls.emplace_back(url.toLocalFile().toStdString());
    }
    event->acceptProposedAction();
    handleDrop(urls);
}

// Failed jobs count in the total but not as done: with five jobs, two done and one failed, the
// text reads "2 of 5 done".
QString FilesView::progressText() const {
    const auto& jobs = model_.files.jobs().get();
    if (jobs.empty()) return QStringLiteral("MP3, M4A, WAV, MP4, MOV …");
    const auto done = std::count_if(jobs.begin(), jobs.end(), [](const FileJob& job) {
        return job.state.is(FileJobState::Case::done);
    });
    // The pattern depends on the language and is known only at run time, hence fmt::runtime, which
    // gives up the check at compile time. Both translations must keep two placeholders, the done
    // count first.
    return QString::fromStdString(
        fmt::format(fmt::runtime(localizedText("{} of {} done", "{} von {} fertig")), done,
                    jobs.size()));
}

void FilesView::refresh() {
    list_->clear();
    for (const auto& job : model_.files.jobs().get()) {
        // Passing list_ to the constructor adds the item to the list and gives the list its
        // ownership, so there is no addItem call and no delete.
        auto* item = new QListWidgetItem(QString::fromStdString(job.url.filename().string()) +
                                             QStringLiteral(" — ") + stateText(job.state),
                                         list_);
        // The tooltip carries what the row has no room for: the reason of a failed job, otherwise
        // the folder, which tells files of the same name apart.
        item->setToolTip(job.state.is(FileJobState::Case::failed)
                             ? QString::fromStdString(job.state.message())
                             : QString::fromStdString(job.url.parent_path().string()));
    }
    progress_->setText(progressText());
    working_->setVisible(model_.files.isWorking().get());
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
    // The row number is an index into shown_, which holds the ids in the order of the rows. No
    // selection gives -1, and the upper bound keeps the lookup inside the vector.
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
    // Besides carriage return and line feed, the pattern covers the Unicode line and paragraph
    // separators, which would also break a row. It is static so that it is not built anew at each
    // redraw.
    static const QRegularExpression lineBreak("[\\r\\n\\x{2028}\\x{2029}]");
    list_->clear();
    shown_.clear();
    for (const auto& entry : model_.history.entries().get()) {
        // Trimming comes before the cut; otherwise a text that begins with a line break would give
        // an empty row. A line break followed by "Hello", another break and "World" shows as
        // "Hello".
        const QString text = QString::fromStdString(entry.polished).trimmed().section(lineBreak, 0, 0);
        list_->addItem(text);
        // Pushed in the same pass as the row, even if its text is empty. Skipping one of the two
        // would make Delete remove the wrong entry.
        shown_.push_back(entry.id);
    }
    // After the rebuild there may be no current row, and then the button has nothing to delete.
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
    auto* buttons = new QGridLayout;
    int index = 0;
    // The buttons fill a grid of four columns: index 5 lands in row 1, column 1, counted from
    // zero. actions_ receives them in the same order, which actionButton() depends on.
    for (const RewriteAction action : allRewriteActions()) {
        auto* button = new QPushButton(QString::fromStdString(title(action)), this);
        button->setObjectName(QString("rewrite.action.") + QString::fromUtf8(caseName(action).data(),
                                                                             static_cast<int>(caseName(action).size())));
        // The action is captured by value, because the loop variable is gone when the click comes.
        connect(button, &QPushButton::clicked, this, [this, action] { runAction(action); });
        buttons->addWidget(button, index / 4, index % 4);
        actions_.push_back(button);
        ++index;
    }
    layout->addLayout(buttons);
    auto* bar = new QHBoxLayout;
    speak_ = new QPushButton(localized("Speak Instruction", "Anweisung sprechen"), this);
    speak_->setObjectName("rewrite.speak");
    apply_ = new QPushButton(localized("Apply Instruction", "Anweisung anwenden"), this);
    apply_->setObjectName("rewrite.apply");
    bar->addStretch(1);
    bar->addWidget(speak_);
    bar->addWidget(apply_);
    layout->addLayout(bar);
    setMinimumWidth(420);
    connect(speak_, &QPushButton::clicked, this, [this] { speakInstruction(); });
    connect(apply_, &QPushButton::clicked, this, [this] { apply(); });
    connect(instruction_, &QLineEdit::returnPressed, this, [this] { apply(); });

    // textEdited reports the user's typing but not setText, so a text that comes from the model is
    // not written back to it.
    connect(instruction_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.rewriteInstruction = text.toStdString();
    });
    auto refresh = [this] {
        text_->setText(QString::fromStdString(model_.rewriteText.get()));
        const auto wanted = QString::fromStdString(model_.rewriteInstruction.get());
        // While the user types, the model's text already equals the field's. Setting it again
        // would move the cursor to the end, which would disturb typing in the middle of the line.
        if (instruction_->text() != wanted) instruction_->setText(wanted);
    };
    watch(watches_, refresh, model_.rewriteText, model_.rewriteInstruction);
    refresh();
    // Speaking needs the capture to be idle, so the button follows the phase in a watch of its
    // own, apart from the texts.
    auto enableSpeak = [this] { speak_->setEnabled(model_.phase.get().is(CapturePhase::Case::idle)); };
    watch(watches_, enableSpeak, model_.phase);
    enableSpeak();
}

// Finds the action's place in allRewriteActions() and uses it as the index into actions_. An
// action outside that list gives null, so callers have to check.
QPushButton* RewriteView::actionButton(RewriteAction action) const {
    const auto all = allRewriteActions();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == action) return actions_[i];
    }
    return nullptr;
}

// window() is the top-level widget around this view, so the whole window closes even when the view
// is embedded in another widget.
void RewriteView::closeWindow() {
    if (QWidget* w = window()) w->close();
}

// The window closes first, and the rewrite runs later, from the callback given to
// runAfterHidingApp. The instruction is built now and captured by value, so a later change of the
// target language does not alter a rewrite already asked for.
void RewriteView::runAction(RewriteAction action) {
    closeWindow();
    // The callbacks capture the model instead of this view, so they do not depend on the view
    // still existing once its window is closed.
    AppModel& model = model_;
    auto text = instruction(action, model.settings.translateTarget.get());
    model.start(model.runAfterHidingApp([&model, text] { model.start(model.runRewrite(text)); }));
}

// A blank instruction does nothing and leaves the window open. Otherwise the flow is that of
// runAction, except that no text is passed along: the model works from its own rewriteInstruction,
// which typing keeps up to date.
void RewriteView::apply() {
    if (trimmed(model_.rewriteInstruction.get()).empty()) return;
    closeWindow();
    AppModel& model = model_;
    model.start(model.runAfterHidingApp([&model] { model.start(model.applyRewriteInstruction()); }));
}

void RewriteView::speakInstruction() {
    // Tested again although the button is disabled outside idle, so that the function holds its
    // rule by itself.
    if (!model_.phase.get().is(CapturePhase::Case::idle)) return;
    model_.start(model_.dictateRewriteInstruction());
}

}  // namespace lark::ui
