// The files window on the real X display and session bus that scripts/test starts: a file
// manager's drag (XDND, a text/uri-list) lands in the queue, a web address in it is refused and
// never fetched, and "Show in the file manager" asks the bus's FileManager1 service to show the
// text file the queue wrote, or opens its folder when the bus has no file manager.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QProcess>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/support/AppHarness.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/SoundFixtures.hpp"
#include "windows/FileReveal.hpp"
#include "windows/FilesView.hpp"

using namespace lark;
using lark::test::AppHarness;
using lark::test::runQtUntil;
using ui::FilesView;
namespace fs = std::filesystem;

namespace {

// The desktop's file manager as far as the FileManager1 interface goes: a connection of its own
// on the session bus that owns the name and records what it is asked to show.
class FileManagerService final : public QDBusVirtualObject {
public:
    FileManagerService() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)) {}
    ~FileManagerService() override {
        bus_.unregisterService(ui::fileManagerService);
        bus_.unregisterObject(ui::fileManagerPath);
        QDBusConnection::disconnectFromBus(name);
    }

    bool start() {
        return bus_.isConnected() &&
               bus_.registerVirtualObject(ui::fileManagerPath, this) &&
               bus_.registerService(ui::fileManagerService);
    }

    std::vector<QStringList> shown;  // the URIs of every ShowItems call, in order
    std::vector<QString> startupIds;

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
            "<arg type=\"as\" name=\"URIs\" direction=\"in\"/>"
            "<arg type=\"s\" name=\"StartupId\" direction=\"in\"/></method></interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(ui::fileManagerInterface) ||
            message.member() != QLatin1String("ShowItems") || message.signature() != "ass") {
            return false;
        }
        shown.push_back(message.arguments().at(0).toStringList());
        startupIds.push_back(message.arguments().at(1).toString());
        connection.send(message.createReply());
        return true;
    }

private:
    static constexpr const char* name = "lark-test-file-manager";
    QDBusConnection bus_;
};

struct FilesOnTheDesktop : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop services first";
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
        test::qtApplication(test::QtDisplay::desktop);
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        view = std::make_unique<FilesView>(h.app());
        view->resize(620, 480);
        view->show();
        ASSERT_TRUE(runQtUntil([&] {
            return view->windowHandle() && view->windowHandle()->isExposed();
        })) << "the window was not mapped";
    }
    void TearDown() override {
        view.reset();
        h.loop.runUntilIdle();
        while (h.app().files.isWorking().get() && h.loop.advanceToNextTimer()) h.loop.runUntilIdle();
    }

    // Drags `uris` from a file manager onto the middle of the drop zone and drops them there
    // (the source leaves again when the window refuses). What the source saw, line by line.
    QStringList drag(const QStringList& uris) {
        const QPoint at = view->dropZone()->mapToGlobal(view->dropZone()->rect().center());
        QProcess source;
        source.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        source.start(LARK_XDND_SOURCE, QStringList{QString::number(view->winId()),
                                                   QString::number(at.x()),
                                                   QString::number(at.y())} + uris);
        EXPECT_TRUE(source.waitForStarted());
        EXPECT_TRUE(runQtUntil([&] { return source.state() == QProcess::NotRunning; },
                               std::chrono::seconds(30)));
        EXPECT_EQ(source.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(source.exitCode(), 0);
        return QString::fromUtf8(source.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }
    static QString uri(const fs::path& file) {
        return QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded);
    }
    void finishTheQueue() {
        h.loop.runUntilIdle();
        while (h.app().files.isWorking().get() && h.loop.advanceToNextTimer()) h.loop.runUntilIdle();
    }
    QAbstractButton* revealButton(std::size_t row) {
        const auto rows = view->rows();
        return row < rows.size() ? rows[row]->findChild<QAbstractButton*>("files.row.reveal") : nullptr;
    }

    test::ScopedLocale english{"en_US.UTF-8"};
    AppHarness h{[](AppHarness&) { AppHarness::installModel(ModelID::whisper); }};
    std::unique_ptr<FilesView> view;  // made once the display is there
    lark::testing::ScratchFolder folder;
};

}  // namespace

TEST_F(FilesOnTheDesktop, AnAudioFileDraggedFromAFileManagerReachesTheQueueAndAWebAddressIsNotFetched) {
    const auto talk = lark::testing::makeSpeech(folder, "Talk", "The release ships on Friday.").wav;
    h.mediaDecoder.files[talk] = {std::vector<float>(16000, 0.1f), {}};
    test::FakeHub web;  // where the dragged web address points: it must see no request
    const QString remote = QString::fromStdString(web.base() + "org/talks/resolve/main/remote.mp3");

    const QStringList steps = drag({uri(talk), remote});
    EXPECT_TRUE(steps.contains("status accepted")) << steps.join(" | ").toStdString();
    EXPECT_TRUE(steps.contains("finished accepted")) << steps.join(" | ").toStdString();
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(),
                            [](const QString& s) { return s.startsWith("sent "); }))
        << "the window never read the dragged list";

    // the local file is queued, the web address skipped
    const auto& jobs = h.app().files.jobs().get();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].url, talk);
    EXPECT_FALSE(view->dropZone()->targeted());
    EXPECT_TRUE(web.requests().empty());

    // a drag of nothing but a web address is refused: the window stays as it was
    const QStringList refused = drag({remote});
    EXPECT_TRUE(refused.contains("status refused")) << refused.join(" | ").toStdString();
    EXPECT_TRUE(refused.contains("left"));
    EXPECT_EQ(h.app().files.jobs().get().size(), 1u);
    EXPECT_FALSE(view->dropZone()->targeted());
    EXPECT_EQ(view->dropZone()->findChild<QLabel*>("files.dropText")->text(),
              "Drop audio, video, or a folder");
    EXPECT_TRUE(web.requests().empty());
}

TEST_F(FilesOnTheDesktop, RevealAsksTheBussFileManagerToShowTheTextFileTheQueueWrote) {
    // Talk.txt is someone else's: the queue writes "Talk 2.txt" beside it
    const auto talk = lark::testing::makeSpeech(folder, "Talk", "The numbers look good.").wav;
    std::ofstream(folder / "Talk.txt") << "my own notes";
    h.mediaDecoder.files[talk] = {std::vector<float>(16000, 0.1f), {}};
    h.speechComponent.reply("en", {{"The numbers look good.", -0.1f, 1.0f, 0.1f}});
    FileManagerService fileManager;
    ASSERT_TRUE(fileManager.start()) << "cannot own org.freedesktop.FileManager1 on the session bus";

    ASSERT_TRUE(drag({uri(talk)}).contains("finished accepted"));
    finishTheQueue();
    ASSERT_NE(revealButton(0), nullptr) << "the job did not finish";
    const fs::path written = folder / "Talk 2.txt";
    ASSERT_TRUE(fs::exists(written));

    revealButton(0)->click();
    ASSERT_TRUE(runQtUntil([&] { return !fileManager.shown.empty(); }))
        << "no ShowItems call reached the file manager";
    ASSERT_EQ(fileManager.shown.size(), 1u);
    ASSERT_EQ(fileManager.shown[0].size(), 1);
    EXPECT_EQ(fileManager.shown[0][0], uri(written));  // "Talk%202.txt", percent-encoded
    EXPECT_EQ(QUrl(fileManager.shown[0][0]).toLocalFile().toStdString(), written.string());
    EXPECT_EQ(fileManager.startupIds[0], "");
    // the answer came: nothing opens the folder as well
    runQtUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(h.urlOpener.opened.empty());
}

TEST_F(FilesOnTheDesktop, WithoutAFileManagerOnTheBusRevealOpensTheFoldersAddress) {
    // nothing on this bus may own or be started as the file manager
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr);
    ASSERT_FALSE(bus->isServiceRegistered(ui::fileManagerService).value());
    const QDBusMessage activatable = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames"));
    ASSERT_EQ(activatable.type(), QDBusMessage::ReplyMessage);
    ASSERT_FALSE(activatable.arguments().at(0).toStringList().contains(ui::fileManagerService))
        << "a file manager could be started on this bus";

    const auto sub = folder / "Interviews and talks";
    fs::create_directories(sub);
    const auto clip = sub / "Clip.wav";
    fs::copy_file(lark::testing::makeSpeech(folder, "clip", "Hello there.").wav, clip);
    h.mediaDecoder.files[clip] = {std::vector<float>(16000, 0.1f), {}};
    h.speechComponent.reply("en", {{"Hello there.", -0.1f, 1.0f, 0.1f}});
    view->handleDrop({clip});
    finishTheQueue();
    ASSERT_NE(revealButton(0), nullptr);

    revealButton(0)->click();
    ASSERT_TRUE(runQtUntil([&] { return !h.urlOpener.opened.empty(); }))
        << "the folder was not opened";
    EXPECT_EQ(h.urlOpener.opened, std::vector<std::string>{uri(sub).toStdString()});
}
