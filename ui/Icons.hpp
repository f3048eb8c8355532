#pragma once
// The icon table: every symbol name the views use (the names of the design, such as "mic.fill"
// or "wand.and.stars") maps here, in one table, to a symbolic icon of the Adwaita icon theme
// (Debian's adwaita-icon-theme), drawn as a mask in the colour the view asks for. Two plain
// shapes ("circle", "circle.fill") are drawn as shapes. A name without a match draws a neutral
// glyph (a rounded square outline); `unmatched` lists such names so none is missed silently.
//
//     Icons::paint(p, QRectF(x, y, 16, 16), "doc.on.doc", Theme::secondary(this));

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

class QPainter;

namespace lark::ui::Icons {

// Every symbol name of the table, in table order.
std::vector<std::string> symbols();
// The theme icon's name ("audio-input-microphone-symbolic"), empty for drawn shapes and names the
// table does not know.
QString themeName(std::string_view symbol);
// True when the symbol draws something real: a drawn shape, or a theme icon whose file exists.
bool available(std::string_view symbol);
// The names among `names` that fall back to the neutral glyph.
std::vector<std::string> unmatched(const std::vector<std::string>& names);

// Draws the symbol centred in `box` (fitted to the smaller edge), in `color`.
void paint(QPainter& painter, const QRectF& box, std::string_view symbol, const QColor& color);
// The symbol as an image of `pixels` x `pixels` in `color` (transparent around it).
QImage image(std::string_view symbol, int pixels, const QColor& color);

}  // namespace lark::ui::Icons
