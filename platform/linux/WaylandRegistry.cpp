/*
 * Connects to a compositor, collects its globals through a registry listener during one round
 * trip, and binds them by interface name afterwards. The listener writes straight into the
 * object's globals_, which therefore has to stay at one address for as long as the connection is
 * dispatched.
 */
#include "platform/linux/WaylandRegistry.hpp"

#include <algorithm>

#include <wayland-client.h>

namespace lark::linux_ {

namespace {

// The interface string is valid only during the callback; WaylandGlobal keeps a copy.
void announced(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    static_cast<std::vector<WaylandGlobal>*>(data)->push_back({name, interface, version});
}

// Does nothing but has to exist: libwayland aborts on a null listener entry.
void removed(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener listener{announced, removed};

}  // namespace

std::unique_ptr<WaylandRegistry> WaylandRegistry::connect(const std::string& socket) {
    wl_display* display = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
    if (!display) return nullptr;
    wl_registry* registry = wl_display_get_registry(display);
    if (!registry) {
        wl_display_disconnect(display);
        return nullptr;
    }
    // Owns both handles from here on, so a failed round trip below cleans up through the
    // destructor.
    std::unique_ptr<WaylandRegistry> result(new WaylandRegistry(display, registry));
    wl_registry_add_listener(registry, &listener, &result->globals_);
    if (wl_display_roundtrip(display) < 0) return nullptr;
    return result;
}

WaylandRegistry::WaylandRegistry(wl_display* display, wl_registry* registry)
    : display_(display), registry_(registry) {}

// Proxies go before their connection; those obtained from bind() have to be destroyed before this
// runs.
WaylandRegistry::~WaylandRegistry() {
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

std::optional<WaylandGlobal> WaylandRegistry::find(std::string_view interface) const {
    const auto it = std::find_if(globals_.begin(), globals_.end(),
                                 [&](const WaylandGlobal& g) { return g.interface == interface; });
    if (it == globals_.end()) return std::nullopt;
    return *it;
}

void* WaylandRegistry::bind(const wl_interface& interface, std::uint32_t version) const {
    const auto global = find(interface.name);
    if (!global) return nullptr;
    // Asking for more than is offered is a protocol error: version 2 against an offered 1 binds 1.
    return wl_registry_bind(registry_, global->name, &interface, std::min(version, global->version));
}

std::optional<std::vector<WaylandGlobal>> listWaylandGlobals(const std::string& socket) {
    const auto registry = WaylandRegistry::connect(socket);
    if (!registry) return std::nullopt;
    return registry->globals();
}

}  // namespace lark::linux_
