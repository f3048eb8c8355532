#include "windows/SettingsPage.hpp"

#include <QFormLayout>
#include <QLabel>

namespace lark::ui {

SettingsPage::SettingsPage(int width, QWidget* parent) : QWidget(parent) {
    form_ = new QFormLayout(this);
    form_->setContentsMargins(32, 24, 32, 24);
    form_->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    form_->setFormAlignment(Qt::AlignHCenter | Qt::AlignTop);
    form_->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setHorizontalSpacing(16);
    form_->setVerticalSpacing(16);
    setFixedWidth(width);
}

void SettingsPage::addRow(const QString& label, QWidget* content) {
    auto* text = new QLabel(label, this);
    text->setAlignment(Qt::AlignRight | Qt::AlignTop);
    form_->addRow(text, content);
}

}  // namespace lark::ui
