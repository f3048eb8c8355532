/*
 * Supplies fonts, colours and palettes to the views and sets up the application once. Colour
 * lookups that take a widget find its palette, decide from the window colour whether it is dark,
 * and pass that answer to the overload taking a bool. The only state is the flag that install
 * sets, so the lookups follow a palette change without any refresh here. The two palettes built at
 * the end use the same colour functions, and their window colours fall on the matching side of the
 * isDark threshold.
 */
#include "ui/Theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>

#include <cmath>

#include "ui/A11yPrefs.hpp"
#include "ui/KitAccessibility.hpp"

namespace lark::ui::Theme {

namespace {

QFont::Weight qtWeight(Weight w) {
    switch (w) {
        case Weight::light: return QFont::Light;
        case Weight::regular: return QFont::Normal;
        case Weight::medium: return QFont::Medium;
        case Weight::semibold: return QFont::DemiBold;
        case Weight::bold: return QFont::Bold;
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return QFont::Normal;
}

QPalette paletteOf(const QWidget* widget) {
    if (widget) return widget->palette();
    // With no widget and no application object yet, a default palette still gives the colour
    // functions something to work with.
    if (qApp) return QApplication::palette();
    return QPalette();
}

struct Pair {
    QColor light;
    QColor dark;
};

Pair standardPair(StandardColor c) {
    switch (c) {
        case StandardColor::red: return {{255, 59, 48}, {255, 69, 58}};
        case StandardColor::orange: return {{255, 149, 0}, {255, 159, 10}};
        case StandardColor::yellow: return {{255, 204, 0}, {255, 214, 10}};
        case StandardColor::green: return {{40, 205, 65}, {50, 215, 75}};
        case StandardColor::mint: return {{0, 199, 190}, {99, 230, 226}};
        case StandardColor::teal: return {{48, 176, 199}, {64, 200, 224}};
        case StandardColor::cyan: return {{50, 173, 230}, {100, 210, 255}};
        case StandardColor::blue: return {{0, 122, 255}, {10, 132, 255}};
        case StandardColor::indigo: return {{88, 86, 214}, {94, 92, 230}};
        case StandardColor::purple: return {{175, 82, 222}, {191, 90, 242}};
        case StandardColor::pink: return {{255, 45, 85}, {255, 55, 95}};
        case StandardColor::brown: return {{162, 132, 94}, {172, 142, 104}};
        case StandardColor::gray: return {{142, 142, 147}, {152, 152, 157}};
    }
    return {{142, 142, 147}, {152, 152, 157}};
}

// Set by the first install that finds an application object, and not reset afterwards.
bool installed = false;

}  // namespace

bool interAvailable() {
    return QFontDatabase::families().contains(QString::fromLatin1(fontFamily));
}

void install() {
    // A call before the application object exists leaves the flag unset, so a later call can still
    // do the work.
    if (installed || !qApp) return;
    installed = true;
    QApplication::setFont(font(13));
    installKitAccessibility();
    A11yPrefs::shared().followDesktop();
}

QFont font(double size, Weight weight) {
    QFont f(QString::fromLatin1(fontFamily));
    // Points are device-independent pixels: whole sizes as pixel sizes (exact metrics), others
    // through the point size at the 72/96 ratio Qt uses for logical pixels.
    if (std::abs(size - std::round(size)) < 1e-6) {
        f.setPixelSize(static_cast<int>(std::round(size)));
    } else {
        // setPixelSize takes whole numbers only. A size of 12.5 becomes 9.375 pt, which is 12.5
        // pixels at 96 DPI.
        f.setPointSizeF(size * 72.0 / 96.0);
    }
    f.setWeight(qtWeight(weight));
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Lightness runs from 0 to 255: the window grey 40 of darkPalette reads as dark, the 236 of
// lightPalette as light, and exactly 128 as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

bool isDark(const QWidget* widget) { return isDark(paletteOf(widget)); }

QColor withOpacity(QColor color, double opacity) {
    // Multiplying means that repeated calls add up: 0.5 applied twice leaves a quarter of the
    // alpha. The colour is a copy, so the caller's own stays as it was.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

QColor base(bool dark) { return dark ? QColor(255, 255, 255) : QColor(0, 0, 0); }
QColor primary(bool dark) { return withOpacity(base(dark), 0.85); }
QColor secondary(bool dark) { return withOpacity(base(dark), dark ? 0.55 : 0.5); }
QColor tertiary(bool dark) { return withOpacity(base(dark), dark ? 0.25 : 0.26); }

// These overloads must stay beside the bool ones: a pointer converts to bool, so without them a
// call with a widget would still compile and be taken as dark.
QColor base(const QWidget* widget) { return base(isDark(widget)); }
QColor primary(const QWidget* widget) { return primary(isDark(widget)); }
QColor secondary(const QWidget* widget) { return secondary(isDark(widget)); }
QColor tertiary(const QWidget* widget) { return tertiary(isDark(widget)); }

QColor windowBackground(const QWidget* widget) {
    QColor c = paletteOf(widget).color(QPalette::Window);
    // The alpha is forced to full so that a translucent palette colour still gives an opaque
    // background.
    c.setAlpha(255);
    return c;
}

// This is the palette's own highlight, so it is the standard blue only where the palette says so,
// as those from makePalette do.
QColor accent(const QWidget* widget) { return paletteOf(widget).color(QPalette::Highlight); }

QColor standard(StandardColor color, bool dark) {
    const Pair p = standardPair(color);
    return dark ? p.dark : p.light;
}

QColor standard(StandardColor color, const QWidget* widget) {
    return standard(color, isDark(widget));
}

namespace {
// A palette of one appearance: the window, a field's background, its alternate, a button, and
// the foreground (black or white) that texts use at 0.85 and placeholders at 0.25.
QPalette makePalette(QColor window, QColor field, QColor alternate, QColor button, QColor ink,
                     bool dark) {
    QPalette p;
    const QColor text = withOpacity(ink, 0.85);
    // Setting a role without a group covers active, inactive and disabled alike, so a disabled
    // text gets the same colour from this palette.
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, field);
    p.setColor(QPalette::AlternateBase, alternate);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::PlaceholderText, withOpacity(ink, 0.25));
    p.setColor(QPalette::Highlight, standard(StandardColor::blue, dark));
    p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    return p;
}
}  // namespace

QPalette lightPalette() {
    // The last argument only picks the form of the highlight blue; it must agree with what isDark
    // makes of the window colour.
    return makePalette({236, 236, 236}, {255, 255, 255}, {244, 244, 244}, {246, 246, 246},
                       {0, 0, 0}, false);
}

QPalette darkPalette() {
    return makePalette({40, 40, 40}, {30, 30, 30}, {50, 50, 50}, {60, 60, 60}, {255, 255, 255},
                       true);
}

}  // namespace lark::ui::Theme
