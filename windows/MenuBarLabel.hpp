#pragma once
// The menu-bar extra on a Linux desktop: an icon in the system tray (the label) whose click
// shows the menu-bar window with the command palette under it.
//
// When the label is shown its task hands the window and settings openers to the application
// model and runs the one-time bootstrap. Without a system tray the palette is shown in an
// ordinary window instead, and the status line says why, so the application stays usable.

#include <QObject>
#include <QRect>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <vector>

#include "app/AppModel.hpp"
#include "ui/Animator.hpp"
#include "ui/CommandPaletteView.hpp"
#include "ui/OverlayPanel.hpp"
#include "windows/CapsuleStandIn.hpp"
#include "windows/Scenes.hpp"

namespace lark::ui {

// The window of the menu-bar extra: the palette in the menu-bar context. Under the tray icon it
// is a frameless panel that goes away when it loses the focus or runs a command; without a tray
// it is an ordinary window. Where the capsule cannot float, the capsule's stand-in shows above
// the palette.
class MenuBarWindow final : public QWidget {
public:
    explicit MenuBarWindow(AppModel& model);

    // Shows the window below `anchor` (the tray icon's place on the screen), or hides it when it
    // is showing.
    void toggleUnder(const QRect& anchor);
    // Shows it below `anchor` (brought to the front when it shows already).
    void showUnder(const QRect& anchor);
    // Makes it an ordinary window for a desktop without a tray, and shows it.
    void showStandalone();
    bool standalone() const { return standalone_; }
    CommandPaletteView& palette() { return *palette_; }
    // Shows the capsule's stand-in whenever `overlay` says the capsule cannot float.
    void followCapsule(OverlayPanel& overlay) { standIn_->follow(overlay.absence); }
    CapsuleStandIn& capsuleStandIn() { return *standIn_; }

protected:
    bool event(QEvent* event) override;

private:
    void dismiss();
    // The window's size: the palette's, and the stand-in's above it when it shows.
    void fitContent();
    // The palette as high as its list, the whole window at most `limit` high.
    void fitPalette(int limit);

    CommandPaletteView* palette_ = nullptr;
    CapsuleStandIn* standIn_ = nullptr;
    int standInHeight_ = 0;  // as the stand-in last reported it
    bool standalone_ = false;
};

// The tray icon and its one-time task. The icon pulses while a dictation records.
class MenuBarLabel final : public QObject {
public:
    MenuBarLabel(AppModel& model, Scenes& scenes, MenuBarWindow& window);

    // Shows the icon (or, without a tray, the standalone window) and runs the label's task.
    void show();
    QSystemTrayIcon& trayIcon() { return tray_; }

    // Recording or hands-free (not while working).
    bool isRecording() const;
    // The opacity the icon is drawn at now.
    double iconOpacity() const { return iconOpacity_; }
    static constexpr double pulseLow = 0.45;
    static constexpr double pulsePeriod = 1.4;  // 0.7 s down, 0.7 s back

private:
    void runTask();
    void followPhase();
    void showOpacity(double opacity);
    void setIcon(double opacity);

    AppModel& model_;
    Scenes& scenes_;
    MenuBarWindow& window_;
    QSystemTrayIcon tray_;
    Animator animator_;
    Pulse pulse_;
    double iconOpacity_ = -1;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
