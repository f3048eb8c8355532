// The theme: Inter as the one font, light and dark colours from the palette, the four tokens.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QWidget>

#include "tests/support/QtApp.hpp"
#include "ui/ColorTokens.hpp"
#include "ui/Theme.hpp"

using namespace lark::ui;

TEST(ThemeTest, InterIsTheApplicationFontAtExactPixelSizes) {
    lark::test::qtApplication();
    Theme::install();
    // Without Inter the family checks below would only report some substitute font, so the test
    // stops here.
    ASSERT_TRUE(Theme::interAvailable());
    // QFontInfo tells which font was really matched; QFont itself would only repeat the name that
    // was asked for.
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), "Inter");
    const QFont f = Theme::font(11, Weight::semibold);
    EXPECT_EQ(QFontInfo(f).family(), "Inter");
    EXPECT_EQ(f.pixelSize(), 11);
    EXPECT_EQ(f.weight(), QFont::DemiBold);
    EXPECT_EQ(Theme::font(13, Weight::medium).weight(), QFont::Medium);
}

TEST(ThemeTest, AppearanceFollowsTheWindowColourOfThePalette) {
    lark::test::qtApplication();
    QWidget light, dark;
    // The palettes are set on the widgets themselves, so the desktop's own light or dark setting
    // has no influence.
    light.setPalette(Theme::lightPalette());
    dark.setPalette(Theme::darkPalette());
    EXPECT_FALSE(Theme::isDark(&light));
    EXPECT_TRUE(Theme::isDark(&dark));
    EXPECT_EQ(Theme::base(&light), QColor(0, 0, 0));
    EXPECT_EQ(Theme::base(&dark), QColor(255, 255, 255));
    EXPECT_EQ(Theme::windowBackground(&dark), QColor(40, 40, 40));
    EXPECT_NE(Theme::standard(StandardColor::blue, &light), Theme::standard(StandardColor::blue, &dark));
    EXPECT_GT(Theme::secondary(&light).alphaF(), Theme::tertiary(&light).alphaF());

    struct Token {
        // The pointer type selects the overload that takes a bool; hairline also has one that
        // takes a widget, checked at the end.
        QColor (*of)(bool);
        double opacity;
    };
    for (const Token& t : {Token{ColorTokens::selectionFill, 0.09}, Token{ColorTokens::hoverFill, 0.05},
                           Token{ColorTokens::subtleFill, 0.045}, Token{ColorTokens::hairline, 0.08}}) {
        // The tolerance leaves room for 8-bit alpha: 0.045 * 255 is 11.475, and 11 / 255 is 0.043.
        EXPECT_NEAR(t.of(false).alphaF(), t.opacity, 0.003);
        // rgb() leaves out the opacity, so only the base colour is compared: black in light, white
        // in dark.
        EXPECT_EQ(t.of(false).rgb(), QColor(0, 0, 0).rgb());
        EXPECT_EQ(t.of(true).rgb(), QColor(255, 255, 255).rgb());
    }
    EXPECT_EQ(ColorTokens::hairline(&dark), ColorTokens::hairline(true));
}
