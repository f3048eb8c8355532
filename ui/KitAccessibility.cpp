/*
 * Registers a factory with Qt that picks an accessibility interface for each kit widget by its C++
 * type. For an object it does not know, the factory returns null, which leaves the choice to Qt's
 * other factories.
 */
#include "ui/KitAccessibility.hpp"

#include <QAccessibleWidget>

#include "ui/BrandIcon.hpp"
#include "ui/IconTile.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/SectionHeader.hpp"

namespace lark::ui {

namespace {

class RowAccessible final : public QAccessibleWidget {
public:
    explicit RowAccessible(PaletteRow* row) : QAccessibleWidget(row, QAccessible::Button) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        // Read from the row at each query, so no copy of the selection can go stale. The cast
        // holds because the constructor accepts only a PaletteRow.
        s.selected = static_cast<PaletteRow*>(widget())->fields().isSelected;
        return s;
    }
    int childCount() const override { return 0; }  // one element for the whole row
};

class HiddenAccessible final : public QAccessibleWidget {
public:
    explicit HiddenAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // Set whatever the widget's real visibility, so an icon on the screen is still reported as
        // invisible.
        s.invisible = true;
        return s;
    }
};

QAccessibleInterface* kitInterface(const QString&, QObject* object) {
    // The widget check must come before the static_cast below, since Qt may ask about objects that
    // are not widgets.
    if (!object || !object->isWidgetType()) return nullptr;
    auto* w = static_cast<QWidget*>(object);
    if (auto* row = dynamic_cast<PaletteRow*>(w)) return new RowAccessible(row);
    if (dynamic_cast<SectionHeader*>(w)) return new QAccessibleWidget(w, QAccessible::Heading);
    if (dynamic_cast<KeyCaps*>(w)) return new QAccessibleWidget(w, QAccessible::StaticText);
    if (dynamic_cast<IconTile*>(w) || dynamic_cast<BrandIcon*>(w)) return new HiddenAccessible(w);
    return nullptr;
}

}  // namespace

void installKitAccessibility() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(&kitInterface);
}

}  // namespace lark::ui
