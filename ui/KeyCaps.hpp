#pragma once
// A row of key caps, spacing 3, vertically centred; repeated keys are allowed. The row is one
// accessibility element named by the caps' Linux names joined with a space ("Ctrl K"). An empty
// list draws nothing and takes no room.
//
//     new KeyCaps({"⌘", "K"}, parent);

#include <QStringList>
#include <QWidget>

class QPainter;

namespace lark::ui {

class KeyCaps final : public QWidget {
public:
    explicit KeyCaps(QStringList keys = {}, QWidget* parent = nullptr);

    const QStringList& keys() const { return keys_; }
    void setKeys(QStringList keys);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr double spacing = 3;
    // The row's size, the caps' rectangles from `origin` (vertically centred on a row of
    // `height`), drawing the row, and its accessibility label.
    static QSizeF sizeFor(const QStringList& keys);
    static std::vector<QRectF> layout(const QStringList& keys, QPointF origin, double height);
    static void paint(QPainter& painter, QPointF origin, double height, const QStringList& keys,
                      bool dark);
    static QString label(const QStringList& keys);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList keys_;
};

}  // namespace lark::ui
