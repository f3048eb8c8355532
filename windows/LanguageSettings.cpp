/*
 * Offers two language lists and ties each to its own setting in both directions. A pick writes the
 * setting, and a change of either setting moves the highlights in both lists. Setting a highlight
 * writes nothing, so the two directions do not set each other off.
 */
#include "windows/LanguageSettings.hpp"

#include "ui/Text.hpp"
#include "windows/PageText.hpp"

namespace lark::ui {

LanguageSettings::LanguageSettings(AppModel& model, QWidget* parent)
    : SettingsPage(standardWidth, parent), model_(model) {
    const auto all = allSpeechChoices();
    // The translate list leaves out automatic, which names no language to translate into.
    std::vector<SpeechChoice> targets;
    for (SpeechChoice c : all) {
        if (c != SpeechChoice::automatic) targets.push_back(c);
    }
    speech_ = new LanguageField({all.begin(), all.end()},
                                [this](SpeechChoice c) { model_.settings.language = c; }, this);
    speech_->setObjectName("language.speech");
    translate_ = new LanguageField(std::move(targets),
                                   [this](SpeechChoice c) { model_.settings.translateTarget = c; },
                                   this);
    translate_->setObjectName("language.translate");
    addRow(localized("Speech", "Gesprochen"), speech_);
    addRow(localized("Translate to", "Übersetzen nach"), translate_);
    addRow(QString(), styledLabel(localized("Automatic detects the spoken language. A fixed choice "
                                            "is faster and more accurate.",
                                            "Automatisch erkennt die gesprochene Sprache. Eine "
                                            "feste Wahl ist schneller und genauer."),
                                  TextStyles::caption, Tone::secondary, this));
    auto refresh = [this] {
        speech_->showSelection(model_.settings.language.get());
        translate_->showSelection(model_.settings.translateTarget.get());
    };
    watch(watches_, refresh, model_.settings.language, model_.settings.translateTarget);
    // Puts the highlights on the stored values when the page opens. Until this call both fields
    // still hold automatic, which has no row in the translate list.
    refresh();
}

}  // namespace lark::ui
