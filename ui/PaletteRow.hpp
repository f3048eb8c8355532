#pragma once
// The selectable row of the command palette and the history window, exactly 40 high: an icon
// tile of 22, the title (13 pt medium) with the subtitle beside it (13 pt, secondary), a flexible
// space, the accessory (12 pt, secondary) and the key caps; spacing 12, padded 8 left and right.
// Selected, a rounded rectangle (radius 8) of the selection fill lies behind it; disabled, the
// tile turns grey and the whole row is drawn at half opacity.
//
// The row has no selection, hover or click logic of its own: the list that owns it decides and
// passes the outcome in `isSelected`. The whole rectangle is its hit area; the owner's handlers
// (onHover, onClick) see every pointer entry and click on it.
//
//     auto* row = new PaletteRow({"mic.fill", blue, "Start dictation", "Hands-free",
//                                 "or hold Right Alt", {}, selected, enabled});

#include <QColor>
#include <QRectF>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace lark::ui {

class PaletteRow final : public QWidget {
public:
    struct Fields {
        std::string symbol;
        QColor tint;
        QString title;
        std::optional<QString> subtitle;
        std::optional<QString> accessory;
        QStringList keys;
        bool isSelected = false;
        bool isEnabled = true;
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    explicit PaletteRow(Fields fields, QWidget* parent = nullptr);

    const Fields& fields() const { return fields_; }
    void setFields(Fields fields);
    void setSelected(bool selected);

    // The owner's gestures.
    std::function<void()> onHover;
    std::function<void()> onClick;

    static constexpr double height = 40;
    static constexpr double padding = 8;
    static constexpr double spacing = 12;
    static constexpr double tileSize = 22;
    static constexpr double selectionRadius = 8;

    // Where each part goes in a row `width` wide (empty rectangles for absent parts).
    struct Layout {
        QRectF tile, title, subtitle, accessory, keys;
    };
    static Layout layout(const Fields& fields, double width);
    // Draws the row into `rect` (its height is the row's).
    static void paint(QPainter& painter, const QRectF& rect, const Fields& fields, bool dark);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void describe();
    Fields fields_;
};

}  // namespace lark::ui
