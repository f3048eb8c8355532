#pragma once
// The command palette's data: what the user can do at this moment as a list of commands, built
// afresh from the application model whenever it is read, the search that finds any of it by a
// few typed letters, the grouping of the results under titles, and the status line.
//
// Nothing here is cached: the catalogue is rebuilt on every render and every key press, so a
// command appears, vanishes or changes state with the model.
//
//     auto results = paletteSearchResults(paletteCommands(model), "set");
//     auto groups = paletteGroups(results, "set");   // one "Results" group, "Settings" first

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/GlobalShortcuts.hpp"
#include "ui/MenuAction.hpp"
#include "ui/Theme.hpp"

namespace lark {
class AppModel;
}

namespace lark::ui {

// Where a palette view is shown: the floating panel of the global shortcut, or the window under
// the tray icon.
enum class PaletteContext { floating, menuBar };

// The blocks of the palette, in the order they are listed.
enum class PaletteSection { now = 0, dictation = 1, transcribe = 2, recent = 3, app = 4 };
inline constexpr std::array<PaletteSection, 5> allPaletteSections{
    PaletteSection::now, PaletteSection::dictation, PaletteSection::transcribe,
    PaletteSection::recent, PaletteSection::app};
// The section of a raw value; none outside 0 to 4.
std::optional<PaletteSection> paletteSection(int raw);
QString sectionTitle(PaletteSection section);

// One row of the palette. Only the title and the keywords are searched. The first action is the
// primary one (Return, a click, Ctrl+digit); all of them are offered in the actions menu.
struct PaletteCommand {
    std::string id;  // unique within one catalogue
    PaletteSection section = PaletteSection::app;
    QString title;
    std::optional<QString> subtitle;
    std::string symbol;
    StandardColor tint = StandardColor::gray;
    std::optional<QString> accessory;
    QStringList keys;      // key caps drawn at the row's end; display only
    QStringList keywords;  // extra search words, English and German mixed
    bool isEnabled = true;
    std::vector<MenuAction> actions;
};

// The palette's commands for the model's state now: state rows ("working", "finish", "cancel",
// "meeting.live", "setup"), the fixed commands, the five newest history entries, then the
// application's own commands.
std::vector<PaletteCommand> paletteCommands(AppModel& model);

// The score of a command for `query`: none when a token of the query matches nothing; 0 for a
// query without tokens. Per token: a title word beginning with it 3, the title containing it 2,
// a keyword word beginning with it 1; then 2 more when the whole title begins with the query.
// Folded for case and diacritics.
std::optional<int> paletteSearchScore(const QString& title, const QStringList& keywords,
                                      const QString& query);

// The catalogue itself for a blank query, else the commands that score, best first (equal scores
// in catalogue order).
std::vector<PaletteCommand> paletteSearchResults(const std::vector<PaletteCommand>& catalogue,
                                                 const QString& query);

// A titled block of rows; `index` is the row's position in the results.
struct PaletteGroup {
    struct Row {
        int index = 0;
        PaletteCommand command;
    };
    QString title;
    std::vector<Row> rows;
};
// One "Results" group while a query is typed, else one group per section that has rows.
std::vector<PaletteGroup> paletteGroups(const std::vector<PaletteCommand>& results,
                                        const QString& query);

// The status line, and whether it offers to open the Input Monitoring settings.
QString paletteStatusText(const AppModel& model);
bool paletteNeedsInputMonitoring(const AppModel& model);

// How a history entry's source is shown (the history window shares it).
struct HistorySourceStyle {
    std::string symbol;
    StandardColor tint;
    QString label;
};
HistorySourceStyle historySourceStyle(std::string_view source);
// The first non-empty line of `text` after trimming; empty for a blank text.
QString firstLine(const QString& text);

// The key caps of a global shortcut's combination as the shortcut is shown: the modifier symbols
// ("⌃", "⌥", "⇧", "⌘" for Super, Alt, Shift, Ctrl) followed by the key; empty when not set.
QStringList shortcutKeyCaps(const platform::GlobalShortcuts& shortcuts,
                            const platform::ShortcutName& name);

}  // namespace lark::ui
