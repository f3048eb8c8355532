#include "windows/SettingsView.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <array>

#include "app/BuildInfo.hpp"
#include "ui/Text.hpp"

namespace lark::ui {

namespace {

struct TabRow {
    SettingsTab tab;
    std::string_view raw;
    TextPair title;
};

constexpr std::array<TabRow, 7> tabRows{{
    {SettingsTab::general, "general", {"General", "Allgemein"}},
    {SettingsTab::dictation, "dictation", {"Dictation", "Diktat"}},
    {SettingsTab::language, "language", {"Language", "Sprache"}},
    {SettingsTab::dictionary, "dictionary", {"Dictionary", "Wörterbuch"}},
    {SettingsTab::shortcuts, "shortcuts", {"Shortcuts", "Kurzbefehle"}},
    {SettingsTab::models, "models", {"Models", "Modelle"}},
    {SettingsTab::about, "about", {"About", "Über"}},
}};

QWidget* page(QWidget* parent, const QString& heading) {
    auto* w = new QWidget(parent);
    auto* layout = new QVBoxLayout(w);
    auto* label = new QLabel(heading, w);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    layout->addWidget(label);
    return w;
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

SettingsView::SettingsView(AppModel& model) : model_(model) {
    setWindowTitle(localized("Settings", "Einstellungen"));
    auto* layout = new QHBoxLayout(this);
    tabs_ = new QListWidget(this);
    tabs_->setFixedWidth(160);
    pages_ = new QStackedWidget(this);
    layout->addWidget(tabs_);
    layout->addWidget(pages_, 1);

    for (const auto& row : tabRows) {
        tabs_->addItem(localized(row.title));
        QWidget* p = page(pages_, localized(row.title));
        auto* content = static_cast<QVBoxLayout*>(p->layout());
        switch (row.tab) {
        case SettingsTab::general: {
            launchAtLogin_ = new QCheckBox(localized("Launch at login", "Beim Anmelden starten"), p);
            launchAtLogin_->setObjectName("settings.launchAtLogin");
            launchAtLogin_->setChecked(model_.settings.launchAtLogin.get());
            connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
                model_.settings.launchAtLogin = on;
                model_.applyLaunchAtLogin();
            });
            content->addWidget(launchAtLogin_);
            break;
        }
        case SettingsTab::shortcuts: {
            auto* input = new QPushButton(localized("Input Monitoring", "Eingabeüberwachung"), p);
            connect(input, &QPushButton::clicked, this,
                    [this] { model_.openInputMonitoringSettings(); });
            auto* access = new QPushButton(localized("Accessibility", "Bedienungshilfen"), p);
            connect(access, &QPushButton::clicked, this,
                    [this] { model_.openAccessibilitySettings(); });
            content->addWidget(input);
            content->addWidget(access);
            break;
        }
        case SettingsTab::about:
            content->addWidget(new QLabel(QStringLiteral("Larkscriber ") + build::shortVersion, p));
            break;
        default:
            break;
        }
        content->addStretch(1);
        pages_->addWidget(p);
    }
    connect(tabs_, &QListWidget::currentRowChanged, pages_, &QStackedWidget::setCurrentIndex);
    tabs_->setCurrentRow(0);
    resize(640, 420);

    watch(watches_, [this] { takeTabRequest(); }, model_.settingsTabRequest);
    watch(watches_,
          [this] {
              const QSignalBlocker quiet(launchAtLogin_);
              launchAtLogin_->setChecked(model_.settings.launchAtLogin.get());
          },
          model_.settings.launchAtLogin);
}

SettingsTab SettingsView::currentTab() const {
    return tabRows[static_cast<std::size_t>(std::max(0, tabs_->currentRow()))].tab;
}

void SettingsView::select(SettingsTab tab) { tabs_->setCurrentRow(static_cast<int>(tab)); }

void SettingsView::takeTabRequest() {
    const auto& request = model_.settingsTabRequest.get();
    if (!request) return;
    if (auto tab = settingsTabNamed(*request)) {
        select(*tab);
        model_.settingsTabRequest = std::nullopt;
    }
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!placed_) {
        placed_ = true;
        setObjectName(QString::fromUtf8(settingsWindowIdentifier.data(),
                                        static_cast<int>(settingsWindowIdentifier.size())));
        model_.showWindow(isSettingsWindow);
    }
    model_.refreshDictationKey();
    takeTabRequest();
}

}  // namespace lark::ui
