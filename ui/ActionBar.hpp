#pragma once
// The bottom bar of the keyboard-first windows, exactly 40 high: a leading view (an AppBadge),
// a flexible space of at least 8 and a trailing view (buttons and dividers), spacing 8, padded 12
// left and right, on the primary colour at 0.03 with a 1-point hairline along its top edge.
//
//     auto* bar = new ActionBar(new AppBadge("Ready"), trailing, parent);

#include <QWidget>

class QHBoxLayout;

namespace lark::ui {

class ActionBar final : public QWidget {
public:
    ActionBar(QWidget* leading, QWidget* trailing, QWidget* parent = nullptr);

    QWidget* leading() const { return leading_; }
    QWidget* trailing() const { return trailing_; }
    // Replaces a part (the old one is deleted).
    void setLeading(QWidget* leading);
    void setTrailing(QWidget* trailing);

    static constexpr int height = 40;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* row_;
    QWidget* leading_;
    QWidget* trailing_;
};

}  // namespace lark::ui
