/*
 * Supplies translucent fills and a line colour, black-based for light and white-based for dark.
 * The widget overloads ask the theme on each call and forward to the bool overloads, which read
 * one shared table, so a theme change needs a repaint but no reset here.
 */
#include "ui/ColorTokens.hpp"

#include <array>

#include "ui/Theme.hpp"

namespace lark::ui::ColorTokens {

namespace {

// These values index the table below, so their order must match the opacities list; a new token
// needs an entry in both and larger array sizes.
enum Token { selection, hover, subtle, line };

// Both forms of the four tokens, made once on first use and reused by every redraw.
QColor of(Token token, bool dark) {
    static const auto forms = [] {
        const std::array<double, 4> opacities{selectionOpacity, hoverOpacity, subtleOpacity,
                                              hairlineOpacity};
        std::array<std::array<QColor, 2>, 4> out;
        for (std::size_t i = 0; i < opacities.size(); ++i) {
            // Index 0 holds the light form and index 1 the dark one, as the lookup expects: hover
            // in dark reads forms[1][1], white at hoverOpacity.
            out[i] = {Theme::withOpacity(QColor(0, 0, 0), opacities[i]),
                      Theme::withOpacity(QColor(255, 255, 255), opacities[i])};
        }
        return out;
    }();
    return forms[token][dark ? 1 : 0];
}

}  // namespace

QColor selectionFill(bool dark) { return of(selection, dark); }
QColor hoverFill(bool dark) { return of(hover, dark); }
QColor subtleFill(bool dark) { return of(subtle, dark); }
QColor hairline(bool dark) { return of(line, dark); }

QColor selectionFill(const QWidget* widget) { return selectionFill(Theme::isDark(widget)); }
QColor hoverFill(const QWidget* widget) { return hoverFill(Theme::isDark(widget)); }
QColor subtleFill(const QWidget* widget) { return subtleFill(Theme::isDark(widget)); }
QColor hairline(const QWidget* widget) { return hairline(Theme::isDark(widget)); }

}  // namespace lark::ui::ColorTokens
