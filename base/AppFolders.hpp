#pragma once
// Where Larkscriber keeps its files: the application's folder under the user's data folder
// ($XDG_DATA_HOME, default ~/.local/share) for settings.json, dictionary.json and history.json,
// "Models" inside it, and the user-defaults folder under $XDG_CONFIG_HOME (default ~/.config).

#include <filesystem>

namespace lark::folders {

// $XDG_DATA_HOME/Larkscriber. Not created by asking.
std::filesystem::path applicationSupport();
// applicationSupport() / "Models".
std::filesystem::path models();
// $XDG_CONFIG_HOME/Larkscriber.
std::filesystem::path userDefaults();

// Creates `folder` and its missing parents; the folders it creates are private to the user
// (mode 0700). Returns false when it cannot.
bool createPrivateFolder(const std::filesystem::path& folder);

}  // namespace lark::folders
