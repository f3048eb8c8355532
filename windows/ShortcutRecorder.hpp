#pragma once
// Records the combination of one global shortcut: shows it as key caps with their Linux names
// ("Ctrl", "Shift", "Space"), records the next combination with at least one modifier after a
// click (Escape gives up, Backspace alone clears the shortcut) and stores it through the global
// shortcut component. While it records, the component holds no grab, so the keys reach this
// window; recording ends when the window hides.

#include <QWidget>

#include <optional>

#include "platform/GlobalShortcuts.hpp"

class QPushButton;

namespace lark::ui {

class KeyCaps;

class ShortcutRecorder final : public QWidget {
public:
    ShortcutRecorder(platform::GlobalShortcuts& shortcuts, platform::ShortcutName name,
                     QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    // The combination of a key press, in the component's key codes and modifier bits; none for
    // a key without a code or a press without a modifier.
    static std::optional<platform::Shortcut> shortcutFor(int qtKey, Qt::KeyboardModifiers modifiers);

    bool isRecording() const { return recording_; }
    void startRecording();
    void stopRecording();
    // Shows the stored combination again.
    void refresh();

    KeyCaps* caps() const { return caps_; }
    QPushButton* recordButton() const { return record_; }
    QPushButton* clearButton() const { return clear_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    platform::GlobalShortcuts& shortcuts_;
    platform::ShortcutName name_;
    bool recording_ = false;
    bool wasEnabled_ = true;
    KeyCaps* caps_;
    QPushButton* record_;
    QPushButton* clear_;
};

}  // namespace lark::ui
