#pragma once
// The capsule's panel over an application model on the virtual clock, drawn off screen: fake
// screens and pointer, a fake pointer monitor and synthetic events. The model's calls to its
// overlay reach this panel.

#include <optional>
#include <vector>

#include "platform/fake/FakePointerEvents.hpp"
#include "platform/fake/FakeSyntheticEvents.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/OverlayPanel.hpp"
#include "ui/Theme.hpp"

namespace lark::ui::test {

struct CapsuleHarness {
    explicit CapsuleHarness(std::vector<ScreenInfo> screenList) : screens(std::move(screenList)) {
        lark::test::qtApplication();
        Theme::install();
        A11yPrefs::shared().reduceMotion = false;
        A11yPrefs::shared().reduceTransparency = false;
        OverlayDesktop desktop = OverlayDesktop::qt();
        desktop.screens = [this] { return screens; };
        desktop.mainScreen = [] { return std::optional<std::size_t>(0); };
        desktop.pointer = [this] { return pointer; };
        panel.emplace(h.loop, h.loop, pointerEvents, events, desktop);
        panel->attach(h.app());
        h.overlay.forwardTo = &*panel;
    }
    ~CapsuleHarness() {
        h.overlay.forwardTo = nullptr;
        panel.reset();
        A11yPrefs::shared().reduceMotion = false;
    }
    CapsuleHarness(const CapsuleHarness&) = delete;
    CapsuleHarness& operator=(const CapsuleHarness&) = delete;

    void after(double s) { h.loop.advance(runtime::seconds(s)); }
    AppModel& app() { return h.app(); }

    lark::test::AppHarness h;
    std::vector<ScreenInfo> screens;
    QPointF pointer{640, 400};
    fake::FakePointerEvents pointerEvents;
    fake::FakeSyntheticEvents events;
    std::optional<OverlayPanel> panel;
};

}  // namespace lark::ui::test
