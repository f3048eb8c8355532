#pragma once
// The look every view is drawn with: one application font (Inter) with the text styles of the
// kit, and the colours of the light and the dark appearance.
//
// Sizes are in points, which are Qt device-independent pixels here: a 13 pt text is 13 logical
// pixels high whatever the screen's DPI, so layouts keep the kit's metrics.
//
// Appearance follows the desktop: a dark window colour in the widget's palette means dark. Every
// colour is looked up when a view paints, so a palette change repaints in the other appearance.
//
//     QPainter p(this);
//     p.setFont(Theme::font(13, Weight::medium));
//     p.setPen(Theme::primary(this));
//     p.fillRect(r, Theme::standard(StandardColor::blue, this));

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QWidget;

namespace lark::ui {

enum class Weight { light, regular, medium, semibold, bold };

// A font size and weight from the kit's text styles ("13 pt medium").
struct TextStyle {
    double size = 13;
    Weight weight = Weight::regular;
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// The named text styles of the platform the design speaks of ("the caption font", "the headline
// font"), at their usual sizes.
namespace TextStyles {
inline constexpr TextStyle largeTitle{26, Weight::regular};
inline constexpr TextStyle title{22, Weight::regular};
inline constexpr TextStyle title2{17, Weight::regular};
inline constexpr TextStyle title3{15, Weight::regular};
inline constexpr TextStyle headline{13, Weight::bold};
inline constexpr TextStyle body{13, Weight::regular};
inline constexpr TextStyle callout{12, Weight::regular};
inline constexpr TextStyle subheadline{11, Weight::regular};
inline constexpr TextStyle footnote{10, Weight::regular};
inline constexpr TextStyle caption{10, Weight::regular};
inline constexpr TextStyle caption2{10, Weight::regular};
}  // namespace TextStyles

// The platform's standard colours by name. Each has a light and a dark form.
enum class StandardColor { red, orange, yellow, green, mint, teal, cyan, blue, indigo, purple, pink,
                           brown, gray };

namespace Theme {

// The family every text is set in.
inline constexpr const char* fontFamily = "Inter";

// Makes Inter the application font (13 pt regular). Safe to call more than once; the first call
// after the application object exists does the work. Also makes the accessibility preferences
// follow the desktop (A11yPrefs::followDesktop) and installs how the kit's components read to
// assistive technology.
void install();
// True once Inter was found in the font database.
bool interAvailable();

QFont font(double size, Weight weight = Weight::regular);
inline QFont font(TextStyle style) { return font(style.size, style.weight); }

// Dark when the window colour of the palette is dark.
bool isDark(const QPalette& palette);
bool isDark(const QWidget* widget);  // the widget's palette; the application's for nullptr

// The hierarchical foreground styles, the base colour of the tokens (black in light, white in
// dark, fully opaque), and the window background colour.
QColor primary(const QWidget* widget);
QColor secondary(const QWidget* widget);
QColor tertiary(const QWidget* widget);
QColor base(const QWidget* widget);
// The same for a known appearance, for painting helpers.
QColor primary(bool dark);
QColor secondary(bool dark);
QColor tertiary(bool dark);
QColor base(bool dark);
QColor windowBackground(const QWidget* widget);
QColor accent(const QWidget* widget);
QColor standard(StandardColor color, const QWidget* widget);
QColor standard(StandardColor color, bool dark);

// `color` at `opacity` times its own alpha.
QColor withOpacity(QColor color, double opacity);

// Palettes for views and tests that draw in one appearance whatever the desktop's.
QPalette lightPalette();
QPalette darkPalette();

}  // namespace Theme
}  // namespace lark::ui
