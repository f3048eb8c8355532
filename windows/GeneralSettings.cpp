/*
 * Builds two switches that keep no state of their own. Flipping one writes to the settings or to
 * the updater, and a change in either place leads back through refresh(), which shows the stored
 * value on the switch. The updater is looked up again at each use and checked for null, so the
 * page also works where there is none.
 */
#include "windows/GeneralSettings.hpp"

#include <QCheckBox>

#include "app/Updater.hpp"
#include "ui/Text.hpp"

namespace lark::ui {

GeneralSettings::GeneralSettings(AppModel& model, QWidget* parent)
    : SettingsPage(standardWidth, parent), model_(model) {
    launchAtLogin_ = new OptionToggle(
        localized("Launch at login", "Beim Anmelden starten"),
        localized("Larkscriber waits " + model.platform().words.trayPlace.english + ".",
                  "Larkscriber wartet " + model.platform().words.trayPlace.german + "."),
        [this](bool on) {
            model_.settings.launchAtLogin = on;
            // Takes no argument, so the new value has to be in the settings before this call.
            model_.applyLaunchAtLogin();
        },
        this);
    launchAtLogin_->toggle()->setObjectName("settings.launchAtLogin");
    automaticUpdates_ = new OptionToggle(
        localized("Check automatically", "Automatisch suchen"),
        updatesDetail(),
        [](bool on) {
            if (Updater* updater = Updater::shared()) updater->setAutomaticallyChecksForUpdates(on);
        },
        this);
    automaticUpdates_->toggle()->setObjectName("settings.automaticUpdates");
    addRow(localized("Startup", "Start"), launchAtLogin_);
    addRow(localized("Updates", "Updates"), automaticUpdates_);

    watch(watches_, [this] { refresh(); }, model_.settings.launchAtLogin);
    if (Updater* updater = Updater::shared()) {
        watches_.push_back(updater->automaticallyChecksForUpdates().observe(
            [this](const bool&) { refresh(); }));
    }
    // The switches are created without a value; this gives them their first one.
    refresh();
}

QString GeneralSettings::updatesDetail() const {
    Updater* updater = Updater::shared();
    if (!updater || !updater->isStarted()) return localized(model_.platform().words.updatesUnavailable);
    return localized("Updates are signed and installed after you confirm.",
                     "Updates sind signiert und werden erst nach Bestätigung installiert.");
}

void GeneralSettings::refresh() {
    launchAtLogin_->showValue(model_.settings.launchAtLogin.get());
    // Without the build's update key the update component never starts: the switch shows as
    // unavailable.
    Updater* updater = Updater::shared();
    const bool available = updater && updater->isStarted();
    // The order matters: available is false for a null updater, so the pointer is not followed
    // then.
    automaticUpdates_->showValue(available && updater->automaticallyChecksForUpdates().get());
    automaticUpdates_->setEnabled(available);
}

}  // namespace lark::ui
