#pragma once
// The keyboards of this machine, read from their input devices (/dev/input/event*) without taking
// anything from anyone: no device is grabbed, every application still gets every key. A reader
// thread opens each keyboard it may read, picks up keyboards that appear later (and devices
// whose permissions change), and drops a device that goes away; the keys it held count as
// released. Reading the devices needs membership of the group that owns them (usually `input`),
// which lets a program read every keystroke of the machine.
//
// For tests the folder may hold named pipes instead ("recorded streams"): each is read as a
// device that sends `struct input_event` records and holds no key when it opens.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

namespace lark::linux_ {

// Where the keyboards are found.
struct EvdevInput {
    std::filesystem::path folder = "/dev/input";
    bool recordedStreams = false;
};

class EvdevKeyboards {
public:
    using Options = EvdevInput;
    // A key (a Linux key code, KEY_*) going down or up, over all keyboards together: a key held
    // on two keyboards is up once both let it go. Repeats are not passed on. On the reader thread.
    using Handler = std::function<void(unsigned code, bool down)>;

    EvdevKeyboards(Options options, Handler handler);
    ~EvdevKeyboards();
    EvdevKeyboards(const EvdevKeyboards&) = delete;
    EvdevKeyboards& operator=(const EvdevKeyboards&) = delete;

    // What the folder offers now, without reading it for long: how many event devices there are,
    // how many of them are keyboards we may read, and the keys those keyboards hold.
    struct Survey {
        int devices = 0;
        int readableKeyboards = 0;
        std::set<unsigned> held;
    };
    static Survey survey(const Options& options = {});

private:
    void run();

    Options options_;
    Handler handler_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace lark::linux_
