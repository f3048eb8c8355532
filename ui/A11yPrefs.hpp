#pragma once
// The two accessibility settings the views follow: Reduce Motion and Reduce Transparency, as
// observables on the main thread. Views subscribe and repaint at once when one changes.
//
// On the desktop (followDesktop, called by Theme::install):
// - Reduce Motion is the inverse of GNOME's org.gnome.desktop.interface enable-animations where
//   that setting exists, else off; a change of the setting is seen at once.
// - Reduce Transparency is on while no compositing manager owns _NET_WM_CM_S0 of the X screen
//   (translucent windows render black without one); off on other window systems.
// Tests set the observables directly.
//
//     auto c = A11yPrefs::shared().reduceTransparency.observe([this](bool) { update(); });

#include <memory>

#include "runtime/Observable.hpp"

namespace lark::ui {

class A11yPrefs {
public:
    A11yPrefs();
    ~A11yPrefs();
    A11yPrefs(const A11yPrefs&) = delete;
    A11yPrefs& operator=(const A11yPrefs&) = delete;

    // The process-wide instance the views read.
    static A11yPrefs& shared();

    runtime::Observable<bool> reduceMotion{false};
    runtime::Observable<bool> reduceTransparency{false};

    // Starts following the desktop's settings (once; later calls do nothing). Needs the Qt
    // application object.
    void followDesktop();
    bool followsDesktop() const { return desktop_ != nullptr; }

private:
    struct Desktop;
    std::unique_ptr<Desktop> desktop_;
};

}  // namespace lark::ui
