#pragma once
// The Language page: the spoken language (automatic or one of the languages) and the target of
// the translate rewrite, each a searchable list written to the settings at once.

#include <vector>

#include "app/AppModel.hpp"
#include "windows/LanguageField.hpp"
#include "windows/SettingsPage.hpp"

namespace lark::ui {

class LanguageSettings final : public SettingsPage {
public:
    explicit LanguageSettings(AppModel& model, QWidget* parent = nullptr);

    LanguageField* speech() const { return speech_; }
    LanguageField* translateTo() const { return translate_; }

private:
    AppModel& model_;
    LanguageField* speech_;
    LanguageField* translate_;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
