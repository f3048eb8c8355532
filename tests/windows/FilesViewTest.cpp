// The files window over a model on the virtual clock: what it hands to the queue, and how it
// shows the jobs.

#include <gtest/gtest.h>

#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

#include <fstream>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "windows/FeatureViews.hpp"

using namespace lark;
using lark::test::AppHarness;
namespace fs = std::filesystem;

namespace {

struct FilesWindow : ::testing::Test {
    FilesWindow() { test::qtApplication(); }
    test::ScopedLocale english{"en_US.UTF-8"};

    // A recording in the harness's home that decodes to a second of sound.
    static fs::path recording(AppHarness& h, const std::string& relative) {
        const auto path = h.home.root() / "Recordings" / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "sound";
        h.mediaDecoder.files[path] = {std::vector<float>(16000, 0.1f), {}};
        return path;
    }
    static void drop(ui::FilesView& view, const std::vector<fs::path>& paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        urls << QUrl("https://example.org/remote.mp3");  // not a local file: left out
        data.setUrls(urls);
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Straight to the view: the application delivers drops only during a real drag.
        static_cast<QObject&>(view).event(&event);
        EXPECT_TRUE(event.isAccepted());
    }
    static QStringList rows(const ui::FilesView& view) {
        QStringList out;
        for (int i = 0; i < view.list()->count(); ++i) out << view.list()->item(i)->text();
        return out;
    }
};

}  // namespace

TEST_F(FilesWindow, WithoutTheWhisperModelADropQueuesNothingAndOpensSetup) {
    AppHarness h;
    h.handOverOpeners();
    ui::FilesView view(h.app());
    drop(view, {recording(h, "Talk.mp3")});
    EXPECT_TRUE(h.app().files.jobs().get().empty());
    EXPECT_FALSE(h.app().files.isWorking().get());
    EXPECT_EQ(h.opened, std::vector<std::string>{"setup"});
    EXPECT_EQ(view.progressText(), "MP3, M4A, WAV, MP4, MOV …");
}

TEST_F(FilesWindow, DroppedFilesAreTranscribedInTheSettingsLanguageAndListedWithTheirStates) {
    AppHarness h([](AppHarness&) {
        AppHarness::installModel(ModelID::whisper);
        AppHarness::writeSettings({{"language", "german"}});
    });
    h.speechComponent.reply("de", {{"Hallo.", -0.5f, 1.2f, 0.1f}}, runtime::seconds(1));
    h.mediaDecoder.files.clear();
    ui::FilesView view(h.app());
    const auto talk = recording(h, "Talk.mp3");
    const auto broken = recording(h, "folder/Broken.wav");
    h.mediaDecoder.files[broken].failure = platform::MediaError::Kind::corrupt;

    drop(view, {talk, broken.parent_path()});
    ASSERT_EQ(h.app().files.jobs().get().size(), 2u);
    EXPECT_EQ(rows(view), (QStringList{"Talk.mp3 — Waiting", "Broken.wav — Waiting"}));
    EXPECT_EQ(view.progressText(), "0 of 2 done");
    EXPECT_FALSE(view.findChild<QLabel*>("files.working")->isHidden());
    h.loop.runUntilIdle();
    EXPECT_EQ(rows(view), (QStringList{"Talk.mp3 — Transcribing", "Broken.wav — Waiting"}));

    h.loop.advance(runtime::seconds(1));
    h.loop.runUntilIdle();
    EXPECT_EQ(rows(view), (QStringList{"Talk.mp3 — Done",
                                       "Broken.wav — Failed: The file's sound could not be decoded."}));
    EXPECT_EQ(view.list()->item(1)->toolTip(), "The file's sound could not be decoded.");
    EXPECT_EQ(view.progressText(), "1 of 2 done");  // a failed job is not done
    EXPECT_TRUE(view.findChild<QLabel*>("files.working")->isHidden());
    ASSERT_EQ(h.speechComponent.calls.size(), 1u);
    EXPECT_EQ(h.speechComponent.calls[0].settings.language, "de");
    std::ifstream text(talk.parent_path() / "Talk.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "Hallo.");
}

TEST_F(FilesWindow, ChosenFilesGoTheSameWayAndACancelChangesNothing) {
    AppHarness h([](AppHarness&) { AppHarness::installModel(ModelID::whisper); });
    ui::FilesView view(h.app());
    std::vector<fs::path> choice;
    int asked = 0;
    view.setFileChooser([&](QWidget*) {
        ++asked;
        return choice;
    });
    view.chooseButton()->click();  // cancelled
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(h.app().files.isWorking().get());

    choice = {recording(h, "a.m4a"), recording(h, "b.mov")};
    view.chooseButton()->click();
    EXPECT_EQ(rows(view), (QStringList{"a.m4a — Waiting", "b.mov — Waiting"}));
    h.loop.runUntilIdle();
    while (h.app().files.isWorking().get() && h.loop.advanceToNextTimer()) h.loop.runUntilIdle();
    EXPECT_EQ(rows(view), (QStringList{"a.m4a — Done", "b.mov — Done"}));
}
