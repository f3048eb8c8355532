#pragma once
// The command palette: a status line and the commands that fit the application's state. The
// same view is the content of the menu-bar window and of the floating panel that the palette
// shortcut toggles.

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppModel.hpp"
#include "app/Surfaces.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lark::ui {

enum class PaletteContext { floating, menuBar };

class CommandPaletteView final : public QWidget {
public:
    // `onClose` runs before each command (the host takes itself off the screen).
    CommandPaletteView(AppModel& model, PaletteContext context, std::function<void()> onClose,
                       QWidget* parent = nullptr);

    PaletteContext context() const { return context_; }
    QString statusText() const;
    bool needsInputMonitoring() const;
    // The button of a command ("setup", "meeting", "files", "history", "settings", "quit"),
    // none when the command is not offered now.
    QPushButton* commandButton(const std::string& id) const;
    QPushButton* inputMonitoringButton() const { return inputMonitoring_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Command {
        std::string id;
        QString title;
        std::function<void()> perform;
    };
    std::vector<Command> commands() const;
    void refresh();
    void run(const std::function<void()>& action);

    AppModel& model_;
    PaletteContext context_;
    std::function<void()> onClose_;
    QLabel* status_ = nullptr;
    QPushButton* inputMonitoring_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    std::vector<QPushButton*> buttons_;
    std::vector<runtime::Connection> watches_;
};

// The floating palette: a panel of its own, made on first use, shown on the screen under the
// pointer.
class FloatingPalette final : public CommandPaletteController {
public:
    FloatingPalette();
    ~FloatingPalette() override;
    // The model whose state the palette shows; before it, show() does nothing.
    void attach(AppModel& model) { model_ = &model; }
    void detach();

    bool isPanelVisible() const override;
    void orderOut() override;
    void show() override;
    QWidget* panel() const { return panel_.get(); }

private:
    AppModel* model_ = nullptr;
    std::unique_ptr<QWidget> panel_;
};

}  // namespace lark::ui
