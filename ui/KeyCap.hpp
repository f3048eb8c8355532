#pragma once
// One key of a keyboard shortcut: the key's Linux name (displayCap) at 11 pt medium in the
// secondary colour, padded 5 left and right, at least 20 x 20, on a rounded rectangle of radius 5
// filled with the primary colour at 0.08.
//
//     new KeyCap("⌘", parent);   // shows "Ctrl"

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

class QPainter;

namespace lark::ui {

class KeyCap final : public QWidget {
public:
    explicit KeyCap(QString key, QWidget* parent = nullptr);

    const QString& key() const { return key_; }
    void setKey(QString key);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The cap's size for `key`, and drawing it into `rect` of a widget of the given appearance.
    static QSizeF sizeFor(const QString& key);
    static void paint(QPainter& painter, const QRectF& rect, const QString& key, bool dark);

    static constexpr double minimumEdge = 20;
    static constexpr double padding = 5;
    static constexpr double radius = 5;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString key_;
};

}  // namespace lark::ui
