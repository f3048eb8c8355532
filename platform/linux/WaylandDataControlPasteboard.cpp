/*
 * Mirrors the compositor's clipboard and serves our own selection to other clients. Events change
 * the state only while the connection is dispatched: an offer is announced, its types are
 * collected, then a selection event makes it current and raises the change count. Reads dispatch
 * first, then return the bytes we serve ourselves or pull each offered type through a pipe. Writes
 * replace our source and wait for the compositor to answer. Transfers block the calling thread, so
 * each one has a deadline.
 */
#include "platform/linux/WaylandDataControlPasteboard.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/linux/WaylandClient.hpp"
#include "platform/linux/WaylandProtocols.hpp"

namespace lark::linux_ {

using platform::PasteboardContents;

namespace {

// How long another client may take to hand over one type of its selection, or to take ours.
constexpr int transferTimeoutMs = 1000;
// A type larger than this is not kept (nor put back after our own write).
constexpr std::size_t maximumTypeBytes = 64u << 20;

// Order matters: string() returns the first of these the clipboard holds, and setString() offers
// the text under each of them.
const char* const textTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// Clamped at zero because poll takes a negative timeout as "wait forever". With 400 ms of a 1000
// ms deadline used it gives about 600; past the deadline it gives 0, which only checks.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Writes everything to a reader that takes it in its own time, within the timeout.
void writeAll(int fd, const std::string& data) {
    // Without O_NONBLOCK a full pipe would hold the thread inside write, where the deadline cannot
    // reach it; now write fails with EAGAIN and poll does the waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(transferTimeoutMs);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return;  // the reader went away
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0) return;
    }
}

// One type of a selection as its owner handed it over: its bytes, or none when it sent more
// than a type may hold (not kept, by choice) or did not finish within the timeout (unread).
struct Received {
    std::optional<std::string> data;
    // Tells the two empty cases apart: only a failed or late transfer makes the whole read count
    // as incomplete.
    bool unread = false;
};

// Reads until the writer closes its end.
Received readAll(int fd) {
    // One deadline covers the whole transfer, so an owner that trickles bytes cannot extend it
    // with each chunk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(transferTimeoutMs);
    std::string out;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {std::nullopt, true};
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // End of file is the only success, and an empty value counts as one: data is then an empty
        // string, not nullopt.
        if (n == 0) return {std::move(out)};
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {std::nullopt, true};
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // Exactly 64 MiB is still kept; one byte more drops the type with unread left false, so
        // lastReadComplete() is not affected.
        if (out.size() > maximumTypeBytes) return {};
    }
}

}  // namespace

// The connection, the protocol objects and the clipboard state the event handlers share. Handlers
// receive this object as their data pointer, so it must stay at one address while its proxies
// live.
struct WaylandDataControlPasteboard::Impl {
    WaylandClient client;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;

    // Offers announced but not yet made the selection, with the types each lists.
    struct Offer {
        zwlr_data_control_offer_v1* proxy;
        std::vector<std::string> types;
    };
    std::vector<Offer> offers;
    std::optional<Offer> selection;  // what the clipboard holds now (another client's)
    // Raised by each selection event, also when the clipboard is emptied or the new selection is
    // ours.
    std::int64_t changes = 0;
    bool readComplete = true;  // of the last read of the contents

    // Our own selection, while it lasts.
    zwlr_data_control_source_v1* source = nullptr;
    // The bytes behind source: filled in set(), looked up by onSend and cleared together with
    // source.
    PasteboardContents served;

    explicit Impl(const std::string& socket) : client(socket) {
        if (!client.seat()) throw WaylandClient::Unavailable("the compositor has no seat");
        manager = client.bind<zwlr_data_control_manager_v1>(wayland::dataControlManager, 1);
        if (!manager) throw WaylandClient::Unavailable("the compositor offers no data control");
        device = wayland::getDataDevice(manager, client.seat());
        // Static because libwayland keeps the pointer to the listener table instead of copying it;
        // the handlers stand in the order of the protocol's events.
        static const wayland::DataControlDeviceListener listener = {&Impl::onDataOffer, &Impl::onSelection,
                                                                    &Impl::onFinished, &Impl::onPrimary};
        wayland::addListener(device, &listener, this);
        client.roundtrip();  // the current selection
    }

    ~Impl() {
        // The notifier watches the client's socket, so it goes before the connection does. The
        // proxies follow while the display is still there, and the flush sends their destroy
        // requests.
        notifier.reset();
        dropSource();
        for (auto& o : offers) wayland::destroy(o.proxy);
        if (selection) wayland::destroy(selection->proxy);
        if (device) wayland::destroy(device);
        if (manager) wayland::destroy(manager);
        client.flush();
    }

    void dropSource() {
        if (source) wayland::destroy(source);
        source = nullptr;
        served.clear();
    }

    // --- events ------------------------------------------------------------------------------

    static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        static const wayland::DataControlOfferListener listener = {&Impl::onOfferType};
        // The entry is stored before its types arrive, since onOfferType finds it by its proxy.
        self->offers.push_back({offer, {}});
        wayland::addListener(offer, &listener, self);
    }

    static void onOfferType(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        auto* self = static_cast<Impl*>(data);
        for (auto& o : self->offers) {
            if (o.proxy == offer) o.types.emplace_back(type);
        }
    }

    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        ++self->changes;
        // The previous offer is no longer valid once a new selection is announced, so its proxy is
        // released here. A null offer matches no entry below and leaves the selection empty.
        if (self->selection) wayland::destroy(self->selection->proxy);
        self->selection.reset();
        const auto it = std::find_if(self->offers.begin(), self->offers.end(),
                                     [&](const Offer& o) { return o.proxy == offer; });
        if (it != self->offers.end()) {
            // Ownership of the proxy moves with the entry; erasing it from offers keeps the
            // destructor from destroying the same proxy twice.
            self->selection = std::move(*it);
            self->offers.erase(it);
        }
    }

    static void onPrimary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        // The primary selection is not ours to keep: its offer goes at once.
        auto* self = static_cast<Impl*>(data);
        const auto it = std::find_if(self->offers.begin(), self->offers.end(),
                                     [&](const Offer& o) { return o.proxy == offer; });
        if (it != self->offers.end()) {
            wayland::destroy(it->proxy);
            self->offers.erase(it);
        }
    }

    static void onFinished(void* data, zwlr_data_control_device_v1*) {
        // The seat went away: the device is no longer usable; reads then find nothing.
        auto* self = static_cast<Impl*>(data);
        wayland::destroy(self->device);
        // Null makes set() return early and keeps the destructor from destroying the device again.
        self->device = nullptr;
    }

    static void onSend(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
        auto* self = static_cast<Impl*>(data);
        for (const auto& item : self->served) {
            if (item.type == type) {
                writeAll(fd, item.data);
                break;
            }
        }
        // Closing our end gives the reader its end of file; a type we do not serve therefore
        // arrives as empty data.
        close(fd);
    }

    static void onCancelled(void* data, zwlr_data_control_source_v1* cancelled) {
        auto* self = static_cast<Impl*>(data);
        if (cancelled == self->source) {
            // Another client has taken the clipboard: with source null, contents() reads from the
            // compositor's offer again instead of served.
            self->dropSource();
        } else {
            wayland::destroy(cancelled);
        }
    }

    // --- reading and writing -------------------------------------------------------------------

    bool ownsSelection() const { return source != nullptr; }

    Received receive(const std::string& type) {
        int fds[2];
        // O_CLOEXEC keeps the write end out of programs started meanwhile; a copy held there would
        // delay the end of file.
        if (pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, true};
        wayland::receive(selection->proxy, type.c_str(), fds[1]);
        // The request must leave the queue before the wait, or the owner would never learn of it
        // and readAll would time out.
        client.flush();
        // Our copy of the write end has to be closed, because the pipe reports end of file only
        // when no writer is left.
        close(fds[1]);
        auto data = readAll(fds[0]);
        close(fds[0]);
        return data;
    }

    // A broken connection is swallowed here, so setting the clipboard does not throw; no new
    // change is counted then.
    void sync() {
        try {
            client.roundtrip();
        } catch (const WaylandClient::Unavailable&) {
        }
    }

    void set(const PasteboardContents& contents) {
        if (!device) return;
        // The old source and its bytes go first, so served never mixes two selections.
        dropSource();
        if (!contents.empty()) {
            source = wayland::createDataSource(manager);
            static const wayland::DataControlSourceListener listener = {&Impl::onSend, &Impl::onCancelled};
            wayland::addListener(source, &listener, this);
            served = contents;
            for (const auto& item : served) wayland::offer(source, item.type.c_str());
        }
        // With empty contents source is null here, which clears the clipboard.
        wayland::setSelection(device, source);
        sync();  // the compositor's announcement of it counts as this change
    }
};

WaylandDataControlPasteboard::WaylandDataControlPasteboard(const std::string& socket)
    : impl_(std::make_unique<Impl>(socket)) {
    // Without a Qt application there is no event loop to drive a notifier. Capturing this is fine
    // because the notifier lives in impl_ and goes with this object.
    if (QCoreApplication::instance()) {
        impl_->notifier = std::make_unique<QSocketNotifier>(impl_->client.fd(), QSocketNotifier::Read);
        QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [this] { dispatch(); });
    }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
WaylandDataControlPasteboard::~WaylandDataControlPasteboard() = default;

void WaylandDataControlPasteboard::dispatch() { impl_->client.dispatchPending(); }

std::int64_t WaylandDataControlPasteboard::changeCount() {
    // Handles the events that have already arrived, so a change the compositor has sent is counted
    // before the number is returned.
    dispatch();
    return impl_->changes;
}

std::optional<std::string> WaylandDataControlPasteboard::string() {
    dispatch();
    // Fetches every offered type, not just text, so it also sets what lastReadComplete() reports.
    // If the owner lists STRING before text/plain, text/plain still wins, as textTypes decides.
    const auto items = contents();
    for (const char* type : textTypes) {
        for (const auto& item : items) {
            if (item.type == type) return item.data;
        }
    }
    return std::nullopt;
}

PasteboardContents WaylandDataControlPasteboard::contents() {
    dispatch();
    impl_->readComplete = true;
    // Our own selection is answered from memory. Asking the compositor for it would wait for
    // onSend, which runs on this same thread, until the transfer timed out.
    if (impl_->ownsSelection()) return impl_->served;
    PasteboardContents items;
    if (!impl_->selection) return items;
    const auto types = impl_->selection->types;
    for (const auto& type : types) {
        if (!impl_->selection) {  // replaced meanwhile
            impl_->readComplete = false;
            break;
        }
        auto received = impl_->receive(type);
        if (received.data) items.push_back({type, std::move(*received.data)});
        // One late type does not end the read: if the second of three times out, the other two are
        // returned and the flag is false. Each type has its own timeout, so the waits can add up.
        if (received.unread) impl_->readComplete = false;
    }
    return items;
}

bool WaylandDataControlPasteboard::lastReadComplete() { return impl_->readComplete; }

void WaylandDataControlPasteboard::setString(const std::string& text) {
    PasteboardContents contents;
    for (const char* type : textTypes) contents.push_back({type, text});
    impl_->set(contents);
}

void WaylandDataControlPasteboard::setContents(const PasteboardContents& contents) { impl_->set(contents); }

}  // namespace lark::linux_
