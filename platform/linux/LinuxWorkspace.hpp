#pragma once
// Running applications and this application's place on the X11 desktop. Other applications are
// found through their client windows (EWMH _NET_ACTIVE_WINDOW and _NET_WM_PID); this one's own
// windows through Qt.
//
// Activation policy: an accessory application keeps its ordinary windows out of the taskbar and
// pager (the skip-taskbar state); a regular one shows them there. Hiding hides every window of
// this application and gives the input focus back to the window that had it before this
// application was activated; unhiding shows the same windows again.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

#include "platform/Workspace.hpp"
#include "platform/linux/X11Desktop.hpp"

namespace lark::linux_ {

class LinuxWorkspace final : public QObject, public platform::Workspace {
public:
    // Needs the application object; watches our windows as they are shown.
    explicit LinuxWorkspace(X11Desktop& desktop);
    ~LinuxWorkspace() override;

    std::optional<platform::RunningApplication> frontmostApplication() override;
    std::optional<platform::RunningApplication> runningApplication(int pid) override;
    bool activateApplication(int pid) override;
    int ownProcessIdentifier() const override;

    bool isActive() override;
    void activate() override;
    void hide() override;
    void unhide() override;
    platform::ActivationPolicy activationPolicy() const override { return policy_; }
    void setActivationPolicy(platform::ActivationPolicy policy) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool isOrdinaryWindow(const QWidget* w);
    void applyPolicy(QWidget* w);

    X11Desktop& desktop_;
    platform::ActivationPolicy policy_ = platform::ActivationPolicy::accessory;
    std::vector<QPointer<QWidget>> hidden_;
    QPointer<QWidget> lastShown_;
    std::optional<X11Window> focusBefore_;
};

}  // namespace lark::linux_
