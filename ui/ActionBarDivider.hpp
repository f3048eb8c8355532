#pragma once
// A 1 x 16 hairline between groups of buttons in an action bar.

#include <QWidget>

namespace lark::ui {

class ActionBarDivider final : public QWidget {
public:
    explicit ActionBarDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace lark::ui
