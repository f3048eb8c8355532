// The kit's components drawn off screen in light and dark: their sizes and colours.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <cmath>

#include "tests/support/QtApp.hpp"
#include "tests/ui/KitPictures.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/ActionBar.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/ActionBarDivider.hpp"
#include "ui/ActionMenu.hpp"
#include "ui/AppBadge.hpp"
#include "ui/BrandIcon.hpp"
#include "ui/BrandMark.hpp"
#include "ui/Card.hpp"
#include "ui/ColorTokens.hpp"
#include "ui/EmptyStateView.hpp"
#include "ui/GlassPanel.hpp"
#include "ui/GlassWindow.hpp"
#include "ui/IconTile.hpp"
#include "ui/KeyCap.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/PaletteSearchField.hpp"
#include "ui/SectionHeader.hpp"
#include "ui/ShortcutHint.hpp"
#include "ui/StatusBadge.hpp"
#include "ui/Theme.hpp"

using namespace lark;
using namespace lark::ui;
using test::Appearance;

namespace {

// Draws the kit's widgets off screen and checks them in two ways: size hints and layout rectangles
// against numbers worked out from font metrics, and single pixels against colours computed here. A
// widget goes through test::picture, which sets the palette and size. The expected colour is then
// built by stacking translucent layers with over() and compared by expectNear within a few steps
// per channel. The accessibility preferences are one shared object, so the fixture sets them
// before a test and clears reduceTransparency after it. Most tests also write pictures for a
// person to look at.
struct Components : ::testing::Test {
    Components() {
        // The application has to exist before the first QWidget is constructed, so this comes
        // before anything else.
        test::qtApplication();
        Theme::install();
        A11yPrefs::shared().reduceTransparency = false;
        A11yPrefs::shared().reduceMotion = false;
    }
    // Some tests switch reduceTransparency on and leave it so. Clearing it here keeps later tests
    // in the same process on translucent drawing, also when a check has failed.
    ~Components() override { A11yPrefs::shared().reduceTransparency = false; }

    // Saves both appearances of a widget as artifacts/ui-<name>-light.png / -dark.png.
    static void save(QWidget& w, const QString& name, QSize size = {}) {
        for (auto a : {Appearance::light, Appearance::dark}) {
            const QString file = QStringLiteral("ui-%1-%2.png")
                                     .arg(name, a == Appearance::dark ? "dark" : "light");
            // A default QSize is invalid, which makes framedPicture fall back to the size hint.
            // That call also gives the widget a temporary parent and then takes it away again,
            // which leaves the widget hidden.
            EXPECT_TRUE(test::framedPicture(w, a, size).save(test::artifactPath(file)));
        }
    }
};

// The colour `over` at its alpha composited on `under`.
QColor over(QColor top, QColor under) {
    // Source-over blending on channels from 0 to 1, then scaled to 255 and rounded. Black at alpha
    // 0.08 on white gives 0 x 0.08 + 1 x 0.92 = 0.92, so 235. The result is opaque, and the alpha
    // of the lower colour is ignored.
    const double a = top.alphaF();
    auto m = [a](double t, double u) { return static_cast<int>(std::lround((t * a + u * (1 - a)) * 255)); };
    return QColor(m(top.redF(), under.redF()), m(top.greenF(), under.greenF()),
                  m(top.blueF(), under.blueF()));
}

// Compares red, green and blue but not alpha, so a test that cares about translucency has to check
// alpha itself. The tolerance absorbs rounding in the painter's blending.
void expectNear(QColor actual, QColor expected, int tolerance = 3) {
    EXPECT_NEAR(actual.red(), expected.red(), tolerance) << actual.name().toStdString() << " vs "
                                                         << expected.name().toStdString();
    EXPECT_NEAR(actual.green(), expected.green(), tolerance);
    EXPECT_NEAR(actual.blue(), expected.blue(), tolerance);
}

// Only neighbouring channels are compared, so red and blue may differ by up to 10: (100, 105, 110)
// still counts as grey.
bool isGrey(QColor c) { return std::abs(c.red() - c.green()) < 6 && std::abs(c.green() - c.blue()) < 6; }

}  // namespace

TEST_F(Components, KeyCapsKeepTheirMinimumAndGrowWithLongNames) {
    KeyCap k("K");
    EXPECT_EQ(k.sizeHint(), QSize(20, 20));
    // Measured as "Esc" because that is the text shown for the cap "esc". The 10 added below is
    // the horizontal padding of both sides together.
    const double escText = QFontMetricsF(Theme::font(11, Weight::medium)).horizontalAdvance("Esc");
    KeyCap esc("esc");
    EXPECT_EQ(esc.sizeHint().width(), static_cast<int>(std::ceil(escText) + 10));
    EXPECT_GT(esc.sizeHint().width(), 20);
    KeyCap ctrl("⌘");  // shown as "Ctrl": wider than a letter
    EXPECT_GT(ctrl.sizeHint().width(), 20);

    KeyCaps caps({"⌃", "X"});
    // The second rectangle starts 3 after the first one ends, and the size hint stops at the right
    // edge of the last cap, with no gap after it.
    const auto rects = KeyCaps::layout(caps.keys(), {0, 0}, 20);
    EXPECT_DOUBLE_EQ(rects[1].left() - rects[0].right(), 3);
    EXPECT_EQ(caps.sizeHint().width(), static_cast<int>(std::ceil(rects[1].right())));
    for (auto a : {Appearance::light, Appearance::dark}) {
        KeyCap cap("K");
        const QImage img = test::picture(cap, a);
        // Asked for after picture(), which has set the palette of this appearance on the cap.
        const QColor window = Theme::windowBackground(&cap);
        // Halfway down and close to the left edge of a 20 wide cap, so the sample hits the fill
        // and not the letter in the middle.
        expectNear(test::colourAt(img, 2.5, 10), over(Theme::withOpacity(Theme::base(&cap), 0.08), window));
    }
    save(caps, "keycaps");
}

TEST_F(Components, IconTilesScaleEveryMetricWithTheirSize) {
    // Each metric is a fixed share of the side: 0.28 for the corner, 0.52 for the symbol, 0.08 for
    // the shadow's radius and 0.04 for its offset. For 22 the corner is 22 x 0.28 = 6.16.
    const auto m = IconTile::metrics(22);
    EXPECT_NEAR(m.cornerRadius, 6.16, 1e-9);
    EXPECT_NEAR(m.symbolSize, 11.44, 1e-9);
    EXPECT_NEAR(m.shadowRadius, 1.76, 1e-9);
    EXPECT_NEAR(m.shadowOffset, 0.88, 1e-9);
    // In a frame with room for the shadow, which a graphics effect draws outside the tile.
    QWidget host;
    // Owned by the host, which deletes it at the end of the test.
    auto* tile = new IconTile("mic.fill", Theme::standard(StandardColor::blue, false), 30, &host);
    EXPECT_EQ(tile->sizeHint(), QSize(30, 30));
    // The tile covers 5 to 35 in both directions. In a host 40 by 42 that leaves 5 on the left,
    // right and top but 7 below, where the offset shadow reaches furthest.
    tile->setGeometry(5, 5, 30, 30);
    const QImage img = test::picture(host, Appearance::light, QSize(40, 42));
    // Near the bottom edge the fill is the tint itself; under the tile lies its blue shadow.
    expectNear(test::colourAt(img, 20, 33), Theme::standard(StandardColor::blue, false), 14);
    // One unit below the tile's bottom edge at 35, so only the shadow and the window colour are
    // mixed here. On a neutral window a black shadow would darken red and blue alike, while a blue
    // one leaves blue ahead.
    const QColor shadow = test::colourAt(img, 20, 36);
    EXPECT_GT(shadow.blue() - shadow.red(), 4) << shadow.name().toStdString();
    save(host, "icontile", QSize(40, 42));
}

TEST_F(Components, APaletteRowIsFortyHighWithItsPartsInOrder) {
    const QColor blue = Theme::standard(StandardColor::blue, false);
    // The empty braces leave out the subtitle, the accessory and the keys. The last two flags are
    // selected and enabled.
    PaletteRow::Fields bare{"mic.fill", blue, "History", {}, {}, {}, false, true};
    const auto l = PaletteRow::layout(bare, 400);
    EXPECT_DOUBLE_EQ(l.tile.left(), 8);
    EXPECT_DOUBLE_EQ(l.tile.width(), 22);
    // Left padding 8, tile 22 and a gap of 12 put the title at 42.
    EXPECT_DOUBLE_EQ(l.title.left(), 8 + 22 + 12);
    // A part that is left out gets an empty rectangle, so the missing parts can be told from the
    // layout alone.
    EXPECT_TRUE(l.subtitle.isEmpty());
    EXPECT_TRUE(l.accessory.isEmpty());
    EXPECT_TRUE(l.keys.isEmpty());
    PaletteRow row(bare);
    EXPECT_EQ(row.sizeHint().height(), 40);

    PaletteRow::Fields full{"mic.fill", blue, "Start dictation", QString("Hands-free"),
                            QString("or hold Right Alt"), {"⌘", "K"}, true, true};
    const auto f = PaletteRow::layout(full, 600);
    EXPECT_DOUBLE_EQ(f.subtitle.left(), f.title.right() + 8);
    // The right-hand parts are placed from the right edge inwards: the keys end at 592 of 600, and
    // the accessory ends 12 before the keys begin.
    EXPECT_DOUBLE_EQ(f.keys.right(), 600 - 8);
    EXPECT_DOUBLE_EQ(f.accessory.right(), f.keys.left() - 12);
    // Between the left and right groups lies a flexible space of at least 8 with a gap of 12 on
    // either side, so 32 or more in all.
    EXPECT_GE(f.accessory.left() - f.subtitle.right(), 12 + 8 + 12);
    // Half of the row's height of 40, so the caps are centred vertically.
    EXPECT_DOUBLE_EQ(f.keys.center().y(), 20);

    PaletteRow selected(full);
    for (auto a : {Appearance::light, Appearance::dark}) {
        const QImage img = test::picture(selected, a, QSize(600, 40));
        const QColor window = Theme::windowBackground(&selected);
        // The selection fill lies behind the whole row, padding included.
        expectNear(test::colourAt(img, 4, 20), over(ColorTokens::selectionFill(&selected), window));
    }
    save(selected, "palettrow-selected", QSize(600, 40));
}

TEST_F(Components, ADisabledRowIsGreyAndHalfOpaqueWithItsSelection) {
    const QColor blue = Theme::standard(StandardColor::blue, false);
    // Selected but not enabled, a combination that has to show both states at once.
    PaletteRow row({"mic.fill", blue, "Start dictation", QString("Hands-free"), {}, {}, true, false});
    const QImage img = test::picture(row, Appearance::light, QSize(400, 40));
    const QColor window = Theme::windowBackground(&row);
    // The argument false asks for the light tone, to match the light picture. The selection fades
    // together with the row, so half of its opacity is expected.
    const QColor halfSelection = Theme::withOpacity(ColorTokens::selectionFill(false), 0.5);
    expectNear(test::colourAt(img, 4, 20), over(halfSelection, window));
    // The tile's fill near its bottom edge: grey, and lighter than an opaque one.
    const QColor tile = test::colourAt(img, 19, 29);
    // The row was given a blue tint, so a grey pixel shows that the disabled state replaces the
    // tint and does not merely fade it.
    EXPECT_TRUE(isGrey(tile)) << tile.name().toStdString();
    EXPECT_GT(tile.lightness(), 120);
    // Still a button to assistive technology, and the selected one.
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(&row);
    // Fatal on null, since the lines below dereference the pointer. Qt keeps ownership of the
    // interface, so it is not deleted here.
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->role(), QAccessible::Button);
    EXPECT_TRUE(access->state().selected);
    // The accessible name joins title and subtitle with a comma and a space.
    EXPECT_EQ(access->text(QAccessible::Name), "Start dictation, Hands-free");
    save(row, "palettrow-disabled", QSize(400, 40));

    int hovers = 0, clicks = 0;
    row.onHover = [&] { ++hovers; };
    row.onClick = [&] { ++clicks; };
    // save() changed the row's parent, which hides a widget, so it is shown again before it gets
    // mouse input. Its size is still the 400 by 40 set for the picture.
    row.show();
    QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(380, 20));  // on the spacer
    // The enabled field changes how the row looks but does not hold back onClick: one click on a
    // greyed row is still reported, and it is up to the caller what to do with it.
    EXPECT_EQ(clicks, 1);
}

TEST_F(Components, BadgesHeadersAndEmptyStatesHaveTheirPaddings) {
    const QFontMetricsF eleven(Theme::font(11, Weight::semibold));
    const QColor green = Theme::standard(StandardColor::green, false);
    StatusBadge badge("Ready", green);
    // Padding adds 14 to the text's width and 6 to its height. It is added before rounding up, so
    // the hint is the ceiling of the sum and the text is not clipped by a fraction.
    EXPECT_EQ(badge.sizeHint(), QSize(static_cast<int>(std::ceil(eleven.horizontalAdvance("Ready") + 14)),
                                      static_cast<int>(std::ceil(eleven.height() + 6))));
    const QImage img = test::picture(badge, Appearance::light);
    // At 1.5 below the top the sample lies in the padding above the text, where only the tint at
    // 0.14 covers the window. badge.width() is valid here because picture() has resized the badge.
    expectNear(test::colourAt(img, badge.width() / 2.0, 1.5), over(Theme::withOpacity(green, 0.14),
                                                                   Theme::windowBackground(&badge)));
    save(badge, "statusbadge");

    SectionHeader header("Dictation");
    EXPECT_EQ(header.sizeHint().height(), static_cast<int>(std::ceil(eleven.height() + 10)));
    // Expanding lets the header claim the whole width of its column, although its text needs far
    // less.
    EXPECT_EQ(header.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&header)->role(), QAccessible::Heading);
    save(header, "sectionheader", QSize(300, header.sizeHint().height()));

    EmptyStateView bare("magnifyingglass", "No results", std::nullopt);
    // Without a message the block is just symbol, gap and title. Its middle has to fall on 150,
    // half of the 300 offered, so an absent message must not reserve any height.
    const auto l = bare.layoutIn(QSizeF(400, 300));
    EXPECT_TRUE(l.message.isEmpty());
    EXPECT_DOUBLE_EQ(l.symbol.center().x(), 200);
    EXPECT_DOUBLE_EQ(l.title.center().x(), 200);
    EXPECT_NEAR((l.symbol.top() + l.title.bottom()) / 2, 150, 0.5);
    EXPECT_DOUBLE_EQ(l.title.top() - l.symbol.bottom(), 8);
    EmptyStateView full("clock", "No history yet",
                        QString("Dictations, rewrites and meetings appear here, newest first, so "
                                "you can paste them again."));
    const auto fl = full.layoutIn(QSizeF(500, 300));
    // The message is capped at 320 even though 500 is offered, which forces this long text to
    // wrap.
    EXPECT_LE(fl.message.width(), 320);
    EXPECT_GT(fl.message.height(), 20);  // wrapped over lines
    save(full, "emptystate", QSize(500, 240));

    AppBadge app("Ready");
    EXPECT_EQ(app.sizeHint().height(), 18);
    save(app, "appbadge");
}

TEST_F(Components, TheActionBarAndItsButtons) {
    auto* trailing = new QWidget;
    auto* row = new QHBoxLayout(trailing);
    row->setContentsMargins(0, 0, 0, 0);
    // The bar takes one trailing widget, so the buttons and the divider are grouped in a row of
    // their own. addWidget makes each of them a child of trailing.
    row->setSpacing(8);
    int pasted = 0;
    // The third argument picks the weight of the title: this button, given true, is measured in
    // semibold below, and the other one, given false, in medium.
    auto* paste = new ActionBarButton("Paste", {"↵"}, true, [&] { ++pasted; });
    auto* actions = new ActionBarButton("Actions", {"⌘", "K"}, false, {});
    row->addWidget(actions);
    row->addWidget(new ActionBarDivider);
    row->addWidget(paste);
    ActionBar bar(new AppBadge("Ready"), trailing);
    EXPECT_EQ(bar.sizeHint().height(), 40);
    EXPECT_EQ(paste->sizeHint().height(), 28);  // 20 high caps, padded 4 and 4
    const QFontMetricsF semibold(Theme::font(12, Weight::semibold));
    // Title rounded up, a gap of 6, the caps and 12 of padding, with the sum rounded up once more.
    EXPECT_EQ(paste->sizeHint().width(),
              static_cast<int>(std::ceil(std::ceil(semibold.horizontalAdvance("Paste")) + 6 +
                                         KeyCaps::sizeFor({"↵"}).width() + 12)));
    const QFontMetricsF medium(Theme::font(12, Weight::medium));
    EXPECT_EQ(actions->sizeHint().width(),
              static_cast<int>(std::ceil(std::ceil(medium.horizontalAdvance("Actions")) + 6 +
                                         KeyCaps::sizeFor({"⌘", "K"}).width() + 12)));
    for (auto a : {Appearance::light, Appearance::dark}) {
        const QImage img = test::picture(bar, a, QSize(600, 40));
        // The bar lays the base colour at 0.03 over the window. The hairline is then composited on
        // that result, so the order of the two over() calls matters.
        const QColor bg = over(Theme::withOpacity(Theme::base(&bar), 0.03), Theme::windowBackground(&bar));
        // At 0.5 the sample falls inside the one unit high line at the top edge. At 300 of 600 it
        // is in the empty stretch between the badge and the buttons, which also serves the next
        // check.
        expectNear(test::colourAt(img, 300, 0.5), over(ColorTokens::hairline(&bar), bg));
        expectNear(test::colourAt(img, 300, 20), bg);
    }
    save(bar, "actionbar", QSize(600, 40));
    paste->click();
    EXPECT_EQ(pasted, 1);
    // The key caps are left out of the accessible name.
    EXPECT_EQ(paste->accessibleName(), "Paste");
}

TEST_F(Components, TheActionMenuHighlightsTheCallersSelectionAndReportsHoverAndClicks) {
    std::vector<MenuAction> actions{
        {"paste", "Paste", "doc.on.clipboard", {"↵"}, false, {}},
        {"copy", "Copy to Clipboard", "doc.on.doc", {"⌘", "↵"}, false, {}},
        {"delete", "Delete Entry", "trash", {"⌃", "X"}, true, {}}};
    ActionMenu menu("Actions", actions, 0);
    EXPECT_EQ(menu.sizeHint().width(), 280);
    EXPECT_DOUBLE_EQ(menu.rowRect(0).height(), 30);
    // Rows 30 high lie 2 apart, and 6 of padding remain under the last one.
    EXPECT_DOUBLE_EQ(menu.rowRect(1).top() - menu.rowRect(0).bottom(), 2);
    EXPECT_DOUBLE_EQ(menu.rowRect(2).bottom() + 6, menu.sizeHint().height());
    // rowAt undoes rowRect: the centre of a row leads back to its index.
    EXPECT_EQ(menu.rowAt(menu.rowRect(2).center()), 2);

    std::vector<int> hovered;
    std::vector<std::string> ran;
    // The menu only reports the row under the pointer, and the caller decides. Without the
    // setSelection call here nothing in this test would move the highlight to the hovered row.
    menu.onSelectionChange = [&](int i) {
        hovered.push_back(i);
        menu.setSelection(i);
    };
    menu.onRun = [&](const MenuAction& a) { ran.push_back(a.id); };
    // The row rectangles were checked against the size hint, so the menu takes exactly that size
    // before they are used as mouse positions.
    menu.resize(menu.sizeHint());
    menu.show();
    QTest::mouseMove(&menu, menu.rowRect(2).center().toPoint());
    EXPECT_EQ(hovered, std::vector<int>{2});
    QTest::mouseMove(&menu, QPoint(3, 3));  // the padding: no row
    // Moving into the padding does not clear the selection, so the highlight stays on the row
    // hovered last.
    EXPECT_EQ(menu.selection(), 2);
    QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.rowRect(1).center().toPoint());
    // The row under the pointer is the one that runs, although the selection checked just before
    // was row 2. One click gives one run.
    EXPECT_EQ(ran, std::vector<std::string>{"copy"});
    menu.setSelection(7);  // out of range: no row is highlighted
    save(menu, "actionmenu-none");
    menu.setSelection(1);
    save(menu, "actionmenu");
    A11yPrefs::shared().reduceTransparency = true;
    save(menu, "actionmenu-solid");
}

TEST_F(Components, GlassIsTranslucentWithoutABorderOrSolidWithAHairline) {
    GlassPanel panel(12);
    panel.resize(200, 80);
    // This test does not use picture(), so it sets the palette itself.
    panel.setPalette(Theme::lightPalette());
    // Draws on a transparent image, because picture() fills its image with the opaque window
    // colour and would hide how translucent the panel is. DrawChildren alone leaves the widget's
    // own window background out.
    auto draw = [&] {
        QImage img(panel.size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, so it is cleared before the panel is blended onto
        // it.
        img.fill(Qt::transparent);
        panel.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        return img;
    };
    const QImage glass = draw();
    EXPECT_LT(glass.pixelColor(100, 40).alpha(), 255);
    // No border: the top row is the material like the rows below it.
    EXPECT_NEAR(glass.pixelColor(100, 0).alpha(), glass.pixelColor(100, 3).alpha(), 2);
    expectNear(glass.pixelColor(100, 0), glass.pixelColor(100, 3), 2);
    A11yPrefs::shared().reduceTransparency = true;
    // The same panel is drawn again without being rebuilt, so a changed preference has to show at
    // the next painting.
    const QImage solid = draw();
    EXPECT_EQ(solid.pixelColor(100, 40).alpha(), 255);
    expectNear(solid.pixelColor(100, 40), Theme::windowBackground(&panel), 1);
    // The solid form has a hairline in its top row, blended on the window colour, while the pixel
    // in the middle is the plain window colour.
    expectNear(solid.pixelColor(100, 0), over(ColorTokens::hairline(false), Theme::windowBackground(&panel)));
    save(panel, "glasspanel-solid", QSize(200, 80));
}

TEST_F(Components, WindowsAreAThinMaterialOrTheOpaqueWindowColour) {
    GlassWindow window;
    window.resize(120, 60);
    window.setPalette(Theme::darkPalette());
    auto draw = [&] {
        QImage img(window.size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        // Unlike the panel's picture, this uses the default render flags, which include the window
        // background.
        window.render(&img);
        return img.pixelColor(60, 30);
    };
    // Alpha is stored in steps of 1/255, about 0.004, so an exact comparison could fail on
    // rounding alone.
    EXPECT_NEAR(draw().alphaF(), GlassWindow::materialOpacity, 0.01);
    A11yPrefs::shared().reduceTransparency = true;
    const QColor solid = draw();
    EXPECT_EQ(solid.alpha(), 255);
    expectNear(solid, Theme::windowBackground(&window), 1);
}

TEST_F(Components, ACardTakesTheFullWidthWithItsPaddingAsMargins) {
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    column->setContentsMargins(0, 0, 0, 0);
    // Created without a parent. addWidget below hands it to the host, which deletes it.
    auto* card = new Card(16);
    auto* inside = new QVBoxLayout(card);
    inside->addWidget(new StatusBadge("short", Theme::standard(StandardColor::orange, false)));
    column->addWidget(card);
    host.resize(500, 100);
    // Showing the host runs its layout. Before that the card does not have its final width.
    host.show();
    // The badge inside is far narrower than 500, so this width comes from the card filling its
    // column and not from its content.
    EXPECT_EQ(card->width(), 500);
    // No margins are set on this layout in the test, so the 16 on each side comes from the card.
    EXPECT_EQ(inside->contentsMargins(), QMargins(16, 16, 16, 16));
    save(host, "card", QSize(500, 100));
}

TEST_F(Components, TheSearchFieldLeavesTextAndFocusToItsCaller) {
    PaletteSearchField field("Search for commands", 20);
    EXPECT_EQ(field.sizeHint().height(), 56);
    std::vector<QString> typed;
    field.textChanged = [&](const QString& t) { typed.push_back(t); };
    field.show();
    field.setFocused(true);
    // Three key clicks change the text three times, to "s", "se" and "set", which is where the
    // count of 3 below comes from.
    QTest::keyClicks(field.lineEdit(), "set");
    EXPECT_EQ(typed.back(), "set");
    // Reporting the caller's own change back could send a caller that sets the text from its state
    // round in a loop.
    field.setText("");  // set by the caller: no echo back
    EXPECT_EQ(typed.size(), 3u);
    EXPECT_EQ(field.lineEdit()->font().pixelSize(), 20);
    // No background of its own, and the window's colours in either appearance.
    field.setPalette(Theme::darkPalette());
    // A transparent base lets whatever lies behind the field show through.
    EXPECT_EQ(field.lineEdit()->palette().color(QPalette::Base).alpha(), 0);
    EXPECT_EQ(field.lineEdit()->palette().color(QPalette::PlaceholderText),
              Theme::darkPalette().color(QPalette::PlaceholderText));
    EXPECT_EQ(field.lineEdit()->palette().color(QPalette::Text),
              Theme::darkPalette().color(QPalette::Text));
    save(field, "searchfield", QSize(500, 56));
}

TEST_F(Components, TheBrandMarkFollowsItsGridAndTheTrayImageIsMadeOnce) {
    // On a 44 by 30 rectangle the mark's grid units equal coordinates: it starts at 4, 4.5 and
    // ends at 40, 4.5, both 4 in from the sides.
    const QPainterPath mark = BrandMark::path(QRectF(0, 0, 44, 30));
    EXPECT_EQ(mark.elementAt(0).x, 4);
    EXPECT_EQ(mark.elementAt(0).y, 4.5);
    EXPECT_EQ(mark.currentPosition(), QPointF(40, 4.5));
    // Doubling only the width doubles x and leaves y alone, so the two axes scale separately and
    // the mark stretches to its rectangle.
    const QPainterPath wide = BrandMark::path(QRectF(0, 0, 88, 30));
    EXPECT_EQ(wide.elementAt(0).x, 8);
    EXPECT_EQ(wide.currentPosition(), QPointF(80, 4.5));

    const auto m64 = BrandIcon::metrics(64);
    EXPECT_EQ(m64.cornerRadius, 14);
    EXPECT_EQ(m64.strokeWidth, 7);
    EXPECT_EQ(m64.insetX, 10);
    EXPECT_EQ(m64.insetY, 14);
    // Metrics scale linearly from the values at 64: 14 x 18 / 64 = 3.9375, and the stroke is 7 x
    // 18 / 64 = 1.96875.
    EXPECT_DOUBLE_EQ(BrandIcon::metrics(18).cornerRadius, 3.9375);
    EXPECT_DOUBLE_EQ(BrandIcon::metrics(18).strokeWidth, 1.96875);

    const QImage& tray = BrandMark::menuBarImage();
    // Equal addresses mean that both calls return the same stored image and not two equal ones.
    EXPECT_EQ(&tray, &BrandMark::menuBarImage());
    EXPECT_EQ(tray.deviceIndependentSize(), QSizeF(20, 14));
    // The stroke's start: 1 + 18 x 4/44 across and 1.2 + 11.6 x 0.15 down, drawn in black.
    const QColor start = tray.pixelColor(static_cast<int>(2.64 * 2), static_cast<int>(2.94 * 2));
    EXPECT_GT(start.alpha(), 200);
    // The mask removes the alpha byte, so that only the colour is compared with black.
    EXPECT_EQ(start.rgb() & 0xffffff, 0u);
    EXPECT_EQ(tray.pixelColor(20, 2).alpha(), 0);  // above the middle peak
    EXPECT_TRUE(tray.save(test::artifactPath("ui-trayimage.png")));

    BrandIcon icon(64);
    const QImage img = test::picture(icon, Appearance::light);
    // The mark ends 14 above the bottom edge, at 50, and half of its stroke of 7 reaches 53.5. At
    // 60 the sample is therefore plain background, and at the middle of the width it is clear of
    // the rounded corners.
    expectNear(test::colourAt(img, 32, 60), BrandMark::badgeBackground, 2);
    save(icon, "brandicon");
}
