#pragma once
// A frameless scroll area that draws no background of its own, so its content lies on the
// window's glass like the rest of the window. Its content widget follows the area's width.
//
//     auto* scroll = new ClearScrollArea(parent);
//     scroll->setContent(column);   // the column stays transparent too

#include <QScrollArea>

namespace lark::ui {

class ClearScrollArea final : public QScrollArea {
public:
    explicit ClearScrollArea(QWidget* parent = nullptr);

    // setWidget() turns the widget's background filling on; this keeps it off.
    void setContent(QWidget* content);
};

}  // namespace lark::ui
