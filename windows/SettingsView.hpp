#pragma once
// The settings window: its seven pages as tabs (general, dictation, language, dictionary,
// shortcuts, models, about), a page requested through the application model selected when it
// arrives, and the settings identifier given to its own window when it is first shown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppModel.hpp"
#include "ui/GlassWindow.hpp"
#include "windows/DesktopSettings.hpp"

class QCheckBox;
class QTabWidget;

namespace lark::ui {

enum class SettingsTab { general, dictation, language, dictionary, shortcuts, models, about };

std::string_view rawValue(SettingsTab tab);
// The tab of exactly that raw value; none for any other text.
std::optional<SettingsTab> settingsTabNamed(std::string_view raw);
QString title(SettingsTab tab);
std::string_view symbol(SettingsTab tab);

class AboutSettings;
class DictationSettings;
class DictionarySettings;
class GeneralSettings;
class LanguageSettings;
class ModelSettings;
class ShortcutSettings;

class SettingsView final : public GlassWindow {
public:
    // `panels`: the desktop's own settings panels that the Shortcuts page's buttons open.
    explicit SettingsView(AppModel& model, DesktopPanels panels = {});

    SettingsTab currentTab() const;
    void select(SettingsTab tab);
    QWidget* page(SettingsTab tab) const;
    QTabWidget* tabs() const { return tabs_; }
    QCheckBox* launchAtLoginToggle() const;

    GeneralSettings* general() const { return general_; }
    DictationSettings* dictation() const { return dictation_; }
    LanguageSettings* language() const { return language_; }
    DictionarySettings* dictionary() const { return dictionary_; }
    ShortcutSettings* shortcuts() const { return shortcuts_; }
    ModelSettings* models() const { return models_; }
    AboutSettings* about() const { return about_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyTabRequest();

    AppModel& model_;
    QTabWidget* tabs_ = nullptr;
    std::vector<QWidget*> pages_;
    GeneralSettings* general_ = nullptr;
    DictationSettings* dictation_ = nullptr;
    LanguageSettings* language_ = nullptr;
    DictionarySettings* dictionary_ = nullptr;
    ShortcutSettings* shortcuts_ = nullptr;
    ModelSettings* models_ = nullptr;
    AboutSettings* about_ = nullptr;
    bool placed_ = false;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
