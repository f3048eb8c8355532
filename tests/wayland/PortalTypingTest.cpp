// Typing through the desktop portal's RemoteDesktop interface, against a stand-in portal on the
// session's bus: the registration of our id, the consent, its restore token kept (privately) and
// reused, a refusal, a consent that never comes, a session the desktop closes, typing that breaks
// off, and an insertion that awaits the consent while the loop goes on with other work.
#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dictation/TextInserter.hpp"
#include "platform/fake/FakeDesktop.hpp"
#include "platform/linux/PortalRemoteDesktop.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/TempHome.hpp"

namespace lark {
namespace {

using namespace std::chrono_literals;
using linux_::PortalRemoteDesktop;

constexpr const char* service = "org.freedesktop.portal.Desktop";
constexpr const char* appId = "app.larkscriber.test";

// The stand-in portal, running until destroyed; what it printed is kept.
class FakePortal {
public:
    explicit FakePortal(const char* answer) {
        process_.start("/usr/bin/python3",
                       {QString::fromStdString(std::string(std::getenv("LARK_TEST_SOURCE_DIR")) +
                                               "/tests/wayland/fake_portal.py"),
                        answer});
        ready = test::runQtUntil([&] { return has("ready") || has("name taken"); }, 10s) && has("ready");
    }
    ~FakePortal() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    std::vector<std::string> lines() {
        while (process_.canReadLine()) lines_.push_back(process_.readLine().trimmed().toStdString());
        return lines_;
    }
    bool has(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // What it was asked after "ready".
    std::vector<std::string> asked() {
        auto all = lines();
        all.erase(all.begin(), std::find(all.begin(), all.end(), "ready") + 1);
        return all;
    }
    // Acts as the desktop: "answer", "close-session", "fail-keys <n>".
    void tell(const std::string& line) {
        process_.write((line + "\n").c_str());
        process_.waitForBytesWritten(1000);
    }
    bool ready = false;

private:
    QProcess process_;
    std::vector<std::string> lines_;
};

// Runs the loop's work, and Qt's (the portal's output), until pred holds.
bool until(runtime::TestLoop& loop, const std::function<bool()>& pred) {
    return test::runQtUntil(
        [&] {
            loop.runUntilIdle();
            return pred();
        },
        10s);
}

runtime::Task<> typeInto(PortalRemoteDesktop& typing, std::string text, std::shared_ptr<std::optional<std::size_t>> out) {
    *out = co_await typing.typeText(std::move(text));
}

// Starts typing the text; the answer lands in the slot returned.
std::shared_ptr<std::optional<std::size_t>> startTyping(runtime::TestLoop& loop, PortalRemoteDesktop& typing,
                                                        std::string text) {
    auto typed = std::make_shared<std::optional<std::size_t>>();
    runtime::spawn(loop, typeInto(typing, std::move(text), typed));
    return typed;
}

// Types the text and waits for the answer (the portal answers on a thread of ours).
std::optional<std::size_t> type(runtime::TestLoop& loop, PortalRemoteDesktop& typing, std::string text) {
    auto typed = startTyping(loop, typing, std::move(text));
    until(loop, [&] { return typed->has_value(); });
    return *typed;
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

struct PortalTyping : ::testing::Test {
    void SetUp() override { test::qtApplication(test::QtDisplay::desktop); }
    test::TempHome home;
    runtime::TestLoop loop;
};

TEST_F(PortalTyping, OneConsentThenTheKeptTokenStartsLaterSessions) {
    const auto tokenFile = home.root() / "portal" / "remote-desktop-token";
    {
        FakePortal portal("consent");
        ASSERT_TRUE(portal.ready);
        EXPECT_TRUE(PortalRemoteDesktop::available());
        PortalRemoteDesktop typing(tokenFile, loop, service, appId);
        EXPECT_EQ(type(loop, typing, "hé✓"), std::optional<std::size_t>(6));
        EXPECT_EQ(type(loop, typing, "\n"), std::optional<std::size_t>(1));  // the same session: no second request
        until(loop, [&] { return portal.has("key 65293 0"); });
        // Named to the portal before the first request, so that its dialog names us.
        EXPECT_EQ(portal.asked(), (std::vector<std::string>{"register app.larkscriber.test", "select -", "start granted",
                                                             "key 104 1", "key 104 0", "key 233 1", "key 233 0",
                                                             "key 2803 1", "key 2803 0", "key 65293 1", "key 65293 0"}));
        EXPECT_EQ(contents(tokenFile), "restore-7f3a");
        struct stat info {};
        ASSERT_EQ(stat(tokenFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);  // the user's alone
    }
    {
        FakePortal portal("refuse");  // would refuse a dialog: the kept token needs none
        ASSERT_TRUE(portal.ready);
        PortalRemoteDesktop typing(tokenFile, loop, service, appId);
        EXPECT_EQ(type(loop, typing, "x"), std::optional<std::size_t>(1));
        until(loop, [&] { return portal.has("key 120 0"); });
        EXPECT_EQ(portal.asked(), (std::vector<std::string>{"register app.larkscriber.test", "select restore-7f3a",
                                                             "start restored", "key 120 1", "key 120 0"}));
    }
}

TEST_F(PortalTyping, TheTokenFileIsMadePrivateFromTheStartAndNeverWrittenThroughALink) {
    // Something stands at the temporary name the token is written to: a link to a file others
    // may read. The token goes to a new file of its own, never through the link.
    const auto tokenFile = home.root() / "portal" / "remote-desktop-token";
    const auto elsewhere = home.root() / "readable-by-others";
    std::filesystem::create_directories(tokenFile.parent_path());
    std::ofstream(elsewhere) << "";
    std::filesystem::permissions(elsewhere, std::filesystem::perms(0644));
    std::filesystem::create_symlink(elsewhere, tokenFile.string() + ".new");
    FakePortal portal("consent");
    ASSERT_TRUE(portal.ready);
    PortalRemoteDesktop typing(tokenFile, loop, service, appId);
    EXPECT_EQ(type(loop, typing, "x"), std::optional<std::size_t>(1));
    EXPECT_EQ(contents(elsewhere), "");
    EXPECT_EQ(contents(tokenFile), "restore-7f3a");
    EXPECT_FALSE(std::filesystem::is_symlink(tokenFile));
    struct stat info {};
    ASSERT_EQ(stat(tokenFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PortalTyping, ARefusedConsentTypesNothingAndIsNotAskedAgain) {
    FakePortal portal("refuse");
    ASSERT_TRUE(portal.ready);
    PortalRemoteDesktop typing(home.root() / "token", loop, service, appId);
    EXPECT_EQ(type(loop, typing, "hello"), std::optional<std::size_t>(0));  // the copy offer follows
    EXPECT_EQ(type(loop, typing, "again"), std::optional<std::size_t>(0));
    until(loop, [&] { return portal.has("close"); });
    EXPECT_EQ(portal.asked(),
              (std::vector<std::string>{"register app.larkscriber.test", "select -", "start refused", "close"}));
    EXPECT_FALSE(std::filesystem::exists(home.root() / "token"));
}

TEST_F(PortalTyping, AConsentThatNeverComesEndsTheWaitAfterTwoMinutes) {
    FakePortal portal("silent");
    ASSERT_TRUE(portal.ready);
    PortalRemoteDesktop typing(home.root() / "token", loop, service, appId);
    auto typed = startTyping(loop, typing, "hello");
    ASSERT_TRUE(until(loop, [&] { return portal.has("start waiting"); }));
    loop.advance(PortalRemoteDesktop::consentTimeout - 1s);
    loop.runUntilIdle();
    EXPECT_FALSE(typed->has_value());  // the user may still answer
    loop.advance(1s);
    ASSERT_TRUE(until(loop, [&] { return typed->has_value(); }));
    EXPECT_EQ(**typed, 0u);
    // The dialog goes with the session; nothing is typed.
    ASSERT_TRUE(until(loop, [&] { return portal.has("close"); }));
    EXPECT_EQ(portal.asked(),
              (std::vector<std::string>{"register app.larkscriber.test", "select -", "start waiting", "close"}));
}

TEST_F(PortalTyping, ASessionTheDesktopClosesIsReplacedForTheNextText) {
    FakePortal portal("consent");
    ASSERT_TRUE(portal.ready);
    PortalRemoteDesktop typing(home.root() / "token", loop, service, appId);
    EXPECT_EQ(type(loop, typing, "a"), std::optional<std::size_t>(1));
    portal.tell("close-session");
    ASSERT_TRUE(until(loop, [&] { return portal.has("done close-session"); }));
    EXPECT_EQ(type(loop, typing, "b"), std::optional<std::size_t>(1));
    until(loop, [&] { return portal.has("key 98 0"); });
    EXPECT_EQ(portal.asked(), (std::vector<std::string>{"register app.larkscriber.test", "select -", "start granted",
                                                         "key 97 1", "key 97 0", "done close-session", "select restore-7f3a",
                                                         "start restored", "key 98 1", "key 98 0"}));
}

TEST_F(PortalTyping, TypingThatBreaksOffReportsWhatWentOut) {
    FakePortal portal("consent");
    ASSERT_TRUE(portal.ready);
    PortalRemoteDesktop typing(home.root() / "token", loop, service, appId);
    EXPECT_EQ(type(loop, typing, "a"), std::optional<std::size_t>(1));  // the session runs
    portal.tell("fail-keys 3");
    ASSERT_TRUE(until(loop, [&] { return portal.has("done fail-keys 3"); }));
    // "é" and "b" went down (é's release too); b's release is refused: two characters stand.
    EXPECT_EQ(type(loop, typing, "ébc"), std::optional<std::size_t>(3));
}

runtime::Task<> insertInto(TextInserter& inserter, std::string text, std::shared_ptr<std::optional<bool>> out) {
    *out = co_await inserter.insertText(std::move(text), true);
}

TEST_F(PortalTyping, AnInsertionAwaitingTheConsentLeavesTheLoopToOtherWork) {
    // A field the accessibility bus cannot write: the text is typed through the portal, whose
    // consent takes its time. Meanwhile the loop runs other work, which finds the inserter at
    // rest (not inside the insertion, as a nested wait would have it), and time goes on.
    fake::FakeDesktop desk;
    auto field = desk.addApplicationWithField(4242, "Notes");
    field->failing = {fake::FakeElement::Op::setSelectedText};
    FakePortal portal("wait");
    ASSERT_TRUE(portal.ready);
    PortalRemoteDesktop typing(home.root() / "token", loop, service, appId);
    TextInserter inserter{desk.accessibility, desk.pasteboard, typing, desk.workspace, loop, loop};
    inserter.beginLiveInsertion();
    auto inserted = std::make_shared<std::optional<bool>>();
    runtime::spawn(loop, insertInto(inserter, "hi", inserted));
    loop.runUntilIdle();
    loop.advance(TextInserter::activationDelay);
    ASSERT_TRUE(until(loop, [&] { return portal.has("start waiting"); }));

    int ran = 0;
    bool insertionPending = false;
    loop.post([&] {
        ++ran;
        insertionPending = !inserted->has_value();
        EXPECT_FALSE(inserter.liveRange().has_value());
    });
    loop.advance(30s);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(insertionPending);
    EXPECT_FALSE(inserted->has_value());

    portal.tell("answer");
    ASSERT_TRUE(until(loop, [&] { return inserted->has_value(); }));
    EXPECT_TRUE(**inserted);
    ASSERT_TRUE(until(loop, [&] { return portal.has("key 105 0"); }));
    EXPECT_TRUE(portal.has("key 104 1"));
}

TEST_F(PortalTyping, WithoutAPortalNothingIsTyped) {
    EXPECT_FALSE(PortalRemoteDesktop::available());
    PortalRemoteDesktop typing(home.root() / "token", loop, service, appId);
    EXPECT_EQ(type(loop, typing, "hello"), std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace lark
