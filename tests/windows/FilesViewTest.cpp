// The files window over a model on the virtual clock, drawn off screen.

#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QShortcut>
#include <QMimeData>
#include <QUrl>

#include <fstream>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/windows/WindowPictures.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/AppBadge.hpp"
#include "ui/IconTile.hpp"
#include "ui/StatusBadge.hpp"
#include "windows/ElidedLabel.hpp"
#include "windows/FilesView.hpp"
#include "windows/WindowHeader.hpp"

using namespace lark;
using lark::test::AppHarness;
using ui::FilesView;
namespace fs = std::filesystem;

namespace {

// Shared helpers for the files window: they make recordings the fake decoder knows, send drag
// events to a view, and turn its rows into short strings to compare.
struct FilesWindow : ::testing::Test {
    FilesWindow() { test::qtApplication(); }
    // Members are set up before the constructor's body, so the English locale already holds when
    // the application is created. A German scope inside a test overrides it for a while.
    test::ScopedLocale english{"en_US.UTF-8"};

    // A recording in the harness's home that decodes to a second of sound.
    static fs::path recording(AppHarness& h, const std::string& relative) {
        const auto path = h.home.root() / "Recordings" / relative;
        fs::create_directories(path.parent_path());
        // The file only has to exist; its content is never decoded. The sound comes from the fake
        // decoder's entry for this path: 16000 samples for one second.
        std::ofstream(path) << "sound";
        h.mediaDecoder.files[path] = {std::vector<float>(16000, 0.1f), {}};
        return path;
    }
    // A drag's data as a file manager writes it: text/uri-list, one URI a line.
    static std::unique_ptr<QMimeData> uriList(const QStringList& uris) {
        auto data = std::make_unique<QMimeData>();
        data->setData("text/uri-list", (uris.join("\r\n") + "\r\n").toUtf8());
        return data;
    }
    static QString uri(const fs::path& p) {
        // Fully encoded, as a URI list requires: a space in the path becomes %20.
        return QUrl::fromLocalFile(QString::fromStdString(p.string())).toString(QUrl::FullyEncoded);
    }
    static bool enter(FilesView& view, const QMimeData& data) {
        QDragEnterEvent event(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // event() is protected in QWidget but public in QObject; the call is virtual, so through
        // the cast it still reaches the view's own handler.
        static_cast<QObject&>(view).event(&event);
        return event.isAccepted();
    }
    static bool drop(FilesView& view, const QMimeData& data) {
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Straight to the view: the application delivers drops only during a real drag.
        static_cast<QObject&>(view).event(&event);
        return event.isAccepted();
    }
    // Gives each row as "name — state", with " [reveal]" added when it has that button, as in
    // "Talk.mp3 — Done [reveal]". A running job has a working indicator in place of the badge,
    // which is written here as "Transcribing".
    static QStringList rows(const FilesView& view) {
        QStringList out;
        for (QWidget* row : view.rows()) {
            QString state;
            if (auto* badge = row->findChild<ui::StatusBadge*>("files.row.state")) {
                state = badge->title();
            } else if (row->findChild<QWidget*>("files.row.working")) {
                state = "Transcribing";
            }
            out << row->findChild<ui::ElidedLabel*>("files.row.name")->text() + " — " + state +
                       (row->findChild<QWidget*>("files.row.reveal") ? " [reveal]" : "");
        }
        return out;
    }
    // Runs the queue to its end on the virtual clock: due work first, then a jump to the next
    // timer while a job is working. It also stops when no timer is left, so a stuck job fails the
    // checks after it instead of hanging the test.
    static void finish(AppHarness& h) {
        h.loop.runUntilIdle();
        while (h.app().files.isWorking().get() && h.loop.advanceToNextTimer()) h.loop.runUntilIdle();
    }
};

}  // namespace

TEST_F(FilesWindow, OnlyLocalFilesOfAUriListAreTakenAndAnythingElseIsRefused) {
    // Only the first of the three counts: %20 decodes to a space, the second is not a file URI,
    // and the third names a file on another host.
    const auto local = uriList({"file:///home/a/Talk%20one.m4a", "https://example.org/remote.mp3",
                                "file://otherhost/share/x.wav"});
    EXPECT_EQ(FilesView::localFiles(*local), std::vector<fs::path>{"/home/a/Talk one.m4a"});
    EXPECT_TRUE(FilesView::localFiles(*uriList({"https://example.org/remote.mp3"})).empty());
    // A path given as plain text is no URI list, so it is refused although it looks like a local
    // file.
    QMimeData text;
    text.setText("/home/a/Talk.m4a");
    EXPECT_TRUE(FilesView::localFiles(text).empty());

    AppHarness h;
    FilesView view(h.app());
    EXPECT_FALSE(enter(view, *uriList({"https://example.org/remote.mp3"})));
    EXPECT_FALSE(view.dropZone()->targeted());
    // One local file in the list is enough for the drag to be accepted.
    EXPECT_TRUE(enter(view, *local));
    EXPECT_TRUE(view.dropZone()->targeted());
    EXPECT_EQ(view.dropZone()->symbol(), "arrow.down.doc.fill");
    // the emphasis springs over: part way after 0.05 s, there after 0.5 s
    h.loop.advance(runtime::seconds(0.05));
    EXPECT_GT(view.dropZone()->emphasis(), 0.1);
    EXPECT_LT(view.dropZone()->emphasis(), 0.99);
    h.loop.advance(runtime::seconds(0.5));
    EXPECT_NEAR(view.dropZone()->emphasis(), 1.0, 0.01);
    QDragLeaveEvent leave;
    static_cast<QObject&>(view).event(&leave);
    EXPECT_FALSE(view.dropZone()->targeted());
    EXPECT_EQ(view.dropZone()->symbol(), "arrow.down.doc");
}

// The harness is built without installing a model here. The drop is still accepted, so the drag
// ends normally for its source, but it leads to the setup window instead of the queue.
TEST_F(FilesWindow, WithoutTheWhisperModelADropIsAcceptedQueuesNothingAndOpensSetup) {
    AppHarness h;
    h.handOverOpeners();
    FilesView view(h.app());
    EXPECT_TRUE(drop(view, *uriList({uri(recording(h, "Talk.mp3"))})));
    EXPECT_TRUE(h.app().files.jobs().get().empty());
    EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
    // With no jobs the badge names formats; once there are jobs it counts them.
    EXPECT_EQ(view.badge()->text(), "MP3, M4A, WAV, MP4, MOV …");
    EXPECT_FALSE(view.dropZone()->compact());
}

// Follows three files from the drop to their end: one transcribed after another kind of input, a
// folder, has been expanded, and one whose decoding fails without stopping the rest.
TEST_F(FilesWindow, DroppedFilesMoveThroughTheirStatesAndTheBadgeCountsTheDoneOnes) {
    AppHarness h([](AppHarness&) {
        AppHarness::installModel(ModelID::whisper);
        AppHarness::writeSettings({{"language", "german"}});
    });
    // The reply takes a second of virtual time, so the first job is still transcribing after
    // runUntilIdle() and is done only when finish() moves the clock.
    h.speechComponent.reply("de", {{"Hallo.", -0.5f, 1.2f, 0.1f}}, runtime::seconds(1));
    // Must come before the recordings are made, as each recording() adds its entry to this map.
    h.mediaDecoder.files.clear();
    FilesView view(h.app());
    const auto talk = recording(h, "Talk.mp3");
    const auto broken = recording(h, "folder/Broken.wav");
    const auto clip = recording(h, "folder/Clip.MOV");
    // Set after recording(), which assigns the whole entry and would wipe the failure.
    h.mediaDecoder.files[broken].failure = platform::MediaError::Kind::corrupt;

    // The file gives one job, the folder gives two (Broken.wav and Clip.MOV) and the remote
    // address none: three in all.
    EXPECT_TRUE(drop(view, *uriList({uri(talk), uri(broken.parent_path()), "https://x.org/a.mp3"})));
    ASSERT_EQ(h.app().files.jobs().get().size(), 3u);
    EXPECT_TRUE(view.dropZone()->compact());
    EXPECT_EQ(view.dropZone()->height(), ui::DropZone::compactHeight);
    EXPECT_EQ(view.badge()->text(), "0 of 3 done");
    h.loop.runUntilIdle();
    EXPECT_EQ(rows(view).front(), "Talk.mp3 — Transcribing");

    finish(h);
    const auto shown = rows(view);
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0], "Talk.mp3 — Done [reveal]");
    // Looked up by content, since the order of files within the folder is not part of what is
    // tested; the file dropped first does keep its place.
    EXPECT_TRUE(shown.contains("Broken.wav — Failed"));
    EXPECT_EQ(view.badge()->text(), "2 of 3 done");  // a failed job is not done
    for (QWidget* row : view.rows()) {
        auto* state = row->findChild<ui::StatusBadge*>("files.row.state");
        if (state->title() == "Failed") {
            EXPECT_EQ(state->toolTip(), "The file's sound could not be decoded.");
            EXPECT_EQ(row->findChild<ui::ElidedLabel*>("files.row.reason")->text(),
                      "The file's sound could not be decoded.");
        }
        auto* tile = row->findChild<ui::IconTile*>("files.row.tile");
        // The upper-case extension must still give the film symbol.
        const bool video = row->findChild<ui::ElidedLabel*>("files.row.name")->text() == "Clip.MOV";
        EXPECT_EQ(tile->symbol(), video ? "film" : "waveform");
    }
    // The setting "german" reaches the speech component as the code "de".
    EXPECT_EQ(h.speechComponent.calls.at(0).settings.language, "de");
}

// Talk.txt is already taken, so the transcript goes to "Talk 2.txt". The button must lead to the
// file really written, not to a name worked out from the recording's, which would show the user's
// notes.
TEST_F(FilesWindow, RevealShowsTheTextFileTheQueueWroteEvenWhenItIsNumbered) {
    AppHarness h([](AppHarness&) { AppHarness::installModel(ModelID::whisper); });
    FilesView view(h.app());
    std::vector<fs::path> revealed;
    view.setRevealer([&](const fs::path& p) { revealed.push_back(p); });
    const auto talk = recording(h, "Talk.m4a");
    std::ofstream(talk.parent_path() / "Talk.txt") << "my own notes";  // someone else's file
    // Hands over the paths directly, past the drag events and their URI list.
    view.handleDrop({talk});
    finish(h);
    ASSERT_EQ(view.rows().size(), 1u);
    auto* reveal = view.rows()[0]->findChild<QAbstractButton*>("files.row.reveal");
    ASSERT_NE(reveal, nullptr);
    reveal->click();
    EXPECT_EQ(revealed, std::vector<fs::path>{talk.parent_path() / "Talk 2.txt"});
    EXPECT_TRUE(fs::exists(revealed.front()));

    // the plain name when nothing else is known, an added extension for a bare name
    EXPECT_EQ(FilesView::outputOf({Uuid::random(), "/Users/a/Interview.m4a", FileJobState::done()}),
              fs::path("/Users/a/Interview.txt"));
    EXPECT_EQ(FilesView::outputOf({Uuid::random(), "/Users/a/Interview", FileJobState::done()}),
              fs::path("/Users/a/Interview.txt"));
}

TEST_F(FilesWindow, TheJobListLiesOnTheWindowsGlassAndARowCentresItsLines) {
    AppHarness h([](AppHarness&) { AppHarness::installModel(ModelID::whisper); });
    FilesView view(h.app());
    view.handleDrop({recording(h, "Talk.m4a")});
    for (const auto appearance : {test::Appearance::light, test::Appearance::dark}) {
        const QImage picture = test::shownPicture(view, appearance, QSize(620, 480));
        ASSERT_EQ(view.rows().size(), 1u);
        QWidget* row = view.rows()[0];
        // below the only row, inside the list, the colour is the window's own as beside the list
        const QPoint inList = row->mapTo(&view, QPoint(row->width() / 2, row->height() + 20));
        // Eight pixels left of the drop zone, which is outside the list, so this is the window's
        // own background.
        const QPoint inBody = view.dropZone()->mapTo(&view, QPoint(-8, 0));
        EXPECT_EQ(test::colourAt(picture, inList.x(), inList.y()),
                  test::colourAt(picture, inBody.x(), inBody.y()));
        auto* name = row->findChild<QWidget*>("files.row.name");
        auto* folder = row->findChild<QWidget*>("files.row.folder");
        // QRect's bottom() is the last row of pixels inside, so the first 1 steps past the name
        // and the second is the gap: a name ending at 25 puts the folder at 27.
        EXPECT_EQ(folder->geometry().top(), name->geometry().bottom() + 1 + 1);
        // The space above the name equals the space below the folder, give or take the odd pixel:
        // in a row 44 high, a folder ending at 33 leaves 44 - 1 - 33 = 10.
        EXPECT_NEAR(name->geometry().top(), row->height() - 1 - folder->geometry().bottom(), 1);
    }
    finish(h);
}

TEST_F(FilesWindow, VideoFilesAreKnownByTheirExtensionInAnyCase) {
    struct Case {
        const char* path;
        bool video;
    };
    // Only the last extension decides, so d.mov.wav is sound, and a name without one is no video.
    for (const auto& c : {Case{"Talk.MOV", true}, Case{"a.mp4", true}, Case{"b.M4v", true},
                          Case{"c.m4a", false}, Case{"noext", false}, Case{"d.mov.wav", false}}) {
        EXPECT_EQ(FilesView::isVideo(c.path), c.video) << c.path;
    }
}

// Three ways lead to one chooser, which is replaced by a function that counts its calls and
// returns choice. An empty choice stands for a cancel.
TEST_F(FilesWindow, CtrlOAndBothButtonsOpenTheChooserAndACancelChangesNothing) {
    AppHarness h([](AppHarness&) { AppHarness::installModel(ModelID::whisper); });
    FilesView view(h.app());
    view.show();
    std::vector<fs::path> choice;
    int asked = 0;
    // choice is captured by reference, so filling it later changes what the next call returns.
    // importing() has to hold while the chooser is open and end with it, also after a cancel.
    view.setFileChooser([&](QWidget*) {
        ++asked;
        EXPECT_TRUE(view.importing());
        return choice;
    });
    view.chooseButton()->click();  // cancelled
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(view.importing());
    EXPECT_TRUE(h.app().files.jobs().get().empty());
    view.dropZone()->findChild<QAbstractButton*>("files.link")->click();
    EXPECT_EQ(asked, 2);
    // Ctrl+O is the window's shortcut
    QKeySequence sequence(Qt::CTRL | Qt::Key_O);
    choice = {recording(h, "a.m4a"), recording(h, "b.mov")};
    // Emits the signal directly, so the test does not depend on the window having the keyboard
    // focus. A count of exactly 3 afterwards shows that one shortcut answered, and only once.
    for (auto* shortcut : view.findChildren<QShortcut*>()) {
        if (shortcut->key() == sequence) Q_EMIT shortcut->activated();
    }
    EXPECT_EQ(asked, 3);
    // The loop has not run since the files were chosen, so both jobs are still waiting.
    EXPECT_EQ(rows(view), (QStringList{"a.m4a — Waiting", "b.mov — Waiting"}));
    finish(h);
    EXPECT_EQ(rows(view), (QStringList{"a.m4a — Done [reveal]", "b.mov — Done [reveal]"}));
    view.hide();
}

TEST_F(FilesWindow, GermanTextsAndPictures) {
    AppHarness h([](AppHarness&) { AppHarness::installModel(ModelID::whisper); });
    const QSize size(620, 480);
    {
        FilesView view(h.app());
        test::saveWindowPictures(view, "files-empty", size);
        view.dropZone()->setTargeted(true);
        // Gives the emphasis time to settle, so the picture shows the full highlight and not a
        // moment of the spring.
        h.loop.advance(runtime::seconds(1));
        test::saveWindowPictures(view, "files-targeted", size);
    }
    {
        // The locale is switched before the view is built, so that its texts are made in German;
        // the end of the scope brings English back for the queue below.
        test::ScopedLocale german{"de_DE.UTF-8"};
        FilesView de(h.app());
        EXPECT_EQ(de.dropZone()->findChild<QAbstractButton*>("files.link")->text(),
                  "Dateien wählen…");
        test::saveWindowPictures(de, "files-empty-de", size);
    }
    h.speechComponent.reply("en", {{"Hello.", -0.5f, 1.2f, 0.1f}}, runtime::seconds(1));
    const auto broken = recording(h, "Meetings/Broken interview with a very long name indeed.wav");
    h.mediaDecoder.files[broken].failure = platform::MediaError::Kind::corrupt;
    // Fills the app's queue with no view open; the views built later must pick up the jobs already
    // there.
    h.app().files.enqueue({recording(h, "Talk.m4a"), broken, recording(h, "Demo.mov"),
                           recording(h, "Later.mp3")},
                          h.app().engineLeases, SpeechChoice::english);
    h.loop.runUntilIdle();
    // Moves on by one second, the length of one reply, instead of calling finish(), which would
    // run the queue to its end before the picture is taken.
    h.loop.advance(runtime::seconds(1));
    h.loop.runUntilIdle();
    h.loop.runUntilIdle();
    FilesView view(h.app());
    test::saveWindowPictures(view, "files-queue", size);
    test::ScopedLocale german{"de_DE.UTF-8"};
    // A second view over the same app and queue, while the English one still exists.
    FilesView de(h.app());
    EXPECT_EQ(de.header()->title(), "Dateien transkribieren");
    EXPECT_EQ(de.chooseButton()->text(), "Dateien wählen…");
    // Checks just the translated ending, so the test does not hang on how many jobs are done by
    // now.
    EXPECT_TRUE(de.badge()->text().endsWith("fertig"));
    test::saveWindowPictures(de, "files-queue-de", size);
    // Runs what is left of the queue before the views and the harness go away.
    finish(h);
}
