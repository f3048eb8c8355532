#include "windows/OptionToggle.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "windows/PageText.hpp"

namespace lark::ui {

OptionToggle::OptionToggle(const QString& title, const QString& detail,
                           std::function<void(bool)> write, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    toggle_ = new QCheckBox(title, this);
    detail_ = styledLabel(detail, TextStyles::caption, Tone::secondary, this);
    detail_->setContentsMargins(20, 0, 0, 0);
    column->addWidget(toggle_);
    column->addWidget(detail_);
    connect(toggle_, &QCheckBox::toggled, this, [write = std::move(write)](bool on) { write(on); });
}

void OptionToggle::showValue(bool on) {
    const QSignalBlocker quiet(toggle_);
    toggle_->setChecked(on);
}

}  // namespace lark::ui
