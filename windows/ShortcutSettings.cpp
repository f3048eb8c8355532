/*
 * Shows and edits two global shortcuts and the dictation key, and explains how keys reach the
 * application on this desktop. The constructor builds the rows with empty badges and route texts,
 * then connects the model's observables to refresh(), which fills them from the current state. The
 * static functions turn a KeyRoute into text, commands, key caps and the press-to-toggle choice,
 * and they have to agree on each route, since the explanation refers to the commands shown below
 * it. A new key choice goes through chooseDictationKey() into the settings, the hotkeys and the
 * model.
 */
#include "windows/ShortcutSettings.hpp"

#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/KeyCaps.hpp"
#include "ui/ShortcutHint.hpp"
#include "ui/StatusBadge.hpp"
#include "ui/Text.hpp"
#include "windows/DesktopSettings.hpp"
#include "windows/PageText.hpp"
#include "windows/ShortcutRecorder.hpp"

namespace lark::ui {

namespace {
constexpr int routeTextWidth = 320;
// Used as the layout's spacing and again in the height sum of refresh(); if the two differed, the
// row would be too low or too high for its labels.
constexpr int routeSpacing = 6;
// Upper width of the hints column, from which refresh() takes the key caps and hintGap to find the
// wrapping width of the hold label.
constexpr int hintWidth = 260;
constexpr int hintGap = 8 + 8 + 8;  // between a hint's label and its key caps
}

// An unset shortcut wins over a conflict, so a conflict entry left for a cleared shortcut is not
// shown. The third field, set for a conflict alone, makes refresh() show the note asking for
// different keys.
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

// Explains the route in one or more lines. X11 and input devices return at once; the portal and
// command routes collect lines and may end with the reason why there is no command. With the
// command route, locked input devices, no toggle command, portal none and the problem "x", four
// lines result: the held-key sentence, bindCommand, the input group hint and "No command can be
// offered: x".
QString ShortcutSettings::keyRouteText(const platform::KeyRoute& route) {
    using Kind = platform::KeyRoute::Kind;
    using Portal = platform::KeyRoute::Portal;
    // The order told here (toggle, cancel, palette, rewrite) is the order in which
    // keyRouteCommands() lists the commands; change both together.
    const QString bindCommand =
        localized("Bind keys in the desktop\u2019s keyboard settings to the commands below: the "
                  "first starts a hands-free dictation and finishes it; the others cancel it, open "
                  "the command palette and rewrite the selection.",
                  "Belege in den Tastatureinstellungen der Arbeitsumgebung Tasten mit den Befehlen "
                  "unten: Der erste startet ein freihändiges Diktat und beendet es; die anderen "
                  "brechen es ab, öffnen die Befehlspalette und schreiben die Markierung um.");
    const QString noCommand = localized("No command can be offered: ", "Es kann kein Befehl angeboten werden: ");
    QStringList lines;
    switch (route.kind) {
    case Kind::x11:
        return localized("Keys are heard through the X server.", "Tasten werden über den X-Server gehört.");
    case Kind::inputDevices:
        return localized("Keys are read from the keyboard\u2019s input devices; no other app loses a key.",
                         "Tasten werden direkt von den Eingabegeräten der Tastatur gelesen; keine andere "
                         "App verliert dabei eine Taste.");
    case Kind::portal:
        switch (route.portal) {
        case Portal::none:
        case Portal::asking:
            lines << localized("The desktop asks you to allow Larkscriber\u2019s shortcuts.",
                               "Die Arbeitsumgebung bittet darum, die Kurzbefehle von Larkscriber zu "
                               "erlauben.");
            break;
        case Portal::bound:
            lines << localized("Keys come from the desktop\u2019s shortcut service; change them in the "
                               "desktop\u2019s settings.",
                               "Tasten kommen vom Kurzbefehl-Dienst der Arbeitsumgebung; ändern lassen sie "
                               "sich in deren Einstellungen.");
            // keyRouteTriggers() gives an empty string when no trigger is known; adding that would
            // leave a blank line in the text.
            if (const QString triggers = keyRouteTriggers(route); !triggers.isEmpty()) lines << triggers;
            if (route.handsFree) {
                lines << localized("This desktop reports no key release: the key starts a hands-free "
                                   "dictation, and pressing it again finishes it.",
                                   "Diese Arbeitsumgebung meldet kein Loslassen der Taste: Die Taste "
                                   "startet ein freihändiges Diktat, erneutes Drücken beendet es.");
            }
            lines << localized("Escape cannot cancel a dictation here; the command below does.",
                               "Escape kann hier kein Diktat abbrechen; der Befehl unten tut es.");
            break;
        case Portal::refused:
            lines << localized("The shortcuts were not allowed.", "Die Kurzbefehle wurden nicht erlaubt.")
                  << bindCommand;
            break;
        case Portal::failed:
            lines << localized("The desktop\u2019s shortcut service failed: ",
                               "Der Kurzbefehl-Dienst der Arbeitsumgebung ist gescheitert: ") +
                         QString::fromStdString(route.problem)
                  << bindCommand;
            break;
        case Portal::lost:
            lines << localized("The desktop\u2019s shortcut service went away; the shortcuts are bound "
                               "again once it is back.",
                               "Der Kurzbefehl-Dienst der Arbeitsumgebung ist weg; die Kurzbefehle werden "
                               "wieder gebunden, sobald er zurück ist.")
                  << bindCommand;
            break;
        }
        break;
    case Kind::command:
        lines << localized("This desktop does not let apps hear a held key.",
                           "Diese Arbeitsumgebung lässt Apps keine gehaltene Taste hören.")
              << bindCommand;
        if (route.inputDevicesLocked) {
            lines << localized("To hold the key instead, join the input group (see the README); it lets "
                               "apps read every keystroke.",
                               "Um die Taste stattdessen zu halten, tritt der Gruppe \u201Einput\u201C bei "
                               "(siehe README); sie erlaubt Apps, jeden Tastendruck zu lesen.");
        }
        break;
    }
    // A failed portal has put the problem into its own line above, and a lost one is explained by
    // its own sentence, so neither adds it here. For a refused portal without a toggle command the
    // reason follows bindCommand.
    if (route.toggleCommand.empty() && !route.problem.empty() && route.portal != Portal::failed &&
        route.portal != Portal::lost) {
        lines << noCommand + QString::fromStdString(route.problem);
    }
    return lines.join(QLatin1Char('\n'));
}

// Lists the triggers in the fixed order of the array, whatever the map's order. An id missing from
// the map gives no line, while one present with empty text reads as not set: "Ctrl+D" for
// dictation and an empty palette entry give "Dictation: Ctrl+D" and "Command palette: Not set".
QString ShortcutSettings::keyRouteTriggers(const platform::KeyRoute& route) {
    struct Named {
        std::string id;
        QString title;
    };
    const Named shortcuts[] = {
        {platform::KeyRoute::dictationShortcut, localized("Dictation", "Diktat")},
        {std::string(platform::shortcuts::commandPalette.name), localized("Command palette", "Befehlspalette")},
        {std::string(platform::shortcuts::rewriteSelection.name),
         localized("Rewrite selection", "Markierung umschreiben")},
    };
    QStringList lines;
    for (const Named& shortcut : shortcuts) {
        const auto it = route.triggers.find(shortcut.id);
        if (it == route.triggers.end()) continue;
        const QString trigger = it->second.empty() ? localized("Not set", "Nicht festgelegt")
                                                   : QString::fromStdString(it->second);
        lines << shortcut.title + QStringLiteral(": ") + trigger;
    }
    return lines.join(QLatin1Char('\n'));
}

// True where one press starts a dictation and another ends it. A portal counts as long as it is
// not bound, so none and asking are included; a bound one counts just when handsFree is set. X11
// and input devices give false whatever handsFree says.
bool ShortcutSettings::pressToToggle(const platform::KeyRoute& route) {
    using Kind = platform::KeyRoute::Kind;
    if (route.kind == Kind::command) return true;
    // A refused or lost shortcut service leaves the bound command; a bound one without releases
    // makes every press a tap.
    return route.kind == Kind::portal && (route.portal != platform::KeyRoute::Portal::bound || route.handsFree);
}

// Caps for the dictation hints, empty where no key is known: on the command route, with an unbound
// portal, or with a bound one whose trigger is missing or empty. A bound trigger becomes a single
// cap with its whole text, such as "Ctrl+D". The key chosen in the picker counts on X11 and input
// devices alone.
QStringList ShortcutSettings::dictationCaps(const platform::KeyRoute& route, DictationKey key) {
    using Kind = platform::KeyRoute::Kind;
    if (route.kind == Kind::command) return {};
    if (route.kind == Kind::portal) {
        if (route.portal != platform::KeyRoute::Portal::bound) return {};
        const auto it = route.triggers.find(platform::KeyRoute::dictationShortcut);
        if (it == route.triggers.end() || it->second.empty()) return {};
        return {QString::fromStdString(it->second)};
    }
    return {dictationKeyCap(key)};
}

// Commands for the user to bind, one per line, or an empty string, which makes refresh() hide the
// label. An empty toggle command suppresses the others too, also the cancel command of a bound
// portal.
QString ShortcutSettings::keyRouteCommands(const platform::KeyRoute& route) {
    using Kind = platform::KeyRoute::Kind;
    using Portal = platform::KeyRoute::Portal;
    if (route.toggleCommand.empty()) return {};
    if (route.kind == Kind::portal && route.portal == Portal::bound) {
        return QString::fromStdString(route.cancelCommand);
    }
    if (route.kind != Kind::command && !(route.kind == Kind::portal && (route.portal == Portal::refused ||
                                                                          route.portal == Portal::failed ||
                                                                          route.portal == Portal::lost))) {
        return {};
    }
    return QStringList{
        QString::fromStdString(route.toggleCommand),
        QString::fromStdString(route.cancelCommand),
        QString::fromStdString(route.paletteCommand),
        QString::fromStdString(route.rewriteCommand),
    }.join(QLatin1Char('\n'));
}

// Builds the row's stack of recorder, badge, conflict note and optional extra, and enters it in
// rows_, where refresh() and the lookups by name find it. `extra` moves under the row's box, so it
// is hidden and deleted together with the box. The badge starts without text or colour until the
// first refresh().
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

ShortcutSettings::ShortcutSettings(AppModel& model, DesktopPanels panels, QWidget* parent)
    : SettingsPage(standardWidth, parent), model_(model), panels_(panels) {
    auto* paletteNote = styledLabel(localized("Opens Larkscriber from any app.",
                                              "Öffnet Larkscriber aus jeder App."),
                                    TextStyles::caption, Tone::secondary, this);
    addRow(localized("Command palette", "Befehlspalette"),
           shortcutRow(platform::shortcuts::commandPalette, paletteNote));

    // Note and button share a container so that refresh() can hide both at once through
    // accessNote_->parentWidget(); with the note placed elsewhere, that call would hide another
    // widget.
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
        // Items follow allDictationKeys(), so a chosen item's index can be used in that list.
        // refresh() selects index 1 for the left key, which needs the right key to come first.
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

    auto* route = new QWidget(this);
    auto* routeColumn = new QVBoxLayout(route);
    routeColumn->setContentsMargins(0, 0, 0, 0);
    routeColumn->setSpacing(routeSpacing);
    routeNote_ = styledLabel(QString(), TextStyles::caption, Tone::secondary, route);
    routeNote_->setObjectName("shortcuts.keyRoute");
    routeCommands_ = styledLabel(QString(), TextStyles::caption, Tone::primary, route);
    routeCommands_->setObjectName("shortcuts.keyCommands");
    routeCommands_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    routeCommands_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The page takes its height from the rows' size hints, which a wrapping label does not give
    // for its real width: both have a width that fits the field column in both languages, and
    // the height of their text at that width.
    for (StyledLabel* label : {routeNote_, routeCommands_}) label->setFixedWidth(routeTextWidth);
    routeColumn->addWidget(routeNote_);
    routeColumn->addWidget(routeCommands_);
    addRow(localized("Keys", "Tasten"), route);

    auto* hints = new QWidget(this);
    auto* hintColumn = new QVBoxLayout(hints);
    hintColumn->setContentsMargins(0, 0, 0, 0);
    hintColumn->setSpacing(8);
    hold_ = new ShortcutHint(localized("Hold to dictate", "Halten zum Diktieren"), {}, hints);
    tap_ = new ShortcutHint(localized("Tap for hands-free", "Tippen für Freisprechen"), {}, hints);
    cancel_ = new ShortcutHint(localized("Cancel", "Abbrechen"), {QStringLiteral("esc")}, hints);
    for (ShortcutHint* h : {hold_, tap_, cancel_}) {
        h->setFont(Theme::font(TextStyles::callout));
        hintColumn->addWidget(h);
    }
    hints->setMaximumWidth(hintWidth);
    addRow(localized("How it works", "So geht\u2019s"), hints);

    // activated comes from the user's choice alone, not from setCurrentIndex(), so refresh()
    // cannot lead back into a change of the key.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        chooseDictationKey(allDictationKeys()[static_cast<std::size_t>(index)]);
    });
    connect(accessButton_, &QPushButton::clicked, this, [this] {
        model_.openAccessibilitySettings();
        panels_.open(DesktopPanel::accessibility);
    });
    connect(inputButton_, &QPushButton::clicked, this, [this] {
        model_.openInputMonitoringSettings();
        panels_.open(DesktopPanel::keyboard);
    });
    // The widgets refresh() writes to have to exist by now, which is why the watches are set after
    // them. An observable read there and not listed here would leave the page stale after a
    // change.
    watch(watches_, [this] { refresh(); }, model_.permissionRevision, model_.shortcutRevision,
          model_.shortcutConflicts, model_.hotkeyReady, model_.shortcutSignature,
          model_.settings.dictationKey, model_.keyRoute);
    watches_.push_back(model_.platform().shortcuts.observeEdits([this] { refresh(); }));
    refresh();
}

// The setting is written first, and it is watched, so the page follows from there. The hotkeys get
// the key code derived from the same key, and the model's refresh comes last, when both already
// hold the new key.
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

// Reads the model and writes to the widgets alone, so running it again for several changes does no
// harm. The order matters further down: labels get their text and visibility first, and their
// heights are measured after that.
void ShortcutSettings::refresh() {
    for (const Row& r : rows_) {
        const Status s = shortcutStatus(model_, r.name);
        r.badge->setTitle(s.title);
        r.badge->setTint(Theme::standard(s.tint, this));
        r.takenNote->setVisible(s.taken);
        if (!r.recorder->isRecording()) r.recorder->refresh();
    }
    const bool trusted = model_.platform().permissions.isAccessibilityTrusted(false);
    // Hides the container with the note and the button in it. The button has a condition of its
    // own as well: it shows only where a command for the panel exists.
    accessNote_->parentWidget()->setVisible(!trusted);
    accessButton_->setVisible(panels_.command(DesktopPanel::accessibility).has_value());

    const DictationKey key = model_.settings.dictationKey.get();
    {
        const QSignalBlocker quiet(picker_);
        picker_->setCurrentIndex(key == DictationKey::leftOption ? 1 : 0);
    }
    const bool ready = model_.hotkeyReady.get();
    keyBadge_->setTitle(ready ? localized("Ready", "Bereit")
                              : localized(model_.platform().words.keyAccess) +
                                    localized(" required", " fehlt"));
    keyBadge_->setTint(Theme::standard(ready ? StandardColor::green : StandardColor::orange, this));
    inputNote_->setVisible(!ready);
    inputButton_->setVisible(!ready && panels_.command(DesktopPanel::keyboard).has_value());
    routeNote_->setText(keyRouteText(model_.keyRoute.get()));
    const QString commands = keyRouteCommands(model_.keyRoute.get());
    routeCommands_->setText(commands);
    routeCommands_->setVisible(!commands.isEmpty());
    // Adds up the height of the row by hand. A note of 48 and commands of 64 give 48 + 6 + 64 =
    // 118; with the commands hidden the note's 48 remain, without a gap.
    int routeHeight = 0;
    for (StyledLabel* label : {routeNote_, routeCommands_}) {
        label->ensurePolished();  // the style's font, which the text is drawn in
        // A label without text has no height for a width (-1): it takes none.
        int height = label->heightForWidth(routeTextWidth);
        if (height < 0) height = label->text().isEmpty() ? 0 : label->sizeHint().height();
        label->setFixedHeight(height);
        // isHidden() and not isVisible(): before the page is shown isVisible() is false for both
        // labels, which would make the sum 0. The visibility of the commands is set above, before
        // it is asked for here.
        if (!label->isHidden()) routeHeight += label->height() + (routeHeight > 0 ? routeSpacing : 0);
    }
    routeNote_->parentWidget()->setFixedHeight(routeHeight);
    // Where the key's release is not heard, one press starts a dictation and the next finishes it;
    // Escape is heard only where every key is.
    const platform::KeyRoute& keys = model_.keyRoute.get();
    const bool toggle = pressToToggle(keys);
    hold_->setLabel(toggle ? localized("Press your shortcut to start and again to finish",
                                       "Drücke deinen Kurzbefehl zum Starten und erneut zum Beenden")
                           : localized("Hold to dictate", "Halten zum Diktieren"));
    // The keys are set before the label's width is worked out below, since the size hint of the
    // caps depends on them.
    hold_->setKeys(dictationCaps(keys, key));
    tap_->setKeys(dictationCaps(keys, key));
    // The longer sentence wraps beside its key caps, at the height of its text there (the page
    // takes its rows' heights from their size hints).
    QLabel* holdLabel = hold_->labelWidget();
    holdLabel->setWordWrap(toggle);
    if (toggle) {
        // Caps 60 wide take 60 + 24 = 84, leaving 260 - 84 = 176 for the text; without caps the
        // label gets the full 260.
        const int caps = dictationCaps(keys, key).isEmpty() ? 0 : hold_->keyCaps()->sizeHint().width() + hintGap;
        const int width = hintWidth - caps;
        holdLabel->ensurePolished();
        // Word wrap and the style's font are already in place, so the height counts the lines as
        // they will be drawn.
        holdLabel->setFixedSize(width, holdLabel->heightForWidth(width));
    } else {
        // Undoes the fixed size left by an earlier toggle route; otherwise the short label would
        // keep the long sentence's box.
        holdLabel->setMinimumSize(0, 0);
        holdLabel->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    // In toggle mode the first hint already describes pressing the key, so the one about tapping
    // would only compete with it.
    tap_->setVisible(!toggle);
    cancel_->setVisible(keys.kind == platform::KeyRoute::Kind::x11 ||
                        keys.kind == platform::KeyRoute::Kind::inputDevices);
}

void ShortcutSettings::hideEvent(QHideEvent* event) {
    // Keeps a recording from running on while its page is hidden. stopRecording() returns at once
    // for idle recorders, so it does not matter whether their own hide events come before or
    // after.
    for (const Row& r : rows_) r.recorder->stopRecording();
    SettingsPage::hideEvent(event);
}

}  // namespace lark::ui
