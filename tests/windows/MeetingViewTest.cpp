// The bare meeting window over a model on the virtual clock, drawn off screen.

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "windows/FeatureViews.hpp"

using namespace lark;
using lark::test::AppHarness;
using runtime::seconds;

namespace {

struct MeetingWindow : ::testing::Test {
    ~MeetingWindow() override {
        // what still runs on the engines ends before they go
        if (h.app().meetingActive.get()) view.recordButton()->click();
        for (int i = 0; i < 200; ++i) h.loop.advance(seconds(1));
    }

    template <class W>
    W* find(const char* name) {
        return view.findChild<W*>(name);
    }
    // The microphone delivers 0.1 s blocks while the clock runs.
    void record(double s) {
        for (int i = 0; i < static_cast<int>(s * 10); ++i) {
            h.microphone.feed(std::vector<float>(1600, 0.2f));
            h.loop.advance(seconds(0.1));
        }
    }

    struct Qt {
        Qt() { test::qtApplication(); }
    } qt;  // before any widget
    test::ScopedLocale english{"en_US.UTF-8"};
    AppHarness h{[](AppHarness&) {
        AppHarness::writeSettings({{"setupCompleted", true}});
        AppHarness::installRequiredModels();
    }};
    ui::MeetingView view{h.app()};
};

TEST_F(MeetingWindow, RecordsShowsTheChunksAsTheyComeAndTheNotesAfterTheStop) {
    auto* button = view.recordButton();
    auto* status = find<QLabel>("meeting.status");
    auto* elapsed = find<QLabel>("meeting.elapsed");
    auto* chunks = find<QListWidget>("meeting.chunks");
    auto* notes = find<QLabel>("meeting.notes");
    ASSERT_TRUE(button && status && elapsed && chunks && notes);
    EXPECT_EQ(button->text(), "Record");
    EXPECT_EQ(status->text(), "Transcript with speakers, on this computer");

    button->click();
    h.loop.runUntilIdle();
    EXPECT_EQ(button->text(), "Stop");
    EXPECT_EQ(status->text(), "Listening");

    h.speechComponent.reply("en", {{"Hello there.", -0.1f, 1.0f, 0.1f}}, seconds(1));
    h.speechToolkit.timeline = {{{"Anna", {{0, 0, 100, 0.1f, true}}}}};
    record(65);
    view.refreshElapsed();
    EXPECT_FALSE(elapsed->isHidden());
    EXPECT_EQ(elapsed->text(), "1:05");
    ASSERT_EQ(chunks->count(), 1);
    EXPECT_EQ(chunks->item(0)->text(), "Speaker  0:00\nHello there.");

    h.languageModels.replies.push_back(
        {R"({"summary": "A greeting.", "decisions": ["Say hi"], "tasks": ["Wave"]})", false});
    button->click();
    h.loop.runUntilIdle();
    EXPECT_EQ(button->text(), "Record");
    EXPECT_TRUE(elapsed->isHidden());
    for (int i = 0; i < 10; ++i) h.loop.advance(seconds(1));

    EXPECT_EQ(status->text(), "Done");
    EXPECT_EQ(chunks->item(0)->text(), "Anna  0:00\nHello there.");
    EXPECT_FALSE(notes->isHidden());
    EXPECT_EQ(notes->text(), "Summary\nA greeting.\n\nDecisions\n- Say hi\n\nTasks\n[ ] Wave");
}

TEST(MeetingWindowText, DurationsAreMinutesAndTwoDigitSeconds) {
    EXPECT_EQ(ui::MeetingView::durationText(7.4), "0:07");
    EXPECT_EQ(ui::MeetingView::durationText(754), "12:34");
    EXPECT_EQ(ui::MeetingView::durationText(4501.6), "75:02");
    EXPECT_EQ(ui::MeetingView::durationText(-3), "0:00");
}

}  // namespace
