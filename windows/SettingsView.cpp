/*
 * Builds the settings window from one table, whose rows tie a tab's enum value to its raw name,
 * its title in two languages and its symbol. The enum value doubles as the index into that table,
 * into the page vector and into the tab widget, so all of them must keep the enum's order. The
 * constructor wraps each page in a centring frame and adds it as a tab. A tab can also be
 * requested by raw name through the model: the request is applied when it changes and at each
 * show, then cleared once it has selected a tab.
 */
#include "windows/SettingsView.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QTabWidget>
#include <QVBoxLayout>

#include <array>

#include "ui/Icons.hpp"
#include "ui/Theme.hpp"
#include "ui/Text.hpp"
#include "windows/AboutSettings.hpp"
#include "windows/DictationSettings.hpp"
#include "windows/DictionarySettings.hpp"
#include "windows/GeneralSettings.hpp"
#include "windows/LanguageSettings.hpp"
#include "windows/ModelSettings.hpp"
#include "windows/ShortcutSettings.hpp"

namespace lark::ui {

namespace {

struct TabRow {
    SettingsTab tab;
    std::string_view raw;
    TextPair title;
    std::string_view symbol;
};

// Rows stand in the enum's order, because rawValue(), title() and symbol() index with the cast
// value instead of searching. SettingsTab::language is 2 and must be row 2, or the lookups would
// return another tab's texts.
constexpr std::array<TabRow, 7> tabRows{{
    {SettingsTab::general, "general", {"General", "Allgemein"}, "gearshape"},
    {SettingsTab::dictation, "dictation", {"Dictation", "Diktat"}, "mic"},
    {SettingsTab::language, "language", {"Language", "Sprache"}, "globe"},
    {SettingsTab::dictionary, "dictionary", {"Dictionary", "Wörterbuch"}, "character.book.closed"},
    {SettingsTab::shortcuts, "shortcuts", {"Shortcuts", "Kurzbefehle"}, "command"},
    {SettingsTab::models, "models", {"Models", "Modelle"}, "cpu"},
    {SettingsTab::about, "about", {"About", "Über"}, "info.circle"},
}};

// A page at the top centre of its tab. The page sits in a row between two stretches rather than
// aligned in the column: a column asks an aligned item for its height at the column's width, so
// a page narrower than the tab would get too little height for the lines its texts wrap into.
QWidget* framed(QWidget* page, QWidget* parent) {
    auto* frame = new QWidget(parent);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(page);
    row->addStretch(1);
    // Adding the row to the column also gives the page its parent: the pages are made without one,
    // and the row belonged to no widget yet when the page was put in.
    column->addLayout(row);
    column->addStretch(1);
    return frame;
}

}  // namespace

std::string_view rawValue(SettingsTab tab) { return tabRows[static_cast<std::size_t>(tab)].raw; }

std::optional<SettingsTab> settingsTabNamed(std::string_view raw) {
    for (const auto& row : tabRows) {
        if (row.raw == raw) return row.tab;
    }
    return std::nullopt;
}

QString title(SettingsTab tab) { return localized(tabRows[static_cast<std::size_t>(tab)].title); }
std::string_view symbol(SettingsTab tab) { return tabRows[static_cast<std::size_t>(tab)].symbol; }

SettingsView::SettingsView(AppModel& model, DesktopPanels panels) : model_(model) {
    setWindowTitle(localized("Settings", "Einstellungen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(true);
    tabs_->setIconSize(QSize(16, 16));
    layout->addWidget(tabs_);

    general_ = new GeneralSettings(model_);
    dictation_ = new DictationSettings(model_);
    language_ = new LanguageSettings(model_);
    dictionary_ = new DictionarySettings(model_);
    shortcuts_ = new ShortcutSettings(model_, panels);
    models_ = new ModelSettings(model_);
    about_ = new AboutSettings;
    pages_ = {general_, dictation_, language_, dictionary_, shortcuts_, models_, about_};
    for (const auto& row : tabRows) {
        QWidget* p = pages_[static_cast<std::size_t>(row.tab)];
        QWidget* tab = framed(p, tabs_);
        tab->setObjectName(QString::fromUtf8(row.raw.data(), static_cast<int>(row.raw.size())));
        const QIcon icon(QPixmap::fromImage(Icons::image(row.symbol, 32, Theme::secondary(this))));
        tabs_->addTab(tab, icon, localized(row.title));
    }
    tabs_->setCurrentIndex(0);
    resize(720, 600);

    // A request present now is taken when the window shows.
    watch(watches_, [this] { applyTabRequest(); }, model_.settingsTabRequest);
}

QCheckBox* SettingsView::launchAtLoginToggle() const { return general_->launchAtLogin()->toggle(); }

QWidget* SettingsView::page(SettingsTab tab) const { return pages_[static_cast<std::size_t>(tab)]; }

SettingsTab SettingsView::currentTab() const {
    // An index of -1, which Qt reports when no tab is current, is raised to 0 and so read as the
    // general tab.
    return tabRows[static_cast<std::size_t>(std::max(0, tabs_->currentIndex()))].tab;
}

void SettingsView::select(SettingsTab tab) { tabs_->setCurrentIndex(static_cast<int>(tab)); }

void SettingsView::applyTabRequest() {
    const auto& request = model_.settingsTabRequest.get();
    if (!request) return;
    // A known name such as "models" selects index 5 and is then cleared, so a later show does not
    // select it again. An unknown name selects nothing and stays in the model. If clearing runs
    // this function again through the watch, it returns at the empty request.
    if (auto tab = settingsTabNamed(*request)) {
        select(*tab);
        model_.settingsTabRequest = std::nullopt;
    }
}

void SettingsView::showEvent(QShowEvent* event) {
    GlassWindow::showEvent(event);
    // Done once per window. The flag goes up before the calls, so a show event raised during them
    // skips this block.
    if (!placed_) {
        placed_ = true;
        setObjectName(QString::fromUtf8(settingsWindowIdentifier.data(),
                                        static_cast<int>(settingsWindowIdentifier.size())));
        model_.showWindow(isSettingsWindow);
    }
    model_.refreshDictationKey();
    applyTabRequest();
}

}  // namespace lark::ui
