#pragma once
// The meeting window: starts and stops a meeting, shows the transcript as it grows with a
// coloured initial per speaker, the notes made after the stop, and copies transcript and notes
// as plain text. It keeps no state of its own: everything follows the model's meeting state, and
// closing the window leaves a running meeting running.

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppModel.hpp"
#include "ui/GlassWindow.hpp"
#include "ui/Scheduler.hpp"

class QLabel;
class QVBoxLayout;

namespace lark::ui {

class ActionBarButton;
class Animator;
class AppBadge;
class ClearScrollArea;
class EmptyStateView;
class ProminentButton;
class Pulse;
class WindowHeader;

// The red pill with the time recorded so far, redrawn once a second on the runtime's clock in
// step with the meeting's start; its dot pulses unless Reduce Motion is on.
class RecordingPill final : public QWidget {
public:
    RecordingPill(runtime::Runtime runtime, QWidget* parent = nullptr);
    ~RecordingPill() override;

    // Starts the clock at `start`; none stops it.
    void setStart(std::optional<runtime::WallTime> start);
    QString elapsedText() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();

    runtime::Runtime runtime_;
    std::optional<runtime::WallTime> start_;
    Scheduler scheduler_;
    Scheduled align_;
    Scheduled every_;
    std::unique_ptr<Animator> animator_;
    std::unique_ptr<Pulse> pulse_;
    runtime::Connection motion_;
    QString shown_;
};

// The round initial of a speaker on a two-tone disc of the speaker's colour.
class SpeakerAvatar final : public QWidget {
public:
    explicit SpeakerAvatar(std::optional<std::string> name, QWidget* parent = nullptr);

    // "?" without a name or for a blank one; else the first character after the leading spaces
    // and tabs, upper-cased.
    static QString initial(const std::optional<std::string>& name);
    // The sum of the name's Unicode scalar values, exactly as stored.
    static long long colorSeed(const std::string& name);
    // The palette index for a name (seed mod 7), none for an absent name (gray).
    static std::optional<int> paletteIndex(const std::optional<std::string>& name);
    static QColor color(const std::optional<std::string>& name, const QWidget* appearance);

    static constexpr int size = 26;
    QSize sizeHint() const override { return {size, size}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<std::string> name_;
};

class MeetingView final : public GlassWindow {
public:
    explicit MeetingView(AppModel& model);
    ~MeetingView() override;

    // Starts a meeting when none records, else stops it; the click returns at once.
    void toggleMeeting();
    // Puts transcriptText() on the pasteboard as plain text.
    void copyTranscript();
    // The copy text: "speaker: text" (the text alone without a speaker) per chunk, then after
    // an empty line the summary, "- " per decision and "[ ] " per task; one line feed between
    // lines, none at the end.
    std::string transcriptText() const;

    // Whether any chunk carries a speaker: only then do the window's words and rows speak of
    // speakers.
    static bool speakersAssigned(const std::vector<TranscriptChunk>& chunks);
    // A duration as minutes and two-digit seconds, rounded to the second: 0:07, 12:34, 75:02.
    static QString durationText(double seconds);
    // The segment count of the bar ("12 segments").
    QString segmentText() const;

    WindowHeader* header() const { return header_; }
    ProminentButton* recordButton() const { return record_; }
    ActionBarButton* copyButton() const { return copy_; }
    ActionBarButton* barRecordButton() const { return barRecord_; }
    RecordingPill* pill() const { return pill_; }
    EmptyStateView* emptyState() const { return empty_; }
    AppBadge* badge() const { return badge_; }
    // The transcript rows and note cards as shown, in order.
    QWidget* transcript() const { return content_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void rebuildTranscript();

    AppModel& model_;
    WindowHeader* header_ = nullptr;
    RecordingPill* pill_ = nullptr;
    ProminentButton* record_ = nullptr;
    ClearScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    AppBadge* badge_ = nullptr;
    ActionBarButton* copy_ = nullptr;
    ActionBarButton* barRecord_ = nullptr;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
