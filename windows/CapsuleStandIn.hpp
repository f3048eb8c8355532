#pragma once
// What the tray window shows where the recording capsule cannot float (GNOME, a desktop without
// the overlay, a capsule host that could not run): once, why there is no floating capsule; and
// while a dictation runs, its live text — or the result offered for copying, with its Copy
// button. Hidden while the capsule floats.
//
// The reason is told once: after the tray window that showed it has been put away, the notice
// is remembered in the user defaults (for that reason) and not shown again.

#include <QWidget>

#include <optional>
#include <vector>

#include "app/AppModel.hpp"
#include "runtime/Observable.hpp"
#include "ui/CapsuleSurface.hpp"

class QPushButton;

namespace lark::ui {

class StyledLabel;

class CapsuleStandIn final : public QWidget {
public:
    CapsuleStandIn(AppModel& model, QWidget* parent);

    // Shows what the capsule would for as long as `absence` holds a reason.
    void follow(runtime::Observable<std::optional<CapsuleAbsence>>& absence);

    static QString noticeText(CapsuleAbsence reason);
    static constexpr const char* toldKey = "CapsuleAbsenceTold";

    bool noticeShown() const;
    QString liveText() const;
    QPushButton* copyButton() const { return copy_; }

    // Called with the height it needs whenever that changes (0 while hidden).
    std::function<void(int)> heightChanged;

protected:
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    int neededHeight() const;
    bool told(CapsuleAbsence reason) const;

    AppModel& model_;
    std::optional<CapsuleAbsence> reason_;
    bool seen_ = false;  // the notice was on the screen
    StyledLabel* notice_ = nullptr;
    StyledLabel* live_ = nullptr;
    QPushButton* copy_ = nullptr;
    std::vector<runtime::Connection> watches_;
    runtime::Connection absenceWatch_;
};

}  // namespace lark::ui
