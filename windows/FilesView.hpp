#pragma once
// The files window: audio and video files and folders dropped from a file manager (local files
// only; nothing is ever fetched) or picked in the chooser go to the application's file queue once
// the Whisper model is usable. It lists the queued files with their state, counts the finished
// ones and shows a finished file's text in the file manager. It transcribes nothing itself.

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/AppModel.hpp"
#include "ui/GlassWindow.hpp"

class QDragEnterEvent;
class QDragLeaveEvent;
class QDropEvent;
class QMimeData;
class QVBoxLayout;

namespace lark::ui {

class ActionBarButton;
class Animator;
class AppBadge;
class ClearScrollArea;
class WindowHeader;

// The dashed drop zone at the top of the window: tall while the queue is empty, low once it holds
// jobs; accent-coloured while a drag hovers over the window.
class DropZone final : public QWidget {
public:
    DropZone(Animator& animator, std::function<void()> choose, QWidget* parent = nullptr);
    ~DropZone() override;

    void setTargeted(bool targeted);
    bool targeted() const { return targeted_; }
    void setCompact(bool compact);
    bool compact() const { return compact_; }
    // 0 at rest, 1 targeted; springs between the two.
    double emphasis() const;
    std::string symbol() const;
    double symbolSize() const { return compact_ ? 22 : 36; }

    static constexpr int tallHeight = 240;
    static constexpr int compactHeight = 120;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    bool targeted_ = false;
    bool compact_ = false;
};

class FilesView final : public GlassWindow {
public:
    // Asks for files and folders to transcribe; an empty list when the user cancels.
    using FileChooser = std::function<std::vector<std::filesystem::path>(QWidget* parent)>;
    // Shows a text file in the file manager.
    using Revealer = std::function<void(const std::filesystem::path& file)>;

    explicit FilesView(AppModel& model);
    ~FilesView() override;

    // Hands the files and folders to the queue with the spoken language of the settings, when
    // the Whisper model is ready (otherwise the model tells the user why not). Always true: the
    // drop is accepted either way.
    bool handleDrop(const std::vector<std::filesystem::path>& urls);
    // Shows the chooser and hands over what was chosen.
    void chooseFiles();
    void setFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }
    void setRevealer(Revealer revealer) { revealer_ = std::move(revealer); }
    // The text file of a finished job: the one the queue wrote.
    static std::filesystem::path outputOf(const FileJob& job);
    void revealOutput(const FileJob& job);

    // The local files and folders of a drag's data; none when it carries anything else.
    static std::vector<std::filesystem::path> localFiles(const QMimeData& data);

    // "2 of 5 done", or the supported formats while no job exists.
    QString progressText() const;
    bool importing() const { return importing_; }

    WindowHeader* header() const { return header_; }
    DropZone* dropZone() const { return zone_; }
    AppBadge* badge() const { return badge_; }
    ActionBarButton* chooseButton() const { return choose_; }
    // One row per job, in queue order.
    std::vector<QWidget*> rows() const;

    static bool isVideo(const std::filesystem::path& file);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void refresh();

    AppModel& model_;
    std::unique_ptr<Animator> animator_;
    FileChooser chooser_;
    Revealer revealer_;
    bool importing_ = false;
    WindowHeader* header_ = nullptr;
    DropZone* zone_ = nullptr;
    ClearScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    AppBadge* badge_ = nullptr;
    ActionBarButton* choose_ = nullptr;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
