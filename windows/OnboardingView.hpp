#pragma once
// The setup window: one step at a time (welcome, microphone, accessibility, input monitoring,
// model download) under the step dots: the step's icon, title and text, the permission as last
// seen, at the download step the two model cards and the run's progress, and the one button
// that runs the step. The permission of the step is checked as the step appears and then every
// second while the window shows.

#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "app/AppModel.hpp"
#include "ui/GlassWindow.hpp"
#include "ui/Theme.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace lark::ui {

class BrandIcon;
class IconTile;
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

    QPushButton* primaryButton() const { return button_; }
    // Whether the current step's permission was granted at the last check.
    bool granted() const { return granted_; }
    StepDots* stepDots() const { return dots_; }
    StatusBadge* badge() const { return badge_; }
    ModelCard* card(ModelID id) const;
    QProgressBar* progressBar() const { return progress_; }

    static QString stepTitle(int step);
    static QString stepText(int step, bool turboVariant);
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
    void check();
    void restartPoll();
    void stopPoll();
    runtime::Task<> pollPermission(std::weak_ptr<const void> life, std::uint64_t generation);

    AppModel& model_;
    StepDots* dots_ = nullptr;
    BrandIcon* brand_ = nullptr;
    IconTile* tile_ = nullptr;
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
    std::uint64_t pollGeneration_ = 0;
    std::shared_ptr<const void> life_ = std::make_shared<int>(0);
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
