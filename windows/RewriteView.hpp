#pragma once
// The rewrite window: shows the text selected in another application, takes an instruction typed
// or spoken, and offers the eight fixed actions. Choosing an action or applying the instruction
// closes the window, hides this application so that the other one is in front again, and only
// then starts the rewrite, whose result replaces the selection there. Keyboard-first: the
// instruction field keeps the focus while the arrows move the highlight.

#include <QWidget>

#include <vector>

#include "app/AppModel.hpp"
#include "ui/GlassWindow.hpp"

class QKeyEvent;
class QLabel;

namespace lark::ui {

class ActionBarButton;
class AppBadge;
class PaletteRow;
class PaletteSearchField;

class RewriteView final : public GlassWindow {
public:
    explicit RewriteView(AppModel& model);
    ~RewriteView() override;

    // The instruction, trimmed of whitespace and line breaks, is not empty.
    bool hasInstruction() const;
    // The badge: "Listening…" while recording, the work's own text while working, else what the
    // result will do.
    QString statusText() const;

    // Each first asks for the language model: without it nothing closes or hides, and the
    // model shows where to get it.
    void run(RewriteAction action);
    void apply();
    void speakInstruction();
    bool handleKey(QKeyEvent& event);

    int selection() const { return selection_; }
    void setSelection(int index);

    PaletteSearchField* instructionField() const { return instruction_; }
    QLabel* preview() const { return preview_; }
    const std::vector<PaletteRow*>& rows() const { return rows_; }
    ActionBarButton* speakButton() const { return speak_; }
    ActionBarButton* applyButton() const { return apply_; }
    AppBadge* badge() const { return badge_; }

    static constexpr int width = 560;
    static constexpr int height = 540;
    // The selected text's preview: its width inside the card, and its most lines.
    static constexpr int previewWidth = width - 2 * 8 - 2 * 8 - 2 * 12;
    static constexpr int previewLines = 5;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void closeWindow();
    bool languageModelReady();

    AppModel& model_;
    int selection_ = 0;
    PaletteSearchField* instruction_ = nullptr;
    QLabel* preview_ = nullptr;
    std::vector<PaletteRow*> rows_;
    AppBadge* badge_ = nullptr;
    ActionBarButton* speak_ = nullptr;
    ActionBarButton* apply_ = nullptr;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
