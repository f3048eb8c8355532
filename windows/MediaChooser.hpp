#pragma once
// The files window's chooser: one dialog in which several audio and video files and folders can
// be picked together (a folder is chosen by selecting it and pressing Choose; a double click
// still opens it). Media files are listed, other files hidden behind "All files".

#include <QWidget>

#include <filesystem>
#include <vector>

namespace lark::ui {

// The chosen files and folders; empty when the user cancels.
std::vector<std::filesystem::path> chooseMediaFiles(QWidget* parent);

}  // namespace lark::ui
