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

    void show() override {
        events.push_back("show");
        showing = true;
    }
    void hide() override {
        events.push_back("hide");
        showing = false;
    }
    void startTrackingClicks() override { events.push_back("track"); }
    void stopTrackingClicks() override { events.push_back("untrack"); }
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
