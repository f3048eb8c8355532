#pragma once
// The capsule's panel and the floating palette as the application model sees them, recorded.

#include <string>
#include <vector>

#include "app/Surfaces.hpp"

namespace lark::test {

class FakeOverlayPanel final : public OverlayPanel {
public:
    std::vector<std::string> events;  // "show", "hide", "track", "untrack"
    bool showing = false;
    // A real panel that gets every call as well (the capsule's own tests).
    OverlayPanel* forwardTo = nullptr;

    void show() override {
        events.push_back("show");
        showing = true;
        if (forwardTo) forwardTo->show();
    }
    void hide() override {
        events.push_back("hide");
        showing = false;
        if (forwardTo) forwardTo->hide();
    }
    void startTrackingClicks() override {
        events.push_back("track");
        if (forwardTo) forwardTo->startTrackingClicks();
    }
    void stopTrackingClicks() override {
        events.push_back("untrack");
        if (forwardTo) forwardTo->stopTrackingClicks();
    }
};

class FakeCommandPalette final : public CommandPaletteController {
public:
    bool visible = false;
    std::vector<std::string> events;  // "show", "orderOut"

    bool isPanelVisible() const override { return visible; }
    void orderOut() override {
        events.push_back("orderOut");
        visible = false;
    }
    void show() override {
        events.push_back("show");
        visible = true;
    }
};

}  // namespace lark::test
