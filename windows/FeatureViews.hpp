#pragma once
// The windows of the application's features: meeting, files, history and rewrite. For now each
// shows the state the application model keeps for it; their flows join as they are built.

#include <QWidget>

#include <filesystem>
#include <functional>
#include <vector>

#include "app/AppModel.hpp"

class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;

namespace lark::ui {

// Starts and stops meetings and shows the meeting's state: the status line, the time recorded
// so far, the transcript's chunks with their speakers and, after the stop, the notes.
class MeetingView final : public QWidget {
public:
    explicit MeetingView(AppModel& model);

    QPushButton* recordButton() const { return record_; }
    // Redraws the elapsed time (the view does so once a second while a meeting records).
    void refreshElapsed();

    // A duration as minutes and two-digit seconds, rounded to the second: 0:07, 12:34, 75:02.
    static QString durationText(double seconds);
    // One chunk as the list shows it: the speaker ("Speaker" without one), its start, its text.
    static QString chunkText(const TranscriptChunk& chunk);
    // The notes as the view shows them: the summary, then the decisions and the tasks.
    static QString notesText(const MeetingNotes& notes);

private:
    void toggleMeeting();
    void refresh();

    AppModel& model_;
    QLabel* status_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QPushButton* record_ = nullptr;
    QListWidget* chunks_ = nullptr;
    QLabel* notes_ = nullptr;
    QTimer* clock_ = nullptr;
    std::vector<runtime::Connection> watches_;
};

// Takes dropped or chosen files and folders to the file queue, once the Whisper model is usable,
// and lists the queue's jobs with their states.
class FilesView final : public QWidget {
public:
    // Asks for files to transcribe; an empty list when the user cancels.
    using FileChooser = std::function<std::vector<std::filesystem::path>(QWidget* parent)>;

    explicit FilesView(AppModel& model);

    // Hands the files and folders to the queue with the spoken language of the settings, when
    // the Whisper model is ready (otherwise the model tells the user why not).
    void handleDrop(const std::vector<std::filesystem::path>& urls);
    // Shows the chooser and hands over what was chosen.
    void chooseFiles();
    void setFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }

    // "2 of 5 done", or the supported formats while no job exists.
    QString progressText() const;
    QListWidget* list() const { return list_; }
    QPushButton* chooseButton() const { return choose_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void refresh();

    AppModel& model_;
    FileChooser chooser_;
    QListWidget* list_ = nullptr;
    QLabel* progress_ = nullptr;
    QLabel* working_ = nullptr;
    QPushButton* choose_ = nullptr;
    std::vector<runtime::Connection> watches_;
};

// The history, newest first; the selected entry can be deleted.
class HistoryView final : public QWidget {
public:
    explicit HistoryView(AppModel& model);
    QListWidget* list() const { return list_; }
    QPushButton* deleteButton() const { return delete_; }

private:
    void refresh();

    AppModel& model_;
    QListWidget* list_ = nullptr;
    QPushButton* delete_ = nullptr;
    std::vector<Uuid> shown_;
    std::vector<runtime::Connection> watches_;
};

// Shows the selected text and edits the free instruction, bound both ways to the model.
// An action or the applied instruction closes the window and runs once this application is
// hidden again (the selection's application is in front by then); speaking leaves it open.
class RewriteView final : public QWidget {
public:
    explicit RewriteView(AppModel& model);
    QLineEdit* instructionField() const { return instruction_; }
    QPushButton* actionButton(RewriteAction action) const;
    QPushButton* applyButton() const { return apply_; }
    QPushButton* speakButton() const { return speak_; }

private:
    void runAction(RewriteAction action);
    void apply();
    void speakInstruction();
    void closeWindow();

    AppModel& model_;
    QLabel* text_ = nullptr;
    QLineEdit* instruction_ = nullptr;
    std::vector<QPushButton*> actions_;  // in the order of allRewriteActions()
    QPushButton* apply_ = nullptr;
    QPushButton* speak_ = nullptr;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
