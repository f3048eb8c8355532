#pragma once
// The setup window: one step at a time (welcome, microphone, accessibility, input monitoring,
// model download), the step's permission as last seen, the download's progress and error, and
// the one button that runs the step.

#include <QTimer>
#include <QWidget>

#include <vector>

#include "app/AppModel.hpp"

class QLabel;
class QPushButton;

namespace lark::ui {

class OnboardingView final : public QWidget {
public:
    explicit OnboardingView(AppModel& model);

    QPushButton* primaryButton() const { return button_; }
    // Whether the current step's permission was granted at the last check.
    bool granted() const { return granted_; }

    static QString stepTitle(int step);
    static QString stepText(int step, bool turboVariant);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void pollPermission();

    AppModel& model_;
    QLabel* dots_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* blocked_ = nullptr;
    QLabel* progress_ = nullptr;
    QPushButton* button_ = nullptr;
    QTimer poll_;
    bool granted_ = false;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
