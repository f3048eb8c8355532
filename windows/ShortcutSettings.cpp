#include "windows/ShortcutSettings.hpp"

#include <QComboBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/ShortcutHint.hpp"
#include "ui/StatusBadge.hpp"
#include "ui/Text.hpp"
#include "windows/DesktopSettings.hpp"
#include "windows/PageText.hpp"
#include "windows/ShortcutRecorder.hpp"

namespace lark::ui {

ShortcutSettings::Status ShortcutSettings::shortcutStatus(AppModel& model,
                                                          const platform::ShortcutName& name) {
    if (!model.platform().shortcuts.shortcut(name)) {
        return {localized("Not set", "Nicht festgelegt"), StandardColor::orange};
    }
    if (model.shortcutConflicts.get().contains(std::string(name.name))) {
        return {localized("Taken by another app", "Von einer anderen App belegt"),
                StandardColor::orange, true};
    }
    return {localized("Ready", "Bereit"), StandardColor::green};
}

QString ShortcutSettings::dictationKeyCap(DictationKey key) {
    return key == DictationKey::leftOption ? localized("Left Alt", "Links Alt")
                                           : localized("Right Alt", "Rechts Alt");
}

QWidget* ShortcutSettings::shortcutRow(platform::ShortcutName name, QWidget* extra) {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* recorder = new ShortcutRecorder(model_.platform().shortcuts, name, box);
    recorder->setObjectName(QStringLiteral("shortcuts.recorder.") + QString::fromUtf8(name.name.data()));
    auto* badge = new StatusBadge(QString(), QColor(), box);
    auto* taken = styledLabel(localized("Choose different keys.", "Bitte andere Tasten wählen."),
                              TextStyles::caption, Tone::secondary, box);
    column->addWidget(recorder);
    column->addWidget(badge, 0, Qt::AlignLeft);
    column->addWidget(taken);
    if (extra) column->addWidget(extra);
    rows_.push_back({name, recorder, badge, taken});
    return box;
}

ShortcutSettings::ShortcutSettings(AppModel& model, QWidget* parent)
    : SettingsPage(standardWidth, parent), model_(model) {
    auto* paletteNote = styledLabel(localized("Opens Larkscriber from any app.",
                                              "Öffnet Larkscriber aus jeder App."),
                                    TextStyles::caption, Tone::secondary, this);
    addRow(localized("Command palette", "Befehlspalette"),
           shortcutRow(platform::shortcuts::commandPalette, paletteNote));

    auto* access = new QWidget(this);
    auto* accessColumn = new QVBoxLayout(access);
    accessColumn->setContentsMargins(0, 0, 0, 0);
    accessColumn->setSpacing(6);
    accessNote_ = styledLabel(localized("Accessibility is required to read the selected text.",
                                        "Bedienungshilfen werden gebraucht, um den markierten Text "
                                        "zu lesen."),
                              TextStyles::caption, Tone::secondary, access);
    accessButton_ = new QPushButton(localized("Open Settings", "Einstellungen öffnen"), access);
    accessButton_->setObjectName("shortcuts.openAccessibility");
    accessColumn->addWidget(accessNote_);
    accessColumn->addWidget(accessButton_, 0, Qt::AlignLeft);
    addRow(localized("Rewrite selection", "Markierung umschreiben"),
           shortcutRow(platform::shortcuts::rewriteSelection, access));

    picker_ = new QComboBox(this);
    picker_->setObjectName("shortcuts.dictationKey");
    // The Option keys are the Alt keys here.
    for (DictationKey key : allDictationKeys()) {
        picker_->addItem(key == DictationKey::leftOption ? localized("Left Alt", "Linke Alt")
                                                         : localized("Right Alt", "Rechte Alt"));
    }
    addRow(localized("Dictation key", "Diktat-Taste"), picker_);

    auto* status = new QWidget(this);
    auto* statusColumn = new QVBoxLayout(status);
    statusColumn->setContentsMargins(0, 0, 0, 0);
    statusColumn->setSpacing(8);
    keyBadge_ = new StatusBadge(QString(), QColor(), status);
    inputNote_ = styledLabel(localized("Larkscriber needs this to hear the Alt key in other apps.",
                                       "Larkscriber braucht das, um die Alt-Taste in anderen Apps "
                                       "zu hören."),
                             TextStyles::caption, Tone::secondary, status);
    inputButton_ = new QPushButton(localized("Open Settings", "Einstellungen öffnen"), status);
    inputButton_->setObjectName("shortcuts.openInputMonitoring");
    statusColumn->addWidget(keyBadge_, 0, Qt::AlignLeft);
    statusColumn->addWidget(inputNote_);
    statusColumn->addWidget(inputButton_, 0, Qt::AlignLeft);
    addRow(localized("Status", "Status"), status);

    auto* hints = new QWidget(this);
    auto* hintColumn = new QVBoxLayout(hints);
    hintColumn->setContentsMargins(0, 0, 0, 0);
    hintColumn->setSpacing(8);
    hold_ = new ShortcutHint(localized("Hold to dictate", "Halten zum Diktieren"), {}, hints);
    tap_ = new ShortcutHint(localized("Tap for hands-free", "Tippen für Freisprechen"), {}, hints);
    auto* cancel = new ShortcutHint(localized("Cancel", "Abbrechen"), {QStringLiteral("esc")}, hints);
    for (ShortcutHint* h : {hold_, tap_, cancel}) {
        h->setFont(Theme::font(TextStyles::callout));
        hintColumn->addWidget(h);
    }
    hints->setMaximumWidth(260);
    addRow(localized("How it works", "So geht\u2019s"), hints);

    connect(picker_, &QComboBox::activated, this, [this](int index) {
        chooseDictationKey(allDictationKeys()[static_cast<std::size_t>(index)]);
    });
    connect(accessButton_, &QPushButton::clicked, this, [this] {
        model_.openAccessibilitySettings();
        openDesktopPanel(DesktopPanel::accessibility);
    });
    connect(inputButton_, &QPushButton::clicked, this, [this] {
        model_.openInputMonitoringSettings();
        openDesktopPanel(DesktopPanel::keyboard);
    });
    watch(watches_, [this] { refresh(); }, model_.permissionRevision, model_.shortcutRevision,
          model_.shortcutConflicts, model_.hotkeyReady, model_.shortcutSignature,
          model_.settings.dictationKey);
    watches_.push_back(model_.platform().shortcuts.observeEdits([this] { refresh(); }));
    refresh();
}

void ShortcutSettings::chooseDictationKey(DictationKey key) {
    model_.settings.dictationKey = key;
    // A key held down at the switch is released first: the flow sees the end of its press.
    model_.hotkeys.setKeyCode(keyCode(key));
    model_.refreshDictationKey();
}

ShortcutRecorder* ShortcutSettings::recorder(std::string_view name) const {
    for (const Row& r : rows_) {
        if (r.name.name == name) return r.recorder;
    }
    return nullptr;
}

StatusBadge* ShortcutSettings::shortcutBadge(std::string_view name) const {
    for (const Row& r : rows_) {
        if (r.name.name == name) return r.badge;
    }
    return nullptr;
}

void ShortcutSettings::refresh() {
    for (const Row& r : rows_) {
        const Status s = shortcutStatus(model_, r.name);
        r.badge->setTitle(s.title);
        r.badge->setTint(Theme::standard(s.tint, this));
        r.takenNote->setVisible(s.taken);
        if (!r.recorder->isRecording()) r.recorder->refresh();
    }
    const bool trusted = model_.platform().permissions.isAccessibilityTrusted(false);
    accessNote_->parentWidget()->setVisible(!trusted);
    accessButton_->setVisible(desktopPanel(DesktopPanel::accessibility).has_value());

    const DictationKey key = model_.settings.dictationKey.get();
    {
        const QSignalBlocker quiet(picker_);
        picker_->setCurrentIndex(key == DictationKey::leftOption ? 1 : 0);
    }
    const bool ready = model_.hotkeyReady.get();
    keyBadge_->setTitle(ready ? localized("Ready", "Bereit")
                              : localized("Input Monitoring required", "Eingabeüberwachung fehlt"));
    keyBadge_->setTint(Theme::standard(ready ? StandardColor::green : StandardColor::orange, this));
    inputNote_->setVisible(!ready);
    inputButton_->setVisible(!ready && desktopPanel(DesktopPanel::keyboard).has_value());
    hold_->setKeys({dictationKeyCap(key)});
    tap_->setKeys({dictationKeyCap(key)});
}

void ShortcutSettings::hideEvent(QHideEvent* event) {
    for (const Row& r : rows_) r.recorder->stopRecording();
    SettingsPage::hideEvent(event);
}

}  // namespace lark::ui
