// One sheet of every component of the kit, light on the left and dark on the right, written to
// artifacts/interface-kit.png for a person to look at.

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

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
#include "ui/EmptyStateView.hpp"
#include "ui/GlassPanel.hpp"
#include "ui/IconTile.hpp"
#include "ui/Icons.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/PaletteSearchField.hpp"
#include "ui/SectionHeader.hpp"
#include "ui/ShortcutHint.hpp"
#include "ui/StatusBadge.hpp"
#include "ui/Theme.hpp"

using namespace lark;
using namespace lark::ui;

namespace {

// Every symbol of the icon table in a grid, in the secondary colour.
class SymbolGrid final : public QWidget {
public:
    // Cells are 28 square, and the row count is rounded up by adding columns - 1 before dividing.
    // With 18 columns, 54 symbols need 71 / 18 = 3 rows and a hint of 504 by 84, while 55 need 72
    // / 18 = 4.
    QSize sizeHint() const override {
        const int n = static_cast<int>(Icons::symbols().size());
        return {columns * 28, (n + columns - 1) / columns * 28};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const auto symbols = Icons::symbols();
        for (int i = 0; i < static_cast<int>(symbols.size()); ++i) {
            // The remainder gives the column and the integer quotient the row. A margin of 5
            // centres the 18 wide icon in its cell. Symbol 20 lands in column 2 of row 1, at 61,
            // 33. The cell size has to agree with sizeHint(), or the last icons are cut off.
            Icons::paint(p, QRectF(i % columns * 28 + 5, i / columns * 28 + 5, 18, 18), symbols[i],
                         Theme::secondary(this));
        }
    }

private:
    static constexpr int columns = 18;
};

// Draws a glass panel with a label inside, for the sheet.
QWidget* glass(double radius, bool solid) {
    auto* panel = new GlassPanel(radius);
    auto* l = new QVBoxLayout(panel);
    l->setContentsMargins(14, 10, 14, 10);
    l->addWidget(new QLabel(solid ? "Glass, Reduce Transparency" : "Glass"));
    // With margins of 10 above and below, 24 remain for the label.
    panel->setFixedHeight(44);
    return panel;
}

// Builds one appearance of the sheet and returns it without a parent, so the caller has to put it
// in a layout or delete it. The widgets inside take their colours from the palette set on the
// column, but the tints are plain values and need the dark flag passed along.
QWidget* column(bool dark) {
    const auto tint = [dark](StandardColor c) { return Theme::standard(c, dark); };
    auto* col = new QWidget;
    col->setPalette(dark ? Theme::darkPalette() : Theme::lightPalette());
    // A child widget does not paint its palette's background by itself. Without this the dark
    // column would show the light sheet behind it.
    col->setAutoFillBackground(true);
    auto* v = new QVBoxLayout(col);
    v->setContentsMargins(20, 16, 20, 16);
    v->setSpacing(10);

    v->addWidget(new PaletteSearchField("Search for commands", 20));
    v->addWidget(new SectionHeader("Dictation"));
    // The four rows cover selected and plain, enabled and disabled, and rows with and without
    // subtitle, accessory and keys.
    v->addWidget(new PaletteRow({"mic.fill", tint(StandardColor::blue), "Start dictation",
                                 QString("Hands-free"), QString("or hold Right Alt"), {}, true, true}));
    v->addWidget(new PaletteRow({"wand.and.stars", tint(StandardColor::purple), "Rewrite selection",
                                 QString("Selected text"), {}, {"⇧", "⌘", "E"}, false, true}));
    v->addWidget(new PaletteRow({"checkmark", tint(StandardColor::green), "Finish dictation",
                                 QString("Insert the text"), {}, {}, true, false}));
    v->addWidget(new PaletteRow({"power", tint(StandardColor::red), "Quit Larkscriber", {}, {},
                                 {"⌘", "Q"}, false, true}));

    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(12);
    for (auto [symbol, color, size] :
         {std::tuple{"person.2.wave.2.fill", StandardColor::orange, 30.0},
          std::tuple{"doc.text.fill", StandardColor::teal, 30.0},
          std::tuple{"clock.arrow.circlepath", StandardColor::indigo, 22.0},
          std::tuple{"gearshape.fill", StandardColor::gray, 22.0},
          std::tuple{"sparkles", StandardColor::pink, 44.0}}) {
        // Centring keeps each tile at its own size. Without an alignment the layout could stretch
        // the smaller ones to the height of the largest, 44.
        tiles->addWidget(new IconTile(symbol, tint(color), size), 0, Qt::AlignVCenter);
    }
    tiles->addWidget(new BrandIcon(44), 0, Qt::AlignVCenter);
    tiles->addWidget(new StatusBadge("Ready", tint(StandardColor::green)), 0, Qt::AlignVCenter);
    tiles->addWidget(new StatusBadge("Update available", tint(StandardColor::orange)), 0,
                     Qt::AlignVCenter);
    // Takes up the remaining width, so the items stay together on the left.
    tiles->addStretch(1);
    v->addLayout(tiles);

    auto* caps = new QHBoxLayout;
    caps->setSpacing(16);
    for (const QStringList& keys : {QStringList{"⌘", "K"}, QStringList{"⌃", "X"},
                                    QStringList{"esc"}, QStringList{"⇧", "↵"},
                                    QStringList{"⌥", "F12"}}) {
        caps->addWidget(new KeyCaps(keys));
    }
    caps->addStretch(1);
    v->addLayout(caps);
    // The blank is given as the key itself and is shown as the word Space.
    v->addWidget(new ShortcutHint("Open the command palette", {"⌃", "⇧", " "}));

    auto* card = new Card(16);
    auto* inCard = new QVBoxLayout(card);
    inCard->addWidget(new QLabel("Summary"));
    inCard->addWidget(new QLabel("A card takes the full width offered."));
    v->addWidget(card);

    auto* glassRow = new QHBoxLayout;
    glassRow->addWidget(glass(12, false));
    glassRow->addWidget(new SymbolGrid);
    v->addLayout(glassRow);

    auto* menuRow = new QHBoxLayout;
    // The last argument is the highlighted row, here the second. The sheet is not interactive, so
    // the handlers are left empty.
    auto* menu = new ActionMenu("Actions",
                                {{"paste", "Paste", "doc.on.clipboard", {"↵"}, false, {}},
                                 {"copy", "Copy to Clipboard", "doc.on.doc", {"⌘", "↵"}, false, {}},
                                 {"delete", "Delete Entry", "trash", {"⌃", "X"}, true, {}}},
                                1);
    menuRow->addWidget(menu, 0, Qt::AlignTop);
    menuRow->addSpacing(16);
    auto* empty = new EmptyStateView("magnifyingglass", "No results",
                                     QString("Try another word, or clear the search."));
    // Stretch 1 gives the empty state the width that the menu leaves over.
    menuRow->addWidget(empty, 1);
    v->addLayout(menuRow);

    // The bar takes a single trailing widget, so the buttons and their divider are wrapped in one,
    // without margins of its own.
    auto* trailing = new QWidget;
    auto* t = new QHBoxLayout(trailing);
    t->setContentsMargins(0, 0, 0, 0);
    t->setSpacing(8);
    t->addWidget(new ActionBarButton("Actions", {"⌘", "K"}, false, {}));
    t->addWidget(new ActionBarDivider, 0, Qt::AlignVCenter);
    t->addWidget(new ActionBarButton("Paste", {"↵"}, true, {}));
    v->addWidget(new ActionBar(new AppBadge("Ready"), trailing));
    return col;
}

}  // namespace

TEST(InterfaceKitSheet, EveryComponentInLightAndDark) {
    // The application comes first, since both the theme and the widgets depend on it.
    test::qtApplication();
    Theme::install();
    // The preference is shared by the whole process, so it is set here and not assumed. The glass
    // panel is meant to appear in its translucent form.
    A11yPrefs::shared().reduceTransparency = false;
    QWidget sheet;
    sheet.setPalette(Theme::lightPalette());
    auto* row = new QHBoxLayout(&sheet);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Adding a column to the row makes it a child of the sheet, which lives on the stack and
    // deletes both columns at the end.
    row->addWidget(column(false));
    row->addWidget(column(true));
    // The width is fixed for the two columns together, and the height follows from what they
    // contain.
    sheet.resize(1400, sheet.sizeHint().height());
    // Showing the sheet runs the nested layouts, so that all parts have their places before the
    // drawing.
    sheet.show();
    QImage image(sheet.size() * 2, QImage::Format_ARGB32_Premultiplied);
    // Twice the pixels at a ratio of 2: the painter keeps working in the sheet's own units, while
    // text and icons come out at double resolution.
    image.setDevicePixelRatio(2);
    image.fill(Qt::white);
    sheet.render(&image);
    ASSERT_TRUE(image.save(test::artifactPath("interface-kit.png")));
    // A loose lower bound. A collapsed layout would fail it, while ordinary changes in fonts or
    // spacing would not.
    EXPECT_GT(sheet.height(), 600);
}
