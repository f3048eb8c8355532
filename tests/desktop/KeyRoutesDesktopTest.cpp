// The Wayland routes of the dictation key and the global shortcuts over a real session bus: the
// desktop's GlobalShortcuts portal (a fake portal service of ours, in Python) and our own bus
// method that a key bound in the desktop's settings calls. Timing runs on the virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dictation/HotkeyMonitor.hpp"
#include "platform/fake/FakeLog.hpp"
#include "platform/fake/FakePermissions.hpp"
#include "platform/linux/DictationBusService.hpp"
#include "platform/linux/SessionKeys.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/ShortcutHint.hpp"
#include "windows/ShortcutSettings.hpp"
#include "app/BuildInfo.hpp"

#include <gio/gio.h>

extern char** environ;

namespace lark::linux_ {
namespace {

using namespace std::chrono_literals;
using platform::KeyRoute;

// A bus name of this test run alone, so that parallel runs and other tests never meet.
std::string uniqueName(const char* what) {
    static std::atomic<int> counter{0};
    return "org.larkscriber.test." + std::string(what) + ".p" + std::to_string(::getpid()) + "_" +
           std::to_string(++counter);
}

GVariant* callSync(const std::string& service, const char* path, const char* interface,
                   const char* method, GVariant* parameters) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), path, interface, method,
                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

// The fake portal: started on a bus name of its own, stopped by its pid.
class FakePortal {
public:
    FakePortal(const std::string& name, const char* answer) : name_(name), answer_(answer) { start(); }
    ~FakePortal() { stop(); }
    // Gives the name up (the process ends), as a crashed portal does; start() runs a new one.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ready_ = false;
    }
    void start() {
        const char* root = std::getenv("LARK_TEST_SOURCE_DIR");
        const std::string script = std::string(root ? root : ".") + "/tests/desktop/helpers/fake_portal.py";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{"/usr/bin/python3", script, name_, answer_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Its whole line, so that it never writes into a closed pipe.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        ready_ = line == "ready";
    }
    bool ready() const { return ready_; }

    void emit(const char* member, const char* id) { control("Emit", g_variant_new("(ss)", member, id)); }
    // The desktop's settings give a shortcut another key (ShortcutsChanged follows).
    void changeTrigger(const char* id, const char* trigger) {
        control("ChangeTrigger", g_variant_new("(ss)", id, trigger));
    }
    // The desktop closes our session (Session.Closed).
    void closeSession() { control("CloseSession", nullptr); }
    void delay(unsigned milliseconds) { control("Delay", g_variant_new("(u)", milliseconds)); }
    nlohmann::json bound() { return json("Bound"); }
    // The portal's methods in the order they were called.
    nlohmann::json calls() { return json("Calls"); }

private:
    void control(const char* method, GVariant* parameters) {
        if (GVariant* reply = callSync(name_, "/org/freedesktop/portal/desktop", "org.larkscriber.test.FakePortal",
                                       method, parameters)) {
            g_variant_unref(reply);
        }
    }
    nlohmann::json json(const char* method) {
        GVariant* reply = callSync(name_, "/org/freedesktop/portal/desktop",
                                   "org.larkscriber.test.FakePortal", method, nullptr);
        if (!reply) return {};
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        auto json = nlohmann::json::parse(text);
        g_variant_unref(reply);
        return json;
    }

    std::string name_;
    std::string answer_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

SessionReport waylandReport(bool portal) {
    SessionReport report;
    report.kind = SessionReport::Kind::wayland;
    report.qtPlatform = "wayland";
    report.inputDevices = 2;  // present, but not ours to read
    if (portal) report.globalShortcutsPortal = 1;
    return report;
}

struct TempDefaults {
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("lark-defaults-" + std::to_string(::getpid()) + ".json");
    ~TempDefaults() { std::filesystem::remove(file); }
};

struct PortalKeys : ::testing::Test {
    explicit PortalKeys(const char* answer = "grant") : portal(service, answer) {}

    std::string service = uniqueName("Portal");
    std::string busName = uniqueName("Larkscriber");
    FakePortal portal;
    runtime::TestLoop loop;
    fake::FakePermissions permissions;
    fake::FakeLog log;
    TempDefaults temp;
    UserDefaults defaults{temp.file};
    SessionKeys keys{waylandReport(true), loop, defaults, {"/opt/lark/larkscriber", service, busName, {}}};
    HotkeyMonitor monitor{loop, loop, keys.keyEvents(), permissions, log};
    KeyRoute route = keys.route();
    int presses = 0;
    std::vector<double> releases;

    void SetUp() override {
        ASSERT_TRUE(portal.ready());
        permissions.listenEvents = true;
        monitor.onPress = [this] { ++presses; };
        monitor.onRelease = [this](double held) { releases.push_back(held); };
        keys.onRoute = [this](const KeyRoute& r) { route = r; };
        ASSERT_TRUE(monitor.start());
        keys.start();
        ASSERT_TRUE(loop.runUntil([&] {
            return route.portal != KeyRoute::Portal::none && route.portal != KeyRoute::Portal::asking;
        }));
    }
    void until(const std::function<bool()>& what) { ASSERT_TRUE(loop.runUntil(what)); }
};

TEST_F(PortalKeys, AllShortcutsAreBoundInOneRequestAndTheKeyIsHeldBetweenActivatedAndDeactivated) {
    ASSERT_EQ(route.portal, KeyRoute::Portal::bound);
    EXPECT_EQ(route.kind, KeyRoute::Kind::portal);
    const auto bound = portal.bound();
    ASSERT_EQ(bound.size(), 3u);
    EXPECT_EQ(bound[0]["id"], "dictation");
    EXPECT_EQ(bound[0]["trigger"], "Alt_R");
    EXPECT_EQ(bound[1]["id"], "commandPalette");
    EXPECT_EQ(bound[1]["trigger"], "LOGO+SHIFT+space");
    EXPECT_EQ(bound[2]["id"], "rewriteSelection");
    EXPECT_EQ(bound[2]["trigger"], "CTRL+SHIFT+e");

    portal.emit("Activated", "dictation");
    until([&] { return presses == 1; });
    loop.advance(1200ms);
    portal.emit("Deactivated", "dictation");
    until([&] { return releases.size() == 1; });
    EXPECT_DOUBLE_EQ(releases[0], 1.2);

    portal.emit("Activated", "dictation");  // a tap: released before the tap limit
    portal.emit("Deactivated", "dictation");
    until([&] { return releases.size() == 2; });
    EXPECT_DOUBLE_EQ(releases[1], 0.0);
    EXPECT_FALSE(route.handsFree);
    // Escape is not taken from every application: the page offers the cancel command instead.
    EXPECT_EQ(route.cancelCommand, "/opt/lark/larkscriber --cancel-dictation");
    EXPECT_NE(ui::ShortcutSettings::keyRouteText(route).toStdString().find("Escape cannot cancel"),
              std::string::npos);
}

TEST_F(PortalKeys, WithoutReleasesTheKeyBecomesAHandsFreeToggleAndThePageSaysSo) {
    portal.emit("Activated", "dictation");
    until([&] { return presses == 1; });
    loop.advance(3s);
    portal.emit("Activated", "dictation");  // again, with no Deactivated between
    until([&] { return releases.size() == 1 && route.handsFree; });
    EXPECT_DOUBLE_EQ(releases[0], 3.0);  // the first press ends as a hold: the dictation finishes

    portal.emit("Activated", "dictation");  // from now on each activation is a tap
    until([&] { return releases.size() == 2; });
    EXPECT_EQ(presses, 2);
    EXPECT_LT(releases[1], AppModel::tapLimitSeconds);
    EXPECT_NE(ui::ShortcutSettings::keyRouteText(route).toStdString().find("reports no key release"),
              std::string::npos);
}

TEST_F(PortalKeys, ThePaletteAndRewriteShortcutsFireTheirHandlers) {
    int palettes = 0, rewrites = 0;
    keys.shortcuts().onKeyDown(platform::shortcuts::commandPalette, [&] { ++palettes; });
    keys.shortcuts().onKeyDown(platform::shortcuts::rewriteSelection, [&] { ++rewrites; });
    portal.emit("Activated", "commandPalette");
    portal.emit("Deactivated", "commandPalette");
    portal.emit("Activated", "rewriteSelection");
    until([&] { return rewrites == 1; });
    EXPECT_EQ(palettes, 1);
    EXPECT_EQ(presses, 0);
}

TEST_F(PortalKeys, TheApplicationIsNamedToThePortalBeforeItsFirstRequest) {
    ASSERT_EQ(route.portal, KeyRoute::Portal::bound);
    EXPECT_EQ(portal.calls(), nlohmann::json({"Register " + std::string(build::bundleIdentifier), "CreateSession",
                                              "BindShortcuts"}));
}

TEST_F(PortalKeys, TheKeysTheDesktopGivesAreFollowedOnThePage) {
    test::qtApplication(test::QtDisplay::desktop);
    test::AppHarness h;
    ui::ShortcutSettings page(h.app());
    keys.onRoute = [&](const KeyRoute& r) {
        route = r;
        h.app().keyRoute = r;
    };
    until([&] { return route.triggers.count("dictation") > 0; });  // as bound
    EXPECT_EQ(route.triggers.at("dictation"), "Alt_R");
    EXPECT_EQ(route.triggers.at("rewriteSelection"), "CTRL+SHIFT+e");

    portal.changeTrigger("dictation", "Ctrl+Alt+D");  // the user rebinds it in the desktop's settings
    until([&] { return route.triggers.at("dictation") == "Ctrl+Alt+D"; });
    const std::string text = page.keyRouteNote()->text().toStdString();
    EXPECT_NE(text.find("Dictation: Ctrl+Alt+D"), std::string::npos) << text;
    EXPECT_NE(text.find("Rewrite selection: CTRL+SHIFT+e"), std::string::npos) << text;
    EXPECT_EQ(page.holdHint()->keyCaps()->keys(), QStringList{"Ctrl+Alt+D"});
    EXPECT_EQ(page.holdHint()->labelWidget()->text(), "Hold to dictate");  // releases are heard
    EXPECT_TRUE(page.cancelHint()->isHidden());  // Escape is not heard here

    // Without releases one press starts and the next finishes: the hints say so.
    portal.emit("Activated", "dictation");
    portal.emit("Activated", "dictation");
    until([&] { return route.handsFree; });
    EXPECT_EQ(page.holdHint()->labelWidget()->text(), "Press your shortcut to start and again to finish");
    EXPECT_EQ(page.holdHint()->keyCaps()->keys(), QStringList{"Ctrl+Alt+D"});
    EXPECT_TRUE(page.tapHint()->isHidden());
}

TEST_F(PortalKeys, APortalThatGoesAwayIsBoundAgainWhenItIsBack) {
    portal.stop();  // a crashed portal: the bus starts none in its place
    until([&] { return route.portal == KeyRoute::Portal::lost; });
    const std::string text = ui::ShortcutSettings::keyRouteText(route).toStdString();
    EXPECT_NE(text.find("went away"), std::string::npos) << text;
    // Meanwhile the commands are offered.
    EXPECT_NE(ui::ShortcutSettings::keyRouteCommands(route).toStdString().find("--toggle-dictation"),
              std::string::npos);

    portal.start();
    ASSERT_TRUE(portal.ready());
    until([&] { return route.portal == KeyRoute::Portal::bound; });
    // A new portal process: named to again before it is asked.
    EXPECT_EQ(portal.calls(), nlohmann::json({"Register " + std::string(build::bundleIdentifier), "CreateSession",
                                              "BindShortcuts"}));
    EXPECT_EQ(portal.bound().size(), 3u);
    portal.emit("Activated", "dictation");
    until([&] { return presses == 1; });
}

TEST_F(PortalKeys, ASessionTheDesktopClosesIsSetUpAgain) {
    portal.closeSession();
    until([&] { return portal.calls().size() == 5u && route.portal == KeyRoute::Portal::bound; });
    EXPECT_EQ(portal.calls().back(), "BindShortcuts");
    portal.emit("Activated", "dictation");  // on the new session
    until([&] { return presses == 1; });
}

// Quitting while the portal's answers are still on their way: nothing reaches the connection
// that is being closed, and no handler runs once the portal object is gone.
TEST(PortalShutdown, AnswersArrivingWhileThePortalObjectIsDestroyedAreDropped) {
    const std::string service = uniqueName("Portal");
    FakePortal portal(service, "grant");
    ASSERT_TRUE(portal.ready());
    std::atomic<int> after{0};
    for (unsigned round = 0; round < 12; ++round) {
        portal.delay(round % 4);  // the answer crosses the destruction at another point each time
        auto shortcuts = std::make_unique<GlobalShortcutsPortal>(service, "app.larkscriber.test");
        std::atomic<bool> gone{false};
        GlobalShortcutsPortal::Handlers handlers;
        handlers.state = [&](KeyRoute::Portal, const std::string&) {
            if (gone) ++after;
        };
        shortcuts->start({{"dictation", "Dictation", "Alt_R"}}, handlers);
        // Until the portal has been asked for the session (its answer is under way).
        auto asked = [&] {
            const auto calls = portal.calls();
            return static_cast<unsigned>(std::count(calls.begin(), calls.end(), "CreateSession"));
        };
        for (int i = 0; i < 500 && asked() <= round; ++i) ::usleep(2000);
        shortcuts.reset();
        gone = true;
    }
    EXPECT_EQ(after.load(), 0);
}

struct RefusedPortalKeys : PortalKeys {
    RefusedPortalKeys() : PortalKeys("refuse") {}
};

TEST_F(RefusedPortalKeys, ARefusalIsShownWithTheCommandToBindInstead) {
    EXPECT_EQ(route.portal, KeyRoute::Portal::refused);
    const std::string text = ui::ShortcutSettings::keyRouteText(route).toStdString();
    EXPECT_NE(text.find("The shortcuts were not allowed."), std::string::npos) << text;
    const std::string commands = ui::ShortcutSettings::keyRouteCommands(route).toStdString();
    EXPECT_NE(commands.find("/opt/lark/larkscriber --toggle-dictation"), std::string::npos) << commands;
    // The bus method still works.
    EXPECT_FALSE(DictationBusService::call("ToggleDictation", busName).has_value());
    until([&] { return releases.size() == 1; });
    EXPECT_EQ(presses, 1);
}

TEST(DictationBusMethod, TheCommandStartsADictationAndFinishesIt) {
    using Case = CapturePhase::Case;
    const std::string busName = uniqueName("Larkscriber");
    std::unique_ptr<SessionKeys> keys;
    test::AppHarness h([&](test::AppHarness& self) {
        test::AppHarness::installRequiredModels();
        test::AppHarness::writeSettings({{"setupCompleted", true}});
        self.permissions.microphone = platform::MicrophoneAuthorization::authorized;
        self.permissions.listenEvents = true;
        keys = std::make_unique<SessionKeys>(waylandReport(false), self.loop, self.userDefaults,
                                             SessionKeys::Options{"/opt/my lark/larkscriber",
                                                                  uniqueName("NoPortal"), busName, {}});
        self.keySource = &keys->keyEvents();
    });
    AppModel& app = h.app();
    ASSERT_EQ(keys->route().kind, KeyRoute::Kind::command);
    EXPECT_EQ(keys->route().toggleCommand, "'/opt/my lark/larkscriber' --toggle-dictation");
    ASSERT_TRUE(app.refreshDictationKey());

    ASSERT_FALSE(DictationBusService::call("ToggleDictation", busName).has_value());
    ASSERT_TRUE(h.loop.runUntil([&] { return app.phase.get().is(Case::handsFree); }));
    h.loop.advance(2s);
    ASSERT_FALSE(DictationBusService::call("ToggleDictation", busName).has_value());
    ASSERT_TRUE(h.loop.runUntil([&] { return !app.phase.get().is(Case::handsFree); }));
    for (int i = 0; i < 600 && !app.phase.get().is(Case::idle); ++i) h.loop.advance(100ms);
    EXPECT_TRUE(app.phase.get().is(Case::idle));
    EXPECT_EQ(app.overlayHint.get(), "Nothing heard");  // finished (not cancelled): nothing was said

    // A method we do not offer does nothing, and says so.
    EXPECT_TRUE(DictationBusService::call("Shutdown", busName).has_value());
    const std::string text = ui::ShortcutSettings::keyRouteText(keys->route()).toStdString();
    EXPECT_NE(text.find("does not let apps hear a held key"), std::string::npos) << text;
    EXPECT_NE(text.find("join the input group"), std::string::npos) << text;
}

TEST(DictationBusMethod, TheProgramsOptionsNameTheMethods) {
    EXPECT_EQ(DictationBusService::methodForOption("--toggle-dictation"), "ToggleDictation");
    EXPECT_EQ(DictationBusService::methodForOption("--cancel-dictation"), "CancelDictation");
    EXPECT_FALSE(DictationBusService::methodForOption("--toggle-dictation=x").has_value());
    EXPECT_EQ(DictationBusService::commandLine("/usr/bin/larkscriber", "--command-palette"),
              "/usr/bin/larkscriber --command-palette");
    EXPECT_EQ(DictationBusService::commandLine("/tmp/it's/larkscriber", "--toggle-dictation"),
              "'/tmp/it'\\''s/larkscriber' --toggle-dictation");
    EXPECT_TRUE(DictationBusService::call("ToggleDictation", uniqueName("Nobody")).has_value());
}

}  // namespace
}  // namespace lark::linux_
