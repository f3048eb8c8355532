/*
 * Binds two switches to the model's settings in both directions. A switch writes its setting when
 * the user turns it, and a change of either setting, wherever it comes from, runs refresh(), which
 * shows both values again.
 */
#include "windows/DictationSettings.hpp"

#include <QCheckBox>

#include "ui/Text.hpp"

namespace lark::ui {

DictationSettings::DictationSettings(AppModel& model, QWidget* parent)
    : SettingsPage(standardWidth, parent), model_(model) {
    polish_ = new OptionToggle(
        localized("Polish text", "Text glätten"),
        localized("Fixes punctuation and filler words on this computer.",
                  "Korrigiert Satzzeichen und Füllwörter auf diesem Computer."),
        [this](bool on) { model_.settings.polishEnabled = on; }, this);
    polish_->toggle()->setObjectName("settings.polish");
    systemAudio_ = new OptionToggle(
        localized("Record system audio", "Systemton aufnehmen"),
        localized("Also records what this computer plays.",
                  "Nimmt auch auf, was dieser Computer abspielt."),
        [this](bool on) { model_.settings.systemAudioInMeetings = on; }, this);
    systemAudio_->toggle()->setObjectName("settings.systemAudio");
    addRow(localized("Text", "Text"), polish_);
    addRow(localized("Meetings", "Meetings"), systemAudio_);
    // The switches have to exist before the watch is set up, because refresh() uses both of them.
    watch(watches_, [this] { refresh(); }, model_.settings.polishEnabled,
          model_.settings.systemAudioInMeetings);
    // The switches were built without a value, so this gives them their first state.
    refresh();
}

void DictationSettings::refresh() {
    polish_->showValue(model_.settings.polishEnabled.get());
    systemAudio_->showValue(model_.settings.systemAudioInMeetings.get());
}

}  // namespace lark::ui
