#pragma once
// The small pop-up of further actions: a header (11 pt semibold, secondary, padded 8 and 4) and
// one row per action (exactly 30 high: the symbol framed 16 wide, the title at 13 pt, a flexible
// space of at least 12, the key caps; padded 8 left and right; red icon and title for a
// destructive action), spacing 2, the whole padded 6, exactly 280 wide, on a glass panel of
// radius 12 with a shadow of black at 0.2 (blur 16, 6 down).
//
// The highlighted row is the caller's `selection`: hovering a row reports its index through
// onSelectionChange (leaving the menu changes nothing), a click on a row calls onRun with its
// action. The menu runs nothing itself, handles no keys and never closes itself.
//
//     auto* menu = new ActionMenu("Actions", actions, 0, parent);
//     menu->onSelectionChange = [this](int i) { menuSelection_ = i; menu_->setSelection(i); };
//     menu->onRun = [this](const MenuAction& a) { close(); a.perform(); };

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

#include "runtime/Observable.hpp"
#include "ui/MenuAction.hpp"

namespace lark::ui {

class ActionMenu final : public QWidget {
public:
    ActionMenu(QString title, std::vector<MenuAction> actions, int selection,
               QWidget* parent = nullptr);

    const std::vector<MenuAction>& actions() const { return actions_; }
    int selection() const { return selection_; }
    void setActions(std::vector<MenuAction> actions);
    void setTitle(QString title);
    void setSelection(int index);  // outside the actions: no row is highlighted
    // How much of the menu shows, 0 to 1 (its owner fades it in and out); values beyond are held.
    double opacity() const { return opacity_; }
    void setOpacity(double opacity);

    std::function<void(int)> onSelectionChange;
    std::function<void(const MenuAction&)> onRun;

    static constexpr double width = 280;
    static constexpr double padding = 6;
    static constexpr double rowHeight = 30;
    static constexpr double spacing = 2;
    static constexpr double cornerRadius = 12;

    // The header's and each row's rectangle.
    QRectF headerRect() const;
    QRectF rowRect(int index) const;
    int rowAt(QPointF point) const;  // -1 outside every row

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void hover(QPointF point);
    QString title_;
    std::vector<MenuAction> actions_;
    int selection_;
    int pressed_ = -1;
    double opacity_ = 1;
    runtime::Connection watch_;
};

}  // namespace lark::ui
