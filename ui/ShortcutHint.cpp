#include "ui/ShortcutHint.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/KeyCaps.hpp"

namespace lark::ui {

ShortcutHint::ShortcutHint(QString label, QStringList keys, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel(std::move(label), this);
    caps_ = new KeyCaps(std::move(keys), this);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    // Qt puts no spacing beside a spacer: 8 on each side of a flexible space of at least 8.
    row->addSpacerItem(new QSpacerItem(8 + 8 + 8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(caps_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ShortcutHint::setLabel(const QString& label) { label_->setText(label); }

void ShortcutHint::setKeys(QStringList keys) { caps_->setKeys(std::move(keys)); }

}  // namespace lark::ui
