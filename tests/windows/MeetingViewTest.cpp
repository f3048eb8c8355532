// The meeting window over a model on the virtual clock, drawn off screen.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/windows/WindowPictures.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/AppBadge.hpp"
#include "ui/EmptyStateView.hpp"
#include "windows/ElidedLabel.hpp"
#include "windows/MeetingView.hpp"
#include "windows/ProminentButton.hpp"
#include "windows/WindowHeader.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::seconds;
using ui::MeetingView;
using ui::SpeakerAvatar;

namespace {

// Each chunk gets a fresh id and lasts 8 seconds whatever its text, so the chunks of one test may
// overlap: one from 0 ends at 8, after another has started at 3.
TranscriptChunk chunk(double start, std::string text, std::optional<std::string> speaker) {
    return {Uuid::random(), start, start + 8, std::move(text), std::move(speaker)};
}

// Members are built from top to bottom: the QApplication, the language, the harness and last the
// view, which is a widget and works on the harness's model. They are destroyed in reverse, so the
// view goes while the model still exists. Keep this order.
struct MeetingWindow : ::testing::Test {
    ~MeetingWindow() override {
        // what still runs on the engines ends before they go
        if (h.app().meetingActive.get()) view.toggleMeeting();
        // This body runs before the members are destroyed, so the view could still stop a meeting
        // above. The 200 seconds pass on the virtual clock, one at a time, and cost no real
        // waiting.
        for (int i = 0; i < 200; ++i) h.loop.advance(seconds(1));
    }
    QStringList rowTexts() {
        QStringList out;
        for (auto* row : view.transcript()->findChildren<QWidget*>("meeting.row")) {
            // a row without its name (no speakers in the meeting) reads "|0:00|text"
            auto* name = row->findChild<QLabel*>("meeting.row.speaker");
            // isHidden() reads the label's own flag, so it works in a window that was never shown,
            // where isVisible() would be false for named rows too.
            out << (name->isHidden() ? QString() : name->text()) + "|" +
                       row->findChild<QLabel*>("meeting.row.time")->text() + "|" +
                       row->findChild<QLabel*>("meeting.row.text")->text();
        }
        return out;
    }
    // The microphone delivers 0.1 s blocks while the clock runs.
    void record(double s) {
        // One block of 1600 samples for each tenth of a second makes 16,000 samples a second;
        // record(10) feeds 100 blocks. Feeding and advancing take turns, so sound and clock stay
        // in step.
        for (int i = 0; i < static_cast<int>(s * 10); ++i) {
            h.microphone.feed(std::vector<float>(1600, 0.2f));
            h.loop.advance(seconds(0.1));
        }
    }

    // Inside the fixture and its tests this name hides the namespace Qt; to reach the namespace
    // there, write ::Qt.
    struct Qt {
        Qt() { test::qtApplication(); }
    } qt;  // before any widget
    test::ScopedLocale english{"en_US.UTF-8"};
    AppHarness h{[](AppHarness&) {
        AppHarness::writeSettings({{"setupCompleted", true}});
        AppHarness::installRequiredModels();
    }};
    MeetingView view{h.app()};
};

}  // namespace

TEST(SpeakerAvatar, InitialAndColourFollowTheName) {
    test::qtApplication();
    struct Case {
        std::optional<std::string> name;
        QString initial;
        std::optional<int> index;  // none: gray
    };
    // The index is the sum of the name's scalars modulo 7: 796 is 7 × 113 + 5, so "Speaker 1" gets
    // 5, and "Speaker 3" with 798 wraps to 0. An empty name sums to 0 and still has a colour,
    // while a missing name has no index. Initials skip leading spaces and tabs but not a newline,
    // keep a letter together with its combining mark, and turn ß into SS.
    const Case cases[] = {
        {std::nullopt, "?", std::nullopt},
        {"Speaker 1", "S", 5},  // scalar sum 796: teal
        {"Speaker 2", "S", 6},  // indigo
        {"Speaker 3", "S", 0},  // blue
        {"", "?", 0},
        {" \t ", "?", (32 + 9 + 32) % 7},
        {"  anna", "A", static_cast<int>(SpeakerAvatar::colorSeed("  anna") % 7)},  // untrimmed seed
        {"straße", "S", static_cast<int>(SpeakerAvatar::colorSeed("straße") % 7)},
        {"ßen", "SS", static_cast<int>(SpeakerAvatar::colorSeed("ßen") % 7)},
        {"e\u0301mile", QString::fromUtf8("E\u0301"), static_cast<int>(SpeakerAvatar::colorSeed("e\u0301mile") % 7)},
        {"\nBen", "\n", static_cast<int>(SpeakerAvatar::colorSeed("\nBen") % 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? *c.name : "(none)");
        EXPECT_EQ(SpeakerAvatar::initial(c.name), c.initial);
        EXPECT_EQ(SpeakerAvatar::paletteIndex(c.name), c.index);
    }
    // A fixed number is needed here: the rows above that compute their index with colorSeed would
    // agree with whatever seed it returned.
    EXPECT_EQ(SpeakerAvatar::colorSeed("Speaker 1"), 796);
}

TEST(MeetingDurations, MinutesAndTwoDigitSecondsRounded) {
    // The duration is rounded to whole seconds first, halves up, and then split: 4501.6 becomes
    // 4502, which is 75 × 60 + 2. Minutes do not roll over into hours, and a negative duration
    // shows as zero.
    EXPECT_EQ(MeetingView::durationText(7.4), "0:07");
    EXPECT_EQ(MeetingView::durationText(7.5), "0:08");
    EXPECT_EQ(MeetingView::durationText(754), "12:34");
    EXPECT_EQ(MeetingView::durationText(4501.6), "75:02");
    EXPECT_EQ(MeetingView::durationText(-3), "0:00");
}

TEST_F(MeetingWindow, TheStateTableDrivesSubtitleButtonsEmptyStateAndBadge) {
    // None of the steps below turns the loop, so the view has to follow each change of the model
    // at once.
    auto& m = h.app();
    EXPECT_EQ(view.header()->subtitle(), "Transcript, on this computer");  // no speakers promised
    EXPECT_EQ(view.emptyState()->message().value_or(QString()), "Press Record to start.");
    EXPECT_EQ(view.recordButton()->text(), "Record");
    EXPECT_EQ(view.barRecordButton()->text(), "Record");
    EXPECT_FALSE(view.emptyState()->isHidden());
    EXPECT_FALSE(view.copyButton()->isEnabled());
    EXPECT_EQ(view.badge()->text(), "0 segments");
    EXPECT_TRUE(view.pill()->isHidden());

    // being prepared: the status shows, the buttons still read Record
    m.meetingStatus = std::string("Preparing speakers");
    EXPECT_EQ(view.header()->subtitle(), "Preparing speakers");
    EXPECT_EQ(view.recordButton()->text(), "Record");

    // Set before meetingActive, so the pill has its start when it appears.
    m.meetingStartedAt = h.loop.wallNow();
    m.meetingActive = true;
    m.meetingStatus = std::string("Listening");
    EXPECT_EQ(view.recordButton()->text(), "Stop");
    EXPECT_EQ(view.recordButton()->symbol(), "stop.fill");
    EXPECT_EQ(view.barRecordButton()->text(), "Stop");
    EXPECT_FALSE(view.pill()->isHidden());

    m.meetingChunks = std::vector<TranscriptChunk>{chunk(0, "Hello there.", std::nullopt)};
    EXPECT_TRUE(view.emptyState()->isHidden());
    EXPECT_TRUE(view.copyButton()->isEnabled());
    EXPECT_EQ(view.badge()->text(), "1 segment");
    EXPECT_EQ(rowTexts(), QStringList{"|0:00|Hello there."});
    EXPECT_TRUE(view.transcript()->findChildren<QWidget*>("meeting.row.avatar").isEmpty());

    // the stop turns the recording off first: the pill goes, the rows stay
    m.meetingActive = false;
    m.meetingStatus = std::string("Wrapping up");
    EXPECT_TRUE(view.pill()->isHidden());
    EXPECT_EQ(view.recordButton()->text(), "Record");
    // One chunk with a speaker is enough to bring names to both rows: the one without gets
    // "Speaker" and a "?" avatar. Its 75.4 seconds become 1:15.
    m.meetingChunks = std::vector<TranscriptChunk>{chunk(0, "Hello there.", "Anna"),
                                                   chunk(75.4, "Hi.", std::nullopt)};
    // The three parts are summary, decisions and tasks. The tasks are empty here, so no card is
    // built for them, as checked below.
    m.meetingNotes = MeetingNotes{"A greeting.", {"Say hi"}, {}};
    EXPECT_EQ(rowTexts(), (QStringList{"Anna|0:00|Hello there.", "Speaker|1:15|Hi."}));
    EXPECT_EQ(view.transcript()->findChildren<QWidget*>("meeting.row.avatar").size(), 2);  // "A" and "?"
    // An empty status makes way for the view's own subtitle, which mentions speakers now that a
    // chunk has one.
    m.meetingStatus = std::string();
    EXPECT_EQ(view.header()->subtitle(), "Transcript with speakers, on this computer");
    EXPECT_NE(view.transcript()->findChild<QWidget*>("meeting.notes.summary"), nullptr);
    EXPECT_NE(view.transcript()->findChild<QWidget*>("meeting.notes.decisions"), nullptr);
    EXPECT_EQ(view.transcript()->findChild<QWidget*>("meeting.notes.tasks"), nullptr);

    // notes without chunks: no empty state, but nothing to copy
    m.meetingChunks = std::vector<TranscriptChunk>{};
    EXPECT_TRUE(view.emptyState()->isHidden());
    EXPECT_FALSE(view.copyButton()->isEnabled());
}

TEST_F(MeetingWindow, TheCopyTextJoinsSpeakersTextsAndNotes) {
    auto& m = h.app();
    // A missing speaker and an empty one differ: the missing one adds no prefix, while the empty
    // one still leaves ": " before the text.
    m.meetingChunks = std::vector<TranscriptChunk>{chunk(0, "Hello", "Anna"), chunk(3, "Hi", std::nullopt),
                                                   chunk(5, "Yes", "")};
    EXPECT_EQ(view.transcriptText(), "Anna: Hello\nHi\n: Yes");
    // The empty summary keeps its line: two line breaks set the notes apart and a third ends the
    // summary, hence three before "- Ship it". Decisions get a dash, tasks an empty box.
    m.meetingNotes = MeetingNotes{"", {"Ship it"}, {"Write the notes", "Call Ben"}};
    EXPECT_EQ(view.transcriptText(),
              "Anna: Hello\nHi\n: Yes\n\n\n- Ship it\n[ ] Write the notes\n[ ] Call Ben");
    view.copyTranscript();
    EXPECT_EQ(h.desktop.pasteboard.string(), view.transcriptText());
}

TEST_F(MeetingWindow, ThePillCountsOnTheRuntimesClockOncePerSecond) {
    auto& m = h.app();
    // 64.6 seconds round to 65, so 1:05 and not 1:04. Half a second later it is 65.1, still 1:05;
    // after one more second it is 66.1, so 1:06.
    m.meetingStartedAt = h.loop.wallNow() - std::chrono::milliseconds(64'600);
    m.meetingActive = true;
    EXPECT_EQ(view.pill()->elapsedText(), "1:05");
    h.loop.advance(seconds(0.5));
    EXPECT_EQ(view.pill()->elapsedText(), "1:05");
    h.loop.advance(seconds(1));
    EXPECT_EQ(view.pill()->elapsedText(), "1:06");
    m.meetingActive = false;
    EXPECT_TRUE(view.pill()->isHidden());

    // a start in the future shows 0:00
    m.meetingStartedAt = h.loop.wallNow() + std::chrono::seconds(30);
    m.meetingActive = true;
    EXPECT_EQ(view.pill()->elapsedText(), "0:00");
    // Switched off by hand, so the fixture's destructor finds no active meeting to toggle.
    m.meetingActive = false;
}

TEST_F(MeetingWindow, RecordRunsARealMeetingAndTheRowsGrowAsChunksArrive) {
    view.recordButton()->click();
    h.loop.runUntilIdle();
    EXPECT_EQ(view.recordButton()->text(), "Stop");
    EXPECT_EQ(view.header()->subtitle(), "Listening");
    // Listening alone does not fill the window: until a chunk arrives, the empty state stays.
    EXPECT_EQ(view.emptyState()->isHidden(), false);

    h.speechComponent.reply("en", {{"Hello there.", -0.1f, 1.0f, 0.1f}}, seconds(1));
    record(10);
    EXPECT_EQ(rowTexts(), QStringList{"|0:00|Hello there."});
    EXPECT_TRUE(view.emptyState()->isHidden());
    view.barRecordButton()->click();  // the bar's button stops too
    h.loop.runUntilIdle();
    EXPECT_FALSE(h.app().meetingActive.get());
    EXPECT_EQ(view.recordButton()->text(), "Record");
}

TEST_F(MeetingWindow, RowsAreAsHighAsTheirLinesCardsShowAllTheirTextAndTimesFollowTheAppearance) {
    auto& m = h.app();
    m.meetingChunks = std::vector<TranscriptChunk>{
        chunk(0, "Good morning.", "Speaker 1"),
        chunk(9.6, QString("A long answer that wraps. ").repeated(12).toStdString(), "Speaker 2")};
    m.meetingNotes = MeetingNotes{QString("A summary over several lines. ").repeated(10).toStdString(),
                                  {"Ship on Friday"}, {"Translate the texts", "Tag the build"}};
    // Drawing lays the window out at this size; heights read before that would not be the final
    // ones.
    test::shownPicture(view, test::Appearance::light, QSize(680, 560));
    const auto rows = view.transcript()->findChildren<QWidget*>("meeting.row");
    ASSERT_EQ(rows.size(), 2);
    for (QWidget* row : rows) {
        auto* name = row->findChild<QLabel*>("meeting.row.speaker");
        auto* text = row->findChild<QLabel*>("meeting.row.text");
        // the text starts 3 below the name line and is exactly as high as its lines
        EXPECT_EQ(text->geometry().top(), name->geometry().bottom() + 1 + 3);
        EXPECT_EQ(text->height(), text->heightForWidth(text->width()));
        // QRect::bottom() is top + height - 1, so adding 1 gives the first pixel below the text.
        // The row ends exactly there, with no spare space and no line cut off.
        EXPECT_EQ(row->height(), text->geometry().bottom() + 1);
    }
    EXPECT_GT(rows[1]->findChild<QLabel*>("meeting.row.text")->height(),
              3 * rows[0]->findChild<QLabel*>("meeting.row.text")->height());
    for (const char* name : {"meeting.notes.summary", "meeting.notes.decisions", "meeting.notes.tasks"}) {
        auto* card = view.transcript()->findChild<QWidget*>(name);
        ASSERT_NE(card, nullptr) << name;
        EXPECT_EQ(card->height(), card->layout()->totalHeightForWidth(card->width())) << name;
    }
    // the row's time is tertiary in whichever appearance the window has
    auto* time = rows[0]->findChild<QLabel*>("meeting.row.time");
    EXPECT_EQ(time->palette().color(QPalette::WindowText), ui::Theme::tertiary(false));
    test::shownPicture(view, test::Appearance::dark, QSize(680, 560));
    EXPECT_EQ(time->palette().color(QPalette::WindowText), ui::Theme::tertiary(true));
    EXPECT_EQ(view.recordButton()->tint(), ui::Theme::accent(&view));  // the appearance's accent
    // the transcript lies on the window's glass: no fill of its own under the rows
    const QImage picture = test::shownPicture(view, test::Appearance::dark, QSize(680, 560));
    // Both points are mapped from their own widget to the window, since the picture covers the
    // whole window. The header serves as the reference: equal colours at the two spots mean the
    // transcript paints nothing of its own there.
    const QPoint inTranscript = view.transcript()->mapTo(&view, QPoint(4, 4));
    const QPoint inHeader = view.header()->mapTo(&view, QPoint(view.header()->width() / 2, 4));
    EXPECT_EQ(test::colourAt(picture, inTranscript.x(), inTranscript.y()),
              test::colourAt(picture, inHeader.x(), inHeader.y()));
}

TEST_F(MeetingWindow, GermanTexts) {
    test::ScopedLocale german{"de_DE.UTF-8"};
    // A second view over the same model; the fixture's own view was built in English, before this
    // language was set.
    MeetingView de(h.app());
    EXPECT_EQ(de.header()->subtitle(), "Transkript, auf diesem Computer");
    EXPECT_EQ(de.emptyState()->message().value_or(QString()), "Drücke Aufnehmen.");
    EXPECT_EQ(de.recordButton()->text(), "Aufnehmen");
    EXPECT_EQ(de.copyButton()->text(), "Transkript kopieren");
    EXPECT_EQ(de.badge()->text(), "0 Abschnitte");
    h.app().meetingChunks = std::vector<TranscriptChunk>{chunk(0, "Hallo.", "Anna")};
    EXPECT_EQ(de.header()->subtitle(), "Transkript mit Sprechern, auf diesem Computer");
    EXPECT_EQ(de.badge()->text(), "1 Abschnitt");
}

TEST_F(MeetingWindow, Pictures) {
    auto& m = h.app();
    const auto save = [&](MeetingView& v, const char* name) {
        test::saveWindowPictures(v, name, QSize(680, 560));
    };
    save(view, "meeting-empty");
    m.meetingStartedAt = h.loop.wallNow() - std::chrono::seconds(754);
    m.meetingActive = true;
    m.meetingStatus = std::string("Listening");
    m.meetingChunks = std::vector<TranscriptChunk>{
        chunk(0, "Good morning, shall we start with the release plan?", "Speaker 1"),
        chunk(9.6, "Yes. The build is ready; only the German texts are missing.", "Speaker 2"),
        chunk(21, "Then we ship on Friday.", std::nullopt)};
    save(view, "meeting-recording");
    // no speakers assigned: no avatars, no names, no promise in the subtitle
    const auto labelled = m.meetingChunks.get();
    m.meetingChunks = std::vector<TranscriptChunk>{
        chunk(0, "Good morning, shall we start with the release plan?", std::nullopt),
        chunk(9.6, "Yes. The build is ready; only the German texts are missing.", std::nullopt)};
    m.meetingStatus = std::string();
    save(view, "meeting-unlabelled");
    m.meetingChunks = labelled;
    m.meetingActive = false;
    m.meetingStatus = std::string("Done");
    m.meetingNotes = MeetingNotes{"The release ships on Friday once the German texts are in.",
                                  {"Ship on Friday"}, {"Translate the texts", "Tag the build"}};
    save(view, "meeting-notes");
    {
        test::ScopedLocale german{"de_DE.UTF-8"};
        MeetingView de(h.app());
        save(de, "meeting-notes-de");
        m.meetingActive = true;
        m.meetingStatus = std::string("Hört zu");
        save(de, "meeting-recording-de");
        m.meetingActive = false;
        m.meetingChunks = std::vector<TranscriptChunk>{};
        // Chunks and notes both have to go for this picture: notes without chunks would keep the
        // empty state hidden.
        m.meetingNotes = std::nullopt;
        m.meetingStatus = std::string();
        save(de, "meeting-empty-de");
    }
}
