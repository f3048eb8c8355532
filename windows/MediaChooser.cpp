/*
 * Asks for media files and folders in one modal dialog and returns the picked paths. The dialog's
 * accept() is replaced so that a selected folder ends the dialog like a file does.
 */
#include "windows/MediaChooser.hpp"

#include <QFileDialog>
#include <QFileInfo>

#include "dictation/MediaFiles.hpp"
#include "ui/Text.hpp"

namespace lark::ui {

namespace {

// Takes a selected folder as a choice instead of opening it.
class FilesAndFoldersDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QStringList chosen = selectedFiles();
        const bool allThere = !chosen.isEmpty() && std::all_of(chosen.begin(), chosen.end(),
                                                               [](const QString& path) {
                                                                   return QFileInfo::exists(path);
                                                               });
        // QFileDialog::accept() would enter a selected folder, so existing paths go straight to
        // QDialog::accept(), which just closes with success. One missing path is enough to take
        // the other branch.
        if (allThere) {
            QDialog::accept();
        } else {
            QFileDialog::accept();  // a typed name: the dialog's own handling
        }
    }
};

}  // namespace

std::vector<std::filesystem::path> chooseMediaFiles(QWidget* parent) {
    QStringList patterns;
    for (const auto& extension : supportedMediaExtensions()) {
        const auto e = QString::fromStdString(extension);
        // Both spellings go into the filter: the extension "wav" gives *.wav and *.WAV.
        patterns << QStringLiteral("*.") + e << QStringLiteral("*.") + e.toUpper();
    }
    FilesAndFoldersDialog dialog(parent, localized("Choose Files…", "Dateien wählen…"));
    // The accept() above decides about folders only in Qt's own dialog; a native one handles them
    // by its own rules.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilters({localized("Audio, video and folders", "Audio, Video und Ordner") + " (" +
                               patterns.join(' ') + ")",
                           localized("All files", "Alle Dateien") + " (*)"});
    dialog.setLabelText(QFileDialog::Accept, localized("Choose", "Wählen"));
    std::vector<std::filesystem::path> chosen;
    if (dialog.exec() != QDialog::Accepted) return chosen;
    for (const auto& file : dialog.selectedFiles()) chosen.emplace_back(file.toStdString());
    return chosen;
}

}  // namespace lark::ui
