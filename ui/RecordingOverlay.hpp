#pragma once
// The recording capsule's panel. For now it shows nothing: the model's calls arrive and are
// kept, so the capsule can take over without the model changing.

#include "app/Surfaces.hpp"

namespace lark::ui {

class RecordingOverlay final : public OverlayPanel {
public:
    void show() override { showing_ = true; }
    void hide() override { showing_ = false; }
    void startTrackingClicks() override { tracking_ = true; }
    void stopTrackingClicks() override { tracking_ = false; }

    bool wantsToShow() const { return showing_; }
    bool tracksClicks() const { return tracking_; }

private:
    bool showing_ = false;
    bool tracking_ = false;
};

}  // namespace lark::ui
