#pragma once
// One setting with a line of explanation: a check box labelled with the title and, under it,
// the detail in the caption style, wrapped (never cut) and indented 20. Switching the box calls
// the write function at once; showValue() puts a value read elsewhere back without writing it.

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;

namespace lark::ui {

class OptionToggle final : public QWidget {
public:
    OptionToggle(const QString& title, const QString& detail, std::function<void(bool)> write,
                 QWidget* parent = nullptr);

    QCheckBox* toggle() const { return toggle_; }
    QLabel* detail() const { return detail_; }
    // Shows the value without writing it.
    void showValue(bool on);

private:
    QCheckBox* toggle_;
    QLabel* detail_;
};

}  // namespace lark::ui
