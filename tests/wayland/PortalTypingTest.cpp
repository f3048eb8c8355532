// Typing through the desktop portal's RemoteDesktop interface, against a stand-in portal on the
// session's bus: the consent, its restore token kept and reused, and a refusal.
#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/linux/PortalRemoteDesktop.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/TempHome.hpp"

namespace lark {
namespace {

using namespace std::chrono_literals;
using linux_::PortalRemoteDesktop;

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
    bool ready = false;

private:
    QProcess process_;
    std::vector<std::string> lines_;
};

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(PortalTyping, OneConsentThenTheKeptTokenStartsLaterSessions) {
    test::qtApplication(test::QtDisplay::desktop);
    test::TempHome home;
    const auto tokenFile = home.root() / "portal" / "remote-desktop-token";
    {
        FakePortal portal("consent");
        ASSERT_TRUE(portal.ready);
        EXPECT_TRUE(PortalRemoteDesktop::available());
        PortalRemoteDesktop typing(tokenFile);
        EXPECT_TRUE(typing.typeText("hé✓"));
        EXPECT_TRUE(typing.typeText("\n"));  // the same session: no second request
        test::runQtUntil([&] { return portal.has("key 65293 0"); });
        EXPECT_EQ(portal.asked(), (std::vector<std::string>{"select -", "start granted", "key 104 1", "key 104 0",
                                                             "key 233 1", "key 233 0", "key 2803 1", "key 2803 0",
                                                             "key 65293 1", "key 65293 0"}));
        EXPECT_EQ(contents(tokenFile), "restore-7f3a");
        struct stat info {};
        ASSERT_EQ(stat(tokenFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);  // the user's alone
    }
    {
        FakePortal portal("refuse");  // would refuse a dialog: the kept token needs none
        ASSERT_TRUE(portal.ready);
        PortalRemoteDesktop typing(tokenFile);
        EXPECT_TRUE(typing.typeText("x"));
        test::runQtUntil([&] { return portal.has("key 120 0"); });
        EXPECT_EQ(portal.asked(), (std::vector<std::string>{"select restore-7f3a", "start restored", "key 120 1",
                                                             "key 120 0"}));
    }
}

TEST(PortalTyping, ARefusedConsentTypesNothingAndIsNotAskedAgain) {
    test::qtApplication(test::QtDisplay::desktop);
    test::TempHome home;
    FakePortal portal("refuse");
    ASSERT_TRUE(portal.ready);
    PortalRemoteDesktop typing(home.root() / "token");
    EXPECT_FALSE(typing.typeText("hello"));  // the copy offer follows
    EXPECT_FALSE(typing.typeText("again"));
    EXPECT_EQ(portal.asked(), (std::vector<std::string>{"select -", "start refused"}));
    EXPECT_FALSE(std::filesystem::exists(home.root() / "token"));
}

TEST(PortalTyping, WithoutAPortalNothingIsTyped) {
    test::qtApplication(test::QtDisplay::desktop);
    test::TempHome home;
    EXPECT_FALSE(PortalRemoteDesktop::available());
    PortalRemoteDesktop typing(home.root() / "token");
    EXPECT_FALSE(typing.typeText("hello"));
}

}  // namespace
}  // namespace lark
