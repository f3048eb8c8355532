// The keyboards' input devices, played back: a folder of named pipes stands in for /dev/input,
// and each pipe carries recorded `struct input_event` records. The dictation key monitor runs on
// the virtual clock over them, exactly as over the X11 key source.

#include "platform/linux/EvdevKeyEventSource.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/input.h>

#include "app/AppModel.hpp"
#include "base/UserDefaults.hpp"
#include "dictation/HotkeyMonitor.hpp"
#include "platform/fake/FakeLog.hpp"
#include "platform/fake/FakePermissions.hpp"
#include "platform/linux/EvdevGlobalShortcuts.hpp"
#include "runtime/TestLoop.hpp"

namespace lark::linux_ {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One recorded keyboard: the writing end of its pipe.
class Recording {
public:
    explicit Recording(int fd) : fd_(fd) {}
    Recording(Recording&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Recording() { unplug(); }

    void key(unsigned code, int value) {
        const input_event records[2] = {{{}, EV_KEY, static_cast<__u16>(code), value},
                                        {{}, EV_SYN, SYN_REPORT, 0}};
        ASSERT_EQ(::write(fd_, records, sizeof(records)), ssize_t(sizeof(records)));
    }
    // The device goes away (the reader sees the end of its stream).
    void unplug() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A folder of pipes named like event devices.
class RecordedInput {
public:
    RecordedInput() {
        char pattern[] = "/tmp/lark-input-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~RecordedInput() { fs::remove_all(folder_); }

    EvdevInput options() const { return {folder_, true}; }

    void create(const std::string& name) { ASSERT_EQ(::mkfifo((folder_ / name).c_str(), 0600), 0); }
    // Opens the pipe for writing once the reader has it open (at most a few seconds).
    Recording connect(const std::string& name) {
        auto opened = std::async(std::launch::async,
                                 [path = folder_ / name] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
        if (opened.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "nobody reads " << name;
            // Unblock the writer with a reader of our own, so that the test ends.
            ::close(::open((folder_ / name).c_str(), O_RDONLY | O_NONBLOCK));
        }
        const int fd = opened.get();
        EXPECT_GE(fd, 0);
        return Recording(fd);
    }
    Recording plug(const std::string& name) {
        create(name);
        return connect(name);
    }

private:
    fs::path folder_;
};

struct EvdevKeys : ::testing::Test {
    runtime::TestLoop loop;
    fake::FakePermissions permissions;
    fake::FakeLog log;
    RecordedInput input;
    EvdevKeyEventSource source{input.options()};
    HotkeyMonitor monitor{loop, loop, source, permissions, log};
    int presses = 0;
    int escapes = 0;
    std::vector<double> releases;

    EvdevKeys() {
        permissions.listenEvents = true;
        monitor.onPress = [this] { ++presses; };
        monitor.onRelease = [this](double held) { releases.push_back(held); };
        monitor.onEscape = [this] { ++escapes; };
    }
    void until(const std::function<bool()>& what) { ASSERT_TRUE(loop.runUntil(what)); }
};

TEST_F(EvdevKeys, AHoldIsTimedOnTheClockAndATapTurnsHandsFree) {
    input.create("event0");
    ASSERT_TRUE(monitor.start());
    Recording keyboard = input.connect("event0");

    keyboard.key(KEY_RIGHTALT, 1);
    until([&] { return presses == 1; });
    loop.advance(1500ms);
    keyboard.key(KEY_RIGHTALT, 2);  // the key repeats while held: no new press
    keyboard.key(KEY_RIGHTALT, 0);
    until([&] { return releases.size() == 1; });
    EXPECT_DOUBLE_EQ(releases[0], 1.5);
    EXPECT_GE(releases[0], AppModel::tapLimitSeconds);  // a hold: the dictation finishes

    keyboard.key(KEY_RIGHTALT, 1);
    until([&] { return presses == 2; });
    loop.advance(200ms);
    keyboard.key(KEY_RIGHTALT, 0);
    until([&] { return releases.size() == 2; });
    EXPECT_DOUBLE_EQ(releases[1], 0.2);
    EXPECT_LT(releases[1], AppModel::tapLimitSeconds);  // a tap: hands-free
    EXPECT_EQ(presses, 2);
}

TEST_F(EvdevKeys, OnlyTheWatchedAltKeyCounts) {
    struct Row {
        std::int64_t watched;
        unsigned pressed;
        bool heard;
    };
    input.create("event0");
    ASSERT_TRUE(monitor.start());
    Recording keyboard = input.connect("event0");
    for (const Row& row : {Row{platform::keycode::rightOption, KEY_LEFTALT, false},
                           Row{platform::keycode::rightOption, KEY_RIGHTALT, true},
                           Row{platform::keycode::leftOption, KEY_LEFTALT, true},
                           Row{platform::keycode::leftOption, KEY_RIGHTALT, false},
                           Row{platform::keycode::rightOption, KEY_A, false}}) {
        monitor.setKeyCode(row.watched);
        const int before = presses;
        keyboard.key(row.pressed, 1);
        keyboard.key(row.pressed, 0);
        keyboard.key(KEY_ESC, 1);  // a marker: everything before it has been handled
        keyboard.key(KEY_ESC, 0);
        until([&, n = escapes + 1] { return escapes == n; });
        EXPECT_EQ(presses - before, row.heard ? 1 : 0) << row.pressed;
    }
}

TEST_F(EvdevKeys, EscapeIsReportedOnceAsItGoesDown) {
    input.create("event0");
    ASSERT_TRUE(monitor.start());
    Recording keyboard = input.connect("event0");
    keyboard.key(KEY_ESC, 1);
    keyboard.key(KEY_ESC, 2);
    keyboard.key(KEY_ESC, 2);
    keyboard.key(KEY_ESC, 0);
    keyboard.key(KEY_RIGHTALT, 1);  // a marker
    until([&] { return presses == 1; });
    EXPECT_EQ(escapes, 1);
    EXPECT_TRUE(releases.empty());
}

TEST_F(EvdevKeys, AKeyboardThatVanishesMidHoldReleasesAndANewOneIsHeard) {
    input.create("event0");
    input.create("event1");
    ASSERT_TRUE(monitor.start());
    Recording first = input.connect("event0");
    Recording second = input.connect("event1");

    // Escape taps are markers: everything a keyboard sent before one has been read (the order
    // between two keyboards is not defined, so each waits for its own).
    const auto marker = [&](Recording& keyboard) {
        const int seen = escapes;
        keyboard.key(KEY_ESC, 1);
        keyboard.key(KEY_ESC, 0);
        until([&] { return escapes == seen + 1; });
    };
    first.key(KEY_RIGHTALT, 1);
    marker(first);
    second.key(KEY_RIGHTALT, 1);  // held on both
    marker(second);
    EXPECT_EQ(presses, 1);
    loop.advance(2s);
    first.unplug();  // one keyboard goes; the other still holds the key
    marker(second);
    EXPECT_TRUE(releases.empty());
    second.unplug();  // the last holder vanishes mid-hold
    until([&] { return releases.size() == 1; });
    EXPECT_DOUBLE_EQ(releases[0], 2.0);

    Recording plugged = input.plug("event7");  // a keyboard that appears later
    plugged.key(KEY_RIGHTALT, 1);
    until([&] { return presses == 2; });
    plugged.key(KEY_RIGHTALT, 0);
    until([&] { return releases.size() == 2; });
    EXPECT_EQ(presses, 2);
}

TEST(EvdevShortcuts, ACombinationFiresWithExactlyItsModifiers) {
    runtime::TestLoop loop;
    RecordedInput input;
    const fs::path defaultsFile = fs::temp_directory_path() / ("lark-defaults-" + std::to_string(::getpid()));
    UserDefaults defaults{defaultsFile};
    EvdevGlobalShortcuts shortcuts{loop, defaults, input.options()};
    int rewrites = 0;
    int palettes = 0;
    input.create("event0");
    shortcuts.onKeyDown(platform::shortcuts::rewriteSelection, [&] { ++rewrites; });  // Shift-Ctrl-E
    shortcuts.onKeyDown(platform::shortcuts::commandPalette, [&] { ++palettes; });   // Super-Shift-Space
    Recording keyboard = input.connect("event0");

    keyboard.key(KEY_LEFTCTRL, 1);
    keyboard.key(KEY_RIGHTSHIFT, 1);
    keyboard.key(KEY_E, 1);
    keyboard.key(KEY_E, 0);
    keyboard.key(KEY_LEFTALT, 1);  // one modifier too many
    keyboard.key(KEY_E, 1);
    keyboard.key(KEY_E, 0);
    keyboard.key(KEY_LEFTALT, 0);
    keyboard.key(KEY_LEFTCTRL, 0);
    keyboard.key(KEY_LEFTMETA, 1);
    keyboard.key(KEY_SPACE, 1);
    ASSERT_TRUE(loop.runUntil([&] { return palettes == 1; }));
    EXPECT_EQ(rewrites, 1);

    shortcuts.setEnabled(false);  // the reader stops; nothing fires
    EXPECT_EQ(evdevKeyForKeyCode(14), unsigned(KEY_E));
    EXPECT_EQ(evdevKeyForKeyCode(49), unsigned(KEY_SPACE));
    EXPECT_EQ(evdevKeyForKeyCode(52), 0u);
    fs::remove(defaultsFile);
}

}  // namespace
}  // namespace lark::linux_
