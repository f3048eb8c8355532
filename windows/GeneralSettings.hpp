#pragma once
// The General page: launch at login (the XDG autostart entry) and the automatic update check,
// which shows as unavailable, with the platform's reason, while the build carries no update key.

#include <vector>

#include "app/AppModel.hpp"
#include "windows/OptionToggle.hpp"
#include "windows/SettingsPage.hpp"

namespace lark::ui {

class GeneralSettings final : public SettingsPage {
public:
    explicit GeneralSettings(AppModel& model, QWidget* parent = nullptr);

    OptionToggle* launchAtLogin() const { return launchAtLogin_; }
    OptionToggle* automaticUpdates() const { return automaticUpdates_; }

private:
    void refresh();
    QString updatesDetail() const;

    AppModel& model_;
    OptionToggle* launchAtLogin_;
    OptionToggle* automaticUpdates_;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
