#pragma once
// The four shared colour tokens: the primary foreground colour (black in light, white in dark)
// at a fixed opacity. Components that fill a selected row, a hovered button, a card or draw a
// hairline use these and nothing else, so every surface of the application agrees.
//
//     p.fillPath(shape, ColorTokens::selectionFill(this));

#include <QColor>

class QWidget;

namespace lark::ui::ColorTokens {

inline constexpr double selectionOpacity = 0.09;
inline constexpr double hoverOpacity = 0.05;
inline constexpr double subtleOpacity = 0.045;
inline constexpr double hairlineOpacity = 0.08;

// For the appearance of `widget` (the application's for nullptr).
QColor selectionFill(const QWidget* widget);  // selected palette and menu rows
QColor hoverFill(const QWidget* widget);      // a hovered action-bar button
QColor subtleFill(const QWidget* widget);     // cards
QColor hairline(const QWidget* widget);       // separators, card and solid-panel borders

// For a known appearance.
QColor selectionFill(bool dark);
QColor hoverFill(bool dark);
QColor subtleFill(bool dark);
QColor hairline(bool dark);

}  // namespace lark::ui::ColorTokens
