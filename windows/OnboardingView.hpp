#pragma once
// The setup window: one step at a time (welcome, microphone, accessibility, input monitoring,
// model download) under the step dots: the step's icon, title and text, the permission as last
// seen, at the download step the two model cards and the run's progress, and the one button
// that runs the step. The permission of the step is checked as the step appears and then every
// second while the window shows.
//
// A change of step moves along the window's spring (response 0.5 s, damping fraction 0.85): the
// old icon fades and shrinks to 0.8 as the new one grows from 0.8 and fades in, and the wide step
// dot moves on. Under Reduce Motion the kit shortens every motion to a brief ease-out.

#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/AppModel.hpp"
#include "ui/Animator.hpp"
#include "ui/GlassWindow.hpp"
#include "ui/Theme.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace lark::ui {

class ModelCard;
class StatusBadge;
class StepDots;
class StyledLabel;

class OnboardingView final : public GlassWindow {
public:
    explicit OnboardingView(AppModel& model);
    ~OnboardingView() override;

    static constexpr int stepCount = 5;
    static constexpr auto pollInterval = runtime::seconds(1);
    static Curve stepCurve() { return Curve::spring(0.5, 0.85); }

    QPushButton* primaryButton() const { return button_; }
    // Whether the current step's permission was granted at the last check.
    bool granted() const { return granted_; }
    StepDots* stepDots() const { return dots_; }
    StatusBadge* badge() const { return badge_; }
    ModelCard* card(ModelID id) const;
    QProgressBar* progressBar() const { return progress_; }

    // The step icon as drawn now: the step it shows, the step whose icon is leaving while the
    // change moves, and how far the change has come (0 to 1, a little past 1 as the spring
    // overshoots).
    struct IconState {
        int step = 0;
        std::optional<int> leaving;
        double progress = 1;
        Curve curve;
    };
    IconState icon() const;

    // `keyAccess` is the desktop's name of the permission to hear the dictation key.
    static QString stepTitle(int step, const platform::PlatformWords::Pair& keyAccess);
    static QString stepText(int step, bool turboVariant, const platform::PlatformWords::Pair& keyAccess);
    static QString primaryButtonTitle(int step, bool granted, bool failed);
    static std::string stepSymbol(int step);
    static StandardColor stepTint(int step);

    // A word about this desktop under the welcome text (none when empty), e.g. where tray icons
    // need an extension.
    void setDesktopNote(const QString& note);
    StyledLabel* desktopNote() const { return desktopNote_; }
    // The note for a GNOME desktop without a tray host.
    static QString gnomeTrayNote();

    // The cards' Cancel: the transfer process, then the tracked task.
    void cancelDownload();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void showStep(const Curve& curve);
    void check();
    void restartPoll();
    void stopPoll();
    runtime::Task<> pollPermission();

    class StepIcon;

    AppModel& model_;
    Animator animator_;
    StepDots* dots_ = nullptr;
    StepIcon* icon_ = nullptr;
    StyledLabel* title_ = nullptr;
    StyledLabel* text_ = nullptr;
    StatusBadge* badge_ = nullptr;
    QWidget* models_ = nullptr;
    std::map<ModelID, ModelCard*> cards_;
    QWidget* running_ = nullptr;
    QProgressBar* progress_ = nullptr;
    StyledLabel* status_ = nullptr;
    StyledLabel* blocked_ = nullptr;
    StyledLabel* desktopNote_ = nullptr;
    QPushButton* button_ = nullptr;
    bool granted_ = false;
    runtime::TaskHandle poll_;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
