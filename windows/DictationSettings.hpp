#pragma once
// The Dictation page: polishing of dictated text and the system's sound in meetings.

#include <vector>

#include "app/AppModel.hpp"
#include "windows/OptionToggle.hpp"
#include "windows/SettingsPage.hpp"

namespace lark::ui {

class DictationSettings final : public SettingsPage {
public:
    explicit DictationSettings(AppModel& model, QWidget* parent = nullptr);

    OptionToggle* polish() const { return polish_; }
    OptionToggle* systemAudio() const { return systemAudio_; }

private:
    void refresh();

    AppModel& model_;
    OptionToggle* polish_;
    OptionToggle* systemAudio_;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
