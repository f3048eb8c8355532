#pragma once
// Shows a file in the desktop's file manager with the file selected: through the freedesktop
// FileManager1 interface on the session bus (ShowItems), and when no file manager answers there,
// by opening the file's folder (the files window hands it to the desktop's URL opener, xdg-open).
// Returns at once; the answer of the bus arrives on the main loop.
//
//     revealInFileManager("/home/a/Interview.txt", [](const std::filesystem::path& folder) { … });

#include <filesystem>
#include <functional>

namespace lark::ui {

// `fallback` opens the folder when the bus has no file manager (or it fails to answer).
void revealInFileManager(const std::filesystem::path& file,
                         std::function<void(const std::filesystem::path& folder)> fallback);

// The bus names of the interface.
inline constexpr const char* fileManagerService = "org.freedesktop.FileManager1";
inline constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";
inline constexpr const char* fileManagerInterface = "org.freedesktop.FileManager1";

}  // namespace lark::ui
