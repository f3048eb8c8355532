#pragma once
// The application's own graphic: an open, mirror-symmetric wave line (a rounded W) of four cubic
// curves on a grid 44 units across and 30 down, stretched to whatever rectangle it fills. It is
// always stroked, never filled. BrandIcon puts it on the dark badge; menuBarImage is the small
// monochrome image of the tray.
//
//     p.strokePath(BrandMark::path(r), QPen(...));

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QRectF>

namespace lark::ui::BrandMark {

// The brand colours.
inline const QColor badgeBackground{18, 18, 28};
inline const QColor gradientStart{184, 171, 255};  // top-leading
inline const QColor gradientEnd{94, 242, 200};     // bottom-trailing

// The open path of the mark laid on `rect` (y grows downwards).
QPainterPath path(const QRectF& rect);

// The tray image: 20 x 14 points, the mark inset 1 point across and 1.2 points down, stroked 1.7
// wide with round caps and joins in black on transparent, drawn at twice the resolution. Like a
// template image it carries only shape: trayIcon colours it. Made on first use and the same
// image on every later call.
const QImage& menuBarImage();
// The tray image in `ink`, centred on square canvases of the usual tray sizes.
QIcon trayIcon(const QColor& ink);

}  // namespace lark::ui::BrandMark
