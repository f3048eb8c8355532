/*
 * Runs a Wayland display on a listening Unix socket, made in a fresh folder under /tmp. Each name
 * and version asked for becomes a global whose interface has no requests or events. One thread
 * then serves the clients until the destructor ends it and frees the display.
 */
#include "tests/linux/FakeCompositor.hpp"

#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <wayland-server-core.h>

namespace lark::test {

namespace {

void bound(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    // A resource that answers no request: enough for a client that only binds.
    wl_resource_create(client, static_cast<const wl_interface*>(data), int(version), id);
}

}  // namespace

FakeCompositor::FakeCompositor(std::vector<std::pair<std::string, std::uint32_t>> globals) {
    char pattern[] = "/tmp/lark-compositor-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no folder for the fake compositor");
    folder_ = pattern;
    socket_ = folder_ / "wayland-test";

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy leaves the last byte of the zeroed field alone, so the path stays terminated.
    socket_.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 8) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("the fake compositor cannot listen");
    }
    display_ = wl_display_create();
    wl_display_add_socket_fd(display_, fd);

    // The interfaces point into these strings. Growing the vector would move them, and a short
    // string's characters move with it.
    names_.reserve(globals.size());
    for (auto& [name, version] : globals) {
        names_.push_back(name);
        auto interface = std::make_unique<wl_interface>();
        *interface = wl_interface{names_.back().c_str(), int(version), 0, nullptr, 0, nullptr};
        wl_global_create(display_, interface.get(), int(version), interface.get(), bound);
        interfaces_.push_back(std::move(interface));
    }
    thread_ = std::thread([display = display_] { wl_display_run(display); });
}

FakeCompositor::~FakeCompositor() {
    wl_display_terminate(display_);
    thread_.join();
    // Only after the join, when the event loop no longer uses the clients; they must go before the
    // display.
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

}  // namespace lark::test
