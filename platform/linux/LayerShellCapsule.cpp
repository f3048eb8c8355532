/*
 * Drives a separate host process over a socket pair. The first open spawns the host and sends it a
 * shared memory image; the caller then paints into the canvas when canPresent allows it and calls
 * present, which sends a numbered frame and blocks further ones until the host reports that number
 * as taken. Reports come in through a socket notifier and are drained by readReports. Failures
 * there, in open or at the ready timeout go through end, which shuts the host down and tells the
 * owner once; after that the object stays ended.
 */
#include "platform/linux/LayerShellCapsule.hpp"

#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/linux/CapsuleProtocol.hpp"

extern char** environ;

namespace lark::linux_ {

namespace {

// Sends one request as one packet, with a descriptor attached when fd is not negative; the
// receiver gets its own duplicate, so ours stays open. MSG_DONTWAIT keeps a full socket from
// blocking the application, and MSG_NOSIGNAL turns a vanished host into an error instead of
// SIGPIPE. Both cases return false.
bool sendRequest(int socket, const capsule::HostRequest& request, int fd = -1) {
    capsule::HostRequest copy = request;
    iovec io{&copy, sizeof copy};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    return sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof copy;
}

// Waits a moment for the host to end by itself, then kills it; reaps it either way and returns
// its wait status.
std::optional<int> reap(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    using namespace std::chrono;
    // The caller is blocked while this polls every 5 ms, for about 1.5 s at the longest before the
    // kill.
    const auto deadline = steady_clock::now() + milliseconds(1500);
    int status = 0;
    while (steady_clock::now() < deadline) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        // An error other than an interruption, such as no such child, leaves no status to return.
        if (got < 0 && errno != EINTR) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

}  // namespace

LayerShellCapsule::LayerShellCapsule(std::filesystem::path host) : host_(std::move(host)) {}

LayerShellCapsule::~LayerShellCapsule() {
    // Closing comes first, so the host has been dealt with before the shared image is released.
    close();
    releaseCanvas();
}

bool LayerShellCapsule::start() {
    int pair[2];
    // Close-on-exec keeps both ends out of other programs we start; the copy made by dup2 below
    // does not carry the flag, so it survives into the host. Packets keep message borders, which
    // lets one recv read one report.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    // The host's end is its descriptor 3; nothing else of ours stays open in it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], capsule::hostSocket);
    posix_spawn_file_actions_addclosefrom_np(&actions, capsule::hostSocket + 1);
    const std::string program = host_.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int failed = pair[1] == capsule::hostSocket
                           ? EINVAL  // cannot happen: 0-2 are taken, and so is pair[0] < pair[1]
                           : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    // posix_spawn returns its error number directly, so errno is not consulted. Our copy of the
    // host's end is closed by now, which lets the host's exit show up as end of file on socket_.
    if (failed != 0) {
        ::close(pair[0]);
        return false;
    }
    socket_ = pair[0];
    pid_ = pid;
    notifier_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { read(); });
    // A host that neither starts nor says why counts as failed, so the capsule's stand-in shows.
    QTimer::singleShot(readyTimeoutMs, notifier_.get(), [this] {
        if (ready_) return;
        reading_ = true;  // the notifier is this call's context: it goes once the call is over
        end(ui::CapsuleAbsence::hostFailed);
        reading_ = false;
    });
    return true;
}

void LayerShellCapsule::open(QSize size, int bottomMargin) {
    // An empty size is turned away here, so sendCanvas never maps zero bytes.
    if (ended_ || size.isEmpty()) return;
    if (socket_ < 0 && !start()) {
        end(ui::CapsuleAbsence::hostFailed);
        return;
    }
    // size_ and margin_ hold what was last sent successfully, so repeating an open keeps the
    // canvas and its content.
    if (size == size_ && bottomMargin == margin_) return;
    if (!sendCanvas(size, bottomMargin)) end(ui::CapsuleAbsence::hostFailed);
}

// Replaces the shared image and hands its descriptor to the host. On failure, whatever was already
// created stays in memory_ and map_ for releaseCanvas to free.
bool LayerShellCapsule::sendCanvas(QSize size, int bottomMargin) {
    releaseCanvas();
    const int stride = size.width() * 4;
    // Four bytes per pixel: 300 by 80 gives a stride of 1200 and 96000 bytes. The cast comes
    // before the multiplication so that the product is computed as size_t.
    const std::size_t bytes = static_cast<std::size_t>(stride) * size.height();
    memory_ = memfd_create("larkscriber-capsule", MFD_CLOEXEC);
    if (memory_ < 0 || ftruncate(memory_, static_cast<off_t>(bytes)) != 0) return false;
    map_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory_, 0);
    if (map_ == MAP_FAILED) {
        // MAP_FAILED is not null, and releaseCanvas would try to unmap it.
        map_ = nullptr;
        return false;
    }
    mapSize_ = bytes;
    canvas_ = QImage(static_cast<uchar*>(map_), size.width(), size.height(), stride,
                     QImage::Format_ARGB32_Premultiplied);
    canvas_.fill(Qt::transparent);
    capsule::HostRequest request{capsule::Request::canvas};
    request.width = size.width();
    request.height = size.height();
    request.stride = stride;
    request.margin = bottomMargin;
    if (!sendRequest(socket_, request, memory_)) return false;
    size_ = size;
    margin_ = bottomMargin;
    // A frame of the previous canvas no longer holds back painting, since the new image is
    // separate memory.
    awaitingTake_ = false;
    return true;
}

bool LayerShellCapsule::canPresent() const {
    return ready_ && !ended_ && !canvas_.isNull() && !awaitingTake_;
}

void LayerShellCapsule::present(const QRect& input) {
    if (!canPresent()) return;
    capsule::HostRequest request{capsule::Request::frame};
    // The input area is clipped to the canvas: on one 300 wide, x = -10 with width 100 becomes x =
    // 0 with width 90.
    const QRect box = input.intersected(canvas_.rect());
    request.inputX = box.x();
    request.inputY = box.y();
    request.inputWidth = box.width();
    request.inputHeight = box.height();
    // The number is kept only if the send succeeds: with serial_ at 4 a dropped frame leaves 4,
    // and the next try is 5 again.
    request.serial = serial_ + 1;
    // A full socket (a host that does not read) drops the frame; the next one tries again.
    if (!sendRequest(socket_, request)) return;
    serial_ = request.serial;
    awaitingTake_ = true;
}

void LayerShellCapsule::withdraw() {
    if (socket_ < 0 || ended_) return;
    sendRequest(socket_, capsule::HostRequest{capsule::Request::withdraw});
}

// While reading_ is set, close knows that the notifier is still on the call stack and must not be
// deleted directly.
void LayerShellCapsule::read() {
    reading_ = true;
    readReports();
    reading_ = false;
}

// Takes every waiting report until the socket is empty. End of file reads as 0 bytes and so fails
// the size check.
void LayerShellCapsule::readReports() {
    for (;;) {
        capsule::HostReport report{};
        const ssize_t got = recv(socket_, &report, sizeof report, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got != sizeof report) {
            // closed (or garbled): the host has gone
            end(ui::CapsuleAbsence::hostFailed);
            return;
        }
        switch (report.kind) {
        case capsule::Report::ready:
            ready_ = true;
            break;
        case capsule::Report::unsupported:
            end(ui::CapsuleAbsence::noOverlay);
            return;
        case capsule::Report::taken:
            // A report for an older frame does not free the canvas, because the newest one may
            // still be unread.
            if (report.serial == serial_) awaitingTake_ = false;
            break;
        case capsule::Report::drawn:
            if (drawn) drawn(Drawn{report.serial, QSize(report.width, report.height),
                                   report.layerSurface != 0});
            break;
        case capsule::Report::click:
            if (clicked) clicked(QPoint(report.x, report.y));
            break;
        }
        if (socket_ < 0) return;  // a callback closed us
    }
}

// Closes before calling ended, so the owner's callback finds the host already gone; ended_ makes a
// second call do nothing.
void LayerShellCapsule::end(ui::CapsuleAbsence reason) {
    if (ended_) return;
    close();
    ended_ = true;
    if (ended) ended(reason);
}

// Can be called repeatedly, since each handle is reset once it is dealt with.
void LayerShellCapsule::close() {
    if (notifier_ && reading_) {
        // from inside its own signal: it goes once that is over
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();
    }
    // The notifier goes before the descriptor it watches is closed. After the release above, this
    // does nothing.
    notifier_.reset();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    // Our end must be closed by now: that is the host's cue to leave, and otherwise reap would
    // wait out its grace period.
    if (pid_ > 0) exit_ = reap(pid_);
    pid_ = 0;
    ready_ = false;
    awaitingTake_ = false;
}

void LayerShellCapsule::releaseCanvas() {
    // The image only points into the mapping, so it is dropped before the memory is unmapped.
    canvas_ = QImage();
    if (map_) munmap(map_, mapSize_);
    map_ = nullptr;
    mapSize_ = 0;
    if (memory_ >= 0) ::close(memory_);
    memory_ = -1;
}

}  // namespace lark::linux_
