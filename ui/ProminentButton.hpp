#pragma once
// The filled button of a window header: its symbol and title (13 pt semibold) in white on a
// capsule of the tint, padded 12 left and right and 6 top and bottom; a little lighter while the
// pointer is over it and darker while pressed.
//
//     auto* record = new ProminentButton("record.circle", "Record", accent, parent);

#include <QColor>

#include <string>

#include "ui/HoverButton.hpp"

namespace lark::ui {

class ProminentButton final : public HoverButton {
public:
    ProminentButton(std::string symbol, QString title, QColor tint, QWidget* parent = nullptr);

    const std::string& symbol() const { return symbol_; }
    QColor tint() const { return tint_; }
    void set(std::string symbol, QString title, QColor tint);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    QColor tint_;
};

}  // namespace lark::ui
