/*
 * Turns the model's current state into a flat list of palette rows, ranks those rows against typed
 * text, splits the result into titled blocks, and words the status line. Data runs one way:
 * paletteCommands builds the catalogue, paletteSearchResults filters and orders copies of it, and
 * paletteGroups numbers the rows by their position in those results. The model is read while the
 * list is built, whereas the action closures keep a reference to it and act later, so it must
 * outlive every command handed out. Search works on folded text, split into words on the command's
 * side and into tokens on the query's side.
 */
#include "ui/CommandPalette.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <utility>

#include "app/AppModel.hpp"
#include "app/Updater.hpp"
#include "ui/KeyPress.hpp"
#include "ui/Text.hpp"

namespace lark::ui {

using Case = CapturePhase::Case;

std::optional<PaletteSection> paletteSection(int raw) {
    // The range is checked before the cast, so that a raw value without an enumerator, such as 5
    // or -1, never becomes a PaletteSection. The bounds must follow the enum when a section is
    // added.
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<PaletteSection>(raw);
}

QString sectionTitle(PaletteSection section) {
    switch (section) {
    case PaletteSection::now: return localized("Now", "Aktuell");
    case PaletteSection::dictation: return localized("Dictation", "Diktat");
    case PaletteSection::transcribe: return localized("Transcribe", "Transkribieren");
    case PaletteSection::recent: return localized("Recent", "Zuletzt");
    // The application's name is the same in both languages, so it bypasses localized().
    case PaletteSection::app: return QStringLiteral("Larkscriber");
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new section has no title.
    return {};
}

// --- history display ---------------------------------------------------------------------------

HistorySourceStyle historySourceStyle(std::string_view source) {
    if (source == "rewrite") {
        return {"wand.and.stars", StandardColor::purple, localized("Rewrite", "Umschreiben")};
    }
    if (source == "meeting") {
        return {"person.2.fill", StandardColor::orange, localized("Meeting", "Meeting")};
    }
    // Every source other than the two tested above, an unknown or empty one included, is shown as
    // a dictation.
    return {"mic.fill", StandardColor::blue, localized("Dictation", "Diktat")};
}

namespace {

bool isLineBreak(char16_t c) {
    // The range 0x0A to 0x0D covers line feed, vertical tab, form feed and carriage return; the
    // rest are next line, line separator and paragraph separator.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

QString firstLine(const QString& text) {
    // Trimming first means that a text with leading blank lines starts directly at its first
    // visible line, and that a blank text becomes empty.
    const QString trimmed = text.trimmed();
    qsizetype start = 0;
    // The loop runs one step past the last character so that the end of the text closes a line
    // just as a break does. The size test comes first in the condition, which keeps trimmed[i]
    // from being read there. For "Hello\r\nworld" the break at index 5 ends the line and "Hello"
    // is returned.
    for (qsizetype i = 0; i <= trimmed.size(); ++i) {
        if (i == trimmed.size() || isLineBreak(trimmed[i].unicode())) {
            if (i > start) return trimmed.mid(start, i - start);
            start = i + 1;
        }
    }
    return trimmed;
}

// --- shortcut caps -------------------------------------------------------------------------------

QStringList shortcutKeyCaps(const platform::GlobalShortcuts& shortcuts,
                            const platform::ShortcutName& name) {
    const auto shortcut = shortcuts.shortcut(name);
    // An unset shortcut gives an empty list, so the row simply has no key caps.
    return shortcut ? shortcutCaps(*shortcut) : QStringList();
}

// --- the catalogue -------------------------------------------------------------------------------

namespace {

QStringList words(std::initializer_list<const char*> list) {
    QStringList out;
    // The literals are decoded as UTF-8 because some keywords hold umlauts, such as "übersetzen".
    for (const char* w : list) out << QString::fromUtf8(w);
    return out;
}

MenuAction action(std::string id, QString title, std::string symbol, QStringList keys,
                  bool destructive, std::function<void()> perform) {
    return MenuAction{std::move(id), std::move(title), std::move(symbol), std::move(keys),
                      destructive, std::move(perform)};
}

// A command with its fixed texts; the caller adds what depends on the state.
PaletteCommand command(std::string id, PaletteSection section, QString title,
                       std::optional<QString> subtitle, std::string symbol, StandardColor tint,
                       QStringList keywords) {
    // Accessory, keys and actions stay empty and isEnabled stays true unless the caller sets them
    // afterwards.
    PaletteCommand c;
    c.id = std::move(id);
    c.section = section;
    c.title = std::move(title);
    c.subtitle = std::move(subtitle);
    c.symbol = std::move(symbol);
    c.tint = tint;
    c.keywords = std::move(keywords);
    return c;
}

MenuAction openAction(AppModel& m, std::string id, QString title, std::string scene) {
    // The scene name is moved into the closure, which therefore owns its text, while the model is
    // held by reference.
    return action(std::move(id), std::move(title), "arrow.up.forward.app", {}, false,
                  [&m, scene = std::move(scene)] { m.openWindow(scene); });
}

QString dictationKeyHint(DictationKey key) {
    // Only leftOption selects the left wording; any other key value is described as the right Alt
    // key.
    const bool left = key == DictationKey::leftOption;
    return localized(left ? "or hold Left Alt" : "or hold Right Alt",
                     left ? "oder linke Alt-Taste halten" : "oder rechte Alt-Taste halten");
}

void appendHistory(AppModel& m, std::vector<PaletteCommand>& out) {
    const auto& entries = m.history.entries().get();
    const auto now = m.runtime().clock.wallNow();
    // At most five entries from the front of the list become rows; a shorter history gives fewer,
    // an empty one none.
    const std::size_t count = std::min<std::size_t>(entries.size(), 5);
    for (std::size_t i = 0; i < count; ++i) {
        const HistoryEntry& entry = entries[i];
        const auto style = historySourceStyle(entry.source);
        const QString polished = QString::fromStdString(entry.polished);
        // Id and text are copied out of the entry because the actions run later, when the history
        // may have changed and a reference into it could dangle. Deleting by id rather than by
        // index also hits the right entry after others were added or removed.
        const Uuid id = entry.id;
        const std::string text = entry.polished;
        PaletteCommand c;
        // The prefix keeps entry ids apart from the fixed commands, including the one whose id is
        // plain "history".
        c.id = "history." + entry.id.text();
        c.section = PaletteSection::recent;
        c.title = firstLine(polished);
        c.symbol = style.symbol;
        c.tint = style.tint;
        c.accessory = relativeDate(entry.date, now);
        // The whole text serves as a keyword, so an entry can be found by words on lines that its
        // title does not show. For example, a word from the third line still scores 1.
        c.keywords = QStringList{polished};
        c.actions = {
            action("paste", localized("Paste", "Einfügen"), "doc.on.clipboard", {"↵"}, false,
                   [&m, text] {
                       // Pasting has to wait until the palette is hidden, since the replacement is
                       // meant for the selection in the application behind it. The inner closure
                       // takes its own copy of the text and so does not depend on the outer one
                       // staying alive.
                       m.start(m.runAfterHidingApp([&m, text] { m.replaceSelection(text); }));
                   }),
            action("copy", localized("Copy to Clipboard", "Kopieren"), "doc.on.doc", {"⌘", "↵"},
                   false, [&m, text] { m.platform().pasteboard.setString(text); }),
            action("delete", localized("Delete Entry", "Eintrag löschen"), "trash", {"⌃", "X"},
                   true, [&m, id] { m.history.remove(id); }),
        };
        out.push_back(std::move(c));
    }
}

}  // namespace

std::vector<PaletteCommand> paletteCommands(AppModel& m) {
    std::vector<PaletteCommand> out;
    const CapturePhase& phase = m.phase.get();
    const bool idle = phase.is(Case::idle);
    // Both ways of recording count as one here. While the phase is working, neither idle nor
    // recording holds, so the finish and cancel rows are absent and the dictation and rewrite rows
    // are disabled.
    const bool recording = phase.is(Case::recording) || phase.is(Case::handsFree);
    using S = PaletteSection;
    using C = StandardColor;

    if (phase.is(Case::working)) {
        auto c = command("working", S::now, QString::fromStdString(phase.statusText()), {},
                         "ellipsis", C::gray, {});
        // This row only reports progress: it is disabled and has no actions, so code that takes a
        // command's first action must allow for an empty list.
        c.isEnabled = false;
        out.push_back(std::move(c));
    }
    if (recording) {
        auto finish = command("finish", S::now, localized("Finish dictation", "Diktat beenden"),
                              localized("Insert the text", "Text einfügen"), "checkmark", C::green,
                              words({"stop", "done", "fertig", "beenden"}));
        // Action ids extend the id of their command, which keeps them distinct from those of other
        // rows.
        finish.actions = {action("finish.run", localized("Finish Dictation", "Diktat beenden"),
                                 "checkmark.circle", {}, false, [&m] { m.requestFinish(); })};
        out.push_back(std::move(finish));

        auto cancel = command("cancel", S::now, localized("Cancel dictation", "Diktat abbrechen"),
                              localized("Listening", "Hört zu"), "xmark", C::red,
                              words({"stop", "abbrechen"}));
        cancel.keys = {"esc"};
        cancel.actions = {action("cancel.run", localized("Cancel Dictation", "Diktat abbrechen"),
                                 "xmark.circle", {}, false, [&m] { m.cancelDictation(); })};
        out.push_back(std::move(cancel));
    }
    if (m.meetingActive.get()) {
        auto c = command("meeting.live", S::now, localized("Meeting is recording", "Meeting läuft"),
                         {}, "record.circle", C::red, words({"meeting", "stop"}));
        // Showing the meeting comes first and is thereby the primary action, so a plain Return
        // does not end a running recording; stopping takes the second action.
        c.actions = {openAction(m, "meeting.live.open", localized("Show Meeting", "Meeting zeigen"),
                                "meeting"),
                     action("meeting.live.stop", localized("Stop Meeting", "Meeting beenden"),
                            "stop.circle", {"⌘", "."}, true, [&m] { m.start(m.stopMeeting()); })};
        out.push_back(std::move(c));
    }
    if (m.needsSetup.get()) {
        auto c = command("setup", S::now, localized("Finish setup", "Einrichtung abschließen"),
                         localized("Required once", "Einmalig nötig"), "sparkles", C::pink,
                         words({"setup", "einrichtung", "permissions", "download"}));
        c.actions = {openAction(m, "setup.open", localized("Open Setup", "Einrichtung öffnen"),
                                "setup")};
        out.push_back(std::move(c));
    }

    auto dictate = command("dictate", S::dictation, localized("Start dictation", "Diktat starten"),
                           localized("Hands-free", "Freisprechen"), "mic.fill", C::blue,
                           words({"dictate", "speak", "record", "voice", "diktieren", "sprechen",
                                  "aufnehmen", "stimme"}));
    dictate.accessory = dictationKeyHint(m.settings.dictationKey.get());
    // The row stays listed in every phase and is merely disabled outside idle, so the fixed part
    // of the list does not jump around as a dictation starts and ends.
    dictate.isEnabled = idle;
    dictate.actions = {action("dictate.run", localized("Start Dictation", "Diktat starten"), "mic",
                              {}, false, [&m] {
                                  // Dictation starts only after the application is hidden, so that
                                  // the text is directed at the window the user was working in.
                                  m.start(m.runAfterHidingApp([&m] { m.startDictation(true); }));
                              })};
    out.push_back(std::move(dictate));

    auto rewrite = command("rewrite", S::dictation,
                           localized("Rewrite selection", "Markierung umschreiben"),
                           localized("Selected text", "Markierter Text"), "wand.and.stars",
                           C::purple,
                           words({"rewrite", "improve", "translate", "umschreiben", "verbessern",
                                  "übersetzen"}));
    // The caps are read on each build, so they follow a changed shortcut and vanish when none is
    // set.
    rewrite.keys = shortcutKeyCaps(m.platform().shortcuts, platform::shortcuts::rewriteSelection);
    rewrite.isEnabled = idle;
    rewrite.actions = {action("rewrite.run", localized("Rewrite Selection", "Umschreiben"),
                              "wand.and.stars", {}, false, [&m] {
                                  m.start(m.runAfterHidingApp([&m] { m.openRewrite(); }));
                              })};
    out.push_back(std::move(rewrite));

    // Speakers are told apart only when a meeting records the computer's sound beside the
    // microphone ("Me" and "Others"); from the microphone alone there are none.
    const QString meetingAbout =
        m.settings.systemAudioInMeetings.get()
            ? localized("Transcript with speakers", "Transkript mit Sprechern")
            : localized("Transcript", "Transkript");
    auto meeting = command("meeting", S::transcribe, localized("Meeting", "Meeting"), meetingAbout,
                           "person.2.wave.2.fill", C::orange,
                           words({"meeting", "call", "transcript", "notes", "protokoll",
                                  "besprechung"}));
    if (m.meetingActive.get()) meeting.accessory = localized("Recording", "Läuft");
    meeting.actions = {openAction(m, "meeting.open", localized("Open Meeting", "Meeting öffnen"),
                                  "meeting")};
    out.push_back(std::move(meeting));

    auto files = command("files", S::transcribe,
                         localized("Transcribe files", "Dateien transkribieren"),
                         localized("Audio and video", "Audio und Video"), "doc.text.fill", C::teal,
                         words({"files", "audio", "video", "folder", "dateien", "ordner"}));
    files.actions = {openAction(m, "files.open", localized("Open Files", "Dateien öffnen"),
                                "files")};
    out.push_back(std::move(files));

    // History goes between the transcribe and the app commands because the catalogue is built in
    // section order. paletteGroups then yields row indexes that rise from top to bottom when
    // nothing is typed; a command pushed out of order would break that.
    appendHistory(m, out);

    // Counts the whole history, not just the rows listed above: with 12 entries this says 12 while
    // five are shown.
    const QString count = countText(static_cast<long long>(m.history.entries().get().size()),
                                    {" entry", " Eintrag"}, {" entries", " Einträge"});
    auto history = command("history", S::app, localized("History", "Verlauf"),
                           count, "clock.arrow.circlepath",
                           C::indigo, words({"history", "verlauf", "clipboard"}));
    history.actions = {openAction(m, "history.open", localized("Open History", "Verlauf öffnen"),
                                  "history")};
    out.push_back(std::move(history));

    auto settings = command("settings", S::app, localized("Settings", "Einstellungen"), {},
                            "gearshape.fill", C::gray,
                            words({"settings", "preferences", "einstellungen", "optionen"}));
    settings.keys = {"⌘", ","};
    settings.actions = {action("settings.open",
                               localized("Open Settings", "Einstellungen öffnen"), "gearshape",
                               {"⌘", ","}, false, [&m] { m.openSettings(); })};
    out.push_back(std::move(settings));

    // There may be no updater, in which case the row is still listed but disabled.
    Updater* updater = Updater::shared();
    auto updates = command("updates", S::app, localized("Check for updates", "Nach Updates suchen"),
                           {}, "arrow.triangle.2.circlepath", C::green, words({"update", "version"}));
    updates.isEnabled = updater && updater->canCheckForUpdates().get();
    updates.actions = {action("updates.run", localized("Check for Updates", "Nach Updates suchen"),
                              "arrow.triangle.2.circlepath", {}, false, [] {
                                  // The updater is looked up again when the action runs instead of
                                  // being captured, so the closure holds no pointer that could be
                                  // stale or null by then.
                                  if (Updater* u = Updater::shared()) u->checkForUpdates();
                              })};
    out.push_back(std::move(updates));

    auto quit = command("quit", S::app, localized("Quit Larkscriber", "Larkscriber beenden"), {},
                        "power", C::red, words({"quit", "exit", "beenden"}));
    quit.keys = {"⌘", "Q"};
    quit.actions = {action("quit.run", localized("Quit", "Beenden"), "power", {"⌘", "Q"}, false,
                           [] { QCoreApplication::quit(); })};
    out.push_back(std::move(quit));
    return out;
}

// --- search ---------------------------------------------------------------------------------------

namespace {

// The pieces of a folded text between characters that are neither letters nor numbers.
QStringList wordsOf(const QString& folded) {
    QStringList out;
    QString current;
    // Working on whole code points lets letters outside the basic plane, which take two QChars, be
    // classified correctly. "Hands-free" gives the two words "Hands" and "free" in whatever case
    // the input has.
    const auto chars = folded.toUcs4();
    for (char32_t c : chars) {
        if (QChar::isLetterOrNumber(c)) {
            current += QString::fromUcs4(&c, 1);
        } else if (!current.isEmpty()) {
            out << current;
            current.clear();
        }
    }
    // A word that reaches the end of the text has no separator after it and is added here.
    if (!current.isEmpty()) out << current;
    return out;
}

QStringList tokensOf(const QString& trimmed) {
    QStringList out;
    QString current;
    for (QChar c : trimmed) {
        // Only white space separates tokens, unlike in wordsOf, so punctuation stays inside a
        // token. Such a token can match only through the title's containment test, because the
        // split words hold letters and numbers alone.
        if (c.isSpace()) {
            // Runs of spaces must not produce empty tokens: every word starts with the empty
            // string, so one would match any command that has words.
            if (!current.isEmpty()) out << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty()) out << current;
    return out;
}

bool anyStartsWith(const QStringList& list, const QString& token) {
    // The comparison is case-sensitive; both sides must already be folded.
    return std::any_of(list.begin(), list.end(),
                       [&](const QString& w) { return w.startsWith(token); });
}

// Trimmed of spaces and tabs only (not of line breaks).
bool blankOfSpacesAndTabs(const QString& text) {
    // An empty text has no character that fails the test and so counts as blank.
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c == u' ' || c == u'\t'; });
}

}  // namespace

std::optional<int> paletteSearchScore(const QString& title, const QStringList& keywords,
                                      const QString& query) {
    const QString q = foldedForSearch(query).trimmed();
    const QStringList tokens = tokensOf(q);
    // A query without tokens matches every command with score 0, which is different from nullopt,
    // the sign for no match.
    if (tokens.isEmpty()) return 0;
    const QString t = foldedForSearch(title);
    const QStringList titleWords = wordsOf(t);
    QStringList keywordWords;
    // Keywords are split like titles, so a long one such as a history text is matched at the start
    // of each of its words, not only at its own start.
    for (const QString& k : keywords) keywordWords << wordsOf(foldedForSearch(k));

    int score = 0;
    for (const QString& token : tokens) {
        // The tests run from strongest to weakest and each token earns only its best one. With
        // English titles, "stop dict" gives "Finish dictation" 1 for the keyword "stop" and 3 for
        // the title word "dictation", 4 in all.
        if (anyStartsWith(titleWords, token)) {
            score += 3;
        } else if (t.contains(token)) {
            score += 2;
        } else if (anyStartsWith(keywordWords, token)) {
            score += 1;
        } else {
            // A single token without a match rejects the command, however well the others scored;
            // more words therefore only narrow the results.
            return std::nullopt;
        }
    }
    // The bonus compares the entire query, inner spaces included. For "set", "Settings" gets 3 + 2
    // = 5 while "Finish setup" stays at 3, so Settings leads although it comes later in the
    // catalogue.
    if (t.startsWith(q)) score += 2;
    return score;
}

std::vector<PaletteCommand> paletteSearchResults(const std::vector<PaletteCommand>& catalogue,
                                                 const QString& query) {
    // Returning early keeps the catalogue's order and its disabled rows as they are, with no
    // scoring at all.
    if (query.trimmed().isEmpty()) return catalogue;
    // Sorting these small pairs avoids moving whole commands with their texts and closures; the
    // commands are copied once the order is known.
    struct Scored {
        int score;
        std::size_t position;
    };
    std::vector<Scored> scored;
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const auto& c = catalogue[i];
        if (auto s = paletteSearchScore(c.title, c.keywords, query)) scored.push_back({*s, i});
    }
    // std::sort does not keep the order of equal elements, so the position decides between equal
    // scores. As no two positions are the same, the outcome is fully determined.
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        return a.score != b.score ? a.score > b.score : a.position < b.position;
    });
    std::vector<PaletteCommand> out;
    out.reserve(scored.size());
    for (const auto& s : scored) out.push_back(catalogue[s.position]);
    return out;
}

std::vector<PaletteGroup> paletteGroups(const std::vector<PaletteCommand>& results,
                                        const QString& query) {
    std::vector<PaletteGroup> groups;
    // The test covers only spaces and tabs, whereas paletteSearchResults trims all white space. A
    // query consisting of a line break thus shows the full catalogue under the single "Results"
    // title.
    if (!blankOfSpacesAndTabs(query)) {
        PaletteGroup all{localized("Results", "Ergebnisse"), {}};
        for (std::size_t i = 0; i < results.size(); ++i) {
            all.rows.push_back({static_cast<int>(i), results[i]});
        }
        // The group is added even when it has no rows, so a search without hits still yields one
        // group.
        groups.push_back(std::move(all));
        return groups;
    }
    for (PaletteSection section : allPaletteSections) {
        PaletteGroup group{sectionTitle(section), {}};
        for (std::size_t i = 0; i < results.size(); ++i) {
            // The index is the position in the flat results, not within the group, so it keeps
            // identifying the same command across section boundaries.
            if (results[i].section == section) group.rows.push_back({static_cast<int>(i), results[i]});
        }
        if (!group.rows.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

// --- status line ----------------------------------------------------------------------------------

bool paletteNeedsInputMonitoring(const AppModel& m) {
    // A running capture, a meeting or a pending message takes precedence; the hint appears only
    // when the status line would otherwise say "Ready".
    return m.phase.get().is(Case::idle) && !m.meetingActive.get() && m.statusMessage.get().empty() &&
           !m.hotkeyReady.get();
}

QString paletteStatusText(const AppModel& m) {
    const CapturePhase& phase = m.phase.get();
    // The order of the checks is the order of importance: the user's own dictation outranks a
    // meeting running beside it, and both outrank a stored message.
    if (phase.is(Case::recording) || phase.is(Case::handsFree)) {
        return localized("Listening…", "Hört zu…");
    }
    if (phase.is(Case::working)) return QString::fromStdString(phase.statusText());
    if (m.meetingActive.get()) return localized("Meeting is recording", "Meeting wird aufgenommen");
    if (!m.statusMessage.get().empty()) return QString::fromStdString(m.statusMessage.get());
    // The function repeats conditions checked above so that it can also be asked on its own and
    // agrees with the text shown here.
    if (paletteNeedsInputMonitoring(m)) {
        const auto& keyAccess = m.platform().words.keyAccess;
        // Word order differs between the languages: English puts the verb before the name of the
        // access, German after it, so the German prefix is empty and the suffix carries the verb.
        return localized("Allow ", "") + inSentence(keyAccess) +
               localized(" to dictate", " fürs Diktat erlauben");
    }
    return localized("Ready", "Bereit");
}

}  // namespace lark::ui
