/*
 * Reads the event devices in a folder on one thread and merges them into a single stream of key
 * presses and releases. run() waits in poll for the wake pipe, for folder changes and for every
 * open keyboard, and counts per key how many keyboards hold it. The destructor writes to the wake
 * pipe and joins the thread, so the handler must not destroy the object. survey() uses the same
 * opening code but needs no thread.
 */
#include "platform/linux/EvdevKeyboards.hpp"

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libevdev/libevdev.h>
#include <linux/input.h>

namespace lark::linux_ {

namespace {

// Accepts event3, for example, but not mouse0 or js0, which share the folder.
bool isEventNode(const std::string& name) { return name.rfind("event", 0) == 0; }

// One opened keyboard: a real device read through libevdev, or a recorded stream read as records.
struct Keyboard {
    std::string path;
    int fd = -1;
    libevdev* device = nullptr;  // null for a recorded stream
    std::set<unsigned> held;

    Keyboard() = default;
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    // libevdev_free leaves the descriptor open, so it is closed separately.
    ~Keyboard() {
        if (device) libevdev_free(device);
        if (fd >= 0) ::close(fd);
    }
};

// One of the three keys is enough. A plain mouse also has EV_KEY codes, but for its buttons, and
// is turned away here.
bool looksLikeKeyboard(const libevdev* device) {
    return libevdev_has_event_code(device, EV_KEY, KEY_ESC) ||
           libevdev_has_event_code(device, EV_KEY, KEY_LEFTALT) ||
           libevdev_has_event_code(device, EV_KEY, KEY_RIGHTALT);
}

enum class Opened { keyboard, notKeyboard, unreadable };

// Opens `path` as a keyboard; what it is otherwise.
Opened openKeyboard(const std::filesystem::path& path, bool recordedStreams,
                    std::unique_ptr<Keyboard>& out) {
    auto keyboard = std::make_unique<Keyboard>();
    keyboard->path = path.string();
    // O_NONBLOCK lets a named pipe open before it has a writer, and gives readRecords the EAGAIN
    // that ends its loops.
    keyboard->fd = ::open(keyboard->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (keyboard->fd < 0) return Opened::unreadable;
    struct stat info {};
    if (::fstat(keyboard->fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
        if (!recordedStreams) return Opened::notKeyboard;
        out = std::move(keyboard);
        return Opened::keyboard;
    }
    if (libevdev_new_from_fd(keyboard->fd, &keyboard->device) != 0) {
        keyboard->device = nullptr;
        return Opened::notKeyboard;
    }
    if (!looksLikeKeyboard(keyboard->device)) return Opened::notKeyboard;
    // libevdev took the key state from the kernel when the device was set up, so this finds keys
    // pressed before the opening.
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        if (libevdev_has_event_code(keyboard->device, EV_KEY, code) &&
            libevdev_get_event_value(keyboard->device, EV_KEY, code) != 0) {
            keyboard->held.insert(code);
        }
    }
    out = std::move(keyboard);
    return Opened::keyboard;
}

// The records waiting on a keyboard; false when the device has gone away.
bool readRecords(Keyboard& keyboard, std::vector<input_event>& records) {
    if (keyboard.device) {
        input_event event{};
        unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
        for (;;) {
            const int status = libevdev_next_event(keyboard.device, flags, &event);
            if (status == LIBEVDEV_READ_STATUS_SUCCESS) {
                records.push_back(event);
            } else if (status == LIBEVDEV_READ_STATUS_SYNC) {
                // Events were dropped: libevdev hands over the changes that bring us up to date.
                flags = LIBEVDEV_READ_FLAG_SYNC;
                records.push_back(event);
            } else if (status == -EAGAIN) {
                // While catching up, -EAGAIN means only that the changes are all handed over;
                // normal reading must resume. In normal mode it means that nothing is waiting.
                if (flags == LIBEVDEV_READ_FLAG_SYNC) {
                    flags = LIBEVDEV_READ_FLAG_NORMAL;
                    continue;
                }
                return true;
            } else if (status == -EINTR) {
                continue;
            } else {
                return false;  // -ENODEV and the like
            }
        }
    }
    input_event buffer[64];
    for (;;) {
        const ssize_t got = ::read(keyboard.fd, buffer, sizeof(buffer));
        if (got > 0) {
            // The byte count is turned into whole records: with records of 24 bytes, a read of 48
            // appends two.
            records.insert(records.end(), buffer, buffer + got / ssize_t(sizeof(input_event)));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        return false;  // the writer closed the stream, or it failed
    }
}

}  // namespace

EvdevKeyboards::Survey EvdevKeyboards::survey(const Options& options) {
    Survey result;
    std::error_code ec;
    // A folder that cannot be opened sets ec and yields no entries, so the survey comes back with
    // zeros.
    for (const auto& entry : std::filesystem::directory_iterator(options.folder, ec)) {
        if (!isEventNode(entry.path().filename().string())) continue;
        ++result.devices;
        std::unique_ptr<Keyboard> keyboard;
        if (openKeyboard(entry.path(), options.recordedStreams, keyboard) != Opened::keyboard) {
            continue;
        }
        ++result.readableKeyboards;
        result.held.insert(keyboard->held.begin(), keyboard->held.end());
    }
    return result;
}

EvdevKeyboards::EvdevKeyboards(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe there would be no way to stop the thread, so none is started; the
        // destructor recognises this by the -1.
        wake_[0] = wake_[1] = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

EvdevKeyboards::~EvdevKeyboards() {
    if (wake_[1] < 0) return;
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
    // Joined before the pipe is closed, since run() still polls its reading end.
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void EvdevKeyboards::run() {
    std::map<std::string, std::unique_ptr<Keyboard>> keyboards;  // by path
    std::map<unsigned, int> holders;                             // key -> keyboards holding it

    auto press = [&](unsigned code) {
        // With Alt pressed on two keyboards the count goes 0, 1, 2 and only the first step is
        // reported; on the way back only the step from 1 to 0 is.
        if (holders[code]++ == 0) handler_(code, true);
    };
    auto lift = [&](unsigned code) {
        auto it = holders.find(code);
        if (it == holders.end() || it->second == 0) return;
        if (--it->second == 0) {
            holders.erase(it);
            handler_(code, false);
        }
    };
    auto add = [&](const std::filesystem::path& path) {
        // One device can be announced several times, on creation and again when its permissions
        // change. A failed opening is not remembered, so a later announcement tries again.
        if (keyboards.count(path.string())) return;
        std::unique_ptr<Keyboard> keyboard;
        if (openKeyboard(path, options_.recordedStreams, keyboard) != Opened::keyboard) return;
        // Keys already down when it opens are known silently: their release is an ordinary one.
        for (unsigned code : keyboard->held) ++holders[code];
        keyboards.emplace(path.string(), std::move(keyboard));
    };
    auto drop = [&](const std::string& path) {
        auto it = keyboards.find(path);
        if (it == keyboards.end()) return;
        // The keys are taken out first because erasing the entry destroys the keyboard; each is
        // then lifted, so one held on another keyboard stays down.
        const std::set<unsigned> held = std::move(it->second->held);
        keyboards.erase(it);
        for (unsigned code : held) lift(code);
    };

    // New devices, and devices whose permissions change (udev sets the group after creating them).
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0) {
        ::inotify_add_watch(watch, options_.folder.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO);
    }
    std::error_code ec;
    // Scanned after the watch is set, so a device that appears in between is not missed; if it
    // shows up in both, add ignores the second.
    for (const auto& entry : std::filesystem::directory_iterator(options_.folder, ec)) {
        if (isEventNode(entry.path().filename().string())) add(entry.path());
    }

    for (;;) {
        // Slot 0 is the wake pipe, slot 1 the watch (poll skips it when it is -1), and keyboards
        // start at slot 2, matching paths[i - 2]. Rebuilt each round because keyboards come and
        // go.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {watch, POLLIN, 0}};
        std::vector<std::string> paths;
        for (const auto& [path, keyboard] : keyboards) {
            fds.push_back({keyboard->fd, POLLIN, 0});
            paths.push_back(path);
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (watch >= 0 && (fds[1].revents & POLLIN)) {
            alignas(inotify_event) char buffer[4096];
            ssize_t got;
            while ((got = ::read(watch, buffer, sizeof(buffer))) > 0) {
                for (char* at = buffer; at < buffer + got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    // The length is 0 when the event concerns the folder itself, which has no name
                    // to open.
                    if (event->len > 0 && isEventNode(event->name)) add(options_.folder / event->name);
                    at += sizeof(inotify_event) + event->len;
                }
            }
        }
        // Keyboards added just above are not in fds yet; they are polled from the next round on.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Keyboard& keyboard = *keyboards.at(paths[i - 2]);
            std::vector<input_event> records;
            const bool alive = readRecords(keyboard, records);  // reads what came before a hang-up
            for (const input_event& record : records) {
                if (record.type != EV_KEY || record.value == 2) continue;  // 2: a repeat
                const unsigned code = record.code;
                // The held set filters out what changes nothing: a second press of a held key, or
                // the release of a key not held, never reaches the counts.
                if (record.value == 1 && keyboard.held.insert(code).second) press(code);
                if (record.value == 0 && keyboard.held.erase(code)) lift(code);
            }
            // Dropped only after its last records are handled, so just the keys still down are
            // released.
            if (!alive) drop(paths[i - 2]);
        }
    }
    // Stopping reports no releases: the keyboards are cleared directly, not through drop.
    keyboards.clear();
    if (watch >= 0) ::close(watch);
}

}  // namespace lark::linux_
