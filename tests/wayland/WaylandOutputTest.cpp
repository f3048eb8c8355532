// Typing and the clipboard on a real Wayland compositor (the headless sway session): the virtual
// keyboard and data-control adapters, read back with the session's own tools.
#include <QCoreApplication>
#include <QProcess>
#include <QClipboard>
#include <QGuiApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/QtFocusPasteboard.hpp"
#include "platform/linux/QtMainExecutor.hpp"
#include "platform/linux/WaylandClient.hpp"
#include "platform/linux/WaylandDataControlPasteboard.hpp"
#include "platform/linux/WaylandVirtualKeyboard.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/FieldsApp.hpp"

namespace lark {
namespace {

using namespace std::chrono_literals;
using linux_::WaylandDataControlPasteboard;

void coreApplication() { test::qtApplication(test::QtDisplay::desktop); }

// Runs a program of the session to its end while our side keeps serving the clipboard.
struct Finished {
    int exitCode = -1;
    QByteArray out;
};
Finished runServing(WaylandDataControlPasteboard& board, const QString& program, const QStringList& args,
                    const QByteArray& input = {}) {
    QProcess process;
    process.start(program, args);
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (process.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
        board.dispatch();
        process.waitForFinished(10);
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitCode(), process.readAllStandardOutput()};
}

TEST(DataControlPasteboard, SetsReadsAndRestoresEveryType) {
    coreApplication();
    WaylandDataControlPasteboard board;
    // Another client's selection with two types; ours replaces it and gives all of it back.
    ASSERT_EQ(runServing(board, "wl-copy", {"--type", "text/html"}, "<b>earlier ✓</b>").exitCode, 0);
    // wl-copy forks a server and returns; wait for its selection to arrive
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (board.contents().empty() && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents();
    const auto earlier = board.contents();
    ASSERT_FALSE(earlier.empty());
    EXPECT_EQ(earlier.front().type, "text/html");
    EXPECT_EQ(earlier.front().data, "<b>earlier ✓</b>");

    const auto before = board.changeCount();
    board.setString("héllo ✓ 漢字 Ü");
    ASSERT_EQ(runServing(board, "wl-paste", {"--no-newline"}).out.toStdString(), "héllo ✓ 漢字 Ü");
    board.setContents(earlier);  // the restore: what the other client offered, offered by us
    EXPECT_EQ(runServing(board, "wl-paste", {"--no-newline", "--type", "text/html"}).out.toStdString(),
              "<b>earlier ✓</b>");
    board.setString("héllo ✓ 漢字 Ü");
    EXPECT_GT(board.changeCount(), before);
    EXPECT_EQ(board.string(), "héllo ✓ 漢字 Ü");
    const auto pasted = runServing(board, "wl-paste", {"--no-newline"});
    EXPECT_EQ(pasted.exitCode, 0);
    EXPECT_EQ(pasted.out.toStdString(), "héllo ✓ 漢字 Ü");

    platform::PasteboardContents several{{"text/plain;charset=utf-8", "plain ✓"},
                                         {"text/html", "<i>rich</i>"},
                                         {"application/x-lark-test", std::string("\0\1\2", 3)}};
    board.setContents(several);
    EXPECT_EQ(runServing(board, "wl-paste", {"--no-newline", "--type", "text/html"}).out.toStdString(),
              "<i>rich</i>");
    EXPECT_EQ(runServing(board, "wl-paste", {"--no-newline", "--type", "application/x-lark-test"}).out.toStdString(),
              std::string("\0\1\2", 3));
    const auto listed = runServing(board, "wl-paste", {"--list-types"}).out;
    EXPECT_TRUE(listed.contains("text/html")) << listed.toStdString();
    EXPECT_TRUE(listed.contains("application/x-lark-test")) << listed.toStdString();

    board.setContents({});
    EXPECT_TRUE(board.contents().empty());
    EXPECT_NE(runServing(board, "wl-paste", {}).exitCode, 0);  // "No selection"
}

TEST(DataControlPasteboard, ASelectionOfAnotherClientEndsOurs) {
    coreApplication();
    WaylandDataControlPasteboard board;
    board.setString("ours");
    const auto count = board.changeCount();
    ASSERT_EQ(runServing(board, "wl-copy", {}, "theirs").exitCode, 0);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (board.changeCount() == count && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents();
    EXPECT_GT(board.changeCount(), count);
    EXPECT_EQ(board.string(), "theirs");
    runServing(board, "wl-copy", {"--clear"});
}

// A selection whose owner does not hand it over (here a second connection of this process that
// is not dispatched while we read) is unread, not empty; once it answers, it is read whole.
TEST(DataControlPasteboard, ASelectionThatDoesNotArriveIsNoEmptyOne) {
    coreApplication();
    WaylandDataControlPasteboard board;
    WaylandDataControlPasteboard owner;
    const auto count = board.changeCount();
    owner.setString("the user's copy");
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (board.changeCount() == count && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
    }
    ASSERT_GT(board.changeCount(), count);
    EXPECT_TRUE(board.contents().empty());
    EXPECT_FALSE(board.lastReadComplete());

    ASSERT_EQ(runServing(board, "wl-copy", {}, "theirs").exitCode, 0);
    std::optional<std::string> read;
    const auto again = std::chrono::steady_clock::now() + 3s;
    while ((read = board.string()) != "theirs" && std::chrono::steady_clock::now() < again) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(read, "theirs");
    EXPECT_TRUE(board.lastReadComplete());
    runServing(board, "wl-copy", {"--clear"});
}

// Without data control: Qt's clipboard, which claims every write. Only what the compositor
// announced back counts; on this headless session it never takes Qt's selection.
TEST(QtFocusPasteboard, AWriteWithoutFocusIsRefusedWhateverQtClaims) {
    coreApplication();
    WaylandDataControlPasteboard reader;  // reads what the compositor really holds
    reader.setString("earlier");
    linux_::QtFocusPasteboard board;
    board.setString("unfocused ✓");
    EXPECT_FALSE(board.lastWriteTook());
    EXPECT_EQ(runServing(reader, "wl-paste", {"--no-newline"}).out.toStdString(), "earlier");

    QWidget window;
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(test::runQtUntil([&] { return window.isActiveWindow(); }, 10s)) << "our window got no focus";
    // Focused but never touched: the compositor still ignores the write (it has no input serial
    // to go by), and the read-back says so.
    board.setString("focused, untouched");
    EXPECT_FALSE(board.lastWriteTook());
    EXPECT_EQ(runServing(reader, "wl-paste", {"--no-newline"}).out.toStdString(), "earlier");

    // The wait for the compositor's word processes Qt's events, but the main executor's work
    // runs only after the write: nothing of a task runs inside it.
    linux_::QtMainExecutor main;
    linux_::QtFocusPasteboard held(&main);
    bool writing = false;
    std::vector<bool> ranInside;
    main.post([&] { ranInside.push_back(writing); });
    writing = true;
    held.setString("while work waits");
    writing = false;
    ASSERT_TRUE(test::runQtUntil([&] { return !ranInside.empty(); }));
    EXPECT_EQ(ranInside, std::vector<bool>{false});
    QGuiApplication::clipboard()->clear();  // Qt's own copy of what it claimed
}

TEST(VirtualKeyboard, KeymapHoldsExactlyTheTextsCharacters) {
    const auto keymap = linux_::WaylandVirtualKeyboard::keymapFor(U"hé✓漢Ü\n");
    ASSERT_FALSE(keymap.empty());
    for (const char* sym : {"eacute", "checkmark", "U6F22", "Udiaeresis", "Return"}) {
        EXPECT_NE(keymap.find(sym), std::string::npos) << sym;
    }
}

}  // namespace
}  // namespace lark
