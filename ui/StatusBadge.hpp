#pragma once
// A short coloured state text: the title at 11 pt semibold in the tint, padded 7 left and right
// and 3 top and bottom, on a capsule of the tint at 0.14.
//
//     new StatusBadge("Ready", Theme::standard(StandardColor::green, this), parent);

#include <QColor>
#include <QString>
#include <QWidget>

namespace lark::ui {

class StatusBadge final : public QWidget {
public:
    StatusBadge(QString title, QColor tint, QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    QColor tint() const { return tint_; }
    void setTitle(QString title);
    void setTint(QColor tint);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QColor tint_;
};

}  // namespace lark::ui
