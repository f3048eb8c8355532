#pragma once
// What the recording capsule shows, read from the application model: the mode (one row at a
// time), the status text of the listening row, the label of the polishing row and how many
// lines of live text fit.

#include <QString>

#include <string>

#include "app/AppModel.hpp"
#include "ui/OverlayPlacement.hpp"

namespace lark::ui {

class CapsuleMode {
public:
    enum class Case { pendingCopy, hint, listening, polishing, inserted };

    CapsuleMode() = default;
    static CapsuleMode pendingCopy(std::string text) { return {Case::pendingCopy, std::move(text)}; }
    static CapsuleMode hint(std::string text) { return {Case::hint, std::move(text)}; }
    static CapsuleMode listening() { return {Case::listening, {}}; }
    static CapsuleMode polishing() { return {Case::polishing, {}}; }
    static CapsuleMode inserted() { return {Case::inserted, {}}; }

    Case kind() const { return case_; }
    bool is(Case c) const { return case_ == c; }
    // The offered text or the hint; empty for the other cases.
    const std::string& text() const { return text_; }
    bool operator==(const CapsuleMode&) const = default;

private:
    CapsuleMode(Case c, std::string text) : case_(c), text_(std::move(text)) {}
    Case case_ = Case::listening;
    std::string text_;
};

// The mode the model asks for now. A hint, a copy offer or the confirmation shows only once the
// phase is idle; listening is also the fallback (the form of a capsule that collapses).
CapsuleMode capsuleMode(const AppModel& model);

// "Preparing model…", "Hands-free" or "Listening".
QString statusText(const AppModel& model);
// The working phase's own text when it has one, else "Polishing…".
QString polishingLabel(const AppModel& model);
// How many lines of live text the capsule shows at most (2 or more).
int liveLineLimit(const OverlayPlacement::Anchor& anchor, double maxHeight);

}  // namespace lark::ui
