// The icon table: every symbol the views use draws a real icon; unknown names are listed.

#include <gtest/gtest.h>

#include <QImage>

#include "tests/support/QtApp.hpp"
#include "ui/Icons.hpp"

using namespace lark;

namespace {

// Every symbol name the views, windows and palette draw.
const std::vector<std::string> usedSymbols = {
    "arrow.down.circle.fill", "arrow.down.doc", "arrow.down.doc.fill",
    "arrow.down.right.and.arrow.up.left", "arrow.right", "arrow.triangle.2.circlepath",
    "arrow.up.forward.app", "arrow.up.left.and.arrow.down.right", "briefcase.fill",
    "character.book.closed", "character.bubble", "checklist", "checkmark", "checkmark.circle",
    "checkmark.seal", "circle", "circle.fill", "clock", "clock.arrow.circlepath", "command", "cpu",
    "doc.on.clipboard", "doc.on.doc", "doc.text.fill", "ellipsis",
    "exclamationmark.triangle.fill", "face.smiling", "film", "folder", "gearshape",
    "gearshape.fill", "globe", "info.circle", "keyboard.fill", "list.bullet", "magnifyingglass",
    "mic", "mic.fill", "minus", "person.2.fill", "person.2.wave.2.fill", "power", "record.circle",
    "selection.pin.in.out", "sparkles", "stop.circle", "stop.fill", "text.badge.star",
    "text.quote", "trash", "wand.and.stars", "waveform", "xmark", "xmark.circle"};

// Counts each pixel with any alpha at all, so the half transparent pixels of smoothed edges are
// included. The thresholds in the tests rely on that.
int opaquePixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    }
    return n;
}

}  // namespace

TEST(IconTable, EverySymbolTheViewsUseHasAnIconOfTheInstalledTheme) {
    // unmatched() returns the names it finds no icon for, so a failure prints exactly the symbols
    // that are missing.
    EXPECT_EQ(ui::Icons::unmatched(usedSymbols), std::vector<std::string>{});
    EXPECT_EQ(ui::Icons::unmatched(ui::Icons::symbols()), std::vector<std::string>{});
    EXPECT_EQ(ui::Icons::themeName("mic.fill"), "audio-input-microphone-symbolic");
    // Shows that the empty results above mean something: a name without an icon does come back.
    EXPECT_EQ(ui::Icons::unmatched({"no.such.symbol"}), std::vector<std::string>{"no.such.symbol"});
}

TEST(IconTable, IconsAreDrawnInTheAskedColourAndUnknownNamesAsANeutralGlyph) {
    test::qtApplication();
    const QColor red(255, 0, 0);
    const QImage mic = ui::Icons::image("mic.fill", 32, red);
    // Fatal, because the loops below read pixels up to 31, 31.
    ASSERT_EQ(mic.size(), QSize(32, 32));
    EXPECT_GT(opaquePixels(mic), 60);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // fromRgba keeps the alpha, which a QColor made directly from the pixel value would
            // drop.
            const QColor c = QColor::fromRgba(mic.pixel(x, y));
            // Only fully opaque pixels are compared, since the colour of a partly transparent one
            // may be off by rounding.
            if (c.alpha() == 255) {
                EXPECT_EQ(c.rgb(), red.rgb());
            }
        }
    }
    const QImage unknown = ui::Icons::image("no.such.symbol", 32, red);
    EXPECT_GT(opaquePixels(unknown), 20);
    EXPECT_NE(unknown, mic);
    // A disc 32 across covers about 804 of the 1024 pixels, so a thin outline would stay well
    // below 500.
    EXPECT_GT(opaquePixels(ui::Icons::image("circle.fill", 32, red)), 500);
}
