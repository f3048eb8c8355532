#pragma once
// The settings window: its seven pages in a sidebar. For now the General page switches launch
// at login and the Shortcuts page opens the permission settings; the other pages join with
// their settings. The window gives itself the settings identifier when it is first shown.

#include <QWidget>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppModel.hpp"

class QCheckBox;
class QListWidget;
class QStackedWidget;

namespace lark::ui {

enum class SettingsTab { general, dictation, language, dictionary, shortcuts, models, about };

std::string_view rawValue(SettingsTab tab);
// The tab of exactly that raw value; none for any other text.
std::optional<SettingsTab> settingsTabNamed(std::string_view raw);
QString title(SettingsTab tab);

class SettingsView final : public QWidget {
public:
    explicit SettingsView(AppModel& model);

    SettingsTab currentTab() const;
    void select(SettingsTab tab);
    QCheckBox* launchAtLoginToggle() const { return launchAtLogin_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void takeTabRequest();

    AppModel& model_;
    QListWidget* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QCheckBox* launchAtLogin_ = nullptr;
    bool placed_ = false;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
