#pragma once
// The Shortcuts page: the two global shortcuts with their recorders and states, the dictation
// key, its state and the gestures. The permissions these need are spoken of as they are here:
// the accessibility bus to read the selected text, the keyboard events of the X server to hear
// the dictation key; their buttons open the desktop's matching panel where one is known.

#include <QWidget>

#include <vector>

#include "app/AppModel.hpp"
#include "ui/Theme.hpp"
#include "windows/DesktopSettings.hpp"
#include "windows/PageText.hpp"
#include "windows/SettingsPage.hpp"

class QComboBox;
class QPushButton;

namespace lark::ui {

class ShortcutHint;
class ShortcutRecorder;
class StatusBadge;

class ShortcutSettings final : public SettingsPage {
public:
    explicit ShortcutSettings(AppModel& model, DesktopPanels panels = {}, QWidget* parent = nullptr);

    struct Status {
        QString title;
        StandardColor tint;
        bool taken = false;
    };
    static Status shortcutStatus(AppModel& model, const platform::ShortcutName& name);
    // "Right Alt" / "Left Alt" in the interface language.
    static QString dictationKeyCap(DictationKey key);
    // How this session hears the keys, and what the user can do where it cannot hear them.
    static QString keyRouteText(const platform::KeyRoute& route);
    // The keys the desktop's shortcut service gave our shortcuts, one a line ("" before it says).
    static QString keyRouteTriggers(const platform::KeyRoute& route);
    // Whether the dictation key starts a dictation with one press and finishes it with the next
    // (the route hears no release), rather than hold and tap.
    static bool pressToToggle(const platform::KeyRoute& route);
    // The key caps of the dictation key in the hints: the chosen Alt key, the desktop's trigger
    // on the portal route, none for a bound command.
    static QStringList dictationCaps(const platform::KeyRoute& route, DictationKey key);
    // The commands to bind in the desktop's own settings, one a line ("" where none are needed).
    static QString keyRouteCommands(const platform::KeyRoute& route);

    void chooseDictationKey(DictationKey key);

    ShortcutRecorder* recorder(std::string_view name) const;
    StatusBadge* shortcutBadge(std::string_view name) const;
    QComboBox* dictationKeyPicker() const { return picker_; }
    StatusBadge* keyBadge() const { return keyBadge_; }
    QWidget* accessibilityNote() const { return accessNote_; }
    QPushButton* accessibilityButton() const { return accessButton_; }
    QWidget* inputMonitoringNote() const { return inputNote_; }
    QPushButton* inputMonitoringButton() const { return inputButton_; }
    ShortcutHint* holdHint() const { return hold_; }
    ShortcutHint* tapHint() const { return tap_; }
    ShortcutHint* cancelHint() const { return cancel_; }
    StyledLabel* keyRouteNote() const { return routeNote_; }
    StyledLabel* keyRouteCommandList() const { return routeCommands_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    struct Row {
        platform::ShortcutName name;
        ShortcutRecorder* recorder;
        StatusBadge* badge;
        StyledLabel* takenNote;
    };
    QWidget* shortcutRow(platform::ShortcutName name, QWidget* extra);
    void refresh();

    AppModel& model_;
    DesktopPanels panels_;
    std::vector<Row> rows_;
    QComboBox* picker_;
    StatusBadge* keyBadge_;
    StyledLabel* inputNote_;
    QPushButton* inputButton_;
    StyledLabel* accessNote_;
    QPushButton* accessButton_;
    StyledLabel* routeNote_;
    StyledLabel* routeCommands_;
    ShortcutHint* hold_;
    ShortcutHint* tap_;
    ShortcutHint* cancel_;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
