#pragma once
// The windows of the application's features: meeting, files, history and rewrite. For now each
// shows the state the application model keeps for it; their flows join as they are built.

#include <QWidget>

#include <vector>

#include "app/AppModel.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace lark::ui {

class MeetingView final : public QWidget {
public:
    explicit MeetingView(AppModel& model);

private:
    AppModel& model_;
    QLabel* status_ = nullptr;
    std::vector<runtime::Connection> watches_;
};

class FilesView final : public QWidget {
public:
    explicit FilesView(AppModel& model);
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
